#pragma once
// Test seam of the MCP host: the connection of one server, replaced so that
// supervision and stop can be driven with sessions a test controls.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/mcp/helpers.h"

namespace app_lib::core::mcp::test_hooks {

using StartFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>(helpers::StartContext,
                                                                                       std::string, nlohmann::json)>;
// Empty: the real connection (schedule_mcp_start_task).
void set_start(StartFn start);

}  // namespace app_lib::core::mcp::test_hooks
