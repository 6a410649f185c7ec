// The layers mounted into a working tree: the list from "layer.toml" in the
// dot directory, each layer's current and staged States, and the records of
// a layer's new current or staged revision.
//
//   auto layers = co_await layer::list(context);   // no "layer.toml": none
//   for (auto& l : *layers) auto states = co_await layer::deserialize_current_and_staged(l, context);
//   co_await layer::store_layer_current(context, write_token, "lib", l.repository, new_current, Hash::zero());
//
// The file has no lock of its own: the commands that rewrite it hold the
// repository's write token, and a save replaces it by a rename, so readers
// see the old file or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/config/layer.h"

namespace vorn_revision::layer {

namespace leaf = vorn_base::error;
using Layer = util::config::layer::Layer;
using LayerConfig = util::config::layer::LayerConfig;

struct [[nodiscard]] LayerError : vorn_error_set::set::ErrorSetOf<LayerError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

template <class T>
using LayerResult = boost::asio::awaitable<std::expected<T, LayerError>>;

// One layer's repository and its two States (the very same State twice when
// nothing is staged in the layer).
struct LayerState {
  state::SharedContext context;
  state::SharedState current;
  state::SharedState staged;
};

// "layer.toml" in the context's dot directory; InvalidArguments without one.
std::expected<std::filesystem::path, LayerError> layer_config_path(
    const repository::context::RepositoryContext& context);
// A missing file is an empty list.
LayerResult<LayerConfig> load_config(std::filesystem::path path);
// Nothing is written in a dry run.
LayerResult<void> save_config(std::filesystem::path path, LayerConfig config);
LayerResult<std::vector<Layer>> list(state::SharedContext context);
LayerResult<LayerState> deserialize_current_and_staged(const Layer& layer, state::SharedContext context);
// Rewrites the first entry with this repository and exactly this target path
// (LayerNotFound, file unchanged, when there is none): its current revision
// and, when given, its staged one (zero clears it).
// The write token is the caller's proof that it is the repository's one
// writer; the configuration file has no lock of its own.
LayerResult<void> store_layer_current(state::SharedContext context,
                                      vorn_revision::repository::write_token::RepositoryWriteToken write_token,
                                      std::string target_path, vorn_base::types::Partition repository,
                                      vorn_base::types::Hash current, std::optional<vorn_base::types::Hash> staged);
// The same for the staged revision alone.
LayerResult<void> store_layer_staged(state::SharedContext context, std::string target_path,
                                     vorn_base::types::Partition repository, vorn_base::types::Hash staged);
// The layers' target paths, in layer order.
std::vector<std::string> mount_paths(const std::vector<Layer>& layers);
// Layer { target_path: "…", … }
std::string debug_string(const Layer& layer);
// LayerConfig { layers: [Layer { target_path: "…", … }] }
std::string debug_string(const LayerConfig& config);

}  // namespace vorn_revision::layer
