/*
 * Carries protobuf messages over a generic gRPC call as byte buffers and turns failures into text
 * or a protocol error. RawCall makes the asynchronous API blocking: each operation is started with
 * the object's own address as tag, and step waits for its completion before another may start. The
 * call is started in the constructor, and its status is collected once, by finish, by abandon or
 * by the destructor.
 */
#include "vorn-proto/src/rpc.h"

#include <grpcpp/support/slice.h>

#include "vorn-proto/gen/vorn/notification/notification.pb.h"
#include "vorn-proto/gen/wyv/rpc/admin.pb.h"

namespace vorn_proto::rpc {

// Files that declare no message of their own (the admin service) or that no
// call uses (the notification messages) would be left out by the linker, and
// with them their entries in the descriptor pool; this table keeps them.
extern const void* const kept_schema_files[];
// A const array at namespace scope would have internal linkage; the extern declaration above is
// what gives it a symbol outside this file.
const void* const kept_schema_files[] = {&descriptor_table_wyv_2frpc_2fadmin_2eproto,
                                         &descriptor_table_vorn_2fnotification_2fnotification_2eproto};

std::string_view kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::Unary: return "unary";
    case CallKind::ServerStreaming: return "server streaming";
    case CallKind::Bidirectional: return "bidirectional stream";
  }
  return "unknown";
}

grpc::ByteBuffer to_buffer(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  // This Slice constructor copies the bytes, so the buffer stays valid after the local string is
  // gone.
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

std::string to_string(const CallError& error) {
  if (const auto* decode = std::get_if<strict::DecodeError>(&error)) return decode->to_string();
  const auto& status = std::get<grpc::Status>(error);
  // The code is printed as its number: NOT_FOUND gives "status 5: " and then the server's message.
  return "status " + std::to_string(int(status.error_code())) + ": " + status.error_message();
}

vorn_storage::store_access::ProtocolError protocol_error(const strict::DecodeError& error) {
  return vorn_storage::store_access::ProtocolError::internal(error.to_string());
}

namespace detail {

RawCall::RawCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context, std::string_view path)
    : context_(context), stub_(channel) {
  call_ = stub_.PrepareCall(&context, std::string(path), &queue_);
  call_->StartCall(this);
  started_ = step(this);
}

RawCall::~RawCall() {
  if (!finished_) abandon();
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
  // returns false once nothing is left.
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

// With one operation pending at a time, the next event belongs to it. A false ok means that
// operation failed, which for a read is also how the stream's end shows.
bool RawCall::step(void* tag) {
  void* got = nullptr;
  bool ok = false;
  if (!queue_.Next(&got, &ok)) return false;
  return ok && got == tag;
}

bool RawCall::write(const grpc::ByteBuffer& message) {
  if (!started_) return false;
  call_->Write(message, this);
  return step(this);
}

bool RawCall::writes_done() {
  if (!started_) return false;
  call_->WritesDone(this);
  return step(this);
}

// nullopt stands for a clean end as well as a broken call; only the status from finish tells them
// apart.
std::optional<grpc::ByteBuffer> RawCall::read() {
  if (!started_) return std::nullopt;
  grpc::ByteBuffer buffer;
  call_->Read(&buffer, this);
  if (!step(this)) return std::nullopt;
  return buffer;
}

grpc::Status RawCall::finish() {
  grpc::Status status;
  finished_ = true;
  call_->Finish(&status, this);
  // The status is filled in by the time the event arrives, so this wait must come before the local
  // is returned.
  step(this);
  return status;
}

void RawCall::abandon() {
  // Cancelling first lets Finish complete without waiting for the server to end the call.
  context_.TryCancel();
  finish();
}

}  // namespace detail

}  // namespace vorn_proto::rpc
