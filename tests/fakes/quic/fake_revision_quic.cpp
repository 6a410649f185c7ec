/*
 * Runs a storage server over QUIC on one io thread: datagrams arrive in `receive`, `on_packet`
 * finds or accepts the connection they address, and the stream hook cuts the bytes into command
 * frames. A frame is recorded, paired with the next script queued for its code, and then closed
 * on, left silent or answered by `answer` from the in-memory stores. Connections, routes and
 * sockets belong to the io thread, so `restart` and the destructor post their work there and wait
 * for it. What test threads also read or set (scripts, records, stores, observer) is under `mu_`,
 * which is not recursive.
 */
#include "tests/fakes/quic/fake_revision_quic.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "tests/fakes/test_ca.h"
#include "vorn-transport/src/quic/command_header.h"

namespace quorrel_fakes {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using vorn_base::types::Bytes;
using vorn_transport::quic::CommandHeader;
using vorn_transport::quic::kSessionHeaderLen;

// `size_or_status` is one header field with two readings: the payload's length when `error` is
// false, the status code when it is true. `ok` and `status` below keep the two apart and echo the
// command's code, id and session.
std::string frame(uint8_t cmd, uint32_t id, uint32_t session, bool error, uint32_t size_or_status,
                  const std::string& payload) {
  CommandHeader h{.cmd = cmd,
                  .error = error,
                  .size_or_status = size_or_status,
                  .command_id = id,
                  .session_id = session,
                  .v4 = true};
  auto bytes = h.to_bytes_v4();
  std::string out(bytes.begin(), bytes.end());
  out += payload;
  return out;
}

std::string ok(const QuicRecordedCommand& c, const std::string& payload) {
  return frame(c.cmd, c.command_id, c.session_id, false, static_cast<uint32_t>(payload.size()), payload);
}
std::string status(const QuicRecordedCommand& c, uint32_t code) {
  return frame(c.cmd, c.command_id, c.session_id, true, code, "");
}

// Flow-control limits are in bytes: 64 MiB for a connection and 16 MiB for a stream, so four
// streams with full windows use up the connection's. Clients may open 8 bidirectional streams at a
// time and no unidirectional ones.
vorn_transport::quic::PeerTransport server_transport() {
  vorn_transport::quic::PeerTransport t;
  t.max_data = 64ull << 20;
  t.max_stream_data = 16ull << 20;
  t.max_streams_bidi = 8;
  t.max_streams_uni = 0;
  t.idle_timeout_ms = 30'000;
  t.handshake_timeout_ms = 5'000;
  return t;
}

}  // namespace

// State of one accepted connection, touched on the io thread. `conns_` and `routes_` share
// ownership of it, and it goes away once both have dropped it.
struct FakeRevisionQuic::Conn {
  std::shared_ptr<vorn_transport::quic::QuicPeer> peer;
  uint64_t number = 0;
  std::map<int64_t, std::string> inbox;      // per stream, bytes not yet framed
  std::map<uint32_t, std::string> sessions;  // server session id -> partition bytes
  std::vector<std::string> ids;              // the connection IDs routed to it
};

