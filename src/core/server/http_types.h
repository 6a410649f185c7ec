#pragma once
// The request and response that the loopback server hands its routes. The
// same types serve HTTP/1.1, HTTP/2 and in-process calls (the MCP Blender
// backend runs a local route without a socket).
//
// The body is not read before routing: the route that wins pulls it in
// chunks with its own limit, so a refused or unmatched request costs nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/text/ascii.h"

namespace app_lib::core::server::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void reserve(std::size_t fields) { items_.reserve(fields); }
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Header names and tokens compare without regard to ASCII case.
inline bool iequals(std::string_view a, std::string_view b) { return platform::text::eq_ignore_ascii_case(a, b); }

// Pulls a request body in chunks.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes of the body; an empty string at its end; an error text
  // when the transport failed.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() = 0;
  // Appends the next bytes of the body to `out`, at most `limit` of them;
  // the count, 0 at the body's end. A transport may read straight into
  // `out`; the default appends next_chunk() (all of it, even past `limit`).
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> append_to(std::string& out,
                                                                                    std::size_t limit);
};

// A body already in memory (in-process calls, tests).
std::shared_ptr<BodySource> memory_body(std::string bytes);

struct Request {
  std::string method;  // canonical upper-case text, "GET"
  std::string target;  // as sent: path and query
  Headers headers;
  std::shared_ptr<BodySource> body;  // never null; an empty body ends at once
  // "HTTP/1.1" or "HTTP/2.0"
  std::string version = "HTTP/1.1";
  // Built inside this process by a route that calls another route (never set
  // for a request that came over the network).
  bool in_process = false;
  // Cancelled by the server when the client leaves before its answer is
  // written: it reset the HTTP/2 stream, or closed the HTTP/1.1 connection
  // once the body had been read (a read of the body fails on its own before
  // that). The work a route starts for the request waits under it, through
  // unless_peer_left. Never cancelled for an in-process request.
  platform::async::CancellationToken peer_left;

  // The URI path without the query string.
  std::string_view path() const;
};

// The request's client left while the work raced against it waited.
struct PeerLeft {};

// Says once, for the request whose client left, what of its work was cancelled.
void log_peer_left(const Request& request, std::string_view work);

// `operation`'s value, or PeerLeft when the request's client leaves first.
// The operation is then cancelled at its wait (an upstream transfer it opened
// is aborted and its connection closed) and one line names the request and
// `work`. A route answers PeerLeft with peer_left_response().
template <typename T>
boost::asio::awaitable<std::expected<T, PeerLeft>> unless_peer_left(const Request& request, std::string_view work,
                                                                    boost::asio::awaitable<T> operation) {
  const platform::async::CancellationToken left = request.peer_left;
  if (left.is_cancelled()) {
    log_peer_left(request, work);
    co_return std::unexpected(PeerLeft{});
  }
  auto raced = co_await platform::async::race(std::move(operation), left.cancelled());
  if (raced.index() == 1) {
    log_peer_left(request, work);
    co_return std::unexpected(PeerLeft{});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, PeerLeft>{};
  } else {
    co_return std::move(std::get<0>(raced));
  }
}

// Pulls a streamed response body; an empty chunk ends it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<std::string> next_chunk() = 0;
  // Every chunk ready now, at least one (empty: the body's end); the server
  // writes them together. One chunk of next_chunk() unless overridden.
  virtual boost::asio::awaitable<std::vector<std::string>> next_chunks();
  // The client left before the body's end: its connection closed (also
  // while the body waited between chunks) or it reset the HTTP/2 stream.
  // The server calls it at most once and reads no further chunk.
  virtual void client_gone() {}
  // Asked after the empty chunk: true makes the end a broken one (HTTP/1.1
  // closes without the last chunk, HTTP/2 resets the stream), so the client
  // cannot take a cut body for a complete one.
  virtual bool ended_with_error() const { return false; }
};

// Takes over an HTTP/1.1 connection after a 101 answer (the WebSocket leg of
// the relay): the socket and the bytes already read past the request head.
class UpgradeHandler {
 public:
  virtual ~UpgradeHandler() = default;
  virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket, std::string already_read) = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from here instead of `body`.
  std::shared_ptr<ResponseStream> stream;
  // With status 101 over HTTP/1.1: the handler that takes the connection once
  // the head is written.
  std::shared_ptr<UpgradeHandler> upgrade;
  // Nothing is sent: the connection (HTTP/2: the stream) is closed instead,
  // for a request whose body could not be read.
  bool close_unanswered = false;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::optional<std::string_view> find_header(std::string_view name) const;
};

// The answer to a request whose client left: nothing is sent, the connection
// (HTTP/2: the stream) is closed.
Response peer_left_response();

// Reads the whole body into memory, refusing more than `limit` bytes
// (exactly `limit` is accepted).
struct BodyError {
  unsigned status;  // 413 over the limit, 400 when reading failed
  std::string message;
};
boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(Request& request, std::size_t limit);

}  // namespace app_lib::core::server::http
