/*
 * Opens a repository's immutable and mutable stores, on disk or in memory, and lets callers in one
 * process share a store that is already open. A client function picks the directory, shared or the
 * repository's own, and hands it to the opener for that path. The opener searches a cache of weak
 * pointers, by the path as given and then by its canonical form, and opens the store under a
 * per-path mutex only if both miss. The cache keeps no on-disk store alive; that is up to whoever
 * holds a shared pointer, such as the delayed task of keep_stores_alive.
 */
#include "vorn-revision/src/repository/stores.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/shared_store.h"
#include "vorn-storage/src/gc_event.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::repository::stores {

namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace local_immutable = vorn_storage::local::immutable_store;
namespace local_mutable = vorn_storage::local::mutable_store;
using vorn_error_set::ext::forward_error;

constexpr const char* kTarget = "vorn_revision::repository";

template <class V>
struct PathMap {
  std::shared_mutex mu;
  std::map<fs::path, V> entries;  // guarded by mu; never shrinks
};

// Process-wide, created on first use and never destroyed.
PathMap<std::weak_ptr<LocalMutableStore>>& mutable_cache() {
  static auto* map = platform::lifetime::keep_until_exit<PathMap<std::weak_ptr<LocalMutableStore>>>();
  return *map;
}
// Weak pointers let a store close once its last user is gone. Strong ones would hold it until the
// process ends, as the map is never destroyed.
PathMap<std::weak_ptr<ImmutableStore>>& immutable_cache() {
  static auto* map = platform::lifetime::keep_until_exit<PathMap<std::weak_ptr<ImmutableStore>>>();
  return *map;
}
// Unlike the two caches above, this one owns its stores: a pair lives here until another is cached
// under the same key.
PathMap<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>>& memory_cache() {
  static auto* map = platform::lifetime::keep_until_exit<
      PathMap<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>>>();
  return *map;
}
// Keyed by canonical path, so two spellings of one directory wait on the same mutex. Mutable
// stores have their own map, so opening one kind does not hold up the other.
PathMap<std::shared_ptr<pa::Mutex>>& immutable_init_mutexes() {
  static auto* map = platform::lifetime::keep_until_exit<PathMap<std::shared_ptr<pa::Mutex>>>();
  return *map;
}
PathMap<std::shared_ptr<pa::Mutex>>& mutable_init_mutexes() {
  static auto* map = platform::lifetime::keep_until_exit<PathMap<std::shared_ptr<pa::Mutex>>>();
  return *map;
}

// Gives null both for a path never cached and for a store that has since closed. The weak pointer
// is locked while `mu` is held because store_weak may overwrite that same entry.
template <class T>
std::shared_ptr<T> lookup_weak(PathMap<std::weak_ptr<T>>& map, const fs::path& key) {
  std::shared_lock lock(map.mu);
  auto it = map.entries.find(key);
  return it == map.entries.end() ? nullptr : it->second.lock();
}

template <class T>
void store_weak(PathMap<std::weak_ptr<T>>& map, const fs::path& key, const std::shared_ptr<T>& store) {
  std::unique_lock lock(map.mu);
  map.entries[key] = store;
}

// Two threads can both miss under the shared lock. The second to get the exclusive lock finds the
// slot filled and must not replace it, or each would hold a different mutex and both could open
// the store.
std::shared_ptr<pa::Mutex> init_mutex(PathMap<std::shared_ptr<pa::Mutex>>& map, const fs::path& key) {
  {
    std::shared_lock lock(map.mu);
    auto it = map.entries.find(key);
    if (it != map.entries.end()) return it->second;
  }
  std::unique_lock lock(map.mu);
  auto& slot = map.entries[key];
  if (!slot) slot = std::make_shared<pa::Mutex>();
  return slot;
}

// With both names entered, later calls with this spelling hit at once, while other spellings meet
// at the canonical key. If `/w/link` resolves to `/w/data`, both are written; if the two are
// equal, one write is enough.
template <class Store>
void cache_both(const fs::path& root, const fs::path& key, const std::shared_ptr<Store>& store,
                void (*cache)(const fs::path&, const std::shared_ptr<Store>&)) {
  if (key != root) cache(key, store);
  cache(root, store);
}

