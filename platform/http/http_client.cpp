#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <curl/curl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/async/timer.h"
#include "platform/facts/socket_owner.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace asio = boost::asio;
namespace async = platform::async;

std::string_view error_name(HttpError e) {
  switch (e) {
    case HttpError::InvalidRequest: return "InvalidRequest";
    case HttpError::Resolve: return "Resolve";
    case HttpError::Connect: return "Connect";
    case HttpError::Tls: return "Tls";
    case HttpError::Proxy: return "Proxy";
    case HttpError::Timeout: return "Timeout";
    case HttpError::Send: return "Send";
    case HttpError::Receive: return "Receive";
    case HttpError::TooLarge: return "TooLarge";
    case HttpError::Aborted: return "Aborted";
    case HttpError::Shutdown: return "Shutdown";
    case HttpError::ForeignListener: return "ForeignListener";
    case HttpError::Internal: return "Internal";
  }
  return "Internal";
}

namespace {

using platform::text::eq_ignore_ascii_case;

// How many body bytes a pulled transfer holds for a reader that has not come
// back yet before it pauses, and how far the reader must drain them before it
// resumes: a transfer paused and resumed for every piece cost a post, a
// pause, a held copy and a fresh socket wait per piece, while a window small
// beside a whole stream still slows the peer to the reader's pace.
constexpr std::size_t kPulledWindow = 1024 * 1024;
constexpr std::size_t kPulledResumeBelow = kPulledWindow / 2;
// A held piece shorter than this takes the next piece's bytes: a peer that
// cuts its body into single bytes cost a held string of its own per byte (a
// mebibyte of them some 300 MB between the window, the reader's batch and the
// agent's write) and a wake-up of the reader per byte. Every held piece but
// the last is at least this long, so the window holds at most
// kPulledWindowPieces of them; the count is checked beside the bytes.
constexpr std::size_t kJoinBelow = 16 * 1024;
constexpr std::size_t kPulledWindowPieces = kPulledWindow / kJoinBelow + 1;
// curl's read size for a pulled transfer (its default is 16 KiB): fewer reads
// per mebibyte.
constexpr long kPulledReadBytes = 128 * 1024;

std::string too_large_text(std::size_t limit) { return "response body above " + std::to_string(limit) + " bytes"; }

std::string head_bytes_text() {
  return "response headers and trailers above " + std::to_string(kMaxHeadBytes) + " bytes";
}
std::string head_fields_text() {
  return "response headers and trailers above " + std::to_string(kMaxHeadFields) + " fields";
}

static_assert(kMaxHeadLineBytes == CURL_MAX_HTTP_HEADER);

// libcurl answers a status or header line past its own bound with
// CURLE_OUT_OF_MEMORY: before the head is whole that is the likely cause,
// and a report of memory running out would send its reader looking for the
// wrong fault.
std::string head_line_text() {
  return "response status or header line above " + std::to_string(kMaxHeadLineBytes) +
         " bytes (the likely cause; the protocol library reported it as running out of memory)";
}

std::string idle_limit_text(std::chrono::milliseconds idle) {
  return "no data delivered for " + std::to_string(idle.count()) + " ms (the idle limit)";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpError map_curl(CURLcode c) {
  switch (c) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN: return HttpError::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST: return HttpError::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return HttpError::Proxy;
    case CURLE_COULDNT_CONNECT: return HttpError::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return HttpError::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR: return HttpError::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return HttpError::Receive;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return HttpError::Aborted;
    case CURLE_FILESIZE_EXCEEDED: return HttpError::TooLarge;
    default: return HttpError::Internal;
  }
}

struct Sock {
  explicit Sock(const asio::any_io_executor& ex) : d(ex) {}
  // For a socket we opened, `d` watches a duplicate of curl's descriptor,
  // never curl's own: libcurl 7.88–8.1 closes a socket whose connect it gave
  // up on without calling the close callback, and a descriptor asio owned
  // would then close (or deregister) whatever file reuses that number next.
  asio::posix::stream_descriptor d;
  int want = 0;
  bool owned = false;  // opened by us, closed by us when curl says so
  bool reading = false;
  bool writing = false;
  // The listener of this connection's loopback peer was found to be ours
  // (or root's): a request that reuses the connection needs no new look.
  bool listener_checked = false;
  // Which socket curl's number named when we opened it.
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<std::pair<dev_t, ino_t>> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

// The reader's view of a pulled transfer. The fields under `mu` are shared
// between the client's strand and the reader; `transfer` belongs to the strand.
struct PulledTransfer::State {
  // Body bytes waiting for their reader, and how many of curl's deliveries
  // they came in.
  struct Held {
    std::string bytes;
    std::uint64_t pieces = 0;
  };
  std::mutex mu;
  std::optional<Response> head;
  // The body waiting for its reader, small pieces joined (kJoinBelow), and
  // its size: at most about kPulledWindow bytes in kPulledWindowPieces
  // pieces before the transfer pauses.
  std::deque<Held> pieces;
  std::size_t held = 0;
  bool ended = false;
  std::optional<Failure> failure;
  // curl holds a write back until resume(); set on the strand, cleared by
  // the reader that drained `pieces` below kPulledResumeBelow, which then
  // asks for the resume.
  bool paused = false;
  platform::async::Notify changed;

