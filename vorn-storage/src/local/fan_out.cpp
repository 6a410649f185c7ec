/*
 * Changes how many bucket files a group is spread over, in steps that can be finished after an
 * interruption. commit_fan_out writes buckets beside the live ones as .new files, records the new
 * level in level.pending, renames the files into place, writes the level file and deletes the
 * pending one. Once level.pending exists, recover_level_transition can repeat the remaining steps.
 * The scans derive a group's level from those same names. Writes hold read shares of a
 * WriteAnchor, which lock_flush drains after taking the flush lock, so a new flush does not
 * overlap older writes.
 */
#include "vorn-storage/src/local/fan_out.h"

#include <algorithm>

#include <fmt/format.h>

#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-io/src/driver.h"

namespace vorn_storage::local::fan_out {

namespace fs = std::filesystem;
using platform::async::MutexGuard;
using platform::async::ReadGuard;
using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

namespace {

constexpr std::string_view kFanOutLogTarget = "vorn_storage::local::fan_out";
constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte is widened before the shift: an int shifted by 24 could run into the sign bit.
// Assembling by hand also makes the result independent of the machine's byte order.
uint32_t load_le32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Lowest byte first, the mirror of load_le32: 320, which is 0x140, becomes 40 01 00 00.
void store_le32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using Hook = std::function<void(test_hooks::CommitPoint, uint32_t)>;
// Guards the hook slot; reads and replacements of the pointer happen under it.
std::mutex hook_mu;
// Hands out a reference to the one shared slot, so the caller must hold hook_mu while using it.
std::shared_ptr<const Hook>& commit_hook_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<const Hook>>();
  return value;
}

// Copies the pointer under the lock and calls the hook after releasing it. The hook may therefore
// call set_commit_hook without deadlock, and a hook replaced meanwhile stays alive until this call
// ends.
void fire(test_hooks::CommitPoint point, uint32_t bucket = 0) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = commit_hook_slot();
  }
  if (hook) (*hook)(point, bucket);
}

