/*
 * Checks how rule text turns into decisions about paths: parse_filter decodes and compiles the
 * text into a FilterInstance, and a Filter joins one instance for the ignore rules with one for
 * the view. Decisions are reached in two ways that must agree, standalone from a whole path, or
 * step by step with FilterStates handed from a directory to its children. The helper and index
 * tests cover how depth and pattern tell whether an inclusion can still apply deeper down. Later
 * tests cover the memo of directory states, rules added after parsing, a replaced view and the
 * events sent to the caller.
 */
#include "vorn-revision/src/filter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::filter {
namespace {

using util::path::RelativePath;

// The span borrows the characters, so they must outlive its use. A literal passed here ends at its
// first NUL, which is why the encoding tests build byte arrays instead.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A refused rule text fails the test but still yields an empty instance, so the caller goes on
// without reading a value that is not there.
FilterInstance parse(std::string_view rules) {
  auto r = parse_filter(bytes_of(rules), "rules");
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : FilterInstance();
}

// The decision a walk reaches by stepping from the root, checked against the
// standalone decision (which goes through the memo).
uint8_t walk_reason(const Filter& f, const std::string& path, bool is_dir, uint8_t mode) {
  FilterStates states;
  std::string prefix;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // On the last component slash is npos and substr returns the whole path. For "a/b/x.tmp" the
    // prefixes are "a", "a/b" and "a/b/x.tmp".
    prefix = path.substr(0, slash);
    const bool last = slash == std::string::npos;
    // Whatever comes before the last component must be a directory, so is_dir describes the end of
    // the path alone.
    auto [next, reason] = f.child_exclude_reason(states, RelativePath::from_str(prefix), last ? is_dir : true, mode);
    if (last) return reason;
    if (reason != ExcludeReason::NotExcluded) return reason;  // the walk stops at a settled directory
    // The states must be carried on: a directory can be reported as NotExcluded while its state is
    // excluded, and its children depend on that.
    states = next;
    start = slash + 1;
  }
}

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  uint8_t expected;  // reason with the ignore rules applied and want-subtree set
};

