// One bidirectional gRPC call bridged onto coroutines: writes are queued and
// sent in order by grpc++'s callback reactor, answers arrive on a queue the
// task reads, and the call's start and end are awaitable. The handle may be
// dropped at any time; the call itself lives until grpc++ reports it done.
//
//   auto call = BidiCall::start(channel, "/vorn.storage.v1.StorageService/Put", metadata);
//   bool accepted = co_await call->accepted();  // false: the call ended before the server took it
//   call->write(rpc::to_buffer(request));
//   while (auto answer = co_await call->read()) route(*answer);
//   ::grpc::Status end = call->status();  // once read() gave none
//
// Lock order: the call's mutex is a leaf; grpc++ reactions take it, and it
// is held while starting grpc++ operations (recursive: grpc++ may run a
// reaction inline).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace vorn_transport::grpc {

class BidiCall {
 public:
  struct State;

  static std::shared_ptr<BidiCall> start(std::shared_ptr<::grpc::Channel> channel, std::string path,
                                         std::vector<std::pair<std::string, std::string>> metadata);
  ~BidiCall();
  BidiCall(const BidiCall&) = delete;
  BidiCall& operator=(const BidiCall&) = delete;

  // True once the server sent its headers; false when the call ended first.
  boost::asio::awaitable<bool> accepted();
  // Queued behind earlier writes; false once the request side is closed.
  bool write(::grpc::ByteBuffer message);
  // Ends the request side after the queued writes.
  void writes_done();
  void cancel();
  // The next answer; none once the call has ended.
  boost::asio::awaitable<std::optional<::grpc::ByteBuffer>> read();
  // The final status; meaningful once `read` gave none.
  ::grpc::Status status() const;

 private:
  explicit BidiCall(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorn_transport::grpc
