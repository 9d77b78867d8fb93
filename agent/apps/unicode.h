#pragma once
// Unicode text comparison for application names.

#include <string>
#include <string_view>

namespace vantor {

// Lower-cased by the Unicode mapping of each character (no locale
// rules) and put in composed normal form, so canonically equivalent texts
// fold to the same bytes. Invalid UTF-8 folds to itself.
std::string foldName(std::string_view text);

}  // namespace vantor
