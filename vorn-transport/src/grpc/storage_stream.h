// The streamed storage verbs of one storage client: for every session and
// verb one long-lived bidirectional call carries all requests, each a
// message of its own. Concurrent requests for one address share one wire
// request and its answer; answers are matched by address (by target address
// for copies, one copy per source on the wire at a time), never by order. A
// stream's call starts once the channel is ready; a channel that does not
// get there ends the stream like a refused call (Unknown "Service was not
// ready: …", which its callers see as Disconnected). A
// stream that breaks after the server accepted it is replaced and the
// request sent again, at most 8 submissions; one the server never accepted
// is discarded and the request fails Disconnected. An item status that maps
// to Disconnected counts as the stream's end for that request, which goes
// again on a new stream; an answer that does not decode ends the stream. A
// stream removed from its cache half-closes its request side (the call ends
// once its waiters are answered) and is cancelled after 30 s.
//
//   StorageStreams streams(connection);
//   auto answer = co_await streams.get(session_id, metadata, Verb::Get, address);
//   streams.remove_session(session_id);
//
// The caches' mutex is a leaf, held for one lookup, insertion or removal and
// never across an await; a stream's waiter table and copy routing have
// their own leaf mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/connection.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

enum class Verb : uint8_t { Get = 0, GetMetadata = 1, Put = 2, Copy = 3, GetResolved = 4, PutResolved = 5 };
std::string_view label(Verb verb);

inline constexpr size_t kStreamQueueCapacity = 32'768;
inline constexpr size_t kStreamAttempts = 8;

// A get answer as it came off the stream, shared by every waiter of its address.
using GetAnswer = std::shared_ptr<const vorn::storage::v1::GetResponse>;
using GetResolvedAnswer = std::shared_ptr<const vorn::storage::v1::GetResolvedResponse>;

class StorageStreams {
 public:
  struct Caches;

  explicit StorageStreams(std::shared_ptr<GRPCConnection> connection);
  ~StorageStreams();
  StorageStreams(const StorageStreams&) = delete;
  StorageStreams& operator=(const StorageStreams&) = delete;

  // `metadata` opens the session's stream when it has none yet. `verb` is
  // Get or GetMetadata. An answer with a non-OK item status is its error;
  // an OK one without a fragment is Internal "get: successful response has
  // no fragment".
  traits::ProtocolResult<GetAnswer> get(uint32_t session_id, Metadata metadata, Verb verb,
                                        vorn_base::types::Address address);
  traits::ProtocolResult<void> put(uint32_t session_id, Metadata metadata, vorn::storage::v1::PutRequest request);
  // Internal "copy: invalid request", nothing sent, for a request without
  // a source address or with a target context neither empty nor 16 bytes.
  traits::ProtocolResult<void> copy(uint32_t session_id, Metadata metadata, vorn::storage::v1::CopyRequest request);

  // The resolved-key verbs match answers by request id, never coalesce,
  // and are not sent again after the stream ends: its end is Internal
  // "<verb>: stream closed before responding", a stream error its status.
  traits::ProtocolResult<GetResolvedAnswer> get_resolved(uint32_t session_id, Metadata metadata,
                                                         vorn::storage::v1::GetResolvedRequest request);
  traits::ProtocolResult<void> put_resolved(uint32_t session_id, Metadata metadata,
                                            vorn::storage::v1::PutResolvedRequest request);
  // The next request id of the resolved verbs: 1, 2, 3, … shared by both
  // verbs and every session of this client.
  uint64_t next_request_id() { return next_request_id_.fetch_add(1); }

  // Drops the session's streams from the caches (in-flight requests finish
  // on them).
  void remove_session(uint32_t session_id);

  // For tests: the callers registered on the session's stream of `verb`
  // (0 without one), each counted once however many share a wire request.
  size_t waiting(uint32_t session_id, Verb verb) const;

 private:
  std::shared_ptr<Caches> caches_;
  std::atomic<uint64_t> next_request_id_{1};
};

}  // namespace vorn_transport::grpc
