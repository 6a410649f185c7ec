/*
 * Builds short revision chains in a test repository and checks what number lookups, batch loads
 * and revision specifiers find on them. Walks::main_line lays down the chain that several tests
 * share and returns it oldest first, so line[n - 1] is revision n and expected values are plain
 * indexes. Each coroutine is driven to its end, through run or testing::block_on, before its
 * result is checked. The last part builds raw state records, hands them to
 * cache_revision_list_states as one page and reads the store back to see which were kept.
 */
#include "vorn-revision/src/find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::find {
namespace {

using vorn_base::types::Hash;

class Walks : public testing::QueryRepository {
 public:
  // Revisions numbered 1..count on one first-parent line, oldest first; the
  // branch "main" has the newest as its head and the current anchor is on it.
  std::vector<Hash> main_line(size_t count) {
    std::vector<Hash> out;
    Hash parent = Hash::zero();
    // Numbering starts at 1 and the first revision gets the zero hash as its parent, which marks
    // it as the root where walks end.
    for (size_t i = 1; i <= count; ++i) {
      parent = revision(i, parent, std::nullopt);
      out.push_back(parent);
    }
    // The id is derived from the name alone, so tests call fallback_id("main") again instead of
    // having the id handed to them.
    const auto id = branch::fallback_id("main");
    auto created = testing::block_on(branch::create(context, "main", id, {}, "", "me", 1, false, false));
    EXPECT_TRUE(created) << created.error().to_string();
    EXPECT_TRUE(testing::block_on(branch::store_latest(context, id, Hash::zero(), out.back(), false)));
    // Specifiers that name no branch, such as "5" or "HEAD", are resolved against this anchor.
    set_current(out.back(), id);
    return out;
  }
};

TEST_F(Walks, RevisionByNumberFromTheLatestOrAStart) {
  const auto line = main_line(6);
  const auto main = branch::fallback_id("main");
  for (uint64_t n = 1; n <= 6; ++n) {
    auto found = run(revision_by_number(context, main, Hash::zero(), n));
    ASSERT_OK(found);
    EXPECT_EQ(*found, line[n - 1]) << n;
  }
  // From revision 3, revision 5 lies above the start and is never reached.
  auto above = run(revision_by_number(context, main, line[2], 5));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().to_string(), "no revision found");
  // The root carries number 1, so looking for 0 walks the whole line and runs out.
  auto below_root = run(revision_by_number(context, main, Hash::zero(), 0));
  ASSERT_FALSE(below_root);
  // A zero start needs the branch's latest revision; a branch without one fails with the same
  // message as a walk that finds nothing.
  auto unknown_branch = run(revision_by_number(context, branch::fallback_id("other"), Hash::zero(), 1));
  ASSERT_FALSE(unknown_branch);
  EXPECT_EQ(unknown_branch.error().to_string(), "no revision found");
}

TEST_F(Walks, RevisionByNumberSkipsGapsInNumbering) {
  // Numbers need not be consecutive: a missing number fails once the walk passes it.
  const Hash one = revision(1, Hash::zero(), std::nullopt);
  const Hash four = revision(4, one, std::nullopt);
  // This test never calls main_line: the walk begins at the given hash and needs no stored latest.
  // It steps from 4 straight to 1, so 1 is found and 2 is not.
  auto found = run(revision_by_number(context, branch::fallback_id("main"), four, 1));
  ASSERT_OK(found);
  EXPECT_EQ(*found, one);
  EXPECT_FALSE(run(revision_by_number(context, branch::fallback_id("main"), four, 2)));
}

