// The layers mounted into a working tree, as staging and dirty marking see
// them: the list from "layer.toml", each layer's States, its mount paths and
// the record of a new staged revision.
//
//   auto layers = co_await layer::list(context);   // no "layer.toml": none
//   for (auto& l : *layers) auto state = co_await layer::deserialize_current_and_staged(l, context);
//
// Layer repositories cannot be opened in this build: a working tree that has
// a "layer.toml" answers LayerError "layers are not available in this build",
// which the stage command takes for "no layers".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/config/layer.h"

namespace vorn_revision::layer {

namespace leaf = vorn_base::error;
using Layer = util::config::layer::Layer;

struct [[nodiscard]] LayerError : vorn_error_set::set::ErrorSetOf<LayerError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

template <class T>
using LayerResult = boost::asio::awaitable<std::expected<T, LayerError>>;

// One layer's repository and its two States (the staged one is the current
// one when nothing is staged in the layer).
struct LayerState {
  state::SharedContext context;
  state::SharedState current;
  state::SharedState staged;
};

LayerResult<std::vector<Layer>> list(state::SharedContext context);
LayerResult<LayerState> deserialize_current_and_staged(const Layer& layer, state::SharedContext context);
// Rewrites "layer.toml" with the layer's staged hash.
LayerResult<void> store_layer_staged(state::SharedContext context, std::string target_path,
                                     vorn_base::types::Partition repository, vorn_base::types::Hash staged);
// The layers' target paths, in layer order.
std::vector<std::string> mount_paths(const std::vector<Layer>& layers);

}  // namespace vorn_revision::layer
