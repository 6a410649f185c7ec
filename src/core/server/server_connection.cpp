#include "src/core/server/server_connection.h"

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/server/refused_requests.h"

namespace app_lib::core::server::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using http_server::LocalServer;
using http_server::LocalServerContext;
using http_server::ServerLimits;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kChunk = 65536;
// The most a body read into the caller's memory takes at once.
constexpr std::size_t kBodyRead = 1024 * 1024;
// A streamed answer's writes (see write_response): at most this many buffers
// and about this many bytes each, pieces shorter than kJoinBelow copied into
// one buffer of kJoinedBytes.
constexpr std::size_t kGatherParts = 64;
constexpr std::size_t kHttpChunkBytes = 1024 * 1024;
constexpr std::size_t kJoinBelow = 4096;
constexpr std::size_t kJoinedBytes = 64 * 1024;
// Bodies reserved at least this large have their pages faulted in ahead of
// the reads; for a smaller one the extra call costs more than its faults.
constexpr std::size_t kPrefaultAbove = 1024 * 1024;

using platform::text::to_ascii_lower;

bool hop_by_hop(std::string_view name) {
  return http::iequals(name, "connection") || http::iequals(name, "keep-alive") ||
         http::iequals(name, "transfer-encoding") || http::iequals(name, "upgrade") ||
         http::iequals(name, "proxy-connection");
}

// What an HTTP/1.1 answer leaves out: the hop-by-hop headers, except that a
// 101 keeps them all and a 426 names the protocol to switch to in its Upgrade
// header (RFC 9110 15.5.22). The Connection header is the connection's own
// (see connection_field).
bool dropped_from_h1(unsigned status, std::string_view name) {
  if (!hop_by_hop(name) || status == 101) return false;
  return !(status == 426 && http::iequals(name, "upgrade"));
}

// The Connection header of a whole-body HTTP/1.1 answer, none when the
// connection stays open and nothing is named. An Upgrade header is itself
// hop-by-hop, so a 426 that names the protocol lists it in Connection
// (RFC 9110 7.8), with "close" beside it when the connection ends.
std::string_view connection_field(const http::Response& r, bool keep_alive) {
  if (r.status == 426 && r.find_header("upgrade")) {
    return keep_alive ? "Connection: upgrade\r\n" : "Connection: upgrade, close\r\n";
  }
  return keep_alive ? "" : "Connection: close\r\n";
}

// The deadline watches below sleep on the async toolkit's clock, so that tests
// can pass a limit without waiting for it.
namespace async = platform::async;
using async::TimePoint;
constexpr TimePoint kNoDeadline = TimePoint::max();

// Sleeps until `until`, or until `stop` is cancelled.
awaitable<void> sleep_unless_stopped(TimePoint until, const async::CancellationToken& stop) {
  (void)co_await async::race(async::sleep_until(until), stop.cancelled());
}

// The shortest limit. A watch sleeps at most this long, so a deadline armed
// while it sleeps lies at least that far ahead, and the watch wakes in time.
std::chrono::seconds watch_period(const ServerLimits& limits) {
  return std::max<std::chrono::seconds>(
      std::min({limits.idle_timeout, limits.write_timeout, limits.byte_timeout, limits.request_timeout}),
      std::chrono::seconds(1));
}

// A request that passed its limits is answered so, and its connection closed.
constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Of a chunked request body, what passed the bound on its unparsed bytes: its
// framing or its trailers, which nothing reads. As an HTTP/2 request's
// trailers count against the header limit, so do these.
std::string trailers_text(const ServerLimits& limits) {
  return "request chunk framing or trailers above " + std::to_string(limits.header_limit + kChunk) + " bytes";
}
std::string trailers_answer(const ServerLimits& limits) {
  const std::string text = trailers_text(limits);
  return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: " + std::to_string(text.size()) +
         "\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\n" + text;
}
// A chunked body's framing may take this much per body byte (a 1-byte
// chunk's size line and its two line ends take five) before the rest counts
// against the bound on its unparsed bytes: extensions that outweigh their
// chunks end the request as trailers without end do.
constexpr std::uint64_t kFramingPerBodyByte = 16;

// A request that comes while the server's connections hold more than their
// limit together is answered so, and its connection closed (HTTP/2: the
// stream ended); nothing already under way is touched.
std::string held_text(const ServerLimits& limits) {
  return "the loopback server's connections hold more than " + std::to_string(limits.held_limit) + " bytes";
}
std::string held_answer(const ServerLimits& limits) {
  const std::string text = held_text(limits);
  return "HTTP/1.1 503 Service Unavailable\r\ncontent-length: " + std::to_string(text.size()) +
         "\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\n" + text;
}
void log_held_refusal(const ServerLimits& limits) {
  refused_requests::log_line(log::Level::warn, http_server::kLogTarget,
                             "[local-server] refused a request: " + held_text(limits));
}

// One connection's share of what the server's connections hold together;
// its parts are set as they change and all given back when it ends. Once
// what they hold has fallen from near the limit, the heap's free pages go
// back to the system when the connection is gone (posted, so that the rest
// of its memory has gone too): the heads and bodies freed lie between pages
// still in use, which the allocator keeps (the program stayed at its peak
// after the peers that held it left).
class Tally {
 public:
  Tally(std::shared_ptr<Registry> registry, std::size_t limit, asio::any_io_executor ex)
      : registry_(std::move(registry)), limit_(limit), ex_(std::move(ex)) {}
  ~Tally() {
    registry_->release(mine_);
    if (registry_->trim_due(limit_)) asio::post(ex_, [] { ::malloc_trim(0); });
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  // Sets one part (its last value in `part`) to `now`.
  void set(std::size_t& part, std::size_t now) {
    if (now > part) {
      registry_->hold(now - part, limit_);
      mine_ += now - part;
    } else {
      const std::size_t less = std::min(part - now, mine_);
      registry_->release(less);
      mine_ -= less;
    }
    part = now;
  }
  bool over() const { return registry_->held() > limit_; }

 private:
  std::shared_ptr<Registry> registry_;
  std::size_t limit_;
  asio::any_io_executor ex_;
  std::size_t mine_ = 0;
};

// --- HTTP/1.1 -------------------------------------------------------------------------------

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// An HTTP/1.1 connection's socket and what its requests reuse.
//
// Timeouts: every read is preceded by arm_read() and every write by arm(),
// each followed by settle(); a watchdog task (one per connection, on the
// connection's strand) acts when an armed deadline passes. Arming is a clock
// read and a store, where a timer per operation cost a timer start and a
// cancelled wait per read and per write. Between settle() and the next arm
// (while a route runs) nothing is armed, so a slow route is never cut off.
//
// A read waits for a request's first byte up to the idle limit; past it (or
// a write's limit) the watchdog closes the socket. From that byte on, the
// reads of the request's head and body wait up to its byte and whole-request
// limits; past one, the watchdog cancels the read and marks the request
// stalled, and the connection answers it 408 and closes.
struct H1State {
  tcp::socket socket;
  async::CancellationToken watch_stop;
  TimePoint deadline = kNoDeadline;
  // The armed deadline is the request's own (a stall), not the connection's.
  bool deadline_ends_request = false;
  bool timed_out = false;
  bool watch_done = false;
  // When the first byte of the request under way arrived; none between requests.
  TimePoint request_began = kNoDeadline;
  // The request under way passed one of its limits: every further read of it
  // fails, and it is answered 408.
  bool request_stalled = false;
  // The bytes read and not yet parsed, at most unparsed_limit(): a head, or of
  // a chunked body its framing and its trailers, which the parser takes only
  // once their end came (an unbounded buffer held whatever a client sent
  // after its last chunk, gigabytes of trailers from one request).
  beast::flat_buffer buffer;
  // The request under way passed that bound in its body: every further read
  // of it fails, and it is answered 431.
  bool trailers_too_large = false;
  // The head of the response being written; its capacity is kept.
  std::string head;
  // Where request bodies land, chunk by chunk. One per connection, made by
  // the first request that reads a body and reused by the ones after it: most
  // requests have no body, and a fresh zeroed 64 KiB per request was the
  // largest cost of a small request.
  std::unique_ptr<char[]> body_chunk;
  // The parser of the request under way, made afresh in place for each
  // request (a parser reads one message); `requests` counts them, so that a
  // body source kept past its request cannot read the next one's bytes.
  std::optional<Parser> parser;
  std::uint64_t requests = 0;
  // The bytes of a declared-length body still to come once its reader took
  // it over from the parser (see H1Body::append_to); none while the parser
  // reads the body.
  std::optional<std::uint64_t> direct_body_left;
  ServerLimits limits;
  // This connection's share of what the server holds: the unparsed bytes
  // and, while its request runs, the request's head.
  Tally tally;
  std::size_t buffer_held = 0;
  std::size_t head_held = 0;
  // The request under way came while the server held more than its limit.
  bool over_held = false;
  // Of the request under way's chunked body: its framing and body bytes so far.
  std::uint64_t framing_bytes = 0;
  std::uint64_t body_bytes = 0;
  bool idle = true;
  bool stop_after_request = false;
  // The socket is in non-blocking mode, so write_all may try a write in-line.
  bool direct_writes = false;
  H1State(tcp::socket s, ServerLimits l, std::shared_ptr<Registry> registry)
      : socket(std::move(s)),
        buffer(unparsed_limit(l)),
        limits(l),
        tally(std::move(registry), l.held_limit, socket.get_executor()) {}

