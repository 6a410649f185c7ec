#pragma once
// The application's one outgoing HTTP client. libcurl does the protocol work
// (HTTP/1.1 and HTTP/2, TLS against the system trust store, proxies from the
// environment or set explicitly); its multi interface is driven by the Asio
// executor the client is created on, so no thread of its own is started and a
// request never blocks the caller.
//
//   auto client = http::Client::create(io.get_executor());
//   http::Request req{.method = "POST", .url = url, .body = payload};
//   req.headers.push_back({"Content-Type", "application/json"});
//   auto sending = client->async_send(std::move(req), http::BodyLimit::kept(64 * 1024), asio::use_awaitable);
//   http::Result r = co_await std::move(sending);
//
// Every request is bounded: connect, time to the response headers, idle time
// between bytes and (optionally) total time. Bodies may be streamed both ways.
// Every byte of a response the protocol library hands over counts against a
// bound: its status, header and trailer lines together against kMaxHeadBytes
// and kMaxHeadFields (trailers are counted and dropped: nothing reads them),
// its body against the limit its caller names at the call.
//
// A relay pulls a response instead: open() hands back the transfer at once,
// its head as soon as the headers are in, then the body as it came; once a
// mebibyte waits for its reader the transfer is paused, so a slow reader
// slows the peer instead of filling memory. Small pieces are joined while
// they wait, so a peer that cuts its body into single bytes costs what one
// that sends it whole does.
//
//   auto t = client->open(std::move(req), http::BodyLimit::passed_through());
//   auto head = co_await t->head();          // status and headers, or the failure
//   for (;;) { auto c = co_await t->next_chunk(); if (!c || c->empty()) break; forward(*c); }
//   t->abort();                              // from any thread; ends the transfer
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

enum class HttpError {
  InvalidRequest,  // malformed URL, unsupported scheme, bad option
  Resolve,         // host name could not be resolved
  Connect,         // no connection could be made
  Tls,             // handshake or certificate verification failed
  Proxy,           // the proxy refused or could not be reached
  Timeout,         // a connect, header, idle or total limit ran out; the text names which
  Send,            // failed while sending the request
  Receive,         // failed while receiving the response
  TooLarge,        // response head or body above its limit
  Aborted,         // the body consumer or source asked to stop
  Shutdown,        // the client was shut down
  // A loopback peer's listener belongs to another account of this machine,
  // or its owner could not be read; nothing was sent to it.
  ForeignListener,
  Internal,
};

std::string_view error_name(HttpError e);

// What one response's status, header and trailer lines may hold together,
// interim answers included: past either bound the transfer fails with
// TooLarge ("response headers and trailers above 262144 bytes", "… above
// 1000 fields"). A real head is a few kilobytes in a few dozen fields.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;
inline constexpr std::size_t kMaxHeadFields = 1000;
// The protocol library's bound on one status or header line. Past it the
// library reports running out of memory; the failure is TooLarge and names
// this bound ("response status or header line above 102400 bytes …").
inline constexpr std::size_t kMaxHeadLineBytes = 100 * 1024;

struct Failure {
  HttpError code;
  std::string message;
  // No connection was made yet (resolving, connecting, proxy or TLS set-up).
  bool while_connecting = false;
  // The response head had arrived; its body could not be read to the end.
  bool while_reading_body = false;
  // The status of that response, with while_reading_body.
  long status = 0;
  // The system's error number for the failed socket operation; 0 when none.
  int os_errno = 0;
};

struct Header {
  std::string name;
  std::string value;
};

// A proxy of one request's own, with its credentials (HTTP Basic for HTTP
// proxies, the user/password method for SOCKS5).
struct RequestProxy {
  std::string url;  // "http://", "https://", "socks4://" or "socks5://" and the proxy's address
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Each limit that ends a transfer is named in its failure's text: "no
// response headers within N ms", "no data delivered for N ms (the idle
// limit)", "… (the total limit)", "… (the connect limit)".
struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds headers{30'000};  // from the start to the final response headers
  // No byte of the request body taken, or of the response's lines or
  // (decoded) body handed over: a peer that sends framing alone (a chunk
  // extension without end, HTTP/2 window updates) moves none.
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds total{0};  // zero: no total limit
};

struct Response;

// What a consumer of a streamed response body answers for each chunk: go on,
// stop (the transfer fails with Aborted), or refuse a part of the body that
// grew past one of the consumer's own bounds (TooLarge, with the text "<what>
// above <limit> bytes", "response body" unless named). A bool converts: true
// goes on, false stops.
class BodyAnswer {
 public:
  // Implicit, so that a consumer written as a lambda answering bool still fits.
  BodyAnswer(bool go_on) : go_on_(go_on) {}
  // `what` is a literal: the answer keeps a view of it.
  static BodyAnswer too_large(std::size_t limit, std::string_view what = "response body") {
    BodyAnswer a(false);
    a.too_large_limit_ = limit;
    a.what_ = what;
    return a;
  }
  bool go_on() const { return go_on_; }
  // The limit a refused part passed; none for a plain stop.
  std::optional<std::size_t> too_large_limit() const { return too_large_limit_; }
  // What passed it.
  std::string_view what() const { return what_; }

