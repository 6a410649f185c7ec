#pragma once
// The product's model service on 127.0.0.1 as the relay sees it: POST
// "/v1/responses" (and "/v1/responses/fresh"), GET "/v1/models", POST
// "/otlp/v1/traces" and POST "/v1/auth/scoped-token". Every request is
// recorded; every answer comes from a script per path prefix (status,
// repeated headers, a body, or a chunked body in pieces that may wait for a
// gate the test opens, and may be cut off without its last chunk).
// Unscripted, "/v1/auth/scoped-token" mints a fresh token per request
// ("minted-1", "minted-2", ...) and "/otlp/v1/traces" accepts the export.
// With a TLS identity it answers over TLS only (clients trust the identity's
// CA, e.g. through SSL_CERT_FILE); a client leaving is then seen on the next
// write rather than while a reply is held.
//
//   fakes::FakeModelService service;
//   service.script("/v1/responses", {fakes::FakeModelService::sse({{"response.created", ...}, ...})});
//   env.set("QUORREL_API_BASE_URL", service.base_url());
//   service.release("after-first");            // a piece waiting for this gate goes out
//   ASSERT_TRUE(service.wait_for_client_gone(1, 10s));
//
// A WebSocket upgrade of "/v1/responses" is served by Beast's WebSocket
// stream from a script of its own (WsReply): a refusing status, a stall, or
// a 101 with headers and frames sent in answer to each message; every
// message it receives is recorded with its opcode. Beast answers pings by
// itself while the fake reads.
//
// HTTP/1.1 on its own threads, one per connection; nothing waits on a clock.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

struct ModelPiece {
  std::string bytes;
  // Sent once the test released this gate.
  std::optional<std::string> after_gate;
};

struct ModelReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // repeated names allowed
  std::string body;                                          // with content-length, when there are no pieces
  std::vector<ModelPiece> pieces;                            // chunked transfer
  // Ends the connection after the pieces without the last chunk.
  bool cut_after_pieces = false;
  // The head waits for this gate.
  std::optional<std::string> head_after_gate;
};

// One frame the fake sends on a WebSocket turn.
struct WsOut {
  enum class Kind { text, binary, ping, close } kind = Kind::text;
  std::string payload;        // text, binary, ping
  std::uint16_t code = 1000;  // close
  std::string reason;         // close
};

// What the fake does with one WebSocket upgrade of "/v1/responses[/fresh]".
struct WsReply {
  unsigned status = 101;                                     // anything else is answered as plain HTTP with `body`
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer (capability, proof)
  std::string body;
  bool stall = false;        // takes the request and never answers
  bool not_reading = false;  // after the 101 reads nothing (no pongs either)
  // answers[i] goes out after the i-th data message received; `opening` at once.
  std::vector<WsOut> opening;
  std::vector<std::vector<WsOut>> answers;
};

// A message the fake received on a WebSocket turn, in order.
struct WsReceived {
  std::string opcode;  // "text", "binary", "ping", "pong", "close"
  std::string payload;
  std::uint16_t close_code = 0;
  std::string close_reason;
};

class FakeModelService {
 public:
  explicit FakeModelService(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  std::string base_url() const;

  // Replies for requests whose path starts with `prefix` (the longest prefix
  // wins), used in order; the last one repeats. Unscripted paths get 404.
  void script(const std::string& prefix, std::vector<ModelReply> replies);
  void release(const std::string& gate);

  std::vector<ReceivedRequest> requests_to(const std::string& prefix) const;
  // Drops the requests recorded so far (a benchmark's large uploads).
  void forget_requests();
  bool wait_for_requests_to(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) const;
  // Replies whose client went away before their end (also while a gate held them).
  std::size_t clients_gone() const;
  bool wait_for_client_gone(std::size_t n, std::chrono::milliseconds timeout) const;
  // Pieces written (to the socket) so far, over all replies.
  std::size_t pieces_written() const;
  bool wait_for_pieces_written(std::size_t n, std::chrono::milliseconds timeout) const;

  // WebSocket upgrades of paths under `prefix`; as script(), the last repeats.
  void script_ws(const std::string& prefix, std::vector<WsReply> replies);
  std::vector<WsReceived> ws_received() const;
  bool wait_for_ws_received(std::size_t n, std::chrono::milliseconds timeout) const;

  // A server-sent-event stream: one piece per event, "event: <name>\ndata: <json>\n\n".
  static ModelReply sse(const std::vector<std::pair<std::string, nlohmann::json>>& events);
  static std::string sse_frame(const std::string& event, const nlohmann::json& data);
  // An error body that stops the turn: {"error_code":..,"message":..,"retryable":false}.
  static ModelReply stop_body(unsigned status, const std::string& code);
  // The mint's answer: a bearer token for "agent:messages" living 15 minutes.
  static ModelReply mint_reply(const std::string& access_token);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
