/*
 * Locates, creates and migrates the on-disk store shared by repositories that have the same remote
 * URL. A directory is first resolved from the repository's own base path or from the global
 * config, and the store lies inside it. `ensure_shared_store_for_repo` accepts a store already
 * there, else moves a matching one up from the parent directory, else creates one, while
 * `get_shared_store_path_for_repo` requires an existing store and compares its remote URL with the
 * repository's. Older directory and config file names are tried after the current ones.
 */
#include "vorn-revision/src/shared_store.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/shared_store/registry.h"
#include "vorn-revision/src/util/config.h"
#include "vorn-revision/src/util/config/toml_text.h"
#include "vorn-revision/src/util/fs.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-revision/src/util/url.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_revision::shared_store {

namespace {

namespace fs = std::filesystem;
using repository::config::StoreConfig;
using util::config::toml_text::Fields;
using util::config::toml_text::TomlWriter;
using vorn_error_set::ext::forward_error_any;

// Looks at the entry itself without following links, so a dangling symlink counts as present. A
// missing path gives false and does not throw.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Code running outside a command counts as not being a dry run.
bool is_dry_run() {
  auto context = runtime::try_execution_context();
  return context && context->global_args.dry_run;
}

std::string display(const fs::path& path) { return path.string(); }

}  // namespace

std::expected<SharedStoreConfig, std::string> SharedStoreConfig::from_toml(const toml::table& document) {
  const Fields root = Fields::root(document);
  SharedStoreConfig out;
  auto remote = root.string("remote_url");
  if (!remote) return std::unexpected(std::move(remote.error()));
  out.remote_url = std::move(*remote);
  auto store = root.get("store_config");
  if (!store) return std::unexpected(std::move(store.error()));
  // A null pointer leaves `store_config` unset, whereas a section that is present but cannot be
  // read fails the whole load.
  if (*store != nullptr) {
    auto section = StoreConfig::read(**store, "store_config");
    if (!section) return std::unexpected(std::move(section.error()));
    out.store_config = std::move(*section);
  }
  return out;
}

// Unset fields are left out of the text and not written as empty values.
std::expected<std::string, std::string> SharedStoreConfig::to_toml() const {
  TomlWriter out;
  if (remote_url) out.string("remote_url", *remote_url);
  if (store_config) {
    auto written = store_config->write(out, "store_config");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return out.take();
}

std::string escape_url_as_dirname(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Where `char` is signed, bytes above 0x7f are negative and would pass the `< 0x20` test; the
    // unsigned copy keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': ch = '_'; break;
      default:
        if (c < 0x20 || c == 0x7f) ch = '_';
    }
  }
  return out;
}

// Normalizing comes before escaping, so URL spellings that normalize to the same text share one
// directory.
std::string shared_store_subdir_for_remote(std::string_view remote_url) {
  return escape_url_as_dirname(util::url::normalize_remote_url(remote_url));
}

// Has three outcomes: a URL missing on either side is an error, not a mismatch.
// `get_shared_store_path_for_repo` passes that error on, while `migrate_legacy_store_in_base`
// takes it as no match.
std::expected<bool, SharedStoreError> remote_urls_equivalent(const std::optional<std::string>& store_remote,
                                                             const std::optional<std::string>& repository_remote) {
  if (!store_remote) return std::unexpected(SharedStoreError::internal("No shared store remote URL"));
  if (!repository_remote) return std::unexpected(SharedStoreError::internal("No repository remote URL"));
  return util::url::normalize_remote_url(*store_remote) == util::url::normalize_remote_url(*repository_remote);
}

// Tries the present layout and then two earlier ones, and returns the first that exists, so data
// in an older place is still found. When none exists the present layout is returned, which makes
// it the place for new stores.
std::expected<fs::path, global::GlobalConfigError> suggested_shared_store_path_for_remote_url(
    std::string_view remote_url) {
  auto data = global::get_global_data_dir();
  if (!data) return std::unexpected(std::move(data.error()));
  const std::string subdir = shared_store_subdir_for_remote(remote_url);
  fs::path current = *data / "shared_store" / subdir;
  if (something_at(current)) return current;
  fs::path older = *data / subdir;
  if (something_at(older)) return older;
  std::string_view with_scheme = remote_url;
  while (with_scheme.ends_with('/')) with_scheme.remove_suffix(1);
  fs::path oldest = *data / escape_url_as_dirname(with_scheme);
  if (something_at(oldest)) return oldest;
  return current;
}

