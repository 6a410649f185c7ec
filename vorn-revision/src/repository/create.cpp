/*
 * Creates a repository, from an optional registration on the server to the local .vorn state and
 * the first records. create_with_metadata settles name and URL, deals with an existing .vorn,
 * registers with the server, takes the write token for the path and calls create_local. That lays
 * out identity files, stores, default branch, anchor and config, and returns a shared context.
 * Through this context the caller stores the metadata, its hash and the name-to-id mapping, then
 * flushes and sends the created event. A dry run leaves before anything is removed, registered or
 * written.
 */
#include "vorn-revision/src/repository/create.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/mount_manager.h"
#include "vorn-revision/src/global/external_dir.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/dot_dir.h"
#include "vorn-revision/src/repository/remote.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/shared_store.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-revision/src/util/uuid.h"

namespace vorn_revision::repository::create {

namespace {

namespace fs = std::filesystem;
using context::RemoteState;
using context::RepositoryContext;
using context::SharedContext;
using error::RepositoryError;
using instance::InstanceId;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

// Compares against fixed ASCII ranges instead of using isalnum, so the answer does not change with
// the locale and every byte of a multi-byte character is refused.
bool name_char_allowed(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '/';
}

// The last component of the absolute path, when it is text.
std::optional<std::string> name_from_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // When the path cannot be made absolute, the path as given is used, which may still have a
  // usable last component.
  if (ec) absolute = path;
  fs::path last = absolute.filename();
  // A trailing separator leaves the filename empty: for /work/tree/ the parent is /work/tree and
  // the name becomes tree. For the root both are empty, and no name is returned.
  if (last.empty()) last = absolute.parent_path().filename();
  // fs::absolute does not resolve dots, so a path given as "." still ends in "." here and yields
  // no name.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::string text = last.string();
  if (!vorn_base::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Turns a result of another error type into one with CreateError, adding the text of the step that
// failed. A value is moved out, and void needs its own branch because there is nothing to
// dereference.
template <class T, class E>
std::expected<T, CreateError> step(std::expected<T, E>&& result, std::string_view context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(forward_error_any<CreateError>(std::move(result).error(), context));
}

// The one place that builds the created event, so a dry run and a real run report the same fields.
void send_created(const Partition& id, std::string_view name, std::string_view path) {
  event::Id16 repository;
  repository.bytes = id.bytes;
  event::VornEvent133Data payload{repository, interface::VornString::from_bytes(name),
                                  interface::VornString::from_bytes(path)};
  event::VornEvent::make<133>(std::move(payload)).send();
}

}  // namespace

// Accepts one or more components joined by slashes. team/app and a.b pass; /app, app/ and
// team//app fail on an empty component, and team/.app fails on its leading dot, which also rules
// out "." and "..". The limit counts bytes, which equal characters here since only ASCII gets
// through.
bool is_valid_repository_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (!std::all_of(name.begin(), name.end(), name_char_allowed)) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view component = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    if (component.empty() || component.front() == '.') return false;
    // Reached only after the last component has been checked, so a bad ending such as app/ is
    // still refused.
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Without a given id each call makes a new one, so a run must call this once and pass the result
// on; otherwise the server, the disk and the event would name different repositories.
Partition id_or_new(const CreateOptions& options) {
  if (options.id) return *options.id;
  Partition id;
  id.bytes = util::uuid::new_v7();
  return id;
}

void dry_run_created(const Partition& id, std::string_view name, std::string_view path) {
  send_created(id, name, path);
}

// Points the repository's metadata record at the given hash. Only the hash is written here, so the
// metadata itself must have been serialized before. The context is taken by value, which keeps it
// and its stores alive while the coroutine is suspended.
boost::asio::awaitable<std::expected<void, RepositoryError>> metadata_store_hash(SharedContext context, Hash hash) {
  // Checks that a token is present and not that it holds a guard, so a server context with a
  // guardless token may write too.
  if (!context->write_token) co_return std::unexpected(RepositoryError(leaf::WriteRequired{}));
  auto key = store::keys::repository_key("repository-metadata", context->repository_id);
  auto op =
      store::handles::WriteHandle(context->mutable_store).store(context->repository_id, key.hash, hash, key.key_type);
  auto stored = co_await std::move(op);
  if (!stored)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(stored).error(), "Failed to store repository metadata"));
  co_return std::expected<void, RepositoryError>{};
}

