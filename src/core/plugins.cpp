#include "src/core/plugins.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/desktop/app.h"
#include "src/core/app/commands.h"
#include "src/core/logging/sentry_init.h"
#include "src/lib/log.h"

namespace app_lib::core::plugins {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> plugins_root(const platform::desktop::AppHandle&) {
  const fs::path data = app::commands::get_vesk_data_folder_path();
  if (data.empty()) return std::unexpected(std::string("data folder unavailable"));
  return data / "plugins";
}

std::vector<std::string> list_installed_plugins(const platform::desktop::AppHandle& app) {
  auto root = plugins_root(app);
  if (!root) {
    capture_store_warning("root_unavailable", root.error());
    return {};
  }
  return list_installed_plugins_at(*root);
}

std::vector<std::string> list_installed_plugins_at(const fs::path& root) {
  std::vector<std::string> manifests;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log::warn(kLogTarget, "[plugins] store unreadable: {}", ec.message());
    return manifests;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::warn(kLogTarget, "[plugins] store entry unreadable: {}", ec.message());
      break;
    }
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::ifstream in(it->path() / kManifestFile, std::ios::binary);
    if (!in) {
      log::warn(kLogTarget, "[plugins] manifest unreadable: {}", it->path().filename().string());
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    manifests.push_back(text.str());
  }
  return manifests;
}

void capture_store_warning(std::string_view code, std::optional<std::string_view> detail) {
  logging::sentry_init::capture_handled_warning("plugin_store", code, detail);
}

}  // namespace app_lib::core::plugins
