/*
 * Turns on the "mcp-server" switch in Roblox Studio's settings files, reports whether a running
 * Studio still has to be restarted for it, and performs that restart. The restart runs as a
 * coroutine: it sets the switch, finds the process with ps and its open place with lsof, asks it
 * to quit through osascript, polls until it is gone and starts it again with open. The blocking
 * steps go through on_pool. Two memos, each behind its own mutex, carry state between calls: the
 * latest process scan, and the Studio process under which settings were changed.
 */
#include "src/core/plugins/studio_switch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/locator.h"
#include "src/core/fs_atomic.h"
#include "src/core/log.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins::studio_switch {

namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kScanMaxAge = 2s;
constexpr auto kPoll = 500ms;
// With a poll each 500 ms this allows 50 scans. The waits count only time slept, so slow scans
// make the real wait longer.
constexpr auto kQuitWait = 25s;
// Applies to each attempt: up to 40 polls, so three attempts can sleep for 60 seconds before the
// launch is given up.
constexpr auto kLaunchWait = 20s;
constexpr int kLaunchAttempts = 3;
// No system tool here needs more; a hung one must not hold a pool thread forever.
constexpr auto kToolLimit = 30s;
constexpr std::size_t kToolOutputBytes = 16u << 20;

// at and pid mean something only while scanned is true. The separate flag lets "no Studio found"
// be remembered as a result, which an empty pid alone could not express.
struct ScanMemo {
  std::mutex mu;
  bool scanned = false;
  pa::TimePoint at{};
  std::optional<std::uint32_t> pid;
};
ScanMemo& scan_memo() {
  static auto& memo = *platform::lifetime::keep_until_exit<ScanMemo>();
  return memo;
}

// last_seen_studio is the result of the latest scan; switched_under_studio is the process that was
// running when a settings file was changed. A restart is pending while both hold the same pid.
struct RestartMemo {
  std::mutex mu;
  std::optional<std::uint32_t> last_seen_studio;
  std::optional<std::uint32_t> switched_under_studio;
};
RestartMemo& restart_memo() {
  static auto& memo = *platform::lifetime::keep_until_exit<RestartMemo>();
  return memo;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into text, so the caller must keep it alive while using them. Empty lines are
// kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    out.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

struct ToolRun {
  bool ok = false;  // started and exited with status 0
  std::string out;
};

// A timeout drops whatever was captured, while a tool that exits with another status keeps its
// output with ok false. Callers must test ok before reading out.
ToolRun run_tool(const fs::path& program, std::vector<std::string> args) {
  // A process list or a process's open files: far under the output kept.
  auto captured =
      platform::facts::run_captured(program.string(), args, {.keep_bytes = kToolOutputBytes, .limit = kToolLimit});
  ToolRun run;
  if (captured.end == platform::facts::CapturedRun::End::timeout) return run;
  run.out = std::move(captured.output);
  run.ok = captured.end == platform::facts::CapturedRun::End::ok;
  return run;
}

// Sorted keys (nlohmann's object is a std::map, so byte order), four spaces, no final newline.
std::optional<std::string> pretty_sorted(const json& doc) {
  try {
    return doc.dump(4);
  } catch (const json::exception&) {  // boundary: nlohmann reports text it cannot write by throwing
    return std::nullopt;
  }
}

// Only the boolean true counts as on; "enabled": 1 or "enabled": "true" counts as off and gets
// rewritten.
bool switch_is_on(const json& doc) {
  auto server = doc.find("mcp-server");
  if (server == doc.end() || !server->is_object()) return false;
  auto enabled = server->find("enabled");
  return enabled != server->end() && enabled->is_boolean() && enabled->get<bool>();
}

// Through a sibling of a fresh name: a name the program would always use
// there is one where another program could have left a FIFO that the open
// would wait on for good.
std::expected<void, std::string> write_by_rename(const fs::path& file, const std::string& text) {
  auto written = fs_atomic::replace_file_contents(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) {
    return std::unexpected(fmt::format("could not write {}: {}", file.filename().string(),
                                       std::error_code(written.error(), std::generic_category()).message()));
  }
  return {};
}

// An empty result is not an error for the restart: Studio is then reopened without a place. The
// file test drops a path that no longer exists by the time lsof has answered.
std::optional<fs::path> place_file_of(const StudioSettings& settings, std::uint32_t pid) {
  auto run = run_tool(settings.lsof, {"-p", std::to_string(pid), "-Fn"});
  if (!run.ok) return std::nullopt;
  auto candidate = place_in_lsof_output(utf8::lossy(run.out));
  if (!candidate) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*candidate, ec)) return std::nullopt;
  return fs::path(*candidate);
}

