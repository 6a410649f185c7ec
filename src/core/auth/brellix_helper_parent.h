#pragma once
// Who is at the other end of the scoped-token socket: the facts of a process
// (parent, start time, login session, executable) read from the process
// table, and the walk from a connecting helper up to the supervised coding
// agent. How deep the helper sits below the agent is only reported.
//
//   auto facts = resolve_unix_process_facts(pid);        // none: invalid_rarur_process
//   auto observe = observer_for(supervised);             // one per listener
//   auto seen = observe(peer_pid);                       // HelperObservation or a refusal
//
// The set of reported depth shapes is process-wide behind its own mutex.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/brellix_transport.h"

namespace app_lib::core::auth::brellix_helper_parent {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::brellix_helper_parent";
inline constexpr int kMaxWalk = 64;
inline constexpr std::size_t kMaxReportedShapes = 16;

struct UnixProcessFacts {
  std::string start_identity;             // "<os>-lstart-<start>"
  std::string session_key;                // "sid-<sid>"
  std::optional<std::string> executable;  // none when unknown or the file was deleted
  std::uint32_t parent = 0;
};

// None for pid 0 or a process that cannot be read.
std::optional<UnixProcessFacts> resolve_unix_process_facts(std::uint32_t pid);

struct SupervisedIdentity {
  std::uint32_t pid = 0;
  std::string start_identity;
  std::string session_key;
};

struct ObservedRarurHelperAncestorProcess {
  std::uint32_t pid = 0;
  std::string start_identity;
  std::string session_key;
};

struct HelperObservation {
  std::string executable;
  std::string session_key;
  std::optional<ObservedRarurHelperAncestorProcess> ancestor;
  std::uint32_t pid = 0;
};

using FactsFn = std::function<std::optional<UnixProcessFacts>(std::uint32_t pid)>;
using ObserveFn =
    std::function<std::expected<HelperObservation, brellix_transport::BrellixTransportError>(std::uint32_t peer_pid)>;

// The observation bound to the supervised agent; `facts` replaces the process
// table in tests.
ObserveFn observer_for(SupervisedIdentity supervised, FactsFn facts = {});

// The diagnosis line of a depth other than 1 (without the log prefix).
std::string depth_shape(std::uint32_t depth, const std::optional<std::string>& parent_name, bool same_session);
void report_depth(std::uint32_t depth, const std::optional<std::string>& parent_name, bool same_session);

// Test support: forgets the reported shapes.
void reset_reported_shapes_for_tests();

}  // namespace app_lib::core::auth::brellix_helper_parent