TEST(FilterRules, DecisionTable) {
  constexpr uint8_t X = ExcludeReason::Ignored, K = ExcludeReason::NotExcluded;
  // The last matching rule wins: "!keep\nkeep" excludes keep, "keep\n!keep" does not. An exclusion
  // also holds below its directory unless a later inclusion names a path there, so "!docs/keep.md"
  // brings docs/keep.md back under "docs/", but the floating "!keep.md" does not. With
  // want-subtree set, the directory docs itself then reads as not excluded, since something below
  // it may be included.
  const Case cases[] = {
      // Names at any depth, without regard to case.
      {"*.TMP", "a/b/x.tmp", false, X},
      {"*.TMP", "a/b/X.Tmp", false, X},
      {"*.tmp", "a/b/x.tmpl", false, K},
      // Anchored rules.
      {"/build", "build", true, X},
      {"/build", "src/build", true, K},
      {"/a/*.c", "a/x.c", false, X},
      {"/a/*.c", "b/a/x.c", false, K},
      {"docs/build", "docs/build", false, X},
      {"docs/build", "x/docs/build", false, K},
      // Directory-only rules.
      {"build/", "build", true, X},
      {"build/", "src/build", true, X},
      {"build/", "build", false, K},
      {"build/", "src/build/out.o", false, X},
      // Re-inclusion below an excluded directory.
      {"docs/\n!docs/keep.md", "docs/keep.md", false, K},
      {"docs/\n!docs/keep.md", "docs", true, K},
      {"docs/\n!docs/keep.md", "docs/other.md", false, X},
      {"docs/\n!keep.md", "docs/keep.md", false, X},
      {"*.md\n!keep.md", "x/keep.md", false, K},
      {"*.md\n!keep.md", "x/other.md", false, X},
      {"!keep\nkeep", "keep", false, X},
      {"keep\n!keep", "keep", false, K},
      {"/out/\n!/out/lib", "out/lib/a/b.so", false, K},
      {"/out/\n!/out/lib", "out/bin/x", false, X},
      {"/out/\n!/out/lib", "out/bin", true, X},
      // Escapes, comments and blank lines.
      {"\\!x", "!x", false, X},
      {"#x", "#x", false, K},
      {"   \n\t\n#c\n  a.txt  ", "a.txt", false, X},
      {"a.txt\r\nb.txt\r\n", "b.txt", false, X},
      // Literal patterns keep their braces; globs expand them.
      {"file.{png,jpg}", "file.{png,jpg}", false, X},
      {"file.{png,jpg}", "file.png", false, K},
      {"*.{png,jpg}", "a.png", false, X},
      {"*.{png,jpg}", "a.jpg", false, X},
      {"*.{png,jpg}", "a.gif", false, K},
      {"a/{b,c/d}/e", "a/c/d/e", false, K},
      {"a/{b,c/d}/e", "a/{b,c/d}/e", false, X},
      {"a/{b,c/d}/*.e", "a/c/d/x.e", false, X},
      {"a/{b,{c,d}}/?", "a/d/e", false, X},
      {"a/{b,{c,d}}/?", "a/f/e", false, K},
      // "**" as whole components.
      {"a/**/b", "a/b", false, X},
      {"a/**/b", "a/x/y/b", false, X},
      {"a/**/b", "x/a/b", false, K},
      {"a/**", "a", true, K},
      {"a/**", "a/x/y", false, X},
      {"**/cache", "deep/down/cache", true, X},
      {"**/a/b", "x/a/b", false, X},
      {"**/a/b", "a/b", false, X},
      {"a**b", "axyb", false, X},
      {"a***", "abc", false, X},
      // Classes, "?" and escapes.
      {"[ab].txt", "b.txt", false, X},
      {"[!ab].txt", "b.txt", false, K},
      {"[a-c]?.log", "cz.log", false, X},
      {"x?y", "x/y", false, K},
      {"\\*.txt", "*.txt", false, X},
      {"\\*.txt", "a.txt", false, K},
      // Paths keep their own case; rules are lower-cased.
      {"Docs/", "DOCS", true, X},
      {"ÄRGER.txt", "ärger.TXT", false, X},
  };
  for (const auto& c : cases) {
    // A new Filter for each row keeps memo entries of one rule set from answering for another.
    Filter f(parse(c.rules), FilterInstance());
    auto path = RelativePath::from_str(c.path);
    EXPECT_EQ(f.exclude_reason(path, c.is_dir, FilterMode::Ignore, true), c.expected)
        << "rules [" << c.rules << "] path " << c.path;
    EXPECT_EQ(walk_reason(f, c.path, c.is_dir, FilterMode::Ignore), c.expected)
        << "walk: rules [" << c.rules << "] path " << c.path;
  }
}

TEST(FilterRules, AnExcludedDirectoryThatMayHoldInclusionsIsWalked) {
  Filter f(parse("docs/\n!docs/keep.md"), FilterInstance());
  auto docs = RelativePath::from_str("docs");
  EXPECT_FALSE(f.excludes_tree(docs, true, FilterMode::Ignore));
  // The reason and the states answer different questions: the reason says whether to skip docs,
  // the states say what its children inherit. That is how docs is entered while docs/other.md in
  // it stays ignored.
  auto [states, reason] = f.child_exclude_reason(FilterStates{}, docs, true, FilterMode::Ignore);
  EXPECT_EQ(reason, ExcludeReason::NotExcluded);
  EXPECT_TRUE(states.ignore_excluded) << "the walk continues with the excluded state";
  EXPECT_TRUE(f.descends(states, "docs", FilterMode::Ignore));
  EXPECT_TRUE(f.ignore.reincludes());
  EXPECT_FALSE(parse("docs/\n!keep.md").reincludes()) << "a floating inclusion never re-includes a subtree";
}

