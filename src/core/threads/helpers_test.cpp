/*
 * Checks the thread files by the exact bytes left on disk, and the locks by the identity of the
 * returned mutex. The file tests share the Store fixture: they set up a starting text or folder,
 * call the functions under test, then read the file back or list its folder, because a leftover
 * temporary file or a file kept aside matters as much as the content. The path and lock tests
 * touch no thread files and use no fixture.
 */
#include "src/core/threads/helpers.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/core/threads/test_support.h"
#include "src/core/threads/utils.h"

namespace app_lib::core::threads::helpers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

class Store : public test::ThreadsFixture {
 protected:
  fs::path file() const { return messages_file("t1"); }
};

TEST(ThreadPaths, OnlyPlainComponentsBecomeFolders) {
  const fs::path data = "/d";
  EXPECT_EQ(utils::get_data_dir(data), "/d/threads");
  EXPECT_EQ(*utils::get_thread_dir(data, "abc"), "/d/threads/abc");
  EXPECT_EQ(*utils::get_thread_metadata_path(data, "a b"), "/d/threads/a b/thread.json");
  EXPECT_EQ(*utils::get_messages_path(data, "x.y"), "/d/threads/x.y/messages.jsonl");
  // The explicit length 3 keeps the NUL inside the last string; built from the plain literal it
  // would end after "a".
  const std::string bad_ids[] = {"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)};
  for (const std::string& bad : bad_ids) {
    EXPECT_EQ(utils::get_thread_dir(data, bad).error(), "Invalid thread id") << bad;
    EXPECT_FALSE(utils::get_messages_path(data, bad).has_value()) << bad;
  }
}

TEST_F(Store, ThreadJsonIsPrettySortedWithoutFinalLineFeed) {
  ASSERT_TRUE(utils::ensure_thread_dir_exists(data(), "t1"));
  // Members are given out of order at both depths, so the expected text shows the sorting as well
  // as the indent of 2.
  json meta = json::parse(R"({"title":"Hi","id":"t1","assistants":[{"name":"A","id":"a"}],"empty":{}})");
  ASSERT_TRUE(update_thread_metadata(data(), "t1", meta));
  EXPECT_EQ(read_text(tmp / "threads/t1/thread.json"),
            "{\n  \"assistants\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\"\n    }\n  ],\n"
            "  \"empty\": {},\n  \"id\": \"t1\",\n  \"title\": \"Hi\"\n}");
  EXPECT_FALSE(fs::exists(tmp / "threads/t1/thread.json.tmp"));
  // The thread's folder is not made by a metadata write.
  EXPECT_FALSE(update_thread_metadata(data(), "gone", meta));
  EXPECT_FALSE(fs::exists(tmp / "threads/gone"));
}

TEST_F(Store, MessageLinesAreCompactSortedAndEndWithLineFeed) {
  ASSERT_TRUE(utils::ensure_thread_dir_exists(data(), "t1"));
  ASSERT_TRUE(append_message_line(file(), "t1", json::parse(R"({"text":"a b","id":"m1","z":{"b":1,"a":[1, 2]}})")));
  // The text holds a non-ASCII letter and a line feed: the letter must stay as UTF-8 bytes, while
  // the feed must come back as an escape so that the message keeps to one line.
  ASSERT_TRUE(append_message_line(file(), "t1", json::parse(R"({"id":"m2","text":"é\n"})")));
  EXPECT_EQ(read_text(file()),
            "{\"id\":\"m1\",\"text\":\"a b\",\"z\":{\"a\":[1,2],\"b\":1}}\n"
            "{\"id\":\"m2\",\"text\":\"é\\n\"}\n");
  ASSERT_TRUE(write_messages_to_file(file(), {json{{"b", 2}, {"a", 1}}}));
  EXPECT_EQ(read_text(file()), "{\"a\":1,\"b\":2}\n");
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("messages.jsonl.tmp-")) << entry.path();
  }
}

