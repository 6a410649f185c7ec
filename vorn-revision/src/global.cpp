/*
 * Finds and creates the per-user data and config folders, and translates between config.toml and
 * GlobalConfig. from_toml checks the document's shape and keeps remote keys as written;
 * modify_on_load then rewrites them in normalised form. The setter and the lookup normalise their
 * argument the same way, so a lookup relies on a map filled through modify_on_load or the setter.
 * Changes stay in memory until the caller saves, when to_toml produces the text.
 */
#include "vorn-revision/src/global.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "vorn-base/src/directories.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/text.h"
#include "vorn-base/src/types/toml_form.h"
#include "vorn-revision/src/shared_store.h"
#include "vorn-revision/src/util/config/toml_text.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-revision/src/util/url.h"

namespace vorn_revision::global {

namespace {

namespace fs = std::filesystem;
namespace toml_form = vorn_base::types::toml_form;
using util::config::toml_text::at_key;
using util::config::toml_text::Fields;
using util::config::toml_text::join_key;
using util::config::toml_text::TomlWriter;

enum class Folder { Data, Config };

// "<VORN_GLOBAL_PATH>/<data|config>", else the per-user folder; created when missing.
std::expected<fs::path, GlobalConfigError> global_folder(Folder which) {
  fs::path folder;
  // A variable set to the empty string still takes this branch: fs::path("") / "data" is "data",
  // relative to the current directory.
  if (auto root = vorn_base::env::var("VORN_GLOBAL_PATH")) {
    folder = fs::path(*root) / (which == Folder::Data ? "data" : "config");
  } else {
    auto dirs = vorn_base::directories::project_directory();
    if (!dirs) return std::unexpected(GlobalConfigError::internal("project directory not found"));
    folder = which == Folder::Data ? dirs->data_local_dir : dirs->config_local_dir;
  }
  // The folder is made before its path is handed out, so a caller may put a file in it without
  // creating parents first.
  auto made = make_path_if_nonexistent(folder);
  if (!made) return std::unexpected(std::move(made.error()));
  return folder;
}

// `path` is the dotted position of the node in the document, passed on so that a refusal can say
// which entry it concerns.
std::expected<DefaultSharedStoreConfigValue, std::string> read_default_store(const toml::node& node, std::string path) {
  auto fields = Fields::of(node, std::move(path), "struct DefaultSharedStoreConfigValue");
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto where = fields->required("path_to_store");
  if (!where) return std::unexpected(std::move(where.error()));
  auto text = util::config::toml_text::as_string(**where, fields->path_of("path_to_store"));
  if (!text) return std::unexpected(std::move(text.error()));
  return DefaultSharedStoreConfigValue{.path_to_store = std::move(*text)};
}

}  // namespace

std::expected<void, GlobalConfigError> make_path_if_nonexistent(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so even a dangling link counts as existing and nothing
  // is created over it. A failed status query counts as not existing and falls through to the
  // creation, which then reports the reason.
  if (fs::exists(fs::symlink_status(path, ec))) return {};
  fs::create_directories(path, ec);
  // create_directories resets ec, so an error left by the status query above cannot be mistaken
  // for a failed creation.
  if (ec) {
    return std::unexpected(
        GlobalConfigError::internal_with_context(vorn_base::io_error::IoError::from_raw_os_error(ec.value()),
                                                 fmt::format("creating global config dir {}", path.string())));
  }
  return {};
}

std::expected<fs::path, GlobalConfigError> get_global_data_dir() { return global_folder(Folder::Data); }

std::expected<fs::path, GlobalConfigError> GlobalConfig::file_location() {
  auto folder = global_folder(Folder::Config);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The folder exists at this point, but the file itself may not; loading treats a missing file as
  // a default configuration.
  return *folder / "config.toml";
}

GlobalConfig GlobalConfig::modify_on_load(GlobalConfig config) {
  std::map<std::string, DefaultSharedStoreConfigValue> normalised;
  for (auto& [key, value] : config.default_shared_stores) {  // ascending byte order as written
    normalised.try_emplace(std::string(util::url::normalize_remote_url(key)), std::move(value));
  }
  config.default_shared_stores = std::move(normalised);
  return config;
}

std::expected<void, GlobalConfigError> GlobalConfig::set_default_path_for_remote_url(std::string_view remote_url,
                                                                                     const fs::path& path) {
  const std::string& text = path.native();
  // The text ends up in a TOML file, which must be UTF-8. Checking before the map is touched means
  // a refused path leaves the configuration unchanged.
  if (!vorn_base::text::is_valid_utf8(text)) return std::unexpected(GlobalConfigError::internal("bad path"));
  // An earlier record for the same remote is replaced, whichever spelling of the URL it was made
  // with. The path is stored as given; a relative one is resolved at lookup.
  default_shared_stores.insert_or_assign(std::string(util::url::normalize_remote_url(remote_url)),
                                         DefaultSharedStoreConfigValue{.path_to_store = text});
  return {};
}

std::expected<fs::path, GlobalConfigError> GlobalConfig::default_shared_store_directory_for_remote(
    std::string_view remote_url) const {
  auto found = default_shared_stores.find(std::string(util::url::normalize_remote_url(remote_url)));
  // The suggestion is derived from the URL as the caller wrote it, not from the normalised key,
  // and is not recorded in the map.
  if (found == default_shared_stores.end()) return shared_store::suggested_shared_store_path_for_remote_url(remote_url);
  auto absolute = util::path::make_absolute(found->second.path_to_store);
  if (!absolute) return std::unexpected(GlobalConfigError::internal("bad path"));
  return std::move(*absolute);
}

std::optional<std::string> GlobalConfig::service_executable() const {
  if (!service.executable) return std::nullopt;
  std::string_view text = *service.executable;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlank);
  // Text made up of blanks alone gives the same answer as an unset executable.
  if (first == std::string_view::npos) return std::nullopt;
  const size_t last = text.find_last_not_of(kBlank);
  // For "  /bin/svc " first is 2 and last is 9, so 8 characters remain: "/bin/svc". The stored
  // member keeps its blanks, and a save writes them back unchanged.
  return std::string(text.substr(first, last - first + 1));
}

