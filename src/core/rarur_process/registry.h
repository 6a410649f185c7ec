#pragma once
// The single record of every coding-agent process the application started and
// has not yet removed. Each process is an Entry under its process key ("~rp."
// and 32 hex digits); the registry tracks it through its turns (Phase), decides
// whether a finished process is kept for the account's next turn, and owns
// every removal: exit, planned kill, reaper, session change, application exit.
//
//   auto registry = RarurProcessRegistry::create(std::move(deps), FlagSource::env_on);
//   auto bound = co_await registry->bind_turn(key, "turn-1");      // from the web interface
//   co_await registry->kill(key, "client_kill");
//   auto reaper = registry->start_reaper();                          // every 30 s
//
// Ownership. The application keeps the registry shared; its tasks (exit
// watchers, the reaper, background kills) hold only a weak reference and
// upgrade it for each piece of work. An entry taken out of the map belongs to
// whoever took it, and is never put back.
//
// Locks. One mutex guards Inner; it is held only for short in-memory work,
// never across a wait: kills, memory reads and file writes run on copies after
// it is released. Lock order: the relay's last-session lock, then this lock,
// then a binding cell's lock. The pidfile's lock is never held with this one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "src/core/rarur_process/pidfile.h"
#include "src/core/rarur_process/remembered_flag.h"
#include "src/core/rarur_process/telemetry.h"
#include "src/core/server/agent_messages_retained.h"

namespace app_lib::core::rarur_process::registry {

inline constexpr std::string_view kLogTarget = "app_lib::core::rarur_process::registry";

namespace retained = core::server::agent_messages_retained;
using pidfile::PidfileEntry;
using telemetry::RegistryTelemetry;
using telemetry::RetainedProcessEvent;
using SessionIdentity = secret_store::SessionIdentity;

// --- Bounds ------------------------------------------------------------------------

inline constexpr std::uint64_t kReaperTickMs = 30'000;
inline constexpr std::uint64_t kWakeGapMs = 60'000;
inline constexpr std::uint64_t kHeartbeatStaleMs = 30'000;
inline constexpr std::uint64_t kBoundMaxAgeMs = 86'400'000;
inline constexpr std::uint64_t kBoundWithoutRequestMs = 3'600'000;
inline constexpr std::uint64_t kIdleTtlMs = 900'000;
inline constexpr std::uint64_t kSleepWhileIdleMs = 30'000;
inline constexpr std::uint64_t kUnboundTtlMs = 120'000;
inline constexpr std::uint64_t kRssCapBytes = 524'288'000;
inline constexpr std::chrono::seconds kExitConfirmation{5};
inline constexpr std::size_t kRetiredLimit = 4096;

// --- Time ----------------------------------------------------------------------------

// The boot part counts time the machine slept; the awake part does not.
struct Stamp {
  std::uint64_t boot_ms = 0;
  std::uint64_t awake_ms = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t boot_ms() = 0;
  virtual std::uint64_t awake_ms() = 0;
  Stamp stamp() {
    Stamp s;
    s.boot_ms = boot_ms();
    s.awake_ms = awake_ms();
    return s;
  }
};

// CLOCK_BOOTTIME for the boot part; CLOCK_MONOTONIC since construction for the awake part.
class SystemClock final : public Clock {
 public:
  SystemClock();
  std::uint64_t boot_ms() override;
  std::uint64_t awake_ms() override;

 private:
  const std::uint64_t made_ms_;  // CLOCK_MONOTONIC at construction
};

// --- One process -------------------------------------------------------------------

// How a process ended; both absent when waiting for it failed.
struct ExitInfo {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool operator==(const ExitInfo&) const = default;
};
using ExitWatch = platform::async::WatchReceiver<std::optional<ExitInfo>>;

// The registry's handle on one running agent process.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual std::uint32_t pid() const = 0;
  // Blocking: stops the process and its process group; the number of group
  // members below it when the kill began.
  virtual std::uint32_t kill() = 0;
  // The first reason noted is the one reported with the exit.
  virtual void note_kill_reason(std::string_view reason) = 0;
  virtual ExitWatch exit_watch() = 0;
  // Blocking: resident bytes of the process and its group members below it.
  virtual std::optional<std::uint64_t> own_rss_bytes() = 0;
  // "stdin_closed" or "stdin_write_failed" on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) = 0;
  virtual std::uint64_t output_events() const = 0;
};