TEST_F(Store, MissingFileReadsAsEmpty) {
  auto read = read_messages_at_path(file(), "t1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(Store, ACorruptLineEndsTheReadAndARewriteKeepsTheWholeFileAside) {
  const std::string original = "{\"id\":\"1\"}\n{\"id\":\"2\"}\n{\"id\":\n{\"id\":\"4\"}\n\n\xff\n{\"id\":\"7\"}\r\n";
  write_text(file(), original);
  auto read = read_messages_at_path(file(), "t1");
  ASSERT_TRUE(read);
  std::vector<std::string> ids;
  for (const auto& m : *read) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(logger().lines(log::Level::warn, "[threads]"),
            (std::vector<std::string>{"[threads] messages.jsonl for t1 has a corrupt line 3; returning 2 messages"}));

  // A rewrite built from that read holds only what it read; the lines after
  // the corrupt one stay in the file kept aside, byte for byte.
  ASSERT_TRUE(write_messages_to_file(file(), *read));
  EXPECT_EQ(read_text(file()), "{\"id\":\"1\"}\n{\"id\":\"2\"}\n");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("messages.jsonl.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), original);

  // A file whose only damage is its last line (a cut-short append) is not kept.
  write_text(file(), "{\"id\":\"1\"}\n{\"id");
  auto torn = read_messages_at_path(file(), "t1");
  ASSERT_TRUE(torn);
  ASSERT_TRUE(write_messages_to_file(file(), *torn));
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 2);
}

TEST_F(Store, AppendRepairsOrEndsTheLastLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string next = "{\"id\":\"n\"}\n";
  const Case cases[] = {
      {"empty file", "", next},
      {"terminated", "{\"id\":\"1\"}\n", "{\"id\":\"1\"}\n" + next},
      {"unterminated valid line gains a line feed", "{\"id\":\"1\"}", "{\"id\":\"1\"}\n" + next},
      {"torn tail is dropped", "{\"id\":\"1\"}\n{\"id\":\"2\"}\n{\"id\":\"3\",\"te",
       "{\"id\":\"1\"}\n{\"id\":\"2\"}\n" + next},
      {"torn tail with line feed", "{\"id\":\"1\"}\n{\"i\n", "{\"id\":\"1\"}\n" + next},
      {"blank last line", "{\"id\":\"1\"}\n\n", "{\"id\":\"1\"}\n" + next},
      {"long last line", "{\"id\":\"1\"}\n{\"x\":\"" + std::string(10000, 'q') + "\"}",
       "{\"id\":\"1\"}\n{\"x\":\"" + std::string(10000, 'q') + "\"}\n" + next},
      {"torn tail after corrupt middle keeps the lines before it", "{\"id\":\"1\"}\nxx\n{\"id\":\"3\"}\n{\"id",
       "{\"id\":\"1\"}\n" + next},
  };
  for (const auto& c : cases) {
    write_text(file(), c.before);
    ASSERT_TRUE(append_message_line(file(), "t1", json{{"id", "n"}})) << c.name;
    EXPECT_EQ(read_text(file()), c.after) << c.name;
  }
}

// In the last step the missing file reads as empty, so the error comes from opening the temporary
// file in a folder that does not exist.
TEST_F(Store, FailedRewriteKeepsTheOldFile) {
  write_text(file(), "{\"id\":\"1\"}\n");
  // A folder named like the file makes the rename fail after the write.
  fs::path blocked = tmp / "threads/t2/messages.jsonl";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_messages_to_file(blocked, {json{{"id", "x"}}}));
  // The one entry is the blocked folder itself, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(blocked));
  // "thread.json" likewise keeps its content when its replacement fails.
  ASSERT_TRUE(utils::ensure_thread_dir_exists(data(), "t3"));
  ASSERT_TRUE(update_thread_metadata(data(), "t3", json{{"id", "t3"}}));
  // A folder under the temporary name cannot be opened for writing, so the update fails before
  // thread.json is touched.
  fs::create_directories(tmp / "threads/t3/thread.json.tmp/inside");
  EXPECT_FALSE(update_thread_metadata(data(), "t3", json{{"id", "changed"}}));
  EXPECT_EQ(read_text(tmp / "threads/t3/thread.json"), "{\n  \"id\": \"t3\"\n}");
  // No folder at all: the error is the system's text.
  EXPECT_EQ(write_messages_to_file(tmp / "nowhere/messages.jsonl", {}).error(), "No such file or directory");
}

// Equal pointers mean the same mutex object. The second thread is joined before the comparison, so
// from_other is set by then.
TEST(ThreadLocks, OneMutexPerIdForTheWholeProcess) {
  auto a = get_lock_for_thread("lock-a");
  EXPECT_EQ(a, get_lock_for_thread("lock-a"));
  EXPECT_NE(a, get_lock_for_thread("lock-b"));
  ThreadLock from_other;
  std::thread([&] { from_other = get_lock_for_thread("lock-a"); }).join();
  EXPECT_EQ(a, from_other);
}

}  // namespace
}  // namespace app_lib::core::threads::helpers
