#include "platform/json/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace {

const std::string kBad = "\xEF\xBF\xBD";

TEST(JsonText, StringsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    int indent;
    std::string text;
  };
  const Case cases[] = {
      {"valid text is unchanged", {{"path", "/home/caf\xC3\xA9"}}, -1, "{\"path\":\"/home/caf\xC3\xA9\"}"},
      {"a value deep in an array", {{"files", {"a", "caf\xE9/x"}}}, -1, "{\"files\":[\"a\",\"caf" + kBad + "/x\"]}"},
      {"a member name", {{"caf\xE9", 1}}, -1, "{\"caf" + kBad + "\":1}"},
      {"a sequence cut short", nlohmann::ordered_json("\xE2\x82"), -1, "\"" + kBad + "\""},
      {"indented", {{"p", "\xFF"}}, 2, "{\n  \"p\": \"" + kBad + "\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::json::text(c.value, c.indent), c.text);
  }
  // The plain form: the same value in a json rather than an ordered_json.
  EXPECT_EQ(platform::json::text(nlohmann::json{{"b", "\xC0"}, {"a", 1}}), "{\"a\":1,\"b\":\"" + kBad + "\"}");
}

// A head is the text's own first bytes, never cut inside a character, and
// the whole text when it fits.
TEST(JsonText, AHeadIsTheTextsStartCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    std::size_t max_bytes;
    int indent;
    std::string head;
  };
  const Case cases[] = {
      {"fits whole", {{"a", 1}}, 64, -1, R"({"a":1})"},
      {"exactly its size", {{"a", 1}}, 7, -1, R"({"a":1})"},
      {"one byte short", {{"a", 1}}, 6, -1, "{\"a\":1\u2026"},
      {"inside a two-byte character", nlohmann::ordered_json("\xC3\xA9\xC3\xA9"), 4, -1, "\"\xC3\xA9\u2026"},
      {"indented", {{"a", 1}}, 5, 2, "{\n  \"\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::json::text_head(c.value, {.max_bytes = c.max_bytes, .indent = c.indent}), c.head);
  }
  // A value of megabytes: the head of its text, and none of the rest.
  const nlohmann::json big{{"instructions", std::string(64 << 20, 'i')}};
  const std::string head = platform::json::text_head(big, {.max_bytes = 4096});
  EXPECT_EQ(head.size(), 4096 + std::string("\u2026").size());
  EXPECT_TRUE(head.starts_with(R"({"instructions":"iii)"));
}

}  // namespace
