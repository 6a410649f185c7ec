/*
 * Tests the thread and message commands by calling their functions directly, and checks the
 * answer, the files left behind and what is logged or reported. ok() and error() run a command's
 * task to its end and unwrap one side of the result, so a test reads as a list of calls. Several
 * message tests depend on the write window: the first modify_message of a thread goes to the file,
 * while the next one waits in the pending table until another command or a flush writes it. The
 * last test calls merge_messages alone, without a data folder.
 */
#include "src/core/threads/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "src/core/threads/helpers.h"
#include "src/core/threads/test_support.h"

namespace app_lib::core::threads::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// The size check comes first, so s[14] exists. With dashes at 8, 13, 18 and 23, index 14 opens the
// third group, which starts with the version digit 4. Hex digits must be lower case; the variant
// digit at 19 is only checked to be hex.
bool is_v4_uuid(const std::string& s) {
  static const std::string hex = "0123456789abcdef";
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hex.find(s[i]) == std::string::npos) return false;
  }
  return true;
}

class ThreadCommands : public test::ThreadsFixture {
 protected:
  // The text after << is built only when the check fails, so r.error() is not touched on success.
  // The marker answered on failure lets the test go on and equals none of the expected values.
  json ok(Task<Result> task) {
    auto r = run(std::move(task));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json("<failed>");
  }
  std::string error(Task<Result> task) {
    auto r = run(std::move(task));
    EXPECT_FALSE(r) << r->dump();
    return r ? std::string("<succeeded>") : r.error();
  }
  fs::path meta(const std::string& id) const { return tmp / "threads" / id / "thread.json"; }
  json stored_meta(const std::string& id) const { return json::parse(read_text(meta(id))); }
};

// --- Threads ---------------------------------------------------------------------

TEST_F(ThreadCommands, CreateThreadKeepsAPlainFreeIdAndOtherwiseMakesAUuid) {
  json made = ok(create_thread(data(), json{{"id", "my_thread-1"}, {"title", "T"}}));
  EXPECT_EQ(made, json({{"id", "my_thread-1"}, {"title", "T"}}));
  // Metadata is indented by two spaces and has no newline at its end. The messages file appears
  // only with the first message.
  EXPECT_EQ(read_text(meta("my_thread-1")), "{\n  \"id\": \"my_thread-1\",\n  \"title\": \"T\"\n}");
  EXPECT_FALSE(fs::exists(tmp / "threads/my_thread-1/messages.jsonl"));

  const json fresh_cases[] = {
      json{{"id", "my_thread-1"}, {"title", "again"}},  // taken: never overwritten
      json{{"id", std::string(65, 'a')}},
      json{{"id", "a.b"}},
      json{{"id", "../escape"}},
      json{{"id", ""}},
      json{{"id", 7}},
      json{{"title", "no id"}},
  };
  // An id that is taken or unfit as a folder name is no error: the thread gets a new id, and the
  // answer and the file both carry it.
  for (const auto& thread : fresh_cases) {
    json stored = ok(create_thread(data(), thread));
    std::string id = stored["id"];
    EXPECT_TRUE(is_v4_uuid(id)) << thread.dump() << " -> " << id;
    EXPECT_EQ(stored_meta(id), stored);
  }
  EXPECT_EQ(stored_meta("my_thread-1")["title"], "T");
  // 64 characters are still kept as given; the id of 65 above got a UUID.
  EXPECT_TRUE(ok(create_thread(data(), json{{"id", std::string(64, 'z')}}))["id"] == std::string(64, 'z'));
  // This is where ../escape would have landed, seen from the threads folder.
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  EXPECT_EQ(error(create_thread(data(), json::array())), "Thread must be an object");
}

TEST_F(ThreadCommands, ModifyThreadReplacesTheWholeMetadata) {
  ok(create_thread(data(), json{{"id", "t1"}, {"title", "T"}, {"pinned", true}}));
  EXPECT_EQ(ok(modify_thread(data(), json{{"id", "t1"}, {"title", "New"}})), nullptr);
  // pinned was not in the new object and is gone: nothing is merged with the old metadata.
  EXPECT_EQ(stored_meta("t1"), json({{"id", "t1"}, {"title", "New"}}));

  EXPECT_EQ(error(modify_thread(data(), json{{"title", "x"}})), "Missing thread id");
  EXPECT_EQ(error(modify_thread(data(), json{{"id", 3}})), "Missing thread id");
  EXPECT_EQ(error(modify_thread(data(), json{{"id", "gone"}})), "Thread directory does not exist");
  EXPECT_FALSE(fs::exists(tmp / "threads/gone"));
  // The id has to be checked as text: taken as a path, .. names the data folder, which exists, so
  // a test for an existing folder would let it through.
  EXPECT_EQ(error(modify_thread(data(), json{{"id", ".."}})), "Invalid thread id");
}