  void count_buffer() { tally.set(buffer_held, buffer.size()); }
  // After a read of the body through the parser: false once the framing
  // passed what its body allows (see kFramingPerBodyByte).
  bool note_framing(std::size_t consumed, std::size_t body) {
    count_buffer();
    framing_bytes += consumed - std::min(consumed, body);
    body_bytes += body;
    const std::uint64_t allowed = body_bytes * kFramingPerBodyByte;
    return framing_bytes <= allowed || framing_bytes - allowed <= unparsed_limit(limits);
  }

  // A head passes the header limit first; a read may add one chunk to what
  // waits.
  static std::size_t unparsed_limit(const ServerLimits& l) { return l.header_limit + kChunk; }

  void arm(std::chrono::seconds timeout) {
    deadline = async::now() + timeout;
    deadline_ends_request = false;
  }
  void arm_read() {
    const TimePoint now = async::now();
    if (request_began == kNoDeadline) {
      arm(limits.idle_timeout);
      return;
    }
    deadline = std::min(now + limits.byte_timeout, request_began + limits.request_timeout);
    deadline_ends_request = true;
  }
  // After a read of `n` bytes: the first byte begins a request.
  void note_read(std::size_t n) {
    if (n > 0 && request_began == kNoDeadline) request_began = async::now();
  }
  // The operation's outcome, told as a timeout when the watchdog ended it.
  boost::system::error_code settle(boost::system::error_code ec) {
    deadline = kNoDeadline;
    return ec && (timed_out || request_stalled) ? boost::system::error_code(beast::error::timeout) : ec;
  }
  void stop_watch() {
    watch_done = true;
    watch_stop.cancel();
  }
  // Hands the socket on (an upgrade, HTTP/2) in the blocking mode it came
  // in; the watchdog leaves it alone.
  tcp::socket release() {
    stop_watch();
    deadline = kNoDeadline;
    boost::system::error_code ignored;
    if (direct_writes) socket.non_blocking(false, ignored);
    direct_writes = false;
    return std::move(socket);
  }

  char* chunk() {
    if (!body_chunk) body_chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    return body_chunk.get();
  }
  // Whether the request's body has been read to its end.
  bool body_done() const { return direct_body_left ? *direct_body_left == 0 : parser->is_done(); }
};

// Writes all of `parts`: first straight from the calling handler, then what
// the socket did not take at once with the write limit. A small answer
// nearly always goes in the first try, and an asynchronous write would post
// even that completion to the event loop, which wakes the other worker to
// resume the connection there: a thread hand-off per answer.
template <class Buffers>
awaitable<boost::system::error_code> write_all(H1State& st, Buffers parts) {
  std::size_t done = 0;
  if (st.direct_writes) {
    boost::system::error_code ec;
    done = st.socket.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      done = 0;
    } else if (ec || done == asio::buffer_size(parts)) {
      co_return ec;
    }
  }
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(done);
  st.arm(st.limits.write_timeout);
  auto [wec, n] = co_await asio::async_write(st.socket, rest, kTuple);
  co_return st.settle(wec);
}