// An explicit `base` wins and gets a subdirectory for the remote; otherwise the global config
// chooses the directory. Both ways need a remote URL, but it is checked only after the base path
// or the config has been handled, so a failure there is reported first.
boost::asio::awaitable<std::expected<fs::path, SharedStoreError>> resolve_shared_store_dir(
    std::optional<std::string> base, std::optional<std::string> remote_url) {
  if (base) {
    auto absolute = util::path::make_absolute(*base);
    if (!absolute) {
      co_return std::unexpected(
          forward_error_any<SharedStoreError>(std::move(absolute.error()), "resolving shared store path"));
    }
    if (!remote_url) co_return std::unexpected(SharedStoreError::internal("no remote url"));
    co_return *absolute / shared_store_subdir_for_remote(*remote_url);
  }
  auto loading = global::GlobalConfig::load();
  auto config = co_await std::move(loading);
  if (!config) {
    co_return std::unexpected(forward_error_any<SharedStoreError>(std::move(config.error()), "loading global config"));
  }
  if (!remote_url) co_return std::unexpected(SharedStoreError::internal("no remote url"));
  auto dir = config->default_shared_store_directory_for_remote(*remote_url);
  if (!dir) {
    co_return std::unexpected(forward_error_any<SharedStoreError>(std::move(dir.error()), "getting shared store path"));
  }
  co_return std::move(*dir);
}

// Returns the path of the store itself, not of `dir`. When neither name exists, the error carries
// the current name, the one a new store would get.
std::expected<fs::path, SharedStoreError> find_existing_shared_store_in_dir(const fs::path& dir) {
  fs::path current = dir / "shared_store";
  if (something_at(current)) return current;
  fs::path older = dir / "global_store";
  if (something_at(older)) return older;
  return std::unexpected(SharedStoreError(leaf::SharedStoreNotFound{display(current)}));
}

boost::asio::awaitable<std::expected<SharedStoreConfig, SharedStoreError>> load_shared_store_config(fs::path store) {
  const fs::path current = store / "shared_store.toml";
  const fs::path legacy = store / "global.toml";
  // The current file wins even if the legacy one is still there, as happens when an earlier
  // migration saved the new file but could not remove the old one.
  if (something_at(current)) {
    auto loading = util::config::load<SharedStoreConfig>(current);
    auto config = co_await std::move(loading);
    if (!config) {
      co_return std::unexpected(
          forward_error_any<SharedStoreError>(std::move(config.error()), "Loading shared store config"));
    }
    co_return std::move(*config);
  }
  if (!something_at(legacy)) co_return std::unexpected(SharedStoreError(leaf::SharedStoreNotFound{display(store)}));
  auto loading = util::config::load<SharedStoreConfig>(legacy);
  auto config = co_await std::move(loading);
  if (!config) {
    co_return std::unexpected(
        forward_error_any<SharedStoreError>(std::move(config.error()), "Loading legacy shared store config"));
  }
  // A dry run uses the legacy settings as read and leaves both files alone.
  if (!is_dry_run()) {
    // Saving comes before removal, so a failed save leaves the legacy file in place and the
    // settings are not lost.
    auto saving = util::config::save(*config, current);
    auto saved = co_await std::move(saving);
    if (!saved) {
      co_return std::unexpected(
          forward_error_any<SharedStoreError>(std::move(saved.error()), "migrating global config"));
    }
    // A failure here is reported although the new file is already written; the next load finds
    // that file and does not come back to this step.
    auto removing = util::fs::unlink_as(legacy, util::fs::RemovalKind::File);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(
          SharedStoreError::internal_with_context(removed.error(), "removing redundant legacy global config"));
    }
  }
  co_return std::move(*config);
}

