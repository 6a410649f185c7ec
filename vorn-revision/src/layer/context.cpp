/*
 * Pairs the listed layers with contexts derived for their repositories, and finds the node that
 * stands for a layer's source path in a State. The contexts come from concurrent tasks that finish
 * in any order; the index each task carries puts its result back beside the right layer. The
 * subtree lookup turns a failed step into a state without a node, so its callers have no error to
 * handle.
 */
#include "vorn-revision/src/layer/context.h"

#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/state/diff.h"

namespace vorn_revision::layer {

namespace {

using vorn_base::types::Partition;

namespace pa = platform::async;

// A layer's place in the list and its derived context.
using Derived = std::pair<size_t, state::SharedContext>;

// Takes its arguments by value because it runs as a task of its own, apart from the frame that
// spawned it.
boost::asio::awaitable<Derived> derive_layer_context(state::SharedContext context, size_t index, Partition repository) {
  auto deriving = context->to_layer_context(repository);
  state::SharedContext derived = co_await std::move(deriving);
  co_return Derived(index, std::move(derived));
}

}  // namespace

LayerResult<std::vector<LayerWithContext>> list_with_context(state::SharedContext context) {
  auto listing = list(context);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<LayerWithContext> out;
  out.reserve(listed->size());
  // The slots are filled in file order first, with null contexts that the join loop replaces.
  for (Layer& l : *listed) out.push_back(LayerWithContext{std::move(l), nullptr});
  pa::JoinSet<Derived> tasks;
  for (size_t i = 0; i < out.size(); ++i) {
    auto deriving = derive_layer_context(context, i, out[i].layer.repository);
    tasks.spawn(vorn_base::runtime::core_runtime(), std::move(deriving), pa::Locals::current());
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    // An empty outer value means that no task is left; an empty inner one means that a task ended
    // without a result, which fails the whole listing.
    if (!joined) break;
    if (!*joined) co_return std::unexpected(LayerError::internal("Failed to derive a layer context"));
    out[(*joined)->first].context = std::move((*joined)->second);
  }
  co_return out;
}

boost::asio::awaitable<change::NodeChangeState> drawn_subtree_state(state::SharedContext context,
                                                                    state::SharedState state,
                                                                    util::path::RelativePath source_path,
                                                                    util::path::RelativePath path) {
  // An empty source path means the whole State, so node 0 is drawn without a lookup.
  if (source_path.as_str().empty()) {
    auto drawing = state::node_change_state(context, state, path, 0);
    co_return co_await std::move(drawing);
  }
  auto finding = state->find_node_link(context, std::string(source_path.as_str()));
  auto found = co_await std::move(finding);
  // A lookup ending on a root, or on nothing, draws nothing.
  if (found && found->node != 0 && found->node != node::NO_NODE) {
    const uint32_t id = found->node;
    // The node may lie behind a link, so drawing uses the context and State that resolve gives
    // back. If resolve fails, control falls through to the invalid state below.
    auto resolving = node::NodeLink::resolve(*found, context, state);
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      auto drawing = state::node_change_state(resolved->first, resolved->second, path, id);
      co_return co_await std::move(drawing);
    }
  }
  co_return change::NodeChangeState::invalid(std::move(context), std::move(state), std::move(path));
}

}  // namespace vorn_revision::layer