// "index_" and two hexadecimal digits: the bucket number.
std::optional<uint32_t> bucket_number_of(std::string_view name) {
  // index_1f gives 31, while index_1F and index_zz give nothing, as parse_hex_byte takes lower
  // case digits alone.
  if (name.size() != 8 || !name.starts_with("index_")) return std::nullopt;
  auto n = parse_hex_byte(name.substr(6));
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// --- names -----------------------------------------------------------------------------------

void write_hex_byte(std::string& out, uint8_t value) {
  out.push_back(kHexDigits[value >> 4]);
  out.push_back(kHexDigits[value & 0xf]);
}

std::string hex_byte(uint8_t value) {
  std::string out;
  write_hex_byte(out, value);
  return out;
}

// Accepts exactly two lower case digits, the form write_hex_byte produces, so a number has a
// single valid spelling. For 3f the result is 3 * 16 + 15 = 63; 3F is refused.
std::optional<uint8_t> parse_hex_byte(std::string_view text) noexcept {
  if (text.size() != 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = digit(text[0]);
  const int lo = digit(text[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

// Looks at length and prefix alone, so it is looser than bucket_number_of: index_zz passes here
// but has no bucket number.
bool is_bucket_file_name(std::string_view name) noexcept { return name.size() == 8 && name.starts_with("index_"); }

fs::path group_dir_path(const fs::path& index_dir, uint32_t group) {
  fs::path out = index_dir;
  push_group_dir(out, group);
  return out;
}

// The group is cut to one byte: 256 would land in directory 00, so callers must stay below 256.
// The same holds for bucket numbers in the two functions that build bucket paths.
void push_group_dir(fs::path& path, uint32_t group) { path /= hex_byte(static_cast<uint8_t>(group)); }

// For group 10 the result is root/index/0a, and bucket 31 inside it is index_1f.
fs::path root_group_dir(const fs::path& root, uint32_t group) { return group_dir_path(root / "index", group); }

fs::path bucket_path(const fs::path& group_dir, uint32_t bucket) {
  return group_dir / ("index_" + hex_byte(static_cast<uint8_t>(bucket)));
}

// The finished but not yet live form of a bucket. It sits in the same directory as its target, so
// the commit needs just a rename.
fs::path bucket_new_path(const fs::path& group_dir, uint32_t bucket) {
  return group_dir / ("index_" + hex_byte(static_cast<uint8_t>(bucket)) + ".new");
}

fs::path temporary_path(const fs::path& path) {
  fs::path out = path;
  // Appends to the file name instead of adding a path component: index_1f.new becomes
  // index_1f.new.tmp. remove_stale_files strips the suffixes in the reverse order.
  out += ".tmp";
  return out;
}

// --- levels ----------------------------------------------------------------------------------

uint64_t level_for(uint64_t level, uint64_t largest_bucket, uint64_t capacity) noexcept {
  // Avoids a division by zero; a capacity of 0 is treated as 1.
  if (capacity == 0) capacity = 1;
  uint64_t product = 0;
  // A product too large for 64 bits is pinned to the maximum instead of wrapping to a small number
  // that would pick too low a level.
  if (__builtin_mul_overflow(level, largest_bucket, &product)) product = ~uint64_t{0};
  // Rounds up without adding to the product, which could overflow. With level 32, a largest bucket
  // of 5000 and capacity 4096, 160000 / 4096 leaves a rest, so need is 40 and the level becomes
  // 64.
  const uint64_t need = product / capacity + (product % capacity != 0 ? 1 : 0);
  for (uint64_t allowed : kAllowedLevels) {
    if (allowed >= need) return allowed;
  }
  // More than the highest level is needed; two-digit names allow no more than 256 buckets, so the
  // buckets simply exceed the capacity.
  return 256;
}

// Four little-endian words: magic, version, level and a zero. parse_level_header reads the first
// three at the same offsets, so both must change together.
LevelHeaderSegment::LevelHeaderSegment(uint64_t level) noexcept {
  store_le32(bytes.data(), kLevelMagic);
  store_le32(bytes.data() + 4, kLevelVersion);
  store_le32(bytes.data() + 8, static_cast<uint32_t>(level));
  store_le32(bytes.data() + 12, 0);
}

// --- write holds -----------------------------------------------------------------------------

namespace {

// One taker of an anchor's lock, counted from before it asks for the lock
// until after it lets go.
class Taking {
 public:
  explicit Taking(WriteAnchor& write_anchor) noexcept : anchor_(write_anchor) { anchor_.takers.fetch_add(1); }
  Taking(const Taking&) = delete;
  Taking& operator=(const Taking&) = delete;
  ~Taking() { anchor_.takers.fetch_sub(1); }

 private:
  WriteAnchor& anchor_;
};

}  // namespace

// Zero takers answers without touching the lock. Otherwise a trial exclusive lock decides, since a
// taker may be counted without holding the lock yet. The trial guard is released on return.
bool WriteAnchor::in_use() const {
  if (takers.load() == 0) return false;
  auto probe = const_cast<platform::async::RwLock&>(lock).try_write();
  return !probe.has_value();
}

WriteShare::WriteShare(SharedWriteAnchor write_anchor, ReadGuard guard) noexcept
    : anchor_(std::move(write_anchor)), guard_(std::move(guard)) {}

// The moved-from share must end up with no guard and a null anchor, or its destructor would lower
// the taker count a second time.
WriteShare::WriteShare(WriteShare&& other) noexcept
    : anchor_(std::move(other.anchor_)), guard_(std::move(other.guard_)) {
  other.guard_.reset();
}

WriteShare::~WriteShare() {
  // The lock goes before the count. In the other order in_use could see zero takers and report the
  // anchor free while the lock was still held.
  guard_.reset();
  if (anchor_) anchor_->takers.fetch_sub(1);
}

// Never waits: it gives nothing when there is no anchor or the read lock is not available at once.
// On success the count raised here passes to the WriteShare, whose destructor lowers it.
std::optional<WriteShare> write_share(const SharedWriteAnchor& write_anchor) {
  if (!write_anchor) return std::nullopt;
  // Raised before trying the lock, so there is no moment in which the lock is held but takers
  // reads zero.
  write_anchor->takers.fetch_add(1);
  auto guard = write_anchor->lock.try_read();
  if (!guard) {
    write_anchor->takers.fetch_sub(1);
    return std::nullopt;
  }
  return std::optional<WriteShare>(std::in_place, write_anchor, std::move(*guard));
}

// Takes the flush lock first, then waits for the write lock of the anchor and drops it again. The
// caller returns with the flush lock alone, so its own writes can take read shares. Both pointers
// are held by value, which keeps the locks alive across the suspensions.
boost::asio::awaitable<MutexGuard> lock_flush(std::shared_ptr<platform::async::Mutex> flush_lock,
                                              SharedWriteAnchor write_anchor) {
  auto wait = flush_lock->lock();
  MutexGuard guard = co_await std::move(wait);
  if (write_anchor) {
    // Every write that started earlier holds a read share: this waits for
    // all of them and lets go at once.
    Taking taking(*write_anchor);
    auto drain = write_anchor->lock.write();
    auto drained = co_await std::move(drain);
    drained.unlock();
  }
  co_return guard;
}

// Tries to get the result of lock_flush without suspending, and falls back to it when the flush
// lock is taken or a write still holds a share.
boost::asio::awaitable<MutexGuard> await_bucket_write(std::shared_ptr<platform::async::Mutex> flush_lock,
                                                      SharedWriteAnchor write_anchor) {
  {
    // On failure this guard must die with its block, before lock_flush starts: that function waits
    // for the same mutex and would otherwise wait for its own caller.
    auto guard = flush_lock->try_lock();
    if (guard) {
      if (!write_anchor) co_return std::move(*guard);
      bool idle = false;
      {
        // This inner block ends the trial lock and the taker count before the guard is returned,
        // so the caller's first write_share is not turned away by them.
        Taking taking(*write_anchor);
        auto probe = write_anchor->lock.try_write();
        idle = probe.has_value();
      }
      if (idle) co_return std::move(*guard);
    }
  }
  auto wait = lock_flush(std::move(flush_lock), std::move(write_anchor));
  MutexGuard guard = co_await std::move(wait);
  co_return guard;
}

void anchor_writes(const SharedWriteAnchor& write_anchor, StoreLock& store_lock) {
  if (!write_anchor) return;
  // Registers by weak pointer, so the entry does not itself keep the anchor alive.
  LockAnchor entry = store_lock.anchor(std::weak_ptr<store_lock::FilesInUse>(write_anchor));
  Taking taking(*write_anchor);
  auto exclusive = write_anchor->lock.try_write();
  // The field is replaced only under the exclusive lock. If anybody holds the lock, the new entry
  // is dropped and the present one stays.
  if (exclusive) write_anchor->anchor = std::move(entry);
}

// --- level files -----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, IoError>> write_level_header_file(fs::path path, uint64_t level,
                                                                             SharedWriteAnchor write_anchor,
                                                                             bool durable) {
  // Taken before the write is started and moved into the request, so that lock_flush can wait for
  // the write. A null anchor gives an empty hold and the write goes ahead without one.
  auto hold = write_share(write_anchor);
  fs::path temp = temporary_path(path);
  vorn_io::file::OpenOptions options{.write = true, .create = true, .truncate = true};
  auto write = IoDriver::global().write_file_segments_atomic(LevelHeaderSegment(level), std::move(hold),
                                                             std::move(temp), std::move(path), options, durable);
  auto r = co_await std::move(write);
  co_return r;
}

// Checks length first, as the word reads below have no bounds of their own, then magic, version
// and level. Longer input is accepted, and the fourth word is not looked at.
std::expected<uint64_t, IoError> parse_level_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLevelHeaderSize) {
    return std::unexpected(
        IoError::custom(ErrorKind::UnexpectedEof,
                        fmt::format("level header file is {} bytes, expected {}", bytes.size(), kLevelHeaderSize)));
  }
  const uint32_t magic = load_le32(bytes.data());
  if (magic != kLevelMagic) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidData,
        fmt::format("level header file has invalid magic 0x{:08x}, expected 0x{:08x}", magic, kLevelMagic)));
  }
  const uint32_t version = load_le32(bytes.data() + 4);
  if (version != kLevelVersion) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidData,
        fmt::format("level header file has unsupported version {}, expected {}", version, kLevelVersion)));
  }
  // Only the writer's levels: any other count would have the store walk
  // buckets that cannot exist (up to four billion for a damaged word).
  const uint32_t level = load_le32(bytes.data() + 8);
  if (std::find(kAllowedLevels.begin(), kAllowedLevels.end(), level) == kAllowedLevels.end()) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidData,
        fmt::format("level header file has unsupported level {}, expected 1, 32, 64, 128 or 256", level)));
  }
  return level;
}

