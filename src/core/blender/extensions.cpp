/*
 * Builds an inventory of the extensions and classic add-ons found under Blender's config folder,
 * one version folder at a time. collect_extension_inventory picks the version folders and hands
 * each to two scanners, which fill one shared map keyed by Blender version, repository and id.
 * insert_extension settles duplicates there, and inventory_from_map turns the map into a sorted
 * list. Whatever cannot be read is skipped, mostly with a debug line, so one broken entry does not
 * cost the others.
 */
#include "src/core/blender/extensions.h"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::extensions {

namespace fs = std::filesystem;

namespace {

// The tuple holds references into e and must not outlive it. An entry without a version sorts
// before one with a version of the same id. Versions compare as text, so "1.10.0" comes before
// "1.9.0".
auto order_key(const InstalledExtension& e) {
  return std::make_tuple(std::cref(e.id), e.version.has_value(), e.version ? std::string_view(*e.version) : "",
                         std::cref(e.repo), std::cref(e.blender));
}

// Returns the text or a message for the log; the limit is 16 MiB.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  // Manifests and extension lists; anything this large is not one.
  auto text = platform::facts::read_small_file(path, 16u << 20);
  if (!text) return std::unexpected(text.error().message());
  // A manifest that is not text is unreadable, not a TOML error.
  if (!utf8::valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Two non-empty parts of ASCII digits: "4.2", "10.15".
bool is_version_folder(std::string_view name) {
  // Splits at the first dot, so "4.2.1" fails on the second dot in "2.1", and "4." fails on its
  // empty second part.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// Expects extensions/<repository>/<folder>/blender_manifest.toml. A missing extensions folder
// simply adds nothing.
void scan_extensions(ExtensionMap& map, const fs::path& version_dir, const std::string& version) {
  auto repos = read_dir(version_dir / "extensions", "repository");
  if (!repos) return;
  for (const auto& repo : *repos) {
    if (!is_directory(repo)) continue;
    auto repo_name = entry_name(repo);
    if (!repo_name || should_skip_extension_name(*repo_name)) continue;
    auto extensions = read_dir(repo.path(), "extension");
    if (!extensions) continue;
    for (const auto& entry : *extensions) {
      if (!is_directory(entry)) continue;
      auto folder = entry_name(entry);
      // Tested on the folder name first, which saves reading the manifest. The id is tested again
      // below, because a manifest may name a different id than its folder.
      if (!folder || should_skip_extension_name(*folder) || *folder == kOwnExtensionId) continue;
      auto text = read_file(entry.path() / "blender_manifest.toml");
      if (!text) {
        log::debug(kLogTarget, "[blender-extensions] manifest unavailable: {}", text.error());
        continue;
      }
      std::string error;
      auto manifest = parse_manifest(*text, &error);
      if (!manifest) {
        log::debug(kLogTarget, "[blender-extensions] manifest parse failed: {}", error);
        continue;
      }
      // The folder name stands in when the id is missing, blank or not a string.
      std::string id = manifest_string(*manifest, "id").value_or(*folder);
      if (id == kOwnExtensionId) continue;
      InstalledExtension found;
      found.id = std::move(id);
      found.version = manifest_string(*manifest, "version");
      found.repo = *repo_name;
      found.blender = version;
      insert_extension(map, std::move(found));
    }
  }
}

// Classic add-ons are either a folder with an __init__.py or a single .py file. Neither is opened,
// so these entries carry no version.
void scan_classic_addons(ExtensionMap& map, const fs::path& version_dir, const std::string& version) {
  auto entries = read_dir(version_dir / "scripts" / "addons", "legacy");
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto name = entry_name(entry);
    if (!name || name->starts_with('.') || name->starts_with('_') || *name == "__pycache__") continue;
    std::error_code ec;
    // Looks at the entry itself, not at a link's target: a symlink is neither folder nor regular
    // file here and falls through to the last branch.
    const auto own = entry.symlink_status(ec);
    if (ec) {
      log::debug(kLogTarget, "[blender-extensions] legacy entry type unavailable: {}", ec.message());
      continue;
    }
    std::string id;
    if (fs::is_directory(own)) {
      std::error_code init_ec;
      const auto init = fs::status(entry.path() / "__init__.py", init_ec);
      // A missing __init__.py just means the folder is no add-on, so it is passed over without a
      // log line.
      if (init_ec && init_ec != std::errc::no_such_file_or_directory) {
        log::debug(kLogTarget, "[blender-extensions] file unavailable: {}", init_ec.message());
        continue;
      }
      if (init_ec || !fs::is_regular_file(init)) continue;
      id = *name;
    } else if (fs::is_regular_file(own) && name->ends_with(".py")) {
      // Drops the three characters of ".py": "tool.py" gives "tool", the same id a folder named
      // tool would get.
      id = name->substr(0, name->size() - 3);
    } else {
      continue;
    }
    InstalledExtension found;
    found.id = std::move(id);
    found.repo = "legacy";
    found.blender = version;
    insert_extension(map, std::move(found));
  }
}

}  // namespace

// Both operators look at the same four fields, so two entries are equal exactly when neither sorts
// before the other.
bool operator<(const InstalledExtension& a, const InstalledExtension& b) { return order_key(a) < order_key(b); }
bool operator==(const InstalledExtension& a, const InstalledExtension& b) {
  return a.id == b.id && a.version == b.version && a.repo == b.repo && a.blender == b.blender;
}

std::optional<fs::path> blender_config_root() {
  const fs::path config = platform::facts::config_home();
  if (config.empty()) return std::nullopt;
  return config / "blender";
}

// Empty optional: the folder could not be opened. Empty list: it was opened and holds nothing. A
// folder that does not exist is normal and is not logged.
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
  // The error_code overloads keep a failing step from throwing. An error ends the listing early,
  // and the entries read up to then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) log::debug(kLogTarget, "[blender-extensions] {} entry unavailable: {}", entry_kind, ec.message());
  return entries;
}

