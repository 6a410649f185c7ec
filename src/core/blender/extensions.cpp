#include "src/core/blender/extensions.h"

#include <algorithm>
#include <system_error>

#include "platform/facts/facts.h"
#include "src/core/utf8.h"
#include "src/lib/log.h"

namespace app_lib::core::blender::extensions {

namespace fs = std::filesystem;

namespace {

auto order_key(const InstalledExtension& e) {
  return std::make_tuple(std::cref(e.id), e.version.has_value(), e.version ? std::string_view(*e.version) : "",
                         std::cref(e.repo), std::cref(e.blender));
}

}  // namespace

bool operator<(const InstalledExtension& a, const InstalledExtension& b) { return order_key(a) < order_key(b); }
bool operator==(const InstalledExtension& a, const InstalledExtension& b) {
  return a.id == b.id && a.version == b.version && a.repo == b.repo && a.blender == b.blender;
}

std::optional<fs::path> blender_config_root() { return platform::facts::config_home() / "blender"; }

std::optional<std::vector<fs::directory_entry>> read_dir(const fs::path& path, std::string_view entry_kind) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::debug(kLogTarget, "[blender-extensions] directory unavailable: {}", ec.message());
    }
    return std::nullopt;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) log::debug(kLogTarget, "[blender-extensions] {} entry unavailable: {}", entry_kind, ec.message());
  return entries;
}

bool is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) {
    log::debug(kLogTarget, "[blender-extensions] entry type unavailable: {}", ec.message());
    return false;
  }
  return fs::is_directory(status);
}

std::optional<std::string> entry_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().native();
  if (!utf8::valid(name)) {
    log::debug(kLogTarget, "[blender-extensions] skipping non-UTF-8 entry name");
    return std::nullopt;
  }
  return name;
}

bool should_skip_extension_name(std::string_view name) { return name.starts_with('.') || name == "__pycache__"; }

std::optional<std::string> manifest_string(const toml::table& manifest, std::string_view key) {
  const auto* value = manifest.get_as<std::string>(key);
  if (!value) return std::nullopt;
  std::string_view trimmed = utf8::trim(value->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<toml::table> parse_manifest(std::string_view text, std::string* error) {
  // The parser reports malformed input by exception; it stops here.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) *error = std::string(e.description());
    return std::nullopt;
  }
}

void insert_extension(ExtensionMap& map, InstalledExtension extension) {
  auto key = std::make_tuple(extension.blender, extension.repo, extension.id);
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::move(key), std::move(extension));
    return;
  }
  const InstalledExtension& existing = it->second;
  if (existing.version && !extension.version) return;
  if ((!existing.version && extension.version) || extension < existing) it->second = std::move(extension);
}

ExtensionInventory inventory_from_map(const ExtensionMap& map) {
  ExtensionInventory inventory;
  for (const auto& [key, value] : map) inventory.entries.push_back(value);
  std::stable_sort(inventory.entries.begin(), inventory.entries.end());
  inventory.total = inventory.entries.size();
  return inventory;
}

}  // namespace app_lib::core::blender::extensions