// Asks the local lookup first and the general one only if that finds nothing. Only BranchNotFound
// counts as absent: if other errors did too, a store that fails for a moment would make
// create_local create a branch that may already exist.
boost::asio::awaitable<std::expected<bool, RepositoryError>> default_branch_exists(SharedContext context,
                                                                                   std::string name) {
  auto local_lookup = branch::load_name_to_id_local(context, name);
  auto local = co_await std::move(local_lookup);
  if (local) co_return true;
  if (!local.error().is<leaf::BranchNotFound>())
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(local).error(), "Failed to create branch"));
  auto lookup = branch::load_name_to_id(context, name);
  auto found = co_await std::move(lookup);
  if (found) co_return true;
  if (!found.error().is<leaf::BranchNotFound>())
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(found).error(), "Failed to create branch"));
  co_return false;
}

namespace {

// Premounts, mounts and attaches a new instance's virtual working tree.
boost::asio::awaitable<std::expected<void, RepositoryError>> mount_fresh_instance(
    std::shared_ptr<vorn_revision::fs::mount_manager::MountManager> manager,
    vorn_revision::fs::mount_manager::MountPath mount_path, std::string mount_name, std::array<uint8_t, 16> instance_id,
    Partition repository_id, config::RepositoryConfig config) {
  namespace razu = vorn_revision::fs::razu;
  // The path is read here, before mount_path is moved into attach further down, so these two steps
  // cannot change places.
  auto preparing = razu::MountResources::premount_instance_with_config(
      mount_path.path(), std::move(mount_name), instance_id, repository_id, std::move(config), true);
  auto prepared = co_await std::move(preparing);
  if (!prepared)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(prepared).error(), "Failed gathering premount resources"));
  // Uses up the prepared resources, so a failed mount cannot be tried again with them; the whole
  // sequence has to start over.
  auto interface = razu::RazuInterface::mount(std::move(*prepared));
  if (!interface)
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(interface).error(), "Failed to mount"));
  auto attaching = manager->attach(std::move(mount_path), std::move(*interface), instance_id);
  auto attached = co_await std::move(attaching);
  if (!attached)
    co_return std::unexpected(vorn_error_set::ext::forward_error_at<RepositoryError>(
        std::move(attached).error(), vorn_error_set::location::Location::caller()));
  co_return std::expected<void, RepositoryError>{};
}

}  // namespace

