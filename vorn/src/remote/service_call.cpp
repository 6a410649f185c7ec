/*
 * Carries one command to the service over a socket and returns the result code, passing events to
 * the caller's callback on the way. service_call fills in the working directory, then exchange
 * connects, sends one framed request and reads frames until a result arrives. Socket writes and
 * reads block, so they run as blocking tasks on the core runtime while the coroutine waits for
 * them. Errors travel up as ServiceCallError values, and fail turns them into a log event and a
 * completion at the end.
 */
#include "vorn/src/remote/service_call.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <variant>

#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn/src/remote/message.h"

namespace vorn::remote::service_call {

namespace {

using service_process::UdsStream;
using vorn_base::types::bytes::Bytes;
using vorn_base::types::bytes::BytesMut;
using vorn_error_set::location::Location;
using vorn_revision::event::VornErrorDetail;
using vorn_revision::event::VornEvent;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::relay::EventDispatcher;

// The default argument is evaluated where the function is called, so the error and its trace point
// to the failing step and not to this helper.
ServiceCallError io_failure(const std::error_code& ec, std::string_view context,
                            std::source_location at = std::source_location::current()) {
  ServiceCallError error = ServiceCallError::internal(ec.message(), at);
  error.push_trace(Location::with_context(context, at));
  return error;
}

ServiceCallError with_context(ServiceCallError error, std::string_view context,
                              std::source_location at = std::source_location::current()) {
  error.push_trace(Location::with_context(context, at));
  return error;
}

// The task runs on another thread, so f should own what it uses; the callers here move their data
// into the lambda.
template <class F>
auto on_core_blocking(F f) {
  return vorn_base::runtime::core_runtime().spawn_blocking(vorn_base::runtime::spawned_blocking_task(std::move(f)));
}

// Keeps the frame's bytes beside the reply decoded from them, because the dispatcher is handed
// both for an event.
struct Received {
  message::Reply reply;
  Bytes payload;
};

// The stream goes back to the caller whatever happens, so that dropping the
// call is what closes it.
std::pair<UdsStream, std::expected<void, ServiceCallError>> send_request(UdsStream stream, VornGlobalArgs global,
                                                                         std::vector<uint8_t> command) {
  // Read in the calling process, so the service gets the caller's values and not its own.
  const auto environment = message::read_call_environment();
  const auto payload = message::encode_request(global, command, environment);
  // The frame has four bytes for the length, and frame() narrows the size to fit. This check has
  // to come first: a payload of 4294967301 bytes would otherwise be announced as 5.
  if (payload.size() > std::numeric_limits<uint32_t>::max())
    return {std::move(stream),
            std::unexpected(with_context(ServiceCallError::internal("message too large"), "sending message"))};
  auto sent = stream.write_all(frame(payload));
  if (!sent)
    return {std::move(stream),
            std::unexpected(with_context(io_failure(sent.error(), "writing message"), "sending message"))};
  return {std::move(stream), std::expected<void, ServiceCallError>()};
}

// Has three outcomes: an error, no value when the connection ended before a new frame began, or a
// decoded reply with its payload.
std::expected<std::optional<Received>, ServiceCallError> receive_one(UdsStream duplicate) {
  auto payload = read_frame(duplicate);
  if (!payload) return std::unexpected(std::move(payload).error());
  if (!*payload) return std::nullopt;
  auto reply = message::decode_reply((*payload)->span());
  if (!reply) {
    auto error = vorn_error_set::ext::forward_error_any<ServiceCallError>(std::move(reply).error(), "decoding message");
    return std::unexpected(with_context(std::move(error), "receiving message"));
  }
  return Received{std::move(*reply), std::move(**payload)};
}

// The code that goes into the completion detail: 32 when the service is unavailable, -1 for other
// errors.
int32_t code_of(const ServiceCallError& error) { return error.is<vorn_base::error::ServiceUnavailable>() ? 32 : -1; }

// Sends the readable reason as a log event before completing with the error detail. The value that
// complete() yields becomes the result of the whole call.
boost::asio::awaitable<int32_t> fail(const EventDispatcher& dispatcher, ServiceCallError error) {
  const std::string text = error.to_string();
  dispatcher.send(VornEvent::make<vorn_revision::event::VornEventIndex::Log>(
      EventDispatcher::make_log(fmt::format("Failed to send command to Vorn service because: {}", text))));
  VornErrorDetail detail = VornErrorDetail::from_error_with_code(error, code_of(error));
  auto completing = dispatcher.complete(std::move(detail));
  co_return co_await std::move(completing);
}

// Everything between connecting and the result; the stream stays open until
// the caller returns.
boost::asio::awaitable<std::expected<int32_t, ServiceCallError>> exchange(const EventDispatcher& dispatcher,
                                                                          VornGlobalArgs global,
                                                                          std::vector<uint8_t> command) {
  auto connecting = service_process::connect_or_spawn_service();
  // An awaitable can't be copied and is awaited once, so a named one has to be moved into
  // co_await.
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::unexpected(
        vorn_error_set::ext::forward_error<ServiceCallError>(std::move(connected).error(), "reaching a Vorn service"));

  // The lambda is mutable because it moves its captures out again; a const call operator could not
  // give up the stream.
  auto job = [stream = std::move(*connected), global = std::move(global), command = std::move(command)]() mutable {
    return send_request(std::move(stream), std::move(global), std::move(command));
  };
  auto sending = on_core_blocking(std::move(job));
  auto sent_join = sending.join();
  auto sent = co_await std::move(sent_join);
  // Two results are nested here: the outer one says whether the task could be joined, sent->second
  // whether the request was written.
  if (!sent) co_return std::unexpected(ServiceCallError::internal("joining connection task"));
  UdsStream stream = std::move(sent->first);
  if (!sent->second) co_return std::unexpected(std::move(sent->second).error());

  for (;;) {
    // Each blocking read gets its own handle to the same connection, while the original stays in
    // this coroutine. The next duplicate continues after the frame just read.
    auto duplicate = stream.try_clone();
    if (!duplicate) co_return std::unexpected(io_failure(duplicate.error(), "cloning connection"));
    auto reading = on_core_blocking([d = std::move(*duplicate)]() mutable { return receive_one(std::move(d)); });
    auto read_join = reading.join();
    auto read = co_await std::move(read_join);
    // The layers are unwrapped from the outside in: the join, then the receive error, then the
    // missing value of a closed connection. Only after all three is there a reply to move out.
    if (!read) co_return std::unexpected(ServiceCallError::internal("joining receive task"));
    if (!*read) co_return std::unexpected(std::move(*read).error());
    if (!**read)
      co_return std::unexpected(ServiceCallError::internal("Vorn service closed connection without sending a result"));
    Received received = std::move(***read);
    // A result ends the loop. An event is handed on before the next frame is read, so events reach
    // the dispatcher in order of arrival.
    if (auto* code = std::get_if<int32_t>(&received.reply)) co_return *code;
    dispatcher.send_with_bytes(std::get<VornEvent>(std::move(received.reply)), std::move(received.payload));
  }
}

}  // namespace

// A directory set by the caller is kept. If the current path can't be read, the field stays empty
// and the call goes on.
void fill_working_directory(VornGlobalArgs& global) {
  if (!global.working_directory.empty()) return;
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return;
  global.working_directory = vorn_revision::interface::VornString::from_path(here);
}

// An 83-byte payload becomes 01 53 00 00 00 00 and then the payload, 89 bytes in all. The size
// must fit in 32 bits, which send_request checks.
std::vector<uint8_t> frame(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(kFrameVersion);
  const uint32_t n = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.push_back(kSerialization);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::optional<Bytes>, ServiceCallError> read_frame(const UdsStream& stream, uint32_t limit) {
  auto receiving = [](ServiceCallError error) { return with_context(std::move(error), "receiving message"); };
  uint8_t version = 0;
  size_t got = 0;
  auto first = stream.read_exact(std::span<uint8_t>(&version, 1), &got);
  if (!first) {
    // An end of stream before the first byte is a normal close and gives no value. Once a byte of
    // the frame has arrived, the same condition is an error.
    if (got == 0 && first.error() == std::errc::connection_aborted) return std::nullopt;
    return std::unexpected(receiving(io_failure(first.error(), "reading message version byte")));
  }
  if (version != kFrameVersion)
    return std::unexpected(receiving(ServiceCallError::internal("Message received with wrong version")));
  uint8_t header[5];
  auto rest = stream.read_exact(header);
  if (!rest) return std::unexpected(receiving(io_failure(rest.error(), "reading message header")));
  // The length has its lowest byte first: 2C 01 00 00 is 44 + 256 = 300.
  const uint32_t length =
      uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
  if (header[4] != kSerialization)
    return std::unexpected(receiving(
        ServiceCallError::internal(fmt::format("Message received with invalid serialization type: {}", header[4]))));
  // Checked before the buffer is allocated, because the length comes from the other side. A
  // payload of exactly limit bytes is accepted.
  if (length > limit)
    return std::unexpected(receiving(ServiceCallError::internal(
        fmt::format("Message received with a payload of {} bytes, above {}", length, limit))));
  BytesMut buffer = BytesMut::with_capacity(length);
  // Capacity alone leaves the buffer empty; the resize gives read_exact a span of length bytes to
  // fill.
  buffer.resize(length);
  auto body = stream.read_exact(buffer.span());
  if (!body) return std::unexpected(receiving(io_failure(body.error(), "reading message payload")));
  return std::optional<Bytes>(std::move(buffer).freeze());
}

boost::asio::awaitable<int32_t> service_call(VornGlobalArgs global, std::vector<uint8_t> command, Callback callback) {
  fill_working_directory(global);
  // Lives in this coroutine's frame, since exchange and fail take it by reference and are awaited
  // here before it goes away.
  EventDispatcher dispatcher = EventDispatcher::make(std::move(callback));
  auto exchanging = exchange(dispatcher, std::move(global), std::move(command));
  auto result = co_await std::move(exchanging);
  if (!result) {
    auto failing = fail(dispatcher, std::move(result).error());
    co_return co_await std::move(failing);
  }
  // On success the dispatcher is drained before the code is returned; the failure path awaits
  // complete() instead.
  auto draining = dispatcher.drain();
  co_await std::move(draining);
  co_return *result;
}

}  // namespace vorn::remote::service_call
