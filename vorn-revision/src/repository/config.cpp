/*
 * Turns a repository's TOML settings into a RepositoryConfig and back. from_toml hands each
 * section through read_section to its own reader, which opens the node with Fields, fetches its
 * keys and gives up at the first error, returned as text. to_toml writes the set values in a fixed
 * order. Optional members carry the difference between unset and set in both directions, so
 * neither side fills in defaults. load_config and save_config add the file access and turn
 * failures into RepositoryError. The rule between sections is checked by validate, apart from
 * parsing, so a config that reads well can still be refused there.
 */
#include "vorn-revision/src/repository/config.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "vorn-base/src/text.h"
#include "vorn-base/src/types/toml_form.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::repository::config {

namespace {

namespace fs = std::filesystem;
namespace toml_form = vorn_base::types::toml_form;
using util::config::toml_text::at_key;
using util::config::toml_text::Fields;
using util::config::toml_text::join_key;
using util::config::toml_text::TomlWriter;

// The names listed when an unknown one is refused. A new type has to be added here, in
// vfs_type_named and in to_string, or it would be read, written and reported differently.
constexpr std::array<std::string_view, 2> kVfsTypes = {"None", "Razu"};

// The match is exact and case-sensitive: "Razu" is accepted, "razu" is refused with the position
// and key path of `where`.
std::expected<VfsType, std::string> vfs_type_named(const toml::node& where, std::string_view path,
                                                   std::string_view name) {
  if (name == "None") return VfsType::None;
  if (name == "Razu") return VfsType::Razu;
  return std::unexpected(at_key(where, path, toml_form::unknown_variant(name, kVfsTypes)));
}

// How the TOML reader names a value's type in the kind refusals.
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    // An integer flagged by big_integer arrives as a string node, so it is asked about first;
    // otherwise the message would call a number a string.
    case toml::node_type::string: return toml_form::big_integer(node) ? "integer" : "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    // Dates, times and date-times all end up here and share one name.
    default: return "datetime";
  }
}

