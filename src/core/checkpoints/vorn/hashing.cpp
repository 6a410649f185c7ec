#include "src/core/checkpoints/vorn/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "vorn-io/src/psync.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn-storage/src/write_watch.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = 1 << 20;
constexpr std::size_t kHashSlots = 4;
// Helpers that hash a file's blocks again beside the caller: past this
// many the page cache's copies, not the digests, set the pace.
constexpr std::size_t kMostChainHelpers = 7;

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using Sha256 = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// A copy of the digest's state; none when it could not be made.
Context copy_of(const EVP_MD_CTX* ctx) {
  Context copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1) return nullptr;
  return copy;
}

std::size_t processors() { return platform::facts::available_processors().value_or(1); }

}  // namespace

// The whole digest's state before each block and its value at each block's
// end (the SHA-256 of the file up to there). A file hashed again from these,
// each block from the state before it, reaches every block's end value
// exactly when its SHA-256 as a whole is the digest's (short of a collision
// of SHA-256 itself), and the blocks go on as many processors as there are.
struct DigestChain {
  std::vector<Context> starts;
  std::vector<Sha256> ends;

  // The state before the first block, then after each block with bytes in
  // it; false when a copy could not be made.
  bool add_start(const EVP_MD_CTX* ctx) {
    starts.push_back(copy_of(ctx));
    return starts.back() != nullptr;
  }
  bool add_end(const EVP_MD_CTX* ctx) {
    Context ended = copy_of(ctx);
    ends.emplace_back();
    return ended && EVP_DigestFinal_ex(ended.get(), ends.back().data(), nullptr) == 1 && add_start(ctx);
  }
  // The state after the last block starts nothing.
  static std::shared_ptr<const DigestChain> finished(std::shared_ptr<DigestChain> chain) {
    if (!chain) return nullptr;
    chain->starts.resize(chain->ends.size());
    return chain;
  }
};

