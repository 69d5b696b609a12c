// The JSON value type used everywhere: nlohmann's ordered_json, so keys are written in the order
// records declare them. Light header: include core/json.h only where JSON is built or read.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace talvex {
using Json = nlohmann::ordered_json;
}