// A blocking step of the restart. A step that does not complete ends the
// restart by exception; the command's join turns that into "launch_failed".
template <typename F>
auto on_pool(F f) -> awaitable<std::invoke_result_t<F&>> {
  auto job = async_runtime().spawn_blocking(std::move(f));
  auto r = co_await job.join();
  if (!r) throw std::runtime_error("studio tool task did not complete");
  co_return std::move(*r);
}

// A fresh scan on the blocking pool.
awaitable<std::optional<std::uint32_t>> scan_on_pool(StudioSettings settings) {
  auto scan = [settings] { return studio_process_id(settings); };
  auto op = on_pool(std::move(scan));
  co_return co_await std::move(op);
}

enum class Launched { WithPlace, WithoutPlace, Failed };

awaitable<Launched> launch_until_running(StudioSettings settings, std::optional<fs::path> place) {
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    std::vector<std::string> args{"-a", studio_bundle_path(settings).string()};
    // Only the first attempt names the place, so a place that keeps Studio from starting cannot
    // spoil the later attempts.
    const bool with_place = attempt == 0 && place.has_value();
    if (with_place) args.push_back(place->string());
    auto start = [open = settings.open, args] { return run_tool(open, args).ok; };
    auto starting = on_pool(std::move(start));
    const bool started = co_await std::move(starting);
    // When open itself fails there is nothing to wait for, so the next attempt starts at once.
    if (!started) continue;
    for (auto elapsed = pa::Duration::zero(); elapsed < kLaunchWait;) {
      co_await pa::sleep(kPoll);
      elapsed += kPoll;
      auto scanning = scan_on_pool(settings);
      auto pid = co_await std::move(scanning);
      // Success means that a scan saw the process, not merely that open returned 0.
      if (pid) co_return with_place ? Launched::WithPlace : Launched::WithoutPlace;
    }
  }
  co_return Launched::Failed;
}

}  // namespace

// --- Settings ------------------------------------------------------------------------

StudioSettings studio_settings() {
  // home may be empty, in which case the switch code returns its report without touching a file.
  // The tool paths can be replaced through the environment.
  StudioSettings s;
  s.home = platform::facts::known_home_dir();
  s.applications_dir = blender::locator::applications_dir();
  s.ps = platform::facts::env_or("QUORREL_PS_PATH", "/usr/bin/ps");
  s.lsof = platform::facts::env_or("QUORREL_LSOF_PATH", "/usr/bin/lsof");
  s.osascript = platform::facts::env_or("QUORREL_OSASCRIPT_PATH", "/usr/bin/osascript");
  s.open = platform::facts::env_or("QUORREL_OPEN_PATH", "/usr/bin/open");
  return s;
}

fs::path studio_bundle_path(const StudioSettings& settings) { return settings.applications_dir / kBundleName; }

// --- Readers -------------------------------------------------------------------------

std::optional<std::uint32_t> studio_pid_in_ps_output(std::string_view output) {
  // Expects "pid command" lines. For "  501
  // /Applications/RobloxStudio.app/Contents/MacOS/RobloxStudio" the pid is 501 and the last path
  // part is "RobloxStudio". Splitting at the first gap only keeps a command path with spaces
  // whole.
  for (std::string_view raw : lines_of(output)) {
    const std::string_view line = trim_ascii(raw);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    const std::string_view digits = line.substr(0, gap);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Skips a line whose first word is not entirely digits, such as a column heading, or whose
    // number does not fit in 32 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    const std::string_view command = trim_ascii(line.substr(gap));
    if (command.empty()) continue;
    const auto slash = command.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? command : command.substr(slash + 1);
    // The whole last part must be equal, so a helper whose name merely begins with RobloxStudio is
    // not taken for Studio.
    if (last == "RobloxStudio") return pid;
  }
  return std::nullopt;
}

