// The gRPC storage client of one connection: `GRPCStorage` keeps the
// client-side storage sessions (no message goes to the server when a session
// starts or stops; a session only records its partition, name and the
// repository authorization it sends) and makes the storage service's unary
// calls on them: query, verify and the three mutable-key calls. Each call
// looks its session up, sends "vorn-partition-bin", "wyv-repository-id-bin",
// "x-tolv-correlation-id" and "authorization" as the session's context says
// (the token is read from the authorization on every call, so a refresh
// reaches the next call), and maps a failure status by its own table.
//
//   auto storage = std::make_shared<GRPCStorage>(connection, auth, "alice", credentials);
//   uint32_t id = co_await storage->session_start(partition, "checkout");
//   auto codes = co_await storage->query(id, addresses);  // one byte per answer entry
//   storage->session_stop(id);
//
// The sessions map is guarded by its own mutex, held for one lookup, insert
// or removal and never across a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-proto/src/storage.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/grpc/connection.h"
#include "vorn-transport/src/grpc/storage_stream.h"
#include "vorn-transport/src/session/storage_session.h"

namespace vorn_transport::connection {
class SuppliedCredentials;
}

namespace vorn_transport::grpc {

inline constexpr std::string_view kStorageTarget = "vorn_transport::grpc::storage_client";

// What a session sends with each of its calls; immutable once built. The
// authorization is held, not its token, so that each call sends the token
// current at that moment.
struct GrpcSessionContext {
  uint32_t id = 0;
  std::string correlation_id;
  std::shared_ptr<GRPCAuth> auth;  // null: no authorization entry
  vorn_base::types::Partition partition;
};

// The metadata of one storage call: both partition keys always, the
// correlation id and "Bearer <token>" when they are non-empty printable
// ASCII (others are left out, not refused). A token that would go without
// TLS to another machine refuses the call (FailedPrecondition).
std::expected<Metadata, ::grpc::Status> session_metadata(const GrpcSessionContext& context);

// A resolved key's answer: the hash it resolves to and that fragment.
struct ResolvedFragment {
  vorn_base::types::Hash resolved;
  vorn_base::types::Fragment fragment;
  vorn_base::types::Bytes payload;
};

class GRPCStorage final : public session::SessionStorage {
 public:
  GRPCStorage(std::shared_ptr<GRPCConnection> connection, auth::AuthEndpoint endpoint, std::string identity,
              std::shared_ptr<connection::SuppliedCredentials> credentials);

  const std::shared_ptr<GRPCConnection>& connection() const { return connection_; }
  const StorageStreams& streams() const { return *streams_; }

  // The new session's id: 1, 2, 3, … (wrapping after 2^32 - 1). Never fails:
  // the authorization's tokens are empty when none can be had.
  boost::asio::awaitable<uint32_t> session_start(vorn_base::types::Partition partition, std::string correlation_id);
  // Forgets the session; an unknown id is no error.
  void session_stop(uint32_t session_id);
  // Internal "gRPC session not found" for an id not started or stopped.
  std::expected<std::shared_ptr<const GrpcSessionContext>, ProtocolError> session_context(uint32_t session_id) const;

  // The streamed verbs; each holds one of 10,000 request permits from
  // before its submission until its answer is checked.
  traits::ProtocolResult<vorn_base::types::FragmentWithPayload> get(uint32_t session_id,
                                                                    vorn_base::types::Address address);
  // The same as `get`: this transport has no priority lane.
  traits::ProtocolResult<vorn_base::types::FragmentWithPayload> get_priority(uint32_t session_id,
                                                                             vorn_base::types::Address address);
  // The header alone; the payload that came with it is not checked.
  traits::ProtocolResult<vorn_base::types::Fragment> get_metadata(uint32_t session_id,
                                                                  vorn_base::types::Address address);
  traits::ProtocolResult<void> put(uint32_t session_id, vorn_base::types::Address address,
                                   vorn_base::types::Fragment fragment, std::optional<vorn_base::types::Bytes> payload);
  traits::ProtocolResult<void> copy(uint32_t session_id, vorn_base::types::Partition source_partition,
                                    vorn_base::types::Address address, vorn_base::types::Context target_context);

