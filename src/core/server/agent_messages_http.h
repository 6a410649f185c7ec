#pragma once
// The relay's HTTP leg: the coding agent's POST "/v1/responses" and GET
// "/v1/models" on the loopback server, carried to the product's AI service.
//
//   auto r = co_await handle_with_relay(request, ctx.relay_upstream, ctx.upstream_http);
//   if (!r) close_the_connection();      // the agent's body could not be read
//
// The route checks the credential (a relay key of the broker, or any other
// valid scoped token passed through), ties the request to its turn,
// admission context and retained process, reads the body within its
// ceiling, lets the WebP rewrite shrink images, adds the upstream token and
// headers (one retry after a 401), and hands the answer back: streamed chunk
// by chunk, or, for an error that may carry a turn stop or an admission
// denial, buffered first. Every case it answers itself has a builder below.
//
// Upstream bodies are pulled through the one HTTP client, every piece waiting
// at once (small ones joined, within the client's window), and the agent's
// body holds at most one such hand-over: a slow agent slows the service's
// stream instead of filling memory, and a service that cuts its stream into
// single bytes costs what one that sends it whole does.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "src/core/http/http_client.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/http_types.h"
#include "src/core/server/otel_export.h"
#include "src/core/server/upstream_auth.h"

namespace app_lib::core::server::agent_messages_route {

inline constexpr std::uint64_t kBodyCeiling = 134'217'728;      // 128 MiB
inline constexpr std::uint64_t kWebpBodyCeiling = 268'435'456;  // 256 MiB, reading only
inline constexpr std::size_t kEagerBufferBytes = 65'536;
inline constexpr std::size_t kPeekLimit = 65'536;
inline constexpr std::uint64_t kPayloadWallSmallBytes = 13'631'488;  // 13 MiB
inline constexpr std::string_view kUnreachableText =
    "Couldn't reach the Quorrel servers. Check your internet connection and try again. (relay_upstream_unreachable)";

// The service's base address: "QUORREL_API_BASE_URL", the product origin by default.
std::string resolved_api_base_url();
// Wall clock in Unix milliseconds; 0 before the epoch.
unsigned __int128 unix_millis();

// --- Local answers ------------------------------------------------------------------

http::Response text_response(unsigned status, std::string_view text);
http::Response relay_session_ended_response();
http::Response turn_admission_unavailable_response();
http::Response responses_websocket_upgrade_required_response();
// "x-request-id", else "x-quorrel-request-id"; "local-proxy" when absent or not visible text.
std::string request_id_of(const http::Headers& headers);
void record_body_over_ceiling(const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_key,
                              std::uint64_t body_bytes, bool root_chat_request);
http::Response body_over_ceiling_response(const http::Request& request, const std::optional<std::string>& turn_id,
                                          std::uint64_t limit, std::uint64_t body_bytes);
http::Response mint_failure_response(const relay_auth::MintFailure& failure);
// None while the credential is live; else the refusal is reported and answered.
std::optional<http::Response> refuse_revoked_send(const UpstreamAuth& auth, std::string_view route,
                                                  std::string_view stage);

// --- Retained processes ---------------------------------------------------------------

// The first "x-quorrel-turn-id" value, trimmed, that starts with "~rp.".
std::optional<std::string> process_key_in(const http::Headers& headers);
http::Response refusal_response(bool upgrade, const http::Headers* headers);

// --- Header rules -----------------------------------------------------------------------

bool is_websocket_upgrade(const http::Headers& headers);
std::optional<std::string> webp_chat_key(const http::Headers& headers);
// The agent's headers both legs forward upstream: every value of "accept",
// "user-agent", "openai-beta", "traceparent", "tracestate", "x-quorrel-turn-id"
// and "x-request-id" in the request's order (names in lower case, values as
// sent: each leg applies its own rule to a value that is not header text),
// then one value each of "session-id", "thread-id" and "x-client-request-id".
std::vector<std::pair<std::string, std::string>> forwarded_request_headers(const http::Headers& headers);
// "cache-control", "content-type", "etag", "x-models-etag", "x-quorrel-request-id", "x-request-id".
bool should_return_header(std::string_view name);
bool is_json_content_type(std::optional<std::string_view> content_type);

// --- Upstream bodies -----------------------------------------------------------------------

// A response body pulled one chunk at a time; an empty chunk ends it.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() = 0;
  // Every chunk ready now, at least one, with the count of the service's
  // pieces they came in; none at the end. One chunk of next_chunk() (one
  // piece) unless overridden.
  virtual boost::asio::awaitable<std::expected<core::http::PulledChunks, std::string>> next_chunks();
};

