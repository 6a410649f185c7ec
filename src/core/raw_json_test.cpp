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

// A member the caller steps over itself: its slot is the slice the caller
// covered, the members around it are read as usual, and a caller's step that
// fails or lands outside the text makes the object unreadable.
TEST(RawJson, ACallerStepsOverOneNamedMember) {
  // Steps over a run of digits only, so that what this reader would take is told apart.
  const StepValue digits = [](std::string_view text, std::size_t pos) -> std::optional<std::size_t> {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos) return std::nullopt;
    return end;
  };
  const StepValue past_the_end = [](std::string_view text, std::size_t) -> std::optional<std::size_t> {
    return text.size() + 1;
  };
  struct Case {
    const char* name;
    std::string_view text;
    const StepValue* step;
    std::optional<std::string_view> type;  // none: unreadable
    std::optional<std::string_view> content = std::nullopt;
  } cases[] = {
      {"stepped by the caller", R"({"type":"a","content":0123,"x":[1]})", &digits, R"("a")", "0123"},
      {"the stepped member first", R"({ "content" : 42 , "type":"b"})", &digits, R"("b")", "42"},
      {"the stepped member absent", R"({"type":"c"})", &digits, R"("c")"},
      {"a nested member of that name is read as usual", R"({"x":{"content":"s"},"type":"d"})", &digits, R"("d")"},
      {"the caller's step fails", R"({"type":"a","content":"text"})", &digits, std::nullopt},
      {"the caller's step ends past the text", R"({"content":1})", &past_the_end, std::nullopt},
      {"the stepped member twice", R"({"content":1,"content":2})", &digits, std::nullopt},
      {"bad text after the stepped member", R"({"content":1,})", &digits, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slots = read_object(c.text, kNames, /*stepped=*/1, *c.step);
    ASSERT_EQ(slots.has_value(), c.type.has_value());
    if (!slots) continue;
    EXPECT_EQ((*slots)[0], c.type);
    EXPECT_EQ((*slots)[1], c.content);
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

// Strings are stepped over in strides: a stop byte is found wherever it falls
// in a stride, from wherever the run starts, and bytes that only look like
// stops (0x20, 0x7F, 0x80 and above unless asked) are stepped over.
TEST(RawJson, StringRunEndFindsEveryStopByte) {
  struct Stop {
    char byte;
    bool ascii_only;
    bool stops;
  };
  const Stop stops[] = {
      {'"', false, true},     {'\\', false, true},    {'\x00', false, true},  {'\x01', false, true},
      {'\x1f', false, true},  {'\x20', false, false}, {'\x7f', false, false}, {'\x80', false, false},
      {'\xff', false, false}, {'\x80', true, true},   {'\xc3', true, true},   {'\xff', true, true},
  };
  for (const Stop& stop : stops) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17}}) {
        if (from > at) continue;
        std::string text(48, 'a');
        text[at] = stop.byte;
        EXPECT_EQ(string_run_end(text, from, stop.ascii_only), stop.stops ? at : text.size())
            << "byte " << int(static_cast<unsigned char>(stop.byte)) << " at " << at << " from " << from;
      }
    }
  }
  EXPECT_EQ(string_run_end("", 0), 0u);
  EXPECT_EQ(string_run_end("ab", 2), 2u);
}

}  // namespace
}  // namespace app_lib::core::raw_json
