#pragma once
// The relay's side of retained coding-agent processes: the questions it asks
// the process registry about the process behind a request (`RetainedBindings`,
// with the null object used until a registry installs itself), the turn-binding
// cell each process shares with the relay (`BoundGeneration`), and the
// process-wide record of the last account session reported to the registry.
//
//   auto cell = agent_messages_retained::retained_bindings()->cell(key);  // none: no live process
//   if (cell && (*cell)->bound_generation() != 0) use((*cell)->lock()->turn_id);
//   agent_messages_retained::notify_session_changed(token, version);  // from the session-write path
//
// Installation happens at most once per process and is never undone. Lock
// order: the last-session lock is taken before anything the installed
// bindings lock (the registry's lock, then a cell's lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/sync.h"
#include "src/secret_store.h"

namespace app_lib::core::server::agent_messages_retained {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::agent_messages_retained";

using SessionIdentity = secret_store::SessionIdentity;

enum class RefusalStage : std::uint8_t { unbound = 0, handshake = 1, frame = 2, http_send = 3 };
std::string_view as_str(RefusalStage stage);

// A transport event the relay latched a process's leg to. Only "http_post"
// and "payload_wall_fallback" carry a thread key.
struct LatchEvent {
  enum class Kind : std::uint8_t {
    http_post = 0,
    payload_wall_fallback = 1,
    relay_426 = 2,
    relay_non_101 = 3,
    upstream_non_101 = 4,
    generation_mismatch_close = 5,
  };
  Kind kind = Kind::http_post;
  std::optional<std::string> thread_key;

  std::string_view as_str() const;
};

// The binding of one process's turn, behind the cell's lock.
struct Binding {
  std::optional<std::string> turn_id;
  std::uint64_t generation = 0;   // 0 while nothing is bound
  std::uint64_t last_issued = 0;  // generations of one cell strictly increase
};

// The turn-binding cell of one coding-agent process, shared by the registry
// entry and every relay leg of the process.
class BoundGeneration {
 public:
  // Locks the binding. A holder that failed leaves it usable.
  std::unique_lock<std::mutex> lock_guard() const { return std::unique_lock(mu_); }
  // The binding itself; read or change it only under lock_guard().
  Binding& binding() { return binding_; }
  const Binding& binding() const { return binding_; }
  // The bound generation, readable without the lock.
  std::uint64_t bound_generation() const { return bound_.load(std::memory_order_acquire); }

  // Binds the turn under the next generation and wakes the waiters; none
  // when a turn is already bound. Takes the cell's lock.
  std::optional<std::uint64_t> bind(std::string turn_id);
  // Clears a bound turn and wakes the waiters; nothing when none is bound.
  void unbind();
  // A registration that a later bind or unbind wakes.
  platform::async::Notified changed() { return waiters_.notified(); }

 private:
  mutable std::mutex mu_;
  Binding binding_;  // guarded by mu_
  std::atomic<std::uint64_t> bound_{0};
  platform::async::Notify waiters_;
};

// The registry entry's owning handle of its cell: dropping it unbinds.
class OwnedBoundGeneration {
 public:
  OwnedBoundGeneration() : cell_(std::make_shared<BoundGeneration>()) {}
  OwnedBoundGeneration(OwnedBoundGeneration&&) noexcept = default;
  OwnedBoundGeneration& operator=(OwnedBoundGeneration&&) noexcept = default;
  ~OwnedBoundGeneration() {
    if (cell_) cell_->unbind();
  }
  const std::shared_ptr<BoundGeneration>& shared() const { return cell_; }
  BoundGeneration* operator->() const { return cell_.get(); }

 private:
  std::shared_ptr<BoundGeneration> cell_;
};

class RetainedBindings {
 public:
  virtual ~RetainedBindings() = default;
  virtual std::optional<std::shared_ptr<BoundGeneration>> cell(std::string_view key) = 0;
  // True for the first refusal of the key (the caller reports it).
  virtual bool refuse(std::string_view key, RefusalStage stage) = 0;
  virtual void latch(std::string_view key, const LatchEvent& event) = 0;
  virtual void auto_trip() = 0;
  virtual void on_session_changed(const std::optional<SessionIdentity>& identity, std::uint64_t generation) = 0;
};

// Used until a registry installs itself.
class NoRetainedBindings final : public RetainedBindings {
 public:
  std::optional<std::shared_ptr<BoundGeneration>> cell(std::string_view) override { return std::nullopt; }
  bool refuse(std::string_view, RefusalStage) override { return true; }
  void latch(std::string_view, const LatchEvent&) override {}
  void auto_trip() override {}
  void on_session_changed(const std::optional<SessionIdentity>&, std::uint64_t) override {}
};

// The installed bindings, or the null object while none is installed.
std::shared_ptr<RetainedBindings> retained_bindings();
// Installs the process-wide bindings once; false when an earlier installation
// holds (this one then has no effect).
bool install_retained_bindings(std::shared_ptr<RetainedBindings> bindings);

// The last session reported to the registry.
struct ReportedSessionRecord {
  std::optional<SessionIdentity> identity;
  std::uint64_t version = 0;
};
// Nothing reported yet, or the last report.
using LastSession = std::optional<ReportedSessionRecord>;

struct LastSessionGuard {
  std::unique_lock<std::mutex> lock;
  LastSession* value;
};
// Locks the record of the last reported session. Lock order: this lock, then
// the registry's, then the tidy-net switch's (a session report applies all three).
LastSessionGuard lock_last_session();

// Records a newer session report (the identity from the session token; none
// when the token is absent or unusable) and tells the installed bindings while
// still holding the last-session lock; a report that is not newer is dropped.
void notify_session_changed(const std::optional<std::string>& session_token, std::uint64_t version);

}  // namespace app_lib::core::server::agent_messages_retained