FakeRevisionQuic::FakeRevisionQuic(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
  auto ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel QUIC test CA"}});
  auto identity = fakes::issue_identity(ca);
  ca_pem_ = ca.cert_pem;
  tls_.alpn = "vorn-storage/0.4";
  tls_.cert_pem = identity.cert_pem;
  tls_.key_pem = identity.key_pem;
  // Opens the sockets before the io thread exists, so nothing needs posting, and a failed bind
  // throws out of the constructor with no thread to join.
  start();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

// The teardown runs on the io thread because that thread owns the connections. Waiting for it
// keeps `done`, captured by reference, alive until it is set, and the loop is stopped only
// afterwards.
FakeRevisionQuic::~FakeRevisionQuic() {
  std::promise<void> done;
  asio::post(io_, [&] {
    stop();
    done.set_value();
  });
  done.get_future().wait();
  work_.reset();
  io_.stop();
  thread_.join();
}

std::string FakeRevisionQuic::url(const std::string& scheme) const {
  return fmt::format("{}://{}:{}", scheme, host_, port_);
}

void FakeRevisionQuic::start() {
  sockets_.clear();
  auto v4 = std::make_unique<Socket>(io_);
  v4->socket.open(udp::v4());
  // Children of the test (probes) must not keep the port open across a restart.
  ::fcntl(v4->socket.native_handle(), F_SETFD, FD_CLOEXEC);
  v4->socket.non_blocking(true);
  v4->socket.bind(udp::endpoint(asio::ip::make_address(host_), port_));
  // With port 0 the system picks one here. Storing it lets the IPv6 socket bind the same number,
  // and lets `restart` come back on the port that clients already know.
  port_ = v4->socket.local_endpoint().port();
  v4->local = v4->socket.local_endpoint();
  sockets_.push_back(std::move(v4));
  auto v6 = std::make_unique<Socket>(io_);
  // IPv6 is optional: the first step that fails leaves `ec` set, the later steps are skipped, and
  // the server goes on with IPv4 alone.
  boost::system::error_code ec;
  v6->socket.open(udp::v6(), ec);
  if (!ec) ::fcntl(v6->socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) v6->socket.non_blocking(true, ec);
  if (!ec) v6->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6->socket.bind(udp::endpoint(asio::ip::make_address("::1"), port_), ec);
  if (!ec) {
    v6->local = v6->socket.local_endpoint();
    sockets_.push_back(std::move(v6));
    has_ipv6_ = true;
  }
  for (size_t i = 0; i < sockets_.size(); ++i) receive(i);
}

void FakeRevisionQuic::stop() {
  for (auto& [number, conn] : conns_) conn->peer->close(0, "restart");
  conns_.clear();
  routes_.clear();
  for (auto& s : sockets_) {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  }
  {
    std::lock_guard lock(mu_);
    // Keeps session ids from being reused across a restart. If ids 100 to 102 were handed out
    // before it, the next one is 1103, so a client still sending 101 gets status 2 and not
    // somebody's new session.
    next_session_ += 1000;
  }
}

// Blocks until the io thread has closed and reopened everything. Calling it on that thread, for
// example from a value observer, would wait forever.
void FakeRevisionQuic::restart() {
  std::promise<void> done;
  asio::post(io_, [&] {
    stop();
    start();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRevisionQuic::receive(size_t index) {
  Socket* s = sockets_[index].get();
  s->socket.async_receive_from(asio::buffer(s->buffer), s->from,
                               [this, index, s](boost::system::error_code ec, size_t n) {
                                 if (ec) return;
                                 // A receive can complete just before `restart` replaces the
                                 // sockets. The pointer is only compared here, and a packet of the
                                 // old socket is dropped.
                                 if (index >= sockets_.size() || sockets_[index].get() != s) return;
                                 on_packet(index, std::span<const uint8_t>(s->buffer.data(), n), s->from);
                                 // Drains up to 64 more datagrams without going back to the loop.
                                 // The socket is non-blocking, so an empty queue ends the loop
                                 // with an error; the cap gives posted work such as a scripted
                                 // close its turn.
                                 for (int more = 0; more < 64; ++more) {
                                   boost::system::error_code again;
                                   size_t m = s->socket.receive_from(asio::buffer(s->buffer), s->from, 0, again);
                                   if (again) break;
                                   on_packet(index, std::span<const uint8_t>(s->buffer.data(), m), s->from);
                                 }
                                 receive(index);
                               });
}

void FakeRevisionQuic::on_packet(size_t index, std::span<const uint8_t> packet, const udp::endpoint& from) {
  auto addressed = vorn_transport::quic::QuicPeer::destination_id(packet);
  if (!addressed) return;
  std::shared_ptr<Conn> conn;
  // A route to a closed connection counts as no route, so the packet may open a new one.
  if (auto found = routes_.find(*addressed); found != routes_.end() && !found->second->peer->closed())
    conn = found->second;
  if (!conn) {
    // Must come before the new connection registers its IDs, as it erases the routes of closed
    // ones by ID.
    forget_closed();
    conn = std::make_shared<Conn>();
    // The hook goes to the peer that `Conn` owns, so a strong pointer in it could keep both alive
    // in a cycle.
    std::weak_ptr<Conn> weak = conn;
    int fd = sockets_[index]->socket.native_handle();
    vorn_transport::quic::SendDatagram send = [fd](std::span<const uint8_t> bytes, const udp::endpoint& to) {
      (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    };
    vorn_transport::quic::PeerHooks hooks;
    hooks.on_stream_data = [this, weak](int64_t stream, uint64_t, Bytes data, bool) {
      auto c = weak.lock();
      if (!c) return;
      std::string& inbox = c->inbox[stream];
      inbox.append(reinterpret_cast<const char*>(data.data()), data.size());
      // Stream data need not arrive in whole frames. If one and a half frames come in, the first
      // is handled and erased, and the half stays in the inbox until the rest arrives.
      for (;;) {
        if (inbox.size() < kSessionHeaderLen) return;
        auto header = CommandHeader::from_bytes_v4(std::span<const uint8_t, kSessionHeaderLen>(
            reinterpret_cast<const uint8_t*>(inbox.data()), kSessionHeaderLen));
        size_t total = kSessionHeaderLen + header.payload_len();
        if (inbox.size() < total) return;
        QuicRecordedCommand command{header.cmd,        header.command_id,
                                    header.session_id, stream,
                                    c->number,         inbox.substr(kSessionHeaderLen, header.payload_len())};
        inbox.erase(0, total);
        std::optional<QuicScript> script;
        {
          std::lock_guard lock(mu_);
          // Recorded before the script is looked at, so commands that get silence or a close are
          // counted too.
          commands_.push_back(command);
          auto it = scripts_.find(command.cmd);
          if (it != scripts_.end() && !it->second.empty()) {
            script = it->second.front();
            it->second.pop_front();
          }
        }
        if (script && script->close_code) {
          // Closing from inside the hook would re-enter the peer: post it.
          auto peer = c->peer;
          uint64_t code = *script->close_code;
          bool transport = script->close_transport;
          asio::post(io_, [peer, code, transport] {
            if (transport) {
              peer->close_transport(code, "scripted close");
            } else {
              peer->close(code, "scripted close");
            }
          });
          return;
        }
        auto reply = answer(*c, command, script);
        if (reply)
          c->peer->send_from_hook(
              stream, Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(reply->data()), reply->size())));
      }
    };
    auto peer = vorn_transport::quic::QuicPeer::accept(io_.get_executor(), std::move(send), sockets_[index]->local,
                                                       from, packet, tls_, server_transport(), std::move(hooks));
    if (!peer) return;
    conn->peer = *peer;
    // Numbered before the packet is fed to the peer below, because the stream hook copies the
    // number into each record. Failed accepts use up no number.
    conn->number = connections_.fetch_add(1) + 1;
    conns_[conn->number] = conn;
  }
  bool had_hello = conn->peer->handshake_done();
  conn->peer->on_packet(packet, from);
  // The reply may have issued the connection its own IDs, which the client
  // addresses from then on.
  for (std::string& id : conn->peer->addressed_ids()) {
    if (std::find(conn->ids.begin(), conn->ids.end(), id) != conn->ids.end()) continue;
    routes_[id] = conn;
    conn->ids.push_back(std::move(id));
  }
  // True only for the packet that completes the handshake, so each connection adds one hello.
  if (!had_hello && conn->peer->handshake_done()) {
    // The peer's own lock is taken before ours in its hooks: never the other way.
    auto hello = conn->peer->hello();
    std::lock_guard lock(mu_);
    hellos_.push_back(std::move(hello));
  }
}

void FakeRevisionQuic::forget_closed() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->second->peer->closed()) {
      ++it;
      continue;
    }
    for (const std::string& id : it->second->ids) routes_.erase(id);
    it = conns_.erase(it);
  }
}