boost::asio::awaitable<std::expected<std::optional<fs::path>, SharedStoreError>> get_shared_store_path_for_repo(
    repository::config::RepositoryConfig config) {
  using Result = std::optional<fs::path>;
  // An absent choice and an unset flag both mean the repository does not share a store. That is a
  // success with an empty path, not an error.
  if (!config.shared_store_to_use || !config.shared_store_to_use->use_shared_store.value_or(false)) {
    co_return Result();
  }
  auto resolving = resolve_shared_store_dir(config.shared_store_to_use->shared_store_path, config.remote_url);
  auto dir = co_await std::move(resolving);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto store = find_existing_shared_store_in_dir(*dir);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto loading = load_shared_store_config(*store);
  auto store_config = co_await std::move(loading);
  // Whatever the load error was, the caller sees the store as not found, with its path.
  if (!store_config) co_return std::unexpected(SharedStoreError(leaf::SharedStoreNotFound{display(*store)}));
  auto same = remote_urls_equivalent(store_config->remote_url, config.remote_url);
  if (!same) co_return std::unexpected(std::move(same.error()));
  if (!*same) {
    // Both URLs can be dereferenced in the message because the comparison above returns a value
    // only when both are set.
    co_return std::unexpected(SharedStoreError::internal(fmt::format(
        "Loading the shared store for a repo with remote url \"{}\" but the shared store had the remote url \"{}\"",
        *config.remote_url, *store_config->remote_url)));
  }
  co_return Result(std::move(*store));
}

// Builds the store in `store` but registers `dir`, the directory around it. The steps run in order
// and stop at the first error, without undoing what earlier steps put on disk.
boost::asio::awaitable<std::expected<void, SharedStoreError>> create_shared_store_at(
    std::optional<std::string> remote_url, fs::path dir, fs::path store) {
  namespace immutable = vorn_storage::local::immutable_store;
  namespace mutable_store = vorn_storage::local::mutable_store;
  // The same default section configures the stores below and is written to the config file, so the
  // saved settings match those used at creation.
  const StoreConfig store_config = StoreConfig::default_section();
  const immutable::ImmutableStoreOptions options{
      .flush_delay_secs = 5,
      .eviction_percent = 70,
      .compaction_percent = 70,
      .compaction_step_groups = 8,
      .initial_level = 1,
      .fan_out_capacity = 1000,
      .verify_write = store_config.verify_write.value_or(false),
      .retain = interface::retain_stores(),
  };
  auto creating = immutable::LocalImmutableStore::create_claimed(store, options, /*load_index=*/false);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(
        forward_error_any<SharedStoreError>(std::move(created.error()), "creating immutable store"));
  }
  std::shared_ptr<immutable::LocalImmutableStore> immutable_store = std::move(created->first);
  created->second.reset();  // the opening claim
  // The loops hold the store weakly: they end once this creation lets it go,
  // unless a working copy opened it meanwhile.
  vorn_storage::maintenance::spawn_gc(immutable_store, repository::stores::gc_options(store_config.to_options()));
  {
    // The enclosing block ends the life of the opened mutable store before the event is sent and
    // the config is saved.
    const mutable_store::MutableStoreOptions mutable_options{
        .flush_delay_secs = 0, .initial_level = 1, .fan_out_capacity = 1000, .retain = false};
    auto opening = mutable_store::LocalMutableStore::new_claimed(store, immutable_store, mutable_options);
    auto opened = co_await std::move(opening);
    if (!opened) {
      co_return std::unexpected(
          forward_error_any<SharedStoreError>(std::move(opened.error()), "creating mutable store"));
    }
  }  // released at once
  // Sending looks up the context with the fatal variant, so creation outside a command must skip
  // the event.
  if (runtime::try_execution_context()) {
    event::VornEvent::make<190>(event::VornEvent190Data{interface::VornString::from_path(store)}).send();
  }
  // The config file is written only after both stores were created, so an error in either leaves
  // no `shared_store.toml` behind from this call.
  SharedStoreConfig config{.remote_url = remote_url, .store_config = store_config};
  auto saving = util::config::save(std::move(config), store / "shared_store.toml");
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(
        forward_error_any<SharedStoreError>(std::move(saved.error()), "saving shared store config"));
  }
  // What comes back beside the registry is passed to `save`, so the load, the change and the write
  // stay one sequence.
  auto loading = registry::SharedStoreRegistry::load_locked();
  auto locked = co_await std::move(loading);
  if (!locked) {
    co_return std::unexpected(
        forward_error_any<SharedStoreError>(std::move(locked.error()), "Loading registry to write"));
  }
  locked->first.register_store(remote_url.value_or(std::string()), dir);
  auto writing = locked->first.save(std::move(locked->second));
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(
        forward_error_any<SharedStoreError>(std::move(written.error()), "Saving shared store registry"));
  }
  co_return std::expected<void, SharedStoreError>();
}

