/*
 * Runs an HTTP/1.1 and WebSocket server on loopback, with TLS when given an identity, and answers
 * from scripts chosen by the longest matching path prefix. An accept thread starts a blocking
 * thread per connection; that thread takes requests in turn, records each, then sends a scripted
 * reply or becomes a WebSocket session. Named gates hold back a head or a piece until a test
 * releases them, and one mutex and condition variable carry gates, counters and shutdown between
 * the threads and the wait methods. The destructor must shut sockets down, join the threads and
 * close the sockets in that order.
 */
#include "tests/fakes/fake_model_service.h"
#include "platform/text/ascii.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Shared by the service object and its threads. The port and TLS context are set before the accept
// thread starts and not changed afterwards, so they are read without a lock; the fields after mu
// are guarded by it.
struct FakeModelService::Impl {
  // Nothing runs this context: the code uses blocking calls only, and Asio needs it just to
  // construct the sockets.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::optional<asio::ssl::context> ssl;

  mutable std::mutex mu;
  // One signal for gates, counters, recorded traffic and stopping; each waiter tests its own
  // condition, so changes notify all.
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::vector<ModelReply>> scripts;
  std::map<std::string, std::vector<WsReply>> ws_scripts;
  std::vector<WsReceived> ws_got;
  // Names are added and not removed, so a gate released before a reply reaches it lets that reply
  // straight through.
  std::set<std::string> open_gates;
  std::vector<ReceivedRequest> received;
  std::size_t gone = 0;
  std::size_t pieces = 0;
  std::size_t minted = 0;
  // Keeps connections open after their threads finish; the destructor closes them.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> connections;

  // Takes the longest scripted prefix with replies left: with "/v1" and "/v1/messages" scripted,
  // "/v1/messages/x" uses the second. The last reply stays queued and repeats, so a script of A, B
  // answers A, B, B. A prefix with an empty list is passed over.
  std::optional<ModelReply> reply_for(const std::string& path) {
    std::lock_guard lock(mu);
    const std::string* best = nullptr;
    for (const auto& [prefix, replies] : scripts) {
      if (path.starts_with(prefix) && !replies.empty() && (!best || prefix.size() > best->size())) best = &prefix;
    }
    if (!best) {
      // Built-in answers where a test scripted nothing else.
      if (path == "/v1/auth/scoped-token") return mint_reply("minted-" + std::to_string(++minted));
      if (path == "/otlp/v1/traces") return ModelReply{.headers = {{"content-type", "application/json"}}, .body = "{}"};
      return std::nullopt;
    }
    auto& queue = scripts[*best];
    ModelReply r = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return r;
  }

  // Same choice as reply_for, but without built-in answers: nullopt sends the upgrade request on
  // to the ordinary HTTP scripts.
  std::optional<WsReply> ws_reply_for(const std::string& path) {
    std::lock_guard lock(mu);
    const std::string* best = nullptr;
    for (const auto& [prefix, replies] : ws_scripts) {
      if (path.starts_with(prefix) && !replies.empty() && (!best || prefix.size() > best->size())) best = &prefix;
    }
    if (!best) return std::nullopt;
    auto& queue = ws_scripts[*best];
    WsReply r = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return r;
  }

  void note_ws(WsReceived got) {
    std::lock_guard lock(mu);
    ws_got.push_back(std::move(got));
    cv.notify_all();
  }