// Reads the next request's head into `parser`, as Beast's async_read_header
// would: parse what the buffer holds, read more while the head is cut off.
// Beast's operation wraps each read in two composed operations, and each
// takes work on the connection's strand (a type-erased executor made and
// freed per read) for what is, on a kept-alive connection, one read.
awaitable<boost::system::error_code> read_head(H1State& st, Parser& parser) {
  // Bytes a client sent ahead (pipelined) begin the request now.
  st.note_read(st.buffer.size());
  for (;;) {
    if (st.buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(st.buffer.data(), ec);
      st.buffer.consume(used);
      st.count_buffer();
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // The head, whole or in part, of a request that came while the
      // server's connections hold more than their limit.
      if (parser.is_header_done()) st.tally.set(st.head_held, used);
      if (st.tally.over()) {
        st.over_held = true;
        co_return asio::error::no_buffer_space;
      }
      if (parser.is_header_done()) co_return boost::system::error_code();
      if (!ec && used > 0) continue;
    }
    st.arm_read();
    auto [ec, n] = co_await st.socket.async_read_some(st.buffer.prepare(beast::read_size(st.buffer, kChunk)), kTuple);
    ec = st.settle(ec);
    st.buffer.commit(n);
    st.count_buffer();
    st.note_read(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      // The head was cut off: Beast's own verdict on that.
      boost::system::error_code cut;
      parser.put_eof(cut);
      co_return cut ? cut : boost::system::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// Sleeps until the armed deadline, at most for the watch period, and never
// past the end of the request under way's whole limit. A request's deadline
// passed cancels its read and leaves the watch running for the 408's write.
awaitable<void> watch_deadline(std::shared_ptr<H1State> st) {
  const auto period = watch_period(st->limits);
  while (!st->watch_done) {
    const auto now = async::now();
    if (st->deadline <= now) {
      boost::system::error_code ignored;
      if (!st->deadline_ends_request) {
        st->timed_out = true;
        st->socket.close(ignored);
        co_return;
      }
      st->request_stalled = true;
      st->deadline = kNoDeadline;
      st->socket.cancel(ignored);
    }
    TimePoint until = std::min(st->deadline, now + period);
    if (st->request_began != kNoDeadline && st->request_began + st->limits.request_timeout > now) {
      until = std::min(until, st->request_began + st->limits.request_timeout);
    }
    co_await sleep_unless_stopped(until, st->watch_stop);
  }
}

// Tells a route that its client left while it works. Once the request's
// body has been read, the socket's next readiness is the client's close (or
// reset), or bytes of a next request it sent ahead, after which nothing more
// is watched. Cancelling after the route has answered changes nothing.
awaitable<void> watch_peer(std::shared_ptr<H1State> st, std::uint64_t request, async::CancellationToken left) {
  auto [ec] = co_await st->socket.async_wait(tcp::socket::wait_read, kTuple);
  if (st->requests != request) co_return;
  if (!ec) {
    char byte = 0;
    ssize_t n = ::recv(st->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) co_return;
  }
  left.cancel();
}

class H1Body final : public http::BodySource {
 public:
  H1Body(std::shared_ptr<H1State> state, bool expects_continue, async::CancellationToken peer_left)
      : state_(std::move(state)),
        request_(state_->requests),
        expects_continue_(expects_continue),
        peer_left_(std::move(peer_left)) {}

  // Starts watching the client once the body has been read (see watch_peer).
  void body_read() {
    if (watching_ || state_->requests != request_) return;
    watching_ = true;
    asio::co_spawn(state_->socket.get_executor(), watch_peer(state_, request_, peer_left_), asio::detached);
  }

  awaitable<std::expected<std::string, std::string>> next_chunk() override {
    if (state_->requests != request_ || !state_->parser)
      co_return std::unexpected(std::string("request already ended"));
    if (state_->request_stalled) co_return std::unexpected(stalled_message());
    if (state_->trailers_too_large) co_return std::unexpected(trailers_text(state_->limits));
    Parser* parser = &*state_->parser;
    if (state_->body_done()) {
      body_read();
      co_return std::string();
    }
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = co_await write_all(*state_, asio::buffer(kContinue));
      if (ec) co_return std::unexpected(ec.message());
    }
    char* chunk = state_->chunk();
    if (state_->direct_body_left) {
      auto got = co_await read_direct(chunk, kChunk);
      if (!got) co_return std::unexpected(std::move(got.error()));
      co_return std::string(chunk, *got);
    }
    for (;;) {
      parser->get().body().data = chunk;
      parser->get().body().size = kChunk;
      // One read at a time, each within the byte limit.
      state_->arm_read();
      auto [ec, n] = co_await bhttp::async_read_some(state_->socket, state_->buffer, *parser, kTuple);
      ec = state_->settle(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = kChunk - parser->get().body().size;
      if (!state_->note_framing(n, got)) co_return std::unexpected(framing_error());
      if (ec) co_return std::unexpected(read_error(ec));
      if (got > 0) co_return std::string(chunk, got);
      if (parser->is_done()) {
        body_read();
        co_return std::string();
      }
    }
  }

  // The body's bytes go straight into `out`'s own memory, in reads of up to
  // a mebibyte: a large body is copied once, not three times.
  awaitable<std::expected<std::size_t, std::string>> append_to(std::string& out, std::size_t limit) override {
    if (state_->requests != request_ || !state_->parser)
      co_return std::unexpected(std::string("request already ended"));
    if (state_->request_stalled) co_return std::unexpected(stalled_message());
    if (state_->trailers_too_large) co_return std::unexpected(trailers_text(state_->limits));
    Parser* parser = &*state_->parser;
    if (state_->body_done()) {
      body_read();
      co_return 0;
    }
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = co_await write_all(*state_, asio::buffer(kContinue));
      if (ec) co_return std::unexpected(ec.message());
    }
    if (limit == 0) limit = 1;
    // Within what the caller reserved while there is some: a read past it
    // would move the whole body to a buffer twice the size.
    const std::size_t spare = out.capacity() > out.size() ? out.capacity() - out.size() : kBodyRead;
    const std::size_t room = std::min({limit, kBodyRead, spare});
    const std::size_t before = out.size();
    // A body of declared length is read from the socket straight into `out`:
    // through the parser every byte was copied once more, from the
    // connection's buffer, in reads of at most 64 KiB. Chunked bodies keep
    // the parser, which takes their framing off.
    if (!state_->direct_body_left && parser->is_header_done() && !parser->chunked() && parser->content_length()) {
      state_->direct_body_left = parser->content_length_remaining().value_or(0);
    }
    if (state_->direct_body_left) {
      out.resize_and_overwrite(before + room, [](char*, std::size_t n) { return n; });
      prefault_ahead(out, before, room);
      auto got = co_await read_direct(out.data() + before, room);
      out.resize(before + (got ? *got : 0));
      co_return got;
    }
    for (;;) {
      // The parser writes every byte it reports; the rest is cut off below.
      out.resize_and_overwrite(before + room, [](char*, std::size_t n) { return n; });
      parser->get().body().data = out.data() + before;
      parser->get().body().size = room;
      state_->arm_read();
      auto [ec, n] = co_await bhttp::async_read_some(state_->socket, state_->buffer, *parser, kTuple);
      ec = state_->settle(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = room - parser->get().body().size;
      out.resize(before + got);
      if (!state_->note_framing(n, got)) co_return std::unexpected(framing_error());
      if (ec) co_return std::unexpected(read_error(ec));
      if (got > 0) co_return got;
      if (parser->is_done()) {
        body_read();
        co_return 0;
      }
    }
  }

 private:
  // Faults in the pages of `out` the next read may fill, a mebibyte ahead of
  // it and within what the caller reserved: the reads of a 100 MiB body took
  // one page fault per 4 KiB inside the kernel's copy from the socket, where
  // a single call per mebibyte maps them at once. Resident memory runs at most
  // that mebibyte ahead of the bytes read. Only a hint: a kernel without it
  // faults the pages in as before.
  void prefault_ahead(std::string& out, std::size_t from, std::size_t room) {
    if (out.capacity() - from < kPrefaultAbove) return;
    // Another buffer, or one whose bytes came some other way, starts afresh.
    if (out.data() != prefaulted_buffer_ || from > prefaulted_to_) {
      prefaulted_buffer_ = out.data();
      prefaulted_to_ = from;
    }
    if (from + room <= prefaulted_to_) return;
    const std::size_t until = std::min(out.capacity(), prefaulted_to_ + kBodyRead);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The whole pages holding those bytes, all of them within the buffer's mapping.
    const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(out.data() + prefaulted_to_) & ~(page - 1);
    const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(out.data() + until) + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    prefaulted_to_ = until;
  }

  // Up to `room` bytes of a declared-length body into `into`: first what the
  // connection's buffer already holds of it, then from the socket; 0 at its end.
  awaitable<std::expected<std::size_t, std::string>> read_direct(char* into, std::size_t room) {
    std::uint64_t& left = *state_->direct_body_left;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    if (want == 0) co_return 0;
    auto& buffered = state_->buffer;
    if (buffered.size() > 0) {
      const std::size_t n = asio::buffer_copy(asio::buffer(into, want), buffered.data());
      buffered.consume(n);
      state_->count_buffer();
      left -= n;
      co_return n;
    }
    state_->arm_read();
    auto [ec, n] = co_await state_->socket.async_read_some(asio::buffer(into, want), kTuple);
    ec = state_->settle(ec);
    if (ec == asio::error::eof) ec = bhttp::error::partial_message;
    if (ec) co_return std::unexpected(ec.message());
    left -= n;
    co_return n;
  }

  static std::string stalled_message() { return beast::error_code(beast::error::timeout).message(); }

  // A read that found the unparsed bytes at their bound (a chunk's framing or
  // the trailers without end) fails the request for good.
  std::string read_error(boost::system::error_code ec) {
    if (ec != bhttp::error::buffer_overflow) return ec.message();
    return framing_error();
  }
  // So does framing that passed what its body allows.
  std::string framing_error() {
    state_->trailers_too_large = true;
    return trailers_text(state_->limits);
  }

  std::shared_ptr<H1State> state_;
  std::uint64_t request_;
  bool expects_continue_;
  async::CancellationToken peer_left_;
  bool watching_ = false;
  // How far the caller's buffer has been faulted in (prefault_ahead).
  const char* prefaulted_buffer_ = nullptr;
  std::size_t prefaulted_to_ = 0;
};

template <class Body>
void fill_head(bhttp::response<Body>& res, const http::Response& r) {
  res.result(r.status);
  res.version(11);
  for (const auto& [k, v] : r.headers) {
    if (dropped_from_h1(r.status, k)) continue;
    res.insert(k, v);
  }
}

// Watches the connection while a streamed body is written: a client that
// closes is told to the body's source at once, even while the source waits
// for its next chunk. Bytes of a next request are left for the next read.
awaitable<void> watch_client(std::shared_ptr<H1State> st, std::shared_ptr<http::ResponseStream> source,
                             std::shared_ptr<std::atomic<bool>> finished) {
  auto& socket = st->socket;
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  if (finished->exchange(true)) co_return;
  if (!ec) {
    char byte = 0;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      finished->store(false);
      co_return;
    }
  }
  source->client_gone();
}

// The head Beast's serializer writes for a whole-body answer (status line,
// the route's fields in order without hop-by-hop ones, the connection's own
// Connection header, and the body's length in place of any the route
// set), written straight into the connection's reused text: building Beast's
// field list allocated once per field on every answer.
void write_head(std::string& out, const http::Response& r, bool keep_alive) {
  char digits[24];
  out.clear();
  out.append("HTTP/1.1 ");
  auto status_end = std::to_chars(digits, digits + sizeof digits, r.status).ptr;
  out.append(digits, status_end);
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [k, v] : r.headers) {
    if (dropped_from_h1(r.status, k) || http::iequals(k, "content-length")) continue;
    out.append(k);
    out.append(": ");
    out.append(v);
    out.append("\r\n");
  }
  out.append(connection_field(r, keep_alive));
  out.append("Content-Length: ");
  auto length_end = std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr;
  out.append(digits, length_end);
  out.append("\r\n\r\n");
}

awaitable<bool> write_response(const std::shared_ptr<H1State>& state, http::Response& r, bool keep_alive) {
  H1State& st = *state;
  if (r.stream) {
    bhttp::response<bhttp::buffer_body> res;
    fill_head(res, r);
    res.keep_alive(keep_alive);
    res.chunked(true);
    res.body().data = nullptr;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    // Set once either side is done with the body: the watch then stays quiet.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto gone = [&] {
      if (!finished->exchange(true)) r.stream->client_gone();
    };
    st.arm(st.limits.write_timeout);
    auto [hec, hn] = co_await bhttp::async_write_header(st.socket, sr, kTuple);
    hec = st.settle(hec);
    if (hec) {
      gone();
      co_return false;
    }
    asio::co_spawn(st.socket.get_executor(), watch_client(state, r.stream, finished), asio::detached);
    // The chunks ready at once go out as HTTP chunks of one gather write
    // each, tried in-line first: a serializer's composed write per piece
    // posted each completion and framed each piece on its own. Each write
    // takes at most kGatherParts buffers, short pieces copied together into
    // one of them first, so a source that hands over a million 1-byte pieces
    // costs writes of 64 KiB, not a gather list of a million buffers.
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    static constexpr std::string_view kChunkEnd = "\r\n";
    std::vector<asio::const_buffer> parts;
    parts.reserve(kGatherParts + 2);
    std::string joined;
    joined.reserve(kJoinedBytes);
    char size_line[24];
    for (;;) {
      std::vector<std::string> batch = co_await r.stream->next_chunks();
      std::size_t total = 0;
      for (const auto& c : batch) total += c.size();
      if (total == 0 && r.stream->ended_with_error()) {
        finished->store(true);
        co_return false;
      }
      if (total == 0) {
        auto ec = co_await write_all(st, asio::buffer(kLastChunk));
        if (ec) {
          gone();
          co_return false;
        }
        finished->store(true);
        co_return true;
      }
      for (std::size_t next = 0; next < batch.size();) {
        parts.clear();
        joined.clear();
        parts.emplace_back();  // the size line, once the size is known
        std::size_t size = 0;
        // Where the joined run the last part holds begins; none after a piece of its own.
        std::optional<std::size_t> run;
        while (next < batch.size() && parts.size() <= kGatherParts && size < kHttpChunkBytes) {
          const std::string& piece = batch[next];
          if (piece.size() < kJoinBelow) {
            // Joined in place: `joined` never grows past what it reserved, so the parts stay valid.
            if (joined.size() + piece.size() > joined.capacity()) break;
            if (!run) run = joined.size();
            joined.append(piece);
            const asio::const_buffer whole(joined.data() + *run, joined.size() - *run);
            if (parts.size() > 1 && parts.back().data() == whole.data()) {
              parts.back() = whole;
            } else if (!piece.empty()) {
              parts.push_back(whole);
            }
          } else {
            run.reset();
            parts.push_back(asio::buffer(piece));
          }
          size += piece.size();
          ++next;
        }
        if (size == 0) continue;
        char* line_end = std::to_chars(size_line, size_line + sizeof size_line - 2, size, 16).ptr;
        *line_end++ = '\r';
        *line_end++ = '\n';
        parts.front() = asio::buffer(size_line, static_cast<std::size_t>(line_end - size_line));
        parts.push_back(asio::buffer(kChunkEnd));
        auto ec = co_await write_all(st, parts);
        if (ec) {
          gone();
          co_return false;
        }
      }
    }
  }
  if (r.status == 101) {
    // The head only: the connection belongs to the upgrade handler next.
    bhttp::response<bhttp::string_body> res;
    fill_head(res, r);
    bhttp::response_serializer<bhttp::string_body> sr{res};
    st.arm(st.limits.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(st.socket, sr, kTuple);
    co_return !st.settle(ec);
  }
  write_head(st.head, r, keep_alive);
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(st.head), asio::buffer(r.body)};
  auto ec = co_await write_all(st, parts);
  co_return !ec;
}