  std::weak_ptr<Client::Impl> impl;
  std::weak_ptr<void> transfer;
};

namespace {

struct Transfer {
  explicit Transfer(const asio::any_io_executor& ex) : watchdog(ex) {}
  Client::Impl* impl = nullptr;  // the client that runs it; outlives it
  CURL* easy = nullptr;
  Request req;
  Client::Handler handler;
  Response resp;
  curl_slist* headers = nullptr;
  // The header and idle limits (and on a manual clock the total one); on the
  // toolkit's clock, so that a test passes a limit without waiting it out.
  async::Timer watchdog;
  Timeouts limits;
  async::TimePoint started;
  async::TimePoint last_activity;
  bool total_on_watchdog = false;  // rather than curl's own timer
  bool headers_done = false;
  bool head_seen = false;
  // The final response's body is decoded (it was asked for compressed and
  // came so): a pulled one is then never paused, as libcurl would inflate
  // the rest of its read into a buffer of its own, without the reader's bound.
  bool decoding = false;
  bool done = false;
  // The final head's blank line came: every header line after it is a trailer.
  bool in_trailers = false;
  int redirects = 0;  // followed so far
  // What the response's status, header and trailer lines have held so far,
  // against kMaxHeadBytes and kMaxHeadFields; from the start again for a
  // redirect's target.
  std::size_t head_bytes = 0;
  std::size_t head_fields = 0;
  std::optional<Failure> failure;
  std::shared_ptr<PulledTransfer::State> pulled;
  // The consumer of a streamed body; none for a pulled or collected one.
  std::optional<BodyConsumer> consumer;
  // Small pieces waiting to be handed to the consumer together (see
  // hand_joined), at most about kJoinBelow bytes.
  std::string joined;
  // What the body's reader takes in (the puller, the consumer, or the
  // collected body), and the body bytes handed over so far.
  BodyLimit limit = BodyLimit::passed_through();
  std::uint64_t body_taken = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Touched on the client's strand only.
struct StartedTransfer::State {
  std::weak_ptr<Client::Impl> impl;
  std::weak_ptr<void> transfer;
  bool cancelled = false;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor executor, ClientOptions o)
      : ex(executor), strand(asio::make_strand(executor)), opts(std::move(o)), timer(strand) {}
  ~Impl();

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  ClientOptions opts;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  bool closed = false;
  curl_slist* connect_to = nullptr;  // opts.connect_to, kept for every transfer

  void begin(Request req, BodyReader body, Handler handler, std::shared_ptr<PulledTransfer::State> pulled = nullptr,
             std::shared_ptr<StartedTransfer::State> handle = nullptr);
  void cancel(const std::shared_ptr<StartedTransfer::State>& handle);
  void resume(const std::shared_ptr<PulledTransfer::State>& st);
  void abort(const std::shared_ptr<PulledTransfer::State>& st);
  void action(curl_socket_t fd, int events);
  void drain_done();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  bool follow_redirect(const std::shared_ptr<Transfer>& t);
  void arm(curl_socket_t fd, const std::shared_ptr<Sock>& s);
  void arm_watchdog(const std::shared_ptr<Transfer>& t);
  void close_all();
  void forget_closed_sockets();

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close(void* clientp, curl_socket_t fd);
  static size_t on_write(char* ptr, size_t size, size_t n, void* userp);
  static size_t on_header(char* ptr, size_t size, size_t n, void* userp);
  static size_t on_read(char* ptr, size_t size, size_t n, void* userp);
  static int on_prereq(void* clientp, char* primary_ip, char* local_ip, int primary_port, int local_port);
};

Client::Impl::~Impl() {
  if (multi) {
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(t->headers);
    }
    transfers.clear();
    curl_multi_cleanup(multi);  // closes cached connections through on_close
  }
  curl_slist_free_all(connect_to);
  for (auto& [fd, s] : socks) {
    boost::system::error_code ec;
    if (s->owned) {
      s->d.close(ec);
    } else {
      s->d.release();
    }
  }
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  auto it = self->socks.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->socks.end()) return 0;
    it->second->want = 0;
    boost::system::error_code ec;
    if (it->second->owned) {
      it->second->d.cancel(ec);
    } else {
      it->second->d.release();
      self->socks.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Sock> s;
  if (it == self->socks.end()) {
    // A socket curl opened itself (the resolver's wake-up pair): watched, not owned.
    s = std::make_shared<Sock>(self->strand);
    boost::system::error_code ec;
    s->d.assign(fd, ec);
    if (ec) return -1;
    self->socks.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->want = what;
  self->arm(fd, s);
  return 0;
}

void Client::Impl::arm(curl_socket_t fd, const std::shared_ptr<Sock>& s) {
  auto self = shared_from_this();
  auto still_ours = [this, fd, s] {
    auto it = socks.find(fd);
    return !closed && it != socks.end() && it->second == s;
  };
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_read,
                    asio::bind_executor(strand, [self, fd, s, still_ours](boost::system::error_code ec) {
                      s->reading = false;
                      if (!still_ours()) return;
                      if (!ec && (s->want & CURL_POLL_IN)) self->action(fd, CURL_CSELECT_IN);
                      if (still_ours()) self->arm(fd, s);
                    }));
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_write,
                    asio::bind_executor(strand, [self, fd, s, still_ours](boost::system::error_code ec) {
                      s->writing = false;
                      if (!still_ours()) return;
                      if (!ec && (s->want & CURL_POLL_OUT)) self->action(fd, CURL_CSELECT_OUT);
                      if (still_ours()) self->arm(fd, s);
                    }));
  }
}

