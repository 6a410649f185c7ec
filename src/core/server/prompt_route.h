#pragma once
// `/v1/prompt`: an outside agent hands one task to the chat. The route checks
// the connection token, reads the prompt, offers it to the web interface
// through the prompt coordinator and answers 202 with the started thread, or
// a JSON refusal {"error": code, "message": sentence}.
//
//   auto response = co_await prompt_route::handle(request, token, coordinator);
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_types.h"

namespace app_lib::core::server::prompt_coordinator {
class PromptCoordinator;
}

namespace app_lib::core::server::prompt_route {

inline constexpr std::size_t kBodyLimit = 65536;

boost::asio::awaitable<http::Response> handle(http::Request& request, std::optional<std::string> token,
                                              std::shared_ptr<prompt_coordinator::PromptCoordinator> coordinator);

http::Response error(unsigned status, std::string_view code, std::string_view message);

// Reports a refusal (or a failed turn) as a handled warning of the area
// "external_agent_prompt".
void report(std::string_view outcome, unsigned status, std::optional<std::string_view> detail);

// The answer of the loopback dispatcher while start-up has built no coordinator.
http::Response not_ready();

}  // namespace app_lib::core::server::prompt_route