// Lays out a new working copy and returns its context. Each step relies on the ones before: the
// directory must exist before the files, the stores before the context, and the context before the
// registration, branch and anchor. The caller must have taken the write token and validated the
// config. An error returns at once and what was written up to then stays in place.
boost::asio::awaitable<std::expected<SharedContext, RepositoryError>> create_local(
    config::RepositoryConfig config, std::string default_branch_name, fs::path path,
    write_token::RepositoryWriteToken token, Partition repository_id, Context default_branch_id,
    bool uncached_in_memory) {
  // There may be no execution context here, and both switches then count as off.
  auto exec = runtime::try_execution_context();
  const bool memory_switch = exec && exec->global_args.memory_stores;
  const bool flush_mode = exec && exec->global_args.sync_files;

  // Comes before anything is created, because the path is later stored and reported as text.
  auto text_root = dot_dir::require_text_root(path);
  if (!text_root) co_return std::unexpected(std::move(text_root).error());
  const InstanceId instance_id = InstanceId::new_v7();

  // The default place for the state. For a virtual mount it is replaced below, so later code must
  // use dot and not build the path again.
  fs::path dot = path / ".vorn";
  std::shared_ptr<vorn_revision::fs::filesystem_provider::FilesystemProvider> provider;
  if (config.vfs && config.vfs->vfs_type == config::VfsType::Razu) {
    namespace mm = vorn_revision::fs::mount_manager;
    // No mount manager exists outside the library service: a virtual-mount
    // working copy is refused there before anything is written.
    auto manager = mm::MountManagerState::mount_manager();
    if (!manager)
      co_return std::unexpected(RepositoryError::internal("Attempting to create an RAZU instance outside the service"));
    auto mount_path = mm::MountPath::make(path);
    if (!mount_path)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(mount_path).error(), "Failed to make mount path"));
    // Tested before the external directory is looked up and before mounting, so a second creation
    // on a mounted path leaves the existing mount alone.
    if (manager->has_mount(*mount_path))
      co_return std::unexpected(
          RepositoryError::internal(fmt::format("Mount already exists for path {}", path.string())));
    auto external = vorn_revision::global::external_dir::external_dir_for_instance(instance_id.bytes);
    if (!external)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(external).error(), "Unable to get external directory"));
    // From here on the id files, stores and config go to the directory kept for this instance and
    // not into the mounted tree.
    dot = *external / ".vorn";
    auto mounting =
        mount_fresh_instance(manager, *mount_path, path.filename().string(), instance_id.bytes, repository_id, config);
    auto mounted = co_await std::move(mounting);
    if (!mounted)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(mounted).error(), "Failed to create mount for RAZU instance"));
    // The provider can be asked for only now, since mount_fresh_instance has just attached the
    // mount. For an ordinary working copy it stays null.
    auto fresh = manager->get_mount_filesystem_provider(path);
    if (!fresh)
      co_return std::unexpected(forward_error_any<RepositoryError>(
          std::move(fresh).error(), "Failed to get filesystem provider for fresh mount"));
    provider = std::move(*fresh);
  }

  auto& io = vorn_io::driver::IoDriver::global();
  auto making = io.create_dir_all(dot);
  auto made = co_await std::move(making);
  // Each of the first two writes fails naming the path it could not write.
  if (!made) co_return std::unexpected(RepositoryError::internal_with_context(std::move(made).error(), dot.string()));

  const fs::path id_file = dot / "id";
  auto writing_id = instance::write_identifier_file(id_file, repository_id.bytes);
  auto id_written = co_await std::move(writing_id);
  if (!id_written)
    co_return std::unexpected(RepositoryError::internal_with_context(std::move(id_written).error(), id_file.string()));
  // The instance id names this working copy, while the id file above names the repository. The
  // same value goes into the context and the registration below, so the three must not drift
  // apart.
  auto writing_instance = InstanceId::write_to_file(dot / instance::kInstanceFile, instance_id);
  auto instance_written = co_await std::move(writing_instance);
  if (!instance_written)
    co_return std::unexpected(RepositoryError::internal_with_context(
        std::move(instance_written).error(), "Failed to write local repository state: failed to write instance ID"));

  std::shared_ptr<stores::ImmutableStore> immutable;
  std::shared_ptr<stores::MutableStore> mutable_store;
  std::vector<vorn_storage::local::store_lock::StoreGuard> guards;
  // Two ways lead to stores in memory: the caller's argument and the global switch. Only stores
  // made by the switch alone are put in the cache with dot; with uncached_in_memory they live just
  // as long as something holds them.
  if (uncached_in_memory || memory_switch) {
    auto creating = stores::create_client_memory_stores();
    auto pair = co_await std::move(creating);
    if (!pair) co_return std::unexpected(std::move(pair).error());
    immutable = pair->first;
    mutable_store = pair->second;
    if (!uncached_in_memory) stores::cache_in_memory_stores(dot, immutable, mutable_store);
    auto claiming = stores::claim_stores(immutable, mutable_store);
    auto held = co_await std::move(claiming);
    if (!held) co_return std::unexpected(std::move(held).error());
    guards = std::move(*held);
  } else {
    // The shared store has to exist first, because the same config is then used to open the
    // immutable store.
    auto ensuring = shared_store::ensure_shared_store_for_repo(config);
    auto ensured = co_await std::move(ensuring);
    if (!ensured)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(ensured).error(), "Failed to create shared store"));
    // A new store runs no maintenance and verifies what it writes.
    auto creating_immutable = stores::create_client_immutable_store(dot, config::StoreOptions{}, config, true);
    auto opened_immutable = co_await std::move(creating_immutable);
    if (!opened_immutable) co_return std::unexpected(std::move(opened_immutable).error());
    // Takes the immutable store just opened, which is why the two are opened one after the other.
    auto creating_mutable = stores::create_client_mutable_store(dot, opened_immutable->store, config);
    auto opened_mutable = co_await std::move(creating_mutable);
    if (!opened_mutable) co_return std::unexpected(std::move(opened_mutable).error());
    immutable = opened_immutable->store;
    mutable_store = opened_mutable->store;
    // The lasting claim is taken while the opening claims are still held, so there is no moment at
    // which the stores are open but unclaimed.
    auto claiming = stores::claim_stores(immutable, mutable_store);
    auto held = co_await std::move(claiming);
    // Released before the result is checked, so the opening claims are let go whether or not the
    // lasting claim was obtained.
    opened_immutable->opening_claim.reset();
    opened_mutable->opening_claim.reset();
    if (!held) co_return std::unexpected(std::move(held).error());
    guards = std::move(*held);
  }

  // Starts without a remote even if the config names one: laying out the local state needs no
  // connection, and the server part has been dealt with by the caller.
  RepositoryContext built =
      RepositoryContext::new_with_state(context::ContextPaths{path, dot}, immutable, mutable_store, repository_id,
                                        instance_id.bytes, RemoteState::no_remote(), nullptr, provider);
  // The guards move into the context, so the claim on the stores lasts as long as the context
  // does. Hold and token have to be added before the next line, which makes the context const and
  // shared.
  built = std::move(built).with_store_hold(std::move(guards)).with_write_token(std::move(token));
  auto shared = std::make_shared<const RepositoryContext>(std::move(built));

  auto registering = instance::register_instance(shared, path.string(), instance_id);
  auto registered = co_await std::move(registering);
  if (!registered)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(registered).error(), "Failed to create local store"));

  auto looking = default_branch_exists(shared, default_branch_name);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  const bool exists = *looked;
  // An existing branch is left as it is instead of being created again. The anchor below is set to
  // default_branch_id in both cases.
  if (!exists) {
    auto creating = branch::create(shared, default_branch_name, default_branch_id, {}, std::string(),
                                   config.identity.value_or(std::string()),
                                   static_cast<uint64_t>(util::time::timestamp()), false, false);
    auto created = co_await std::move(creating);
    if (!created)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(created).error(), "Failed to create branch"));
  }

  // Comes after the branch step, so the anchor does not name a branch that has yet to be recorded.
  auto anchoring = instance::store_current_anchor_branch(shared, default_branch_id);
  auto anchored = co_await std::move(anchoring);
  if (!anchored)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(anchored).error(), "Failed to serialize repository anchor"));

  // Written after the branch and the anchor, so a run that fails earlier leaves a state directory
  // without config.toml.
  auto saving = config::save_config(dot / "config.toml", config);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved).error());

  // The branch and anchor records are flushed here. What the caller stores through the returned
  // context needs a flush of its own.
  auto flushing = shared->flush(flush_mode);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  co_return shared;
}