// In a script, silence wins over raw bytes, then status, then payload; one with none of these
// falls through to the normal answer. A scripted reply returns before the stores are touched, so a
// store command scripted with a status stores nothing.
std::optional<std::string> FakeRevisionQuic::answer(Conn& conn, const QuicRecordedCommand& c,
                                                    std::optional<QuicScript>& script) {
  if (script) {
    if (script->silent) return std::nullopt;
    if (script->raw_reply) return *script->raw_reply;
    if (script->status) return status(c, *script->status);
    if (script->payload) return ok(c, *script->payload);
  }
  const std::string& p = c.payload;
  std::lock_guard lock(mu_);
  // Sessions are looked up in this connection alone, so an id opened on another one gets status 2.
  // Codes 14 and 0 are answered before this check.
  auto session_ok = [&] { return conn.sessions.count(c.session_id) != 0; };
  switch (c.cmd) {
    case 14: return ok(c, "");
    case 0: {
      // A single byte 1 ends the session named in the header. Opening one takes a 0 byte, 16
      // partition bytes and at least 3 more.
      if (p.size() == 1 && p[0] == 1) {
        conn.sessions.erase(c.session_id);
        return ok(c, "");
      }
      if (p.size() < 20 || p[0] != 0) return status(c, 3);
      uint32_t id = next_session_++;
      conn.sessions[id] = p.substr(1, 16);
      std::string reply(4, '\0');
      // The new id goes out little-endian: 100 becomes the bytes 64 00 00 00 in hex.
      for (int i = 0; i < 4; ++i) reply[i] = static_cast<char>(id >> (8 * i));
      return ok(c, reply);
    }
    default: break;
  }
  if (!session_ok()) return status(c, 2);
  switch (c.cmd) {
    case 1:
    case 11: {
      // An address is 48 bytes, a 32-byte hash and a 16-byte context. Code 1 returns the 16-byte
      // header and the payload, code 11 the header alone.
      if (p.size() != 48) return status(c, 3);
      auto it = fragments_.find(p);
      if (it == fragments_.end()) return status(c, 4);
      return ok(c, c.cmd == 1 ? it->second.first + it->second.second : it->second.first);
    }
    case 2: {
      if (p.size() < 64) return status(c, 3);
      fragments_[p.substr(0, 48)] = {p.substr(48, 16), p.substr(64)};
      return ok(c, "");
    }
    case 7: {
      if (p.size() != 80) return status(c, 3);
      std::string source = p.substr(16, 48);
      auto it = fragments_.find(source);
      if (it == fragments_.end()) return status(c, 4);
      // Copies a fragment to another context under the same hash: source H+A with trailing bytes B
      // is stored at H+B, and H+A stays.
      fragments_[source.substr(0, 32) + p.substr(64, 16)] = it->second;
      return ok(c, "");
    }
    case 3: {
      if (p.size() % 48 != 0) return status(c, 3);
      std::string reply;
      // One byte for each address, in request order: 0 when held, 2 when not. Two addresses (96
      // bytes) give two bytes, and an empty request an empty reply.
      for (size_t at = 0; at < p.size(); at += 48) reply.push_back(fragments_.count(p.substr(at, 48)) ? 0 : 2);
      return ok(c, reply);
    }
    case 6: {
      if (p.size() != 49) return status(c, 3);
      // The explicit length matters: built from the literal alone, the string would end at the
      // first zero byte and be empty.
      return ok(c, std::string("\0\0", 2));
    }
    case 8: {
      if (p.size() != 33) return status(c, 3);
      auto it = values_.find(p);
      if (it == values_.end()) return status(c, 4);
      return ok(c, it->second);
    }
    case 9: {
      if (p.size() != 65) return status(c, 3);
      // The request is hash, value, type byte; the key joins the hash and the type, the same 33
      // bytes that code 8 looks up.
      values_[p.substr(0, 32) + p.substr(64, 1)] = p.substr(32, 32);
      value_written(p.substr(0, 32) + p.substr(64, 1), p.substr(32, 32));
      return ok(c, "");
    }
    case 10: {
      if (p.size() != 97) return status(c, 3);
      std::string key = p.substr(0, 32) + p.substr(96, 1);
      // A missing record reads as 32 zero bytes, so expecting zeros creates it. With A held, a
      // swap from A to B stores B and replies A; sent again, it replies B and changes nothing. The
      // client learns the outcome from the value before.
      std::string before = values_.count(key) ? values_[key] : std::string(32, '\0');
      if (before == p.substr(32, 32) && before != p.substr(64, 32)) {
        values_[key] = p.substr(64, 32);
        value_written(key, p.substr(64, 32));
      }
      return ok(c, before);
    }
    case 12: {
      if (p.size() != 52) return status(c, 3);
      // Two lookups, key to address and address to fragment; a miss in either gives status 4. The
      // reply starts with the fragment's 32-byte hash, without its context.
      auto r = resolved_.find(p.substr(0, 32));
      if (r == resolved_.end()) return status(c, 4);
      auto it = fragments_.find(r->second);
      if (it == fragments_.end()) return status(c, 4);
      return ok(c, r->second.substr(0, 32) + it->second.first + it->second.second);
    }
    case 13: {
      if (p.size() < 96) return status(c, 3);
      std::string address = p.substr(32, 48);
      // The request is a 32-byte key, a 48-byte address, a 16-byte header and the payload. Both
      // maps are written under one lock, so code 12 cannot find the key without its fragment.
      fragments_[address] = {p.substr(80, 16), p.substr(96)};
      resolved_[p.substr(0, 32)] = address;
      return ok(c, "");
    }
    default: return status(c, 3);
  }
}

