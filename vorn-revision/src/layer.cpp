/*
 * Keeps the layer list in layer.toml and loads the States its entries point to. A read goes from
 * the context's dot directory to the file path, then to a LayerConfig, and an error on the way
 * ends it as a LayerError. A store reads the whole config, changes one entry in memory and saves
 * the whole config again, so two stores on the same file must not overlap, or the later save drops
 * the earlier change. The debug strings feed the log line written after a store.
 */
#include "vorn-revision/src/layer.h"

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::layer {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kLogTarget = "vorn_revision::layer";

// Which of an entry's revisions a store rewrites.
struct Update {
  // Without a value the entry keeps the revision it has; a zero hash counts as a value and is
  // written.
  std::optional<Hash> current;
  std::optional<Hash> staged;
};

LayerResult<void> store_layer(state::SharedContext context, std::string target_path, Partition repository,
                              Update update) {
  auto path = layer_config_path(*context);
  if (!path) co_return std::unexpected(std::move(path).error());
  auto loading = load_config(*path);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  LayerConfig config = std::move(*loaded);
  // Both the repository and the target path must match, since one repository may be mounted at
  // several paths. If two entries are equal in both, the later one stays as it is.
  auto entry = std::find_if(config.layers.begin(), config.layers.end(),
                            [&](const Layer& l) { return l.repository == repository && l.target_path == target_path; });
  if (entry == config.layers.end()) co_return std::unexpected(LayerError(leaf::LayerNotFound{}));
  if (update.current) entry->current = *update.current;
  if (update.staged) entry->staged = *update.staged;
  // Rendered here because the next statement moves config away, while the log line has to wait
  // until the save has succeeded.
  const std::string shown = debug_string(config);
  auto saving = save_config(*path, std::move(config));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  VORN_LOG(Level::Detail, kLogTarget, "Saved layer config: {}", shown);
  co_return std::expected<void, LayerError>{};
}

}  // namespace

// The dot directory's own error becomes the InvalidArguments detail, so the caller can see why
// there is no path.
std::expected<std::filesystem::path, LayerError> layer_config_path(
    const repository::context::RepositoryContext& context) {
  auto dot = context.dot_dir_path();
  if (!dot) return std::unexpected(LayerError(leaf::InvalidArguments{dot.error()}));
  return *dot / "layer.toml";
}

LayerResult<LayerConfig> load_config(std::filesystem::path path) {
  auto loading = util::config::load<LayerConfig>(std::move(path));
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(forward_error_any<LayerError>(std::move(loaded).error(), "Failed to load configuration"));
  co_return std::move(*loaded);
}

LayerResult<void> save_config(std::filesystem::path path, LayerConfig config) {
  auto saving = util::config::layer::save_layer_config(std::move(config), std::move(path));
  auto saved = co_await std::move(saving);
  if (!saved)
    co_return std::unexpected(forward_error_any<LayerError>(std::move(saved).error(), "Failed to save configuration"));
  co_return std::expected<void, LayerError>{};
}

LayerResult<std::vector<Layer>> list(state::SharedContext context) {
  auto path = layer_config_path(*context);
  if (!path) co_return std::unexpected(std::move(path).error());
  auto loading = load_config(*path);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  co_return std::move(loaded->layers);
}

// Both revisions belong to the layer's repository, so they are read through the derived context
// and not through the one passed in.
LayerResult<LayerState> deserialize_current_and_staged(const Layer& layer, state::SharedContext context) {
  // The reference is read once, when the coroutine first runs, so the layer must live until the
  // result is first awaited. Later steps use the copy.
  const Layer copy = layer;
  auto deriving = context->to_layer_context(copy.repository);
  state::SharedContext layer_context = co_await std::move(deriving);
  auto loading = state::State::deserialize(layer_context, copy.current);
  auto current = co_await std::move(loading);
  if (!current)
    co_return std::unexpected(forward_error_any<LayerError>(std::move(current).error(), "Failed deserializing state"));
  // With nothing staged this pointer stays, so current and staged compare equal as pointers and no
  // second load takes place.
  state::SharedState staged = *current;
  if (!copy.nothing_staged()) {
    auto staged_loading = state::State::deserialize(layer_context, copy.staged);
    auto loaded = co_await std::move(staged_loading);
    if (!loaded)
      co_return std::unexpected(forward_error_any<LayerError>(std::move(loaded).error(), "Failed deserializing state"));
    staged = std::move(*loaded);
  }
  co_return LayerState{std::move(layer_context), std::move(*current), std::move(staged)};
}

// The token is not read here, but as a coroutine parameter it stays in the frame until the save is
// done.
LayerResult<void> store_layer_current(state::SharedContext context,
                                      repository::write_token::RepositoryWriteToken /*write_token*/,
                                      std::string target_path, Partition repository, Hash current,
                                      std::optional<Hash> staged) {
  auto storing = store_layer(std::move(context), std::move(target_path), repository, Update{current, staged});
  co_return co_await std::move(storing);
}

// The empty first member of Update leaves the entry's current revision alone.
LayerResult<void> store_layer_staged(state::SharedContext context, std::string target_path, Partition repository,
                                     Hash staged) {
  auto storing = store_layer(std::move(context), std::move(target_path), repository, Update{std::nullopt, staged});
  co_return co_await std::move(storing);
}

// Duplicates are kept, so the path at index i belongs to the layer at index i.
std::vector<std::string> mount_paths(const std::vector<Layer>& layers) {
  std::vector<std::string> paths;
  paths.reserve(layers.size());
  for (const auto& l : layers) paths.push_back(l.target_path);
  return paths;
}

// Doubled braces print as single ones. Metadata "x" shows as Some("x") and absent metadata as
// None; quotes inside the texts are not escaped, so the result is for reading and not for parsing.
std::string debug_string(const Layer& l) {
  return fmt::format(
      R"(Layer {{ target_path: "{}", source_path: "{}", repository: {}, metadata: {}, current: {}, staged: {} }})",
      l.target_path, l.source_path, l.repository.to_string(),
      l.metadata ? fmt::format(R"(Some("{}"))", *l.metadata) : std::string("None"), l.current.to_string(),
      l.staged.to_string());
}

// Without layers the result is "LayerConfig { layers: [] }".
std::string debug_string(const LayerConfig& config) {
  std::string out = "LayerConfig { layers: [";
  for (size_t i = 0; i < config.layers.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(config.layers[i]);
  }
  return out + "] }";
}

}  // namespace vorn_revision::layer
