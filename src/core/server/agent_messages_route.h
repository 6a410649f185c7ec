#pragma once
// The relay's route for agent messages. APP_EXITING turns true once, when the
// final exit event arrives, so relay tasks on other threads stop starting new
// work while the application tears down.
#include <atomic>

namespace app_lib::core::server::agent_messages_route {

inline std::atomic<bool> APP_EXITING{false};

}  // namespace app_lib::core::server::agent_messages_route
