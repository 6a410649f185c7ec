/*
 * Runs one client QUIC connection over its own UDP socket and sorts incoming stream bytes to the
 * reply router of their stream. connect() builds the socket, the peer and its hooks, starts the
 * receive loop and then waits for the handshake or an early end. From there a packet goes from
 * receive() to the peer, which calls back into on_stream_data() or on_closed(). mu_ guards the
 * routers and the close info together, and it is released before a router is called.
 */
#include "vorn-transport/src/quic/link.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"

namespace vorn_transport::quic {

namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using vorn_base::log::Level;
using vorn_base::types::Bytes;

// fetch_add gives each link in the process a number of its own, starting at 1.
std::atomic<uint64_t> next_link_id{1};
// The address as the connect lines show it: "[v6]:port" or "v4:port".
std::string address_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// The socket state lives apart from the link because a pending receive writes into buffer and
// from. The handler owns a shared_ptr to it, so both outlast the link if need be. The strand keeps
// receive handlers and the posted close from running at once.
struct QuicLink::Socket {
  explicit Socket(asio::any_io_executor executor) : strand(asio::make_strand(executor)), socket(strand) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::array<uint8_t, 65'536> buffer{};
  udp::endpoint from;
  int fd = -1;
};

QuicLink::QuicLink(udp::endpoint remote, LinkOptions options)
    : id_(next_link_id.fetch_add(1)), remote_(remote), options_(std::move(options)) {}

// Both pointers are null when connect() failed early. The on_closed hook can no longer lock its
// weak pointer at this point, so the socket is closed here, on the strand where the receive loop
// uses it.
QuicLink::~QuicLink() {
  if (peer_) peer_->close(0, "dropped");
  if (socket_) {
    auto socket = socket_;
    asio::post(socket->strand, [socket] {
      boost::system::error_code ignored;
      socket->socket.close(ignored);
    });
  }
}

// Holds the link weakly, so a running loop does not keep an unused connection alive.
void QuicLink::receive(std::shared_ptr<Socket> socket, std::weak_ptr<QuicLink> link) {
  // The handler below moves socket away in the same call that uses the buffer, and arguments have
  // no fixed order of evaluation, so the others go through this raw pointer.
  auto* raw = socket.get();
  raw->socket.async_receive_from(
      asio::buffer(raw->buffer), raw->from,
      asio::bind_executor(raw->strand, [socket = std::move(socket), link](boost::system::error_code ec, size_t n) {
        // Closing the socket completes the pending receive with an error, which ends the loop
        // here.
        if (ec) return;
        auto self = link.lock();
        if (!self) return;
        self->peer_->on_packet(std::span<const uint8_t>(socket->buffer.data(), n), socket->from);
        // Take what else is queued now: one wake-up per burst, not per packet.
        for (int more = 0; more < 64; ++more) {
          // The socket is non-blocking, so an empty queue gives an error and leaves the loop. The
          // cap of 64 lets other work on the strand, such as a posted close, have its turn under
          // steady traffic.
          boost::system::error_code again;
          size_t m = socket->socket.receive_from(asio::buffer(socket->buffer), socket->from, 0, again);
          if (again) break;
          self->peer_->on_packet(std::span<const uint8_t>(socket->buffer.data(), m), socket->from);
        }
        receive(socket, link);
      }));
}

asio::awaitable<std::expected<std::shared_ptr<QuicLink>, std::string>> QuicLink::connect(udp::endpoint remote,
                                                                                         LinkOptions options) {
  // Read before options is moved into the link.
  auto limit = options.handshake_limit;
  std::shared_ptr<QuicLink> link(new QuicLink(remote, std::move(options)));
  auto executor = vorn_base::runtime::net_runtime().executor();
  auto socket = std::make_shared<Socket>(executor);
  boost::system::error_code ec;
  // Port 0 lets the kernel choose, and the address family must match the remote's.
  udp::endpoint local(remote.protocol() == udp::v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                                     : udp::endpoint(asio::ip::address_v6::any(), 0));
  // Each setup step runs only if the ones before it succeeded, so ec still holds the first failure
  // when it is checked.
  socket->socket.open(remote.protocol(), ec);
  // Processes the application starts must not inherit the connection.
  if (!ec) ::fcntl(socket->socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) socket->socket.non_blocking(true, ec);
  if (!ec) socket->socket.bind(local, ec);
  if (ec) {
    VORN_LOG(Level::Detail, kClientTarget, "QUIC failed binding socket to {} for {}: {}",
             fmt::format("{}:{}", local.address().to_string(), local.port()),
             fmt::format("{}:{}", remote.address().to_string(), remote.port()), ec.message());
    co_return std::unexpected(fmt::format("binding socket: {}", ec.message()));
  }
  asio::socket_base::receive_buffer_size size;
  boost::system::error_code read_ec;
  socket->socket.get_option(size, read_ec);
  // The buffer is only ever raised, and failing to raise it does not stop the connection. The size
  // is read back because the kernel may grant a different amount than was asked for.
  if (read_ec || size.value() < static_cast<int>(link->options_.receive_buffer)) {
    boost::system::error_code set_ec;
    socket->socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(link->options_.receive_buffer)),
                              set_ec);
    socket->socket.get_option(size, read_ec);
    VORN_LOG(Level::Detail, kClientTarget, "QUIC socket receive buffer {} after asking for {} bytes: {}",
             read_ec ? fmt::format("Err({})", read_ec.message()) : fmt::format("Ok({})", size.value()),
             link->options_.receive_buffer, set_ec ? fmt::format("Err({})", set_ec.message()) : std::string("Ok(())"));
  }
  // Asked for after bind, when the port the kernel chose is known.
  udp::endpoint bound = socket->socket.local_endpoint(ec);
  socket->fd = socket->socket.native_handle();
  int fd = socket->fd;
  SendDatagram send = [fd](std::span<const uint8_t> packet, const udp::endpoint& to) {
    // A packet the kernel will not take now is lost like any other; QUIC
    // sends it again.
    (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
  };
  // The link holds the peer and the peer is given these hooks. A shared_ptr in them would close a
  // cycle and the link would never be destroyed.
  std::weak_ptr<QuicLink> weak = link;
  PeerHooks hooks;
  hooks.on_stream_data = [weak](int64_t stream, uint64_t offset, Bytes data, bool fin) {
    if (auto self = weak.lock()) self->on_stream_data(stream, offset, std::move(data), fin);
  };
  hooks.on_stream_closed = [weak](int64_t stream, uint64_t) {
    // A stream the peer reset can carry no more replies.
    if (auto self = weak.lock()) self->on_stream_data(stream, 0, Bytes(), /*fin=*/true);
  };
  hooks.on_handshake = [weak] {
    if (auto self = weak.lock()) {
      // The flag is set before the wake-up, so that connect() finds it true when it resumes.
      self->handshake_done_.store(true);
      self->settled_.notify_waiters();
    }
  };
  hooks.on_closed = [weak](const CloseInfo& info) {
    if (auto self = weak.lock()) self->on_closed(info);
  };
  auto peer = QuicPeer::client(executor, std::move(send), bound, remote, link->options_.tls, link->options_.transport,
                               std::move(hooks));
  if (!peer) {
    VORN_LOG(Level::Detail, kClientTarget, "Failed QUIC connect to {}: {}", address_text(remote), peer.error());
    co_return std::unexpected(peer.error());
  }
  // Both must be in place before the receive loop starts, since its handler uses peer_ without a
  // check.
  link->socket_ = socket;
  link->peer_ = *peer;
  // Taken before start(), so a notification sent while the peer is starting finds it already
  // there.
  auto settled = link->settled_.notified();
  asio::post(socket->strand, [socket, weak] { receive(socket, weak); });
  link->peer_->start();
  if (!link->handshake_done_.load() && !link->closed()) {
    auto waited = co_await platform::async::with_timeout(limit, settled.wait());
    if (!waited) {
      VORN_LOG(Level::Detail, kClientTarget, "QUIC handshake timeout to {}", address_text(remote));
      link->close(0, "handshake timeout");
      co_return std::unexpected("handshake timeout");
    }
  }
  // The wait ends for a handshake and for a close alike, so the cause is looked up here. A
  // connection that shook hands but has closed since counts as failed.
  auto info = link->close_info();
  if (info || !link->handshake_done_.load()) {
    std::string error = info ? info->text() : std::string("connection ended");
    VORN_LOG(Level::Detail, kClientTarget, "Failed QUIC connecting to {}: {}", address_text(remote), error);
    co_return std::unexpected(std::move(error));
  }
  co_return link;
}

