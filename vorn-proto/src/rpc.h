// Every method of the revision server's services with its gRPC path, call
// kind and message types, and the one hook through which a client sends and
// receives them: requests become byte buffers with protobuf's encoder,
// answers are decoded strictly (vorn-proto/src/strict.h) from the byte
// buffer. Clients call over grpc::GenericStub with byte buffers; the code
// generator's typed stubs are not built, since their receive path hands a
// failed decode on as a bare boolean and loses the names.
//
//   vorn_proto::rpc::BlockingCall<vorn_proto::rpc::revision::BranchGet> call(channel, context);
//   auto answer = call.unary(request);  // the answer, a decode error, or the call's status
//
//   vorn_proto::rpc::for_each_method([](auto method) { ... decltype(method)::Request ... });
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "vorn-proto/gen/tolv_wyv/auth.pb.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-proto/gen/vorn/repository/v1/repository.pb.h"
#include "vorn-proto/gen/vorn/revision/v1/revision.pb.h"
#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"
#include "vorn-proto/gen/wyv/lock/lock.pb.h"
#include "vorn-proto/gen/wyv/model/model.pb.h"
#include "vorn-proto/src/strict.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_proto::rpc {

enum class CallKind { Unary, ServerStreaming, Bidirectional };

std::string_view kind_name(CallKind kind);

template <class Req, class Resp, CallKind K>
struct Method {
  using Request = Req;
  using Response = Resp;
  static constexpr CallKind kind = K;
};

#define VORN_PROTO_METHOD(name, path_text, req, resp, k) \
  struct name : Method<req, resp, CallKind::k> {         \
    static constexpr std::string_view path = path_text;  \
  }

namespace storage {
namespace s = vorn::storage::v1;
using WireAddress = vorn::model::v1::Address;
VORN_PROTO_METHOD(Get, "/vorn.storage.v1.StorageService/Get", WireAddress, s::GetResponse, Bidirectional);
VORN_PROTO_METHOD(GetMetadata, "/vorn.storage.v1.StorageService/GetMetadata", WireAddress, s::GetResponse,
                  Bidirectional);
VORN_PROTO_METHOD(Put, "/vorn.storage.v1.StorageService/Put", s::PutRequest, s::PutResponse, Bidirectional);
VORN_PROTO_METHOD(Copy, "/vorn.storage.v1.StorageService/Copy", s::CopyRequest, s::CopyResponse, Bidirectional);
VORN_PROTO_METHOD(GetResolved, "/vorn.storage.v1.StorageService/GetResolved", s::GetResolvedRequest,
                  s::GetResolvedResponse, Bidirectional);
VORN_PROTO_METHOD(PutResolved, "/vorn.storage.v1.StorageService/PutResolved", s::PutResolvedRequest,
                  s::PutResolvedResponse, Bidirectional);
VORN_PROTO_METHOD(Query, "/vorn.storage.v1.StorageService/Query", s::QueryRequest, s::QueryResponse, Unary);
VORN_PROTO_METHOD(Verify, "/vorn.storage.v1.StorageService/Verify", s::VerifyRequest, s::VerifyResponse, Unary);
VORN_PROTO_METHOD(MutableLoad, "/vorn.storage.v1.StorageService/MutableLoad", s::MutableLoadRequest,
                  s::MutableLoadResponse, Unary);
VORN_PROTO_METHOD(MutableStore, "/vorn.storage.v1.StorageService/MutableStore", s::MutableStoreRequest,
                  s::MutableStoreResponse, Unary);
VORN_PROTO_METHOD(MutableCompareAndSwap, "/vorn.storage.v1.StorageService/MutableCompareAndSwap",
                  s::MutableCompareAndSwapRequest, s::MutableCompareAndSwapResponse, Unary);
}  // namespace storage

namespace environment {
namespace e = vorn::environment::v1;
VORN_PROTO_METHOD(EnvironmentGet, "/vorn.environment.v1.EnvironmentService/EnvironmentGet", e::EnvironmentGetRequest,
                  e::EnvironmentGetResponse, Unary);
}  // namespace environment

