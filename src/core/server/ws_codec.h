#pragma once
// An RFC 6455 frame codec over any byte stream, for the relay's WebSocket
// leg. Unlike a full WebSocket endpoint it answers nothing by itself: pings,
// pongs and closes are handed to the caller as messages, and a close frame
// goes out only when the caller writes one, so the relay can forward control
// frames, choose its own close frames and leave an abandoned side without one.
// The opening handshake is not part of it: the caller takes over a stream that
// was already upgraded (and the bytes read past the 101 or the upgrade request).
//
//   auto ws = std::make_shared<WebSocket>(make_transport(std::move(socket)), Role::server, Limits{}, already_read);
//   auto got = co_await ws->read();          // a whole message, or the end (none), or an error
//   auto sent = co_await ws->write(Message::text("hi"));
//   co_await ws->close();                     // flushes, a code-less close frame if none was sent, shutdown
//
// One reader and one writer may work at the same time (the sink and stream
// halves of one socket); both must run on the same strand. Reads reassemble
// fragments (control frames between them come out on their own), check UTF-8
// of text and close reasons, refuse reserved bits and unknown opcodes, and
// keep separate frame and message limits. The client role masks what it sends
// and refuses masked frames; the server role the other way round.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace app_lib::core::server::ws_codec {

inline constexpr std::uint64_t kDefaultMaxBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kWriteBufferBytes = 131'072;       // 128 KiB

enum class Role { client, server };
enum class Kind : std::uint8_t { text, binary, ping, pong, close };

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

struct Message {
  Kind kind = Kind::text;
  std::string payload;              // text, binary, ping, pong
  std::optional<CloseFrame> close;  // a close message; none for a close without code

  static Message text(std::string s) { return {Kind::text, std::move(s), std::nullopt}; }
  static Message binary(std::string s) { return {Kind::binary, std::move(s), std::nullopt}; }
  static Message ping(std::string s) { return {Kind::ping, std::move(s), std::nullopt}; }
  static Message pong(std::string s) { return {Kind::pong, std::move(s), std::nullopt}; }
  static Message closing(std::optional<CloseFrame> f) { return {Kind::close, {}, std::move(f)}; }
  // Bytes of a text or binary payload; 0 for control messages.
  std::size_t data_bytes() const { return kind == Kind::text || kind == Kind::binary ? payload.size() : 0; }
};

std::string_view kind_name(Kind kind);

struct Limits {
  std::uint64_t max_message = kDefaultMaxBytes;  // reassembled message, bytes
  std::uint64_t max_frame = kDefaultMaxBytes;    // one frame's payload, bytes
  std::size_t write_buffer = kWriteBufferBytes;  // largest piece handed to the stream at once
};

enum class ErrorKind {
  io,                 // the stream failed; `io` holds why
  reset,              // the stream ended without a closing handshake
  protocol,           // the peer broke RFC 6455; `detail` says how
  message_too_large,  // `size` bytes against `limit`
  frame_too_large,    // `size` bytes against `limit`
  already_closed,     // a write after the close frame went out
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  boost::system::error_code io;
  std::string detail;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string text() const;
};

// The byte stream under a WebSocket: a TCP socket, a counted stream, TLS over it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const boost::asio::const_buffer> pieces) = 0;
  // Ends the sending direction (TLS: close_notify first); errors are ignored.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  virtual void close() = 0;
};

class WebSocket {
 public:
  WebSocket(std::shared_ptr<Transport> transport, Role role, Limits limits, std::string already_read = {});

  // The next whole message; none once a close was received (or the socket was closed here).
  boost::asio::awaitable<std::expected<std::optional<Message>, Error>> read();
  // One message as one frame.
  boost::asio::awaitable<std::expected<void, Error>> write(const Message& message);
  // Writes a close frame without code unless one went out already, then ends
  // the sending direction. Errors are ignored.
  boost::asio::awaitable<void> close();
  // Drops the connection at once, without any frame. Only on the strand of the
  // reader and writer, like them: the stream under it is not safe to close from
  // another thread while they use it.
  void abort();

  bool close_sent() const { return close_sent_; }
  bool close_received() const { return close_received_; }
  Role role() const { return role_; }
  const Limits& limits() const { return limits_; }
  void set_limits(Limits limits) { limits_ = limits; }

 private:
  boost::asio::awaitable<std::expected<void, Error>> fill(std::size_t n);

  // Constant after construction.
  std::shared_ptr<Transport> transport_;
  Role role_;
  Limits limits_;
  // Reader's state.
  std::string in_;
  std::size_t in_pos_ = 0;
  bool close_received_ = false;
  bool read_ended_ = false;
  std::optional<Kind> started_;  // the kind of a fragmented message under way
  std::string assembled_;
  // Writer's state.
  bool close_sent_ = false;
  std::string mask_buffer_;
};

// A Transport over a concrete Asio stream (owned).
template <typename Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into) override {
    auto [ec, n] = co_await stream_.async_read_some(into, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const boost::asio::const_buffer> pieces) override {
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, pieces, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  boost::asio::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    if constexpr (requires { stream_.async_shutdown(boost::asio::use_awaitable); }) {
      std::tie(ec) = co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    stream_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ec);
    co_return;  // keeps this a coroutine when the stream has no TLS layer
  }
  void close() override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

template <typename Stream>
std::shared_ptr<Transport> make_transport(Stream stream) {
  return std::make_shared<StreamTransport<Stream>>(std::move(stream));
}

// The accept key of RFC 6455: base64 of the SHA-1 of the key and the fixed GUID.
std::string accept_key(std::string_view client_key);
// 16 random bytes in base64.
std::string fresh_client_key();

// Close codes a peer may send.
bool valid_close_code(std::uint16_t code);

}  // namespace app_lib::core::server::ws_codec
