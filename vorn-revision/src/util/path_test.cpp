/*
 * Pins down the behaviour of repository-relative paths with tables of inputs and expected results,
 * from text functions and shared views up to matching against a root and operations on whole sets.
 * Tests of views and sets build their inputs with `from_str`, which accepts any text, so they
 * check the operation itself; the validating constructors have tables of their own. No test
 * creates files: roots such as "/r" are plain text to be compared and joined. The tests share no
 * state and can run in any order.
 */
#include "vorn-revision/src/util/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-revision/src/repository.h"

namespace {

using namespace vorn_revision::util::path;

std::vector<std::string> path_texts(const std::vector<RelativePath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.to_string());
  return out;
}

// Builds the list without normalising it, so "" becomes the root and the given order is kept.
std::vector<RelativePath> paths(std::initializer_list<const char*> list) {
  std::vector<RelativePath> out;
  for (const char* t : list) out.push_back(RelativePath::from_str(t));
  return out;
}

TEST(RelativePath, InitialPathsAreNormalisedOrRefused) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused
    // The text expected after "invalid path: "; read for refused rows only.
    const char* carried = "";
  };
  // Backslashes become "/" before the checks, and the error carries the normalised text: "a\..\b"
  // is reported as "a/../b" and "/.." as "..". Leading "./" pieces are dropped, but a "." further
  // inside stays, as in "a/./b".
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"/", ""},
      {"./", ""},
      {"//", ""},
      {"/a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a\\b", "a/b"},
      {"././a", "a"},
      {"a/./b", "a/./b"},
      {"..a/b", "..a/b"},
      {"a\\", "a"},
      {"\\a", "a"},
      {"C:x", nullptr, "C:x"},
      {"x:", nullptr, "x:"},
      {"a/../b", nullptr, "a/../b"},
      {"a\\..\\b", nullptr, "a/../b"},
      {"/..", nullptr, ".."},
  };
  for (const auto& c : cases) {
    auto r = RelativePath::new_from_initial_path(c.input);
    if (c.expected) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->as_str(), c.expected) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().to_string(), std::string("invalid path: ") + c.carried) << c.input;
    }
  }
}

TEST(RelativePath, FromStrKeepsAnyText) { EXPECT_EQ(RelativePath::from_str("/a//b/").as_str(), "/a//b/"); }

TEST(RelativePath, LowerCaseTwinUsesTheUnicodeMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  // The last sigma of "ΣΑΣ" becomes "ς" and the first "σ", so the mapping depends on context and
  // cannot be done one character at a time. "İ" grows from two bytes to three, which is why a view
  // needs separate offsets for its lower-case twin.
  const Case cases[] = {{"AB", "ab"}, {"ÄB", "äb"}, {"Docs/ÖL/ΣΑΣ", "docs/öl/σας"}, {"İ", "i̇"}};
  for (const auto& c : cases) EXPECT_EQ(RelativePath::from_str(c.text).as_lowercase_str(), c.lower) << c.text;
}

TEST(RelativePath, CoversAndOverlapsWorkOnWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool covers;
    bool overlaps;
  };
  // The root covers itself but not "a", although the two overlap. "a" does not cover "ab", because
  // a shared run of bytes counts only when it ends at a component boundary.
  const Case cases[] = {
      {"", "", true, true},      {"", "a", false, true},    {"a", "a", true, true},        {"a", "a/b", true, true},
      {"a", "ab", false, false}, {"a/b", "a", false, true}, {"a/b", "a/bc", false, false},
  };
  for (const auto& c : cases) {
    auto a = RelativePath::from_str(c.a), b = RelativePath::from_str(c.b);
    EXPECT_EQ(a.covers(b), c.covers) << c.a << " covers " << c.b;
    EXPECT_EQ(a.overlaps(b), c.overlaps) << c.a << " overlaps " << c.b;
  }
  EXPECT_TRUE(RelativePath::from_str("Docs").covers_ignore_case(RelativePath::from_str("docs/x")));
}

