/*
 * Takes a restart through its stages: find the install, scan for running Blenders, secure the
 * scene, ask for a quit, wait, and launch again. restart_blender drives the order and returns at
 * the first stage that cannot go on, and no process is signalled until the scene is saved or the
 * caller has confirmed. The save decision lives in prepare_restart_with, which gets the listener
 * check and the saver as callbacks and so needs no connection of its own. When nothing was saved,
 * recent_scene supplies a scene from Blender's recent files list.
 */
#include "src/core/blender/restart.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/launcher.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/managed_status.h"
#include "src/core/blender/process.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::restart {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

void restart_breadcrumb(nlohmann::json data) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = "blender.restart";
  crumb.level = logging::sentry::Level::Info;
  crumb.data = std::move(data);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

std::optional<std::string> lossy_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return utf8::path_text(*p);
}

// The last enumerator leaves the switch for the final return, so the function has a value on every
// path.
std::string_view code_text(RestartError::Code code) {
  switch (code) {
    case RestartError::Code::blender_not_found: return "blender_not_found";
    case RestartError::Code::scan_unavailable: return "scan_unavailable";
    case RestartError::Code::launch_failed: break;
  }
  return "launch_failed";
}

}  // namespace

nlohmann::ordered_json RestartOutcome::to_json() const {
  nlohmann::ordered_json j;
  // A scene that is not known is written as null rather than left out, so the key is present for
  // both kinds that carry it.
  auto scene = [&] { return scene_path ? nlohmann::ordered_json(*scene_path) : nlohmann::ordered_json(nullptr); };
  switch (kind) {
    case Kind::launched: j["outcome"] = "launched"; break;
    case Kind::needs_confirmation:
      j["outcome"] = "needs_confirmation";
      j["scene_path"] = scene();
      break;
    case Kind::still_running: j["outcome"] = "still_running"; break;
    case Kind::restarted:
      j["outcome"] = "restarted";
      j["scene_path"] = scene();
      j["saved"] = saved;
      break;
  }
  return j;
}

nlohmann::ordered_json RestartError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code_text(code);
  j["message"] = message;
  return j;
}

// Logs get the file name without its folders. A path ending in a slash has an empty file name and
// shows as <unnamed>.
std::string log_path(const std::optional<fs::path>& path) {
  if (!path) return "<none>";
  auto name = path->filename();
  if (name.empty()) return "<unnamed>";
  return utf8::path_text(name);
}

// Blender keeps a few dozen paths there; a larger file is none of its.
std::optional<fs::path> read_recent_file(const fs::path& file) {
  constexpr std::size_t kRecentFilesBytes = 1u << 20;
  auto read = platform::facts::read_small_file(file, kRecentFilesBytes);
  if (!read) return std::nullopt;
  const std::string text = std::move(*read);
  // One invalid byte sequence rejects the whole list, not just the line that holds it.
  if (!utf8::valid(text)) return std::nullopt;
  std::istringstream lines(text);
  // The first line that is not blank decides. If it names no regular file the answer is none, and
  // later lines are not tried, so an older scene is not passed off as the latest one.
  for (std::string line; std::getline(lines, line);) {
    std::string_view t = utf8::trim(line);
    if (t.empty()) continue;
    std::error_code ec;
    fs::path p{std::string(t)};
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

// Versions compare as number pairs, so 4.10 beats 4.2, which text order would reverse. Folders
// whose names do not parse as a version are passed over.
std::optional<fs::path> highest_version_dir(const fs::path& root) {
  std::error_code ec;
  std::optional<std::pair<MajorMinor, fs::path>> best;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed check of one entry from ending the loop, which stops on
    // `ec`.
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec)) continue;
    const std::string name = it->path().filename().string();
    if (!utf8::valid(name)) continue;
    auto v = locator::parse_major_minor(name);
    if (!v) continue;
    if (!best || *v >= best->first) best = std::pair{*v, it->path()};
  }
  // A listing cut short may have missed the newest version folder.
  if (ec || !best) return std::nullopt;
  return best->second;
}

// Picks one recent files list and reads only that one. A non-empty user config variable wins
// outright; otherwise the running version's folder is used if it exists, else the highest
// version's. A chosen list that yields no scene gives none, with no second try elsewhere.
std::optional<fs::path> recent_scene(std::optional<MajorMinor> running_version) {
  std::optional<fs::path> found;
  const char* user_config = std::getenv(kUserConfigVariable);
  if (user_config != nullptr && *user_config != '\0') {
    // The variable names the folder that holds the list itself, while under a version folder the
    // list sits one level down in "config".
    found = read_recent_file(fs::path(user_config) / "recent-files.txt");
  } else if (auto root = locator::blender_config_root()) {
    std::optional<fs::path> folder;
    std::error_code ec;
    if (running_version) {
      auto dir = locator::blender_version_dir(*root, running_version->first, running_version->second);
      if (fs::is_directory(dir, ec)) folder = dir;
    }
    if (!folder) folder = highest_version_dir(*root);
    if (folder) found = read_recent_file(*folder / "config" / "recent-files.txt");
  }
  if (found) {
    log::info(kLogTarget, "[blender-restart] recent-files fallback selected: {}", log_path(found));
  } else {
    log::warn(kLogTarget, "[blender-restart] no valid recent scene path was found");
  }
  return found;
}

