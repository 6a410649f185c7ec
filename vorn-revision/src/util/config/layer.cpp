/*
 * Reads the `layers` array of tables into LayerConfig records, writes them back as TOML text, and
 * saves them unless the command is a dry run. Reading goes through toml_text::Fields, which keeps
 * the key path, so a refusal inside a layer names the exact key; the first one ends the whole
 * load. Writing goes through TomlWriter in a fixed key order.
 */
#include "vorn-revision/src/util/config/layer.h"

#include <fmt/format.h>

#include "vorn-base/src/types/toml_form.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/config/toml_text.h"

namespace vorn_revision::util::config::layer {

namespace {

namespace toml_form = vorn_base::types::toml_form;
using toml_text::at_key;
using toml_text::Fields;
using toml_text::TomlWriter;

// Looks the key up, hands its node to `read`, and wraps a failure with the key path and position,
// since `read` is given just the node.
template <class T, class Read>
std::expected<T, std::string> hex_field(const Fields& fields, std::string_view key, Read read) {
  auto node = fields.required(key);
  if (!node) return std::unexpected(std::move(node.error()));
  auto value = read(**node);
  if (!value) return std::unexpected(fields.refuse(**node, key, value.error()));
  return std::move(*value);
}

std::expected<Layer, std::string> read_layer(const toml::node& node, std::string path) {
  auto fields = Fields::of(node, std::move(path), "struct Layer");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Layer out;
  // Both paths are required strings, checked in this order, so a layer lacking both is refused for
  // `target_path`.
  for (auto [key, target] : {std::pair{"target_path", &out.target_path}, std::pair{"source_path", &out.source_path}}) {
    auto text = fields->required(key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = toml_text::as_string(**text, fields->path_of(key));
    if (!value) return std::unexpected(std::move(value.error()));
    *target = std::move(*value);
  }
  auto repository = hex_field<vorn_base::types::Partition>(*fields, "repository", toml_form::deserialize_partition);
  if (!repository) return std::unexpected(std::move(repository.error()));
  out.repository = *repository;
  // An absent key leaves metadata unset, while a value of another type still refuses the layer.
  auto metadata = fields->string("metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  out.metadata = std::move(*metadata);
  auto current = hex_field<vorn_base::types::Hash>(*fields, "current", toml_form::deserialize_hash);
  if (!current) return std::unexpected(std::move(current.error()));
  out.current = *current;
  auto staged = hex_field<vorn_base::types::Hash>(*fields, "staged", toml_form::deserialize_hash);
  if (!staged) return std::unexpected(std::move(staged.error()));
  out.staged = *staged;
  return out;
}

}  // namespace

bool Layer::nothing_staged() const noexcept { return staged.is_zero() || staged == current; }

std::expected<LayerConfig, std::string> LayerConfig::from_toml(const toml::table& document) {
  const Fields root = Fields::root(document);
  auto node = root.required("layers");
  if (!node) return std::unexpected(std::move(node.error()));
  const auto* list = (*node)->as_array();
  if (list == nullptr) {
    return std::unexpected(at_key(**node, "layers", toml_form::invalid_type(**node, "a sequence")));
  }
  LayerConfig out;
  for (size_t i = 0; i < list->size(); ++i) {
    // The index becomes part of the path: a bad `staged` in the second layer is reported under
    // `layers[1].staged`.
    auto layer = read_layer(*list->get(i), fmt::format("layers[{}]", i));
    if (!layer) return std::unexpected(std::move(layer.error()));
    out.layers.push_back(std::move(*layer));
  }
  return out;
}

std::expected<std::string, std::string> LayerConfig::to_toml() const {
  TomlWriter out;
  // With no layers the loop below would write nothing, and from_toml refuses a document without
  // the `layers` key.
  if (layers.empty()) {
    out.empty_array("layers");
    return out.take();
  }
  for (const Layer& layer : layers) {
    out.array_table("layers");
    out.string("target_path", layer.target_path);
    out.string("source_path", layer.source_path);
    out.string("repository", toml_form::serialize_hex(layer.repository.bytes));
    // An unset metadata gets no line, so it reads back as unset; an empty string is written and
    // stays distinct.
    if (layer.metadata) out.string("metadata", *layer.metadata);
    out.string("current", toml_form::serialize_hex(layer.current.bytes));
    out.string("staged", toml_form::serialize_hex(layer.staged.bytes));
  }
  return out.take();
}

boost::asio::awaitable<std::expected<void, SaveError>> save_layer_config(LayerConfig config,
                                                                         std::filesystem::path path) {
  // Outside a command there may be no context, in which case the save goes ahead.
  auto context = runtime::try_execution_context();
  if (context && context->global_args.dry_run) co_return std::expected<void, SaveError>();
  auto saving = save(std::move(config), std::move(path));
  co_return co_await std::move(saving);
}

}  // namespace vorn_revision::util::config::layer
