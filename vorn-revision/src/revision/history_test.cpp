/*
 * Runs `history` as a command over revisions written by the fixture and checks the events it
 * sends: their order, the revisions listed and the branch named at the beginning. Lines of
 * revisions get rising timestamps, so an index into a line stands for a revision and its date
 * alike. Events collect in `events`, which the table-driven tests clear before each run. Where a
 * listing must fail, the tests check both the error and that no event went out.
 */
#include "vorn-revision/src/revision/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::revision::history {
namespace {

using testing::block_on;
using vorn_base::types::Context;
using vorn_base::types::Hash;

// In milliseconds. Dates in the cases are offsets from it: kFirstTimestamp + 7 is exactly the date
// of the revision at index 7.
constexpr uint64_t kFirstTimestamp = 1'700'000'000'000;

class History : public testing::QueryRepository {
 public:
  History() {
    // `make_branch` derives its ids with the same call, so a branch created later as "main" has
    // the id stored here.
    main_id = branch::fallback_id("main");
    other_id = branch::fallback_id("other");
  }

  // A first-parent line of `count` revisions, oldest first; revision i has
  // timestamp kFirstTimestamp + i and the branch `branch_of(i)`.
  std::vector<Hash> line(size_t count, const std::function<Context(size_t)>& branch_of) {
    std::vector<Hash> out;
    Hash parent = Hash::zero();
    for (size_t i = 0; i < count; ++i) {
      // Revision numbers start at 1, so index i carries number i + 1. The new hash becomes the
      // next round's parent, and the zero start makes the first revision a root.
      parent = revision(i + 1, parent, commit_metadata(kFirstTimestamp + i, branch_of(i)));
      out.push_back(parent);
    }
    return out;
  }

  // A zero `head` creates the branch but stores no head for it, which is the case a listing has to
  // treat as empty.
  void make_branch(const std::string& name, Hash head) {
    auto created = block_on(branch::create(context, name, branch::fallback_id(name), {}, "", "me", 1, false, false));
    ASSERT_TRUE(created) << created.error().to_string();
    if (!head.is_zero()) {
      ASSERT_TRUE(block_on(branch::store_latest(context, *created, Hash::zero(), head, false)));
    }
  }

  // The listed revisions, newest first.
  std::vector<Hash> listed() {
    std::vector<Hash> out;
    for (const auto& e : events.entries) out.push_back(e.f0);
    return out;
  }

  Context main_id;
  Context other_id;
};

TEST_F(History, LengthZeroListsOneHundredNewestFirstAfterOneBeginEvent) {
  // More than the default of 100, so the listing has to be ended by its length and not by the
  // root.
  auto revisions = line(150, [&](size_t) { return main_id; });
  set_current(revisions.back(), main_id);

  ASSERT_OK(run(history(context, HistoryOptions{})));

  const auto sent = events.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 166u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 166u), 1);
  ASSERT_EQ(events.entries.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // For i = 0 this is revisions[149], number 150, with parent revisions[148]. The last round, i
    // = 99, reaches revisions[50], number 51, whose parent still exists but is not listed.
    EXPECT_EQ(events.entries[i].f0, revisions[149 - i]) << i;
    EXPECT_EQ(events.entries[i].f1, 150 - i);
    EXPECT_EQ(events.entries[i].f2, revisions[148 - i]);
  }
  ASSERT_EQ(events.begins.size(), 1u);
  EXPECT_EQ(events.begins[0].f0.bytes, context->repository_id.bytes);
  EXPECT_EQ(events.begins[0].f1.bytes, main_id.bytes);
  // Each entry is followed by its metadata: timestamp, branch and message.
  EXPECT_EQ(sent[1], 167u);
  EXPECT_EQ(sent[2], 3u);
  // Three metadata events for each of the 100 entries.
  EXPECT_EQ(events.metadata.size(), 300u);
}