 private:
  bool go_on_;
  std::optional<std::size_t> too_large_limit_;
  std::string_view what_;
};

// How much of a response body its reader takes in. Every read of a body
// names one, so that none is read without a bound: kept(n) hands the reader
// at most n bytes in all and then fails the transfer with TooLarge ("response
// body above n bytes"); passed_through() is for a stream forwarded or written
// on chunk by chunk, which keeps none of it and may run for as long as it
// likes (its reader bounds whatever else it keeps). There is no default.
class BodyLimit {
 public:
  static constexpr BodyLimit kept(std::size_t bytes) { return BodyLimit(bytes); }
  static constexpr BodyLimit passed_through() { return BodyLimit(std::nullopt); }
  // The bytes a reader takes in all; none for a stream passed through.
  constexpr std::optional<std::size_t> kept_bytes() const { return kept_; }

 private:
  explicit constexpr BodyLimit(std::optional<std::size_t> kept) : kept_(kept) {}
  std::optional<std::size_t> kept_;
};

// A consumer of a streamed response body and the limit of what it takes in.
//
//   http::BodyConsumer into_head{http::BodyLimit::kept(64 * 1024),
//                                [&](std::string_view c) { head.append(c); return true; }};
class BodyConsumer {
 public:
  BodyConsumer(BodyLimit limit, std::function<BodyAnswer(std::string_view chunk)> consume)
      : limit_(limit), consume_(std::move(consume)) {}
  BodyAnswer operator()(std::string_view chunk) const { return consume_(chunk); }
  BodyLimit limit() const { return limit_; }

 private:
  BodyLimit limit_;
  std::function<BodyAnswer(std::string_view chunk)> consume_;
};

// How a sent request's response body is read, named at every send: collected
// into Response::body within BodyLimit::kept(n) (a body of n + 1 bytes fails
// with TooLarge), read and dropped under passed_through(), or handed to a
// consumer under the consumer's own limit. There is no default.
//
//   client->async_send(std::move(req), http::BodyLimit::kept(1024 * 1024), asio::use_awaitable);
//   client->start(std::move(req), http::BodyConsumer{http::BodyLimit::passed_through(), write_on}, done);
class BodyReader {
 public:
  // Implicit, so that a call names its limit or its consumer alone.
  BodyReader(BodyLimit collected) : limit_(collected) {}
  BodyReader(BodyConsumer consumer) : limit_(consumer.limit()), consumer_(std::move(consumer)) {}
  BodyLimit limit() const { return limit_; }
  // None when the body is collected (or dropped) under limit().
  const std::optional<BodyConsumer>& consumer() const { return consumer_; }

 private:
  BodyLimit limit_;
  std::optional<BodyConsumer> consumer_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // A body shared with other attempts of the same request; sent without a
  // copy, and preferred over `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // Streams the request body instead of `body`: fills the buffer and returns
  // the bytes written, 0 at the end, or std::nullopt to abort.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> body_source;
  // Known length of a streamed body; chunked transfer when absent.
  std::optional<std::uint64_t> body_length;
  // Sees the final response's status and headers as soon as they are in,
  // before any body byte; false aborts.
  std::function<bool(const Response& head)> on_head;
  // Ask for compressed bodies and decode them. Every decoded piece counts
  // against the reader's bound as it comes, so a small body that inflates
  // without end ends at that bound. Off unless a reader wants compression:
  // none does now. A pulled transfer that asks needs a kept limit, as it is
  // not paused while decoding (the protocol library would inflate the rest of
  // what it read into a buffer of its own); passed through it fails with
  // InvalidRequest.
  bool accept_encoding = false;
  std::optional<Timeouts> timeouts;  // the client's defaults when absent
  // At most 10 redirects are followed; the eleventh fails the request, and so
  // does a redirect from https to http (InvalidRequest). A redirect to another
  // origin than the request's takes only the headers that carry no credential
  // (Range, If-Range, Accept, Accept-Encoding, User-Agent); a proxy's
  // credentials still go to the proxy.
  bool follow_redirects = false;
  // When set, the request goes through this proxy only: the client's proxy
  // options and the environment's proxy and no_proxy settings are not used.
  std::optional<RequestProxy> proxy;
  // False accepts any certificate, on the server's and on a proxy's TLS
  // connection. Only for a caller that proves the bytes some other way.
  bool verify_tls = true;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order; never its trailers
  std::string body;             // empty when streamed to a consumer or dropped
  std::string version;          // of the final response: "HTTP/1.1", "HTTP/2.0"; empty when unknown
  std::string remote_addr;      // the answering peer as address:port ("[::1]:443"); empty when unknown