TEST_F(Walks, BatchStopsAtOneHundredAtTheRootOrWhereTheStoreEnds) {
  // With 130 revisions and a batch of 100, the newest is revision 130 at index 129 and the last
  // one returned is revision 31 at index 30.
  const auto line = main_line(130);
  auto full = testing::block_on(batch_load_history(context, line.back()));
  ASSERT_EQ(full.size(), kBatchLength);
  EXPECT_EQ(full.front(), line[129]);
  EXPECT_EQ(full.back(), line[30]);
  // The start counts too: from revision 10 down to the root makes ten.
  EXPECT_EQ(testing::block_on(batch_load_history(context, line[9])).size(), 10u);
  // Here a zero start is an empty line; it does not stand for the latest revision as it does in
  // revision_by_number.
  EXPECT_TRUE(testing::block_on(batch_load_history(context, Hash::zero())).empty());

  // A line whose older part is not held here: the held part is kept.
  const Hash missing = Hash::parse(std::string(64, 'a')).value();
  const Hash top = revision(2, revision(1, missing, std::nullopt), std::nullopt);
  // Both stored revisions come back, and the missing parent's hash is not listed.
  EXPECT_EQ(testing::block_on(batch_load_history(context, top)).size(), 2u);
}

TEST_F(Walks, SpecifiersWithNumbersAndOffsets) {
  const auto line = main_line(6);
  // The number after "~" counts parent steps from the revision named before it: "main@5~1" is
  // index 4, then one step back to index 3. A bare "~" steps once and "~0" stays. From revision 6,
  // "~5" just reaches the root.
  struct Case {
    std::string specifier;
    uint32_t location;
    Hash expected;
  } cases[] = {
      {"main@5", 0, line[4]},
      {"main@5~1", 0, line[3]},
      {"5", 0, line[4]},
      {"@5", 2, line[4]},
      {"0005", 0, line[4]},
      {"HEAD", 0, line[5]},
      {"head", 2, line[5]},
      {"@head", 0, line[5]},
      {"latest", 0, line[5]},
      {"HEAD~", 0, line[4]},
      {"HEAD~0", 0, line[5]},
      {"HEAD~+2", 0, line[3]},
      {"HEAD~5", 0, line[0]},
      {"main@HEAD~2", 0, line[3]},
      {line[2].to_string() + "~2", 0, line[0]},
      {"main@" + line[3].to_string() + "~1", 0, line[2]},
  };
  for (const auto& c : cases) {
    auto resolved = run(revision::resolve_revision(context, c.specifier, c.location));
    ASSERT_OK(resolved) << c.specifier;
    EXPECT_EQ(resolved->revision, c.expected) << c.specifier;
    // A specifier that opens with a full hash names no branch, so none may be reported. "main@"
    // followed by a hash does name one and takes the other path.
    if (c.specifier.starts_with(line[2].to_string())) {
      EXPECT_FALSE(resolved->branch);
    } else {
      ASSERT_TRUE(resolved->branch) << c.specifier;
      EXPECT_EQ(resolved->branch->id, branch::fallback_id("main")) << c.specifier;
    }
  }

  const std::string partial =
      "Operation not supported: partial revision hash signature \"abc123\" - give the whole 64 character signature, "
      "a revision number, or <branch>@<revision number>";
  // Messages repeat the specifier whole, offset included. "abc123" gets its own text because it
  // reads as the beginning of a hash, while the long decimal is 2^64, one more than a uint64_t can
  // hold, and is simply not found.
  struct Failure {
    std::string specifier;
    uint32_t location;
    std::string error;
  } failures[] = {
      {"0", 0, "revision not found: 0"},
      {"main@7", 0, "revision not found: main@7"},
      {"HEAD~6", 0, "revision not found: HEAD~6"},  // walks past the root
      {"main@1~1", 0, "revision not found: main@1~1"},
      {"main@5", 1, "revision not found: main@5"},  // remote only, and no remote
      {"main@5~x", 0, "revision not found: main@5~x"},
      {"a~b~c", 0, "revision not found: a~b~c"},
      {"a@b@5", 0, "revision not found: a@b@5"},
      {"main", 0, "revision not found: main"},
      {"main@", 0, "revision not found: main@"},
      {"", 0, "revision not found: "},
      {"abc123", 0, partial},
      {"18446744073709551616", 0, "revision not found: 18446744073709551616"},
  };
  for (const auto& c : failures) {
    auto resolved = run(revision::resolve_revision(context, c.specifier, c.location));
    ASSERT_FALSE(resolved) << c.specifier;
    EXPECT_EQ(resolved.error().to_string(), c.error) << c.specifier;
  }
}

