/*
 * Builds repository contexts, derives new ones from them, and resolves the remote connection they
 * share. The factories fill a fresh object, while the derivations start from `inherited`, which
 * shares the stores, claims and remote slot by handle, and then replace what differs. A connect
 * result becomes a RemoteState inside a slot; `remote` reads that slot and, if an attempt is still
 * pending, waits for it and stores the outcome for every context on the same slot. Writing through
 * `try_mutable_store_arc` depends on a write token, which the client factories leave unset.
 */
#include "vorn-revision/src/repository/context.h"

#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/store/write_discarding.h"

namespace vorn_revision::repository::context {

namespace {

namespace leaf = vorn_base::error;
using vorn_storage::immutable_store::ImmutableStore;
using vorn_storage::mutable_store::MutableStore;

// Outside a command there is no execution context and the answer is false, so writes go through as
// usual.
bool discards_writes() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run && !command->keeps_dry_run_writes;
}

}  // namespace

RepositoryLock::~RepositoryLock() = default;

// Each reset drops only this context's share. A store or claim that a derived context also holds
// lives on until the last holder goes, and after a move the handles are null and their resets do
// nothing.
RepositoryContext::~RepositoryContext() {
  // Members would otherwise go in reverse declaration order: the claims of
  // the repository and its stores before the stores themselves.
  paths.reset();
  immutable_store.reset();
  mutable_store.reset();
  filesystem.reset();
  remote_slot.reset();
  filter.reset();
  repository_filter.reset();
  write_token.reset();
  repository_lock.reset();
  store_hold.reset();
  sessions.reset();
}

// The NoRemote error becomes a state of its own, and `remote` turns it back into the same error.
// Pending never comes out of here, since the result is already known.
RemoteState RemoteState::from_result(ConnectResult result) {
  if (result) return RemoteState(Connected{std::move(*result)});
  if (result.error().is<leaf::NoRemote>()) return no_remote();
  return RemoteState(Failed{std::move(result).error()});
}

// Makes a new slot on each call. Contexts share a connect outcome only if they copied the same
// handle.
SharedRemote remote_arc(RemoteState state) { return std::make_shared<RemoteSlot>(std::move(state)); }

std::shared_ptr<const RepositoryPredicate> allow_all_repositories() {
  return std::make_shared<const RepositoryPredicate>([](const Partition&) { return true; });
}

std::shared_ptr<fs::filesystem_provider::FilesystemProvider> RepositoryContext::default_filesystem(
    std::filesystem::path path) {
  return std::make_shared<fs::os::OsFilesystem>(std::move(path));
}

RepositoryContext RepositoryContext::new_context(ContextParts parts) {
  return new_with_state(std::move(parts.paths), std::move(parts.immutable_store), std::move(parts.mutable_store),
                        parts.repository_id, parts.instance_id, RemoteState::from_result(std::move(parts.connection)),
                        std::move(parts.filter), std::move(parts.filesystem));
}

// A null filter or filesystem is replaced by the default one. A context that still has to connect
// is built here with a pending state, because `new_context` takes a finished result.
RepositoryContext RepositoryContext::new_with_state(
    std::optional<ContextPaths> paths, std::shared_ptr<ImmutableStore> immutable,
    std::shared_ptr<MutableStore> mutable_store, Partition repository_id, std::array<uint8_t, 16> instance_id,
    RemoteState remote, std::shared_ptr<const filter::Filter> filter,
    std::shared_ptr<fs::filesystem_provider::FilesystemProvider> filesystem) {
  RepositoryContext c;
  // Wrapping before the store is placed in the context means that every context derived from it
  // carries the wrapper as well.
  if (discards_writes())
    mutable_store = std::make_shared<store::write_discarding::WriteDiscardingMutableStore>(std::move(mutable_store));
  // Has to run before `paths` is moved on the next line. A moved-from optional still counts as
  // set, so in the other order the default filesystem would be given a path whose content is
  // already gone.
  c.filesystem = filesystem ? std::move(filesystem) : default_filesystem(paths ? paths->path : std::filesystem::path());
  c.paths = std::move(paths);
  c.immutable_store = std::move(immutable);
  c.mutable_store = std::move(mutable_store);
  c.remote_slot = remote_arc(std::move(remote));
  c.filter = filter ? std::move(filter) : filter::Filter::make_default();
  c.repository_filter = allow_all_repositories();
  c.repository_id = repository_id;
  // Both ids start equal. `mounted` later changes only `repository_id`, so the root id still names
  // the repository the chain began with.
  c.root_repository_id = repository_id;
  c.instance_id = instance_id;
  return c;
}

