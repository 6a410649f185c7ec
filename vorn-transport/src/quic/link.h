// One client QUIC connection on a UDP socket of its own: `QuicLink` owns the
// socket and its receive loop, the ngtcp2 peer (peer.h), and one reply
// router per stream it opened (response_reader.h). When the connection ends
// every stream's waiting commands fail: CrytpoError after the peer closed
// with a TLS alert (0x100-0x1FF), else Terminated.
//
//   auto link = co_await QuicLink::connect(address, options);  // after the handshake
//   auto stream = link->open_stream();                         // its PendingCommands
//   link->send(stream->id, parts);
//   link->close(0, "terminate");
//
// Lock order: the peer's mutex (held while its hooks run), then mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/async/sync.h"
#include "vorn-transport/src/quic/client_error.h"
#include "vorn-transport/src/quic/peer.h"
#include "vorn-transport/src/quic/response_reader.h"

namespace vorn_transport::quic {

inline constexpr std::string_view kClientTarget = "vorn_transport::quic::client";

struct LinkOptions {
  PeerTls tls;
  PeerTransport transport;
  size_t header_len = kSessionHeaderLen;
  uint32_t max_payload = kStorageMaxPayload;
  // Set to the milliseconds since `epoch` at every piece read.
  std::shared_ptr<std::atomic<uint64_t>> last_recv_ms;
  std::chrono::steady_clock::time_point epoch;
  std::chrono::milliseconds handshake_limit{5'000};
  size_t receive_buffer = 524'288;
};

struct LinkStream {
  int64_t id = -1;
  std::shared_ptr<PendingCommands> pending;
};

class QuicLink : public std::enable_shared_from_this<QuicLink> {
 public:
  // The link once its handshake completed; else the failure's text.
  static boost::asio::awaitable<std::expected<std::shared_ptr<QuicLink>, std::string>> connect(
      boost::asio::ip::udp::endpoint remote, LinkOptions options);
  ~QuicLink();

  std::expected<LinkStream, QuicClientError> open_stream();
  bool send(int64_t stream, const std::vector<vorn_base::types::Bytes>& parts);
  void reset_stream(int64_t stream);
  // Closes with an application code and reason; waiting commands get Terminated.
  void close(uint64_t code, const std::string& reason);
  bool closed() const;
  // How the connection ended; none while it is open.
  std::optional<CloseInfo> close_info() const;
  uint64_t id() const { return id_; }
  PeerStats stats() const;
  boost::asio::ip::udp::endpoint remote() const { return remote_; }

 private:
  struct Socket;
  QuicLink(boost::asio::ip::udp::endpoint remote, LinkOptions options);

  void on_stream_data(int64_t stream, uint64_t offset, vorn_base::types::Bytes data, bool fin);
  void on_closed(const CloseInfo& info);
  static void receive(std::shared_ptr<Socket> socket, std::weak_ptr<QuicLink> link);

  const uint64_t id_;
  const boost::asio::ip::udp::endpoint remote_;
  const LinkOptions options_;
  std::shared_ptr<Socket> socket_;  // set once in connect
  std::shared_ptr<QuicPeer> peer_;  // set once in connect

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<ReplyRouter>> routers_;  // guarded by mu_
  std::optional<CloseInfo> close_info_;                      // guarded by mu_
  platform::async::Notify settled_;                          // handshake done or connection ended
  std::atomic<bool> handshake_done_{false};
};

}  // namespace vorn_transport::quic
