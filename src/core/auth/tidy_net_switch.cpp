/*
 * Keeps one process-wide set of server values behind a mutex; reads, swaps and resets all go
 * through lock().
 */
#include "src/core/auth/tidy_net_switch.h"

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"

namespace app_lib::core::auth::tidy_net_switch {

namespace {

struct Cell {
  std::mutex mu;
  std::optional<ServerValues> server;  // guarded by mu
};

// Never destroyed: a detached mint may commit during the process's exit.
Cell& cell() {
  static Cell* c = platform::lifetime::keep_until_exit<Cell>();
  return *c;
}

}  // namespace

// The reference is good only while the Guard lives. The mutex is not recursive, so a holder must
// not call the other functions here.
Guard lock() {
  Cell& c = cell();
  return Guard{std::unique_lock(c.mu), c.server};
}

void store_server_values(ServerValues values) {
  bool changed = false;
  {
    // Comparing and replacing under one lock keeps `changed` true to what was replaced; the log
    // line waits until the release.
    auto guard = lock();
    changed = !guard.server || *guard.server != values;
    guard.server = values;
  }
  if (!changed) return;
  log::info(kLogTarget, "[tidy-net] event=server_flag value={} tidy_net_bytes={}", values.tidy_net ? "on" : "off",
            values.tidy_net_bytes ? std::to_string(*values.tidy_net_bytes) : std::string("none"));
}

void forget_unless_account(const std::optional<std::string>& account) {
  auto guard = lock();
  // No account empties the values whoever they belong to.
  if (guard.server && (!account || guard.server->account != *account)) {
    guard.server.reset();
    log::info(kLogTarget, "[tidy-net] event=server_flag value=off cause=session_change");
  }
}

}  // namespace app_lib::core::auth::tidy_net_switch
