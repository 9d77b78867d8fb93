#include "core/params.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

namespace vantor {
namespace {

const Json* lookup(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

std::optional<double> parseNumericText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return std::nullopt;
    default:
      break;
  }
  // An embedded NUL would end strtod early and look like trailing garbage.
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = strtod_l(begin, &end, cLocale());
  if (end != begin + text.size()) return std::nullopt;
  return v;
}

std::optional<double> num(const Json& params, std::string_view key) {
  const Json* v = lookup(params, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parseNumericText(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<int64_t> int_(const Json& params, std::string_view key) {
  const Json* v = lookup(params, key);
  if (v && v->is_number_integer()) {
    // Exact for the whole integer range, where a double would round.
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  const auto d = num(params, key);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<std::string> str(const Json& params, std::string_view key) {
  const Json* v = lookup(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<bool> bool_(const Json& params, std::string_view key) {
  const Json* v = lookup(params, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  return std::nullopt;
}

}  // namespace vantor
