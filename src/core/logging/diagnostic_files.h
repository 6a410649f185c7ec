#pragma once
// The diagnostic log set of an installation: which files it holds, where they
// lie and the names under which they are reported and stored. Storage uploads,
// installation log snapshots, crash-report log attachments and the log-reading
// commands all take their file list and names from here. Only the two tail
// readers read file contents.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::logging {

enum class DiagnosticFileKind {
  AppLog,            // the application log of this version
  ComponentLog,      // a log written by another component
  RarurRollout,      // a coding-agent rollout file
  CorruptThreadMap,  // a quarantined coding-agent thread map
};

struct DiagnosticFile {
  std::string name;  // reported and stored under this name
  std::filesystem::path path;
  DiagnosticFileKind kind;

  bool operator==(const DiagnosticFile&) const = default;
};

inline constexpr std::string_view kRarurAppServerDir = "rarur-app-server";
inline constexpr std::string_view kStorageLogBucket = "user-logs";

// "app-" + version, or "app" for an empty version.
std::string version_log_stem(std::string_view version);
// The versioned log when it exists, else a legacy "app.log" when that exists,
// else the versioned path.
std::filesystem::path app_log_path(const std::filesystem::path& logs_dir, std::string_view version);
// stem.log, stem.openai-sdk.log, stem.blender-extension.log.
std::vector<std::string> diagnostic_log_object_names(std::string_view stem);
// "user-logs/<e-mail>/<name>" for each name, the e-mail written as it is.
std::vector<std::string> storage_log_object_keys(std::string_view email, const std::vector<std::string>& names);

struct TailRead {
  std::string text;  // invalid UTF-8 replaced by U+FFFD
  bool truncated = false;
};
// The file's last `limit` bytes; absent when the file cannot be read.
std::optional<TailRead> read_tail_with_truncation(const std::filesystem::path& path, std::uint64_t limit);
std::optional<std::string> read_tail(const std::filesystem::path& path, std::uint64_t limit);

// Rows: app log, two component logs (always), the newest rollout file and the
// newest quarantined thread map (each only when found).
std::vector<DiagnosticFile> diagnostic_log_paths(const std::filesystem::path& data_dir, std::string_view version);
// Subfolders (links not followed) by name, greatest first.
std::vector<std::filesystem::path> newest_directories(const std::filesystem::path& dir);
std::optional<std::filesystem::path> newest_quarantined_thread_map_path(const std::filesystem::path& rarur_dir);
// The newest rollout record below the coding-agent folder, by creation time.
std::optional<std::filesystem::path> newest_rollout_path(const std::filesystem::path& rarur_dir);

}  // namespace app_lib::core::logging
