// What the content pipelines need of a fragment store and of a remote
// storage session, as two small interfaces.
//
// `StoreAccess` is the part of an immutable store the pipelines call: reads,
// queries, puts, the partition rule and the store claim that keeps the store
// open while background stores run. `store_access(handle)` gives it for any
// `ImmutableStore`; tests give their own in-memory stores.
//
// `StorageSession` is the connection to the repository's remote storage.
// Repositories without a remote pass none; every remote step then is skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/store_types.h"

namespace vorn_storage::store_access {

using immutable_store::ImmutableStore;
using immutable_store::StoreError;
using store_types::StoreGetData;
using store_types::StoreMatch;
using store_types::StoreMatchResult;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Partition;

template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, StoreError>>;

// A held claim on a store; dropping the last reference releases it. Null
// when the store gave none.
using StoreClaim = std::shared_ptr<void>;

class StoreAccess {
 public:
  virtual ~StoreAccess();

  virtual bool isolates_partitions() const noexcept = 0;
  virtual StoreResult<StoreGetData> get(Partition partition, Address address) = 0;
  // The header; the payload straight in the front of `destination` (none
  // returned) when the stored payload is the content, else the payload.
  virtual StoreResult<std::pair<Fragment, std::optional<Bytes>>> get_into(Partition partition, Address address,
                                                                          std::span<uint8_t> destination) = 0;
  virtual StoreResult<StoreMatchResult> query_one(Partition partition, Address address) = 0;
  // The header alone (no payload); MatchNone when the store holds no entry.
  virtual StoreResult<StoreGetData> get_metadata(Partition partition, Address address) = 0;
  virtual StoreResult<void> put(Partition partition, Address address, Fragment fragment, std::optional<Bytes> payload,
                                bool force) = 0;
  // Joins the claim this process holds, else waits for a task hold; null
  // when the store gives none or refuses.
  virtual boost::asio::awaitable<StoreClaim> claim_for_task() = 0;
};

using SharedStore = std::shared_ptr<StoreAccess>;

// The pipelines' view of an immutable store.
SharedStore store_access(ImmutableStore::Handle store);

// ---------------------------------------------------------------------------
// Remote storage session

namespace leaf = vorn_base::error;

// The failures of a remote storage call.
VORN_ERROR_SET(ProtocolError, leaf::Disconnected, leaf::SlowDown, leaf::NotAuthorized, leaf::NotAuthenticated,
               leaf::Maintenance, leaf::NotFound, leaf::AddressNotFound, leaf::NoRemote, leaf::NotSupported,
               leaf::Oversized);

// A second value of the same kind and trace, for a result handed to several
// waiting callers. A leaf is copied; an `Internal` shares its held error.
ProtocolError clone(const ProtocolError& error);

template <class T>
using ProtocolResult = boost::asio::awaitable<std::expected<T, ProtocolError>>;

class StorageSession {
 public:
  virtual ~StorageSession();

  // Makes sure the storage channel is connected.
  virtual ProtocolResult<void> ensure() = 0;
  // Drops the connection so that the next call reconnects.
  virtual void invalidate() = 0;
  // The fragment as the remote holds it; `priority` asks for the priority get.
  virtual ProtocolResult<FragmentWithPayload> get(Address address, bool priority) = 0;
  // Asks the server to verify the fragment, repairing it when `heal`; true
  // when the server healed it.
  virtual ProtocolResult<bool> verify(Address address, bool heal) = 0;
  // Whether a server-side copy from that partition is allowed on this connection.
  virtual boost::asio::awaitable<bool> can_copy_from(Partition source_partition) = 0;
  virtual ProtocolResult<void> copy(Partition source_partition, Address source_address, Context target_context) = 0;
  // Stores the fragment; without a payload the server completes it from
  // content it already holds.
  virtual ProtocolResult<void> put(std::optional<Bytes> payload, Address address, Fragment header) = 0;
  // The header of a held fragment; NotFound when the remote does not hold it.
  virtual ProtocolResult<Fragment> get_metadata(Address address) = 0;
  // One status byte per address, in order: 0 held, 1 held in the partition
  // under another context, any other value not held.
  virtual ProtocolResult<std::vector<uint8_t>> query(std::vector<Address> addresses) = 0;
};

using SharedSession = std::shared_ptr<StorageSession>;

}  // namespace vorn_storage::store_access
