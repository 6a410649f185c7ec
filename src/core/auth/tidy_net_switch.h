#pragma once
// The tidy-net rollout values last received from the product service with a
// scoped token, and the account they came with. Every mint commit replaces
// them; a change of signed-in account empties them.
//
//   auto guard = tidy_net_switch::lock();
//   if (guard.server) use(guard.server->tidy_net);
//
// The lock is held only for a read or a swap, never across a wait and never
// together with another lock of the mint.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::auth::tidy_net_switch {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::tidy_net_switch";

struct ServerValues {
  std::optional<std::uint64_t> tidy_net_bytes;
  std::string account;  // the user id the values came with
  bool tidy_net = false;
  bool operator==(const ServerValues&) const = default;
};

struct Guard {
  std::unique_lock<std::mutex> lock;
  std::optional<ServerValues>& server;
};
// The process-wide values (SERVER).
Guard lock();

// Replaces the values; logs "[tidy-net] event=server_flag ..." when they changed.
void store_server_values(ServerValues values);
// Empties the values when they belong to another account than `account`
// (none: signed out).
void forget_unless_account(const std::optional<std::string>& account);

}  // namespace app_lib::core::auth::tidy_net_switch
