#include "src/core/plugins.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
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
std::set<std::string>& warning_keys() {
  static std::set<std::string> keys;
  return keys;
}

std::optional<std::string> read_manifest_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::expected<fs::path, std::string> plugins_root(const platform::desktop::AppHandle&) {
  const fs::path data = app::commands::get_vesk_data_folder_path();
  if (data.empty()) return std::unexpected(std::string(kRootUnavailableText));
  return data / "plugins";
}

bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<std::string_view> safe_plugin_detail(std::string_view id) {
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
    if (ec != std::errc::no_such_file_or_directory) capture_store_warning("root_read_failed", std::nullopt);
    return manifests;
  }
  if (!fs::exists(root_status)) return manifests;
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
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    if (!utf8::valid(name)) {
      capture_store_warning("entry_name_invalid", std::nullopt);
      continue;
    }
    if (name.starts_with('.')) continue;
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
    if (st_ec || !fs::is_regular_file(mst)) {
      capture_store_warning("manifest_unreadable", detail);
      continue;
    }
    auto text = read_manifest_text(manifest_path);
    if (!text || !utf8::valid(*text)) {
      capture_store_warning("manifest_unreadable", detail);
      continue;
    }
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) {
      capture_store_warning("manifest_invalid_json", detail);
      continue;
    }
    const auto id = value.is_object() ? value.find("id") : value.end();
    if (!value.is_object() || id == value.end() || !id->is_string() || id->get<std::string>() != name) {
      capture_store_warning("manifest_id_mismatch", detail);
      continue;
    }
    manifests.push_back(std::move(*text));
  }
  return manifests;
}

std::expected<void, std::string> uninstall_plugin_at(const fs::path& root, std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  const fs::path folder = root / std::string(id);
  std::error_code ec;
  const auto st = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    capture_store_warning("uninstall_inspect_failed", id);
    return std::unexpected(std::string("failed to inspect installed plugin"));
  }
  if (ec || !fs::exists(st)) return {};
  if (!fs::is_directory(st)) return std::unexpected(std::string("installed plugin is not a regular directory"));
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    capture_store_warning("uninstall_failed", id);
    return std::unexpected(std::string("failed to uninstall plugin"));
  }
  return {};
}

void capture_plugin_warning(std::string_view area, std::string_view code, std::optional<std::string_view> detail) {
  std::string key = detail ? fmt::format("{}:{}:{}", area, code, *detail) : fmt::format("{}:{}", area, code);
  {
    std::lock_guard lock(warning_mutex());
    auto& keys = warning_keys();
    if (keys.size() >= kMaxWarningKeys) return;
    if (!keys.insert(std::move(key)).second) return;
  }
  if (detail)
    log::warn(kLogTarget, "[plugins] {} warning: {} (plugin_id={})", area, code, *detail);
  else
    log::warn(kLogTarget, "[plugins] {} warning: {}", area, code);
  logging::sentry_init::capture_handled_warning(area, code, detail);
}

void capture_store_warning(std::string_view code, std::optional<std::string_view> detail) {
  capture_plugin_warning("plugin_store", code, detail);
}

std::size_t reported_warning_count() {
  std::lock_guard lock(warning_mutex());
  return warning_keys().size();
}

}  // namespace app_lib::core::plugins
