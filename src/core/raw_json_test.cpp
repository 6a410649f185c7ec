#include "src/core/raw_json.h"

#include <gtest/gtest.h>

namespace app_lib::core::raw_json {
namespace {

constexpr std::string_view kNames[] = {"type", "content"};

TEST(RawJson, NamedMembersAreSlicesOfTheInput) {
  std::string text = R"( {"role":"user", "content" : [1, {"a":[]}], "type":"message"} )";
  auto slots = read_object(text, kNames);
  ASSERT_TRUE(slots);
  ASSERT_TRUE((*slots)[0] && (*slots)[1]);
  EXPECT_EQ(*(*slots)[0], R"("message")");
  EXPECT_EQ(*(*slots)[1], R"([1, {"a":[]}])");
  // A slice, not a copy: it points into the text.
  EXPECT_EQ((*slots)[1]->data(), text.data() + text.find('['));
}

TEST(RawJson, ReadsAndRefusals) {
  struct Case {
    const char* name;
    std::string_view text;
    bool readable;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"named key twice", R"({"type":"a","type":"b"})", false},
      {"named key twice through an escape", R"({"type":"a","typ\u0065":"b"})", false},
      {"unnamed key twice is fine", R"({"x":1,"x":2})", true},
      {"trailing text", R"({"type":"a"} x)", false},
      {"trailing comma", R"({"type":"a",})", false},
      {"not an object", R"([1])", false},
      {"bad number", R"({"x":01})", false},
      {"bad literal", R"({"x":tru})", false},
      {"raw control character in a string", "{\"x\":\"a\nb\"}", false},
      {"bad escape", R"({"x":"\q"})", false},
      {"deep nesting", std::string_view("{\"x\":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]}"), true},
      {"unterminated", R"({"x":"abc)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_object(c.text, kNames).has_value(), c.readable) << c.name;
  }
}

TEST(RawJson, NestingBeyondTheLimitIsRefused) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(read_array(deep));
  EXPECT_FALSE(is_value(deep));
  std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(read_array(shallow));
}

TEST(RawJson, ArrayElementsAndStrings) {
  auto items = read_array(R"([ "a\/b" , null,{"k":[1,2]} ,-1.5e3])");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0], R"("a\/b")");
  EXPECT_TRUE(is_null((*items)[1]));
  EXPECT_EQ((*items)[2], R"({"k":[1,2]})");
  EXPECT_EQ((*items)[3], "-1.5e3");
  EXPECT_EQ(string_value((*items)[0]), "a/b");
  EXPECT_EQ(string_value(R"("\u00e9\ud83d\ude00")"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(string_value(R"("\udc00")"));
  EXPECT_FALSE(string_value("1"));
  EXPECT_FALSE(read_array("[1,]"));
  EXPECT_FALSE(read_array("{}"));
}

}  // namespace
}  // namespace app_lib::core::raw_json
