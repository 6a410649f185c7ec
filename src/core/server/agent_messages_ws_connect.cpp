// The upstream WebSocket: one counted attempt and the retry schedule around it.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/facts/facts.h"
#include "public_root_certificates.h"
#include "src/core/log.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws.h"

namespace app_lib::core::server::agent_messages_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace pa = platform::async;
using agent_messages_route::kLogTarget;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kAnswerBodyLimit = 65'536;

std::optional<std::string_view> find_header(const std::vector<core::http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (http::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (http::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The public roots compiled into the program, with the certificates of the
// file QUORREL_AGENT_WS_CA_FILE beside them (a test service's CA); never the
// system's store, which another program may have widened. One context per
// file name, kept for the process's life: a stream holds its context by
// reference, and a task may still connect while the process ends.
asio::ssl::context& tls_context() {
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, std::unique_ptr<asio::ssl::context>>();
  std::string extra = platform::facts::env_or("QUORREL_AGENT_WS_CA_FILE", "");
  std::lock_guard lock(mu);
  auto& slot = (*contexts)[extra];
  if (slot) return *slot;
  slot = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  slot->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  slot->add_certificate_authority(asio::buffer(kPublicRootCertificatesPem), ec);
  if (ec) log::warn(kLogTarget, "[agent-messages-ws] compiled-in root certificates unreadable: {}", ec.message());
  if (!extra.empty()) {
    slot->load_verify_file(extra, ec);
    if (ec) log::warn(kLogTarget, "[agent-messages-ws] QUORREL_AGENT_WS_CA_FILE unreadable: {}", ec.message());
  }
  return *slot;
}

ConnectError io_error(boost::system::error_code ec) { return ConnectError{.kind = ConnectErrorKind::io, .io = ec}; }

// The client side of the opening handshake over an open stream.
template <typename Stream>
awaitable<std::expected<std::pair<HandshakeAnswer, std::string>, ConnectError>> client_handshake(
    Stream& stream, const UpstreamRequest& request, std::string_view target) {
  bhttp::request<bhttp::empty_body> head{bhttp::verb::get, target, 11};
  for (const auto& h : request.headers) head.insert(h.name, h.value);
  auto [wec, wn] = co_await bhttp::async_write(stream, head, kTuple);
  if (wec) co_return std::unexpected(io_error(wec));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kAnswerBodyLimit);
  auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (rec) {
    if (rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
      co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::protocol, .detail = rec.message()});
    }
    co_return std::unexpected(io_error(rec));
  }
  HandshakeAnswer answer;
  answer.status = parser.get().result_int();
  for (const auto& f : parser.get()) answer.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (answer.status != 101) {
    // The body helps the logs only; a failure to read it changes nothing.
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      (void)bec;
    }
    answer.body = parser.get().body();
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::http, .answer = std::move(answer)});
  }
  auto fail = [](std::string detail) {
    return std::unexpected(ConnectError{.kind = ConnectErrorKind::protocol, .detail = std::move(detail)});
  };
  auto upgrade = answer.header("upgrade");
  if (!upgrade || !has_token(*upgrade, "websocket")) co_return fail("missing \"Upgrade: websocket\" in the answer");
  auto connection = answer.header("connection");
  if (!connection || !has_token(*connection, "upgrade"))
    co_return fail("missing \"Connection: upgrade\" in the answer");
  auto key = request.header("sec-websocket-key");
  auto accept = answer.header("sec-websocket-accept");
  if (!key || !accept || *accept != ws_codec::accept_key(*key)) co_return fail("Sec-WebSocket-Accept mismatch");
  if (auto chosen = answer.header("sec-websocket-protocol")) {
    auto offered = request.header("sec-websocket-protocol");
    if (!offered || !has_token(*offered, *chosen)) co_return fail("subprotocol the request did not offer");
  }
  std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return std::pair{std::move(answer), std::move(rest)};
}

ws_codec::Limits upstream_limits() {
  return ws_codec::Limits{
      .max_message = kFrameCeiling, .max_frame = kFrameCeiling, .write_buffer = ws_codec::kWriteBufferBytes};
}

}  // namespace