int Client::Impl::on_timer(CURLM*, long ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (ms < 0) {
    self->timer.cancel();
    return 0;
  }
  self->timer.expires_after(std::chrono::milliseconds(ms));
  std::weak_ptr<Impl> weak = self->weak_from_this();
  self->timer.async_wait(asio::bind_executor(self->strand, [weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed) return;
    s->action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void Client::Impl::forget_closed_sockets() {
  for (auto it = socks.begin(); it != socks.end();) {
    const auto& s = it->second;
    if (s->owned && identity_of(it->first) != std::pair{s->dev, s->ino}) {
      boost::system::error_code ec;
      s->d.close(ec);  // our duplicate; curl's number is no longer that socket
      it = socks.erase(it);
    } else {
      ++it;
    }
  }
}

curl_socket_t Client::Impl::on_open(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* self = static_cast<Impl*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A socket curl closed behind our back may have handed its number to this one.
  self->forget_closed_sockets();
  auto id = identity_of(fd);
  int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (!id || watch < 0) {
    if (watch >= 0) ::close(watch);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  auto s = std::make_shared<Sock>(self->strand);
  boost::system::error_code ec;
  s->d.assign(watch, ec);
  if (ec) {
    ::close(watch);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  s->owned = true;
  std::tie(s->dev, s->ino) = *id;
  self->socks[fd] = s;
  return fd;
}

int Client::Impl::on_close(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(clientp);
  auto it = self->socks.find(fd);
  if (it != self->socks.end() && it->second->owned) {
    boost::system::error_code ec;
    it->second->d.close(ec);
    self->socks.erase(it);
  }
  return ::close(fd);
}

namespace {

// The protocol version and peer of the transfer's final response.
void fill_connection_info(CURL* easy, Response& resp) {
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: resp.version = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_1_1: resp.version = "HTTP/1.1"; break;
    case CURL_HTTP_VERSION_2_0: resp.version = "HTTP/2.0"; break;
    case CURL_HTTP_VERSION_3: resp.version = "HTTP/3.0"; break;
    default: resp.version.clear();
  }
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip) {
    std::string_view addr(ip);
    resp.remote_addr = addr.find(':') != std::string_view::npos ? "[" + std::string(addr) + "]" : std::string(addr);
    resp.remote_addr += ":" + std::to_string(port);
  }
}

}  // namespace

namespace {

bool is_followed_redirect(const Transfer& t) {
  long s = t.resp.status;
  return t.req.follow_redirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
         t.resp.header("location").has_value();
}

// Hands the final head to its reader as soon as it is complete; false aborts.
bool deliver_head(Transfer* t) {
  t->head_seen = true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) t->resp.status = status;
  fill_connection_info(t->easy, t->resp);
  if (t->req.accept_encoding) {
    auto coding = t->resp.header("content-encoding");
    t->decoding = coding && !coding->empty() && !eq_ignore_ascii_case(*coding, "identity");
  }
  if (t->pulled) {
    std::lock_guard lock(t->pulled->mu);
    t->pulled->head = t->resp;
    t->pulled->changed.notify_waiters();
  }
  if (t->req.on_head && !t->req.on_head(t->resp)) {
    t->failure = Failure{HttpError::Aborted, "response head consumer stopped the transfer"};
    return false;
  }
  return true;
}

// Whether the transfer goes on after its consumer's answer; the failure it
// asked for is set when not.
bool answered(Transfer& t, const BodyAnswer& answer) {
  if (answer.go_on()) return true;
  if (auto limit = answer.too_large_limit()) {
    t.failure =
        Failure{HttpError::TooLarge, std::string(answer.what()) + " above " + std::to_string(*limit) + " bytes"};
  } else {
    t.failure = Failure{HttpError::Aborted, "response body consumer stopped the transfer"};
  }
  return false;
}

// Hands the joined small pieces to the consumer. They wait until they make
// kJoinBelow bytes, until curl's round of work on the sockets ends, or until
// the transfer does: a consumer that writes each piece on (to a file, to a
// parser) made a system call or a pass per byte of a peer that sends its body
// in 1-byte chunks, and one wake-up of curl hands over all it read.
bool hand_joined(Transfer& t) {
  if (t.joined.empty()) return true;
  const bool go_on = answered(t, (*t.consumer)(t.joined));
  t.joined.clear();
  if (t.joined.capacity() > 4 * kJoinBelow) t.joined.shrink_to_fit();
  return go_on;
}

// The part of `chunk` that stays within `limit` after `taken` bytes; the
// transfer fails with TooLarge once the part is handed over.
std::string_view within_limit(BodyLimit limit, std::uint64_t taken, std::string_view chunk) {
  auto kept = limit.kept_bytes();
  if (!kept) return chunk;
  const std::uint64_t room = *kept > taken ? *kept - taken : 0;
  return chunk.size() > room ? chunk.substr(0, static_cast<std::size_t>(room)) : chunk;
}

}  // namespace

size_t Client::Impl::on_write(char* ptr, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->last_activity = async::now();
  std::string_view chunk(ptr, len);
  // The body of a redirect that is followed belongs to nobody.
  if (is_followed_redirect(*t)) return len;
  if (!t->head_seen && !deliver_head(t)) return 0;
  const std::string_view part = within_limit(t->limit, t->body_taken, chunk);
  if (t->pulled) {
    std::lock_guard lock(t->pulled->mu);
    auto& st = *t->pulled;
    // A decoded body is held up to its kept limit instead (see `decoding`).
    if (!t->decoding && (st.held >= kPulledWindow || st.pieces.size() >= kPulledWindowPieces)) {
      // The reader is a window behind: curl keeps this piece until resume().
      st.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->body_taken += part.size();
    // A reader waits only on an empty queue: later pieces need no wake-up.
    const bool was_empty = st.pieces.empty();
    if (!part.empty()) {
      if (!was_empty && st.pieces.back().bytes.size() < kJoinBelow) {
        st.pieces.back().bytes.append(part);
        ++st.pieces.back().pieces;
      } else {
        st.pieces.push_back({std::string(part), 1});
      }
      st.held += part.size();
    }
    if (was_empty) st.changed.notify_waiters();
    if (part.size() == len) return len;
    t->failure = Failure{HttpError::TooLarge, too_large_text(*t->limit.kept_bytes())};
    return 0;
  }
  if (t->consumer) {
    t->body_taken += part.size();
    bool go_on = true;
    if (t->joined.empty() && part.size() >= kJoinBelow) {
      go_on = answered(*t, (*t->consumer)(part));
    } else if (!part.empty()) {
      t->joined.append(part);
      if (t->joined.size() >= kJoinBelow) go_on = hand_joined(*t);
    }
    if (go_on && part.size() < len) {
      // The part within the limit goes to the consumer before the refusal.
      go_on = hand_joined(*t);
      if (go_on) t->failure = Failure{HttpError::TooLarge, too_large_text(*t->limit.kept_bytes())};
      return 0;
    }
    return go_on ? len : 0;
  }
  // Collected, or dropped when the caller keeps none of it.
  t->body_taken += part.size();
  if (t->limit.kept_bytes()) t->resp.body.append(part);
  if (part.size() == len) return len;
  t->failure = Failure{HttpError::TooLarge, too_large_text(*t->limit.kept_bytes())};
  return 0;
}

size_t Client::Impl::on_header(char* ptr, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->last_activity = async::now();
  std::string_view line(ptr, len);
  std::string_view body = trim(line);
  // Every line counts, interim answers' and trailers' too: curl's own bound
  // on a head leaves the trailers out, and a peer that sends them without end
  // would otherwise grow the transfer for as long as it likes.
  t->head_bytes += len;
  if (!body.empty() && !line.starts_with("HTTP/")) ++t->head_fields;
  if (t->head_bytes > kMaxHeadBytes || t->head_fields > kMaxHeadFields) {
    t->failure = Failure{HttpError::TooLarge, t->head_bytes > kMaxHeadBytes ? head_bytes_text() : head_fields_text()};
    return 0;
  }
  // Nothing reads trailers: counted above, and dropped.
  if (t->in_trailers) return len;
  if (line.starts_with("HTTP/")) {
    // A new response block (interim, redirect or final) starts.
    t->resp.headers.clear();
    t->head_seen = false;
    std::size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (body.empty()) {
    if (t->resp.status >= 200) {
      t->headers_done = true;
      t->in_trailers = true;
      if (!t->head_seen && !is_followed_redirect(*t) && !deliver_head(t)) return 0;
    }
    return len;
  }
  std::size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.push_back(
        Header{std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1)))});
  }
  return len;
}