awaitable<void> serve_h1(std::shared_ptr<H1State> st, std::shared_ptr<Registry> registry,
                         std::shared_ptr<const LocalServerContext> ctx, LocalServer::Dispatch dispatch) {
  for (;;) {
    Parser* parser = &st->parser.emplace();
    st->direct_body_left.reset();
    st->tally.set(st->head_held, 0);
    st->framing_bytes = 0;
    st->body_bytes = 0;
    ++st->requests;
    parser->header_limit(static_cast<std::uint32_t>(st->limits.header_limit));
    parser->body_limit(boost::none);
    st->idle = true;
    if (registry->stopping()) break;
    auto ec = co_await read_head(*st, *parser);
    st->idle = false;
    if (ec) {
      if (st->over_held) {
        log_held_refusal(st->limits);
        const std::string answer = held_answer(st->limits);
        co_await write_all(*st, asio::buffer(answer));
      } else if (st->request_stalled) {
        co_await write_all(*st, asio::buffer(kRequestTimeout));
      } else if (ec == bhttp::error::header_limit) {
        static constexpr std::string_view kTooLarge =
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        co_await write_all(*st, asio::buffer(kTooLarge));
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                 ec != beast::error::timeout && ec != asio::error::connection_reset) {
        co_await write_all(*st, asio::buffer(kBadRequest));
      }
      break;
    }
    auto& head = parser->get();
    // A body framed by any coding but a final "chunked" has no length we
    // can know: taken as empty, its bytes would be read as the next request.
    if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser->chunked()) {
      co_await write_all(*st, asio::buffer(kBadRequest));
      break;
    }
    http::Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    bool expects_continue = false;
    if (auto expect = request.headers.get("expect")) expects_continue = http::iequals(*expect, "100-continue");
    auto body = std::make_shared<H1Body>(st, expects_continue, request.peer_left);
    request.body = body;
    if (st->body_done()) body->body_read();

    http::Response response = co_await dispatch(request, *ctx);

    // Whatever the route made of a body that stopped coming, the client is
    // told it took too long; of one whose trailers passed their bound, which.
    if (st->request_stalled) {
      if (response.stream) response.stream->client_gone();
      co_await write_all(*st, asio::buffer(kRequestTimeout));
      break;
    }
    if (st->trailers_too_large) {
      if (response.stream) response.stream->client_gone();
      const std::string answer = trailers_answer(st->limits);
      co_await write_all(*st, asio::buffer(answer));
      break;
    }
    if (response.status == 101 && response.upgrade) {
      if (!co_await write_response(st, response, true)) break;
      std::string already(static_cast<const char*>(st->buffer.data().data()), st->buffer.size());
      auto socket = st->release();
      st->tally.set(st->head_held, 0);
      co_await response.upgrade->run(std::move(socket), std::move(already));
      co_return;
    }
    if (response.close_unanswered) break;
    // A body the route did not read is not drained: the connection closes.
    bool keep_alive = head.keep_alive() && st->body_done() && !st->stop_after_request && !registry->stopping();
    if (!co_await write_response(st, response, keep_alive)) break;
    if (!keep_alive) break;
    st->request_began = kNoDeadline;
  }
  st->tally.set(st->head_held, 0);
  boost::system::error_code ignored;
  st->socket.shutdown(tcp::socket::shutdown_send, ignored);
  st->socket.close(ignored);
}

