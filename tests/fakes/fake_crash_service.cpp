/*
 * Runs an HTTP/1.1 server on one background thread that records what clients send and answers from
 * a replaceable callback. The constructor binds a port and spawns the accept loop; each connection
 * becomes a coroutine that reads a request, passes it to respond for recording and a reply, writes
 * that reply and loops for the next request. Test threads share the recorded lists and the
 * responder with that thread under one mutex, and a condition variable wakes waiters after each
 * recorded request. Envelope parsing and certificate creation are free functions that need no
 * running service.
 */
#include "tests/fakes/fake_crash_service.h"
#include "platform/text/ascii.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace fakes {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A payload that is not valid JSON comes back as a discarded value instead of throwing, which
// differs from the null given when there is no event item.
nlohmann::json Envelope::event() const {
  for (const auto& item : items) {
    if (item.header.value("type", "") == "event") {
      return nlohmann::json::parse(item.payload, nullptr, false);
    }
  }
  return nullptr;
}

std::vector<EnvelopeItem> Envelope::attachments() const {
  std::vector<EnvelopeItem> out;
  for (const auto& item : items) {
    if (item.header.value("type", "") == "attachment") out.push_back(item);
  }
  return out;
}

// Malformed means an empty body, a header line that is not a JSON object, an item header without
// "type", or a length running past the end. One bad item rejects the whole envelope, including
// items already read.
std::optional<Envelope> parse_envelope(std::string_view body) {
  Envelope env;
  std::size_t pos = 0;
  // Hands out the text up to the next line feed and moves pos past it. A last line without a line
  // feed runs to the end of the body, and a trailing line feed yields no extra empty line.
  auto next_line = [&](std::string_view& line) {
    if (pos >= body.size()) return false;
    std::size_t nl = body.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl;
    line = body.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return std::nullopt;
  env.header = nlohmann::json::parse(line, nullptr, false);
  if (!env.header.is_object()) return std::nullopt;
  while (next_line(line)) {
    if (line.empty()) continue;
    EnvelopeItem item;
    item.header = nlohmann::json::parse(line, nullptr, false);
    if (!item.header.is_object() || !item.header.contains("type")) return std::nullopt;
    // With a length the payload is cut by byte count, so it may hold line feeds itself. For
    // "ab\ncd" and length 5, all five bytes are taken and pos then skips the one separator after
    // them. Without a length the payload is just the next line, or empty at the end of the body.
    if (item.header.contains("length")) {
      auto len = item.header["length"].get<std::size_t>();
      if (pos + len > body.size()) return std::nullopt;
      item.payload = std::string(body.substr(pos, len));
      pos += len;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      std::string_view payload;
      if (!next_line(payload)) payload = {};
      item.payload = std::string(payload);
    }
    env.items.push_back(std::move(item));
  }
  return env;
}

TlsIdentity make_self_signed_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, so a small clock difference does not reject the
  // certificate, and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // The name belongs to the certificate and is edited in place, so it is not freed here. Using it
  // as issuer too is what makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The alternative names let a client that connects by IP address or by localhost match the host.
  // The CA flag lets the same certificate be used as the trusted root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string s(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return s;
  };
  TlsIdentity id;
  id.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  id.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// Held by shared pointer, with a copy in the serving thread. The mutex guards requests, envelopes
// and responder; ssl is set before the thread starts and only read afterwards.
struct FakeCrashService::State {
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedRequest> requests;
  std::vector<Envelope> envelopes;
  std::function<Reply(const ReceivedRequest&)> responder;