boost::asio::awaitable<std::expected<std::optional<uint64_t>, IoError>> read_level_header_file(fs::path path) {
  auto read = IoDriver::global().read_file_bytes(std::move(path));
  auto bytes = co_await std::move(read);
  if (!bytes) {
    // A missing file is an ordinary answer, an empty optional, while a short or damaged one is an
    // error. Callers depend on telling the two apart.
    if (bytes.error().kind() == ErrorKind::NotFound) co_return std::nullopt;
    co_return std::unexpected(bytes.error());
  }
  auto level = parse_level_header(bytes->span());
  if (!level) co_return std::unexpected(std::move(level.error()));
  co_return std::optional<uint64_t>(*level);
}

boost::asio::awaitable<std::expected<void, IoError>> write_level_marker(fs::path group_dir, uint64_t level,
                                                                        SharedWriteAnchor write_anchor, bool durable) {
  auto write = write_level_header_file(group_dir / "level", level, std::move(write_anchor), durable);
  auto r = co_await std::move(write);
  co_return r;
}

boost::asio::awaitable<std::expected<void, IoError>> write_level_pending(fs::path group_dir, uint64_t level,
                                                                         SharedWriteAnchor write_anchor, bool durable) {
  auto write = write_level_header_file(group_dir / "level.pending", level, std::move(write_anchor), durable);
  auto r = co_await std::move(write);
  co_return r;
}

