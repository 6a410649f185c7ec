// The built-in TLS stack of the forensics: a GET-only HTTP/1.1 client on
// GnuTLS. It runs one blocking request on the runtime's blocking pool, with
// every wait bounded by the request's deadline, and keeps the peer's leaf
// certificate so that a middlebox's certificate can be examined.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/logging/connectivity_probe.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "src/core/runtime.h"

namespace app_lib::core::logging::network_block_forensics {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using SteadyClock = std::chrono::steady_clock;

// 65536 bytes. A larger response head makes the parser report an error, and since the head is then
// incomplete the whole request fails.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Process-wide settings; mu must be held while ca_file is read or written.
struct ProbeSettings {
  std::mutex mu;
  std::optional<std::string> ca_file;
};

ProbeSettings& probe_settings() {
  // A function-local static is initialized once, even when several threads arrive together.
  static auto* s = platform::lifetime::keep_until_exit<ProbeSettings>();
  return *s;
}

// Rounds down, so less than one millisecond counts as expired and returns 0. The cap of 1,000,000
// keeps the value within int, the type poll takes.
int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// A failure while sending: the top text and its causes.
struct SendError {
  // Ordered from the outer to the inner cause. fetch_one puts the line that names the URL in
  // front.
  std::vector<std::string> causes;
};

// Sole owner of a socket; a negative number means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the previous socket first, which lets connect_to go through several addresses without
  // leaking one for each attempt.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  // Decides whether start_tls sends a server name.
  bool host_is_ip = false;
  std::string port;
  std::string host_header;
  std::string path;
};

std::expected<Target, std::string> target_of(const urls::url_view& u) {
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    // Redirect targets pass through here as well, so a redirect to another scheme ends the request
    // with this error.
    return std::unexpected("URL scheme is not allowed");
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name: t.host = u.host_name(); break;
    default: return std::unexpected("empty host");
  }
  if (t.host.empty()) return std::unexpected("empty host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  // Taken from the URL as written, so brackets and an explicit port are kept for the Host header.
  t.host_header = std::string(u.encoded_host_and_port());
  // The request line needs at least "/". The escaped form is sent, so a space in the path stays
  // %20 and does not split the request line. A fragment is left out.
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// Families other than AF_INET are read as IPv6, so the caller must pass one of the two.
std::string print_peer(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    // Ports are stored in network byte order; ntohs turns the bytes 01 BB into 443.
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Connects to the first address that answers; the peer printed as address:port.
std::expected<std::string, SendError> connect_to(const Target& t, SteadyClock::time_point deadline, Fd& fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // This call takes no deadline. The race in BuiltinTlsClient::get bounds how long the caller
  // waits for it.
  int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected(SendError{{"client error (Connect)", std::string("dns error: ") + ::gai_strerror(rc)}});
  }
  // Frees the address list on each of the return paths below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  // Holds the reason of the latest failed address, the one reported when none is left.
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking so that connect returns at once and poll can apply the deadline. The flag is
    // removed again after success.
    fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect and means that the attempt is
    // under way.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    // The deadline covers the whole request, so once it is used up no further address is tried.
    if (ready == 0) return std::unexpected(SendError{{"operation timed out"}});
    // A socket also becomes writable when its connect failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready < 0 || err != 0) {
      last = std::strerror(ready < 0 ? errno : err);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The peer is printed from the address that was dialled. The copy is bounded by the size of
    // the storage.
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    return print_peer(ss);
  }
  return std::unexpected(SendError{{"client error (Connect)", "tcp connect error: " + last}});
}

