/*
 * Keeps the table of retained agent processes and decides when each of them has to end. A process
 * enters through reserve_spawn and register_process; it leaves through its exit watcher, the
 * reaper, a relay refusal, a session or flag change, or a direct kill. The paths here that end an
 * entry first take it out of the table under the registry lock, so one of them alone does the
 * teardown, and the slow part (signalling, waiting, the pidfile) runs after the lock is released.
 * Kills are planned under the lock and carried out later; a pinned plan lapses if the entry has
 * changed phase in between.
 */
#include "src/core/rarur_process/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/rarur_process/slots_test_hooks.h"
#include "src/core/server/agent_messages_retained_test_hooks.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::rarur_process::registry {

namespace {

namespace pa = platform::async;

// Gives 0 where plain subtraction would wrap: sat_sub(5, 8) is 0, so a stamp taken later than
// "now" reads as age zero and not as a huge age that would trigger every limit.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Stays at the maximum, so a long-running counter does not fall back to 0.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// Milliseconds of the given clock, or 0 when it can't be read. 12 s and 345,678,901 ns give
// 12,345; the fraction is cut off, and the test before the multiplication keeps it from wrapping.
std::uint64_t clock_ms(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  if (ts.tv_sec < 0) return 0;
  const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
  const auto nsec = ts.tv_nsec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_nsec);
  if (sec > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return sec * 1000 + nsec / 1'000'000;
}

std::string opt_num(const std::optional<std::int32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Where server flag values are delivered. The pointer is weak so that the sink does not keep a
// registry alive; it is read and written under flag_sink_mu.
std::weak_ptr<RarurProcessRegistry>& flag_sink() {
  static auto& sink = *platform::lifetime::keep_until_exit<std::weak_ptr<RarurProcessRegistry>>();
  return sink;
}
std::mutex& flag_sink_mu() {
  static std::mutex mu;
  return mu;
}
// Kept apart from the pointer because an expired weak pointer looks the same as one that was not
// set. Once this is true, a second install is refused even if the first registry is gone.
bool& flag_sink_set() {
  static bool set = false;
  return set;
}

// True once the watch holds exit details, false when the wait comes back without a value.
boost::asio::awaitable<bool> wait_exited(ExitWatch watch) {
  auto r = co_await watch.wait_for([](const std::optional<ExitInfo>& v) { return v.has_value(); });
  co_return r.has_value();
}

// The shared pointer lives in the coroutine's frame, which keeps the registry alive until the
// detached kills are done.
boost::asio::awaitable<void> run_kills(std::shared_ptr<RarurProcessRegistry> registry, std::vector<PlannedKill> plans) {
  co_await registry->kill_many(std::move(plans));
}

boost::asio::awaitable<bool> run_execute(std::shared_ptr<RarurProcessRegistry> registry, PlannedKill plan) {
  auto done = co_await registry->execute(std::move(plan));
  co_return done;
}

// Kills the taken entries one after the other, in order.
boost::asio::awaitable<void> finish_in_order(std::shared_ptr<RarurProcessRegistry> registry,
                                             std::vector<std::pair<std::string, Entry>> taken, std::string reason) {
  // The next process is signalled only after the previous one has exited or its confirmation time
  // has run out; kill_many, in contrast, runs its plans side by side.
  for (auto& [key, entry] : taken) {
    auto outcome = co_await registry->finish_kill(std::move(entry), key, reason);
    (void)outcome;
  }
}

// Cleans up after a process that ended by itself. Only a weak pointer is held during the wait, so
// a long-lived process does not keep the registry alive.
boost::asio::awaitable<void> watch_exit(std::weak_ptr<RarurProcessRegistry> weak, std::string key, ExitWatch watch) {
  auto seen = co_await watch.wait_for([](const std::optional<ExitInfo>& v) { return v.has_value(); });
  auto registry = weak.lock();
  if (!registry) co_return;
  std::optional<Entry> entry;
  {
    auto lock = registry->lock_guard();
    entry = registry->inner().take(key);
  }
  // A kill path has taken the entry already and does the teardown itself. Without this test both
  // would unbind and log the same process.
  if (!entry) co_return;
  // When the watch ends without reporting an exit, the process is still treated as gone, with
  // empty exit details.
  const ExitInfo exit = seen ? seen->value_or(ExitInfo{}) : ExitInfo{};
  entry->bound->unbind();
  entry->listener.reset();
  registry->forget_pidfile(entry->pidfile_entry);
  const std::uint32_t pid = entry->process ? entry->process->pid() : 0;
  // Only an exit while idle is reported as a crash; in the other phases the log line below is the
  // whole record.
  if (entry->phase == Phase::Idle) {
    registry->deps().telemetry->capture(RetainedProcessEvent::crashed_idle,
                                        fmt::format("key={} pid={}", diagnostic_hash(key), pid));
  }
  log::info(kLogTarget, "[rarur-process] event=exited key={} pid={} phase={} code={} signal={}", diagnostic_hash(key),
            pid, name(entry->phase), opt_num(exit.code), opt_num(exit.signal));
}

// Ticks every 30 s from the first, however long a pass takes; a tick missed
// while a pass ran (or the machine slept) fires at once, and the schedule goes
// on 30 s from it without catching up.
boost::asio::awaitable<void> reaper_loop(std::weak_ptr<RarurProcessRegistry> weak) {
  auto tick = pa::now();
  for (;;) {
    {
      // The strong pointer is confined to this block, so it is dropped before the sleep and the
      // registry can be destroyed between ticks; the next tick then ends the loop.
      auto registry = weak.lock();
      if (!registry) co_return;
      co_await registry->reap_once();
    }
    tick += std::chrono::milliseconds(kReaperTickMs);
    const auto now = pa::now();
    // With a tick at 0 s and a pass lasting 70 s, the next tick would be due at 30 s. It is moved
    // to 70 s and fires at once, and the one after it is due at 100 s.
    if (tick < now) tick = now;
    co_await pa::sleep_until(tick);
  }
}

}  // namespace

// --- Time and vocabulary -------------------------------------------------------------

SystemClock::SystemClock() : made_ms_(clock_ms(CLOCK_MONOTONIC)) {}
// This clock goes on counting while the machine is suspended, and the one behind awake_ms does
// not. The reaper compares how far each has advanced to find time slept. Their zero points differ,
// so only differences taken on the same clock mean anything.
std::uint64_t SystemClock::boot_ms() { return clock_ms(CLOCK_BOOTTIME); }
std::uint64_t SystemClock::awake_ms() { return sat_sub(clock_ms(CLOCK_MONOTONIC), made_ms_); }

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::Spawned: return "Spawned";
    case Phase::Bound: return "Bound";
    case Phase::Unbound: return "Unbound";
    case Phase::Idle: return "Idle";
    case Phase::CheckedOut: return "CheckedOut";
  }
  return "Spawned";
}