// Returns false when there is nothing to move: no store in `base`, an unreadable config, or a
// remote URL that is missing or different. Errors are kept for a matching store that cannot be
// moved, so the caller may create a new store on false but must stop on an error.
boost::asio::awaitable<std::expected<bool, SharedStoreError>> migrate_legacy_store_in_base(
    fs::path base, fs::path target, std::optional<std::string> remote_url) {
  auto found = find_existing_shared_store_in_dir(base);
  if (!found) co_return false;
  // Reading the config can itself replace a legacy `global.toml` in the found store, even when the
  // URLs then turn out to differ.
  auto loading = load_shared_store_config(*found);
  auto loaded = co_await std::move(loading);
  // A failed load leaves this empty, which makes the comparison return an error and so ends in
  // false.
  std::optional<std::string> store_remote = loaded ? loaded->remote_url : std::nullopt;
  auto same = remote_urls_equivalent(store_remote, remote_url);
  if (!same || !*same) co_return false;
  std::error_code ec;
  // The rename needs the parent of `target` to exist; a directory that is already there is not an
  // error.
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    co_return std::unexpected(SharedStoreError::internal_with_context(
        ec, "creating shared store directory " + target.parent_path().string()));
  // A rename moves the whole store in one step but works only within one file system; across two
  // it fails and the error is returned.
  fs::rename(*found, target, ec);
  if (ec)
    co_return std::unexpected(SharedStoreError::internal_with_context(
        ec, "migrating legacy shared store " + found->string() + " to " + target.string()));
  co_return true;
}

boost::asio::awaitable<std::expected<void, SharedStoreError>> ensure_shared_store_for_repo(
    repository::config::RepositoryConfig config) {
  using Done = std::expected<void, SharedStoreError>;
  // Refers into `config`, which the coroutine holds by value, so it stays valid across every
  // suspension below.
  const auto& choice = config.shared_store_to_use;
  if (!choice || !choice->use_shared_store.value_or(false)) co_return Done();
  auto resolving = resolve_shared_store_dir(choice->shared_store_path, config.remote_url);
  auto dir = co_await std::move(resolving);
  if (!dir) co_return std::unexpected(std::move(dir).error());
  // Presence alone is enough here; the config and its remote URL are not read. The test also comes
  // before the dry-run check, so a dry run succeeds when the store already exists.
  if (find_existing_shared_store_in_dir(*dir)) co_return Done();
  const fs::path target = *dir / "shared_store";
  auto exec = runtime::try_execution_context();
  // Stops before migration as well as creation, because both write to disk.
  if (exec && exec->global_args.dry_run)
    co_return std::unexpected(SharedStoreError::internal("--dry-run would create a shared store at " + target.string() +
                                                         ", create it with `vorn shared-store create` first"));
  bool moved = false;
  // Guards against a root directory, which can be its own parent. With `dir` at `/s/host_x`, a
  // store at `/s/shared_store` or `/s/global_store` is a candidate and would move to
  // `/s/host_x/shared_store`.
  if (dir->has_parent_path() && dir->parent_path() != *dir) {
    auto migrating = migrate_legacy_store_in_base(dir->parent_path(), target, config.remote_url);
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return std::unexpected(std::move(migrated).error());
    moved = *migrated;
  }
  if (!moved) {
    VORN_LOG(vorn_base::log::Level::Detail, "vorn_revision::shared_store",
             "Creating new shared store for remote {} in shared store at {}", config.remote_url.value_or(""),
             target.string());
    auto creating = create_shared_store_at(config.remote_url, *dir, target);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created).error());
  }
  // The directory is recorded as the default for this remote only if the repository did not name a
  // base path itself. This happens after a move as well as after a creation. A path that is not
  // valid UTF-8 is skipped without an error, and the store remains usable at that place.
  if (!choice->shared_store_path && config.remote_url && vorn_base::text::is_valid_utf8(dir->string())) {
    // Loads the global config anew instead of reusing what was read while resolving the directory,
    // so the change is applied to the content as it is now.
    auto loading = global::GlobalConfig::load_locked();
    auto locked = co_await std::move(loading);
    if (!locked)
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<SharedStoreError>(std::move(locked).error(), "loading global config"));
    auto set = locked->first.set_default_path_for_remote_url(*config.remote_url, *dir);
    if (!set)
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<SharedStoreError>(
          std::move(set).error(), "setting default shared store path"));
    auto saving = locked->first.save(std::move(locked->second));
    auto saved = co_await std::move(saving);
    if (!saved)
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<SharedStoreError>(std::move(saved).error(), "saving global config"));
  }
  co_return Done();
}

}  // namespace vorn_revision::shared_store
