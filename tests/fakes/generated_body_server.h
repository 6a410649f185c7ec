#pragma once
// A plain-TCP HTTP/1.1 server on 127.0.0.1 whose bodies are made as they go
// out: a request is answered by the route its path starts with (the longest
// wins), a head and then `pieces` pieces that a function makes from their
// index, chunked or under a Content-Length the route declares, until the
// client leaves; then the connection closes. A reply may add trailers and
// interim answers, and send its pieces packed together. Nothing it sends is
// kept, so a body of gigabytes costs it no memory; it counts the body bytes each route
// sent and the requests it answered. Threads of its own, one per connection;
// nothing waits on a clock. It may serve HTTPS with an identity of the test's.
//
//   fakes::GeneratedBodyServer service;
//   service.route("/v1/models", {.pieces = 1 << 14, .piece = [](std::uint64_t) { return std::string(65536, ' '); }});
//   env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

using ssl_ctx_st = struct ssl_ctx_st;

namespace fakes {

struct GeneratedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t pieces = 0;
  std::function<std::string(std::uint64_t index)> piece;
  // Sent as the Content-Length (whatever the pieces add up to); chunked when absent.
  std::optional<std::uint64_t> content_length;
  // Of a chunked body, the trailer lines after its last chunk, each made
  // from its index ("Name: value", without its line end); as many as
  // `trailers` says, ~0 for lines without end.
  std::uint64_t trailers = 0;
  std::function<std::string(std::uint64_t index)> trailer;
  // "HTTP/1.1 100 Continue" answers sent ahead of the head.
  std::uint64_t interim_answers = 0;
  // The head says chunked, and the pieces go out as they are, framed by
  // nothing: they are the framing (a chunk-size line whose extension never
  // ends), and no last chunk follows them.
  bool pieces_are_framing = false;
  // The pieces (and the trailer lines), framed, go out together in writes of
  // about this many bytes: a body of 1-byte chunks then goes at the wire's
  // pace, not at one system call per piece. 0: each piece on its own.
  std::size_t packed_bytes = 0;
};

class GeneratedBodyServer {
 public:
  // With a TLS identity it serves HTTPS.
  explicit GeneratedBodyServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~GeneratedBodyServer();
  GeneratedBodyServer(const GeneratedBodyServer&) = delete;
  GeneratedBodyServer& operator=(const GeneratedBodyServer&) = delete;

  std::string base_url() const;
  // Answers later requests under `prefix` with `reply`; unrouted paths get 404.
  void route(const std::string& prefix, GeneratedReply reply);
  // Body bytes sent so far for requests under `prefix`.
  std::uint64_t bytes_sent(const std::string& prefix) const;
  // Requests answered so far under `prefix`.
  std::uint64_t requests(const std::string& prefix) const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, GeneratedReply> routes_;  // guarded by mu_
  std::map<std::string, std::uint64_t> sent_;     // guarded by mu_
  std::map<std::string, std::uint64_t> asked_;    // guarded by mu_
  std::vector<int> open_fds_;                     // guarded by mu_; shut down on destruction
  std::vector<std::thread> connections_;          // guarded by mu_
  std::atomic<bool> stopping_{false};
  ssl_ctx_st* tls_ = nullptr;  // constant after construction; none for plain HTTP
  std::thread acceptor_;
};

}  // namespace fakes
