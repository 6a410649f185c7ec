#pragma once
// The application names the platform's one outgoing HTTP client as core::http.
//
//   auto client = app_lib::core::http::Client::create(io.get_executor());
#include "platform/http/http_client.h"

namespace app_lib::core {
namespace http = ::platform::http;
}  // namespace app_lib::core
