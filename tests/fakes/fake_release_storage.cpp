/*
 * Serves update manifests, one archive and fixed files on a loopback port, over plain HTTP or TLS.
 * An exact match among the files is tried first, then a target ending in ".json" is a manifest,
 * and everything else is the archive. Each branch only prepares a head, a body and perhaps a stall
 * or a cut; the shared tail of the serve loop sends them and either reads the next request or
 * closes the connection. Test threads share the state with the io thread under a mutex, which is
 * not held across a co_await.
 */
#include "tests/fakes/fake_release_storage.h"
#include "platform/text/ascii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

#include <array>
#include <regex>

#include <fmt/format.h>

namespace fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// HMAC-SHA256 as 64 lower-case hex digits, the form the request token is compared in.
std::string hmac_hex(const std::string& key, const std::string& msg) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac.data(), &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// Returns the first header that fails, or an empty string when all pass. Names in `h` must be
// lower-cased already. `is_signed` is written only after Accept and User-Agent have passed; before
// that the caller's value stays.
std::string check_manifest_headers(const std::map<std::string, std::string>& h, const std::string& key,
                                   bool& is_signed) {
  auto get = [&](const char* n) -> std::optional<std::string> {
    auto it = h.find(n);
    return it == h.end() ? std::nullopt : std::optional(it->second);
  };
  if (get("accept") != "application/json") return "Accept";
  auto ua = get("user-agent");
  // Accepts for example "Vesk/1.2.3 (linux; x86_64)".
  if (!ua || !std::regex_match(*ua, std::regex(R"(Vesk/[^ ]* \([a-z]+; [A-Za-z0-9_]+\))"))) return "User-Agent";
  auto session = get("x-client-session");
  auto token = get("x-request-token");
  auto time = get("x-request-time");
  auto id = get("x-request-id");
  auto version = get("x-client-version");
  // One of the five headers is enough to make the request count as signed, and then all five are
  // required.
  is_signed = session || token || time || id || version;
  if (!is_signed) return "";
  if (!session || !token || !time || !id || !version) return "a signed header is missing";
  if (!std::regex_match(*time, std::regex("[1-9][0-9]*"))) return "X-Request-Time";
  if (!std::regex_match(*id, std::regex("[0-9a-f]{64}"))) return "X-Request-Id";
  // The signed message joins the three values with colons: session "s" and time "17" give "s:17:"
  // followed by the id.
  if (*token != hmac_hex(key, *session + ":" + *time + ":" + *id)) return "X-Request-Token";
  // The trailing space makes the whole version count: "1.2" does not pass for an agent that starts
  // with "Vesk/1.2.3 ".
  if (ua->find("Vesk/" + *version + " ") != 0) return "X-Client-Version";
  return "";
}

struct Range {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};

// "bytes=100-" gives first 100 and no last, "bytes=0-99" gives both. Suffix ranges such as
// "bytes=-5" and lists of ranges give nullopt, and the caller then sends the whole file.
std::optional<Range> parse_range(const std::string& v) {
  std::smatch m;
  if (!std::regex_match(v, m, std::regex(R"(bytes=(\d+)-(\d*))"))) return std::nullopt;
  Range r{std::stoull(m[1].str()), std::nullopt};
  if (m[2].length() > 0) r.last = std::stoull(m[2].str());
  return r;
}

}  // namespace