TEST_F(History, OptionsChooseStartBoundAndEnd) {
  // Revisions 0-4 on "other", 5-9 on "main"; "main" points at the newest.
  auto revisions = line(10, [&](size_t i) { return i < 5 ? other_id : main_id; });
  make_branch("main", revisions.back());
  make_branch("empty", Hash::zero());
  set_current(revisions.back(), main_id);

  struct Case {
    std::string name;
    HistoryOptions options;
    std::vector<size_t> expected;  // indexes into the line, in listing order
    // Absent means that no event at all may be sent, not even the begin event.
    std::optional<Context> begin_branch;
  };
  // Two results need a closer look. With `only_branch`, 9 down to 5 are on main and 4 is the first
  // on other, so 4 is still listed before the stop. Starting from the hash of revision 3, the
  // begin event names other, taken from that revision's metadata, although the working copy is on
  // main.
  const std::vector<Case> cases = {
      {"length 1 lists the start only", HistoryOptions::from_interface("", "", 0, 1, 0), {9}, main_id},
      {"a shorter history ends at the root",
       HistoryOptions::from_interface("", "", 0, 50, 0),
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       main_id},
      {"a revision exactly at the date is listed, an older one ends the listing",
       HistoryOptions::from_interface("", "", kFirstTimestamp + 7, 0, 0),
       {9, 8, 7},
       main_id},
      {"a start older than the date sends nothing",
       HistoryOptions::from_interface("", "", kFirstTimestamp + 20, 0, 0),
       {},
       std::nullopt},
      {"only_branch reports the first revision of another branch and stops",
       HistoryOptions::from_interface("", "", 0, 0, 1),
       {9, 8, 7, 6, 5, 4},
       main_id},
      {"a branch option starts at its head", HistoryOptions::from_interface("", "main", 0, 2, 0), {9, 8}, main_id},
      {"a branch given by its id in hex",
       HistoryOptions::from_interface("", main_id.to_string(), 0, 1, 0),
       {9},
       main_id},
      {"an empty branch sends no event at all", HistoryOptions::from_interface("", "empty", 0, 0, 0), {}, std::nullopt},
      {"a full hash starts there; an empty branch text is absent",
       HistoryOptions::from_interface(revisions[3].to_string(), "", 0, 2, 0),
       {3, 2},
       other_id},
      {"only_branch with a specifier without branch tracks the first listed revision's branch",
       HistoryOptions::from_interface(revisions[6].to_string(), "", 0, 0, 1),
       {6, 5, 4},
       main_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events of the previous case would otherwise be counted as this one's.
    events.clear();
    HistoryOptions options = c.options;
    ASSERT_OK(run(history(context, std::move(options))));
    std::vector<Hash> expected;
    for (size_t i : c.expected) expected.push_back(revisions[i]);
    EXPECT_EQ(listed(), expected);
    if (c.begin_branch) {
      ASSERT_EQ(events.begins.size(), 1u);
      EXPECT_EQ(events.begins[0].f1.bytes, c.begin_branch->bytes);
    } else {
      EXPECT_TRUE(events.sent().empty());
    }
  }
}

TEST_F(History, RefusalsSendNothing) {
  auto revisions = line(3, [&](size_t) { return main_id; });
  set_current(revisions.back(), main_id);

  // Both options would work on their own terms; the refusal comes from giving them together,
  // before either is looked up.
  auto both = run(history(context, HistoryOptions::from_interface("main@HEAD", "main", 0, 0, 0)));
  ASSERT_FALSE(both);
  EXPECT_EQ(result_code(both.error()), -1);
  EXPECT_EQ(both.error().to_string(), "cannot specify both revision and branch in history options");
  EXPECT_TRUE(events.sent().empty());

  auto unknown = run(history(context, HistoryOptions::from_interface("", "no-such-branch", 0, 0, 0)));
  ASSERT_FALSE(unknown);
  EXPECT_NE(result_code(unknown.error()), 0);
  EXPECT_TRUE(events.sent().empty());

  // The first revision's metadata lacks a branch: nothing is reported.
  metadata::Metadata no_branch;
  // Only the timestamp is set. With no date bound the walk gets past the date check and fails
  // where the begin event needs a branch.
  ASSERT_TRUE(no_branch.set_u64("timestamp", 5));
  const Hash lone = revision(1, Hash::zero(), no_branch);
  set_current(lone, main_id);
  auto unbranched = run(history(context, HistoryOptions{}));
  ASSERT_FALSE(unbranched);
  // Not -1, the number for Internal: the kind of the metadata error survives being forwarded.
  EXPECT_EQ(result_code(unbranched.error()), 82) << unbranched.error().to_string();
  EXPECT_TRUE(events.sent().empty());
}

// A head record that is there but cannot be read is an error, not an empty
// branch: the listing would say the branch holds no revision.
TEST_F(History, AHeadRecordThatCannotBeReadFailsTheListingAndSendsNothing) {
  auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  ASSERT_TRUE(opened);
  // The partition is part of the record's key, so the same one has to go into the key below and
  // into the new context. With two different ones the blocked key would not be the one the listing
  // reads.
  vorn_base::types::Partition partition;
  partition.bytes.fill(3);
  // Wraps the store and singles out one record, the head of main; the test switches the failure on
  // later through `armed`.
  auto records = std::make_shared<vorn_revision::testing::OneUnreadableRecord>(
      opened->first, branch::mutable_key("branch-head", partition, main_id).hash);
  std::array<uint8_t, 16> instance{};
  instance.fill(5);
  using repository::context::ContextPaths;
  using repository::context::RepositoryContext;
  // Replaces the fixture's context, so the revisions, the branch and the anchor written below go
  // through the wrapped store.
  context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, records, partition,
                                        instance, repository::context::RemoteState::no_remote(), nullptr,
                                        RepositoryContext::default_filesystem(dir.path()))
          .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  auto revisions = line(3, [&](size_t) { return main_id; });
  make_branch("main", revisions.back());
  set_current(revisions.back(), main_id);
  // Armed last, because the setup above has to work against a store that still answers.
  records->armed = true;

  struct Case {
    std::string name;
    HistoryOptions options;
  };
  const std::vector<Case> cases = {
      {"the working copy's branch, local only", HistoryOptions::from_interface("", "", 0, 0, 0)},
      {"a branch option", HistoryOptions::from_interface("", "main", 0, 0, 0)},
  };
  interface::VornGlobalArgs local_only;
  // Needed for the first case: without a search flag the listing would start at the anchor's
  // revision and never read the branch's head.
  local_only.local_only = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    HistoryOptions options = c.options;
    auto listed = run(history(context, std::move(options)), local_only);
    ASSERT_FALSE(listed);
    // The text is still that of the underlying failure; the step that `history` adds is found only
    // in the trace.
    EXPECT_EQ(listed.error().to_string(), "Disconnected from server");
    std::vector<std::string> contexts;
    for (const auto& at : listed.error().trace().locations) {
      // A location may come without context text, so those are skipped.
      if (at.context) contexts.push_back(*at.context);
    }
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), "loading branch latest for history"), contexts.end());
    EXPECT_TRUE(events.sent().empty());
  }
}