TEST(RelativePath, BelowParentAndPopShareTheStorage) {
  auto ab = RelativePath::from_str("a/b");
  EXPECT_EQ(ab.below(RelativePath()).value(), "a/b");
  EXPECT_EQ(ab.below(RelativePath::from_str("a")).value(), "b");
  // Equal paths give an empty text, not none; none means that the path lies outside the ancestor.
  EXPECT_EQ(RelativePath::from_str("a").below(RelativePath::from_str("a")).value(), "");
  EXPECT_FALSE(RelativePath::from_str("ab").below(RelativePath::from_str("a")));

  auto a = RelativePath::from_str("a");
  // For a single component `parent` gives none while `parent_path` gives the root, so the two are
  // not interchangeable.
  EXPECT_FALSE(a.parent());
  EXPECT_TRUE(a.parent_path().is_root());
  // The result is a view into the temporary's storage, which lives until the end of this
  // statement; kept in a variable, it would dangle.
  EXPECT_EQ(RelativePath::from_str("x/y/z").parent().value(), "x/y");

  auto abc = RelativePath::from_str("A/b/C");
  EXPECT_EQ(abc.pop_root(), "A");
  EXPECT_EQ(abc.as_str(), "b/C");
  EXPECT_EQ(abc.as_lowercase_str(), "b/c");
  abc.pop();
  EXPECT_EQ(abc.as_str(), "b");
  EXPECT_EQ(abc.pop_root(), "b");
  EXPECT_TRUE(abc.is_root());
  // Popping the root yields an empty name and no error, so a loop over components has to test
  // `is_root` to stop.
  EXPECT_EQ(abc.pop_root(), "");

  auto deep = RelativePath::from_str("Ä/B/c");
  auto [parent, name] = deep.split_lowercase();
  EXPECT_EQ(parent, "ä/b");
  EXPECT_EQ(name, "c");
  EXPECT_EQ(deep.name(), "c");
  EXPECT_EQ(RelativePath().name(), "");
}

TEST(RelativePath, BuildersAllocateOnceAndKeepTheTwinInStep) {
  auto base = RelativePath::from_str("Dir");
  EXPECT_EQ(base.join("Ä").as_lowercase_str(), "dir/ä");
  EXPECT_EQ(RelativePath().join("x").as_str(), "x");
  // An empty name adds neither text nor a separator, so the result is "Dir" and not "Dir/".
  EXPECT_EQ(base.join("").as_str(), "Dir");
  auto side = base.append_into_buf("~Mine");
  EXPECT_EQ(side.as_str(), "Dir~Mine");
  EXPECT_EQ(side.as_lowercase_str(), "dir~mine");

  RelativePathBuf buf;
  buf.push("a");
  buf.push("B");
  buf.push("");
  EXPECT_EQ(buf.as_str(), "a/B");
  buf.pop();
  EXPECT_EQ(buf.as_lowercase_str(), "a");
  // Consumes the builder: `buf` must not be read after this line. The earlier pop left "a", hence
  // "a/C".
  auto frozen = std::move(buf).push_and_freeze("C");
  EXPECT_EQ(frozen.as_lowercase_str(), "a/c");

  auto sole = RelativePath::from_str("x/Y");
  auto taken = std::move(sole).into_buf();
  EXPECT_EQ(taken.as_str(), "x/Y");
  EXPECT_EQ(taken.as_lowercase_str(), "x/y");
  auto shared = RelativePath::from_str("p/q");
  auto view = shared;
  // The copy now views just "p" of the stored "p/q", and `shared` still holds that storage. The
  // builder must therefore get its own "p" instead of taking the whole string over.
  view.pop();
  EXPECT_EQ(std::move(view).into_buf().as_str(), "p");
}

TEST(TextFunctions, NamesThatResolveElsewhereAreRefused) {
  for (const char* name : {"a.", "a ", "C:x", "x:", "a:$b", "a/b", "a\\b"})
    EXPECT_TRUE(resolves_elsewhere(name)) << name;
  // "ab:c" passes because its colon is neither the second character nor the last, and "$x" because
  // no colon comes before the "$".
  for (const char* name : {"a", "a.b", "ab:c", ".vornignore", "$x", ""}) EXPECT_FALSE(resolves_elsewhere(name)) << name;

  // "a/.wyv:s" passes the colon rules and is refused as a reserved name; the part from ":" on does
  // not hide it.
  for (const char* text : {"/a", "a/..", "a/b.", ".vorn/x", "x/.VORN", "VORN~1/y", "a/.wyv:s"})
    EXPECT_TRUE(leaves_its_root(text)) << text;
  for (const char* text : {"", "a//b", "a/b", ".vornignore", "vorn~/x"}) EXPECT_FALSE(leaves_its_root(text)) << text;
}

TEST(TextFunctions, ReservedNodeNames) {
  // Letter case, trailing dots or spaces and anything from ":" on are ignored. The "~" forms have
  // no leading dot and need digits after the "~", so ".vorn~1", "vorn~" and "vorn~x" stay ordinary
  // names.
  for (const char* name :
       {".vorn", ".VORN", ".Vorn.", ".vorn  ", ".vorn:stream", "VORN~1", "vorn~12.", "wyv~3:x", ".wyv"})
    EXPECT_TRUE(vorn_revision::repository::is_reserved_node_name(name)) << name;
  for (const char* name : {".vornignore", ".vorn~1", "vorn~", "vorn~x", "vorn1", "x.vorn", ".vörn"})
    EXPECT_FALSE(vorn_revision::repository::is_reserved_node_name(name)) << name;
}

