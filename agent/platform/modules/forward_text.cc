// The executable's text rules: each calls its counterpart in vantor-text.so.
#include "platform/modules/rules.h"

namespace vantor::text {

bool isHorizontalSpace(char32_t c) { return modules::textRules().isHorizontalSpaceFn(c); }
std::string_view trimHorizontalSpace(std::string_view utf8) { return modules::textRules().trimHorizontalSpaceFn(utf8); }
std::string foldName(std::string_view utf8) { return modules::textRules().foldNameFn(utf8); }
size_t graphemeCount(std::string_view utf8, size_t stopAfter) {
  return modules::textRules().graphemeCountFn(utf8, stopAfter);
}
size_t graphemePrefixBytes(std::string_view utf8, size_t count) {
  return modules::textRules().graphemePrefixBytesFn(utf8, count);
}
std::vector<std::u16string> graphemesUtf16(std::string_view utf8) { return modules::textRules().graphemesUtf16Fn(utf8); }
std::string clip(std::string_view utf8, size_t limit) { return modules::textRules().clipFn(utf8, limit); }
std::string validUtf8(std::string_view bytes) { return modules::textRules().validUtf8Fn(bytes); }
std::string writingScript(std::string_view bcp47) { return modules::textRules().writingScriptFn(bcp47); }

}  // namespace vantor::text
