#pragma once
// The Blender extensions and classic add-ons installed in the user's Blender
// configuration ($XDG_CONFIG_HOME/blender): the walk, its folder helpers and
// the inventory they fill. The device snapshot is the only caller; every failure is a debug line with
// this module's target and the scan goes on.
//
//   ExtensionMap found;
//   insert_extension(found, {.id = "node_wrangler", .repo = "legacy", .blender = "4.2"});
//   ExtensionInventory inventory = inventory_from_map(found);
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

namespace app_lib::core::blender::extensions {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::extensions";
inline constexpr std::string_view kOwnExtensionId = "quorrel_addon";

struct InstalledExtension {
  std::string id;
  std::optional<std::string> version;
  std::string repo;     // the repository folder, or "legacy" for classic add-ons
  std::string blender;  // the version folder it was found in ("4.2")
};
// id, then version (absent first), then repo, then blender; texts in byte order.
bool operator<(const InstalledExtension& a, const InstalledExtension& b);
bool operator==(const InstalledExtension& a, const InstalledExtension& b);

struct ExtensionInventory {
  std::vector<InstalledExtension> entries;
  std::size_t total = 0;
};

// Keyed by (blender, repo, id).
using ExtensionMap = std::map<std::tuple<std::string, std::string, std::string>, InstalledExtension>;

// The user's Blender configuration folder ($XDG_CONFIG_HOME/blender here).
std::optional<std::filesystem::path> blender_config_root();

// The folder's entries; nothing when it cannot be listed ("not found" silently).
// An entry that cannot be read ends the listing with the line
// "[blender-extensions] <entry_kind> entry unavailable: <error>".
std::optional<std::vector<std::filesystem::directory_entry>> read_dir(const std::filesystem::path& path,
                                                                      std::string_view entry_kind = "config");
// Whether the entry itself (links not followed) is a folder.
bool is_directory(const std::filesystem::directory_entry& entry);
// The entry's name as UTF-8; nothing for a name that is not.
std::optional<std::string> entry_name(const std::filesystem::directory_entry& entry);
bool should_skip_extension_name(std::string_view name);
// The top-level string member, trimmed; nothing when missing, not a string or blank.
std::optional<std::string> manifest_string(const toml::table& manifest, std::string_view key);
// The manifest text parsed, or the parser's message.
std::optional<toml::table> parse_manifest(std::string_view text, std::string* error);

// The walk of the configuration folder (links never followed, only manifests
// read); none without a configuration folder. Blocking.
std::optional<ExtensionInventory> collect_extension_inventory();
std::optional<ExtensionInventory> collect_extension_inventory(const std::optional<std::filesystem::path>& root);

// A new key is inserted; of two entries for one key a versioned one wins over
// an unversioned one, else the one that orders first.
void insert_extension(ExtensionMap& map, InstalledExtension extension);
ExtensionInventory inventory_from_map(const ExtensionMap& map);

}  // namespace app_lib::core::blender::extensions