// Owner of the scoped-token listener started for one process: dropping it stops the listener.
class ListenerHandle {
 public:
  virtual ~ListenerHandle() = default;
};

// --- Vocabulary ----------------------------------------------------------------------

enum class Phase : std::uint8_t { Spawned = 0, Bound = 1, Unbound = 2, Idle = 3, CheckedOut = 4 };
std::string_view name(Phase phase);

enum class DisableReason : std::uint8_t { auto_trip_sub_mismatch = 0, auto_trip_unrewritten_key = 1 };
std::string_view name(DisableReason reason);

enum class FlagSource : std::uint8_t { EnvOff = 0, EnvOn = 1, Server = 2 };

struct CommittedSession {
  SessionIdentity identity;
  std::uint64_t generation = 0;
};

struct ReportedSession {
  std::optional<SessionIdentity> identity;
  std::uint64_t generation = 0;
};

enum class SessionRelation : std::uint8_t { Same = 0, Newer = 1, Older = 2, Concurrent = 3 };
SessionRelation relation_of(const CommittedSession& launch, const std::optional<SessionIdentity>& other,
                            std::uint64_t other_generation);

enum class SessionGate : std::uint8_t { Open = 0, NoSession = 1, Changed = 2, Mismatch = 3 };
SessionGate gate_of(const CommittedSession& launch, const std::optional<CommittedSession>& current);

struct PlannedKill {
  std::optional<std::uint64_t> pin;  // the entry's transitions when planned
  std::string key;
  std::string reason;
};

struct Rollout {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;
};

struct RolloutStat {
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;
};

struct Entry {
  std::unique_ptr<ListenerHandle> listener;
  CommittedSession session;
  std::optional<std::string> epoch;
  std::optional<std::string> thread_key;
  std::optional<Rollout> rollout;
  std::optional<std::string> wall_thread_key;
  std::optional<PidfileEntry> pidfile_entry;
  std::shared_ptr<ProcessControl> process;
  std::optional<ExitWatch> exit_watch;
  retained::OwnedBoundGeneration bound;
  Stamp last_activity;
  std::uint64_t transitions = 0;
  Stamp spawned_at;
  std::uint64_t last_progress_ms = 0;
  std::uint64_t output_seen = 0;
  std::uint32_t latch_events = 0;
  std::uint32_t completed_turns = 0;
  bool awaiting_input = false;
  bool latched = false;
  bool refused = false;
  Phase phase = Phase::Spawned;

  bool has_exited() const;
  // Moves to the next phase (or counts a change within one) at `now`.
  void transition(Phase next, const Stamp& now);
};

struct Inner {
  std::optional<Stamp> last_heartbeat;
  std::optional<std::uint64_t> woke_at_ms;
  std::optional<Stamp> last_tick;
  std::optional<std::string> flag_account;
  std::optional<std::string> epoch;
  std::optional<ReportedSession> reported_session;
  std::map<std::string, Entry> entries;
  std::set<std::string> retired;
  bool flag_enabled = false;
  bool spawn_reserved = false;
  std::optional<DisableReason> disabled;
  FlagSource flag_source = FlagSource::Server;

  void retire(const std::string& key);
  std::optional<Entry> take(const std::string& key);
  std::vector<PlannedKill> pinned_where(const std::function<bool(const Entry&)>& accept, std::string_view reason) const;
  std::vector<PlannedKill> keys_where(const std::function<bool(const Entry&)>& accept, std::string_view reason) const;
  // None when unchanged; switched off: pinned "flag_off" kills of the idle entries.
  std::optional<std::vector<PlannedKill>> set_flag(bool value);
};