// --- HTTP/2 -----------------------------------------------------------------------------------

struct H2Conn;

// An HTTP/2 connection may send this many frames that carry neither a
// request nor data (SETTINGS, PING, PRIORITY, RST_STREAM, WINDOW_UPDATE,
// empty DATA, the head of a stream it refused), and this many more for each
// request it makes and each DATA frame it is sent; past that it is ended
// with GOAWAY ENHANCE_YOUR_CALM.
constexpr std::uint64_t kFramesWithoutData = 1000;
constexpr std::uint64_t kFramesPerRequest = 4;
constexpr std::uint64_t kFramesPerDataSent = 2;

struct H2Stream {
  std::int32_t id = 0;
  http::Request request;
  // Trailer fields: kept apart, because the request's headers are the
  // route's from the moment it was handed over (a route may hold views into
  // them across its body reads). No route reads trailers.
  http::Headers trailers;
  std::size_t header_bytes = 0;
  std::deque<std::string> chunks;
  // What the stream holds of the server's limit (see Tally): its head's
  // fields as kept, and the body bytes its route has not read.
  std::size_t held = 0;
  std::size_t head_kept = 0;
  std::size_t unread = 0;
  // The stream began while the server held more than its limit: nothing of
  // its head is kept, and it is answered 503.
  bool over_held = false;
  bool body_end = false;
  bool closed = false;
  bool responded = false;
  // When the stream's first frame began; the request's limits count from it.
  TimePoint began = kNoDeadline;
  // While its head is still coming: when the head has waited too long for
  // its next bytes, or for the whole request. Kept by the connection's watch.
  TimePoint head_deadline = kNoDeadline;
  // The request passed one of its limits: it is answered 408 and ended.
  bool stalled = false;
  // Wakes the stream's task (its timer never expires by itself); the wait's
  // time limit is `wait_deadline`, kept by the connection's watch, which sets
  // `wait_elapsed` when it passes.
  std::unique_ptr<asio::steady_timer> waiter;
  TimePoint wait_deadline = kNoDeadline;
  bool wait_elapsed = false;
  // The streamed body's source, told when the client resets the stream.
  std::shared_ptr<http::ResponseStream> source;
  bool source_told = false;
  // Tells the route, and the streamed body's source, that the client left.
  void tell_gone() {
    request.peer_left.cancel();
    if (source && !source_told && !out_done) {
      source_told = true;
      source->client_gone();
    }
  }
  // Response body.
  std::string out;
  std::size_t out_off = 0;
  bool out_done = true;
  // The source ended with an error: the answer is cut (no END_STREAM) and
  // reset once what the source gave before it is out.
  bool out_broken = false;
  bool deferred = false;
  // What must follow the answer, sent once the frame carrying its last byte
  // has been serialized: a reset (its code) or a GOAWAY that ends the
  // connection. Submitted earlier, a reset goes out ahead of DATA still
  // waiting for the peer's window and drops a HEADERS still in nghttp2's
  // queue. See H2Conn::follow_answer.
  std::optional<std::uint32_t> reset_after_answer;
  bool goaway_after_answer = false;
  // The answer's head, and its END_STREAM, have been serialized.
  bool head_sent = false;
  bool answer_ended = false;
  void wake() {
    if (waiter) waiter->cancel();
  }
  // Waits for wake() or until `until`; true when that time passed.
  awaitable<bool> wait(asio::any_io_executor ex, TimePoint until) {
    if (!waiter) waiter = std::make_unique<asio::steady_timer>(ex);
    waiter->expires_at(asio::steady_timer::time_point::max());
    wait_deadline = until;
    wait_elapsed = false;
    co_await waiter->async_wait(kTuple);
    wait_deadline = kNoDeadline;
    co_return wait_elapsed;
  }
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(tcp::socket s, ServerLimits l, std::shared_ptr<const LocalServerContext> c, LocalServer::Dispatch d,
         std::shared_ptr<Registry> registry)
      : socket(std::move(s)),
        wake_timer(socket.get_executor()),
        limits(l),
        ctx(std::move(c)),
        dispatch(std::move(d)),
        reader_waiter(socket.get_executor()),
        tally(std::move(registry), l.held_limit, socket.get_executor()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    direct_writes = !ec;
  }
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }

  tcp::socket socket;
  asio::steady_timer wake_timer;
  // When the read under way has waited the idle time, and the end of the
  // connection for its watch (see h2_watch).
  TimePoint read_deadline = kNoDeadline;
  bool idle_expired = false;
  async::CancellationToken watch_stop;
  ServerLimits limits;
  std::shared_ptr<const LocalServerContext> ctx;
  LocalServer::Dispatch dispatch;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  bool closed = false;
  bool draining = false;
  // The connection ends once what nghttp2 has to send is written.
  bool end_after_output = false;
  // Bytes nghttp2 has handed out and the socket has not yet taken.
  std::string out;
  // While a write of `out` is under way, what nghttp2 handed out next.
  std::string ahead;
  // The writer task has an asynchronous write of `out` under way.
  bool writing = false;
  // Wakes the reader when a write ends (it waits while the peer does not
  // take what it is sent); the watch ends the wait at `reader_wait_deadline`.
  asio::steady_timer reader_waiter;
  TimePoint reader_wait_deadline = kNoDeadline;
  bool reader_wait_elapsed = false;
  // This connection's share of what the server holds: `out` and `ahead`
  // here, the streams' heads and unread bodies in each stream.
  Tally tally;
  std::size_t out_held = 0;
  bool held_logged = false;
  // Frames that carried neither a request nor data, and how many may come
  // (see kFramesWithoutData); past it the connection was told to calm down.
  std::uint64_t frames_without_data = 0;
  std::uint64_t frame_allowance = kFramesWithoutData;
  bool calmed = false;
  // Inside nghttp2_session_mem_recv, whose callbacks must not send.
  bool receiving = false;
  // The socket is in non-blocking mode, so flush() may write in-line.
  bool direct_writes = false;
  // The stream whose head (HEADERS and CONTINUATION frames, which nothing may
  // come between) is being received; 0 when none.
  std::int32_t head_stream = 0;

  // Wakes the writer task.
  void signal() { wake_timer.cancel(); }

  // Sends what nghttp2 has ready straight from the calling handler, and
  // wakes the writer task only for what the socket did not take, or for the
  // connection's end. Waking it for every answer cost a cancelled timer wait
  // and an asynchronous write, each posted to the event loop: thread
  // hand-offs between the workers on every request.
  void flush() {
    // The reader flushes once nghttp2 has taken what it read.
    if (receiving) return;
    if (!direct_writes || writing || closed || session == nullptr) {
      signal();
      return;
    }
    for (;;) {
      collect_output();
      if (out.empty()) break;
      boost::system::error_code ec;
      const std::size_t n = socket.write_some(asio::buffer(out), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        closed = true;
        break;
      }
      out.erase(0, n);
      recount_out();
      if (!out.empty()) break;
    }
    if (!out.empty() || closed || end_after_output ||
        (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) {
      signal();
    }
  }

  // Moves nghttp2's ready frames into `out`, up to a bound; while a write
  // of `out` is under way, into `ahead`.
  void collect_output() {
    std::string& into = writing ? ahead : out;
    while (into.size() <= kChunk * 4) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      into.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    recount_out();
  }
  void recount_out() { tally.set(out_held, out.size() + ahead.size()); }
  void recount(H2Stream& st) { tally.set(st.held, st.head_kept + st.unread); }

  // The peer has not taken what was written, and as much again waits behind
  // it (or, told to calm down, it has anything left to take): nothing more
  // is read, as what it sends next could only add to it.
  bool backed_up() {
    if (!writing || session == nullptr) return false;
    collect_output();
    return calmed || ahead.size() > kChunk * 4;
  }
  // Waits until the writer has written what it was writing; true when the
  // write limit passed first.
  awaitable<bool> wait_for_writer() {
    reader_waiter.expires_at(asio::steady_timer::time_point::max());
    reader_wait_deadline = async::now() + limits.write_timeout;
    reader_wait_elapsed = false;
    co_await reader_waiter.async_wait(kTuple);
    reader_wait_deadline = kNoDeadline;
    co_return reader_wait_elapsed;
  }

  // Counts one frame that carried neither a request nor data.
  void frame_without_data() {
    if (calmed || ++frames_without_data <= frame_allowance) return;
    calmed = true;
    end_after_output = true;
    static constexpr std::string_view kWhy = "frames without data past their allowance";
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const std::uint8_t*>(kWhy.data()), kWhy.size());
    refused_requests::log_line(
        log::Level::warn, http_server::kLogTarget,
        fmt::format("[local-server] ended an HTTP/2 connection whose frames without data (SETTINGS, PING, PRIORITY, "
                    "RST_STREAM, WINDOW_UPDATE, empty DATA, refused streams) passed {}, {} a request and {} a DATA "
                    "frame sent: GOAWAY ENHANCE_YOUR_CALM",
                    kFramesWithoutData, kFramesPerRequest, kFramesPerDataSent));
  }

  // The deadline of a read of `st`'s request: its next bytes, within the whole.
  TimePoint request_deadline(const H2Stream& st) const {
    return std::min(async::now() + limits.byte_timeout, st.began + limits.request_timeout);
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void stop_gracefully() {
    draining = true;
    if (streams.empty() && session) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    flush();
  }

  void start_request(const std::shared_ptr<H2Stream>& st);
  // Answers 503 a stream that began while the server held more than its
  // limit, and ends it.
  void refuse_held(const std::shared_ptr<H2Stream>& st);
  void submit(const std::shared_ptr<H2Stream>& st, http::Response& response);
  // Answers a stream whose request passed its limits 408, and ends it. A
  // stream whose head stopped halfway ends the connection too: nothing but
  // the rest of that head may come on it, so no other request can.
  void answer_stalled(const std::shared_ptr<H2Stream>& st, bool head_unfinished = false);
  // Submits what must follow `st`'s answer once its last byte is out. Runs
  // inside nghttp2_session_mem_send too (from on_frame_send), so it does not
  // flush: the caller's output loop, or the caller, sends what it submitted.
  void follow_answer(H2Stream& st);
  awaitable<void> pump(std::shared_ptr<H2Stream> st, std::shared_ptr<http::ResponseStream> source);
};