TEST(FilterParse, RefusedRulesAndEncodings) {
  auto star = parse_filter(bytes_of("x\n!**/a/b\n"), "rules");
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().to_string(),
            "filter inclusions cannot start with a ** component as that will force traversal of the entire revision "
            "tree");
  EXPECT_TRUE(parse_filter(bytes_of("x\n!**/keep\n"), "rules"));

  // The first two bytes alone are also the UTF-16 little-endian mark; the two zero bytes after
  // them make it the UTF-32 one, so the longer mark has to be told apart from the shorter.
  const uint8_t utf32[] = {0xFF, 0xFE, 0, 0, 'a', 0, 0, 0};
  auto refused = parse_filter(utf32, "/repo/.vornignore");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid arguments: /repo/.vornignore: UTF-32 is not a supported encoding");

  // Without a mark, three zero bytes after each character must lead to the same refusal, not to
  // the NUL error tested further down.
  const uint8_t utf32_unmarked[] = {'a', 0, 0, 0, 'b', 0, 0, 0, '\n', 0, 0, 0};
  EXPECT_EQ(parse_filter(utf32_unmarked, "f").error().to_string(),
            "invalid arguments: f: UTF-32 is not a supported encoding");

  // 0xC3 opens a two-byte sequence, but the newline cannot continue it, so the error counts one
  // bad byte, at index 1.
  const uint8_t bad_utf8[] = {'a', 0xC3, '\n'};
  EXPECT_EQ(parse_filter(bad_utf8, "f").error().to_string(),
            "invalid arguments: f: not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");

  // A single zero among nine bytes is not taken for a wide encoding. The error gives its offset in
  // the decoded text, 2 here, after "a" and the newline.
  const uint8_t nul[] = {'a', '\n', 0, 'b', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(parse_filter(nul, "f").error().to_string(),
            "invalid arguments: f: NUL at byte 2 of the decoded text: no rule can hold one, and UTF-16 or UTF-32 "
            "needs a byte-order mark to be decoded as such");
}

TEST(FilterParse, Utf16WithoutAMarkIsDetected) {
  for (bool big_endian : {false, true}) {
    std::string rules = "*.log\n/out/\n";
    std::vector<uint8_t> encoded;
    for (char c : rules) {
      // The zero half of each two-byte unit goes before the character in big-endian order and
      // after it in little-endian order. The rules are plain ASCII, so the high byte is zero
      // throughout.
      if (big_endian) encoded.push_back(0);
      encoded.push_back(static_cast<uint8_t>(c));
      if (!big_endian) encoded.push_back(0);
    }
    auto instance = parse_filter(encoded, "f");
    ASSERT_TRUE(instance) << big_endian;
    // Stops the test on a wrong count, because the next lines index into the list.
    ASSERT_EQ(instance->lines().size(), 2u);
    EXPECT_EQ(instance->lines()[0].pattern, "*.log");
    EXPECT_TRUE(instance->lines()[1].dir_only);
  }
  // The mark selects the decoding and must not end up in the pattern, which is "x" alone.
  const uint8_t marked[] = {0xFE, 0xFF, 0, 'x'};
  EXPECT_EQ(parse_filter(marked, "f")->lines()[0].pattern, "x");
}

TEST(FilterParse, OnlyInclusionsWarnOnce) {
  // Has to exist before the parse, or the warning would be logged with nothing to capture it.
  vorn_base::testing::LogCapture log;
  // Two inclusions give one record: the warning is about the rule text as a whole, not about each
  // rule.
  EXPECT_TRUE(parse_filter(bytes_of("!a\n!b\n"), "f"));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vorn_revision::filter");
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to exclude "
            "all?");
  EXPECT_TRUE(parse_filter(bytes_of("a\n!b\n"), "f"));
  // The capture keeps earlier records, so a count still at one means the second parse, which has
  // an exclusion, added none.
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(FilterParse, CompileNormalisesOneRule) {
  struct C {
    const char* rule;
    const char* pattern;
    bool floating;
    bool dir_only;
  };
  const C cases[] = {
      {"*.tmp", "*.tmp", true, false},
      {"/Build/", "build", false, true},
      {"docs/build", "docs/build", false, false},
      {"**/cache", "cache", true, false},
      {"**/**", "**", false, false},
      {"**/a/b", "**/a/b", false, false},
      {"***", "**", false, false},
      {"a/****/b", "a/**/b", false, false},
      {"**", "**", false, false},
      {"**\\/x", "*/**/x", false, false},
  };
  for (const auto& c : cases) {
    auto [pattern, floating, dir_only] = FilterInstance::compile(c.rule);
    EXPECT_EQ(pattern, c.pattern) << c.rule;
    EXPECT_EQ(floating, c.floating) << c.rule;
    EXPECT_EQ(dir_only, c.dir_only) << c.rule;
  }
}