// --- Services --------------------------------------------------------------------------

struct RegistryDeps {
  std::shared_ptr<Clock> clock;
  std::function<std::optional<CommittedSession>()> current_session;
  std::function<bool(std::string_view thread_key)> payload_wall_live;
  std::function<std::optional<RolloutStat>(const std::string& path)> rollout_stat;
  std::shared_ptr<RegistryTelemetry> telemetry;
  std::shared_ptr<pidfile::Pidfile> pidfile;                         // none without a data folder
  std::shared_ptr<remembered_flag::RememberedFlag> remembered_flag;  // none without a data folder
  std::optional<platform::async::Handle> runtime;                    // where the registry's own tasks run; required
};

struct KillOutcome {
  std::uint32_t killed_descendants = 0;
  bool exited = false;
};

struct CheckoutOutcome {
  bool ok = false;
  std::string reason;
  std::uint32_t retained_turn_index = 0;
  std::uint64_t idle_gap_ms = 0;
  std::uint64_t process_age_s = 0;
  static CheckoutOutcome refused(std::string reason) {
    CheckoutOutcome o;
    o.reason = std::move(reason);
    return o;
  }
};

struct ClientVerdict {
  bool retain = false;
  std::optional<std::string> reason;
};

struct CheckinRequest {
  std::string key;
  std::string thread_key;
  ClientVerdict verdict;
  std::optional<std::string> rollout;
};

struct CheckinOutcome {
  bool retain = false;
  std::string reason;
  std::uint32_t latch_events = 0;
};

struct BindOutcome {
  bool ok = false;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> reason;
};

struct HeartbeatStatus {
  bool enabled = false;
  std::optional<std::string> reason;
};

// The launch a spawn registers: the session it was authorised under.
struct Registration {
  std::string key;
  CommittedSession session;
  std::shared_ptr<ProcessControl> process;
  std::unique_ptr<ListenerHandle> listener;
  std::optional<PidfileEntry> identity;
};

// --- Helpers ---------------------------------------------------------------------------

// 1 to `max_len` bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_safe_token(std::string_view text, std::size_t max_len);
// First 6 bytes of the SHA-256 as 12 hex digits: the only form of keys in logs.
std::string diagnostic_hash(std::string_view text);
// Not empty, begins with "/", no ".." component.
bool is_absolute_without_parent_dirs(std::string_view path);
// 1 to 4096 bytes, no NUL, absolute without "..".
bool is_safe_rollout_path(std::string_view path);
// The reason when it is 1 to 64 bytes of a-z, 0-9 and "_"; else the default.
std::string sanitize_reason(const std::optional<std::string>& reason, std::string_view fallback);
// A regular file's size and birth time (statx); none otherwise.
std::optional<RolloutStat> rollout_stat(const std::string& path);

// --- The registry ------------------------------------------------------------------------