  // Parks a connection thread with its socket still open, so the client sees silence, not an end
  // of stream.
  void wait_stopping() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }

  // Runs one WebSocket session on the connection's thread and returns when it is over. Stream is
  // the plain socket or the TLS stream around it.
  template <typename Stream>
  void serve_ws(Stream& stream, const bhttp::request<bhttp::string_body>& req, const WsReply& reply) {
    namespace websocket = boost::beast::websocket;
    if (reply.stall) return wait_stopping();
    boost::system::error_code ec;
    // Any other status refuses the upgrade with a plain HTTP response, written by hand because no
    // WebSocket session exists yet.
    if (reply.status != 101) {
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", reply.body.size()) + reply.body;
      asio::write(stream, asio::buffer(head), ec);
      return;
    }
    websocket::stream<Stream&> ws(stream);
    // Beast's default message limit is lower and would fail the read of a very large message.
    ws.read_message_max(512ull * 1024 * 1024);
    ws.set_option(websocket::stream_base::decorator([headers = reply.headers](websocket::response_type& res) {
      for (const auto& [k, v] : headers) res.insert(k, v);
    }));
    bool close_seen = false;
    // Beast calls this from inside its reading calls on this same thread, so close_seen needs no
    // lock. Close frames are only flagged here, as the read loop records them once with their code
    // and reason.
    ws.control_callback([this, &close_seen](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::close) close_seen = true;
      WsReceived got;
      got.opcode = kind == websocket::frame_type::ping   ? "ping"
                   : kind == websocket::frame_type::pong ? "pong"
                                                         : "close";
      got.payload = std::string(payload);
      if (kind != websocket::frame_type::close) note_ws(std::move(got));
    });
    ws.accept(req, ec);
    if (ec) return;
    auto send = [&](const WsOut& out) {
      switch (out.kind) {
        case WsOut::Kind::text:
          ws.text(true);
          ws.write(asio::buffer(out.payload), ec);
          break;
        case WsOut::Kind::binary:
          ws.binary(true);
          ws.write(asio::buffer(out.payload), ec);
          break;
        case WsOut::Kind::ping: ws.ping(websocket::ping_data(out.payload), ec); break;
        case WsOut::Kind::close:
          // Beast's close waits for the peer's close frame, and messages that arrive meanwhile are
          // dropped, not recorded.
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.reason), ec);
          break;
      }
      return !ec;
    };
    for (const auto& out : reply.opening) {
      if (!send(out)) return;
    }
    // With nobody reading, the client's messages pile up in the socket buffers until its own
    // writes stall.
    if (reply.not_reading) return wait_stopping();
    // Counts the client's messages: the first triggers answers[0], the second answers[1]. Messages
    // beyond the list are recorded without an answer, and the loop goes on until a read or a send
    // fails.
    for (std::size_t i = 0;; ++i) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) {
        // The peer's close frame (or the end of the connection).
        // A close frame counts even when the connection ended before Beast's answer went out.
        bool closing = ec == websocket::error::closed || close_seen || ws.reason().code != websocket::close_code::none;
        WsReceived got{.opcode = closing ? "close" : "end"};
        got.close_code = ws.reason().code;
        got.close_reason = std::string(ws.reason().reason.c_str());
        note_ws(std::move(got));
        return;
      }
      // Noted before the answers go out, so a client holding an answer can rely on its message
      // being in ws_received.
      note_ws(
          WsReceived{.opcode = ws.got_text() ? "text" : "binary", .payload = beast::buffers_to_string(buffer.data())});
      if (i < reply.answers.size()) {
        for (const auto& out : reply.answers[i]) {
          if (!send(out)) return;
        }
      }
    }
  }

  // False when the service is stopping or the client left meanwhile (the
  // socket is looked at between waits, so a close is noticed while held).
  bool wait_gate(const std::string& gate, tcp::socket& socket) {
    // Over TLS the client's close_notify comes before its end of stream, so
    // a peek sees bytes there: the reply waits for its gate or a failed write.
    std::unique_lock lock(mu);
    // A condition variable cannot report a closed socket, so the wait wakes every 5 ms to check
    // the connection.
    for (;;) {
      if (cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping || open_gates.contains(gate); })) {
        // Stopping wins even when the gate is open, and the caller then gives up the reply.
        return !stopping;
      }
      char probe = 0;
      // Zero means the client closed its side. A negative result means nothing has arrived, and
      // waiting goes on. MSG_PEEK leaves any early bytes of a next request in place for the
      // parser.
      if (::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        // Counted here directly, since note_gone would lock mu a second time on this thread.
        ++gone;
        cv.notify_all();
        return false;
      }
    }
  }

  void note_gone() {
    std::lock_guard lock(mu);
    ++gone;
    cv.notify_all();
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    if (!ssl) {
      serve_on(*socket, *socket);
      return;
    }
    // The TLS stream only refers to the socket, so the raw connection can still be peeked at and
    // shut down. A failed handshake ends the connection with nothing recorded.
    asio::ssl::stream<tcp::socket&> stream(*socket, *ssl);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve_on(stream, *socket);
  }

  // Serves requests on one connection until it ends. The stream carries the data, while raw is the
  // TCP socket beneath it, used for peeking and shutdown.
  template <typename Stream>
  void serve_on(Stream& stream, tcp::socket& raw) {
    auto* socket = &raw;
    // Lives across requests because a read may take in the start of the next one; the parser is
    // good for one message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast's default limits are smaller and would refuse large request bodies and heads.
      parser.body_limit(512ull * 1024 * 1024);
      parser.header_limit(256 * 1024);
      boost::system::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      // A client that leaves between requests ends the loop here and is not counted in gone, which
      // covers clients lost during a reply.
      if (ec) return;
      auto& req = parser.get();
      ReceivedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        platform::text::make_ascii_lower(name);
        // Repeated headers are kept joined, in order, so tests can see them all.
        auto [it, fresh] = rec.headers.try_emplace(name, std::string(f.value()));
        // Two headers "X: a" and "X: b" are stored under "x" as "a", a newline and "b".
        if (!fresh) it->second += "\n" + std::string(f.value());
      }
      rec.body = req.body();
      // Scripts are matched without the query, while the recorded target keeps it.
      std::string path = rec.target.substr(0, rec.target.find('?'));
      {
        std::lock_guard lock(mu);
        // Recorded before the reply is chosen or held, so wait_for_requests_to can return while
        // the reply still waits at a gate.
        received.push_back(rec);
        cv.notify_all();
      }
      if (boost::beast::websocket::is_upgrade(req)) {
        auto ws_reply = ws_reply_for(path);
        if (ws_reply) return serve_ws(stream, req, *ws_reply);
      }
      auto reply = reply_for(path);
      if (!reply) reply = ModelReply{.status = 404, .body = "not found"};
      if (reply->head_after_gate && !wait_gate(*reply->head_after_gate, *socket)) return;
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply->status,
                                     bhttp::obsolete_reason(static_cast<bhttp::status>(reply->status)));
      for (const auto& [k, v] : reply->headers) head += k + ": " + v + "\r\n";
      // Pieces take precedence: when there are any, the reply's body is not sent.
      bool chunked = !reply->pieces.empty();
      if (chunked) {
        head += "transfer-encoding: chunked\r\n\r\n";
      } else {
        head += fmt::format("content-length: {}\r\n\r\n", reply->body.size());
        head += reply->body;
      }
      asio::write(stream, asio::buffer(head), ec);
      if (ec) {
        note_gone();
        return;
      }
      if (!chunked) continue;
      for (const auto& piece : reply->pieces) {
        if (piece.after_gate && !wait_gate(*piece.after_gate, *socket)) return;
        // Chunk framing puts the size in hex first: 26 bytes start with "1a". A piece must not be
        // empty, because size 0 marks the end of the whole body.
        std::string framed = fmt::format("{:x}\r\n", piece.bytes.size()) + piece.bytes + "\r\n";
        asio::write(stream, asio::buffer(framed), ec);
        if (!ec) {
          // A client that left shows up on the next write at the latest:
          // a zero-byte peek tells it at once.
          char probe = 0;
          ssize_t n = ::recv(socket->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0) ec = asio::error::eof;
        }
        if (ec) {
          note_gone();
          return;
        }
        // Counts pieces handed to the socket, which the client may not have read yet. The lock
        // ends with this pass of the loop, before wait_gate needs it for the next piece.
        std::lock_guard lock(mu);
        ++pieces;
        cv.notify_all();
      }
      if (reply->cut_after_pieces) {
        // Shut down only, under the lock the destructor shuts sockets down
        // with; it closes every socket once the connection threads are gone.
        std::lock_guard lock(mu);
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      // The zero-size chunk completes the body. A cut reply returns before this, which is how the
      // client can tell it was truncated.
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) {
        note_gone();
        return;
      }
    }
  }
};