TEST_F(ThreadCommands, ListThreadsSkipsUnparseableMetadataAndReportsIt) {
  // Listing creates the threads folder when it is missing, unlike list_messages.
  EXPECT_EQ(ok(list_threads(data())), json::array());
  EXPECT_TRUE(fs::is_directory(tmp / "threads"));

  ok(create_thread(data(), json{{"id", "a"}}));
  ok(create_thread(data(), json{{"id", "b"}}));
  write_text(meta("broken"), "{\"id\":");
  // A folder without thread.json and a plain file are no threads: they cause no warning and do not
  // count as skipped below.
  fs::create_directories(tmp / "threads/empty");
  write_text(tmp / "threads/stray-file", "x");
  // Drops whatever the calls above logged, so the exact lines expected below belong to the next
  // listing.
  logger().clear();

  json listed = ok(list_threads(data()));
  std::set<std::string> ids;
  for (const auto& t : listed) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));

  auto warnings = logger().lines(log::Level::warn, "list_threads: skipping unparseable thread metadata at ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("list_threads: skipping unparseable thread metadata at " +
                                      meta("broken").string() + ": "))
      << warnings[0];
  EXPECT_EQ(
      logger().lines(log::Level::info, "list_threads: "),
      std::vector<std::string>{"list_threads: loaded 2 thread(s) (1 skipped) from " + (tmp / "threads").string()});
  auto reported = events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["message"], "handled error: chat_history.thread_metadata_unparseable");
  EXPECT_EQ(reported[0]["extra"]["loaded_threads"], "2");
  EXPECT_EQ(reported[0]["extra"]["skipped_threads"], "1");
}

TEST_F(ThreadCommands, AssistantCommands) {
  EXPECT_EQ(error(get_thread_assistant(data(), "none")), "Thread not found");
  EXPECT_EQ(error(create_thread_assistant(data(), "none", json{{"id", "a"}})), "Thread not found");
  EXPECT_EQ(error(modify_thread_assistant(data(), "none", json{{"id", "a"}})), "Thread not found");
  EXPECT_FALSE(fs::exists(tmp / "threads/none"));

  ok(create_thread(data(), json{{"id", "t1"}, {"assistants", json::array()}}));
  EXPECT_EQ(error(get_thread_assistant(data(), "t1")), "Assistant not found");
  json first{{"id", "a1"}, {"model", "m"}};
  EXPECT_EQ(ok(create_thread_assistant(data(), "t1", first)), first);
  EXPECT_EQ(ok(create_thread_assistant(data(), "t1", json{{"id", "a2"}})), json({{"id", "a2"}}));
  // The first assistant in the list is the one answered; a2, added behind it, does not change
  // that.
  EXPECT_EQ(ok(get_thread_assistant(data(), "t1")), first);

  // An unknown id answers its argument and writes nothing.
  std::string before = read_text(meta("t1"));
  EXPECT_EQ(ok(modify_thread_assistant(data(), "t1", json{{"id", "zz"}, {"x", 1}})), json({{"id", "zz"}, {"x", 1}}));
  EXPECT_EQ(read_text(meta("t1")), before);
  EXPECT_EQ(error(modify_thread_assistant(data(), "t1", json{{"model", "n"}})), "Missing id");

  json changed{{"id", "a1"}, {"model", "n"}};
  EXPECT_EQ(ok(modify_thread_assistant(data(), "t1", changed)), changed);
  // a1 is replaced where it stood, so it stays first, and a2 is untouched.
  EXPECT_EQ(stored_meta("t1")["assistants"], json::array({changed, json{{"id", "a2"}}}));

  // "assistants" that is not an array is replaced by a list of one.
  ok(create_thread(data(), json{{"id", "t2"}, {"assistants", "odd"}}));
  ok(create_thread_assistant(data(), "t2", first));
  EXPECT_EQ(stored_meta("t2")["assistants"], json::array({first}));

  // Metadata that is not an object is never written over.
  write_text(meta("t3"), "[1,2]");
  EXPECT_EQ(error(create_thread_assistant(data(), "t3", first)), "Thread metadata is not an object");
  EXPECT_EQ(read_text(meta("t3")), "[1,2]");
  // Reading is milder than writing: metadata of the wrong shape gets the same answer as an empty
  // list of assistants.
  EXPECT_EQ(error(get_thread_assistant(data(), "t3")), "Assistant not found");
}

