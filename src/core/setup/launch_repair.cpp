/*
 * Repairs the macOS application registration and Dock tiles after a version change by running
 * three external tools, and counts stored chat threads to notice a history that came up empty.
 * Control runs in one line from run_post_update_repair: registration first, then export, rewrite
 * and import of the Dock domain, then the Dock restart. A failed registration stops the chain,
 * while a failed rewrite does not stop the restart. No failure reaches the caller; each is logged
 * and reported with its own code. The functions share no mutable state, so results travel in
 * ToolRun, DockRewrite and HistoryCount values.
 */
#include "src/core/setup/launch_repair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/child_environment.h"
#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "platform/facts/signals.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::setup::launch_repair {

namespace {

namespace fs = std::filesystem;
namespace sentry_init = logging::sentry_init;

constexpr std::string_view kLaunchServicesLog = "app_lib";
constexpr std::string_view kNoTiles = "[launch-services] no legacy Dock tiles to rewrite";

// Every failed step of the Dock refresh ends here: `code` tells which step failed, while `message`
// carries the varying detail and is used for both the log line and the report.
void warn_capture_dock_refresh(std::string_view code, const std::string& message) {
  log::warn(kLaunchServicesLog, "[launch-services] {}", message);
  sentry_init::capture_handled_warning("desktop_dock_refresh", code, message);
}

// --- Running a tool ----------------------------------------------------------------

struct ToolRun {
  // When set, no process was started and the fields below keep their defaults, so callers test it
  // first.
  std::optional<std::string> spawn_error;
  // Can be set beside a normal exit result, because run_tool still waits for the tool after a
  // failed write.
  std::optional<std::string> stdin_error;
  // When set there is no exit status: `success` stays false and `status` empty, so messages print
  // this text instead.
  std::optional<std::string> wait_error;
  bool success = false;
  std::string status;  // "exit status: 1", "signal: 9"
  std::string output;  // standard output, when captured
};

// Owns one descriptor, with -1 for none. reset() may be called repeatedly, which lets run_tool
// close an end early and leave the destructor to cover the other returns. A copy would close the
// same number twice, so keep it in place.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Decodes the raw status word from waitpid: 256 gives "exit status: 1" and 9 gives "signal: 9".
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("unknown status {}", status);
}

// What a tool whose output is read may print and how long it may take: a
// Dock domain's plist is some kilobytes, and its export a moment's work.
constexpr std::size_t kToolOutputBytes = 16u << 20;
constexpr std::chrono::milliseconds kToolLimit{30'000};

// The counterpart of status_text for a result that run_captured has already decoded. The exit code
// wins over the signal, and with neither the stored errno value is described.
std::string exit_text(const platform::facts::ChildExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  if (exit.signal) return fmt::format("signal: {}", *exit.signal);
  return fmt::format("wait failed: {}", std::strerror(exit.error));
}

// A run whose output is read, bounded in size and time; a plist cut at the
// bound fails to parse rather than being taken for the whole domain.
ToolRun run_captured_tool(const fs::path& program, const std::vector<std::string>& args) {
  ToolRun run;
  auto captured =
      platform::facts::run_captured(program.string(), args, {.keep_bytes = kToolOutputBytes, .limit = kToolLimit});
  using End = platform::facts::CapturedRun::End;
  // This case and the timeout return early because `captured.exit` is dereferenced unchecked
  // further down, which relies on every remaining end carrying an exit.
  if (captured.end == End::spawn_error) {
    run.spawn_error = captured.spawn_error;
    return run;
  }
  if (captured.end == End::timeout) {
    run.wait_error = fmt::format("no exit within {} ms", kToolLimit.count());
    return run;
  }
  run.success = captured.end == End::ok;
  run.status = exit_text(*captured.exit);
  run.output = std::move(captured.output);
  // The empty text makes rewrite_dock_domain skip the parser and answer parse_failed, so a
  // shortened domain is never imported over the full one. `success` is left as it was.
  if (captured.output_cut) run.output.clear();
  return run;
}

// A run whose output nobody reads (it inherits ours), given `input` when set.
ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const std::string* input) {
  ToolRun run;
  Fd in_read, in_write;
  int p[2];
  if (input != nullptr) {
    // Close-on-exec keeps the tool from inheriting the write end; holding it, the tool would never
    // see the end of its own input. The dup2 action below gives it the read end as descriptor 0
    // without that flag.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      run.spawn_error = std::strerror(errno);
      return run;
    }
    in_read.fd = p[0];
    in_write.fd = p[1];
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, in_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // All strings must be in place before their pointers are collected, since a later insertion
  // could move them and leave `argv` dangling. The null entry ends the list for the spawn call.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const platform::facts::EnvBlock env(platform::facts::inherited_environment());
  pid_t pid = 0;
  const platform::facts::SpawnSignals attr;
  // The error comes back as the return value, not in errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, attr.get(), argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  // Our copy of the read end has to go before writing. Otherwise a tool that exits early would
  // leave the pipe with a reader, and a large input would block once the pipe is full instead of
  // failing.
  in_read.reset();
  if (rc != 0) {
    run.spawn_error = std::strerror(rc);
    return run;
  }
  if (input != nullptr) {
    // A tool that went away without reading fails the write, not this process.
    if (auto written = platform::facts::write_all(in_write.fd, *input); !written)
      run.stdin_error = std::strerror(written.error());
    in_write.reset();  // in every case, so the tool sees the end of its input
  }
  int status = 0;
  // Reaps the child so that no zombie remains. A signal arriving here interrupts the wait without
  // ending the tool, so EINTR just waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    run.wait_error = std::strerror(errno);
    return run;
  }
  run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.status = status_text(status);
  return run;
}