std::expected<std::optional<fs::path>, RepositoryError> shared_store_path(
    std::expected<std::optional<fs::path>, shared_store::SharedStoreError> found) {
  if (!found)
    return std::unexpected(forward_error<RepositoryError>(std::move(found).error(), "Failed to access shared store"));
  return std::move(*found);
}

}  // namespace

// Creates the directory first, because `fs::canonical` fails on a path that does not exist; asking
// for a key can thus leave a new directory behind. If either step fails, the path comes back as
// given and no error is reported here.
fs::path canonical_store_key(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return path;
  auto canonical = fs::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

std::shared_ptr<LocalMutableStore> get_cached_mutable_store(const fs::path& key) {
  return lookup_weak(mutable_cache(), key);
}
void cache_mutable_store(const fs::path& key, const std::shared_ptr<LocalMutableStore>& store) {
  store_weak(mutable_cache(), key, store);
}
std::shared_ptr<ImmutableStore> get_cached_immutable_store(const fs::path& key) {
  return lookup_weak(immutable_cache(), key);
}
void cache_immutable_store(const fs::path& key, const std::shared_ptr<ImmutableStore>& store) {
  store_weak(immutable_cache(), key, store);
}

// Half a pair is treated as a miss, so a caller gets two usable pointers or nothing. The returned
// copy shares ownership and stays valid after the entry is replaced.
std::optional<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>> get_cached_in_memory_stores(
    const fs::path& key) {
  auto& map = memory_cache();
  std::shared_lock lock(map.mu);
  auto it = map.entries.find(key);
  if (it == map.entries.end() || !it->second.first || !it->second.second) return std::nullopt;
  return it->second;
}

void cache_in_memory_stores(const fs::path& key, std::shared_ptr<ImmutableStore> immutable,
                            std::shared_ptr<MutableStore> mutable_store) {
  auto& map = memory_cache();
  std::unique_lock lock(map.mu);
  map.entries[key] = {std::move(immutable), std::move(mutable_store)};
}

namespace {

// Sends through the dispatcher of the command that was running when the sink
// was asked for; the collector's tasks call it from any thread.
class GcEventForwarder final : public vorn_storage::maintenance::GcEventSink {
 public:
  explicit GcEventForwarder(std::shared_ptr<const runtime::ExecutionContext> context) : context_(std::move(context)) {}
  // The number is the event index and has to agree with the payload struct beside it.
  void eviction_begin(uint64_t n) override { send<223>(event::VornGcEvictionBeginEventData{n}); }
  void eviction_progress(uint64_t n) override { send<224>(event::VornGcEvictionProgressEventData{n}); }
  void eviction_end(uint64_t n) override { send<225>(event::VornGcEvictionEndEventData{n}); }
  void compaction_begin(uint64_t n) override { send<226>(event::VornGcCompactionBeginEventData{n}); }
  void compaction_progress(uint64_t n) override { send<227>(event::VornGcCompactionProgressEventData{n}); }
  void compaction_end(uint64_t n) override { send<228>(event::VornGcCompactionEndEventData{n}); }

 private:
  template <uint32_t I, class T>
  void send(T payload) {
    context_->dispatcher.send(event::VornEvent::make<I>(std::move(payload)));
  }
  // Shared ownership keeps the dispatcher valid for events sent after the command itself has
  // ended.
  std::shared_ptr<const runtime::ExecutionContext> context_;
};

}  // namespace

// Looks up the context at each call, so one registered function can serve successive commands. The
// result is null when no execution context is current.
std::shared_ptr<vorn_storage::maintenance::GcEventSink> gc_event_sink() {
  auto context = runtime::try_execution_context();
  if (!context) return nullptr;
  return std::make_shared<GcEventForwarder>(std::move(context));
}

// A delay of zero or less counts as unset and leaves the GcOptions default in place, whereas
// capacity and size are copied as they are. With an eviction delay of 0 and a compaction delay of
// 30 s, only the second is overridden.
vorn_storage::maintenance::GcOptions gc_options(const StoreOptions& options) {
  vorn_storage::maintenance::GcOptions gc{.max_capacity = options.max_capacity, .max_size = options.max_size};
  if (options.eviction_delay.count() > 0) gc.eviction_delay = options.eviction_delay;
  if (options.compaction_delay.count() > 0) gc.compaction_delay = options.compaction_delay;
  return gc;
}

// Either flag alone is enough to ignore the configuration and give default-constructed options.
// Otherwise a missing configuration is replaced by its default section.
StoreOptions incremental_gc_options(bool first, bool second, const std::optional<config::StoreConfig>& store) {
  if (first || second) return StoreOptions{};
  return store.value_or(config::StoreConfig::default_section()).to_options();
}

// On reuse `options` and `verify_write` have no effect, as the store was already opened with
// others' settings, and the second member is nullopt: only the call that opened the store receives
// the value create_claimed put there.
boost::asio::awaitable<std::expected<OpenedStore<ImmutableStore>, RepositoryError>> create_immutable_store_at_path(
    fs::path root, StoreOptions options, bool verify_write) {
  using Result = std::expected<OpenedStore<ImmutableStore>, RepositoryError>;
  if (auto cached = get_cached_immutable_store(root)) {
    VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Reusing cached immutable store");
    co_return Result(OpenedStore<ImmutableStore>{std::move(cached), std::nullopt});
  }
  const fs::path key = canonical_store_key(root);
  // Enters the store under this spelling as well, so the next call with it ends at the first
  // lookup while the store lives.
  auto reuse = [&](std::shared_ptr<ImmutableStore> cached) {
    cache_immutable_store(root, cached);
    VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Reusing cached immutable store");
    return Result(OpenedStore<ImmutableStore>{std::move(cached), std::nullopt});
  };
  if (auto cached = get_cached_immutable_store(key)) co_return reuse(std::move(cached));
  auto mutex = init_mutex(immutable_init_mutexes(), key);
  auto lock = mutex->lock();
  pa::MutexGuard held = co_await std::move(lock);
  // A caller that waited while another opened the store must pick that one up here; without this
  // second look both would open the same directory.
  if (auto cached = get_cached_immutable_store(key)) co_return reuse(std::move(cached));

  local_immutable::ImmutableStoreOptions store_options{
      .flush_delay_secs = 5,
      .eviction_percent = 70,
      .compaction_percent = 70,
      .compaction_step_groups = 8,
      .initial_level = 1,
      .fan_out_capacity = 1000,
      .verify_write = verify_write,
      .retain = interface::retain_stores(),
  };
  // Every bucket is read at the open and one that fails there is passed
  // over (later loads read it as empty), so a damaged bucket costs only the
  // content it indexed instead of failing whichever command touches it first.
  auto open = local_immutable::LocalImmutableStore::create_claimed(root, store_options, /*load_index=*/true);
  auto opened = co_await std::move(open);
  // The store's own opening names the data store that failed; this step adds only itself.
  if (!opened)
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(opened).error(), "Failed to create local store"));
  std::shared_ptr<ImmutableStore> store = opened->first;
  // Set before the collector is spawned, so the provider is in place for its first event. Each
  // open sets the same function again.
  vorn_storage::gc_event::set_gc_event_sink_provider(&gc_event_sink);
  vorn_storage::maintenance::spawn_gc(store, gc_options(options));
  // Done while `held` is still alive; otherwise the next caller could get the mutex, miss the
  // cache and open a second store.
  cache_both<ImmutableStore>(root, key, store, &cache_immutable_store);
  co_return Result(OpenedStore<ImmutableStore>{std::move(store), std::move(opened->second)});
}

