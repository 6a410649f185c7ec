#pragma once
// The capability report: for every installed plugin, whether it can run now
// ("ready"), needs something from the user first ("needs-setup", with the
// remedy the web interface offers) or cannot run ("unavailable"), with a
// stable reason code. It looks at the manifest, the handler inside the store,
// Roblox Studio's MCP server and switch, the user's Blender and its bridge,
// and the plugin's secret and account connection. Computed afresh each call;
// the costly checks run at most once per call and only when a plugin needs them.
//
//   auto rows = co_await health::plugin_capability_report_with(std::move(sources));
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/blender/status.h"
#include "src/core/plugins/mcp_provider.h"
#include "src/core/plugins/studio_switch.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::plugins::health {

// What the Blender checks found, gathered at most once per call.
struct BlenderInspection {
  enum class Kind { Ready, Missing, VersionUndetermined, TooOld, BridgeProblem };
  Kind kind = Kind::Missing;
  std::string version;                                                                       // TooOld
  blender::status::BlenderDiagnosis diagnosis = blender::status::BlenderDiagnosis::unknown;  // BridgeProblem
};

// Where the report looks; each source is asked at most once per call.
struct ReportSources {
  std::expected<std::filesystem::path, std::string> root;
  std::function<std::shared_ptr<secret_store::SecretStore>()> secret_store;  // null: unavailable
  std::function<boost::asio::awaitable<BlenderInspection>()> inspect_blender;
  std::function<studio_switch::StudioSwitchReport()> studio_switch;  // blocking: run on the pool
  mcp_provider::Resolver resolve_mcp;
};

// The rows as a JSON array sorted by id bytes; never fails.
boost::asio::awaitable<nlohmann::ordered_json> plugin_capability_report_with(ReportSources sources);

// The application's Blender inspection: locator, version, bridge probe, diagnosis.
boost::asio::awaitable<BlenderInspection> inspect_blender(platform::desktop::AppHandle app);

// IPC command `plugin_capability_report`.
void plugin_capability_report_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::plugins::health
