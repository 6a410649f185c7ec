#pragma once
// The updater's commands for the web interface: check_for_app_updates asks the
// configured endpoints for the manifest and answers it when this client's slot
// names a newer version (null otherwise); is_update_available compares two
// version texts. Manifests that lack this client's slot or carry a malformed
// slot version are reported once per process.
//
// UPDATE_DOWNLOADS is the process-wide slot of the one in-flight download;
// its mutex guards the record, and the stale-partials sweep runs under it
// only while the slot is empty.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/updater/resumable_download.h"

namespace app_lib::core::updater::commands {

using resumable_download::UpdateDownloads;
UpdateDownloads& update_downloads();

// "<os>-<arch>", this client's key in the manifest's "platforms".
std::string slot_key();
// The cache folder's "updater-downloads"; nothing when no cache folder is known.
std::optional<std::filesystem::path> update_partials_dir();

// The answer: the manifest object with the resolved version, or null.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_app_updates(
    nlohmann::json updater_section, std::string nonce_seed, std::string current_version,
    std::optional<std::filesystem::path> partials_dir);

bool should_capture_once(std::string_view kind, std::string_view key);
void capture_malformed_slot_version(std::string_view slot_key, std::string_view version);

void check_for_app_updates_command(platform::desktop::Invoke inv);
platform::desktop::CommandResult is_update_available_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::updater::commands
