#pragma once
// Which Blender to use: the user's override, a Blender that is already
// running, or the newest install in the applications folder; the version a
// Blender executable prints (probed once per executable and process life); and
// Blender's per-user configuration folders.
//
//   auto install = co_await locator::resolve_blender_install(override_path);
//   if (install && locator::is_supported_version(*install)) launch(install->path);
//
// The applications folder is the setting QUORREL_APPLICATIONS_DIR ("/Applications"
// by default), searched for "Blender.app" and "Blender <version>.app" bundles.
// No Linux install folders are searched: a running Blender or the override
// finds a Linux Blender.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/process.h"

namespace app_lib::core::blender::process {
struct RunningBlender;
}

namespace app_lib::core::blender::locator {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::locator";
inline constexpr const char* kApplicationsDirVariable = "QUORREL_APPLICATIONS_DIR";
inline constexpr std::string_view kDefaultApplicationsDir = "/Applications";
inline constexpr std::chrono::seconds kProbeLimit{2};
// A Blender has its caller's limit (kProbeLimit, the diagnosis's own) to print
// its version. The variable, when it holds whole seconds from 1 to 3600, is the
// limit of every version read instead: tests that run a real Blender on a
// heavily loaded machine allow more with it.
inline constexpr const char* kVersionTimeoutVariable = "QUORREL_BLENDER_VERSION_TIMEOUT_SECS";

using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;

struct BlenderInstall {
  std::filesystem::path path;
  std::optional<MajorMinor> version;
  bool operator==(const BlenderInstall&) const = default;
};

struct ParsedBlenderVersion {
  std::string text;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

enum class ProbeFailure { timeout, spawn_error, nonzero_exit, parse_error };
std::string_view probe_failure_text(ProbeFailure failure);

std::optional<MajorMinor> parse_major_minor(std::string_view text);
std::optional<MajorMinor> version_from_dir_name(std::string_view name);
bool is_supported_version(const BlenderInstall& install);
// The version in a probe's standard output, or parse_error.
std::expected<ParsedBlenderVersion, ProbeFailure> parse_version_output(std::string_view output);

std::expected<ParsedBlenderVersion, ProbeFailure> read_blender_version_blocking(const std::filesystem::path& exe,
                                                                                std::chrono::milliseconds limit);
boost::asio::awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> read_blender_version_result(
    std::filesystem::path exe, std::chrono::milliseconds limit);
boost::asio::awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> cached_blender_version_result(
    std::filesystem::path exe);
boost::asio::awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> cached_blender_exe_version(
    std::filesystem::path exe);
boost::asio::awaitable<std::expected<MajorMinor, ProbeFailure>> probe_blender_version_result(std::filesystem::path exe);
// The same cached probe for callers outside a task (the process scan runs on a blocking thread).
std::expected<MajorMinor, ProbeFailure> probe_blender_exe_version(const std::filesystem::path& exe);

std::filesystem::path applications_dir();
std::vector<BlenderInstall> find_all_blenders();
std::optional<BlenderInstall> find_blender();
std::optional<BlenderInstall> install_from_override(const std::optional<std::string>& override_path);

struct AdmittedRunningBlender {
  std::filesystem::path executable;
  std::optional<MajorMinor> version;
  bool via_alias = false;
  bool executable_exists() const;
};

bool is_windows_store_package_path(const std::filesystem::path& path);
bool launchable_path_exists(const std::filesystem::path& path);

// The running Blenders that may be launched, in scan order. A store package
// is skipped with a log line and a breadcrumb; `skipped` then names the first
// one, when no running Blender was admitted.
std::vector<AdmittedRunningBlender> admit_running_candidates(const std::vector<process::RunningBlender>& running,
                                                             std::optional<std::filesystem::path>& skipped);

using VersionProbe = std::function<std::expected<MajorMinor, ProbeFailure>(const std::filesystem::path&)>;
std::optional<BlenderInstall> select_admitted_running_install_with(const std::vector<AdmittedRunningBlender>& admitted,
                                                                   const VersionProbe& probe);

struct InstallResolution {
  std::optional<BlenderInstall> found;
  std::optional<std::filesystem::path> skipped_store_path;
  std::string source;  // "override", "running-process" or "disk"; empty when none was found
};
boost::asio::awaitable<InstallResolution> resolve_blender_install_detailed(std::optional<std::string> override_path);
boost::asio::awaitable<std::optional<BlenderInstall>> resolve_blender_install(std::optional<std::string> override_path);

// $XDG_CONFIG_HOME/blender; none when no configuration home is known.
std::optional<std::filesystem::path> blender_config_root();
std::filesystem::path blender_version_dir(const std::filesystem::path& root, std::uint32_t major, std::uint32_t minor);

}  // namespace app_lib::core::blender::locator