std::optional<std::string> place_in_lsof_output(std::string_view output) {
  for (std::string_view line : lines_of(output)) {
    // With -Fn, lsof writes one field per line, marked by its first letter, and 'n' marks a name:
    // "n/Users/me/Game.rbxl" yields "/Users/me/Game.rbxl".
    if (!line.starts_with('n')) continue;
    const std::string_view path = line.substr(1);
    // An autosave copy is not the place the user opened, so the search goes on to the next name.
    if (path.find("/AutoSaves/") != std::string_view::npos) continue;
    // Comparing the extension rather than searching the text rules out companions such as
    // "Game.rbxl.lock", whose extension is ".lock".
    const std::string ext = fs::path(std::string(path)).extension().string();
    if (ext == ".rbxl" || ext == ".rbxlx") return std::string(path);
  }
  return std::nullopt;
}

// Accepts names such as "12345.json"; "12345.json.tmp" and "12-3.json" are refused, so other files
// in the folder are left alone.
bool is_settings_file_name(const fs::path& name) {
  if (name.extension() != ".json") return false;
  const std::string stem = name.stem().string();
  if (stem.empty() || !utf8::valid(stem)) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty both when there is nothing to change and when the text cannot be parsed or written back,
// so a caller that must tell these apart has to check the document first.
std::optional<std::string> switched_settings_text(std::string_view text) {
  json doc = platform::json::parse_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object() || switch_is_on(doc)) return std::nullopt;
  // operator[] inserts a null member when the key is absent, and the next line turns that or
  // another non-object value into an empty object. Other settings inside an existing object are
  // kept.
  json& server = doc["mcp-server"];
  if (!server.is_object()) server = json::object();
  server["enabled"] = true;
  return pretty_sorted(doc);
}

// --- Process scans -------------------------------------------------------------------

std::optional<std::uint32_t> studio_process_id(const StudioSettings& settings) {
  auto run = run_tool(settings.ps, {"-axo", "pid=,comm="});
  if (!run.ok) return std::nullopt;
  return studio_pid_in_ps_output(utf8::lossy(run.out));
}

std::optional<std::uint32_t> studio_process_id_cached(const StudioSettings& settings) {
  auto& memo = scan_memo();
  // The lock is held through the scan, so callers arriving together wait and share one ps run. The
  // memo is not keyed by settings: within its lifetime, another set of tool paths gets the same
  // pid.
  std::lock_guard lock(memo.mu);
  const auto now = pa::now();
  // The cast truncates, so an age of 1.9 s counts as 1 and is still fresh, while 2.0 s is not.
  if (memo.scanned && std::chrono::duration_cast<std::chrono::seconds>(now - memo.at) < kScanMaxAge) return memo.pid;
  memo.pid = studio_process_id(settings);
  memo.at = now;
  memo.scanned = true;
  return memo.pid;
}

// --- The switch ----------------------------------------------------------------------

StudioSwitchReport ensure_studio_mcp_switch_report() {
  const StudioSettings settings = studio_settings();
  return ensure_studio_mcp_switch_report_with(settings, [&settings] { return studio_process_id_cached(settings); });
}

