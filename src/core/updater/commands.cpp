/*
 * Answers the web interface's update checks. check_for_app_updates_command reads the page's
 * arguments and spawns a coroutine, which fetches the manifest, lets choose_slot pick the version
 * for this platform, compares it with the running one and resolves the page's call with JSON text
 * or null, or rejects it with a message. is_update_available_command answers directly, without
 * fetching anything. Two objects are shared by the whole process, each behind its own mutex: the
 * download slot, which decides whether old partial files may be swept, and the set of reports
 * already sent.
 */
#include "src/core/updater/commands.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory.h"

#include <boost/asio/this_coro.hpp>

#include <set>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/updater/custom_updater.h"
#include "src/lib/context.h"

namespace app_lib::core::updater::commands {

namespace {

namespace asio = boost::asio;
namespace desktop = platform::desktop;
namespace cu = custom_updater;
namespace sentry_init = core::logging::sentry_init;
using nlohmann::json;

constexpr std::string_view kLog = "app_lib::core::updater::commands";

// The lock is held through the cleanup and not just for the test, so a download cannot claim the
// slot in between and have its partial file swept. Without a folder there is nothing to do.
void sweep_when_idle(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  auto& slot = update_downloads();
  std::lock_guard lock(slot.mu);
  if (!slot.in_flight) resumable_download::cleanup_stale_partials(*dir, nullptr);
}

}  // namespace

// Starts from the top-level values and replaces them one by one with what the slot holds, so an
// early return keeps whatever has been settled so far. Only a missing key sets slot_absent; a
// manifest without a "platforms" object, or a slot that is not an object, falls back to the top
// level. A slot without "version" keeps the top-level version but still supplies its own url and
// signature.
SlotChoice choose_slot(const cu::UpdateInfo& info, const std::string& key) {
  SlotChoice c{cu::top_level_fallback(info), false, info.url, info.signature};
  if (!info.platforms || !info.platforms->is_object()) return c;
  auto slot = info.platforms->find(key);
  if (slot == info.platforms->end()) {
    c.slot_absent = true;
    return c;
  }
  if (!slot->is_object()) return c;
  if (auto u = slot->find("url"); u != slot->end() && u->is_string()) c.url = u->get<std::string>();
  if (auto sig = slot->find("signature"); sig != slot->end() && sig->is_string()) c.signature = sig->get<std::string>();
  auto version = slot->find("version");
  if (version == slot->end()) return c;
  if (!version->is_string()) {
    // The source value is what later tells check_for_app_updates to report the slot, as the
    // version itself looks like a normal top-level one.
    c.version = {info.version, info.force_update, cu::SlotResolution::MalformedSlotVersion};
    return c;
  }
  // The top-level flag is not inherited once the slot names its own version: with top-level 1.4.0
  // forced and a slot holding just "version": "1.3.9", the result is 1.3.9 with an empty flag.
  std::optional<bool> force;
  if (auto f = slot->find("force_update"); f != slot->end() && f->is_boolean()) force = f->get<bool>();
  c.version = {version->get<std::string>(), force, cu::SlotResolution::SlotVersion};
  return c;
}

UpdateDownloads& update_downloads() {
  static auto& slot = *platform::lifetime::keep_until_exit<UpdateDownloads>();
  return slot;
}

// The release manifest names a macOS slot by the kernel's name, not the
// system's marketing name the user agent carries.
std::string slot_key() {
#if defined(__APPLE__)
  const std::string_view system = "darwin";
#else
  const std::string_view system = platform::facts::os_name();
#endif
  return fmt::format("{}-{}", system, platform::facts::arch_name());
}

std::optional<std::filesystem::path> update_partials_dir() {
  auto cache = platform::facts::cache_home();
  // Joining onto an empty path would give a folder relative to the working directory, and the
  // sweep would then run there.
  if (cache.empty()) return std::nullopt;
  return cache / context::kIdentifier / "updater-downloads";
}

// True the first time a kind and key pair is seen, since insert reports whether the text was new.
// The same kind with another key counts separately.
bool should_capture_once(std::string_view kind, std::string_view key) {
  static std::mutex mu;
  static auto& captured = *platform::lifetime::keep_until_exit<std::set<std::string>>();  // guarded by mu
  // Registered once, on the first call. After the callback has emptied the set, each pair yields
  // true once more.
  static const bool forgettable = report_memory::on_forget([] {
    std::lock_guard lock(mu);
    captured.clear();
  });
  (void)forgettable;
  std::lock_guard lock(mu);
  return captured.insert(fmt::format("{}:{}", kind, key)).second;
}

// Logs on each call but sends a report once per slot key. The version passed in is the top-level
// one, because choose_slot puts that in place of the malformed value.
void capture_malformed_slot_version(std::string_view key, std::string_view version) {
  log::warn(kLog, "Slot {} has a malformed 'version' in the update manifest; using top-level fallback", key);
  if (!should_capture_once("manifest_slot_version_malformed", key)) return;
  sentry_init::JsonMap tags{{"slot_key", std::string(key)}, {"manifest_version", std::string(version)}};
  sentry_init::JsonMap extras;
  sentry_init::capture_handled_warning_with_context(
      "updater", "manifest_slot_version_malformed",
      "client slot 'version' present but not a string; fell back to top-level", &tags, &extras);
}

// Parameters are taken by value so that the coroutine owns them while it is suspended. An error
// means that no manifest could be obtained; a missing slot or an up-to-date client is a normal
// null answer.
asio::awaitable<std::expected<desktop::JsonText, std::string>> check_for_app_updates(
    json updater_section, std::string nonce_seed, std::string current_version,
    std::optional<std::filesystem::path> partials_dir) {
  std::vector<std::string> endpoints;
  if (updater_section.is_object()) {
    auto list = updater_section.find("endpoints");
    if (list != updater_section.end() && list->is_array()) {
      for (const auto& e : *list) {
        if (e.is_string()) endpoints.push_back(e.get<std::string>());
      }
    }
  }
  // Entries that are not strings were skipped, so a list made up of those ends here just like a
  // missing one.
  if (endpoints.empty()) {
    co_return std::unexpected(std::string("No updater endpoints configured in the application configuration record"));
  }
  auto executor = co_await asio::this_coro::executor;
  auto updater = cu::CustomUpdater::create(executor);
  if (!updater) co_return std::unexpected(updater.error().message());
  auto op = updater->check_for_updates(std::move(endpoints), std::move(nonce_seed), current_version);
  auto info = co_await std::move(op);
  if (!info) co_return std::unexpected(info.error().message());

  const std::string key = slot_key();
  SlotChoice r = choose_slot(*info, key);
  // Returns before any comparison, so a newer top-level version is not offered to a platform the
  // manifest has no slot for.
  if (r.slot_absent) {
    log::warn(kLog, "Update manifest has no '{}' slot (top-level version {}); staying silent", key, info->version);
    if (should_capture_once("manifest_slot_absent", key)) {
      sentry_init::JsonMap tags{{"slot_key", key}, {"manifest_version", info->version}};
      sentry_init::JsonMap extras;
      sentry_init::capture_handled_warning_with_context(
          "updater", "manifest_slot_absent", "client platform/arch slot missing from latestV2.json", &tags, &extras);
    }
    co_return desktop::JsonText{"null"};
  }
  const auto& v = r.version;
  const std::string_view source = cu::slot_resolution_name(v.source);
  if (cu::CustomUpdater::is_update_available(current_version, v.version)) {
    log::info(kLog, "Update available for {}: current {} -> {} (source={}, force_update={})", key, current_version,
              v.version, source, v.force_update.value_or(false));
    if (v.source == cu::SlotResolution::MalformedSlotVersion) capture_malformed_slot_version(key, v.version);
    // Changes a copy: the version and force flag become the resolved ones, and the rest stays as
    // fetched.
    cu::UpdateInfo answer = *info;
    answer.version = v.version;
    answer.force_update = v.force_update;
    co_return desktop::JsonText{platform::json::text(answer.to_json())};
  }
  log::debug(kLog, "No update for {}: current {} is up to date with {} (source={})", key, current_version, v.version,
             source);
  if (v.source == cu::SlotResolution::MalformedSlotVersion) capture_malformed_slot_version(key, v.version);
  // Reached only when the client is up to date; the branches that offer an update or find no slot
  // return earlier and leave partial files alone.
  sweep_when_idle(partials_dir);
  co_return desktop::JsonText{"null"};
}

namespace {

// Turns each outcome into an answer for the page. Without the catch, an exception would end the
// coroutine with the resolver unused and the page still waiting.
asio::awaitable<void> answer_update_check(desktop::Resolver resolver, json section, std::string nonce,
                                          std::string version) {
  try {
    auto op = check_for_app_updates(std::move(section), std::move(nonce), std::move(version), update_partials_dir());
    auto result = co_await std::move(op);
    if (result) {
      resolver.resolve_text(std::move(*result));
    } else {
      resolver.reject(result.error());
    }
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

}  // namespace

void check_for_app_updates_command(desktop::Invoke inv) {
  auto nonce = desktop::arg<std::string>(inv, "nonceSeed");
  if (!nonce) return inv.resolver.reject(nonce.error());
  auto version = desktop::arg<std::string>(inv, "currentVersion");
  if (!version) return inv.resolver.reject(version.error());
  // A missing section becomes null, which check_for_app_updates treats as having no endpoints, so
  // the page receives that message.
  json section = inv.app().config().plugins.value("updater", json(nullptr));
  // The command returns at once; the coroutine gets its own resolver and arguments because inv is
  // gone by the time it finishes.
  async_runtime().spawn(answer_update_check(inv.resolver, std::move(section), std::move(*nonce), std::move(*version)));
}

// A client that cannot be created gives false here, whereas check_for_app_updates returns it as an
// error. Bad arguments are still errors, reported for the first one that fails.
desktop::CommandResult is_update_available_command(desktop::Invoke& inv) {
  auto current = desktop::arg<std::string>(inv, "currentVersion");
  if (!current) return std::unexpected(json(current.error()));
  auto latest = desktop::arg<std::string>(inv, "latestVersion");
  if (!latest) return std::unexpected(json(latest.error()));
  // Without a client nothing could fetch the newer build, so there is no update to offer.
  if (!cu::CustomUpdater::create(async_runtime().executor())) return false;
  return cu::CustomUpdater::is_update_available(*current, *latest);
}

}  // namespace app_lib::core::updater::commands
