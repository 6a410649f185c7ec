#include "vorn-revision/src/layer.h"

#include <system_error>

namespace vorn_revision::layer {

namespace {

LayerError unavailable() { return LayerError::internal("layers are not available in this build"); }

}  // namespace

LayerResult<std::vector<Layer>> list(state::SharedContext context) {
  auto dot = context->dot_dir_path();
  if (!dot) co_return std::vector<Layer>{};
  std::error_code ec;
  // Without the file there are no layers; with it, layers this build cannot open.
  if (!std::filesystem::exists(*dot / "layer.toml", ec) && !ec) co_return std::vector<Layer>{};
  co_return std::unexpected(unavailable());
}

LayerResult<LayerState> deserialize_current_and_staged(const Layer&, state::SharedContext) {
  co_return std::unexpected(unavailable());
}

LayerResult<void> store_layer_staged(state::SharedContext, std::string, vorn_base::types::Partition,
                                     vorn_base::types::Hash) {
  co_return std::unexpected(unavailable());
}

std::vector<std::string> mount_paths(const std::vector<Layer>& layers) {
  std::vector<std::string> paths;
  paths.reserve(layers.size());
  for (const auto& l : layers) paths.push_back(l.target_path);
  return paths;
}

}  // namespace vorn_revision::layer
