/*
 * Swaps a prepared folder into place through the two operations in StagedDirOps, after an lstat of
 * the destination decides between a first install and a replacement. A replacement moves the
 * destination to the backup, the staged tree to the destination, and then removes the backup. Once
 * the old tree has been moved aside, a failed publish goes through rollback, as does a failed
 * cleanup if the caller asked for it. The reported error stays that of the failing step, with a
 * rollback's own error beside it.
 */
#include "src/core/fs_staged_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/fs_atomic.h"

namespace app_lib::core::fs_staged_dir {

namespace fs = std::filesystem;

namespace {

using Kind = CommitStagedDirErrorKind;

// The entry's own type, a missing entry, or the query's error.
struct Inspection {
  // When this is set, type stays none and missing() is false, so callers test the error first.
  std::error_code error;
  fs::file_type type = fs::file_type::none;
  bool missing() const { return type == fs::file_type::not_found; }
};

// lstat itself: a path below a regular file is an error here (ENOTDIR), not
// a missing entry as std::filesystem would report it.
Inspection inspect(const fs::path& p) {
  Inspection out;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out.type = fs::file_type::not_found;
    } else {
      out.error = std::error_code(errno, std::generic_category());
    }
    return out;
  }
  // Anything that is neither a folder nor a link, a socket for instance, counts as regular,
  // because callers just need to tell a real folder from the rest.
  out.type = S_ISDIR(st.st_mode) ? fs::file_type::directory : fs::file_type::regular;
  if (S_ISLNK(st.st_mode)) out.type = fs::file_type::symlink;
  return out;
}

std::error_code invalid_destination_error() {
  // The category carries the fixed text; the code is that of invalid input.
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "fs_staged_dir"; }
    std::string message(int) const override { return std::string(kNotADirectoryText); }
    // Lets the code compare equal to std::errc::invalid_argument although it belongs to a category
    // of its own.
    bool equivalent(int, const std::error_condition& cond) const noexcept override {
      return cond == std::errc::invalid_argument;
    }
  };
  // An error_code holds a pointer to its category, and categories compare by address, so all calls
  // share one lasting object.
  static auto& category = *platform::lifetime::keep_until_exit<const Category>();
  return std::error_code(EINVAL, category);
}

}  // namespace

std::string_view kind_name(CommitStagedDirErrorKind kind) {
  switch (kind) {
    case Kind::InvalidDestination: return "InvalidDestination";
    case Kind::InspectDestination: return "InspectDestination";
    case Kind::PrepareBackup: return "PrepareBackup";
    case Kind::Publish: return "Publish";
    case Kind::BackupCleanup: return "BackupCleanup";
  }
  return "";
}

StagedDirOps default_ops() {
  return StagedDirOps{.move = &fs_atomic::atomic_replace, .remove_tree = &remove_dir_tolerant};
}

std::expected<void, std::error_code> remove_dir_tolerant(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

// The destination is cleared first so that its name is free for the backup. After a failed publish
// it is normally missing already; after a failed cleanup it holds the new tree, which returns to
// the staged path. If that first move fails, the backup stays where it is.
std::expected<void, std::error_code> rollback(const fs::path& destination, const fs::path& staged,
                                              const fs::path& backup, const StagedDirOps& ops) {
  Inspection dest = inspect(destination);
  if (dest.error) return std::unexpected(dest.error);
  if (!dest.missing()) {
    if (auto moved = ops.move(destination, staged); !moved) return moved;
  }
  return ops.move(backup, destination);
}

std::expected<CommitStagedDirOk, CommitStagedDirError> commit_staged_dir_with(const fs::path& staged,
                                                                              const fs::path& destination,
                                                                              const fs::path& backup,
                                                                              bool rollback_on_cleanup_failure,
                                                                              const StagedDirOps& ops) {
  auto fail = [](std::error_code error, Kind kind, std::optional<std::error_code> rollback_error = std::nullopt) {
    return std::unexpected(CommitStagedDirError{.error = error, .rollback_error = rollback_error, .kind = kind});
  };
  auto rollback_error_of = [&]() -> std::optional<std::error_code> {
    auto r = rollback(destination, staged, backup, ops);
    if (!r) return r.error();
    return std::nullopt;
  };

  Inspection dest = inspect(destination);
  if (dest.error) return fail(dest.error, Kind::InspectDestination);
  const bool first_install = dest.missing();
  if (!first_install) {
    // Refused before any move, so a file or a link at the destination is left untouched.
    if (dest.type != fs::file_type::directory) return fail(invalid_destination_error(), Kind::InvalidDestination);
    // Nothing has moved yet if this fails, so there is nothing to roll back. With the default
    // operations a non-empty folder at the backup path is such a failure.
    if (auto moved = ops.move(destination, backup); !moved) return fail(moved.error(), Kind::PrepareBackup);
  }

  if (auto published = ops.move(staged, destination); !published) {
    // A first install made no backup, so there is no old tree to bring back.
    return fail(published.error(), Kind::Publish, first_install ? std::nullopt : rollback_error_of());
  }
  if (first_install) return CommitStagedDirOk{};

  auto removed = ops.remove_tree(backup);
  if (removed) return CommitStagedDirOk{};
  // The new tree is already in place, so the commit counts as done and carries the removal's error
  // as a warning.
  if (!rollback_on_cleanup_failure) return CommitStagedDirOk{.warning = removed.error()};
  return fail(removed.error(), Kind::BackupCleanup, rollback_error_of());
}

}  // namespace app_lib::core::fs_staged_dir