  // The responder is copied out and called without the lock, so it may itself call requests() or
  // set_responder(). It runs on the serving thread, so a responder that blocks holds up every
  // connection. The request is recorded before the reply is written, so a client that has its
  // answer is already in the list.
  Reply respond(ReceivedRequest req) {
    std::function<Reply(const ReceivedRequest&)> r;
    {
      std::lock_guard lock(mu);
      r = responder;
    }
    Reply reply = r ? r(req) : Reply{200, {{"Content-Type", "application/json"}}, R"({"id":"ok"})"};
    std::lock_guard lock(mu);
    if (req.target.find("/envelope/") != std::string::npos) {
      // A body that fails to parse adds no envelope, yet its request is still recorded and counted
      // below.
      if (auto env = parse_envelope(req.body)) {
        env->target = req.target;
        env->auth = req.headers.count("x-sentry-auth") ? req.headers["x-sentry-auth"] : "";
        envelopes.push_back(std::move(*env));
      }
    }
    requests.push_back(std::move(req));
    cv.notify_all();
    return reply;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // The buffer outlives each request because a read may already take in bytes of the next one on
    // the same connection.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the parser's limit to 64 MiB; a larger body makes the read fail and ends the
      // connection with nothing recorded.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto msg = parser.release();
      ReceivedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        std::string name(f.name_string());
        platform::text::make_ascii_lower(name);
        // When a header name repeats, the last value wins.
        req.headers[name] = std::string(f.value());
      }
      req.body = std::move(msg.body());
      Reply reply = respond(std::move(req));
      asio::steady_timer timer(io);
      if (reply.delay_before_headers.count() > 0) {
        timer.expires_after(reply.delay_before_headers);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::size_t length = reply.body.size();
      // Pieces replace the body: two pieces of 3 and 4 bytes announce 7, unless announced_length
      // overrides the sum.
      if (!reply.pieces.empty()) {
        length = 0;
        for (const auto& p : reply.pieces) length += p.bytes.size();
      }
      if (reply.announced_length) length = *reply.announced_length;
      std::string head = reply.chunked ? fmt::format("HTTP/1.1 {} X\r\nTransfer-Encoding: chunked\r\n", reply.status)
                                       : fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", reply.status, length);
      for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      if (reply.pieces.empty()) {
        auto [bec, bn] =
            co_await asio::async_write(stream, asio::buffer(reply.body), asio::as_tuple(asio::use_awaitable));
        if (bec) co_return;
      }
      // A chunk is its size in hexadecimal, then the bytes: a piece of 10 bytes starts with "a".
      // Unchunked pieces go out as they are.
      auto framed = [&reply](const std::string& bytes) {
        return reply.chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : bytes;
      };
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        const auto& p = reply.pieces[i];
        if (p.pause_before.count() > 0) {
          timer.expires_after(p.pause_before);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // A gate is looked at every few milliseconds, so the one serving
        // thread goes on with the other connections.
        while (p.gate.valid() && p.gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // A named local keeps the framed bytes alive across the suspended write, since
        // asio::buffer only points at them.
        const std::string bytes = framed(p.bytes);
        auto [pec, pn] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
        // Stepping back cancels the loop's increment, so the last piece is sent again, pause
        // included. With a single piece, i wraps below zero and the increment brings it back to 0.
        // Only a failed write ends this loop.
        if (reply.endless && i + 1 == reply.pieces.size()) --i;
      }
      if (reply.chunked) {
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                    asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      if (reply.close_after_body) co_return;
    }
  }

  // The socket or TLS stream lives in this coroutine's frame, so returning closes the connection.
  // A failed handshake ends it before any request is read.
  asio::awaitable<void> session(tcp::socket sock) {
    if (ssl) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
    } else {
      co_await serve(sock);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Sessions are detached, so a slow reply on one connection does not delay accepting others.
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }
};

FakeCrashService::FakeCrashService(std::optional<TlsIdentity> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->ssl.emplace(asio::ssl::context::tls_server);
    state_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The loop only starts when the thread runs io, but the socket is already listening, so a client
  // connecting right after construction waits in the backlog.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

FakeCrashService::~FakeCrashService() {
  // Stopping makes run() return without finishing open replies, so endless bodies and closed gates
  // do not block the join.
  state_->io.stop();
  thread_.join();
}

std::string FakeCrashService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->ssl ? "https" : "http", port_);
}

std::string FakeCrashService::dsn(std::string_view public_key, std::string_view project) const {
  return fmt::format("{}://{}@127.0.0.1:{}/{}", state_->ssl ? "https" : "http", public_key, port_, project);
}

void FakeCrashService::set_responder(std::function<Reply(const ReceivedRequest&)> responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

std::vector<ReceivedRequest> FakeCrashService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Envelope> FakeCrashService::envelopes() const {
  std::lock_guard lock(state_->mu);
  return state_->envelopes;
}

// Counts all envelopes since the service started, so a second wait needs the running total: 2, not
// 1, for the second envelope.
bool FakeCrashService::wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->envelopes.size() >= n; });
}

bool FakeCrashService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace fakes
