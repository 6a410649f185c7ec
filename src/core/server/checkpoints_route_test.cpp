/*
 * Checks parse_snapshot_request alone, with no server or scene: a table of accepted and refused
 * bodies, then the field values read from the array form.
 */
#include "src/core/server/checkpoints_route.h"

#include <gtest/gtest.h>

namespace app_lib::core::server::checkpoints_route {
namespace {

TEST(CheckpointsRoute, SnapshotRequestBodies) {
  struct Case {
    const char* body;
    const char* error_part;  // nullptr: accepted
  };
  const std::vector<Case> cases{
      {"{}", nullptr},
      {R"({"prompt":"p","label":null,"turnId":"t","chatId":null,"executedCode":["a"],"extra":1})", nullptr},
      {R"([null,"t","p",["a"],"L"])", nullptr},
      {"", "syntax error"},
      {R"({"prompt":5})", "expected a string"},
      {R"({"executedCode":[1]})", "expected a string"},
      {R"({"prompt":"a","prompt":"b"})", "prompt"},
      {"[1,2]", "struct SnapshotHttpRequest"},
      {"7", "struct SnapshotHttpRequest"},
      {"{} x", ""},  // text after the value
  };
  for (const auto& c : cases) {
    auto in = parse_snapshot_request(c.body);
    // The has_value assertion must come before error() is read, since an accepted body holds no
    // error text. Refusals are matched by a part of the message, so the rest of the wording may
    // change.
    if (c.error_part == nullptr) {
      EXPECT_TRUE(in.has_value()) << c.body << ": " << (in ? "" : in.error());
    } else {
      ASSERT_FALSE(in.has_value()) << c.body;
      EXPECT_NE(in.error().find(c.error_part), std::string::npos) << c.body << ": " << in.error();
    }
  }
  auto full = parse_snapshot_request(R"([null,"t","p",["a","b"],"L"])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->turn_id, "t");
  // The null in the first position must arrive as no chat id, not as an empty string.
  EXPECT_EQ(full->chat_id, std::nullopt);
  EXPECT_EQ(full->prompt, "p");
  EXPECT_EQ(full->executed_code, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->label, "L");
}

}  // namespace
}  // namespace app_lib::core::server::checkpoints_route
