// The QUIC front of the fake revision server: the storage protocol over
// ngtcp2 and GnuTLS on 127.0.0.1 (and ::1 when the machine has it), one free
// port for both, with a certificate from a test CA made when it starts. It
// serves the commands of the storage protocol over in-memory stores
// (fragments, resolved keys, mutable values, sessions per connection) and
// records what clients offered (transport parameters, application
// protocol, server name) and every command frame. Scripts answer the next
// commands of a code with a status, raw reply bytes, silence, or a close of
// the connection; `restart` drops every connection and its sessions and
// listens again on the same port, as a restarted server would.
//
//   FakeRevisionQuic server;
//   auto url = server.url("vorn");                  // "vorn://127.0.0.1:<port>"
//   server.script(CommandCode::Get, {.status = 4});  // the next get is answered "not found"
//   ... server.commands()[0].payload ...
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorn-transport/src/quic/peer.h"

namespace quorrel_fakes {

struct QuicRecordedCommand {
  uint8_t cmd = 0;
  uint32_t command_id = 0;
  uint32_t session_id = 0;
  int64_t stream = 0;
  uint64_t connection = 0;  // the fake's number of the connection, from 1
  std::string payload;
};

// What the next command of one code gets instead of its normal answer.
struct QuicScript {
  std::optional<uint32_t> status;        // an error reply with this status
  std::optional<std::string> raw_reply;  // these bytes instead of the reply frame
  std::optional<std::string> payload;    // a normal reply frame with this payload
  bool silent = false;                   // no reply at all
  std::optional<uint64_t> close_code;    // close the connection with this code
  bool close_transport = false;          // the close carries a transport error code
};

class FakeRevisionQuic {
 public:
  // `host`: the IPv4 address to listen on besides ::1 (loopback by default).
  // `port` 0: a free one. Throws when the address cannot be bound.
  explicit FakeRevisionQuic(std::string host = "127.0.0.1", uint16_t port = 0);
  ~FakeRevisionQuic();
  FakeRevisionQuic(const FakeRevisionQuic&) = delete;
  FakeRevisionQuic& operator=(const FakeRevisionQuic&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port>"
  std::string url(const std::string& scheme) const;
  bool has_ipv6() const { return has_ipv6_; }
  // The test CA's certificate, for SSL_CERT_FILE.
  const std::string& ca_pem() const { return ca_pem_; }

  void script(uint8_t cmd, QuicScript script);
  std::vector<QuicRecordedCommand> commands() const;
  size_t count(uint8_t cmd) const;
  std::vector<vorn_transport::quic::PeerHello> hellos() const;
  // Connections accepted so far.
  uint64_t connections() const { return connections_.load(); }
  // Closes every connection with an application close (code 0, "restart"),
  // forgets every session, and listens again on the same port.
  void restart();
  // Fragments held.
  size_t fragment_count() const;
  // Called whenever a key/value record takes a new value (a store, or a
  // compare-and-swap that swapped), with the key (hash and type byte), the
  // value and the payload held at the value's address in the zero context,
  // if any; called on the server's thread with its lock held.
  using ValueObserver =
      std::function<void(const std::string& key, const std::string& value, const std::optional<std::string>& payload)>;
  void on_value_written(ValueObserver observer);

 private:
  struct Conn;
  void start();
  void stop();
  void receive(size_t socket_index);
  // Routes a packet by the connection ID it is addressed to; one addressed
  // to none known opens a connection when it is a client's first.
  void on_packet(size_t socket_index, std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& from);
  void forget_closed();
  // The reply frame (or scripted bytes) for one command; none for silence.
  std::optional<std::string> answer(Conn& conn, const QuicRecordedCommand& command, std::optional<QuicScript>& script);
  // Tells the observer of a new value; with mu_ held.
  void value_written(const std::string& key, const std::string& value);

  std::string ca_pem_;
  vorn_transport::quic::PeerTls tls_;
  std::string host_;
  uint16_t port_ = 0;
  bool has_ipv6_ = false;

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  struct Socket {
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint local;
    boost::asio::ip::udp::endpoint from;
    std::array<uint8_t, 65'536> buffer{};
    explicit Socket(boost::asio::io_context& io) : socket(io) {}
  };
  std::vector<std::unique_ptr<Socket>> sockets_;  // touched on the io thread only, after start
  // Io thread only: the connections by their number, and by each connection
  // ID their packets may carry.
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::shared_ptr<Conn>> routes_;
  std::atomic<uint64_t> connections_{0};

  mutable std::mutex mu_;
  std::map<uint8_t, std::deque<QuicScript>> scripts_;    // guarded by mu_
  std::vector<QuicRecordedCommand> commands_;            // guarded by mu_
  std::vector<vorn_transport::quic::PeerHello> hellos_;  // guarded by mu_
  std::map<std::string, std::pair<std::string, std::string>>
      fragments_;                                // guarded by mu_; address -> (header, payload)
  std::map<std::string, std::string> resolved_;  // guarded by mu_; key hash -> address
  std::map<std::string, std::string> values_;    // guarded by mu_; key hash + type -> value
  uint32_t next_session_ = 100;                  // guarded by mu_
  ValueObserver value_observer_;                 // guarded by mu_
};

}  // namespace quorrel_fakes
