// The seam through which a repository reaches a revision server: the
// abstract `Connection` with its session pools, key/value storage,
// repository and administration services; the process-wide connector slot
// that the transport fills; the command's `connect`, which adopts the
// server's preferred payload compression; `shared_connect`, which makes one
// connect attempt awaitable by any number of tasks; and `RemoteConnections`,
// one connection per storage partition with back-off after failures.
//
//   auto conn = co_await protocol::connect(url, identity, repository_id);
//   RemoteConnections remotes("vorns://server:4000", std::nullopt);
//   auto same = co_await remotes.connection(partition);
//
// While no transport has filled the connector slot, every connect fails
// NotSupported ("no revision-server transport in this build").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_revision::protocol {

using vorn_storage::store_access::ProtocolError;
using vorn_storage::store_access::StorageSession;

template <class T>
using ProtocolResult = boost::asio::awaitable<std::expected<T, ProtocolError>>;

class Storage;

// The pooled storage sessions of one partition and session name.
class SessionPool {
 public:
  virtual ~SessionPool();
  // The next session index, round robin.
  virtual uint64_t next_index() = 0;
  // Whether the pool serves `session_name` and is still open.
  virtual bool serves(std::string_view session_name) const = 0;
  // A storage session over the pool.
  virtual std::shared_ptr<StorageSession> session() = 0;
  // Makes the pool's next session ready on the server and gives the
  // connection's key/value service with that session's numeric id. The
  // default has no key/value service: NotSupported.
  virtual ProtocolResult<std::pair<std::shared_ptr<Storage>, uint64_t>> ensure_storage();
};

// The server's key/value store, scoped by the session's numeric id.
class Storage {
 public:
  virtual ~Storage();
  // NotFound when the key is absent.
  virtual ProtocolResult<vorn_base::types::Hash> mutable_load(uint64_t session_id, vorn_base::types::Hash key,
                                                              uint32_t key_type) = 0;
  virtual ProtocolResult<void> mutable_store(uint64_t session_id, vorn_base::types::Hash key,
                                             vorn_base::types::Hash value, uint32_t key_type) = 0;
  // Answers the value found before the call.
  virtual ProtocolResult<vorn_base::types::Hash> mutable_compare_and_swap(uint64_t session_id,
                                                                          vorn_base::types::Hash key,
                                                                          vorn_base::types::Hash expected,
                                                                          vorn_base::types::Hash new_value,
                                                                          uint32_t key_type) = 0;
};

// Makes new session pools for a connection that keeps none of its own.
class StorageConnector {
 public:
  virtual ~StorageConnector();
  virtual ProtocolResult<std::shared_ptr<SessionPool>> session_pool(vorn_base::types::Partition partition,
                                                                    std::string session_name) = 0;
};

// What the server records of a repository; the metadata hash comes last.
struct RepositoryData {
  vorn_base::types::Partition id;
  std::string name;
  vorn_base::types::Hash metadata;
};

// What a new repository is registered on the server with.
struct RepositoryCreate {
  vorn_base::types::Partition id;
  std::string name;
  std::string description;
  vorn_base::types::Context default_branch;
  std::string default_branch_name;
  std::string creator;
  uint64_t created_ms = 0;
};

class Repository {
 public:
  virtual ~Repository();
  virtual ProtocolResult<RepositoryData> query(vorn_base::types::Partition repository_id) = 0;
  virtual ProtocolResult<void> create(RepositoryCreate request) = 0;
};

class Admin {
 public:
  virtual ~Admin();
  // NotFound when the server does not hold the address.
  virtual ProtocolResult<void> obliterate(vorn_base::types::Address address) = 0;
};

// --- The revision service: the branches and revisions of one partition ---

// A compare-and-set of a metadata hash: done when the server now holds the
// hash asked for; `metadata` is the hash it holds.
struct MetadataSetResult {
  bool updated = false;
  vorn_base::types::Hash metadata;
  bool operator==(const MetadataSetResult&) const = default;
};

struct BranchQueryResponse {
  vorn_base::types::Context id;
  vorn_base::types::Hash latest;
  vorn_base::types::Hash metadata;
  bool deleted = false;
};

// A branch as the server lists it.
struct RemoteBranch {
  vorn_base::types::Context id;
  std::string name;
  std::string category;
  std::string creator;
  int64_t created = 0;
  vorn_base::types::Hash latest;
  std::vector<vorn_base::types::BranchPoint> stack;
  bool operator==(const RemoteBranch&) const = default;
};