TEST_F(ThreadCommands, DeleteThreadRemovesItsFolderAndToleratesAbsentOnes) {
  ok(create_thread(data(), json{{"id", "t1"}}));
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "m"}}));
  EXPECT_EQ(ok(delete_thread(data(), "t1")), nullptr);
  EXPECT_FALSE(fs::exists(tmp / "threads/t1"));
  EXPECT_EQ(ok(delete_thread(data(), "never-was")), nullptr);
  EXPECT_EQ(error(delete_thread(data(), "..")), "Invalid thread id");
  // Had .. been followed, the whole data folder would have been the one to delete.
  EXPECT_TRUE(fs::exists(tmp / "threads"));
}

// --- Messages ---------------------------------------------------------------------

TEST_F(ThreadCommands, CreateMessageAddsAnIdAndAppendsOnce) {
  // No thread was created first: the message alone makes the folder and the file.
  json made = ok(create_message(data(), json{{"thread_id", "t1"}, {"text", "hi"}}));
  ASSERT_TRUE(made["id"].is_string());
  EXPECT_TRUE(is_v4_uuid(made["id"]));
  EXPECT_EQ(read_text(messages_file("t1")), made.dump() + "\n");

  json fixed{{"id", "m1"}, {"thread_id", "t1"}};
  EXPECT_EQ(ok(create_message(data(), fixed)), fixed);
  EXPECT_EQ(ok(create_message(data(), fixed)), fixed);
  EXPECT_EQ(read_text(messages_file("t1")), made.dump() + "\n" + fixed.dump() + "\n");

  EXPECT_EQ(error(create_message(data(), json{{"text", "x"}})), "Missing thread_id");
  EXPECT_EQ(error(create_message(data(), json{{"thread_id", "../../x"}})), "Invalid thread id");
  EXPECT_EQ(error(list_messages(data(), "a/b")), "Invalid thread id");
}

TEST_F(ThreadCommands, CreateMessageFindsAStoredIdInAnySpelling) {
  struct Case {
    const char* name;
    std::string stored_line;
    std::string id;
  };
  const Case cases[] = {
      {"plain", R"({"id":"m1","thread_id":"t1"})", "m1"},
      {"unicode escape", R"({"id":"\u006d1","thread_id":"t1"})", "m1"},
      {"escaped solidus", R"({"id":"a\/b","thread_id":"t1"})", "a/b"},
      {"spaced", R"({ "thread_id" : "t1" , "id" : "x\"y" })", "x\"y"},
  };
  for (const auto& c : cases) {
    test::write_text(messages_file("t1"), c.stored_line + "\n");
    // The extra member new would show in the file if the command appended the message or replaced
    // the line.
    ok(create_message(data(), json{{"thread_id", "t1"}, {"id", c.id}, {"new", true}}));
    EXPECT_EQ(read_text(messages_file("t1")), c.stored_line + "\n") << c.name;
  }
  // The id only inside another member is not the message's id.
  test::write_text(messages_file("t1"), R"({"id":"other","quote":"m2"})"
                                        "\n");
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "m2"}}));
  EXPECT_EQ(read_text(messages_file("t1")), R"({"id":"other","quote":"m2"})"
                                            "\n"
                                            R"({"id":"m2","thread_id":"t1"})"
                                            "\n");
}

TEST_F(ThreadCommands, CreateMessageWritesWaitingUpdatesFirst) {
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "a"}, {"v", 1}}));
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "a"}, {"v", 2}}));  // written at once
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "b"}, {"v", 1}}));  // waits
  // b is still only in the table. The creation writes the queue out before it adds c, so the file
  // keeps the order in which the messages came in: a, b, c.
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "c"}}));
  EXPECT_EQ(read_text(messages_file("t1")),
            "{\"id\":\"a\",\"thread_id\":\"t1\",\"v\":2}\n{\"id\":\"b\",\"thread_id\":\"t1\",\"v\":1}\n"
            "{\"id\":\"c\",\"thread_id\":\"t1\"}\n");
}