size_t Client::Impl::on_read(char* ptr, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  t->last_activity = async::now();
  auto r = t->req.body_source(ptr, size * n);
  if (!r) {
    t->failure = Failure{HttpError::Aborted, "request body source stopped the transfer"};
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

namespace {

// One end of a TCP connection, as the kernel or curl names it.
using Endpoint = platform::facts::SocketEndpoint;

// An address as curl prints it ("127.0.0.1", "::1"), with its port.
std::optional<Endpoint> endpoint_of_text(std::string_view ip, int port) {
  std::string text(ip);
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  Endpoint e;
  e.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.address[0] == 127;
  if (e.family != AF_INET6) return false;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return e.address == kOne || (std::equal(kMapped.begin(), kMapped.end(), e.address.begin()) && e.address[12] == 127);
}

// The proxy curl may take for a request of `scheme` when the request names
// none: the client's own, else the environment's as curl reads it (for
// http only the lower-case name, which a CGI program cannot be handed).
std::optional<std::string> configured_proxy(const ClientOptions& opts, std::string_view scheme) {
  if (opts.proxy) return opts.proxy->empty() ? std::nullopt : opts.proxy;
  static constexpr const char* kHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const std::span<const char* const> names =
      scheme == "https" ? std::span<const char* const>(kHttps) : std::span<const char* const>(kHttp);
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// Whether `peer` is where the proxy `proxy` listens: its port (curl's default
// 1080, 443 for an https proxy) and, when it is named by address, that
// address. A proxy named by host is taken at its port alone.
bool is_proxy_endpoint(std::string_view proxy, const Endpoint& peer) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool matches = false;
  const std::string text(proxy);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    const bool has_port = curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK;
    const bool https = scheme != nullptr && platform::text::eq_ignore_ascii_case(scheme, "https");
    const int at = has_port ? std::atoi(port) : (https ? 443 : 1080);
    if (at == peer.port) {
      auto named = host != nullptr ? endpoint_of_text(host, at) : std::nullopt;
      matches = !named || *named == peer;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return matches;
}

std::string foreign_listener_text(int port, const std::expected<uid_t, platform::facts::SocketOwnerFailure>& owner) {
  if (owner) {
    return "loopback port " + std::to_string(port) + " is held by uid " + std::to_string(*owner) +
           ", not by this user (uid " + std::to_string(::geteuid()) + "); nothing was sent";
  }
  return "the owner of loopback port " + std::to_string(port) + " could not be read (" +
         std::string(platform::facts::failure_name(owner.error())) + "); nothing was sent";
}

}  // namespace

// Before a request goes out on a direct connection to a loopback address:
// a port of this machine that our server left free may have been taken by
// another account, which would then get the request's credentials and
// answer for our server. The listener must be ours, or root's (a
// container's published port is held by root).
int Client::Impl::on_prereq(void* clientp, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(clientp);
  Impl* self = t->impl;
  // A proxy the request names carries every byte of it.
  if (t->req.proxy) return CURL_PREREQFUNC_OK;
  const auto local = endpoint_of_text(local_ip != nullptr ? local_ip : "", local_port);
  std::optional<Endpoint> peer;
  int fd = -1;
  std::shared_ptr<Sock> sock;
  for (const auto& [number, s] : self->socks) {
    if (!s->owned || platform::facts::socket_endpoint(number, /*peer=*/false) != local) continue;
    auto theirs = platform::facts::socket_endpoint(number, /*peer=*/true);
    if (!theirs || theirs->port != primary_port) continue;
    fd = number;
    sock = s;
    peer = theirs;
    break;
  }
  if (!peer) peer = endpoint_of_text(primary_ip != nullptr ? primary_ip : "", primary_port);
  if (!peer || !is_loopback(*peer)) return CURL_PREREQFUNC_OK;
  if (sock && sock->listener_checked) return CURL_PREREQFUNC_OK;
  char* scheme = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme);
  const std::string lower = platform::text::to_ascii_lower(scheme != nullptr ? scheme : "http");
  if (auto proxy = configured_proxy(self->opts, lower); proxy && is_proxy_endpoint(*proxy, *peer)) {
    return CURL_PREREQFUNC_OK;
  }
  std::expected<uid_t, platform::facts::SocketOwnerFailure> owner =
      fd >= 0 ? platform::facts::tcp_peer_listener_owner(fd)
              : std::unexpected(platform::facts::SocketOwnerFailure::not_connected);
  if (owner && (*owner == ::geteuid() || *owner == 0)) {
    sock->listener_checked = true;
    return CURL_PREREQFUNC_OK;
  }
  t->failure = Failure{HttpError::ForeignListener, foreign_listener_text(peer->port, owner)};
  t->failure->while_connecting = true;
  return CURL_PREREQFUNC_ABORT;
}

void Client::Impl::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  drain_done();
  // What this round read reaches the consumers now (see hand_joined).
  std::vector<std::shared_ptr<Transfer>> joined;
  for (const auto& [easy, t] : transfers) {
    if (!t->joined.empty()) joined.push_back(t);
  }
  for (const auto& t : joined) {
    if (!t->done && !hand_joined(*t)) finish(t, CURLE_ABORTED_BY_CALLBACK);
  }
}

void Client::Impl::drain_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = transfers.find(msg->easy_handle);
    if (it == transfers.end()) continue;
    auto t = it->second;
    finish(t, msg->data.result);
  }
}