// Opens the stream in the peer first, without holding mu_, as the lock order demands, and then
// registers a router. Each stream has its own PendingCommands, so command ids start again at 1 on
// each.
std::expected<LinkStream, QuicClientError> QuicLink::open_stream() {
  auto opened = peer_->open_stream();
  if (!opened) return std::unexpected(QuicClientError::Kind::StreamOpen);
  auto router =
      std::make_shared<ReplyRouter>(std::make_shared<PendingCommands>(), options_.header_len, options_.max_payload);
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // The connection may have ended since the stream was opened. on_closed() sets close_info_ and
    // empties the map under this same lock, so a router added after that would never be ended and
    // its commands would wait forever.
    if (close_info_) {
      ended = true;
    } else {
      routers_[*opened] = router;
    }
  }
  if (ended) {
    router->end(std::nullopt);
    return std::unexpected(QuicClientError::Kind::StreamOpen);
  }
  return LinkStream{*opened, router->pending()};
}

bool QuicLink::send(int64_t stream, const std::vector<Bytes>& parts) { return peer_->send_parts(stream, parts); }

void QuicLink::reset_stream(int64_t stream) { peer_->reset_stream(stream, 0); }

void QuicLink::close(uint64_t code, const std::string& reason) {
  if (peer_) peer_->close(code, reason);
}

