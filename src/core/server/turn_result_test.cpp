/*
 * Checks the choice of the assistant's text on messages held in memory, then the reading of real
 * files in a temporary threads folder. The second test also covers a missing file, an unreadable
 * one, ids that would leave their folder, and the exact wording of the error texts.
 */
#include "src/core/server/turn_result.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/runtime.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::turn_result {
namespace {

using nlohmann::json;

// json::parse throws on malformed input, so a typing error in a test line fails the test instead
// of dropping a message.
std::vector<json> parse_lines(std::initializer_list<const char*> lines) {
  std::vector<json> out;
  for (const char* l : lines) out.push_back(json::parse(l));
  return out;
}

TEST(TurnResult, AssistantText) {
  auto messages = parse_lines({
      R"({"role":"assistant","content":"before the task"})",
      R"({"role":"user","content":"a user's text"})",
      R"({"role":"assistant","content":""})",
      R"({"role":"assistant","content":[{"type":"text","text":{"value":"a"}},{"type":"image","text":"x"},{"type":"text","text":"b"}]})",
  });
  // From index 1 the user's message and the empty assistant message are passed over. The last
  // message then joins "a" and "b"; its image part is left out although it has a "text" member.
  EXPECT_EQ(assistant_text(messages, 1), "a\nb");
  EXPECT_EQ(assistant_text(messages, 0), "before the task");
  // Index 4 is the size of the list and 9 lies beyond it; both must give nullopt without reading
  // past the end.
  EXPECT_EQ(assistant_text(messages, 4), std::nullopt);
  EXPECT_EQ(assistant_text(messages, 9), std::nullopt);
  // Neither message has usable text: the first joins to an empty string, and the second has a
  // number as content, which is neither a string nor an array.
  EXPECT_EQ(assistant_text(parse_lines({R"({"role":"assistant","content":[{"type":"text","text":""}]})",
                                        R"({"role":"assistant","content":5})"}),
                           0),
            std::nullopt);
}

TEST(TurnResult, ReadsTheThreadsMessagesFile) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "t1");
  // The read stops at a corrupt line: what follows it is not the turn's.
  std::ofstream(dir.path() / "t1" / "messages.jsonl") << R"({"role":"user","content":"q"})"
                                                      << "\n"
                                                      << R"({"role":"assistant","content":"answer"})"
                                                      << "\nnot json\n"
                                                      << R"({"role":"assistant","content":"after"})"
                                                      << "\n";
  // block_on adds a result of its own around that of read_messages. Hence the double checks below:
  // `ok` for the run on the runtime, `*ok` for the read.
  auto read = [&](std::string id) { return async_runtime().block_on(read_messages(dir.path(), std::move(id))); };

  auto ok = read("t1");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  // Two messages stand before the "not json" line; the valid one after it must not be counted.
  EXPECT_EQ((*ok)->size(), 2u);
  EXPECT_EQ(assistant_text(**ok, 1), "answer");

  // A thread without a messages file is a success with an empty list, not an error.
  auto missing = read("no-such-thread");
  ASSERT_TRUE(missing && *missing);
  EXPECT_TRUE((*missing)->empty());

  std::filesystem::create_directories(dir.path() / "t2" / "messages.jsonl");  // exists, cannot be read as a file
  auto broken = read("t2");
  ASSERT_TRUE(broken);
  ASSERT_FALSE(*broken);
  std::string text = message_of(broken->error());
  EXPECT_TRUE(text.starts_with("Quorrel: could not read thread t2: ")) << text;
  // The reason after the prefix is not fixed, so the test asks only that there is one.
  EXPECT_GT(text.size(), std::string("Quorrel: could not read thread t2: ").size());

  // A thread id is one folder name: nothing beside or above the threads folder
  // is read, even when a messages file sits there.
  std::ofstream(dir.path() / "messages.jsonl") << R"({"role":"assistant","content":"outside"})"
                                               << "\n";
  // This file really exists, so the refusal of "t1/inner" below can only come from the check of
  // the id.
  std::filesystem::create_directories(dir.path() / "t1" / "inner");
  std::ofstream(dir.path() / "t1" / "inner" / "messages.jsonl") << R"({"role":"assistant","content":"nested"})"
                                                                << "\n";
  // Joined to the threads folder, ".", the empty id and "../" with the folder's own name all lead
  // back to the messages file written above. Without the check they would return "outside" instead
  // of an error.
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "t1/inner", "../" + dir.path().filename().string(), ""}) {
    auto refused = read(id);
    ASSERT_TRUE(refused) << id;
    ASSERT_FALSE(*refused) << id;
    EXPECT_EQ(message_of(refused->error()), "Quorrel: could not read thread " + id + ": Invalid thread id");
  }

  EXPECT_EQ(message_of(TimedOut{"t3"}),
            "Quorrel: timed out waiting for thread t3. Open that thread in the app to inspect it.");
  EXPECT_EQ(message_of(Message{"as is"}), "as is");
}

}  // namespace
}  // namespace app_lib::core::server::turn_result
