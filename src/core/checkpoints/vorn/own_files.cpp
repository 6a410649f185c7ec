#include "src/core/checkpoints/vorn/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/log.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A free name in `folder` for what is set aside from `path`: <name>.damaged,
// then <name>.damaged-2 and on, so that an earlier one is kept.
fs::path aside_name(const fs::path& path, const fs::path& folder) {
  const fs::path base = folder / path.filename();
  fs::path kept = base;
  kept += ".damaged";
  struct stat st {};
  for (int n = 2; ::lstat(kept.c_str(), &st) == 0 && n < 1000; ++n) {
    kept = base;
    kept += fmt::format(".damaged-{}", n);
  }
  return kept;
}
fs::path aside_name(const fs::path& path) { return aside_name(path, path.parent_path()); }

// What was made again of the scratch folder in this process, until a verify
// tells it: the folder is every project's, so the first verify does.
std::mutex g_scratch_told_mu;
std::vector<std::string>& scratch_told() {
  static auto* told = new std::vector<std::string>();
  return *told;
}

}  // namespace

std::optional<std::string> mend_store_lock(const fs::path& dot) {
  const fs::path lock = dot / "lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return std::nullopt;
  std::string why;
  if (!S_ISREG(st.st_mode)) {
    why = fmt::format("it is {}", kind_of(st.st_mode));
  } else {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    why = errno_text(errno);
  }
  // The lock holds no data: one no process can open is held by none.
  const fs::path kept = aside_name(lock);
  if (::rename(lock.c_str(), kept.c_str()) != 0) {
    log::warn(kEngineLogTarget, "[checkpoints] the store's lock file {} cannot be used ({}) nor set aside: {}",
              lock.string(), why, errno_text(errno));
    return std::nullopt;
  }
  std::string told =
      fmt::format("The store's lock file {} could not be used ({}); it was set aside as {} and the store made it again",
                  lock.string(), why, kept.string());
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  // <project>/repo/.vorn
  keep_told(dot.parent_path().parent_path(), told);
  return told;
}

std::optional<std::string> unusable_scratch_dir(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("it is {}", kind_of(st.st_mode));
  if (st.st_uid != ::geteuid()) return fmt::format("it is owned by another account (uid {})", st.st_uid);
  if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return fmt::format("this account cannot use it: {}", errno_text(errno));
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> made_scratch_dir(const fs::path& folder) {
  std::optional<std::string> told;
  if (auto why = unusable_scratch_dir(folder)) {
    struct stat st {};
    const bool is_folder = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The scratch folder holds only this program's copies: anything else at
    // its name goes (a link, without its target); a folder, whose files
    // this account may not be able to remove, is set aside whole.
    if (is_folder) {
      const fs::path kept = aside_name(folder);
      if (::rename(folder.c_str(), kept.c_str()) != 0)
        return std::unexpected(fmt::format("The scratch folder {} cannot be used ({}) nor set aside: {}",
                                           folder.string(), *why, errno_text(errno)));
      told = fmt::format("The scratch folder {} could not be used ({}); it was set aside as {} and made again",
                         folder.string(), *why, kept.string());
    } else {
      if (::unlink(folder.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("The scratch folder {} cannot be used ({}) nor removed: {}", folder.string(),
                                           *why, errno_text(errno)));
      told = fmt::format("The scratch folder {} could not be used ({}); it was removed and made again", folder.string(),
                         *why);
    }
    log::warn(kEngineLogTarget, "[checkpoints] {}", *told);
    std::lock_guard held(g_scratch_told_mu);
    scratch_told().push_back(*told);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // The folder above may be missing yet.
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(
          fmt::format("Failed to create the scratch folder {}: {}", folder.string(), errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0700)
    (void)::chmod(folder.c_str(), 0700);
  if (auto why = unusable_scratch_dir(folder))
    return std::unexpected(fmt::format("The scratch folder {} cannot be used: {}", folder.string(), *why));
  return told;
}

std::optional<std::string> unusable_working_scene(const fs::path& scene) {
  struct stat st {};
  if (::lstat(scene.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fmt::format("it is {}", kind_of(st.st_mode));
  const int fd = ::open(scene.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> mend_working_scene(const VornEngine& engine, std::string_view id) {
  const fs::path scene = engine.repo_scene_path(id);
  const auto why = unusable_working_scene(scene);
  if (!why) return std::nullopt;
  // Kept in the project's folder: every file of the working tree is taken
  // into the next checkpoint, and one this account cannot read refuses it.
  const fs::path kept = aside_name(scene, paths::project_dir(engine.root(), id));
  if (::rename(scene.c_str(), kept.c_str()) != 0) {
    log::warn(kEngineLogTarget, "[checkpoints] the store's working copy {} cannot be used ({}) nor set aside: {}",
              scene.string(), *why, errno_text(errno));
    return std::nullopt;
  }
  std::string told;
  auto current = engine.current_revision(id);
  if (current && *current) {
    // Written by the library's own sync, so that its record of the working
    // copy agrees with what the file holds; a file written past it would
    // read to the next sync as local changes.
    auto written = put_back_on(engine, id, **current);
    if (written && *written)
      told = fmt::format(
          "The store's working copy {} could not be used ({}); it was set aside as {} and written again from the "
          "store's checkpoint {}",
          scene.string(), *why, kept.string(), **current);
    else
      told = fmt::format(
          "The store's working copy {} could not be used ({}); it was set aside as {}, and writing it again from "
          "the store's checkpoint {} failed: {}",
          scene.string(), *why, kept.string(), **current,
          written ? std::string("the scene written does not hold the checkpoint's") : written.error().text());
  } else {
    told = fmt::format(
        "The store's working copy {} could not be used ({}); it was set aside as {}, and the store names no "
        "checkpoint it is on to write it again from{}",
        scene.string(), *why, kept.string(), current ? "" : ": " + current.error().text());
  }
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  return told;
}

void tell_own_files(const VornEngine& engine, std::string_view id, VerifyOutcome& out) {
  const auto say = [&](const std::string& said) {
    out.ok = false;
    out.detail = out.detail ? *out.detail + ". " + said : said;
  };
  const fs::path scene = engine.repo_scene_path(id);
  if (auto why = unusable_working_scene(scene))
    say(
        fmt::format("The store's working copy {} cannot be used ({}); every restore and checkpoint is refused "
                    "until the next one sets it aside and writes it again from the store",
                    scene.string(), *why));
  std::vector<std::string> made_again;
  {
    std::lock_guard held(g_scratch_told_mu);
    made_again.swap(scratch_told());
  }
  for (const auto& told : made_again) {
    out.healed = true;
    out.detail = out.detail ? *out.detail + ". " + told : told;
  }
  const fs::path scratch = paths::tmp_dir(engine.root());
  if (auto why = unusable_scratch_dir(scratch))
    say(fmt::format("The scratch folder {} cannot be used ({}); the next checkpoint or restore makes it again",
                    scratch.string(), *why));
}

}  // namespace app_lib::core::checkpoints::vorn::engine
