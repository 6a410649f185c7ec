#include "src/core/filesystem/yaml_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace app_lib::core::filesystem::yaml_json {
namespace {

using nlohmann::json;

// Streams a fuzzer found: each ended in a hang (the library's document loop
// never ends) or in a value JSON could not write, and each is now an answer.
TEST(YamlDocument, MalformedStreamsAreAnswersNotHangsOrUnwritableValues) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> value;  // nullopt: an error
    std::string error;
  };
  const Case cases[] = {
      {"one mapping", "a: 1\nb: [x, 'y']\n", json{{"a", 1}, {"b", {"x", "y"}}}, ""},
      {"a lone comma", ",", std::nullopt, ""},
      {"a comma after a blank", " ,", std::nullopt, ""},
      {"a comma after a document", "a\n---\n,", std::nullopt, "more than one document"},
      {"two documents", "a\n---\nb\n", std::nullopt, "more than one document"},
      {"nothing", "", std::nullopt, "holds no document"},
      // Three NULs first read as UTF-32 to the library, which turns these
      // bytes into a scalar that is not UTF-8.
      {"a stream the library reads as UTF-32", std::string("\0\0\0\x10r 1-  1", 11), std::nullopt, "not valid UTF-8"},
      {"a document marker as text", "'---'", json("---"), ""},
      {"a document marker as a key", "'...': [--- a]", json{{"...", {"--- a"}}}, ""},
      {"a marker ended by a carriage return", "---\r", json("---\r"), ""},
      {"an escape that is UTF-8", "\"\\u00e9\"", json("\xc3\xa9"), ""},
      // A carriage return is part of the line to the library, and the text
      // must be written so that it reads back with it.
      {"a text ended by a carriage return", "qqq\r", json("qqq\r"), ""},
      {"a dash and a carriage return", "-\r", json("-\r"), ""},
      {"carriage returns alone", "\r\r", json("\r\r"), ""},
      {"a key's colon and a carriage return", "M:\r", json("M:\r"), ""},
      // Past a double's range a number is an infinity, which JSON cannot
      // hold: it reads as null, as ".inf" does, rather than writing back as
      // "inf" and reading again as a text.
      {"a float past a double's range", "6E666", json(nullptr), ""},
      {"a negative one in a list", "[-1e999, 2.5]", json{nullptr, 2.5}, ""},
      {"an integer of four hundred digits", std::string(400, '9'), json(nullptr), ""},
      // Aliases: a node used twice is copied, one inside the node its anchor
      // names is a cycle, and aliases of aliases stop before they fill memory.
      {"an alias used twice", "a: &x [1, {b: 2}]\nc: *x\n", json{{"a", {1, {{"b", 2}}}}, {"c", {1, {{"b", 2}}}}}, ""},
      {"an alias inside its own anchor's sequence", "a: &x [: *x]\nR1, 2\n", std::nullopt,
       "an alias refers to a node that contains it"},
      {"an alias inside its own anchor's mapping", "&m {k: [*m]}", std::nullopt,
       "an alias refers to a node that contains it"},
      {"aliases of aliases nine deep",
       [] {
         std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'j'; ++c) {
           text += fmt::format("{0}: &{0} [", c);
           for (int i = 0; i < 10; ++i) text += fmt::format("{}*{}", i ? ", " : "", static_cast<char>(c - 1));
           text += "]\n";
         }
         return text;
       }(),
       std::nullopt, "repetition limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_document(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
      auto written = to_yaml(*r);
      ASSERT_TRUE(written);
      EXPECT_EQ(parse_document(*written), *c.value);
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace app_lib::core::filesystem::yaml_json