namespace revision {
namespace r = vorn::revision::v1;
VORN_PROTO_METHOD(BranchCreate, "/vorn.revision.v1.RevisionService/BranchCreate", r::BranchCreateRequest,
                  r::BranchCreateResponse, Unary);
VORN_PROTO_METHOD(BranchDelete, "/vorn.revision.v1.RevisionService/BranchDelete", r::BranchDeleteRequest,
                  r::BranchDeleteResponse, Unary);
VORN_PROTO_METHOD(BranchGet, "/vorn.revision.v1.RevisionService/BranchGet", r::BranchGetRequest, r::BranchGetResponse,
                  Unary);
VORN_PROTO_METHOD(BranchPush, "/vorn.revision.v1.RevisionService/BranchPush", r::BranchPushRequest,
                  r::BranchPushResponse, Unary);
VORN_PROTO_METHOD(BranchList, "/vorn.revision.v1.RevisionService/BranchList", r::BranchListRequest,
                  r::BranchListResponse, ServerStreaming);
VORN_PROTO_METHOD(RevisionList, "/vorn.revision.v1.RevisionService/RevisionList", r::RevisionListRequest,
                  r::RevisionListResponse, Unary);
VORN_PROTO_METHOD(BranchMetadataGet, "/vorn.revision.v1.RevisionService/BranchMetadataGet", r::BranchMetadataGetRequest,
                  r::BranchMetadataGetResponse, Unary);
VORN_PROTO_METHOD(BranchMetadataSet, "/vorn.revision.v1.RevisionService/BranchMetadataSet", r::BranchMetadataSetRequest,
                  r::BranchMetadataSetResponse, Unary);
}  // namespace revision

namespace repository {
namespace p = vorn::repository::v1;
VORN_PROTO_METHOD(RepositoryCreate, "/vorn.repository.v1.RepositoryService/RepositoryCreate",
                  p::RepositoryCreateRequest, p::RepositoryCreateResponse, Unary);
VORN_PROTO_METHOD(RepositoryDelete, "/vorn.repository.v1.RepositoryService/RepositoryDelete",
                  p::RepositoryDeleteRequest, p::RepositoryDeleteResponse, Unary);
VORN_PROTO_METHOD(RepositoryGet, "/vorn.repository.v1.RepositoryService/RepositoryGet", p::RepositoryGetRequest,
                  p::RepositoryGetResponse, Unary);
VORN_PROTO_METHOD(RepositoryList, "/vorn.repository.v1.RepositoryService/RepositoryList", p::RepositoryListRequest,
                  p::RepositoryListResponse, ServerStreaming);
VORN_PROTO_METHOD(RepositoryMetadataGet, "/vorn.repository.v1.RepositoryService/RepositoryMetadataGet",
                  p::RepositoryMetadataGetRequest, p::RepositoryMetadataGetResponse, Unary);
VORN_PROTO_METHOD(RepositoryMetadataSet, "/vorn.repository.v1.RepositoryService/RepositoryMetadataSet",
                  p::RepositoryMetadataSetRequest, p::RepositoryMetadataSetResponse, Unary);
}  // namespace repository

namespace lock {
namespace l = wyv::lock;
VORN_PROTO_METHOD(Lock, "/wyv.lock.LockService/Lock", l::LockRequest, l::LockResponse, Unary);
VORN_PROTO_METHOD(AdminLock, "/wyv.lock.LockService/AdminLock", l::AdminLockRequest, l::AdminLockResponse, Unary);
VORN_PROTO_METHOD(Query, "/wyv.lock.LockService/Query", l::QueryRequest, l::QueryResponse, Unary);
VORN_PROTO_METHOD(Status, "/wyv.lock.LockService/Status", l::StatusRequest, l::StatusResponse, Unary);
VORN_PROTO_METHOD(Unlock, "/wyv.lock.LockService/Unlock", l::UnlockRequest, l::UnlockResponse, Unary);
}  // namespace lock

namespace admin {
VORN_PROTO_METHOD(Obliterate, "/wyv.rpc.AdminService/Obliterate", wyv::model::ObliterateRequest,
                  wyv::model::ObliterateResponse, Unary);
}  // namespace admin

namespace auth {
namespace a = tolv_wyv;
VORN_PROTO_METHOD(StartAuthSession, "/tolv_wyv.WyvAuthApi/StartAuthSession", a::StartAuthSessionRequest,
                  a::StartAuthSessionResponse, Unary);
VORN_PROTO_METHOD(GetAuthSession, "/tolv_wyv.WyvAuthApi/GetAuthSession", a::GetAuthSessionRequest,
                  a::GetAuthSessionResponse, Unary);
VORN_PROTO_METHOD(ExchangeExternalTokenForUserToken, "/tolv_wyv.WyvAuthApi/ExchangeExternalTokenForUserToken",
                  a::ExchangeExternalTokenForUserTokenRequest, a::ExchangeExternalTokenForUserTokenResponse, Unary);
VORN_PROTO_METHOD(ExchangeUserTokenForMultiresourceToken, "/tolv_wyv.WyvAuthApi/ExchangeUserTokenForMultiresourceToken",
                  a::ExchangeUserTokenForMultiresourceTokenRequest, a::ExchangeUserTokenForMultiresourceTokenResponse,
                  Unary);
}  // namespace auth

#undef VORN_PROTO_METHOD