struct UpstreamResponse {
  long status = 0;
  std::vector<core::http::Header> headers;
  std::shared_ptr<UpstreamBody> body;
  std::optional<std::string_view> header(std::string_view name) const;
};

// The response of a pulled transfer; the transfer is aborted when the body goes.
std::shared_ptr<UpstreamBody> pulled_body(std::shared_ptr<core::http::PulledTransfer> transfer);
// Sends the request and waits for the head; the body is read under `limit`.
boost::asio::awaitable<std::expected<UpstreamResponse, core::http::Failure>> send_upstream(
    const std::shared_ptr<core::http::Client>& client, core::http::Request request, core::http::BodyLimit limit);

// Reads up to a little over 64 KiB of an error body and tells whether the
// service refused an image; the response handed back yields every byte.
struct PeekedResponse {
  UpstreamResponse response;
  bool image_refused = false;
};
boost::asio::awaitable<std::expected<PeekedResponse, Revoked>> peek_invalid_image(UpstreamResponse response,
                                                                                  const UpstreamAuth& auth);

// --- The agent's streamed body ----------------------------------------------------------------

// Carries the relay task's chunks to the server, one hand-over at a time
// (the chunks of a hand-over are written together); learns when the agent
// left, and can end the body with an error.
class RelayBody final : public http::ResponseStream {
 public:
  boost::asio::awaitable<std::string> next_chunk() override;
  boost::asio::awaitable<std::vector<std::string>> next_chunks() override;
  void client_gone() override;
  bool ended_with_error() const override;

  enum class Handed { handed, gone };
  // Places the chunk once the previous hand-over was taken; `gone` when the agent left.
  boost::asio::awaitable<Handed> send(std::string chunk);
  boost::asio::awaitable<Handed> send_all(std::vector<std::string> chunks);
  // Completes once the agent left.
  boost::asio::awaitable<void> gone();
  bool is_gone() const;
  // Called once, on the thread that tells that the agent left, after
  // is_gone() turned true; set before the body is handed to the server.
  void on_gone(std::function<void()> hook);
  // Ends the body: cleanly, or broken.
  void finish(bool with_error);

 private:
  mutable std::mutex mu_;
  // The hand-over waiting for the server; next_chunk() takes it a chunk at a time.
  std::vector<std::string> slot_;
  std::size_t taken_ = 0;
  bool finished_ = false;
  bool error_ = false;
  bool gone_ = false;
  std::function<void()> on_gone_;
  platform::async::Notify changed_;
};

// --- Server-sent-event diagnostics -------------------------------------------------------------

// Counts the frames of a streamed answer as the relay passes it on. Of each
// frame it keeps only the head (kFrameHeadBytes: its "event:" line and the
// data the turn-stop reader and the "type" look at) and skips the rest to
// the frame's end, so a frame of any size, or one that never ends, costs no
// more. The names counted are bounded in number and length; whether a
// terminal frame or a "response." frame passed is kept beside them, whatever
// their number.
class SseDiagnostics {
 public:
  explicit SseDiagnostics(std::optional<std::string> turn_id) : turn_id_(std::move(turn_id)) {}
  void observe(std::string_view chunk);
  void process_frame(std::string_view frame);
  void finish();
  bool saw_response_completed() const { return seen_.completed; }
  bool saw_terminal_error_frame() const { return seen_.terminal_error; }
  bool saw_incomplete() const { return seen_.incomplete; }
  bool carried_responses_events() const { return seen_.responses_event; }
  bool recorded() const { return recorded_; }
  void set_recorded() { recorded_ = true; }
  std::uint64_t frames() const { return frames_; }
  const std::map<std::string, std::uint64_t>& events() const { return events_; }
  const std::map<std::string, std::uint64_t>& data_types() const { return data_types_; }