// Ends in one of three states: `saved` with the saved scene, `save_failed`, or a `skip_reason`. In
// the last two, `scene` is only a guess from the recent files and may be empty. With `confirmed`
// set neither callback runs, so no save is attempted even if one would have worked.
awaitable<Prepared> prepare_restart_with(bool confirmed, std::optional<MajorMinor> running_version,
                                         ListenerCheck listener_check, SceneSaver saver) {
  Prepared p;
  if (confirmed) {
    p.skip_reason = "confirmed";
  } else {
    const bool refused = co_await listener_check();
    if (refused) {
      p.skip_reason = "listener_refused";
    } else {
      auto saved = co_await saver();
      if (saved) {
        p.scene = std::move(*saved);
        p.saved = true;
        log::info(kLogTarget, "[blender-restart] scene is saved: {}", log_path(p.scene));
        co_return p;
      }
      log::warn(kLogTarget, "[blender-restart] scene save unavailable: {}", saved.error());
      p.save_failed = true;
      p.scene = recent_scene(running_version);
      co_return p;
    }
  }
  // Both ways to get here have set the skip reason, so reading it without a check is valid.
  log::info(kLogTarget, "[blender-restart] save_skipped_reason={}", *p.skip_reason);
  restart_breadcrumb({{"save_skipped_reason", *p.skip_reason}});
  p.scene = recent_scene(running_version);
  co_return p;
}

// Returns the path that holds the scene after the call. A clean scene is not written again, a
// changed one with a path is saved in place, and one without a path goes to the path `untitled`
// gives.
awaitable<std::expected<fs::path, std::string>> save_active_scene_with(types::SharedBlenderConnection shared,
                                                                       UntitledPathSource untitled) {
  log::info(kLogTarget, "[blender-restart] attempting to save the active Blender scene");
  auto info = co_await checkpoints::bridge::get_blender_info(shared);
  if (!info) co_return std::unexpected(std::move(info.error()));
  // Only a definite true counts as clean; any other answer goes on to a save.
  if (info->is_saved == true) {
    if (info->blend_path) co_return fs::path(*info->blend_path);
    co_return std::unexpected(std::string("Blender reported a clean scene without a path"));
  }
  if (info->blend_path) {
    fs::path scene = *info->blend_path;
    log::info(kLogTarget, "[blender-restart] saving dirty scene to {}", log_path(scene));
    auto saved = co_await checkpoints::bridge::save_mainfile(shared);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return scene;
  }
  // Asked for only here, so a scene that already has a path never needs a managed one.
  auto target = untitled();
  if (!target) co_return std::unexpected(std::string("Could not resolve a managed path for the untitled scene"));
  log::info(kLogTarget, "[blender-restart] saving untitled scene to managed path {}", log_path(target));
  auto saved = co_await checkpoints::bridge::save_as_mainfile(shared, *target);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return *target;
}

// Goes round the pids as a queue: an exited one is dropped at once, any other goes to the back and
// costs one poll interval. With two still alive, each is therefore checked every 500 ms. An empty
// list answers true.
awaitable<bool> wait_for_exit(std::vector<std::uint32_t> pids, platform::async::TimePoint deadline) {
  std::deque<std::uint32_t> left(pids.begin(), pids.end());
  while (!left.empty()) {
    const std::uint32_t pid = left.front();
    left.pop_front();
    auto liveness = co_await process::pid_liveness(pid);
    if (liveness == process::Liveness::Exited) continue;
    left.push_back(pid);
    // Tested after the liveness check, so a process found gone at the deadline still counts as
    // exited. For one that stays, checks fall at 0, 250 ms and so on up to 15 s, where the wait
    // gives up after 60 sleeps.
    if (platform::async::now() >= deadline) co_return false;
    co_await platform::async::sleep(kPollInterval);
  }
  co_return true;
}

