/*
 * Finds the plugin store, moves it from its old place, lists and uninstalls plugins, and limits
 * repeated warnings. move_store_to_app_data decides which root is in use; plugins_root gives out
 * that decision, so the move has to run before anything asks for the root. Listing reads the
 * folders below the root and returns the manifest texts that pass its checks, skipping the others
 * with a warning. Two pieces of process-wide state, the kept old root and the set of reported
 * warnings, each have their own mutex.
 */
#include "src/core/plugins.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxWarningKeys = 256;

std::mutex& warning_mutex() {
  static std::mutex m;
  return m;
}
// Call with warning_mutex held. The first call registers the callback, which takes that mutex
// itself, so forgetting must not be triggered by a thread that holds it.
std::set<std::string>& warning_keys() {
  static auto& keys = *platform::lifetime::keep_until_exit<std::set<std::string>>();
  static const bool forgettable = report_memory::on_forget([] {
    std::lock_guard lock(warning_mutex());
    keys.clear();
  });
  (void)forgettable;
  return keys;
}

// One open that neither follows a link nor waits on a FIFO, within the manifest's limit.
std::optional<std::string> read_manifest_text(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kManifestLimit, platform::facts::LastLink::refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// An empty code passes too, so a missing path is treated alike whether or not the status call also
// set an error for it.
bool is_not_found(const std::error_code& ec) { return !ec || ec == std::errc::no_such_file_or_directory; }

// Set once at start-up when the store could not be moved: it stays where it was.
std::mutex& legacy_root_mutex() {
  static std::mutex m;
  return m;
}
// Empty unless a move failed. Read and written under legacy_root_mutex.
std::optional<fs::path>& legacy_root_in_use() {
  static auto& root = *platform::lifetime::keep_until_exit<std::optional<fs::path>>();
  return root;
}

// The shared ending of every failed move: it changes nothing on disk, only logs the cause and
// gives the result that makes the caller keep the old root.
StoreMove keep_old_store(const fs::path& old_root, const fs::path& new_root, const std::error_code& ec) {
  log::warn(kLogTarget, "[plugins] could not move the plugin store from {} to {}: {}; the old store stays in use",
            old_root.string(), new_root.string(), ec.message());
  return StoreMove::old_in_use;
}

}  // namespace

std::expected<fs::path, std::string> plugins_root(const platform::desktop::AppHandle& app) {
  {
    std::lock_guard lock(legacy_root_mutex());
    // The kept old root wins over the application's folder, which is then not even asked for.
    if (legacy_root_in_use()) return *legacy_root_in_use();
  }
  // Without a home folder the data folder would be relative to wherever the
  // program was started: no store then.
  const fs::path data = app ? app.app_data_dir() : fs::path();
  if (!data.is_absolute()) return std::unexpected(std::string(kRootUnavailableText));
  return data / "plugins";
}