StudioSwitchReport ensure_studio_mcp_switch_report_with(const StudioSettings& settings, const ProcessFinder& find) {
  StudioSwitchReport report;
  if (!settings.home) return report;
  // Runs before the restart memo is locked, because the finder may lock the scan memo; this way
  // the two mutexes are never held together.
  const std::optional<std::uint32_t> studio = find();
  auto& memo = restart_memo();
  std::lock_guard lock(memo.mu);
  memo.last_seen_studio = studio;
  // The mark survives only while the same process runs. Marked under 501, a scan that finds 501
  // keeps it; one that finds 620 or nothing clears it, since that Studio has ended.
  if (!(memo.switched_under_studio && studio && *memo.switched_under_studio == *studio)) {
    memo.switched_under_studio.reset();
  }

  const fs::path folder = *settings.home / "Library" / "Roblox" / "AssistantSettings";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unavailable folder leaves the report's outcome at its default, but restart_pending is still
  // worked out below.
  if (ec) {
    log::debug(kLogTarget, "[plugins] Roblox Studio settings directory is unavailable: {}", ec.message());
  } else {
    std::size_t seen = 0, changed = 0;
    bool write_failed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path file = it->path();
      if (!is_settings_file_name(file.filename())) continue;
      // Counted before the file is read, so a folder whose only settings file is unreadable ends
      // as Unchanged, not NoSettings.
      ++seen;
      // Anything but a file at such a name cannot be read as settings.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      // Studio's settings files are small; a larger one is left alone.
      auto read = platform::facts::read_small_file(file, 16u << 20);
      if (!read) continue;
      const std::string& text = *read;
      auto doc = platform::json::parse_or_discarded(text);
      // Makes the same test as switched_settings_text on the same text, so an empty result from
      // that call can only mean that the document could not be serialised.
      if (doc.is_discarded() || !doc.is_object() || switch_is_on(doc)) continue;
      auto rewritten = switched_settings_text(text);
      std::expected<void, std::string> written = std::unexpected(std::string("could not serialise the settings"));
      if (rewritten) written = write_by_rename(file, *rewritten);
      if (written) {
        ++changed;
      } else {
        log::warn(kLogTarget, "[plugins] could not update the Roblox Studio MCP switch: {}", written.error());
        write_failed = true;
      }
    }
    if (seen == 0) {
      report.outcome = StudioSwitchOutcome::NoSettings;
    } else if (write_failed) {
      // One failed write outranks any number of successful ones: with two files changed and a
      // third failing, the outcome is Failed.
      report.outcome = StudioSwitchOutcome::Failed;
    } else if (changed == 0) {
      report.outcome = StudioSwitchOutcome::Unchanged;
    } else {
      report.outcome = StudioSwitchOutcome::Enabled;
      report.studio_running = studio.has_value();
    }
    // Tests changed rather than the outcome, because a partly failed run has still altered files
    // under the running Studio.
    if (changed > 0 && studio) memo.switched_under_studio = studio;
  }
  // Can be true when this call changed nothing: an earlier call switched the files and the same
  // Studio process is still running.
  report.restart_pending =
      memo.switched_under_studio && memo.last_seen_studio && *memo.switched_under_studio == *memo.last_seen_studio;
  return report;
}

// --- Restart -------------------------------------------------------------------------

json RestartStudioOutcome::to_json() const {
  switch (kind) {
    case RestartKind::Relaunched: return json{{"kind", "relaunched"}, {"reopened_place", reopened_place}};
    case RestartKind::NotRunning: return json{{"kind", "not_running"}};
    case RestartKind::StillRunning: return json{{"kind", "still_running"}};
    case RestartKind::LaunchFailed: break;
  }
  return json{{"kind", "launch_failed"}};
}