TEST_F(ThreadCommands, UpdateBeforeCreationIsRecoveredAndReported) {
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "first"}}));
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "first"}, {"n", 1}}));  // opens the window
  json early{{"thread_id", "t1"}, {"id", "late"}, {"text", "streamed"}};
  // late has no record yet, and the update before it has just started a window, so this one is
  // queued. The caller gets its message back and no error.
  EXPECT_EQ(ok(modify_message(data(), early)), early);

  EXPECT_EQ(logger().lines(log::Level::warn, "modify_message:"),
            std::vector<std::string>{
                "modify_message: recreated missing message record after create/modify race "
                "(diagnostic_schema=thread_message_persistence_v1, failure=modify_missing_message_recreated, "
                "outcome=recovered, backend=jsonl)"});
  auto reported = events();
  // One event only: the update of first, whose record existed, reported nothing.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["message"], "handled warning: thread_persistence.modify_missing_message_recreated");
  EXPECT_EQ(reported[0]["level"], "warning");
  EXPECT_EQ(reported[0]["extra"]["detail"], "modify_message recreated a missing record after the create/modify race");
  EXPECT_EQ(reported[0]["extra"]["backend"], "jsonl");
  EXPECT_EQ(reported[0]["extra"]["diagnostic_schema"], "thread_message_persistence_v1");
  EXPECT_EQ(reported[0]["extra"]["outcome"], "recovered");

  json listed = ok(list_messages(data(), "t1"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], early);

  // The late creation finds it and appends nothing.
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "late"}, {"text", "draft"}}));
  // The streamed text stays; the draft that came with the late creation is dropped.
  EXPECT_EQ(read_text(messages_file("t1")), "{\"id\":\"first\",\"n\":1,\"thread_id\":\"t1\"}\n" + early.dump() + "\n");
}

TEST_F(ThreadCommands, ModifyMessageArgumentChecks) {
  EXPECT_EQ(error(modify_message(data(), json{{"id", "m"}})), "Missing thread_id");
  EXPECT_EQ(error(modify_message(data(), json{{"thread_id", "t1"}, {"id", 5}})), "Missing message id");
  EXPECT_EQ(error(modify_message(data(), json{{"thread_id", "t1"}})), "Missing message id");
  // The arguments are checked before anything touches the disk, so not even the threads folder
  // appears. An id of the wrong type counts as missing.
  EXPECT_FALSE(fs::exists(tmp / "threads"));
}

TEST_F(ThreadCommands, DeleteMessageRewritesWithWaitingUpdates) {
  ok(create_message(data(), json{{"thread_id", "t1"}, {"id", "a"}}));
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "a"}, {"v", 2}}));
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "pending"}}));      // waits
  ok(modify_message(data(), json{{"thread_id", "t1"}, {"id", "a"}, {"v", 3}}));  // waits

  // At this point the file has a with v 2, and the queue has pending and a with v 3. The rewrite
  // takes in the queue and leaves out pending, so a message that never reached the file can be
  // deleted too.
  EXPECT_EQ(ok(delete_message(data(), "t1", "pending")), nullptr);
  EXPECT_EQ(read_text(messages_file("t1")), "{\"id\":\"a\",\"thread_id\":\"t1\",\"v\":3}\n");
  {
    // The flush task uses the same table, so it is read under its mutex. The queue must be empty,
    // or the next flush would bring pending back; last_flush is set because the deletion counts as
    // a flush.
    std::lock_guard guard(pending_writes().mutex);
    const auto& entry = pending_writes().entries.at(messages_file("t1"));
    EXPECT_TRUE(entry.messages.empty());
    EXPECT_TRUE(entry.last_flush.has_value());
  }
  EXPECT_EQ(ok(delete_message(data(), "t1", "no-such")), nullptr);
  EXPECT_EQ(read_text(messages_file("t1")), "{\"id\":\"a\",\"thread_id\":\"t1\",\"v\":3}\n");
}

