#pragma once
// The client half of the Blender bridge: connect to the extension inside
// Blender, agree on the protocol (with the fallback for extensions that
// predate the handshake), write one command line and read one JSON reply with
// hard limits, decide whether a kept connection may be reused and whether a
// failed delivery may be repeated.
//
// Every failure says how far the command got (`DeliveryPhase`): a failure in
// write may have reached Blender, one in read must be assumed executed, so
// callers never blindly repeat a command that changes the scene.
//
// Wire format: compact JSON of the command plus "\n"; the reply is one JSON
// object, complete where the bytes first parse as one value (white space may
// follow), at most 1 MiB.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"

namespace app_lib::core::blender::connection {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::connection";
inline constexpr std::string_view kBridgeProtocol = "1.0.0";
inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::size_t kMaxReplyBytes = 1048576;
inline constexpr std::size_t kReadChunk = 65536;

using types::BlenderCommand;
using types::BlenderConfig;
using types::BlenderResponse;

enum class DeliveryPhase : std::uint8_t { serialize = 0, connect = 1, handshake = 2, write = 3, read = 4 };
std::string_view as_tag(DeliveryPhase phase);
// "possibly_submitted" for write, "submitted" for read, none before write.
std::optional<std::string_view> delivery_label(DeliveryPhase phase);

enum class DeliveryIoKind {
  timed_out,
  connection_reset,
  connection_aborted,
  broken_pipe,
  unexpected_eof,
  frame_decode,
  other
};
std::string_view io_label(DeliveryIoKind kind);
DeliveryIoKind from_io(const boost::system::error_code& ec);

// How far one delivery got; only ever raised. Shared between the delivering
// task and its caller, who reads it when its own time limit cut the delivery off.
class DeliveryProgress {
 public:
  void raise(DeliveryPhase phase);
  DeliveryPhase phase() const { return static_cast<DeliveryPhase>(phase_.load(std::memory_order_acquire)); }

 private:
  std::atomic<std::uint8_t> phase_{0};
};
using SharedProgress = std::shared_ptr<DeliveryProgress>;
inline SharedProgress new_progress() { return std::make_shared<DeliveryProgress>(); }

struct DeliveryError {
  std::string message;
  std::optional<std::chrono::steady_clock::duration> elapsed;
  std::uint64_t read_timeout_s = 0;
  DeliveryPhase phase = DeliveryPhase::serialize;
  DeliveryIoKind io_kind = DeliveryIoKind::other;

  DeliveryError& with_timing(std::chrono::steady_clock::time_point started, std::uint64_t read_limit_secs);
  // delivery_phase, command_type, delivery (write and read only), io_error_kind,
  // and with an elapsed time elapsed_bucket and read_timeout_s (a number).
  std::map<std::string, nlohmann::json> telemetry_tags(std::string_view command_type) const;
  const std::string& to_string() const { return message; }
};

// An open bridge connection.
class BridgeStream {
 public:
  explicit BridgeStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // The same-user peer check's verdict on this connection, once it ran; a
  // command carrying plugin secrets is written only when it is true.
  std::optional<bool> peer_same_user;

 private:
  boost::asio::ip::tcp::socket socket_;
};
using Stream = std::unique_ptr<BridgeStream>;

// Why a bridge connection was refused before its first command: the port's
// listener belongs to another account of this machine (or its owner could not
// be read). Anyone may listen on the bridge port while Blender is not running.
inline constexpr std::string_view kForeignListener = "not this user's Blender";
// Whether the listener of the port `socket` is connected to runs as our user.
bool same_user_listener(boost::asio::ip::tcp::socket& socket);

// The coroutines take their arguments by value: a caller's temporary must not
// be able to end before the coroutine that reads it.
boost::asio::awaitable<std::expected<Stream, std::string>> connect(BlenderConfig config);
// Whether a listener of our user holds the bridge port, read from the
// kernel's table of listening sockets: nothing is connected, so a Blender
// there sees nothing. False too when the host does not resolve in time.
boost::asio::awaitable<bool> bridge_listener_is_ours(BlenderConfig config);
boost::asio::awaitable<std::expected<void, std::string>> do_handshake(BridgeStream& stream, BlenderConfig config);
boost::asio::awaitable<std::expected<BlenderResponse, std::string>> send_command(BridgeStream& stream,
                                                                                 BlenderConfig config,
                                                                                 BlenderCommand command);
// The connection stays usable after success; after a failure its state is
// unknown and callers close it.
boost::asio::awaitable<std::expected<BlenderResponse, DeliveryError>> deliver_command(BridgeStream& stream,
                                                                                      BlenderConfig config,
                                                                                      BlenderCommand command,
                                                                                      SharedProgress progress);

struct Delivered {
  BlenderResponse response;
  Stream stream;
};
// Connect, handshake, deliver; on failure the connection is closed.
boost::asio::awaitable<std::expected<Delivered, DeliveryError>> connect_handshake_deliver(BlenderConfig config,
                                                                                          BlenderCommand command,
                                                                                          SharedProgress progress);

// The same connection when nothing arrived on it unasked and the peer has not
// closed it; otherwise logs why, closes it and answers nothing.
Stream reusable_cached_stream(Stream stream, std::string_view log_label);

bool may_retry_delivery(std::string_view command_type, const DeliveryError& error);

struct BridgeProbeFailure {
  enum class Kind { unreachable, foreign_listener, protocol_mismatch, extension_stale, handshake_failed };
  Kind kind;
  std::string text;
};
boost::asio::awaitable<std::expected<void, BridgeProbeFailure>> probe_bridge(BlenderConfig config);

// Reports a failed hot reload of the extension, once per process.
void observe_reload_failure(const nlohmann::json* result);

std::string_view elapsed_bucket(std::uint64_t whole_seconds);

// Where a reply's top-level value ends, told from the bytes as they arrive
// (each byte looked at once), so that a reply is decoded when it is complete
// instead of again after every read.
class ReplyEnd {
 public:
  // Takes the bytes that followed the last call; true once the value has
  // ended, or when only decoding can tell (a top-level value that is no
  // object or array, a closing bracket too many).
  bool feed(std::string_view more);

 private:
  std::size_t depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool decide_ = false;
};

// Reads one reply from the bytes gathered so far, of at most
// platform::json::kSmallReplyValues values: the reply, or why not; no
// reason (nullopt) means the bytes end inside the value and more are needed.
[[nodiscard]] std::expected<BlenderResponse, std::optional<std::string>> decode_reply(std::string_view bytes);

}  // namespace app_lib::core::blender::connection
