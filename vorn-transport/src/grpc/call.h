// How every service client of the transport calls: `unary_call` makes one
// call once the channel is ready (a channel that never gets there is the
// status Unknown "Service was not ready: …"; the interceptor decorates or
// refuses its metadata; a server's ResourceExhausted is retried after 50 ms doubling to 10 s, at most 60
// waits), and `with_reconnect` repeats it after a Disconnected outcome on a
// reconnected channel, at most 3 calls. Every request and answer is logged at
// debug level, the authorization masked.
//
//   auto slot = std::make_shared<ClientSlot>(connection->channel());
//   auto make_call = [&](std::shared_ptr<::grpc::Channel> channel) {
//     return unary_call<rpc::environment::EnvironmentGet>(std::move(channel), request, options);
//   };
//   auto answer = co_await with_reconnect<EnvironmentGetResponse>(connection, slot, make_call);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/bidi_call.h"
#include "vorn-transport/src/grpc/connection.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/status.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::grpc {

using Interceptor = std::function<std::expected<void, ::grpc::Status>(Metadata&)>;

struct UnaryOptions {
  Interceptor interceptor;  // none: the call goes out as it is
  // Set for a client that reads Unavailable "…maintenance…" as Maintenance
  // (warning on this target) instead of Disconnected.
  std::optional<std::string_view> maintenance_target;
  // When set, holds the last call's server headers and trailers.
  std::shared_ptr<Metadata> received;
};

// The generated client of a service client: the channel, replaced only
// under the write lock by a reconnect while no call holds the read lock.
struct ClientSlot {
  explicit ClientSlot(std::shared_ptr<::grpc::Channel> channel) : channel(std::move(channel)) {}
  platform::async::RwLock lock;
  std::shared_ptr<::grpc::Channel> channel;
};

namespace detail {
// "<path> {key: value, …}", authorization shown as Sensitive and binary values as their length.
std::string render_request(std::string_view path, const Metadata& metadata);
void log_request(std::string_view path, const Metadata& metadata);
void log_outcome(std::string_view path, const ::grpc::Status* status, int64_t elapsed_ms);
void warn_maintenance(std::string_view target, const ::grpc::Status& status);
int64_t elapsed_ms(platform::async::TimePoint since);
}  // namespace detail

