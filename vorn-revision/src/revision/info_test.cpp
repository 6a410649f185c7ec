/*
 * Runs `info` against states written to a test repository and compares the events it sends, both
 * their tags and their payloads. The fixture writes a parent and a child revision that share node
 * ids, with a delta block each test supplies as raw bytes. The last test also writes states of its
 * own, whose parent hash was never stored, to see which records can still be reported.
 */
#include "vorn-revision/src/revision/info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/revision/test_query_support.h"

namespace vorn_revision::revision::info {
namespace {

using namespace state::test_support;
using node::NodeFlags;
using state::State;
using testing::block_on;
using vorn_base::types::Hash;

// One 12-byte delta record.
void push_record(std::vector<uint8_t>& out, uint32_t node, uint16_t action, uint8_t flags) {
  // Least significant byte first, as record_at in info.cpp reads it: node 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(node >> (8 * i)));
  // Fills offsets 4 to 7, which `info` does not read, so that the action lands at offset 8.
  for (int i = 0; i < 4; ++i) out.push_back(0);
  out.push_back(static_cast<uint8_t>(action));
  out.push_back(static_cast<uint8_t>(action >> 8));
  out.push_back(flags);
  // Completes the 12 bytes; without it the next record would start one byte early.
  out.push_back(0);
}

// Tests call build before they use `parent` or `revision`, as both hashes are set only there. It
// hands them over as fields because the ASSERT macros need a function that returns void.
class RevisionInfo : public testing::QueryRepository {
 public:
  // The parent holds a.txt, b.txt and old.txt; the child a.txt, c.txt and
  // new.txt under the same ids, so b.txt reads as deleted and old.txt as
  // moved to new.txt.
  void build(const std::vector<uint8_t>& delta) {
    auto parent_state = State::new_empty();
    ASSERT_TRUE(block_on(parent_state->tree(context)));
    // Each id is checked against its constant because the delta records name nodes by number.
    // Adding the files in another order would make the records point at other files.
    ASSERT_EQ(add(parent_state, context, 0, "a.txt"), a);
    ASSERT_EQ(add(parent_state, context, 0, "b.txt"), b);
    ASSERT_EQ(add(parent_state, context, 0, "old.txt"), moved);
    parent_state->set_revision_number(1);
    auto written_parent = block_on(parent_state->serialize(context));
    ASSERT_TRUE(written_parent) << written_parent.error().to_string();
    // The child stores this hash as its parent, so the parent has to be serialized first.
    parent = *written_parent;

    auto child = State::new_empty();
    ASSERT_TRUE(block_on(child->tree(context)));
    ASSERT_EQ(add(child, context, 0, "a.txt"), a);
    ASSERT_EQ(add(child, context, 0, "c.txt"), b);
    ASSERT_EQ(add(child, context, 0, "new.txt"), moved);
    // A size other than 0 for a.txt shows in the rows that it was read from the child; c.txt and
    // new.txt stay at 0.
    rewrite_node(child, context, a, [](node::Node& n) { n.size = 11; });
    child->set_revision_number(2);
    child->set_parent_self(parent);
    child->set_metadata_hash(store_metadata(commit_metadata(42, branch::fallback_id("main"))));
    // a.txt's own last-change metadata.
    metadata::Metadata file_meta;
    ASSERT_TRUE(file_meta.set_string("author", "me"));
    // Block 0 covers ids 0 to 511 and so holds `a`. Only this node gets a metadata address, so the
    // other two send no file metadata.
    auto block = block_on(child->block_file_metadata(0, context));
    ASSERT_TRUE(block);
    (*block)->writer().node(a).metadata = store_metadata(file_meta);
    child->block_file_metadata_modified(*block, 0);
    if (!delta.empty()) {
      // Integer division keeps a partial tail out of the count: 61 bytes give 5 records.
      ASSERT_TRUE(child->set_delta_block(store_blob(context, delta), delta.size() / 12));
    }
    auto written = block_on(child->serialize(context));
    ASSERT_TRUE(written) << written.error().to_string();
    revision = *written;
  }