std::expected<GlobalConfig, std::string> GlobalConfig::from_toml(const toml::table& document) {
  const Fields root = Fields::root(document);
  GlobalConfig out;
  // The second name is an older alias of the first. A document with both is refused as a duplicate
  // field, and a null pointer means neither is present.
  auto stores = root.get("default_shared_stores", "default_global_stores");
  if (!stores) return std::unexpected(std::move(stores.error()));
  if (*stores != nullptr) {
    const auto* table = (*stores)->as_table();
    if (table == nullptr) {
      // The refusal names the primary key even when the document used the alias.
      return std::unexpected(at_key(**stores, "default_shared_stores", toml_form::invalid_type(**stores, "a map")));
    }
    for (const auto& [key, value] : *table) {
      auto entry = read_default_store(value, join_key("default_shared_stores", key.str()));
      if (!entry) return std::unexpected(std::move(entry.error()));
      // Keys go in exactly as written. Normalising here would lose the original spellings, whose
      // order decides which of several equivalent keys wins in modify_on_load.
      out.default_shared_stores.insert_or_assign(std::string(key.str()), std::move(*entry));
    }
  }
  auto automatic = root.boolean("use_shared_store_automatically", "use_global_store_automatically");
  if (!automatic) return std::unexpected(std::move(automatic.error()));
  out.use_shared_store_automatically = *automatic;
  auto service = root.get("service");
  if (!service) return std::unexpected(std::move(service.error()));
  if (*service != nullptr) {
    // Keys of this table that are not asked for below are accepted and ignored, so they are absent
    // from the next save.
    auto fields = Fields::of(**service, "service", "struct ServiceConfig");
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto executable = fields->string("executable");
    if (!executable) return std::unexpected(std::move(executable.error()));
    out.service.executable = std::move(*executable);
    auto use = fields->boolean("use_automatically");
    if (!use) return std::unexpected(std::move(use.error()));
    // An absent key stays unset instead of turning into false, so to_toml can leave it out again.
    out.service.use_automatically = *use;
  }
  return out;
}

std::expected<std::string, std::string> GlobalConfig::to_toml() const {
  TomlWriter out;
  // This must come before the first table header: in TOML a key that follows a header belongs to
  // that table, so written later it would no longer be a top-level setting.
  if (use_shared_store_automatically) out.boolean("use_shared_store_automatically", *use_shared_store_automatically);
  for (const auto& [remote, value] : default_shared_stores) {
    out.table("default_shared_stores." + TomlWriter::key(remote));
    out.string("path_to_store", value.path_to_store);
  }
  // With neither field set the header is left out too, so a default configuration gains no empty
  // [service] table.
  if (service.executable || service.use_automatically) {
    out.table("service");
    if (service.executable) out.string("executable", *service.executable);
    if (service.use_automatically) out.boolean("use_automatically", *service.use_automatically);
  }
  return out.take();
}

}  // namespace vorn_revision::global
