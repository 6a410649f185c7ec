#pragma once
// Whether Blender is connected and, when it is not, why: the two readiness
// commands' bodies, the diagnosis vocabulary with its classification rules,
// and the log line written whenever the diagnosis changes.
//
//   auto status = co_await status::get_blender_status(override_path, shared);
//   resolve(status.to_json());   // never fails
//
// Probes go to the configured bridge address (types::config_from_settings).
// The transition tracker is the only state; its mutex is held for bookkeeping.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "src/core/blender/connection.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/blender/managed_status.h"
#include "src/core/blender/process.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::status {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::status";
inline constexpr std::chrono::seconds kPortCheckLimit{5};

enum class BlenderDiagnosis {
  connected,
  not_running,
  extension_not_enabled,
  incompatible_blender_running,
  port_conflict,
  extension_outdated,
  extension_needs_restart,
  busy_status_unavailable,
  unknown,
};
std::string_view as_str(BlenderDiagnosis diagnosis);

struct BlenderStatus {
  bool connected = false;
  bool restart_required = false;
  bool detected = false;
  std::optional<std::string> version;
  std::optional<bool> compatible;
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<std::string> running_version;
  std::optional<std::string> port_owner;
  std::optional<managed_status::BlenderHealthSnapshot> health;

  nlohmann::ordered_json to_json() const;
};

using RunningList = std::optional<std::vector<process::RunningBlender>>;

BlenderDiagnosis classify_probe_failure(connection::BridgeProbeFailure::Kind kind, const RunningList& running,
                                        bool busy);
BlenderDiagnosis classify_unreachable(const RunningList& running, bool busy);

struct UnreachableDiagnosis {
  std::optional<std::string> running_version;
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<std::string> port_owner;
};
boost::asio::awaitable<UnreachableDiagnosis> diagnose_unreachable_bridge(managed_admission::ManagedWorkClaim claim);

// The configured bridge settings with every time limit at 1 second.
types::BlenderConfig quick_probe_config();
boost::asio::awaitable<std::expected<void, connection::BridgeProbeFailure>> check_blender_bridge_ready();
boost::asio::awaitable<bool> blender_bridge_is_ready();

// Also offers a late extension setup (installer) for a Blender found while the bridge is down.
boost::asio::awaitable<BlenderStatus> get_blender_status(std::optional<std::string> override_path,
                                                         types::SharedBlenderConnection shared,
                                                         platform::desktop::AppHandle app = {});

// The restartRequired rule; clears the pending record when Blender is
// connected or no longer running.
bool restart_required(const std::optional<installer::PendingRestart>& pending, BlenderDiagnosis diagnosis,
                      const std::optional<std::string>& running_version);

// Logs the status when its diagnosis differs from the last one logged.
void log_blender_status_transition(const BlenderStatus& status);
// The port owner as the transition line shows it.
std::string sanitized_port_owner(const std::optional<std::string>& owner);

namespace testing {
void reset_transitions();
}  // namespace testing

}  // namespace app_lib::core::blender::status
