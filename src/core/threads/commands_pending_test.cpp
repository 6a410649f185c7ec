/*
 * Tests when deferred message updates reach messages.jsonl. The fixture runs the commands on a
 * data folder of its own and moves the clock by hand, so the 750 ms window passes without real
 * waiting. The tests look at the file on disk, at the merged view list_messages gives, and at the
 * pending table, which the flush tasks share with the test. Those tasks run beside the test, so
 * their next sleep or their end has to be awaited before it can be checked.
 */
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "platform/desktop/app.h"
#include "src/core/setup.h"
#include "src/core/threads/commands.h"
#include "src/core/threads/test_support.h"

namespace app_lib::core::threads::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::read_text;

json message(const std::string& thread, const std::string& id, const std::string& text) {
  return json{{"id", id}, {"thread_id", thread}, {"text", text}};
}

std::string line(const std::string& thread, const std::string& id, const std::string& text) {
  return message(thread, id, text).dump() + "\n";
}

// A rewrite puts a new file in place of the old one, so a changed inode shows a rewrite that the
// text alone might hide.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class Deferred : public test::ThreadsFixture {
 protected:
  void modify(const std::string& thread, const std::string& text, const std::string& id = "m1") {
    auto r = run(modify_message(data(), message(thread, id, text)));
    ASSERT_TRUE(r) << r.error();
  }
  // ASSERT needs a void function, so a failure is recorded with EXPECT and answered with null,
  // which equals none of the expected lists.
  json listed(const std::string& thread) {
    auto r = run(list_messages(data(), thread));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  bool has_entry(const std::string& thread) {
    std::lock_guard guard(pending_writes().mutex);
    return pending_writes().entries.contains(messages_file(thread));
  }
  // Answers a copy, so the test can look at it after the mutex is free, while a flush task goes on
  // working.
  std::optional<PendingWrites> entry(const std::string& thread) {
    std::lock_guard guard(pending_writes().mutex);
    auto it = pending_writes().entries.find(messages_file(thread));
    if (it == pending_writes().entries.end()) return std::nullopt;
    return it->second;
  }
  // Moves the clock and waits until the flush task has finished its pass and
  // sleeps again.
  void pass(std::chrono::milliseconds by) {
    clock.advance(by);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
};

TEST_F(Deferred, FirstUpdateIsWrittenAtOnceAndTheNextWithinTheWindow) {
  modify("t1", "v1");
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "v1"));
  // The flush task must be asleep before the clock moves; otherwise its 750 ms would start late
  // and the times below would not hold.
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  clock.advance(200ms);
  modify("t1", "v2");
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "v1"));
  EXPECT_EQ(listed("t1"), json::array({message("t1", "m1", "v2")}));

  clock.advance(549ms);  // 749 ms after the first write
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "v1"));
  pass(1ms);
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "v2"));

  // A quiet window: the task removes the emptied entry and ends.
  clock.advance(750ms);
  EXPECT_TRUE(eventually([&] { return !has_entry("t1"); }));
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

// u0 is written at 0 ms. u1 to u9 are queued between 30 and 270 ms, each replacing the one before,
// so the flush at 750 ms writes only u9.
TEST_F(Deferred, BurstOfTenUpdatesCostsTwoRewrites) {
  modify("t1", "u0");
  ino_t first = inode(messages_file("t1"));
  for (int i = 1; i < 10; ++i) {
    clock.advance(30ms);
    modify("t1", "u" + std::to_string(i));
    ASSERT_EQ(inode(messages_file("t1")), first) << "rewritten at update " << i;
  }
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "u0"));
  // The clock stands at 9 * 30 = 270 ms, so 480 ms more reach the end of the window.
  pass(750ms - 270ms);
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "u9"));
  ino_t second = inode(messages_file("t1"));
  EXPECT_NE(second, first);
  clock.advance(750ms);
  EXPECT_TRUE(eventually([&] { return !has_entry("t1"); }));
  // The pass after a quiet window finds an empty queue and leaves the file alone.
  EXPECT_EQ(inode(messages_file("t1")), second);
}