// Follows the steps of create_immutable_store_at_path with its own cache and mutexes, but starts
// no collector. `immutable` is used only for a fresh open; on reuse the cached store stays with
// the one it was created with.
boost::asio::awaitable<std::expected<OpenedStore<LocalMutableStore>, RepositoryError>> create_mutable_store_at_path(
    fs::path root, std::shared_ptr<ImmutableStore> immutable) {
  using Result = std::expected<OpenedStore<LocalMutableStore>, RepositoryError>;
  if (auto cached = get_cached_mutable_store(root)) {
    VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Reusing cached mutable store");
    co_return Result(OpenedStore<LocalMutableStore>{std::move(cached), std::nullopt});
  }
  const fs::path key = canonical_store_key(root);
  auto reuse = [&](std::shared_ptr<LocalMutableStore> cached) {
    cache_mutable_store(root, cached);
    VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Reusing cached mutable store");
    return Result(OpenedStore<LocalMutableStore>{std::move(cached), std::nullopt});
  };
  if (auto cached = get_cached_mutable_store(key)) co_return reuse(std::move(cached));
  auto mutex = init_mutex(mutable_init_mutexes(), key);
  auto lock = mutex->lock();
  pa::MutexGuard held = co_await std::move(lock);
  if (auto cached = get_cached_mutable_store(key)) co_return reuse(std::move(cached));

  local_mutable::MutableStoreOptions store_options{
      .flush_delay_secs = 0,
      .initial_level = 1,
      .fan_out_capacity = 1000,
      .refuse_corrupt_buckets = false,
      .retain = interface::retain_stores(),
  };
  auto open = local_mutable::create_claimed(root, std::move(immutable), store_options);
  auto opened = co_await std::move(open);
  if (!opened)
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(opened).error(), "Failed to create local store"));
  std::shared_ptr<LocalMutableStore> store = opened->first;
  cache_both<LocalMutableStore>(root, key, store, &cache_mutable_store);
  co_return Result(OpenedStore<LocalMutableStore>{std::move(store), std::move(opened->second)});
}

