/*
 * Runs storage operations for numbered sessions over one shared gRPC connection. Starting a
 * session obtains authorization, stores a read-only context in a locked table and returns its id;
 * later operations look the context up by that id and build their call metadata from it. Plain
 * gets, metadata gets, puts and copies travel on shared streams with retries after a disconnect,
 * the two resolved operations make a single stream attempt, and query, verify and the mutable
 * operations are unary calls under the reconnect rule. Stream operations take a permit first,
 * which limits how many run at once. Fragments in answers are validated before the caller sees
 * them.
 */
#include "vorn-transport/src/grpc/storage_client.h"

#include <utility>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-proto/src/model.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/status.h"

namespace vorn_transport::grpc {

namespace {

namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;
namespace storage_wire = vorn_proto::storage;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using Context = std::shared_ptr<const GrpcSessionContext>;

// How one unary storage call reads a failure status: Unavailable is always
// SlowDown; NotFound and Unimplemented have their own meaning only for some
// calls; every other status is Internal wrapping it under the call's label.
struct StatusRules {
  // Only a view is kept while the call is suspended, so the text must outlive the call. String
  // literals, as the unary callers here pass, do.
  std::string_view label;
  bool not_found = false;    // NotFound is NotFound, not Internal
  bool unsupported = false;  // Unimplemented is Internal "unsupported: <label>"
};

// A status whose flag is not set breaks out of the switch and ends in the wrapping return. For
// example, NOT_FOUND becomes the leaf NotFound under verify's rules, but an Internal error
// labelled "query" under query's rules, where not_found is false.
ProtocolError storage_error(const ::grpc::Status& status, StatusRules rules) {
  switch (status.error_code()) {
    case ::grpc::StatusCode::UNAVAILABLE: return ProtocolError(leaf::SlowDown{});
    case ::grpc::StatusCode::NOT_FOUND:
      if (rules.not_found) return ProtocolError(leaf::NotFound{});
      break;
    case ::grpc::StatusCode::UNIMPLEMENTED:
      if (rules.unsupported) return ProtocolError::internal(fmt::format("unsupported: {}", rules.label));
      break;
    default: break;
  }
  return ProtocolError::internal_with_context(status::StatusError{status}, rules.label);
}

// Writes the same raw bytes under two keys. The "-bin" suffix is gRPC's mark for binary metadata,
// which lets the value hold any byte; without it only printable ASCII is allowed.
void put_partition(Metadata& metadata, const vorn_base::types::Partition& partition) {
  // Built with an explicit length, so zero bytes inside the partition do not cut the value short.
  const std::string bytes(reinterpret_cast<const char*>(partition.bytes.data()), partition.bytes.size());
  metadata.emplace_back("vorn-partition-bin", bytes);
  metadata.emplace_back("wyv-repository-id-bin", bytes);
}

// One attempt of a unary storage call: the log record, fresh metadata, the
// call, the status read by `rules`.
template <class M>
boost::asio::awaitable<std::expected<typename M::Response, ProtocolError>> unary_attempt(
    std::shared_ptr<::grpc::Channel> channel, Context context, typename M::Request request, StatusRules rules,
    std::string log_text) {
  VORN_LOG(Level::Detail, kStorageTarget, "{}", log_text);
  // Built inside the attempt rather than once per call, so a retry picks up the token as it is by
  // then.
  auto metadata = session_metadata(*context);
  // A failure to build the metadata is read by the same rules as a status from the server, so the
  // caller sees one kind of error for both.
  if (!metadata) co_return std::unexpected(storage_error(metadata.error(), rules));
  grpc_call::CallOptions call;
  call.limit = std::nullopt;
  call.metadata = std::move(*metadata);
  detail::log_request(M::path, call.metadata);
  const auto started = platform::async::now();
  // The request is a by-value parameter of this coroutine, so it stays alive in the frame until
  // the awaited call has finished.
  auto op = grpc_call::unary<M>(std::move(channel), request, std::move(call));
  auto answer = co_await std::move(op);
  if (answer) {
    // A null status stands for success here; the failure path below passes a pointer to the
    // status.
    detail::log_outcome(M::path, nullptr, detail::elapsed_ms(started));
    co_return std::move(*answer);
  }
  // The error is a variant. An answer that could not be decoded has no gRPC status to read, so it
  // is translated without the status rules. What is left has to be a Status, since std::get throws
  // on any other alternative.
  if (auto* decode = std::get_if<vorn_proto::strict::DecodeError>(&answer.error()))
    co_return std::unexpected(rpc::protocol_error(*decode));
  const auto& failed = std::get<::grpc::Status>(answer.error());
  detail::log_outcome(M::path, &failed, detail::elapsed_ms(started));
  co_return std::unexpected(storage_error(failed, rules));
}

// The unary frame: the session first (nothing is sent for an unknown one),
// then the attempts under the reconnect rule.
template <class M>
boost::asio::awaitable<std::expected<typename M::Response, ProtocolError>> unary_storage_call(
    std::shared_ptr<GRPCConnection> connection, std::shared_ptr<ClientSlot> slot,
    std::expected<Context, ProtocolError> context, typename M::Request request, StatusRules rules,
    std::string log_text) {
  // The caller passes the lookup result as it is, error included, so the unknown-session check for
  // the unary operations is made here once.
  if (!context) co_return std::unexpected(std::move(context).error());
  // The lambda may run once per attempt, so it copies the context, request and log text into each
  // one. Moving them out would leave a second attempt with an emptied request.
  auto make_call = [context = *context, request, rules, log_text](std::shared_ptr<::grpc::Channel> channel) {
    return unary_attempt<M>(std::move(channel), context, request, rules, log_text);
  };
  auto op = with_reconnect<typename M::Response>(std::move(connection), std::move(slot), std::move(make_call));
  auto answer = co_await std::move(op);
  co_return answer;
}

// At most 3 attempts; a Disconnected attempt reconnects with the generation
// read before it (a failed reconnect ends the call with its error).
template <class T, class Attempt>
boost::asio::awaitable<std::expected<T, ProtocolError>> reconnecting(std::shared_ptr<GRPCConnection> connection,
                                                                     Attempt attempt) {
  // If every attempt ends in Disconnected, n runs through 0, 1 and 2 with a reconnect after each,
  // and at n == 3 the call returns Disconnected without a fourth attempt.
  for (size_t n = 0;; ++n) {
    if (n == 3) co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
    // Has to be read before the attempt starts. Read after a failure, it might already have been
    // changed by another call's reconnect and would no longer belong to the connection this
    // attempt used.
    const uint32_t generation = connection->generation();
    auto op = attempt();
    auto outcome = co_await std::move(op);
    // A success or an error other than Disconnected, SlowDown included, goes straight back to the
    // caller without a retry.
    if (outcome || !outcome.error().template is<leaf::Disconnected>()) co_return outcome;
    auto channel = co_await connection->reconnect(generation);
    if (!channel) co_return std::unexpected(std::move(channel).error());
  }
}

// The header of a get answer, refused with "<label>: invalid fragment: <reason>".
std::expected<vorn_base::types::Fragment, ProtocolError> checked_fragment(const GetAnswer& answer,
                                                                          std::string_view label) {
  // Converted first and validated second; the converted fragment is also what the log line prints
  // when validation refuses it.
  auto fragment = vorn_proto::model::from_wire(answer->fragment());
  if (auto valid = vorn_base::types::validate_fragment_response(fragment); !valid) {
    VORN_LOG(Level::Error, kStorageTarget, "Invalid fragment in {} response {}: {}", label, fragment.debug_string(),
             valid.error());
    return std::unexpected(ProtocolError::internal(fmt::format("{}: invalid fragment: {}", label, valid.error())));
  }
  return fragment;
}

// The stream metadata of the session as it is now (the token may have been refreshed).
std::expected<Metadata, ProtocolError> stream_metadata(const GrpcSessionContext& context, std::string_view label) {
  // The rules carry just a label, so an UNAVAILABLE status becomes SlowDown and any other becomes
  // Internal under that label.
  auto metadata = session_metadata(context);
  if (!metadata) return std::unexpected(storage_error(metadata.error(), StatusRules{.label = label}));
  return std::move(*metadata);
}

}  // namespace

// The partition entries are present in every successful result; the correlation id and the
// authorization are added when they are available and usable. Callers run this again for each
// attempt instead of keeping the result.
std::expected<Metadata, ::grpc::Status> session_metadata(const GrpcSessionContext& context) {
  Metadata metadata;
  put_partition(metadata, context.partition);
  // An empty id, or one that does not pass as a metadata value, is left out and the call goes on
  // without it.
  if (!context.correlation_id.empty() && grpc_call::check_metadata_value(context.correlation_id)) {
    metadata.emplace_back("x-tolv-correlation-id", context.correlation_id);
  }
  // A session may have no authorization at all; its metadata then ends here.
  if (!context.auth) return metadata;
  // The token is asked for on each call, because the context holds the authorization object and
  // not a copy of the token.
  const std::string token = context.auth->authorization_token();
  if (token.empty() || !grpc_call::check_metadata_value(token)) return metadata;
  // This is the one step that can make the function fail. Its status is handed on unchanged, and
  // the caller turns it into a ProtocolError under its own label.
  auto injected = inject_authorization(metadata, token, context.auth->plaintext_host());
  if (!injected) return std::unexpected(std::move(injected).error());
  return metadata;
}

// The client slot and the streams are built from the member connection_, because the parameter has
// already been moved from. Members are initialised in the order the class declares them, so
// connection_ must be declared before client_ and streams_.
GRPCStorage::GRPCStorage(std::shared_ptr<GRPCConnection> connection, auth::AuthEndpoint endpoint, std::string identity,
                         std::shared_ptr<connection::SuppliedCredentials> credentials)
    : connection_(std::move(connection)),
      endpoint_(std::move(endpoint)),
      identity_(std::move(identity)),
      credentials_(std::move(credentials)),
      client_(std::make_shared<ClientSlot>(connection_->channel())),
      streams_(std::make_shared<StorageStreams>(connection_)) {}

// The authorization is awaited before an id is taken and before the lock, so the mutex is not held
// across a suspension and a slow authorization does not block other sessions.
boost::asio::awaitable<uint32_t> GRPCStorage::session_start(vorn_base::types::Partition partition,
                                                            std::string correlation_id) {
  auto op = connection_->repository_authz(partition, identity_, endpoint_, credentials_);
  auto authz = co_await std::move(op);
  // fetch_add returns the value before the increment, so two concurrent starts get different ids.
  const uint32_t id = next_session_id_.fetch_add(1);
  auto context = std::make_shared<const GrpcSessionContext>(GrpcSessionContext{
      .id = id, .correlation_id = std::move(correlation_id), .auth = std::move(authz), .partition = partition});
  // Receives whatever context stood under this id, null for a new one. It is declared outside the
  // locked block so that an old context is destroyed after the mutex has been released.
  std::shared_ptr<const GrpcSessionContext> replaced;
  {
    std::lock_guard lock(sessions_mu_);
    replaced = std::exchange(sessions_[id], std::move(context));
  }
  co_return id;
}

// The name is stored as the session's correlation id and goes out with its calls when it is a
// usable metadata value.
traits::ProtocolResult<uint32_t> GRPCStorage::start_session(vorn_base::types::Partition partition, std::string name) {
  auto op = session_start(partition, std::move(name));
  const uint32_t id = co_await std::move(op);
  co_return id;
}

// Both branches give the same result, since get_priority runs get.
traits::ProtocolResult<vorn_base::types::FragmentWithPayload> GRPCStorage::session_get(uint32_t session_id,
                                                                                       Address address, bool priority) {
  auto op = priority ? get_priority(session_id, address) : get(session_id, address);
  auto answer = co_await std::move(op);
  co_return answer;
}

// Erasing drops the table's reference alone: operations in progress hold their own shared pointer
// and keep a valid context. An unknown id leaves the table untouched.
void GRPCStorage::session_stop(uint32_t session_id) {
  // Lives outside the locked block, so if this is the last reference the context is destroyed
  // after the lock is released.
  std::shared_ptr<const GrpcSessionContext> removed;
  {
    std::lock_guard lock(sessions_mu_);
    auto found = sessions_.find(session_id);
    if (found != sessions_.end()) {
      removed = std::move(found->second);
      sessions_.erase(found);
    }
  }
  // The streams' caches are locked on their own, never under the sessions'
  // lock, and a stream of an id no longer in the table goes too.
  streams_->remove_session(session_id);
}

// Returns a copy of the shared pointer, so the caller can use the context without the lock and
// even after session_stop has removed it. The context is const, which is why concurrent operations
// can read it freely.
std::expected<std::shared_ptr<const GrpcSessionContext>, ProtocolError> GRPCStorage::session_context(
    uint32_t session_id) const {
  std::lock_guard lock(sessions_mu_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::unexpected(ProtocolError::internal("gRPC session not found"));
  return found->second;
}

// The session is looked up once, and the retries reuse that context even if the session is stopped
// in between. The payload is copied out of the protobuf answer after the last attempt has
// succeeded.
traits::ProtocolResult<vorn_base::types::FragmentWithPayload> GRPCStorage::get(uint32_t session_id, Address address) {
  auto context = session_context(session_id);
  if (!context) co_return std::unexpected(std::move(context).error());
  // Captures this, so the GRPCStorage object must stay alive until the awaited call has finished.
  auto attempt = [this, context = *context, address]() { return get_attempt(context, address, Verb::Get); };
  auto op = reconnecting<CheckedGet>(connection_, std::move(attempt));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Refers into the message owned by the local answer, which stays in the coroutine frame until
  // the copy below is made.
  const std::string& payload = answer->answer->payload();
  auto bytes =
      vorn_base::types::Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  co_return vorn_base::types::FragmentWithPayload(answer->fragment, std::move(bytes));
}

traits::ProtocolResult<vorn_base::types::FragmentWithPayload> GRPCStorage::get_priority(uint32_t session_id,
                                                                                        Address address) {
  auto op = get(session_id, address);
  auto answer = co_await std::move(op);
  co_return answer;
}

// Follows the same path as get with another verb and returns just the header. The payload size
// comparison in get_attempt is skipped for this verb.
traits::ProtocolResult<vorn_base::types::Fragment> GRPCStorage::get_metadata(uint32_t session_id, Address address) {
  auto context = session_context(session_id);
  if (!context) co_return std::unexpected(std::move(context).error());
  auto attempt = [this, context = *context, address]() { return get_attempt(context, address, Verb::GetMetadata); };
  auto op = reconnecting<CheckedGet>(connection_, std::move(attempt));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return answer->fragment;
}

// One try of a get or get_metadata, called by reconnecting. The permit is local to this coroutine,
// so each attempt takes its own, and none is held while the connection is being re-established.
traits::ProtocolResult<GRPCStorage::CheckedGet> GRPCStorage::get_attempt(
    std::shared_ptr<const GrpcSessionContext> context, Address address, Verb verb) {
  VORN_LOG(Level::Detail, kStorageTarget, "gRPC {} fragment: {}", label(verb), address.to_string());
  auto permit = co_await permits_.acquire();
  // An Internal error is not retried by reconnecting, so a failed acquire ends the whole
  // operation.
  if (!permit) co_return std::unexpected(ProtocolError::internal("permit acquire"));
  // Built after the wait for a permit, which may be long, so the token is as recent as possible
  // when the request is sent.
  auto metadata = stream_metadata(*context, label(verb));
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto op = streams_->get(context->id, std::move(*metadata), verb, address);
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Checked while the permit is still held, so the permits bound the answers
  // being read as well as those on the wire.
  auto fragment = checked_fragment(*answer, label(verb));
  if (!fragment) co_return std::unexpected(std::move(fragment).error());
  // The header states how many payload bytes belong to it. If size_payload is 4096 and 4000 bytes
  // arrived, the answer is refused, so a truncated payload does not reach the caller.
  if (verb == Verb::Get && (*answer)->payload().size() != fragment->size_payload) {
    VORN_LOG(Level::Error, kStorageTarget, "Fragment payload is invalid in get response : {} bytes, expected {}",
             (*answer)->payload().size(), fragment->size_payload);
    co_return std::unexpected(ProtocolError::internal("get: Invalid payload"));
  }
  // The answer is moved along whole, which leaves the payload in place until get copies it.
  co_return CheckedGet{.fragment = *fragment, .answer = std::move(*answer)};
}

// The request is built once from the arguments, and each attempt receives its own copy of it.
traits::ProtocolResult<void> GRPCStorage::put(uint32_t session_id, Address address, vorn_base::types::Fragment fragment,
                                              std::optional<vorn_base::types::Bytes> payload) {
  auto context = session_context(session_id);
  if (!context) co_return std::unexpected(std::move(context).error());
  auto request = storage_wire::put_request(address, fragment, payload);
  // The lambda is no coroutine itself; it returns the awaitable of write_attempt, whose by-value
  // parameters keep the data alive. The empty CopyRequest just fills the parameter that Verb::Put
  // does not use.
  auto attempt = [this, context = *context, address, request]() -> traits::ProtocolResult<void> {
    return write_attempt(context, fmt::format("Put fragment: {}", address.to_string()), Verb::Put, request,
                         vorn::storage::v1::CopyRequest());
  };
  auto op = reconnecting<void>(connection_, std::move(attempt));
  auto answer = co_await std::move(op);
  co_return answer;
}

// Has the same shape as put, but the request names a source partition and a target context and
// carries no payload from this side.
traits::ProtocolResult<void> GRPCStorage::copy(uint32_t session_id, vorn_base::types::Partition source_partition,
                                               Address address, vorn_base::types::Context target_context) {
  auto context = session_context(session_id);
  if (!context) co_return std::unexpected(std::move(context).error());
  auto request = storage_wire::copy_request(source_partition, address, target_context);
  auto line = fmt::format("gRPC copy fragment: {} from partition {} (target context {})", address.to_string(),
                          source_partition.to_string(), target_context.to_string());
  auto attempt = [this, context = *context, line, request]() -> traits::ProtocolResult<void> {
    return write_attempt(context, line, Verb::Copy, vorn::storage::v1::PutRequest(), request);
  };
  auto op = reconnecting<void>(connection_, std::move(attempt));
  auto answer = co_await std::move(op);
  co_return answer;
}

// Shared by put and copy. The verb decides which of the two requests is sent, and the other is an
// empty message that is ignored.
traits::ProtocolResult<void> GRPCStorage::write_attempt(std::shared_ptr<const GrpcSessionContext> context,
                                                        std::string line, Verb verb, vorn::storage::v1::PutRequest put,
                                                        vorn::storage::v1::CopyRequest copy) {
  VORN_LOG(Level::Detail, kStorageTarget, "{}", line);
  auto permit = co_await permits_.acquire();
  if (!permit) co_return std::unexpected(ProtocolError::internal("permit acquire"));
  auto metadata = stream_metadata(*context, label(verb));
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  // Any verb other than Put is sent as a copy, so a new write verb needs its own branch here.
  if (verb == Verb::Put) {
    auto op = streams_->put(context->id, std::move(*metadata), std::move(put));
    auto answer = co_await std::move(op);
    co_return answer;
  }
  auto op = streams_->copy(context->id, std::move(*metadata), std::move(copy));
  auto answer = co_await std::move(op);
  co_return answer;
}

// Makes a single attempt: it does not go through reconnecting, so a Disconnected error reaches the
// caller directly. The key and context together form the address that is asked for.
traits::ProtocolResult<ResolvedFragment> GRPCStorage::get_resolved(uint32_t session_id, Hash key,
                                                                   vorn_base::types::Context context, uint32_t value) {
  auto session = session_context(session_id);
  if (!session) co_return std::unexpected(std::move(session).error());
  Address address;
  address.hash = key;
  address.context = context;
  VORN_LOG(Level::Detail, kStorageTarget, "gRPC get_resolved key: {}", address.to_string());
  // The request id is drawn here and built into the message, whereas get, put and copy pass the
  // streams no id.
  auto request = storage_wire::get_resolved_request(streams_->next_request_id(), address, value);
  auto permit = co_await permits_.acquire();
  if (!permit) co_return std::unexpected(ProtocolError::internal("permit acquire"));
  auto metadata = stream_metadata(**session, "get_resolved");
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto op = streams_->get_resolved(session_id, std::move(*metadata), std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // A reference into the message that answer owns; the returned value is built from copies, so
  // nothing points into it afterwards.
  const auto& response = **answer;
  // Checked in this order; the first failing check is the answer.
  if (response.resolved().size() != Hash::SIZE) {
    VORN_LOG(Level::Error, kStorageTarget, "Invalid get_resolved response, resolved hash is {} bytes, expected {}",
             response.resolved().size(), Hash::SIZE);
    co_return std::unexpected(ProtocolError::internal("get_resolved: Invalid resolved hash length"));
  }
  // Reading an absent protobuf message field yields a default instance, not an error, so presence
  // has to be tested before the fragment is converted.
  if (!response.has_fragment()) {
    VORN_LOG(Level::Error, kStorageTarget, "Invalid get_resolved response, missing fragment");
    co_return std::unexpected(ProtocolError::internal("get_resolved: Missing fragment"));
  }
  const auto fragment = vorn_proto::model::from_wire(response.fragment());
  if (auto valid = vorn_base::types::validate_fragment_response(fragment); !valid) {
    VORN_LOG(Level::Error, kStorageTarget, "Invalid fragment in get_resolved response {}: {}", fragment.debug_string(),
             valid.error());
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("get_resolved: invalid fragment: {}", valid.error())));
  }
  // The same rule as in get_attempt: with size_payload 10 and 8 bytes received, the answer is
  // refused.
  if (response.payload().size() != fragment.size_payload) {
    VORN_LOG(Level::Error, kStorageTarget,
             "Fragment payload is invalid in get_resolved response: {} bytes, expected {}", response.payload().size(),
             fragment.size_payload);
    co_return std::unexpected(ProtocolError::internal("get_resolved: Invalid payload"));
  }
  co_return ResolvedFragment{
      .resolved = vorn_proto::model::hash_from(response.resolved()),
      .fragment = fragment,
      .payload = vorn_base::types::Bytes::copy_from(
          std::span(reinterpret_cast<const uint8_t*>(response.payload().data()), response.payload().size()))};
}

// Like get_resolved it makes one attempt without reconnecting. The answer carries no data to
// check, so the stream's result is returned unchanged.
traits::ProtocolResult<void> GRPCStorage::put_resolved(uint32_t session_id, Hash key, Address address,
                                                       vorn_base::types::Fragment fragment,
                                                       std::optional<vorn_base::types::Bytes> payload) {
  auto session = session_context(session_id);
  if (!session) co_return std::unexpected(std::move(session).error());
  VORN_LOG(Level::Detail, kStorageTarget, "gRPC put_resolved key: {} -> {}", key.to_string(), address.to_string());
  auto request = storage_wire::put_resolved_request(streams_->next_request_id(), key, address, fragment, payload);
  auto permit = co_await permits_.acquire();
  if (!permit) co_return std::unexpected(ProtocolError::internal("permit acquire"));
  auto metadata = stream_metadata(**session, "put_resolved");
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto op = streams_->put_resolved(session_id, std::move(*metadata), std::move(request));
  auto answer = co_await std::move(op);
  co_return answer;
}

// An unknown session is found while the arguments are prepared, but it is reported through the
// awaited call, which returns the error before anything is sent.
traits::ProtocolResult<std::vector<uint8_t>> GRPCStorage::query(uint32_t session_id, std::vector<Address> addresses) {
  auto log_text = fmt::format("Query {} fragments", addresses.size());
  auto request = storage_wire::query_request(addresses);
  // No flags are set, so NOT_FOUND and UNIMPLEMENTED both come back as Internal errors labelled
  // "query".
  auto op =
      unary_storage_call<rpc::storage::Query>(connection_, client_, session_context(session_id), std::move(request),
                                              StatusRules{.label = "query"}, std::move(log_text));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return storage_wire::query_results(*answer);
}

traits::ProtocolResult<storage_wire::VerifyResult> GRPCStorage::verify(uint32_t session_id, Address address,
                                                                       bool heal) {
  auto log_text = fmt::format("Verify fragment: {}", address.to_string());
  auto request = storage_wire::verify_request(address, heal);
  // With both flags set, a missing fragment is reported as NotFound, and a server without this
  // call gives Internal "unsupported: verify".
  auto op = unary_storage_call<rpc::storage::Verify>(
      connection_, client_, session_context(session_id), std::move(request),
      StatusRules{.label = "verify", .not_found = true, .unsupported = true}, std::move(log_text));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return storage_wire::verify_result(*answer);
}

// A session id returned by session_start is a uint32_t, so it passes through the cast below
// unchanged.
traits::ProtocolResult<Hash> GRPCStorage::mutable_load(uint64_t session_id, Hash key, uint32_t key_type) {
  auto log_text = fmt::format("gRPC mutable_load: {}", key.to_string());
  auto request = storage_wire::mutable_load_request(key, key_type);
  // not_found lets the caller tell a key the server reports as missing from a call that failed.
  auto op = unary_storage_call<rpc::storage::MutableLoad>(
      connection_, client_, session_context(static_cast<uint32_t>(session_id)), std::move(request),
      StatusRules{.label = "mutable_load", .not_found = true, .unsupported = true}, std::move(log_text));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return storage_wire::mutable_value(*answer);
}

traits::ProtocolResult<void> GRPCStorage::mutable_store(uint64_t session_id, Hash key, Hash value, uint32_t key_type) {
  auto log_text = fmt::format("gRPC mutable_store: {}", key.to_string());
  auto request = storage_wire::mutable_store_request(key, value, key_type);
  // not_found stays unset, so a NOT_FOUND status here is wrapped as Internal, unlike in
  // mutable_load.
  auto op = unary_storage_call<rpc::storage::MutableStore>(
      connection_, client_, session_context(static_cast<uint32_t>(session_id)), std::move(request),
      StatusRules{.label = "mutable_store", .unsupported = true}, std::move(log_text));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The response holds nothing for the caller, so success is reduced to an empty expected.
  co_return std::expected<void, ProtocolError>();
}

// Nothing is compared on this side: expected and new_value both go into the request, and the hash
// in the answer is returned without being checked against either.
traits::ProtocolResult<Hash> GRPCStorage::mutable_compare_and_swap(uint64_t session_id, Hash key, Hash expected,
                                                                   Hash new_value, uint32_t key_type) {
  auto log_text = fmt::format("gRPC mutable_cas: {}", key.to_string());
  auto request = storage_wire::mutable_compare_and_swap_request(key, expected, new_value, key_type);
  // The label is "mutable_cas", so that shorter name, not the method's, appears in its error
  // texts.
  auto op = unary_storage_call<rpc::storage::MutableCompareAndSwap>(
      connection_, client_, session_context(static_cast<uint32_t>(session_id)), std::move(request),
      StatusRules{.label = "mutable_cas", .unsupported = true}, std::move(log_text));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return storage_wire::mutable_value(*answer);
}

}  // namespace vorn_transport::grpc