// Binds to port 0 so the system picks a free port, and reads the result back for base_url. The TLS
// context must be ready before the accept thread starts, since connection threads use its presence
// to choose TLS.
FakeModelService::FakeModelService(std::optional<TlsIdentity> tls) : impl_(std::make_shared<Impl>()) {
  auto& im = *impl_;
  if (tls) {
    im.ssl.emplace(asio::ssl::context::tls_server);
    im.ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    im.ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  im.accept_thread = std::thread([impl = impl_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl->mu);
      // Checked under the lock and before the error, as the destructor wakes accept by making it
      // fail. A client accepted just as stopping was set is dropped, because the destructor has
      // already gone through the socket list.
      if (impl->stopping) return;
      if (ec) continue;
      impl->sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

FakeModelService::~FakeModelService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
    boost::system::error_code ec;
    // Shut down only: that wakes a connection thread blocked in a read, while
    // closing under it could hand its descriptor number to another socket.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  boost::system::error_code ec;
  // Wakes the blocked accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // After this join no connection can be added, so the lists are final and the acceptor has no
  // other user when it is closed.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connections);
  }
  // Joined without the lock, because threads on their way out still take it to record what
  // happened.
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  // The descriptors are closed only now that no thread can be using them.
  for (auto& s : impl_->sockets) s->close(ec);
}

std::string FakeModelService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ssl ? "https" : "http", impl_->port);
}

