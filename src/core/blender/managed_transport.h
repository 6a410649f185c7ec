#pragma once
// The client side of the extension's managed-operation channel: a command is
// first reserved under a client key and a digest (the extension hands back a
// ticket), then submitted under that ticket, and its state and result are
// asked for by ticket. Each call runs over its own fresh TCP connection to the
// bridge address; the first frame is always the health frame, whose reply
// names the extension's service instance, so a reply from another Blender
// process is never acted on.
//
//   ManagedTransport t{.config = state.config, .timeout = 2s, .progress = new_progress()};
//   auto done = co_await request(t, Status{ticket});
//   if (!done) return done.error().failure;   // phase tells whether it was sent
//
// Frames are compact JSON objects (members in ascending key order) plus "\n";
// replies are single lines of at most 4 MiB. Nothing here keeps state between
// calls, retries or logs: callers decide what a failure means.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/connection.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::managed_transport {

inline constexpr std::size_t kMaxRequestLine = 8392704;
inline constexpr std::size_t kMaxReplyLine = 4194304;
inline constexpr std::size_t kMaxCommandJson = 4194304;
inline constexpr std::size_t kMaxKeyChars = 200;
inline constexpr std::uint64_t kMaxWaitMs = 1000;
inline constexpr std::size_t kMaxTicketText = 200;
inline constexpr std::size_t kMaxResponseEstimate = 1048576;
inline constexpr std::string_view kManagedCapability = "managed_ops_v1";
inline constexpr std::string_view kPluginCapability = "managed_plugin_ops_v1";

// A UUID kept in its canonical lower-case hyphenated text.
struct Uuid {
  std::string text;
  bool operator==(const Uuid&) const = default;
  // Hyphenated, 32-digit, braced or "urn:uuid:" forms in either case.
  static std::optional<Uuid> parse(std::string_view text);
};

struct ManagedTicket {
  Uuid instance;
  std::uint64_t sequence = 0;  // never 0

  std::string to_string() const;
  // Exactly the text to_string writes, nothing else.
  static std::optional<ManagedTicket> parse(std::string_view text);
  bool operator==(const ManagedTicket&) const = default;
};

struct Reserve {
  std::string key;
  std::string command_type;
  std::string digest;
};
struct Submit {
  ManagedTicket ticket;
  std::string command_json;
  std::string digest;
};
struct Status {
  ManagedTicket ticket;
};
struct Result {
  ManagedTicket ticket;
};
struct Wait {
  ManagedTicket ticket;
  std::uint64_t timeout_ms = 0;
};
struct PluginReserve {
  std::string key;
  std::string digest;
};
struct PluginSubmit {
  ManagedTicket ticket;
  std::string command_json;
  std::string digest;
};
using ControlRequest = std::variant<Reserve, Submit, Status, Result, Wait, PluginReserve, PluginSubmit>;

std::string_view op(const ControlRequest& request);
bool valid(const ControlRequest& request);
// The ticket of a ticketed request; none for the two reserves.
std::optional<ManagedTicket> ticket_of(const ControlRequest& request);
bool valid_key(std::string_view key);
bool valid_digest(std::string_view digest);
bool managed_command_type(std::string_view type);

// A plugin call prepared by the plugin route for managed submission.
struct PreparedPlugin {
  std::string plugin_id;
  std::string public_digest;  // the caller's digest of its public invocation text
  std::string command_json;   // a whole bridge command of type "plugin_call"
  std::string digest;         // lower-case hex SHA-256 of command_json
  bool conceal_errors = false;

  PluginReserve reserve(std::string key) const { return PluginReserve{std::move(key), digest}; }
  // Whether a caller's invocation is the one this operation was prepared for:
  // the same public bytes, so the same tool and arguments.
  bool matches(std::string_view id, std::string_view caller_digest) const {
    return plugin_id == id && public_digest == caller_digest;
  }
};

enum class ControlFailure {
  InvalidRequest,
  Connect,
  Io,
  Timeout,
  InvalidResponse,
  ResponseTooLarge,
  OwnerChanged,
  TicketNotIssued,
  // Not a transport failure of its own: the peer check refused the connection
  // before a frame carrying plugin secrets was written.
  PeerUntrusted,
};
std::string_view failure_name(ControlFailure failure);

struct ControlError {
  connection::DeliveryError delivery;
  ControlFailure failure;

  // message "managed_control_<Name>", phase capped at read, io kind other.
  static ControlError make(ControlFailure failure, const connection::DeliveryProgress& progress);
};

struct ManagedTransport {
  types::BlenderConfig config;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(2);
  connection::SharedProgress progress = connection::new_progress();
  std::optional<Uuid> expected_instance;
  // Runs the same-user peer check before a plugin submit is written.
  bool check_peer_for_plugin = true;
};

struct ManagedHealth {
  std::optional<std::uint32_t> process_id;
  nlohmann::json reply;  // the health reply without result.exports
  std::optional<nlohmann::json> exports;
  Uuid instance;
  std::uint64_t issued = 0;
  std::uint64_t scene_epoch = 0;
  std::uint64_t active_count = 0;
  bool loopback_peer = false;
  bool plugin_ops = false;
};

struct ManagedExchange {
  ManagedHealth health;
  nlohmann::json reply;
};

boost::asio::awaitable<std::expected<ManagedExchange, ControlError>> request(ManagedTransport transport,
                                                                             ControlRequest control);
boost::asio::awaitable<std::expected<ManagedHealth, ControlError>> health(ManagedTransport transport);
boost::asio::awaitable<std::expected<bool, ControlError>> confirms_legacy(ManagedTransport transport);

// Reply checks, exposed for the tables and the fuzz harness.
// The health reply's facts, or the failure that it misses a rule.
std::expected<ManagedHealth, ControlFailure> read_health_reply(nlohmann::json reply);
// Checks an operation reply against the request that was sent.
std::expected<void, ControlFailure> check_operation_reply(const ControlRequest& control, const ManagedHealth& health,
                                                          const nlohmann::json& reply);
// The compact size of `value` with every non-ASCII character escaped.
std::size_t escaped_size_estimate(const nlohmann::json& value);

// Builds the frame a request is sent as.
nlohmann::json operation_frame(const ControlRequest& control, std::uint64_t scene_epoch);

// Reads lines from a buffer that may already hold bytes of the next line.
class LineReader {
 public:
  enum class Step { line, more, too_large };
  // Moves the buffered bytes up to the first newline into the current line.
  Step take(std::string& line);
  std::string& buffer() { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace app_lib::core::blender::managed_transport