struct BranchPushResponse {
  std::string message;
  vorn_base::types::Hash revision_signature;
  int64_t revision_number = 0;
  bool fast_forward_merged = false;
};

// Where a page of history starts: a branch's revision number, or a
// revision's signature.
struct RevisionNumberStart {
  vorn_base::types::Context branch;
  uint64_t number = 0;
};
using RevisionListStart = std::variant<RevisionNumberStart, vorn_base::types::Hash>;

struct RevisionItem {
  std::string state;  // as received
  int64_t number = 0;
  vorn_base::types::Hash signature;
  vorn_base::types::Hash metadata;
  bool operator==(const RevisionItem&) const = default;
};

// One page of history; a walk goes on from `signature_backward`.
struct RevisionListResponse {
  std::vector<RevisionItem> items;
  vorn_base::types::Hash signature_backward;
  vorn_base::types::Hash signature_forward;

  // The items from the first whose signature is `hash` to the end; empty
  // when none is.
  std::span<const RevisionItem> items_from(const vorn_base::types::Hash& hash) const;
};

class Revision {
 public:
  virtual ~Revision();
  // The new branch's latest revision.
  virtual ProtocolResult<vorn_base::types::Hash> branch_create(vorn_base::types::Context id, std::string name,
                                                               std::string category, std::string creator,
                                                               std::vector<vorn_base::types::BranchPoint> stack) = 0;
  virtual ProtocolResult<void> branch_delete(vorn_base::types::Context branch) = 0;
  virtual ProtocolResult<BranchQueryResponse> branch_query(std::optional<vorn_base::types::Context> id,
                                                           std::optional<std::string> name) = 0;
  virtual ProtocolResult<BranchPushResponse> branch_push(vorn_base::types::Context branch,
                                                         vorn_base::types::Hash revision, bool flag_a, bool flag_b) = 0;
  virtual ProtocolResult<std::vector<RemoteBranch>> branch_list() = 0;
  // None when the partition holds more than `limit` branches.
  virtual ProtocolResult<std::optional<std::vector<RemoteBranch>>> branch_list_bounded(size_t limit) = 0;
  virtual ProtocolResult<RevisionListResponse> revision_list(RevisionListStart start) = 0;
  virtual ProtocolResult<vorn_base::types::Hash> branch_metadata_get(vorn_base::types::Context branch) = 0;
  virtual ProtocolResult<MetadataSetResult> branch_metadata_set(vorn_base::types::Context branch,
                                                                vorn_base::types::Hash previous,
                                                                vorn_base::types::Hash metadata) = 0;
};

// --- The lock service ---

struct LockResource {
  vorn_base::types::Context branch;
  vorn_base::types::Hash hash;
  std::string description;
  bool operator==(const LockResource&) const = default;
};

struct LockData {
  LockResource resource;
  std::string owner;
  uint64_t locked_at_ms = 0;  // since the Unix epoch; 0 when the server gave no time
  bool operator==(const LockData&) const = default;
};

class Lock {
 public:
  virtual ~Lock();
  // With an owner text (also an empty one) the locks are taken administratively.
  virtual ProtocolResult<std::vector<LockData>> lock(std::vector<LockResource> resources,
                                                     std::optional<std::string> owner) = 0;
  virtual ProtocolResult<std::vector<LockData>> query(std::optional<vorn_base::types::Context> branch,
                                                      std::optional<std::string> filter_a,
                                                      std::optional<std::string> filter_b) = 0;
  virtual ProtocolResult<std::vector<LockData>> status(std::vector<LockResource> resources) = 0;
  virtual ProtocolResult<std::vector<LockResource>> unlock(std::vector<LockResource> resources) = 0;
};

// The server's answer about its environment.
struct EnvironmentAnswer {
  std::optional<uint32_t> compression_mode;  // a CompressionMode value, when the server states one
  std::string auth_url;                      // the chosen authentication endpoint; empty when the server has none
};

