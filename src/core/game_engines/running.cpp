/*
 * Finds running engines and tools by process name, and the open projects of the engines by command
 * line. scan_running does the blocking work, and running() moves it to a worker and stores the
 * result for a minute. Callers either await a fresh answer through running() or take what is
 * stored through cached_with_refresh(), which renews it in the background. The cache, the reported
 * codes and the test hooks each have their own mutex, and no lock is held across a scan or a
 * co_await. The file also holds the once-only problem report and the search for a project file in
 * a folder.
 */
#include "src/core/game_engines/running.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/async/time.h"
#include "platform/facts/process_list.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/process.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::game_engines {

namespace fs = std::filesystem;
namespace async = platform::async;
using boost::asio::awaitable;
using platform::text::to_ascii_lower;

namespace {

// Age is compared in whole seconds: 59.9 counts as 59 and is fresh, 60 is not.
constexpr std::chrono::seconds kFreshFor{60};
constexpr std::size_t kUprojectEntries = 2000;

// The time is that of storing, after the scan, not of its start.
struct Entry {
  async::TimePoint at;
  Running running;
};

// Kept until exit: runtime threads may still reach them while statics are destroyed.
std::mutex& g_running_mu = *platform::lifetime::keep_until_exit<std::mutex>();
// Empty until a first scan has been stored.
std::optional<Entry>& g_running =
    *platform::lifetime::keep_until_exit<std::optional<Entry>>();  // guarded by g_running_mu
// True while a background refresh is under way, which keeps others from starting. A direct call to
// running() does not look at it.
std::atomic<bool> g_refreshing{false};
std::mutex& g_reported_mu = *platform::lifetime::keep_until_exit<std::mutex>();
// Codes already reported; they stay until the process ends or a test resets them.
std::set<std::string, std::less<>>& g_reported =
    *platform::lifetime::keep_until_exit<std::set<std::string, std::less<>>>();  // guarded by g_reported_mu
std::mutex& g_root_mu = *platform::lifetime::keep_until_exit<std::mutex>();
fs::path& g_proc_root = *platform::lifetime::keep_until_exit<fs::path>("/proc");  // guarded by g_root_mu; tests move it
std::function<void()>& g_scan_gate =
    *platform::lifetime::keep_until_exit<std::function<void()>>();  // guarded by g_root_mu
// Counts scans that have passed the gate; one still held there is not included.
std::atomic<std::size_t> g_scans{0};

// Gives a copy, so that the lock is free again before the scan starts.
fs::path proc_root() {
  std::lock_guard lock(g_root_mu);
  return g_proc_root;
}

std::string read_all(const fs::path& p) {
  // A process's command line; the kernel caps it far below this.
  return platform::facts::read_small_file(p, 16u << 20).value_or(std::string());
}

// NUL-separated arguments, lossily decoded, with surrounding double quotes removed.
std::vector<std::string> command_line(const fs::path& proc, std::uint32_t pid) {
  const std::string raw = read_all(proc / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  std::size_t pos = 0;
  // Empty arguments are kept, so a flag and its value stay neighbours. The NUL at the end of the
  // last argument adds no extra one.
  while (pos < raw.size()) {
    auto end = raw.find('\0', pos);
    // The last argument may lack its NUL; it then runs to the end of the text.
    if (end == std::string::npos) end = raw.size();
    std::string arg = utf8::lossy(std::string_view(raw).substr(pos, end - pos));
    const auto first = arg.find_first_not_of('"');
    // Nothing but quotes, or nothing at all: the argument becomes empty but keeps its place.
    if (first == std::string::npos) {
      arg.clear();
    } else {
      arg = arg.substr(first, arg.find_last_not_of('"') - first + 1);
    }
    args.push_back(std::move(arg));
    pos = end + 1;
  }
  return args;
}

// The suffix must be given in lower case, as only the text is converted.
bool ends_with_lower(std::string_view text, std::string_view suffix) { return to_ascii_lower(text).ends_with(suffix); }

// A relative path would depend on the other process's working folder, which is not known here, so
// it is refused.
std::optional<fs::path> absolute_candidate(const fs::path& p) {
  const std::string text = p.string();
  if (text.empty() || text.front() != '/') return std::nullopt;
  return p;
}

// The first match wins, and a flag with nothing after it gives none. The value must be an argument
// of its own: "--path=/x" does not match "--path".
std::optional<fs::path> after_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (platform::text::eq_ignore_ascii_case(args[i], flag)) return fs::path(args[i + 1]);
  }
  return std::nullopt;
}

std::optional<fs::path> parent_of_file_ending(const std::vector<std::string>& args, std::string_view suffix) {
  // Skips argument 0, the program itself. "/work/Game/Game.uproject" gives "/work/Game"; a bare
  // file name gives an empty path, which absolute_candidate refuses later.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (ends_with_lower(args[i], suffix)) return fs::path(args[i]).parent_path();
  }
  return std::nullopt;
}