boost::asio::awaitable<std::expected<void, IoError>> delete_level_pending(fs::path group_dir) {
  auto remove = IoDriver::global().remove_file(group_dir / "level.pending");
  auto r = co_await std::move(remove);
  // An absent file is the state asked for, so recovery can repeat this step after an interruption.
  if (!r && r.error().kind() == ErrorKind::NotFound) co_return std::expected<void, IoError>{};
  co_return r;
}

// --- scans -----------------------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::vector<bool>>> existing_group_dirs(fs::path index_dir, uint32_t count) {
  std::vector<bool> flags(count, false);
  auto open = IoDriver::global().read_dir(std::move(index_dir));
  auto listing = co_await std::move(open);
  if (!listing) {
    if (listing.error().kind() == ErrorKind::NotFound) co_return flags;
    co_return std::nullopt;
  }
  for (;;) {
    auto next = listing->next();
    auto entry = co_await std::move(next);
    // Two layers: an empty entry ends the listing, while an entry holding an error means that
    // reading it failed.
    if (!entry) break;
    if (!*entry) co_return std::nullopt;
    const vorn_io::dir::DirEntry& e = **entry;
    auto group = parse_hex_byte(e.name);  // never matches a name that is not UTF-8
    if (!group) continue;
    if (!e.stat) co_return std::nullopt;
    // With a count of 16, directory 0a sets flag 10, and 1f, which is 31, is ignored. The bound
    // also keeps the index inside the vector.
    if (e.stat->kind == vorn_io::stat::FileKind::Directory && *group < count) flags[*group] = true;
  }
  co_return flags;
}

// The level file decides when it exists. Without it, one bucket-like name makes the group
// unmarked, and no such name makes it absent. Unlike level_of, this does not look at
// level.pending.
boost::asio::awaitable<std::expected<GroupLevel, IoError>> read_group_level(fs::path group_dir) {
  auto read = read_level_header_file(group_dir / "level");
  auto marker = co_await std::move(read);
  if (!marker) co_return std::unexpected(marker.error());
  if (*marker) co_return GroupLevel::marked(**marker);

  auto open = IoDriver::global().read_dir(std::move(group_dir));
  auto listing = co_await std::move(open);
  if (!listing) {
    if (listing.error().kind() == ErrorKind::NotFound) co_return GroupLevel::absent();
    co_return std::unexpected(listing.error());
  }
  for (;;) {
    auto next = listing->next();
    auto entry = co_await std::move(next);
    if (!entry) break;
    if (!*entry) co_return std::unexpected(entry->error());
    const std::string& name = (*entry)->name;
    if (!vorn_base::text::is_valid_utf8(name)) continue;
    if (is_bucket_file_name(name)) co_return GroupLevel::unmarked();
  }
  co_return GroupLevel::absent();
}

