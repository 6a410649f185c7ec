// Storage sessions: a partition's calls go through a `SessionPool` that holds
// one server session per storage client of the connection, chosen round
// robin. `StorageConnector::session_pool` opens a pool's sessions in
// parallel (any failure stops the ones already opened) and keeps only a
// weak reference, so a pool nobody holds is closed. A `DirectSession` stops
// its server session when its last holder lets go. A `PendingSession`
// resolves its session on first use: a failure other than SlowDown is kept
// until `invalidate`.
//
//   StorageConnector connector({storage_0, storage_1});
//   auto pool = co_await connector.session_pool(partition, "checkout");
//   auto session = (*pool)->session();         // a pooled StorageSession
//   auto fragment = co_await session->get(address, /*priority=*/false);
//
// Lock order: a pending session's latch, then its mutex; the connector's
// mutex is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-proto/src/storage.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_transport::session {

using vorn_storage::store_access::ProtocolError;
using vorn_storage::store_access::ProtocolResult;

// A storage client as the sessions use it: server sessions and the calls
// made in them. The gRPC storage client is one.
class SessionStorage : public vorn_revision::protocol::Storage {
 public:
  virtual ProtocolResult<uint32_t> start_session(vorn_base::types::Partition partition, std::string name) = 0;
  // Never fails; an unknown id is no error.
  virtual void stop_session(uint32_t session_id) = 0;
  virtual ProtocolResult<vorn_base::types::FragmentWithPayload> session_get(uint32_t session_id,
                                                                            vorn_base::types::Address address,
                                                                            bool priority) = 0;
  virtual ProtocolResult<vorn_base::types::Fragment> session_get_metadata(uint32_t session_id,
                                                                          vorn_base::types::Address address) = 0;
  virtual ProtocolResult<void> session_put(uint32_t session_id, vorn_base::types::Address address,
                                           vorn_base::types::Fragment fragment,
                                           std::optional<vorn_base::types::Bytes> payload) = 0;
  virtual ProtocolResult<void> session_copy(uint32_t session_id, vorn_base::types::Partition source_partition,
                                            vorn_base::types::Address address,
                                            vorn_base::types::Context target_context) = 0;
  virtual ProtocolResult<std::vector<uint8_t>> session_query(uint32_t session_id,
                                                             std::vector<vorn_base::types::Address> addresses) = 0;
  virtual ProtocolResult<vorn_proto::storage::VerifyResult> session_verify(uint32_t session_id,
                                                                           vorn_base::types::Address address,
                                                                           bool heal) = 0;
};

class StorageConnector;

// One server session on one storage client; stopped when the last holder lets go.
class DirectSession final : public vorn_storage::store_access::StorageSession {
 public:
  DirectSession(std::shared_ptr<SessionStorage> storage, std::weak_ptr<StorageConnector> connector,
                std::shared_ptr<const std::string> name, vorn_base::types::Partition partition, uint32_t session_id);
  ~DirectSession() override;

  const std::shared_ptr<SessionStorage>& storage() const { return storage_; }
  uint32_t session_id() const { return session_id_; }
  vorn_base::types::Partition partition() const { return partition_; }

  ProtocolResult<void> ensure() override;
  void invalidate() override;
  ProtocolResult<vorn_base::types::FragmentWithPayload> get(vorn_base::types::Address address, bool priority) override;
  ProtocolResult<bool> verify(vorn_base::types::Address address, bool heal) override;
  boost::asio::awaitable<bool> can_copy_from(vorn_base::types::Partition source_partition) override;
  ProtocolResult<void> copy(vorn_base::types::Partition source_partition, vorn_base::types::Address source_address,
                            vorn_base::types::Context target_context) override;
  ProtocolResult<void> put(std::optional<vorn_base::types::Bytes> payload, vorn_base::types::Address address,
                           vorn_base::types::Fragment header) override;
  ProtocolResult<vorn_base::types::Fragment> get_metadata(vorn_base::types::Address address) override;
  ProtocolResult<std::vector<uint8_t>> query(std::vector<vorn_base::types::Address> addresses) override;

 private:
  const std::shared_ptr<SessionStorage> storage_;
  const std::weak_ptr<StorageConnector> connector_;  // invalidation reaches every pool of the connection
  const std::shared_ptr<const std::string> name_;
  const vorn_base::types::Partition partition_;
  const uint32_t session_id_;
};

