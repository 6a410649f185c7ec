/*
 * Checks the token file from creation to removal, then the commands that rotate and clear it
 * together with the connection registry. The tests work on real files in temporary folders,
 * because modes, set-aside names and exact bytes are part of what is promised. Where a token is
 * replaced, the stored file is read again and passed to verify, the same pair of steps a request
 * check uses.
 */
#include "src/core/server/connection_token.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/core/server/commands.h"
#include "src/core/server/connections.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::connection_token {
namespace {

namespace fs = std::filesystem;

// Masks off the file type, leaving the nine permission bits to compare with an octal literal.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ConnectionToken, WrittenOwnerOnlyEvenUnderAnOpenUmaskAndReadBackTrimmed) {
  test_support::TempDir dir;
  // With no umask to remove bits, 0600 can come just from the mode the writer asks for. The old
  // value is restored before the first ASSERT, which would leave the test early.
  const mode_t old = ::umask(0);
  auto token = load_or_mint(dir / "nested" / "data");
  ::umask(old);
  ASSERT_TRUE(token) << token.error().message();
  const fs::path file = token_path(dir / "nested" / "data");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(load_or_mint(dir / "nested" / "data").value(), *token) << "an existing token is kept";

  // Writes the same token with blanks around it, as a hand edit might; the read must return it
  // without them.
  std::ofstream(file, std::ios::trunc) << "  " << *token << "\n";
  EXPECT_EQ(read(file), *token);
  std::ofstream(file, std::ios::trunc) << " \n\t";
  EXPECT_EQ(read(file), std::nullopt) << "blank counts as no token";
  EXPECT_EQ(read(dir / "missing"), std::nullopt);
  std::ofstream(file, std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(read(file), std::nullopt) << "not UTF-8";
}

TEST(ConnectionToken, WhatStandsAtTheNameAndIsNoTokenIsKeptAsideForTheFreshOne) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"blank", " \n\t"},
      {"not UTF-8", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path file = token_path(dir.path());
    std::ofstream(file, std::ios::binary) << c.bytes;
    auto token = load_or_mint(dir.path());
    ASSERT_TRUE(token) << c.name << ": " << token.error().message();
    EXPECT_EQ(token->size(), 64u) << c.name;
    EXPECT_EQ(read(file), *token) << c.name;
    // Everything in the folder except the token file; exactly one entry means the old bytes were
    // moved once and no temporary file remains.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path() != file) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_TRUE(aside[0].filename().string().starts_with(std::string(kFileName) + ".corrupt.")) << c.name;
    // The old content must survive byte for byte, even where it is not valid text.
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.name;
  }
}

TEST(ConnectionToken, VerifyNeedsEveryByteAndTheExactLength) {
  const std::string token = mint();
  // The rows cover 63, 64 and 65 characters and none at all. In the "differs" rows the replacement
  // depends on the character it replaces: "a" becomes "b" and anything else becomes "a", so the
  // value is sure to differ whatever was minted.
  struct Case {
    const char* name;
    std::optional<std::string> presented;
    bool ok;
  } cases[] = {
      {"the token", token, true},
      {"nothing", std::nullopt, false},
      {"a prefix", token.substr(0, 63), false},
      {"one character more", token + "0", false},
      {"a trailing blank", token + " ", false},
      {"last character differs", token.substr(0, 63) + (token.back() == 'a' ? "b" : "a"), false},
      {"first character differs", (token.front() == 'a' ? "b" : "a") + token.substr(1), false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    // Stays empty for the "nothing" row, which keeps a missing credential apart from an empty one.
    // The view points into the table entry, which outlives the call.
    std::optional<std::string_view> view;
    if (c.presented) view = *c.presented;
    EXPECT_EQ(verify(token, view), c.ok) << c.name;
  }
  EXPECT_NE(mint(), token);
}

TEST(ConnectionToken, RotateForgetsTheOldTokenAndTheAppsAndClearWorksWithoutAFile) {
  test_support::TempDir dir;
  auto registry = std::make_shared<connections::ConnectionRegistry>(dir / "reg.json", connections::RegistryState{});
  // Gives the registry a record to lose; otherwise the empty snapshot after rotating would prove
  // nothing.
  ASSERT_TRUE(registry->mark_configured("cursor"));
  auto first = commands::rotate_token_in(dir.path(), registry.get());
  ASSERT_TRUE(first);
  // The second rotation replaces a token that exists, while the first started without a file.
  auto second = commands::rotate_token_in(dir.path(), registry.get());
  ASSERT_TRUE(second);
  const auto stored = read(token_path(dir.path()));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(verify(*stored, *first)) << "the old token no longer verifies";
  EXPECT_TRUE(verify(*stored, *second));
  EXPECT_TRUE(registry->snapshot().empty());
  // Forgetting rewrites the registry file as an empty one instead of deleting it.
  std::ifstream in(dir / "reg.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"apps":{}})");

  EXPECT_EQ(commands::token_in(dir.path()).value(), *second);
  ASSERT_TRUE(commands::clear_token_in(dir.path(), registry.get()));
  EXPECT_FALSE(fs::exists(token_path(dir.path())));
  EXPECT_EQ(commands::token_in(dir.path()).value(), std::nullopt) << "the token command never creates the file";
  EXPECT_FALSE(fs::exists(token_path(dir.path())));
  // Rotation emptied the registry, so a new record is needed to show that clearing forgets apps
  // even when there is no token file.
  ASSERT_TRUE(registry->mark_configured("grok"));
  EXPECT_TRUE(commands::clear_token_in(dir.path(), registry.get())) << "no file to remove still succeeds";
  EXPECT_TRUE(registry->snapshot().empty()) << "and forgets the apps";
}

TEST(ConnectionToken, RotateWhenTheTokenCannotBeWritten) {
  test_support::TempDir dir;
  // A regular file cannot replace a folder, and that holds for root too, whom permission bits
  // would not stop.
  fs::create_directories(token_path(dir.path()) / "in-the-way");  // a folder where the file goes
  // The registry pointer may be null; the token failure is still reported as its own code.
  auto rotated = commands::rotate_token_in(dir.path(), nullptr);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), (commands::ExternalAgentSetupError{"token_unavailable", "failed"}));
}

}  // namespace
}  // namespace app_lib::core::server::connection_token