boost::asio::awaitable<std::expected<void, CreateError>> create_with_metadata(fs::path path, CreateOptions options,
                                                                              std::optional<CreateMetadata> metadata,
                                                                              std::string url) {
  using Done = std::expected<void, CreateError>;
  // Held for the whole coroutine, because args refers into it and is read again after many
  // suspensions.
  auto exec = runtime::execution_context();
  const interface::VornGlobalArgs& args = exec->global_args;
  // Either switch keeps the run away from the server and relaxes the rules for the URL.
  const bool offline = args.offline || args.local_only;
  const bool dry_run = args.dry_run;
  const std::string identity_arg = args.identity.to_string();

  // URL and name.
  std::optional<std::string> remote_url;
  std::string name;
  if (!url.empty()) {
    // A single word such as demo has neither a scheme nor a slash. Online it is refused, with a
    // hint to pass --offline; offline the same word goes on to be parsed.
    if (!offline && url.find("://") == std::string::npos && url.find('/') == std::string::npos)
      co_return std::unexpected(CreateError(leaf::InvalidArguments{
          "repository URL '" + url + "' must include a host name, pass --offline to create a local repository named '" +
          url + "'"}));
    auto parsed = step(remote::parse_url(url, offline), "parsing repository URL");
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    // An empty URL leaves remote_url unset, while the branch that takes its name from the
    // directory sets it to an empty string. The registration below tests for both, so neither
    // leads to a connection.
    if (!parsed->first.empty()) remote_url = parsed->first;
    name = parsed->second;
  } else if (!offline) {
    co_return std::unexpected(
        CreateError(leaf::InvalidArguments{"a repository URL is required, pass --offline to create a local repository "
                                           "named after the current directory"}));
  } else {
    auto derived = name_from_path(path);
    if (!derived) co_return std::unexpected(CreateError::internal("Unable to derive repository name from path"));
    name = *derived;
    remote_url = std::string();
  }
  if (!is_valid_repository_name(name)) {
    // The message depends on where the name came from: the directory, an offline argument or a
    // remote URL. Only the first two quote the name, since it is what the user can change.
    if (url.empty())
      co_return std::unexpected(
          CreateError::internal("Directory name '" + name + "' is not a valid repository name, pass a name or URL"));
    if (offline)
      co_return std::unexpected(CreateError::internal(
          "'" + name +
          "' is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; include a scheme "
          "such as vorn:// to name a remote"));
    co_return std::unexpected(CreateError::internal("Invalid repository URL"));
  }

  auto dot = dot_dir::get_dot_vorn_path(path);
  if (!dot) co_return std::unexpected(CreateError(leaf::InvalidPath{dot.error()}));
  const std::string path_text = path.string();

  std::error_code ec;
  // The overload with an error code does not throw; if the check itself fails it returns false,
  // and the run goes on as if nothing were there.
  if (fs::exists(*dot, ec)) {
    auto reading = config::load_repository_config_from_dot_dir(*dot);
    auto existing = co_await std::move(reading);
    // A config that cannot be read does not count as a virtual mount, so --force can still replace
    // a half-made directory.
    const bool razu = existing && existing->vfs && existing->vfs->vfs_type == config::VfsType::Razu;
    // A virtual-mount copy is refused even with --force, and an ordinary one unless --force is
    // given.
    if (razu || !args.force) co_return std::unexpected(CreateError(leaf::RepositoryAlreadyExists{path_text}));
    // Must stay above the removal: a dry run with --force reports the creation but keeps the old
    // repository.
    if (dry_run) {
      dry_run_created(id_or_new(options), name, path_text);
      co_return Done();
    }
    auto removing = vorn_io::driver::IoDriver::global().remove_dir_all(*dot);
    auto removed = co_await std::move(removing);
    if (!removed)
      co_return std::unexpected(CreateError::internal_with_context(
          std::move(removed).error(), "removing previous repository in path " + path_text));
  }

  // Chosen once, before the first use, so that the server request, the local files, the records
  // and the event all carry the same id.
  const Partition repository_id = id_or_new(options);
  if (dry_run) {
    dry_run_created(repository_id, name, path_text);
    co_return Done();
  }
  // Derived from the branch name and handed to both the server and create_local, so the two sides
  // agree on it without asking each other.
  const Context default_branch_id = branch::fallback_id(kDefaultBranchName);

  // Server registration.
  protocol::SharedConnection connection;
  // The server goes first: if it refuses, the function returns before the new local state is laid
  // out.
  if (!offline && remote_url && !remote_url->empty()) {
    auto connecting = protocol::connect(*remote_url, identity_arg, repository_id);
    auto connecting_result = co_await std::move(connecting);
    auto connected = step(std::move(connecting_result), "connecting to remote");
    if (!connected) co_return std::unexpected(std::move(connected).error());
    connection = *connected;
    protocol::RepositoryCreate request;
    request.id = repository_id;
    request.name = name;
    request.description = options.description.value_or(std::string());
    request.default_branch = default_branch_id;
    request.default_branch_name = std::string(kDefaultBranchName);
    request.creator = metadata ? metadata->creator : connection->user_name();
    request.created_ms = metadata ? metadata->created : static_cast<uint64_t>(util::time::timestamp());
    auto acquiring = connection->repository();
    auto acquired = co_await std::move(acquiring);
    auto service = step(std::move(acquired), "acquiring repository service");
    if (!service) co_return std::unexpected(std::move(service).error());
    auto registering = (*service)->create(std::move(request));
    auto registering_result = co_await std::move(registering);
    auto registered = step(std::move(registering_result), "creating repository on server");
    if (!registered) co_return std::unexpected(std::move(registered).error());
  }
  const std::string creator = metadata ? metadata->creator : identity_arg;
  const uint64_t created = metadata ? metadata->created : static_cast<uint64_t>(util::time::timestamp());

  config::RepositoryConfig repo_config;
  repo_config.remote_url = remote_url;
  // An identity given on the command line wins; without one, the user name of the connection is
  // used if it is not empty. Offline and without the argument, identity stays unset.
  if (!identity_arg.empty()) {
    repo_config.identity = identity_arg;
  } else if (connection && !connection->user_name().empty()) {
    repo_config.identity = connection->user_name();
  }
  repo_config.shared_store_to_use = options.shared_store;
  repo_config.store = config::StoreConfig::default_section();
  repo_config.file = config::FileConfig{.direct_write = false, .flush_write = false};
  repo_config.vfs = config::VfsConfig{.vfs_type = options.vfs};
  // create_local saves the config without checking it, so a bad one has to be stopped here.
  auto valid = step(repo_config.validate(), "Error validating repository config");
  if (!valid) co_return std::unexpected(std::move(valid).error());

  // Waits until no other writer holds this path. Both this coroutine and the context keep a copy,
  // so the path stays locked through the records and the last flush.
  auto acquiring = write_token::RepositoryWriteToken::acquire(path);
  auto token = co_await std::move(acquiring);
  auto laying_out =
      create_local(repo_config, std::string(kDefaultBranchName), path, token, repository_id, default_branch_id, false);
  auto laying_out_result = co_await std::move(laying_out);
  auto laid_out = step(std::move(laying_out_result), "creating local repository on disk");
  if (!laid_out) co_return std::unexpected(std::move(laid_out).error());
  SharedContext context = *laid_out;

  metadata::Metadata record;
  // Called on the spot so that the first failing field ends the list early, leaving one place to
  // handle the error.
  auto built = [&]() -> std::expected<void, metadata::MetadataError> {
    if (auto r = record.set_string("name", name); !r) return r;
    if (auto r = record.set_string("description", options.description.value_or(std::string())); !r) return r;
    if (auto r = record.set_context("default-branch", default_branch_id); !r) return r;
    if (auto r = record.set_string("default-branch-name", kDefaultBranchName); !r) return r;
    if (auto r = record.set_string("creator", creator); !r) return r;
    return record.set_u64("created", created);
  }();
  if (!built) {
    // Wrapped twice, first as RepositoryError and then as CreateError, so the message has the same
    // two layers as a failure reported from inside metadata_store_hash.
    auto failed = forward_error_any<RepositoryError>(std::move(built).error(), "Failed to store repository metadata");
    co_return std::unexpected(forward_error_any<CreateError>(std::move(failed), "storing metadata"));
  }
  auto serializing = metadata::Metadata::serialize(record, context);
  auto serialized = co_await std::move(serializing);
  if (!serialized) {
    auto failed =
        forward_error_any<RepositoryError>(std::move(serialized).error(), "Failed to store repository metadata");
    co_return std::unexpected(forward_error_any<CreateError>(std::move(failed), "storing metadata"));
  }
  // Done only after the record has been serialized, so a failure there does not leave a hash that
  // points to nothing.
  auto pointing = metadata_store_hash(context, *serialized);
  auto pointing_result = co_await std::move(pointing);
  auto pointed = step(std::move(pointing_result), "storing metadata hash");
  if (!pointed) co_return std::unexpected(std::move(pointed).error());

  // The mapping is written straight through a handle and not through metadata_store_hash, so the
  // token has to be checked here again.
  if (!context->write_token)
    co_return std::unexpected(
        forward_error_any<CreateError>(RepositoryError(leaf::WriteRequired{}), "storing name-to-id mapping"));
  auto name_key = store::keys::repository_name_key(name);
  Hash name_value;
  // The store holds only hashes as values, so the id is packed into the first Partition::SIZE
  // bytes. A reader has to take just those bytes back out.
  std::copy_n(repository_id.bytes.begin(), Partition::SIZE, name_value.bytes.begin());
  auto mapping = store::handles::WriteHandle(context->mutable_store)
                     .store(context->repository_id, name_key.hash, name_value, name_key.key_type);
  auto mapped = co_await std::move(mapping);
  if (!mapped) {
    auto failed = forward_error_any<RepositoryError>(std::move(mapped).error(), "Failed to store repository metadata");
    co_return std::unexpected(forward_error_any<CreateError>(std::move(failed), "storing name-to-id mapping"));
  }

  // The records must be on disk before success is reported; the repository
  // is complete either way, so a caller can flush again.
  auto flushing = context->flush(args.sync_files);
  auto flushing_result = co_await std::move(flushing);
  auto flushed = step(std::move(flushing_result), "flushing the new repository");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());

  // Sent only once the flush has succeeded, so whoever receives the event of a real run can rely
  // on the records being stored.
  send_created(repository_id, name, path_text);
  co_return Done();
}

}  // namespace vorn_revision::repository::create
