#pragma once
// What the updater keeps for diagnosing installs: the last install attempt in
// "updater-diagnostics.json" in the data folder (written by the web
// interface's attempt and stage reports, read back after a restart), the
// privacy-preserving snapshot of where the running executable lies, a machine
// snapshot with a one-word guess for crash reports, and the small facts of
// this launch (where it was started from).
//
//   auto store = diagnostics::read_store();           // never fails
//   store.last_attempt->stage = "installing";
//   if (auto w = diagnostics::write_store(store); !w) return w.error();
//
// The file is replaced through a synced sibling and a rename, and every
// read-change-write of it runs under store_mutex(), so two reports that
// overlap cannot lose each other's changes.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::updater::diagnostics {

// --- Records --------------------------------------------------------------------------------

struct UpdateUrlSnapshot {
  std::optional<std::string> host;
  std::optional<std::string> path_tail;
  std::optional<std::string> artifact_kind;
};

struct PathSnapshot {
  std::string kind;
  std::optional<std::string> basename;
  std::optional<std::string> hash12;
  std::optional<std::string> redacted;
};

struct BlenderAttemptSnapshot {
  std::vector<std::string> installed;
  std::vector<std::string> running;
  std::optional<bool> connected;
  std::uint64_t installed_count = 0;
  std::uint64_t running_count = 0;
  bool has_unsupported_installed = false;
  bool has_multiple_installed_versions = false;
};

struct PendingUpdateAttempt {
  std::string attempt_id;
  std::string target_version;
  std::string current_version;
  bool force_update = false;
  std::string started_at;
  std::string stage;
  std::string stage_updated_at;
  std::optional<UpdateUrlSnapshot> update_url;
  PathSnapshot exe_at_attempt;
  std::optional<BlenderAttemptSnapshot> blender;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::string> failure_kind;
  std::optional<std::string> failure_hash12;
  std::optional<std::string> mismatch_reported_at;
  std::optional<std::string> mismatch_reported_current_version;
  std::uint32_t launch_checks = 0;
};

struct DiagnosticStore {
  std::optional<PendingUpdateAttempt> last_attempt;
};

nlohmann::ordered_json to_json(const PathSnapshot& snapshot);
nlohmann::ordered_json to_json(const PendingUpdateAttempt& attempt);
// The file form: two-space indent, keys in record order, absent values as
// null, no newline after the closing brace.
std::string store_text(const DiagnosticStore& store);
// A store without an attempt for anything this reader does not accept.
DiagnosticStore parse_store(std::string_view text);

// --- The file -------------------------------------------------------------------------------

inline constexpr std::string_view kStoreFileName = "updater-diagnostics.json";

std::filesystem::path store_path();
DiagnosticStore read_store();
[[nodiscard]] std::expected<void, std::string> write_store(const DiagnosticStore& store);
// Held across each read-change-write of the file.
std::mutex& store_mutex();

// RFC 3339 UTC with "+00:00" and the shortest exact fraction (none, 3, 6 or 9 digits).
std::string timestamp_text(std::chrono::system_clock::time_point t);
std::string now_string();

// --- Where the executable lies ---------------------------------------------------------------

// The running executable's path; nothing when the system cannot tell.
std::optional<std::filesystem::path> current_exe_path();
PathSnapshot path_snapshot(const std::optional<std::filesystem::path>& path);
PathSnapshot current_exe_snapshot();
std::string_view macos_bundle_location(std::string_view path);

// --- Versions and the machine snapshot -------------------------------------------------------

std::array<std::uint32_t, 4> parse_version_parts(std::string_view text);
// The update check's version precedence: a pre-release ranks below its release.
bool version_less_than(std::string_view a, std::string_view b);
std::vector<std::string> dedupe_versions(const std::vector<std::string>& versions);

struct MachineSnapshot {
  PathSnapshot exe;
  std::vector<nlohmann::json> registry_candidates;  // always empty here
  std::vector<nlohmann::json> installer_events;     // always empty here
  std::string diagnosis_guess;
};
std::string_view diagnose_machine_state(std::string_view current_version, std::string_view target_version);
MachineSnapshot collect_machine_snapshot(std::string_view current_version, std::string_view target_version);

// --- Attempt and stage reports ----------------------------------------------------------------

std::string normalize_stage(std::string_view stage);
// From the lower-cased error text.
std::string_view failure_kind(std::string_view lowered_error);
std::optional<UpdateUrlSnapshot> url_snapshot(const std::optional<std::string>& url);
logging::sentry_init::JsonMap tags_for_attempt(const PendingUpdateAttempt& attempt, const MachineSnapshot& machine);
logging::sentry_init::JsonMap extras_for_attempt(const PendingUpdateAttempt& attempt, const MachineSnapshot& machine);

struct UpdaterStageInput {
  std::string stage;
  std::string target_version;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};

struct UpdaterAttemptInput {
  std::string target_version;
  std::optional<std::string> current_version;
  std::optional<std::string> update_url;
  bool force_update = false;
  std::optional<std::vector<std::string>> blender_installed;
  std::optional<std::vector<std::string>> blender_running;
  std::optional<bool> blender_connected;
};

// `app_version` is the running application's configured version.
[[nodiscard]] std::expected<void, std::string> record_updater_install_stage(const UpdaterStageInput& input,
                                                                            std::string_view app_version);
// The UpdaterDiagnosticResponse object.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> record_updater_install_attempt(
    const UpdaterAttemptInput& input, std::string_view app_version);

platform::desktop::CommandResult record_updater_install_stage_command(platform::desktop::Invoke& inv);
platform::desktop::TextResult record_updater_install_attempt_command(platform::desktop::Invoke& inv);

// --- Launch provenance ---------------------------------------------------------------------

struct ExtensionIntegrityLaunchProvenance {
  std::string_view exe_kind;
  std::string_view exe_name_class;
  std::string_view install_registration;
};

struct LaunchPathRoots {
  std::vector<std::filesystem::path> program_files;
  std::vector<std::filesystem::path> applications;
  std::vector<std::filesystem::path> local_appdata;
  std::vector<std::filesystem::path> user_profile;
  std::vector<std::filesystem::path> temp;
  static LaunchPathRoots from_environment();
};

void push_env_path(std::vector<std::filesystem::path>& list, const char* variable);
ExtensionIntegrityLaunchProvenance compute_launch_provenance(const std::optional<std::filesystem::path>& exe,
                                                             const LaunchPathRoots& roots);
// Computed once per process, on first read.
const ExtensionIntegrityLaunchProvenance& extension_integrity_launch_provenance();

}  // namespace app_lib::core::updater::diagnostics
