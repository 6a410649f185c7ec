/*
 * Checks that the bounded JSON reader and the strict reader built over it accept, refuse and
 * report alike. Two table-driven suites feed generated texts on either side of the depth limit and
 * of a caller's value count to several entry points at once, so a limit enforced on one path but
 * not another shows up as a failure. The remaining tests pin down what a callback sees and may
 * change, how syntax errors keep nlohmann's text and byte, and which repeated keys the strict
 * reader refuses. The tests share no mutable state: helpers build each text, and recording
 * callbacks write to locals of their own test.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/json/strict_json.h"

namespace {

namespace pj = platform::json;
namespace strict_json = platform::json::strict_json;

// The innermost array is empty, so levels and values are equal in number: nested(3) is `[[[]]]`,
// three levels and three values. Tests that set a depth against a count rely on this.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects and arrays alternating, a member "k" in each object.
std::string nested_mixed(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    // Even levels open an object, so a depth of at least one starts with an object at the top,
    // which the strict calls with paths under "k" need in order to have a member to look at.
    open += i % 2 == 0 ? R"({"k":)" : "[";
    close += i % 2 == 0 ? "}" : "]";
  }
  // The closers were gathered outermost first and must come out innermost first. For depth 2,
  // `close` is `}]`, reversed to `]}`, giving `{"k":[1]}`. The scalar in the middle adds a value
  // but no level.
  return open + "1" + std::string(close.rbegin(), close.rend());
}

struct DepthCase {
  const char* name;
  std::size_t depth;
  bool readable;
};

// The limit falls between 512 and 513 because the reader compares the containers already open
// before it adds one: the 512th finds 511 open and passes, the 513th finds 512 and is refused. The
// very deep texts must be turned away at that same point, long before their end.
const DepthCase kDepths[] = {
    {"ten", 10, true},
    {"at_the_bound", 512, true},
    {"one_past", 513, false},
    {"twenty_thousand", 20000, false},
    {"half_a_million", 500000, false},
};

class JsonReaderDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(JsonReaderDepth, EveryReaderRefusesPastTheBoundWithOneText) {
  const DepthCase& c = GetParam();
  const std::string top[] = {"k"};
  for (const std::string& text : {nested(c.depth), nested_mixed(c.depth)}) {
    auto generic = pj::parse(text);
    auto discarded = pj::parse_or_discarded(text);
    auto strict = strict_json::parse(text);
    // No object in either text holds a key twice, so the uniqueness paths can't cause a refusal
    // here; whatever fails does so on depth.
    auto strict_unique = strict_json::parse(text, {"k", "k.*.k"});
    auto top_level = strict_json::parse_top_level_unique(text, top);
    auto all_unique = strict_json::parse_top_level_all_unique(text);
    EXPECT_EQ(generic.has_value(), c.readable);
    EXPECT_EQ(!discarded.is_discarded(), c.readable);
    EXPECT_EQ(strict.has_value(), c.readable);
    EXPECT_EQ(strict_unique.has_value(), c.readable);
    EXPECT_EQ(top_level.has_value(), c.readable);
    EXPECT_EQ(all_unique.has_value(), c.readable);
    // A readable result holds no error, and calling error() on it would be undefined, so the
    // message checks are for refused texts alone.
    if (c.readable) continue;
    EXPECT_EQ(generic.error().message, "nesting deeper than 512 levels");
    // A depth refusal carries no position: byte stays at its default of 0, which tells it apart
    // from a syntax error, counted from 1.
    EXPECT_EQ(generic.error().byte, 0u);
    EXPECT_EQ(strict.error(), "nesting deeper than 512 levels");
    EXPECT_EQ(strict_unique.error(), "nesting deeper than 512 levels");
    EXPECT_EQ(top_level.error(), "nesting deeper than 512 levels");
    EXPECT_EQ(all_unique.error(), "nesting deeper than 512 levels");
  }
}

// The case names become part of the test names, where gtest accepts only letters, digits and
// underscores, and they must differ within the table.
INSTANTIATE_TEST_SUITE_P(Depths, JsonReaderDepth, testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrictJson, EveryTopLevelMemberOnceWhateverItsName) {
  // No list of names is passed, yet the second `note` is refused: this entry point watches
  // whichever members the top object has.
  auto twice = strict_json::parse_top_level_all_unique(R"({"a":1,"note":2,"note":3})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `note`");
  // Below the top level the last of two equal keys stands, as nlohmann keeps it.
  auto nested = strict_json::parse_top_level_all_unique(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":2}]})");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ((*nested)["a"]["b"], 2);
  // With an array at the top, the objects inside it are already below the top level, so their
  // repeated keys are let through.
  EXPECT_TRUE(strict_json::parse_top_level_all_unique(R"([{"a":1,"a":2}])"));
  EXPECT_FALSE(strict_json::parse_top_level_all_unique(R"({"a":1} x)"));
}

// Values counted against a caller's bound: scalars, arrays and objects, the
// top one too; keys are not values, and a long string is one.
struct CountCase {
  const char* name;
  std::string text;
  std::size_t bound;
  bool readable;
};

// Holds n + 1 values, since the array itself counts: zeros(9) makes 10 and just fits a bound of
// 10, zeros(10) makes 11 and does not. zeros(0) is `[]`.
std::string zeros(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

// Each bound is the exact count or one less. `{"a":{"b":{"c":[1,2]}}}` is three objects, one array
// and two numbers, six in all; a third number makes seven and is refused. The five empty
// containers fail at 5 because the array around them is the sixth value.
const CountCase kCounts[] = {
    {"array_at_the_bound", zeros(9), 10, true},
    {"array_one_past", zeros(10), 10, false},
    {"empty_containers_count", R"([{},[],{},[],{}])", 5, false},
    {"keys_are_not_values", R"({"a":1,"b":2,"c":3})", 4, true},
    {"a_long_string_is_one_value", "[\"" + std::string(1 << 20, 'x') + "\"]", 2, true},
    {"a_scalar_alone", "7", 1, true},
    {"nested_members", R"({"a":{"b":{"c":[1,2]}}})", 6, true},
    {"nested_members_one_past", R"({"a":{"b":{"c":[1,2,3]}}})", 6, false},
};

class JsonReaderCount : public testing::TestWithParam<CountCase> {};

TEST_P(JsonReaderCount, EveryReaderRefusesPastTheBoundWithOneText) {
  const CountCase& c = GetParam();
  const pj::Bounds bounds{.max_values = c.bound};
  // A callback that keeps everything: the callback path counts as the plain one does.
  const nlohmann::json::parser_callback_t keep = [](int, nlohmann::json::parse_event_t, nlohmann::json&) {
    return true;
  };
  auto generic = pj::parse(c.text, bounds);
  auto with_callback = pj::parse(c.text, keep, bounds);
  auto discarded = pj::parse_or_discarded(c.text, nullptr, bounds);
  auto strict = strict_json::parse(c.text, {}, bounds);
  // Naming a unique path puts the strict reader to work on keys while the count runs; no text in
  // the table repeats `a`, so the outcome still depends on the bound alone.
  auto strict_unique = strict_json::parse(c.text, {"a"}, bounds);
  EXPECT_EQ(generic.has_value(), c.readable);
  EXPECT_EQ(with_callback.has_value(), c.readable);
  EXPECT_EQ(!discarded.is_discarded(), c.readable);
  EXPECT_EQ(strict.has_value(), c.readable);
  EXPECT_EQ(strict_unique.has_value(), c.readable);
  EXPECT_TRUE(pj::parse(c.text).has_value()) << "no bound: every case reads";
  if (c.readable) {
    // Compared with nlohmann's own parse, so a bound that isn't reached must leave the resulting
    // tree unchanged.
    EXPECT_EQ(*generic, nlohmann::json::parse(c.text));
    EXPECT_EQ(*with_callback, *generic);
    EXPECT_EQ(*strict_unique, *generic);
    return;
  }
  const std::string text = fmt::format("more than {} values", c.bound);
  EXPECT_EQ(generic.error().message, text);
  EXPECT_EQ(generic.error().kind, pj::ReadErrorKind::too_many_values);
  EXPECT_EQ(with_callback.error().message, text);
  EXPECT_EQ(strict.error(), text);
  EXPECT_EQ(strict_unique.error(), text);
}

INSTANTIATE_TEST_SUITE_P(Counts, JsonReaderCount, testing::ValuesIn(kCounts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReader, ErrorsSayWhichRuleRefusedTheText) {
  EXPECT_EQ(pj::parse("[1,").error().kind, pj::ReadErrorKind::syntax);
  // The 513th bracket is refused with 512 values counted. In the next check that is still under
  // the bound of 550, so depth is reported although the whole text holds 600 values.
  EXPECT_EQ(pj::parse(nested(513)).error().kind, pj::ReadErrorKind::too_deep);
  // Depth is checked as the reader gets there, before the count runs out.
  EXPECT_EQ(pj::parse(nested(600), {.max_values = 550}).error().kind, pj::ReadErrorKind::too_deep);
}

TEST(JsonReader, ASyntaxErrorBeforeTheBoundKeepsNlohmannsText) {
  // The stray `x` is the third byte, and reading stops there. The 600 levels behind it would be
  // refused for depth if the reader ever got to them, so a syntax error proves that it did not
  // look ahead.
  const std::string text = "[[x" + nested(600);
  auto got = pj::parse(text);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("[json.exception.parse_error.101] parse error at line 1, column 3"))
      << got.error().message;
  EXPECT_EQ(got.error().byte, 3u);
  EXPECT_EQ(strict_json::parse(text).error(), got.error().message);
  // The text is four bytes long and ends where a value is due, so the reported position has to lie
  // beyond 4.
  auto cut = pj::parse("[[1,");
  ASSERT_FALSE(cut);
  EXPECT_GT(cut.error().byte, 4u) << "an early end is reported past the text";
}

TEST(JsonReader, TheCallersCallbackStillRunsAndItsExceptionsPassThrough) {
  int keys = 0;
  const nlohmann::json::parser_callback_t count = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The comparison adds 1 for a key event and 0 for others; `a`, `b` and `c` make 3, nested keys
    // included.
    keys += event == nlohmann::json::parse_event_t::key;
    return true;
  };
  auto got = pj::parse(R"({"a":{"b":1},"c":2})", count);
  ASSERT_TRUE(got);
  EXPECT_EQ(keys, 3);
  // A type unrelated to the reader's own exceptions and nlohmann's, so none of the reader's
  // handlers catches it and turns it into a ReadError.
  struct Stop {};
  const nlohmann::json::parser_callback_t stop = [](int, nlohmann::json::parse_event_t, nlohmann::json&) -> bool {
    throw Stop{};
  };
  EXPECT_THROW((void)pj::parse("[1]", stop), Stop);
}

// What a callback keeps or drops. Where nlohmann's own reader would leave a
// discarded placeholder behind (a dropped member's value, a dropped value of
// a repeated key), this one leaves the member out or keeps the earlier value.
TEST(JsonReader, ACallbackKeepsAndDiscardsValuesAndContainers) {
  using Event = nlohmann::json::parse_event_t;
  struct Case {
    const char* name;
    nlohmann::json::parser_callback_t callback;
    const char* expected;        // the value read from kText, dumped
    const char* expected_twice;  // the same from {"k":1,"k":2}
  };
  // `x` appears as a scalar member, as a member holding an object and inside an array element, so
  // one rule is tried in several positions. Expected texts list `x` last because nlohmann's
  // default object sorts its keys when dumped.
  const char* kText = R"({"a":1,"x":2,"b":[1,2,3,[]],"c":{"x":{"y":2},"z":[{"x":1},{"w":2},[]]}})";
  // End events carry the depth left after the container closes, so the top object ends at 0 and
  // the one under `c` at 1. That is why `depth > 0` spares the top object, which holds `x` too.
  // Dropping works from the inside out: `{"x":1}` leaves `z` first, then `c` goes as a whole. For
  // the repeated key, a refused 2 is never stored, so the earlier 1 stands.
  const Case kCases[] = {
      {"keep everything", [](int, Event, nlohmann::json&) { return true; },
       R"({"a":1,"b":[1,2,3,[]],"c":{"x":{"y":2},"z":[{"x":1},{"w":2},[]]},"x":2})", R"({"k":2})"},
      {"drop the values 2", [](int, Event e, nlohmann::json& v) { return !(e == Event::value && v == 2); },
       R"({"a":1,"b":[1,3,[]],"c":{"x":{},"z":[{"x":1},{},[]]}})", R"({"k":1})"},
      {"drop the member x", [](int, Event e, nlohmann::json& v) { return !(e == Event::key && v == "x"); },
       R"({"a":1,"b":[1,2,3,[]],"c":{"z":[{},{"w":2},[]]}})", R"({"k":2})"},
      {"drop the inner objects that hold x",
       [](int depth, Event e, nlohmann::json& v) { return !(e == Event::object_end && depth > 0 && v.contains("x")); },
       R"({"a":1,"b":[1,2,3,[]],"x":2})", R"({"k":2})"},
      {"drop empty arrays", [](int, Event e, nlohmann::json& v) { return !(e == Event::array_end && v.empty()); },
       R"({"a":1,"b":[1,2,3],"c":{"x":{"y":2},"z":[{"x":1},{"w":2}]},"x":2})", R"({"k":2})"},
      {"drop the objects at their start below the top",
       [](int depth, Event e, nlohmann::json&) { return !(e == Event::object_start && depth > 0); },
       R"({"a":1,"b":[1,2,3,[]],"x":2})", R"({"k":2})"},
      {"rewrite the top's objects at their end",
       [](int depth, Event e, nlohmann::json& v) {
         // At an end event `v` refers to the container already in the tree, so assigning to it
         // replaces the stored member.
         if (e == Event::object_end && depth == 1) v = nullptr;
         return true;
       },
       R"({"a":1,"b":[1,2,3,[]],"c":null,"x":2})", R"({"k":2})"},
      {"drop the top", [](int depth, Event e, nlohmann::json&) { return !(depth == 0 && e == Event::object_end); },
       "null", "null"},
  };
  for (const Case& c : kCases) {
    auto got = pj::parse(kText, c.callback);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->dump(), c.expected) << c.name;
    auto twice = pj::parse(R"({"k":1,"k":2})", c.callback);
    ASSERT_TRUE(twice) << c.name;
    EXPECT_EQ(twice->dump(), c.expected_twice) << c.name;
  }
}

// A container the callback dropped at its start still reports what is inside
// it, so a caller that tracks where it stands keeps count.
TEST(JsonReader, ACallbackSeesTheEventsInsideADroppedContainer) {
  using Event = nlohmann::json::parse_event_t;
  std::string keys;
  int opened = 0;
  int closed = 0;
  const nlohmann::json::parser_callback_t drop_inner = [&](int depth, Event e, nlohmann::json& v) {
    // For a key event the value handed over is the member's name as a JSON string.
    if (e == Event::key) keys += v.get<std::string>();
    opened += e == Event::object_start || e == Event::array_start;
    closed += e == Event::object_end || e == Event::array_end;
    // Refuses just the object under `a`, which starts at depth 1. The object under `b` is accepted
    // by the callback yet still isn't kept, because its parent has no place for it.
    return !(e == Event::object_start && depth == 1);
  };
  auto got = pj::parse(R"({"a":{"b":{"c":[1]},"d":2},"e":3})", drop_inner);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"e":3})");
  EXPECT_EQ(keys, "abcde");
  // The top object, those under `a` and `b`, and the array under `c`: four starts, matched by four
  // ends.
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(closed, 4);
}

// The depth a callback is told counts the containers around the event's
// value, as nlohmann's reader counts them.
TEST(JsonReader, ACallbackIsToldTheDepthOfEveryEvent) {
  std::string seen;
  const nlohmann::json::parser_callback_t record = [&](int depth, nlohmann::json::parse_event_t e, nlohmann::json&) {
    seen += fmt::format("{}:{} ", static_cast<int>(e), depth);
    return true;
  };
  const char* text = R"({"a":[1,{"b":2}],"c":3})";
  ASSERT_TRUE(pj::parse(text, record));
  // Both runs append to the same string, so the first record is copied out and the string cleared
  // before nlohmann's reader runs with the same callback.
  const std::string ours = seen;
  seen.clear();
  ASSERT_FALSE(nlohmann::json::parse(text, record).is_discarded());
  EXPECT_EQ(ours, seen);
}

// The strict reader keeps only each frame's current member; the unique paths
// and the duplicate text are as they were when it kept every frame's path.
TEST(StrictJson, UniquePathsAndTheDuplicateTextHoldAtEveryDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: readable
  };
  // Pairs of near-identical texts mark where a path stops matching. `*` stands for an array
  // element or an object's member, and a repeat counts within one object: two elements with one
  // `type` each are fine. Paths start at the top, so `payload` inside an array or `name` one level
  // further down is not covered. The message gives the key alone, not its path.
  const Case kCases[] = {
      {R"({"tool_input":1,"tool_input":2})", "duplicate field `tool_input`"},
      {R"({"payload":{"name":1,"name":2}})", "duplicate field `name`"},
      {R"({"payload":{"content":[{"type":1},{"type":2,"type":3}]}})", "duplicate field `type`"},
      {R"({"payload":{"content":[{"type":1},{"type":2}]}})", ""},
      {R"({"payload":{"content":{"a":{"type":1},"b":{"type":2,"type":3}}}})", "duplicate field `type`"},
      {R"({"payload":{"content":{"a":{"type":1},"b":{"type":2}}}})", ""},
      {R"({"other":{"name":1,"name":2}})", ""},
      {R"({"payload":{"x":{"name":1,"name":2}}})", ""},
      {R"([{"payload":{"name":1,"name":2}}])", ""},
      {R"({"payload.name":1,"payload.name":2})", "duplicate field `payload.name`"},
  };
  for (const Case& c : kCases) {
    auto got = strict_json::parse(c.text, {"tool_input", "payload.name", "payload.content.*.type"});
    EXPECT_EQ(got.has_value(), std::string_view(c.error).empty()) << c.text;
    if (!got) {
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

}  // namespace