struct FakeReleaseStorage::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string key;
  mutable std::mutex mu;
  std::vector<ReleaseRequest> requests;
  std::deque<ManifestReply> manifests;
  // The answer once the queue is empty: 404 until a first manifest was queued, then the one taken
  // last, again and again.
  ManifestReply last_manifest{404, "no manifest"};
  std::deque<ArchiveScript> scripts;
  std::string archive;
  std::string etag;
  std::string last_modified;
  std::map<std::string, FileReply> files;
  std::optional<asio::ssl::context> ssl;

  template <class Stream>
  asio::awaitable<bool> write(Stream& s, std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Works on a plain socket and on a TLS stream alike. The stream is held by reference, so it must
  // live in the frame of the coroutine awaiting this one.
  template <class Stream>
  asio::awaitable<void> serve(Stream& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      auto [ec, n] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto msg = parser.release();
      ReleaseRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        std::string name(f.name_string());
        platform::text::make_ascii_lower(name);
        req.headers[name] = std::string(f.value());
      }
      std::string head;
      std::string body;
      std::optional<std::uint64_t> cut;  // close after this many body bytes
      std::chrono::milliseconds stall{0};
      std::optional<FileReply> file_reply;
      {
        std::lock_guard lock(mu);
        if (auto f = files.find(req.target); f != files.end()) {
          file_reply = f->second;
          requests.push_back(req);
        }
      }
      if (file_reply) {
        // The file's extra headers must be whole lines, each with its own CRLF, since only the
        // blank line is added after them.
        head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n", file_reply->status,
                           file_reply->announced_length.value_or(file_reply->body.size()), file_reply->headers);
        body = file_reply->body;
        // With a false length the client cannot tell where the reply ends, so the connection has
        // to close: 10 bytes announced as 20 go out in full, then the socket shuts.
        if (file_reply->announced_length && *file_reply->announced_length != file_reply->body.size()) cut = body.size();
      } else if (req.target.ends_with(".json")) {
        ManifestReply reply;
        {
          std::lock_guard lock(mu);
          req.header_problem = check_manifest_headers(req.headers, key, req.signed_headers);
          if (!manifests.empty()) {
            last_manifest = manifests.front();
            manifests.pop_front();
          }
          reply = last_manifest;
          // Replaces only this reply, not last_manifest, so a bad request does not make later good
          // ones fail. The queued manifest has been taken all the same.
          if (!req.header_problem.empty()) reply = {400, "bad header: " + req.header_problem};
          requests.push_back(req);
        }
        head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                           reply.status, reply.body.size());
        body = reply.body;
      } else {
        ArchiveScript script;
        std::string file, tag, modified;
        {
          std::lock_guard lock(mu);
          // Each script serves one archive request and does not repeat; with none queued a default
          // ArchiveScript applies.
          if (!scripts.empty()) {
            script = scripts.front();
            scripts.pop_front();
          }
          file = archive;
          tag = etag;
          modified = last_modified;
          requests.push_back(req);
        }
        const std::string etag_value = script.weak_etag ? "W/" + tag : tag;
        std::string validators;
        if (!tag.empty()) validators += fmt::format("ETag: {}\r\n", etag_value);
        if (!modified.empty()) validators += fmt::format("Last-Modified: {}\r\n", modified);
        stall = script.stall_before_body;
        std::optional<Range> range;
        if (auto r = req.headers.find("range"); r != req.headers.end() && !script.ignore_range) {
          range = parse_range(r->second);
          // If-Range is compared with the plain tag, so a client sending back a weak "W/" tag gets
          // the whole file, as HTTP demands a strong match here.
          if (auto ir = req.headers.find("if-range"); range && ir != req.headers.end()) {
            if (ir->second != tag && ir->second != modified) range.reset();  // changed: the whole file
          }
        }
        if (script.status) {
          std::string text = fmt::format("status {}", *script.status);
          head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", *script.status, text.size());
          body = text;
        } else if (range && range->first >= file.size()) {
          // Resuming a 1000-byte file at 1000 ends here. An empty archive does too for every
          // range, which keeps file.size() - 1 below from wrapping.
          head = fmt::format("HTTP/1.1 416 X\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", file.size());
        } else if (range) {
          // The end is clamped to the file: "bytes=100-5000" of 1000 bytes gives last 999, a body
          // of 900 bytes and "bytes 100-999/1000".
          std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(file.size() - 1), file.size() - 1);
          body = file.substr(range->first, last - range->first + 1);
          std::string cr =
              script.content_range.value_or(fmt::format("bytes {}-{}/{}", range->first, last, file.size()));
          head = fmt::format("HTTP/1.1 206 X\r\nContent-Range: {}\r\nContent-Length: {}\r\n{}\r\n", cr, body.size(),
                             validators);
        } else {
          body = file;
          head = fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n{}\r\n", body.size(), validators);
        }
        // Both cuts count within the body being sent, which may be a range, while Content-Length
        // keeps the full size. If both are set short_by wins: 1000 bytes short by 1 sends 999.
        if (script.drop_after) cut = std::min<std::uint64_t>(*script.drop_after, body.size());
        if (script.short_by) cut = body.size() - std::min<std::uint64_t>(*script.short_by, body.size());
      }
      if (!co_await write(sock, head)) co_return;
      // The head is already out, so the client sees status and headers and then waits. A timer
      // leaves the io thread free for other connections.
      if (stall.count() > 0) {
        asio::steady_timer t(io);
        t.expires_after(stall);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::string_view out = body;
      if (cut) out = out.substr(0, *cut);
      if (!co_await write(sock, out)) co_return;
      if (cut) {
        boost::system::error_code ignored;
        // Closes the TCP socket beneath TLS without a close_notify, so a TLS client sees a
        // truncated stream too.
        sock.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        sock.lowest_layer().close(ignored);
        co_return;
      }
    }
  }

  // Owns the socket or TLS stream for as long as serve() runs. A failed handshake ends the
  // connection with no request recorded.
  asio::awaitable<void> serve_connection(tcp::socket sock) {
    if (!ssl) {
      co_await serve(sock);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve_connection(std::move(sock)), asio::detached);
    }
  }
};

FakeReleaseStorage::FakeReleaseStorage(std::string signing_key, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
  state_->key = std::move(signing_key);
  // The context must be complete before the io thread starts, since connections read it without
  // the lock.
  if (tls) {
    state_->ssl.emplace(asio::ssl::context::tls_server);
    state_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

FakeReleaseStorage::~FakeReleaseStorage() {
  state_->io.stop();
  thread_.join();
}

std::string FakeReleaseStorage::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->ssl ? "https" : "http", port_);
}

// The target must match exactly, query string included. A file set here also hides a manifest or
// the archive at that target.
void FakeReleaseStorage::set_file(std::string target, FileReply reply) {
  std::lock_guard lock(state_->mu);
  state_->files[std::move(target)] = std::move(reply);
}
std::string FakeReleaseStorage::manifest_url(std::string_view path) const { return base_url() + std::string(path); }
std::string FakeReleaseStorage::archive_url() const { return base_url() + "/download/quorrel.tar.gz"; }

void FakeReleaseStorage::queue_manifest(ManifestReply reply) {
  std::lock_guard lock(state_->mu);
  state_->manifests.push_back(std::move(reply));
}

// All three change under one lock, so a request never pairs new bytes with old validators. An
// empty etag or date leaves its header out.
void FakeReleaseStorage::set_archive(std::string bytes, std::string etag, std::string last_modified) {
  std::lock_guard lock(state_->mu);
  state_->archive = std::move(bytes);
  state_->etag = std::move(etag);
  state_->last_modified = std::move(last_modified);
}

void FakeReleaseStorage::queue_archive(ArchiveScript script) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back(std::move(script));
}

std::vector<ReleaseRequest> FakeReleaseStorage::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace fakes
