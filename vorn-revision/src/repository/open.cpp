/*
 * Opens a repository and builds its context: identifiers and configuration come from the dot
 * directory, then the identity is settled, the stores opened and claimed, the directory lock taken
 * and the filter loaded. load_and_connect_with_token runs these steps in a fixed order, as later
 * ones use what earlier ones hold. The remote attempt runs alongside and is awaited here only when
 * the local mutable store needs an upgrade. A process-wide LockCache lets opens of one dot
 * directory share a single file lock, which lives as long as some owner holds it.
 */
#include "vorn-revision/src/repository/open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/fs/lock.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/mount_manager.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/dot_dir.h"
#include "vorn-revision/src/repository/remote.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/store/mutable.h"

namespace vorn_revision::repository::open {

namespace {

namespace fs = std::filesystem;
namespace leaf = vorn_base::error;
using context::RemoteState;
using context::RepositoryContext;
using context::SharedContext;
using error::RepositoryError;
using instance::InstanceId;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::local::store_lock::StoreGuard;

// The file lock of the dot directory and the store guards of the open that
// took it. The file lock goes first, then the guards.
class HeldRepositoryLock final : public context::RepositoryLock {
 public:
  HeldRepositoryLock(std::vector<StoreGuard> guards, vorn_base::fs::lock::FSLock file)
      : guards_(std::move(guards)), file_(std::move(file)) {}