TEST(FilterHelpers, DepthRangesAndComponentKinds) {
  // A floating name may sit at any depth, so it has a lower bound of 1 and no upper limit.
  EXPECT_EQ(depth_range("x", true, false), (std::pair<uint32_t, uint32_t>{1, kNoLimit}));
  EXPECT_EQ(depth_range("a/b", false, false), (std::pair<uint32_t, uint32_t>{2, 2}));
  EXPECT_EQ(depth_range("a/**/b", false, false), (std::pair<uint32_t, uint32_t>{2, kNoLimit}));
  EXPECT_EQ(depth_range("a/**", false, false), (std::pair<uint32_t, uint32_t>{2, kNoLimit}));
  // A slash inside a class or a brace group does not reliably separate components, so the lower
  // bound falls back to 1. When no alternative holds a slash, as in "{a,c}/d", the count of 2
  // stands.
  EXPECT_EQ(depth_range("a[/]b/c", false, false).first, 1u);
  EXPECT_EQ(depth_range("{a/b,c}/d", false, true).first, 1u);
  EXPECT_EQ(depth_range("{a,c}/d", false, true).first, 2u);
  // The results rank how far a component can be handled by itself: 0 is plain text, 1 a pattern
  // within one component, 2 something that may not be confined to one or cannot be judged so, such
  // as "**", braces, a class with a slash or a backslash with nothing after it.
  EXPECT_EQ(component_kind("abc", false), 0);
  EXPECT_EQ(component_kind("*.c", false), 1);
  EXPECT_EQ(component_kind("**", false), 2);
  EXPECT_EQ(component_kind("{a,b}", false), 2);
  EXPECT_EQ(component_kind("[/]", true), 2);
  EXPECT_EQ(component_kind("a\\", false), 2);
  EXPECT_EQ(component_kind("a\\\\", false), 1);
  EXPECT_EQ(escaped_subtree("a{b}*"), "a\\{b\\}\\*/**");
  // Both positions are inclusive. The brace at 2 is inside a class and does not count; the group
  // opens at 4, and the nested one from 7 to 9 is passed over before the closing brace at 10.
  EXPECT_EQ(first_brace_group("x[{]{a,{b}}y"), (std::pair<size_t, size_t>{4, 10}));
  EXPECT_FALSE(first_brace_group("x{a"));
  // An empty path counts as one component, not zero.
  EXPECT_EQ(component_count(""), 1u);
  auto prefixes = path_prefixes("a/b/c");
  ASSERT_EQ(prefixes.size(), 3u);
  // Each entry holds the prefix, its last component and its depth. The views point into the text
  // passed in, so that text must outlive them.
  EXPECT_EQ(prefixes[1], std::make_tuple(std::string_view("a/b"), std::string_view("b"), 2u));
}

TEST(FilterIndex, BelowTellsWhetherAnInclusionCanStillApply) {
  RuleIndex index;
  index.insert("out/lib/*.so", false, 1, 3);
  EXPECT_TRUE(index.below("out", 0, 1));
  EXPECT_TRUE(index.below("out/lib", 0, 2));
  EXPECT_FALSE(index.below("out/bin", 0, 2));
  EXPECT_FALSE(index.below("out/lib", 2, 2)) << "the rule is before the line";
  EXPECT_FALSE(index.below("out/lib", 0, 3)) << "nothing deeper than three components";
  index.insert("src/**/*.h", false, 5, kNoLimit);
  // With "**" in the rule and no depth limit, each further directory below src may still lead to a
  // match.
  EXPECT_TRUE(index.below("src/a/b/c", 0, 4));
  index.insert_form("*/gen", 7, 2);
  EXPECT_TRUE(index.below("any", 7, 1));
  EXPECT_FALSE(index.below("any/gen", 7, 2));
}