TEST(TextFunctions, DepthOrderAndPrefixes) {
  EXPECT_EQ(path_depth(""), 1u);
  EXPECT_EQ(path_depth("a/b"), 2u);
  EXPECT_EQ(component_prefix_len("ab/c/def", 0), 0u);
  EXPECT_EQ(component_prefix_len("ab/c/def", 2), 4u);
  // A count beyond the three components gives the whole length, 8, and no failure.
  EXPECT_EQ(component_prefix_len("ab/c/def", 9), 8u);
  EXPECT_EQ(shared_component_depth("a/b/c", "a/b/d"), 2u);
  // The first components are "a" and "ab", so nothing is shared despite the equal first byte.
  EXPECT_EQ(shared_component_depth("a/b", "ab"), 0u);

  std::vector<std::string> order = {"a.b", "a-b", "a/c", "a", "a/b"};
  std::sort(order.begin(), order.end(),
            [](const std::string& x, const std::string& y) { return compare_subtree_order(x, y) < 0; });
  // "-" and "." are smaller bytes than "/", so a plain string sort would put "a-b" and "a.b"
  // between "a" and its child "a/b".
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a/c", "a-b", "a.b"}));
}

TEST(PathClean, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." at the top of an absolute path is dropped, while a relative path keeps the surplus one:
  // "a/../../b" becomes "../b". A trailing "/" survives, as in "a/b/", and "." does not become
  // empty.
  const Case cases[] = {
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"./a/./b/.", "a/b"},
      {"a/b/", "a/b/"},      {".", "."},      {"a\\\\b", "a/b"},     {"\\\\?\\C:\\x", "C:/x"},
      {"a/./././b", "a/b"},  {"x/y/..", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(RelativeToRoot, MatchesTheRootAndKeepsTheRestsCase) {
  auto inside = RelativePathBuf::relative_to_root("/Users/x/Repo", "/Users/x/Repo/Sub/File");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->as_str(), "Sub/File");
  EXPECT_EQ(inside->as_lowercase_str(), "sub/file");
  // "." means the given root here, whatever directory the test process runs in.
  EXPECT_TRUE(RelativePathBuf::relative_to_root("/Users/x/Repo", ".")->is_root());
  EXPECT_TRUE(RelativePathBuf::relative_to_root("/r", "/r/./")->is_root());
  EXPECT_EQ(RelativePathBuf::relative_to_root("/r/", "/r/a/../b")->as_str(), "b");

  auto outside = RelativePathBuf::relative_to_root("/Users/x/Repo", "/Users/x/Other/../Elsewhere/f");
  ASSERT_FALSE(outside);
  // The error carries the cleaned path, with "Other/.." already resolved.
  EXPECT_EQ(outside.error().to_string(), "invalid path: /Users/x/Elsewhere/f");
  EXPECT_FALSE(RelativePathBuf::relative_to_root("/a/b", "/a"));
  // "Repo" is a byte prefix of "Repository" but a different component, so the path is outside.
  EXPECT_FALSE(is_path_inside_repository("/Users/x/Repo", "/Users/x/Repository/f"));
}

// Two spellings of one folder are two folders on this system.
TEST(LetterCasePolicy, ARootSpelledInAnotherCaseIsRefusedNamingBoth) {
  auto r = RelativePathBuf::relative_to_root("/Users/x/Repo", "/users/X/repo/Sub/File");
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find("/users/X/repo/Sub/File"), std::string::npos) << text;
  EXPECT_NE(text.find("/Users/x/Repo"), std::string::npos) << text;
  EXPECT_FALSE(is_path_inside_repository("/Users/x/Repo", "/users/X/repo"));
}