namespace {

// Takes a snapshot of one folder with direct calls on the backend. Names start as an empty
// optional, which stands for a missing folder; other listing errors are stored in the result for
// level_of to report.
GroupFolder read_group_folder(uint32_t g, fs::path dir, vorn_io::psync::PsyncDriver& backend) {
  GroupFolder folder{g, std::move(dir), std::optional<std::vector<std::string>>(), std::nullopt};
  auto listed = backend.list_names(folder.dir);
  if (!listed) {
    if (listed.error().kind() != ErrorKind::NotFound) folder.names = std::unexpected(std::move(listed.error()));
    return folder;
  }
  std::vector<std::string> names;
  names.reserve(listed->size());
  bool marker = false;
  bool pending = false;
  for (auto& entry : *listed) {
    marker = marker || entry.name == "level";
    pending = pending || entry.name == "level.pending";
    names.push_back(std::move(entry.name));
  }
  // With a pending file present the level file is not read, because level_of gives up on such a
  // folder before it looks at the marker.
  if (marker && !pending) folder.marker = backend.read_file_bytes(folder.dir / "level");
  folder.names = std::move(names);
  return folder;
}

}  // namespace

// Decides from the snapshot without touching the disk. An empty optional means the snapshot cannot
// settle the level, which is different from an error and from an absent group.
std::expected<std::optional<GroupLevel>, IoError> level_of(const GroupFolder& folder) {
  using Result = std::expected<std::optional<GroupLevel>, IoError>;
  if (!folder.names) return std::unexpected(folder.names.error());
  if (!*folder.names) return Result(GroupLevel::absent());
  const std::vector<std::string>& names = **folder.names;
  if (std::find(names.begin(), names.end(), "level.pending") != names.end()) return Result(std::nullopt);
  if (!folder.marker) {
    const bool buckets = std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return vorn_base::text::is_valid_utf8(name) && is_bucket_file_name(name);
    });
    return Result(buckets ? GroupLevel::unmarked() : GroupLevel::absent());
  }
  if (!*folder.marker) {
    // The name was listed but the file was gone when read, so the folder changed in between and
    // the snapshot proves nothing.
    if (folder.marker->error().kind() == ErrorKind::NotFound) return Result(std::nullopt);
    return std::unexpected(folder.marker->error());
  }
  auto level = parse_level_header((*folder.marker)->span());
  if (!level) return std::unexpected(std::move(level.error()));
  return Result(GroupLevel::marked(*level));
}

// Reads all the folders inside one driver job instead of suspending for each file. The results
// keep the order of the input, and a failure in one folder does not stop the others.
boost::asio::awaitable<std::vector<GroupFolder>> read_group_folders(std::vector<std::pair<uint32_t, fs::path>> groups) {
  auto reading = IoDriver::global().run_together(
      [groups = std::move(groups)](const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend) {
        std::vector<GroupFolder> folders;
        folders.reserve(groups.size());
        for (const auto& [g, dir] : groups) folders.push_back(read_group_folder(g, dir, *backend));
        return folders;
      });
  co_return co_await std::move(reading);
}

// --- commit steps ----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, IoError>> commit_if_initial_level(fs::path root, uint32_t group,
                                                                             SharedWriteAnchor write_anchor,
                                                                             uint64_t* committed_level,
                                                                             uint64_t* pending_level, uint64_t level,
                                                                             bool durable) {
  // Acts just for a group with no level yet and no commit under way. A first level of 256 gets no
  // marker here, and *committed_level then stays 0.
  if (*committed_level != 0 || *pending_level != 0 || level == 256) co_return std::expected<void, IoError>{};
  fs::path group_dir = root_group_dir(root, group);
  auto mkdir = IoDriver::global().create_dir_all(group_dir);
  auto made = co_await std::move(mkdir);
  if (!made) co_return made;
  auto write = write_level_marker(std::move(group_dir), level, std::move(write_anchor), durable);
  auto written = co_await std::move(write);
  // *committed_level changes after the marker is on disk, so a failed write leaves it at 0 and a
  // later call tries again. The pointers must stay valid until the coroutine ends.
  if (!written) co_return written;
  *committed_level = level;
  co_return std::expected<void, IoError>{};
}

