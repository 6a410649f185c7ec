/*
 * Connects the page's "check" command to an optional updater service and keeps what it finds for
 * native code to install. setup fills the settings that each check passes on, and a found update
 * goes into the calling webview's resource table. The page gets a handle to it, which record()
 * turns back into the full record for install(). Without a service, both check and install refuse
 * with the same text.
 */
#include "platform/desktop/plugins/updater.h"

#include <fmt/format.h>

#include "platform/desktop/command_error_internal.h"
#include "platform/facts/facts.h"

namespace platform::desktop::plugins {

namespace {
constexpr const char* kUnavailable = "the updater is not available in this build";
}  // namespace

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<UpdaterService> service) : service_(std::move(service)) {
  commands_.deferred("check", [this](Invoke inv) {
    // Reads the member, not the constructor's parameter, which has been moved from by now.
    if (!service_) return inv.resolver.reject(kUnavailable);
    // The answer may arrive after this handler has returned, so the callback holds its own copies
    // and does not refer to inv.
    auto webview = inv.webview;
    auto resolver = inv.resolver;
    service_->check(config_, [webview, resolver](CheckResult r) mutable {
      // The result has two layers: an error rejects, an empty optional resolves to null (no
      // update), and a record goes on.
      if (!r) return resolver.reject(r.error());
      if (!*r) return resolver.resolve(nlohmann::json(nullptr));
      auto record = std::make_shared<UpdateRecord>(std::move(**r));
      // Registered before the reply is sent, so the handle is valid by the time the page sees it.
      auto rid = webview.resources().add(record);
      resolver.resolve(nlohmann::json{{"rid", rid},
                                      {"currentVersion", record->current_version},
                                      {"version", record->version},
                                      {"date", record->date ? nlohmann::json(*record->date) : nlohmann::json(nullptr)},
                                      {"body", record->body ? nlohmann::json(*record->body) : nlohmann::json(nullptr)},
                                      {"rawJson", record->raw_json}});
    });
  });
  // Refused even when a service is present: a page cannot install by itself, only native code can
  // through install().
  for (const char* c : {"download", "install", "download_and_install"}) {
    commands_.sync(c, [](Invoke&) -> CommandResult { return command_error(kUnavailable); });
  }
}

std::expected<void, std::string> UpdaterPlugin::setup(const AppHandle& app, const nlohmann::json& config) {
  config_.current_version = app.config().version;
  if (config.is_object()) {
    if (auto e = config.find("endpoints"); e != config.end()) {
      if (!e->is_array()) return std::unexpected("updater endpoints must be a list");
      for (const auto& url : *e) {
        if (!url.is_string()) return std::unexpected("updater endpoints must be URLs");
        config_.endpoints.push_back(url.get<std::string>());
      }
    }
    if (auto k = config.find("pubkey"); k != config.end() && k->is_string()) config_.pubkey = k->get<std::string>();
  }
  return {};
}

bool UpdaterPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

std::expected<UpdateRecord, std::string> UpdaterPlugin::record(const Webview& webview, std::uint32_t rid) const {
  auto r = webview.resources().get_as<UpdateRecord>(rid);
  if (!r) return std::unexpected(fmt::format("resource id {} is invalid", rid));
  // A copy, so the caller can keep using it after the resource is gone from the table.
  return *r;
}

std::expected<void, InstallError> UpdaterPlugin::install(const UpdateRecord& record,
                                                         std::span<const std::uint8_t> archive) {
  if (!service_) return std::unexpected(InstallError{std::make_error_code(std::errc::not_supported), kUnavailable});
  return service_->install(record, archive);
}

std::optional<std::filesystem::path> UpdaterPlugin::bundle_path_for(const std::filesystem::path& executable) {
  const std::string configured = facts::env_or("QUORREL_BUNDLE_DIR", "");
  // The variable wins outright; neither the folder nor its marker is checked.
  if (!configured.empty()) return std::filesystem::path(configured);
  if (!executable.has_parent_path()) return std::nullopt;
  std::error_code ec;
  const auto folder = executable.parent_path();
  // The error_code form does not throw, so a folder that cannot be read counts as having no
  // bundle. With the marker beside it, /opt/app/run gives /opt/app.
  if (!std::filesystem::is_regular_file(folder / kBundleMarker, ec)) return std::nullopt;
  return folder;
}

std::shared_ptr<UpdaterPlugin> make_updater_plugin(std::shared_ptr<UpdaterService> service) {
  return std::make_shared<UpdaterPlugin>(std::move(service));
}

}  // namespace platform::desktop::plugins
