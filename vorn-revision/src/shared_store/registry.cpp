/*
 * Converts the list of shared-store directories to and from TOML and adds directories to it in
 * memory. Reading is strict: the first entry with a missing or mistyped field ends the parse with
 * an error, so a caller gets a complete list or none. Reading, registering and writing all keep
 * the order of the entries, and none of the three opens the file itself.
 */
#include "vorn-revision/src/shared_store/registry.h"

#include <fmt/format.h>

#include "vorn-base/src/text.h"
#include "vorn-base/src/types/toml_form.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/global.h"
#include "vorn-revision/src/util/config/toml_text.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::shared_store::registry {

namespace {

namespace toml_form = vorn_base::types::toml_form;
using util::config::toml_text::at_key;
using util::config::toml_text::Fields;
using util::config::toml_text::TomlWriter;

// Both fields are required, and the first failure returns at once. The third entry is read with
// the path "entries[2]", so that an error can say which entry it arose in.
std::expected<SharedStoreRegistryEntry, std::string> read_entry(const toml::node& node, std::string path) {
  auto fields = Fields::of(node, std::move(path), "struct SharedStoreRegistryEntry");
  if (!fields) return std::unexpected(std::move(fields.error()));
  SharedStoreRegistryEntry out;
  for (auto [key, target] : {std::pair{"remote_url", &out.remote_url}, std::pair{"path", &out.path}}) {
    auto node_at = fields->required(key);
    if (!node_at) return std::unexpected(std::move(node_at.error()));
    auto text = util::config::toml_text::as_string(**node_at, fields->path_of(key));
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, SharedStoreRegistryError> SharedStoreRegistry::file_location() {
  auto data = global::get_global_data_dir();
  if (!data) {
    return std::unexpected(vorn_error_set::ext::forward_error_any<SharedStoreRegistryError>(
        std::move(data.error()), "Unable to get global data dir"));
  }
  return *data / "stores" / "registry.toml";
}

// The comparison is on cleaned text and never asks the file system, so one directory reached by
// two different spellings through a symbolic link would be listed twice.
void SharedStoreRegistry::register_store(std::string remote_url, const std::filesystem::path& path) {
  std::string cleaned = util::path::clean(vorn_base::text::lossy_utf8(path.native()));
  for (const auto& entry : entries)
    if (entry.path == cleaned) return;
  entries.push_back(SharedStoreRegistryEntry{.remote_url = std::move(remote_url), .path = std::move(cleaned)});
}

std::expected<SharedStoreRegistry, std::string> SharedStoreRegistry::from_toml(const toml::table& document) {
  const Fields root = Fields::root(document);
  auto node = root.required("entries");
  if (!node) return std::unexpected(std::move(node.error()));
  const auto* list = (*node)->as_array();
  if (list == nullptr) return std::unexpected(at_key(**node, "entries", toml_form::invalid_type(**node, "a sequence")));
  SharedStoreRegistry out;
  for (size_t i = 0; i < list->size(); ++i) {
    auto entry = read_entry(*list->get(i), fmt::format("entries[{}]", i));
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

std::expected<std::string, std::string> SharedStoreRegistry::to_toml() const {
  TomlWriter out;
  // An empty list needs its own line of text: from_toml requires the key, and a loop over no
  // entries would write nothing, leaving a file that could not be read back.
  if (entries.empty()) {
    out.empty_array("entries");
    return out.take();
  }
  for (const auto& entry : entries) {
    out.array_table("entries");
    out.string("remote_url", entry.remote_url);
    out.string("path", entry.path);
  }
  return out.take();
}

}  // namespace vorn_revision::shared_store::registry
