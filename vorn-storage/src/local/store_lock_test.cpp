/*
 * Exercises StoreLock against real directories, real OS locks and real processes. Helpers run the
 * lock's coroutines to completion on the core runtime and throw when an acquisition reports an
 * error, so test bodies mostly deal with guards. Results are judged from outside the lock: the
 * epoch is decoded by hand from disk, and a forked probe tries to lock the file. Cases that need a
 * second process either fork a holder or start this binary again with one disabled test selected.
 * A guard whose store must reload has to be refreshed before the same thread makes an acquisition
 * that cannot join, or that acquisition waits forever.
 */
#include "vorn-storage/src/local/store_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::local::store_lock;
using namespace std::chrono_literals;
using vorn_base::testing::eventually;

// Two layers of failure are kept apart: a task that did not finish throws here, while T is often
// itself a std::expected and is handed back untouched, so callers can still inspect an error of
// the lock.
template <class T>
T run_lock(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task did not finish: " + r.error().message);
  return std::move(*r);
}

// Throws on failure, so a test that expects creation to fail calls StoreLock::create directly.
std::shared_ptr<StoreLock> make_lock(const fs::path& dir, bool validates = true) {
  auto lock = StoreLock::create(dir, validates);
  if (!lock) throw std::runtime_error("create: " + lock.error().to_string());
  return *lock;
}

// Blocks the calling thread until the lock is held. The guard may come back with keeps_gate() set,
// and then the caller must call note_refreshed() before it acquires through a store that cannot
// join.
StoreGuard acquire(const std::shared_ptr<StoreLock>& lock, bool claim) {
  auto r = run_lock(lock->acquire(claim));
  if (!r) throw std::runtime_error("acquire: " + r.error().to_string());
  return std::move(*r);
}

// Three outcomes: an error throws, a busy lock gives an empty optional, and success gives the
// guard.
std::optional<StoreGuard> try_acquire(const std::shared_ptr<StoreLock>& lock, bool claim) {
  auto r = run_lock(lock->try_acquire(claim));
  if (!r) throw std::runtime_error("try_acquire: " + r.error().to_string());
  return std::move(*r);
}

// A file that cannot be opened reads as an empty string, which disk_epoch below turns into no
// epoch.
std::string read_lock_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the bytes are in the file when the function returns.
void write_lock_bytes(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The epoch on disk, decoded by hand from its little-endian words.
std::optional<Epoch> disk_epoch(const fs::path& dir) {
  std::string bytes = read_lock_bytes(dir / "epoch");
  if (bytes.size() != 16) return std::nullopt;
  auto word = [&](size_t at) {
    uint64_t v = 0;
    // Byte i lands at bit 8*i: 02 followed by seven zero bytes gives 2, and a 05 at index 1 would
    // add 1280. The cast to uint8_t matters where char is signed: a byte of 0x80 or above would
    // otherwise be sign-extended over the higher bits.
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return v;
  };
  return Epoch{word(0), word(8)};
}

// Whether another process can take the lock file right now: a forked child
// tries a non-blocking flock and reports through its exit status.
bool another_process_can_lock(const fs::path& lock_file) {
  // Converted before the fork because the child of a process with several threads should make only
  // async-signal-safe calls, and building a string may allocate.
  const std::string path = lock_file.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens the file anew rather than use an inherited descriptor: flock belongs to the
    // open file description, so only a separate open competes with the lock this process holds.
    // O_CREAT means that a probe leaves a lock file behind where there was none.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Exit status 2 keeps a failed open apart from 1, a lock that is taken. _exit ends the child
    // without running the exit handlers or flushing the output buffers copied from the test
    // process.
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died or could not open the file proves nothing about the lock, so it must not
  // pass for either answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) throw std::runtime_error("probe child failed");
  return WEXITSTATUS(status) == 0;
}

// Another process that holds the lock file until release() (or destruction).
class ForeignHolder {
 public:
  // Returns only once the child has the lock. The pipe `ready` carries one byte when the lock is
  // taken, and `hold` keeps the child alive until the parent closes its write end.
  explicit ForeignHolder(const fs::path& lock_file) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    const std::string path = lock_file.string();
    // The child also inherits descriptors open at this moment. A lock file held by this process
    // would then have a second reference, and closing it here alone would not free the lock, so
    // create a holder while no tenure is running.
    pid_ = ::fork();
    // The child first closes its own copy of the write end of `hold`. With that copy open, its
    // read below would never see the end of the pipe, and release() would wait for it forever.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_fd_ = hold[1];
    char c;
    // If the child exits without its byte, the read returns 0 rather than hanging, because the
    // parent has already closed its copy of the write end.
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("holder did not start");
    ::close(ready[0]);
  }
  ~ForeignHolder() { release(); }
  // May be called more than once, as the destructor does after an explicit release. Waiting for
  // the child guarantees that its lock is gone on return.
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// The flags are atomic because the test thread changes them while the release retry may be reading
// them on a thread of the runtime.
struct FakeStore : LockedStore {
  std::atomic<bool> unflushed{false};
  std::atomic<bool> files_busy{false};
  std::atomic<int> release_calls{0};
  mutable std::atomic<int> flush_checks{0};  // every release attempt asks first
  bool has_unflushed() const override {
    ++flush_checks;
    return unflushed;
  }
  bool release_files() override {
    // Counted before the answer, so refused attempts are included too.
    ++release_calls;
    return !files_busy;
  }
};

// Built without a busy count, so the release check has no shortcut and must call in_use().
struct FakeFiles : FilesInUse {
  std::atomic<bool> busy{false};
  bool in_use() const override { return busy; }
};

// A file structure with a busy count, as pack sets and write anchors have.
struct CountedFiles : FilesInUse {
  // Makes the shared counter and passes it on to the private constructor, which gives the same
  // counter to the base class and to `count`.
  CountedFiles() : CountedFiles(std::make_shared<std::atomic<uint64_t>>(0)) {}
  // Refers into the block that the base class owns through its shared_ptr, so it stays valid for
  // the life of the object.
  std::atomic<uint64_t>& count;
  std::atomic<bool> busy{false};
  // Number of in_use() calls, which shows whether the release check reached the object at all.
  mutable std::atomic<int> asked{0};
  bool in_use() const override {
    ++asked;
    // Reads the count first and answers false at 0, as FilesInUse requires of a structure that
    // publishes one.
    return count.load() != 0 && busy;
  }

 private:
  explicit CountedFiles(const std::shared_ptr<std::atomic<uint64_t>>& c) : FilesInUse(c), count(*c) {}
};

class VornStoreLock : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  // Declared after `tmp`, from which it is initialised. The store is a subdirectory, so a test can
  // delete it without touching the temporary directory around it.
  fs::path root = tmp / "store";
  // The directory has to exist beforehand, since StoreLock::create canonicalises the path and
  // fails on a missing one.
  void SetUp() override { fs::create_directories(root); }
};