TEST_F(History, MergesReportTheSecondParentButFollowTheFirst) {
  const Hash side = revision(1, Hash::zero(), commit_metadata(kFirstTimestamp, main_id));
  const Hash root = revision(1, Hash::zero(), commit_metadata(kFirstTimestamp, main_id));
  // The last argument is the second parent, so `side` hangs off the merge without being on the
  // first-parent line.
  const Hash merge = revision(2, root, commit_metadata(kFirstTimestamp + 1, main_id), side);
  // A revision without metadata is listed and reported with a zero listing branch.
  const Hash plain = revision(3, merge, std::nullopt);
  set_current(plain, main_id);

  ASSERT_OK(run(history(context, HistoryOptions{})));
  // The three entries are plain, merge and root. `side` appears only as the merge's other parent
  // and gets no entry of its own.
  ASSERT_EQ(events.entries.size(), 3u);
  EXPECT_EQ(events.entries[1].f0, merge);
  EXPECT_EQ(events.entries[1].f3, side);
  EXPECT_EQ(events.entries[2].f0, root);
  // The newest revision decides the listing's branch. It has no metadata, so the id stays zero,
  // even though the working copy and the older revisions are on main.
  EXPECT_TRUE(events.begins[0].f1.bytes == Context::zero().bytes);
}

}  // namespace
}  // namespace vorn_revision::revision::history