// The body is held by the stream's own request, so it must not own the stream
// or its connection: that would be a cycle that keeps both, and the nghttp2
// session with them, alive after the connection ends. A read holds them for
// as long as it waits.
class H2Body final : public http::BodySource {
 public:
  static constexpr std::string_view kBodyStalled = "timed out waiting for request body";
  H2Body(const std::shared_ptr<H2Conn>& conn, const std::shared_ptr<H2Stream>& st) : conn_(conn), st_(st) {}
  awaitable<std::expected<std::string, std::string>> next_chunk() override {
    auto conn = conn_.lock();
    auto st = st_.lock();
    if (!conn || !st) co_return std::unexpected(std::string("stream closed by peer"));
    for (;;) {
      if (!st->chunks.empty()) {
        std::string chunk = std::move(st->chunks.front());
        st->chunks.pop_front();
        st->unread -= std::min(st->unread, chunk.size());
        conn->recount(*st);
        // Reading opens the flow-control window again.
        if (conn->session && !st->closed) nghttp2_session_consume(conn->session, st->id, chunk.size());
        conn->flush();
        co_return chunk;
      }
      if (st->body_end) co_return std::string();
      if (st->closed || conn->closed) co_return std::unexpected(std::string("stream closed by peer"));
      if (st->stalled) co_return std::unexpected(std::string(kBodyStalled));
      if (co_await st->wait(conn->socket.get_executor(), conn->request_deadline(*st))) {
        st->stalled = true;
        co_return std::unexpected(std::string(kBodyStalled));
      }
    }
  }

 private:
  std::weak_ptr<H2Conn> conn_;
  std::weak_ptr<H2Stream> st_;
};

ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                      nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t n = std::min(length, st->out.size() - st->out_off);
  if (n > 0) std::memcpy(buf, st->out.data() + st->out_off, n);
  st->out_off += n;
  if (st->out_off == st->out.size()) {
    if (st->out_broken) {
      // No END_STREAM: the reset follows the frame that emptied the buffer.
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else if (st->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      st->wake();
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  if (st->out_off > kChunk * 4 || st->out_off == st->out.size()) {
    st->out.erase(0, st->out_off);
    st->out_off = 0;
    st->wake();
  }
  return static_cast<ssize_t>(n);
}

void H2Conn::submit(const std::shared_ptr<H2Stream>& st, http::Response& response) {
  if (closed || st->closed || session == nullptr) return;
  st->responded = true;
  if (response.close_unanswered) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    flush();
    return;
  }
  std::vector<std::string> storage;
  storage.reserve(response.headers.size() * 2 + 4);
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string name, std::string value) {
    storage.push_back(std::move(name));
    storage.push_back(std::move(value));
    const std::string& n = storage[storage.size() - 2];
    const std::string& v = storage.back();
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::to_string(response.status));
  for (const auto& [k, v] : response.headers) {
    if (hop_by_hop(k)) continue;
    add(to_ascii_lower(k), v);
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &read_response;
  if (response.stream) {
    st->out_done = false;
    st->source = response.stream;
    nghttp2_submit_response(session, st->id, nva.data(), nva.size(), &provider);
    asio::co_spawn(socket.get_executor(), pump(st, response.stream), asio::detached);
  } else {
    add("content-length", std::to_string(response.body.size()));
    st->out = std::move(response.body);
    st->out_done = true;
    nghttp2_submit_response(session, st->id, nva.data(), nva.size(), st->out.empty() ? nullptr : &provider);
  }
  // The rest of a body the route did not read is released as it arrives.
  for (const auto& c : st->chunks) nghttp2_session_consume(session, st->id, c.size());
  st->chunks.clear();
  st->unread = 0;
  recount(*st);
  flush();
}

awaitable<void> H2Conn::pump(std::shared_ptr<H2Stream> st, std::shared_ptr<http::ResponseStream> source) {
  auto self = shared_from_this();
  for (;;) {
    while (!st->closed && !closed && st->out.size() - st->out_off > kChunk * 4) {
      (void)co_await st->wait(socket.get_executor(), async::now() + limits.write_timeout);
    }
    if (st->closed || closed) {
      st->tell_gone();
      co_return;
    }
    std::vector<std::string> batch = co_await source->next_chunks();
    if (st->closed || closed) {
      st->tell_gone();
      co_return;
    }
    bool end = true;
    for (const auto& c : batch) end = end && c.empty();
    if (end && source->ended_with_error()) {
      st->source_told = true;
      st->out_broken = true;
      st->reset_after_answer = NGHTTP2_INTERNAL_ERROR;
      // With nothing left to send, the frame that carried the last byte is out already.
      follow_answer(*st);
    } else if (end) {
      st->out_done = true;
    } else {
      for (const auto& c : batch) st->out.append(c);
    }
    if (st->deferred && !st->out_broken) {
      st->deferred = false;
      nghttp2_session_resume_data(session, st->id);
    }
    flush();
    if (end) co_return;
  }
}

void H2Conn::answer_stalled(const std::shared_ptr<H2Stream>& st, bool head_unfinished) {
  if (closed || st->closed || st->responded || session == nullptr) return;
  http::Response timeout;
  timeout.status = 408;
  submit(st, timeout);
  if (head_unfinished) {
    // A reset would drop the answer; the GOAWAY names this stream as the
    // last one, and the connection ends once both are written.
    st->goaway_after_answer = true;
  } else {
    // The answer is whole: the client is asked to stop sending, not told of an error.
    st->reset_after_answer = NGHTTP2_NO_ERROR;
  }
  follow_answer(*st);
  flush();
}

void H2Conn::follow_answer(H2Stream& st) {
  if (closed || st.closed || session == nullptr) return;
  if (!st.reset_after_answer && !st.goaway_after_answer) return;
  const bool out = st.answer_ended || (st.head_sent && st.out_broken && st.out_off == st.out.size());
  if (!out) return;
  if (st.goaway_after_answer) {
    st.goaway_after_answer = false;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR, nullptr, 0);
    end_after_output = true;
  }
  if (st.reset_after_answer) {
    const std::uint32_t code = *st.reset_after_answer;
    st.reset_after_answer.reset();
    // A whole answer's reset only asks the client to stop sending: once it
    // has finished there is nothing to stop, and the stream is closing.
    if (!(st.answer_ended && st.body_end)) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, code);
  }
}

