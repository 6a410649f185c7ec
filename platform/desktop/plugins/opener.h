#pragma once
// The opener plugin ("opener"): hands URLs and files to the desktop's default
// handler (xdg-open). Pages are limited by the scopes of their permission
// entries plus the plugin-wide scope: a "url" value is a glob over the whole
// URL, a "path" value a glob over the file path after its variables
// ($APPDATA, $RESOURCE, $HOME) are replaced. The application's own calls are
// not scope-limited.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the target with the system's default handler, without waiting.
  [[nodiscard]] virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

// Runs "xdg-open <target>" with the target as its own argument.
class XdgOpenLauncher final : public Launcher {
 public:
  [[nodiscard]] std::expected<void, std::string> open(const std::string& target) override;
};

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<Launcher> launcher);
  std::string name() const override { return "opener"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;

  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);
  [[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& path);
  // Shows the folder that holds the item.
  [[nodiscard]] std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

  // Whether the scopes admit the URL or the path.
  bool url_admitted(const ResolvedAccess& access, const std::string& url) const;
  bool path_admitted(const ResolvedAccess& access, const std::filesystem::path& path) const;

 private:
  std::string expand(std::string pattern) const;

  std::shared_ptr<Launcher> launcher_;
  std::filesystem::path app_data_dir_, resource_dir_, home_dir_;
  CommandTable commands_;
};

std::shared_ptr<OpenerPlugin> make_opener_plugin(std::shared_ptr<Launcher> launcher = nullptr);

}  // namespace platform::desktop::plugins
