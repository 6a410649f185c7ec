/*
 * Builds two JSON reports about the Blender setup. The first lists the distinct versions installed
 * and running and tells whether the bridge is ready. The second detects one Blender, makes one
 * connect attempt and turns both results into checklist rows through version_row() and
 * network_rows(), which do no I/O and so can be tested alone. The only shared state is the
 * replaceable connect check behind g_check_mu.
 */
#include "src/core/blender/diagnostics.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/process.h"
#include "src/core/blender/status.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::diagnostics {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::ordered_json;
using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;
using Kind = managed_status::ConnectOutcome::Kind;

namespace {

std::mutex g_check_mu;
// under g_check_mu
testing::ConnectCheck& connect_check_slot() {
  // The reference is bound once, on the first call, so later calls reach the same slot.
  static auto& value = *platform::lifetime::keep_until_exit<testing::ConnectCheck>();
  return value;
}

// Keys keep their insertion order in ordered_json, and the tests compare the dumped text, so
// reordering these assignments changes the output. A row without a remedy still has the key, with
// null.
ordered_json row(std::string_view id, std::string_view label, std::string_view status, std::string detail,
                 std::optional<std::string> remedy) {
  ordered_json j;
  j["id"] = id;
  j["label"] = label;
  j["status"] = status;
  j["detail"] = std::move(detail);
  j["remedy"] = remedy ? ordered_json(*remedy) : ordered_json(nullptr);
  return j;
}

std::string install_or_path_remedy() {
  return fmt::format("Install Blender {}.{}+ from {} or set a custom path in Settings.", kMinMajor, kMinMinor,
                     kBlenderSite);
}
std::string install_remedy() {
  return fmt::format("Install Blender {}.{}+ from {}.", kMinMajor, kMinMinor, kBlenderSite);
}

// Keeps the order of first appearance: "4.2", "5.0", "4.2" gives ["4.2", "5.0"]. The search is
// linear, which suits a handful of versions.
void add_unique(ordered_json& list, const std::string& label) {
  if (std::find(list.begin(), list.end(), ordered_json(label)) == list.end()) list.push_back(label);
}

}  // namespace

// A known version gives "major.minor" without probing the executable; otherwise the probed text is
// used, or "unknown" if the probe fails. The parameters are taken by value because the coroutine
// may outlive the caller's arguments while suspended.
awaitable<std::string> blender_version_label(fs::path executable, std::optional<MajorMinor> version) {
  if (version) co_return fmt::format("{}.{}", version->first, version->second);
  auto probed = co_await locator::cached_blender_exe_version(std::move(executable));
  if (probed) co_return probed->text;
  co_return std::string("unknown");
}

awaitable<ordered_json> get_blender_diagnostics() {
  auto ready = co_await status::check_blender_bridge_ready();
  ordered_json installed = ordered_json::array();
  for (const auto& install : locator::find_all_blenders()) {
    auto label = co_await blender_version_label(install.path, install.version);
    // Several installs whose version can't be read share a single "unknown" entry.
    add_unique(installed, label);
  }
  ordered_json running = ordered_json::array();
  auto scan = co_await process::find_running_blender_for_diagnosis();
  // A failed scan is not an error for the report: "running" stays an empty array, as when no
  // Blender runs.
  if (scan) {
    for (const auto& b : *scan) {
      auto label = co_await blender_version_label(b.exe, b.version);
      add_unique(running, label);
    }
  }
  ordered_json j;
  j["installed"] = std::move(installed);
  j["running"] = std::move(running);
  j["connected"] = ready.has_value();
  co_return j;
}

ordered_json version_row(const std::optional<std::pair<std::string, MajorMinor>>& detected) {
  static constexpr std::string_view kId = "blender_version";
  static constexpr std::string_view kLabel = "Blender version is supported";
  if (!detected) return row(kId, kLabel, "fail", "Blender was not detected on this machine", install_or_path_remedy());
  const auto& [text, v] = *detected;
  // The minor number counts only when the major is equal. With a minimum of 4.2, 4.1 fails and 4.2
  // passes, and 5.0 passes although its minor 0 is below 2.
  const bool ok = v.first > kMinMajor || (v.first == kMinMajor && v.second >= kMinMinor);
  if (ok) return row(kId, kLabel, "pass", fmt::format("Detected Blender {}", text), std::nullopt);
  return row(kId, kLabel, "fail", fmt::format("Detected Blender {}", text), install_remedy());
}

