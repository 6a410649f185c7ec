#pragma once
// The application's Blender extension ("quorrel_addon") kept installed and
// enabled in the user's Blender: the install status the web interface sees,
// the restart mark an install leaves while Blender is open, the process-wide
// coordinator that lets one install attempt run at a time, and the attempt.
//
//   installer::spawn_blender_setup(app);                 // start-up and a changed Blender path
//   auto last = installer::last_status();                // get_last_blender_install_status
//   auto pending = installer::pending_restart();         // copy under the lock
//   if (pending && restarted) installer::clear_pending_restart_if(pending->token);
//
// Locks: the last status, the restart mark and the coordinator each have
// their own mutex, held only to copy or replace small values, never across a
// wait or I/O; none is taken while another is held. Attempts take no lock of
// their own: the coordinator's in-flight mark keeps them apart.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/desktop/app.h"

namespace app_lib::core::blender::locator {
struct InstallResolution;
}

namespace app_lib::core::blender::installer {

inline constexpr std::uint8_t kMaxStatusAttempts = 4;
inline constexpr std::chrono::seconds kStatusRetryGap{60};
inline constexpr std::uint8_t kMaxReruns = 2;
inline constexpr std::string_view kStatusEvent = "blender-install-status";

// --- Install status ----------------------------------------------------------

enum class InstallFailureCode {
  blender_not_found,
  store_blender_unsupported,
  blender_too_old,
  install_failed,
  install_verify_missing,
  repo_unavailable,
  source_zip_unreadable,
};
std::string_view as_str(InstallFailureCode code);

struct InstallStatus {
  enum class State { pending, installed, failed };
  // Not an aggregate: statuses are built inside awaited calls (docs/architecture.md, GCC 12).
  InstallStatus() = default;
  InstallStatus(State s, std::string v, std::string r, InstallFailureCode c)
      : state(s), version(std::move(v)), reason(std::move(r)), code(c) {}

  State state = State::pending;
  std::string version;                                           // installed
  std::string reason;                                            // failed
  InstallFailureCode code = InstallFailureCode::install_failed;  // failed

  static InstallStatus pending() { return {}; }
  static InstallStatus installed(std::string version) {
    return {State::installed, std::move(version), {}, InstallFailureCode::install_failed};
  }
  static InstallStatus failed(std::string reason, InstallFailureCode code) {
    return {State::failed, {}, std::move(reason), code};
  }
  // {"status":"pending"} | {"status":"installed","version"} | {"status":"failed","reason","code"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const InstallStatus&) const = default;
};

// Stores the status as the last one, then sends "blender-install-status" to
// every webview and application listener. A failed send is logged and reported.
void emit(const platform::desktop::AppHandle& app, const InstallStatus& status);
std::optional<InstallStatus> last_status();

// --- Restart mark --------------------------------------------------------------

struct PendingRestart {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t token = 0;
  bool operator==(const PendingRestart&) const = default;
};

std::optional<PendingRestart> pending_restart();
// Clears the record only while it still carries `token`.
void clear_pending_restart_if(std::uint64_t token);
// Records that Blender must restart to load an extension built for major.minor;
// answers the record's new token.
std::uint64_t record_pending_restart(std::uint32_t major, std::uint32_t minor);
using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;
// Marks a restart when the installed version is among the running ones.
void record_restart_required(const std::optional<MajorMinor>& version, const std::vector<MajorMinor>& running);

// --- Coordinator -------------------------------------------------------------

struct InstallCoordinatorState {
  // A setup request that arrived during an attempt; a newer one replaces it.
  std::optional<platform::desktop::AppHandle> pending_rerun;
  std::optional<platform::async::TimePoint> last_attempt;  // when the status trigger last admitted
  std::set<std::filesystem::path> handled_executables;
  bool in_flight = false;
  std::uint8_t rerun_count = 0;    // coalesced re-runs run in the current chain
  std::uint8_t attempt_count = 0;  // status-trigger admissions since start

  void reset();
  bool declines_status(const std::filesystem::path& executable, platform::async::TimePoint now) const;
};

// Runs `f` on the process-wide coordinator under its lock.
void with_coordinator(const std::function<void(InstallCoordinatorState&)>& f);

// Resets the coordinator when dropped armed, however the attempt's task ends.
class InstallAttemptGuard {
 public:
  InstallAttemptGuard() = default;
  InstallAttemptGuard(InstallAttemptGuard&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  InstallAttemptGuard& operator=(InstallAttemptGuard&&) = delete;
  InstallAttemptGuard(const InstallAttemptGuard&) = delete;
  ~InstallAttemptGuard();
  static InstallAttemptGuard armed();
  void disarm() { armed_ = false; }
  bool is_armed() const { return armed_; }

 private:
  bool armed_ = false;
};

enum class StartOutcome { started, coalesced };
// Idle: marks an attempt in flight (the caller arms a guard). Busy: keeps
// `rerun` as the one pending request while fewer than two re-runs ran.
StartOutcome start(std::optional<platform::desktop::AppHandle> rerun);

// The canonical path, or the path as given when it cannot be made canonical.
std::filesystem::path executable_identity(const std::filesystem::path& executable);

// One install attempt: pending, then exactly one final status.
boost::asio::awaitable<void> ensure_extension_install_attempt(platform::desktop::AppHandle app);
boost::asio::awaitable<void> run_coalesced_setup_reruns(InstallAttemptGuard guard, std::string reason);
// The setup path: start, one attempt, the coalesced re-runs.
boost::asio::awaitable<void> ensure_extension_installed(platform::desktop::AppHandle app);
// Starts the setup path as a detached task; returns at once.
void spawn_blender_setup(const platform::desktop::AppHandle& app);
// The status trigger: admits a late setup for a Blender the status command found.
void offer_status_extension_setup(const platform::desktop::AppHandle& app, const std::filesystem::path& executable);
void spawn_status_extension_setup(platform::desktop::AppHandle app, InstallAttemptGuard guard);
// The plugin installer's path: refused while another install runs.
inline constexpr std::string_view kPluginInstallBusy =
    "Another Blender extension install is already in progress; retry after it finishes.";
std::expected<InstallAttemptGuard, std::string> begin_remote_extension_install();

// The user's Blender path override from the secret store; none when unavailable.
std::optional<std::string> get_blender_path_from_state(const platform::desktop::AppHandle& app);

namespace testing {
void reset();
// Replaces the Blender resolver of the attempt (none restores it).
void set_resolver(std::function<boost::asio::awaitable<locator::InstallResolution>(std::optional<std::string>)> f);
// Replaces the attempt run by the setup path and the status trigger (none restores it).
void set_attempt(std::function<boost::asio::awaitable<void>(platform::desktop::AppHandle)> f);
// Also hands every emitted status to `f` (none: stops).
void set_status_listener(std::function<void(const InstallStatus&)> f);
}  // namespace testing

}  // namespace app_lib::core::blender::installer