// Does not follow links, so a symlink to a folder counts as no folder and is not scanned.
bool is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) {
    log::debug(kLogTarget, "[blender-extensions] entry type unavailable: {}", ec.message());
    return false;
  }
  return fs::is_directory(status);
}

// Names end up as ids, repositories and version labels, so one that is not valid UTF-8 is refused
// here.
std::optional<std::string> entry_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().native();
  if (!utf8::valid(name)) {
    log::debug(kLogTarget, "[blender-extensions] skipping non-UTF-8 entry name");
    return std::nullopt;
  }
  return name;
}

bool should_skip_extension_name(std::string_view name) { return name.starts_with('.') || name == "__pycache__"; }

// A missing key, a value of another type and a blank string all give an empty optional; " 1.2 "
// gives "1.2".
std::optional<std::string> manifest_string(const toml::table& manifest, std::string_view key) {
  const auto* value = manifest.get_as<std::string>(key);
  if (!value) return std::nullopt;
  std::string_view trimmed = utf8::trim(value->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// error may be null and is written only when parsing fails.
std::optional<toml::table> parse_manifest(std::string_view text, std::string* error) {
  // The parser reports malformed input by exception; it stops here.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) *error = std::string(e.description());
    return std::nullopt;
  }
}

// Keeps one entry per key, and the result does not depend on the order in which folders are
// listed. An entry with a version beats one without.
void insert_extension(ExtensionMap& map, InstalledExtension extension) {
  auto key = std::make_tuple(extension.blender, extension.repo, extension.id);
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::move(key), std::move(extension));
    return;
  }
  const InstalledExtension& existing = it->second;
  if (existing.version && !extension.version) return;
  // The key already fixes the other fields, so between two versions the one that sorts first as
  // text stays: "1.10.0" replaces "1.9.0".
  if ((!existing.version && extension.version) || extension < existing) it->second = std::move(extension);
}

ExtensionInventory inventory_from_map(const ExtensionMap& map) {
  ExtensionInventory inventory;
  for (const auto& [key, value] : map) inventory.entries.push_back(value);
  // The map is ordered by Blender version first, but the list has to be ordered by id, so it is
  // sorted again.
  std::stable_sort(inventory.entries.begin(), inventory.entries.end());
  inventory.total = inventory.entries.size();
  return inventory;
}

std::optional<ExtensionInventory> collect_extension_inventory(const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  std::error_code ec;
  // This check follows links, so the root itself may be a symlink, unlike the folders below it.
  if (!fs::is_directory(*root, ec)) {
    log::debug(kLogTarget, "[blender-extensions] config root is unavailable");
    return std::nullopt;
  }
  ExtensionMap map;
  auto entries = read_dir(*root);
  // A root that exists but cannot be listed gives an empty inventory, while a missing root gives
  // no inventory at all.
  if (!entries) return inventory_from_map(map);
  for (const auto& entry : *entries) {
    if (!is_directory(entry)) continue;
    auto name = entry_name(entry);
    if (!name || !is_version_folder(*name)) continue;
    scan_extensions(map, entry.path(), *name);
    scan_classic_addons(map, entry.path(), *name);
  }
  return inventory_from_map(map);
}

std::optional<ExtensionInventory> collect_extension_inventory() {
  return collect_extension_inventory(blender_config_root());
}

}  // namespace app_lib::core::blender::extensions
