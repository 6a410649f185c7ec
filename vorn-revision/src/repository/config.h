// A repository's "config.toml" in its dot directory: the record, its reader
// (aliases, refusals) and writer (fixed key order), loading and saving, the
// one consistency rule between sections, the store-maintenance options and
// the shared-store choice of a new repository.
//
//   auto config = co_await load_repository_config_from_dot_dir(dot_dir);
//   if (config->store) options = config->store->to_options();
//   co_await save_config(dot_dir / "config.toml", *config);
//
// Every key is optional, and an absent section differs from a present one
// whose keys are all unset: both are kept as they were read and written back
// the same way. Unknown keys are dropped.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/util/config/toml_text.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::repository::config {

using error::RepositoryError;

// The maintenance settings of a local immutable store: an absent limit
// starts no loop.
struct StoreOptions {
  std::optional<uint64_t> max_capacity;  // eviction limit
  std::optional<uint64_t> max_size;      // compaction limit
  std::chrono::seconds eviction_delay{0};
  std::chrono::seconds compaction_delay{0};
  bool operator==(const StoreOptions&) const = default;
};

// The `store` table; also a shared store's `store_config` table.
struct StoreConfig {
  std::optional<uint64_t> max_capacity;
  std::optional<uint64_t> eviction_delay;    // whole seconds
  std::optional<uint64_t> max_size;          // bytes
  std::optional<uint64_t> compaction_delay;  // whole seconds
  std::optional<bool> verify_write;

  // 2,000,000 / 30 s / 10 GiB / 50 s, no verify_write.
  static StoreConfig default_section();
  // All four set; an unset key counts as 0.
  StoreOptions to_options() const;

  // The table (or array of its five values, or a date: nothing set) at
  // `node`, found under `path`.
  static std::expected<StoreConfig, std::string> read(const toml::node& node, std::string path);
  // Its set keys under a "[<header>]" line.
  std::expected<void, std::string> write(util::config::toml_text::TomlWriter& out, std::string_view header) const;
  bool operator==(const StoreConfig&) const = default;
};

struct SharedStoreToUseConfig {
  std::optional<bool> use_shared_store;          // read also as "use_global_store"
  std::optional<std::string> shared_store_path;  // read also as "global_store_path"

  bool operator==(const SharedStoreToUseConfig&) const = default;
};

struct FileConfig {
  std::optional<bool> direct_write;
  std::optional<bool> flush_write;
  bool operator==(const FileConfig&) const = default;
};

enum class VfsType : uint8_t { None = 0, Razu = 1 };
std::string_view to_string(VfsType type) noexcept;

struct VfsConfig {
  VfsType vfs_type = VfsType::None;  // required inside the table
  bool operator==(const VfsConfig&) const = default;
};

struct SyncConfig {
  std::optional<bool> prefetch_tree;
  bool operator==(const SyncConfig&) const = default;
};

struct RepositoryConfig {
  std::optional<std::string> remote_url;
  std::optional<std::string> identity;
  std::optional<SharedStoreToUseConfig> shared_store_to_use;  // read also as "global_store_to_use"
  std::optional<StoreConfig> store;
  std::optional<FileConfig> file;
  std::optional<VfsConfig> vfs;
  std::optional<SyncConfig> sync;

  static std::expected<RepositoryConfig, std::string> from_toml(const toml::table& document);
  std::expected<std::string, std::string> to_toml() const;

  // A RAZU working tree needs a shared store: "Using RAZU without using a
  // shared store" otherwise.
  std::expected<void, RepositoryError> validate() const;
  bool operator==(const RepositoryConfig&) const = default;
};

// How a new repository's command asks for a shared store.
enum class VornSharedStoreMode : uint32_t { Inherit = 0, Enabled = 1, Disabled = 2 };

// The shared-store section of a new repository: none unless the mode is
// Enabled, or Inherit with `use_automatically`; a given path made absolute.
std::expected<std::optional<SharedStoreToUseConfig>, util::path::PathError> from_api_args(bool use_automatically,
                                                                                          VornSharedStoreMode mode,
                                                                                          std::string_view path);

// The file at `path`; a missing file gives the record with nothing set.
// Failures carry "Failed to load config file".
boost::asio::awaitable<std::expected<RepositoryConfig, RepositoryError>> load_config(std::filesystem::path path);
// load_config of the dot directory's "config.toml".
boost::asio::awaitable<std::expected<RepositoryConfig, RepositoryError>> load_repository_config_from_dot_dir(
    std::filesystem::path dot_dir);
// Writes the record over the file; failures carry "Failed to save config file".
boost::asio::awaitable<std::expected<void, RepositoryError>> save_config(std::filesystem::path dot_dir_config_path,
                                                                         RepositoryConfig config);

}  // namespace vorn_revision::repository::config