// One connection, plain or TLS.
class Channel {
 public:
  // The session refers to the credentials, so it is released first. The socket is not closed here:
  // it belongs to the Fd in fetch_one, which is declared earlier and so destroyed later.
  ~Channel() {
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  // Runs the handshake on a connected socket and returns nothing on success. Call it once per
  // channel, since it allocates the credentials and the session anew.
  std::optional<SendError> start_tls(int fd, const Target& t, const FetchOptions& o) {
    fd_ = fd;
    gnutls_certificate_allocate_credentials(&cred_);
    // A missing system store is fatal only when no CA file is given; with one, the handshake can
    // rely on that file alone.
    if (int r = gnutls_certificate_set_x509_system_trust(cred_); r < 0 && !o.ca_file) {
      return SendError{{"client error (Connect)", std::string("trust store: ") + gnutls_strerror(r)}};
    }
    if (o.ca_file) {
      if (int r = gnutls_certificate_set_x509_trust_file(cred_, o.ca_file->c_str(), GNUTLS_X509_FMT_PEM); r < 0) {
        return SendError{{"client error (Connect)", std::string("trust file: ") + gnutls_strerror(r)}};
      }
    }
    // GNUTLS_NO_SIGNAL turns a write to a closed connection into an error code, where SIGPIPE
    // could end the process.
    gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    // The server name extension carries DNS names, not IP addresses.
    if (!t.host_is_ip) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, t.host.data(), t.host.size());
    // Checks the chain and the host name during the handshake, so a mismatch makes
    // gnutls_handshake itself fail. Without verify the handshake goes through and the certificate
    // can still be read.
    if (o.verify) gnutls_session_set_verify_cert(session_, t.host.c_str(), 0);
    gnutls_transport_set_int(session_, fd);
    // At least 1 ms is passed, so an expired deadline still gives a positive timeout.
    gnutls_handshake_set_timeout(session_, static_cast<unsigned>(std::max(1, remaining_ms(o.deadline))));
    int r = 0;
    // Non-fatal results, such as an interrupted call or a warning alert, mean that the handshake
    // can be continued by calling again.
    do {
      r = gnutls_handshake(session_);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    if (r >= 0) return std::nullopt;
    if (r == GNUTLS_E_TIMEDOUT) return SendError{{"operation timed out"}};
    std::string why = gnutls_strerror(r);
    // The general error text does not say what was wrong with the certificate. The verification
    // status does, for instance an unknown issuer or an expired date.
    if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t out{};
      unsigned status = gnutls_session_get_verify_cert_status(session_);
      if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session_), &out, 0) == 0) {
        why = std::string(reinterpret_cast<const char*>(out.data), out.size);
        // GnuTLS allocated this text, so it is copied first and then released with gnutls_free.
        gnutls_free(out.data);
      }
    }
    return SendError{{"client error (Connect)", "tls handshake error: " + why}};
  }

  // Leaves session_ null, which is how the other methods recognize a plain connection.
  void start_plain(int fd) { fd_ = fd; }

  std::optional<Der> peer_certificate() const {
    if (!session_) return std::nullopt;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
    if (!certs || n == 0) return std::nullopt;
    // The first entry is the server's own certificate. The bytes are copied because they belong to
    // the session and go away with it.
    return Der(certs[0].data, certs[0].data + certs[0].size);
  }

  // An error text, or nothing when everything was written.
  std::optional<std::string> write_all(std::string_view data, SteadyClock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n = 0;
      if (session_) {
        n = gnutls_record_send(session_, data.data(), data.size());
        // The data is unchanged on the next round, as GnuTLS requires the same buffer when a send
        // is repeated.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n < 0) return std::string(gnutls_strerror(static_cast<int>(n)));
      } else {
        pollfd p{fd_, POLLOUT, 0};
        // Waits until the socket takes data. Zero is a timeout, and a failed poll is reported with
        // the same text.
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::string("operation timed out");
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
      }
      // A send may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Bytes read (0 at the end of the stream), or an error text.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t cap, SteadyClock::time_point deadline) {
    for (;;) {
      // Computed anew in each round, so retries after an interruption do not extend the deadline.
      int left = remaining_ms(deadline);
      if (left == 0) return std::unexpected("operation timed out");
      if (session_) {
        gnutls_record_set_timeout(session_, static_cast<unsigned>(left));
        ssize_t n = gnutls_record_recv(session_, buf, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        // Many servers close without a close_notify; the framing decides.
        if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        if (n == GNUTLS_E_TIMEDOUT) return std::unexpected("operation timed out");
        return std::unexpected(gnutls_strerror(static_cast<int>(n)));
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, left);
      if (ready == 0) return std::unexpected("operation timed out");
      if (ready < 0 && errno == EINTR) continue;
      ssize_t n = ::recv(fd_, buf, cap, 0);
      // Zero is passed on as the end of the stream, and fetch_one then asks the reader whether the
      // reply was complete.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
  }

 private:
  // Borrowed, not owned.
  int fd_ = -1;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// Performs one request without following redirects. Errors before the response head is complete
// fail the request; later ones are stored in body_error beside the status and headers.
std::expected<ProbeResponse, std::string> fetch_one(const std::string& url, const FetchOptions& o) {
  const std::string top = "error sending request for url (" + url + ")";
  auto fail = [&](const std::vector<std::string>& causes) {
    return std::unexpected(connectivity_probe::error_chain(top, causes));
  };
  auto parsed = urls::parse_uri(url);
  // Covers parse failures in general, not just relative URLs.
  if (!parsed) return fail({"builder error", "relative URL without a base"});
  auto target = target_of(*parsed);
  if (!target) return fail({"builder error", target.error()});
  // Must stay above channel, so that the TLS session is torn down before its socket is closed.
  Fd fd;
  auto peer = connect_to(*target, o.deadline, fd);
  if (!peer) return fail(peer.error().causes);
  Channel channel;
  if (target->tls) {
    if (auto e = channel.start_tls(fd.get(), *target, o)) return fail(e->causes);
  } else {
    channel.start_plain(fd.get());
  }
  // "Connection: close" asks the server to end the stream after the reply, so a body without a
  // stated length ends there.
  std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->host_header +
                        "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto e = channel.write_all(request, o.deadline)) return fail({"client error (SendRequest)", *e});

  ReplyReader reader;
  std::vector<char> buf(16 * 1024);
  std::optional<std::string> body_error;
  // Stops as soon as the reply is complete or kBodyLimit body bytes are there, so a large download
  // is not read to its end.
  while (!reader.enough()) {
    auto n = channel.read(buf.data(), buf.size(), o.deadline);
    std::optional<std::string> bad;
    if (!n) {
      bad = n.error();
    } else if (*n == 0) {
      // Whether the end of the stream is an error depends on the framing: a body cut short gives a
      // text, a complete one gives nothing.
      bad = reader.eof();
      if (!bad) break;
    } else {
      bad = reader.feed(std::string_view(buf.data(), *n));
    }
    if (!bad) continue;
    // Without a full head there is no status to report.
    if (!reader.head_done()) return fail({"client error (SendRequest)", *bad});
    body_error = connectivity_probe::error_chain("error decoding response body", std::vector<std::string>{*bad});
    break;
  }
  ProbeResponse r;
  r.status = reader.status();
  r.version = reader.version();
  r.remote_addr = *peer;
  r.headers = reader.headers();
  // One read can bring up to 16 KiB, so the collected body may be longer than kBodyLimit and is
  // cut here.
  r.body = reader.body().substr(0, std::min(reader.body().size(), kBodyLimit));
  r.body_error = std::move(body_error);
  // Has to be read while the channel, and with it the session, still exists.
  r.peer_certificate = channel.peer_certificate();
  return r;
}

// Other 3xx codes, such as 304, are returned as normal answers.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Header names arrive here as the server wrote them, so case must be ignored.
    if (platform::text::eq_ignore_ascii_case(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Reply reader -----------------------------------------------------------------
struct ReplyReader::Impl {
  http::response_parser<http::string_body> parser;
  // Bytes received but not yet taken by the parser, such as half a header line.
  std::string pending;
  // Set once the reply is finished; feed then ignores further bytes.
  bool ended = false;

  Impl() {
    parser.header_limit(kHeaderLimit);
    // With Beast's own limit in place, a response that announces a very long body would be
    // refused, although only its first bytes are wanted. enough() ends the reading instead.
    parser.body_limit(boost::none);
    // Lets one put call go on from the head into the body.
    parser.eager(true);
  }
};

ReplyReader::ReplyReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ReplyReader::~ReplyReader() = default;

std::optional<std::string> ReplyReader::feed(std::string_view bytes) {
  if (impl_->ended) return std::nullopt;
  impl_->pending.append(bytes);
  while (!impl_->pending.empty() && !impl_->parser.is_done()) {
    boost::system::error_code ec;
    std::size_t used = impl_->parser.put(boost::asio::buffer(impl_->pending), ec);
    impl_->pending.erase(0, used);
    // Not an error: an incomplete line such as "HTTP/1.1 20" stays in pending until the next feed
    // brings "0 OK".
    if (ec == http::error::need_more) break;
    if (ec) return ec.message();
    // No progress without an error; leaving the loop prevents it from spinning on the same bytes.
    if (used == 0) break;
  }
  if (impl_->parser.got_some() && impl_->parser.is_done()) impl_->ended = true;
  return std::nullopt;
}

std::optional<std::string> ReplyReader::eof() {
  // Beast takes an end of stream before any byte for an empty, complete
  // message; a peer that closed without answering sent no response.
  if (!impl_->parser.got_some()) {
    impl_->ended = true;
    return std::string("connection closed before message completed");
  }
  // The reply had already ended by its own length, so the close adds nothing.
  if (impl_->ended || impl_->parser.is_done()) {
    impl_->ended = true;
    return std::nullopt;
  }
  boost::system::error_code ec;
  // Completes a body that runs until the close. With a Content-Length of 100 and 40 bytes
  // received, it reports partial_message instead.
  impl_->parser.put_eof(ec);
  impl_->ended = true;
  if (ec == http::error::partial_message || ec == http::error::need_more) {
    return std::string("connection closed before message completed");
  }
  if (ec) return ec.message();
  return std::nullopt;
}

bool ReplyReader::head_done() const { return impl_->parser.got_some() && impl_->parser.is_header_done(); }

// True when the reply has ended, when the parser has a whole message, or when the head is complete
// and the body has reached kBodyLimit.
bool ReplyReader::enough() const {
  return impl_->ended || (impl_->parser.got_some() && impl_->parser.is_done()) ||
         (head_done() && impl_->parser.get().body().size() >= kBodyLimit);
}

std::uint16_t ReplyReader::status() const {
  // Zero stands for "no complete head yet".
  return head_done() ? static_cast<std::uint16_t>(impl_->parser.get().result_int()) : 0;
}

std::string ReplyReader::version() const {
  // Beast stores the version as one number, 11 for HTTP/1.1: 11 / 10 is 1 and 11 % 10 is 1.
  unsigned v = impl_->parser.get().version();
  return "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10);
}

HeaderList ReplyReader::headers() const {
  HeaderList out;
  if (!head_done()) return out;
  // Copied into strings because the fields are views into the parser.
  for (const auto& f : impl_->parser.get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The reference is valid as long as the reader; fetch_one copies from it.
const std::string& ReplyReader::body() const { return impl_->parser.get().body(); }

// --- Fetch ----------------------------------------------------------------------------
std::expected<ProbeResponse, std::string> fetch_blocking(const std::string& url, const FetchOptions& options) {
  std::string current = url;
  // hops counts the redirects already followed. With a limit of 10, ten are followed and an
  // eleventh is an error.
  for (int hops = 0;; ++hops) {
    // The same options serve each hop, so the deadline covers the whole chain. The response
    // returned, with its certificate, is that of the last hop.
    auto r = fetch_one(current, options);
    if (!r || options.max_redirects == 0 || !is_redirect(r->status)) return r;
    auto location = header_value(r->headers, "location");
    // A redirect status without a Location cannot be followed and is returned as the answer.
    if (!location) return r;
    if (hops >= options.max_redirects) {
      return std::unexpected(connectivity_probe::error_chain("error following redirect for url (" + current + ")",
                                                             {{"too many redirects"}}));
    }
    auto base = urls::parse_uri(current);
    auto ref = urls::parse_uri_reference(*location);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      return std::unexpected(connectivity_probe::error_chain("error following redirect for url (" + current + ")",
                                                             {{"invalid redirect location"}}));
    }
    current = std::string(next.buffer());
  }
}

// Returns a copy made under the lock, so the caller can use it without holding mu.
std::optional<std::string> probe_ca_file() {
  std::lock_guard lock(probe_settings().mu);
  return probe_settings().ca_file;
}

// Takes effect for clients built afterwards; an existing BuiltinTlsClient keeps the path it
// copied.
void set_probe_ca_file(std::optional<std::string> path) {
  std::lock_guard lock(probe_settings().mu);
  probe_settings().ca_file = std::move(path);
}

// --- Client -------------------------------------------------------------------------------
std::expected<BuiltinTlsClient, std::string> builtin_tls_client(RedirectPolicy redirects, bool accept_invalid_certs) {
  BuiltinTlsClient client;
  client.redirects = redirects;
  client.accept_invalid_certs = accept_invalid_certs;
  client.ca_file = probe_ca_file();
  // Checked up front, so an unreadable file shows as a failed build and not as a TLS error during
  // the request.
  if (client.ca_file && ::access(client.ca_file->c_str(), R_OK) != 0) {
    return std::unexpected(
        "client build failed: " +
        connectivity_probe::error_chain("builder error", {{"CA file unreadable: " + *client.ca_file}}));
  }
  return client;
}

boost::asio::awaitable<std::expected<ProbeResponse, std::string>> BuiltinTlsClient::get(std::string url) const {
  namespace pa = platform::async;
  // The deadline starts here, before the job is queued, so time spent waiting for a pool thread
  // counts against it.
  FetchOptions options{.verify = !accept_invalid_certs,
                       .ca_file = ca_file,
                       .max_redirects = redirects.max_redirects,
                       .deadline = SteadyClock::now() + limit};
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  // URL and options are captured by value because the job may still be running after this
  // coroutine has given up on it.
  auto job = handle.spawn_blocking([url, options] { return fetch_blocking(url, options); });
  // The blocking request ends by its own deadline; the race only guards a
  // resolver that does not answer.
  auto op = pa::race(job.join(), pa::sleep(limit + std::chrono::seconds(1)));
  auto outcome = co_await std::move(op);
  if (outcome.index() == 0) {
    auto& joined = std::get<0>(outcome);
    if (joined) co_return std::move(*joined);
  }
  // Reached when the guard timer won or when the job ended without a result; both are reported as
  // a timeout.
  co_return std::unexpected(
      connectivity_probe::error_chain("error sending request for url (" + url + ")", {{"operation timed out"}}));
}

std::optional<Der> peer_certificate(const ProbeResponse& response) { return response.peer_certificate; }

}  // namespace app_lib::core::logging::network_block_forensics
