#pragma once
// The service behind the updater plugin on this platform. Its check walks the
// configured endpoints with the update check, picks this client's slot and
// hands the plugin an update record (version, download address, signature,
// request headers, proxy); its install unpacks the verified archive into a
// staging folder in the temporary folder and swaps it for the bundle, moving
// the previous bundle back when the swap fails. When the two lie on different
// volumes the swap fails with the cross-device error, which the caller turns
// into a staging install beside the bundle.
//
//   app.plugin(plugins::make_updater_plugin(std::make_shared<plugin_service::Service>()));
#include <functional>
#include <span>

#include "platform/desktop/plugins/updater.h"
#include "src/core/fs_staged_dir.h"

namespace app_lib::core::updater::plugin_service {

class Service final : public platform::desktop::plugins::UpdaterService {
 public:
  void check(const platform::desktop::plugins::UpdaterConfig& config,
             std::function<void(platform::desktop::plugins::CheckResult)> done) override;
  [[nodiscard]] std::expected<void, platform::desktop::plugins::InstallError> install(
      const platform::desktop::plugins::UpdateRecord& record, std::span<const std::uint8_t> archive) override;
};

// The install itself, for a known bundle folder.
[[nodiscard]] std::expected<void, platform::desktop::plugins::InstallError> install_over_bundle(
    const std::filesystem::path& bundle, std::span<const std::uint8_t> archive, const fs_staged_dir::StagedDirOps& ops);

}  // namespace app_lib::core::updater::plugin_service
