// One QUIC connection driven by ngtcp2 and GnuTLS, client or server, on an
// Asio executor: our own packet loop. The owner feeds it the datagrams its
// socket receives (`on_packet`); the peer answers through the owner's send
// function, keeps its own expiry timer (retransmission, keep-alive, idle and
// handshake time-outs), keeps stream data until the other side acknowledged
// it, and extends flow-control credit as soon as received bytes are handed
// to the `on_stream_data` hook (the hook consumes them at once).
//
//   auto peer = QuicPeer::client(executor, send, local, remote, tls, settings, hooks);
//   socket.async_receive_from(...) -> peer->on_packet(bytes, from);
//   auto stream = peer->open_stream();
//   peer->send(*stream, frame_bytes);      // queued whole: frames never interleave
//   peer->close(0, "terminate");
//
// Every method takes the peer's mutex; hooks run with it held and must not
// call back into the peer, except `send_from_hook` (the fake server answers
// from inside its data hook). Hook calls that wake other tasks must post.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vorn-base/src/types.h"

struct ngtcp2_conn;

namespace vorn_transport::quic {

// The transport tuning of one connection, as ngtcp2 takes it.
struct PeerTransport {
  uint64_t max_data = 0;         // connection receive window and its ceiling
  uint64_t max_stream_data = 0;  // per-stream receive window and its ceiling
  uint64_t max_streams_bidi = 0;
  uint64_t max_streams_uni = 0;
  uint64_t idle_timeout_ms = 30'000;
  uint64_t keep_alive_ms = 0;  // 0: none
  uint64_t handshake_timeout_ms = 5'000;
  bool cubic = false;  // else BBR
};

struct PeerTls {
  std::string alpn;         // the one protocol offered or accepted
  std::string server_name;  // client: SNI (DNS names only) and the name checked
  bool verify_server = true;
  std::string ca_pem;             // client: extra trust anchors
  bool system_roots = true;       // client: trust the system's roots too
  std::string cert_pem, key_pem;  // server identity, or the client's (both or neither)
};

// How a connection ended.
struct CloseInfo {
  enum class Cause : uint8_t { Local, PeerTransport, PeerApplication, Idle, HandshakeTimeout, Failed };
  Cause cause = Cause::Failed;
  uint64_t code = 0;
  std::string reason;
  std::string text() const;
};

// What the server learned of a client during the handshake.
struct PeerHello {
  std::string alpn;
  std::string sni;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t max_idle_timeout_ms = 0;
  uint64_t max_datagram_frame_size = 0;
};

struct PeerStats {
  uint64_t smoothed_rtt_us = 0;
  uint64_t cwnd = 0;
  uint64_t bytes_in_flight = 0;
  std::string text() const;
};

struct PeerHooks {
  std::function<void(int64_t stream, uint64_t offset, vorn_base::types::Bytes data, bool fin)> on_stream_data;
  std::function<void(int64_t stream, uint64_t app_error)> on_stream_closed;
  std::function<void()> on_handshake;
  std::function<void(const CloseInfo&)> on_closed;  // once
};

using SendDatagram = std::function<void(std::span<const uint8_t>, const boost::asio::ip::udp::endpoint&)>;

class QuicPeer : public std::enable_shared_from_this<QuicPeer> {
 public:
  // The length of the connection IDs this side chooses for itself, which a
  // short header's destination ID is read with.
  static constexpr size_t kSourceIdLength = 17;

  static std::expected<std::shared_ptr<QuicPeer>, std::string> client(
      boost::asio::any_io_executor executor, SendDatagram send, boost::asio::ip::udp::endpoint local,
      boost::asio::ip::udp::endpoint remote, const PeerTls& tls, const PeerTransport& transport, PeerHooks hooks);
  // A server connection for the client whose first packet this is; an error
  // when the packet opens no connection.
  static std::expected<std::shared_ptr<QuicPeer>, std::string> accept(
      boost::asio::any_io_executor executor, SendDatagram send, boost::asio::ip::udp::endpoint local,
      boost::asio::ip::udp::endpoint remote, std::span<const uint8_t> first_packet, const PeerTls& tls,
      const PeerTransport& transport, PeerHooks hooks);
  ~QuicPeer();
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;

  void on_packet(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& from);
  // Starts the handshake (client) and the expiry timer.
  void start();

  std::expected<int64_t, std::string> open_stream();
  // Queues the bytes whole behind what the stream already has; false when
  // the stream or the connection is gone.
  bool send(int64_t stream, vorn_base::types::Bytes data);
  // The parts queued back to back, as one frame.
  bool send_parts(int64_t stream, const std::vector<vorn_base::types::Bytes>& parts);
  bool send_from_hook(int64_t stream, vorn_base::types::Bytes data);
  void reset_stream(int64_t stream, uint64_t app_error);
  // Sends a close with the application `code` and `reason`; the closed hook
  // runs with cause Local.
  void close(uint64_t code, const std::string& reason);
  // A close with a transport error code (the fake's scripted closes).
  void close_transport(uint64_t code, const std::string& reason);

  bool closed() const;
  bool handshake_done() const;
  // Server side: what the client offered.
  PeerHello hello() const;
  PeerStats stats() const;
  uint64_t id() const { return id_; }
  // The connection ID a packet is addressed to; none when it is no packet
  // of a version this side speaks. A server routes packets by it, not by
  // the sender's address: an ended client's port is soon another client's.
  static std::optional<std::string> destination_id(std::span<const uint8_t> packet);
  // The connection IDs packets to this side may carry: those it issued and,
  // on a server, the one the client's first packets were addressed to.
  std::vector<std::string> addressed_ids() const;
  // Bytes queued on streams and not yet acknowledged.
  uint64_t unacknowledged() const;

 private:
  struct SendStream {
    std::deque<vorn_base::types::Bytes> pending;  // not yet handed to ngtcp2
    std::deque<vorn_base::types::Bytes> unacked;  // handed over, kept until acknowledged
    bool blocked = false;
  };
  struct Tls;
  struct Callbacks;

  QuicPeer(boost::asio::any_io_executor executor, SendDatagram send, boost::asio::ip::udp::endpoint local,
           boost::asio::ip::udp::endpoint remote, PeerHooks hooks);
  std::expected<void, std::string> init_tls(const PeerTls& tls, bool server);

  // All below run with mu_ held.
  void flush_locked();
  void arm_timer_locked();
  void on_timer(const boost::system::error_code& ec);
  void fail_locked(int liberr);
  void end_locked(CloseInfo info);
  void write_close_locked(bool application, uint64_t code, const std::string& reason);
  bool queue_locked(int64_t stream, vorn_base::types::Bytes data);

  const uint64_t id_;
  const boost::asio::any_io_executor executor_;
  const SendDatagram send_;
  const boost::asio::ip::udp::endpoint local_, remote_;
  PeerHooks hooks_;

  mutable std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;            // guarded by mu_
  std::unique_ptr<Tls> tls_;               // guarded by mu_
  boost::asio::steady_timer timer_;        // guarded by mu_
  bool timer_pending_ = false;             // guarded by mu_
  uint64_t armed_ns_ = 0;                  // guarded by mu_; the pending wait's expiry
  std::map<int64_t, SendStream> streams_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  bool handshake_done_ = false;            // guarded by mu_
  bool server_ = false;
  size_t next_stream_pick_ = 0;  // guarded by mu_
};

uint64_t peer_now_ns();

}  // namespace vorn_transport::quic