// Replaces what was left of the prefix's earlier script. An empty list turns the prefix off, so a
// shorter prefix or a built-in answer applies.
void FakeModelService::script(const std::string& prefix, std::vector<ModelReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[prefix] = std::move(replies);
}

void FakeModelService::release(const std::string& gate) {
  std::lock_guard lock(impl_->mu);
  impl_->open_gates.insert(gate);
  impl_->cv.notify_all();
}

// Clears only the HTTP requests, so wait_for_requests_to counts from zero again; WebSocket records
// and the other counters stay.
void FakeModelService::forget_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

std::vector<ReceivedRequest> FakeModelService::requests_to(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->received) {
    // A plain text prefix of the full target: "/v1/a" also matches "/v1/ab" and "/v1/a?x=1".
    if (r.target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

bool FakeModelService::wait_for_requests_to(const std::string& prefix, std::size_t n,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Tests the condition before sleeping, so requests that came in earlier count. The result is
  // false if the timeout passes with fewer than n.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->received.begin(), impl_->received.end(),
                             [&](const ReceivedRequest& r) { return r.target.starts_with(prefix); })) >= n;
  });
}

void FakeModelService::script_ws(const std::string& prefix, std::vector<WsReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_scripts[prefix] = std::move(replies);
}

std::vector<WsReceived> FakeModelService::ws_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_got;
}

bool FakeModelService::wait_for_ws_received(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ws_got.size() >= n; });
}

std::size_t FakeModelService::clients_gone() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gone;
}

bool FakeModelService::wait_for_client_gone(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->gone >= n; });
}

std::size_t FakeModelService::pieces_written() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pieces;
}

bool FakeModelService::wait_for_pieces_written(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pieces >= n; });
}

// dump() without an indent writes one line and escapes newlines inside strings, so the JSON fits a
// single data line. The blank line ends the event.
std::string FakeModelService::sse_frame(const std::string& event, const nlohmann::json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

ModelReply FakeModelService::sse(const std::vector<std::pair<std::string, nlohmann::json>>& events) {
  ModelReply r;
  r.headers = {{"content-type", "text/event-stream"}};
  // One ungated piece per event, so each goes out as its own chunk; a test can set after_gate on a
  // piece afterwards. With no events the reply has no pieces and is sent as an empty body with a
  // length.
  for (const auto& [event, data] : events) r.pieces.push_back({sse_frame(event, data), std::nullopt});
  return r;
}

ModelReply FakeModelService::stop_body(unsigned status, const std::string& code) {
  ModelReply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = nlohmann::json{{"error_code", code}, {"message", "stopped"}, {"retryable", false}}.dump();
  return r;
}

// Also called by reply_for while it holds mu, so this must not take that lock.
ModelReply FakeModelService::mint_reply(const std::string& access_token) {
  ModelReply r;
  r.headers = {{"content-type", "application/json"}};
  r.body =
      nlohmann::json{
          {"access_token", access_token}, {"token_type", "Bearer"}, {"expires_in", 900}, {"scope", "agent:messages"}}
          .dump();
  return r;
}

}  // namespace fakes