// Scripts queue up by command code, and each is used once, in the order given.
void FakeRevisionQuic::script(uint8_t cmd, QuicScript script) {
  std::lock_guard lock(mu_);
  scripts_[cmd].push_back(std::move(script));
}

std::vector<QuicRecordedCommand> FakeRevisionQuic::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

size_t FakeRevisionQuic::count(uint8_t cmd) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(commands_.begin(), commands_.end(), [cmd](const QuicRecordedCommand& c) { return c.cmd == cmd; }));
}

std::vector<vorn_transport::quic::PeerHello> FakeRevisionQuic::hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

void FakeRevisionQuic::on_value_written(ValueObserver observer) {
  std::lock_guard lock(mu_);
  value_observer_ = std::move(observer);
}

// The 32-byte value is taken as a hash and completed with 16 zero bytes to a fragment address. As
// `mu_` is held, an observer that calls `commands()` or `count()` would deadlock.
void FakeRevisionQuic::value_written(const std::string& key, const std::string& value) {
  if (!value_observer_) return;
  std::optional<std::string> payload;
  if (auto it = fragments_.find(value + std::string(16, '\0')); it != fragments_.end()) payload = it->second.second;
  value_observer_(key, value, payload);
}

size_t FakeRevisionQuic::fragment_count() const {
  std::lock_guard lock(mu_);
  return fragments_.size();
}

}  // namespace quorrel_fakes