class Connection {
 public:
  virtual ~Connection();
  // Set by the transport when the connection can no longer be used.
  virtual bool is_broken() const = 0;
  virtual std::optional<EnvironmentAnswer> environment() const = 0;
  // The authenticated user's identity text.
  virtual std::string user_name() const = 0;
  // The text the connection keeps for its remote (its address); empty when
  // it keeps none.
  virtual std::string remote_text() const;
  // Whether the server refused the storage module.
  virtual bool storage_refused() const = 0;
  virtual void invalidate_all_sessions() = 0;
  virtual ProtocolResult<void> ensure_storage_connected() = 0;
  virtual std::shared_ptr<StorageConnector> storage_connector() = 0;
  // The pool of that partition and session name, created on first use.
  virtual ProtocolResult<std::shared_ptr<SessionPool>> session_pool(std::string session_name,
                                                                    vorn_base::types::Partition partition) = 0;
  // Created once per connection; none for 0 permits.
  virtual std::shared_ptr<platform::async::Semaphore> cache_get_permits(size_t permits) = 0;
  virtual ProtocolResult<std::shared_ptr<Connection>> connect_module(vorn_base::types::Partition repository_id) = 0;
  virtual ProtocolResult<std::shared_ptr<StorageSession>> session(vorn_base::types::Partition partition,
                                                                  std::string session_name) = 0;
  // Waits until the connection's repository module is ready.
  virtual ProtocolResult<std::shared_ptr<Repository>> repository() = 0;
  virtual ProtocolResult<std::shared_ptr<Admin>> admin() = 0;
  // The revision and lock clients of the connection's own partition. The
  // defaults have none: NotSupported.
  virtual ProtocolResult<std::shared_ptr<Revision>> revision();
  virtual ProtocolResult<std::shared_ptr<Lock>> lock();
};

using SharedConnection = std::shared_ptr<Connection>;
using ConnectResult = std::expected<SharedConnection, ProtocolError>;

// What the transport's connect is given.
struct ConnectRequest {
  std::string remote_url;
  std::string identity;        // empty when none
  std::string access_token;    // a credential: never logged
  std::string identity_token;  // a credential: never logged
  uint32_t connection_setting = 0;
  uint32_t connection_kind = 0;
  vorn_base::types::Partition partition;
};

using Connector = std::function<boost::asio::awaitable<ConnectResult>(ConnectRequest request)>;

// Installs the transport's connect for the process; null empties the slot.
void set_connector(std::shared_ptr<const Connector> connector);
std::shared_ptr<const Connector> connector();

// Opens (or reuses) a connection through the installed transport, taking the
// credentials and connection settings from the running command, and adopts
// the server's compression mode. Must run inside a command.
ProtocolResult<SharedConnection> connect(std::string remote_url, std::string identity,
                                         vorn_base::types::Partition partition);

// The first server to state NoCompression, Lz4 or Zstd sets the process's
// fragment compression mode; later servers and other values change nothing.
void take_server_compression_mode(const Connection& connection);

// A copy of a connect result for another waiter.
ConnectResult clone_result(const ConnectResult& result);

// One connect attempt that any number of tasks await; every awaiter gets a
// copy of its one result. The attempt runs on the network runtime whether or
// not anyone waits.
class SharedConnect {
 public:
  ProtocolResult<SharedConnection> wait() const;
  // The result once known, without waiting.
  std::optional<ConnectResult> peek() const;
  // Whether two handles share the same attempt.
  bool same_as(const SharedConnect& other) const noexcept { return state_ == other.state_; }

  struct State;
  explicit SharedConnect(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Spawns the operation on the network runtime with the caller's command
// context; a task that cannot be joined gives Internal "connect task failed".
SharedConnect shared_connect(boost::asio::awaitable<ConnectResult> operation);

// One connection per partition of one remote, with back-off after failures.
class RemoteConnections {
 public:
  using PartitionConnector = std::function<boost::asio::awaitable<ConnectResult>(
      std::string remote_url, std::string identity, vorn_base::types::Partition partition)>;

  // The standard connector runs `protocol::connect`.
  RemoteConnections(std::string remote_url, std::optional<std::string> identity);
  RemoteConnections(std::string remote_url, std::optional<std::string> identity, PartitionConnector connector);

  ProtocolResult<SharedConnection> connection(vorn_base::types::Partition partition);

  // 1 s doubling to 30 s, no limit, jitter of at most 100 ms.
  static vorn_base::retry::Retry backoff();

 private:
  struct Entry {
    enum class Kind { Connected, Connecting, Settled } kind = Kind::Settled;
    std::optional<SharedConnect> operation;  // Connecting
    std::optional<ConnectResult> result;     // Connected (a connection) and Settled
    platform::async::TimePoint until{};      // Connected: retry-after; Settled: served until
    vorn_base::retry::Retry backoff;
  };

  std::shared_ptr<const std::string> remote_url_;
  std::shared_ptr<const std::string> identity_;
  PartitionConnector connector_;
  std::mutex mu_;  // guards entries_; never held across a wait
  std::unordered_map<vorn_base::types::Partition, Entry> entries_;
};

}  // namespace vorn_revision::protocol