// These names are also the refusal texts that refusal_locked returns, so callers see them as well
// as the log.
std::string_view name(DisableReason reason) {
  return reason == DisableReason::auto_trip_sub_mismatch ? "auto_trip_sub_mismatch" : "auto_trip_unrewritten_key";
}

// Says how the other session stands to the one a process was launched under. Equal identities are
// Same whatever the generations. Otherwise the generation decides: for a launch at 5, another
// identity at 6 is Newer, at 4 Older, and at 5 Concurrent. A missing identity can't be Same, so
// signing out counts as a change.
SessionRelation relation_of(const CommittedSession& launch, const std::optional<SessionIdentity>& other,
                            std::uint64_t other_generation) {
  if (other && *other == launch.identity) return SessionRelation::Same;
  if (other_generation > launch.generation) return SessionRelation::Newer;
  if (other_generation < launch.generation) return SessionRelation::Older;
  return SessionRelation::Concurrent;
}

// The launch session is the fixed side here: Changed means that the current session came after it.
// Older and Concurrent both end as Mismatch.
SessionGate gate_of(const CommittedSession& launch, const std::optional<CommittedSession>& current) {
  if (!current) return SessionGate::NoSession;
  switch (relation_of(launch, current->identity, current->generation)) {
    case SessionRelation::Same: return SessionGate::Open;
    case SessionRelation::Newer: return SessionGate::Changed;
    default: return SessionGate::Mismatch;
  }
}

// Looks at the watch's present value without waiting. An entry without a watch counts as running.
bool Entry::has_exited() const { return exit_watch && exit_watch->borrow().has_value(); }

// Phase changes go through here because the counter is what plans are pinned to: without the
// increment, a kill planned for an idle entry could hit it after it was checked out. It also
// restarts the age the reaper measures.
void Entry::transition(Phase next, const Stamp& now) {
  phase = next;
  last_activity = now;
  transitions += 1;
}

// Remembers keys that have ended, so that a late request with one is not reported as an unknown
// key. A full set is emptied at once to bound its size; after that, refuse may report an older key
// as unknown again.
void Inner::retire(const std::string& key) {
  if (retired.size() >= kRetiredLimit) retired.clear();
  retired.insert(key);
}

// Removes the entry and retires its key in one step. The caller must hold the registry lock, which
// makes whoever gets the entry its only owner.
std::optional<Entry> Inner::take(const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  Entry e = std::move(it->second);
  entries.erase(it);
  retire(key);
  return e;
}

// Plans carry the current transition count, so execute skips an entry that has moved on since.
std::vector<PlannedKill> Inner::pinned_where(const std::function<bool(const Entry&)>& accept,
                                             std::string_view reason) const {
  std::vector<PlannedKill> out;
  for (const auto& [key, e] : entries) {
    if (accept(e)) out.push_back(PlannedKill{e.transitions, key, std::string(reason)});
  }
  return out;
}

// Plans without a pin: the entry is killed whatever phase it is in by then.
std::vector<PlannedKill> Inner::keys_where(const std::function<bool(const Entry&)>& accept,
                                           std::string_view reason) const {
  std::vector<PlannedKill> out;
  for (const auto& [key, e] : entries) {
    if (accept(e)) out.push_back(PlannedKill{std::nullopt, key, std::string(reason)});
  }
  return out;
}

// None means the flag already had this value, while an empty list means it changed with nothing to
// kill; callers log only in the second case. Switching off plans kills for idle entries alone, so
// a process in use is not interrupted.
std::optional<std::vector<PlannedKill>> Inner::set_flag(bool value) {
  if (flag_enabled == value) return std::nullopt;
  flag_enabled = value;
  if (value) return std::vector<PlannedKill>{};
  return pinned_where([](const Entry& e) { return e.phase == Phase::Idle; }, "flag_off");
}

// --- Helpers -------------------------------------------------------------------------

