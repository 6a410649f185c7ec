// The per-user list of shared-store directories the library has created,
// each with the remote URL it was created for: "<global data dir>/stores/
// registry.toml". It changes only when a shared store is created, under the
// file's lock, so that creations in several processes all end up listed:
//
//   auto locked = co_await SharedStoreRegistry::load_locked();
//   locked->first.register_store(remote_url, directory);
//   co_await locked->first.save(std::move(locked->second));
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::shared_store::registry {

VORN_ERROR_SET(SharedStoreRegistryError);

struct SharedStoreRegistryEntry {
  std::string remote_url;  // as given; empty for a store created without one
  std::string path;        // the shared-store directory, lexically cleaned
  bool operator==(const SharedStoreRegistryEntry&) const = default;
};

class SharedStoreRegistry : public util::config::SaveableConfig<SharedStoreRegistry, SharedStoreRegistryError> {
 public:
  static constexpr std::string_view kLoadContext = "Loading global config";
  static constexpr std::string_view kSaveContext = "saving global config";

  std::vector<SharedStoreRegistryEntry> entries;  // in registration order

  static std::expected<std::filesystem::path, SharedStoreRegistryError> file_location();
  static SharedStoreRegistry modify_on_load(SharedStoreRegistry registry) { return registry; }

  // Appends the directory unless an entry names the same cleaned path (that
  // entry keeps its remote URL).
  void register_store(std::string remote_url, const std::filesystem::path& path);

  static std::expected<SharedStoreRegistry, std::string> from_toml(const toml::table& document);
  std::expected<std::string, std::string> to_toml() const;
  bool operator==(const SharedStoreRegistry& other) const { return entries == other.entries; }
};

}  // namespace vorn_revision::shared_store::registry
