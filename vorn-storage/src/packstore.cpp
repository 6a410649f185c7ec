/*
 * Appends payloads to numbered files of one directory, or to memory buffers when there is no root,
 * and reads them back by file id, offset and size. An operation that finds the set empty loads it
 * through `resume`; `store` then reserves a range in a file of the writeable list and writes it.
 * Files that fill up or fail a sync leave that list through `mark_full`, which also opens
 * replacements. Locks are taken in the order set, writeable list, file data. A release closes the
 * files but records which were dirty, so a later load and flush can still sync them.
 */
#include "vorn-storage/src/packstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::packstore {

namespace {

namespace fs = std::filesystem;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::log::Level;
using vorn_base::retry::Retry;
using vorn_io::driver::IoDriver;
using vorn_io::file::IoFile;
using vorn_io::file::OpenOptions;

constexpr std::string_view kPackstoreLogTarget = "vorn_storage::packstore";

// Pack files open for reading and appends, made when missing.
OpenOptions packfile_options() { return OpenOptions{.read = true, .write = true, .create = true}; }

// Fresh ids tried in a row that take no appends before filling the
// writeable list gives up.
constexpr size_t kMaxRefusedFreshFiles = 1024;

// Positional reads and writes of pack files retry transient failures.
Retry pack_retry() { return Retry::make(10, 10'000, 100, 0.5f); }

// The location is a default argument so that it is taken at the call, which makes the error carry
// the failing statement's place rather than this helper's.
std::unexpected<PackfileError> fail(std::string_view text, std::source_location at = std::source_location::current()) {
  return std::unexpected(PackfileError::internal(text, at));
}

std::unexpected<PackfileError> fail_io(IoError error, std::string_view context,
                                       std::source_location at = std::source_location::current()) {
  return std::unexpected(PackfileError::internal_with_context(std::move(error), context, at));
}

std::string with_path(std::string_view text, const fs::path& path) { return std::string(text) + path.string(); }

// The standard unsigned parse: one optional leading "+", then digits only, no overflow.
std::optional<uint32_t> parse_id(std::string_view name) {
  // `from_chars` takes no plus sign, so it is removed here: `+7` and `7` both give 7, while a lone
  // `+` becomes empty and is refused. `12.tmp` fails the digit check, and 4294967296 is out of
  // range for 32 bits.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// Keeps the list ascending and free of duplicates. `store` tries ids in list order, so the lowest
// free file is filled first. Inserting 2 into {1, 3} gives {1, 2, 3}; inserting 3 changes nothing.
void insert_sorted(std::vector<uint32_t>& ids, uint32_t id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) ids.insert(it, id);
}

// Tells whether the id was listed, which `mark_full` uses to start settling a file once even when
// several appends report it full.
bool erase_id(std::vector<uint32_t>& ids, uint32_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  ids.erase(it);
  return true;
}

// What one pack file's open found: the file, or why it takes no appends.
struct OpenedPackfile {
  std::shared_ptr<vorn_io::file::FileHandle> file;  // null: unusable
  uint64_t size = 0;
  PackAccess access = PackAccess::ReadWrite;
  std::string refusal;
};

// An open that failed for another reason than the file itself: the error and its step.
struct PackOpenFailure {
  IoError error;
  std::string context;
};

// Adds the owner and the permission bits to a refusal, with the file type masked off: 0100644
// prints as 0644. A failed status read gives empty text, so the refusal itself still goes out.
std::string owner_and_mode(const char* path) {
  struct ::stat st {};
  if (vorn_io::psync::sys().stat(path, &st) != 0) return {};
  return fmt::format("; owner uid {}, mode {:04o}", st.st_uid, st.st_mode & 07777);
}

std::string_view kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "no regular file";
}

// The null handle with access `Unusable` keeps the id's place in the set, so that later ids still
// match their index.
OpenedPackfile unusable(std::string refusal) {
  return OpenedPackfile{nullptr, 0, PackAccess::Unusable, std::move(refusal)};
}

// How a pack file is opened: `fresh`, an id past the highest the listing
// found, where nothing but a new file is expected and no link is followed;
// `make_missing`, whether a missing file is made, as a load makes every id
// up to the highest.
struct PackOpening {
  bool fresh = false;
  bool make_missing = true;
};

// Opens pack file `path` as the store opens packs, for reading and
// appends, making a missing one. One the process can only read is opened
// for reading; one that is no regular file, or that it cannot read at all,
// is answered with what is wrong with it rather than as a failure, so that
// the rest of the set still loads. Nothing is followed or made through a
// link that names nothing, and no open waits on a FIFO. `fresh`: an id past
// the highest the listing found, where nothing but a new file is expected
// and no link is followed.
std::expected<OpenedPackfile, PackOpenFailure> open_pack_at(const char* path, PackOpening how) {
  using vorn_io::psync::open_retrying;
  using vorn_io::psync::sys;
  // With `O_NOFOLLOW` a link at a fresh id fails with ELOOP, which a branch further down turns
  // into a refusal.
  const int follow = how.fresh ? O_NOFOLLOW : 0;
  const auto failed = [path](IoError error, const char* step) {
    return std::unexpected(PackOpenFailure{std::move(error), with_path(step, fs::path(path))});
  };
  const auto refused = [path](std::string_view what) { return fmt::format("Packstore file {} {}", path, what); };
  // `lstat` looks at the link itself. After an open that failed with ENOENT, a link found here
  // names a missing target.
  const auto dangling = [path] {
    struct ::stat st {};
    return sys().lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  };
  // Tried without `O_CREAT` first, so that a missing name can be told from a link to nothing;
  // creating through such a link would make a file at the link's target.
  auto opened = open_retrying(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | follow, 0);
  if (!opened && opened.error().raw_os_error() == ENOENT) {
    if (dangling()) return unusable(refused("is a link to nothing"));
    if (how.make_missing) {
      // `O_EXCL` makes the creation fail with EEXIST if a name, even a link, has appeared since
      // the first open, so another's file is not taken for a new one. The umask narrows mode 0666.
      opened = open_retrying(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      // Made meanwhile by another: opened as it is.
      if (!opened && opened.error().raw_os_error() == EEXIST) {
        if (dangling()) return unusable(refused("is a link to nothing"));
        opened = open_retrying(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | follow, 0);
      }
    }
  }
  PackAccess access = PackAccess::ReadWrite;
  std::string refusal;
  if (!opened) {
    const int code = opened.error().raw_os_error().value_or(0);
    struct ::stat there {};
    // A refusal where nothing is is a file the folder will not take: that
    // is the open's failure, not a pack of the set.
    const bool present = sys().lstat(path, &there) == 0;
    // These codes mean that the file is there but refuses writing: by permission or attribute, a
    // read-only mount, or a program running from it. If the second open fails for another reason
    // than permission, the common error handling below gets its code.
    if (present && (code == EACCES || code == EPERM || code == EROFS || code == ETXTBSY)) {
      // Read-only to this process: read, never written.
      refusal = refused(fmt::format("cannot be written ({}{})", opened.error().to_string(), owner_and_mode(path)));
      access = PackAccess::ReadOnly;
      opened = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | follow, 0);
      if (!opened) {
        const int again = opened.error().raw_os_error().value_or(0);
        if (again == EACCES || again == EPERM)
          return unusable(
              refused(fmt::format("cannot be read ({}{})", opened.error().to_string(), owner_and_mode(path))));
      }
    }
  }
  if (!opened) {
    const int code = opened.error().raw_os_error().value_or(0);
    if (code == EISDIR) return unusable(refused("is a folder, not a file"));
    // ELOOP is taken to mean that `O_NOFOLLOW` met a link at the name itself. The `stat` here does
    // follow it and so decides which of the two texts applies.
    if (code == ELOOP && how.fresh) {
      struct ::stat target {};
      return unusable(refused(sys().stat(path, &target) != 0 ? "is a link to nothing" : "is a link, not a file"));
    }
    if (code == ENXIO || code == ENODEV) return unusable(refused("is a device, not a file"));
    return failed(std::move(opened.error()), "Failed opening packstore file ");
  }
  // The handle closes the descriptor on every way out.
  auto handle = std::make_shared<vorn_io::file::FileHandle>(*opened);
  // Asked of the descriptor, not the path, so type and size belong to the file that was opened
  // even if the name has since been replaced.
  struct ::stat st {};
  if (sys().fstat(handle->fd(), &st) != 0)
    return failed(IoError::last_os_error(), "Failed reading packstore file size ");
  // Catches what can open without an error, such as a FIFO or a device reached through a link.
  if (!S_ISREG(st.st_mode)) return unusable(refused(fmt::format("is {}, not a file", kind_text(st.st_mode))));
  // Opened without waiting only so that a FIFO could not hold the thread.
  if (sys().set_status_flags(handle->fd(), 0) != 0)
    return failed(IoError::last_os_error(), "Failed opening packstore file ");
  OpenedPackfile out{std::move(handle), static_cast<uint64_t>(st.st_size), access, std::move(refusal)};
  if (access == PackAccess::ReadOnly)
    VORN_LOG(Level::Warn, kPackstoreLogTarget, "Opened for reading only: {}", out.refusal);
  return out;
}

std::unique_ptr<PackFile> made_packfile(const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend, uint32_t id,
                                        OpenedPackfile opened) {
  std::optional<IoFile> file;
  if (opened.file) file.emplace(backend, std::move(opened.file));
  if (opened.access == PackAccess::ReadWrite) return std::make_unique<PackFile>(id, std::move(file), opened.size);
  return std::make_unique<PackFile>(id, std::move(file), opened.size, opened.access, std::move(opened.refusal));
}

// The caller's memory as the single segment of a vectored read.
struct DestinationList {
  // Borrowed, not owned: the buffer has to outlive the read, which is why `load_into` awaits the
  // read before it returns.
  std::span<uint8_t> destination;
  std::vector<std::span<uint8_t>> byte_segments_mut() { return {destination}; }
};

// Syncs a file that has left the writeable list and marks it settled, which drops it from
// `unsettled_sizes`. It runs in the background and shares ownership of the set, so the store may
// be gone by then. A failed sync leaves the file unsettled.
boost::asio::awaitable<void> settle_task(std::shared_ptr<PackfileSet> set, uint32_t id) {
  auto op = set->lock.read();
  auto guard = co_await std::move(op);
  auto& files = set->value.files;
  // The set may have been released or its tail discarded while the task waited for the lock, so
  // the id is checked again.
  if (id == 0 || id > files.size() || files[id - 1]->id != id) co_return;
  PackFile& file = *files[id - 1];
  auto sync = PackStore::sync_packfile(file);
  auto synced = co_await std::move(sync);
  if (synced) file.settled.store(true);
}

}  // namespace

// ---------------------------------------------------------------------------

size_t open_pack_set_bound(uint64_t soft) noexcept {
  // A quarter of the limit, held between 8 and 1024: a limit of 1024 gives 256 sets, a limit of 16
  // would give 4 and is raised to 8, and `UINT64_MAX` gives 1024.
  return static_cast<size_t>(std::clamp<uint64_t>(soft / 4, 8, 1024));
}

// The sets of this process holding open files, in the order they opened
// them. A store opens the pack files of every group it touches and keeps them
// for the tenure of its lock, 256 groups per store; without a bound, a low
// open-file limit runs out in a store's first operation.
class OpenPackSets {
 public:
  static OpenPackSets& global() {
    // Never destroyed: a store may close its files after static destruction began.
    static OpenPackSets* sets = new OpenPackSets;
    return *sets;
  }

