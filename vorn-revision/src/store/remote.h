// Stores that run store-generic code directly on a revision server: the
// content store (`RemoteImmutableStore`) and the key/value store
// (`RemoteMutableStore`), each over its own per-partition connection table.
// Nothing is cached locally: reads fetch and verify (healing once), writes
// publish, and the local maintenance operations succeed without doing anything.
//
//   auto store = std::make_shared<RemoteImmutableStore>(url, identity);
//   auto got = co_await store->get(store, partition, address);
//
// The only shared mutable state is each store's RemoteConnections table,
// locked by it only while it is inspected or updated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn-revision/src/protocol.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/mutable_store.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_revision::store::remote {

using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;
using vorn_storage::immutable_store::GcEventSink;
using vorn_storage::immutable_store::ObliterationCounts;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::immutable_store::StoreGetData;
using vorn_storage::immutable_store::StoreGuard;
using vorn_storage::immutable_store::StoreMatchResult;
using vorn_storage::immutable_store::StoreResult;
using vorn_storage::store_types::KeyValueStream;

// A NotSupported error becomes Internal "remote refused the request as
// unsupported" holding it; every other error passes unchanged.
StoreError unsupported_as_internal(StoreError error);

// A pooled session of the partition's connection, round robin.
StoreResult<vorn_storage::store_access::SharedSession> remote_session(protocol::RemoteConnections& connections,
                                                                      const std::string& remote_url,
                                                                      vorn_base::types::Partition partition);

class RemoteImmutableStore final : public vorn_storage::immutable_store::ImmutableStore {
 public:
  RemoteImmutableStore(std::string remote_url, std::optional<std::string> identity);
  // With the connector the table calls (tests).
  RemoteImmutableStore(std::string remote_url, std::optional<std::string> identity,
                       protocol::RemoteConnections::PartitionConnector connector);

  const std::type_info& type_id() const noexcept override { return typeid(RemoteImmutableStore); }
  bool is_local_store() const noexcept override { return false; }
  StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) override;
  std::optional<StoreGuard> try_join_claim() override { return std::nullopt; }
  StoreResult<std::optional<StoreGuard>> hold_for_task(Handle self) override;
  bool isolates_partitions() const noexcept override { return true; }
  StoreResult<StoreGetData> get(Handle self, Partition partition, Address address) override;
  StoreResult<void> query(Handle self, Partition partition, std::span<const Address> addresses,
                          std::span<StoreMatchResult> results) override;
  StoreResult<StoreGetData> get_metadata(Handle self, Partition partition, Address address) override;
  StoreResult<void> put(Handle self, Partition partition, Address address, Fragment fragment,
                        std::optional<Bytes> payload, bool force) override;
  StoreResult<void> obliterate(Handle self, Partition partition, Address address,
                               std::shared_ptr<ObliterationCounts> counts) override;
  StoreResult<uint64_t> evict(Handle self, uint64_t capacity, bool sync, std::shared_ptr<GcEventSink> sink) override;
  StoreResult<std::optional<uint64_t>> compact(Handle self, uint64_t max_size, std::optional<uint64_t> resume_at,
                                               bool flag, std::shared_ptr<GcEventSink> sink) override;
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle self) override;
  size_t max_query_batch() const noexcept override { return 0; }
  StoreResult<void> flush(Handle self, bool sync) override;
  StoreResult<void> verify(Handle self, bool heal) override;
  StoreResult<void> copy(Handle self, Partition source_partition, Address source_address, Partition target_partition,
                         Context target_context, bool mark_copied, bool second_flag) override;

 private:
  const std::string remote_url_;
  std::unique_ptr<protocol::RemoteConnections> connections_;
};

class RemoteMutableStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  RemoteMutableStore(std::string remote_url, std::optional<std::string> identity);
  RemoteMutableStore(std::string remote_url, std::optional<std::string> identity,
                     protocol::RemoteConnections::PartitionConnector connector);

  StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) override;
  std::optional<StoreGuard> try_join_claim() override { return std::nullopt; }
  // A missing record is AddressNotFound for {key, zero context}; any other
  // failure is Internal "Remote mutable load failed".
  StoreResult<Hash> load(Handle self, Partition partition, Hash key, KeyType key_type) override;
  StoreResult<void> store(Handle self, Partition partition, Hash key, Hash value, KeyType key_type) override;
  StoreResult<Hash> compare_and_swap(Handle self, Partition partition, Hash key, Hash expected, Hash new_value,
                                     KeyType key_type) override;
  // Refused without any traffic: "Store does not support operation".
  StoreResult<KeyValueStream> list(Handle self, Partition partition, KeyType key_type) override;
  StoreResult<void> flush(Handle self, bool sync) override;

 private:
  const std::string remote_url_;
  std::unique_ptr<protocol::RemoteConnections> connections_;
};

}  // namespace vorn_revision::store::remote
