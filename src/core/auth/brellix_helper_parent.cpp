/*
 * Works out which process is at the far end of a connection and whether it descends from the
 * supervised agent. The function built by observer_for reads the peer's facts, follows parent pids
 * until it meets the agent's pid, then compares start identity and session key, because a pid
 * alone may have been reused. The number of steps goes to report_depth, which logs and reports it
 * without affecting the outcome. The set of shapes already reported is shared by all observers and
 * guarded by its mutex.
 */
#include "src/core/auth/brellix_helper_parent.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/facts/process.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/brellix_broker.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/relay_auth.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_helper_parent {

namespace {

using brellix_transport::BrellixTransportError;
using brellix_transport::BrellixTransportErrorCode;
using brellix_transport::is_identity_component;

BrellixTransportError refuse(BrellixTransportErrorCode code) { return BrellixTransportError{code, std::nullopt}; }

struct Shapes {
  std::mutex mu;
  std::set<std::string> reported;  // guarded by mu
};
// A static local is initialised once even when first calls race, but access to the set still needs
// mu, which each caller locks itself.
Shapes& shapes() {
  static Shapes* s = platform::lifetime::keep_until_exit<Shapes>();
  return *s;
}

// Drops the folder and the last extension, so "/opt/q/tool.exe" gives "tool".
std::optional<std::string> file_stem(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto stem = std::filesystem::path(*path).stem().string();
  if (stem.empty()) return std::nullopt;
  return utf8::lossy(stem);
}

}  // namespace

std::optional<UnixProcessFacts> resolve_unix_process_facts(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto found = platform::facts::process_lookup(pid);
  auto* alive = std::get_if<platform::facts::ProcessFound>(&found);
  // Without a start time the process could not be told apart from a later one with the same pid,
  // so 0 counts as unreadable.
  if (!alive || alive->start_ticks == 0) return std::nullopt;
  // This is a separate read after the lookup, so the process may have exited in between; getsid
  // then returns -1.
  const pid_t sid = ::getsid(static_cast<pid_t>(pid));
  if (sid < 0) return std::nullopt;
  UnixProcessFacts facts;
  facts.start_identity = fmt::format("{}-lstart-{}", platform::facts::os_name(), alive->start_ticks);
  // is_identity_component has the same 128-byte limit, so a longer value could not pass the walk
  // anyway.
  if (facts.start_identity.size() > 128) return std::nullopt;
  facts.session_key = brellix_transport::unix_session_id_key(sid);
  facts.executable = platform::facts::process_exe_unless_deleted(pid);
  facts.parent = alive->parent;
  return facts;
}

std::string depth_shape(std::uint32_t depth, const std::optional<std::string>& parent_name, bool same_session) {
  std::string hash = "unknown";
  if (parent_name) {
    // Lowering comes first so that "SH" and "sh" give one shape. Only the short hash goes into the
    // text, not the name.
    hash = server::relay_auth::hex12(server::relay_auth::sha256(utf8::to_lower(*parent_name)));
  }
  return fmt::format("helper_depth={} expected=1 parent_name_hash={} same_session={} platform={}", depth, hash,
                     same_session ? "true" : "false", platform::facts::os_name());
}

void report_depth(std::uint32_t depth, const std::optional<std::string>& parent_name, bool same_session) {
  if (depth == 1) {
    log::info(kLogTarget, "[brellix-listener] helper_depth={} platform={}", depth, platform::facts::os_name());
    return;
  }
  const std::string shape = depth_shape(depth, parent_name, same_session);
  log::warn(kLogTarget, "[brellix-listener] helper_depth_unexpected (log-only): {}", shape);
  logging::sentry::Breadcrumb crumb;
  crumb.category = "brellix";
  crumb.level = logging::sentry::Level::Warning;
  crumb.message = "helper_depth_unexpected " + shape;
  logging::sentry::add_breadcrumb(std::move(crumb));
  // A helper in another session is logged and leaves a breadcrumb, but is not captured as a
  // warning and takes no slot in the set.
  if (!same_session) return;
  {
    Shapes& s = shapes();
    std::lock_guard lock(s.mu);
    // Each shape is captured once, and after kMaxReportedShapes distinct ones no further shape is.
    // The block ends before the capture call, so the mutex is not held while reporting.
    if (s.reported.contains(shape) || s.reported.size() >= kMaxReportedShapes) return;
    s.reported.insert(shape);
  }
  logging::sentry_init::capture_handled_warning("brellix", "helper_depth_unexpected", shape);
}

void reset_reported_shapes_for_tests() {
  Shapes& s = shapes();
  std::lock_guard lock(s.mu);
  s.reported.clear();
}

ObserveFn observer_for(SupervisedIdentity supervised, FactsFn facts) {
  if (!facts) facts = resolve_unix_process_facts;
  return [supervised = std::move(supervised),
          facts = std::move(facts)](std::uint32_t peer) -> std::expected<HelperObservation, BrellixTransportError> {
    const auto binding = refuse(BrellixTransportErrorCode::InvalidRarurProcessBinding);
    // Read once and reused for step 0, so the walk, the executable check and the returned session
    // key all rest on the same snapshot of the peer.
    auto own = facts(peer);
    if (!own || !own->executable) return std::unexpected(binding);
    std::optional<ObservedRarurHelperAncestorProcess> ancestor;
    std::optional<std::string> parent_name;
    std::uint32_t depth = 0;
    std::uint32_t current = peer;
    // For peer 100 with parent 90 and agent 50, step 0 reads 100, step 1 reads 90 and takes its
    // file stem as the parent name, and step 2 matches the agent, giving depth 2. The bound also
    // ends longer parent loops, which the self-parent check below does not catch.
    for (int step = 0; step < kMaxWalk; ++step) {
      auto f = step == 0 ? own : facts(current);
      if (!f) return std::unexpected(binding);
      if (step == 1) parent_name = file_stem(f->executable);
      if (current == supervised.pid) {
        // A matching pid with any other difference ends the walk as a refusal; it does not go on
        // to look for another match further up.
        if (supervised.pid == 0 || f->start_identity != supervised.start_identity ||
            f->session_key != supervised.session_key || !is_identity_component(f->start_identity) ||
            !is_identity_component(f->session_key)) {
          return std::unexpected(binding);
        }
        ancestor = ObservedRarurHelperAncestorProcess{current, f->start_identity, f->session_key};
        depth = static_cast<std::uint32_t>(step);
        break;
      }
      if (f->parent == 0 || f->parent == current) return std::unexpected(binding);
      current = f->parent;
    }
    if (!ancestor) return std::unexpected(binding);
    // Runs before the executable is checked, so the depth is reported even for a peer that is then
    // refused.
    report_depth(depth, parent_name, own->session_key == supervised.session_key);
    if (peer == 0) return std::unexpected(binding);
    // The peer does descend from the agent here but is not the expected executable, hence a
    // different code from the binding failures.
    if (!brellix_broker::validate_helper_path(*own->executable)) {
      return std::unexpected(refuse(BrellixTransportErrorCode::InvalidBrokerCaller));
    }
    if (!is_identity_component(own->session_key)) return std::unexpected(binding);
    return HelperObservation{*own->executable, own->session_key, ancestor, peer};
  };
}

}  // namespace app_lib::core::auth::brellix_helper_parent
