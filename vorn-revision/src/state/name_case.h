// Children of one directory whose names hash alike: the same name twice, or
// names that differ only by letter case. Lookups see only one of them.
//
//   auto checked = co_await verify_node_name_case(context, state, 0);
//
// Byte-identical twins are unified: the lower node id stays and the deletion
// of the other is staged. Names that differ only by case are two different
// user files on a case-sensitive file system; nothing is chosen for the
// user: an Error line names both paths and ids and the check fails with
// "Name case clash"; twins unified before the clash stay staged in memory
// only, as verification then stores nothing. Standard input and output are
// never used.
#pragma once

#include <cstdint>

#include "vorn-revision/src/state/state.h"

namespace vorn_revision::state {

StateResult<void> verify_node_name_case(SharedContext context, SharedState state, uint32_t directory);

}  // namespace vorn_revision::state
