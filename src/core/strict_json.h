#pragma once
// The strict JSON reader lives in platform/json so that the Vorn library reads
// token claims with the same rules; the application keeps its short name.
#include "platform/json/strict_json.h"

namespace app_lib::core {
namespace strict_json = ::platform::json::strict_json;
}  // namespace app_lib::core