// Repeats the tail of commit_fan_out: renames, level file, then removal of level.pending. The
// pending file goes last, so a second interruption can be recovered the same way. Without a
// pending file it returns an empty optional and changes nothing.
boost::asio::awaitable<std::expected<std::optional<uint64_t>, IoError>> recover_level_transition(
    fs::path group_dir, SharedWriteAnchor write_anchor, bool durable) {
  auto read = read_level_header_file(group_dir / "level.pending");
  auto pending = co_await std::move(read);
  if (!pending) co_return std::unexpected(pending.error());
  if (!*pending) co_return std::nullopt;
  const uint64_t level = **pending;

  // Held until the coroutine ends, so the renames count as a running write for lock_flush.
  auto hold = write_share(write_anchor);
  // Bucket names have two digits: a level beyond 256 has no further files.
  const uint64_t buckets = std::min<uint64_t>(level, 256);
  for (uint32_t b = 0; b < buckets; ++b) {
    fs::path from = bucket_new_path(group_dir, b);
    fs::path to = bucket_path(group_dir, b);
    auto rename = IoDriver::global().rename(from, to);
    auto renamed = co_await std::move(rename);
    // A missing .new file was either renamed before the interruption or never written. If a commit
    // to level 64 stopped after renaming buckets 0 to 19, those 20 are skipped here and any
    // remaining .new files are moved.
    if (renamed || renamed.error().kind() == ErrorKind::NotFound) continue;
    VORN_LOG(vorn_base::log::Level::Warn, kFanOutLogTarget, "Recovery rename {} -> {} failed: {}", from.string(),
             to.string(), renamed.error().to_string());
    co_return std::unexpected(renamed.error());
  }
  auto mark = write_level_marker(group_dir, level, write_anchor, durable);
  auto marked = co_await std::move(mark);
  if (!marked) co_return std::unexpected(marked.error());
  auto remove = delete_level_pending(group_dir);
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(removed.error());
  co_return std::optional<uint64_t>(level);
}

boost::asio::awaitable<std::expected<void, IoError>> roll_pending_commit_forward(fs::path root, uint32_t group,
                                                                                 uint64_t* committed_level,
                                                                                 uint64_t* pending_level,
                                                                                 SharedWriteAnchor write_anchor,
                                                                                 bool durable) {
  // Zero means no commit is waiting. Otherwise both levels are updated after recovery succeeded;
  // on failure they keep their values and the call can be repeated. A level.pending that is
  // already gone counts as finished.
  if (*pending_level == 0) co_return std::expected<void, IoError>{};
  auto recover = recover_level_transition(root_group_dir(root, group), std::move(write_anchor), durable);
  auto recovered = co_await std::move(recover);
  if (!recovered) co_return std::unexpected(recovered.error());
  *committed_level = *pending_level;
  *pending_level = 0;
  co_return std::expected<void, IoError>{};
}

