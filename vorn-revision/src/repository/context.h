// The opened repository as every operation of the revision layer sees it:
// paths, the two client stores, the filesystem provider, the remote (a
// connect attempt started at open and completed by its first user), the
// filter, the ids, and what the command holds (write token, repository
// lock, store hold). Built once, then shared read-only behind a shared
// handle; every variation is a new context copied from the old one.
//
//   auto context = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(...));
//   auto conn = co_await context->remote();      // one attempt, however many callers
//   co_await context->flush(/*sync=*/true);
//
// Only the remote state and the two session caches change after sharing:
// the remote under its asynchronous reader-writer lock (never held across
// the wait for a pending attempt), the caches under synchronous locks held
// for one lookup or store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::repository::context {

using error::RepositoryError;
using protocol::ConnectResult;
using protocol::ProtocolError;
using protocol::SharedConnection;
using vorn_base::types::Partition;
using write_token::RepositoryWriteToken;

// The claim of the repository directory that the open path takes; the
// context keeps it alive and nothing more.
class RepositoryLock {
 public:
  virtual ~RepositoryLock();
};

struct NoRemote {};
struct Pending {
  protocol::SharedConnect attempt;
};
struct Connected {
  SharedConnection connection;
};
struct Failed {
  ProtocolError error;
};

// How a context reaches its remote. NoRemote and Failed are final.
class RemoteState {
 public:
  using Value = std::variant<NoRemote, Pending, Connected, Failed>;
  explicit RemoteState(Value value) : value_(std::move(value)) {}
  static RemoteState no_remote() { return RemoteState(NoRemote{}); }
  static RemoteState pending(protocol::SharedConnect attempt) { return RemoteState(Pending{std::move(attempt)}); }
  // Success gives Connected, the NoRemote kind NoRemote, any other error Failed.
  static RemoteState from_result(ConnectResult result);

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }
  bool is_no_remote() const noexcept { return std::holds_alternative<NoRemote>(value_); }

 private:
  Value value_;
};

struct RemoteSlot {
  explicit RemoteSlot(RemoteState s) : state(std::move(s)) {}
  platform::async::RwLock lock;
  RemoteState state;  // guarded by lock
};
using SharedRemote = std::shared_ptr<RemoteSlot>;
SharedRemote remote_arc(RemoteState state);

// The lazily filled session caches of one context.
struct SessionSlots {
  mutable std::shared_mutex pool_mu;
  std::shared_ptr<protocol::SessionPool> pool;  // guarded by pool_mu
  mutable std::shared_mutex session_mu;
  std::optional<
      std::pair<std::shared_ptr<const std::string>, std::shared_ptr<vorn_storage::store_access::StorageSession>>>
      session;  // guarded by session_mu
};

enum class MountKind : uint8_t { Link = 0, Layer = 1, Root = 2 };

struct ContextPaths {
  std::filesystem::path path;
  std::filesystem::path dot_dir;
};

using RepositoryPredicate = std::function<bool(const Partition&)>;
// Admits every repository.
std::shared_ptr<const RepositoryPredicate> allow_all_repositories();

struct ContextParts {
  std::optional<ContextPaths> paths;
  ConnectResult connection;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable_store;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  std::shared_ptr<const filter::Filter> filter;
  Partition repository_id;
  std::array<uint8_t, 16> instance_id{};
  std::shared_ptr<fs::filesystem_provider::FilesystemProvider> filesystem;
};

class RepositoryContext {
 public:
  static RepositoryContext new_context(ContextParts parts);
  // Inside a dry-run command (not exempted) the mutable store is wrapped so
  // that writes are dropped.
  static RepositoryContext new_with_state(std::optional<ContextPaths> paths,
                                          std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable,
                                          std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store,
                                          Partition repository_id, std::array<uint8_t, 16> instance_id,
                                          RemoteState remote, std::shared_ptr<const filter::Filter> filter,
                                          std::shared_ptr<fs::filesystem_provider::FilesystemProvider> filesystem);
  static RepositoryContext new_server_context(std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable,
                                              std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store,
                                              Partition repository_id);
  static std::shared_ptr<fs::filesystem_provider::FilesystemProvider> default_filesystem(std::filesystem::path path);

  RepositoryContext(RepositoryContext&&) noexcept = default;
  RepositoryContext& operator=(RepositoryContext&&) noexcept = default;
  // Lets go of the members in the order they are listed below, paths first
  // and the repository lock and store hold after the stores and the token.
  ~RepositoryContext();

  // --- derivations: the source stays unchanged ---
  // Shares every shared part, copies the plain members, empty session caches.
  RepositoryContext inherited() const;
  RepositoryContext to_filter_context(std::shared_ptr<const filter::Filter> filter) const;
  RepositoryContext with_filter_and_remote(std::shared_ptr<const filter::Filter> filter, ConnectResult result) const;
  RepositoryContext mounted(Partition repository_id, MountKind kind, ConnectResult result) const;
  boost::asio::awaitable<std::shared_ptr<const RepositoryContext>> to_link_context(Partition repository_id) const;
  boost::asio::awaitable<std::shared_ptr<const RepositoryContext>> to_layer_context(Partition repository_id) const;

  // --- builders ---
  RepositoryContext with_store_hold(std::vector<vorn_storage::local::store_lock::StoreGuard> guards) &&;
  RepositoryContext with_repository_lock(std::shared_ptr<RepositoryLock> lock,
                                         std::vector<vorn_storage::local::store_lock::StoreGuard> guards) &&;
  RepositoryContext with_write_token(RepositoryWriteToken token) &&;

  // --- operations ---
  // The connection, connecting on first use; a failure stays for the context's life.
  protocol::ProtocolResult<SharedConnection> remote() const;
  // Both stores, immutable first; the immutable store's error wins.
  boost::asio::awaitable<std::expected<void, RepositoryError>> flush(bool sync) const;
  std::expected<std::filesystem::path, std::string> require_path() const;
  std::expected<std::filesystem::path, std::string> dot_dir_path() const;
  // The mutable store when the context carries a write token.
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> try_mutable_store_arc() const;
  // "RepositoryContext(<32 hex digits>)"
  std::string debug_string() const;

  // --- members, released in this order ---
  std::optional<ContextPaths> paths;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable_store;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  std::shared_ptr<fs::filesystem_provider::FilesystemProvider> filesystem;
  SharedRemote remote_slot;
  std::shared_ptr<const filter::Filter> filter;
  std::shared_ptr<const RepositoryPredicate> repository_filter;
  std::optional<RepositoryWriteToken> write_token;
  std::shared_ptr<RepositoryLock> repository_lock;
  vorn_storage::local::store_lock::StoreHold store_hold;
  std::unique_ptr<SessionSlots> sessions = std::make_unique<SessionSlots>();

  Partition repository_id;
  Partition root_repository_id;
  std::array<uint8_t, 16> instance_id{};
  bool skip_remote_write = true;
  bool direct_filesystem = true;
  bool direct_write = false;
  bool prefetch_tree = false;
  bool dedicated_session = false;
  MountKind mount_kind = MountKind::Root;

 private:
  RepositoryContext() = default;
};

using SharedContext = std::shared_ptr<const RepositoryContext>;

}  // namespace vorn_revision::repository::context
