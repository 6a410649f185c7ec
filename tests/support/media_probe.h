#pragma once
// Drives the application through the media probe: a script of steps runs in a
// private home, and each step's answer is read back by its index.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace test_support {

struct ProbeAnswer {
  bool ok = false;
  nlohmann::json body;
  std::string text;  // as written: an invoke's answer as the page received it
};

struct ProbeRun {
  ProcessResult process;
  std::map<int, ProbeAnswer> answers;
  std::string answers_text;  // the answers file as written

  // Answer bodies by step.
  std::map<int, nlohmann::json> bodies() const;
  // Each answer as {"ok": …, "body": …}.
  std::map<int, nlohmann::json> tagged() const;
  // What a failed expectation shows: the answers, standard error and the end of standard output.
  std::string diagnostics() const;
};

// The sandbox a probe starts in: HOME, the XDG folders and TMPDIR inside
// `home`, a plain PATH and no proxy for loopback; `extra` adds the service
// addresses a test points at its fakes, and overrides any of those.
std::map<std::string, std::string> probe_env(const TempDir& home, const std::map<std::string, std::string>& extra = {});

// The sandbox for a probe that talks to a Blender extension on `bridge_port`,
// with the product service out of reach and the built resources.
std::map<std::string, std::string> extension_probe_env(const TempDir& home, std::uint16_t bridge_port,
                                                       const std::map<std::string, std::string>& extra = {});

struct ProbeOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Kills the probe when it turns true (see ProcessOptions::stop).
  const std::atomic<bool>* stop = nullptr;
  // How the case expects the probe to end (see ProcessOptions::expect).
  ChildEnd expect = ChildEnd::exits_with(0);

  // Names the script and answers files, so one home can hold several runs.
  std::string name = "script";
  // Runs the probe as nobody (test_support::kNobody), whose file modes bind
  // it as they bind a user's program even when the tests run as root; the
  // home must belong to that account (test_support::give_to_other_user).
  bool as_other_user = false;
  // "info": the application's log writer keeps Info and above only; empty:
  // its own maximum (Debug).
  std::string log_max_level;
  // Runs the probe with this many open files at most, soft and hard limit
  // alike (prlimit), so that nothing in it can raise the limit again.
  std::optional<unsigned> open_file_limit;
  // Where the probe ends itself with SIGKILL, as its script's "kill_at" (see
  // tests/helpers/media_probe.cpp); null: nowhere.
  nlohmann::json kill_at;
  // The probe says each store and prune step it reaches ("step <name>",
  // "prune step <name>"), as its script's "trace_steps".
  bool trace_steps = false;
  // A file renamed over another at a store step, as its script's "rename_at"
  // ({"store_step", "from", "to"}); null: none.
  nlohmann::json rename_at;
  // Each write, sync and rename of the revision library's files delayed by
  // this much, as its script's "slow_writes_ms".
  std::chrono::milliseconds slow_writes{0};
};

ProbeRun run_probe(const TempDir& home, const nlohmann::json& steps, const std::map<std::string, std::string>& env,
                   const ProbeOptions& options = {});

}  // namespace test_support