// Calls `f(M{})` for every method, services in the order above.
template <class F>
void for_each_method(F&& f) {
  f(storage::Get{}), f(storage::GetMetadata{}), f(storage::Put{}), f(storage::Copy{}), f(storage::GetResolved{}),
      f(storage::PutResolved{}), f(storage::Query{}), f(storage::Verify{}), f(storage::MutableLoad{}),
      f(storage::MutableStore{}), f(storage::MutableCompareAndSwap{});
  f(environment::EnvironmentGet{});
  f(revision::BranchCreate{}), f(revision::BranchDelete{}), f(revision::BranchGet{}), f(revision::BranchPush{}),
      f(revision::BranchList{}), f(revision::RevisionList{}), f(revision::BranchMetadataGet{}),
      f(revision::BranchMetadataSet{});
  f(repository::RepositoryCreate{}), f(repository::RepositoryDelete{}), f(repository::RepositoryGet{}),
      f(repository::RepositoryList{}), f(repository::RepositoryMetadataGet{}), f(repository::RepositoryMetadataSet{});
  f(lock::Lock{}), f(lock::AdminLock{}), f(lock::Query{}), f(lock::Status{}), f(lock::Unlock{});
  f(admin::Obliterate{});
  f(auth::StartAuthSession{}), f(auth::GetAuthSession{}), f(auth::ExchangeExternalTokenForUserToken{}),
      f(auth::ExchangeUserTokenForMultiresourceToken{});
}

// --- The byte-buffer hook ----------------------------------------------------

grpc::ByteBuffer to_buffer(const google::protobuf::MessageLite& message);
std::string buffer_bytes(const grpc::ByteBuffer& buffer);

template <class M>
std::expected<M, strict::DecodeError> from_buffer(const grpc::ByteBuffer& buffer) {
  const std::string bytes = buffer_bytes(buffer);
  return strict::decode<M>({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// How a call failed: the server's (or the channel's) status, or an answer
// that did not decode.
using CallError = std::variant<grpc::Status, strict::DecodeError>;
std::string to_string(const CallError& error);

// An answer that did not decode, as the transport reports it: Internal with
// the decoder's text ("decoding Address.hash in GetResponse.address: ...").
vorn_storage::store_access::ProtocolError protocol_error(const strict::DecodeError& error);

// The text of a unary call that ended with OK but no answer message.
inline constexpr std::string_view kMissingResponse = "Missing response message.";

namespace detail {
// One generic call driven to each step's completion on a private queue.
class RawCall {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context, std::string_view path);
  ~RawCall();
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  bool write(const grpc::ByteBuffer& message);
  bool writes_done();
  // nullopt at the end of the answer stream.
  std::optional<grpc::ByteBuffer> read();
  grpc::Status finish();
  // Ends the call early: cancels it, then collects its status.
  void abandon();

 private:
  bool step(void* tag);

  grpc::ClientContext& context_;

  grpc::CompletionQueue queue_;
  grpc::GenericStub stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
  bool finished_ = false;
};
}  // namespace detail

// A blocking call of method M: for tests, tools and the first clients; the
// transport's own clients use the same byte-buffer hook asynchronously.
// One object per call; not shared between threads.
template <class M>
class BlockingCall {
 public:
  BlockingCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context)
      : raw_(channel, context, M::path) {}

  bool write(const typename M::Request& request) { return raw_.write(to_buffer(request)); }
  bool writes_done() { return raw_.writes_done(); }

  // The next answer, nullopt at the stream's end; a decode error ends the call.
  std::optional<std::expected<typename M::Response, strict::DecodeError>> read() {
    auto buffer = raw_.read();
    if (!buffer) return std::nullopt;
    return from_buffer<typename M::Response>(*buffer);
  }

  grpc::Status finish() { return raw_.finish(); }

  // Sends `requests`, closes the request side and reads every answer; the
  // first answer that does not decode fails the whole call.
  std::expected<std::vector<typename M::Response>, CallError> exchange(
      const std::vector<typename M::Request>& requests) {
    for (const auto& request : requests) {
      if (!write(request)) break;
    }
    writes_done();
    std::vector<typename M::Response> answers;
    while (true) {
      auto answer = read();
      if (!answer) break;
      if (!*answer) {
        finish_quietly();
        return std::unexpected(CallError(std::move(*answer).error()));
      }
      answers.push_back(std::move(**answer));
    }
    grpc::Status status = finish();
    if (!status.ok()) return std::unexpected(CallError(std::move(status)));
    return answers;
  }

  // One request, one answer; OK without an answer is "Missing response message.".
  std::expected<typename M::Response, CallError> unary(const typename M::Request& request) {
    auto answers = exchange({request});
    if (!answers) return std::unexpected(std::move(answers).error());
    if (answers->empty())
      return std::unexpected(CallError(grpc::Status(grpc::StatusCode::INTERNAL, std::string(kMissingResponse))));
    return std::move(answers->front());
  }

 private:
  void finish_quietly() { raw_.abandon(); }
  detail::RawCall raw_;
};

}  // namespace vorn_proto::rpc
