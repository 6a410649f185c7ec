// A working tree's "layer.toml" in its dot directory: the layers mounted
// into the tree, each a directory of another repository with its current and
// staged state.
//
//   auto layers = co_await load<LayerConfig>(dot_dir / "layer.toml");  // missing file: no layers
//   co_await save_layer_config(std::move(*layers), dot_dir / "layer.toml");
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::util::config::layer {

struct Layer {
  std::string target_path;  // repository-relative, in this working tree
  std::string source_path;  // relative to the layer repository's root
  vorn_base::types::Partition repository;
  std::optional<std::string> metadata;
  vorn_base::types::Hash current;
  vorn_base::types::Hash staged;

  // Staged all zeros, or equal to current.
  bool nothing_staged() const noexcept;
  bool operator==(const Layer&) const = default;
};

struct LayerConfig {
  std::vector<Layer> layers;  // required in the file

  static std::expected<LayerConfig, std::string> from_toml(const toml::table& document);
  std::expected<std::string, std::string> to_toml() const;
  bool operator==(const LayerConfig&) const = default;
};

// `save` of the record, except that a command running as a dry run writes
// nothing and succeeds.
boost::asio::awaitable<std::expected<void, SaveError>> save_layer_config(LayerConfig config,
                                                                         std::filesystem::path path);

}  // namespace vorn_revision::util::config::layer
