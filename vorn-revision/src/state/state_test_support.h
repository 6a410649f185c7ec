// Test helpers for States built node by node in memory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state::test_support {

using vorn_revision::testing::block_on;

// Sets only the flags and the name hash and leaves the rest at the node's defaults. The name text
// is not kept here, so node_add must be given the same name.
inline node::Node template_for(std::string_view name, uint16_t flags) {
  node::Node n;
  n.flags = flags;
  n.name_hash = vorn_storage::hash::hash_string(name);
  return n;
}

// Without flags the new node is a file; pass 0 for a directory. The returned id serves as the
// parent of later calls, so a directory must be added before its contents. A failure is recorded
// without ending the test, and NO_NODE comes back.
inline uint32_t add(const SharedState& state, const SharedContext& context, uint32_t parent, const std::string& name,
                    uint16_t flags = node::NodeFlags::File) {
  auto added = block_on(state->node_add(context, name, template_for(name, flags), parent));
  EXPECT_TRUE(added) << name << ": " << added.error().debug_string();
  return added ? *added : node::NO_NODE;
}

// Edits the node in place through its block's writer, with the id split into block index and slot.
// A failed ASSERT leaves just this helper: `change` is not run and the calling test goes on.
inline void rewrite_node(const SharedState& state, const SharedContext& context, uint32_t id,
                         const std::function<void(node::Node&)>& change) {
  auto block = block_on(state->block(node_block_index(id), context));
  ASSERT_TRUE(block);
  auto writer = (*block)->writer();
  change(writer.node(node_slot(id)));
}

// A failed read gives 0, the same value as a directory without marks; the recorded failure tells
// the two apart.
inline uint16_t flags_of(const SharedState& state, const SharedContext& context, uint32_t id) {
  auto record = block_on(state->node(context, id));
  EXPECT_TRUE(record) << record.error().debug_string();
  return record ? record->flags : 0;
}

// Replaces the whole flag word, so include the kind bit, or a file turns into a directory.
inline void set_flags(const SharedState& state, const SharedContext& context, uint32_t id, uint16_t flags) {
  rewrite_node(state, context, id, [flags](node::Node& n) { n.flags = flags; });
}

inline vorn_base::types::Hash store_blob(const SharedContext& context, std::span<const uint8_t> bytes) {
  auto written =
      block_on(immutable::write(context, vorn_base::types::Context::zero(), vorn_base::types::Bytes::copy_from(bytes),
                                immutable::write_options_from_repository(*context)));
  EXPECT_TRUE(written) << written.error().debug_string();
  return written->hash;
}

// Written and loaded again: a clean State with no modified block.
inline SharedState reloaded(const SharedState& state, const SharedContext& context) {
  auto written = block_on(state->serialize(context));
  EXPECT_TRUE(written) << written.error().debug_string();
  auto loaded = block_on(State::deserialize(context, *written));
  EXPECT_TRUE(loaded) << loaded.error().debug_string();
  return *loaded;
}

}  // namespace vorn_revision::state::test_support