  // Moves `store` to the newest end, then closes the files of the oldest
  // sets nothing uses until the bound holds again; a set in use stays open.
  void opened(PackStore* store) {
    std::lock_guard lock(mutex_);
    if (auto at = std::find(order_.begin(), order_.end(), store); at != order_.end()) order_.erase(at);
    order_.push_back(store);
    struct rlimit limit {};
    const uint64_t soft =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : UINT64_MAX;
    const size_t bound = open_pack_set_bound(soft);
    // Ends at `store`, the last entry, so the set just opened is not released and the iterator
    // stays in range. `release_files_unlisted(true)` leaves `order_` alone; the erasing is done
    // here, under the mutex already held.
    for (auto at = order_.begin(); order_.size() > bound && *at != store;) {
      if ((*at)->release_files_unlisted(true))
        at = order_.erase(at);
      else
        ++at;
    }
  }

  void closed(PackStore* store) {
    std::lock_guard lock(mutex_);
    if (auto at = std::find(order_.begin(), order_.end(), store); at != order_.end()) order_.erase(at);
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  std::mutex mutex_;
  // Raw pointers, oldest first and without duplicates. `~PackStore` takes its own pointer out, so
  // none outlives its store.
  std::vector<PackStore*> order_;
};

size_t open_pack_sets() noexcept { return OpenPackSets::global().size(); }

// Says in words why a pack file cannot be both read and written, without making a missing one. A
// missing file counts as nothing wrong, an open error becomes text, and a file that can just be
// read is reported too.
std::optional<std::string> pack_file_refusal(const std::filesystem::path& path) {
  auto opened = open_pack_at(path.c_str(), PackOpening{.make_missing = false});
  if (!opened) {
    if (opened.error().error.raw_os_error() == ENOENT) return std::nullopt;
    return fmt::format("{}: {}", opened.error().context, opened.error().error.to_string());
  }
  if (opened->access == PackAccess::ReadWrite) return std::nullopt;
  return std::move(opened->refusal);
}

// A file that is already full when opened takes no appends, so it starts settled. A shorter one
// stays unsettled until `settle_task` has synced it.
PackFile::PackFile(uint32_t id_, std::optional<IoFile> file_, uint64_t length)
    : file(std::move(file_)), size(length), id(id_), opened_length(clamp_size(length)) {
  settled.store(length >= PACKFILE_FULL_SIZE);
}

// An unusable file gets the largest 32-bit opened length, so `short_of` does not report it as
// shorter than its record. Files that take no appends start settled, since their size will not
// grow.
PackFile::PackFile(uint32_t id_, std::optional<IoFile> file_, uint64_t length, PackAccess access_, std::string refusal_)
    : file(std::move(file_)),
      size(length),
      id(id_),
      opened_length(access_ == PackAccess::Unusable ? 0xFFFFFFFFu : clamp_size(length)),
      access(access_),
      refusal(std::move(refusal_)) {
  settled.store(access_ != PackAccess::ReadWrite || length >= PACKFILE_FULL_SIZE);
}

// Probes by trying for the write lock, which fails while another guard exists; a guard that is
// obtained ends with the expression. The flag comes first, so a set without files does not touch
// the lock.
bool PackfileSet::in_use() const {
  if (!holds_files.load(std::memory_order_acquire)) return false;
  return !const_cast<platform::async::RwLock&>(lock).try_write().has_value();
}

// Ids start at 1 and sit at index id - 1, so id 1 is the first entry; id 0 and ids past the end
// give null.
PackFile* PackfilesGuard::find(uint32_t id) const noexcept {
  const auto& f = files();
  if (id == 0 || id > f.size()) return nullptr;
  return f[id - 1].get();
}

// Writes at an offset reserved earlier, so a retry after a transient failure puts the same bytes
// in the same place.
PackResult<void> PackfileWrite::write_at(uint64_t offset) {
  PackFile& target = packfile();
  if (target.access != PackAccess::ReadWrite) co_return fail("Failed writing to packstore file: " + target.refusal);
  if (!target.file) co_return fail("Packfile held in memory has no file to write");
  IoFile file = target.file->clone();
  Bytes payload = payload_;
  auto attempt = [file, payload, offset]() { return file.write_all_at(offset, payload); };
  auto op = fs_util::retry_transient(pack_retry(), attempt);
  auto written = co_await std::move(op);
  if (!written) co_return fail_io(std::move(written.error()), "Failed writing to packstore file");
  co_return std::expected<void, PackfileError>();
}

// ---------------------------------------------------------------------------

struct PackStore::Held {
  // Members are destroyed in reverse, so the writeable list is unlocked before the set.
  platform::async::WriteGuard set;
  platform::async::WriteGuard writeable;
};

// Does no I/O: the directory is first read by the operation that needs it. Without a root the
// packs live in memory. A caller may pass in the `holds_files` flag to share it with the set.
PackStore::PackStore(std::optional<std::filesystem::path> root, std::shared_ptr<maintenance::GcCounters> counters,
                     std::shared_ptr<std::atomic<uint64_t>> holds_files)
    : packfiles_(holds_files ? std::make_shared<PackfileSet>(holds_files) : std::make_shared<PackfileSet>()),
      gc_counters_(std::move(counters)) {
  if (root) root_ = *root / "pack";
}

PackStore::~PackStore() {
  if (root_) OpenPackSets::global().closed(this);
}

// Takes the set lock before the list lock, the order `store` uses as well; the reverse could leave
// two coroutines waiting for each other. The caller must hold no guard of either.
boost::asio::awaitable<PackStore::Held> PackStore::lock_both() {
  auto set_op = packfiles_->lock.write();
  auto set_guard = co_await std::move(set_op);
  auto writeable_op = writeable_lock_.write();
  auto writeable_guard = co_await std::move(writeable_op);
  co_return Held{std::move(set_guard), std::move(writeable_guard)};
}

// Needs a root and an id one past the last file. The open runs as a driver job with its own copies
// of path and id, and `fresh` refuses a link found at that name.
PackResult<std::unique_ptr<PackFile>> PackStore::open_packfile(uint32_t id) {
  auto& io = IoDriver::global();
  // Only ever an id past the last file: usually a file still to be made.
  std::string path = (*root_ / std::to_string(id)).native();
  auto job = [path, id](const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend)
      -> std::expected<std::unique_ptr<PackFile>, PackOpenFailure> {
    auto opened = open_pack_at(path.c_str(), PackOpening{.fresh = true});
    if (!opened) return std::unexpected(std::move(opened.error()));
    return made_packfile(backend, id, std::move(*opened));
  };
  auto open = io.run_together(std::move(job));
  auto opened = co_await std::move(open);
  if (!opened) co_return fail_io(std::move(opened.error().error), opened.error().context);
  co_return std::move(*opened);
}

namespace {

// What loading a pack directory found: its files 1..n, and the first failure
// with its context.
struct LoadedFolder {
  std::shared_ptr<vorn_io::psync::PsyncDriver> backend;  // the files' driver
  std::vector<OpenedPackfile> files;
  std::optional<std::pair<IoError, std::string>> failure;
};

// Opens the pack files a load takes, dir/1 up to dir/`highest`, then fresh
// ids until `writeable_wanted` of them take appends. `open_one(path, id)`
// gives the opened file (maybe one that takes no appends), or none, which
// ends the walk: the id it ended at, 0 when none did.
template <class OpenOne>
uint32_t open_dense(const fs::path& dir, uint32_t highest, size_t writeable_wanted, std::vector<OpenedPackfile>& files,
                    OpenOne& open_one) {
  size_t writeable = 0;
  // dir / id, from one string: a `/` step would copy and split the whole path.
  std::string text = dir.native();
  text += '/';
  const size_t stem = text.size();
  // Example: files 1 to 3 are listed, 1 and 2 are full, and two writeable ones are wanted. Ids 1
  // to 3 give one writeable file, then id 4 is opened fresh and gives the second. The `id != 0`
  // test ends the walk when the 32-bit id wraps.
  for (uint32_t id = 1; id != 0 && (id <= highest || writeable < writeable_wanted); ++id) {
    text.resize(stem);
    text += std::to_string(id);
    std::optional<OpenedPackfile> opened = open_one(text, id);
    if (!opened) return id;
    // Files that do not count here are still stored below, since leaving one out would shift the
    // index of those behind it.
    if (opened->access == PackAccess::ReadWrite && opened->size < PACKFILE_FULL_SIZE) ++writeable;
    files.push_back(std::move(*opened));
  }
  return 0;
}

// Lists the pack directory (making it when missing) and opens every numbered
// file up to the highest, then fresh files until `writeable_wanted` of them
// take appends, all on the calling pool thread: a cold operation's load is
// one hand-off. A fresh file that cannot be opened ends the load without a
// failure; the next append's refill reports it. A link that names nothing
// is no pack file, and if its id is at or below the highest, it is loaded
// as one that holds nothing readable.
LoadedFolder load_folder(const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend, const fs::path& dir,
                         size_t writeable_wanted) {
  LoadedFolder out;
  out.backend = backend;
  auto failed = [&out](IoError error, std::string context) {
    out.failure.emplace(std::move(error), std::move(context));
    return std::move(out);
  };
  uint32_t highest = 0;
  auto listing = backend->list_names(dir);
  if (!listing) {
    // A missing directory is made and leaves `highest` at 0, so the ids opened afterwards are all
    // fresh.
    if (listing.error().kind() != ErrorKind::NotFound)
      return failed(std::move(listing.error()), with_path("Failed to read packstore directory ", dir));
    if (auto created = backend->create_dir_all(dir); !created)
      return failed(std::move(created.error()), with_path("Failed to create packstore directory ", dir));
  } else {
    for (const vorn_io::psync::NamedEntry& next : *listing) {
      auto id = parse_id(next.name);
      if (!id) continue;
      // The listing's own type settles a plain file or anything else that is
      // no link; a link, or a name the file system gives no type, takes a
      // status read that follows it.
      bool file = next.type == DT_REG;
      if (next.type == DT_LNK || next.type == DT_UNKNOWN) {
        const fs::path path = dir / next.name;
        auto stated = vorn_io::psync::std_stat(path);
        // A missing target and a circle of links both mean that the link names no file. Other
        // errors stop the load, since a pack may lie behind them.
        const auto dangling = [&] {
          const auto code = stated.error().raw_os_error();
          return code == ENOENT || code == ELOOP;
        };
        if (!stated && !dangling())
          return failed(std::move(stated.error()), with_path("Failed reading packstore file ", path));
        file = stated && stated->kind == vorn_io::stat::FileKind::File;
      }
      if (!file) continue;
      highest = std::max(highest, *id);
    }
  }

  auto open_one = [&](const std::string& text, uint32_t id) -> std::optional<OpenedPackfile> {
    // A gap at or below the highest id is filled with an empty file: with 1 and 3 listed, 2 is
    // made.
    auto opened = open_pack_at(text.c_str(), PackOpening{.fresh = id > highest});
    if (!opened) {
      if (id <= highest) out.failure.emplace(std::move(opened.error().error), std::move(opened.error().context));
      return std::nullopt;
    }
    return std::move(*opened);
  };
  open_dense(dir, highest, writeable_wanted, out.files, open_one);
  return out;
}

// The same load on the calling thread when the kernel's caches answer it:
// the listing (`psync::list_names_cached`) and every open
// (`psync::open_cached`), so a cold read does not wait for a pool thread
// twice over. None as soon as anything is not cached, would make a file, or
// fails, and nothing has been changed then: the pool's load starts over and
// gives the answer.
std::optional<LoadedFolder> load_folder_cached(const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend,
                                               const fs::path& dir, size_t writeable_wanted) {
  auto flags = vorn_io::file::open_flags(packfile_options());
  if (!flags) return std::nullopt;
  auto listing = vorn_io::psync::list_names_cached(dir.c_str());
  if (!listing) return std::nullopt;
  uint32_t highest = 0;
  for (const vorn_io::psync::NamedEntry& next : *listing) {
    auto id = parse_id(next.name);
    if (!id) continue;
    if (next.type == DT_LNK || next.type == DT_UNKNOWN) return std::nullopt;  // a status read, on the pool
    if (next.type == DT_REG) highest = std::max(highest, *id);
  }
  LoadedFolder out;
  out.backend = backend;
  auto open_one = [&](const std::string& text, uint32_t) -> std::optional<OpenedPackfile> {
    auto opened = vorn_io::psync::open_cached(text.c_str(), *flags);
    if (!opened) return std::nullopt;
    return OpenedPackfile{std::make_shared<vorn_io::file::FileHandle>(opened->fd),
                          static_cast<uint64_t>(opened->status.st_size),
                          PackAccess::ReadWrite,
                          {}};
  };
  // One id that could not be opened from the caches discards the whole attempt; the handles
  // collected so far close with `out`.
  if (open_dense(dir, highest, writeable_wanted, out.files, open_one) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Fills both arguments in one step near the end, so a failed load leaves the set empty and the
// next operation loads again. The caller holds both write locks.
PackResult<void> PackStore::load_packfiles(Packfiles& set, std::vector<uint32_t>& writeable) {
  // Raised before the first open, so that a release or an `in_use` query no longer takes the set
  // for one without files.
  packfiles_->holds_files.store(true, std::memory_order_release);
  const size_t wanted = writeable_count_;
  const IoDriver& io = IoDriver::global();
  const fs::path& dir = *root_;
  auto cached = [&dir, wanted](const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend) {
    return load_folder_cached(backend, dir, wanted);
  };
  std::optional<LoadedFolder> here = io.run_cached(cached);
  LoadedFolder loaded;
  if (here) {
    loaded = std::move(*here);
  } else {
    auto job = [dir, wanted](const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend) {
      return load_folder(backend, dir, wanted);
    };
    auto load_op = io.run_together(std::move(job));
    loaded = co_await std::move(load_op);
  }
  if (loaded.failure) co_return fail_io(std::move(loaded.failure->first), loaded.failure->second);

  std::vector<std::unique_ptr<PackFile>> files;
  std::vector<uint32_t> ids;
  files.reserve(loaded.files.size());
  uint64_t total = 0;
  for (OpenedPackfile& opened : loaded.files) {
    const auto id = static_cast<uint32_t>(files.size() + 1);
    total += opened.size;
    if (opened.access == PackAccess::ReadWrite && opened.size < PACKFILE_FULL_SIZE) ids.push_back(id);
    files.push_back(made_packfile(loaded.backend, id, std::move(opened)));
  }

  set.files = std::move(files);
  writeable = std::move(ids);
  {
    // Records left by a release name files closed while dirty. Marking them dirty again makes the
    // next flush sync them through the new handles; a sync acts on the file, so it covers writes
    // made through the old ones. A record whose id was not loaded is skipped.
    std::lock_guard lock(pending_mutex_);
    for (const PackfileSize& record : pending_sizes_) {
      if (record.packfile != 0 && record.packfile <= set.files.size())
        set.files[record.packfile - 1]->dirty.store(true);
    }
    pending_sizes_.clear();
  }
  // A release subtracts this same sum from the shared counter. Later appends are added to neither,
  // so the two stay in step.
  loaded_size_.store(total);
  if (gc_counters_) gc_counters_->add_loaded_size(total);
  // Called while this set is still locked. The bound may close the files of other stores here, but
  // those are try-locked, so no wait on their locks arises.
  OpenPackSets::global().opened(this);
  co_return std::expected<void, PackfileError>();
}

// Adds files past the last id until enough of them take appends; the caller holds both write
// locks. Files added before a failure stay in the set, and a later call goes on from there.
PackResult<void> PackStore::fill_writeable(Packfiles& set, std::vector<uint32_t>& writeable) {
  if (writeable.size() < writeable_count_) packfiles_->holds_files.store(true, std::memory_order_release);
  // Each id past the last file that takes no appends holds something the
  // folder listed, so the walk ends; the bound only guards a folder whose
  // answers change under it.
  for (size_t refused = 0; writeable.size() < writeable_count_; ++refused) {
    const uint32_t id = static_cast<uint32_t>(set.files.size() + 1);
    if (refused == kMaxRefusedFreshFiles || id == 0)
      co_return fail(with_path("Failed opening packstore file ", *root_ / std::to_string(id)));
    std::unique_ptr<PackFile> file;
    if (!root_) {
      file = std::make_unique<PackFile>(id, std::nullopt, 0);
    } else {
      auto open = open_packfile(id);
      auto opened = co_await std::move(open);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      file = std::move(*opened);
    }
    // Something may already lie at a fresh id, such as a full or read-only file. It joins the set
    // to hold its number, and the next id is tried.
    const bool open_for_appends = file->access == PackAccess::ReadWrite && file->size.load() < PACKFILE_FULL_SIZE;
    set.files.push_back(std::move(file));
    if (open_for_appends) writeable.push_back(id);
    if (root_) OpenPackSets::global().opened(this);
  }
  co_return std::expected<void, PackfileError>();
}

// Loads an empty set, or tops up the writeable list of a loaded one. Emptiness is tested under the
// write locks, because another coroutine may have finished the load while this one waited.
PackResult<void> PackStore::resume() {
  Held held = co_await lock_both();
  Packfiles& set = packfiles_->value;
  if (set.files.empty() && root_) {
    // The load opens the fresh files too.
    auto load = load_packfiles(set, writeable_);
    auto loaded = co_await std::move(load);
    co_return loaded;
  }
  // A failure to open a fresh file is reported by the next append's refill.
  auto fill = fill_writeable(set, writeable_);
  (void)co_await std::move(fill);
  co_return std::expected<void, PackfileError>();
}

// Returns the set under its read lock, loading it first if it is empty. The guard keeps references
// to its files valid, since removing files takes the write lock.
PackResult<PackfilesGuard> PackStore::loaded_packfiles() {
  {
    // The block ends the read guard before `resume` asks for the write lock; held across it, this
    // coroutine would wait for itself.
    auto op = packfiles_->lock.read();
    auto guard = co_await std::move(op);
    if (!packfiles_->value.files.empty()) co_return PackfilesGuard(packfiles_, std::move(guard));
  }
  auto load = resume();
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto op = packfiles_->lock.read();
  auto guard = co_await std::move(op);
  co_return PackfilesGuard(packfiles_, std::move(guard));
}

PackResult<PackfilesGuard> PackStore::loaded_packfiles_owned() { return loaded_packfiles(); }

// Reserves a range under the file's data lock and, for packs on disk, writes it after letting go
// of that lock, so appends to one file overlap in time but not in bytes. Returns the file id and
// the offset. A turn of the loop starts with a new set guard, since `refill` and `mark_full` need
// the set's write lock.
PackResult<std::pair<uint32_t, uint32_t>> PackStore::store(Bytes payload) {
  using Result = std::expected<std::pair<uint32_t, uint32_t>, PackfileError>;
  if (payload.empty()) co_return fail("Failed to store invalid zero sized buffer");
  const uint64_t length = payload.size();
  for (;;) {
    auto load = loaded_packfiles_owned();
    auto got = co_await std::move(load);
    if (!got) co_return std::unexpected(std::move(got.error()));
    std::optional<PackfilesGuard> guard(std::move(*got));

    // The first free writeable file takes the append; when all are busy,
    // contending writers spread over them by their payload's address.
    PackFile* target = nullptr;
    std::optional<platform::async::WriteGuard> data_guard;
    {
      auto list_op = writeable_lock_.read();
      auto list_guard = co_await std::move(list_op);
      for (uint32_t id : writeable_) {
        PackFile* file = guard->find(id);
        if (file == nullptr) continue;
        if (auto taken = file->data.try_write()) {
          target = file;
          data_guard = std::move(taken);
          break;
        }
      }
      if (target == nullptr && !writeable_.empty()) {
        // Address plus length picks the file to wait for: a sum of 1003 with 4 listed files gives
        // index 3.
        const auto spread = reinterpret_cast<uintptr_t>(payload.data()) + length;
        PackFile* file = guard->find(writeable_[spread % writeable_.size()]);
        if (file != nullptr) {
          auto wait_op = file->data.write();
          auto taken = co_await std::move(wait_op);
          target = file;
          data_guard = std::move(taken);
        }
      }
    }
    // No listed file could be used, so the list is refilled. The set guard goes first, because
    // `refill` waits for the write lock.
    if (target == nullptr) {
      guard.reset();
      auto refill_op = refill();
      auto refilled = co_await std::move(refill_op);
      if (!refilled) co_return std::unexpected(std::move(refilled.error()));
      continue;
    }

    const uint32_t id = target->id;
    // The size is the next free offset. At size 1000 a payload of 200 gets offset 1000 and moves
    // the size to 1200, where the next append starts.
    const uint64_t offset = target->size.load();
    // Another append may have filled the file before this one got its data lock. Both guards go
    // before `mark_full` locks the set, and the loop then picks another file.
    if (offset >= PACKFILE_FULL_SIZE) {
      data_guard.reset();
      guard.reset();
      auto full_op = mark_full(id);
      co_await std::move(full_op);
      continue;
    }
    target->size.store(offset + length);
    // The last payload may cross the full mark: it is written whole, and the file leaves the list
    // afterwards.
    const bool now_full = offset + length >= PACKFILE_FULL_SIZE;

    if (!target->file) {
      // Reserves at least `MEMORY_PACKFILE_GROWTH` at a time, so that small payloads do not
      // reallocate the buffer one by one. The data lock is held through the copy, because readers
      // must not see the buffer move.
      if (target->buffer.capacity() - target->buffer.size() < length)
        target->buffer.reserve(std::max<size_t>(length, MEMORY_PACKFILE_GROWTH));
      target->buffer.extend(payload.span());
      target->dirty.store(true);
      data_guard.reset();
      guard.reset();
      if (now_full) {
        auto full_op = mark_full(id);
        co_await std::move(full_op);
      }
      co_return Result(std::in_place, id, static_cast<uint32_t>(offset));
    }

    // Other appends reserve their ranges while this one writes.
    data_guard.reset();
    std::optional<PackfileWrite> write;
    // The write takes over the set guard, which keeps `target` valid until `write.reset()`.
    write.emplace(payload, std::move(*guard), static_cast<size_t>(id - 1));
    guard.reset();
    auto write_op = write->write_at(offset);
    auto written = co_await std::move(write_op);
    if (!written) {
      // Takes the range back under the data lock. With offset 1000 and length 200 the size returns
      // from 1200 to 1000; if another append has moved it to 1300, the failed range stays as a
      // gap, so that the other's offset still holds.
      auto relock = target->data.write();
      auto again = co_await std::move(relock);
      // Give the range back unless a later append already follows it.
      if (target->size.load() == offset + length) target->size.store(offset);
      co_return std::unexpected(std::move(written.error()));
    }
    // Set after the write: a sync clears the flag before it starts, so a flag set earlier could be
    // cleared by a sync that misses these bytes.
    target->dirty.store(true);
    write.reset();
    if (now_full) {
      auto full_op = mark_full(id);
      co_await std::move(full_op);
    }
    co_return Result(std::in_place, id, static_cast<uint32_t>(offset));
  }
}

// A size of 0 succeeds without loading the set or checking the id. File reads take no data lock,
// as the set guard keeps the file in place; memory reads do, because an append may move the
// buffer.
PackResult<Bytes> PackStore::load(uint32_t id, uint32_t offset, uint32_t size) {
  if (size == 0) co_return Bytes();
  if (id == 0) co_return fail("Invalid packfile");
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto& files = got->files();
  if (id > files.size()) co_return fail("Invalid packfile");
  PackFile& packfile = *files[id - 1];
  if (packfile.id != id) co_return fail("Packfile ID mismatch index");
  if (packfile.access == PackAccess::Unusable)
    co_return fail("Failed reading from packstore file: " + packfile.refusal);
  if (packfile.file) {
    IoFile file = packfile.file->clone();
    auto attempt = [file, offset, size]() { return file.read_exact_at(offset, size); };
    auto op = fs_util::retry_transient(pack_retry(), attempt);
    auto read = co_await std::move(op);
    if (!read) co_return fail_io(std::move(read.error()), "Failed reading from packstore file");
    co_return std::move(*read);
  }
  auto data_op = packfile.data.read();
  auto data_guard = co_await std::move(data_op);
  // Added in 64 bits: 4294967000 + 500 would wrap to 204 in 32 bits and could pass the check.
  if (packfile.buffer.size() < uint64_t{offset} + size)
    co_return fail("Failed reading from packstore buffer, boundary violation");
  co_return Bytes::copy_from(packfile.buffer.span().subspan(offset, size));
}

// Compares with the reserved size, so a range whose append is still being written counts as held.
// An unknown id or an unusable file answers false rather than failing.
PackResult<bool> PackStore::holds(uint32_t id, uint32_t offset, uint32_t size) {
  if (id == 0) co_return false;
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto& files = got->files();
  if (id > files.size() || files[id - 1]->id != id) co_return false;
  if (files[id - 1]->access == PackAccess::Unusable) co_return false;
  co_return uint64_t{offset} + size <= files[id - 1]->size.load();
}

// A read-only file has a refusal when `writing` is set and none for reading; an unusable one has
// it for both. An unknown id gives none.
PackResult<std::optional<std::string>> PackStore::refusal(uint32_t id, bool writing) {
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const PackFile* file = got->find(id);
  if (file == nullptr || file->access == PackAccess::ReadWrite) co_return std::optional<std::string>();
  if (!writing && file->access != PackAccess::Unusable) co_return std::optional<std::string>();
  co_return std::optional<std::string>(file->refusal);
}

// Makes the checks of `load`, but the bytes land in the caller's memory. That may be larger than
// `size`, in which case the rest is left alone, and it must stay alive until the result arrives.
PackResult<void> PackStore::load_into(uint32_t id, uint32_t offset, uint32_t size, std::span<uint8_t> destination) {
  if (size == 0) co_return std::expected<void, PackfileError>();
  if (id == 0) co_return fail("Invalid packfile");
  if (destination.size() < size) co_return fail("Destination buffer is smaller than the payload to read");
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto& files = got->files();
  if (id > files.size()) co_return fail("Invalid packfile");
  PackFile& packfile = *files[id - 1];
  if (packfile.id != id) co_return fail("Packfile ID mismatch index");
  if (packfile.access == PackAccess::Unusable)
    co_return fail("Failed reading from packstore file into caller buffer: " + packfile.refusal);
  if (packfile.file) {
    IoFile file = packfile.file->clone();
    const std::span<uint8_t> into = destination.first(size);
    auto attempt = [file, offset, into]() { return file.read_exact_vectored_at(offset, DestinationList{into}); };
    auto op = fs_util::retry_transient(pack_retry(), attempt);
    auto read = co_await std::move(op);
    if (!read) co_return fail_io(std::move(read.error()), "Failed reading from packstore file into caller buffer");
    co_return std::expected<void, PackfileError>();
  }
  auto data_op = packfile.data.read();
  auto data_guard = co_await std::move(data_op);
  if (packfile.buffer.size() < uint64_t{offset} + size)
    co_return fail("Failed reading from packstore buffer, boundary violation");
  std::copy_n(packfile.buffer.data() + offset, size, destination.data());
  co_return std::expected<void, PackfileError>();
}

// Sums the reserved sizes, so ranges still being written are included; unusable packs add 0.
PackResult<uint64_t> PackStore::total_size() {
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  uint64_t total = 0;
  for (const auto& file : got->files()) total += file->size.load();
  co_return total;
}

PackResult<std::vector<uint64_t>> PackStore::sizes() {
  if (!root_) co_return fail("Packfile sizes need a packstore on disk");
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::vector<uint64_t> out;
  out.reserve(got->files().size());
  for (const auto& file : got->files()) out.push_back(file->size.load());
  co_return out;
}

// Takes a file out of the appends and opens a replacement. Callers drop their set and data guards
// first, since both store locks are taken for writing here.
boost::asio::awaitable<void> PackStore::mark_full(uint32_t id) {
  Held held = co_await lock_both();
  // Two appends can find the same file full; the second finds the id gone, so a single settling
  // task is started.
  const bool removed = erase_id(writeable_, id);
  auto fill = fill_writeable(packfiles_->value, writeable_);
  (void)co_await std::move(fill);  // the next append's refill reports it
  if (removed) settle(packfiles_, id);
}

// Unlike `mark_full`, hands a failed open back, so this is where an append learns that no
// writeable file can be had.
PackResult<void> PackStore::refill() {
  Held held = co_await lock_both();
  auto fill = fill_writeable(packfiles_->value, writeable_);
  auto filled = co_await std::move(fill);
  co_return filled;
}

boost::asio::awaitable<std::vector<uint32_t>> PackStore::writeable_ids() {
  auto op = writeable_lock_.read();
  auto guard = co_await std::move(op);
  co_return writeable_;
}

// ---------------------------------------------------------------------------
// Durability

PackResult<void> PackStore::sync_packfile(PackFile& file) {
  // One sync per file at a time. A second caller waits here, so a clear flag means that the
  // earlier sync has ended, not just begun.
  auto lock_op = file.sync_lock.lock();
  auto lock = co_await std::move(lock_op);
  // After a failed sync the system may treat the lost pages as written, so a later sync could
  // succeed without the data being on disk. The failure therefore sticks to this entry until
  // `empty_packfile` cuts the file to zero.
  if (file.sync_failed.load()) co_return fail("Packstore file failed an earlier sync");
  // Cleared before the sync, so an append that finishes meanwhile sets it again and is covered by
  // the next flush.
  const bool was_dirty = file.dirty.exchange(false);
  if (was_dirty && file.file) {
    IoFile handle = file.file->clone();
    auto sync_op = handle.sync_data();
    auto synced = co_await std::move(sync_op);
    if (!synced) {
      file.dirty.store(true);
      file.sync_failed.store(true);
      co_return fail_io(std::move(synced.error()), "Failed syncing packstore file");
    }
  }
  co_return std::expected<void, PackfileError>();
}

PackResult<void> PackStore::flush_all(bool flag) {
  // Files released while dirty are known just by their records. With the flag set, `resume` opens
  // the set again and marks them dirty, so the pass below reaches them; without it, the loaded
  // files alone are synced.
  if (flag) {
    bool owed = false;
    {
      std::lock_guard lock(pending_mutex_);
      owed = !pending_sizes_.empty();
    }
    if (owed) {
      auto load = resume();
      auto loaded = co_await std::move(load);
      if (!loaded) co_return loaded;
    }
  }

  std::vector<uint32_t> failed;
  std::optional<PackfileError> first_error;
  {
    auto op = packfiles_->lock.read();
    auto guard = co_await std::move(op);
    // One read guard is shared by the jobs, so the files stay in place until the last job lets go.
    auto shared = std::make_shared<PackfilesGuard>(packfiles_, std::move(guard));
    // Only files with something to sync (or a failed sync to report) need a job.
    std::vector<PackFile*> work;
    for (const auto& file : shared->files())
      if (file->dirty.load() || file->sync_failed.load()) work.push_back(file.get());
    if (work.size() == 1) {
      auto sync_op = sync_packfile(*work.front());
      auto synced = co_await std::move(sync_op);
      if (!synced) {
        failed.push_back(work.front()->id);
        first_error.emplace(std::move(synced.error()));
      }
    } else if (!work.empty()) {
      // All at once; results are taken in id order.
      auto on = vorn_base::runtime::runtime();
      std::vector<platform::async::JoinHandle<std::expected<void, PackfileError>>> jobs;
      jobs.reserve(work.size());
      for (PackFile* file : work) {
        // The lambda captures nothing and takes its inputs as parameters. Those live in the
        // coroutine's frame, while captures would die with the lambda at the end of this
        // statement, before the job is done.
        auto body = [](std::shared_ptr<PackfilesGuard> keep, PackFile* target) -> PackResult<void> {
          auto sync_op = sync_packfile(*target);
          auto synced = co_await std::move(sync_op);
          (void)keep;
          co_return synced;
        }(shared, file);
        jobs.push_back(on.spawn(std::move(body)));
      }
      // The jobs are all joined even after an error, so that `failed` names each file to stop; the
      // error kept is that of the lowest id.
      for (size_t i = 0; i < jobs.size(); ++i) {
        auto join_op = jobs[i].join();
        auto joined = co_await std::move(join_op);
        std::optional<PackfileError> error;
        if (!joined) {
          error.emplace(PackfileError::internal_with_context(joined.error(), "Failed syncing packstore file"));
        } else if (!*joined) {
          error.emplace(std::move(joined->error()));
        }
        if (error) {
          failed.push_back(work[i]->id);
          if (!first_error) first_error = std::move(error);
        }
      }
    }
  }
  // Comes after the block of the read guard, as stopping appends goes through `mark_full` and its
  // write locks.
  if (first_error) {
    auto stop = stop_writes_after_failed_sync(std::move(failed), std::move(*first_error));
    auto error = co_await std::move(stop);
    co_return std::unexpected(std::move(error));
  }
  co_return std::expected<void, PackfileError>();
}

// Checks the id even without `flag`, but syncs just when it is set. The set is not loaded for
// this: with nothing loaded, the id is refused as invalid.
PackResult<void> PackStore::flush(uint32_t id, bool flag) {
  std::optional<PackfileError> error;
  {
    auto op = packfiles_->lock.read();
    auto guard = co_await std::move(op);
    const auto& files = packfiles_->value.files;
    if (id == 0 || id > files.size()) co_return fail("Invalid packfile");
    if (files[id - 1]->id != id) co_return fail("Packfile ID mismatch index");
    if (!flag) co_return std::expected<void, PackfileError>();
    auto sync_op = sync_packfile(*files[id - 1]);
    auto synced = co_await std::move(sync_op);
    if (synced) co_return synced;
    error.emplace(std::move(synced.error()));
  }
  auto stop = stop_writes_after_failed_sync({id}, std::move(*error));
  auto stopped = co_await std::move(stop);
  co_return std::unexpected(std::move(stopped));
}

// Takes the files off the writeable list and hands the given error through, so the caller reports
// the failed sync and not a problem with the replacements.
boost::asio::awaitable<PackfileError> PackStore::stop_writes_after_failed_sync(std::vector<uint32_t> ids,
                                                                               PackfileError error) {
  for (uint32_t id : ids) {
    auto full_op = mark_full(id);
    co_await std::move(full_op);
  }
  co_return std::move(error);
}

void PackStore::settle(std::shared_ptr<PackfileSet> set, uint32_t id) {
  vorn_base::runtime::spawn_guarded(settle_task(std::move(set), id));
}

// Writes records into `room` and returns whether all of them fitted and how many were written,
// without loading anything. In a loaded set, three unsettled files and room for two give (false,
// 2).
boost::asio::awaitable<std::pair<bool, size_t>> PackStore::unsettled_sizes(std::span<PackfileSize> room) {
  auto op = packfiles_->lock.read();
  auto guard = co_await std::move(op);
  const auto& files = packfiles_->value.files;
  if (!files.empty()) {
    size_t count = 0;
    bool complete = true;
    for (const auto& file : files) {
      if (file->settled.load()) continue;
      if (count < room.size()) {
        room[count++] = PackfileSize{file->id, clamp_size(file->size.load())};
      } else {
        complete = false;
      }
    }
    co_return std::pair<bool, size_t>(complete, count);
  }
  // With no set loaded, the records kept by a release answer instead. They are copied whole or not
  // at all: too little room gives (false, 0).
  std::lock_guard lock(pending_mutex_);
  if (pending_sizes_.size() > room.size()) co_return std::pair<bool, size_t>(false, 0);
  std::copy(pending_sizes_.begin(), pending_sizes_.end(), room.begin());
  co_return std::pair<bool, size_t>(true, pending_sizes_.size());
}

// Compares with the length at opening, because appends made since then would hide a file that came
// back shorter. A record of 5000 for a file opened at 4096 answers true; a missing file counts as
// length 0.
PackResult<bool> PackStore::short_of(std::span<const PackfileSize> records) {
  if (records.empty()) co_return false;
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  for (const PackfileSize& record : records) {
    const PackFile* file = got->find(record.packfile);
    const uint32_t length = file != nullptr ? file->opened_length : 0;
    if (length < record.size) co_return true;
  }
  co_return false;
}

PackResult<std::vector<uint32_t>> PackStore::opened_lengths() {
  auto load_op = loaded_packfiles();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::vector<uint32_t> out;
  out.reserve(got->files().size());
  for (const auto& file : got->files()) out.push_back(file->opened_length);
  co_return out;
}

bool PackStore::release_files() { return release_files_unlisted(false); }

// A file fit for appends but off the writeable list was stopped, by `stop_writes` or a failed
// sync. A release would lose that, since the next load lists files by access and size alone, so
// such a set stays open. The caller holds both locks.
bool PackStore::appends_unstopped() const {
  for (const auto& file : packfiles_->value.files) {
    if (file->access == PackAccess::ReadWrite && file->size.load() < PACKFILE_FULL_SIZE &&
        std::find(writeable_.begin(), writeable_.end(), file->id) == writeable_.end())
      return false;
  }
  return true;
}

bool PackStore::release_files_unlisted(bool for_bound) {
  // Packs in memory have no file to be read back from, so they are kept and the answer is still
  // true.
  if (!root_) return true;
  if (!packfiles_->holds_files.load(std::memory_order_acquire)) return true;
  // Both locks are tried, not awaited: `OpenPackSets::opened` calls this holding its mutex, while
  // other stores may wait for that mutex under their own set locks, so waiting here could
  // deadlock.
  auto set_guard = packfiles_->lock.try_write();
  if (!set_guard) return false;
  auto writeable_guard = writeable_lock_.try_write();
  if (!writeable_guard) return false;
  if (for_bound && !appends_unstopped()) return false;
  // Under the guards, so a load that follows lists the set again.
  if (!for_bound) OpenPackSets::global().closed(this);
  auto& files = packfiles_->value.files;
  // A failed load leaves the flag raised over an empty set; it is lowered here.
  if (files.empty()) {
    packfiles_->holds_files.store(false, std::memory_order_release);
    return true;
  }
  {
    // Closing loses the dirty flags, so files with unsynced bytes are recorded for the next load
    // and for `unsettled_sizes`.
    std::lock_guard lock(pending_mutex_);
    for (const auto& file : files) {
      if (file->dirty.load() && !file->settled.load())
        pending_sizes_.push_back(PackfileSize{file->id, clamp_size(file->size.load())});
    }
  }
  files.clear();
  writeable_.clear();
  packfiles_->holds_files.store(false, std::memory_order_release);
  const uint64_t released = loaded_size_.exchange(0);
  if (gc_counters_) {
    auto& counter = gc_counters_->loaded_size;
    uint64_t current = counter.load();
    // Subtracts without going below zero: a counter at 300 with 500 released ends at 0. A failed
    // exchange reloads `current`, and the difference is taken again.
    while (!counter.compare_exchange_weak(current, current > released ? current - released : 0)) {
    }
  }
  return true;
}

// Waits for the locks, unlike a release, and keeps no records: what was dirty or pending is
// dropped without a sync. The shared load counter is left as it is.
boost::asio::awaitable<void> PackStore::forget() {
  Held held = co_await lock_both();
  packfiles_->value.files.clear();
  writeable_.clear();
  packfiles_->holds_files.store(false, std::memory_order_release);
  if (root_) OpenPackSets::global().closed(this);
  loaded_size_.store(0);
  std::lock_guard lock(pending_mutex_);
  pending_sizes_.clear();
}

// The lock receives a weak reference and so does not keep the set alive. The anchor it returns is
// kept in the set's value and replaced under the write lock.
boost::asio::awaitable<void> PackStore::anchor(std::shared_ptr<local::store_lock::StoreLock> lock) {
  local::store_lock::LockAnchor made = lock->anchor(std::weak_ptr<local::store_lock::FilesInUse>(packfiles_));
  auto op = packfiles_->lock.write();
  auto guard = co_await std::move(op);
  packfiles_->value.anchor = std::move(made);
}

std::vector<PackfileSize> PackStore::pending_records() const {
  std::lock_guard lock(pending_mutex_);
  return std::vector<PackfileSize>(pending_sizes_.begin(), pending_sizes_.end());
}

// ---------------------------------------------------------------------------
// Compaction support

PackResult<std::vector<uint64_t>> PackStore::stop_writes(std::vector<uint32_t> ids) {
  if (!root_) co_return fail("Stopping writes needs a packstore on disk");
  {
    // Loads in a block of its own, so that the read guard is gone before `lock_both` waits for the
    // write lock.
    auto load_op = loaded_packfiles();
    auto got = co_await std::move(load_op);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  // An append keeps its read guard until its write ends, so none is running under these locks. The
  // ids leave the list before the locks are released, so the sizes returned do not grow until the
  // files are listed again.
  Held held = co_await lock_both();
  auto& set = packfiles_->value;
  std::vector<uint64_t> sizes;
  sizes.reserve(ids.size());
  // The ids are all checked before one is removed, so an invalid id leaves the list untouched.
  for (uint32_t id : ids) {
    if (id == 0 || id > set.files.size()) co_return fail("Invalid packfile");
    sizes.push_back(set.files[id - 1]->size.load());
  }
  for (uint32_t id : ids) erase_id(writeable_, id);
  auto fill = fill_writeable(set, writeable_);
  (void)co_await std::move(fill);
  co_return sizes;
}

// Puts back the files that can still take appends; full, refused or sync-failed ones stay off, and
// unknown ids are skipped. An unloaded set needs nothing, because the next load builds the list
// anew.
PackResult<void> PackStore::restart_writes(std::vector<uint32_t> ids) {
  Held held = co_await lock_both();
  auto& set = packfiles_->value;
  if (set.files.empty()) co_return std::expected<void, PackfileError>();
  for (uint32_t id : ids) {
    if (id == 0 || id > set.files.size()) continue;
    const PackFile& file = *set.files[id - 1];
    if (file.access == PackAccess::ReadWrite && file.size.load() < PACKFILE_FULL_SIZE && !file.sync_failed.load())
      insert_sorted(writeable_, id);
  }
  // Discarding can take ids off the list, so filling comes after it.
  auto discard = discard_empty_tail(set, writeable_);
  co_await std::move(discard);
  auto fill = fill_writeable(set, writeable_);
  (void)co_await std::move(fill);
  co_return std::expected<void, PackfileError>();
}

// Cuts a pack to length zero and resets its state for new appends; `truncate` calls it under both
// write locks. If the cut fails, the entry is left as it was.
PackResult<void> PackStore::empty_packfile(PackFile& file) {
  if (file.file) {
    IoFile handle = file.file->clone();
    auto cut_op = handle.set_len(0, std::shared_ptr<void>());
    auto cut = co_await std::move(cut_op);
    if (!cut) co_return fail_io(std::move(cut.error()), "Failed truncating packstore file");
    auto sync_op = handle.sync_data();
    auto synced = co_await std::move(sync_op);
    // The file is empty from here on, whether or not the sync worked, so sizes and flags follow
    // the cut. A good sync also clears an earlier sync failure; a bad one sets it, and later syncs
    // of the file then fail.
    file.opened_length = 0;
    file.settled.store(false);
    file.sync_failed.store(!synced);
    file.dirty.store(false);
    file.size.store(0);
    file.buffer.clear();
    if (!synced) co_return fail_io(std::move(synced.error()), "Failed syncing truncated packstore file");
    co_return std::expected<void, PackfileError>();
  }
  file.opened_length = 0;
  file.settled.store(false);
  file.dirty.store(false);
  file.size.store(0);
  file.buffer.clear();
  co_return std::expected<void, PackfileError>();
}

PackResult<void> PackStore::truncate(uint32_t id) {
  if (!root_) co_return fail("Truncating a packfile needs a packstore on disk");
  if (id == 0) co_return fail("Invalid packfile");
  Held held = co_await lock_both();
  auto& set = packfiles_->value;
  // A listed file may hold payloads appended since the caller last looked at it, so its writes
  // must be stopped first.
  if (std::find(writeable_.begin(), writeable_.end(), id) != writeable_.end()) {
    VORN_LOG(Level::Error, kPackstoreLogTarget, "Tried truncating a writeable packfile {}", id);
    co_return fail("Cannot truncate a writeable packfile");
  }
  if (id > set.files.size()) co_return fail("Invalid packfile");
  if (const PackFile& file = *set.files[id - 1]; file.access != PackAccess::ReadWrite)
    co_return fail("Failed truncating packstore file: " + file.refusal);
  auto empty_op = empty_packfile(*set.files[id - 1]);
  auto emptied = co_await std::move(empty_op);
  if (!emptied) co_return emptied;
  auto discard = discard_empty_tail(set, writeable_);
  co_await std::move(discard);
  // The emptied file may itself have been the tail and be gone by now. Of five files in use, an
  // emptied 5 can be discarded, while an emptied 3 stays and takes appends again.
  if (id <= set.files.size()) {
    VORN_LOG(Level::Detail, kPackstoreLogTarget, "Truncated compacted packfile {} to zero", id);
    insert_sorted(writeable_, id);
  }
  auto fill = fill_writeable(set, writeable_);
  (void)co_await std::move(fill);
  co_return std::expected<void, PackfileError>();
}

// Removes empty files from the end and stops at the first that holds bytes, so ids stay dense.
// With sizes {900, 0, 300, 0} and one writeable file wanted, file 4 goes and file 2 stays. The
// caller holds both write locks.
boost::asio::awaitable<void> PackStore::discard_empty_tail(Packfiles& set, std::vector<uint32_t>& writeable) {
  // Only a file of the store's own making goes: one it cannot write stays.
  while (set.files.size() > writeable_count_ && set.files.back()->size.load() == 0 &&
         set.files.back()->access == PackAccess::ReadWrite) {
    const uint32_t id = set.files.back()->id;
    erase_id(writeable, id);
    set.files.pop_back();
    if (root_) {
      const fs::path path = *root_ / std::to_string(id);
      VORN_LOG(Level::Detail, kPackstoreLogTarget, "Discard compacted and truncated packfile {}", path.string());
      // A file left behind is reopened empty by the next load.
      auto remove_op = IoDriver::global().remove_file(path);
      (void)co_await std::move(remove_op);
    }
  }
}

// Overwrites a range with zeros in place and syncs before it reports success.
PackResult<void> PackStore::obliterate(uint32_t id, uint32_t offset, uint32_t size) {
  auto load_op = loaded_packfiles_owned();
  auto got = co_await std::move(load_op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (id == 0 || id > got->files().size()) co_return fail("Invalid packfile");
  PackFile& packfile = *got->files()[id - 1];
  if (packfile.id != id) co_return fail("Packfile ID mismatch index");
  if (packfile.access != PackAccess::ReadWrite) co_return fail("Failed writing to packstore file: " + packfile.refusal);
  if (!packfile.file) co_return std::expected<void, PackfileError>();

  BytesMut zeros;
  zeros.resize(size);
  std::optional<PackfileWrite> write;
  // Takes the guard out of `got`, which is not used again; `packfile` stays valid as long as
  // `write` holds that guard.
  write.emplace(std::move(zeros).freeze(), std::move(*got), static_cast<size_t>(id - 1));
  auto write_op = write->write_at(offset);
  auto written = co_await std::move(write_op);
  if (!written) co_return written;
  // Without the flag `sync_packfile` would find nothing to do and report success.
  packfile.dirty.store(true);
  auto sync_op = sync_packfile(packfile);
  auto synced = co_await std::move(sync_op);
  // Gives up the set guard, which `mark_full` below would otherwise wait for without end.
  write.reset();
  if (!synced) {
    // The zeroed bytes may not be on disk: the caller must not take the
    // payload for gone, and the file takes no more appends.
    auto full_op = mark_full(id);
    co_await std::move(full_op);
    co_return std::unexpected(std::move(synced.error()));
  }
  co_return std::expected<void, PackfileError>();
}

}  // namespace vorn_storage::packstore
