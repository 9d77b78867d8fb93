#include "mcp/schema.h"

#include <cmath>

namespace vantor::mcp {
namespace {

bool hasType(const Json& value, const std::string& type) {
  if (type == "integer")
    return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                         std::trunc(value.get<double>()) == value.get<double>());
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  return false;
}

std::string typeText(const Json& type) {
  if (type.is_string()) return type.get<std::string>();
  std::string text;
  for (size_t i = 0; i < type.size(); ++i) text += (i ? " or " : "") + type[i].get<std::string>();
  return text;
}

std::string member(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

}  // namespace

std::optional<std::string> schemaError(const Json& value, const Json& schema, const std::string& where) {
  const std::string name = where.empty() ? "the arguments" : where;
  if (const auto it = schema.find("type"); it != schema.end()) {
    bool ok = false;
    if (it->is_string()) ok = hasType(value, it->get<std::string>());
    for (const Json& t : it->is_array() ? *it : Json::array()) ok = ok || hasType(value, t.get<std::string>());
    if (!ok) return name + " must be " + (typeText(*it) == "integer" ? "an " : "a ") + typeText(*it);
  }
  if (const auto it = schema.find("enum"); it != schema.end()) {
    bool listed = false;
    for (const Json& v : *it) listed = listed || v == value;
    if (!listed) return name + " must be one of " + it->dump();
  }
  if (const auto it = schema.find("anyOf"); it != schema.end()) {
    std::optional<std::string> first;
    for (const Json& branch : *it) {
      auto error = schemaError(value, branch, where);
      if (!error) {
        first.reset();
        break;
      }
      if (!first) first = std::move(error);
    }
    if (first) return first;
  }
  if (value.is_object()) {
    const auto props = schema.find("properties");
    for (const auto& [key, v] : value.items()) {
      if (props != schema.end() && props->contains(key)) {
        if (auto error = schemaError(v, (*props)[key], member(where, key))) return error;
      } else if (schema.value("additionalProperties", true) == false) {
        return "unknown argument " + member(where, key);
      }
    }
    for (const Json& key : schema.value("required", Json::array()))
      if (!value.contains(key.get<std::string>())) return member(where, key.get<std::string>()) + " is required";
  }
  if (value.is_array()) {
    if (value.size() < schema.value("minItems", size_t{0}))
      return name + " needs at least " + std::to_string(schema["minItems"].get<size_t>()) + " items";
    if (const auto it = schema.find("maxItems"); it != schema.end() && value.size() > it->get<size_t>())
      return name + " takes at most " + std::to_string(it->get<size_t>()) + " items";
    if (const auto it = schema.find("items"); it != schema.end())
      for (size_t i = 0; i < value.size(); ++i)
        if (auto error = schemaError(value[i], *it, name + "[" + std::to_string(i) + "]")) return error;
  }
  return std::nullopt;
}

}  // namespace vantor::mcp