StoreMove move_legacy_store(const fs::path& old_root, const fs::path& new_root) {
  std::error_code ec;
  const auto old_status = fs::symlink_status(old_root, ec);
  // The link itself is examined, so an old root that is a dangling link still counts as present.
  if (ec || !fs::exists(old_status)) return StoreMove::nothing_to_move;
  // Compared first as text, where "/d/./plugins" equals "/d/plugins", then as files, which catches
  // two paths that meet through a link. An error from equivalent, as when the new root is missing,
  // does not matter: the next status call overwrites ec.
  if (old_root.lexically_normal() == new_root.lexically_normal() || fs::equivalent(old_root, new_root, ec)) {
    return StoreMove::nothing_to_move;
  }
  // Whatever is at the new place already is the store in use; the old one is
  // left alone for the user to look into.
  if (fs::exists(fs::symlink_status(new_root, ec))) {
    log::warn(kLogTarget, "[plugins] a plugin store is already at {}; the one at {} is left in place",
              new_root.string(), old_root.string());
    return StoreMove::left_in_place;
  }
  // Any error but absence, such as a denied permission, leaves it unknown what is at the new
  // place, so nothing is moved there.
  if (!is_not_found(ec)) return keep_old_store(old_root, new_root, ec);
  // rename does not create the parent folder.
  fs::create_directories(new_root.parent_path(), ec);
  if (ec) return keep_old_store(old_root, new_root, ec);
  fs::rename(old_root, new_root, ec);
  if (!ec) {
    log::info(kLogTarget, "[plugins] moved the plugin store from {} to {}", old_root.string(), new_root.string());
    return StoreMove::moved;
  }
  if (ec != std::errc::cross_device_link) return keep_old_store(old_root, new_root, ec);
  // Another volume: a copy under a private name, renamed into place once it is
  // whole, then the old store goes. Links are copied as links, so a plugin
  // does not gain files from outside its folder.
  const fs::path staging = new_root.parent_path() / fmt::format(".plugins.move-{}", logging::sentry::uuid_v4());
  // The staging folder is a sibling of the new root, so the rename that follows stays on one
  // volume and the store appears there whole or not at all.
  fs::copy(old_root, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(staging, new_root, ec);
  if (ec) {
    // A separate code, so that the cleanup does not overwrite the cause that is about to be
    // logged.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return keep_old_store(old_root, new_root, ec);
  }
  log::info(kLogTarget, "[plugins] moved the plugin store from {} to {}", old_root.string(), new_root.string());
  // The new store is already in use, so a failure here is only a warning. If remains of the old
  // store survive, the next start finds both and returns left_in_place.
  if (fs::remove_all(old_root, ec); ec) {
    log::warn(kLogTarget, "[plugins] moved the plugin store but could not remove its old copy at {}: {}",
              old_root.string(), ec.message());
  }
  return StoreMove::moved;
}

void move_store_to_app_data(const platform::desktop::AppHandle& app, const fs::path& data_folder) {
  // An empty folder would turn the old root into the relative path "plugins", looked up from the
  // working directory.
  if (data_folder.empty()) return;
  const fs::path app_data = app ? app.app_data_dir() : fs::path();
  // Without the application's own folder there is no store to move to.
  if (!app_data.is_absolute()) return;
  const fs::path old_root = data_folder / "plugins";
  // The other outcomes need no record, since plugins_root then arrives at the application's folder
  // by itself.
  if (move_legacy_store(old_root, app_data / "plugins") == StoreMove::old_in_use) {
    std::lock_guard lock(legacy_root_mutex());
    legacy_root_in_use() = old_root;
  }
}

bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  // With "." and "/" ruled out, an id names exactly one folder directly below the root, which
  // uninstall_plugin_at relies on. "abc1" passes; "1abc" and "a-b" do not.
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<std::string_view> safe_plugin_detail(std::string_view id) {
  // The result views the caller's text and must not outlive it.
  if (is_valid_plugin_id(id)) return id;
  return std::nullopt;
}

bool is_valid_plugin_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::expected<std::string, std::string> plugin_secret_key(std::string_view id, std::string_view name) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  if (!is_valid_plugin_secret_name(name)) return std::unexpected(std::string("invalid plugin secret name"));
  // Neither part can contain ":", so two different pairs never give the same key: "abc" and
  // "API_KEY" give "plugin:abc:API_KEY".
  return fmt::format("plugin:{}:{}", id, name);
}

std::vector<std::string> list_installed_plugins(const platform::desktop::AppHandle& app) {
  auto root = plugins_root(app);
  if (!root) {
    capture_store_warning("root_unavailable", std::nullopt);
    return {};
  }
  return list_installed_plugins_at(*root);
}

