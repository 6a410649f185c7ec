// grpc++'s callback API bridged onto coroutines: a unary call whose
// completion (on a gRPC thread) wakes the awaiting task, with a deadline on
// every call. Dropping the awaiting task cancels the call's context, so a
// hung server never holds the caller.
//
//   auto answer = co_await unary<vorn_proto::rpc::auth::StartAuthSession>(channel, request, {.limit = 10s});
//   if (!answer) report(vorn_proto::rpc::to_string(answer.error()));
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "vorn-proto/src/rpc.h"

namespace vorn_transport::grpc_call {

struct CallOptions {
  // The whole call, from start to status; none: the call waits for its answer
  // until the awaiting task is dropped.
  std::optional<std::chrono::milliseconds> limit{10'000};
  std::vector<std::pair<std::string, std::string>> metadata;
  // When set, filled once the call ends with the server's headers, then its
  // trailers.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> received;
};

// Fails with a short reason when `value` holds a byte outside printable ASCII.
std::expected<void, std::string> check_metadata_value(std::string_view value);

// grpc++ serves the callback API of every channel from one process-wide queue
// that it tears down, joining its threads, whenever the last channel holding
// it goes; a channel made after that races the teardown (a double free inside
// grpc). Every callback call first makes sure one idle channel holds the queue
// for the life of the process, so the teardown never runs.
void hold_callback_queue();

// Waits, without holding a thread, until `channel` is ready: a channel that
// is idle is asked to connect, one whose connection failed or that was shut
// down fails at once, and a `limit` that passes first fails too. The error
// is the reason, for the caller's "Service was not ready: " status.
boost::asio::awaitable<std::expected<void, std::string>> wait_ready(std::shared_ptr<::grpc::Channel> channel,
                                                                    std::optional<std::chrono::milliseconds> limit);

// Unknown "Service was not ready: " and the reason.
::grpc::Status not_ready(std::string_view reason);

// One request, one answer buffer, the final status; the call goes out once
// the channel is ready, within the call's `limit`.
boost::asio::awaitable<std::pair<::grpc::Status, ::grpc::ByteBuffer>> unary_raw(
    std::shared_ptr<::grpc::Channel> channel, std::string path, ::grpc::ByteBuffer request, CallOptions options);

// OK without an answer is Internal "Missing response message.".
template <class M>
boost::asio::awaitable<std::expected<typename M::Response, vorn_proto::rpc::CallError>> unary(
    std::shared_ptr<::grpc::Channel> channel, const typename M::Request& request, CallOptions options) {
  auto op =
      unary_raw(std::move(channel), std::string(M::path), vorn_proto::rpc::to_buffer(request), std::move(options));
  auto raw = co_await std::move(op);
  if (!raw.first.ok()) co_return std::unexpected(vorn_proto::rpc::CallError(std::move(raw.first)));
  if (raw.second.Length() == 0 && !raw.second.Valid()) {
    co_return std::unexpected(vorn_proto::rpc::CallError(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string(vorn_proto::rpc::kMissingResponse))));
  }
  auto decoded = vorn_proto::rpc::from_buffer<typename M::Response>(raw.second);
  if (!decoded) co_return std::unexpected(vorn_proto::rpc::CallError(std::move(decoded).error()));
  co_return std::move(*decoded);
}

}  // namespace vorn_transport::grpc_call
