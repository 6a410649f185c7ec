#pragma once
// Device events: the product service learns that an installation started
// ("app_start") or that a user signed in on it ("login"), with the machine
// facts and the installed Blender extensions and application plugins. One
// POST per trigger, fire-and-forget: no retry, no result for the caller.
//
//   device_events::spawn("app_start", app, stored_session_token);
//   device_events::spawn("login", app, new_session_token);
//
// `collect` gathers the snapshot on the blocking pool; each fact that cannot be
// read is left out with a debug line. The add-on lists inside the event are
// trimmed from their ends until their compact JSON fits 3,584 bytes
// (extensions first, then plugins); the totals and truncation flags say so.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/extensions.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::logging::device_events {

inline constexpr std::string_view kLogTarget = "app_lib::core::logging::device_events";
inline constexpr std::string_view kEventsPath = "/v1/device-events";
inline constexpr std::size_t kExtraBudgetBytes = 3584;
inline constexpr std::size_t kValueChars = 256;

struct InstalledPlugin {
  std::string id;                      // never empty
  std::optional<std::string> version;  // never empty
};

struct DeviceSnapshot {
  std::string os;
  std::string arch;
  std::optional<std::string> machine_uid;
  std::optional<std::string> mac_address;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::optional<std::string> app_version;
  // Absent when there is no Blender configuration folder.
  std::optional<blender::extensions::ExtensionInventory> extensions;
  std::vector<InstalledPlugin> plugins;  // by id, one per id
};

// Trimmed of white space, absent when empty, else its first 256 characters.
std::optional<std::string> bounded(std::optional<std::string> text);

// Blocking: call on the blocking pool.
DeviceSnapshot collect(const platform::desktop::AppHandle& app);

// The inventory of a Blender configuration folder; absent without one.
std::optional<blender::extensions::ExtensionInventory> extension_inventory(
    const std::optional<std::filesystem::path>& root);
// Plugin manifests (JSON texts) to the plugin list: by id, the later of one id wins.
std::vector<InstalledPlugin> plugins_from_manifests(const std::vector<std::string>& manifests);
// The application-specific machine identifier derived from the contents of
// /etc/machine-id (the raw identifier never leaves the machine); upper-case 8-4-4-4-12.
std::optional<std::string> machine_uid_from(std::string_view machine_id_text);

// Sets extra["agent_plugins"] to the first m plugins.
void insert_list(nlohmann::json& extra, const std::vector<InstalledPlugin>& plugins, std::size_t m);
bool fits_budget(const nlohmann::json& extra);
// The add-on lists trimmed to the budget, with totals and flags.
nlohmann::json build_extra(const DeviceSnapshot& snapshot);
// The event body with a fresh client_event_id; absent facts as null.
nlohmann::json build_event_body(std::string_view event_type, const DeviceSnapshot& snapshot, nlohmann::json extra);

// Starts one delivery as a detached task on the application's runtime.
void spawn(std::string_view event_type, const platform::desktop::AppHandle& app,
           std::optional<std::string> access_token);
// The delivery: install identifier, snapshot, body, one POST.
boost::asio::awaitable<void> send(std::string event_type, platform::desktop::AppHandle app,
                                  std::optional<std::string> access_token);
// The part of the delivery after the snapshot: breadcrumb, body, POST, log line.
boost::asio::awaitable<void> deliver(std::string event_type, std::string install_id, DeviceSnapshot snapshot,
                                     std::optional<std::string> access_token);

}  // namespace app_lib::core::logging::device_events