TEST(LetterCasePolicy, DedupRefusesFoldersThatDifferOnlyByCase) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> out;  // empty with refused set: an error
    bool refused = false;
  };
  // In a refused row the first two inputs must be the clashing pair, since the checks below look
  // for exactly those in the message. "Foo/bar" and "foo/baz" clash although neither contains the
  // other, because their first components differ in case.
  const std::vector<Case> cases = {
      {{"a", "a/b"}, {"a"}},        {{"b/c", "a", "b"}, {"a", "b"}}, {{"a", "ab", "a-b"}, {"a", "a-b", "ab"}},
      {{"x", "", "y"}, {}},         {{"a", "A/b"}, {}, true},        {{"Foo/bar", "foo/baz"}, {}, true},
      {{"docs", "Docs"}, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<RelativePath> in;
    for (const char* t : c.in) in.push_back(RelativePath::from_str(t));
    auto r = RelativePath::dedup_to_supersets(std::move(in));
    if (c.refused) {
      ASSERT_FALSE(r) << c.in[0];
      const std::string text = r.error().to_string();
      EXPECT_NE(text.find(c.in[0]), std::string::npos) << text;
      EXPECT_NE(text.find(c.in[1]), std::string::npos) << text;
    } else {
      ASSERT_TRUE(r) << c.in[0];
      EXPECT_EQ(path_texts(*r), c.out);
    }
  }
}

TEST(UserPath, ReservedAndElsewhereComponentsAreRefused) {
  // "a:b" is refused because a colon as second character reads as a drive prefix.
  for (const char* user : {"/r/.vorn/x", "/r/a/.VORN", "/r/a./b", "/r/a /b", "/r/a:b"}) {
    auto r = RelativePath::new_from_user_path("/r", user);
    ASSERT_FALSE(r) << user;
    EXPECT_EQ(r.error().to_string().rfind("invalid path: ", 0), 0u);
  }
  EXPECT_EQ(RelativePath::new_from_user_path("/r", "/r/a/b")->as_str(), "a/b");
  EXPECT_EQ(repository_relative_path("/r", "/r/a/b")->as_str(), "a/b");
  EXPECT_FALSE(repository_relative_path("/r", "/r/.vorn"));
}

TEST(AbsolutePath, JoinsOntoTheRootUnlessTheTextLeavesIt) {
  EXPECT_EQ(RelativePath::from_str("a/b").to_absolute_path("/root").value(), "/root/a/b");
  auto bad = RelativePath::from_str("a/../x").to_absolute_path("/root");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid path: a/../x");
  std::optional<std::filesystem::path> slot;
  EXPECT_FALSE(RelativePath::from_str(".vorn").to_absolute_path_cached("/root", slot));
  // A refused path leaves the slot empty, so the next call still computes its own result.
  EXPECT_FALSE(slot);
  auto cached = RelativePath::from_str("f").to_absolute_path_cached("/root", slot);
  ASSERT_TRUE(cached);
  EXPECT_EQ(**cached, "/root/f");
  // A filled slot wins over both the path and the root passed in: "g" under "/other" still gives
  // "/root/f". Each pair of path and root therefore needs its own slot.
  EXPECT_EQ(*RelativePath::from_str("g").to_absolute_path_cached("/other", slot).value(), "/root/f");

  EXPECT_EQ(make_absolute_from("x/../y", "/base").value(), "/base/y");
  EXPECT_EQ(make_absolute_from("/abs/./z", "/base").value(), "/abs/z");
  EXPECT_EQ(make_absolute_from("rel", std::nullopt).value(), std::filesystem::current_path() / "rel");
}

TEST(PathSets, ExpandAncestorsYieldsTopDownOncePerRun) {
  auto collect = [](std::vector<RelativePath> in) {
    auto it = expand_path_ancestors(std::move(in));
    std::vector<std::string> out;
    while (auto p = it.next()) out.push_back(p->to_string());
    return out;
  };
  EXPECT_EQ(collect(paths({"b/c", "a"})), (std::vector<std::string>{"b", "b/c", "a"}));
  // Inputs are taken in descending byte order: "a/b/x", "a/b-z", "a/b". "a/b" appears twice,
  // because "a/b-z" came between its two turns, so callers must cope with repeats.
  EXPECT_EQ(collect(paths({"a/b/x", "a/b-z", "a/b"})), (std::vector<std::string>{"a", "a/b", "a/b/x", "a/b-z", "a/b"}));
  EXPECT_EQ(collect(paths({"", "x/y"})), (std::vector<std::string>{"x", "x/y"}));
  EXPECT_TRUE(collect({}).empty());
}

TEST(PathSets, DepthPathsSortShallowFirst) {
  // Depth is compared before text, so "b" with depth 1 precedes "a/c" with depth 2. The defaulted
  // comparison follows member order; swapping the two members of `DepthPath` would break this.
  std::vector<DepthPath> v = {DepthPath::make("a/b/c"), DepthPath::make("b"), DepthPath::make("a/c"),
                              DepthPath::make("a")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> order;
  for (auto& d : v) order.push_back(d.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a/c", "a/b/c"}));
}

}  // namespace