namespace {

// A failure libcurl reported, with the bound behind it named where libcurl's
// own text names none.
Failure curl_failure(const Transfer& t, CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY && !t.headers_done) return Failure{HttpError::TooLarge, head_line_text()};
  Failure f{map_curl(code), t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code))};
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // libcurl keeps the connect and (on the real clock) the total limit; its
    // clock started after ours, so a total limit it ended has passed on ours.
    const auto elapsed = async::now() - t.started;
    const bool total = t.limits.total.count() > 0 && elapsed >= t.limits.total;
    f.message += total ? " (the total limit)" : " (the connect limit)";
  }
  return f;
}

}  // namespace

void Client::Impl::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  if (t->done) return;
  // The consumer gets every byte read before the end, as it would have
  // without the joining, unless its starter or the client gave it up.
  const bool given_up =
      t->failure && (t->failure->code == HttpError::Aborted || t->failure->code == HttpError::Shutdown);
  if (t->consumer && !t->joined.empty() && !given_up) {
    std::optional<Failure> earlier = t->failure;
    const bool go_on = hand_joined(*t);
    if (earlier) {
      t->failure = std::move(earlier);
    } else if (!go_on) {
      code = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  if (!t->failure && code == CURLE_OK && follow_redirect(t)) return;
  t->done = true;
  t->watchdog.cancel();
  curl_multi_remove_handle(multi, t->easy);
  Result r;
  if (t->failure || code != CURLE_OK) {
    Failure f = t->failure ? *t->failure : curl_failure(*t, code);
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    f.os_errno = static_cast<int>(os_errno);
    // A reused connection reports no connect time of its own; whether the
    // request went out is told by the bytes curl wrote for it.
    long request_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    switch (f.code) {
      case HttpError::Resolve:
      case HttpError::Connect:
      case HttpError::Proxy:
      case HttpError::Tls: f.while_connecting = true; break;
      case HttpError::Timeout: f.while_connecting = request_bytes == 0; break;
      default: break;
    }
    if (t->headers_done && t->resp.status > 0) {
      f.while_reading_body = true;
      f.status = t->resp.status;
    }
    r = std::unexpected(std::move(f));
  } else {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = status;
    fill_connection_info(t->easy, t->resp);
    r = std::move(t->resp);
  }
  if (t->pulled) {
    std::lock_guard lock(t->pulled->mu);
    if (!r) {
      if (!t->pulled->failure) t->pulled->failure = r.error();
    } else {
      t->pulled->ended = true;
      if (!t->pulled->head) {
        t->pulled->head = *r;
        t->pulled->head->body.clear();
      }
    }
    t->pulled->changed.notify_waiters();
  }
  transfers.erase(t->easy);
  curl_easy_cleanup(t->easy);
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  asio::post(strand, [h = std::move(t->handler), r = std::move(r)]() mutable { h(std::move(r)); });
}

namespace {

// What curl says when its own timer ends a transfer, so that a total limit the
// watchdog keeps reads the same.
std::string total_limit_text(CURL* e, async::Duration elapsed) {
  const auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  long request_bytes = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_bytes);
  if (request_bytes == 0) return "Connection timed out after " + ms + " milliseconds (the total limit)";
  curl_off_t received = 0;
  curl_off_t size = -1;
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  std::string text = "Operation timed out after " + ms + " milliseconds with " + std::to_string(received);
  if (size >= 0) text += " out of " + std::to_string(size);
  return text + " bytes received (the total limit)";
}

}  // namespace