// Must run before level.pending is written: recovery renames any .new file below the level, so a
// leftover from an earlier attempt would replace a live bucket with outdated content.
boost::asio::awaitable<std::expected<void, IoError>> remove_stale_files(fs::path group_dir,
                                                                        std::vector<uint32_t> written) {
  std::array<bool, 256> kept{};
  for (uint32_t b : written) {
    if (b < 256) kept[b] = true;
  }
  auto open = IoDriver::global().read_dir(group_dir);
  auto listing = co_await std::move(open);
  if (!listing) co_return std::unexpected(listing.error());
  for (;;) {
    auto next = listing->next();
    auto entry = co_await std::move(next);
    if (!entry) break;
    if (!*entry) co_return std::unexpected(entry->error());
    const std::string name = (*entry)->name;
    if (!vorn_base::text::is_valid_utf8(name)) continue;
    std::string_view view = name;
    // Twelve characters are index_, two digits and .new, so the first eight hold the bucket name.
    if (view.size() == 12 && view.ends_with(".new")) {
      if (auto b = bucket_number_of(view.substr(0, 8))) {
        if (kept[*b]) continue;
        auto remove = IoDriver::global().remove_file(group_dir / name);
        auto removed = co_await std::move(remove);
        // Unlike a leftover temporary file, a .new file that cannot be removed stops the commit,
        // since recovery could move it into place.
        if (!removed && removed.error().kind() != ErrorKind::NotFound) co_return std::unexpected(removed.error());
        continue;
      }
    }
    if (!view.ends_with(".tmp")) continue;
    std::string_view base = view.substr(0, view.size() - 4);
    // Both index_1f.tmp and index_1f.new.tmp come down to index_1f here; names that match none of
    // the known forms are left alone.
    std::string_view base2 = base.ends_with(".new") ? base.substr(0, base.size() - 4) : base;
    if (base == "level" || base == "level.pending" || bucket_number_of(base2)) {
      // A temporary file nobody writes now (flushes of the group are
      // serialised); failing to remove it harms nothing.
      auto remove = IoDriver::global().remove_file(group_dir / name);
      (void)co_await std::move(remove);
    }
  }
  co_return std::expected<void, IoError>{};
}

// Any bucket still listed is marked dirty again, so its content is written by a later flush. The
// release store makes earlier writes visible to a thread that reads the flag with acquire.
UnfinishedCommit::~UnfinishedCommit() {
  for (uint32_t b : written_) {
    if (b < 256) (*dirty_)[b].store(true, std::memory_order_release);
  }
}

std::string_view commit_step_name(CommitStep step) noexcept {
  switch (step) {
    case CommitStep::CreateGroupDir: return "create group directory";
    case CommitStep::WriteBuckets: return "write new bucket files";
    case CommitStep::EmptyGroupMarker: return "write level marker for empty group";
    case CommitStep::RemoveStaleFiles: return "remove stale files";
    case CommitStep::WritePending: return "write pending marker";
    case CommitStep::Renames: return "rename new bucket files";
    case CommitStep::WriteLevelMarker: return "write level marker";
    case CommitStep::DeletePending: return "delete pending marker";
  }
  // Reached for a value outside the enumerators; leaving default out of the switch lets the
  // compiler warn about a missing case.
  return "unknown step";
}

std::string_view commit_failure_text(CommitStep step, std::string_view write_buckets_text) noexcept {
  switch (step) {
    case CommitStep::CreateGroupDir: return "Failed to create group directory for fan-out commit";
    // The caller supplies this text, and the returned view points at it, so it must outlive the
    // result.
    case CommitStep::WriteBuckets: return write_buckets_text;
    case CommitStep::EmptyGroupMarker: return "Failed to write level marker for empty group";
    case CommitStep::RemoveStaleFiles: return "Failed to remove stale files from the group directory";
    case CommitStep::WritePending: return "Failed to write level.pending";
    case CommitStep::Renames: return "Failed to rename .new bucket file during fan-out commit";
    case CommitStep::WriteLevelMarker: return "Failed to write level marker";
    case CommitStep::DeletePending: return "Failed to delete level.pending";
  }
  return "Failed to commit the fan-out of a group";
}