// One connect outcome decides both rows, so they can't contradict each other. The address is
// formatted into strings the rows own, so `a` has to live only for the call.
std::pair<ordered_json, ordered_json> network_rows(const managed_status::ConnectOutcome& outcome, std::string_view a) {
  static constexpr std::string_view kBridge = "bridge_running";
  static constexpr std::string_view kBridgeLabel = "Blender bridge is running";
  static constexpr std::string_view kFirewall = "firewall";
  static constexpr std::string_view kFirewallLabel = "Localhost port is not blocked";
  switch (outcome.kind) {
    case Kind::connected:
      return {row(kBridge, kBridgeLabel, "pass", fmt::format("Connected to {}", a), std::nullopt),
              row(kFirewall, kFirewallLabel, "pass", fmt::format("Loopback to {} reachable", a), std::nullopt)};
    // A refusal is itself an answer from the port, so the bridge row fails while the firewall row
    // passes. With a timeout nothing came back, and both rows fail.
    case Kind::refused:
      return {row(kBridge, kBridgeLabel, "fail", fmt::format("Nothing listening on {}", a),
                  "Start Blender and enable the quorrel_addon extension (Edit \u25b8 Preferences \u25b8 Add-ons)."),
              row(kFirewall, kFirewallLabel, "pass",
                  fmt::format("Loopback to {} reachable (connection refused, not filtered)", a), std::nullopt)};
    case Kind::timed_out:
      return {row(kBridge, kBridgeLabel, "fail", fmt::format("Connection to {} timed out", a),
                  "Start Blender with the quorrel_addon extension enabled, then run diagnostics again."),
              row(kFirewall, kFirewallLabel, "fail",
                  fmt::format("Connect to {} timed out without a connection-refused response", a),
                  fmt::format("A local firewall or security tool (Little Snitch, Defender, Norton) may be blocking "
                              "{}. Allow loopback for Quorrel and re-run.",
                              a))};
    // Leaves the switch for the return below it. Without a default label, compilers that check
    // enum switches can point out a kind that is not handled here. This is also the only outcome
    // whose error_kind is shown.
    case Kind::other: break;
  }
  return {row(kBridge, kBridgeLabel, "fail", fmt::format("Connect to {} failed: {}", a, outcome.error_kind),
              "Check Blender is running, then restart Quorrel if the issue persists."),
          row(kFirewall, kFirewallLabel, "warn", fmt::format("Loopback probe returned {}", outcome.error_kind),
              "Loopback test was inconclusive. Restart your machine and re-run diagnostics.")};
}

awaitable<ordered_json> run_blender_diagnostics(std::optional<std::string> override_path) {
  // The override is tried first, and the general search runs only if it yields no install.
  auto install = locator::install_from_override(override_path);
  if (!install) install = locator::find_blender();
  std::optional<std::pair<std::string, MajorMinor>> detected;
  if (install) {
    if (install->version) {
      detected = std::pair{fmt::format("{}.{}", install->version->first, install->version->second), *install->version};
    } else {
      // Reached only when the install was found without a version. The read is limited to
      // kVersionReadLimit; if it fails, `detected` stays empty and version_row() answers as if no
      // Blender was found.
      auto read = co_await locator::read_blender_version_result(install->path, kVersionReadLimit);
      if (read) detected = std::pair{read->text, MajorMinor{read->major, read->minor}};
    }
  }
  const auto config = types::config_from_settings();
  testing::ConnectCheck check;
  {
    // The check is copied under the lock and called after it is released. The mutex must not be
    // held across the co_await below, since the coroutine may resume on another thread.
    std::lock_guard lock(g_check_mu);
    check = connect_check_slot();
  }
  managed_status::ConnectOutcome outcome;
  if (check) {
    outcome = check();
  } else {
    outcome = co_await managed_status::connect_check(config.host, config.port, kConnectLimit);
  }
  auto [bridge, firewall] = network_rows(outcome, config.address());
  // The order is part of the result: version, bridge, firewall. The tests read the rows by index.
  ordered_json rows = ordered_json::array({version_row(detected), std::move(bridge), std::move(firewall)});
  // Must be computed before `rows` is moved into the report. A "warn" row makes it false just as a
  // "fail" does.
  const bool all_pass =
      std::all_of(rows.begin(), rows.end(), [](const ordered_json& r) { return r["status"] == "pass"; });
  ordered_json j;
  j["rows"] = std::move(rows);
  j["all_pass"] = all_pass;
  co_return j;
}

namespace testing {
// An empty function brings back the real connect check. A diagnostics run that has already copied
// the old check still uses that copy.
void set_connect_check(ConnectCheck check) {
  std::lock_guard lock(g_check_mu);
  connect_check_slot() = std::move(check);
}
}  // namespace testing

}  // namespace app_lib::core::blender::diagnostics
