#pragma once
// Restarting Blender so it loads a freshly installed extension: save the open
// scene when possible (or ask first), ask every running Blender of this user
// to quit with SIGTERM, wait up to 15 seconds for them to go, and start
// Blender again with the scene. Blender is never killed: one that stays is
// left running and the answer says so.
//
//   auto r = co_await restart::restart_blender(/*confirmed=*/false, override_path, shared);
//   if (r) resolve(outcome_json(*r)); else reject(error_json(r.error()));
//
// The connection lock is held only to copy the bridge settings; the saves
// take it themselves through the forwarding path.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::restart {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::restart";
inline constexpr std::chrono::seconds kExitWait{15};
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr const char* kUserConfigVariable = "BLENDER_USER_CONFIG";

struct RestartOutcome {
  enum class Kind { launched, needs_confirmation, still_running, restarted };
  Kind kind = Kind::launched;
  std::optional<std::string> scene_path;
  bool saved = false;

  nlohmann::ordered_json to_json() const;
};

struct RestartError {
  enum class Code { blender_not_found, scan_unavailable, launch_failed };
  Code code = Code::blender_not_found;
  std::string message;

  nlohmann::ordered_json to_json() const;
};

using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;
using ListenerCheck = std::function<boost::asio::awaitable<bool>()>;
using SceneSaver = std::function<boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>()>;
using UntitledPathSource = std::function<std::optional<std::filesystem::path>()>;

struct Prepared {
  std::optional<std::filesystem::path> scene;
  bool saved = false;
  std::optional<std::string> skip_reason;
  bool save_failed = false;
};
boost::asio::awaitable<Prepared> prepare_restart_with(bool confirmed, std::optional<MajorMinor> running_version,
                                                      ListenerCheck listener_check, SceneSaver saver);

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> save_active_scene_with(
    types::SharedBlenderConnection shared, UntitledPathSource untitled);

// True when every pid exited before `deadline` (the toolkit's clock).
boost::asio::awaitable<bool> wait_for_exit(std::vector<std::uint32_t> pids, platform::async::TimePoint deadline);

std::optional<std::filesystem::path> recent_scene(std::optional<MajorMinor> running_version);
std::optional<std::filesystem::path> highest_version_dir(const std::filesystem::path& root);
std::optional<std::filesystem::path> read_recent_file(const std::filesystem::path& file);
std::string log_path(const std::optional<std::filesystem::path>& path);

boost::asio::awaitable<std::expected<RestartOutcome, RestartError>> restart_blender(
    bool confirmed, std::optional<std::string> override_path, types::SharedBlenderConnection shared);

}  // namespace app_lib::core::blender::restart
