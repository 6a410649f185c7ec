// Tree prefetch: a State whose blocks only the server holds ends with its
// node blocks and their name tables in the local store; without a remote the
// blocks are local already and all of them count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/prefetch.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::state {
namespace {

using quorrel_fakes::FakeRevisionRemote;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::testing::memory_context;
using vorn_revision::testing::run_command;

// The tests rely on this count: 1100 names spread over three node blocks give the three blocks and
// three name tables that the expectations spell out. Changing it means revisiting those numbers.
constexpr int kFiles = 1100;  // three node blocks

// A context of the fake's repository over an empty local store.
SharedContext copy_on(const std::shared_ptr<FakeRevisionRemote>& remote, bool publish) {
  Partition id;
  // Every context gets the same partition bytes, so what one publishes through the fake can be
  // read by another, although each call builds its own memory context.
  id.bytes.fill(7);
  auto connected =
      run_command(remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
  auto base = memory_context(nullptr, RemoteState::from_result(std::move(connected)));
  RepositoryContext context = base->inherited();
  // With publish false, what this context writes stays off the server. The test that reads through
  // such a copy therefore leaves the fake's contents as the publishing context made them.
  context.skip_remote_write = !publish;
  return std::make_shared<const RepositoryContext>(std::move(context));
}

Hash written_state(const SharedContext& context) {
  auto state = State::new_empty();
  for (int i = 0; i < kFiles; ++i) test_support::add(state, context, 0, "scene-" + std::to_string(i) + ".blend");
  auto written = run_command(state->serialize(context));
  EXPECT_TRUE(written) << written.error().debug_string();
  // An EXPECT doesn't leave the function, so a failed write is handed on as a zero hash. The first
  // test asserts on that hash before using it.
  return written ? *written : Hash::zero();
}

// The stored node blocks of a State and the name tables they name.
std::pair<std::vector<Address>, std::vector<Address>> stored_parts(const SharedContext& context, Hash revision) {
  auto loaded = run_command(State::deserialize(context, revision));
  EXPECT_TRUE(loaded);
  auto tree = run_command((*loaded)->tree(context));
  EXPECT_TRUE(tree);
  auto list = run_command((*loaded)->node_block_addresses(context, tree->node_block_list_hash, tree->block_count));
  EXPECT_TRUE(list);
  std::vector<Address> blocks;
  // The same walk as in prefetch_tree: one hash per step, a trailing part shorter than a hash is
  // not read, and zero entries are left out because they stand for empty blocks without an address
  // to look up.
  for (size_t i = 0; i + Hash::SIZE <= list->size(); i += Hash::SIZE) {
    const Hash entry = Hash::from_bytes(list->span().subspan(i, Hash::SIZE));
    if (!entry.is_zero()) blocks.push_back(Address{entry, Context::zero()});
  }
  auto names = run_command((*loaded)->block_name_addresses(context, tree->block_count));
  return {blocks, names};
}

size_t held_locally(const SharedContext& context, const std::vector<Address>& addresses) {
  size_t held = 0;
  // Asks about each address singly and fetches none, so it can be called before and after the
  // prefetch without changing what it measures.
  for (const Address& address : addresses) held += run_command(immutable::is_stored_local(context, address)) ? 1 : 0;
  return held;
}

TEST(StatePrefetch, BlocksAndNameTablesOnlyTheServerHeldEndLocal) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  const Hash revision = written_state(copy_on(remote, /*publish=*/true));
  ASSERT_FALSE(revision.is_zero());
  // The addresses are collected through a context of their own. Loading the blocks through the
  // copy under test would bring them into its store and spoil the zero counts expected before the
  // prefetch.
  auto [blocks, names] = stored_parts(copy_on(remote, true), revision);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(names.size(), 3u);

  auto copy = copy_on(remote, /*publish=*/false);
  auto loaded = run_command(State::deserialize(copy, revision));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  // The baseline: deserializing the State has brought in neither blocks nor name tables, so the
  // threes found afterwards are the work of prefetch_tree.
  EXPECT_EQ(held_locally(copy, blocks), 0u);
  EXPECT_EQ(held_locally(copy, names), 0u);

  vorn_base::testing::LogCapture logs;
  const auto counts = run_command(prefetch_tree(*loaded, copy));
  EXPECT_EQ(counts.blocks, 3u);
  EXPECT_EQ(counts.block_total, 3u);
  EXPECT_EQ(counts.names, 3u);
  EXPECT_EQ(counts.name_total, 3u);
  EXPECT_EQ(held_locally(copy, blocks), 3u);
  EXPECT_EQ(held_locally(copy, names), 3u);
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    // The elapsed time differs from run to run, so each message is cut before " in ", leaving
    // "Prefetched 3 of 3 tree blocks" to compare exactly. The vector comparison also fixes the
    // order, blocks before names.
    if (record.message.starts_with("Prefetched"))
      lines.push_back(record.message.substr(0, record.message.find(" in ")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Prefetched 3 of 3 tree blocks", "Prefetched 3 of 3 name tables"}));

  // Offline now, every file name still reads.
  remote->set_broken(true);
  auto children = run_command((*loaded)->node_children(copy, 0));
  ASSERT_TRUE(children) << children.error().debug_string();
  ASSERT_EQ(children->size(), static_cast<size_t>(kFiles));
  for (uint32_t id : {children->front(), children->back()}) {
    auto path = run_command((*loaded)->node_path(copy, id));
    ASSERT_TRUE(path) << path.error().debug_string();
    EXPECT_TRUE(path->starts_with("scene-")) << *path;
  }
}

TEST(StatePrefetch, WithoutARemoteTheLocalTreeCountsWhole) {
  auto context = memory_context();
  const Hash revision = written_state(context);
  auto loaded = run_command(State::deserialize(context, revision));
  ASSERT_TRUE(loaded);
  const auto counts = run_command(prefetch_tree(*loaded, context));
  EXPECT_EQ(counts.blocks, 3u);
  EXPECT_EQ(counts.block_total, 3u);
  EXPECT_EQ(counts.names, 3u);
  EXPECT_EQ(counts.name_total, 3u);

  // An empty State has one empty block and no names.
  auto empty = State::new_empty();
  // With no names collected, fetched_locally returns 0 before any fetch, so both name counts stay
  // zero.
  const auto none = run_command(prefetch_tree(empty, context));
  EXPECT_EQ(none.names, 0u);
  EXPECT_EQ(none.name_total, 0u);
}

}  // namespace
}  // namespace vorn_revision::state