std::vector<std::string> list_installed_plugins_at(const fs::path& root) {
  std::vector<std::string> manifests;
  std::error_code ec;
  const auto root_status = fs::symlink_status(root, ec);
  if (ec) {
    // A missing root is the normal state before the first install and raises no warning.
    if (ec != std::errc::no_such_file_or_directory) capture_store_warning("root_read_failed", std::nullopt);
    return manifests;
  }
  if (!fs::exists(root_status)) return manifests;
  // The status is that of the name itself, so a root that is a link ends here too.
  if (!fs::is_directory(root_status)) {
    capture_store_warning("root_not_directory", std::nullopt);
    return manifests;
  }
  std::vector<fs::path> entries;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) capture_store_warning("root_read_failed", std::nullopt);
    return manifests;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      capture_store_warning("entry_read_failed", std::nullopt);
      break;
    }
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting by the bytes of the name makes the listing repeatable,
  // with "B" before "a".
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    if (!utf8::valid(name)) {
      capture_store_warning("entry_name_invalid", std::nullopt);
      continue;
    }
    if (name.starts_with('.')) continue;
    // Empty for a name that is not a valid id, so the warnings below go out without the name.
    const auto detail = safe_plugin_detail(name);
    std::error_code st_ec;
    const auto st = fs::symlink_status(entry, st_ec);
    if (st_ec) {
      capture_store_warning("entry_metadata_failed", detail);
      continue;
    }
    if (!fs::is_directory(st)) {
      capture_store_warning("entry_not_directory", detail);
      continue;
    }
    const fs::path manifest_path = entry / kManifestFile;
    const auto mst = fs::symlink_status(manifest_path, st_ec);
    // A link in place of the manifest is refused as well, even if it leads to a regular file.
    if (st_ec || !fs::is_regular_file(mst)) {
      capture_store_warning("manifest_unreadable", detail);
      continue;
    }
    // The file may change after the check above, so the read applies the size limit and the link
    // refusal itself.
    auto text = read_manifest_text(manifest_path);
    if (!text || !utf8::valid(*text)) {
      capture_store_warning("manifest_unreadable", detail);
      continue;
    }
    auto value = platform::json::parse_or_discarded(*text);
    if (value.is_discarded()) {
      capture_store_warning("manifest_invalid_json", detail);
      continue;
    }
    const auto id = value.is_object() ? value.find("id") : value.end();
    // The order of the tests matters: id is dereferenced only once it is known to exist. The id
    // must equal the folder name, so folder "abc" with a manifest for "abd" is skipped.
    if (!value.is_object() || id == value.end() || !id->is_string() || id->get<std::string>() != name) {
      capture_store_warning("manifest_id_mismatch", detail);
      continue;
    }
    // The text goes out as it was read, not written anew from the parsed value.
    manifests.push_back(std::move(*text));
  }
  return manifests;
}

std::expected<void, std::string> uninstall_plugin_at(const fs::path& root, std::string_view id) {
  // Checked before the id becomes part of a path that is removed recursively.
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  const fs::path folder = root / std::string(id);
  std::error_code ec;
  const auto st = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    capture_store_warning("uninstall_inspect_failed", id);
    return std::unexpected(std::string("failed to inspect installed plugin"));
  }
  if (ec || !fs::exists(st)) return {};
  // A link is refused here rather than removed.
  if (!fs::is_directory(st)) return std::unexpected(std::string("installed plugin is not a regular directory"));
  fs::remove_all(folder, ec);
  // A folder that vanished in the meantime is as good as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    capture_store_warning("uninstall_failed", id);
    return std::unexpected(std::string("failed to uninstall plugin"));
  }
  return {};
}

void capture_plugin_warning(std::string_view area, std::string_view code, std::optional<std::string_view> detail) {
  // For example "plugin_store:uninstall_failed:abc", or "plugin_store:root_read_failed" without a
  // detail.
  std::string key = detail ? fmt::format("{}:{}:{}", area, code, *detail) : fmt::format("{}:{}", area, code);
  {
    std::lock_guard lock(warning_mutex());
    auto& keys = warning_keys();
    if (keys.size() >= kMaxWarningKeys) return;
    // The key is entered before anything is sent, so of two threads with the same warning only one
    // goes on.
    if (!keys.insert(std::move(key)).second) return;
  }
  if (detail)
    log::warn(kLogTarget, "[plugins] {} warning: {} (plugin_id={})", area, code, *detail);
  else
    log::warn(kLogTarget, "[plugins] {} warning: {}", area, code);
  // Sent after the lock is released: the mutex is not recursive, and a slow report does not hold
  // up other warnings.
  logging::sentry_init::capture_handled_warning(area, code, detail);
}

void capture_store_warning(std::string_view code, std::optional<std::string_view> detail) {
  capture_plugin_warning("plugin_store", code, detail);
}

std::size_t reported_warning_count() {
  std::lock_guard lock(warning_mutex());
  // Counts the remembered keys, so it falls back to 0 when they are forgotten.
  return warning_keys().size();
}

}  // namespace app_lib::core::plugins
