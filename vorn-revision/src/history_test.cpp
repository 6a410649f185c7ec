#include "vorn-revision/src/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/expected.h"
#include "vorn-revision/src/revision/test_query_support.h"

namespace vorn_revision::history {
namespace {

using vorn_base::types::Hash;

class BranchPointSearch : public testing::QueryRepository {
 public:
  // `count` revisions on top of `base`, oldest first.
  std::vector<Hash> grow(Hash base, size_t count, uint64_t tag = 0) {
    std::vector<Hash> out;
    for (size_t i = 0; i < count; ++i) {
      // The tag keeps equal-numbered revisions of two lines apart.
      base = revision(1000 * tag + i + 1, base, std::nullopt);
      out.push_back(base);
    }
    return out;
  }
  std::vector<Hash> newest_first(std::vector<Hash> v, size_t from, size_t to) {
    std::vector<Hash> out(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
    std::reverse(out.begin(), out.end());
    return out;
  }
  BranchPointSplit search(Hash a, Hash b) {
    auto found = testing::block_on(find_branch_point(context, a, b));
    EXPECT_TRUE(found) << found.error().to_string();
    return found ? *found : BranchPointSplit{};
  }
};

TEST_F(BranchPointSearch, LocalLines) {
  const auto trunk = grow(Hash::zero(), 30);
  const auto left = grow(trunk[4], 25, 1);  // meets the trunk 25 steps down: past one pass of ten
  const auto right = grow(trunk[4], 3, 2);
  const auto stranger = grow(Hash::zero(), 4, 3);

  struct Case {
    const char* name;
    Hash a, b;
    BranchPointSplit expected;
  } cases[] = {
      {"same revision", trunk[29], trunk[29], {{}, trunk[29], {}}},
      {"b three behind a", trunk[29], trunk[26], {newest_first(trunk, 27, 30), trunk[26], {}}},
      {"a behind b", trunk[10], trunk[29], {{}, trunk[10], newest_first(trunk, 11, 30)}},
      {"diverged", left.back(), right.back(), {newest_first(left, 0, 25), trunk[4], newest_first(right, 0, 3)}},
      {"a zero", Hash::zero(), trunk[2], {{}, Hash::zero(), newest_first(trunk, 0, 3)}},
      {"never met", stranger.back(), trunk[1], {newest_first(stranger, 0, 4), Hash::zero(), newest_first(trunk, 0, 2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.a, c.b), c.expected) << c.name;
}

TEST_F(BranchPointSearch, SecondParentsAreNotFollowed) {
  const auto trunk = grow(Hash::zero(), 3);
  const auto side = grow(Hash::zero(), 2, 1);
  // A merge of the trunk into the side line: the trunk is its second parent only.
  const Hash merge = revision(1003, side.back(), std::nullopt, trunk.back());
  const auto found = search(merge, trunk.back());
  EXPECT_TRUE(found.point.is_zero());
  EXPECT_EQ(found.a_only.size(), 3u);
}

TEST_F(BranchPointSearch, ALineLeavingTheLocalStoreEndsAndKeepsItsLastRevision) {
  const Hash missing = *Hash::parse(std::string(64, 'c'));
  const auto held = grow(missing, 2, 1);
  const auto trunk = grow(Hash::zero(), 2);
  const auto found = search(held.back(), trunk.back());
  EXPECT_EQ(found, (BranchPointSplit{{held[1], held[0], missing}, Hash::zero(), newest_first(trunk, 0, 2)}));
}

TEST_F(BranchPointSearch, BothZeroFails) {
  auto found = testing::block_on(find_branch_point(context, Hash::zero(), Hash::zero()));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "failed to find a branch point");
}

// The same stores with the fake revision server as their remote, whose
// pages a line continues on once it leaves the local store.
class RemoteBranchPointSearch : public BranchPointSearch {
 public:
  RemoteBranchPointSearch()
      : remote(std::make_shared<const repository::context::RepositoryContext>(
            context->with_filter_and_remote(context->filter, testing::block_on(fake->connect({}))))) {}

  static Hash named(char c) { return *Hash::parse(std::string(64, c)); }
  // A page of these revisions, continuing at `next`.
  static protocol::RevisionListResponse page(std::vector<Hash> revisions, Hash next) {
    protocol::RevisionListResponse p;
    for (const Hash& r : revisions) p.items.push_back(protocol::RevisionItem{"", 0, r, Hash::zero()});
    p.signature_backward = next;
    return p;
  }
  std::expected<BranchPointSplit, HistoryError> search_remote(Hash a, Hash b) {
    return testing::block_on(find_branch_point(remote, a, b));
  }

  // Declared first: the remote context is made from it.
  std::shared_ptr<quorrel_fakes::FakeRevisionRemote> fake = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  SharedContext remote;
};

// A remote history that comes back to a revision its line holds would be
// followed for ever: the line ends there, and lines that then never met
// answer no branch point at all.
TEST_F(RemoteBranchPointSearch, AContinuationBackIntoItsOwnLineEndsTheSearchWithoutABranchPoint) {
  const auto trunk = grow(Hash::zero(), 2);
  const Hash a = named('a');
  const Hash b = named('b');
  struct Case {
    const char* name;
    std::vector<std::pair<Hash, protocol::RevisionListResponse>> pages;
    std::vector<Hash> asked;
  } cases[] = {
      {"a page continuing at its own revision", {{a, page({a}, a)}}, {a}},
      {"two pages continuing at each other", {{a, page({a}, b)}, {b, page({b}, a)}}, {a, b}},
      {"a page coming back to its own revision", {{a, page({a, b, a}, named('d'))}}, {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
    remote = std::make_shared<const repository::context::RepositoryContext>(
        context->with_filter_and_remote(context->filter, testing::block_on(fake->connect({}))));
    for (const auto& [start, p] : c.pages) fake->hold_revision_page(start, p);
    auto found = search_remote(a, trunk.back());
    ASSERT_FALSE(found) << "a search that ended on a cycle gave an answer";
    EXPECT_EQ(found.error().to_string(), "failed to find a branch point");
    EXPECT_EQ(fake->revision_list_starts(), c.asked);
  }
}

// A continuation naming a revision of the other line is where the two
// meet, and the search answers it without asking for its page.
TEST_F(RemoteBranchPointSearch, AContinuationIntoTheOtherLineIsTheBranchPoint) {
  const auto trunk = grow(Hash::zero(), 3);
  const Hash a = named('a');
  const Hash b = named('b');
  fake->hold_revision_page(a, page({a, b}, trunk[1]));
  auto found = search_remote(a, trunk.back());
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (BranchPointSplit{{a, b}, trunk[1], {trunk[2]}}));
  EXPECT_EQ(fake->revision_list_starts(), std::vector<Hash>{a});
}

}  // namespace
}  // namespace vorn_revision::history
