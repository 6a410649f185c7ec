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

}  // namespace
