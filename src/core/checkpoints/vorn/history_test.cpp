#include "src/core/checkpoints/vorn/history.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

using json = nlohmann::json;

TEST(CheckpointMessages, CommitMessageEscapesThePromptAndOrdersTheTrailer) {
  struct Case {
    std::string name;
    CheckpointKind kind;
    std::string prompt;
    std::optional<std::string> turn, chat;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"turn with turn id", CheckpointKind::turn, "Add a cube", "t1", std::nullopt,
       "turn 7: \"Add a cube\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"turn_id\":\"t1\",\"prompt\":\"Add a "
       "cube\",\"ts\":\"TS\"}"},
      {"pre-restore with chat id", CheckpointKind::pre_restore, "p", std::nullopt, "c9",
       "pre-restore 7: \"p\"\n\nx-checkpoint-v1: {\"kind\":\"pre_restore\",\"chat_id\":\"c9\",\"prompt\":\"p\",\"ts\":"
       "\"TS\"}"},
      {"escapes", CheckpointKind::turn, "a\"b\\c\nd\x01/é", std::nullopt, std::nullopt,
       "turn 7: \"a\\\"b\\\\c\\nd\\u0001/é\"\n\nx-checkpoint-v1: "
       "{\"kind\":\"turn\",\"prompt\":\"a\\\"b\\\\c\\nd\\u0001/"
       "é\",\"ts\":\"TS\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = commit_message(c.kind, c.prompt, c.turn, c.chat, 7, "TS");
    ASSERT_OK(m);
    EXPECT_EQ(*m, c.expected);
    // What is written reads back the same.
    auto back = checkpoint_from_message({"id", 7}, *m);
    EXPECT_EQ(back.prompt, c.prompt);
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.turn_id, c.turn);
    EXPECT_EQ(back.chat_id, c.chat);
  }
  auto bad = commit_message(CheckpointKind::turn, "\xff", std::nullopt, std::nullopt, 1, "TS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VornError::Kind::json);
}

TEST(CheckpointMessages, TrailersAreReadFromTheLastTrailerLineOrFallBack) {
  const std::string ok = R"({"kind":"turn","turn_id":"t","prompt":"P","ts":"T"})";
  struct Case {
    std::string name;
    std::string message;
    std::string prompt, timestamp;
    CheckpointKind kind;
    std::optional<std::string> turn_id, target;
  };
  const std::vector<Case> cases = {
      {"object", "turn 1: \"P\"\n\nx-checkpoint-v1: " + ok, "P", "T", CheckpointKind::turn, "t", std::nullopt},
      {"crlf line", "turn 1: \"P\"\r\n\r\nx-checkpoint-v1: " + ok + "\r\n", "P", "T", CheckpointKind::turn, "t",
       std::nullopt},
      {"five-element array", R"(x-checkpoint-v1: ["pre_restore",null,"c","Before restoring to abc","T"])",
       "Before restoring to abc", "T", CheckpointKind::pre_restore, std::nullopt, "abc"},
      {"prefix only gives no target",
       R"(x-checkpoint-v1: {"kind":"pre_restore","prompt":"Before restoring to ","ts":"T"})", "Before restoring to ",
       "T", CheckpointKind::pre_restore, std::nullopt, std::nullopt},
      {"extra key and null turn id", R"(x-checkpoint-v1: {"kind":"other","turn_id":null,"x":1,"prompt":"P","ts":"T"})",
       "P", "T", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"last trailer broken", "first line\nx-checkpoint-v1: " + ok + "\nx-checkpoint-v1: {\"kind\":", "first line", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"two trailers, last wins",
       "x-checkpoint-v1: " + ok + "\nx-checkpoint-v1: " + R"({"kind":"turn","prompt":"Q","ts":"U"})", "Q", "U",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"four-element array", R"(x-checkpoint-v1: ["turn",null,null,"P"])", R"(x-checkpoint-v1: ["turn",null,null,"P"])",
       "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"six-element array", R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])",
       R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])", "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"no ts", "turn 3: \"P\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"prompt\":\"P\"}", "turn 3: \"P\"", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"text after the object", "x-checkpoint-v1: " + ok + " tail", "x-checkpoint-v1: " + ok + " tail", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"duplicate key", R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})",
       R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})", "", CheckpointKind::turn,
       std::nullopt, std::nullopt},
      {"empty message", "", "", "", CheckpointKind::turn, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint got = checkpoint_from_message({"abc", 4}, c.message);
    EXPECT_EQ(got.seq, 4u);
    EXPECT_EQ(got.prompt, c.prompt);
    EXPECT_EQ(got.timestamp, c.timestamp);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.turn_id, c.turn_id);
    EXPECT_EQ(got.restored_target, c.target);
  }
}

TEST(CheckpointHistory, ListsCheckpointsWithLabelsAndWithoutObliteratedOnes) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/history.blend");
  auto empty = eng.history_checkpoints(id);  // no repository: nothing runs
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_OK(eng.ensure_repo(id, "/scenes/history.blend", std::nullopt));
  const auto c1 = commit(eng, id, "one", CheckpointKind::turn, "first");
  const auto c2 = commit(eng, id, "two", CheckpointKind::turn, "second");
  const auto c3 = commit(eng, id, "three", CheckpointKind::pre_restore, "Before restoring to " + c1.id);
  EXPECT_EQ(c1.number + 2, c3.number);
  ASSERT_OK(write_json_atomic(eng.labels_path(id), nlohmann::ordered_json{{c3.id, "my label"}}));
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({c2.id})));
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, c1.id);
  EXPECT_EQ((*list)[0].prompt, "first");
  EXPECT_EQ((*list)[0].seq, c1.number);
  EXPECT_EQ((*list)[1].id, c3.id);
  EXPECT_EQ((*list)[1].prompt, "my label");
  EXPECT_EQ((*list)[1].kind, CheckpointKind::pre_restore);
  EXPECT_EQ((*list)[1].restored_target, c1.id);
  EXPECT_EQ(
      (*list)[1].to_json().dump(),
      json({{"id", c3.id}}).dump().substr(0, 0) + R"({"id":")" + c3.id + R"(","seq":)" + std::to_string(c3.number) +
          R"(,"timestamp":"2025-01-01T00:00:03+00:00","prompt":"my label","turn_id":null,"chat_id":null,"kind":"pre_restore","restored_target":")" +
          c1.id + R"("})");
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