namespace {

// The block at `at`: all of it, or what the file holds up to its end; -1
// with errno on a read error.
ssize_t read_hash_block(int fd, unsigned char* into, off_t at) {
  std::size_t got = 0;
  while (got < kHashBlock) {
    const ssize_t n = vorn_io::psync::sys().pread(fd, into + got, kHashBlock - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The blocks of one file being hashed, shared with a helper on the blocking
// pool that reads ahead of the digest: the digest alone keeps a core busy,
// and copying a large file out of the page cache costs a fifth as much again,
// so the two run side by side. A block is read by whichever side claims it
// first, so the hash never waits for a helper that has not started (a busy
// pool, a runtime shutting down); a helper that starts after the hash is done
// leaves at once, and the hash waits for a running one to leave, so no read
// outlives the caller's descriptor.
struct HashBlocks {
  enum class State { empty, reading, ready };
  struct Slot {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kHashBlock]};
    std::uint64_t block = 0;
    State state = State::empty;
    ssize_t got = 0;
    int error = 0;
  };

  explicit HashBlocks(int file) : fd(file) {}

  // Reads a block claimed under the lock into its slot and marks it ready.
  void fill(std::unique_lock<std::mutex>& lock, std::uint64_t block) {
    Slot& slot = slots[block % kHashSlots];
    slot.block = block;
    slot.state = State::reading;
    lock.unlock();
    const ssize_t got = read_hash_block(fd, slot.bytes.get(), static_cast<off_t>(block * kHashBlock));
    const int error = got < 0 ? errno : 0;
    lock.lock();
    slot.got = got;
    slot.error = error;
    slot.state = State::ready;
    // Nothing past a short read or an error is worth claiming.
    if (got < static_cast<ssize_t>(kHashBlock)) end = std::min(end, block + 1);
    changed.notify_all();
  }

  // The block, read here when nobody claimed it yet, else once the helper
  // has: the slot is the caller's until `release`.
  Slot& take(std::uint64_t block) {
    Slot& slot = slots[block % kHashSlots];
    std::unique_lock lock(m);
    if (next == block) {
      ++next;
      fill(lock, block);
    } else {
      changed.wait(lock, [&] { return slot.state == State::ready && slot.block == block; });
    }
    return slot;
  }

  void release(std::uint64_t block) {
    std::lock_guard lock(m);
    slots[block % kHashSlots].state = State::empty;
    consumed = block + 1;
    changed.notify_all();
  }

  // Starts the helper, once the first block is in: a file of one block is
  // hashed before a helper could start, and on one processor a helper only
  // takes turns with the digest.
  static void start_helper(const std::shared_ptr<HashBlocks>& blocks) {
    if (processors() > 1) (void)async_runtime().spawn_blocking([blocks] { blocks->help(); });
  }

  void help() {
    std::unique_lock lock(m);
    if (done) return;
    helping = true;
    for (;;) {
      changed.wait(lock, [&] { return done || (next < end && next < limit && next < consumed + kHashSlots); });
      if (done) break;
      fill(lock, next++);
    }
    helping = false;
    changed.notify_all();
  }

  const int fd;
  std::mutex m;
  std::condition_variable changed;
  std::array<Slot, kHashSlots> slots;
  std::uint64_t next = 0;      // the first block nobody has claimed
  std::uint64_t consumed = 0;  // blocks the digest is done with, whose slots are free again
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  // The blocks that may be read yet: a file still being written is read
  // only where it is written.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool done = false;
  bool helping = false;
};

// A file hashed again from a digest's chain, shared with helpers on the
// blocking pool. Each block goes to whichever side claims it first, so the
// hash never waits for a helper that has not started; one that starts after
// it is done leaves at once, and the caller waits for running ones to
// leave, so no read outlives its descriptor.
struct ChainCheck {
  ChainCheck(int file, const FileDigest& taken) : fd(file), digest(taken) {}

  // Claims blocks and hashes each from the state before it, until none is
  // left, one ends elsewhere or a read fails.
  void run() {
    const DigestChain& chain = *digest.chain;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[kHashBlock]);
    for (;;) {
      const std::uint64_t block = next.fetch_add(1);
      if (block >= chain.ends.size() || differs || error != 0) return;
      const std::uint64_t at = block * kHashBlock;
      const std::uint64_t size = std::min<std::uint64_t>(kHashBlock, digest.bytes - at);
      const ssize_t got = read_hash_block(fd, bytes.get(), static_cast<off_t>(at));
      if (got < 0) {
        fail(errno);
        return;
      }
      Context ctx = copy_of(chain.starts[block].get());
      Sha256 end{};
      if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.get(), static_cast<std::size_t>(got)) != 1 ||
          EVP_DigestFinal_ex(ctx.get(), end.data(), nullptr) != 1) {
        fail(ENOMEM);
        return;
      }
      if (static_cast<std::uint64_t>(got) != size || end != chain.ends[block]) {
        differs = true;
        return;
      }
    }
  }

  void fail(int e) {
    int none = 0;
    error.compare_exchange_strong(none, e);
  }

  void help() {
    {
      std::lock_guard lock(m);
      if (done) return;
      ++helping;
    }
    run();
    std::lock_guard lock(m);
    --helping;
    left.notify_all();
  }

  // Once the caller's own run is over: no helper starts any more, and the
  // running ones have left.
  void end() {
    std::unique_lock lock(m);
    done = true;
    left.wait(lock, [&] { return helping == 0; });
  }

  const int fd;
  const FileDigest& digest;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> differs{false};
  std::atomic<int> error{0};
  std::mutex m;
  std::condition_variable left;
  bool done = false;  // guarded by m
  int helping = 0;    // guarded by m
};

}  // namespace

std::expected<FileDigest, std::error_code> sha256_open_file(int fd, std::stop_token stop, Chain keep) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto blocks = std::make_shared<HashBlocks>(fd);
  // A chain that could not be kept whole is dropped: the file can then only
  // be hashed again whole.
  auto chain = keep == Chain::kept ? std::make_shared<DigestChain>() : nullptr;
  if (chain && !chain->add_start(ctx.get())) chain.reset();
  std::uint64_t hashed = 0;
  std::optional<std::error_code> failed;
  for (std::uint64_t block = 0;; ++block) {
    if (stop.stop_requested()) {
      failed = std::make_error_code(std::errc::operation_canceled);
      break;
    }
    HashBlocks::Slot& slot = blocks->take(block);
    const ssize_t got = slot.got;
    if (got < 0) {
      failed = std::error_code(slot.error, std::generic_category());
      break;
    }
    EVP_DigestUpdate(ctx.get(), slot.bytes.get(), static_cast<std::size_t>(got));
    if (chain && got > 0 && !chain->add_end(ctx.get())) chain.reset();
    hashed += static_cast<std::uint64_t>(got);
    blocks->release(block);
    if (got < static_cast<ssize_t>(kHashBlock)) break;
    if (block == 0) HashBlocks::start_helper(blocks);
  }
  {
    std::unique_lock lock(blocks->m);
    blocks->done = true;
    blocks->changed.notify_all();
    blocks->changed.wait(lock, [&] { return !blocks->helping; });
  }
  if (failed) return std::unexpected(*failed);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return FileDigest{to_hex(digest.data(), digest.size()), hashed, DigestChain::finished(std::move(chain))};
}

