#include "src/core/checkpoints/vorn/scene_install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/hashing.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/leftover_files.h"
#include "src/core/log.h"
#include "vorn-io/src/psync.h"
#include "vorn-storage/src/file_witness.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

bool stamp_unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the name holds in the folder, not followed; none when nothing does.
std::optional<struct stat> held_at(int folder, const std::string& name) {
  struct stat st {};
  if (vorn_io::psync::sys().fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

InstallError install_failure(InstallError::Step step, VornError error) { return InstallError{step, std::move(error)}; }

InstallError scene_changed_error() {
  return install_failure(
      InstallError::Step::install,
      VornError::io_error(std::make_error_code(std::errc::resource_unavailable_try_again), std::string(kSceneChanged)));
}

InstallError mismatch_error() {
  return install_failure(
      InstallError::Step::verify,
      VornError::io_error(std::make_error_code(std::errc::invalid_argument), std::string(kContentMismatch)));
}

// A whole-second file system stamps a change within the second with the
// time it already shows, so the stamp stands for every later change only
// once its change time is more than a second old; a finer one at once.
// Waits for that (at most a few seconds); the stamp it ends with, or none
// when the file changed meanwhile or the wait ran out.
std::optional<struct stat> settled_copy_stamp(int fd, std::string_view id) {
  struct stat first {};
  for (int tries = 0; tries < 300; ++tries) {
    const timespec clock = vorn_storage::file_witness::file_clock();
    struct stat st {};
    if (vorn_io::psync::sys().fstat(fd, &st) != 0) return std::nullopt;
    if (tries > 0 && !stamp_unchanged(first, st)) return std::nullopt;
    first = st;
    if (vorn_io::psync::shows_later_changes(st, clock)) return st;
    if (tries == 0)
      log::debug(kEngineLogTarget,
                 "[checkpoints] the copy of {} keeps whole-second times; it is hashed once its change time is settled",
                 std::string(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

int rename_at(int folder, const std::string& from, const std::string& to, unsigned flags) {
  return vorn_io::psync::sys().renameat2(folder, from.c_str(), folder, to.c_str(), flags);
}

// A rename onto a name only this install knows, made for it: where the file
// system refuses the flag, a plain rename takes it as safely.
int rename_onto_own(int folder, const std::string& from, const std::string& to) {
  if (rename_at(folder, from, to, RENAME_NOREPLACE) == 0) return 0;
  if (!exchange_unsupported(errno)) return -1;
  return rename_at(folder, from, to, 0);
}

// A file another program put at the copy's name is not the program's, yet
// the sweeps at start and exit remove a file of the user's own at that name
// as a copy a stopped restore left: it is moved to "<copy>.damaged"
// (".damaged.<n>" beside an earlier one), which nothing removes, from the
// name it is at now (the copy's, or the install's own one it was renamed
// to). The answer names it; the checkpoint in the store is untouched.
InstallError copy_replaced_error(int folder, const std::string& at, const fs::path& copy) {
  std::string kept;
  for (int n = 0; n < 64 && kept.empty(); ++n) {
    const fs::path aside =
        paths::scratch_beside(copy, n == 0 ? std::string(".damaged") : fmt::format(".damaged.{}", n));
    const std::string name = aside.filename().string();
    if (rename_at(folder, at, name, RENAME_NOREPLACE) == 0) {
      kept = aside.string();
    } else if (exchange_unsupported(errno)) {
      // Without the flag, a name found free is taken by a plain rename.
      if (!held_at(folder, name) && rename_at(folder, at, name, 0) == 0) kept = aside.string();
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!kept.empty())
    log::warn(kEngineLogTarget, "[checkpoints] {} ({}); it was set aside as {}", kCopyReplaced, copy.string(), kept);
  return install_failure(InstallError::Step::verify,
                         VornError::io_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                             kept.empty() ? fmt::format("{} ({}); it was left there, and nothing was "
                                                                        "put in place",
                                                                        kCopyReplaced, copy.string())
                                                          : fmt::format("{} ({}); it was set aside as {}, and nothing "
                                                                        "was put in place",
                                                                        kCopyReplaced, copy.string(), kept)));
}

InstallError copy_removed_error(const fs::path& copy) {
  return install_failure(
      InstallError::Step::verify,
      VornError::io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                          fmt::format("{} ({}); nothing was put in place", kCopyRemoved, copy.string())));
}

// How the copy went to the scene's name, and so how it is taken off again.
enum class Put {
  exchanged,  // swapped with the earlier scene, which now has the copy's own name
  aside,      // renamed over it, the earlier scene kept under `aside` first
  fresh,      // the scene's name held nothing
};

// The names the install moves the copy through, all in the slot's folder:
// the copy's own name, made for this install alone, and where the earlier
// scene is kept while the file system cannot exchange two files.
struct InstallNames {
  int folder;
  std::string scene, own, aside;
  Put put = Put::fresh;
};

// The earlier file put back at the scene's name, while the scene's name
// still holds the copy; then the copy's own name must hold the copy again,
// or what another program put at the scene's name meanwhile is put back
// there. Whatever another program put at the scene's name stays.
void swap_scene_back(const InstallNames& n, const struct stat& installed, const std::optional<struct stat>& held) {
  auto now = held_at(n.folder, n.scene);
  if (!now || !same_inode(*now, installed)) return;
  switch (n.put) {
    case Put::exchanged:
      if (rename_at(n.folder, n.scene, n.own, RENAME_EXCHANGE) != 0) return;
      if (auto back = held_at(n.folder, n.own); back && !same_inode(*back, installed))
        (void)rename_at(n.folder, n.scene, n.own, RENAME_EXCHANGE);
      return;
    case Put::aside:
      // The kept file replaces the copy at once: the scene's name is never empty.
      if (auto kept = held_at(n.folder, n.aside); kept && held && same_inode(*kept, *held))
        (void)rename_at(n.folder, n.aside, n.scene, 0);
      return;
    case Put::fresh: (void)rename_onto_own(n.folder, n.scene, n.own); return;
  }
}

// A writer that already has the copy open, through a shared mapping above
// all, changes its bytes without stamping it, and a write within the
// clock's tick keeps the stamp on some systems: the hash stands only while
// nobody else may write the copy. A read lease is granted only while no
// descriptor anywhere is open for writing the file, and any open for
// writing made while it is held breaks it, which shows; that opener waits
// until the lease is let go. Its break signal goes nowhere.
class WriteWitness {
 public:
  enum class State { held, writers, unsupported };
  explicit WriteWitness(int fd) : fd_(fd) {
    // Until the owner is cleared, a break would signal this process: with
    // a signal it ignores, not the default one that ends it.
    (void)::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      state_ = State::held;
      (void)::fcntl(fd, F_SETOWN, 0);
    } else {
      state_ = errno == EAGAIN ? State::writers : State::unsupported;
    }
  }
  ~WriteWitness() {
    if (state_ == State::held) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  WriteWitness(const WriteWitness&) = delete;
  WriteWitness& operator=(const WriteWitness&) = delete;
  State state() const { return state_; }
  // Whether another program opened the copy for writing, or had it open
  // when the lease was asked for.
  bool written() const {
    return state_ == State::writers || (state_ == State::held && ::fcntl(fd_, F_GETLEASE) != F_RDLCK);
  }

 private:
  int fd_;
  State state_ = State::unsupported;
};

}  // namespace

SceneSlot::SceneSlot(const fs::path& scene) : scene_(scene) {
  const fs::path parent = scene.has_parent_path() ? scene.parent_path() : fs::path(".");
  folder_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder the user may enter and write but not list still takes the
  // install; only its sync is then left to the system.
  if (folder_ < 0 && errno == EACCES) folder_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    error_ = errno_code();
    return;
  }
  held_ = held_at(folder_, scene.filename().string());
}

SceneSlot::~SceneSlot() {
  if (folder_ >= 0) ::close(folder_);
}

std::expected<void, InstallError> install_copy(const VornEngine& eng, std::string_view id, std::string_view cid,
                                               const SceneSlot& slot, const ScratchCopy& scratch,
                                               std::optional<mode_t> mode, const std::optional<FileDigest>& as_made) {
  const fs::path& copy = scratch.path();
  const int folder = slot.folder();
  if (folder < 0)
    return std::unexpected(install_failure(InstallError::Step::install, VornError::io_error(slot.error())));
  const std::string scene_name = slot.scene().filename().string();
  const std::string copy_name = copy.filename().string();
  // The folder the scene's path names now must be the one the slot opened:
  // installed there, the checkpoint would not be the user's scene.
  const auto folder_moved = [&] {
    struct stat opened {
    }, named{};
    const fs::path parent = slot.scene().has_parent_path() ? slot.scene().parent_path() : fs::path(".");
    return vorn_io::psync::sys().fstat(folder, &opened) != 0 ||
           vorn_io::psync::sys().stat(parent.c_str(), &named) != 0 || !same_inode(opened, named);
  };
  const auto moved_error = [] {
    return install_failure(InstallError::Step::install,
                           VornError::io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                               std::string(kSceneFolderMoved)));
  };
  if (copy.parent_path() != (slot.scene().has_parent_path() ? slot.scene().parent_path() : fs::path()) ||
      folder_moved())
    return std::unexpected(moved_error());

  auto hashes = eng.read_content_hashes(id);
  const auto recorded = hashes ? hashes->find(std::string(cid)) : decltype(hashes->end()){};
  const bool checked = hashes && recorded != hashes->end();
  // A link, a FIFO, nothing, another account's file, one with another name
  // or any other file than the one the copy out made at the copy's name is
  // not the copy the program made.
  const OwnedFd fd(::openat(folder, copy_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  std::error_code not_the_copy;
  // Whether the name holds a file the program did not make: a link, a
  // FIFO, another account's file or, once the copy out named its file, any
  // other file.
  bool foreign = false;
  if (fd.get() < 0) {
    not_the_copy = errno_code();
    foreign = errno == ELOOP || errno == EACCES;
  } else if (vorn_io::psync::sys().fstat(fd.get(), &st) != 0) {
    not_the_copy = errno_code();
  } else {
    const bool other_file =
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (scratch.made() && (scratch.made()->first != st.st_dev || scratch.made()->second != st.st_ino));
    // The copy itself with a second name is no file of another program's.
    if (other_file || st.st_nlink != 1) not_the_copy = std::make_error_code(std::errc::not_supported);
    foreign = other_file;
  }
  if (not_the_copy) {
    if (not_the_copy == std::errc::no_such_file_or_directory) return std::unexpected(copy_removed_error(copy));
    if (foreign) return std::unexpected(copy_replaced_error(folder, copy_name, copy));
    if (checked) return std::unexpected(mismatch_error());
    return std::unexpected(install_failure(InstallError::Step::flush, VornError::io_error(not_the_copy)));
  }
  if (::fsync(fd.get()) != 0)
    return std::unexpected(install_failure(InstallError::Step::flush, VornError::io_error(errno_code())));
  // Given the scene's mode for the exchange, the copy is private again
  // wherever a failure leaves it off the scene's name.
  struct Private {
    int fd, folder;
    const std::string& scene;
    const struct stat& copy;
    bool given = false;
    ~Private() {
      if (!given) return;
      if (auto now = held_at(folder, scene); !now || !same_inode(*now, copy)) (void)::fchmod(fd, 0600);
    }
  } keep_private{fd.get(), folder, scene_name, st};
  if (mode && (st.st_mode & 07777) != *mode) {
    if (::fchmod(fd.get(), *mode) != 0)
      return std::unexpected(install_failure(InstallError::Step::flush, VornError::io_error(errno_code())));
    keep_private.given = true;
  }
  test_hooks::store_step("scene fsync");

  // Only the file the scene's name held when the restore began is replaced:
  // one another program renamed there since (a save, above all) stays.
  const auto& held = slot.held();
  auto there = held_at(folder, scene_name);
  if (held.has_value() != there.has_value() || (held && !stamp_unchanged(*held, *there)))
    return std::unexpected(scene_changed_error());
  if (folder_moved()) return std::unexpected(moved_error());
  if (auto named = held_at(folder, copy_name); !named)
    return std::unexpected(copy_removed_error(copy));
  else if (!same_inode(*named, st))
    return std::unexpected(copy_replaced_error(folder, copy_name, copy));
  // Renames take names, not files: a file another program renames over the
  // copy's name after this last look would be what an exchange of that name
  // puts at the scene's. So the copy first moves to a name made for this
  // install that no other program knows, and what arrived there is checked.
  InstallNames names{folder, scene_name, scratch.unique_path().filename().string(), {}};
  if (rename_onto_own(folder, copy_name, names.own) != 0) {
    if (errno == ENOENT) return std::unexpected(copy_removed_error(copy));
    return std::unexpected(install_failure(InstallError::Step::install, VornError::io_error(errno_code())));
  }
  test_hooks::store_step("copy renamed");
  // A refused install takes its copy off its own name. The earlier scene
  // stays wherever a failure left it, unless another program's newer file
  // (a save) now stands at the scene's name: that one is the user's scene,
  // as it would be had the install not begun.
  struct OwnCopy {
    const InstallNames& n;
    const struct stat& copy;
    const std::optional<struct stat>& held;
    ~OwnCopy() {
      (void)leftover_files::remove_own_file_at(n.folder, n.own, leftover_files::FileIdentity{copy.st_dev, copy.st_ino});
      if (!held) return;
      auto now = held_at(n.folder, n.scene);
      if (!now || same_inode(*now, copy) || same_inode(*now, *held)) return;
      (void)leftover_files::remove_own_file_at(n.folder, n.put == Put::aside ? n.aside : n.own,
                                               leftover_files::FileIdentity{held->st_dev, held->st_ino});
    }
  } const own_copy{names, st, held};
  if (auto moved = held_at(folder, names.own); !moved || !same_inode(*moved, st)) {
    // Another program's file was at the copy's name: it is set aside from
    // the install's own name it was renamed to.
    if (!moved) return std::unexpected(copy_removed_error(copy));
    return std::unexpected(copy_replaced_error(folder, names.own, copy));
  }
  const auto install_error = [](int error) {
    return std::unexpected(install_failure(InstallError::Step::install,
                                           VornError::io_error(std::error_code(error, std::generic_category()))));
  };
  if (held) {
    names.put = Put::exchanged;
    if (rename_at(folder, names.own, scene_name, RENAME_EXCHANGE) != 0) {
      const int error = errno;
      // A scene gone from its name is another program's doing.
      if (error == ENOENT) return std::unexpected(scene_changed_error());
      if (!exchange_unsupported(error)) return install_error(error);
      // The file system cannot swap two files: the earlier scene is kept
      // under a name of the install's own first, as a second name of it
      // where the file system has them, so that a refused install can put
      // it back, and the copy then renamed over the scene.
      names.put = Put::aside;
      names.aside = scratch.unique_path().filename().string();
      const bool linked = vorn_io::psync::sys().linkat(folder, scene_name.c_str(), folder, names.aside.c_str(), 0) == 0;
      if (!linked && rename_onto_own(folder, scene_name, names.aside) != 0) return install_error(errno);
      auto kept = held_at(folder, names.aside);
      if (!kept || !same_inode(*kept, *held)) {
        // A save came first: it stays at the scene's name.
        if (linked) {
          if (kept)
            (void)leftover_files::remove_own_file_at(folder, names.aside,
                                                     leftover_files::FileIdentity{kept->st_dev, kept->st_ino});
        } else if (kept) {
          (void)rename_onto_own(folder, names.aside, scene_name);
        }
        return std::unexpected(scene_changed_error());
      }
      if (rename_at(folder, names.own, scene_name, 0) != 0) {
        const int failed = errno;
        if (!linked) (void)rename_onto_own(folder, names.aside, scene_name);
        if (linked)
          (void)leftover_files::remove_own_file_at(folder, names.aside,
                                                   leftover_files::FileIdentity{held->st_dev, held->st_ino});
        return install_error(failed);
      }
    }
  } else if (rename_at(folder, names.own, scene_name, RENAME_NOREPLACE) != 0) {
    int error = errno;
    if (exchange_unsupported(error)) {
      // A second name fails where a file already stands, as the flag would.
      if (vorn_io::psync::sys().linkat(folder, names.own.c_str(), folder, scene_name.c_str(), 0) == 0)
        error = 0;
      else
        error = errno;
    }
    if (error == EEXIST) return std::unexpected(scene_changed_error());
    if (error != 0) return install_error(error);
  }
  test_hooks::store_step("scene exchange");
  // Another program's file at the scene's name now stays there, whichever
  // name it was given: nothing is put over it.
  if (auto now = held_at(folder, scene_name); !now || !same_inode(*now, st))
    return std::unexpected(scene_changed_error());
  // What the exchange took off the scene's name must be the file it held
  // when the restore began; another program's file is put back.
  if (names.put == Put::exchanged) {
    auto swapped = held_at(folder, names.own);
    if (!swapped || !same_inode(*swapped, *held)) {
      swap_scene_back(names, st, held);
      return std::unexpected(scene_changed_error());
    }
  }
  // A copy changed in place is taken off the scene's name while the name
  // still holds it; once another program's file is there, that stays.
  const auto undo = [&](InstallError error) {
    if (auto now = held_at(folder, scene_name); !now || !same_inode(*now, st))
      return std::unexpected(scene_changed_error());
    swap_scene_back(names, st, held);
    return std::unexpected(std::move(error));
  };

  // The verdict: the bytes read through the copy's descriptor, between two
  // equal stamps that show every later change, and the scene's name then
  // holding that file with that stamp.
  const WriteWitness witness(fd.get());
  if (witness.state() == WriteWitness::State::unsupported)
    log::debug(kEngineLogTarget,
               "[checkpoints] the file system of {}'s scene grants no lease; the copy is checked by its stamps alone",
               std::string(id));
  if (witness.written()) return undo(mismatch_error());
  auto before = settled_copy_stamp(fd.get(), id);
  if (!before || !same_inode(*before, st)) return undo(mismatch_error());
  if (checked) {
    // The hash of the copy as it was made, when that was the recorded one,
    // is taken again on several processors; any other file is hashed whole.
    const bool found_again =
        as_made && as_made->hex == recorded->second && has_sha256_of(fd.get(), *as_made).value_or(false);
    auto digest = found_again ? std::expected<FileDigest, std::error_code>(FileDigest{as_made->hex, as_made->bytes, {}})
                              : sha256_open_file(fd.get());
    test_hooks::store_step("copy hash");
    if (!digest) return undo(install_failure(InstallError::Step::verify, VornError::io_error(digest.error())));
    struct stat after {};
    if (vorn_io::psync::sys().fstat(fd.get(), &after) != 0 || !stamp_unchanged(*before, after) ||
        digest->bytes != static_cast<std::uint64_t>(before->st_size))
      return undo(mismatch_error());
    if (auto ok = verify_restored_hash(eng, id, cid, CopyHash(std::move(digest->hex))); !ok)
      return undo(install_failure(InstallError::Step::verify, std::move(ok).error()));
  }
  auto installed = held_at(folder, scene_name);
  if (!installed || !stamp_unchanged(*installed, *before) || witness.written()) return undo(mismatch_error());
  // Installed into a folder the scene's path no longer names, the copy is
  // not the user's scene: the folder it went to gets its earlier file back.
  if (folder_moved()) return undo(moved_error());
  keep_private.given = false;
  // The earlier scene, now under the install's own name, goes: the file it
  // was (checked above) and no other.
  if (held)
    (void)leftover_files::remove_own_file_at(folder, names.put == Put::aside ? names.aside : names.own,
                                             leftover_files::FileIdentity{held->st_dev, held->st_ino});
  (void)::fsync(folder);
  return {};
}

}  // namespace app_lib::core::checkpoints::vorn::engine