awaitable<RestartStudioOutcome> restart_roblox_studio(StudioSettings settings) {
  // The switch is set before Studio is quit or launched, so that the new process starts with it in
  // place. This scan bypasses the cache, and the report is dropped because the restart goes ahead
  // whatever the outcome.
  auto run_switch = [settings] {
    return ensure_studio_mcp_switch_report_with(settings, [&settings] { return studio_process_id(settings); });
  };
  auto switching = on_pool(std::move(run_switch));
  (void)co_await std::move(switching);
  auto scanning = scan_on_pool(settings);
  auto studio = co_await std::move(scanning);
  if (!studio) {
    auto launching = launch_until_running(settings, std::nullopt);
    auto launched = co_await std::move(launching);
    // NotRunning tells that Studio was not running beforehand; by this point it has been launched
    // and seen in a scan.
    co_return RestartStudioOutcome{.kind = launched == Launched::Failed ? RestartKind::LaunchFailed
                                                                        : RestartKind::NotRunning};
  }
  const std::uint32_t pid = *studio;
  auto find_place = [settings, pid] { return place_file_of(settings, pid); };
  auto finding = on_pool(std::move(find_place));
  // Must precede the quit request: lsof can list the open files of a live process only.
  auto place = co_await std::move(finding);
  auto ask_quit = [settings] {
    return run_tool(settings.osascript,
                    {"-e", "tell application id \"" + std::string(kBundleIdentifier) + "\" to quit"})
        .ok;
  };
  auto quitting = on_pool(std::move(ask_quit));
  const bool quit = co_await std::move(quitting);
  // A failed or timed-out osascript ends the restart here, without waiting and without launching a
  // second Studio.
  if (!quit) co_return RestartStudioOutcome{.kind = RestartKind::StillRunning};
  bool gone = false;
  for (auto waited = pa::Duration::zero(); waited < kQuitWait && !gone;) {
    // The last step is cut to the time left, so the sleeps add up to exactly kQuitWait even if it
    // stops being a multiple of kPoll.
    const auto step = std::min<pa::Duration>(kPoll, kQuitWait - waited);
    co_await pa::sleep(step);
    waited += step;
    auto rescanning = scan_on_pool(settings);
    auto still = co_await std::move(rescanning);
    gone = !still.has_value();
  }
  if (!gone) co_return RestartStudioOutcome{.kind = RestartKind::StillRunning};
  auto relaunching = launch_until_running(settings, place);
  auto launched = co_await std::move(relaunching);
  if (launched == Launched::Failed) co_return RestartStudioOutcome{.kind = RestartKind::LaunchFailed};
  {
    // The new process started after the switch was set, so no restart is pending any more.
    auto& memo = restart_memo();
    std::lock_guard lock(memo.mu);
    memo.switched_under_studio.reset();
  }
  {
    // Without this, the cached scan could go on reporting the old pid for up to two seconds. Each
    // block releases its mutex before the next one starts.
    auto& memo = scan_memo();
    std::lock_guard lock(memo.mu);
    memo.scanned = false;
    memo.pid.reset();
  }
  co_return RestartStudioOutcome{.kind = RestartKind::Relaunched, .reopened_place = launched == Launched::WithPlace};
}

namespace {

// A restart that ends by exception (a step did not complete) counts as "launch_failed".
awaitable<void> answer_restart(platform::desktop::Resolver resolver) {
  // Running the restart as its own job keeps an exception inside that job: join then yields no
  // value, and the resolver is still answered.
  auto job = async_runtime().spawn(restart_roblox_studio(studio_settings()));
  auto joined = co_await job.join();
  // Stands as the answer when the join yields nothing, so its default kind has to remain
  // LaunchFailed.
  RestartStudioOutcome outcome;
  if (joined) outcome = *joined;
  if (outcome.kind == RestartKind::LaunchFailed) capture_store_warning("studio_restart_failed", std::nullopt);
  resolver.resolve(outcome.to_json());
}

}  // namespace

// Returns at once; the answer reaches the caller through the resolver when the restart ends, which
// can take more than a minute.
void restart_roblox_studio_command(platform::desktop::Invoke inv) {
  async_runtime().spawn(answer_restart(inv.resolver));
}

// Clears both memos, one lock after the other. The scan time needs no reset, since it is not read
// while scanned is false.
void reset_studio_memos_for_tests() {
  {
    auto& memo = scan_memo();
    std::lock_guard lock(memo.mu);
    memo.scanned = false;
    memo.pid.reset();
  }
  auto& memo = restart_memo();
  std::lock_guard lock(memo.mu);
  memo.last_seen_studio.reset();
  memo.switched_under_studio.reset();
}

}  // namespace app_lib::core::plugins::studio_switch