 private:
  // Members are destroyed in reverse order of declaration, so swapping these two would release the
  // guards while the file lock is still held.
  std::vector<StoreGuard> guards_;
  vorn_base::fs::lock::FSLock file_;
};

// The weak pointers let a lock end with its last owner; the cache itself never keeps a directory
// locked. An expired entry stays until it is overwritten. The two maps have separate mutexes
// because they are used at different moments and neither is needed while the other is held.
struct LockCache {
  std::mutex mu;
  std::map<fs::path, std::weak_ptr<context::RepositoryLock>> locks;  // guarded by mu
  std::shared_mutex init_mu;
  std::map<fs::path, std::shared_ptr<platform::async::Mutex>> init_mutexes;  // guarded by init_mu; never shrinks
};

LockCache& lock_cache() {
  // Never destroyed: contexts may still drop their locks while statics go away.
  static LockCache* cache = platform::lifetime::keep_until_exit<LockCache>();
  return *cache;
}

// Null means either that the path was never entered or that its lock has since died. A non-null
// result is an owner itself, so the lock cannot vanish while the caller uses it.
std::shared_ptr<context::RepositoryLock> cached_lock(const fs::path& path) {
  auto& cache = lock_cache();
  std::lock_guard guard(cache.mu);
  auto it = cache.locks.find(path);
  if (it == cache.locks.end()) return nullptr;
  return it->second.lock();
}

// Assignment replaces an expired entry for the same path, so a directory can be locked again after
// its last user has gone.
void enter_lock(const fs::path& path, const std::shared_ptr<context::RepositoryLock>& lock) {
  auto& cache = lock_cache();
  std::lock_guard guard(cache.mu);
  cache.locks[path] = lock;
}

// Gives all callers for one directory the same mutex. The shared lock serves the usual case where
// it exists already; the exclusive lock is taken only to add it.
std::shared_ptr<platform::async::Mutex> init_mutex(const fs::path& canonical) {
  auto& cache = lock_cache();
  {
    std::shared_lock read(cache.init_mu);
    auto it = cache.init_mutexes.find(canonical);
    if (it != cache.init_mutexes.end()) return it->second;
  }
  std::unique_lock write(cache.init_mu);
  // operator[] gives a null slot for a new path. It can be filled already, because another thread
  // may have added it between the release of the shared lock and this point; replacing it would
  // leave two mutexes for one directory.
  auto& slot = cache.init_mutexes[canonical];
  if (!slot) slot = std::make_shared<platform::async::Mutex>();
  return slot;
}

// fs::canonical fails when the path does not exist, and the path as given then serves as the key.
// If /w/link points to /w/real, then "/w/link/.vorn" becomes "/w/real/.vorn", so both spellings
// meet in one entry.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// A live lock under the given or the canonical path; the given path is
// entered too when only the canonical one had it.
std::shared_ptr<context::RepositoryLock> find_lock(const fs::path& given, const fs::path& canonical) {
  if (auto lock = cached_lock(given)) return lock;
  if (auto lock = cached_lock(canonical)) {
    // Enters the alias so that the next open under this spelling is found without resolving the
    // path.
    enter_lock(given, lock);
    return lock;
  }
  return nullptr;
}

// (lock, guards the context keeps itself): guards go into a new lock, and
// stay with the context when an existing lock is shared.
struct TakenLock {
  std::shared_ptr<context::RepositoryLock> lock;
  std::vector<StoreGuard> context_guards;
};

// Looks for a live lock by the given path, by the canonical path, and once more under the
// directory's init mutex; only when all three miss does it take the file lock. The guards are
// moved exactly once, on whichever branch returns.
boost::asio::awaitable<std::expected<TakenLock, RepositoryError>> take_repository_lock(fs::path dot,
                                                                                       std::vector<StoreGuard> guards) {
  if (auto lock = cached_lock(dot)) co_return TakenLock{std::move(lock), std::move(guards)};
  const fs::path canonical = canonical_or_given(dot);
  if (auto lock = find_lock(dot, canonical)) co_return TakenLock{std::move(lock), std::move(guards)};
  auto mutex = init_mutex(canonical);
  auto locking = mutex->lock();
  // Held to the end of the coroutine, so the new lock is in the cache before the next waiter looks
  // for it.
  auto init_guard = co_await std::move(locking);
  // Another open may have finished while this one waited. Without this second look it would try to
  // lock a directory that this process holds already.
  if (auto lock = find_lock(dot, canonical)) co_return TakenLock{std::move(lock), std::move(guards)};
  auto acquire = vorn_base::fs::lock::acquire_directory_lock(dot);
  auto file = co_await std::move(acquire);
  // On failure the guards are still in this coroutine, and leaving it gives up the store claims.
  if (!file)
    co_return std::unexpected(RepositoryError::internal_with_context(std::move(file).error(),
                                                                     "Failed to get exclusive access to repository"));
  std::shared_ptr<context::RepositoryLock> lock =
      std::make_shared<HeldRepositoryLock>(std::move(guards), std::move(*file));
  // The canonical path is always entered, so an open through another spelling finds this lock; the
  // given path is added when it differs.
  enter_lock(canonical, lock);
  if (canonical != dot) enter_lock(dot, lock);
  co_return TakenLock{std::move(lock), {}};
}

// The first 16 bytes of a dot-directory identifier file.
std::expected<std::array<uint8_t, 16>, IoError> read_identifier(const fs::path& path) {
  // The repository id is read with the instance id's reader, since both are 16 raw bytes here.
  auto id = InstanceId::read_from_file(path);
  if (!id) return std::unexpected(std::move(id).error());
  return id->bytes;
}

}  // namespace

// The pointer returned by find_lock is an owner too, hence the minus one: with two contexts
// holding the lock the count is 3 and the answer 2. Without a live lock the answer is 0.
long repository_lock_users(const fs::path& dot_dir) {
  auto lock = find_lock(dot_dir, canonical_or_given(dot_dir));
  return lock ? lock.use_count() - 1 : 0;
}

// NoDisk replaces the stores with memory ones and skips the claims and the repository lock; the
// identifiers, configuration and filter are still read from the dot directory. A token is attached
// only at step 17, so earlier steps go by `access`, not by the token.
boost::asio::awaitable<std::expected<SharedContext, RepositoryError>> load_and_connect_with_token(
    std::optional<write_token::RepositoryWriteToken> token, fs::path path, Access access) {
  auto exec = runtime::execution_context();
  // A reference into exec, which therefore has to stay alive for the whole coroutine.
  const interface::VornGlobalArgs& args = exec->global_args;
  const bool dry_run = args.dry_run;
  const bool offline = args.offline || args.local_only;

  // 1-2: the paths.
  auto text_root = dot_dir::require_text_root(path);
  if (!text_root) co_return std::unexpected(std::move(text_root).error());
  auto dot_or = dot_dir::get_dot_vorn_path(path);
  if (!dot_or) co_return std::unexpected(RepositoryError(leaf::InvalidPath{dot_or.error()}));
  const fs::path dot = *dot_or;

  // 3: the repository id.
  auto id_bytes = read_identifier(dot / "id");
  // A root without a dot directory is first noticed here, because choosing the directory name does
  // not check that it exists.
  if (!id_bytes)
    co_return std::unexpected(
        RepositoryError::internal_with_context(std::move(id_bytes).error(), "Repository not found"));
  Partition repository_id;
  repository_id.bytes = *id_bytes;

  // 4: the instance id, or unknown for now.
  std::optional<InstanceId> instance_id;
  auto instance_read = InstanceId::read_from_file(dot / instance::kInstanceFile);
  if (instance_read) {
    // Only a missing file is tolerated: the id stays empty and step 15 settles it. Any other read
    // error ends the open.
    instance_id = *instance_read;
  } else if (instance_read.error().kind() == ErrorKind::NotFound) {
    if (access == Access::NoDisk)
      co_return std::unexpected(
          RepositoryError::internal("Repository requires migration, open with disk access first"));
  } else {
    co_return std::unexpected(
        RepositoryError::internal_with_context(std::move(instance_read).error(), "Repository not found"));
  }

  // 5: the configuration.
  auto config_op = config::load_repository_config_from_dot_dir(dot);
  auto loaded_config = co_await std::move(config_op);
  if (!loaded_config) co_return std::unexpected(std::move(loaded_config).error());
  // A private copy: step 14 may change its identity, and step 17 reads its options.
  config::RepositoryConfig repo_config = std::move(*loaded_config);

  // 6: the identity, first match wins.
  std::optional<std::string> identity;
  bool identity_from_connection = false;
  // The command's argument beats the configuration, which beats the name known to a connection.
  // The last is tried only when online and with a non-empty remote URL; if it yields nothing, the
  // open goes on without an identity.
  if (!args.identity.empty()) {
    identity = args.identity.to_string();
    VORN_LOG(Level::Detail, kLogTarget, "Using given identity: {}", *identity);
  } else if (repo_config.identity) {
    identity = *repo_config.identity;
    VORN_LOG(Level::Detail, kLogTarget, "Using repository config identity: {}", *identity);
  } else if (!offline && repo_config.remote_url && !repo_config.remote_url->empty()) {
    auto connecting = protocol::connect(*repo_config.remote_url, std::string(), repository_id);
    auto connection = co_await std::move(connecting);
    if (connection && *connection) {
      std::string user = (*connection)->user_name();
      if (!user.empty()) {
        VORN_LOG(Level::Detail, kLogTarget, "Using cached auth identity: {}", user);
        identity = std::move(user);
        identity_from_connection = true;
      }
    }
  }

  // 7: the command's user.
  if (identity) {
    auto reading = exec->user_id();
    std::string user = co_await std::move(reading);
    // Only fills a gap; a user already set for the command is not replaced.
    if (user.empty()) {
      auto setting = exec->set_user_id(*identity);
      co_await std::move(setting);
    }
  }

  // 8: the remote, started in the background.
  auto attempt = remote::connect(repository_id, args, repo_config, identity);

  // 9: store maintenance.
  const auto gc = stores::incremental_gc_options(access != Access::Write || dry_run, args.no_gc, repo_config.store);

  // 10: the client stores and the command's claims.
  std::shared_ptr<stores::ImmutableStore> immutable;
  std::shared_ptr<stores::MutableStore> mutable_store;
  // Set only for stores on disk. It refers to the same object as mutable_store but keeps the
  // concrete type that the upgrade check in step 14 needs.
  std::shared_ptr<stores::LocalMutableStore> local_mutable;
  std::vector<StoreGuard> guards;
  // Stays false only for NoDisk, which then takes no repository lock.
  bool claimed = false;
  if (access == Access::NoDisk) {
    auto creating = stores::create_client_memory_stores();
    auto pair = co_await std::move(creating);
    if (!pair) co_return std::unexpected(std::move(pair).error());
    immutable = pair->first;
    mutable_store = pair->second;
  } else if (args.memory_stores) {
    // Reusing the pair by dot directory lets a later open in this process see what an earlier one
    // put into memory. The NoDisk stores above are made afresh for each open.
    auto cached = stores::get_cached_in_memory_stores(dot);
    if (cached) {
      VORN_LOG(Level::Detail, kLogTarget, "Reusing cached in-memory stores");
      immutable = cached->first;
      mutable_store = cached->second;
    } else {
      auto creating = stores::create_client_memory_stores();
      auto pair = co_await std::move(creating);
      if (!pair) co_return std::unexpected(std::move(pair).error());
      immutable = pair->first;
      mutable_store = pair->second;
      stores::cache_in_memory_stores(dot, immutable, mutable_store);
    }
    auto claiming = stores::claim_stores(immutable, mutable_store);
    auto held = co_await std::move(claiming);
    if (!held) co_return std::unexpected(std::move(held).error());
    guards = std::move(*held);
    claimed = true;
  } else {
    // False when the store section or the setting is absent.
    const bool verify_write = repo_config.store && repo_config.store->verify_write.value_or(false);
    auto creating_immutable = stores::create_client_immutable_store(dot, gc, repo_config, verify_write);
    auto opened_immutable = co_await std::move(creating_immutable);
    if (!opened_immutable) co_return std::unexpected(std::move(opened_immutable).error());
    // Opened second because it takes the immutable store as an argument.
    auto creating_mutable = stores::create_client_mutable_store(dot, opened_immutable->store, repo_config);
    auto opened_mutable = co_await std::move(creating_mutable);
    if (!opened_mutable) co_return std::unexpected(std::move(opened_mutable).error());
    immutable = opened_immutable->store;
    local_mutable = opened_mutable->store;
    mutable_store = local_mutable;
    // Claimed while the opening claims still stand, so there is no moment at which the stores are
    // unclaimed.
    auto claiming = stores::claim_stores(immutable, mutable_store);
    auto held = co_await std::move(claiming);
    // The opening claims end here, once the command's own are held (or failed).
    opened_immutable->opening_claim.reset();
    opened_mutable->opening_claim.reset();
    // Checked only after both resets, so the opening claims end on failure as well.
    if (!held) co_return std::unexpected(std::move(held).error());
    guards = std::move(*held);
    claimed = true;
  }

  // 11: the repository lock.
  TakenLock taken;
  // From here the guards live in a new lock or, when an existing lock is shared, in
  // taken.context_guards until the context receives them.
  if (claimed) {
    auto locking = take_repository_lock(dot, std::move(guards));
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(std::move(lock).error());
    taken = std::move(*lock);
  }

  // 12: an identity learned from the connection is remembered.
  if (identity_from_connection && access == Access::Write && !dry_run) {
    // Loads the file again instead of saving repo_config, so changes written since step 5 are kept
    // and only the identity is overwritten. A failed load or save does not stop the open.
    auto reload = config::load_repository_config_from_dot_dir(dot);
    auto again = co_await std::move(reload);
    if (again) {
      again->identity = identity;
      auto saving = config::save_config(dot / "config.toml", std::move(*again));
      (void)co_await std::move(saving);
    }
  }

  // 13: the filter.
  auto filter_op = dot_dir::load_filter(path);
  auto filter = co_await std::move(filter_op);
  // Returning here also drops `taken`, and with it this open's share of the lock and its guards.
  if (!filter) co_return std::unexpected(std::move(filter).error());

  // 14: an old local mutable store is upgraded before anything reads it.
  std::optional<protocol::ConnectResult> awaited;
  // Null for NoDisk and for memory stores, so neither is ever upgraded.
  if (local_mutable && local_mutable->needs_upgrade()) {
    // An attempt that never started is turned into the same result type as a finished one, so the
    // code below has one case to handle.
    if (attempt) {
      auto waiting = attempt->wait();
      awaited = co_await std::move(waiting);
    } else {
      awaited = protocol::ConnectResult(std::unexpected(std::move(attempt).error()));
    }
    VORN_LOG(Level::Detail, kLogTarget, "Upgrading local mutable store");
    std::optional<protocol::SharedConnection> connection;
    // The first dereference opens the optional, the second the result. When connecting failed, the
    // upgrade runs with no connection.
    if (*awaited) connection = **awaited;
    auto upgrading = store::mutable_upgrade::upgrade_for_open(local_mutable, connection, immutable);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
    // Both pointers must move to the upgraded store, otherwise the context would be built on the
    // old one.
    local_mutable = std::move(*upgraded);
    mutable_store = local_mutable;
    VORN_LOG(Level::Detail, kLogTarget, "Upgraded local mutable store");
    if (*awaited && **awaited) {
      const std::string user = (**awaited)->user_name();
      // Differs from step 6: here the connection's name replaces a configured identity. With "a"
      // in the configuration and "b" on the connection, "b" is used from now on and saved only for
      // a real write.
      if (!user.empty() && (!repo_config.identity || user != *repo_config.identity)) {
        repo_config.identity = user;
        if (access == Access::Write && !dry_run) {
          auto saving = config::save_config(dot / "config.toml", repo_config);
          (void)co_await std::move(saving);
        }
      }
    }
  }

  // 15: the instance id.
  if (!instance_id || instance_id->is_zero()) {
    // Read again because another open may have written the id since step 4; taking that one keeps
    // both opens on the same id.
    auto again = InstanceId::read_from_file(dot / instance::kInstanceFile);
    if (again && !again->is_zero()) {
      instance_id = *again;
    } else {
      // Tries to recover the id this working tree had before from what the stores know, and only
      // then makes a new one.
      auto recovering = instance::recover_instance_id(repository_id, mutable_store, immutable, path.string());
      auto recovered = co_await std::move(recovering);
      if (recovered) {
        instance_id = *recovered;
      } else {
        VORN_LOG(Level::Detail, kLogTarget, "No matching instance found, generating new instance ID");
        instance_id = InstanceId::new_v7();
      }
      // A dry run uses the id for this open only. Otherwise it has to reach the disk, and a failed
      // write ends the open.
      if (!dry_run) {
        auto writing = InstanceId::write_to_file(dot / instance::kInstanceFile, *instance_id);
        auto written = co_await std::move(writing);
        if (!written)
          co_return std::unexpected(RepositoryError::internal_with_context(
              std::move(written).error(), "Failed to write local repository state: failed to write instance ID"));
      }
      VORN_LOG(Level::Detail, kLogTarget, "Instance ID set to: {}", instance_id->to_string());
    }
  }

  // 16: the working tree's filesystem.
  const bool razu = repo_config.vfs && repo_config.vfs->vfs_type == config::VfsType::Razu;
  // Stays null for every tree that is not of the Razu type.
  std::shared_ptr<vorn_revision::fs::filesystem_provider::FilesystemProvider> provider;
  if (razu) {
    // Such a tree can be opened only where a mount manager runs and knows a mount for this path;
    // either one missing ends the open.
    auto manager = vorn_revision::fs::mount_manager::MountManagerState::mount_manager();
    if (!manager)
      co_return std::unexpected(RepositoryError::internal("Loading a RAZU repository without using the service"));
    auto mount = manager->get_mount_filesystem_provider(path);
    if (!mount)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(mount).error(), "Unable to find mount for RAZU repository"));
    provider = *mount;
  }

  // 17: the context.
  RemoteState remote_state = RemoteState::no_remote();
  // The awaited result is tested first, because step 14 has already waited on the attempt. An
  // attempt still running is handed over as pending. A failed connection does not fail the open;
  // it is recorded in the remote state.
  if (awaited) {
    remote_state = RemoteState::from_result(std::move(*awaited));
  } else if (attempt) {
    remote_state = RemoteState::pending(std::move(*attempt));
  } else {
    remote_state = RemoteState::from_result(std::unexpected(std::move(attempt).error()));
  }
  // Dereferencing instance_id relies on step 15, which leaves it with a value on every path that
  // reaches this point.
  RepositoryContext built =
      RepositoryContext::new_with_state(context::ContextPaths{path, dot}, immutable, mutable_store, repository_id,
                                        instance_id->bytes, std::move(remote_state), std::move(*filter), provider);
  // The context takes its share of the lock along with any guards of its own, so both last as long
  // as it does. Without claims there is no lock to attach.
  if (taken.lock) built = std::move(built).with_repository_lock(std::move(taken.lock), std::move(taken.context_guards));
  if (token) built = std::move(built).with_write_token(std::move(*token));
  built.skip_remote_write = true;
  // Off for a Razu tree whatever the option says, since its files are reached through the
  // provider.
  built.direct_filesystem = !args.context_option_off && !razu;
  built.direct_write = repo_config.file && repo_config.file->direct_write.value_or(false);
  built.prefetch_tree = repo_config.sync && repo_config.sync->prefetch_tree.value_or(false);
  // The context is const from here on, so all its options have to be set before this line.
  auto shared = std::make_shared<const RepositoryContext>(std::move(built));

  // 18: registration and legacy anchors.
  if (shared->write_token && !dry_run) {
    // Needs the finished context, so it comes last. If it fails the context is dropped and the
    // caller gets only the error.
    auto migrating = instance::register_instance_and_migrate_anchors(shared);
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return std::unexpected(std::move(migrated).error());
  }
  co_return shared;
}

}  // namespace vorn_revision::repository::open
