#pragma once
// When Blender reported an install but the extension is not on disk: list
// Blender's extension repositories, pick a usable local one (or have Blender
// add the stock one), install again and verify, all within one 150 s budget;
// and the structured crash report that describes a failed or doubtful install.
//
//   auto report = co_await installer::recover_missing_install(args);
//   if (auto* target = std::get_if<InstallTarget>(&report.result)) remember(*target);
//
// One recovery runs inside one attempt; its Blender steps run one after another.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "src/core/blender/installer_targets.h"
#include "src/core/blender/installer_text.h"

namespace app_lib::core::blender::installer {

class StagedArchive;

inline constexpr std::chrono::seconds kRecoveryBudget{150};
inline constexpr std::chrono::seconds kSettlePause{3};

struct RepoEntry {
  std::string module;
  std::string name;
  std::filesystem::path directory;
  bool remote = false;
  bool system = false;
  bool operator==(const RepoEntry&) const = default;
};
std::vector<RepoEntry> parse_repo_list(std::string_view output);

struct RepoChoice {
  std::string module;
  std::filesystem::path directory;
  std::string label;  // "user_default" or "other_local"
};
std::optional<RepoChoice> choose_install_repo(const std::vector<RepoEntry>& entries);

struct RecoveryFailure {
  enum class Kind { repo_list_failed, repo_add_failed, retry_install_failed, still_missing, budget_exhausted };
  Kind kind = Kind::budget_exhausted;
  std::string detail;
  std::string text() const;
};

struct RecoveryReport {
  std::string stage = "repo_list";
  std::string choice = "none";
  CliSignature signature = CliSignature::other;
  ChildStatus child_status = ChildStatus::absent;
  std::vector<std::string> repo_modules;
  std::optional<bool> default_repo_disabled_or_removed;
  std::optional<bool> directory_fallback;
  std::optional<platform::async::Duration> step_duration;
  std::optional<std::string> chosen_module;
  std::optional<std::filesystem::path> chosen_directory;
  std::variant<InstallTarget, RecoveryFailure> result = RecoveryFailure{};
  // Set when the retried step said the archive could not be opened.
  bool archive_unreadable = false;
};

struct RecoveryArgs {
  std::filesystem::path executable;    // sanitised
  std::filesystem::path archive_path;  // sanitised staged archive
  const StagedArchive* staged = nullptr;
  std::string shipped_version;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_version;
  std::optional<std::filesystem::path> extensions_root;
};
boost::asio::awaitable<RecoveryReport> recover_missing_install(RecoveryArgs args);

// --- Install telemetry ---------------------------------------------------------

struct DirectoryProbe {
  bool temp_present = false;
  bool relocated_present = false;
  std::optional<bool> writable;  // none: the folder is not a directory
};
DirectoryProbe probe_repo_directory(const std::filesystem::path& folder);

struct InstallTelemetryContext {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_version;
  std::string install_stage = "install_file";
  std::string repo_choice = "none";
  CliSignature signature = CliSignature::other;
  ChildStatus child_status = ChildStatus::absent;
  std::uint8_t attempt = 1;
  std::string install_source;
  std::optional<bool> default_repo_disabled_or_removed;
  std::vector<std::string> repo_modules;
  std::optional<bool> dir_matches_default;
  std::optional<bool> dir_fallback;
  std::optional<platform::async::Duration> step_duration;
  std::optional<RecoveryFailure> recovery_failure;
  std::string output;
  std::optional<std::string> line_repo;
  std::optional<DirectoryProbe> directory_probe;
};
enum class TelemetryLevel { warning, error };
void capture_install_telemetry(TelemetryLevel level, std::string_view code, const InstallTelemetryContext& context);

}  // namespace app_lib::core::blender::installer