void H2Conn::refuse_held(const std::shared_ptr<H2Stream>& st) {
  if (closed || st->closed || st->responded || session == nullptr) return;
  if (!held_logged) {
    held_logged = true;
    log_held_refusal(limits);
  }
  http::Response refused;
  refused.status = 503;
  refused.headers.emplace_back("content-type", "text/plain");
  refused.body = held_text(limits);
  submit(st, refused);
  st->reset_after_answer = NGHTTP2_NO_ERROR;
  follow_answer(*st);
  flush();
}

void H2Conn::start_request(const std::shared_ptr<H2Stream>& st) {
  auto self = shared_from_this();
  st->request.version = "HTTP/2.0";
  st->request.body = std::make_shared<H2Body>(self, st);
  asio::co_spawn(
      socket.get_executor(),
      [self, st]() -> awaitable<void> {
        http::Response response = co_await self->dispatch(st->request, *self->ctx);
        if (st->stalled) {
          if (response.stream) response.stream->client_gone();
          self->answer_stalled(st);
          co_return;
        }
        self->submit(st, response);
      },
      asio::detached);
}

// Every frame but DATA that carries a byte or ends its stream counts against
// the connection's allowance of frames without data; a request's HEADERS is
// given back with more (see on_begin_headers), a refused one is not.
int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  if (hd->type == NGHTTP2_DATA && (hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM))) return 0;
  static_cast<H2Conn*>(user)->frame_without_data();
  return 0;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (conn->draining || conn->calmed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  conn->frame_allowance += kFramesPerRequest;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->over_held = conn->tally.over();
  st->began = async::now();
  st->head_deadline = conn->request_deadline(*st);
  conn->head_stream = st->id;
  conn->streams[st->id] = st;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  auto st = conn->find(frame->hd.stream_id);
  if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::size_t field = namelen + valuelen + 32;
  st->header_bytes += field;
  if (st->header_bytes > conn->limits.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const bool request_head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  // Past the server's limit a head still coming is dropped (its stream is
  // answered 503), and so are the trailers of a request under way.
  if (!st->over_held && conn->tally.over()) {
    if (!request_head) return 0;
    st->over_held = true;
    st->request = http::Request{};
    st->head_kept = 0;
    conn->recount(*st);
  }
  if (st->over_held) return 0;
  st->head_kept += field;
  conn->recount(*st);
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (!request_head) {
    st->trailers.add(std::move(n), std::move(v));
    return 0;
  }
  if (n == ":method") {
    st->request.method = std::move(v);
  } else if (n == ":path") {
    st->request.target = std::move(v);
  } else if (n == ":authority") {
    st->request.headers.add("host", std::move(v));
  } else if (!n.empty() && n[0] != ':') {
    st->request.headers.add(std::move(n), std::move(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  // A DATA frame of padding alone carries no data either.
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0 && frame->hd.length <= frame->data.padlen &&
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    conn->frame_without_data();
  }
  auto st = conn->find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    st->head_deadline = kNoDeadline;
    if (conn->head_stream == st->id) conn->head_stream = 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->body_end = true;
    if (st->over_held) {
      conn->refuse_held(st);
      return 0;
    }
    // A head that came too late was answered already.
    if (!st->responded) conn->start_request(st);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    st->body_end = true;
    st->wake();
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  auto st = conn->find(stream_id);
  if (!st || st->responded) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  st->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  st->unread += len;
  conn->recount(*st);
  st->wake();
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* conn = static_cast<H2Conn*>(user);
  if (frame->hd.type == NGHTTP2_DATA) conn->frame_allowance += kFramesPerDataSent;
  auto st = conn->find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) st->head_sent = true;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->answer_ended = true;
  conn->follow_answer(*st);
  return 0;
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  auto st = conn->find(stream_id);
  if (!st) return 0;
  std::size_t unread = 0;
  for (const auto& c : st->chunks) unread += c.size();
  if (unread > 0) nghttp2_session_consume_connection(session, unread);
  st->closed = true;
  conn->tally.set(st->held, 0);
  st->wake();
  st->tell_gone();
  if (conn->head_stream == stream_id) conn->head_stream = 0;
  conn->streams.erase(stream_id);
  if (conn->draining && conn->streams.empty()) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  return 0;
}

// Ends a connection whose read has waited the idle time while no request was
// under way; with requests under way the wait starts over. Ends, too, the
// waits of streams whose time limit passed, and answers 408 a stream whose
// head stopped coming. Each read and each wait only stores its deadline: a
// timer and a race of two operations per read cost more than the read.
awaitable<void> h2_watch(std::shared_ptr<H2Conn> c) {
  const auto period = watch_period(c->limits);
  while (!c->closed) {
    const auto now = async::now();
    if (c->head_stream != 0) {
      auto st = c->find(c->head_stream);
      if (st && st->head_deadline <= now) {
        st->head_deadline = kNoDeadline;
        st->stalled = true;
        c->head_stream = 0;
        c->answer_stalled(st, /*head_unfinished=*/true);
      }
    }
    if (c->read_deadline <= now) {
      if (!c->streams.empty()) {
        c->read_deadline = now + c->limits.idle_timeout;
      } else {
        c->idle_expired = true;
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
        co_return;
      }
    }
    if (c->reader_wait_deadline <= now) {
      c->reader_wait_deadline = kNoDeadline;
      c->reader_wait_elapsed = true;
      c->reader_waiter.cancel();
    }
    TimePoint until = std::min({c->read_deadline, c->reader_wait_deadline, now + period});
    if (auto st = c->head_stream != 0 ? c->find(c->head_stream) : nullptr) until = std::min(until, st->head_deadline);
    for (const auto& [id, st] : c->streams) {
      if (st->wait_deadline <= now) {
        st->wait_deadline = kNoDeadline;
        st->wait_elapsed = true;
        st->wake();
      } else {
        until = std::min(until, st->wait_deadline);
      }
    }
    co_await sleep_unless_stopped(until, c->watch_stop);
  }
}

awaitable<void> h2_reader(std::shared_ptr<H2Conn> c) {
  std::vector<std::uint8_t> buf(kChunk);
  asio::co_spawn(c->socket.get_executor(), h2_watch(c), asio::detached);
  for (;;) {
    // A peer that does not take what it is sent is not read until it does,
    // and is dropped once that has waited the write limit; one told to calm
    // down is not read while anything waits for it.
    bool stuck = false;
    while (!c->closed && !stuck && c->backed_up()) stuck = co_await c->wait_for_writer();
    if (stuck) {
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
    }
    if (stuck) break;
    c->read_deadline = async::now() + c->limits.idle_timeout;
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), kTuple);
    c->read_deadline = kNoDeadline;
    if (ec || c->idle_expired) break;
    // After the GOAWAY, and once the output has ended, what the peer sends is
    // read and dropped.
    if (c->calmed || c->closed) continue;
    // More of a head under way: nothing else may come between its frames.
    if (c->head_stream != 0) {
      if (auto st = c->find(c->head_stream)) st->head_deadline = c->request_deadline(*st);
    }
    c->receiving = true;
    const auto taken = nghttp2_session_mem_recv(c->session, buf.data(), n);
    c->receiving = false;
    if (taken == NGHTTP2_ERR_FLOODED) {
      refused_requests::log_line(log::Level::warn, http_server::kLogTarget,
                                 "[local-server] ended an HTTP/2 connection that left more than 1000 "
                                 "acknowledgements of its PING and SETTINGS frames unread");
    }
    if (taken < 0) break;
    c->flush();
  }
  c->closed = true;
  c->watch_stop.cancel();
  for (auto& [id, st] : c->streams) {
    st->wake();
    st->tell_gone();
  }
  c->signal();
}

