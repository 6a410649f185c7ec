#pragma once
// The relay's WebSocket leg: a coding agent's GET "/v1/responses" upgrade on
// the loopback server, carried to the product's AI service as a WebSocket.
//
//   http::Response r = co_await handle_responses_websocket(request, {.api_base = base, .auth = auth, ...});
//   // 101: the relay task waits for the connection the server hands over
//   // after writing the head; anything else is the agent's answer (426: use HTTP)
//
// The handshake checks the leg (payload wall, admission state, retained
// process), mints the upstream token, opens a counted WebSocket to the service
// (retries on a fixed schedule, one re-mint after a 401) and answers 101 or the
// refusal. The relay task then carries frames both ways one at a time, pings
// a silent service, checks the service's turn admission frames and records how
// each side ended. The connection to the service is Asio TCP (TLS for "wss")
// under the counting stream, so the upload counter sees every byte written;
// trust is the public roots compiled in (plus QUORREL_AGENT_WS_CA_FILE), and proxies are
// not used (behind one the connect fails and the agent falls back to HTTP).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "src/core/http/http_client.h"
#include "src/core/server/agent_messages_leg.h"
#include "src/core/server/http_types.h"
#include "src/core/server/turn_admission.h"
#include "src/core/server/upload_progress.h"
#include "src/core/server/upstream_auth.h"
#include "src/core/server/ws_codec.h"

namespace app_lib::core::server::agent_messages_ws {

inline constexpr std::string_view kLivenessPayload = "quorrel-relay-liveness";
inline constexpr std::uint64_t kFrameCeiling = 134'217'728;      // 128 MiB
inline constexpr std::uint64_t kWebpFrameCeiling = 268'435'456;  // 256 MiB, reading only

// --- Upstream connection -----------------------------------------------------------------

// The upgrade request towards the service, built anew for every attempt.
struct UpstreamRequest {
  std::string url;                          // "ws://" or "wss://"
  std::vector<core::http::Header> headers;  // Host, Connection, Upgrade, Sec-WebSocket-* and the relay's own
  std::optional<std::string_view> header(std::string_view name) const;
};

// The service's answer to the upgrade request.
struct HandshakeAnswer {
  unsigned status = 0;
  std::vector<core::http::Header> headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
};

struct ApiConnection {
  std::shared_ptr<ws_codec::WebSocket> socket;
  HandshakeAnswer answer;
  upload_progress::UploadProgress counter;  // bytes written to the service's socket
};

enum class ConnectErrorKind { url, io, tls, protocol, http };
struct ConnectError {
  ConnectErrorKind kind = ConnectErrorKind::io;
  boost::system::error_code io;
  std::string detail;
  std::optional<HandshakeAnswer> answer;  // http: the non-101 answer
  std::string text() const;
  // The reason code of a failure worth another attempt: "502", "503", "504",
  // "connection_refused", "connection_reset"; none for the rest.
  std::optional<std::string> retry_reason() const;
};

struct ConnectTimedOut {};
using ConnectResult = std::expected<ApiConnection, ConnectError>;
using ScheduledConnect = std::variant<ApiConnection, ConnectError, ConnectTimedOut>;

struct HandshakeSchedule {
  std::array<platform::async::Duration, 4> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4), std::chrono::seconds(8)};
  platform::async::Duration budget = std::chrono::seconds(45);           // from the first attempt's start
  platform::async::Duration attempt_timeout = std::chrono::seconds(15);  // per attempt
};

// One attempt: resolve, connect, TLS for "wss", the client handshake.
boost::asio::awaitable<ConnectResult> connect_counted(UpstreamRequest request);
using ConnectAttempt = std::function<boost::asio::awaitable<ConnectResult>(UpstreamRequest)>;
// The retry loop over any attempt operation.
boost::asio::awaitable<ScheduledConnect> connect_api_ws_with_schedule(ConnectAttempt attempt, UpstreamRequest request,
                                                                      HandshakeSchedule schedule,
                                                                      std::optional<std::string> turn_id);
boost::asio::awaitable<ScheduledConnect> connect_api_ws_with_retry(UpstreamRequest request, HandshakeSchedule schedule,
                                                                   std::optional<std::string> turn_id);

// The upstream URL: the base without trailing '/', "/v1/responses" or
// "/v1/responses/fresh", the agent's query; "https" becomes "wss", "http" "ws".
std::expected<std::string, std::string> upstream_ws_url(std::string_view api_base, bool fresh,
                                                        std::string_view agent_target);

// --- Close and diagnostics ------------------------------------------------------------------

enum class WsRelayOutcome : std::uint8_t {
  rarur_close_frame,
  api_close_frame,
  rarur_stream_end,
  api_stream_end,
  rarur_eof,
  rarur_recv_error,
  api_recv_error,
  api_send_failed,
  rarur_send_failed,
  api_unresponsive,
  turn_admission_protocol_failure,
  retained_turn_end,
  retained_generation_mismatch,
  relay_key_revoked,
  webp_rejected,
  relay_ceiling,
  rarur_left_during_upload,
  api_upload_stalled,
};
std::string_view as_str(WsRelayOutcome outcome);

struct WsSide {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint16_t> close_code;
  std::optional<std::string> close_reason;  // at most 200 characters
};

class WsRelayDiagnostics {
 public:
  enum class Direction { up, down };
  WsRelayDiagnostics();
  void observe(Direction direction, const ws_codec::Message& message);
  // The first outcome wins.
  void finish(WsRelayOutcome outcome);

  std::optional<std::uint64_t> ttft_ms;
  std::optional<platform::async::TimePoint> request_started_at;
  WsSide up;
  WsSide down;
  platform::async::TimePoint started_at;
  unsigned __int128 ended_at = 0;  // Unix milliseconds
  std::uint64_t duration_ms = 0;
  std::optional<WsRelayOutcome> outcome;
};

std::string bounded_ws_error_detail(const ws_codec::Error& error);
bool ws_recv_error_is_benign_teardown(const ws_codec::Error& error);
bool api_close_signals_payload_too_large(const ws_codec::CloseFrame& frame);
void record_restart_class_close(const std::optional<std::string>& turn_id, std::string_view reason_class);
void report_api_unresponsive(const std::optional<std::string>& turn_id, std::string_view stage);

// --- The handshake -----------------------------------------------------------------------

// What the route hands over with the upgrade request.
struct WsLegInput {
  std::string api_base;
  std::optional<agent_messages_route::UpstreamAuth> auth;
  std::optional<std::string> turn_id;
  std::optional<turn_admission::RegisteredTurnContext> context;
  std::optional<agent_messages_route::RetainedLeg> leg;
  // Test seam: the connect of each attempt (connect_counted when empty).
  ConnectAttempt attempt;
  HandshakeSchedule schedule;
};

boost::asio::awaitable<http::Response> handle_responses_websocket(const http::Request& request, WsLegInput input);

// The agent's answer for a non-101 upstream status.
http::Response relay_upstream_status(unsigned status);

}  // namespace app_lib::core::server::agent_messages_ws
