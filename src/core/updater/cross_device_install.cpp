#include "src/core/updater/cross_device_install.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/updater/bundle_archive.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/utf8.h"

namespace app_lib::core::updater::cross_device_install {

namespace {

namespace fs = std::filesystem;
namespace sentry_init = logging::sentry_init;

constexpr std::string_view kCrossDeviceLog = "app_lib::core::updater::cross_device_install";

// Refreshes the bundle's modification time so the desktop notices the new
// version; whatever `touch` answers changes nothing.
void touch(const fs::path& bundle) {
  pid_t pid = -1;
  std::string program = "touch";
  std::string path = bundle.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  const platform::facts::EnvBlock env(platform::facts::inherited_environment());
  const platform::facts::SpawnSignals attr;
  if (::posix_spawnp(&pid, "touch", nullptr, attr.get(), argv, env.envp()) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::optional<std::uint64_t> device_number(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

bool bundle_is_off_temp_volume(const fs::path& bundle) {
  if (!bundle.has_parent_path()) return false;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return false;
  auto bundle_dev = device_number(bundle.parent_path());
  auto temp_dev = device_number(temp);
  return bundle_dev && temp_dev && *bundle_dev != *temp_dev;
}

std::string commit_error_text(const fs_staged_dir::CommitStagedDirError& error) {
  std::string text = fmt::format("{}: {}", fs_staged_dir::kind_name(error.kind), error.error.message());
  if (error.rollback_error) text += fmt::format("; restoring the old app failed: {}", error.rollback_error->message());
  return text;
}

std::expected<fs::path, std::error_code> make_staging_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fs::path(pattern);
}

std::expected<void, InstallFailure> install_beside_bundle(const fs::path& bundle, std::span<const std::uint8_t> archive,
                                                          std::string_view trigger,
                                                          const fs_staged_dir::StagedDirOps& ops) {
  const std::string location(diagnostics::macos_bundle_location(utf8::path_text(bundle)));
  const sentry_init::JsonMap tags{{"bundle_location", location}, {"trigger", std::string(trigger)}};
  log::warn(kCrossDeviceLog,
            "updater: app bundle is off the temp volume (bundle_location={}, trigger={}); staging beside it", location,
            trigger);

  std::optional<fs::path> staging;
  auto attempt = [&]() -> std::expected<void, InstallFailure> {
    if (!bundle.has_parent_path() || bundle.parent_path() == bundle) {
      return std::unexpected(
          InstallFailure{std::make_error_code(std::errc::invalid_argument), "app bundle has no parent directory"});
    }
    auto made = make_staging_dir(bundle.parent_path(), ".quorrel-update-");
    if (!made) return std::unexpected(InstallFailure{made.error(), made.error().message()});
    staging = *made;
    const fs::path fresh = *staging / "new.app";
    auto unpacked = bundle_archive::unpack(archive, fresh);
    if (!unpacked) return std::unexpected(InstallFailure{unpacked.error().code, unpacked.error().text});
    auto committed = fs_staged_dir::commit_staged_dir_with(fresh, bundle, *staging / "old.app",
                                                           /*rollback_on_cleanup_failure=*/false, ops);
    if (!committed) {
      const auto& e = committed.error();
      return std::unexpected(
          InstallFailure{e.rollback_error ? std::make_error_code(std::errc::io_error) : e.error, commit_error_text(e)});
    }
    return {};
  };
  auto result = attempt();
  if (result) touch(bundle);
  if (staging) (void)fs_staged_dir::remove_dir_tolerant(*staging);

  if (!result) {
    sentry_init::capture_handled_error_with_context("updater", "install_cross_device_fallback_failed",
                                                    result.error().text, &tags, nullptr);
    return result;
  }
  sentry_init::capture_handled_warning_with_context("updater", "install_cross_device_fallback_succeeded",
                                                    "installed by staging beside the bundle", &tags, nullptr);
  return {};
}

}  // namespace app_lib::core::updater::cross_device_install
