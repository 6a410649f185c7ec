// The Blender step of a plugin install: the extension the plugin declares is
// installed from its online repository by Blender's own command line, unless
// Blender already has it. One Blender extension install runs at a time.
#include "src/core/plugins/blender_extension.h"

#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "src/core/blender/extensions.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/installer_cli.h"
#include "src/core/blender/installer_targets.h"
#include "src/core/blender/installer_text.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/process.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::plugins::installer {

namespace {

namespace blender = core::blender;
using boost::asio::awaitable;
using Result = std::expected<void, std::string>;

constexpr std::string_view kTarget = "app_lib::core::blender::installer";
constexpr std::uint32_t kRequiredMajor = 4;
constexpr std::uint32_t kRequiredMinor = 2;

// Reports the failure before handing the message back: the message is moved into the result, so
// the capture has to read it first.
Result fail(std::string message, std::string_view detail) {
  blender::installer::capture_install_failure(message, detail);
  return std::unexpected(std::move(message));
}

}  // namespace

awaitable<Result> install_extension_with(BlenderExtension ext, std::string plugin_id,
                                         blender::locator::BlenderInstall install) {
  // Both identifiers are checked before any Blender process is started, because they are later
  // joined into one command-line argument.
  if (!blender::installer::is_valid_remote_extension_identifier(ext.repo) ||
      !blender::installer::is_valid_remote_extension_identifier(ext.id)) {
    blender::installer::capture_install_error("remote_identifier_invalid", plugin_id);
    co_return std::unexpected(std::string("remote extension repo and id are invalid"));
  }
  // A version that came with the install is trusted as given, and the executable is probed only
  // without one. If the probe fails too, the version stays empty: the minimum check below is
  // passed over and the install goes on.
  std::optional<blender::locator::MajorMinor> version = install.version;
  if (!version) {
    auto probed = co_await blender::locator::cached_blender_exe_version(install.path);
    if (probed) version = blender::locator::MajorMinor{probed->major, probed->minor};
  }
  if (version &&
      (version->first < kRequiredMajor || (version->first == kRequiredMajor && version->second < kRequiredMinor))) {
    co_return fail(fmt::format("Blender {}.{} found but {}.{}+ is required to install the extension; please update "
                               "Blender.",
                               version->first, version->second, kRequiredMajor, kRequiredMinor),
                   plugin_id);
  }
  // The same root and version serve both disk checks, the one here and the one after a failed
  // command, so both look for the extension in the same place.
  const auto config_root = blender::extensions::blender_config_root();
  if (blender::installer::remote_extension_installed(config_root, version, ext.id)) {
    log::info(kTarget, "[blender-installer] remote extension {} already installed; skipping", ext.id);
    co_return Result{};
  }
  std::vector<std::string> args{"--online-mode", "--command", "extension", "install", "-s", "-e"};
  // Blender takes the repository and the extension as one dotted name: "extensions" and "tool"
  // become "extensions.tool".
  args.push_back(ext.repo + "." + ext.id);
  auto run = co_await blender::installer::run_blender_cli(blender::installer::sanitize_path(install.path),
                                                          std::move(args), std::string("install"), kBlenderCliLimit);
  // An error here means the command gave no exit status to judge, as when it runs past its limit.
  // The prefix is ten characters long, so "Extension install timed out" becomes "Remote extension
  // install timed out".
  if (!run) {
    std::string message = run.error();
    if (message.starts_with("Extension ")) message = "Remote extension " + message.substr(10);
    co_return fail(std::move(message), plugin_id);
  }
  // Looked up once the command has returned, whatever its exit code. A lookup that fails is
  // ignored, since it only feeds a warning and must not decide the install.
  if (auto running = co_await blender::process::find_running_blender(); running && !running->empty()) {
    log::warn(kTarget,
              "[blender-installer] a Blender GUI is already running during remote extension install; its "
              "preferences write may be overwritten when it exits");
    std::string versions;
    for (const auto& r : *running) {
      // A process without a known version is left out of the list but still counted: two processes
      // of which one is a known 4.2 give "running=2 versions=4.2".
      if (!r.version) continue;
      if (!versions.empty()) versions += ", ";
      versions += fmt::format("{}.{}", r.version->first, r.version->second);
    }
    blender::installer::capture_install_warning("blender_open_during_remote_install",
                                                fmt::format("running={} versions={}", running->size(), versions));
  }
  // The exit code is absent when a signal ended Blender, so success needs a code that is both
  // present and zero.
  if (run->exit.code && *run->exit.code == 0) {
    log::info(kTarget, "[blender-installer] remote extension {} installed from {}", ext.id, ext.repo);
    co_return Result{};
  }
  // After a nonzero or missing exit code the disk decides: an extension that is there counts as
  // installed, with a warning instead of an error.
  if (blender::installer::remote_extension_installed(config_root, version, ext.id)) {
    log::info(kTarget,
              "[blender-installer] remote extension {} is on disk despite a nonzero install exit; treating as "
              "installed",
              ext.id);
    blender::installer::capture_install_warning("remote_install_exit_nonzero_but_present", ext.id);
    co_return Result{};
  }
  const std::string code = run->exit.code ? std::to_string(*run->exit.code) : std::string("none");
  const std::string detail = blender::installer::user_facing_install_detail(
      blender::installer::install_output_detail(run->stdout_bytes, run->stderr_bytes));
  log::error(kTarget, "[blender-installer] remote extension install failed for {} from {} (exit={})", ext.id, ext.repo,
             code);
  co_return fail(fmt::format("Extension install failed (exit {}): {}", code, detail),
                 fmt::format("{} exit={}", plugin_id, code));
}

BlenderStep default_blender_step(const platform::desktop::AppHandle& app) {
  // The returned function is a coroutine whose `app` lives in the closure and whose arguments are
  // references. The step object and both arguments must therefore stay alive until the awaitable
  // has finished.
  return [app](const BlenderExtension& ext, const std::string& plugin_id) -> awaitable<Result> {
    auto install =
        co_await blender::locator::resolve_blender_install(blender::installer::get_blender_path_from_state(app));
    if (!install) {
      logging::sentry_init::capture_handled_warning("blender_extension_install", "blender_not_detected", plugin_id);
      co_return std::unexpected(std::string("Quorrel could not find Blender in the usual install folders."));
    }
    // Taken only after Blender was found, so a missing Blender never occupies the guard. When the
    // guard is refused, its error becomes the answer and nothing is run.
    auto guard = blender::installer::begin_remote_extension_install();
    if (!guard) co_return std::unexpected(guard.error());
    auto result = co_await install_extension_with(ext, plugin_id, *install);
    // The result is kept aside while the guard moves into the reruns, which run after a failed
    // install as well as a good one. The caller gets its answer only when they are done.
    co_await blender::installer::run_coalesced_setup_reruns(std::move(*guard),
                                                            "running setup request queued during remote install");
    co_return result;
  };
}

}  // namespace app_lib::core::plugins::installer
