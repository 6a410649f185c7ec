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
#include "platform/desktop/plugins/updater.h"
#include "src/core/updater/custom_updater.h"
#include "src/core/updater/resumable_download.h"

namespace app_lib::core::updater::commands {

using resumable_download::UpdateDownloads;
UpdateDownloads& update_downloads();

// "<os>-<arch>", this client's key in the manifest's "platforms".
std::string slot_key();
// The cache folder's "updater-downloads"; nothing when no cache folder is known.
std::optional<std::filesystem::path> update_partials_dir();

// The answer as the page receives it: the manifest object with the resolved
// version, members in their written order, or null.
boost::asio::awaitable<std::expected<platform::desktop::JsonText, std::string>> check_for_app_updates(
    nlohmann::json updater_section, std::string nonce_seed, std::string current_version,
    std::optional<std::filesystem::path> partials_dir);

// This client's slot of a manifest: the version acted on, whether the slot is
// missing, and the download address and signature (the slot's own when it has
// them, else the top level's).
struct SlotChoice {
  custom_updater::ResolvedVersion version;
  bool slot_absent = false;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
SlotChoice choose_slot(const custom_updater::UpdateInfo& info, const std::string& key);

bool should_capture_once(std::string_view kind, std::string_view key);
void capture_malformed_slot_version(std::string_view slot_key, std::string_view version);

void check_for_app_updates_command(platform::desktop::Invoke inv);

// --- Download and install ----------------------------------------------------------------------
//
// The first caller of download_and_install_app_update owns the one download:
// it downloads and verifies, waits until no page holds the install, then
// installs over the bundle (beside it across volumes). Every later caller of
// either command follows the owner's events and receives its result.

// Sends each event's wire text on the page's channel; a failed send is ignored.
resumable_download::EventSink channel_sink(platform::desktop::Channel channel);

// The owner's work once it holds the slot, from the record lookup to the
// install; the result every caller receives.
boost::asio::awaitable<resumable_download::Outcome> download_and_install(platform::desktop::Webview webview,
                                                                         std::uint32_t rid);

void download_and_install_app_update_command(platform::desktop::Invoke inv);
void attach_app_update_download_command(platform::desktop::Invoke inv);
platform::desktop::CommandResult is_update_available_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::updater::commands
