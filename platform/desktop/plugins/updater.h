#pragma once
// The updater plugin ("updater"): the shell that the application's updater
// fills. Its settings are the "updater" entry of the configuration record
// ({"endpoints": [...], "pubkey": "..."}). "check" asks the service and
// registers the update record it finds in the calling webview's resource
// table under a 32-bit handle; the application's own commands then look the
// record up by that handle and install through the service.
//
// The bundle is the installed folder an update replaces: QUORREL_BUNDLE_DIR,
// else the executable's folder when it carries the ".quorrel-bundle" marker
// (packaged installs). A build tree has no bundle and is never replaced.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
  // Sent with every download request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> proxy;
};

// An install failure: the cause's error code (std::errc::cross_device_link
// when files cannot move across volumes) and its text.
struct InstallError {
  std::error_code code;
  std::string text;
};

using CheckResult = std::expected<std::optional<UpdateRecord>, std::string>;

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Answers through `done`, on any thread (nullopt: no update).
  virtual void check(const UpdaterConfig& config, std::function<void(CheckResult)> done) = 0;
  // Replaces the installed application with the verified archive; blocks.
  [[nodiscard]] virtual std::expected<void, InstallError> install(const UpdateRecord& record,
                                                                  std::span<const std::uint8_t> archive) = 0;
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
  [[nodiscard]] std::expected<void, InstallError> install(const UpdateRecord& record,
                                                          std::span<const std::uint8_t> archive);
  // The bundle the running executable belongs to; nothing when it has none.
  static std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

 private:
  std::shared_ptr<UpdaterService> service_;
  UpdaterConfig config_;
  CommandTable commands_;
};

inline constexpr std::string_view kBundleMarker = ".quorrel-bundle";
inline constexpr std::string_view kNoBundleText = "this installation cannot replace itself (no application bundle)";

std::shared_ptr<UpdaterPlugin> make_updater_plugin(std::shared_ptr<UpdaterService> service);

}  // namespace platform::desktop::plugins