template <class M>
boost::asio::awaitable<std::expected<typename M::Response, ProtocolError>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, typename M::Request request, UnaryOptions options) {
  vorn_base::retry::Retry retry = vorn_base::retry::Retry::make(50, 10'000, 60, 0.5f);
  for (;;) {
    grpc_call::CallOptions call;
    call.limit = std::nullopt;
    if (options.received) {
      options.received->clear();
      call.received = options.received;
    }
    std::optional<::grpc::Status> failed;
    if (options.interceptor) {
      auto decorated = options.interceptor(call.metadata);
      if (!decorated) failed = std::move(decorated).error();
    }
    if (!failed) {
      detail::log_request(M::path, call.metadata);
      const auto started = platform::async::now();
      auto op = grpc_call::unary<M>(channel, request, std::move(call));
      auto answer = co_await std::move(op);
      if (answer) {
        detail::log_outcome(M::path, nullptr, detail::elapsed_ms(started));
        co_return std::move(*answer);
      }
      if (auto* decode = std::get_if<vorn_proto::strict::DecodeError>(&answer.error()))
        co_return std::unexpected(vorn_proto::rpc::protocol_error(*decode));
      failed = std::get<::grpc::Status>(std::move(answer.error()));
      detail::log_outcome(M::path, &*failed, detail::elapsed_ms(started));
    }
    if (options.maintenance_target && types::is_maintenance(*failed)) {
      detail::warn_maintenance(*options.maintenance_target, *failed);
      co_return std::unexpected(ProtocolError(vorn_base::error::Maintenance{}));
    }
    auto handled = co_await handle_error(retry, std::move(*failed));
    if (!handled) co_return std::unexpected(std::move(handled).error());
  }
}

// A server-streaming call of M: each answer goes to `take`, which answers
// false to stop reading (the call is then cancelled and the result is
// success). A failed status, also one after some answers, takes the unary
// call's back-off; `restart()` runs before each repeat, so the caller drops
// what it collected and the listing starts again.
template <class M, class Take, class Restart>
boost::asio::awaitable<std::expected<void, ProtocolError>> stream_call(std::shared_ptr<::grpc::Channel> channel,
                                                                       typename M::Request request,
                                                                       UnaryOptions options, Take take,
                                                                       Restart restart) {
  vorn_base::retry::Retry retry = vorn_base::retry::Retry::make(50, 10'000, 60, 0.5f);
  for (;;) {
    Metadata metadata;
    std::optional<::grpc::Status> failed;
    if (options.interceptor) {
      auto decorated = options.interceptor(metadata);
      if (!decorated) failed = std::move(decorated).error();
    }
    if (!failed) {
      auto waiting = grpc_call::wait_ready(channel, std::nullopt);
      auto ready = co_await std::move(waiting);
      if (!ready) failed = grpc_call::not_ready(ready.error());
    }
    if (!failed) {
      detail::log_request(M::path, metadata);
      const auto started = platform::async::now();
      auto call = BidiCall::start(channel, std::string(M::path), std::move(metadata));
      call->write(vorn_proto::rpc::to_buffer(request));
      call->writes_done();
      bool stopped = false;
      for (;;) {
        auto reading = call->read();
        auto next = co_await std::move(reading);
        if (!next) break;
        auto decoded = vorn_proto::rpc::from_buffer<typename M::Response>(*next);
        if (!decoded) {
          call->cancel();
          co_return std::unexpected(vorn_proto::rpc::protocol_error(decoded.error()));
        }
        if (!take(std::move(*decoded))) {
          stopped = true;
          break;
        }
      }
      if (stopped) {
        // The rest of the answer is not wanted: dropping the call cancels it.
        call->cancel();
        detail::log_outcome(M::path, nullptr, detail::elapsed_ms(started));
        co_return std::expected<void, ProtocolError>{};
      }
      ::grpc::Status status = call->status();
      if (status.ok()) {
        detail::log_outcome(M::path, nullptr, detail::elapsed_ms(started));
        co_return std::expected<void, ProtocolError>{};
      }
      failed = std::move(status);
      detail::log_outcome(M::path, &*failed, detail::elapsed_ms(started));
    }
    if (options.maintenance_target && types::is_maintenance(*failed)) {
      detail::warn_maintenance(*options.maintenance_target, *failed);
      co_return std::unexpected(ProtocolError(vorn_base::error::Maintenance{}));
    }
    auto handled = co_await handle_error(retry, std::move(*failed));
    if (!handled) co_return std::unexpected(std::move(handled).error());
    restart();
  }
}

// `make_call(channel)` gives the awaitable of one call; a Disconnected
// outcome reconnects with the generation read before the call and calls
// again, at most 3 calls, then Disconnected.
template <class T, class MakeCall>
boost::asio::awaitable<std::expected<T, ProtocolError>> with_reconnect(std::shared_ptr<GRPCConnection> connection,
                                                                       std::shared_ptr<ClientSlot> slot,
                                                                       MakeCall make_call) {
  for (size_t attempt = 0;; ++attempt) {
    if (attempt == 3) co_return std::unexpected(ProtocolError(vorn_base::error::Disconnected{}));
    const uint32_t generation = connection->generation();
    std::optional<std::expected<T, ProtocolError>> outcome;
    {
      auto read = co_await slot->lock.read();
      auto op = make_call(slot->channel);
      outcome.emplace(co_await std::move(op));
    }
    if (*outcome || !outcome->error().template is<vorn_base::error::Disconnected>()) co_return std::move(*outcome);
    auto channel = co_await connection->reconnect(generation);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    auto write = co_await slot->lock.write();
    slot->channel = std::move(*channel);
  }
}

}  // namespace vorn_transport::grpc