// One resolve event per signature resolved against a branch; none for a bare hash.
TEST_F(Walks, ResolveEventsPerBranchSignature) {
  const auto line = main_line(3);
  struct Case {
    std::string specifier;
    size_t events;
  } cases[] = {{"main@2", 1}, {"HEAD", 1}, {"main@" + line[1].to_string(), 1}, {line[1].to_string(), 0}};
  for (const auto& c : cases) {
    // The recorder keeps adding up across calls, so it is emptied to count one specifier at a
    // time.
    events.clear();
    ASSERT_OK(run(revision::resolve_revision(context, c.specifier, 0))) << c.specifier;
    EXPECT_EQ(std::count(events.tags.begin(), events.tags.end(), 177u), static_cast<long>(c.events)) << c.specifier;
  }
}

TEST_F(Walks, OffsetOverAnUnstoredRevisionFailsWithTheLoadError) {
  // A full hash alone is answered unread; an offset has to read it.
  const std::string unknown(64, 'b');
  auto bare = run(revision::resolve_revision(context, unknown, 0));
  ASSERT_OK(bare);
  auto offset = run(revision::resolve_revision(context, unknown + "~1", 0));
  ASSERT_FALSE(offset);
  // A revision that cannot be read must stay distinct from an offset that runs past the root,
  // which does answer "revision not found".
  EXPECT_FALSE(offset.error().is<vorn_base::error::RevisionNotFound>()) << offset.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::find

namespace vorn_revision::find {
namespace {

class RemotePages : public testing::QueryRepository {};

// The string is built with an explicit size because a record may contain zero bytes, which would
// cut it short if it were read as a C string.
std::string record_bytes(uint64_t number, Hash parent) {
  state::StateData data;
  data.magic = state::STATE_DATA_MAGIC;
  data.version = state::STATE_DATA_VERSION;
  data.revision_number = number;
  data.parent_self = parent;
  const auto bytes = data.to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Hash signature_of(const std::string& bytes) {
  return vorn_storage::hash::hash_slice(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Only a page item whose state is a whole record and whose signature is its
// BLAKE3 hash is kept; a short, long or misnamed record is never stored.
TEST_F(RemotePages, BadItemsAreNotCached) {
  const std::string good = record_bytes(7, Hash::zero());
  const std::string misnamed = record_bytes(8, Hash::zero());
  const std::string short_record = good.substr(0, 319);
  const std::string long_record = good + std::string(1, '\0');
  Hash wrong;
  wrong.bytes.fill(0x5a);
  // The short and long records, 319 and 321 bytes, carry signatures that do match their bytes, so
  // only their length can rule them out. The misnamed one has the right length and fails on its
  // signature alone.
  std::vector<protocol::RevisionItem> items{
      {good, 7, signature_of(good), Hash::zero()},
      {short_record, 7, signature_of(short_record), Hash::zero()},
      {long_record, 7, signature_of(long_record), Hash::zero()},
      {misnamed, 8, wrong, Hash::zero()},
  };
  // The lambda captures nothing and takes its data as parameters, which live in the coroutine
  // frame; captures would belong to the temporary closure instead.
  testing::block_on([](SharedContext c, std::vector<protocol::RevisionItem> page) -> boost::asio::awaitable<bool> {
    auto caching = cache_revision_list_states(std::move(c), std::move(page));
    co_await std::move(caching);
    co_return true;
  }(context, items));

  auto kept = testing::block_on(state::State::deserialize(context, signature_of(good)));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ((*kept)->revision_number(), 7u);
  // The misnamed record is looked up under both the signature it claimed and its real hash, since
  // it must be stored under neither.
  for (const Hash& absent : {signature_of(short_record), signature_of(long_record), wrong, signature_of(misnamed)})
    EXPECT_FALSE(testing::block_on(state::State::deserialize(context, absent))) << absent.to_string();
}

}  // namespace
}  // namespace vorn_revision::find