awaitable<void> h2_writer(std::shared_ptr<H2Conn> c) {
  for (;;) {
    c->collect_output();
    if (!c->out.empty()) {
      c->writing = true;
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(c->out), kTuple);
      c->writing = false;
      c->out.clear();
      c->out.swap(c->ahead);
      c->recount_out();
      c->reader_waiter.cancel();
      if (ec) break;
      continue;
    }
    if (c->closed || c->end_after_output) break;
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
    c->wake_timer.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake_timer.async_wait(kTuple);
  }
  c->closed = true;
  // The output's end goes out behind what was written. Closed with bytes of
  // the peer's still unread, the socket would be reset and what the peer had
  // not yet taken (a GOAWAY, the last answers) dropped: then the reader takes
  // what it still sends until it closes, for at most the byte limit.
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  int unread = 0;
  if (::ioctl(c->socket.native_handle(), FIONREAD, &unread) != 0) unread = 0;
  if ((c->calmed || unread > 0) && !c->watch_stop.is_cancelled()) {
    co_await sleep_unless_stopped(async::now() + c->limits.byte_timeout, c->watch_stop);
  }
  c->socket.close(ignored);
}

awaitable<void> serve_h2(std::shared_ptr<H2Conn> c, std::string already_read) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c->limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c->limits.header_limit)},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  if (!already_read.empty()) {
    c->receiving = true;
    const auto taken = nghttp2_session_mem_recv(c->session, reinterpret_cast<const std::uint8_t*>(already_read.data()),
                                                already_read.size());
    c->receiving = false;
    if (taken < 0) co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (h2_reader(c) && h2_writer(c));
  for (auto& [id, st] : c->streams) c->tally.set(st->held, 0);
  c->out.clear();
  c->ahead.clear();
  c->recount_out();
}

// --- Protocol choice ------------------------------------------------------------------------------

awaitable<void> run(tcp::socket socket, std::shared_ptr<Registry> registry, ServerLimits limits,
                    std::shared_ptr<const LocalServerContext> ctx, LocalServer::Dispatch dispatch) {
  auto st = std::make_shared<H1State>(std::move(socket), limits, registry);
  auto ex = st->socket.get_executor();
  // For write_all's first try; asynchronous operations are unaffected.
  boost::system::error_code mode_ec;
  st->socket.non_blocking(true, mode_ec);
  st->direct_writes = !mode_ec;
  auto h2 = std::make_shared<std::shared_ptr<H2Conn>>();
  std::uint64_t id = registry->add(Registry::Hooks{[ex, weak = std::weak_ptr<H1State>(st), h2] {
                                                     asio::post(ex, [weak, h2] {
                                                       if (*h2) {
                                                         (*h2)->stop_gracefully();
                                                         return;
                                                       }
                                                       if (auto s = weak.lock()) {
                                                         if (s->idle)
                                                           s->socket.cancel();
                                                         else
                                                           s->stop_after_request = true;
                                                       }
                                                     });
                                                   },
                                                   [ex, weak = std::weak_ptr<H1State>(st), h2] {
                                                     asio::post(ex, [weak, h2] {
                                                       boost::system::error_code ignored;
                                                       if (*h2) (*h2)->socket.close(ignored);
                                                       if (auto s = weak.lock()) s->socket.close(ignored);
                                                     });
                                                   }});
  struct Leave {
    std::shared_ptr<Registry> r;
    std::uint64_t id;
    ~Leave() { r->remove(id); }
  } leave{registry, id};
  asio::co_spawn(ex, watch_deadline(st), asio::detached);
  struct StopWatch {
    std::shared_ptr<H1State> st;
    ~StopWatch() { st->stop_watch(); }
  } stop_watch{st};

  // Decide between HTTP/1.1 and the HTTP/2 preface from the first bytes.
  bool is_h2 = false;
  for (;;) {
    std::string_view seen(static_cast<const char*>(st->buffer.data().data()), st->buffer.size());
    std::size_t k = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, k) != kPreface.substr(0, k)) break;
    if (seen.size() >= kPreface.size()) {
      is_h2 = true;
      break;
    }
    // A stop that came before this read started would not cancel it.
    if (registry->stopping()) co_return;
    st->arm_read();
    auto [ec, n] = co_await st->socket.async_read_some(st->buffer.prepare(kChunk), kTuple);
    if (st->settle(ec)) {
      if (st->request_stalled) co_await write_all(*st, asio::buffer(kRequestTimeout));
      co_return;
    }
    st->buffer.commit(n);
    st->count_buffer();
    st->note_read(n);
  }
  if (!is_h2) {
    co_await serve_h1(st, registry, ctx, dispatch);
    co_return;
  }
  std::string already(static_cast<const char*>(st->buffer.data().data()), st->buffer.size());
  st->buffer.consume(st->buffer.size());
  st->count_buffer();
  auto conn = std::make_shared<H2Conn>(st->release(), limits, ctx, dispatch, registry);
  *h2 = conn;
  if (registry->stopping()) conn->draining = true;
  co_await serve_h2(conn, std::move(already));
  h2->reset();
}

}  // namespace

std::uint64_t Registry::add(Hooks hooks) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_++;
  live_.emplace(id, std::move(hooks));
  return id;
}

void Registry::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    live_.erase(id);
  }
  cv_.notify_all();
}

void Registry::drain(std::chrono::milliseconds grace) {
  stopping_.store(true, std::memory_order_release);
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, h] : live_) stops.push_back(h.stop);
  }
  for (auto& s : stops) s();
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, grace, [&] { return live_.empty(); })) return;
  std::vector<std::function<void()>> forces;
  for (auto& [id, h] : live_) forces.push_back(h.force);
  lock.unlock();
  for (auto& f : forces) f();
  lock.lock();
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return live_.empty(); });
}

void start(tcp::socket socket, std::shared_ptr<Registry> registry, ServerLimits limits,
           const LocalServerContext& context, const LocalServer::Dispatch& dispatch) {
  auto ex = socket.get_executor();
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Each connection gets its own copy of the context.
  auto ctx = std::make_shared<const LocalServerContext>(context);
  asio::co_spawn(ex, run(std::move(socket), std::move(registry), limits, std::move(ctx), dispatch), asio::detached);
}

}  // namespace app_lib::core::server::connection