awaitable<std::expected<RestartOutcome, RestartError>> restart_blender(bool confirmed,
                                                                       std::optional<std::string> override_path,
                                                                       types::SharedBlenderConnection shared) {
  using Code = RestartError::Code;
  // Read before the first wait, so the token handed back later is the one that was pending when
  // this restart began.
  const auto pending = installer::pending_restart();
  // Wraps only the two outcomes in which Blender was started. Asking for confirmation, still
  // running and errors return without it and leave the pending restart in place.
  auto finish = [&](RestartOutcome outcome) {
    if (pending) installer::clear_pending_restart_if(pending->token);
    return outcome;
  };

  auto install = co_await locator::resolve_blender_install(std::move(override_path));
  if (!install) co_return std::unexpected(RestartError{Code::blender_not_found, std::string(launcher::kNotFoundText)});

  auto running = co_await process::find_running_blender();
  // A failed scan must not pass for an empty one: that would launch another Blender beside one
  // that may be open with unsaved work.
  if (!running) {
    log::warn(kLogTarget, "[blender-restart] process scan unavailable; refusing to restart");
    co_return std::unexpected(
        RestartError{Code::scan_unavailable, "Could not check whether Blender is running on this computer."});
  }
  if (running->empty()) {
    log::info(kLogTarget, "[blender-restart] Blender is not running; launching it");
    auto launched = launcher::launch_blender_detached(install->path);
    if (!launched) co_return std::unexpected(RestartError{Code::launch_failed, std::move(launched.error())});
    co_return finish(RestartOutcome{RestartOutcome::Kind::launched});
  }

  // With several Blenders open the highest version wins, major number first. It stays empty when
  // none reports a version.
  std::optional<MajorMinor> running_version;
  for (const auto& b : *running) {
    if (b.version && (!running_version || *b.version > *running_version)) running_version = b.version;
  }

  // The coroutine reads `shared` through the closure, which must outlive it; prepare_restart_with
  // holds the closure by value while it waits.
  ListenerCheck listener = [shared]() -> awaitable<bool> {
    types::BlenderConfig config = types::config_from_settings();
    if (shared) {
      // The guard lives only in this block, so the lock is released before the listener check is
      // awaited.
      auto guard = co_await shared->conn.lock();
      config = guard->config;
    }
    co_return co_await managed_status::listener_refused(config);
  };
  SceneSaver saver = [shared]() -> awaitable<std::expected<fs::path, std::string>> {
    // Without a connection this counts as a failed save, which leads to the confirmation request
    // below.
    if (!shared) co_return std::unexpected(std::string("Blender connection is not available"));
    co_return co_await save_active_scene_with(shared, &checkpoints::bridge::managed_untitled_blend_path);
  };
  auto prepared = co_await prepare_restart_with(confirmed, running_version, std::move(listener), std::move(saver));

  // The gate before anything is signalled. The caller can ask the user and call again with
  // `confirmed` set, which passes here without a save. The scene returned is the one found in the
  // recent files, if there is one.
  if (!prepared.saved && !confirmed) {
    log::warn(kLogTarget, "[blender-restart] confirmation required because the scene could not be saved: {}",
              prepared.save_failed ? std::string("save_failed") : prepared.skip_reason.value_or("save_failed"));
    co_return RestartOutcome{RestartOutcome::Kind::needs_confirmation, lossy_text(prepared.scene)};
  }

  // Past the gate this equals `confirmed`, since a confirmed run skips the save.
  const bool forced_quit = !prepared.saved && confirmed;
  log::info(kLogTarget, "[blender-restart] requesting quit: forced_quit={}", forced_quit ? "true" : "false");
  restart_breadcrumb({{"forced_quit", forced_quit}});

  // Only the scan's pids, which are this user's Blender processes.
  std::vector<std::uint32_t> pids;
  // The pid is listed before the signal is sent, so one whose signal failed is waited for too. If
  // it had already ended, the wait sees it as exited.
  for (const auto& b : *running) {
    pids.push_back(b.pid);
    if (::kill(static_cast<pid_t>(b.pid), SIGTERM) == 0) {
      log::info(kLogTarget, "[blender-restart] polite quit requested for pid {}", b.pid);
    } else {
      log::warn(kLogTarget, "[blender-restart] polite quit request failed for pid {}: {}", b.pid, std::strerror(errno));
    }
  }
  const bool exited = co_await wait_for_exit(pids, platform::async::now() + kExitWait);
  if (!exited) {
    log::warn(kLogTarget, "[blender-restart] Blender remained alive after {}; leaving it running", "15s");
    // Nothing is launched here, though some of the processes may already have quit.
    co_return RestartOutcome{RestartOutcome::Kind::still_running};
  }
  log::info(kLogTarget, "[blender-restart] all original Blender processes exited");

  std::optional<fs::path> relaunch_file;
  std::error_code ec;
  // Checked again after the wait, as the file may have gone since; Blender then starts without a
  // scene.
  if (prepared.scene && fs::is_regular_file(*prepared.scene, ec)) relaunch_file = prepared.scene;
  log::info(kLogTarget, "[blender-restart] relaunching {} with scene {}", log_path(install->path),
            log_path(relaunch_file));
  auto launched = launcher::launch_blender_with_file(install->path, relaunch_file);
  if (!launched) co_return std::unexpected(RestartError{Code::launch_failed, std::move(launched.error())});
  co_return finish(RestartOutcome{RestartOutcome::Kind::restarted, lossy_text(prepared.scene), prepared.saved});
}

}  // namespace app_lib::core::blender::restart
