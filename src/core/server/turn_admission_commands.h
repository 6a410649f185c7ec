#pragma once
// The web interface's five turn-admission commands over the process-wide
// registry: register a turn, release it while pristine, read its status, take
// its denial once and arm one recovery. Each takes the registry's lock once and
// reports protocol failures after releasing it.
//
//   auto r = register_agent_turn_admission("turn-1");   // {"status":"registered"}
//   auto d = take_agent_turn_admission_denial("turn-1"); // the denial once, then null
//
// A failing command answers {"code": <word>} as its error value.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/server/turn_admission.h"

namespace app_lib::core::server::turn_admission_commands {

using Answer = std::expected<nlohmann::json, nlohmann::json>;

// "%Y-%m-%d" with a four-digit year.
std::string format_period_start(const turn_admission::Period& period);

Answer register_agent_turn_admission(std::string_view turn_id);
Answer release_pristine_agent_turn_admission(std::string_view turn_id);
// Members in the order the page reads them.
nlohmann::ordered_json get_agent_turn_admission_status(std::string_view turn_id);
nlohmann::ordered_json take_agent_turn_admission_denial(std::string_view turn_id);
Answer arm_agent_turn_admission_recovery(std::string_view turn_id);

// Dispatcher bodies; each reads the argument "turnId".
Answer register_agent_turn_admission_command(platform::desktop::Invoke& inv);
Answer release_pristine_agent_turn_admission_command(platform::desktop::Invoke& inv);
platform::desktop::TextResult get_agent_turn_admission_status_command(platform::desktop::Invoke& inv);
platform::desktop::TextResult take_agent_turn_admission_denial_command(platform::desktop::Invoke& inv);
Answer arm_agent_turn_admission_recovery_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::turn_admission_commands