// With no paths set, `require_path` and `dot_dir_path` return errors on such a context. The token
// set below makes the mutable store available at once, and the dry-run wrapper isn't applied here.
RepositoryContext RepositoryContext::new_server_context(std::shared_ptr<ImmutableStore> immutable,
                                                        std::shared_ptr<MutableStore> mutable_store,
                                                        Partition repository_id) {
  RepositoryContext c;
  c.immutable_store = std::move(immutable);
  c.mutable_store = std::move(mutable_store);
  c.filesystem = default_filesystem(std::filesystem::path());
  c.remote_slot = remote_arc(RemoteState::no_remote());
  c.filter = filter::Filter::make_default();
  c.repository_filter = allow_all_repositories();
  c.repository_id = repository_id;
  c.root_repository_id = repository_id;
  c.write_token = RepositoryWriteToken::without_guard();
  return c;
}

// Copies by hand because the session caches sit in a unique_ptr, which makes the class move-only.
// A member added to the class has to be added here too, or derived contexts silently fall back to
// its default; without its line, `direct_write` would return to false.
RepositoryContext RepositoryContext::inherited() const {
  RepositoryContext c;
  c.paths = paths;
  c.immutable_store = immutable_store;
  c.mutable_store = mutable_store;
  c.filesystem = filesystem;
  // The same slot, not a copy of its state: an attempt completed through either context is seen by
  // both.
  c.remote_slot = remote_slot;
  c.filter = filter;
  c.repository_filter = repository_filter;
  c.write_token = write_token;
  c.repository_lock = repository_lock;
  c.store_hold = store_hold;
  c.repository_id = repository_id;
  c.root_repository_id = root_repository_id;
  c.instance_id = instance_id;
  c.skip_remote_write = skip_remote_write;
  c.direct_filesystem = direct_filesystem;
  c.direct_write = direct_write;
  c.prefetch_tree = prefetch_tree;
  c.dedicated_session = dedicated_session;
  c.mount_kind = mount_kind;
  return c;
}

// Takes the filter as given; the fallback for null in `new_with_state` doesn't apply here.
RepositoryContext RepositoryContext::to_filter_context(std::shared_ptr<const filter::Filter> new_filter) const {
  RepositoryContext c = inherited();
  c.filter = std::move(new_filter);
  return c;
}

RepositoryContext RepositoryContext::with_filter_and_remote(std::shared_ptr<const filter::Filter> new_filter,
                                                            ConnectResult result) const {
  RepositoryContext c = inherited();
  c.filter = std::move(new_filter);
  c.remote_slot = remote_arc(RemoteState::from_result(std::move(result)));
  return c;
}

RepositoryContext RepositoryContext::mounted(Partition id, MountKind kind, ConnectResult result) const {
  RepositoryContext c = inherited();
  c.repository_id = id;
  c.mount_kind = kind;
  // A fresh slot is needed because assigning into the shared one would change the remote of the
  // source context too.
  c.remote_slot = remote_arc(RemoteState::from_result(std::move(result)));
  return c;
}

namespace {

// A failed connection doesn't fail the derivation: the error is stored in the new context and
// comes out of its `remote`. `source` is held by reference across the waits, so the context must
// outlive the returned awaitable.
boost::asio::awaitable<SharedContext> derive(const RepositoryContext& source, Partition id, MountKind kind) {
  auto remote = source.remote();
  ConnectResult connection = co_await std::move(remote);
  ConnectResult result = std::move(connection);
  // The module for `id` is only asked for over a live connection; otherwise the source's own error
  // is passed on unchanged.
  if (result) {
    auto module = (*result)->connect_module(id);
    ConnectResult reached = co_await std::move(module);
    result = std::move(reached);
  }
  co_return std::make_shared<const RepositoryContext>(source.mounted(id, kind, std::move(result)));
}

}  // namespace

boost::asio::awaitable<SharedContext> RepositoryContext::to_link_context(Partition id) const {
  return derive(*this, id, MountKind::Link);
}

boost::asio::awaitable<SharedContext> RepositoryContext::to_layer_context(Partition id) const {
  return derive(*this, id, MountKind::Layer);
}