class SessionPool final : public vorn_revision::protocol::SessionPool,
                          public std::enable_shared_from_this<SessionPool> {
 public:
  // `members` is never empty.
  SessionPool(std::shared_ptr<const std::string> name, std::vector<std::shared_ptr<DirectSession>> members);

  uint64_t next_index() override;
  bool serves(std::string_view session_name) const override;
  // A session whose every call takes the next member (round robin).
  std::shared_ptr<vorn_storage::store_access::StorageSession> session() override;
  vorn_revision::protocol::ProtocolResult<std::pair<std::shared_ptr<vorn_revision::protocol::Storage>, uint64_t>>
  ensure_storage() override;

  // With `rotate`, the next member round robin; else the first.
  const std::shared_ptr<DirectSession>& member(bool rotate);
  const std::vector<std::shared_ptr<DirectSession>>& members() const { return members_; }
  void mark_invalidated() { invalidated_.store(true); }
  bool invalidated() const { return invalidated_.load(); }

 private:
  const std::shared_ptr<const std::string> name_;
  const std::vector<std::shared_ptr<DirectSession>> members_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> invalidated_{false};  // set once, never cleared
};

// Opens the pools of one connection over its storage clients.
class StorageConnector final : public vorn_revision::protocol::StorageConnector,
                               public std::enable_shared_from_this<StorageConnector> {
 public:
  // `storages` is never empty.
  explicit StorageConnector(std::vector<std::shared_ptr<SessionStorage>> storages);

  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::SessionPool>> session_pool(
      vorn_base::types::Partition partition, std::string session_name) override;
  // The same, typed.
  ProtocolResult<std::shared_ptr<SessionPool>> pool(vorn_base::types::Partition partition, std::string session_name);

  void mark_partition_authorized(vorn_base::types::Partition partition);
  void mark_partition_refused(vorn_base::types::Partition partition);
  bool authorized(vorn_base::types::Partition partition) const;
  bool refused(vorn_base::types::Partition partition) const;
  // Every pool is marked invalidated and forgotten.
  void invalidate_all();

 private:
  const std::vector<std::shared_ptr<SessionStorage>> storages_;
  mutable std::mutex mu_;
  std::map<vorn_base::types::Partition, std::weak_ptr<SessionPool>> pools_;  // guarded by mu_
  std::set<vorn_base::types::Partition> authorized_;                         // guarded by mu_
  std::set<vorn_base::types::Partition> refused_;                            // guarded by mu_
};

// A session resolved on first use by `resolver`; concurrent users wait for
// one resolution. SlowDown is not kept (the next use tries again); any other
// failure is, until `invalidate`.
class PendingSession final : public vorn_storage::store_access::StorageSession {
 public:
  using Resolver = std::function<ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>>()>;
  explicit PendingSession(Resolver resolver);

  ProtocolResult<void> ensure() override;
  void invalidate() override;
  ProtocolResult<vorn_base::types::FragmentWithPayload> get(vorn_base::types::Address address, bool priority) override;
  ProtocolResult<bool> verify(vorn_base::types::Address address, bool heal) override;
  boost::asio::awaitable<bool> can_copy_from(vorn_base::types::Partition source_partition) override;
  ProtocolResult<void> copy(vorn_base::types::Partition source_partition, vorn_base::types::Address source_address,
                            vorn_base::types::Context target_context) override;
  ProtocolResult<void> put(std::optional<vorn_base::types::Bytes> payload, vorn_base::types::Address address,
                           vorn_base::types::Fragment header) override;
  ProtocolResult<vorn_base::types::Fragment> get_metadata(vorn_base::types::Address address) override;
  ProtocolResult<std::vector<uint8_t>> query(std::vector<vorn_base::types::Address> addresses) override;

  ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>> resolve();

 private:
  const Resolver resolver_;
  // The resolved session, read without the latch; stored only under it and
  // mu_, emptied under mu_.
  std::atomic<std::shared_ptr<vorn_storage::store_access::StorageSession>> slot_;
  platform::async::Mutex latch_;  // held across one resolution
  mutable std::mutex mu_;
  std::optional<ProtocolError> failure_;  // guarded by mu_
  // Counts the invalidations, so that a resolution that was running when one
  // came keeps nothing. Guarded by mu_.
  uint64_t invalidations_ = 0;
};

}  // namespace vorn_transport::session
