#include "vorn-revision/src/revision.h"

#include <gtest/gtest.h>

#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::revision {
namespace {

namespace leaf = vorn_base::error;
using testing::block_on;

const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

TEST(RevisionSpecifier, Table) {
  const Hash h = *Hash::parse(kHash);
  struct Case {
    std::string text;
    std::optional<Specifier> parsed;
    std::string error;
  } cases[] = {
      {kHash, Specifier{std::nullopt, Signature{h}, std::nullopt}, ""},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff~3", Specifier{std::nullopt, Signature{h}, 3}, ""},
      {"HEAD", Specifier{"", Latest{}, std::nullopt}, ""},
      {"latest", Specifier{"", Latest{}, std::nullopt}, ""},
      {"main@HEAD", Specifier{"main", Latest{}, std::nullopt}, ""},
      {"main@5", Specifier{"main", Number{5}, std::nullopt}, ""},
      {"main@007", Specifier{"main", Number{7}, std::nullopt}, ""},
      {"@5", Specifier{"", Number{5}, std::nullopt}, ""},
      {"HEAD~2", Specifier{"", Latest{}, 2}, ""},
      {"LATEST~", Specifier{"", Latest{}, 1}, ""},
      {"main@HEAD~+4", Specifier{"main", Latest{}, 4}, ""},
      {"main@HEAD~0", Specifier{"main", Latest{}, 0}, ""},
      {"main@" + kHash, Specifier{"main", Signature{h}, std::nullopt}, ""},
      {"a@b@HEAD", std::nullopt, "revision not found: a@b@HEAD"},
      {"main@18446744073709551615", Specifier{"main", Number{18446744073709551615ull}, std::nullopt}, ""},
      {"main@18446744073709551616", std::nullopt, "revision not found: main@18446744073709551616"},
      {"main@" + std::string(64, '1'), Specifier{"main", Signature{*Hash::parse(std::string(64, '1'))}, std::nullopt}, ""},
      {"abc123",
       std::nullopt,
       "Operation not supported: partial revision hash signature \"abc123\" - give the whole 64 character signature, "
       "a revision number, or <branch>@<revision number>"},
      {"main@" + kHash + "0",
       std::nullopt,
       "Operation not supported: partial revision hash signature \"" + kHash +
           "0\" - give the whole 64 character signature, a revision number, or <branch>@<revision number>"},
      {"main", std::nullopt, "revision not found: main"},
      {"", std::nullopt, "revision not found: "},
      {"main@", std::nullopt, "revision not found: main@"},
      {"HEAD~x", std::nullopt, "revision not found: HEAD~x"},
      {"HEAD~-1", std::nullopt, "revision not found: HEAD~-1"},
      {"HEAD~99999999999999999999", std::nullopt, "revision not found: HEAD~99999999999999999999"},
      {"main@-5", std::nullopt, "revision not found: main@-5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_specifier(c.text);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(RevisionSpecifier, QuotedText) {
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_TRUE(is_hash_signature(kHash));
  EXPECT_FALSE(is_hash_signature(kHash.substr(1)));
  EXPECT_FALSE(is_hash_signature(kHash.substr(1) + "g"));
}

TEST(RevisionResolve, AgainstLocalBranches) {
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  vorn_base::types::Partition repo_id;
  repo_id.bytes.fill(2);
  auto context = std::make_shared<const repository::context::RepositoryContext>(
      repository::context::RepositoryContext::new_with_state(std::nullopt, immutable, opened->first, repo_id, {},
                                                             repository::context::RemoteState::no_remote(), nullptr,
                                                             nullptr)
          .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  auto main_id = branch::fallback_id("main");
  ASSERT_TRUE(block_on(branch::create(context, "main", main_id, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(branch::create(context, "empty", branch::fallback_id("empty"), {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(branch::store_latest(context, main_id, Hash::zero(), hash_of(5), false)));

  auto head = block_on(resolve_revision(context, "main@HEAD", 0));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->revision, hash_of(5));
  ASSERT_TRUE(head->branch);
  EXPECT_EQ(head->branch->id, main_id);
  EXPECT_FALSE(head->branch->metadata.is_zero());

  auto direct = block_on(resolve_revision(context, kHash, 0));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->branch);
  auto pinned = block_on(resolve(context, "Main@" + kHash, 2));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, *Hash::parse(kHash));

  struct Case {
    std::string text;
    uint32_t location;
    std::string error;
  } failures[] = {
      {"nowhere@HEAD", 0, "revision not found: nowhere@HEAD"},
      {"empty@HEAD", 0, "revision not found: empty@HEAD"},
      {"main@HEAD", 1, "revision not found: main@HEAD"},  // remote only, and no remote
      {std::string(64, '0'), 0, "revision not found: " + std::string(64, '0')},
  };
  for (const auto& c : failures) {
    auto r = block_on(resolve_revision(context, c.text, c.location));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vorn_revision::revision
