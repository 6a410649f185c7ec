/*
 * Checks the key rules, the looser rule for file names and the edge-space test as pure functions
 * on strings, with no folders created.
 */
#include "src/core/filesystem/workspace_key.h"

#include <gtest/gtest.h>

namespace app_lib::core::filesystem::workspace_key {
namespace {

TEST(WorkspaceKey, AcceptedKeysMapToOneFolder) {
  EXPECT_EQ(workspace_dir("/d", "docs"), std::filesystem::path("/d/sdk-workspaces/docs"));
  // Near misses of the device names: COM0 and LPT10 fall outside 1 to 9, and CONSOLE, conx and
  // CON_1 only begin with CON.
  for (const char* key : {"a.b.c", "COM0", "LPT10", "CONSOLE", "conx", "CON_1", "x%20y", "caf\u00e9"}) {
    EXPECT_TRUE(workspace_dir_in("/r", key)) << key;
  }
}

TEST(WorkspaceKey, RefusedKeys) {
  for (const char* key :
       {"",           ".hidden",    "..",        "a/b",       "a\\b",      "a:b",      "name.",     " lead", "trail ",
        "\u00a0nbsp", "nbsp\u00a0", "\ufeffbom", "bom\ufeff", "tab\there", "bell\x07", "c1\u0085x", "con",   "Con.txt",
        "CON .md",    "aux",        "nul",       "prn.x",     "lpt\u00b9", "com9",     "COM1"}) {
    EXPECT_FALSE(workspace_dir_in("/r", key)) << key;
  }
  // The length is given because a C string would end at the NUL and leave the accepted key "a".
  EXPECT_FALSE(workspace_dir_in("/r", std::string_view("a\0b", 3)));
}

TEST(WorkspaceKey, BareNameIsLooserThanAKey) {
  for (const char* name : {"name.", " edge ", "tab\tname", "con", "a.b.png"}) EXPECT_TRUE(is_bare_name(name)) << name;
  for (const char* name : {"", ".env", "a/b", "a\\b", "a:b"}) EXPECT_FALSE(is_bare_name(name)) << name;
  EXPECT_FALSE(is_bare_name(std::string_view("a\0", 2)));
}

TEST(WorkspaceKey, EdgeSpace) {
  for (char32_t c : {U' ', U'\t', U'\u00a0', U'\u2000', U'\u200a', U'\u3000', U'\ufeff'}) EXPECT_TRUE(is_edge_space(c));
  // U+200B has no White_Space property, despite its name zero width space.
  for (char32_t c : {U'a', U'\u200b', U'_'}) EXPECT_FALSE(is_edge_space(c));
}

}  // namespace
}  // namespace app_lib::core::filesystem::workspace_key