Running scan_blocking_guarded() {
  std::function<void()> gate;
  {
    std::lock_guard lock(g_root_mu);
    gate = g_scan_gate;
  }
  // Called after the lock is released: a gate that waits would otherwise block anyone who needs
  // g_root_mu, including proc_root below.
  if (gate) gate();
  g_scans.fetch_add(1);
  return scan_running(proc_root());
}

}  // namespace

// These texts become property names such as "3ds_max_running", so changing one changes the event
// that is sent.
std::string_view key(Tool tool) {
  switch (tool) {
    case Tool::unity: return "unity";
    case Tool::unity_hub: return "unity_hub";
    case Tool::unreal: return "unreal";
    case Tool::godot: return "godot";
    case Tool::roblox_studio: return "roblox_studio";
    case Tool::substance_painter: return "substance_painter";
    case Tool::maya: return "maya";
    case Tool::max_3ds: return "3ds_max";
    case Tool::zbrush: return "zbrush";
    case Tool::houdini: return "houdini";
    case Tool::marmoset_toolbag: return "marmoset_toolbag";
    case Tool::rizomuv: return "rizomuv";
  }
  return "unknown";
}

std::string_view key(Engine engine) { return key(tool_of(engine)); }

// Only these three have projects to look for; for the other tools it is enough to know that they
// run.
std::optional<Engine> engine_of(Tool tool) {
  switch (tool) {
    case Tool::unity: return Engine::unity;
    case Tool::unreal: return Engine::unreal;
    case Tool::godot: return Engine::godot;
    default: return std::nullopt;
  }
}

// The inverse of engine_of. The return after the switch serves values outside the enumeration.
Tool tool_of(Engine engine) {
  switch (engine) {
    case Engine::unity: return Tool::unity;
    case Engine::unreal: return Tool::unreal;
    case Engine::godot: return Tool::godot;
  }
  return Tool::unity;
}

// Lower case and without ".exe", one rule covers several spellings: "Unity.exe" becomes "unity".
std::optional<Tool> recognise(std::string_view process_name) {
  std::string name = to_ascii_lower(utf8::lossy(process_name));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  struct Rule {
    enum { equals, starts, contains } test;
    std::string_view text;
    Tool tool;
  };
  // Tried in order, and the first hit wins. Exact rules keep out longer names, so "unity helper"
  // is not Unity, while a prefix rule lets "godot_v4.3" through. The texts must be in lower case
  // to match.
  static constexpr Rule kRules[] = {
      {Rule::equals, "unity", Tool::unity},
      {Rule::equals, "unity hub", Tool::unity_hub},
      {Rule::equals, "unityhub", Tool::unity_hub},
      {Rule::equals, "unrealeditor", Tool::unreal},
      {Rule::equals, "ue4editor", Tool::unreal},
      {Rule::equals, "ue5editor", Tool::unreal},
      {Rule::equals, "maya", Tool::maya},
      {Rule::equals, "maya.bin", Tool::maya},
      {Rule::equals, "3dsmax", Tool::max_3ds},
      {Rule::equals, "toolbag", Tool::marmoset_toolbag},
      {Rule::starts, "godot", Tool::godot},
      {Rule::starts, "robloxstudio", Tool::roblox_studio},
      {Rule::contains, "substance 3d painter", Tool::substance_painter},
      {Rule::contains, "substance painter", Tool::substance_painter},
      {Rule::starts, "zbrush", Tool::zbrush},
      {Rule::starts, "houdini", Tool::houdini},
      {Rule::starts, "happrentice", Tool::houdini},
      {Rule::starts, "rizomuv", Tool::rizomuv},
  };
  for (const auto& rule : kRules) {
    const bool hit = rule.test == Rule::equals   ? name == rule.text
                     : rule.test == Rule::starts ? name.starts_with(rule.text)
                                                 : name.find(rule.text) != std::string::npos;
    if (hit) return rule.tool;
  }
  return std::nullopt;
}

std::optional<fs::path> project_of(Tool tool, const std::vector<std::string>& args) {
  std::optional<fs::path> candidate;
  switch (tool) {
    case Tool::unity: candidate = after_flag(args, "-projectpath"); break;
    case Tool::unreal: candidate = parent_of_file_ending(args, ".uproject"); break;
    case Tool::godot:
      // An explicit folder goes before a project file named among the arguments.
      candidate = after_flag(args, "--path");
      if (!candidate) candidate = parent_of_file_ending(args, "project.godot");
      break;
    default: break;
  }
  if (!candidate) return std::nullopt;
  return absolute_candidate(*candidate);
}

// Each tool asked for gets an entry, true or false, so the set of keys does not depend on what
// runs.
std::vector<std::pair<std::string, nlohmann::json>> Running::facts(std::span<const Tool> which) const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (Tool t : which) out.emplace_back(std::string(key(t)) + "_running", has(t));
  return out;
}

