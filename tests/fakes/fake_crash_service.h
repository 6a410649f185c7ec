#pragma once
// A crash-report ingest service on 127.0.0.1 that speaks enough HTTP/1.1 for
// our client: it records every request, parses envelopes posted to
// /api/<project>/envelope/ (header line, then items with their own header and
// payload), and answers what the test scripts — a status, headers, a body sent
// in timed pieces, a delay before the headers. Optionally it serves TLS with a
// self-signed certificate made at start, so the CA-file override can be tested.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct EnvelopeItem {
  nlohmann::json header;
  std::string payload;
};

struct Envelope {
  std::string target;
  std::string auth;  // the X-Sentry-Auth header
  nlohmann::json header;
  std::vector<EnvelopeItem> items;

  // The payload of the first "event" item parsed as JSON (null when none).
  nlohmann::json event() const;
  // Items of type "attachment".
  std::vector<EnvelopeItem> attachments() const;
};

// Parses the envelope wire format; nothing when it is malformed.
std::optional<Envelope> parse_envelope(std::string_view body);

struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
  // When valid, the piece waits until the test makes it ready (other
  // connections are served meanwhile).
  std::shared_future<void> gate;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay_before_headers{0};
  // When set, the body is sent in these pieces instead of `body`; the
  // Content-Length still announces their sum.
  std::vector<BodyPiece> pieces;
  // Announce this Content-Length instead (a HEAD answer, a body cut short).
  std::optional<std::uint64_t> announced_length;
  // Closes the connection once the body is sent (a body cut short then ends
  // as a dropped connection instead of a wait for the rest).
  bool close_after_body = false;
  // Sends the pieces as chunks with no length announced (a host that does
  // not say how much will come).
  bool chunked = false;
  // After the pieces, sends the last one again and again until the client
  // goes away (a host that never ends its body).
  bool endless = false;
};

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};
// A self-signed certificate for 127.0.0.1 and localhost.
TlsIdentity make_self_signed_identity();

class FakeCrashService {
 public:
  explicit FakeCrashService(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeCrashService();
  FakeCrashService(const FakeCrashService&) = delete;
  FakeCrashService& operator=(const FakeCrashService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;
  std::string dsn(std::string_view public_key = "0123456789abcdef0123456789abcdef",
                  std::string_view project = "42") const;

  // Decides the reply to each request; the default answers 200 with an event id.
  void set_responder(std::function<Reply(const ReceivedRequest&)> responder);

  std::vector<ReceivedRequest> requests() const;
  std::vector<Envelope> envelopes() const;
  // Waits until at least n envelopes arrived; false on timeout.
  bool wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace fakes
