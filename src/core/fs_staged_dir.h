#pragma once
// Replacing a whole folder with a new version prepared beside it: the old
// tree is moved aside as a backup, the staged tree moved into place and the
// backup removed; when a step fails the moves are undone.
//
//   auto r = fs_staged_dir::commit_staged_dir_with(staged, destination, backup,
//                                                  /*rollback_on_cleanup_failure=*/false);
//   if (!r) log(r.error().kind, r.error().error);
//   else if (r->warning) log("backup left behind", *r->warning);
//
// Every move is one rename, so other processes see the old tree, briefly no
// tree, or the new tree. Keeping two replacements of one destination apart is
// the callers' concern. All calls block on the file system.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace app_lib::core::fs_staged_dir {

enum class CommitStagedDirErrorKind { InvalidDestination, InspectDestination, PrepareBackup, Publish, BackupCleanup };

std::string_view kind_name(CommitStagedDirErrorKind kind);

struct CommitStagedDirError {
  std::error_code error;                          // of the failing step
  std::optional<std::error_code> rollback_error;  // set when a rollback ran and failed
  CommitStagedDirErrorKind kind;
};

struct CommitStagedDirOk {
  // A failed backup removal the caller chose not to roll back for; what is
  // left of the backup stays on disk.
  std::optional<std::error_code> warning;
};

// The text of InvalidDestination's error.
inline constexpr std::string_view kNotADirectoryText = "destination is not a regular directory";

// The file-system steps of a commit; tests replace them to fail on purpose.
struct StagedDirOps {
  std::expected<void, std::error_code> (*move)(const std::filesystem::path& from, const std::filesystem::path& to);
  std::expected<void, std::error_code> (*remove_tree)(const std::filesystem::path& path);
};
StagedDirOps default_ops();

std::expected<CommitStagedDirOk, CommitStagedDirError> commit_staged_dir_with(const std::filesystem::path& staged,
                                                                              const std::filesystem::path& destination,
                                                                              const std::filesystem::path& backup,
                                                                              bool rollback_on_cleanup_failure,
                                                                              const StagedDirOps& ops = default_ops());

// Moves the destination back to the staged path (when it exists) and the
// backup to the destination; the first error met, if any.
std::expected<void, std::error_code> rollback(const std::filesystem::path& destination,
                                              const std::filesystem::path& staged, const std::filesystem::path& backup,
                                              const StagedDirOps& ops = default_ops());

// Removes the tree without following links inside it; a missing path is success.
std::expected<void, std::error_code> remove_dir_tolerant(const std::filesystem::path& path);

}  // namespace app_lib::core::fs_staged_dir
