/*
 * Feeds pattern and text pairs through Glob::compile and matches and compares the answer with the
 * expected one, then does the same for two texts holding a byte that is not valid UTF-8.
 */
#include "vorn-revision/src/filter/glob.h"

#include <gtest/gtest.h>

namespace vorn_revision::filter::glob {
namespace {

TEST(FilterGlob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*.c", "a.c", true},
      {"*.c", "d/a.c", false},
      {"?", "é", true},
      {"?", "/", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"a/**", "a", false},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/c/d/b", true},
      {"a**", "ab/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]x", "]x", true},
      {"[a\\]]", "]", true},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{,x}y", "y", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a[b", "a[b", true},
      {"a{b", "a{b", true},
      {"a,b", "a,b", true},
      {"a.b", "aXb", false},
      {"(x)+", "(x)+", true},
      {"ä*", "äbc", true},
      {"x\\", "x\\", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"a/**/b/c", "a/b/c", true},
      {"pre*{x,y}.log", "pre-y.log", true},
      {"pre*{x,y}.log", "pr-y.log", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text << " as " << to_regex(c.pattern);
  }
  // The \xff byte reads as one character that "*" can take, so it is the slash after it that makes
  // this match fail.
  EXPECT_FALSE(Glob::compile("*")->matches(std::string_view("a\xff/b"))) << "invalid UTF-8 is matched, not an error";
  // The literal is split because a hex escape takes every hex digit that follows it: written in
  // one piece, the "b" would become part of the escape.
  EXPECT_TRUE(
      Glob::compile("*")->matches(std::string_view("a\xff"
                                                   "b")));
}

}  // namespace
}  // namespace vorn_revision::filter::glob
