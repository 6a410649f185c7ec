/*
 * Connects the desktop updater plugin to the application's own update check and bundle install. A
 * check is spawned on the runtime, fetches the update information, picks the slot for this system
 * and hands the plugin a record, an empty answer or an error text through its callback. An install
 * finds the running bundle, unpacks the archive into a staging directory and swaps the two. The
 * file-system steps of that swap come from an override behind a mutex, which a test can replace.
 */
#include "src/core/updater/plugin_service.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"
#include "src/core/updater/bundle_archive.h"
#include "src/core/updater/commands.h"
#include "src/core/updater/cross_device_install.h"
#include "src/core/updater/custom_updater.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/updater/install_test_hooks.h"

namespace app_lib::core::updater {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace plugins = platform::desktop::plugins;
namespace cu = custom_updater;

struct OpsOverride {
  std::mutex mu;
  std::optional<fs_staged_dir::StagedDirOps> ops;  // guarded by mu
};

OpsOverride& ops_override() {
  static auto& o = *platform::lifetime::keep_until_exit<OpsOverride>();
  return o;
}

asio::awaitable<plugins::CheckResult> run_check(plugins::UpdaterConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto checker = cu::CustomUpdater::create(executor);
  if (!checker) co_return std::unexpected(checker.error().message());
  // The plugin's check has no page session to name; each check is its own.
  auto op = checker->check_for_updates(config.endpoints, logging::sentry::uuid_v4(), config.current_version);
  auto info = co_await std::move(op);
  if (!info) co_return std::unexpected(info.error().message());
  const auto choice = commands::choose_slot(*info, commands::slot_key());
  // A release without a build for this system counts as no update, not as an error.
  if (choice.slot_absent) co_return std::optional<plugins::UpdateRecord>();
  if (!cu::CustomUpdater::is_update_available(config.current_version, choice.version.version)) {
    co_return std::optional<plugins::UpdateRecord>();
  }
  // Tested only after the version comparison, so a manifest that lacks an address is an error only
  // when it announces an update. With the current version already up to date, the same gap goes
  // unnoticed.
  if (!choice.url || !choice.signature) {
    co_return std::unexpected(
        std::string("the update manifest names no download address or signature for this system"));
  }
  plugins::UpdateRecord record;
  record.current_version = config.current_version;
  record.version = choice.version.version;
  record.date = info->pub_date;
  record.body = info->notes;
  record.download_url = *choice.url;
  record.signature = *choice.signature;
  record.raw_json = nlohmann::json::parse(info->to_json().dump());
  co_return std::optional<plugins::UpdateRecord>(std::move(record));
}

asio::awaitable<void> check_and_answer(plugins::UpdaterConfig config, std::function<void(plugins::CheckResult)> done) {
  plugins::CheckResult result = std::unexpected(std::string("the update check stopped unexpectedly"));
  try {
    auto op = run_check(std::move(config));
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    // The plugin's caller waits for an answer whatever happened here.
    result = std::unexpected(std::string(e.what()));
  }
  // Called outside the try block, so an exception thrown by the callback itself is not caught
  // above and answered a second time.
  done(std::move(result));
}

}  // namespace

namespace install_test_hooks {

// Passing nothing removes the override, and later installs get the default steps again.
void set_plugin_install_ops(std::optional<fs_staged_dir::StagedDirOps> ops) {
  auto& o = ops_override();
  std::lock_guard lock(o.mu);
  o.ops = ops;
}

fs_staged_dir::StagedDirOps plugin_install_ops() {
  auto& o = ops_override();
  std::lock_guard lock(o.mu);
  // Returned by value: the caller works with its own copy after the lock is released, and a later
  // override does not change an install already under way.
  return o.ops.value_or(fs_staged_dir::default_ops());
}

}  // namespace install_test_hooks

namespace plugin_service {

void Service::check(const plugins::UpdaterConfig& config, std::function<void(plugins::CheckResult)> done) {
  // Returns before the check has run. The coroutine takes config by value, so it does not depend
  // on the caller's reference staying alive; done is called later from the runtime.
  async_runtime().spawn(check_and_answer(config, std::move(done)));
}

// Takes the steps as a parameter, so the swap can be exercised with failing moves. Each failure
// comes back as an error code with a text for the plugin to show.
std::expected<void, plugins::InstallError> install_over_bundle(const fs::path& bundle,
                                                               std::span<const std::uint8_t> archive,
                                                               const fs_staged_dir::StagedDirOps& ops) {
  std::error_code ec;
  // The error_code overload reports a missing temporary directory as a value instead of throwing.
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(plugins::InstallError{ec, ec.message()});
  auto staging = cross_device_install::make_staging_dir(temp, ".quorrel-update-");
  if (!staging) return std::unexpected(plugins::InstallError{staging.error(), staging.error().message()});

  auto attempt = [&]() -> std::expected<void, plugins::InstallError> {
    // Unpacking goes to a fresh path and comes before the commit, so a damaged archive ends the
    // attempt before the commit has touched the installed bundle.
    const fs::path fresh = *staging / "new.app";
    auto unpacked = bundle_archive::unpack(archive, fresh);
    if (!unpacked) return std::unexpected(plugins::InstallError{unpacked.error().code, unpacked.error().text});
    auto committed = fs_staged_dir::commit_staged_dir_with(fresh, bundle, *staging / "old.app",
                                                           /*rollback_on_cleanup_failure=*/false, ops);
    if (!committed) {
      const auto& e = committed.error();
      // The original error code is passed on unless the rollback failed as well. A move refused
      // with permission denied and then rolled back reports permission denied; if the rollback
      // fails too, the code becomes io_error. The text is built from the whole commit error in
      // both cases.
      return std::unexpected(
          plugins::InstallError{e.rollback_error ? std::make_error_code(std::errc::io_error) : e.error,
                                cross_device_install::commit_error_text(e)});
    }
    return {};
  };
  auto result = attempt();
  (void)fs_staged_dir::remove_dir_tolerant(*staging);
  return result;
}

// The update record is not consulted; the archive bytes alone determine what is installed.
std::expected<void, plugins::InstallError> Service::install(const plugins::UpdateRecord&,
                                                            std::span<const std::uint8_t> archive) {
  auto exe = diagnostics::current_exe_path();
  // An unknown executable path and an executable outside a bundle both end up as an empty
  // optional, so the caller gets the same not_supported error for either.
  auto bundle = exe ? plugins::UpdaterPlugin::bundle_path_for(*exe) : std::nullopt;
  if (!bundle) {
    return std::unexpected(
        plugins::InstallError{std::make_error_code(std::errc::not_supported), std::string(plugins::kNoBundleText)});
  }
  // The steps are read once per install, so a test has to set its override before the install
  // starts.
  return install_over_bundle(*bundle, archive, install_test_hooks::plugin_install_ops());
}

}  // namespace plugin_service

}  // namespace app_lib::core::updater
