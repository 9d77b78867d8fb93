#pragma once
#include <nlohmann/json.hpp>

namespace vantor {
using Json = nlohmann::json;
}
