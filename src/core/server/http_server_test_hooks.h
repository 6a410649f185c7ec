#pragma once
// Test seam of the MCP Blender backend: the local route that a tool call
// reaches, replaced, so that a test can make it fail in ways no real route
// does (an exception instead of an answer).
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_types.h"

namespace app_lib::core::server::http_server::test_hooks {

using BackendHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&)>;
// Empty: the route of the call's path.
void set_backend_handler(BackendHandler handler);

}  // namespace app_lib::core::server::http_server::test_hooks