// This and create_client_mutable_store each look up the shared path from the configuration they
// are given. Pass both the same one, or the two stores can end up in different directories.
boost::asio::awaitable<std::expected<OpenedStore<ImmutableStore>, RepositoryError>> create_client_immutable_store(
    fs::path dot_dir, StoreOptions options, config::RepositoryConfig config, bool verify_write) {
  auto lookup = shared_store::get_shared_store_path_for_repo(std::move(config));
  auto found = shared_store_path(co_await std::move(lookup));
  if (!found) co_return std::unexpected(std::move(found).error());
  fs::path root = found->value_or(dot_dir);
  auto op = create_immutable_store_at_path(std::move(root), options, verify_write);
  auto created = co_await std::move(op);
  co_return created;
}

boost::asio::awaitable<std::expected<OpenedStore<LocalMutableStore>, RepositoryError>> create_client_mutable_store(
    fs::path dot_dir, std::shared_ptr<ImmutableStore> immutable, config::RepositoryConfig config) {
  auto lookup = shared_store::get_shared_store_path_for_repo(std::move(config));
  auto found = shared_store_path(co_await std::move(lookup));
  if (!found) co_return std::unexpected(std::move(found).error());
  fs::path root = dot_dir;
  if (*found) {
    std::error_code ec;
    // Checked only when a shared store is configured. symlink_status looks at the entry itself, so
    // even a link whose target is gone counts as a local store.
    if (fs::exists(fs::symlink_status(dot_dir / "mutable", ec)))
      co_return std::unexpected(RepositoryError::internal(
          "This repository has a local mutable store but is configured to use a shared store. Reclone the "
          "repository with `vorn clone --use-shared-store` to use the shared mutable store."));
    root = **found;
  }
  auto op = create_mutable_store_at_path(std::move(root), std::move(immutable));
  auto created = co_await std::move(op);
  co_return created;
}

// Each call makes a new pair, with no cache lookup, mutex or collector. To share a pair, the
// caller has to enter it with cache_in_memory_stores.
boost::asio::awaitable<
    std::expected<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>, RepositoryError>>
