// The layers of a working tree beside their repositories' contexts, and the
// subtree of a layer State that a layer sync compares.
//
//   auto mounted = co_await layer::list_with_context(context);   // in "layer.toml" order
//   auto side = co_await layer::drawn_subtree_state(l.context, state, source_path, target_path);
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/layer.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::layer {

// A layer beside the context of its own repository.
struct LayerWithContext {
  Layer layer;
  state::SharedContext context;
};

// The layers, each with its repository's context, in layer order. The
// contexts are derived all at once, since each may wait on a remote.
LayerResult<std::vector<LayerWithContext>> list_with_context(state::SharedContext context);

// The subtree at `source_path` of `state` (through a link into the linked
// repository's State), labelled `path`; the side without a node when there
// is none to draw. Never fails.
boost::asio::awaitable<change::NodeChangeState> drawn_subtree_state(state::SharedContext context,
                                                                    state::SharedState state,
                                                                    util::path::RelativePath source_path,
                                                                    util::path::RelativePath path);

}  // namespace vorn_revision::layer