std::optional<std::string_view> UpstreamRequest::header(std::string_view name) const {
  return find_header(headers, name);
}
std::optional<std::string_view> HandshakeAnswer::header(std::string_view name) const {
  return find_header(headers, name);
}
std::vector<std::string_view> HandshakeAnswer::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (http::iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string ConnectError::text() const {
  switch (kind) {
    case ConnectErrorKind::url: return fmt::format("URL error: {}", detail);
    case ConnectErrorKind::io: return fmt::format("IO error: {}", detail.empty() ? io.message() : detail);
    case ConnectErrorKind::tls: return fmt::format("TLS error: {}", detail.empty() ? io.message() : detail);
    case ConnectErrorKind::protocol: return fmt::format("WebSocket protocol error: {}", detail);
    case ConnectErrorKind::http: return fmt::format("HTTP error: {}", answer ? answer->status : 0);
  }
  return "connect error";
}

std::optional<std::string> ConnectError::retry_reason() const {
  if (kind == ConnectErrorKind::http && answer) {
    if (answer->status == 502 || answer->status == 503 || answer->status == 504) return std::to_string(answer->status);
    return std::nullopt;
  }
  if (kind == ConnectErrorKind::io) {
    if (io == asio::error::connection_refused) return "connection_refused";
    if (io == asio::error::connection_reset) return "connection_reset";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> upstream_ws_url(std::string_view api_base, bool fresh,
                                                        std::string_view agent_target) {
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    return std::unexpected(fmt::format("unsupported api base scheme: {}", api_base));
  }
  url += fresh ? "/v1/responses/fresh" : "/v1/responses";
  if (auto q = agent_target.find('?'); q != std::string_view::npos) url += agent_target.substr(q);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid upstream ws url: {}", parsed.error().message()));
  return url;
}

awaitable<ConnectResult> connect_counted(UpstreamRequest request) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed)
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::url, .detail = parsed.error().message()});
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss") {
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::url, .detail = "unsupported scheme " + scheme});
  }
  std::string host(u.encoded_host_address());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::url, .detail = "no host"});
  std::uint16_t port = u.has_port() ? u.port_number() : (scheme == "wss" ? 443 : 80);
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return std::unexpected(io_error(rec));
  if (results.empty()) {
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::io, .detail = "host resolved to no address"});
  }
  tcp::socket socket(executor);
  auto [cec, ep] = co_await asio::async_connect(socket, results, kTuple);
  if (cec) co_return std::unexpected(io_error(cec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  upload_progress::UploadProgress counter;
  using Counted = upload_progress::CountingStream<tcp::socket>;
  Counted counted(std::move(socket), counter);
  if (scheme == "ws") {
    auto shaken = co_await client_handshake(counted, request, target);
    if (!shaken) co_return std::unexpected(std::move(shaken.error()));
    auto ws =
        std::make_shared<ws_codec::WebSocket>(ws_codec::make_transport(std::move(counted)), ws_codec::Role::client,
                                              upstream_limits(), std::move(shaken->second));
    co_return ApiConnection{std::move(ws), std::move(shaken->first), counter};
  }
  asio::ssl::stream<Counted> tls(std::move(counted), tls_context());
  if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::tls, .detail = "server name refused"});
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::tls, .io = hec});
  auto shaken = co_await client_handshake(tls, request, target);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  auto ws = std::make_shared<ws_codec::WebSocket>(ws_codec::make_transport(std::move(tls)), ws_codec::Role::client,
                                                  upstream_limits(), std::move(shaken->second));
  co_return ApiConnection{std::move(ws), std::move(shaken->first), counter};
}

awaitable<ScheduledConnect> connect_api_ws_with_schedule(ConnectAttempt attempt, UpstreamRequest request,
                                                         HandshakeSchedule schedule,
                                                         std::optional<std::string> turn_id) {
  const auto start = pa::now();
  const auto deadline = start + schedule.budget;
  std::uint32_t count = 0;
  std::optional<std::pair<ConnectError, std::string>> last;
  auto since_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(pa::now() - start).count(); };
  std::string turn = turn_id.value_or("-");
  for (;;) {
    if (pa::now() >= deadline && last) {
      log::warn(kLogTarget,
                "[agent-messages-ws] api_handshake_exhausted after_ms={} attempts={} last_status={} "
                "diagnostic_schema=app_proxy_transport_v1 turn_id={}",
                since_ms(), count, last->second, turn);
      co_return std::move(last->first);
    }
    ++count;
    auto attempt_deadline = std::min(pa::now() + schedule.attempt_timeout, deadline);
    auto left = attempt_deadline > pa::now() ? attempt_deadline - pa::now() : pa::Duration::zero();
    auto op = attempt(request);
    auto bounded = co_await pa::with_timeout(left, std::move(op));
    if (!bounded) {
      if (last && pa::now() >= deadline) continue;  // exhausted: the last retryable error
      co_return ConnectTimedOut{};
    }
    if (*bounded) {
      if (count > 1) {
        log::info(kLogTarget,
                  "[agent-messages-ws] api_handshake_recovered after_ms={} attempts={} "
                  "diagnostic_schema=app_proxy_transport_v1 turn_id={}",
                  since_ms(), count, turn);
      }
      co_return std::move(**bounded);
    }
    ConnectError error = std::move(bounded->error());
    auto reason = error.retry_reason();
    if (!reason) co_return std::move(error);
    last.emplace(std::move(error), *reason);
    auto remaining = deadline > pa::now() ? deadline - pa::now() : pa::Duration::zero();
    auto delay = std::min(schedule.delays[std::min<std::size_t>(count, 4) - 1], remaining);
    if (delay < remaining) {
      log::info(kLogTarget,
                "[agent-messages-ws] api_handshake_retry attempt={} status={} wait_ms={} "
                "diagnostic_schema=app_proxy_transport_v1 turn_id={}",
                count + 1, *reason, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), turn);
    }
    co_await pa::sleep(delay);
  }
}

awaitable<ScheduledConnect> connect_api_ws_with_retry(UpstreamRequest request, HandshakeSchedule schedule,
                                                      std::optional<std::string> turn_id) {
  co_return co_await connect_api_ws_with_schedule(connect_counted, std::move(request), schedule, std::move(turn_id));
}

}  // namespace app_lib::core::server::agent_messages_ws
