// The QUIC client of the storage protocol. `connect` resolves the remote,
// races attempts over its addresses (250 ms apart, families alternating) and
// returns the first link whose TLS 1.3 handshake with the given application
// protocol completed. `QuicConnection` carries commands over up to eight
// bidirectional streams of that link, opened lazily as commands are sent:
// `send_command` picks the stream with the fewest commands in flight (a
// command without priority leaves streams 0 and 1 free once there are
// three), numbers the command on that stream, writes its frame whole and
// waits for the reply the stream's reader hands it. `reconnect` replaces a
// lost link inside the same object, with backoff, and lets the service
// authorize the new one.
//
//   LinkClock clock;
//   auto link = co_await connect(settings, certs, endpoint, "vorn-storage/0.4", clock);
//   auto conn = std::make_shared<QuicConnection>(*link, clock, endpoint, settings, kStorageMaxPayload);
//   co_await conn->create_initial_stream();
//   auto reply = co_await conn->send_command(false, CommandCode::Get, parts, true, server_id, generation);
//
// Lock order: `reconnect_lock_`, then `streams_`; the link's locks are leaves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/async/sync.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-transport/src/quic/client_error.h"
#include "vorn-transport/src/quic/command_header.h"
#include "vorn-transport/src/quic/link.h"

namespace vorn_transport::quic {

using vorn_storage::store_access::ProtocolError;

inline constexpr std::string_view kStorageAlpn = "vorn-storage/0.4";
inline constexpr uint16_t kStorageDefaultPort = 41337;
inline constexpr uint32_t kAnyGeneration = 0xFFFF'FFFF;
inline constexpr size_t kMaxStreams = 8;
inline constexpr size_t kReconnectMaxAttempts = 10;
inline constexpr size_t kSendBudgetKib = 64 * 1024;

struct EndpointConfig {
  std::string url;
  std::optional<std::string> server_name;
  uint16_t default_port = kStorageDefaultPort;
};

struct CertificateSettings {
  std::optional<std::string> ca_certificate;                           // a PEM file
  std::optional<std::pair<std::string, std::string>> client_identity;  // certificate and key PEM files
};

struct TransportSettings {
  std::optional<uint64_t> initial_window;  // not settable on this QUIC library
  uint64_t bandwidth = 134'217'728;        // bytes per second
  uint64_t rtt_ms = 100;
  bool cubic = false;
};

// The windows and limits a connection offers for these settings: BDP for the
// connection, 3/8 of it per stream, 8 bidirectional and no unidirectional
// streams, 30 s idle, 500 ms keep-alive, 5 s handshake.
PeerTransport transport_config(const TransportSettings& settings);

// Addresses in the order they are tried: the first address's family and the
// other alternate, each keeping the resolver's order.
std::vector<boost::asio::ip::address> order_addresses(const std::vector<boost::asio::ip::address>& resolved);

// The TLS settings of one attempt. A scheme that authenticates the server
// verifies the roots plus `ca_pem` and the name; the others skip that only
// when the attempt's address is loopback, and verify like the first
// elsewhere, so no token crosses an unverified connection off this machine.
PeerTls attempt_tls(bool authenticates_server, const boost::asio::ip::address& address, const std::string& tls_name,
                    const std::string& roots_pem, std::string_view alpn);

// Where a connection's readers note when they last read.
struct LinkClock {
  std::shared_ptr<std::atomic<uint64_t>> last_recv_ms = std::make_shared<std::atomic<uint64_t>>(0);
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
};

// The first link that completes its handshake; Disconnected when none does.
boost::asio::awaitable<std::expected<std::shared_ptr<QuicLink>, ProtocolError>> connect(
    TransportSettings settings, CertificateSettings certs, EndpointConfig endpoint, std::string alpn, LinkClock clock);

// Stream choice: the fewest commands in flight, ties to the lowest index;
// without priority streams 0 and 1 are skipped once there are three.
size_t select_stream(std::span<const uint64_t> in_flight, size_t streams, bool priority);

// A span of milliseconds as the lost-connection warning gives it: seconds
// rounded to two decimals (1500 is "1.50", 1507 is "1.51").
std::string seconds_text(uint64_t ms);

class QuicConnection;

// The authorization hooks of the service a connection carries.
class AuthAdapter {
 public:
  virtual ~AuthAdapter() = default;
  virtual boost::asio::awaitable<std::expected<void, ProtocolError>> initial_authorize(
      std::shared_ptr<QuicConnection> connection) = 0;
  virtual boost::asio::awaitable<std::expected<void, QuicClientError>> reconnect_authorize(
      std::shared_ptr<QuicConnection> connection) = 0;
  virtual CertificateSettings client_certs() = 0;
};

enum class ReconnectError : uint8_t { Disconnected, AuthorizationFailed };

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<QuicLink> link, LinkClock clock, EndpointConfig endpoint, TransportSettings settings,
                 uint32_t max_payload, bool session_headers = true);
  ~QuicConnection();

  boost::asio::awaitable<std::expected<void, QuicClientError>> create_initial_stream();
  boost::asio::awaitable<std::expected<size_t, QuicClientError>> add_stream();

  // The reply payload; `expected_generation` kAnyGeneration accepts any.
  // `parts[0]` is replaced by the header.
  boost::asio::awaitable<std::expected<vorn_base::types::Bytes, QuicClientError>> send_command(
      bool priority, CommandCode code, std::vector<vorn_base::types::Bytes> parts, bool v4, uint32_t session_id,
      uint32_t expected_generation);

  boost::asio::awaitable<std::expected<void, ReconnectError>> reconnect(std::shared_ptr<AuthAdapter> auth,
                                                                        uint32_t observed_epoch);
  // Closes with code 0 and "terminate" and drops every stream.
  boost::asio::awaitable<void> close();

  uint32_t generation() const { return generation_.load(); }
  uint32_t reconnect_epoch() const { return reconnect_epoch_.load(); }
  // Reconnects are allowed while the epoch is at most `limit`; none: no limit
  // (the storage client's choice).
  void set_reconnect_limit(std::optional<uint32_t> limit) { reconnect_limit_.store(limit ? *limit : kNoLimit); }
  void set_stream_count(uint32_t n) { stream_count_.store(n); }
  uint32_t stream_count() const { return stream_count_.load(); }
  size_t open_streams();
  const EndpointConfig& endpoint() const { return endpoint_; }
  uint32_t max_payload() const { return max_payload_; }
  // The link carrying the commands now (tests close it to break the connection).
  std::shared_ptr<QuicLink> current_link();

 private:
  struct StreamSet {
    std::vector<LinkStream> streams;
    std::shared_ptr<QuicLink> link;
  };
  uint64_t elapsed_ms() const;

  const LinkClock clock_;
  const EndpointConfig endpoint_;
  const TransportSettings settings_;
  const uint32_t max_payload_;
  const bool session_headers_;
  std::array<std::atomic<uint64_t>, kMaxStreams> in_flight_{};
  std::atomic<uint64_t> last_send_ms_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> reconnect_epoch_{1};
  static constexpr uint64_t kNoLimit = UINT64_MAX;
  std::atomic<uint64_t> reconnect_limit_{kNoLimit};
  std::atomic<uint32_t> commands_sent_{0};
  std::atomic<uint32_t> stream_count_{0};
  platform::async::Semaphore reconnect_lock_{1};
  // Frames are queued whole on their stream; this bounds the bytes queued or
  // awaiting their reply (in KiB), so many large commands wait here instead
  // of filling memory.
  platform::async::Semaphore send_budget_{kSendBudgetKib};
  platform::async::RwLock streams_lock_;
  StreamSet set_;  // guarded by streams_lock_
};

}  // namespace vorn_transport::quic