// The level values and dirty flags are reached through pointers in commit, so they must outlive
// the coroutine. A failure before level.pending is written leaves the live bucket files as they
// were; a later one leaves *pending_level set for roll_pending_commit_forward.
boost::asio::awaitable<std::expected<void, CommitFailure>> commit_fan_out(FanOutCommit commit,
                                                                          BucketNeedsWrite needs_write,
                                                                          WriteNewBucket write_bucket) {
  using test_hooks::CommitPoint;
  using Result = std::expected<void, CommitFailure>;
  auto fail = [](CommitStep step, std::optional<IoError> error) {
    return Result(std::unexpect, CommitFailure{step, std::move(error)});
  };
  const fs::path group_dir = root_group_dir(commit.root, commit.group);
  auto mkdir = IoDriver::global().create_dir_all(group_dir);
  auto made = co_await std::move(mkdir);
  if (!made) co_return fail(CommitStep::CreateGroupDir, made.error());
  fire(CommitPoint::GroupDirCreated);

  // The buckets below the committed level exist on disk with their old
  // content and are rewritten even when now empty; above it only changed
  // buckets have anything to write.
  UnfinishedCommit unfinished(*commit.dirty);
  bool write_failed = false;
  const uint64_t buckets = std::min<uint64_t>(commit.level, 256);
  for (uint32_t b = 0; b < buckets; ++b) {
    // Going from level 32 to 64, buckets 0 to 31 are written in any case and 32 to 63 if
    // needs_write says so. With a committed level of 0, needs_write alone decides.
    if (b >= *commit.committed_level && !needs_write(b)) continue;
    auto write = write_bucket(b, bucket_new_path(group_dir, b));
    const bool ok = co_await std::move(write);
    if (!ok) {
      // The loop goes on to the other buckets, but the commit then stops. Those that were written
      // are in unfinished, so its destructor marks them dirty again.
      write_failed = true;
      continue;
    }
    unfinished.add(b);
    fire(CommitPoint::BucketWritten, b);
  }
  // The callback returns just a bool, so this failure carries no IoError.
  if (write_failed) co_return fail(CommitStep::WriteBuckets, std::nullopt);

  // No bucket was written, so there is nothing to rename: the level file alone makes the commit,
  // and level.pending is not needed.
  if (unfinished.empty()) {
    auto mark = write_level_marker(group_dir, commit.level, commit.write_anchor, commit.durable);
    auto marked = co_await std::move(mark);
    if (!marked) co_return fail(CommitStep::EmptyGroupMarker, marked.error());
    *commit.committed_level = commit.level;
    fire(CommitPoint::Committed);
    co_return Result{};
  }

  auto clean = remove_stale_files(group_dir, unfinished.written());
  auto cleaned = co_await std::move(clean);
  if (!cleaned) co_return fail(CommitStep::RemoveStaleFiles, cleaned.error());
  fire(CommitPoint::StaleFilesRemoved);

  // The turning point: all .new files are complete and stale ones are gone. An interruption before
  // this leaves the old level in force; after it, recovery carries the new one through.
  auto pend = write_level_pending(group_dir, commit.level, commit.write_anchor, commit.durable);
  auto pended = co_await std::move(pend);
  if (!pended) co_return fail(CommitStep::WritePending, pended.error());
  *commit.pending_level = commit.level;
  fire(CommitPoint::PendingWritten);

  // Keeps the first error but still tries the other renames, so that less is left for recovery.
  // Those that worked are met there as missing .new files.
  std::optional<IoError> rename_error;
  for (uint32_t b : unfinished.written()) {
    auto rename = IoDriver::global().rename(bucket_new_path(group_dir, b), bucket_path(group_dir, b));
    auto renamed = co_await std::move(rename);
    if (!renamed) {
      if (!rename_error) rename_error = renamed.error();
      continue;
    }
    fire(CommitPoint::Renamed, b);
  }
  if (rename_error) co_return fail(CommitStep::Renames, std::move(rename_error));

  // Written before level.pending is deleted. In the other order an interruption between the two
  // would leave renamed buckets beside the old level, with nothing to show that a commit was
  // unfinished.
  auto mark = write_level_marker(group_dir, commit.level, commit.write_anchor, commit.durable);
  auto marked = co_await std::move(mark);
  if (!marked) co_return fail(CommitStep::WriteLevelMarker, marked.error());
  fire(CommitPoint::MarkerWritten);

  auto remove = delete_level_pending(group_dir);
  auto removed = co_await std::move(remove);
  if (!removed) co_return fail(CommitStep::DeletePending, removed.error());

  *commit.committed_level = commit.level;
  *commit.pending_level = 0;
  // Called once the last disk step has succeeded. Until then an early return lets the destructor
  // mark the written buckets dirty.
  unfinished.finish();
  fire(CommitPoint::Committed);
  co_return Result{};
}

namespace test_hooks {
void set_commit_hook(std::function<void(CommitPoint point, uint32_t bucket)> hook) {
  // An empty function becomes a null pointer, which fire skips, so passing one removes the hook.
  // The new object is built before the lock is taken, which keeps the locked part short.
  std::shared_ptr<const Hook> next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mu);
  commit_hook_slot() = std::move(next);
}
}  // namespace test_hooks

}  // namespace vorn_storage::local::fan_out
