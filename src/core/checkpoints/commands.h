#pragma once
// The checkpoint store commands of the web interface: the store switch,
// the project list with sizes, the open scene's project, the storage total,
// a project's retention, deleting a project, reclaiming space and verifying a
// project. Each body runs its store phase on the blocking pool, so a long
// verification never stalls the runtime's I/O threads.
//
//   {"checkpoints_projects", CommandKind::async, nullptr, &checkpoints::commands::checkpoints_projects_command},
//
// Ids from the page are checked before anything is touched: only what the
// store creates (32 lower-case hex digits) is a project id.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::checkpoints::commands {

// The store root: the user data folder joined with "vorn-checkpoints".
std::filesystem::path checkpoints_root();

// Nothing for a store-made id, else "Invalid project id: " and the quoted id.
[[nodiscard]] std::expected<void, std::string> validate_project_id(std::string_view id);

// --- crash reports of the checkpoint operations (area "checkpoints") -----------------------
//
//   capture_error(root, "prune_failed", e.text(), id, cid, version);
//   capture_warning(root, "snapshot_project_changed", "...", id, std::nullopt, version, {{"phase", "capture"}});
//
// `root` is the store the project lives in (its created-by marker goes into
// the project tags).

using CaptureTags = std::map<std::string, nlohmann::json>;

// The project's tags ("project-hash", "vorn-version", "store-created-by")
// when a project is given, else "vorn-version" alone; then "checkpoint-id"
// and "blender-version" when given.
CaptureTags checkpoint_capture_tags(const std::filesystem::path& root, const std::optional<std::string>& project,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& blender_version);
// True when `text` is exactly `length` bytes of 0-9, a-f, A-F.
bool is_hex_id(std::string_view text, std::size_t length);
// The tags built only from ids the store makes, for reports that carry no
// user data: a project id of 32 hex digits, a checkpoint id of 64 hex digits
// or of exactly 4 decimal digits; anything else counts as absent. `third`
// goes in as "blender-version".
CaptureTags privacy_minimal_checkpoint_tags(const std::filesystem::path& root, std::string_view project,
                                            const std::optional<std::string>& checkpoint,
                                            const std::optional<std::string>& third);
// A handled error (recent log attached) with the checkpoint tags.
void capture_error(const std::filesystem::path& root, std::string_view code, std::string_view detail,
                   const std::optional<std::string>& project, const std::optional<std::string>& checkpoint,
                   const std::optional<std::string>& blender_version);
// A handled warning with the checkpoint tags; an extra tag replaces a built
// one of the same name.
void capture_warning(const std::filesystem::path& root, std::string_view code, std::string_view message,
                     const std::optional<std::string>& project, const std::optional<std::string>& checkpoint,
                     const std::optional<std::string>& blender_version, const CaptureTags& extra = {});
// A crash-report breadcrumb of category "checkpoints", level info.
void breadcrumb(std::string text);

// One project as the page shows it; none without a usable project.json.
std::optional<nlohmann::ordered_json> project_summary(const std::filesystem::path& root, const std::string& id);
// Every project, newest edit first; projects without checkpoints last.
std::vector<nlohmann::ordered_json> scan_projects(const std::filesystem::path& root);

// --- bodies (store phases on the blocking pool) ----------------------------------------

nlohmann::json get_enabled(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, std::string> set_enabled(const std::filesystem::path& root, bool enabled);
nlohmann::ordered_json storage_summary(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, std::string> set_retention(const std::filesystem::path& root, const std::string& id,
                                                             std::uint64_t keep);
[[nodiscard]] std::expected<void, std::string> delete_project(const std::filesystem::path& root, const std::string& id);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> reclaim(const std::filesystem::path& root,
                                                                         const std::string& id);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> verify(const std::filesystem::path& root,
                                                                        const std::string& id);

// --- IPC rows -----------------------------------------------------------------------------

void checkpoints_get_enabled_command(platform::desktop::Invoke inv);
void checkpoints_set_enabled_command(platform::desktop::Invoke inv);
void checkpoints_projects_command(platform::desktop::Invoke inv);
void checkpoints_current_project_command(platform::desktop::Invoke inv);
void checkpoints_storage_summary_command(platform::desktop::Invoke inv);
void checkpoints_set_retention_command(platform::desktop::Invoke inv);
void checkpoints_delete_project_command(platform::desktop::Invoke inv);
void checkpoints_reclaim_command(platform::desktop::Invoke inv);
void checkpoints_verify_command(platform::desktop::Invoke inv);

// The exit step: waits for the library's background flushes of this process.
void flush_at_exit();

}  // namespace app_lib::core::checkpoints::commands
