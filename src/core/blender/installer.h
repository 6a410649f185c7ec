#pragma once
// The extension installer's bookkeeping that the status and restart commands
// share: the pending-restart record (an install that ran while Blender was
// open leaves it, so the interface can ask for a restart), and the install
// coordinator that decides whether a status call may start a late extension
// setup for a Blender it just discovered.
//
//   auto pending = installer::pending_restart();          // copy under the lock
//   if (pending && restarted) installer::clear_pending_restart_if(pending->token);
//
// Locks: the pending record and the coordinator each have their own mutex,
// held only for bookkeeping, never across a wait; neither is taken while the
// other is held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "platform/async/time.h"

namespace app_lib::core::blender::installer {

inline constexpr std::uint8_t kMaxStatusAttempts = 4;
inline constexpr std::chrono::seconds kStatusRetryGap{60};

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
// answers the record's new token. Called by the extension install.
std::uint64_t record_pending_restart(std::uint32_t major, std::uint32_t minor);

struct InstallCoordinatorState {
  bool setup_in_flight = false;
  bool rerun_pending = false;
  std::optional<platform::async::TimePoint> last_attempt;
  std::uint8_t attempt_count = 0;
  std::set<std::filesystem::path> handled_executables;

  bool declines_status(const std::filesystem::path& identity, platform::async::TimePoint now) const;
};

// Runs `f` on the process-wide coordinator under its lock.
void with_coordinator(const std::function<void(InstallCoordinatorState&)>& f);

// The canonical path, or the path as given when it cannot be made canonical.
std::filesystem::path executable_identity(const std::filesystem::path& executable);

// Starts the status-triggered extension setup on the async runtime; the
// in-flight mark is cleared when it ends.
void spawn_status_extension_setup();

namespace testing {
void reset();
}  // namespace testing

}  // namespace app_lib::core::blender::installer