TEST(FilterIndex, BraceExpansionStopsAfterSixtyThreeForms) {
  RuleIndex small;
  small.insert("{a,b}/x", true, 0, 2);
  // The two forms "a/x" and "b/x" begin with different plain names, hence two literal entries at
  // the root.
  EXPECT_EQ(small.root.literal_count, 2u);

  std::string many = "{";
  // Builds 80 alternatives, d0 to d79, more than the expansion allows. The std::string in the
  // middle makes the "+" join text instead of adding two pointers.
  for (int i = 0; i < 80; ++i) many += (i ? "," : "") + std::string("d") + std::to_string(i);
  many += "}/*.x";
  RuleIndex big;
  big.insert(many, true, 0, 2);
  EXPECT_EQ(big.root.literal_count, 0u);
  EXPECT_TRUE(big.root.complex_end > 0) << "the whole pattern is indexed once, unexpanded";
  // d79 lies beyond the first 63 alternatives, so this would fail if the index kept just the forms
  // up to the cap and dropped the rest.
  EXPECT_TRUE(big.below("d79", 0, 1));

  Filter f(parse(many + "\n!" + "{q1,q2}/keep"), FilterInstance());
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("d79/a.x"), false, FilterMode::Ignore, true),
            ExcludeReason::Ignored)
      << "matching still uses the glob with its braces";
  // d80 is one past the last alternative, so the rule must not reach it.
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("d80/a.x"), false, FilterMode::Ignore, true),
            ExcludeReason::NotExcluded);
}

TEST(FilterModes, TrackedPathsAndTheView) {
  // The view first excludes every name at the root and then takes src back, so src and what lies
  // below it are in the view and docs is not.
  Filter f(parse("*.log\n/out/"), parse("/*\n!/src"));
  auto log = RelativePath::from_str("src/run.log");
  EXPECT_EQ(f.exclude_reason(log, false, FilterMode::Ignore | FilterMode::View, true), ExcludeReason::Ignored);
  // The Tracked bit lifts the exclusion by the ignore rules: the same path gave Ignored a line
  // earlier.
  EXPECT_EQ(f.exclude_reason(log, false, FilterMode::Ignore | FilterMode::View | FilterMode::Tracked, true),
            ExcludeReason::NotExcluded);
  auto docs = RelativePath::from_str("docs/a.txt");
  EXPECT_EQ(f.exclude_reason(docs, false, FilterMode::Ignore | FilterMode::View, true), ExcludeReason::View);
  EXPECT_TRUE(f.excludes(docs, false));
  EXPECT_FALSE(f.excludes(log, false)) << "excludes looks at the view alone";
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("docs"), true, FilterMode::View, true), ExcludeReason::View);
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("src/x.c"), false, FilterMode::View, true),
            ExcludeReason::NotExcluded);

  // A tracked directory excluded only by the ignore rules is walked, and its
  // children still see the ignore state.
  auto out = RelativePath::from_str("out");
  const uint8_t tracked = FilterMode::Ignore | FilterMode::Tracked;
  auto [states, reason] = f.child_exclude_reason(FilterStates{}, out, true, tracked);
  EXPECT_EQ(reason, ExcludeReason::NotExcluded);
  EXPECT_TRUE(states.ignore_excluded);
  auto [child_states, child_reason] = f.child_exclude_reason(states, RelativePath::from_str("out/a"), false, tracked);
  EXPECT_EQ(child_reason, ExcludeReason::NotExcluded);
  EXPECT_TRUE(child_states.ignore_excluded);
  // The same inherited states without the Tracked bit give Ignored: the bit suppresses the reason,
  // while the excluded state is still passed down.
  EXPECT_EQ(f.child_exclude_reason(states, RelativePath::from_str("out/a"), false, FilterMode::Ignore).second,
            ExcludeReason::Ignored);
  EXPECT_TRUE(f.descends(states, "out", tracked));
  EXPECT_FALSE(f.descends(states, "out", FilterMode::Ignore));

  EXPECT_TRUE(f.excludes_any_kind(states, RelativePath::from_str("out/x"), FilterMode::Ignore));

  // When forced, the inherited state of out is discarded as well: the returned states are blank,
  // so nothing below inherits the exclusion.
  auto forced =
      f.child_excludes_tree_unless_forced(true, states, RelativePath::from_str("out/a"), false, FilterMode::Ignore);
  EXPECT_EQ(forced.first, FilterStates{});
  EXPECT_FALSE(forced.second);
}