// Replaces any earlier hold. A new list is made instead of editing the old one, which other
// contexts may share, and an empty set of guards leaves a null handle.
RepositoryContext RepositoryContext::with_store_hold(
    std::vector<vorn_storage::local::store_lock::StoreGuard> guards) && {
  if (guards.empty()) {
    store_hold.reset();
  } else {
    store_hold = std::make_shared<vorn_storage::local::store_lock::StoreHoldList>();
    store_hold->guards = std::move(guards);
  }
  return std::move(*this);
}

RepositoryContext RepositoryContext::with_repository_lock(
    std::shared_ptr<RepositoryLock> lock, std::vector<vorn_storage::local::store_lock::StoreGuard> guards) && {
  repository_lock = std::move(lock);
  return std::move(*this).with_store_hold(std::move(guards));
}

RepositoryContext RepositoryContext::with_write_token(RepositoryWriteToken token) && {
  write_token = std::move(token);
  return std::move(*this);
}

protocol::ProtocolResult<SharedConnection> RepositoryContext::remote() const {
  // The local handle keeps the slot alive while the coroutine is suspended; nothing after this
  // line touches the context itself.
  SharedRemote slot = remote_slot;
  std::optional<protocol::SharedConnect> attempt;
  {
    // The read guard ends with this block. If it were still held, the write lock further down
    // would wait on this very coroutine.
    auto read = slot->lock.read();
    platform::async::ReadGuard guard = co_await std::move(read);
    auto& value = slot->state.value();
    if (std::holds_alternative<NoRemote>(value)) co_return std::unexpected(ProtocolError(leaf::NoRemote{}));
    if (auto* connected = std::get_if<Connected>(&value)) co_return connected->connection;
    if (auto* failed = std::get_if<Failed>(&value))
      co_return std::unexpected(vorn_storage::store_access::clone(failed->error));
    // The other three states have returned by now, so `get` can't throw.
    attempt = std::get<Pending>(value).attempt;
  }
  auto wait = attempt->wait();
  ConnectResult result = co_await std::move(wait);
  {
    auto write = slot->lock.write();
    platform::async::WriteGuard guard = co_await std::move(write);
    // No lock was held during the wait, so the state may have moved on. If A and B wait for the
    // same attempt and A stores Connected first, B finds no Pending and leaves the state alone,
    // yet still returns its own copy of the result.
    if (auto* pending = std::get_if<Pending>(&slot->state.value()); pending && pending->attempt.same_as(*attempt))
      slot->state = RemoteState::from_result(protocol::clone_result(result));
  }
  co_return result;
}

boost::asio::awaitable<std::expected<void, RepositoryError>> RepositoryContext::flush(bool sync) const {
  // Local handles keep both stores alive until their flushes finish.
  auto immutable = immutable_store;
  auto mutable_handle = mutable_store;
  auto first = immutable->flush(immutable, sync);
  auto immutable_done = co_await std::move(first);
  auto second = mutable_handle->flush(mutable_handle, sync);
  auto mutable_done = co_await std::move(second);
  // Checked only after both flushes have run, so a failure in the first doesn't skip the second.
  // If both fail, the mutable store's error is dropped.
  if (!immutable_done)
    co_return std::unexpected(vorn_error_set::ext::forward_error<RepositoryError>(std::move(immutable_done).error(),
                                                                                  "Failed to flush stores to disk"));
  if (!mutable_done)
    co_return std::unexpected(vorn_error_set::ext::forward_error<RepositoryError>(std::move(mutable_done).error(),
                                                                                  "Failed to flush stores to disk"));
  co_return std::expected<void, RepositoryError>{};
}

std::expected<std::filesystem::path, std::string> RepositoryContext::require_path() const {
  if (!paths) return std::unexpected(std::string("repository context has no working-tree path"));
  return paths->path;
}

std::expected<std::filesystem::path, std::string> RepositoryContext::dot_dir_path() const {
  if (!paths) return std::unexpected(std::string("repository context has no dot vorn path"));
  return paths->dot_dir;
}

// Callers have to check for null, which means that this context carries no write token.
std::shared_ptr<MutableStore> RepositoryContext::try_mutable_store_arc() const {
  if (!write_token) return nullptr;
  return mutable_store;
}

std::string RepositoryContext::debug_string() const { return "RepositoryContext(" + repository_id.to_string() + ")"; }

}  // namespace vorn_revision::repository::context
