/*
 * Holds two process-wide slots, the installed bindings and the last session report, each behind
 * its own mutex, and implements the cell that ties a process to its current turn. Binding and
 * unbinding a cell change its generation and wake waiters, so a leg can tell that its turn is
 * over. A session report passes a version check, is recorded, then reaches the bindings and the
 * tidy-net switch, in that order and under one lock.
 */
#include "src/core/server/agent_messages_retained.h"

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/tidy_net_switch.h"

#include "src/core/log.h"
#include "src/core/server/agent_messages_retained_test_hooks.h"

namespace app_lib::core::server::agent_messages_retained {

namespace {

std::mutex g_install_mu;
// set at most once a run, under g_install_mu
std::shared_ptr<RetainedBindings>& installed() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<RetainedBindings>>();
  return value;
}

std::mutex g_last_session_mu;
// guarded by g_last_session_mu
LastSession& last_session() {
  static auto& value = *platform::lifetime::keep_until_exit<LastSession>();
  return value;
}

}  // namespace

std::string_view as_str(RefusalStage stage) {
  switch (stage) {
    case RefusalStage::unbound: return "unbound";
    case RefusalStage::handshake: return "handshake";
    case RefusalStage::frame: return "frame";
    case RefusalStage::http_send: return "http_send";
  }
  return "unbound";
}

std::string_view LatchEvent::as_str() const {
  switch (kind) {
    case Kind::http_post: return "http_post";
    case Kind::payload_wall_fallback: return "payload_wall_fallback";
    case Kind::relay_426: return "relay_426";
    case Kind::relay_non_101: return "relay_non_101";
    case Kind::upstream_non_101: return "upstream_non_101";
    case Kind::generation_mismatch_close: return "generation_mismatch_close";
  }
  return "http_post";
}

// Generation 0 means free, and last_issued survives unbind, so numbers are not reused: bind gives
// 1, unbind sets 0, the next bind gives 2, and a leg stamped 1 still sees a mismatch.
std::optional<std::uint64_t> BoundGeneration::bind(std::string turn_id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (binding_.generation != 0) return std::nullopt;
    binding_.last_issued += 1;
    generation = binding_.last_issued;
    binding_.generation = generation;
    binding_.turn_id = std::move(turn_id);
    // Mirrors the generation for lock-free readers; the release store pairs with the acquire load
    // in bound_generation().
    bound_.store(generation, std::memory_order_release);
  }
  // Runs after the store and outside the lock, so a woken waiter finds the new generation and can
  // take mu_ at once.
  waiters_.notify_waiters();
  return generation;
}

void BoundGeneration::unbind() {
  {
    std::lock_guard lock(mu_);
    if (binding_.generation == 0) return;
    binding_.generation = 0;
    binding_.turn_id.reset();
    bound_.store(0, std::memory_order_release);
  }
  waiters_.notify_waiters();
}

std::shared_ptr<RetainedBindings> retained_bindings() {
  static const auto& kNull = *platform::lifetime::keep_until_exit<const std::shared_ptr<RetainedBindings>>(
      std::make_shared<NoRetainedBindings>());
  std::lock_guard lock(g_install_mu);
  // The caller gets its own shared_ptr, which keeps the bindings alive after the lock is released,
  // even if the slot is emptied meanwhile.
  return installed() ? installed() : kNull;
}

bool install_retained_bindings(std::shared_ptr<RetainedBindings> bindings) {
  std::lock_guard lock(g_install_mu);
  if (installed() || !bindings) return false;
  installed() = std::move(bindings);
  return true;
}

LastSessionGuard lock_last_session() { return LastSessionGuard{std::unique_lock(g_last_session_mu), &last_session()}; }

void notify_session_changed(const std::optional<std::string>& session_token, std::uint64_t version) {
  std::optional<SessionIdentity> identity;
  if (session_token) identity = SessionIdentity::from_session_jwt(*session_token);
  auto guard = lock_last_session();
  // Equal versions are dropped too: after 5, another 5 or a 4 is ignored and 6 applies. The first
  // report passes whatever its version.
  if (*guard.value && version <= (*guard.value)->version) {
    log::info(kLogTarget, "[agent-messages] stale session report dropped version=SessionVersion({})", version);
    return;
  }
  *guard.value = ReportedSessionRecord{identity, version};
  // The session mutex is not recursive, so an implementation that calls lock_last_session() from
  // here on this thread would deadlock.
  retained_bindings()->on_session_changed(identity, version);
  // Rollout values of another account must not outlive its session. Still
  // under the session lock, so that an older report cannot clear them after a
  // newer one was applied.
  std::optional<std::string> account;
  if (identity) account = identity->subject;
  auth::tidy_net_switch::forget_unless_account(account);
}

}  // namespace app_lib::core::server::agent_messages_retained

namespace app_lib::core::server::agent_messages_retained::test_hooks {

void uninstall_retained_bindings() {
  std::lock_guard lock(g_install_mu);
  installed().reset();
}

}  // namespace app_lib::core::server::agent_messages_retained::test_hooks
