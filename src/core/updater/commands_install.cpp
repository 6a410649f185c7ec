#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/updater/commands.h"
#include "src/core/updater/cross_device_install.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/updater/install_hold.h"

namespace app_lib::core::updater::commands {

namespace {

namespace asio = boost::asio;
namespace desktop = platform::desktop;
namespace plugins = platform::desktop::plugins;
namespace rd = resumable_download;
using nlohmann::json;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The fan-out of one download event to every page that follows it.
void fan_out(const rd::UpdateDownloadEvent& event) {
  auto& slot = update_downloads();
  std::lock_guard lock(slot.mu);
  if (!slot.in_flight) return;
  slot.in_flight->publish(event);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Blocks on the file system: run on the blocking pool.
rd::Outcome install(std::shared_ptr<plugins::UpdaterPlugin> plugin, const plugins::UpdateRecord& record,
                    const std::string& archive) {
  auto exe = diagnostics::current_exe_path();
  std::optional<std::filesystem::path> bundle = exe ? plugins::UpdaterPlugin::bundle_path_for(*exe) : std::nullopt;
  std::expected<void, std::string> result;
  if (bundle && bundle->has_parent_path() && cross_device_install::bundle_is_off_temp_volume(*bundle)) {
    auto staged = cross_device_install::install_beside_bundle(*bundle, bytes_of(archive), "precheck");
    if (!staged) result = std::unexpected(staged.error().text);
  } else {
    auto installed = plugin->install(record, bytes_of(archive));
    if (!installed) {
      if (installed.error().code == std::errc::cross_device_link && bundle) {
        auto staged = cross_device_install::install_beside_bundle(*bundle, bytes_of(archive), "exdev");
        if (!staged) result = std::unexpected(staged.error().text);
      } else {
        result = std::unexpected(installed.error().text);
      }
    }
  }
  if (!result) return std::unexpected(fmt::format("update install failed: {}", result.error()));
  return {};
}

asio::awaitable<void> answer_install(desktop::Resolver resolver, asio::awaitable<rd::Outcome> work, bool attach) {
  try {
    auto outcome = co_await std::move(work);
    if (!outcome) {
      resolver.reject(outcome.error());
    } else {
      resolver.resolve(attach ? json(true) : json(nullptr));
    }
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

asio::awaitable<rd::Outcome> own_or_join(desktop::Webview webview, std::uint32_t rid, rd::EventSink sink) {
  auto& slot = update_downloads();
  std::optional<rd::OutcomeReceiver> joined;
  {
    std::lock_guard lock(slot.mu);
    if (slot.in_flight) {
      joined = slot.in_flight->attach(webview.label(), std::move(sink));
    } else {
      slot.in_flight.emplace();
      slot.in_flight->listeners.emplace_back(webview.label(), std::move(sink));
    }
  }
  if (joined) {
    auto outcome = co_await rd::wait_for_outcome(std::move(*joined));
    co_return outcome;
  }
  rd::DownloadOwner owner(slot);
  auto work = download_and_install(webview, rid);
  rd::Outcome result = co_await std::move(work);
  owner.release(result);
  co_return result;
}

asio::awaitable<rd::Outcome> join_only(rd::OutcomeReceiver receiver) {
  auto outcome = co_await rd::wait_for_outcome(std::move(receiver));
  co_return outcome;
}

}  // namespace

rd::EventSink channel_sink(desktop::Channel channel) {
  return [channel = std::move(channel)](const rd::UpdateDownloadEvent& event) {
    (void)channel.send(desktop::JsonText{event.to_wire()});
  };
}

asio::awaitable<rd::Outcome> download_and_install(desktop::Webview webview, std::uint32_t rid) {
  auto app = webview.app();
  auto plugin = app.plugin_as<plugins::UpdaterPlugin>("updater");
  if (!plugin)
    co_return std::unexpected(std::string("update handle unavailable: the updater plugin is not registered"));
  auto record = plugin->record(webview, rid);
  if (!record) co_return std::unexpected(fmt::format("update handle unavailable: {}", record.error()));

  std::string pubkey;
  const json section = app.config().plugins.value("updater", json(nullptr));
  if (section.is_object()) {
    if (auto k = section.find("pubkey"); k != section.end() && k->is_string()) pubkey = trimmed(k->get<std::string>());
  }
  if (pubkey.empty()) {
    logging::sentry_init::capture_handled_error("updater", "resumable_download_pubkey_missing",
                                                "plugins.updater.pubkey missing from the app config");
    co_return std::unexpected(std::string("update signature key missing from the app config"));
  }

  auto partials = update_partials_dir();
  if (!partials) co_return std::unexpected(std::string("app cache dir unavailable: the cache folder is not known"));

  rd::UpdateRequest request{.headers = record->headers,
                            .version = record->version,
                            .url = record->download_url,
                            .signature = record->signature,
                            .proxy = record->proxy};
  auto download =
      rd::download_verified_update(std::move(request), std::move(pubkey), *partials, rd::default_policy(), &fan_out);
  auto archive = co_await std::move(download);
  if (!archive) co_return std::unexpected(archive.error());

  auto hold = install_hold::wait_for_install_window();
  co_await std::move(hold);

  auto work = async_runtime().spawn_blocking(
      [plugin, record = std::move(*record), bytes = std::move(*archive)] { return install(plugin, record, bytes); });
  auto joined = co_await work.join();
  if (!joined) co_return std::unexpected(std::string("update install failed: the install step stopped unexpectedly"));
  co_return std::move(*joined);
}

void download_and_install_app_update_command(desktop::Invoke inv) {
  auto rid = desktop::arg<std::uint32_t>(inv, "rid");
  if (!rid) return inv.resolver.reject(rid.error());
  auto channel = desktop::channel_arg(inv, "onEvent");
  if (!channel) return inv.resolver.reject(channel.error());
  auto sink = channel_sink(std::move(*channel));
  async_runtime().spawn(
      answer_install(inv.resolver, own_or_join(inv.webview, *rid, std::move(sink)), /*attach=*/false));
}

void attach_app_update_download_command(desktop::Invoke inv) {
  auto channel = desktop::channel_arg(inv, "onEvent");
  if (!channel) return inv.resolver.reject(channel.error());
  auto sink = channel_sink(std::move(*channel));
  std::optional<rd::OutcomeReceiver> joined;
  {
    auto& slot = update_downloads();
    std::lock_guard lock(slot.mu);
    if (slot.in_flight) joined = slot.in_flight->attach(inv.webview.label(), std::move(sink));
  }
  if (!joined) return inv.resolver.resolve(json(false));
  async_runtime().spawn(answer_install(inv.resolver, join_only(std::move(*joined)), /*attach=*/true));
}

}  // namespace app_lib::core::updater::commands
