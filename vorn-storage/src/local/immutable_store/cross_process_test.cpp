// Two processes on one store root, and a process killed in the middle of a
// flush. The other process is this test program itself, run again with one
// disabled test selected and its orders in the environment.
#include "vorn-storage/src/local/immutable_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/hash.h"

namespace {

using namespace vorn_storage::local::immutable_store;
namespace leaf = vorn_base::error;

// There are two layers of failure here. The task itself failing is thrown as an exception, while a
// T that is a result type carrying a store error is handed back for the caller to check. The call
// blocks until the body has finished, so references the body uses stay valid meanwhile.
template <class T>
T run_shared_store(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed");
  return std::move(*r);
}

// A payload with its address and header, rebuilt from the seed alone. Two processes can agree on
// the same bytes by passing just a number in the order text.
struct Content {
  std::vector<uint8_t> bytes;
  Address address;
  Fragment header;
};

Content content(uint32_t seed) {
  Content c;
  c.bytes.resize(4096);
  // The i >> 8 term keeps the 256-byte blocks from being identical, since i * 7 repeats modulo
  // 256. With seed 1, byte 0 is 31 and byte 256 is 31 + 1792 + 1 = 1824, which is stored as 32.
  for (size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  c.address.hash = vorn_storage::hash::hash_slice(c.bytes);
  c.header = Fragment{0, 4096, 4096};
  return c;
}

ImmutableStoreOptions options() {
  ImmutableStoreOptions o;
  // An hour is longer than a test runs, so what reaches the disk, and when, is decided by the
  // explicit flush calls.
  o.flush_delay_secs = 3600;
  o.retain = true;
  return o;
}

std::shared_ptr<LocalImmutableStore> open_store(const std::filesystem::path& root) {
  auto opened = run_shared_store(LocalImmutableStore::create_claimed(root, options(), false));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  // Only the store is returned. The opening claim in the pair's second member ends with this
  // function, so it is not still held when a test starts the other process on the same root.
  return opened->first;
}

// The error text is dropped and just success is reported. The default partition is the one get()
// reads from, so the two must change together.
bool put(const std::shared_ptr<LocalImmutableStore>& store, uint32_t seed) {
  const Content c = content(seed);
  return run_shared_store(store->put(store, Partition{}, c.address, c.header, Bytes::copy_from(c.bytes), false))
      .has_value();
}

// "found", "missing", or "wrong" when the bytes differ.
std::string get(const std::shared_ptr<LocalImmutableStore>& store, uint32_t seed) {
  const Content c = content(seed);
  std::vector<uint8_t> out(4096);
  auto got = run_shared_store(store->get_into(store, Partition{}, c.address, std::span<uint8_t>(out)));
  // Only AddressNotFound counts as "missing". Another error comes back with its text, so a test
  // that expects "missing" cannot pass because of an unrelated failure.
  if (!got) return got.error().is<leaf::AddressNotFound>() ? "missing" : "error " + got.error().to_string();
  return out == c.bytes ? "found" : "wrong";
}

// --- the other process ---------------------------------------------------------------------------

void say(const std::string& line) {
  // The line and its newline go out in one direct write, without stdio buffering, so nothing is
  // left in a buffer if the process is killed later.
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// VORN_IMMSTORE_CHILD: "put <seed>", "get <seed>", "put-and-die <seed>".
TEST(ImmutableStoreChild, DISABLED_Run) {
  const char* order = std::getenv("VORN_IMMSTORE_CHILD");
  const char* root = std::getenv("VORN_IMMSTORE_ROOT");
  // Without both variables there is no order to carry out, for example when disabled tests are run
  // by hand, and the test fails here.
  ASSERT_TRUE(order && root);
  const std::string o = order;
  // For "put-and-die 5" the space is at index 11, so the verb is "put-and-die" and the seed is 5.
  const auto space = o.find(' ');
  const std::string verb = o.substr(0, space);
  const uint32_t seed = static_cast<uint32_t>(std::stoul(o.substr(space + 1)));
  auto store = open_store(root);
  if (verb == "get") {
    // The result travels as text. A "missing" still ends this process normally, so the parent has
    // to look at the line and not just at the exit status.
    say(get(store, seed));
    return;
  }
  if (!put(store, seed)) {
    say("put failed");
    return;
  }
  if (verb == "put-and-die") {
    // Killed when the flush replaces its first bucket file: the pack file
    // was synced, the bucket not yet in place.
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      // Only a rename onto a bucket file kills the process; other renames go through. SIGKILL
      // cannot be caught, so no destructor or cleanup code runs, and this rename is not carried
      // out.
      if (std::string_view(to).find("/index_") != std::string_view::npos) ::kill(::getpid(), SIGKILL);
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    (void)run_shared_store(store->flush(store, true));
    // Reached only if the flush returned without renaming a bucket file, in which case the kill
    // point was missed. The parent checks that this line is absent.
    say("survived");
    return;
  }
  // With the delayed flush an hour away, this call is what makes the put visible to the parent.
  // "ok" therefore means that both the put and the flush succeeded.
  auto flushed = run_shared_store(store->flush(store, true));
  say(flushed ? "ok" : "flush failed " + flushed.error().to_string());
}

test_support::ProcessResult other_process(
    const std::filesystem::path& root, const std::string& order,
    const test_support::ChildEnd& expect = test_support::ChildEnd::exits_with(0)) {
  test_support::EnvOverride env;
  env.set("VORN_IMMSTORE_CHILD", order).set("VORN_IMMSTORE_ROOT", root.string());
  // /proc/self/exe is the running test program. The filter selects the child test alone, and the
  // second flag is needed because its DISABLED_ prefix would otherwise keep it from running.
  return test_support::run_process({"/proc/self/exe", "--gtest_filter=ImmutableStoreChild.DISABLED_Run",
                                    "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
                                   {.expect = expect});
}

bool said(const test_support::ProcessResult& r, const std::string& line) {
  // The child's output also holds what gtest prints, so the line is searched for and not compared
  // with the whole. The newline in the search stops "ok" from matching a longer word that begins
  // with it.
  return r.out.find(line + "\n") != std::string::npos;
}

// --- two processes -------------------------------------------------------------------------------

TEST(ImmutableStoreProcesses, AnotherProcessesWritesAreSeenAfterARefresh) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(put(store, 1));
  ASSERT_TRUE(run_shared_store(store->flush(store, true)));
  // Taken after this store's own put and flush, so a later rise comes from what the other process
  // did.
  const uint64_t reloads = store->refresh_count();

  // The other process sees what this one flushed, and adds its own.
  auto reader = other_process(dir.path(), "get 1");
  EXPECT_TRUE(said(reader, "found")) << reader.out << reader.err;
  auto writer = other_process(dir.path(), "put 2");
  ASSERT_TRUE(said(writer, "ok")) << writer.out << writer.err;

  // Its writing claim moved the epoch: this store reloads before it reads.
  EXPECT_EQ(get(store, 2), "found");
  // The first read after the foreign write reloads once. The next read finds the epoch unchanged
  // and must not reload again, or every read would pay for it.
  EXPECT_EQ(store->refresh_count(), reloads + 1);
  EXPECT_EQ(get(store, 1), "found");
  EXPECT_EQ(store->refresh_count(), reloads + 1) << "nobody else wrote: no second reload";
}

// The counterpart of the test above: the other process only reads, so the epoch must stay where it
// is and this store must keep its loaded view.
TEST(ImmutableStoreProcesses, ReaderClaimsDoNotMakeOthersReload) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(put(store, 3));
  ASSERT_TRUE(run_shared_store(store->flush(store, true)));
  const uint64_t reloads = store->refresh_count();
  auto reader = other_process(dir.path(), "get 3");
  EXPECT_TRUE(said(reader, "found")) << reader.out << reader.err;
  EXPECT_EQ(get(store, 3), "found");
  EXPECT_EQ(store->refresh_count(), reloads);
}

TEST(ImmutableStoreProcesses, AStoreKilledDuringItsFlushReopensClean) {
  test_support::TempDir dir;
  {
    // The inner scope destroys this store before the child starts, so payload 4 can later be found
    // only through what the flush wrote to disk.
    auto store = open_store(dir.path());
    ASSERT_TRUE(put(store, 4));
    ASSERT_TRUE(run_shared_store(store->flush(store, true)));
  }
  auto killed = other_process(dir.path(), "put-and-die 5", test_support::ChildEnd::killed_by(SIGKILL));

  EXPECT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
  EXPECT_FALSE(said(killed, "survived"));

  // A new store object has nothing in memory from before the kill, so its answers come from the
  // files the killed process left behind.
  auto store = open_store(dir.path());
  EXPECT_EQ(get(store, 4), "found") << "what was flushed before stays";
  // The result must be exactly "missing". An error or "wrong" would mean that the interrupted
  // flush left an index that points at unusable data.
  EXPECT_EQ(get(store, 5), "missing") << "the bucket never reached its place";
  // The store takes the content again and keeps it.
  ASSERT_TRUE(put(store, 5));
  ASSERT_TRUE(run_shared_store(store->flush(store, true)));
  auto reader = other_process(dir.path(), "get 5");
  EXPECT_TRUE(said(reader, "found")) << reader.out << reader.err;
}

// --- durability order ----------------------------------------------------------------------------

TEST(ImmutableStoreFlush, ASyncedFlushSyncsPackFilesBeforeAnyBucketIsReplaced) {
  // The hooks record syncs and renames in the order they begin, and the checks then run over that
  // list. The order matters because a bucket on disk that names unsynced pack bytes could lose its
  // payloads in a crash.
  test_support::TempDir dir;
  auto store = open_store(dir.path());

  // The hooks may run on the runtime's threads, so both lists are touched under this lock while
  // the store is working.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> opened;  // fd, path
  std::vector<std::string> events;                  // "sync <path>", "rename <to>"
  auto path_of = [&](int fd) {
    // Searched from the newest entry because the system reuses descriptor numbers. If 9 was first
    // a pack file and later a bucket file, the later path is the right one. The caller must hold
    // the lock.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it)
      if (it->first == fd) return it->second;
    return std::string("?");
  };
  {
    // Installed before the puts, so the pack files opened for them are known by name.
    vorn_io::testing::FaultHooks hooks;
    hooks.open = [&](const char* p, int f, mode_t m) {
      const int fd = vorn_io::testing::FaultHooks::real().open(p, f, m);
      std::lock_guard lock(mu);
      opened.emplace_back(fd, p);
      return fd;
    };
    // The puts run before the sync and rename hooks are set, so the event list starts with the
    // flush. Their pack files are already known through the open hook.
    for (uint32_t seed = 10; seed < 14; ++seed) ASSERT_TRUE(put(store, seed));
    auto synced = [&](int fd) {
      std::lock_guard lock(mu);
      events.push_back("sync " + path_of(fd));
    };
    hooks.fsync = [&](int fd) {
      synced(fd);
      return vorn_io::testing::FaultHooks::real().fsync(fd);
    };
    // fsync and fdatasync are recorded under the same word, since the checks accept either one as
    // making the data durable.
    hooks.fdatasync = [&](int fd) {
      synced(fd);
      return vorn_io::testing::FaultHooks::real().fdatasync(fd);
    };
    hooks.rename = [&](const char* from, const char* to) {
      {
        // The lock covers just the list and is released before the real rename, so other threads'
        // hooks do not wait for the file system.
        std::lock_guard lock(mu);
        events.push_back(std::string("rename ") + to);
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    ASSERT_TRUE(run_shared_store(store->flush(store, true)));
  }
  std::string all;
  for (const auto& e : events) all += e + "\n";
  // Per group: its pack files are synced, and no later than the first of
  // its buckets is replaced.
  auto group_of = [](const std::string& e, std::string_view marker) {
    const auto at = e.find(marker);
    // Cuts out the group's folder. "rename /r/index/0a/index_00" with "/index_" and "sync
    // /r/index/0a/pack/1" with "/pack/" both give "/r/index/0a", so the two can be compared. An
    // event without the marker gives an empty string.
    return at == std::string::npos ? std::string() : e.substr(e.find(' ') + 1, at - e.find(' ') - 1);
  };
  size_t renames = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].starts_with("rename ")) continue;
    const std::string group = group_of(events[i], "/index_");
    if (group.empty()) continue;
    ++renames;
    bool synced_before = false;
    // Scans the whole list and not just the part before i, so a pack file synced after the rename
    // is caught too. At least one sync must come before it.
    for (size_t k = 0; k < events.size(); ++k) {
      if (!events[k].starts_with("sync ") || group_of(events[k], "/pack/") != group) continue;
      if (k < i) synced_before = true;
      EXPECT_LT(k, i) << "a pack file of " << group << " synced after its bucket was replaced:\n" << all;
    }
    EXPECT_TRUE(synced_before) << group << ":\n" << all;
  }
  // Keeps the loop above from passing without having looked at anything: four payloads were put,
  // and at least four bucket replacements are expected.
  EXPECT_GE(renames, 4u) << all;
  // Every bucket file was synced before it was renamed into place.
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (!it->starts_with("rename ") || it->find("/index_") == std::string::npos) continue;
    const std::string target = it->substr(7);
    // The search stops at the rename itself, so a result equal to it means no earlier sync was
    // found. The match is by prefix, so a sync of a file named like the target plus a suffix
    // counts.
    const auto sync =
        std::find_if(events.begin(), it, [&](const std::string& e) { return e.starts_with("sync " + target); });
    EXPECT_NE(sync, it) << target;
  }
}

}  // namespace