// --- The Dock domain ----------------------------------------------------------------

struct PlistFree {
  // Frees the whole tree, so only the root may be held in a Plist; nodes looked up inside it are
  // borrowed.
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Accepts null, so the result of a failed dictionary lookup can be passed straight in.
bool is_type(plist_t node, plist_type type) { return node != nullptr && plist_get_node_type(node) == type; }

// The library hands out an allocated copy, which is freed here once it has been moved into a
// std::string. A missing or non-string node gives nullopt, which compares unequal to any
// identifier.
std::optional<std::string> string_of(plist_t node) {
  if (!is_type(node, PLIST_STRING)) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

// --- Steps ------------------------------------------------------------------------

void import_domain(const fs::path& defaults, const std::string& xml) {
  // The "-" argument makes the tool read the domain from standard input, where run_tool writes
  // `xml`.
  auto run = run_tool(defaults, {"import", std::string(kDockDomain), "-"}, &xml);
  if (run.spawn_error) {
    warn_capture_dock_refresh("defaults_import_spawn_failed",
                              fmt::format("failed to run defaults import: {}", *run.spawn_error));
    return;
  }
  // No return here: the tool has been waited for, and its exit result is still judged below.
  if (run.stdin_error) {
    warn_capture_dock_refresh("defaults_import_stdin_failed",
                              fmt::format("failed to pipe Dock domain to defaults import: {}", *run.stdin_error));
  }
  if (run.wait_error) {
    warn_capture_dock_refresh("defaults_import_wait_failed",
                              fmt::format("failed to wait on defaults import: {}", *run.wait_error));
    return;
  }
  if (!run.success) {
    warn_capture_dock_refresh("defaults_import_failed", fmt::format("defaults import exited with {}", run.status));
    return;
  }
  log::info(kLaunchServicesLog, "[launch-services] rewrote stale legacy Dock tiles ({} -> {})", kLegacyBundleId,
            kCurrentBundleId);
}

// Reads the domain, rewrites it in memory and imports it only when something changed. Every
// failure returns before the import, leaving the stored domain untouched.
void rewrite_dock(const fs::path& defaults) {
  auto exported = run_captured_tool(defaults, {"export", std::string(kDockDomain), "-"});
  if (exported.spawn_error) {
    warn_capture_dock_refresh("defaults_export_spawn_failed",
                              fmt::format("failed to run defaults export: {}", *exported.spawn_error));
    return;
  }
  if (exported.wait_error || !exported.success) {
    warn_capture_dock_refresh(
        "defaults_export_failed",
        fmt::format("defaults export exited with {}", exported.wait_error ? *exported.wait_error : exported.status));
    return;
  }
  auto rewrite = rewrite_dock_domain(exported.output);
  switch (rewrite.outcome) {
    case DockRewrite::Outcome::parse_failed:
      warn_capture_dock_refresh("dock_plist_parse_failed",
                                fmt::format("failed to parse Dock domain plist: {}", rewrite.error));
      return;
    case DockRewrite::Outcome::serialize_failed:
      warn_capture_dock_refresh("dock_plist_serialize_failed",
                                fmt::format("failed to serialize rewritten Dock domain: {}", rewrite.error));
      return;
    case DockRewrite::Outcome::unchanged: log::info(kLaunchServicesLog, "{}", kNoTiles); return;
    case DockRewrite::Outcome::rewritten: import_domain(defaults, rewrite.xml); return;
  }
}

// killall also exits with a failure status when no process matches, so a Dock that is not running
// ends in the warning branch.
void restart_dock(const fs::path& killall) {
  auto run = run_tool(killall, {"Dock"}, nullptr);
  if (run.spawn_error) {
    warn_capture_dock_refresh("killall_dock_spawn_failed", fmt::format("failed to restart Dock: {}", *run.spawn_error));
    return;
  }
  if (run.wait_error || !run.success) {
    warn_capture_dock_refresh("killall_dock_failed", fmt::format("killall Dock exited with {}",
                                                                 run.wait_error ? *run.wait_error : run.status));
    return;
  }
  log::info(kLaunchServicesLog, "[launch-services] restarted Dock after app update");
}

// A variable that is unset, empty or only whitespace counts as no tool. Any other value is taken
// as it stands, without trimming.
std::optional<fs::path> tool_setting(const char* name) {
  auto value = platform::facts::env_or(name, "");
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return fs::path(value);
}

}  // namespace

Tools tools_from_settings() {
  return Tools{
      .lsregister = tool_setting("QUORREL_LSREGISTER_PATH"),
      .defaults = tool_setting("QUORREL_DEFAULTS_PATH"),
      .killall = tool_setting("QUORREL_KILLALL_PATH"),
  };
}

// Only inequality is tested, so a downgrade counts too: "1.4.0" to "1.5.0" and back are both due.
// An empty `previous` means a first start, with nothing to repair.
bool repair_due(std::string_view previous, std::string_view running) {
  return !previous.empty() && !running.empty() && previous != running;
}

// Differs from repair_due when the running version is unknown: "1.4.0" against "" is due here but
// not there.
bool probe_due(std::string_view previous, std::string_view running) { return !previous.empty() && previous != running; }

DockRewrite rewrite_dock_domain(std::string_view exported) {
  DockRewrite out;
  plist_t raw = nullptr;
  // The parser takes a 32-bit length, so larger input is refused rather than having its size
  // wrapped by the cast. In that case, as with empty input, `raw` stays null and the parse failure
  // below answers.
  if (!exported.empty() && exported.size() <= UINT32_MAX) {
    plist_from_memory(exported.data(), static_cast<std::uint32_t>(exported.size()), &raw);
  }
  Plist domain(raw);
  if (!domain) {
    out.outcome = DockRewrite::Outcome::parse_failed;
    out.error = "the data is neither an XML nor a binary property list";
    return out;
  }
  // A root that is not a dictionary is no error; the outcome keeps its default.
  if (!is_type(domain.get(), PLIST_DICT)) return out;

  bool changed = false;
  plist_t apps = plist_dict_get_item(domain.get(), "persistent-apps");
  if (is_type(apps, PLIST_ARRAY)) {
    for (std::uint32_t i = 0; i < plist_array_get_size(apps); ++i) {
      plist_t element = plist_array_get_item(apps, i);
      // Entries of an unexpected shape are passed over one by one, so one odd tile does not keep
      // the others from being rewritten.
      if (!is_type(element, PLIST_DICT)) continue;
      plist_t tile = plist_dict_get_item(element, "tile-data");
      if (!is_type(tile, PLIST_DICT)) continue;
      plist_t id = plist_dict_get_item(tile, "bundle-identifier");
      if (string_of(id) != kLegacyBundleId) continue;
      // Edits the node inside the tree, so the tile keeps its position and its other keys.
      plist_set_string_val(id, std::string(kCurrentBundleId).c_str());
      changed = true;
    }
  }
  // The recent list is emptied whatever identifiers it holds, so a domain without a legacy tile is
  // still rewritten when this list has entries. The dictionary takes ownership of the new array
  // and frees the old one; `recent` must not be used afterwards.
  plist_t recent = plist_dict_get_item(domain.get(), "recent-apps");
  if (is_type(recent, PLIST_ARRAY) && plist_array_get_size(recent) > 0) {
    plist_dict_set_item(domain.get(), "recent-apps", plist_new_array());
    changed = true;
  }
  if (!changed) return out;

  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(domain.get(), &xml, &length);
  if (xml == nullptr) {
    out.outcome = DockRewrite::Outcome::serialize_failed;
    out.error = "the property list writer produced nothing";
    return out;
  }
  // Copied by explicit length, then the library's buffer is released with its own function.
  out.xml.assign(xml, length);
  plist_to_xml_free(xml);
  out.outcome = DockRewrite::Outcome::rewritten;
  return out;
}

void run_post_update_repair(const Tools& tools) {
  // All three tools are required: with one missing, not even the registration is attempted.
  if (!tools.lsregister || !tools.defaults || !tools.killall) {
    log::info(kLaunchServicesLog,
              "[launch-services] no application registry or Dock on this system; nothing to repair");
    return;
  }
  auto registered = run_tool(*tools.lsregister, {"-f", std::string(kInstalledAppPath)}, nullptr);
  if (registered.spawn_error) {
    warn_capture_dock_refresh(
        "lsregister_spawn_failed",
        fmt::format("failed to run lsregister: {}; skipping Dock restart", *registered.spawn_error));
    return;
  }
  if (registered.wait_error || !registered.success) {
    warn_capture_dock_refresh("lsregister_failed",
                              fmt::format("lsregister exited with {}; skipping Dock restart",
                                          registered.wait_error ? *registered.wait_error : registered.status));
    return;
  }
  log::info(kLaunchServicesLog, "[launch-services] re-registered {}", kInstalledAppPath);
  // The Dock restarts whatever the rewrite did: the registration alone changes its tiles.
  rewrite_dock(*tools.defaults);
  // Comes after the rewrite so that the relaunched Dock starts from the imported domain.
  restart_dock(*tools.killall);
}

// Counts the direct subfolders of "threads" that contain a "thread.json". A missing folder sets
// `ec` at once, so the loop never runs and the count is 0 with `threads_dir_exists` false.
HistoryCount count_threads(const fs::path& data_folder) {
  HistoryCount out;
  const fs::path threads = data_folder / "threads";
  std::error_code ec;
  out.threads_dir_exists = fs::exists(threads, ec);
  for (auto it = fs::directory_iterator(threads, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec` so that one unreadable entry is skipped without ending the walk or
    // resetting the count.
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && fs::exists(it->path() / "thread.json", entry_ec)) ++out.threads;
  }
  // A folder that cannot be read to its end counts as empty.
  if (ec) out.threads = 0;
  return out;
}

// Changes nothing on disk. One thread is enough to count as preserved; zero is reported even if
// there were none before the upgrade, and `threads_dir_exists` helps tell an empty folder from an
// absent one.
void probe_chat_history(const fs::path& data_folder, std::string_view previous, std::string_view running) {
  const HistoryCount count = count_threads(data_folder);
  if (count.threads > 0) {
    log::info(kLaunchServicesLog, "post-upgrade history probe: {} thread(s) preserved across {} -> {}", count.threads,
              previous, running);
    return;
  }
  log::warn(kLaunchServicesLog,
            "post-upgrade history probe: 0 threads after {} -> {} (data_folder={}, threads_dir_exists={})", previous,
            running, data_folder.string(), count.threads_dir_exists);
  sentry_init::JsonMap extras{{"prev_version", std::string(previous)},
                              {"new_version", std::string(running)},
                              {"threads_dir_exists", count.threads_dir_exists}};
  sentry_init::capture_handled_warning_with_context(
      "chat_history", "empty_after_upgrade",
      fmt::format("0 threads after upgrade {} -> {}; data_folder={}", previous, running, data_folder.string()), nullptr,
      &extras);
}

}  // namespace app_lib::core::setup::launch_repair