// The kind as a string, or as a table whose one key names it with an empty
// table or array as its value.
std::expected<VfsType, std::string> read_vfs_type(const toml::node& node, std::string_view path) {
  // Has to come before as_string: a big integer is held in a string node and would otherwise be
  // looked up as a type name.
  if (toml_form::big_integer(node)) return std::unexpected(at_key(node, path, "wanted string or table"));
  if (const auto* text = node.as_string()) return vfs_type_named(node, path, text->get());
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(at_key(node, path, "wanted string or table"));
  if (table->empty()) return std::unexpected(at_key(node, path, "wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1) return std::unexpected(at_key(node, path, "wanted exactly 1 element, more than 1 element"));
  auto entry = table->begin();  // its element lives inside the iterator
  const toml::node& value = entry->second;
  // The name is checked before its value, so { Other = 5 } is refused for the unknown name and {
  // Razu = 5 } for the value. { Razu = {} } and { Razu = [] } both give Razu.
  auto type = vfs_type_named(node, path, entry->first.str());
  if (!type) return type;
  if (const auto* inner = value.as_table()) {
    if (!inner->empty()) return std::unexpected(at_key(value, path, "expected empty table"));
  } else if (const auto* inner_array = value.as_array()) {
    if (!inner_array->empty()) return std::unexpected(at_key(value, path, "expected empty array"));
  } else {
    return std::unexpected(at_key(value, path, fmt::format("expected table, found {}", type_name(value))));
  }
  return type;
}

// Each section's keys in declaration order: a section may be written as an
// array of all its values in this order.
constexpr std::array<std::string_view, 2> kSharedStoreKeys = {"use_shared_store", "shared_store_path"};
// Order matters here, not only spelling: in the array form [1, 2, 3, 4, true] the second value is
// eviction_delay and the third max_size. Swapping two entries would silently change what such
// files mean.
constexpr std::array<std::string_view, 5> kStoreKeys = {"max_capacity", "eviction_delay", "max_size",
                                                        "compaction_delay", "verify_write"};
constexpr std::array<std::string_view, 2> kFileKeys = {"direct_write", "flush_write"};
constexpr std::array<std::string_view, 1> kVfsKeys = {"vfs_type"};
constexpr std::array<std::string_view, 1> kSyncKeys = {"prefetch_tree"};

// The second name in each lookup is an alias accepted on reading. to_toml writes only the first,
// so loading and saving a file moves it to the primary names.
std::expected<SharedStoreToUseConfig, std::string> read_shared_store_to_use(const toml::node& node, std::string path) {
  auto fields = Fields::of_any_form(node, std::move(path), "struct SharedStoreToUseConfig", kSharedStoreKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  SharedStoreToUseConfig out;
  auto use = fields->boolean("use_shared_store", "use_global_store");
  if (!use) return std::unexpected(std::move(use.error()));
  out.use_shared_store = *use;
  auto where = fields->string("shared_store_path", "global_store_path");
  if (!where) return std::unexpected(std::move(where.error()));
  out.shared_store_path = std::move(*where);
  return out;
}

// A missing key is no error and leaves its member unset; a key that cannot be read as a boolean
// ends the read.
std::expected<FileConfig, std::string> read_file(const toml::node& node, std::string path) {
  auto fields = Fields::of_any_form(node, std::move(path), "struct FileConfig", kFileKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  FileConfig out;
  auto direct = fields->boolean("direct_write");
  if (!direct) return std::unexpected(std::move(direct.error()));
  out.direct_write = *direct;
  auto flush = fields->boolean("flush_write");
  if (!flush) return std::unexpected(std::move(flush.error()));
  out.flush_write = *flush;
  return out;
}

std::expected<VfsConfig, std::string> read_vfs(const toml::node& node, std::string path) {
  auto fields = Fields::of_any_form(node, std::move(path), "struct VfsConfig", kVfsKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Unlike the keys of the other sections this one must be present, so an empty vfs table is
  // refused instead of falling back to None.
  auto type_node = fields->required("vfs_type");
  if (!type_node) return std::unexpected(std::move(type_node.error()));
  // The key path is passed along because read_vfs_type sees only the node and needs the path for
  // its messages.
  auto type = read_vfs_type(**type_node, fields->path_of("vfs_type"));
  if (!type) return std::unexpected(std::move(type.error()));
  return VfsConfig{.vfs_type = *type};
}

std::expected<SyncConfig, std::string> read_sync(const toml::node& node, std::string path) {
  auto fields = Fields::of_any_form(node, std::move(path), "struct SyncConfig", kSyncKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto prefetch = fields->boolean("prefetch_tree");
  if (!prefetch) return std::unexpected(std::move(prefetch.error()));
  return SyncConfig{.prefetch_tree = *prefetch};
}

// Reads the optional section under `key` (or `alias`) with `reader`.
template <class T, class Reader>
std::expected<void, std::string> read_section(const Fields& root, std::string_view key, std::string_view alias,
                                              std::optional<T>& out, Reader reader) {
  auto node = root.get(key, alias);
  if (!node) return std::unexpected(std::move(node.error()));
  // An absent section leaves `out` empty, while a present but empty one goes through the reader
  // and yields a record with nothing set. That keeps the two apart when the config is written
  // again.
  if (*node == nullptr) return {};
  // The reader gets `key` as its path even if the section was found under its alias, so its
  // messages use the primary name.
  auto section = reader(**node, std::string(key));
  if (!section) return std::unexpected(std::move(section.error()));
  out = std::move(*section);
  return {};
}

}  // namespace

std::string_view to_string(VfsType type) noexcept { return type == VfsType::Razu ? "Razu" : "None"; }

// verify_write is left out on purpose of the initializer and stays unset, so write emits four keys
// for this section and no verify_write line.
StoreConfig StoreConfig::default_section() {
  return StoreConfig{
      .max_capacity = 2'000'000, .eviction_delay = 30, .max_size = 10'737'418'240ULL, .compaction_delay = 50};
}

// value_or(0) fills the optional limits with 0, so they are never empty in the result. That
// differs from a default StoreOptions, whose empty limits mean that no loop is started.
StoreOptions StoreConfig::to_options() const {
  return StoreOptions{
      .max_capacity = max_capacity.value_or(0),
      .max_size = max_size.value_or(0),
      .eviction_delay = std::chrono::seconds(eviction_delay.value_or(0)),
      .compaction_delay = std::chrono::seconds(compaction_delay.value_or(0)),
  };
}

std::expected<StoreConfig, std::string> StoreConfig::read(const toml::node& node, std::string path) {
  auto fields = Fields::of_any_form(node, std::move(path), "struct StoreConfig", kStoreKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StoreConfig out;
  // Runs in parallel with kNames: entry i receives the value of name i. Both lists must keep the
  // same order and length, and the loop bound of 4 must follow, or a value would land in the wrong
  // member.
  std::optional<uint64_t>* integers[] = {&out.max_capacity, &out.eviction_delay, &out.max_size, &out.compaction_delay};
  static constexpr std::string_view kNames[] = {"max_capacity", "eviction_delay", "max_size", "compaction_delay"};
  for (size_t i = 0; i < 4; ++i) {
    auto value = fields->u64(kNames[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *integers[i] = *value;
  }
  auto verify = fields->boolean("verify_write");
  if (!verify) return std::unexpected(std::move(verify.error()));
  out.verify_write = *verify;
  return out;
}

// The header comes from the caller so that one writer serves tables of different names. It is
// written even when no key is set, which keeps an empty section present after a round trip.
std::expected<void, std::string> StoreConfig::write(TomlWriter& out, std::string_view header) const {
  out.table(header);
  const std::pair<std::string_view, const std::optional<uint64_t>*> integers[] = {
      {"max_capacity", &max_capacity},
      {"eviction_delay", &eviction_delay},
      {"max_size", &max_size},
      {"compaction_delay", &compaction_delay}};
  for (const auto& [name, value] : integers) {
    // Unset keys are skipped, not written as 0, because a later read would take a 0 as a set
    // value.
    if (!value->has_value()) continue;
    auto written = out.u64(name, **value);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (verify_write) out.boolean("verify_write", *verify_write);
  return {};
}

// Stops at the first error, so of several mistakes only the earliest in this reading order is
// reported: the two root strings, then the sections from shared_store_to_use to sync. validate is
// not called here.
std::expected<RepositoryConfig, std::string> RepositoryConfig::from_toml(const toml::table& document) {
  const Fields root = Fields::root(document);
  RepositoryConfig out;
  auto remote_url = root.string("remote_url");
  if (!remote_url) return std::unexpected(std::move(remote_url.error()));
  out.remote_url = std::move(*remote_url);
  auto identity = root.string("identity");
  if (!identity) return std::unexpected(std::move(identity.error()));
  out.identity = std::move(*identity);
  std::expected<void, std::string> read;
  read = read_section(root, "shared_store_to_use", "global_store_to_use", out.shared_store_to_use,
                      read_shared_store_to_use);
  if (!read) return std::unexpected(std::move(read.error()));
  read = read_section(root, "store", {}, out.store, StoreConfig::read);
  if (!read) return std::unexpected(std::move(read.error()));
  read = read_section(root, "file", {}, out.file, read_file);
  if (!read) return std::unexpected(std::move(read.error()));
  read = read_section(root, "vfs", {}, out.vfs, read_vfs);
  if (!read) return std::unexpected(std::move(read.error()));
  read = read_section(root, "sync", {}, out.sync, read_sync);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::string, std::string> RepositoryConfig::to_toml() const {
  TomlWriter out;
  // The root keys must be written before the first table header: in TOML a key after a "[...]"
  // line belongs to that table, so remote_url further down would be read as part of a section.
  if (remote_url) out.string("remote_url", *remote_url);
  if (identity) out.string("identity", *identity);
  if (shared_store_to_use) {
    out.table("shared_store_to_use");
    if (shared_store_to_use->use_shared_store) out.boolean("use_shared_store", *shared_store_to_use->use_shared_store);
    if (shared_store_to_use->shared_store_path)
      out.string("shared_store_path", *shared_store_to_use->shared_store_path);
  }
  if (store) {
    auto written = store->write(out, "store");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (file) {
    out.table("file");
    if (file->direct_write) out.boolean("direct_write", *file->direct_write);
    if (file->flush_write) out.boolean("flush_write", *file->flush_write);
  }
  if (vfs) {
    out.table("vfs");
    // Written without a check, since the member always holds a value and the reader requires the
    // key.
    out.string("vfs_type", to_string(vfs->vfs_type));
  }
  if (sync) {
    out.table("sync");
    if (sync->prefetch_tree) out.boolean("prefetch_tree", *sync->prefetch_tree);
  }
  return out.take();
}

// No vfs section counts the same as type None and passes. With Razu, use_shared_store has to be
// set to true; a missing section, an unset key and false are all refused. The store path plays no
// part.
std::expected<void, RepositoryError> RepositoryConfig::validate() const {
  if (!vfs || vfs->vfs_type == VfsType::None) return {};
  if (shared_store_to_use && shared_store_to_use->use_shared_store.value_or(false)) return {};
  return std::unexpected(RepositoryError::internal("Using RAZU without using a shared store"));
}

std::expected<std::optional<SharedStoreToUseConfig>, util::path::PathError> from_api_args(bool use_automatically,
                                                                                          VornSharedStoreMode mode,
                                                                                          std::string_view path) {
  // Enabled wins whatever use_automatically says, Inherit follows it, and Disabled gives no
  // section even when it is true.
  const bool used = mode == VornSharedStoreMode::Enabled || (mode == VornSharedStoreMode::Inherit && use_automatically);
  if (!used) return std::optional<SharedStoreToUseConfig>();
  // Without a path only the switch is set. shared_store_path stays unset, so no path key is
  // written for it.
  if (path.empty()) return SharedStoreToUseConfig{.use_shared_store = true};
  auto absolute = util::path::make_absolute(path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  // TOML text is UTF-8 while a native path need not be, so the path goes through lossy_utf8 before
  // it is stored.
  return SharedStoreToUseConfig{.use_shared_store = true,
                                .shared_store_path = vorn_base::text::lossy_utf8(absolute->native())};
}

boost::asio::awaitable<std::expected<RepositoryConfig, RepositoryError>> load_config(fs::path path) {
  auto loading = util::config::load<RepositoryConfig>(std::move(path));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<RepositoryError>(std::move(loaded.error()),
                                                                                      "Failed to load config file"));
  }
  co_return std::move(*loaded);
}

boost::asio::awaitable<std::expected<RepositoryConfig, RepositoryError>> load_repository_config_from_dot_dir(
    fs::path dot_dir) {
  // The joined path is a temporary, but load_config takes it by value, so the coroutine owns its
  // copy when it is awaited on the next line.
  auto loading = load_config(dot_dir / "config.toml");
  co_return co_await std::move(loading);
}

// Path and record are taken by value and moved on, so the caller's config may change or go away
// while the save is still running.
boost::asio::awaitable<std::expected<void, RepositoryError>> save_config(fs::path dot_dir_config_path,
                                                                         RepositoryConfig config) {
  auto saving = util::config::save(std::move(config), std::move(dot_dir_config_path));
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<RepositoryError>(std::move(saved.error()),
                                                                                      "Failed to save config file"));
  }
  co_return std::expected<void, RepositoryError>();
}

}  // namespace vorn_revision::repository::config
