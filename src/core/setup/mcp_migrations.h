#pragma once
// Start-up upgrades of mcp_config.json: the defaults changed over releases, and
// "mcp_version" in store.json remembers how many of the four upgrades a data
// folder has had. Each start applies the missing ones in order, then records
// the new version.
//
//   if (auto ok = mcp_migrations::migrate(store, data_folder); !ok) return ok;  // "Failed to save store: …"
//
// Every upgrade is best effort: a failure is logged at Warn and start-up goes
// on (most are expected on a fresh install, where the file does not exist
// yet). What the user configured is kept: the two added servers are added only
// when absent, and an "exa" entry holding the user's own API key is switched
// off but not replaced. Runs on the main thread before the MCP servers start,
// and writes the file only under the MCP config writer lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/plugins/store.h"

namespace app_lib::core::setup::mcp_migrations {

inline constexpr int kSchemaVersion = 4;
// The placeholder the default "exa" entry carries; it is not a key.
inline constexpr std::string_view kExaKeyPlaceholder = "YOUR_EXA_API_KEY_HERE";

// The first upgrade to run for the stored "mcp_version": 1 when it is absent,
// not a JSON integer, or 0 or less; none once it is kSchemaVersion or more.
std::optional<int> first_migration(const std::optional<nlohmann::json>& stored);

// Runs upgrade `first` and every later one against <data_folder>/mcp_config.json
// and returns the version to record: kSchemaVersion, or 3 when the last upgrade
// failed, so that the next start tries it again.
int run_from(int first, const std::filesystem::path& data_folder);

// The start-up step: runs what "mcp_version" says is missing, sets it and
// saves the store. The only error is "Failed to save store: " with the path
// and the system's reason.
[[nodiscard]] std::expected<void, std::string> migrate(platform::desktop::plugins::Store& store,
                                                       const std::filesystem::path& data_folder);

}  // namespace app_lib::core::setup::mcp_migrations