// Every command that rewrites a messages file keeps the lines before a
// damaged one, and the whole old file, with the lines after it, beside it.
TEST_F(ThreadCommands, RewritesKeepTheLinesAfterADamagedLineInTheFileKeptAside) {
  // One command against one damaged file. Each case has a thread of its own, so no earlier write
  // makes the update wait for the window.
  struct Case {
    const char* thread;
    std::string torn_tail;  // left unterminated at the end of the file
    std::function<Task<Result>(const std::string& thread)> command;
    std::string added;  // what the command adds to the file
  };
  // The deletion matches no message and still has to rewrite the file and keep the damaged one.
  // The append case ends in a torn line without a newline, and a plain append would be glued to
  // it.
  const Case cases[] = {
      {"update", "",
       [&](const std::string& t) {
         return modify_message(data(), json{{"thread_id", t}, {"id", "b"}});
       },
       "{\"id\":\"b\",\"thread_id\":\"update\"}\n"},
      {"delete", "", [&](const std::string& t) { return delete_message(data(), t, "nothing-has-this-id"); }, ""},
      {"append", "{\"id\":\"d\",\"te",
       [&](const std::string& t) {
         return create_message(data(), json{{"thread_id", t}, {"id", "b"}});
       },
       "{\"id\":\"b\",\"thread_id\":\"append\"}\n"},
  };
  const std::string readable_before = "{\"id\":\"a\"}\n";
  const std::string readable_after = "{\"id\":\"c\",\"n\":[1,2]}\n";
  for (const auto& c : cases) {
    const std::string original = readable_before + "{\"id\":\n" + readable_after + c.torn_tail;
    write_text(messages_file(c.thread), original);
    logger().clear();
    ok(c.command(c.thread));
    EXPECT_EQ(read_text(messages_file(c.thread)), readable_before + c.added) << c.thread;
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(messages_file(c.thread).parent_path())) {
      if (entry.path().filename().string().starts_with("messages.jsonl.corrupt-"))
        aside.push_back(read_text(entry.path()));
    }
    // Exactly one copy, equal to the old file byte for byte: c and the torn tail can be found only
    // there.
    EXPECT_EQ(aside, std::vector<std::string>{original}) << c.thread;
    EXPECT_FALSE(logger()
                     .lines(log::Level::warn,
                            "[threads] messages.jsonl for " + std::string(c.thread) + " has a corrupt line 2; ")
                     .empty())
        << c.thread;
  }
}

// Each call has to read the metadata, add one assistant and write it all back. Without a lock
// round the whole sequence two calls could start from the same list, and the later write would
// drop the other's assistant.
TEST_F(ThreadCommands, ConcurrentAssistantWritesOfOneThreadAreAllKept) {
  ok(create_thread(data(), json{{"id", "t1"}}));
  constexpr int kWriters = 24;
  std::vector<platform::async::JoinHandle<Result>> writes;
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back(rt.spawn(create_thread_assistant(data(), "t1", json{{"id", "a" + std::to_string(i)}})));
  }
  for (auto& w : writes) {
    auto r = rt.block_on(w.join());
    ASSERT_TRUE(r && r->has_value());
    EXPECT_TRUE(**r) << (**r).error();
  }
  const json stored = stored_meta("t1");
  std::set<std::string> ids;
  for (const auto& a : stored["assistants"]) ids.insert(a["id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters));
  // The writes leave no temporary file beside the metadata.
  EXPECT_FALSE(fs::exists(meta("t1").string() + ".tmp"));
}

TEST_F(ThreadCommands, ListMessagesOfAnUnknownThreadCreatesNothing) {
  EXPECT_EQ(ok(list_messages(data(), "nobody")), json::array());
  EXPECT_FALSE(fs::exists(tmp / "threads"));
}

TEST(MergeMessages, UpdatesInPlaceAndAppendsNewIds) {
  // The message 2 is replaced in place. The first 4 is new and appended; the second 4 then finds
  // it and replaces it. Messages without an id count as equal, so the last update takes the place
  // of the one with x. Four updates thus turn four messages into five.
  Messages messages = {json{{"id", "1"}}, json{{"id", "2"}, {"v", 0}}, json{{"id", "3"}}, json{{"x", "no id"}}};
  merge_messages(messages, {json{{"id", "2"}, {"v", 1}}, json{{"id", "4"}}, json{{"id", "4"}, {"v", 9}},
                            json{{"y", "also no id"}}});
  EXPECT_EQ(json(messages),
            json::parse(R"([{"id":"1"},{"id":"2","v":1},{"id":"3"},{"y":"also no id"},{"id":"4","v":9}])"));
}

}  // namespace
}  // namespace app_lib::core::threads::commands