// --- the epoch file ------------------------------------------------------------------------

TEST(VornStoreEpoch, NextEpochAndLayout) {
  const Epoch e = next_epoch(EpochState::valid(Epoch{0x1122334455667788, 41}));
  EXPECT_EQ(e.id, 0x1122334455667788u);
  EXPECT_EQ(e.counter, 42u);
  // Without a valid epoch to continue from, counting restarts at 1 under a random identifier,
  // which is why the two identifiers compared below differ.
  for (auto observed : {EpochState::unknown(), EpochState::missing(), EpochState::invalid()}) {
    EXPECT_EQ(next_epoch(observed).counter, 1u);
  }
  EXPECT_NE(next_epoch(EpochState::missing()).id, next_epoch(EpochState::missing()).id);
  const auto bytes = encode_epoch(Epoch{0x0102030405060708, 0x1112131415161718});
  const std::array<uint8_t, 16> want{8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(bytes, want);
}

TEST_F(VornStoreLock, ReadEpochClassifiesFiles) {
  EXPECT_EQ(run_lock(read_epoch(root / "epoch")), EpochState::missing());
  // The explicit length 16 is needed because the literal contains zero bytes; without it the
  // string would end after its first byte. Its words decode to 2 and 5.
  const std::pair<std::string, std::optional<EpochState>> cases[] = {
      {std::string(15, 'a'), EpochState::invalid()},
      {std::string(17, 'a'), EpochState::invalid()},
      {std::string(), EpochState::invalid()},
      {std::string("\x02\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16), EpochState::valid(Epoch{2, 5})},
  };
  for (const auto& [content, want] : cases) {
    write_lock_bytes(root / "epoch", content);
    EXPECT_EQ(run_lock(read_epoch(root / "epoch")), *want) << content.size();
  }
  fs::remove(root / "epoch");
  fs::create_directory(root / "epoch");  // unreadable as a file
  EXPECT_EQ(run_lock(read_epoch(root / "epoch")), EpochState::invalid());
}

TEST_F(VornStoreLock, SharedAcquisitionLeavesAMissingEpochAlone) {
  auto lock = make_lock(root);
  { auto guard = acquire(lock, false); }
  // A tenure without a claim creates the lock file but writes no epoch, so readers alone do not
  // make other stores stale.
  EXPECT_FALSE(fs::exists(root / "epoch"));
  EXPECT_TRUE(fs::exists(root / "lock"));
}

TEST_F(VornStoreLock, ClaimsAdvanceOncePerTenure) {
  auto lock = make_lock(root);
  std::optional<uint64_t> id;
  for (uint64_t tenure = 1; tenure <= 3; ++tenure) {
    auto guard = acquire(lock, true);
    // Only the first tenure finds a store that never loaded anything.
    EXPECT_EQ(guard.keeps_gate(), tenure == 1) << tenure;
    // Needed before the second claim: a store that has not reloaded cannot join, and would wait
    // for the gate that this very thread keeps.
    guard.note_refreshed();
    auto epoch = disk_epoch(root);
    ASSERT_TRUE(epoch) << tenure;
    EXPECT_EQ(epoch->counter, tenure);
    if (id) {
      EXPECT_EQ(epoch->id, *id);
    }
    id = epoch->id;
    // A second claim in the same tenure joins and writes nothing.
    auto again = acquire(lock, true);
    EXPECT_EQ(disk_epoch(root)->counter, tenure);
    EXPECT_EQ(lock->view(), EpochState::valid(*epoch));
  }
  EXPECT_FALSE(fs::exists(root / "epoch.new"));
}

TEST_F(VornStoreLock, InvalidEpochGetsANewIdentifier) {
  const std::string valid_words("\x09\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16);
  // One byte short and one byte long. In both, the first eight bytes still spell identifier 9, so
  // the check for a different identifier shows that nothing is salvaged from a file of the wrong
  // size.
  for (const std::string& content : {valid_words.substr(0, 15), valid_words + "x"}) {
    write_lock_bytes(root / "epoch", content);
    auto lock = make_lock(root);
    auto guard = acquire(lock, true);
    auto epoch = disk_epoch(root);
    ASSERT_TRUE(epoch) << content.size();
    EXPECT_EQ(epoch->counter, 1u) << content.size();
    EXPECT_NE(epoch->id, 9u);
  }
}

TEST_F(VornStoreLock, LeftoverTemporaryEpochDoesNotBlockAClaim) {
  write_lock_bytes(root / "epoch", std::string("\x09\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16));
  write_lock_bytes(root / "epoch.new", "half-written");
  auto lock = make_lock(root);
  auto guard = acquire(lock, true);
  // The valid epoch (9, 5) is continued as (9, 6); the leftover file neither supplies a value nor
  // stands in the way.
  EXPECT_EQ(disk_epoch(root), (Epoch{9, 6}));
  EXPECT_FALSE(fs::exists(root / "epoch.new"));
}

TEST_F(VornStoreLock, MissingDirectoryFailsToOpen) {
  auto lock = StoreLock::create(root / "nope", true);
  ASSERT_FALSE(lock);
  // The error comes from canonicalising the path, before any lock is involved.
  EXPECT_EQ(lock.error().raw_os_error(), ENOENT);
}

TEST_F(VornStoreLock, DeletedDirectoryIsRecreatedAsANewStore) {
  auto lock = make_lock(root);
  {
    auto guard = acquire(lock, true);
    guard.note_refreshed();
  }
  fs::remove_all(root);
  auto guard = acquire(lock, false);
  EXPECT_TRUE(guard.keeps_gate());  // the store must reload
  // No claim was asked for, yet an epoch is written, unlike in a directory that merely lacks one.
  // The old store also stood at counter 1, so the fresh identifier is what sets the new one apart.
  auto epoch = disk_epoch(root);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->counter, 1u);
  guard.note_refreshed();
  EXPECT_EQ(lock->view(), EpochState::valid(*epoch));
}

TEST_F(VornStoreLock, FailedEpochWriteLeavesNoTrace) {
  // "epoch" is a directory that a rename cannot replace.
  fs::create_directories(root / "epoch" / "occupied");
  auto lock = make_lock(root);

  // Beginning a tenure: the OS lock is let go again.
  auto claim = run_lock(lock->acquire(true));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
  EXPECT_FALSE(fs::exists(root / "epoch.new"));

  // Inside a tenure: the tenure goes on unclaimed.
  std::optional<StoreGuard> shared = acquire(lock, false);
  // Lets the gate go; otherwise the claim on the next line would wait for this guard instead of
  // reaching the write that fails.
  shared->note_refreshed();
  EXPECT_FALSE(run_lock(lock->acquire(true)));
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
  EXPECT_TRUE(lock->try_join(false));
  // The failed write must not mark the tenure as claimed. If it did, this join would succeed and a
  // writer would go on without an advanced epoch.
  EXPECT_FALSE(lock->try_join(true));
  shared.reset();
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
}

TEST_F(VornStoreLock, AbandonedClaimStillWritesItsEpoch) {
  auto lock = make_lock(root);
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  // Only the first write is held back; later ones go straight through to the real call.
  std::atomic<bool> first{true};
  // Optional so that the hook can be removed before the second claim. It is declared after the
  // promises and flags it refers to, and so is destroyed before them.
  std::optional<vorn_io::testing::FaultHooks> hooks(std::in_place);
  hooks->pwritev = [&](int fd, const iovec* v, int n, off_t o) {
    if (first.exchange(false)) {
      entered.set_value();
      go.wait();
    }
    return vorn_io::testing::FaultHooks::real().pwritev(fd, v, n, o);
  };
  auto rt = vorn_base::runtime::core_runtime();
  auto claim = rt.spawn(lock->acquire(true));
  // Without this wait the abort could hit a task that has not begun its write, and the test would
  // prove nothing about a write left on its own.
  entered.get_future().wait();  // the epoch write is under way
  claim.abort();
  auto joined = rt.block_on(claim.join());
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);  // the acquirer is gone
  proceed.set_value();

  // The write runs as a task of its own that still holds the OS lock and the gate, so it completes
  // after its acquirer is gone. The lock is then released although no guard was ever handed out.
  EXPECT_TRUE(eventually([&] { return disk_epoch(root).has_value(); }));
  EXPECT_EQ(disk_epoch(root)->counter, 1u);
  EXPECT_TRUE(eventually([&] { return another_process_can_lock(root / "lock"); }));
  hooks.reset();
  auto guard = acquire(lock, true);
  // Counter 2 shows that the abandoned claim counted as a full tenure: its 1 is continued, not
  // repeated.
  EXPECT_EQ(disk_epoch(root)->counter, 2u);
}

// --- one process, several store objects -----------------------------------------------------

TEST_F(VornStoreLock, StoreObjectsShareOneOsLock) {
  auto a = make_lock(root);
  auto b = make_lock(root);
  EXPECT_EQ(a->path_lock(), b->path_lock());
  std::optional<StoreGuard> ga = acquire(a, true);
  // If a kept the gate, b could not join and its acquisition below would block this thread for
  // good.
  ga->note_refreshed();
  EXPECT_FALSE(another_process_can_lock(root / "lock"));

  // b has never seen the directory: it gets the tenure but must reload.
  std::optional<StoreGuard> gb = acquire(b, false);
  EXPECT_TRUE(gb->keeps_gate());
  gb->note_refreshed();
  EXPECT_FALSE(gb->keeps_gate());
  // Now b is current and joins without the slow path.
  std::optional<StoreGuard> joined = b->try_join(true);
  // A join that asks for a claim succeeds though b never claimed: the claim belongs to the tenure,
  // which a began with one.
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->keeps_gate());

  ga.reset();
  gb.reset();
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
  joined.reset();
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
}

TEST_F(VornStoreLock, OsLockEndsWithTheLastGuard) {
  auto a = make_lock(root);
  auto b = make_lock(root);
  std::optional<StoreGuard> ga = acquire(a, false);
  ga->note_refreshed();
  std::optional<StoreGuard> gb = acquire(b, false);
  gb->note_refreshed();
  ga.reset();
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
  gb.reset();
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
  // The view of a is still current, but try_join does no I/O and can only enter a tenure that is
  // already held.
  EXPECT_FALSE(a->try_join(false));  // the tenure is over
}

TEST_F(VornStoreLock, ClaimMakesOtherStoreObjectsStale) {
  auto a = make_lock(root);
  auto b = make_lock(root);
  auto c = make_lock(root);
  // Both stores load the directory in tenures that write nothing, so both views say that the epoch
  // is missing. The claim that follows writes counter 1, which leaves a current as the writer and
  // b stale.
  for (auto* lock : {&a, &b}) {
    auto g = acquire(*lock, false);
    g.note_refreshed();
  }
  std::optional<StoreGuard> claim = acquire(a, true);
  EXPECT_FALSE(claim->keeps_gate());
  std::optional<StoreGuard> stale = acquire(b, false);
  EXPECT_TRUE(stale->keeps_gate());

  // While b reloads, the claiming store still joins; anyone else must wait.
  EXPECT_TRUE(a->try_join(true));
  // c has never loaded, so it cannot join, and the gate is kept by b; the try form gives up rather
  // than wait.
  EXPECT_FALSE(try_acquire(c, false));
  // Taken before the task starts, so that a rise above it shows the new task waiting.
  const std::size_t waits = platform::async::testing::pending_waits(vorn_base::runtime::core_runtime());
  auto waiter = vorn_base::runtime::core_runtime().spawn(c->acquire(false));
  // Queued for the gate the stale store keeps.
  ASSERT_TRUE(
      eventually([&] { return platform::async::testing::pending_waits(vorn_base::runtime::core_runtime()) > waits; }));
  EXPECT_FALSE(waiter.is_finished());
  stale->note_refreshed();
  auto waited = vorn_base::runtime::core_runtime().block_on(waiter.join());
  // Three layers: the join finished, the task was not aborted, and the acquisition itself
  // succeeded.
  ASSERT_TRUE(waited && *waited && **waited);
  EXPECT_TRUE((**waited)->keeps_gate());  // c never loaded the directory
  (**waited)->note_refreshed();
  EXPECT_TRUE(b->try_join(true));
}

TEST_F(VornStoreLock, UnvalidatedLockReloadsEveryTenure) {
  auto lock = make_lock(root, false);
  for (int tenure = 0; tenure < 3; ++tenure) {
    auto guard = acquire(lock, false);
    // Nobody else wrote here, but without validation by epoch an unchanged directory cannot be
    // recognised, so a new tenure counts as a change.
    EXPECT_TRUE(guard.keeps_gate()) << tenure;
    guard.note_refreshed();
    EXPECT_TRUE(lock->try_join(false)) << tenure;  // within the tenure it is current
  }
  EXPECT_FALSE(fs::exists(root / "epoch"));
}

TEST_F(VornStoreLock, SpansCoverTheirStore) {
  auto lock = make_lock(root);
  EXPECT_FALSE(lock->covers(false));
  std::optional<StoreGuard> plain = acquire(lock, false);
  plain->note_refreshed();
  EXPECT_FALSE(lock->covers(false));  // a guard is not a span
  std::optional<StoreGuard> span = std::move(*plain).into_span();
  // Drops a guard that has been moved from. The hold now belongs to the span, so this must not end
  // the tenure.
  plain.reset();
  EXPECT_TRUE(span->spanning());
  EXPECT_TRUE(lock->covers(false));
  // The tenure is held but unclaimed, so it covers reading only; the claim taken next changes that
  // for the whole tenure.
  EXPECT_FALSE(lock->covers(true));
  std::optional<StoreGuard> claim = acquire(lock, true);
  EXPECT_TRUE(lock->covers(true));
  claim.reset();

  // Another store object's claim in a new tenure: the span's store is
  // stale, so its span no longer covers it.
  span.reset();
  auto other = make_lock(root);
  std::optional<StoreGuard> other_span = acquire(other, false);
  other_span->note_refreshed();
  other_span = std::move(*other_span).into_span();
  std::optional<StoreGuard> other_claim = acquire(other, true);
  EXPECT_TRUE(other->covers(true));
  EXPECT_FALSE(lock->covers(false));
  other_claim.reset();
  other_span.reset();
  EXPECT_FALSE(lock->covers(false));
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
}

TEST_F(VornStoreLock, EnclosingDirectoryIsHeldForTheWholeTenure) {
  fs::path inner_dir = root / "inner";
  fs::create_directories(inner_dir);
  auto outer = make_lock(root);
  auto inner = StoreLock::new_within(inner_dir, true, outer);
  ASSERT_TRUE(inner);
  {
    auto guard = acquire(*inner, true);
    EXPECT_FALSE(another_process_can_lock(inner_dir / "lock"));
    EXPECT_FALSE(another_process_can_lock(root / "lock"));
    // Holding the enclosing lock only keeps others out. Advancing its epoch would needlessly make
    // the stores of the outer directory reload.
    EXPECT_FALSE(fs::exists(root / "epoch"));  // taken without a claim
  }
  EXPECT_TRUE(another_process_can_lock(inner_dir / "lock"));
  EXPECT_TRUE(another_process_can_lock(root / "lock"));

  // The enclosing directory busy in another process: nothing, at once, and
  // the inner directory's lock is left alone.
  ForeignHolder other(root / "lock");
  EXPECT_FALSE(try_acquire(*inner, false));
  EXPECT_TRUE(another_process_can_lock(inner_dir / "lock"));
}

// --- release ---------------------------------------------------------------------------------

TEST_F(VornStoreLock, UnflushedStoreKeepsTheLockUntilReleaseIfClean) {
  auto lock = make_lock(root);
  auto store = std::make_shared<FakeStore>();
  lock->watch(store);
  lock->watch(store);  // once per store object
  store->unflushed = true;
  { auto guard = acquire(lock, true); }
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
  store->unflushed = false;
  lock->release_if_clean();
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
  // One call proves two things: the second watch() added no second entry, and the check that found
  // unflushed changes stopped before asking the store to close its files.
  EXPECT_EQ(store->release_calls.load(), 1);
}

TEST_F(VornStoreLock, FilesInUseDelayTheReleaseUntilIdle) {
  struct Case {
    const char* name;
    bool files_busy;  // a registered file structure is in use
    bool store_busy;  // the store cannot close its files
  };
  // The two sources of delay are tested apart: a registered FilesInUse that answers true, and a
  // store whose release_files() answers false.
  const Case cases[] = {{"file structure in use", true, false}, {"store files in use", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = make_lock(root);
    auto store = std::make_shared<FakeStore>();
    auto files = std::make_shared<FakeFiles>();
    lock->watch(store);
    LockAnchor anchor = lock->anchor(files);
    EXPECT_EQ(anchor, lock->path_lock());
    files->busy = c.files_busy;
    store->files_busy = c.store_busy;
    { auto guard = acquire(lock, false); }
    EXPECT_FALSE(another_process_can_lock(root / "lock"));
    // The retry keeps trying and keeps failing.
    const int checks = store->flush_checks.load();
    // Two more checks, not one: a check may have been under way when the counter was read, so only
    // the second surely began afterwards.
    ASSERT_TRUE(eventually([&] { return store->flush_checks.load() >= checks + 2; }));
    EXPECT_FALSE(another_process_can_lock(root / "lock"));
    files->busy = false;
    store->files_busy = false;
    EXPECT_TRUE(eventually([&] { return another_process_can_lock(root / "lock"); }));
  }
}

// The release check asks a structure with a busy count only while the count
// is raised; then the structure's answer holds the lock as before.
TEST_F(VornStoreLock, ABusyCountAnswersForAnIdleStructure) {
  auto lock = make_lock(root);
  auto store = std::make_shared<FakeStore>();
  auto files = std::make_shared<CountedFiles>();
  lock->watch(store);
  (void)lock->anchor(files);
  { auto guard = acquire(lock, false); }
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
  // With the count at 0 the release goes through without a single call to in_use().
  EXPECT_EQ(files->asked.load(), 0);

  files->count = 1;
  files->busy = true;
  { auto guard = acquire(lock, false); }
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
  EXPECT_GT(files->asked.load(), 0);
  // The count stays at 1, so the structure is still asked, and now it is its own answer that lets
  // the lock go.
  files->busy = false;
  EXPECT_TRUE(eventually([&] { return another_process_can_lock(root / "lock"); }));
}

TEST_F(VornStoreLock, DeadRegistrationsAreSkipped) {
  auto lock = make_lock(root);
  {
    auto store = std::make_shared<FakeStore>();
    store->unflushed = true;
    auto files = std::make_shared<FakeFiles>();
    // Either object would hold up the release if it were alive. The lock keeps only weak
    // references, so both are gone when the block ends.
    files->busy = true;
    lock->watch(store);
    (void)lock->anchor(files);
  }
  { auto guard = acquire(lock, false); }
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
}

TEST_F(VornStoreLock, FailedOpenReleasesItsClaim) {
  auto lock = make_lock(root);
  using Failure = OpeningFailure<std::string>;
  // The lock is taken by value, so the coroutine's frame keeps it alive across its suspensions.
  auto opening = [](std::shared_ptr<StoreLock> l) -> boost::asio::awaitable<std::expected<int, Failure>> {
    auto wait = l->acquire(true);
    auto guard = co_await std::move(wait);
    co_return std::unexpected(Failure{"broken info file", Claim(std::move(*guard))});
  };
  auto result = run_lock(releasing_opening_claim<int, std::string>(opening(lock)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "broken info file");
  // Checked at once, without polling, because the claim is dropped before the error is returned.
  EXPECT_TRUE(another_process_can_lock(root / "lock"));
}

// --- other processes -------------------------------------------------------------------------

TEST_F(VornStoreLock, TryAcquireGivesWayToAnotherProcess) {
  auto lock = make_lock(root);
  {
    ForeignHolder other(root / "lock");
    EXPECT_FALSE(try_acquire(lock, true));
    EXPECT_FALSE(try_acquire(lock, false));
  }
  // A claim that did not get the OS lock must not touch the epoch, which belongs to whoever holds
  // it.
  EXPECT_FALSE(fs::exists(root / "epoch"));
  auto guard = try_acquire(lock, true);
  ASSERT_TRUE(guard);
  EXPECT_EQ(disk_epoch(root)->counter, 1u);
}

TEST_F(VornStoreLock, AcquireWaitsForAnotherProcess) {
  auto lock = make_lock(root);
  ForeignHolder other(root / "lock");
  platform::async::ManualClock clock;
  std::optional<platform::async::ClockOverride> use(std::in_place, clock);
  auto waiter = vorn_base::runtime::core_runtime().spawn(lock->acquire(true));
  // Asleep between two attempts: it found the lock taken and waits on.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(waiter.is_finished());
  // The order matters: real time takes over for later pauses, then the holder lets go, and only
  // then does the manual clock end the current pause, so the next attempt finds the lock free.
  use.reset();  // later pauses go by the real clock
  other.release();
  clock.advance(std::chrono::hours(1));  // ends the pause under way
  auto waited = vorn_base::runtime::core_runtime().block_on(waiter.join());
  ASSERT_TRUE(waited && *waited && **waited);
  EXPECT_FALSE(another_process_can_lock(root / "lock"));
}

// The child side of the cross-process cases: run as a separate process (the
// test binary itself), it claims the store named by the environment and
// exits, printing the epoch it wrote.
TEST(VornStoreLockChild, DISABLED_ClaimAndExit) {
  const char* dir = std::getenv("VORN_STORE_LOCK_CHILD_ROOT");
  ASSERT_NE(dir, nullptr);
  auto lock = make_lock(dir);
  auto guard = acquire(lock, true);
  auto epoch = disk_epoch(dir);
  ASSERT_TRUE(epoch);
  // ClaimByAnotherProcessMakesThisStoreReload looks for this text in the child's output.
  std::printf("claimed %llu\n", static_cast<unsigned long long>(epoch->counter));
}

// Claims the store in as many tenures as the environment asks, each one
// begun and ended by this process alone.
TEST(VornStoreLockChild, DISABLED_ClaimRepeatedly) {
  const char* dir = std::getenv("VORN_STORE_LOCK_CHILD_ROOT");
  const char* times = std::getenv("VORN_STORE_LOCK_CHILD_TIMES");
  ASSERT_TRUE(dir && times);
  auto lock = make_lock(dir);
  for (int i = std::atoi(times); i > 0; --i) {
    auto guard = acquire(lock, true);
    // Other processes may have advanced the epoch since the previous round, so a reload can be due
    // in any of them.
    guard.note_refreshed();
  }
}

// Dies (SIGKILL) while its claim writes "epoch.new".
TEST(VornStoreLockChild, DISABLED_DieDuringEpochWrite) {
  const char* dir = std::getenv("VORN_STORE_LOCK_CHILD_ROOT");
  ASSERT_NE(dir, nullptr);
  auto lock = make_lock(dir);
  vorn_io::testing::FaultHooks hooks;
  // Writes the bytes for real and then kills the process, so no cleanup runs and "epoch.new" stays
  // behind. The return value only satisfies the signature.
  hooks.pwritev = [](int fd, const iovec* v, int n, off_t o) {
    (void)vorn_io::testing::FaultHooks::real().pwritev(fd, v, n, o);
    ::raise(SIGKILL);
    return ssize_t{-1};
  };
  (void)run_lock(lock->acquire(true));
}

// Starts this test binary again with one VornStoreLockChild case selected. A failed assertion in
// the child shows up as a nonzero exit code.
test_support::ProcessResult run_child(const std::string& test, const fs::path& dir, int times = 0,
                                      const test_support::ChildEnd& expect = test_support::ChildEnd::exits_with(0)) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c"; an entry without one is
    // skipped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VORN_STORE_LOCK_CHILD_ROOT"] = dir.string();
  env["VORN_STORE_LOCK_CHILD_TIMES"] = std::to_string(times);
  test_support::ProcessOptions opts;
  opts.env = env;
  opts.timeout = 60s;
  opts.expect = expect;
  // The link is resolved here, in the parent, to get the path of the test binary itself.
  return test_support::run_process({fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=VornStoreLockChild." + test, "--gtest_also_run_disabled_tests"},
                                   opts);
}

test_support::ProcessResult run_claiming_child(const fs::path& dir) { return run_child("DISABLED_ClaimAndExit", dir); }

TEST_F(VornStoreLock, ProcessesTakeTurnsAndNoClaimIsLost) {
  constexpr int kProcesses = 3;
  constexpr int kClaims = 15;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<test_support::ProcessResult> results(kProcesses);
  std::vector<std::thread> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.emplace_back([&, i] { results[i] = run_child("DISABLED_ClaimRepeatedly", root, kClaims); });
  }
  // This process competes too.
  auto lock = make_lock(root);
  for (int i = 0; i < kClaims; ++i) {
    auto guard = acquire(lock, true);
    guard.note_refreshed();
  }
  for (auto& t : children) t.join();
  for (const auto& r : results) ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Every tenure advanced the counter exactly once, under one identifier.
  auto epoch = disk_epoch(root);
  ASSERT_TRUE(epoch);
  // Four processes with 15 claims each give 60. A lost update would leave the counter lower, and a
  // second advance within a tenure would push it higher.
  EXPECT_EQ(epoch->counter, uint64_t{(kProcesses + 1) * kClaims});
  EXPECT_FALSE(fs::exists(root / "epoch.new"));
}

TEST_F(VornStoreLock, ProcessKilledInAnEpochWriteBlocksNothing) {
  auto lock = make_lock(root);
  {
    auto guard = acquire(lock, true);
    guard.note_refreshed();
  }
  const Epoch before = *disk_epoch(root);
  auto child = run_child("DISABLED_DieDuringEpochWrite", root, 0, test_support::ChildEnd::killed_by(SIGKILL));

  ASSERT_EQ(child.term_signal, SIGKILL) << child.out << child.err;
  EXPECT_TRUE(fs::exists(root / "epoch.new"));
  // The new epoch is written to "epoch.new" first, so a death during that write leaves "epoch"
  // untouched. The kernel drops the OS lock with the process.
  EXPECT_EQ(disk_epoch(root), before);  // the old epoch is whole
  EXPECT_TRUE(another_process_can_lock(root / "lock"));

  auto guard = acquire(lock, true);
  // The store's view still equals the epoch on disk, so the leftover file causes no reload.
  EXPECT_FALSE(guard.keeps_gate());  // nobody changed the store
  EXPECT_EQ(disk_epoch(root), (Epoch{before.id, before.counter + 1}));
  EXPECT_FALSE(fs::exists(root / "epoch.new"));
}

TEST_F(VornStoreLock, ClaimByAnotherProcessMakesThisStoreReload) {
  auto lock = make_lock(root);
  {
    auto guard = acquire(lock, true);
    guard.note_refreshed();
  }
  const Epoch mine = *disk_epoch(root);

  auto child = run_claiming_child(root);
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("claimed 2"), std::string::npos) << child.out;
  EXPECT_EQ(disk_epoch(root), (Epoch{mine.id, 2}));

  auto guard = acquire(lock, false);
  // The view stands at counter 1 and the disk at 2, under the same identifier; that difference
  // alone makes the store stale.
  EXPECT_TRUE(guard.keeps_gate());
  guard.note_refreshed();
  EXPECT_EQ(lock->view(), EpochState::valid(Epoch{mine.id, 2}));

  // Without a claim in between, the next tenure finds the store current.
  auto child_sees_lock = another_process_can_lock(root / "lock");
  EXPECT_FALSE(child_sees_lock);
}

// --- changes made by hand ------------------------------------------------------------------

// A file written by hand while a store object of this process is current,
// with no tenure held, and within a tenure this process already claimed
// (where a claim advances nothing): the change runs under the OS lock with
// the other store objects kept out, and every one of them reloads after it,
// as a store in another process does on the epoch it finds.
TEST_F(VornStoreLock, AChangeOutsideTheStoresMakesEveryStoreObjectReload) {
  for (const bool tenure_held : {false, true}) {
    SCOPED_TRACE(tenure_held ? "within a claimed tenure" : "with no tenure held");
    // A directory for each case, so that the second starts without the epoch and lock of the
    // first.
    test_support::TempDir dir;
    const fs::path store = dir / "store";
    fs::create_directories(store);
    auto lock = make_lock(store);
    std::optional<StoreGuard> held = acquire(lock, true);
    held->note_refreshed();
    if (!tenure_held) held.reset();
    const Epoch before = *disk_epoch(store);

    bool ran = false;
    auto changed = run_lock(change_outside_stores(store, [&] {
      ran = true;
      EXPECT_FALSE(another_process_can_lock(store / "lock"));
      EXPECT_EQ(disk_epoch(store), (Epoch{before.id, before.counter + 1}));
      // The store is stale already, and its reload waits for the change.
      EXPECT_FALSE(lock->try_join(false));
      // With a tenure held this store still has a live guard, yet it can neither join nor pass the
      // gate until the change has run.
      EXPECT_FALSE(try_acquire(lock, false));
      write_lock_bytes(store / "record", "written again");
    }));
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_TRUE(ran);
    // Still one step above `before`, for example 2 after 1: the epoch moves once, ahead of the
    // change, and not again afterwards.
    EXPECT_EQ(disk_epoch(store), (Epoch{before.id, before.counter + 1}));
    EXPECT_FALSE(fs::exists(store / "epoch.new"));
    // A tenure that was already held goes on after the change; one begun just for the change has
    // ended by the time the call returns.
    EXPECT_EQ(another_process_can_lock(store / "lock"), !tenure_held);

    auto guard = acquire(lock, false);
    EXPECT_TRUE(guard.keeps_gate());
    guard.note_refreshed();
    EXPECT_EQ(lock->view(), EpochState::valid(Epoch{before.id, before.counter + 1}));
  }
}

TEST_F(VornStoreLock, AChangeOutsideTheStoresRunsNothingWithoutItsDirectory) {
  bool ran = false;
  auto changed = run_lock(change_outside_stores(root / "missing", [&] { ran = true; }));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(ran);
  // The call does not create the directory it was asked to change.
  EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