// Turns true when on_closed() has recorded the end, not at the call to close().
bool QuicLink::closed() const {
  std::lock_guard lock(mu_);
  return close_info_.has_value();
}

std::optional<CloseInfo> QuicLink::close_info() const {
  std::lock_guard lock(mu_);
  return close_info_;
}

PeerStats QuicLink::stats() const { return peer_ ? peer_->stats() : PeerStats{}; }

// Feeds one piece to its stream's router, and ends that router at fin or when the piece is
// refused. A refusal ends this stream alone; the connection and its other streams go on.
void QuicLink::on_stream_data(int64_t stream, uint64_t offset, Bytes data, bool fin) {
  std::shared_ptr<ReplyRouter> router;
  {
    std::lock_guard lock(mu_);
    auto it = routers_.find(stream);
    // A stream that has already ended has no router, so a close reported after its fin is ignored.
    if (it == routers_.end()) return;
    router = it->second;
  }
  if (options_.last_recv_ms) {
    auto elapsed = std::chrono::steady_clock::now() - options_.epoch;
    options_.last_recv_ms->store(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  std::optional<QuicClientError> ended;
  bool finished = fin;
  // A bare fin or a reset comes without bytes and goes straight to the end of the reader.
  if (!data.empty()) {
    auto routed = router->on_piece(offset, std::move(data));
    if (!routed) {
      ended = routed.error();
      finished = true;
    }
  }
  if (!finished) return;
  {
    std::lock_guard lock(mu_);
    // Removed before end(), so later data for the stream finds no router.
    routers_.erase(stream);
  }
  router->end(ended);
}

void QuicLink::on_closed(const CloseInfo& info) {
  std::map<int64_t, std::shared_ptr<ReplyRouter>> routers;
  {
    // Recording the end and taking the routers is one step under the lock: open_stream() either
    // gets its router into this batch or sees close_info_. The routers are then ended with mu_
    // free.
    std::lock_guard lock(mu_);
    close_info_ = info;
    routers.swap(routers_);
  }
  std::optional<QuicClientError> outcome;
  // A local close leaves the outcome empty, as a finished stream does. When the peer's transport
  // closes with 0x128 the outcome is the crypto error, with 0x0A it is Read, which the waiting
  // commands see as Terminated.
  if (info.cause != CloseInfo::Cause::Local) {
    bool crypto = info.cause == CloseInfo::Cause::PeerTransport && info.code >= 0x100 && info.code <= 0x1FF;
    outcome =
        crypto ? QuicClientError(QuicClientError::Kind::CrytpoError) : QuicClientError(QuicClientError::Kind::Read);
  }
  // Each stream's reader tells its own end, as a failed read would.
  for (auto& [id, router] : routers) {
    if (outcome) VORN_LOG(Level::Detail, kReaderTarget, "Error reading chunk: {}", info.text());
    router->end(outcome);
  }
  // Wakes a connect() still waiting for its handshake; close_info_ is already set, so it can
  // report the reason.
  settled_.notify_waiters();
  if (socket_) {
    auto socket = socket_;
    asio::post(socket->strand, [socket] {
      boost::system::error_code ignored;
      socket->socket.close(ignored);
    });
  }
}

}  // namespace vorn_transport::quic
