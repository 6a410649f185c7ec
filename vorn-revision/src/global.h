// Per-user state of the library outside any repository: the global data
// directory (default shared stores, the shared-store registry, external
// instance directories) and the global configuration "config.toml" (each
// remote's default shared store, whether new repositories use one, how the
// out-of-process service starts). VORN_GLOBAL_PATH, when set, is the root of
// both ("<root>/data", "<root>/config"); otherwise they are the per-user
// folders of "com.tolvrunde.vorn".
//
//   auto config = co_await GlobalConfig::load();                  // a reader
//   auto locked = co_await GlobalConfig::load_locked();           // a change
//   locked->first.set_default_path_for_remote_url(url, dir);
//   co_await locked->first.save(std::move(locked->second));
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::global {

// Its text is the newest context, ": ", then the cause.
VORN_ERROR_SET(GlobalConfigError);

// The data directory, created with its parents when missing.
std::expected<std::filesystem::path, GlobalConfigError> get_global_data_dir();
// Creates the directory and its parents when nothing exists at the path
// (an existing file counts as existing).
std::expected<void, GlobalConfigError> make_path_if_nonexistent(const std::filesystem::path& path);

struct DefaultSharedStoreConfigValue {
  std::string path_to_store;  // the shared-store directory, absolute or relative
  bool operator==(const DefaultSharedStoreConfigValue&) const = default;
};

struct ServiceConfig {
  std::optional<std::string> executable;
  std::optional<bool> use_automatically;
  bool operator==(const ServiceConfig&) const = default;
};

class GlobalConfig : public util::config::SaveableConfig<GlobalConfig, GlobalConfigError> {
 public:
  static constexpr std::string_view kLoadContext = "Loading global config";
  static constexpr std::string_view kSaveContext = "saving global config";

  // Keyed by remote URL, normalised on every load; read also as "default_global_stores".
  std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores;
  // Read also as "use_global_store_automatically"; unset counts as false.
  std::optional<bool> use_shared_store_automatically;
  ServiceConfig service;

  // "<config dir>/config.toml", the folder created when missing.
  static std::expected<std::filesystem::path, GlobalConfigError> file_location();
  // Keys normalised; of keys that normalise alike the one sorting first as written wins.
  static GlobalConfig modify_on_load(GlobalConfig config);

  // Records `path` as the remote's default shared-store directory; "bad path"
  // for a path that is not UTF-8.
  std::expected<void, GlobalConfigError> set_default_path_for_remote_url(std::string_view remote_url,
                                                                         const std::filesystem::path& path);
  // The recorded directory made absolute, else the suggested one.
  std::expected<std::filesystem::path, GlobalConfigError> default_shared_store_directory_for_remote(
      std::string_view remote_url) const;
  // The executable, trimmed; none when unset or blank.
  std::optional<std::string> service_executable() const;

  static std::expected<GlobalConfig, std::string> from_toml(const toml::table& document);
  std::expected<std::string, std::string> to_toml() const;
  bool operator==(const GlobalConfig& other) const {
    return default_shared_stores == other.default_shared_stores &&
           use_shared_store_automatically == other.use_shared_store_automatically && service == other.service;
  }
};

}  // namespace vorn_revision::global