namespace {

// The headers that may follow a redirect to another origin: none of them
// carries a credential. Every other header of the request (an API key, a
// token, a cookie) stays with the origin it was meant for.
constexpr std::string_view kCrossOriginHeaders[] = {"Range", "If-Range", "Accept", "Accept-Encoding", "User-Agent"};

enum class HeaderScope { all, cross_origin };

bool goes_cross_origin(std::string_view name) {
  return std::any_of(std::begin(kCrossOriginHeaders), std::end(kCrossOriginHeaders),
                     [&](std::string_view allowed) { return eq_ignore_ascii_case(name, allowed); });
}

curl_slist* header_lines(const std::vector<Header>& headers, bool has_body, HeaderScope scope) {
  curl_slist* lines = nullptr;
  bool has_content_type = false;
  for (const auto& h : headers) {
    if (scope == HeaderScope::cross_origin && !goes_cross_origin(h.name)) continue;
    if (eq_ignore_ascii_case(h.name, "Content-Type")) has_content_type = true;
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's way of sending an empty header
    lines = curl_slist_append(lines, line.c_str());
  }
  // No 100-continue round trip, and no form content type we did not ask for.
  lines = curl_slist_append(lines, "Expect:");
  if (has_body && !has_content_type) lines = curl_slist_append(lines, "Content-Type:");
  return lines;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> origin_of(const char* url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{platform::text::to_ascii_lower(scheme), platform::text::to_ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

// Called with a transfer whose response arrived whole: false when it is the
// final one (or following failed, with t->failure set), true when the
// transfer went on to the redirect's target.
bool Client::Impl::follow_redirect(const std::shared_ptr<Transfer>& t) {
  CURL* e = t->easy;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t->resp.status = status;
  char* target = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
  if (!is_followed_redirect(*t) || !target) return false;
  // A refused redirect fails before any final response came in.
  auto refuse = [&](Failure f) {
    t->failure = std::move(f);
    t->headers_done = false;
    return false;
  };
  if (++t->redirects > 10) return refuse(Failure{HttpError::Internal, "Maximum (10) redirects followed"});
  char* current = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &current);
  const auto from = current ? origin_of(current) : std::nullopt;
  const auto to = origin_of(target);
  const auto first = origin_of(t->req.url.c_str());
  if (!from || !to || !first || (to->scheme != "http" && to->scheme != "https")) {
    return refuse(Failure{HttpError::InvalidRequest, "redirect to an unsupported address refused"});
  }
  if (from->scheme == "https" && to->scheme == "http") {
    return refuse(Failure{HttpError::InvalidRequest,
                          "redirect from https to http refused (http://" + to->host + ":" + to->port + ")"});
  }
  Request& r = t->req;
  const bool to_get = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
  if (!to_get && r.body_source) return refuse(Failure{HttpError::Send, "necessary data rewind wasn't possible"});
  if (!t->total_on_watchdog && t->limits.total.count() > 0) {
    // curl's own timer starts again with each transfer: it gets what is left.
    const auto elapsed = async::now() - t->started;
    const auto left = t->limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    if (left.count() <= 0) return refuse(Failure{HttpError::Timeout, total_limit_text(e, elapsed)});
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  const std::string next(target);  // curl's copy dies with the next option set
  curl_multi_remove_handle(multi, e);
  curl_easy_setopt(e, CURLOPT_URL, next.c_str());
  if (to_get) {
    // The body stays where curl points at it; a GET sends none.
    r.method = "GET";
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  const bool has_body = !to_get && (r.body_source || !(r.shared_body ? *r.shared_body : r.body).empty());
  curl_slist_free_all(t->headers);
  t->headers =
      header_lines(r.headers, has_body, same_origin(*to, *first) ? HeaderScope::all : HeaderScope::cross_origin);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  t->resp = Response{};
  t->headers_done = false;
  t->head_seen = false;
  t->in_trailers = false;
  t->head_bytes = 0;
  t->head_fields = 0;
  t->errbuf[0] = '\0';
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return refuse(Failure{HttpError::Internal, curl_multi_strerror(mc)});
  }
  return true;
}

void Client::Impl::arm_watchdog(const std::shared_ptr<Transfer>& t) {
  std::optional<async::TimePoint> deadline;
  auto keep_earliest = [&](async::TimePoint d) {
    if (!deadline || d < *deadline) deadline = d;
  };
  if (!t->headers_done && t->limits.headers.count() > 0) keep_earliest(t->started + t->limits.headers);
  if (t->limits.idle.count() > 0) keep_earliest(t->last_activity + t->limits.idle);
  if (t->total_on_watchdog) keep_earliest(t->started + t->limits.total);
  if (!deadline) return;
  std::weak_ptr<Transfer> weak = t;
  t->watchdog.async_wait_until(
      *deadline, asio::bind_executor(strand, [self = shared_from_this(), weak](boost::system::error_code ec) {
        auto t = weak.lock();
        if (ec || !t || t->done) return;
        auto now = async::now();
        if (!t->headers_done && t->limits.headers.count() > 0 && now >= t->started + t->limits.headers) {
          t->failure = Failure{HttpError::Timeout,
                               "no response headers within " + std::to_string(t->limits.headers.count()) + " ms"};
          self->finish(t, CURLE_OPERATION_TIMEDOUT);
        } else if (t->limits.idle.count() > 0 && now >= t->last_activity + t->limits.idle) {
          t->failure = Failure{HttpError::Timeout, idle_limit_text(t->limits.idle)};
          self->finish(t, CURLE_OPERATION_TIMEDOUT);
        } else if (t->total_on_watchdog && now >= t->started + t->limits.total) {
          t->failure = Failure{HttpError::Timeout, total_limit_text(t->easy, now - t->started)};
          self->finish(t, CURLE_OPERATION_TIMEDOUT);
        } else {
          self->arm_watchdog(t);
        }
      }));
}

void Client::Impl::begin(Request req, BodyReader body, Handler handler, std::shared_ptr<PulledTransfer::State> pulled,
                         std::shared_ptr<StartedTransfer::State> handle) {
  if (handle && handle->cancelled) {
    asio::post(strand, [h = std::move(handler)] {
      h(std::unexpected(Failure{HttpError::Aborted, "transfer cancelled by its starter"}));
    });
    return;
  }
  if (closed) {
    asio::post(strand, [h = std::move(handler)] {
      h(std::unexpected(Failure{HttpError::Shutdown, "client shut down"}));
    });
    return;
  }
  auto t = std::make_shared<Transfer>(strand);
  t->impl = this;
  t->pulled = pulled;
  t->limit = body.limit();
  t->consumer = body.consumer();
  if (pulled) pulled->transfer = t;
  if (handle) handle->transfer = t;
  t->req = std::move(req);
  t->handler = std::move(handler);
  t->limits = t->req.timeouts.value_or(opts.timeouts);
  t->started = t->last_activity = async::now();
  if (pulled && t->req.accept_encoding && !t->limit.kept_bytes()) {
    // A decoded body is held without a pause (see `decoding`): only a kept
    // limit bounds it.
    asio::post(strand, [h = std::move(t->handler)] {
      h(std::unexpected(
          Failure{HttpError::InvalidRequest, "a pulled transfer asks for compression only within a kept limit"}));
    });
    return;
  }
  CURL* e = curl_easy_init();
  if (!e) {
    asio::post(strand, [h = std::move(t->handler)] {
      h(std::unexpected(Failure{HttpError::Internal, "curl_easy_init"}));
    });
    return;
  }
  t->easy = e;
  Request& r = t->req;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by curl, which would send every header
  // of the request to whichever origin the redirect names.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (r.accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect.count()));
  // On a manual clock the total limit is watched with the other two, so that a
  // test passes it by moving that clock; on the real one curl's timer keeps it.
  t->total_on_watchdog = t->limits.total.count() > 0 && async::Timer::on_manual_clock();
  if (t->limits.total.count() > 0 && !t->total_on_watchdog) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->limits.total.count()));
  }
  if (opts.ca_pem) {
    curl_blob blob{.data = const_cast<char*>(opts.ca_pem->data()), .len = opts.ca_pem->size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (opts.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (r.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, r.proxy->url.c_str());
    // An empty exclusion list also overrides the environment's no_proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (r.proxy->username) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, r.proxy->username->c_str());
    if (r.proxy->password) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, r.proxy->password->c_str());
  } else {
    if (opts.proxy) curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy->c_str());
    if (opts.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, opts.no_proxy->c_str());
  }
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  if (!r.verify_tls) {
    // curl reuses a cached connection only for the same verification
    // settings, so this never relaxes another request's connection.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (pulled) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kPulledReadBytes);

  const std::string& fixed_body = r.shared_body ? *r.shared_body : r.body;
  bool has_body = r.body_source || !fixed_body.empty();
  if (r.body_source) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_off_t len = r.body_length ? static_cast<curl_off_t>(*r.body_length) : -1;
    if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
      if (r.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && fixed_body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // curl reads the bytes in place: the transfer keeps them alive.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, fixed_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fixed_body.size()));
  }

  // A line break in a header would end it early and smuggle in another one.
  for (const auto& h : r.headers) {
    if ((h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      t->failure = Failure{HttpError::InvalidRequest, "invalid HTTP header value for " + h.name};
      curl_easy_cleanup(e);
      t->easy = nullptr;
      asio::post(strand, [h = std::move(t->handler), f = *t->failure] { h(std::unexpected(f)); });
      return;
    }
  }

  t->headers = header_lines(r.headers, has_body, HeaderScope::all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  transfers.emplace(e, t);
  CURLMcode mc = curl_multi_add_handle(multi, e);
  if (mc != CURLM_OK) {
    t->failure = Failure{HttpError::Internal, curl_multi_strerror(mc)};
    t->done = false;
    finish(t, CURLE_FAILED_INIT);
    return;
  }
  arm_watchdog(t);
}

void Client::Impl::resume(const std::shared_ptr<PulledTransfer::State>& st) {
  auto t = std::static_pointer_cast<Transfer>(st->transfer.lock());
  if (!t || t->done || !t->easy) return;
  // Unpausing may hand the held bytes to on_write at once.
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
  action(CURL_SOCKET_TIMEOUT, 0);
}

void Client::Impl::abort(const std::shared_ptr<PulledTransfer::State>& st) {
  auto t = std::static_pointer_cast<Transfer>(st->transfer.lock());
  if (!t || t->done) return;
  t->failure = Failure{HttpError::Aborted, "transfer aborted by its reader"};
  {
    // The reader asked for no more: what still waits for it is dropped.
    std::lock_guard lock(st->mu);
    st->pieces.clear();
    st->held = 0;
  }
  finish(t, CURLE_ABORTED_BY_CALLBACK);
}

void Client::Impl::cancel(const std::shared_ptr<StartedTransfer::State>& handle) {
  handle->cancelled = true;
  auto t = std::static_pointer_cast<Transfer>(handle->transfer.lock());
  if (!t || t->done) return;
  t->failure = Failure{HttpError::Aborted, "transfer cancelled by its starter"};
  finish(t, CURLE_ABORTED_BY_CALLBACK);
}

void Client::Impl::close_all() {
  closed = true;
  timer.cancel();
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [e, t] : transfers) all.push_back(t);
  for (auto& t : all) {
    t->failure = Failure{HttpError::Shutdown, "client shut down"};
    finish(t, CURLE_ABORTED_BY_CALLBACK);
  }
  // Idle cached connections may still be watched; nothing is re-armed now.
  for (auto& [fd, s] : socks) {
    boost::system::error_code ec;
    s->d.cancel(ec);
  }
}

// ---------------------------------------------------------------------------
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (eq_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, ClientOptions options) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  impl->multi = curl_multi_init();
  for (const std::string& rule : impl->opts.connect_to)
    impl->connect_to = curl_slist_append(impl->connect_to, rule.c_str());
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { shutdown(); }

StartedTransfer Client::start(Request request, BodyReader body, Handler handler) {
  StartedTransfer handle;
  start(std::move(request), std::move(body), std::move(handler), handle);
  return handle;
}

void Client::start(Request request, BodyReader body, Handler handler, const StartedTransfer& handle) {
  handle.state()->impl = impl_;
  asio::post(impl_->strand, [impl = impl_, req = std::move(request), body = std::move(body), h = std::move(handler),
                             st = handle.state()]() mutable {
    impl->begin(std::move(req), std::move(body), std::move(h), nullptr, std::move(st));
  });
}

StartedTransfer::StartedTransfer() : state_(std::make_shared<State>()) {}

void StartedTransfer::cancel() const {
  auto st = state_;
  if (auto impl = st->impl.lock()) asio::post(impl->strand, [impl, st] { impl->cancel(st); });
}

std::shared_ptr<PulledTransfer> Client::open(Request request, BodyLimit limit) {
  request.on_head = nullptr;
  auto st = std::make_shared<PulledTransfer::State>();
  st->impl = impl_;
  asio::post(impl_->strand, [impl = impl_, req = std::move(request), st, limit]() mutable {
    impl->begin(
        std::move(req), limit,
        [st](Result r) {
          // finish() filled the state already; this only covers a transfer
          // that never started.
          std::lock_guard lock(st->mu);
          if (!r && !st->failure && !st->ended) st->failure = r.error();
          st->changed.notify_waiters();
        },
        st, nullptr);
  });
  return std::make_shared<PulledTransfer>(st);
}

PulledTransfer::~PulledTransfer() { abort(); }

asio::awaitable<std::expected<Response, Failure>> PulledTransfer::head() {
  auto st = state_;
  for (;;) {
    auto woken = st->changed.notified();
    {
      std::lock_guard lock(st->mu);
      if (st->head) co_return *st->head;
      if (st->failure) co_return std::unexpected(*st->failure);
    }
    co_await woken.wait();
  }
}

asio::awaitable<std::expected<std::string, Failure>> PulledTransfer::next_chunk() {
  auto st = state_;
  // Bytes already waiting are taken without a registration to wake on.
  for (bool registered = false;; registered = true) {
    std::optional<platform::async::Notified> woken;
    if (registered) woken.emplace(st->changed.notified());
    std::string got;
    bool was_paused = false;
    {
      std::lock_guard lock(st->mu);
      if (!st->pieces.empty()) {
        got = std::move(st->pieces.front().bytes);
        st->pieces.pop_front();
        st->held -= got.size();
        if (st->paused && st->held < kPulledResumeBelow && st->pieces.size() < kPulledWindowPieces / 2) {
          was_paused = std::exchange(st->paused, false);
        }
      } else if (st->failure) {
        co_return std::unexpected(*st->failure);
      } else if (st->ended) {
        co_return std::string();
      }
    }
    if (!got.empty()) {
      // A transfer that kept writing needs no resume: only a paused one waits for it.
      if (was_paused) {
        if (auto impl = st->impl.lock()) asio::post(impl->strand, [impl, st] { impl->resume(st); });
      }
      co_return got;
    }
    if (woken) co_await woken->wait();
  }
}

asio::awaitable<std::expected<PulledChunks, Failure>> PulledTransfer::next_chunks() {
  auto st = state_;
  for (bool registered = false;; registered = true) {
    std::optional<platform::async::Notified> woken;
    if (registered) woken.emplace(st->changed.notified());
    PulledChunks got;
    bool was_paused = false;
    {
      std::lock_guard lock(st->mu);
      if (!st->pieces.empty()) {
        got.chunks.reserve(st->pieces.size());
        for (auto& piece : st->pieces) {
          got.chunks.push_back(std::move(piece.bytes));
          got.pieces += piece.pieces;
        }
        st->pieces.clear();
        st->held = 0;
        was_paused = std::exchange(st->paused, false);
      } else if (st->failure) {
        co_return std::unexpected(*st->failure);
      } else if (st->ended) {
        co_return got;
      }
    }
    if (!got.chunks.empty()) {
      if (was_paused) {
        if (auto impl = st->impl.lock()) asio::post(impl->strand, [impl, st] { impl->resume(st); });
      }
      co_return got;
    }
    if (woken) co_await woken->wait();
  }
}

void PulledTransfer::abort() {
  auto st = state_;
  if (auto impl = st->impl.lock()) asio::post(impl->strand, [impl, st] { impl->abort(st); });
}

void Client::shutdown() {
  asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

const asio::any_io_executor& Client::executor() const { return impl_->ex; }
const ClientOptions& Client::options() const { return impl_->opts; }

}  // namespace platform::http
