/*
 * Checks how a State tells tracked nodes from untracked ones, and which dirty paths it collects,
 * on repositories kept in memory. The tracking tests save a base, load it again as a working State
 * and add nodes there, so these are unknown to the base. The dirty path tests mark nodes and
 * compare the collected paths with and without a filter, from different start nodes and through a
 * chain of links. `block_on` runs the coroutines to their end, so the steps of a test happen in
 * the order written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::state {
namespace {

using namespace test_support;
using node::NodeFlags;
using vorn_base::types::Hash;
using vorn_revision::testing::memory_context;

// A committed base holding dir/old.txt and top.txt, and a working State on it.
struct OnBase {
  SharedContext context = memory_context();
  SharedState working;
  uint32_t dir = 0, old_file = 0, top = 0;
  OnBase() {
    // The ids gathered here stay valid in `working`, which is loaded from the saved form of this
    // State. `dir` comes first because its id is the parent of old.txt.
    auto base = State::new_empty();
    dir = add(base, context, 0, "dir", 0);
    old_file = add(base, context, dir, "old.txt");
    top = add(base, context, 0, "top.txt");
    const Hash address = *block_on(base->serialize(context));
    working = *block_on(State::deserialize(context, address));
    // Makes the saved revision the one that `working` stands on; the tracking questions are
    // answered against it.
    working->set_parent_self(address);
  }
};

TEST(StateTracking, AZeroBaseTracksOnlyTheRootAndStagedNodes) {
  auto context = memory_context();
  auto state = State::new_empty();
  // The node exists in the State but not in its base. The flags passed to `tracks` decide, not the
  // stored ones, so one node serves for both the staged and the dirty case.
  const uint32_t f = add(state, context, 0, "f");
  EXPECT_TRUE(*block_on(state->tracks(context, 0, 0)));
  EXPECT_TRUE(*block_on(state->tracks(context, f, NodeFlags::StagedAdd | NodeFlags::File)));
  EXPECT_FALSE(*block_on(state->tracks(context, f, NodeFlags::DirtyAdd | NodeFlags::File)));
}

TEST(StateTracking, TheBaseDecidesByIdAndKind) {
  OnBase t;
  // Added after the base was saved, so its id is in use in the working State alone.
  const uint32_t fresh = add(t.working, t.context, 0, "new.txt");
  struct Case {
    uint32_t id;
    uint16_t flags;
    bool tracked;
  };
  // A change of kind is played through by passing other flags with an existing id; the nodes
  // themselves stay as they are. The last id, 1537, falls in block 3.
  const Case cases[] = {
      {t.old_file, NodeFlags::DirtyModify | NodeFlags::File, true},
      {t.dir, NodeFlags::Dirty, true},
      {fresh, NodeFlags::DirtyAdd | NodeFlags::File, false},  // free in the base
      {t.old_file, NodeFlags::Dirty, false},                  // a file there, a directory now
      {t.top, NodeFlags::Link, false},                        // a file there, a link now
      {512 * 3 + 1, NodeFlags::File, false},                  // beyond the base's blocks
  };
  for (const auto& c : cases) {
    auto tracked = block_on(t.working->tracks(t.context, c.id, c.flags));
    ASSERT_TRUE(tracked) << tracked.error().debug_string();
    EXPECT_EQ(*tracked, c.tracked) << c.id << " " << std::hex << c.flags;
  }
  // None of the six cases is the root or staged, so each one asks for the base: the first loads it
  // and the other five find it cached.
  EXPECT_EQ(t.working->base_loads(), 1u) << "the base is loaded once";

  // The kind is compared before tracking, so a tracked file is refused when a directory is wanted.
  EXPECT_FALSE(*block_on(t.working->tracks_as(t.context, t.old_file, NodeFlags::File, true)));
  EXPECT_TRUE(*block_on(t.working->tracks_as(t.context, t.old_file, NodeFlags::File, false)));
  // Tracked but not dirty, hence no change to hold.
  EXPECT_FALSE(*block_on(t.working->holds_tracked_change(t.context, t.old_file, NodeFlags::File)));
  EXPECT_TRUE(*block_on(t.working->holds_tracked_change(t.context, t.old_file, NodeFlags::DirtyModify | 1)));
  // The same new node gives false while dirty and true once staged, since staging is tested before
  // the base is asked.
  EXPECT_FALSE(*block_on(t.working->holds_tracked_change(t.context, fresh, NodeFlags::DirtyAdd | 1)));
  EXPECT_TRUE(*block_on(t.working->holds_tracked_change(t.context, fresh, NodeFlags::StagedAdd | 1)));
}

TEST(StateTracking, PathQueriesAnswerNoneForWhatIsUnknown) {
  OnBase t;
  add(t.working, t.context, 0, "new.txt");
  // An error is recorded and turned into false, so that it cannot pass for the nullopt some paths
  // below expect.
  auto ask = [&](std::string path) {
    auto answer = block_on(t.working->relative_path_tracked_as(t.context, path, 0));
    EXPECT_TRUE(answer) << path << ": " << answer.error().debug_string();
    return answer ? *answer : std::optional<bool>(false);
  };
  // True stands for a directory and false for a file. The three nullopt cases end at different
  // points: new.txt is found but not in the base, no/such/path is not found, and the empty path
  // leads to the root, id 0.
  EXPECT_EQ(ask("dir"), std::optional<bool>(true));
  EXPECT_EQ(ask("dir/old.txt"), std::optional<bool>(false));
  EXPECT_EQ(ask("new.txt"), std::nullopt) << "not tracked";
  EXPECT_EQ(ask("no/such/path"), std::nullopt);
  EXPECT_EQ(ask(""), std::nullopt) << "the root";
}

// --- dirty paths ------------------------------------------------------------------------------

std::vector<std::string> texts(const std::vector<util::path::RelativePath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(p.as_str());
  // Sorted so that the comparisons do not depend on the order of the walk.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateDirtyPaths, FilterModesThreeAndElevenDecide) {
  OnBase t;
  // The length 6 covers the five characters of the pattern and the newline, without the
  // terminating zero.
  auto rules = filter::parse_filter(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("*.txt\n"), 6), "rules");
  ASSERT_TRUE(rules);
  // The filter sits in a derived context, so the same working State can be asked with it and
  // without it.
  auto filtered = std::make_shared<const repository::context::RepositoryContext>(
      t.context->to_filter_context(std::make_shared<filter::Filter>(std::move(*rules), filter::FilterInstance{})));
  const uint32_t fresh = add(t.working, t.context, t.dir, "new.txt");
  const uint32_t empty = add(t.working, t.context, 0, "empty", 0);
  const uint32_t gone = add(t.working, t.context, 0, "gone", 0);
  // Never marked itself: the deleted directory is expected as one path, without its contents.
  add(t.working, t.context, gone, "inside.bin");
  ASSERT_TRUE(block_on(t.working->node_mark_dirty(t.context, fresh, NodeFlags::DirtyAdd, false)));
  ASSERT_TRUE(block_on(t.working->node_mark_dirty(t.context, t.old_file, NodeFlags::DirtyModify, false)));
  ASSERT_TRUE(block_on(t.working->node_mark_dirty(t.context, empty, NodeFlags::DirtyAdd, false)));
  ASSERT_TRUE(block_on(t.working->node_mark_dirty(t.context, gone, NodeFlags::DirtyDelete, false)));

  auto unfiltered = block_on(t.working->collect_dirty_paths_linked(t.context, 0, {}, 0));
  ASSERT_TRUE(unfiltered) << unfiltered.error().debug_string();
  // Just the four marked nodes; `dir` is walked through but not reported for having dirty
  // children.
  EXPECT_EQ(texts(*unfiltered), (std::vector<std::string>{"dir/new.txt", "dir/old.txt", "empty", "gone"}));

  // *.txt is ignored: the untracked new file stays hidden (mode 3), the
  // tracked one is asked again with mode 11 and reported.
  auto collected = block_on(t.working->collect_dirty_paths_linked(filtered, 0, {}, 0));
  ASSERT_TRUE(collected) << collected.error().debug_string();
  // `empty` and `gone` do not match *.txt, so the filter leaves them in.
  EXPECT_EQ(texts(*collected), (std::vector<std::string>{"dir/old.txt", "empty", "gone"}));

  // With the command's force flag the filter is not asked at all.
  interface::VornGlobalArgs forced;
  // The context still carries the filter and only the command's arguments differ, yet dir/new.txt
  // comes back.
  forced.force = true;
  auto everything =
      vorn_revision::testing::run_command_with(forced, t.working->collect_dirty_paths_linked(filtered, 0, {}, 0));
  ASSERT_TRUE(everything) << everything.error().debug_string();
  EXPECT_EQ(texts(*everything), (std::vector<std::string>{"dir/new.txt", "dir/old.txt", "empty", "gone"}));

  // The path given with the start node is the prefix of what is reported, and here the start
  // itself is the one result.
  auto start_empty =
      block_on(t.working->collect_dirty_paths_linked(t.context, empty, util::path::RelativePath::from_str("empty"), 0));
  EXPECT_EQ(texts(*start_empty), (std::vector<std::string>{"empty"})) << "a new empty directory as start";
  auto start_file = block_on(t.working->collect_dirty_paths_linked(
      t.context, t.old_file, util::path::RelativePath::from_str("dir/old.txt"), 0));
  // A file as start yields nothing, although old.txt is dirty and was reported by the walk from
  // the root.
  EXPECT_TRUE(start_file->empty());
}

TEST(StateDirtyPaths, LinksAreFollowedEightDeep) {
  auto context = memory_context();
  // Ten repositories; each holds a dirty file f<i> and a link "l" to the next.
  Hash next_address;
  vorn_base::types::Partition next_id;
  // Built from the innermost repository outwards, because a link stores the address of its target,
  // which exists only after that one is serialized. Depth 9 has no link.
  for (int depth = 9; depth >= 0; --depth) {
    auto state = State::new_empty();
    const uint32_t f = add(state, context, 0, "f" + std::to_string(depth));
    EXPECT_TRUE(block_on(state->node_mark_dirty(context, f, NodeFlags::DirtyModify, false)));
    if (depth < 9) {
      node::Node link = template_for("l", NodeFlags::Link);
      // Both values were left by the previous round: the target's saved hash, and its 16 byte
      // partition id, which goes to the start of the context. At depth 8 the id consists of 0x49
      // bytes, set at depth 9.
      link.address.hash = next_address;
      std::memcpy(link.address.context.bytes.data(), next_id.bytes.data(), 16);
      link.child = 0;
      auto id = block_on(state->node_add(context, "l", link, 0));
      ASSERT_TRUE(id);
      EXPECT_TRUE(block_on(state->node_mark_dirty(context, *id, NodeFlags::DirtyModify, false)));
    }
    // Must follow the adding and marking above, or the saved revision would lack them.
    next_address = *block_on(state->serialize(context));
    // A different fill byte per depth gives each repository its own partition id.
    next_id.bytes.fill(static_cast<uint8_t>(0x40 + depth));
  }
  auto top = *block_on(State::deserialize(context, next_address));
  auto collected = block_on(top->collect_dirty_paths_linked(context, 0, {}, 0));
  ASSERT_TRUE(collected) << collected.error().debug_string();
  std::vector<std::string> expected;
  std::string prefix;
  // Nine files are expected: f0 lies at the top and f8 behind eight links. f9 would need a ninth.
  // The links are dirty too, but are followed and do not appear as paths of their own.
  for (int depth = 0; depth <= 8; ++depth) {
    expected.push_back(prefix + "f" + std::to_string(depth));
    prefix += "l/";
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts(*collected), expected) << "the ninth link is passed over";
}

}  // namespace
}  // namespace vorn_revision::state