TEST_F(Deferred, TableHoldsAtMost1024Threads) {
  {
    // The guard's scope ends before modify runs, which takes the same mutex. i runs from 0 to
    // 1022, so 1023 entries are made and one place is left; being put in directly, they have no
    // flush task.
    std::lock_guard guard(pending_writes().mutex);
    for (std::size_t i = 0; i + 1 < kMaxPendingThreads; ++i) {
      pending_writes().entries[tmp / "threads" / ("other" + std::to_string(i)) / "messages.jsonl"] = {};
    }
  }
  modify("t1", "v1");  // the 1024th thread is still taken
  auto refused = run(modify_message(data(), message("t2", "m1", "x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many pending thread writes; retry after persistence recovers");
  EXPECT_FALSE(has_entry("t2"));
  modify("t1", "v2");  // a thread that has an entry is always accepted
  EXPECT_EQ(listed("t1"), json::array({message("t1", "m1", "v2")}));
}

// The failed passes come at 750, 1500, 2250, 3000 and 3750 ms. After the fifth the task gives up
// but keeps the queue, and the next update has to start a new task.
TEST_F(Deferred, FailingWritesStopAfterFivePassesAndAnUpdateRestarts) {
  modify("t1", "v1");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(100ms);
  modify("t1", "v2");
  // From now on the file cannot be read or replaced.
  fs::remove(messages_file("t1"));
  fs::create_directory(messages_file("t1"));

  pass(650ms);
  for (int i = 2; i <= 4; ++i) pass(750ms);
  // No pass() here: the task ends after its fifth failure, so there would be no sleeper to wait
  // for.
  clock.advance(750ms);
  EXPECT_TRUE(eventually([&] { return entry("t1") && !entry("t1")->flush_scheduled; }));
  EXPECT_EQ(clock.sleepers(), 0u);
  auto warnings = logger().lines(log::Level::warn, "[threads] deferred messages.jsonl write for t1 failed: ");
  EXPECT_EQ(warnings.size(), 5u);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "[threads] deferred messages.jsonl write for t1 failed: Is a directory");
  std::size_t reported = 0;
  for (const auto& e : events()) {
    if (e["message"] == "handled error: thread_persistence.deferred_message_write_failed") {
      ++reported;
      EXPECT_EQ(e["extra"]["detail"], "Is a directory");
    }
  }
  EXPECT_EQ(reported, 5u);
  // Readers still see the queued update.
  fs::remove(messages_file("t1"));
  EXPECT_EQ(listed("t1"), json::array({message("t1", "m1", "v2")}));

  // A later update starts a new task and, the window being long over, writes.
  modify("t1", "v3", "m2");
  // The write carries both the update left from before and the new one; the file was missing,
  // which reads as empty.
  EXPECT_EQ(read_text(messages_file("t1")), line("t1", "m1", "v2") + line("t1", "m2", "v3"));
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(entry("t1")->flush_scheduled);
}

// delete_thread takes the entry out of the table. The task sleeps on until 750 ms, finds no entry
// and ends, and the folder must not come back.
TEST_F(Deferred, DeletedThreadsTaskEndsWithoutWriting) {
  modify("t1", "v1");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(100ms);
  modify("t1", "v2");
  auto deleted = run(delete_thread(data(), "t1"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(has_entry("t1"));
  clock.advance(650ms);
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  EXPECT_FALSE(fs::exists(messages_file("t1").parent_path()));
}

TEST_F(Deferred, ExitDrainWritesEveryThreadAndReportsFailuresTogether) {
  for (const char* t : {"a", "b", "c"}) {
    modify(t, "v1");
    modify(t, "v2");
    EXPECT_EQ(read_text(messages_file(t)), line(t, "m1", "v1"));
  }
  fs::remove(messages_file("c"));
  fs::create_directory(messages_file("c"));

  auto drained = run(drain_pending_writes());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), messages_file("c").string() + ": Is a directory");
  for (const char* t : {"a", "b"}) {
    EXPECT_EQ(read_text(messages_file(t)), line(t, "m1", "v2"));
    EXPECT_FALSE(has_entry(t));
  }
  EXPECT_TRUE(has_entry("c"));

  fs::remove(messages_file("c"));
  // The failed entry was kept, so a second drain writes it once the directory is out of the way.
  EXPECT_TRUE(run(drain_pending_writes()));
  EXPECT_EQ(read_text(messages_file("c")), line("c", "m1", "v2"));
  std::lock_guard guard(pending_writes().mutex);
  EXPECT_TRUE(pending_writes().entries.empty());
}

TEST_F(Deferred, ApplicationExitSequenceWritesWhatIsQueued) {
  for (const char* t : {"a", "b"}) {
    modify(t, "v1");
    modify(t, "v2");  // waits for the window
  }
  // Nothing moves the clock, so the window does not end here and v2 can reach the file only
  // through the exit steps.
  setup::run_exit_sequence(platform::desktop::AppHandle(), setup::exit_steps());
  for (const char* t : {"a", "b"}) {
    EXPECT_EQ(read_text(messages_file(t)), line(t, "m1", "v2")) << t;
    EXPECT_FALSE(has_entry(t)) << t;
  }
}

// Takes its arguments by value, so they live in the coroutine's frame after the caller's
// temporaries are gone. Ids such as w2-7 keep the workers' messages apart.
Task<std::vector<std::string>> writer(fs::path data_folder, int worker, int count) {
  std::vector<std::string> errors;
  for (int i = 0; i < count; ++i) {
    std::string id = fmt::format("w{}-{}", worker, i);
    json m = message("shared", id, "draft");
    // Half of the messages get their update before their creation.
    if (i % 2 == 0) {
      auto created = co_await create_message(data_folder, m);
      if (!created) errors.push_back(created.error());
    }
    m["text"] = "final";
    auto modified = co_await modify_message(data_folder, m);
    if (!modified) errors.push_back(modified.error());
    if (i % 2 == 1) {
      // The update has already stored this id, so the creation must find it and not add a second
      // one.
      auto created = co_await create_message(data_folder, m);
      if (!created) errors.push_back(created.error());
    }
  }
  co_return errors;
}

TEST_F(Deferred, ConcurrentCreatesAndModifiesOnOneThread) {
  constexpr int kWorkers = 6;
  constexpr int kEach = 15;
  std::vector<platform::async::JoinHandle<std::vector<std::string>>> tasks;
  for (int w = 0; w < kWorkers; ++w) tasks.push_back(rt.spawn(writer(data(), w, kEach)));
  for (auto& t : tasks) {
    auto errors = rt.block_on(t.join());
    ASSERT_TRUE(errors && errors->has_value());
    EXPECT_EQ(**errors, std::vector<std::string>{});
  }
  // insert() answers false for an id seen before, which catches a message stored twice; the count
  // of 6 * 15 = 90 catches a lost one.
  auto check = [&](const json& messages) {
    std::set<std::string> ids;
    for (const auto& m : messages) {
      EXPECT_EQ(m["text"], "final") << m.dump();
      EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << "twice: " << m.dump();
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWorkers * kEach));
  };
  check(listed("shared"));
  // The first check saw file and queue merged; after the drain the file alone must hold the same.
  ASSERT_TRUE(run(drain_pending_writes()));
  auto lines = helpers::read_message_lines(messages_file("shared"));
  ASSERT_TRUE(lines);
  EXPECT_FALSE(lines->corrupt_line);
  check(json(lines->messages));
}

}  // namespace
}  // namespace app_lib::core::threads::commands