  // The ids a fresh State hands out first.
  static constexpr uint32_t a = 1, b = 2, moved = 3;
  Hash parent;
  Hash revision;
};

TEST_F(RevisionInfo, ReportsTheRevisionItsMetadataAndEachDeltaRecordInOrder) {
  std::vector<uint8_t> delta;
  push_record(delta, a, 0, 0x1);      // Keep with the modify bit
  push_record(delta, b, 2, 0);        // Delete
  push_record(delta, moved, 3, 0x2);  // Move, merged
  push_record(delta, a, 5, 0);        // Graft
  push_record(delta, b, 1, 0);        // Add (c.txt in this revision)
  delta.push_back(9);                 // a partial tail is not a record
  build(delta);

  // `delta` is false here because `metadata` alone must bring the records as well.
  ASSERT_OK(run(info(context, revision.to_string(), /*delta=*/false, /*metadata=*/true)));
  // The three 3s after 162 are the revision's metadata. The first and fourth records name `a`, so
  // each is followed by one more 3 for its author entry.
  const std::vector<uint32_t> expected_tags = {162, 3, 3, 3, 163, 3, 163, 163, 163, 3, 163};
  EXPECT_EQ(events.sent(), expected_tags);
  ASSERT_EQ(events.infos.size(), 1u);
  EXPECT_EQ(events.infos[0].f1, revision);
  EXPECT_EQ(events.infos[0].f2, 2u);
  EXPECT_EQ(events.infos[0].f3, parent);
  // The child sets parent_self only, so the other parent stays zero.
  EXPECT_TRUE(events.infos[0].f4.is_zero());

  struct Row {
    std::string path;
    uint64_t size;
    uint32_t action;
    uint8_t modified, merged, is_file;
    std::string source;
  };
  // Id 2 appears twice: the Delete reads it from the parent as b.txt with size 0, the Add from the
  // child as c.txt. The Graft, action 5, is reported as 0.
  const std::vector<Row> rows = {
      {"a.txt", 11, 0, 1, 0, 1, ""}, {"b.txt", 0, 2, 0, 0, 1, ""}, {"new.txt", 0, 3, 0, 1, 1, "old.txt"},
      {"a.txt", 11, 0, 0, 0, 1, ""}, {"c.txt", 0, 1, 0, 0, 1, ""},
  };
  ASSERT_EQ(events.deltas.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    const auto& d = events.deltas[i];
    EXPECT_EQ(d.f0.to_string(), rows[i].path);
    EXPECT_EQ(d.f1, rows[i].size);
    EXPECT_EQ(d.f2.value, rows[i].action);
    EXPECT_EQ(d.f3, rows[i].modified);
    EXPECT_EQ(d.f4, rows[i].merged);
    EXPECT_EQ(d.f5, rows[i].is_file);
    EXPECT_EQ(d.f6.to_string(), rows[i].source);
  }
}

TEST_F(RevisionInfo, FlagsChooseHowMuchIsReported) {
  std::vector<uint8_t> delta;
  push_record(delta, a, 0, 0);
  build(delta);
  // None of the cases names a revision, so the current one has to be set for `info` to find it.
  set_current(revision, branch::fallback_id("main"));

  struct Case {
    std::string name;
    std::optional<std::string> specifier;
    bool delta;
    bool metadata;
    std::vector<uint32_t> tags;
  };
  // The empty string in the second case must behave just like nullopt in the others.
  const std::vector<Case> cases = {
      {"both clear: the revision and its metadata", std::nullopt, false, false, {162, 3, 3, 3}},
      {"delta alone: no file metadata", "", true, false, {162, 3, 3, 3, 163}},
      {"metadata: each record followed by its file's metadata", std::nullopt, false, true, {162, 3, 3, 3, 163, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up across runs; without this, infos.at(0) would still be the first case's.
    events.clear();
    ASSERT_OK(run(info(context, c.specifier, c.delta, c.metadata)));
    EXPECT_EQ(events.sent(), c.tags);
    EXPECT_EQ(events.infos.at(0).f1, revision) << "no specifier is the current revision";
  }
}

TEST_F(RevisionInfo, AnUnreadableParentFailsAtADeleteButNotAtAMove) {
  std::vector<uint8_t> move_only;
  push_record(move_only, moved, 3, 0);
  build(move_only);
  // A parent that no store holds.
  auto orphan = State::new_empty();
  ASSERT_TRUE(block_on(orphan->tree(context)));
  // x and y take up ids 1 and 2, so that new.txt gets id 3, the one in the move record.
  ASSERT_EQ(add(orphan, context, 0, "x"), 1u);
  ASSERT_EQ(add(orphan, context, 0, "y"), 2u);
  ASSERT_EQ(add(orphan, context, 0, "new.txt"), 3u);
  Hash missing;
  missing.bytes.fill(0x5A);
  orphan->set_parent_self(missing);
  ASSERT_TRUE(orphan->set_delta_block(store_blob(context, move_only), 1));
  auto written = block_on(orphan->serialize(context));
  ASSERT_TRUE(written);

  ASSERT_OK(run(info(context, written->to_string(), true, false)));
  ASSERT_EQ(events.deltas.size(), 1u);
  EXPECT_EQ(events.deltas[0].f0.to_string(), "new.txt");
  EXPECT_EQ(events.deltas[0].f6.to_string(), "") << "the move source is unknown";

  std::vector<uint8_t> with_delete;
  push_record(with_delete, 1, 2, 0);
  // This tree has no files: the Delete fails on loading its parent, before a node is looked up.
  auto deleting = State::new_empty();
  ASSERT_TRUE(block_on(deleting->tree(context)));
  deleting->set_parent_self(missing);
  ASSERT_TRUE(deleting->set_delta_block(store_blob(context, with_delete), 1));
  auto deleting_written = block_on(deleting->serialize(context));
  ASSERT_TRUE(deleting_written);
  events.clear();
  auto failed = run(info(context, deleting_written->to_string(), true, false));
  ASSERT_FALSE(failed);
  // This state has no metadata hash set, so no 3 follows the 162.
  EXPECT_EQ(events.sent(), (std::vector<uint32_t>{162})) << "what was sent before the failure stays sent";

  // Fails while the specifier is being resolved, before a state is loaded.
  auto unknown = run(info(context, "nope@HEAD", false, false));
  ASSERT_FALSE(unknown);
  EXPECT_NE(result_code(unknown.error()), 0);
}

}  // namespace
}  // namespace vorn_revision::revision::info
