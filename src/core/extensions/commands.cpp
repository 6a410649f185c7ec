/*
 * Answers the page's request for the active extensions and runs a manual reinstall. The list is
 * copied from shared state and reshaped entry by entry; the entry with the Rarur package name gets
 * through only if its files on disk match a manifest built from the shipped archive during that
 * same call. A shared flag remembers a failed proof, so later calls drop the entry without
 * repeating the work. The reinstall runs on the blocking pool and settles the invocation later
 * through its resolver.
 */
#include "src/core/extensions/commands.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/async/runtime.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/setup/web_extensions.h"
#include "src/core/utf8.h"

namespace app_lib::core::extensions::commands {

namespace fs = std::filesystem;
namespace web_extensions = setup::web_extensions;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "app_lib::core::extensions::commands";

// The coding-agent folder's url when it is still exactly the shipped one.
std::optional<std::string> proven_agent_url(const std::optional<fs::path>& resource_dir, const fs::path& extensions,
                                            const integrity::TrustAnchor& anchor) {
  const fs::path installed = extensions / "@quorrel" / "rarur-agent";
  // Shared exit for every failed step: it clears the flag, so following list requests skip the
  // entry before any file is read, then logs and reports the reason. The empty result makes the
  // caller leave the entry out.
  auto withhold = [&](const integrity::IntegrityError& e, integrity::MarkerState m) -> std::optional<std::string> {
    integrity::rarur_url_allowed().store(false);
    log::warn(kTarget,
              "Rarur extension URL withheld after pre-return verification; reason={} expected_entries={} "
              "observed_entries={}",
              integrity::as_str(e.reason), e.expected_entry_count, e.observed_entry_count);
    integrity::capture_event(integrity::IntegrityFailure::verify_before_return, e, integrity::IntegrityAction::withhold,
                             false, m, integrity::RepairOutcome::not_attempted);
    return std::nullopt;
  };
  auto folder = web_extensions::pre_install_path(resource_dir);
  if (!folder) return withhold(folder.error(), integrity::MarkerState::not_checked);
  auto archive = integrity::trusted_rarur_archive(*folder, anchor);
  if (!archive) return withhold(archive.error(), integrity::MarkerState::not_checked);
  // The marker state decides nothing here. It is read before the manifest is built so that
  // failures in the two later steps can include it in their report.
  const auto m = integrity::marker_state(installed, archive->fingerprint);
  auto manifest = integrity::build_trusted_manifest(archive->bytes);
  if (!manifest) return withhold(manifest.error(), m);
  auto verified = integrity::verify_managed_extension_tree(extensions, installed, *manifest);
  if (!verified) return withhold(verified.error(), m);
  log::info(kTarget,
            "Rarur extension verified before URL return; proof=exact_manifest expected_entries={} observed_entries={}",
            verified->expected, verified->observed);
  // The path comes from the manifest's main entry, not from the url stored in the list.
  return utf8::path_text(installed / manifest->main);
}

// A missing key becomes null, so each answered entry has the same six keys.
json member_or_null(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() ? *it : json(nullptr);
}

}  // namespace

json active_extensions_answer(const std::optional<fs::path>& resource_dir, const fs::path& extensions,
                              const integrity::TrustAnchor& anchor) {
  std::vector<json> list;
  {
    auto& active = integrity::active_extensions();
    // The lock covers only the copy. The proof below reads files and must not hold up writers of
    // the list.
    std::shared_lock lock(active.mu);
    if (!active.list) return json::array();
    list = *active.list;
  }
  json out = json::array();
  for (auto& entry : list) {
    // Has to come before value(), which throws on anything but an object.
    if (!entry.is_object()) continue;
    if (entry.value("name", json()) == integrity::kRarurPackageName) {
      if (!integrity::rarur_url_allowed().load()) continue;
      auto url = proven_agent_url(resource_dir, extensions, anchor);
      if (!url) continue;
      // Changes the local copy only; the shared list keeps its own url.
      entry["url"] = *url;
    }
    json active = member_or_null(entry, "active");
    // The fallback applies only when "active" is missing or null. An entry with "active" false and
    // "_active" true is answered as false.
    if (active.is_null()) active = member_or_null(entry, "_active");
    out.push_back(json{{"active", active},
                       {"description", member_or_null(entry, "description")},
                       {"name", member_or_null(entry, "name")},
                       {"productName", member_or_null(entry, "productName")},
                       {"url", member_or_null(entry, "url")},
                       {"version", member_or_null(entry, "version")}});
  }
  return out;
}

platform::desktop::CommandResult get_active_extensions_command(platform::desktop::Invoke& inv) {
  return active_extensions_answer(web_extensions::resource_dir_of(inv.app()),
                                  app::commands::get_vesk_data_folder_path() / "extensions");
}

void install_extensions_command(platform::desktop::Invoke inv) {
  // The lambda captures nothing and takes the invocation as a parameter, which moves it into the
  // coroutine's frame. A capture would be gone once this function returns, while the coroutine may
  // still be suspended.
  auto body = [](platform::desktop::Invoke inv) -> boost::asio::awaitable<void> {
    auto job = [app = inv.app()] { return web_extensions::install_extensions(app, /*clean=*/true); };
    auto handle = async_runtime().spawn_blocking(std::move(job));
    // The result has two layers: the outer error means the worker itself failed, the inner one is
    // the outcome of the installation. The outer must be tested before the inner is read.
    auto joined = co_await handle.join();
    auto report = [](const std::string& text) {
      logging::sentry_init::capture_handled_error("desktop_extension_install", "manual_reinstall_failed", text);
    };
    // A failed run answers its text: the page must not take a withheld or
    // half-installed set for a successful reinstall.
    if (!joined) {
      const std::string text = joined.error().text();
      log::error(kTarget, "Manual extension reinstall worker failed: {}", text);
      report(text);
      inv.resolver.reject(text);
    } else if (!*joined && joined->error().is_integrity()) {
      // Integrity failures are tested ahead of the general case so that they log as a warning and
      // skip the error report made by the other two failure branches. The page still gets a
      // rejection.
      log::warn(kTarget, "Manual extension reinstall withheld Rarur: {}", joined->error().text());
      inv.resolver.reject(joined->error().text());
    } else if (!*joined) {
      log::error(kTarget, "Failed to install extensions: {}", joined->error().text());
      report(joined->error().text());
      inv.resolver.reject(joined->error().text());
    } else {
      inv.resolver.resolve(nullptr);
    }
  };
  // Returns without waiting for the installation; the page gets its answer when one of the
  // branches above settles the resolver.
  async_runtime().spawn(body(std::move(inv)));
}

}  // namespace app_lib::core::extensions::commands