  // First header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

using Result = std::expected<Response, Failure>;

struct ClientOptions {
  std::string user_agent = "quorrel";
  Timeouts timeouts;
  // Replaces the system trust store (tests point it at their own CA).
  std::optional<std::string> ca_file;
  // Trust anchors in PEM, held in memory: the only ones trusted, in place of
  // the system store and of `ca_file`.
  std::optional<std::string> ca_pem;
  // Explicit proxy and exclusions; otherwise curl's environment variables
  // (http_proxy, https_proxy, all_proxy, no_proxy) apply.
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  // curl's CONNECT_TO rules ("host:port:connect-host:connect-port"): the URL,
  // its Host header and the certificate name stay, only the TCP peer changes.
  std::vector<std::string> connect_to;
};

// Body bytes a pulled transfer's reader took at once: the pieces as they were
// held (small ones joined), in order, and how many pieces the peer's stream
// had cut them in (the protocol library's deliveries), which a reader that
// counts the peer's chunks reports.
struct PulledChunks {
  std::vector<std::string> chunks;
  std::uint64_t pieces = 0;
};

// One transfer whose response is pulled (Client::open). Its methods may be
// called from any thread; head() and next_chunk() may be cancelled (the
// transfer goes on until abort() or the end).
class PulledTransfer {
 public:
  struct State;
  explicit PulledTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~PulledTransfer();
  PulledTransfer(const PulledTransfer&) = delete;
  PulledTransfer& operator=(const PulledTransfer&) = delete;

  // The final response's status and headers (its body stays empty), or the
  // failure that came first.
  boost::asio::awaitable<std::expected<Response, Failure>> head();
  // The next body bytes waiting (one held piece); an empty string at the end.
  boost::asio::awaitable<std::expected<std::string, Failure>> next_chunk();
  // Every piece waiting now, in order, once there is at least one; none at
  // the end. A reader that forwards them together needs one wake-up for all.
  boost::asio::awaitable<std::expected<PulledChunks, Failure>> next_chunks();
  // Ends the transfer (Aborted); a chunk being read is dropped.
  void abort();

 private:
  std::shared_ptr<State> state_;
};

// A started transfer its starter may end: cancel() from any thread fails it
// with Aborted unless it has finished already.
class StartedTransfer {
 public:
  struct State;
  StartedTransfer();
  void cancel() const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handler = std::function<void(Result)>;

  static std::shared_ptr<Client> create(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a request from any thread; the handler runs on the client's strand.
  StartedTransfer start(Request request, BodyReader body, Handler handler);
  void start(Request request, BodyReader body, Handler handler, const StartedTransfer& handle);

  // Completion signature void(Result): works with use_awaitable, use_future,
  // callbacks; the handler runs on its associated executor. Cancelling the
  // operation (a task's cancellation, the loser of a race) ends the transfer.
  template <typename Token>
  auto async_send(Request request, BodyReader body, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [self = shared_from_this()](auto handler, Request req, BodyReader body) {
          auto ex = boost::asio::get_associated_executor(handler, self->executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          StartedTransfer handle;
          // Installed before the start: the answer may come on another thread at once.
          if (slot.is_connected()) slot.assign([handle](boost::asio::cancellation_type) { handle.cancel(); });
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          self->start(
              std::move(req), std::move(body),
              [shared, ex, slot](Result r) mutable {
                boost::asio::dispatch(ex, [shared, slot, r = std::move(r)]() mutable {
                  if (slot.is_connected()) slot.clear();
                  std::move (*shared)(std::move(r));
                });
              },
              handle);
        },
        token, std::move(request), std::move(body));
  }

  // Starts a request whose head and body the caller pulls, at most `limit`
  // of it (the chunks within it are pulled first, then the TooLarge failure).
  // The request's `on_head` is not used.
  std::shared_ptr<PulledTransfer> open(Request request, BodyLimit limit);

  // Fails every transfer in flight with Shutdown and refuses new ones.
  void shutdown();

  const boost::asio::any_io_executor& executor() const;
  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