Running scan_running(const fs::path& proc) {
  Running out;
  auto listed = platform::facts::process_list_in(proc, ::geteuid());
  // A list that cannot be read looks the same to the caller as nothing running.
  if (!listed) return out;
  std::vector<std::pair<std::uint32_t, Tool>> kept;
  std::size_t pos = 0;
  const std::string_view text = *listed;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto row = blender::process::parse_process_line(text.substr(pos, nl - pos));
    // Moves on before the row is judged; otherwise a row that does not parse would be read again
    // without end.
    pos = nl + 1;
    if (!row) continue;
    std::string name;
    if (!row->path.empty() && row->path.front() == '/') {
      name = fs::path(row->path).filename().string();
    } else {
      // Only the kernel's short name was readable; argv[0] carries the whole one.
      auto args = command_line(proc, row->pid);
      // Without a usable command line, the short name is all there is to go by.
      name = !args.empty() && !args.front().empty() ? fs::path(args.front()).filename().string() : row->path;
    }
    if (auto tool = recognise(name)) kept.emplace_back(row->pid, *tool);
  }
  // The second pass reads command lines for engines alone. A process that has ended by now gives
  // no arguments: its tool still counts, its project does not.
  for (const auto& [pid, tool] : kept) {
    out.tools.insert(tool);
    if (!engine_of(tool)) continue;
    auto project = project_of(tool, command_line(proc, pid));
    if (!project) continue;
    bool seen = false;
    // Several processes can have one project open; it is listed once per tool. Paths are compared
    // as written, without following links.
    for (const auto& [t, p] : out.projects) seen = seen || (t == tool && p.compare(*project) == 0);
    if (!seen) out.projects.emplace_back(tool, *project);
  }
  return out;
}

// None means that nothing has been scanned yet; an old result is still returned, marked as not
// fresh.
std::optional<Cached> cached() {
  std::lock_guard lock(g_running_mu);
  if (!g_running) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::now() - g_running->at);
  return Cached{.fresh = age < kFreshFor, .running = g_running->running};
}

awaitable<Running> running() {
  // Callers that meet a stale cache at the same time each run a scan, and the last to finish sets
  // the cache.
  if (auto c = cached(); c && c->fresh) co_return c->running;
  auto job = async_runtime().spawn_blocking([] { return scan_blocking_guarded(); });
  auto scanned = co_await job.join();
  Running result;
  if (scanned) {
    result = std::move(*scanned);
  } else {
    // The empty result is stored like any other, so after a failure the next scan waits until it
    // is stale.
    report_once("running_scan_panicked");
  }
  {
    std::lock_guard lock(g_running_mu);
    g_running = Entry{.at = async::now(), .running = result};
  }
  co_return result;
}

std::optional<Cached> cached_with_refresh() {
  auto c = cached();
  if (c && c->fresh) return c;
  // The exchange returns the value before it, so of several callers just the one that found false
  // starts a refresh.
  if (!g_refreshing.exchange(true, std::memory_order_seq_cst)) {
    async_runtime().spawn([]() -> awaitable<void> {
      auto done = co_await running();
      (void)done;
      // Cleared after running() has stored its result. Any earlier, a caller could still find the
      // old cache and start a second refresh.
      g_refreshing.store(false, std::memory_order_release);
    }());
  }
  // Does not wait for the refresh: the caller gets the stale result, or none before the first
  // scan.
  return c;
}

void report_once(std::string_view code) {
  {
    std::lock_guard lock(g_reported_mu);
    // Looking up and adding are one step under the lock, so two threads with the same code cannot
    // both report it. The lock is released before the logging.
    if (!g_reported.emplace(code).second) return;
  }
  log::warn(kLogTarget, "[game_telemetry] {}", code);
  logging::sentry_init::capture_handled_warning_with_context(
      "game_telemetry", code, "Game-engine telemetry dropped data; see RUN-1517", nullptr, nullptr);
}

// With several project files, the directory's order decides which is returned.
std::optional<fs::path> uproject_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::size_t looked = 0;
  for (; it != fs::directory_iterator() && looked < kUprojectEntries; it.increment(ec), ++looked) {
    // A failed step ends the search, with none as the result.
    if (ec) break;
    const fs::path p = it->path();
    if (!platform::text::eq_ignore_ascii_case(p.extension().string(), ".uproject")) continue;
    std::error_code kind;
    // A folder can carry the extension too; it is passed over, as is an entry whose kind cannot be
    // read.
    if (fs::is_regular_file(p, kind)) return p;
  }
  return std::nullopt;
}

namespace testing {
// Takes the locks one after another, not nested, so no lock order has to be kept. Clearing the
// cache makes the next running() scan the new root.
void reset(fs::path root) {
  {
    std::lock_guard lock(g_running_mu);
    g_running.reset();
  }
  {
    std::lock_guard lock(g_reported_mu);
    g_reported.clear();
  }
  g_scans.store(0);
  std::lock_guard lock(g_root_mu);
  g_proc_root = std::move(root);
  g_scan_gate = nullptr;
}

// An empty function removes the gate.
void set_scan_gate(std::function<void()> gate) {
  std::lock_guard lock(g_root_mu);
  g_scan_gate = std::move(gate);
}

std::size_t scans() { return g_scans.load(); }
}  // namespace testing

}  // namespace app_lib::core::game_engines