TEST(FilterMemo, EmptyFiltersSkipItAndNewLinesEmptyIt) {
  Filter empty;
  EXPECT_EQ(empty.exclude_reason(RelativePath::from_str("a/b/c"), false, FilterMode::Ignore | FilterMode::View, true),
            ExcludeReason::NotExcluded);
  EXPECT_EQ(empty.memo().size(), 0u);
  EXPECT_EQ(empty.exclusion_states(RelativePath::from_str("a/b")), FilterStates{});

  Filter f(parse("x/"), FilterInstance());
  // Both files lie in a/b, and one entry serves them: the memo holds the state of the parent
  // directory, not of the files asked about.
  f.exclude_reason(RelativePath::from_str("a/b/c"), false, FilterMode::Ignore, true);
  f.exclude_reason(RelativePath::from_str("a/b/d"), false, FilterMode::Ignore, true);
  EXPECT_EQ(f.memo().size(), 1u);
  // The parent of x is the root, which no rule excludes. For x/y the parent is x, which "x/" does
  // exclude.
  EXPECT_FALSE(f.parent_exclusion_states(RelativePath::from_str("x")).ignore_excluded);
  EXPECT_TRUE(f.parent_exclusion_states(RelativePath::from_str("x/y")).ignore_excluded);
  EXPECT_TRUE(f.exclusion_states(RelativePath::from_str("x/y")).ignore_excluded);

  // The memo already holds a/b as not excluded. Adding a line must empty it, since any stored
  // state may be wrong under the new rules.
  ASSERT_TRUE(f.ignore.add_exclusion("a/b/"));
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("a/b/c"), false, FilterMode::Ignore, true), ExcludeReason::Ignored)
      << "a stale memo would still say a/b is included";
  // One entry again: the old ones are gone and the last decision stored a/b anew.
  EXPECT_EQ(f.memo().size(), 1u);
}

TEST(FilterInstance, PathInclusionsReincludeAPathAndItsSubtree) {
  Filter f(parse("*"), FilterInstance());
  // The path is literal text, so its brackets must be escaped in the rule; otherwise "[1]" would
  // be a class and match dir1. It is lower-cased like other rules.
  f.ignore.add_path_inclusion(RelativePath::from_str("Deep/Dir[1]"));
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("deep/dir[1]/a/b"), false, FilterMode::Ignore, true),
            ExcludeReason::NotExcluded)
      << "the inclusions come after '*', so they win below the excluded 'deep'";
  EXPECT_EQ(f.exclude_reason(RelativePath::from_str("deep/other"), false, FilterMode::Ignore, true),
            ExcludeReason::Ignored);
  Filter g;
  ASSERT_TRUE(g.ignore.add_exclusion("/deep/dir[1]/x"));
  g.ignore.add_path_inclusion(RelativePath::from_str("Deep/Dir[1]"));
  EXPECT_EQ(g.exclude_reason(RelativePath::from_str("deep/dir[1]/x"), false, FilterMode::Ignore, true),
            ExcludeReason::NotExcluded);
  // deep itself matches no inclusion, but one applies further down, so it has to be entered.
  EXPECT_TRUE(g.ignore.inclusions().below("deep", 0, 1));
  EXPECT_EQ(g.ignore.lines()[2].pattern, "deep/dir\\[1\\]/**");
  EXPECT_EQ(g.ignore.lines()[2].min_depth, 3u);
}

TEST(FilterInstance, LargeRuleFilesGiveTheSameDecisions) {
  const std::string core =
      "*.o\n/build/\n!/build/keep/**\nsrc/gen/\n!src/gen/*.h\ndocs/**/*.tmp\n*.{png,jpg}\n!logo.png\nvendor/\n"
      "!vendor/lib/\n";
  std::string padded = core;
  // The padding uses names the core rules never mention, so the decisions for the paths below must
  // not change. The second part cycles through seven names, which gives zz12/q5, as 12 % 7 is 5.
  for (int i = 0; i < 1200; ++i) padded += "zz" + std::to_string(i) + "/q" + std::to_string(i % 7) + "\n";
  // Comes after the padding, so its high line number must still beat "*.o" and "src/gen/" near the
  // top.
  padded += "!src/gen/x.o\n";
  std::string small = core + "!src/gen/x.o\n";
  Filter a(parse(small), FilterInstance());
  Filter b(parse(padded), FilterInstance());
  ASSERT_GE(b.ignore.lines().size(), 1000u);
  // zz12/q4/inner.txt is chosen to miss the padding rule zz12/q5, which exists in one filter alone
  // and would make the two differ.
  const char* paths[] = {"a.o",        "src/gen/x.o",       "src/gen/y.h",  "src/gen/y.c", "build/keep/a/b.o",
                         "build/x",    "docs/a/b/c.tmp",    "img/logo.png", "img/a.png",   "vendor/lib/x.c",
                         "vendor/x.c", "zz12/q4/inner.txt", "build",        "src/gen"};
  for (const char* p : paths) {
    for (bool is_dir : {false, true}) {
      auto path = RelativePath::from_str(p);
      EXPECT_EQ(a.exclude_reason(path, is_dir, FilterMode::Ignore, true) == ExcludeReason::NotExcluded,
                b.exclude_reason(path, is_dir, FilterMode::Ignore, true) == ExcludeReason::NotExcluded)
          << p << (is_dir ? "/" : "");
    }
  }
  EXPECT_EQ(b.exclude_reason(RelativePath::from_str("zz12/q5"), false, FilterMode::Ignore, true),
            ExcludeReason::Ignored);
}