create_client_memory_stores() {
  local_immutable::ImmutableStoreOptions immutable_options{.flush_delay_secs = 5,
                                                           .eviction_percent = 70,
                                                           .compaction_percent = 70,
                                                           .compaction_step_groups = 8,
                                                           .initial_level = 1,
                                                           .fan_out_capacity = 1000};
  auto open = local_immutable::LocalImmutableStore::create_claimed(std::nullopt, immutable_options,
                                                                   /*load_index=*/false);
  auto immutable = co_await std::move(open);
  if (!immutable)
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(immutable).error(), "Failed to create local store"));
  std::shared_ptr<ImmutableStore> immutable_store = immutable->first;
  // The values are positional, so reordering the struct's fields could change their meaning
  // without a compile error. The mutable store is built on the immutable one, which therefore has
  // to be opened first.
  auto open_mutable = local_mutable::create_claimed(std::nullopt, immutable_store,
                                                    local_mutable::MutableStoreOptions{0, 1, 1000, false, false});
  auto mutable_store = co_await std::move(open_mutable);
  if (!mutable_store)
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(mutable_store).error(), "Failed to create local store"));
  co_return std::make_pair(std::move(immutable_store), std::shared_ptr<MutableStore>(mutable_store->first));
}

// Either every guard the stores gave is returned, immutable before mutable, or none is kept. A
// store may answer without a guard, so the size is 0, 1 or 2, and a single guard can belong to
// either store.
boost::asio::awaitable<std::expected<std::vector<StoreGuard>, RepositoryError>> claim_stores(
    std::shared_ptr<ImmutableStore> immutable, std::shared_ptr<MutableStore> mutable_store) {
  std::vector<StoreGuard> guards;
  guards.reserve(2);
  auto first = immutable->hold_for_command(immutable);
  auto held = co_await std::move(first);
  if (!held)
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(held).error(), "holding the immutable store lock"));
  if (*held) guards.push_back(std::move(**held));
  auto second = mutable_store->hold_for_command(mutable_store);
  auto held_mutable = co_await std::move(second);
  if (!held_mutable) {
    guards.clear();
    co_return std::unexpected(
        forward_error<RepositoryError>(std::move(held_mutable).error(), "holding the mutable store lock"));
  }
  if (*held_mutable) guards.push_back(std::move(**held_mutable));
  co_return guards;
}

namespace {

// The arguments are taken by value, so the sleeping coroutine itself holds the stores.
// duration_cast cuts toward zero whatever is finer than pa::Duration can express.
boost::asio::awaitable<void> keep_alive(std::shared_ptr<ImmutableStore> immutable,
                                        std::shared_ptr<MutableStore> mutable_store,
                                        std::optional<StoreGuard> immutable_guard,
                                        std::optional<StoreGuard> mutable_guard, std::chrono::nanoseconds duration) {
  co_await pa::sleep(std::chrono::duration_cast<pa::Duration>(duration));
  // The guards go first, while the stores they belong to are still held here.
  immutable_guard.reset();
  mutable_guard.reset();
  immutable.reset();
  mutable_store.reset();
}

}  // namespace

// Returns at once and leaves the waiting to a detached task. Both pointers must be non-null, as
// they are dereferenced here unless stores are retained. A store lives on past `duration` if
// others still hold it.
void keep_stores_alive(std::shared_ptr<ImmutableStore> immutable, std::shared_ptr<MutableStore> mutable_store,
                       std::chrono::nanoseconds duration) {
  std::optional<StoreGuard> immutable_guard;
  std::optional<StoreGuard> mutable_guard;
  // Joined before the spawn and not inside the task, so a claim the caller still holds cannot
  // lapse before this one is tried. If a store gives no guard, the task holds just its pointer.
  if (!interface::retain_stores()) {
    immutable_guard = immutable->try_join_claim();
    mutable_guard = mutable_store->try_join_claim();
  }
  auto body = keep_alive(std::move(immutable), std::move(mutable_store), std::move(immutable_guard),
                         std::move(mutable_guard), duration);
  // The task gets a default context in place of the caller's, so it does not run in the context of
  // a command that may be over before the sleep is.
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(
      std::shared_ptr<const vorn_base::runtime::ContextValue>(runtime::ExecutionContext::make_default()),
      std::move(body));
  vorn_base::runtime::core_runtime().spawn(std::move(scoped));
}

}  // namespace vorn_revision::repository::stores