class RarurProcessRegistry : public retained::RetainedBindings,
                             public std::enable_shared_from_this<RarurProcessRegistry> {
 public:
  static std::shared_ptr<RarurProcessRegistry> create(RegistryDeps deps, FlagSource source);

  std::unique_lock<std::mutex> lock_guard() const { return std::unique_lock(mu_); }
  // The locked state; only under lock_guard().
  Inner& inner() { return inner_; }
  const RegistryDeps& deps() const { return deps_; }

  std::size_t len() const;
  bool flag_enabled() const;
  static std::optional<std::string> refusal_locked(bool flag_enabled, const std::optional<DisableReason>& disabled);
  std::optional<std::string> retention_refusal() const;
  void retire(const std::string& key);

  // The web interface's epoch; "invalid_epoch" when refused.
  boost::asio::awaitable<std::optional<std::string>> heartbeat(std::string epoch);

  // Spawn slot: a refusal code, or the evictions to run (the slot is then held).
  std::expected<std::vector<PlannedKill>, std::string> reserve_spawn();
  void release_spawn();
  // The last step of a spawn; a refusal code when refused (the process is then stopped).
  boost::asio::awaitable<std::optional<std::string>> register_process(Registration registration);

  void disable(DisableReason reason);
  boost::asio::awaitable<void> trip(DisableReason reason);
  boost::asio::awaitable<void> trip_sub_mismatch(std::string key);

  // Kills.
  boost::asio::awaitable<bool> execute(PlannedKill plan);
  boost::asio::awaitable<void> kill_many(std::vector<PlannedKill> plans);
  boost::asio::awaitable<KillOutcome> finish_kill(Entry entry, std::string key, std::string reason);
  boost::asio::awaitable<KillOutcome> stop_process(std::shared_ptr<ProcessControl> process,
                                                   std::unique_ptr<ListenerHandle> listener);
  boost::asio::awaitable<KillOutcome> kill(std::string key, std::string reason);
  boost::asio::awaitable<void> kill_all(std::string reason);
  void kill_in_background(std::vector<PlannedKill> plans);

  // Reaper.
  platform::async::JoinHandle<void> start_reaper();
  boost::asio::awaitable<void> reap_once();
  boost::asio::awaitable<std::optional<std::uint64_t>> rss_over_cap(std::shared_ptr<ProcessControl> process);
  void report_rss_cap(const std::string& key, std::uint64_t bytes);

  // Relay hooks.
  std::optional<std::shared_ptr<retained::BoundGeneration>> cell(std::string_view key) override;
  bool refuse(std::string_view key, retained::RefusalStage stage) override;
  void latch(std::string_view key, const retained::LatchEvent& event) override;
  void auto_trip() override;
  void on_session_changed(const std::optional<SessionIdentity>& identity, std::uint64_t generation) override;

  // Check-out and check-in.
  boost::asio::awaitable<CheckoutOutcome> checkout(std::string key, std::optional<std::string> rollout);
  boost::asio::awaitable<CheckinOutcome> checkin(CheckinRequest request);

  // Turns and direct commands.
  boost::asio::awaitable<BindOutcome> bind_turn(std::string key, std::string turn_id);
  bool unbind_turn(const std::string& key);
  bool set_awaiting_input(const std::string& key, bool awaiting);
  boost::asio::awaitable<HeartbeatStatus> heartbeat_status(std::string epoch);
  boost::asio::awaitable<std::expected<void, std::string>> write_stdin(std::string key,
                                                                       std::vector<std::uint8_t> bytes);

  // Keep-alive flag.
  void apply_server_flag(const std::string& subject, bool value);
  void load_remembered_flag();

  void forget_pidfile(const std::optional<PidfileEntry>& entry) const;

 private:
  explicit RarurProcessRegistry(RegistryDeps deps) : deps_(std::move(deps)) {}
  const platform::async::Handle& rt() const { return *deps_.runtime; }
  bool retainable(const Entry& entry, const std::optional<std::string>& thread_key) const;
  void start_exit_watcher(std::string key, ExitWatch watch);
  CheckinOutcome refuse_checkin_log(const std::string& key, const std::string& reason, std::uint32_t latch_events);
  boost::asio::awaitable<CheckinOutcome> refuse_checkin(std::string key, std::string reason,
                                                        std::uint32_t latch_events);

  const RegistryDeps deps_;
  mutable std::mutex mu_;
  Inner inner_;  // guarded by mu_
};

// The process-wide target of server keep-alive values (a weak reference,
// filled once at start-up unless the environment forces retention off).
bool install_server_flag_sink(const std::weak_ptr<RarurProcessRegistry>& registry);
// Hands a mint's account and keep-alive value to the installed registry.
void apply_server_flag(const std::string& subject, bool value);

}  // namespace app_lib::core::rarur_process::registry
