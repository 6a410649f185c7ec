#include "src/core/checkpoints/vorn/side_files.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

const std::string kTryA(64, 'a');
const std::string kTryB = std::string(63, 'b') + "1";
const std::string kBase = std::string(64, 'c');

// What the program writes, whole.
std::string whole_record() {
  Variations v;
  v.checkpoints[kTryA] = {
      .set_id = "set-1", .set_label = "Chairs", .name = "oak", .base_id = kBase, .role = "variation"};
  v.checkpoints[kTryB] = {
      .set_id = "set-1", .set_label = "Chairs", .name = "pine", .base_id = kTryB, .role = "variation"};
  v.sets["set-1"] = {};
  return v.to_json().dump(2);
}

TEST(DamagedVariationsRecord, EachTryKeepsWhatIsLeftOfItsRecord) {
  const std::string whole = whole_record();
  struct Case {
    const char* name;
    std::string text;
    std::size_t tries;
    std::string a_set, a_base, b_set;
  };
  const std::string cut_in_b = whole.substr(0, whole.find(kTryB) + 64 + 20);
  const Case cases[] = {
      {"whole", whole, 2, "set-1", kBase, "set-1"},
      {"cut inside the second try", cut_in_b, 2, "set-1", kBase, ""},
      {"cut inside the first key", whole.substr(0, whole.find(kTryA) + 10), 0, "", "", ""},
      {"nothing", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto named = tries_named_in(c.text);
    ASSERT_EQ(named.size(), c.tries);
    if (c.tries == 0) continue;
    EXPECT_EQ(named.at(kTryA).set_id, c.a_set);
    EXPECT_EQ(named.at(kTryA).set_label, "Chairs");
    EXPECT_EQ(named.at(kTryA).base_id, c.a_base);
    EXPECT_EQ(named.at(kTryA).role, "variation");
    EXPECT_EQ(named.at(kTryB).set_id, c.b_set);
  }
}

TEST(DamagedVariationsRecord, OnlyWhatReadsAsATryKeyOrAPlainValueCounts) {
  const std::string upper(64, 'A');
  const std::string text = fmt::format(
      R"({{"checkpoints": {{"{}": {{}}, "{}" : {{"setId": "a\"b", "setId" :	"second", "baseId": "short",)"
      R"( "baseId": "{}"}}, "{}": 3}}, "sets": {{"{}": {{}}}}}})",
      upper, kTryA, kBase, kTryB, std::string(64, 'd'));
  const auto named = tries_named_in(text);
  // Upper-case hex, a key whose value is no object and a key past "sets" are no tries.
  ASSERT_EQ(named.size(), 1u);
  // A value with an escape is passed over for the next plain one; a base
  // that is no id is passed over too.
  EXPECT_EQ(named.at(kTryA).set_id, "second");
  EXPECT_EQ(named.at(kTryA).base_id, kBase);
}

// A damaged record of megabytes: a value that never closes and one that runs
// the whole length are read in one pass.
TEST(DamagedVariationsRecord, AValueOfMegabytesIsReadWithoutRecursion) {
  const std::string long_value(4 << 20, 'x');
  const std::string open = fmt::format(R"({{"checkpoints": {{"{}": {{"setId": "{})", kTryA, long_value);
  auto named = tries_named_in(open);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.at(kTryA).set_id, "");
  named = tries_named_in(open + "\", \"setLabel\": \"L\"");
  EXPECT_EQ(named.at(kTryA).set_id, long_value);
  EXPECT_EQ(named.at(kTryA).set_label, "L");
  std::string many_keys;
  for (int i = 0; i < 50'000; ++i) many_keys += fmt::format("\"{:064x}\":{{\"setId\":\"s{}\"}},", i, i);
  named = tries_named_in("{\"checkpoints\":{" + many_keys);
  ASSERT_EQ(named.size(), 50'000u);
  EXPECT_EQ(named.at(fmt::format("{:064x}", 49'999)).set_id, "s49999");
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
