// The registry's turn operations: check-out and check-in of retained
// processes, binding turns, awaiting input, the heartbeat status and stdin.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/rarur_process/registry.h"
#include "src/core/server/turn_admission.h"

namespace app_lib::core::rarur_process::registry {

namespace {

// Unsigned subtraction that stops at zero. With a = 5 and b = 8 it gives 0, where a plain a - b
// would wrap to a huge number and make a process look idle for ages.
std::uint64_t saturating_sub_ms(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Turns the session gate into a refusal reason, or nullopt when the gate is open. A missing
// session and a changed one share the reason sub_changed here, whereas bind_turn switches on the
// gate itself and reports no_session separately.
std::optional<std::string> gate_refusal(const CommittedSession& session,
                                        const std::optional<CommittedSession>& current) {
  switch (gate_of(session, current)) {
    case SessionGate::Open: return std::nullopt;
    case SessionGate::NoSession:
    case SessionGate::Changed: return std::string("sub_changed");
    case SessionGate::Mismatch: return std::string("sub_mismatch");
  }
  return std::nullopt;
}

}  // namespace

// Decides whether an entry may be kept for the given thread. The callers in this file hold the
// registry lock, so payload_wall_live runs under it too.
bool RarurProcessRegistry::retainable(const Entry& entry, const std::optional<std::string>& thread_key) const {
  if (entry.latched) return false;
  // An entry without a wall key is not tied to a thread, so thread_key is not looked at. With a
  // wall key, the thread must be the same one and the wall must still be live; a missing thread
  // key or an unset callback counts as no.
  if (!entry.wall_thread_key) return true;
  return thread_key && *thread_key == *entry.wall_thread_key && deps_.payload_wall_live &&
         deps_.payload_wall_live(*thread_key);
}

// Hands an idle process to a caller for its next turn. Every check and the move to CheckedOut
// happen under one lock, so two callers cannot both take the same entry. A refusal of a known key
// also ends the retained process, so the caller cannot simply retry with it.
boost::asio::awaitable<CheckoutOutcome> RarurProcessRegistry::checkout(std::string key,
                                                                       std::optional<std::string> rollout) {
  const auto committed = deps_.current_session ? deps_.current_session() : std::nullopt;
  std::optional<RolloutStat> stat;
  // The path reaches rollout_stat only after is_safe_rollout_path accepts it. If any condition
  // fails, stat stays empty and the checkout can no longer match the stored rollout.
  if (rollout && is_safe_rollout_path(*rollout) && deps_.rollout_stat) stat = deps_.rollout_stat(*rollout);
  const Stamp now = deps_.clock->stamp();
  CheckoutOutcome outcome;
  std::optional<std::string> refusal;
  {
    auto lock = lock_guard();
    auto registry_refusal = refusal_locked(inner_.flag_enabled, inner_.disabled);
    auto it = inner_.entries.find(key);
    // An unknown key returns straight away, as there is no entry to kill.
    if (it == inner_.entries.end()) co_return CheckoutOutcome::refused("unknown_process");
    Entry& e = it->second;
    const std::uint64_t idle = saturating_sub_ms(now.boot_ms, e.last_activity.boot_ms);
    const std::uint64_t awake = saturating_sub_ms(now.awake_ms, e.last_activity.awake_ms);
    // Boot time runs through system sleep and awake time does not, so their difference is the time
    // slept. If boot moved 60000 ms since the last activity and awake moved 20000 ms, idle is
    // 60000 and slept is 40000.
    const std::uint64_t slept = saturating_sub_ms(idle, awake);
    // Path, size and creation time must all equal what checkin stored. An entry with no stored
    // rollout never matches.
    const bool rollout_matches = e.rollout && rollout && stat && e.rollout->path == *rollout &&
                                 e.rollout->size == stat->size && e.rollout->created_ms == stat->created_ms;
    // The first matching reason wins, so the order decides what is reported: a process that has
    // exited says exited even if the registry is disabled too.
    if (e.has_exited()) {
      refusal = "exited";
    } else if (registry_refusal) {
      refusal = registry_refusal;
    } else if (e.phase != Phase::Idle) {
      refusal = "not_idle";
    } else if (!retainable(e, e.thread_key)) {
      refusal = "latched";
    } else if (e.epoch != inner_.epoch) {
      refusal = "stale_epoch";
    } else if (auto gate = gate_refusal(e.session, committed)) {
      // An idle time equal to kIdleTtlMs is already refused, while a sleep equal to
      // kSleepWhileIdleMs still passes.
      refusal = gate;
    } else if (idle >= kIdleTtlMs) {
      refusal = "idle_ttl";
    } else if (slept > kSleepWhileIdleMs) {
      refusal = "system_sleep";
    } else if (!rollout_matches) {
      refusal = "rollout_changed";
    } else {
      e.transition(Phase::CheckedOut, now);
      e.awaiting_input = false;
      outcome.ok = true;
      outcome.reason = "checked_out";
      outcome.retained_turn_index = e.completed_turns;
      outcome.idle_gap_ms = idle;
      outcome.process_age_s = saturating_sub_ms(now.boot_ms, e.spawned_at.boot_ms) / 1000;
    }
  }
  if (outcome.ok) {
    log::info(kLogTarget,
              "[rarur-process] event=checkout key={} retained_turn_index={} idle_gap_ms={} process_age_s={}",
              diagnostic_hash(key), outcome.retained_turn_index, outcome.idle_gap_ms, outcome.process_age_s);
    co_return outcome;
  }
  // Runs after the lock's scope has closed, because both branches suspend. A session mismatch goes
  // to trip_sub_mismatch in place of the plain kill.
  if (*refusal == "sub_mismatch") {
    co_await trip_sub_mismatch(key);
  } else {
    auto killed = co_await kill(key, *refusal);
    (void)killed;
  }
  co_return CheckoutOutcome::refused(*refusal);
}

CheckinOutcome RarurProcessRegistry::refuse_checkin_log(const std::string& key, const std::string& reason,
                                                        std::uint32_t latch_events) {
  log::info(kLogTarget, "[rarur-process] event=checkin key={} retain_decision=killed recycle_reason={}",
            diagnostic_hash(key), reason);
  return CheckinOutcome{false, reason, latch_events};
}

// Logs the refusal and then kills the process. The strings are taken by value so that they live in
// the coroutine frame across the suspension.
boost::asio::awaitable<CheckinOutcome> RarurProcessRegistry::refuse_checkin(std::string key, std::string reason,
                                                                            std::uint32_t latch_events) {
  auto outcome = refuse_checkin_log(key, reason, latch_events);
  auto killed = co_await kill(key, reason);
  (void)killed;
  co_return outcome;
}

// Decides whether a process whose turn has ended is kept for reuse. The checks come in two locked
// stages, because the memory check between them suspends and must not hold the lock. On success
// the entry becomes Idle and the other idle entries are evicted.
boost::asio::awaitable<CheckinOutcome> RarurProcessRegistry::checkin(CheckinRequest req) {
  const auto committed = deps_.current_session ? deps_.current_session() : std::nullopt;
  std::optional<RolloutStat> stat;
  if (req.rollout && is_safe_rollout_path(*req.rollout) && deps_.rollout_stat) stat = deps_.rollout_stat(*req.rollout);
  std::optional<std::string> refusal;
  std::uint32_t latch_events = 0;
  std::shared_ptr<ProcessControl> process;
  {
    auto lock = lock_guard();
    auto registry_refusal = refusal_locked(inner_.flag_enabled, inner_.disabled);
    auto it = inner_.entries.find(req.key);
    if (it == inner_.entries.end()) co_return CheckinOutcome{false, "exited", 0};
    const Entry& e = it->second;
    latch_events = e.latch_events;
    // The shared pointer keeps the process object alive for the memory check even if the entry is
    // erased once the lock is released.
    process = e.process;
    if (e.has_exited()) {
      refusal = "exited";
    } else if (registry_refusal) {
      refusal = registry_refusal;
    } else if (e.phase != Phase::Unbound) {
      refusal = "not_unbound";
    } else if (!req.verdict.retain) {
      refusal = sanitize_reason(req.verdict.reason, "client_refused");
    } else if (!retainable(e, req.thread_key)) {
      refusal = "latched";
    } else if (e.epoch != inner_.epoch) {
      refusal = "stale_epoch";
    } else if (auto gate = gate_refusal(e.session, committed)) {
      refusal = gate;
    } else if (!is_safe_token(req.thread_key, 256)) {
      // A process that carries no wall key is not kept for a thread whose payload wall is live.
      // retainable lets such an entry through, so this case needs its own check.
      refusal = "invalid_thread_key";
    } else if (!e.wall_thread_key && deps_.payload_wall_live && deps_.payload_wall_live(req.thread_key)) {
      // Also covers a request without a rollout, since stat is filled only when one was given.
      // Past this point both req.rollout and stat hold values, which the second stage relies on
      // when it dereferences them.
      refusal = "payload_wall";
    } else if (!stat) {
      refusal = "rollout_unavailable";
    }
  }
  if (refusal) {
    if (*refusal == "sub_mismatch") {
      co_await trip_sub_mismatch(req.key);
      co_return CheckinOutcome{false, "sub_mismatch", latch_events};
    }
    auto out = co_await refuse_checkin(req.key, *refusal, latch_events);
    co_return out;
  }
  auto over = co_await rss_over_cap(process);
  if (over) {
    report_rss_cap(req.key, *over);
    auto out = co_await refuse_checkin(req.key, "rss_cap", latch_events);
    co_return out;
  }
  // Taken after the memory check, so the idle period starts when the entry is really parked.
  const Stamp now = deps_.clock->stamp();
  std::string retain_reason;
  std::vector<PlannedKill> evictions;
  {
    auto lock = lock_guard();
    // The entry is looked up again because the earlier reference may not outlive the suspension.
    // The registry refusal, the latch and the phase are tested again for the same reason.
    auto it = inner_.entries.find(req.key);
    if (it == inner_.entries.end()) co_return CheckinOutcome{false, "exited", latch_events};
    Entry& e = it->second;
    if (auto r = refusal_locked(inner_.flag_enabled, inner_.disabled)) {
      refusal = r;
    } else if (!retainable(e, req.thread_key)) {
      refusal = "latched";
    } else if (e.phase != Phase::Unbound) {
      refusal = "not_unbound";
    } else {
      retain_reason = e.wall_thread_key ? "retained_wall_http" : "retained";
      e.transition(Phase::Idle, now);
      e.awaiting_input = false;
      e.thread_key = req.thread_key;
      // This is the fingerprint that the next checkout compares with a fresh stat.
      e.rollout = Rollout{*req.rollout, stat->size, stat->created_ms};
      std::vector<std::pair<std::uint64_t, PlannedKill>> idle;
      // Every other Idle entry is planned for eviction, which leaves the newly parked one as the
      // one to keep. Plans are only collected here, since the kills suspend and have to wait until
      // the lock is gone.
      for (const auto& [key, other] : inner_.entries) {
        if (key == req.key || other.phase != Phase::Idle) continue;
        idle.emplace_back(other.last_activity.boot_ms, PlannedKill{other.transitions, key, "cap"});
      }
      // Puts the longest idle first: last activity at 500, 200 and 900 gives the order 200, 500,
      // 900. Ties keep the map's order.
      std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [at, plan] : idle) evictions.push_back(std::move(plan));
    }
  }
  if (refusal) {
    auto out = co_await refuse_checkin(req.key, *refusal, latch_events);
    co_return out;
  }
  co_await kill_many(std::move(evictions));
  log::info(kLogTarget,
            "[rarur-process] event=checkin key={} retain_decision=retained retain_reason={} latch_events={}",
            diagnostic_hash(req.key), retain_reason, latch_events);
  co_return CheckinOutcome{true, retain_reason, latch_events};
}

// Ties a checked-out process to a turn and returns the generation issued by the binding. Except
// for an unknown key, a refusal also ends the process.
boost::asio::awaitable<BindOutcome> RarurProcessRegistry::bind_turn(std::string key, std::string turn_id) {
  const auto committed = deps_.current_session ? deps_.current_session() : std::nullopt;
  const Stamp now = deps_.clock->stamp();
  std::optional<std::string> refusal;
  bool registered = false;
  std::uint64_t generation = 0;
  {
    auto lock = lock_guard();
    auto registry_refusal = refusal_locked(inner_.flag_enabled, inner_.disabled);
    auto it = inner_.entries.find(key);
    if (it == inner_.entries.end()) {
      // A registry-wide refusal takes precedence over unknown_process in the reported reason.
      co_return BindOutcome{false, std::nullopt, registry_refusal.value_or("unknown_process")};
    }
    registered = true;
    Entry& e = it->second;
    if (registry_refusal) {
      refusal = registry_refusal;
    } else if (e.has_exited()) {
      refusal = "exited";
    } else if (!retainable(e, e.thread_key)) {
      refusal = "latched";
    } else if (e.phase == Phase::Bound) {
      refusal = "already_bound";
    } else if (e.phase == Phase::Unbound || e.phase == Phase::Idle) {
      refusal = "not_checked_out";
    } else {
      switch (gate_of(e.session, committed)) {
        case SessionGate::NoSession: refusal = "no_session"; break;
        case SessionGate::Changed: refusal = "sub_changed"; break;
        case SessionGate::Mismatch: refusal = "sub_mismatch"; break;
        case SessionGate::Open: break;
      }
      // Tested only while no refusal is set, so a gate reason is not overwritten.
      if (!refusal && !server::turn_admission::is_valid_turn_id(turn_id)) refusal = "invalid_turn_id";
      if (!refusal) {
        // The binding can itself refuse. The phase changes only after it succeeds, so the two stay
        // in step.
        auto bound = e.bound->bind(turn_id);
        if (!bound) {
          refusal = "already_bound";
        } else {
          generation = *bound;
          e.transition(Phase::Bound, now);
          e.awaiting_input = false;
          e.last_progress_ms = 0;
          // Takes the current event count as the baseline. If the process had already produced 40
          // events, the turn starts from 40 and earlier output is not taken for its own.
          e.output_seen = e.process->output_events();
        }
      }
    }
  }
  if (!refusal) {
    log::info(kLogTarget, "[rarur-process] event=bind key={} turn={} generation={}", diagnostic_hash(key),
              diagnostic_hash(turn_id), generation);
    co_return BindOutcome{true, generation, std::nullopt};
  }
  if (registered) {
    if (*refusal == "sub_mismatch") {
      co_await trip_sub_mismatch(key);
    } else {
      auto killed = co_await kill(key, *refusal);
      (void)killed;
    }
  }
  co_return BindOutcome{false, std::nullopt, refusal};
}

// Ends the current turn and leaves the entry Unbound, the phase checkin requires. Returns true for
// any known key, but changes the entry only if it was Bound, so a repeated call does not count the
// turn twice.
bool RarurProcessRegistry::unbind_turn(const std::string& key) {
  const Stamp now = deps_.clock->stamp();
  auto lock = lock_guard();
  auto it = inner_.entries.find(key);
  if (it == inner_.entries.end()) return false;
  Entry& e = it->second;
  if (e.phase == Phase::Bound) {
    e.bound->unbind();
    e.transition(Phase::Unbound, now);
    e.awaiting_input = false;
    // The counter stays at its maximum instead of wrapping to zero.
    if (e.completed_turns != std::numeric_limits<std::uint32_t>::max()) e.completed_turns += 1;
  }
  return true;
}

bool RarurProcessRegistry::set_awaiting_input(const std::string& key, bool awaiting) {
  const Stamp now = deps_.clock->stamp();
  {
    auto lock = lock_guard();
    auto it = inner_.entries.find(key);
    if (it == inner_.entries.end()) return false;
    Entry& e = it->second;
    if (e.phase != Phase::Bound || e.has_exited()) return false;
    e.awaiting_input = awaiting;
    e.last_progress_ms = now.boot_ms;
    // The phase stays Bound, so transition() is not called and the count is raised by hand. Kill
    // plans carry this count, so the change remains visible in it.
    e.transitions += 1;
  }
  log::info(kLogTarget, "[rarur-process] event=awaiting_input key={} awaiting={}", diagnostic_hash(key), awaiting);
  return true;
}

// Reports healthy only when no reason is left. With the flag on, a refusal from the heartbeat
// comes before one from retention_refusal.
boost::asio::awaitable<HeartbeatStatus> RarurProcessRegistry::heartbeat_status(std::string epoch) {
  std::optional<std::string> reason;
  if (flag_enabled()) {
    auto refused = co_await heartbeat(std::move(epoch));
    reason = refused ? refused : retention_refusal();
  } else {
    // With the flag off, the heartbeat is still passed on while entries remain, but its result is
    // dropped and the status is flag_off either way.
    if (len() > 0) {
      auto ignored = co_await heartbeat(std::move(epoch));
      (void)ignored;
    }
    reason = "flag_off";
  }
  co_return HeartbeatStatus{!reason.has_value(), reason};
}

boost::asio::awaitable<std::expected<void, std::string>> RarurProcessRegistry::write_stdin(
    std::string key, std::vector<std::uint8_t> bytes) {
  std::shared_ptr<ProcessControl> process;
  {
    auto lock = lock_guard();
    auto it = inner_.entries.find(key);
    if (it == inner_.entries.end()) co_return std::unexpected(std::string("unknown_process"));
    if (it->second.has_exited()) co_return std::unexpected(std::string("exited"));
    // Copied out so that the write, which suspends, runs without the lock and does not depend on
    // the entry staying in the map.
    process = it->second.process;
  }
  auto written = co_await process->write_stdin(std::move(bytes));
  co_return written;
}

}  // namespace app_lib::core::rarur_process::registry
