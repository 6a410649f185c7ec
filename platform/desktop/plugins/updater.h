#pragma once
// The updater plugin ("updater"): the shell that the application's updater
// fills. Its settings are the "updater" entry of the configuration record
// ({"endpoints": [...], "pubkey": "..."}). "check" asks the service and
// registers the update record it finds in the calling webview's resource
// table under a 32-bit handle; the application's own commands then look the
// record up by that handle and install through the service.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
};

struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  nlohmann::json raw_json;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // nullopt: no update.
  [[nodiscard]] virtual std::expected<std::optional<UpdateRecord>, std::string> check(const UpdaterConfig& config) = 0;
  // Replaces the installed application with the verified archive.
  [[nodiscard]] virtual std::expected<void, std::string> install(const UpdateRecord& record, std::span<const std::uint8_t> archive) = 0;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(std::shared_ptr<UpdaterService> service);
  std::string name() const override { return "updater"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;

  const UpdaterConfig& config() const { return config_; }
  // A copy of the record registered under rid in the webview's table.
  [[nodiscard]] std::expected<UpdateRecord, std::string> record(const Webview& webview, std::uint32_t rid) const;
  [[nodiscard]] std::expected<void, std::string> install(const UpdateRecord& record, std::span<const std::uint8_t> archive);
  // The folder the running executable is installed in.
  static std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

 private:
  std::shared_ptr<UpdaterService> service_;
  UpdaterConfig config_;
  CommandTable commands_;
};

std::shared_ptr<UpdaterPlugin> make_updater_plugin(std::shared_ptr<UpdaterService> service);

}  // namespace platform::desktop::plugins
