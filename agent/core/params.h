#pragma once
// Parameter readers. They never fail: a missing or ill-typed value is
// absent, and the calling command decides what absence means.
// `int` and `bool` are keywords, hence the trailing underscores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantor {

std::optional<double> num(const Json& params, std::string_view key);
// num truncated toward zero; absent when not finite or outside int64.
std::optional<int64_t> int_(const Json& params, std::string_view key);
std::optional<std::string> str(const Json& params, std::string_view key);
std::optional<bool> bool_(const Json& params, std::string_view key);

// The numeric-text rule on its own: the whole text must be a C-locale
// strtod number with no leading white space.
std::optional<double> parseNumericText(const std::string& text);

}  // namespace vantor