std::expected<bool, std::error_code> has_sha256_of(int fd, const FileDigest& digest) {
  if (!digest.chain || digest.chain->ends.size() != (digest.bytes + kHashBlock - 1) / kHashBlock ||
      digest.chain->starts.size() != digest.chain->ends.size())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto check = std::make_shared<ChainCheck>(fd, digest);
  const std::size_t blocks = digest.chain->ends.size();
  const std::size_t helpers = std::min({processors() - 1, kMostChainHelpers, blocks == 0 ? 0 : blocks - 1});
  for (std::size_t i = 0; i < helpers; ++i) (void)async_runtime().spawn_blocking([check] { check->help(); });
  check->run();
  check->end();
  if (const int error = check->error.load(); error != 0)
    return std::unexpected(std::error_code(error, std::generic_category()));
  if (check->differs) return false;
  // Nothing past the bytes the digest was of.
  unsigned char past = 0;
  ssize_t got = 0;
  do {
    got = vorn_io::psync::sys().pread(fd, &past, 1, static_cast<off_t>(digest.bytes));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return got == 0;
}

namespace {

// An open file, or why it could not be opened.
std::shared_ptr<const int> open_for_hash(const fs::path& path, std::error_code& ec) {
  // Without waiting on a FIFO or a device put at the name: only a plain file is hashed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  if (struct stat st{}; vorn_io::psync::sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    ec = std::make_error_code(std::errc::not_supported);
    return nullptr;
  }
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

std::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  std::error_code ec;
  auto fd = open_for_hash(path, ec);
  if (!fd) return std::unexpected(ec);
  auto digest = sha256_open_file(*fd);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

// The file is opened here rather than in the job, so the hash reads the bytes
// the path named when the hash was asked for even when the file is renamed
// or replaced before the job starts.
BackgroundHash::BackgroundHash(fs::path path, Chain chain) : path_(std::move(path)), chain_(chain) {
  std::error_code ec;
  auto fd = open_for_hash(path_, ec);
  job_ = async_runtime().spawn_blocking(
      [fd, ec, chain, stop = stop_.get_token()]() -> std::expected<FileDigest, std::error_code> {
        if (!fd) return std::unexpected(ec);
        return sha256_open_file(*fd, stop, chain);
      });
  fd_ = std::move(fd);
}

BackgroundHash::~BackgroundHash() {
  if (taken_) return;
  stop_.request_stop();
  job_.state()->wait_blocking();
}

std::expected<std::string, std::error_code> BackgroundHash::get() {
  auto digest = get_digest();
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

std::expected<FileDigest, std::error_code> BackgroundHash::get_digest() {
  taken_ = true;
  job_.state()->wait_blocking();
  auto done = job_.state()->take();
  // A runtime that is shutting down drops queued jobs: the hash is then taken here.
  if (!done) {
    std::error_code ec;
    auto fd = fd_ ? fd_ : open_for_hash(path_, ec);
    if (!fd) return std::unexpected(ec);
    return sha256_open_file(*fd, {}, chain_);
  }
  return std::move(*done);
}

struct HashAsWritten::Follow final : vorn_storage::write_watch::Watcher {
  void started(int store_fd, std::uint64_t size) noexcept override {
    // The store writes through a descriptor opened for writing only: the
    // file is opened again, for reading, through the process's own link to
    // it, which reaches the file whatever its name.
    int own = ::open(fmt::format("/proc/self/fd/{}", store_fd).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat theirs {
    }, ours{};
    if (own >= 0 &&
        (vorn_io::psync::sys().fstat(store_fd, &theirs) != 0 || vorn_io::psync::sys().fstat(own, &ours) != 0 ||
         theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)) {
      ::close(own);
      own = -1;
    }
    std::shared_ptr<const int> opened;
    if (own >= 0)
      opened = std::shared_ptr<const int>(new int(own), [](const int* p) {
        ::close(*p);
        delete p;
      });
    std::lock_guard held(m);
    fd = std::move(opened);
    total = size;
    prefix = 0;
    ++pass;
    done = whole = false;
    at_end.reset();
    at_end_shows_changes = false;
    changed.notify_all();
  }
  void written(std::uint64_t reach) noexcept override {
    std::lock_guard held(m);
    prefix = reach;
    changed.notify_all();
  }
  void ended(bool complete) noexcept override {
    std::lock_guard held(m);
    struct stat st {};
    const timespec clock = vorn_storage::file_witness::file_clock();
    if (fd && vorn_io::psync::sys().fstat(*fd, &st) == 0) {
      at_end = st;
      at_end_shows_changes = vorn_io::psync::shows_later_changes(st, clock);
    }
    done = true;
    whole = complete && fd && at_end && prefix == total;
    changed.notify_all();
  }

  std::mutex m;
  std::condition_variable changed;
  std::shared_ptr<const int> fd;  // the store's file, opened for reading; none when that failed
  std::uint64_t total = 0;
  std::uint64_t prefix = 0;
  std::uint64_t pass = 0;  // grows each time the file is written from nothing
  bool done = false;
  bool whole = false;
  bool stopped = false;
  std::optional<struct stat> at_end;
  // Whether a later change of the file must move the stamp `at_end` holds:
  // not where the inode keeps whole seconds and the write ended within the
  // second.
  bool at_end_shows_changes = false;
};

namespace {

bool same_file_and_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The blocks of the followed file's current pass that are written whole
// (all of them, the last one short, once the write ended whole).
std::uint64_t written_blocks(const HashAsWritten::Follow& f) {
  if (f.done && f.whole) return (f.total + kHashBlock - 1) / kHashBlock;
  return f.prefix / kHashBlock;
}

// The helper of one pass leaves before its file may be closed.
void end_pass(HashBlocks& blocks) {
  std::unique_lock lock(blocks.m);
  blocks.done = true;
  blocks.changed.notify_all();
  blocks.changed.wait(lock, [&] { return !blocks.helping; });
}

// The digest of the followed file's last pass, none when it did not end
// whole (or could not be read) or the follow was stopped. Each pass is read
// block by block as its blocks are written, by the digest and by a helper
// that reads ahead of it, as sha256_open_file reads a file.
std::optional<FileDigest> hash_as_written(HashAsWritten::Follow& f, Chain keep) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::nullopt;
  std::uint64_t pass = 0;
  for (;;) {
    std::shared_ptr<const int> fd;
    {
      std::unique_lock lock(f.m);
      f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
      if (f.stopped) return std::nullopt;
      if (f.pass == pass) return std::nullopt;  // ended with no pass begun
      pass = f.pass;
      fd = f.fd;
    }
    if (!fd || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      // Unreadable: only a pass begun after this one can still be hashed.
      std::unique_lock lock(f.m);
      f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
      if (f.stopped || f.pass == pass) return std::nullopt;
      continue;
    }
    auto blocks = std::make_shared<HashBlocks>(*fd);
    auto chain = keep == Chain::kept ? std::make_shared<DigestChain>() : nullptr;
    if (chain && !chain->add_start(ctx.get())) chain.reset();
    std::uint64_t hashed = 0;
    bool again = false;  // a new pass began
    for (std::uint64_t block = 0;; ++block) {
      std::uint64_t ready = 0;
      {
        std::unique_lock lock(f.m);
        f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done || written_blocks(f) > block; });
        if (f.stopped || (f.pass == pass && f.done && !f.whole)) {
          lock.unlock();
          end_pass(*blocks);
          return std::nullopt;
        }
        again = f.pass != pass;
        ready = again ? 0 : written_blocks(f);
      }
      if (again || block >= ready) break;  // a new pass, or the write ended
      {
        std::lock_guard lock(blocks->m);
        blocks->limit = ready;
        blocks->changed.notify_all();
      }
      HashBlocks::Slot& slot = blocks->take(block);
      const ssize_t got = slot.got;
      const bool whole_block = got == static_cast<ssize_t>(kHashBlock);
      if (got > 0) {
        EVP_DigestUpdate(ctx.get(), slot.bytes.get(), static_cast<std::size_t>(got));
        hashed += static_cast<std::uint64_t>(got);
        if (chain && !chain->add_end(ctx.get())) chain.reset();
      }
      blocks->release(block);
      // A short block is the file's last, or the file is not as written:
      // the hash is then left to the caller.
      if (!whole_block) break;
      if (block == 0) HashBlocks::start_helper(blocks);
    }
    end_pass(*blocks);
    if (again) continue;
    std::unique_lock lock(f.m);
    // Ended: nothing more is written, and every byte that was is hashed. A
    // short read before the end leaves the rest to the caller.
    f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
    if (f.stopped) return std::nullopt;
    if (f.pass != pass) continue;
    if (!f.whole || hashed != f.total) return std::nullopt;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
    return FileDigest{to_hex(digest.data(), digest.size()), hashed, DigestChain::finished(std::move(chain))};
  }
}

}  // namespace

HashAsWritten::HashAsWritten(const fs::path& path, Chain chain)
    : path_(path), chain_(chain), follow_(std::make_shared<Follow>()) {
  job_ = async_runtime().spawn_blocking([follow = follow_, chain] { return hash_as_written(*follow, chain); });
  watch_ = std::make_shared<vorn_storage::write_watch::Watch>(path, follow_);
}

HashAsWritten::~HashAsWritten() {
  watch_.reset();
  {
    std::lock_guard held(follow_->m);
    follow_->stopped = true;
    follow_->changed.notify_all();
  }
  job_.state()->wait_blocking();
}

void HashAsWritten::stop_watching() { watch_.reset(); }

bool HashAsWritten::left_at(const fs::path& path) {
  std::lock_guard held(follow_->m);
  struct stat there {};
  if (!follow_->done || !follow_->whole || vorn_io::psync::sys().stat(path.c_str(), &there) != 0) return false;
  const struct stat& left = *follow_->at_end;
  // The change time too: a write moves it even where the other times are put back.
  return follow_->at_end_shows_changes && same_file_and_content_stamp(left, there) &&
         left.st_ctim.tv_sec == there.st_ctim.tv_sec && left.st_ctim.tv_nsec == there.st_ctim.tv_nsec;
}

bool HashAsWritten::covers(const fs::path& copy) {
  std::lock_guard held(follow_->m);
  struct stat there {};
  return follow_->done && follow_->whole && vorn_io::psync::sys().lstat(copy.c_str(), &there) == 0 &&
         same_file_and_content_stamp(*follow_->at_end, there);
}

std::optional<std::pair<dev_t, ino_t>> HashAsWritten::file() const {
  std::lock_guard held(follow_->m);
  if (!follow_->at_end) return std::nullopt;
  return std::pair{follow_->at_end->st_dev, follow_->at_end->st_ino};
}

std::expected<std::string, std::error_code> HashAsWritten::get() {
  auto digest = get_digest();
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

std::expected<FileDigest, std::error_code> HashAsWritten::get_digest() {
  job_.state()->wait_blocking();
  auto done = job_.state()->take();
  std::optional<FileDigest> digest = done ? std::move(*done) : std::nullopt;
  std::shared_ptr<const int> fd;
  std::optional<struct stat> at_end;
  {
    std::lock_guard held(follow_->m);
    fd = follow_->fd;
    at_end = follow_->at_end;
  }
  if (!fd || !at_end) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  // A job dropped by a runtime that is shutting down, or a read back that
  // failed, leaves the file to be hashed here.
  if (!digest) {
    log::debug(kEngineLogTarget, "[checkpoints] {} was not followed as it was written; hashing it whole",
               path_.string());
    auto whole = sha256_open_file(*fd, {}, chain_);
    if (!whole) return std::unexpected(whole.error());
    digest = std::move(*whole);
  }
  // Only renames are expected around the file; bytes written into it since
  // the store's write ended would make the hash describe no version of it.
  struct stat now {};
  if (vorn_io::psync::sys().fstat(*fd, &now) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!same_file_and_content_stamp(*at_end, now))
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::move(*digest);
}

struct HeldFile::Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

HeldFile::HeldFile(const fs::path& path) {
  // The user's scene is a name another program can give a FIFO or a device:
  // opened without waiting, and held only when it is a plain file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return;
  }
  if (struct stat st{}; vorn_io::psync::sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error_ = std::make_error_code(std::errc::not_supported);
    return;
  }
  fd_ = std::make_shared<Fd>();
  fd_->fd = fd;
}

HeldFile::~HeldFile() {
  if (fd_) (void)async_runtime().spawn_blocking([held = std::move(fd_)] {});
}

int HeldFile::fd() const { return fd_ ? fd_->fd : -1; }

bool HeldFile::is_at(const fs::path& path) const {
  struct stat held {
  }, there{};
  return fd_ && vorn_io::psync::sys().fstat(fd_->fd, &held) == 0 &&
         vorn_io::psync::sys().stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

void HeldFile::drop_cached_pages() const {
  if (fd_)
    (void)async_runtime().spawn_blocking([held = fd_] { (void)::posix_fadvise(held->fd, 0, 0, POSIX_FADV_DONTNEED); });
}

}  // namespace app_lib::core::checkpoints::vorn::engine