bool is_safe_token(std::string_view text, std::size_t max_len) {
  // The limit counts bytes. The ranges below are spelled out, so the locale has no influence and
  // bytes outside ASCII are refused.
  if (text.empty() || text.size() > max_len) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// The log lines and telemetry written here carry this digest in place of the key itself.
std::string diagnostic_hash(std::string_view text) {
  return server::relay_auth::hex12(server::relay_auth::sha256(text));
}

// Compares whole path components, so "/a/../b" and "/a/.." are refused while "/a/..b" passes. It
// works on the text alone and does not consult the file system.
bool is_absolute_without_parent_dirs(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

bool is_safe_rollout_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  // A zero byte would end the path early once it is passed on as a C string, and a different file
  // from the one checked would be opened.
  if (path.find('\0') != std::string_view::npos) return false;
  return is_absolute_without_parent_dirs(path);
}

// A reason passes only with 1 to 64 lower-case letters, digits or underscores: "idle_ttl" is kept,
// "Idle TTL" gives the fallback. The fallback itself is returned unchecked.
std::string sanitize_reason(const std::optional<std::string>& reason, std::string_view fallback) {
  if (reason && !reason->empty() && reason->size() <= 64 && std::all_of(reason->begin(), reason->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    return *reason;
  }
  return std::string(fallback);
}

// Size and creation time of a regular file. None when the path can't be read, is something else
// such as a directory, or lies on a file system that reports no creation time.
std::optional<RolloutStat> rollout_stat(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  if (!S_ISREG(sx.stx_mode)) return std::nullopt;
  // The call succeeds even where no creation time is available, so the mask has to be tested
  // before the field is used.
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  // A creation time before 1970 becomes 0, since the conversion to unsigned below would turn it
  // into a huge number.
  if (sx.stx_btime.tv_sec < 0) return RolloutStat{sx.stx_size, 0};
  const auto sec = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
  std::uint64_t ms = sec > std::numeric_limits<std::uint64_t>::max() / 1000
                         ? std::numeric_limits<std::uint64_t>::max()
                         : sec * 1000 + sx.stx_btime.tv_nsec / 1'000'000;
  return RolloutStat{sx.stx_size, ms};
}

// --- Registry basics ---------------------------------------------------------------------

std::shared_ptr<RarurProcessRegistry> RarurProcessRegistry::create(RegistryDeps deps, FlagSource source) {
  // Has to be owned by a shared pointer from the start, because background work later asks the
  // object for shared and weak pointers to itself.
  auto registry = std::shared_ptr<RarurProcessRegistry>(new RarurProcessRegistry(std::move(deps)));
  // Only EnvOn starts with retention on. With the Server source it stays off until a server value
  // or the remembered one is applied.
  registry->inner_.flag_enabled = source == FlagSource::EnvOn;
  registry->inner_.flag_source = source;
  return registry;
}

std::size_t RarurProcessRegistry::len() const {
  auto lock = lock_guard();
  return inner_.entries.size();
}

bool RarurProcessRegistry::flag_enabled() const {
  auto lock = lock_guard();
  return inner_.flag_enabled;
}

// The flag is tested first, so "flag_off" is the answer even when a disable reason is set too. It
// takes plain values and does not lock, because its callers already hold the lock.
std::optional<std::string> RarurProcessRegistry::refusal_locked(bool flag_enabled,
                                                                const std::optional<DisableReason>& disabled) {
  if (!flag_enabled) return std::string("flag_off");
  if (disabled) return std::string(name(*disabled));
  return std::nullopt;
}

std::optional<std::string> RarurProcessRegistry::retention_refusal() const {
  auto lock = lock_guard();
  return refusal_locked(inner_.flag_enabled, inner_.disabled);
}

void RarurProcessRegistry::retire(const std::string& key) {
  auto lock = lock_guard();
  inner_.retire(key);
}

void RarurProcessRegistry::forget_pidfile(const std::optional<PidfileEntry>& entry) const {
  pidfile::forget_pidfile(deps_.pidfile, entry);
}

// Returns none on success, or the error text. When the epoch changes, entries of the earlier one
// are killed, and the call waits for that.
boost::asio::awaitable<std::optional<std::string>> RarurProcessRegistry::heartbeat(std::string epoch) {
  if (!is_safe_token(epoch, 128)) co_return std::string("invalid_epoch");
  const Stamp now = deps_.clock->stamp();
  std::vector<PlannedKill> plans;
  {
    auto lock = lock_guard();
    // A heartbeat with a new epoch counts as well; the reaper measures staleness from this stamp.
    inner_.last_heartbeat = now;
    if (inner_.epoch != epoch) {
      const bool had_epoch = inner_.epoch.has_value();
      inner_.epoch = epoch;
      for (auto& [key, e] : inner_.entries) {
        if (e.epoch == epoch) continue;
        // A process spawned before the first heartbeat has no epoch yet and adopts the first one
        // that arrives. With epoch "a" in place, a heartbeat for "b" instead kills the entries
        // marked "a", in any phase.
        if (!e.epoch && !had_epoch) {
          e.epoch = epoch;
          continue;
        }
        plans.push_back(PlannedKill{std::nullopt, key, "new_epoch"});
      }
    }
  }
  co_await kill_many(std::move(plans));
  co_return std::nullopt;
}

// Claims the single spawn slot. On success the result lists the idle entries to evict, and the
// slot stays taken until release_spawn is called, so the caller has to release it on its failure
// paths too.
std::expected<std::vector<PlannedKill>, std::string> RarurProcessRegistry::reserve_spawn() {
  auto lock = lock_guard();
  if (auto refusal = refusal_locked(inner_.flag_enabled, inner_.disabled)) return std::unexpected(*refusal);
  if (inner_.spawn_reserved) return std::unexpected(std::string("slot_busy"));
  for (const auto& [key, e] : inner_.entries) {
    // An exited process whose watcher has not removed it yet does not block a new spawn.
    if (e.phase != Phase::Idle && !e.has_exited()) return std::unexpected(std::string("slot_busy"));
  }
  inner_.spawn_reserved = true;
  // Pinned, so an entry that is checked out before its eviction runs is left alone.
  return inner_.pinned_where([](const Entry& e) { return e.phase == Phase::Idle; }, "spawn_evict");
}

void RarurProcessRegistry::release_spawn() {
  auto lock = lock_guard();
  inner_.spawn_reserved = false;
}

// Puts a spawned process into the table, or stops it and returns the reason for refusing it.
boost::asio::awaitable<std::optional<std::string>> RarurProcessRegistry::register_process(Registration reg) {
  bool recorded = false;
  // The pidfile record is written before the entry exists, so that a crash of this program in
  // between leaves something for the next sweep to find. The refusal test here only spares a
  // pointless write; the one under the lock below decides.
  if (deps_.pidfile && reg.identity && !retention_refusal()) {
    pidfile::record(*deps_.pidfile, *reg.identity);
    recorded = true;
  }
  std::optional<std::string> refusal;
  const Stamp now = deps_.clock->stamp();
  ExitWatch watch = reg.process->exit_watch();
  {
    auto lock = lock_guard();
    // Asked again because the flag or the disable reason may have changed since the first test,
    // which released the lock.
    refusal = refusal_locked(inner_.flag_enabled, inner_.disabled);
    if (!refusal && inner_.reported_session) {
      auto rel = relation_of(reg.session, inner_.reported_session->identity, inner_.reported_session->generation);
      // A launch at generation 4 is refused when another identity is reported at 4 or 5. If the
      // report is still at 3 the launch is the newer of the two and is accepted.
      if (rel == SessionRelation::Newer || rel == SessionRelation::Concurrent) refusal = "launch_superseded";
    }
    if (!refusal) {
      // Starts the staleness count at the first spawn. Otherwise, if no heartbeat ever came, there
      // would be nothing to measure from.
      if (!inner_.last_heartbeat) inner_.last_heartbeat = now;
      Entry e;
      e.session = reg.session;
      e.epoch = inner_.epoch;
      e.process = reg.process;
      e.exit_watch = watch;
      e.pidfile_entry = reg.identity;
      e.spawned_at = now;
      e.last_activity = now;
      // The baseline that the reaper compares later counts with to detect new output.
      e.output_seen = reg.process->output_events();
      inner_.entries.insert_or_assign(reg.key, std::move(e));
    }
  }
  if (refusal) {
    // The key was not in the table, so it is retired by hand; late requests with it are then not
    // reported as unknown.
    retire(reg.key);
    auto stopped = co_await stop_process(reg.process, std::move(reg.listener));
    (void)stopped;
    if (recorded) forget_pidfile(reg.identity);
    co_return refusal;
  }
  {
    auto lock = lock_guard();
    // The lock was released after the insertion, so a kill may have taken the entry. The listener
    // then stays in the registration and is dropped just below.
    if (auto it = inner_.entries.find(reg.key); it != inner_.entries.end())
      it->second.listener = std::move(reg.listener);
  }
  reg.listener.reset();
  log::info(kLogTarget, "[rarur-process] event=spawn key={} pid={}", diagnostic_hash(reg.key), reg.process->pid());
  // Started only after the insertion: a watcher that saw a quick exit before the entry existed
  // would find nothing to take, and the entry would stay behind.
  start_exit_watcher(reg.key, std::move(watch));
  co_return std::nullopt;
}

void RarurProcessRegistry::start_exit_watcher(std::string key, ExitWatch watch) {
  rt().spawn(watch_exit(weak_from_this(), std::move(key), std::move(watch)));
}

void RarurProcessRegistry::disable(DisableReason reason) {
  {
    auto lock = lock_guard();
    // The first reason stays, and later calls return before the telemetry, so the event is
    // reported once.
    if (inner_.disabled) return;
    inner_.disabled = reason;
  }
  deps_.telemetry->capture(RetainedProcessEvent::auto_disabled, name(reason));
  log::error(kLogTarget, "[rarur-process] event=auto_disabled reason={}", name(reason));
}

boost::asio::awaitable<void> RarurProcessRegistry::trip(DisableReason reason) {
  // Disabling comes first: register_process tests the reason under the lock, so no process can
  // slip into the table after the kills were planned.
  disable(reason);
  co_await kill_all("auto_trip");
}

boost::asio::awaitable<void> RarurProcessRegistry::trip_sub_mismatch(std::string key) {
  deps_.telemetry->capture(RetainedProcessEvent::sub_mismatch, fmt::format("key={}", diagnostic_hash(key)));
  co_await trip(DisableReason::auto_trip_sub_mismatch);
}

// --- Kills -----------------------------------------------------------------------------

boost::asio::awaitable<bool> RarurProcessRegistry::execute(PlannedKill plan) {
  // The result is true only when this call itself took the entry and ended it.
  std::optional<Entry> taken;
  {
    auto lock = lock_guard();
    auto it = inner_.entries.find(plan.key);
    if (it == inner_.entries.end()) co_return false;
    // A plan pinned at 4 for an idle entry is dropped if a checkout has raised the count to 5. The
    // test and the removal share one lock, so nothing can change between them.
    if (plan.pin && *plan.pin != it->second.transitions) {
      log::info(kLogTarget, "[rarur-process] event=kill_skipped key={} recycle_reason={} cause=state_changed",
                diagnostic_hash(plan.key), plan.reason);
      co_return false;
    }
    taken = inner_.take(plan.key);
  }
  auto outcome = co_await finish_kill(std::move(*taken), plan.key, plan.reason);
  (void)outcome;
  co_return true;
}

boost::asio::awaitable<void> RarurProcessRegistry::kill_many(std::vector<PlannedKill> plans) {
  if (plans.empty()) co_return;
  auto self = shared_from_this();
  std::vector<pa::JoinHandle<bool>> running;
  // One task per plan, so the total wait is about that of the slowest kill and not the sum of them
  // all. Joining each task means the entries have been dealt with when this returns.
  for (auto& plan : plans) running.push_back(rt().spawn(run_execute(self, std::move(plan))));
  for (auto& h : running) {
    auto done = co_await h.join();
    (void)done;
  }
}

boost::asio::awaitable<KillOutcome> RarurProcessRegistry::stop_process(std::shared_ptr<ProcessControl> process,
                                                                       std::unique_ptr<ListenerHandle> listener) {
  ExitWatch watch = process->exit_watch();
  // The kill may block, so it runs on a blocking thread; the captured pointer keeps the process
  // object alive there.
  auto killing = rt().spawn_blocking([process] { return process->kill(); });
  auto joined = co_await killing.join();
  KillOutcome out;
  // A task that failed to deliver a result counts as no descendants killed, and the wait for the
  // exit still takes place.
  out.killed_descendants = joined ? *joined : 0;
  listener.reset();
  auto waiting =
      pa::with_timeout(std::chrono::duration_cast<pa::Duration>(kExitConfirmation), wait_exited(std::move(watch)));
  auto waited = co_await std::move(waiting);
  // False both when the confirmation time runs out and when the watch ends without an exit.
  out.exited = waited.has_value() && *waited;
  co_return out;
}

// Tears down an entry that has already been taken from the table. The caller must not hold the
// registry lock, since this waits for the exit.
boost::asio::awaitable<KillOutcome> RarurProcessRegistry::finish_kill(Entry entry, std::string key,
                                                                      std::string reason) {
  // Unbinding comes before the signal, so the binding is already withdrawn while the process is
  // dying.
  entry.bound->unbind();
  entry.process->note_kill_reason(reason);
  const std::uint32_t pid = entry.process->pid();
  auto outcome = co_await stop_process(entry.process, std::move(entry.listener));
  const std::string detail = fmt::format("key={} pid={} reason={}", diagnostic_hash(key), pid, reason);
  if (!outcome.exited) deps_.telemetry->capture(RetainedProcessEvent::kill_unconfirmed, detail);
  if (reason == "idle_unsolicited") deps_.telemetry->capture(RetainedProcessEvent::idle_unsolicited, detail);
  // Removed only after the stop attempt has returned; should this program die during the kill, the
  // record is still there for the next sweep.
  forget_pidfile(entry.pidfile_entry);
  // Uses the clock that includes suspended time, in whole seconds: 90,500 ms gives 90.
  const std::uint64_t age_s = sat_sub(deps_.clock->boot_ms(), entry.spawned_at.boot_ms) / 1000;
  log::info(kLogTarget,
            "[rarur-process] event=kill key={} thread={} pid={} recycle_reason={} exited={} killed_descendants={} "
            "latch_events={} process_age_s={} completed_turns={}",
            diagnostic_hash(key), entry.thread_key ? diagnostic_hash(*entry.thread_key) : std::string("-"), pid, reason,
            outcome.exited ? "true" : "false", outcome.killed_descendants, entry.latch_events, age_s,
            entry.completed_turns);
  co_return outcome;
}

boost::asio::awaitable<KillOutcome> RarurProcessRegistry::kill(std::string key, std::string reason) {
  std::optional<Entry> taken;
  {
    auto lock = lock_guard();
    taken = inner_.take(key);
  }
  // An absent key reads as exited with nothing killed, so killing twice or racing with the exit
  // watcher is no error.
  if (!taken) co_return KillOutcome{0, true};
  auto outcome = co_await finish_kill(std::move(*taken), key, std::move(reason));
  co_return outcome;
}

boost::asio::awaitable<void> RarurProcessRegistry::kill_all(std::string reason) {
  std::vector<PlannedKill> plans;
  {
    auto lock = lock_guard();
    // A snapshot: an entry registered after the lock is released is not covered. Where that
    // matters, disable is called first.
    plans = inner_.keys_where([](const Entry&) { return true; }, reason);
  }
  co_await kill_many(std::move(plans));
}

// Returns at once, so it can be called from functions that are not coroutines.
void RarurProcessRegistry::kill_in_background(std::vector<PlannedKill> plans) {
  if (plans.empty()) return;
  rt().spawn(run_kills(shared_from_this(), std::move(plans)));
}

// --- Reaper ------------------------------------------------------------------------------

pa::JoinHandle<void> RarurProcessRegistry::start_reaper() { return rt().spawn(reaper_loop(weak_from_this())); }

// One pass in three stages: notes progress and plans kills under the lock, carries those kills
// out, then measures the memory of the remaining idle processes one by one.
boost::asio::awaitable<void> RarurProcessRegistry::reap_once() {
  const Stamp now = deps_.clock->stamp();
  std::vector<PlannedKill> kills;
  std::vector<PlannedKill> candidates;
  {
    auto lock = lock_guard();
    auto previous = inner_.last_tick;
    inner_.last_tick = now;
    // A gap this long between two passes is taken as the machine having slept.
    if (previous && sat_sub(now.boot_ms, previous->boot_ms) > kWakeGapMs) inner_.woke_at_ms = now.boot_ms;
    for (auto& [key, e] : inner_.entries) {
      const auto count = e.process->output_events();
      if (e.phase == Phase::Bound && count != e.output_seen) {
        e.output_seen = count;
        e.last_progress_ms = now.boot_ms;
      }
    }
    std::optional<std::uint64_t> reference;
    const auto hb = inner_.last_heartbeat ? std::optional(inner_.last_heartbeat->boot_ms) : std::nullopt;
    // Staleness runs from the later of the last heartbeat and the last wake-up. With a heartbeat
    // at 100,000 ms and a wake at 500,000 ms it counts from 500,000, which leaves time for a new
    // heartbeat after sleep. With neither, nothing is stale.
    if (hb && inner_.woke_at_ms) {
      reference = *hb > *inner_.woke_at_ms ? *hb : *inner_.woke_at_ms;
    } else if (hb) {
      reference = hb;
    } else {
      reference = inner_.woke_at_ms;
    }
    const bool stale = reference && sat_sub(now.boot_ms, *reference) >= kHeartbeatStaleMs;
    for (auto& [key, e] : inner_.entries) {
      const std::uint64_t age = sat_sub(now.boot_ms, e.last_activity.boot_ms);
      auto plan = [&](std::string_view reason) {
        // Pinned, because the lock is released before the kills run and an entry may be put to use
        // by then.
        kills.push_back(PlannedKill{e.transitions, key, std::string(reason)});
      };
      if (e.phase == Phase::Bound) {
        // Measured from the last phase change, so neither output nor requests extend it.
        if (age >= kBoundMaxAgeMs) {
          plan("bound_max_age");
          continue;
        }
        // Output and relay requests both move this mark forward. Waiting for input suspends this
        // limit, but not the maximum age above, and bound entries skip the heartbeat test
        // altogether.
        const std::uint64_t since = std::max(e.last_activity.boot_ms, e.last_progress_ms);
        if (sat_sub(now.boot_ms, since) >= kBoundWithoutRequestMs && !e.awaiting_input) plan("bound_without_request");
        continue;
      }
      if (stale) {
        plan("heartbeat_stale");
        continue;
      }
      if (e.phase == Phase::Idle) {
        if (age >= kIdleTtlMs) {
          plan("idle_ttl");
          continue;
        }
        // Time slept is the age on the boot clock less the age on the awake clock: idle for
        // 600,000 ms with 200,000 ms awake means 400,000 ms asleep.
        const std::uint64_t slept = sat_sub(age, sat_sub(now.awake_ms, e.last_activity.awake_ms));
        if (slept > kSleepWhileIdleMs) {
          plan("system_sleep");
          continue;
        }
        // Only noted here, since reading memory use blocks and must not happen under the lock.
        candidates.push_back(PlannedKill{e.transitions, key, "rss_cap"});
        continue;
      }
      // Reached by entries that are neither bound nor idle: spawned, unbound and checked out.
      if (age >= kUnboundTtlMs) plan("unbound_ttl");
    }
  }
  co_await kill_many(std::move(kills));
  for (auto& candidate : candidates) {
    std::shared_ptr<ProcessControl> process;
    {
      auto lock = lock_guard();
      auto it = inner_.entries.find(candidate.key);
      // The entry may have ended during the kills or while an earlier candidate was measured.
      if (it == inner_.entries.end()) continue;
      process = it->second.process;
    }
    auto bytes = co_await rss_over_cap(process);
    if (!bytes) continue;
    // Copied because the plan is moved away before the report needs the key.
    const std::string key = candidate.key;
    auto killed = co_await execute(std::move(candidate));
    // Nothing is reported when the pin no longer matched and the process was left running.
    if (killed) report_rss_cap(key, *bytes);
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> RarurProcessRegistry::rss_over_cap(
    std::shared_ptr<ProcessControl> process) {
  auto reading = rt().spawn_blocking([process] { return process->own_rss_bytes(); });
  auto joined = co_await reading.join();
  // None covers a failed task, a missing reading and a value within the cap; exactly the cap is
  // still within it.
  if (!joined || !*joined || **joined <= kRssCapBytes) co_return std::nullopt;
  co_return **joined;
}

void RarurProcessRegistry::report_rss_cap(const std::string& key, std::uint64_t bytes) {
  // Whole mebibytes: 1,610,612,736 bytes are reported as 1536.
  deps_.telemetry->capture(RetainedProcessEvent::rss_cap,
                           fmt::format("key={} rss_mb={}", diagnostic_hash(key), bytes / 1'048'576));
}

// --- Relay hooks -------------------------------------------------------------------------

std::optional<std::shared_ptr<retained::BoundGeneration>> RarurProcessRegistry::cell(std::string_view key) {
  const Stamp now = deps_.clock->stamp();
  auto lock = lock_guard();
  auto it = inner_.entries.find(std::string(key));
  // A process that has exited but is still in the table is treated as absent, so no request is
  // bound to it.
  if (it == inner_.entries.end() || it->second.has_exited()) return std::nullopt;
  // A lookup counts as progress and restarts the limit for bound entries without a request.
  if (it->second.phase == Phase::Bound) it->second.last_progress_ms = now.boot_ms;
  return it->second.bound.shared();
}

// Records a refused request and returns true the first time it happens for a key. A known process
// is killed on its first refusal. A key that is neither listed nor retired is reported once and
// then retired, which keeps repeats quiet; a key that ended earlier is only logged.
bool RarurProcessRegistry::refuse(std::string_view key_view, retained::RefusalStage stage) {
  const std::string key(key_view);
  bool known = false;
  bool first = false;
  {
    auto lock = lock_guard();
    auto it = inner_.entries.find(key);
    if (it != inner_.entries.end()) {
      known = true;
      first = !it->second.refused;
      it->second.latched = true;
      it->second.refused = true;
      it->second.latch_events = sat_inc(it->second.latch_events);
    } else if (!inner_.retired.contains(key)) {
      inner_.retire(key);
      first = true;
    }
  }
  log::info(kLogTarget, "[rarur-process] event=refuse key={} stage={} known={} first={}", diagnostic_hash(key),
            retained::as_str(stage), known, first);
  if (first && !known) {
    deps_.telemetry->capture(RetainedProcessEvent::unknown_key,
                             fmt::format("key={} stage={}", diagnostic_hash(key), retained::as_str(stage)));
  }
  // Runs in the background because this function can't wait, and without a pin because a refusal
  // ends the process in any phase.
  if (first && known) kill_in_background({PlannedKill{std::nullopt, key, "refused_request"}});
  return first;
}

// Records a relay event and decides whether it latches the entry. A payload_wall_fallback with
// thread "t1" only notes that key; a later http_post for "t1" is then let through, while one for
// "t2" or without a key latches. Other kinds always latch, and nothing here clears the mark.
void RarurProcessRegistry::latch(std::string_view key_view, const retained::LatchEvent& event) {
  const std::string key(key_view);
  bool known = false;
  {
    auto lock = lock_guard();
    auto it = inner_.entries.find(key);
    if (it != inner_.entries.end()) {
      known = true;
      Entry& e = it->second;
      e.latch_events = sat_inc(e.latch_events);
      using Kind = retained::LatchEvent::Kind;
      if (event.kind == Kind::http_post) {
        if (!event.thread_key || !e.wall_thread_key || *e.wall_thread_key != *event.thread_key) e.latched = true;
      } else if (event.kind == Kind::payload_wall_fallback) {
        // A missing thread key becomes empty text, which is_safe_token refuses, so such an event
        // latches.
        const std::string t = event.thread_key.value_or("");
        if (!is_safe_token(t, 256) || (e.wall_thread_key && *e.wall_thread_key != t) ||
            (e.thread_key && *e.thread_key != t)) {
          e.latched = true;
        } else {
          e.wall_thread_key = t;
        }
      } else {
        e.latched = true;
      }
    }
  }
  log::info(kLogTarget, "[rarur-process] event=latch key={} latch={} known={}", diagnostic_hash(key), event.as_str(),
            known);
}

void RarurProcessRegistry::auto_trip() {
  // As in trip, disabling first closes the table to new entries before the existing ones are
  // listed; here the kills are not waited for.
  disable(DisableReason::auto_trip_unrewritten_key);
  std::vector<PlannedKill> plans;
  {
    auto lock = lock_guard();
    plans = inner_.keys_where([](const Entry&) { return true; }, "auto_trip");
  }
  kill_in_background(std::move(plans));
}

void RarurProcessRegistry::on_session_changed(const std::optional<SessionIdentity>& identity,
                                              std::uint64_t generation) {
  std::vector<std::pair<std::string, Entry>> taken;
  std::optional<std::vector<PlannedKill>> flag_kills;
  bool forget = false;
  {
    auto lock = lock_guard();
    bool account_changed = false;
    if (inner_.reported_session) {
      const auto& prev = inner_.reported_session->identity;
      const std::optional<std::string> prev_sub = prev ? std::optional(prev->subject) : std::nullopt;
      const std::optional<std::string> new_sub = identity ? std::optional(identity->subject) : std::nullopt;
      // Compared as optional values, so signing in or out counts as a change too. The first report
      // has nothing before it and is not a change.
      account_changed = prev_sub != new_sub;
    }
    inner_.reported_session = ReportedSession{identity, generation};
    std::vector<std::string> keys;
    for (const auto& [key, e] : inner_.entries) {
      auto rel = relation_of(e.session, identity, generation);
      if (rel == SessionRelation::Newer || rel == SessionRelation::Concurrent) keys.push_back(key);
    }
    // Taken in a second pass, because take erases from the map that the loop above walks through.
    for (const auto& key : keys) {
      if (auto e = inner_.take(key)) taken.emplace_back(key, std::move(*e));
    }
    const std::optional<std::string> new_sub = identity ? std::optional(identity->subject) : std::nullopt;
    if (inner_.flag_source == FlagSource::Server) {
      // A server flag belongs to the account it was issued for. For any other account it is
      // switched off and the remembered value dropped, until a value for the new account arrives.
      if (inner_.flag_account != new_sub) {
        inner_.flag_account.reset();
        flag_kills = inner_.set_flag(false);
        forget = true;
      }
    } else if (account_changed) {
      forget = true;
    }
    // Sent under the lock, as in apply_server_flag, so that set and forget are sent in the order
    // in which the state changed.
    if (forget && deps_.remembered_flag) deps_.remembered_flag->send(remembered_flag::Op::forget());
  }
  if (flag_kills) {
    log::info(kLogTarget, "[rarur-process] event=retain_flag value=off source=server cause=session_change");
    deps_.telemetry->breadcrumb("retain flag off (source=server, session change)");
    kill_in_background(std::move(*flag_kills));
  }
  // All of them are unbound before the first kill, since they are then stopped one at a time and
  // the last may wait a while.
  for (auto& [key, e] : taken) e.bound->unbind();
  if (!taken.empty()) {
    rt().spawn(finish_in_order(shared_from_this(), std::move(taken), "account_switch"));
  }
}

// --- Keep-alive flag -----------------------------------------------------------------------

bool install_server_flag_sink(const std::weak_ptr<RarurProcessRegistry>& registry) {
  std::lock_guard lock(flag_sink_mu());
  // The first registry keeps the sink; later calls change nothing and return false.
  if (flag_sink_set()) return false;
  flag_sink() = registry;
  flag_sink_set() = true;
  return true;
}

void apply_server_flag(const std::string& subject, bool value) {
  std::shared_ptr<RarurProcessRegistry> registry;
  {
    std::lock_guard lock(flag_sink_mu());
    // The strong pointer is taken under the sink's lock and used after its release, so the sink's
    // lock and the registry's are not held together.
    registry = flag_sink().lock();
  }
  if (registry) registry->apply_server_flag(subject, value);
}

void RarurProcessRegistry::apply_server_flag(const std::string& subject, bool value) {
  std::optional<std::vector<PlannedKill>> kills;
  {
    auto lock = lock_guard();
    if (inner_.flag_source != FlagSource::Server) return;
    // A value for an account other than the reported one came too late and is ignored. Before the
    // first report there is nothing to compare with, and the value is accepted.
    if (inner_.reported_session &&
        (!inner_.reported_session->identity || inner_.reported_session->identity->subject != subject)) {
      lock.unlock();
      log::info(kLogTarget, "[rarur-process] event=retain_flag_stale_mint ignored=true");
      return;
    }
    inner_.flag_account = subject;
    if (deps_.remembered_flag) {
      // Sent even when the flag does not change, so the remembered record names this account.
      deps_.remembered_flag->send(remembered_flag::Op::set(remembered_flag::Record{
          .version = 1, .account = remembered_flag::account_hash(subject), .keep_alive = value}));
    }
    kills = inner_.set_flag(value);
  }
  // None means the flag already had this value, so there is nothing to log or kill.
  if (!kills) return;
  const char* v = value ? "on" : "off";
  log::info(kLogTarget, "[rarur-process] event=retain_flag value={} source=server retired_idle={}", v, kills->size());
  deps_.telemetry->breadcrumb(fmt::format("retain flag {} (source=server)", v));
  kill_in_background(std::move(*kills));
}

// Applies the value saved by an earlier run, provided it belongs to the account of the current
// session. It is loaded without the lock, so the conditions are tested again before it is used.
void RarurProcessRegistry::load_remembered_flag() {
  if (!deps_.remembered_flag) return;
  {
    auto lock = lock_guard();
    if (inner_.flag_source != FlagSource::Server) return;
  }
  auto session = deps_.current_session ? deps_.current_session() : std::nullopt;
  if (!session) return;
  auto record = deps_.remembered_flag->load();
  if (!record) return;
  if (record->account != remembered_flag::account_hash(session->identity.subject)) return;
  {
    auto lock = lock_guard();
    // A server value that arrived during the load takes precedence over the remembered one.
    if (inner_.flag_account) return;
    if (inner_.reported_session &&
        (!inner_.reported_session->identity || inner_.reported_session->identity->subject != session->identity.subject))
      return;
    // While no account is set, the server-controlled flag is off, so setting it here yields no
    // kills and the result can be dropped.
    inner_.flag_account = session->identity.subject;
    (void)inner_.set_flag(record->keep_alive);
  }
  const char* v = record->keep_alive ? "on" : "off";
  log::info(kLogTarget, "[rarur-process] event=retain_flag value={} source=remembered", v);
  deps_.telemetry->breadcrumb(fmt::format("retain flag {} (source=remembered)", v));
}

}  // namespace app_lib::core::rarur_process::registry

namespace app_lib::core::rarur_process::test_hooks {

// Returns the process-wide slots to their initial state so that the next test can install its own
// registry; without clearing the marker, install_server_flag_sink would go on refusing.
void empty_process_slots() {
  server::agent_messages_retained::test_hooks::uninstall_retained_bindings();
  std::lock_guard lock(registry::flag_sink_mu());
  registry::flag_sink().reset();
  registry::flag_sink_set() = false;
}

}  // namespace app_lib::core::rarur_process::test_hooks