  // The resolved-key verbs: one submission each (a fresh request id from
  // 1 up, kept if the stream sends it again), no reconnect.
  traits::ProtocolResult<ResolvedFragment> get_resolved(uint32_t session_id, vorn_base::types::Hash key,
                                                        vorn_base::types::Context context, uint32_t value);
  traits::ProtocolResult<void> put_resolved(uint32_t session_id, vorn_base::types::Hash key,
                                            vorn_base::types::Address address, vorn_base::types::Fragment fragment,
                                            std::optional<vorn_base::types::Bytes> payload);

  // The session calls, as the storage sessions make them.
  traits::ProtocolResult<uint32_t> start_session(vorn_base::types::Partition partition, std::string name) override;
  void stop_session(uint32_t session_id) override { session_stop(session_id); }
  traits::ProtocolResult<vorn_base::types::FragmentWithPayload> session_get(uint32_t session_id,
                                                                            vorn_base::types::Address address,
                                                                            bool priority) override;
  traits::ProtocolResult<vorn_base::types::Fragment> session_get_metadata(uint32_t session_id,
                                                                          vorn_base::types::Address address) override {
    return get_metadata(session_id, address);
  }
  traits::ProtocolResult<void> session_put(uint32_t session_id, vorn_base::types::Address address,
                                           vorn_base::types::Fragment fragment,
                                           std::optional<vorn_base::types::Bytes> payload) override {
    return put(session_id, address, fragment, std::move(payload));
  }
  traits::ProtocolResult<void> session_copy(uint32_t session_id, vorn_base::types::Partition source_partition,
                                            vorn_base::types::Address address,
                                            vorn_base::types::Context target_context) override {
    return copy(session_id, source_partition, address, target_context);
  }
  traits::ProtocolResult<std::vector<uint8_t>> session_query(
      uint32_t session_id, std::vector<vorn_base::types::Address> addresses) override {
    return query(session_id, std::move(addresses));
  }
  traits::ProtocolResult<vorn_proto::storage::VerifyResult> session_verify(uint32_t session_id,
                                                                           vorn_base::types::Address address,
                                                                           bool heal) override {
    return verify(session_id, address, heal);
  }

  // One byte per `results` entry of the answer, its low 8 bits, as many as
  // the server sent.
  traits::ProtocolResult<std::vector<uint8_t>> query(uint32_t session_id,
                                                     std::vector<vorn_base::types::Address> addresses);
  traits::ProtocolResult<vorn_proto::storage::VerifyResult> verify(uint32_t session_id,
                                                                   vorn_base::types::Address address, bool heal);

  // The key/value calls; the session id is the 32-bit id of `session_start`.
  traits::ProtocolResult<vorn_base::types::Hash> mutable_load(uint64_t session_id, vorn_base::types::Hash key,
                                                              uint32_t key_type) override;
  traits::ProtocolResult<void> mutable_store(uint64_t session_id, vorn_base::types::Hash key,
                                             vorn_base::types::Hash value, uint32_t key_type) override;
  // The value the server reports; whether the swap happened is the caller's
  // comparison, never an error here.
  traits::ProtocolResult<vorn_base::types::Hash> mutable_compare_and_swap(uint64_t session_id,
                                                                          vorn_base::types::Hash key,
                                                                          vorn_base::types::Hash expected,
                                                                          vorn_base::types::Hash new_value,
                                                                          uint32_t key_type) override;

 private:
  // One attempt of get or get_metadata: the answer and its header, checked
  // before the permit is given back.
  struct CheckedGet {
    vorn_base::types::Fragment fragment;
    GetAnswer answer;
  };
  traits::ProtocolResult<CheckedGet> get_attempt(std::shared_ptr<const GrpcSessionContext> context,
                                                 vorn_base::types::Address address, Verb verb);
  // `put` for Verb::Put, else `copy`.
  traits::ProtocolResult<void> write_attempt(std::shared_ptr<const GrpcSessionContext> context, std::string line,
                                             Verb verb, vorn::storage::v1::PutRequest put,
                                             vorn::storage::v1::CopyRequest copy);

  // Constant after construction.
  const std::shared_ptr<GRPCConnection> connection_;
  const auth::AuthEndpoint endpoint_;
  const std::string identity_;
  const std::shared_ptr<connection::SuppliedCredentials> credentials_;
  const std::shared_ptr<ClientSlot> client_;
  const std::shared_ptr<StorageStreams> streams_;
  platform::async::Semaphore permits_{10'000};

  std::atomic<uint32_t> next_session_id_{1};
  mutable std::mutex sessions_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<const GrpcSessionContext>> sessions_;  // guarded by sessions_mu_
};

}  // namespace vorn_transport::grpc