  static constexpr std::uint64_t kLogLimit = 40;
  // Twice the turn-stop window, so that a frame's data usually still fills it.
  static constexpr std::size_t kFrameHeadBytes = 2 * kStopWindowBytes;
  // Distinct names each map counts; later ones are counted under kOtherNames.
  static constexpr std::size_t kCountedNames = 64;
  // Bytes of a name kept (cut on a character boundary).
  static constexpr std::size_t kNameBytes = 128;
  static constexpr std::string_view kOtherNames = "(other)";

 private:
  struct Seen {
    bool completed = false;
    bool incomplete = false;
    bool terminal_error = false;
    bool responses_event = false;
  };
  void take_frame_part(std::string_view part);
  void end_frame();
  void process_head(std::string_view head, bool cut);
  void count(std::map<std::string, std::uint64_t>& counts, std::string_view name);

  // The frame being read: its first kFrameHeadBytes, how many bytes it has
  // had so far, and its last three bytes (where its end may begin).
  std::string head_;
  std::uint64_t frame_bytes_ = 0;
  std::string tail_;
  std::optional<std::string> turn_id_;
  std::map<std::string, std::uint64_t> events_;
  std::map<std::string, std::uint64_t> data_types_;
  Seen seen_;
  std::uint64_t frames_ = 0;
  std::uint64_t logged_ = 0;
  bool recorded_ = false;
};

std::string debug_counts(const std::map<std::string, std::uint64_t>& counts);

// The agent's answer at once; the relay runs as a detached task.
// `executor`: where the relay task runs (the connection's). The request's
// `span` gets "first_byte" with the first chunk and is finished when the stream ends.
http::Response response_from_upstream_stream(const boost::asio::any_io_executor& executor, http::Response head,
                                             std::shared_ptr<UpstreamBody> upstream,
                                             std::vector<std::string> head_chunks, std::optional<std::string> turn_id,
                                             std::optional<std::string> payload_wall_key, long status,
                                             std::optional<UpstreamAuth> credential,
                                             std::optional<otel_export::ProxySpanRecorder> span = std::nullopt,
                                             std::shared_ptr<const void> slot = nullptr);

// --- Requests in flight ------------------------------------------------------------------------

// The relay requests in flight in the whole program: a POST "/v1/responses"
// from its intake to the end of its relayed stream, a GET "/v1/models" to its
// answer. Each may hold a request body up to its ceiling, the answer's pulled
// window and a write batch the agent has not taken (about 3 MB for an agent
// that does not read), so past this many a new one is answered
// relay_busy_response() before its body is read, and those running go on.
// Once none is left, what they held goes back to the system.
inline constexpr std::size_t kRelayRequestsInFlight = 16;
// A place among them, given back when its last holder lets go; none when all are taken.
std::shared_ptr<const void> take_relay_slot();
std::size_t relay_requests_in_flight();
// 503 "The relay is serving N requests at once, its most; try again shortly."
http::Response relay_busy_response();

// --- The route -----------------------------------------------------------------------------------

// Whether the turn is registered: none when the registry is unusable.
using ContextLookup = std::function<std::optional<bool>(const std::string& turn_id)>;
std::optional<bool> registered_context(const std::string& turn_id);

struct RelayDeps {
  std::string api_base;
  std::shared_ptr<const RelayUpstream> relay_upstream;
  std::shared_ptr<core::http::Client> client;  // the application's shared client when null
  ContextLookup lookup = registered_context;
};

// The route's answer; an error only when the agent's body could not be read.
boost::asio::awaitable<std::expected<http::Response, std::string>> handle_with_api_base_url_and_context_lookup(
    http::Request& request, const RelayDeps& deps);
boost::asio::awaitable<std::expected<http::Response, std::string>> handle_with_relay(
    http::Request& request, std::shared_ptr<const RelayUpstream> relay_upstream,
    std::shared_ptr<core::http::Client> client);

boost::asio::awaitable<http::Response> handle_models_request(const http::Request& request, const RelayDeps& deps,
                                                             const UpstreamAuth& auth);

}  // namespace app_lib::core::server::agent_messages_route
