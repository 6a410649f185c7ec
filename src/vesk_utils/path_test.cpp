/*
 * Pins the exact output text of both path helpers with literal inputs.
 */
#include "src/vesk_utils/path.h"

#include <gtest/gtest.h>

namespace vesk_utils::path {
namespace {

TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/b/../../../c" two ".." remove b and a, the third finds nothing and is dropped, leaving
  // "c". Comparing native text also catches a stray trailing slash.
  for (const Case& c : {Case{"/a/./b/../c/", "/a/c"}, Case{"../x", "x"}, Case{"/../x", "/x"}, Case{"a/..", ""},
                        Case{"", ""}, Case{"/", "/"}, Case{"//a//b//", "/a/b"}, Case{"./a", "a"},
                        Case{"/a/b/../../..", "/"}, Case{"a/b/../../../c", "c"}}) {
    EXPECT_EQ(normalize_path(c.in).native(), c.out) << c.in;
  }
}

TEST(NormalizeFilePath, RemovesEveryPrefixOccurrenceInOnePass) {
  // Only one slash belongs to the prefix, so two of the three remain.
  EXPECT_EQ(normalize_file_path("file:///Users/x/a.txt"), "//Users/x/a.txt");
  EXPECT_EQ(normalize_file_path("file:/a/file:/b"), "a/b");
  EXPECT_EQ(normalize_file_path("file:\\a\\file:\\b"), "a\\b");
  // One pass each: what the removal joins up is not looked at again.
  EXPECT_EQ(normalize_file_path("file:file://x"), "file:/x");
  EXPECT_EQ(normalize_file_path("notes/a.txt"), "notes/a.txt");
}

}  // namespace
}  // namespace vesk_utils::path