TEST(FilterInstance, WithViewKeepsTheIgnoreRulesAndDropsTheMemo) {
  auto f = std::make_shared<Filter>(parse("*.o"), parse("/*\n!/a"));
  // Leaves a memo entry made under the first view, which excludes b. Carried over by with_view, it
  // could answer wrongly for b/c, which the new view includes.
  f->exclude_reason(RelativePath::from_str("b/c.o"), false, FilterMode::Ignore, true);
  auto g = f->with_view(parse("/*\n!/b"));
  EXPECT_EQ(g->memo().size(), 0u);
  EXPECT_EQ(g->exclude_reason(RelativePath::from_str("b/c.o"), false, FilterMode::Ignore, true),
            ExcludeReason::Ignored);
  EXPECT_FALSE(g->excludes(RelativePath::from_str("b/c"), false));
  EXPECT_TRUE(g->excludes(RelativePath::from_str("a/c"), false));
}

TEST(FilterLoad, AMissingFileExcludesNothing) {
  test_support::TempDir dir;
  auto missing = vorn_base::testing::run_async(load_filter(dir / "none"));
  ASSERT_TRUE(missing);
  // No rule file is a normal case: the result is an empty filter, not an error.
  EXPECT_TRUE(missing->empty());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is loaded.
  std::ofstream(dir / ".vornignore") << "*.tmp\n";
  auto loaded = vorn_base::testing::run_async(load_filter(dir / ".vornignore"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lines().size(), 1u);
}

TEST(FilterEmit, ExcludedPathsAreReportedToTheCaller) {
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::string>> seen;
  // The handler holds mu and seen by reference, so both are declared before the context. It skips
  // other events, such as the completion sent at the end of the body.
  auto context = runtime::ExecutionContext::new_client({}, relay::EventDispatcher::make([&](const event::VornEvent& e) {
                                                         if (auto p = e.get_if<event::VornEventIndex::PathExcluded>()) {
                                                           std::lock_guard lock(mu);
                                                           seen.emplace_back(p->f0, p->f1.to_string());
                                                         }
                                                       }));
  auto filter = std::make_shared<Filter>(parse("*.TMP"), parse("/*\n!/Src"));
  // The filter is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay behind in the lambda object.
  auto body = [](std::shared_ptr<Filter> f) -> boost::asio::awaitable<int> {
    const uint8_t both = FilterMode::Ignore | FilterMode::View;
    EXPECT_TRUE(f->emit_excludes(RelativePath::from_str("Src/A.tmp"), false, both));
    EXPECT_FALSE(f->emit_excludes(RelativePath::from_str("Src/A.c"), false, both));
    EXPECT_TRUE(f->child_emit_excludes(FilterStates{}, RelativePath::from_str("Docs"), true, both).second);
    co_await runtime::execution_context()->dispatcher.complete(event::VornErrorDetail::success());
    co_return 0;
  };
  // Calling body only creates the coroutine; it starts when awaited inside the scope, which is
  // where execution_context() can find the context.
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       body(filter));
  ASSERT_TRUE(vorn_base::runtime::core_runtime().block_on(std::move(scoped)));
  std::lock_guard lock(mu);
  // The number is 0 for the path the ignore rules exclude and 1 for the one outside the view.
  // Paths keep their own case although the rules are lower-cased, and the included Src/A.c leaves
  // no entry.
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, std::string>>{{0, "Src/A.tmp"}, {1, "Docs"}}));
}

}  // namespace
}  // namespace vorn_revision::filter
