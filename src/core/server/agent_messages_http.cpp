// Local answers, header rules, upstream bodies and the stream relay of the
// relay's HTTP leg.
#include "src/core/server/agent_messages_http.h"

#include <malloc.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/header_text.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/turn_admission.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::agent_messages_route {

namespace asio = boost::asio;
using asio::awaitable;
namespace sentry = logging::sentry_init;

std::string resolved_api_base_url() {
  return platform::facts::env_or("QUORREL_API_BASE_URL", "https://api.quorrel.app");
}

// A clock set before 1970 gives 0, not a negative count wrapped into a huge unsigned one.
unsigned __int128 unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// --- Local answers ----------------------------------------------------------------------

http::Response text_response(unsigned status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.header("content-type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

namespace {
http::Response json_response(unsigned status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  r.body = platform::json::text(body);  // nlohmann::json keeps its keys sorted
  return r;
}
}  // namespace

// No request is at hand here, so the id is the same fixed text request_id_of falls back to.
http::Response relay_session_ended_response() {
  return json_response(401, {{"error_code", "invalid_scoped_token"},
                             {"message", "Your Quorrel session ended. Sign in again."},
                             {"request_id", "local-proxy"}});
}

namespace {

// Raised only by the exchange in take_relay_slot and lowered only by the deleter of the pointer it
// returns, so it equals the number of places held.
std::atomic<std::size_t> g_relay_in_flight{0};

// The last request in flight gave its place back: what the requests held
// (windows, batches, bodies) is free but kept by the allocator in the middle
// of its heap, where freeing alone never returns it, so it goes back to the
// system from the blocking pool while the relay is idle.
void relay_went_idle() {
  // The last place may be given back on a thread without a current runtime; the trim is then
  // skipped rather than run on that thread.
  auto runtime = platform::async::Handle::try_current();
  if (!runtime) return;
  (void)runtime->spawn_blocking([] { ::malloc_trim(0); });
}

}  // namespace

// The returned pointer owns the place, which is given back when its last copy goes; null means
// that all places are taken. Callers keep it for as long as the request is being served, streams
// included.
std::shared_ptr<const void> take_relay_slot() {
  // A failed exchange reloads `now`, so the limit is tested again against the fresh count. With
  // one place left and two callers, one wins and the other then reads the full count and gets
  // null.
  std::size_t now = g_relay_in_flight.load();
  do {
    if (now >= kRelayRequestsInFlight) return nullptr;
  } while (!g_relay_in_flight.compare_exchange_weak(now, now + 1));
  // The pointer must not be null, or a granted place would look like a refusal, so it points at a
  // static byte. The deleter frees nothing and only lowers the count; shared_ptr also calls it
  // when its own allocation throws, so the place is not lost then.
  static constexpr char kHeld = 0;
  return std::shared_ptr<const void>(&kHeld, [](const void*) {
    // fetch_sub answers the count before the subtraction: 1 means that nothing is in flight any
    // more.
    if (g_relay_in_flight.fetch_sub(1) == 1) relay_went_idle();
  });
}

std::size_t relay_requests_in_flight() { return g_relay_in_flight.load(); }

http::Response relay_busy_response() {
  http::Response r = text_response(
      503,
      fmt::format("The relay is serving {} requests at once, its most; try again shortly.", kRelayRequestsInFlight));
  r.header("retry-after", "1");
  return r;
}

http::Response turn_admission_unavailable_response() {
  return text_response(502, "Turn admission state is unavailable.");
}

http::Response responses_websocket_upgrade_required_response() {
  http::Response r =
      text_response(426, "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.");
  r.header("upgrade", "websocket");
  return r;
}

// x-request-id wins whenever it is present. If it is not visible ASCII the answer is
// "local-proxy"; x-quorrel-request-id is consulted only when the first header is absent.
std::string request_id_of(const http::Headers& headers) {
  auto chosen = headers.get("x-request-id");
  if (!chosen) chosen = headers.get("x-quorrel-request-id");
  if (!chosen || !header_text::visible_ascii(*chosen)) return "local-proxy";
  return std::string(*chosen);
}

// The two records are independent: a turn id without a thread key records only the stop, a thread
// key without a turn id only the wall, and with neither nothing is kept.
void record_body_over_ceiling(const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_key,
                              std::uint64_t body_bytes, bool root_chat_request) {
  if (turn_id) {
    // Only a root chat request with a valid turn id gets a size entry; the stop below is recorded
    // for whatever turn id came.
    if (root_chat_request && turn_admission::is_valid_turn_id(*turn_id)) {
      recorded_turn_request_sizes().with([&](RecordedTurnRequestSizes& t) {
        TurnRequestSizes& e = t.entry(*turn_id);
        // Keeps the largest size seen for the turn: 5 MB after 9 MB leaves 9 MB.
        if (!e.replay_bytes || *e.replay_bytes < body_bytes) e.replay_bytes = body_bytes;
      });
    }
    record_turn_stop(*turn_id,
                     RecordedTurnStop{.code = "payload_too_large", .reason = "http_body_limit", .retryable = false});
  }
  if (thread_key) {
    payload_wall::record_payload_wall(*thread_key, turn_id, body_bytes, payload_wall::WallEvidence::relay_ceiling);
  }
}

// The shape of the answer follows the caller. With a turn id it is a 400 in JSON marked not
// retryable, and the refusal is recorded; without one, a caller that accepts an event stream gets
// an error event, and the rest a plain 413.
http::Response body_over_ceiling_response(const http::Request& request, const std::optional<std::string>& turn_id,
                                          std::uint64_t limit, std::uint64_t body_bytes) {
  std::string detail = fmt::format("path={} limit_bytes={} body_bytes={}", request.path(), limit, body_bytes);
  log::warn(kLogTarget, "[agent-messages] rejecting oversized responses body: {}", detail);
  // Any local caller can send such a body: one report per window, the log line stays.
  if (relay_auth::once_per_window("responses_body_over_ceiling", "body", platform::async::now())) {
    sentry::capture_handled_warning("agent_proxy", "responses_body_over_ceiling", detail);
  }
  std::string request_id = request_id_of(request.headers);
  if (turn_id) {
    record_body_over_ceiling(turn_id, payload_wall::thread_key_from_headers(request.headers), body_bytes,
                             payload_wall::is_root_chat_request(request.headers));
    return json_response(400, {{"error_code", "payload_too_large"},
                               {"message", "This chat is too large to send."},
                               {"reason", "http_body_limit"},
                               {"request_id", request_id},
                               {"retryable", false}});
  }
  auto accept = request.headers.get("accept");
  // Accept may list several types in any letter case, so the lowered value is searched rather than
  // compared.
  if (accept && platform::text::to_ascii_lower(*accept).find("text/event-stream") != std::string::npos) {
    nlohmann::json event = {{"error",
                             {{"error_code", "request_too_large"},
                              {"message", "Request body exceeded the local proxy OOM ceiling."},
                              {"request_id", request_id},
                              {"type", "api_error"}}},
                            {"type", "error"}};
    // The failure travels inside the stream, so the status is 200. The empty line at the end
    // closes the frame; without it a reader would go on waiting for the rest of the event.
    http::Response r;
    r.status = 200;
    r.header("content-type", "text/event-stream");
    r.body = "event: error\ndata: " + platform::json::text(event) + "\n\n";
    return r;
  }
  return text_response(413, "request body too large");
}

// The class is looked at before the reason: an unauthorized mint is answered as an ended session
// whatever reason it carries. Reasons not named below fall through to the general text.
http::Response mint_failure_response(const relay_auth::MintFailure& failure) {
  if (failure.cls == relay_auth::MintClass::unauthorized) return relay_session_ended_response();
  std::string_view reason = failure.reason;
  if (reason == "mint_network_blocked") {
    std::string base = resolved_api_base_url();
    std::string_view host = base;
    if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/:"));
    return text_response(502,
                         fmt::format("Something on this network is blocking Quorrel. Try another network, or ask your "
                                     "IT team to allow {}. (network_blocked)",
                                     host));
  }
  if (reason == "mint_network" || reason == "mint_timeout" || reason == "mint_deadline" || reason == "retry_deadline" ||
      reason == "handshake_timeout") {
    return text_response(502, kUnreachableText);
  }
  return text_response(502, "Couldn't reach the Quorrel servers. Check your internet connection and try again.");
}

// None means that the send may go ahead. Otherwise the refusal has already been reported and
// logged, and the caller only has to return the response it is given.
std::optional<http::Response> refuse_revoked_send(const UpstreamAuth& auth, std::string_view route,
                                                  std::string_view stage) {
  auto live = auth.check();
  if (live) return std::nullopt;
  auth.report_refused(RefusalSite{stage, route, "http"}, live.error());
  log::warn(kLogTarget, "[agent-messages] relay key no longer authorized before send: reason={} route={}",
            relay_auth::as_str(live.error().kind), route);
  return relay_session_ended_response();
}

// --- Retained processes -------------------------------------------------------------------

std::optional<std::string> process_key_in(const http::Headers& headers) {
  // Text: visible ASCII or tabs. A value with other bytes names no process.
  auto is_text = [](std::string_view v) {
    // Holds for signed and unsigned char alike: a byte of 0x80 or above is either negative and
    // fails the first comparison, or fails the second.
    return std::ranges::all_of(v, [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
  };
  // The header may be repeated: an ordinary turn id in the first value does not hide a "~rp."
  // value in a later one, and the first value with that prefix wins.
  for (auto value : headers.get_all("x-quorrel-turn-id")) {
    if (!is_text(value)) continue;
    std::string_view v = header_text::trim_ascii_ws(value);
    if (v.starts_with("~rp.")) return std::string(v);
  }
  return std::nullopt;
}

// `headers` may be null, and the id is then "local-proxy". An upgrade is refused with a bare 503
// before the headers are looked at; a plain request gets a 400 whose body says it may be retried.
http::Response refusal_response(bool upgrade, const http::Headers* headers) {
  if (upgrade) return text_response(503, "retained_process_unbound");
  std::string request_id = headers ? request_id_of(*headers) : std::string("local-proxy");
  // The keys keep this order on the wire.
  nlohmann::ordered_json body = {{"error_code", "retained_process_unbound"},
                                 {"message", "This agent process is not bound to a turn."},
                                 {"request_id", request_id},
                                 {"retryable", true}};
  http::Response r;
  r.status = 400;
  r.header("content-type", "application/json");
  r.body = platform::json::text(body);
  return r;
}

// --- Header rules -----------------------------------------------------------------------------

bool is_websocket_upgrade(const http::Headers& headers) {
  // Both headers are needed: Upgrade must be exactly "websocket", while Connection is a
  // comma-separated list in which "upgrade" may stand anywhere.
  auto upgrade = headers.get("upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) return false;
  auto connection = headers.get("connection");
  if (!connection) return false;
  std::string_view rest = *connection;
  for (;;) {
    auto comma = rest.find(',');
    // For "keep-alive, Upgrade" the first pass tests "keep-alive" and the second " Upgrade",
    // trimmed. Without a further comma substr takes all that is left, so the last item is tested
    // before the loop gives up.
    if (http::iequals(header_text::trim_ascii_ws(rest.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// An unfit session-id value does not settle the matter: later values of the header are tried, and
// after them the lookup shared with the other thread keys decides.
std::optional<std::string> webp_chat_key(const http::Headers& headers) {
  for (auto value : headers.get_all("session-id")) {
    if (header_text::visible_ascii(value) && payload_wall::is_valid_thread_key(value)) return std::string(value);
  }
  return payload_wall::thread_key_from_headers(headers);
}

// An allow-list: a header not named here, such as Cookie or Authorization, is left out of the
// result. Names come out in the lower-case spelling of the lists, however the caller wrote them.
std::vector<std::pair<std::string, std::string>> forwarded_request_headers(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers.items()) {
    for (std::string_view forwarded :
         {"accept", "user-agent", "openai-beta", "traceparent", "tracestate", "x-quorrel-turn-id", "x-request-id"}) {
      // A repeated header is added once per occurrence, in the order received.
      if (http::iequals(name, forwarded)) out.emplace_back(std::string(forwarded), value);
    }
  }
  // These three are not copied as they came but go through rarur_session_header, which yields one
  // value or none, so each appears at most once.
  for (std::string_view keyed : {"session-id", "thread-id", "x-client-request-id"}) {
    if (auto v = payload_wall::rarur_session_header(headers, keyed))
      out.emplace_back(std::string(keyed), std::string(*v));
  }
  return out;
}

// The allow-list of the other direction; content-length and set-cookie, for example, are answered
// false.
bool should_return_header(std::string_view name) {
  for (std::string_view allowed :
       {"cache-control", "content-type", "etag", "x-models-etag", "x-quorrel-request-id", "x-request-id"}) {
    if (http::iequals(name, allowed)) return true;
  }
  return false;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = *content_type;
  // Parameters do not count: "application/json; charset=utf-8" passes. Without a ';' find gives
  // npos and the whole value is kept. A suffix type such as "application/problem+json" is not
  // accepted.
  v = header_text::trim_ascii_ws(v.substr(0, v.find(';')));
  return http::iequals(v, "application/json");
}

// --- Upstream bodies ------------------------------------------------------------------------------

std::optional<std::string_view> UpstreamResponse::header(std::string_view name) const {
  // The first of several equal names wins. The view points into this response's headers and is
  // good only while they stand unchanged.
  for (const auto& h : headers) {
    if (http::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The default for a body that cannot join chunks: one read becomes a list of one. The empty chunk
// that marks the end becomes an empty list with no pieces, which is how the stream relay
// recognises the end.
awaitable<std::expected<core::http::PulledChunks, std::string>> UpstreamBody::next_chunks() {
  auto chunk = co_await next_chunk();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  core::http::PulledChunks out;
  if (!chunk->empty()) {
    out.chunks.push_back(std::move(*chunk));
    out.pieces = 1;
  }
  co_return out;
}

namespace {

// Fits a client transfer to the body interface, reducing a failure to its message. Its share in
// the transfer keeps that alive for as long as the body is.
class PulledBody final : public UpstreamBody {
 public:
  explicit PulledBody(std::shared_ptr<core::http::PulledTransfer> t) : transfer_(std::move(t)) {}
  awaitable<std::expected<std::string, std::string>> next_chunk() override {
    auto chunk = co_await transfer_->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    co_return std::move(*chunk);
  }
  awaitable<std::expected<core::http::PulledChunks, std::string>> next_chunks() override {
    auto chunks = co_await transfer_->next_chunks();
    if (!chunks) co_return std::unexpected(chunks.error().message);
    co_return std::move(*chunks);
  }

 private:
  std::shared_ptr<core::http::PulledTransfer> transfer_;
};

// The bytes a peek collected, then the rest of the body it left unread.
class PrefixedBody final : public UpstreamBody {
 public:
  PrefixedBody(std::string prefix, std::shared_ptr<UpstreamBody> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // The exchange leaves the prefix empty, so it is handed out once. An empty prefix must not be
    // returned, since an empty chunk reads as the end of the body while `rest_` may still have
    // bytes.
    if (!prefix_.empty()) co_return std::exchange(prefix_, std::string());
    // No rest means that the peek used up the body, so this is its end.
    if (!rest_) co_return std::string();
    co_return co_await rest_->next_chunk();
  }
  awaitable<std::expected<core::http::PulledChunks, std::string>> next_chunks() override {
    if (!prefix_.empty()) {
      core::http::PulledChunks out;
      out.chunks.push_back(std::exchange(prefix_, std::string()));
      out.pieces = 1;
      co_return out;
    }
    if (!rest_) co_return core::http::PulledChunks{};
    co_return co_await rest_->next_chunks();
  }

 private:
  std::string prefix_;
  std::shared_ptr<UpstreamBody> rest_;
};

}  // namespace

std::shared_ptr<UpstreamBody> pulled_body(std::shared_ptr<core::http::PulledTransfer> transfer) {
  return std::make_shared<PulledBody>(std::move(transfer));
}

// Completes when the response head has arrived; the body is still unread and is pulled through
// `body`, which shares ownership of the transfer. A failure before the head comes back as the
// error.
awaitable<std::expected<UpstreamResponse, core::http::Failure>> send_upstream(
    const std::shared_ptr<core::http::Client>& client, core::http::Request request, core::http::BodyLimit limit) {
  auto transfer = client->open(std::move(request), limit);
  auto head = co_await transfer->head();
  if (!head) co_return std::unexpected(head.error());
  UpstreamResponse r{.status = head->status, .headers = std::move(head->headers), .body = pulled_body(transfer)};
  co_return r;
}

// Reads the start of the body to look for one known complaint, then puts the bytes back in front,
// so the caller can still pass the response on whole. Only a lost key makes the call fail.
awaitable<std::expected<PeekedResponse, Revoked>> peek_invalid_image(UpstreamResponse response,
                                                                     const UpstreamAuth& auth) {
  static constexpr std::string_view kComplaint = "The image data you provided does not represent a valid image";
  std::string collected;
  bool at_limit = false;
  for (;;) {
    auto chunk = co_await auth.guard(response.body->next_chunk());
    // Two results are nested: the outer one says whether the key was revoked during the wait, the
    // inner one whether the read itself worked.
    if (!chunk) co_return std::unexpected(Revoked{});
    if (!*chunk || (*chunk)->empty()) break;  // a read error shortens the body
    collected += **chunk;
    // Tested after the append, so `collected` may pass the limit by part of a chunk, but no byte
    // already read is dropped.
    if (collected.size() > kPeekLimit) {
      at_limit = true;
      break;
    }
  }
  // A body longer than the limit is not judged, even if the complaint stands in the part that was
  // read.
  bool refused = !at_limit && utf8::valid(collected) && collected.find(kComplaint) != std::string::npos;
  // The rest has to be taken before the next line overwrites response.body. Short of the limit
  // there is nothing left to read, so no rest is kept.
  auto rest = at_limit ? response.body : nullptr;
  response.body = std::make_shared<PrefixedBody>(std::move(collected), std::move(rest));
  co_return PeekedResponse{std::move(response), refused};
}

// --- The agent's streamed body ---------------------------------------------------------------------

awaitable<std::vector<std::string>> RelayBody::next_chunks() {
  // A hand-over already waiting is taken without a registration to wake on.
  for (bool registered = false;; registered = true) {
    // The registration is made before the state is looked at. Made afterwards, a change falling
    // between the look and the wait would be missed, and the reader could sleep on with chunks in
    // the slot.
    std::optional<platform::async::Notified> woken;
    if (registered) woken.emplace(changed_.notified());
    {
      std::lock_guard lock(mu_);
      // Chunks before `taken_` were already handed out by next_chunk; only those after it are
      // moved, so the two ways of reading can be mixed.
      if (taken_ < slot_.size()) {
        std::vector<std::string> chunks;
        chunks.reserve(slot_.size() - taken_);
        for (std::size_t i = taken_; i < slot_.size(); ++i) chunks.push_back(std::move(slot_[i]));
        slot_.clear();
        taken_ = 0;
        // The slot is empty again, which is what a waiting send_all needs to hear.
        changed_.notify_waiters();
        co_return chunks;
      }
      // The end is a list holding one empty chunk. It is tested after the slot, so chunks handed
      // over before finish() are still delivered.
      if (finished_ || gone_) co_return std::vector<std::string>(1);
    }
    if (woken) co_await woken->wait();
  }
}

awaitable<std::string> RelayBody::next_chunk() {
  for (bool registered = false;; registered = true) {
    std::optional<platform::async::Notified> woken;
    if (registered) woken.emplace(changed_.notified());
    {
      std::lock_guard lock(mu_);
      if (taken_ < slot_.size()) {
        // Of a hand-over of three chunks, `taken_` goes to 1 and 2 with the slot still occupied;
        // the third read brings it to 3, clears the slot and wakes the sender.
        std::string chunk = std::move(slot_[taken_++]);
        if (taken_ == slot_.size()) {
          slot_.clear();
          taken_ = 0;
          changed_.notify_waiters();
        }
        co_return chunk;
      }
      if (finished_ || gone_) co_return std::string();
    }
    if (woken) co_await woken->wait();
  }
}

// Called when the agent's side is over. It wakes a waiting sender and reader, and lets the relay
// interrupt its read through the hook.
void RelayBody::client_gone() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    // Taken out under the lock, so a second call finds no hook and it runs once; called after the
    // unlock, so it may use this body without deadlocking on `mu_`.
    hook = std::exchange(on_gone_, nullptr);
    changed_.notify_waiters();
  }
  if (hook) hook();
}

// client_gone runs only the hook it finds, so the hook has to be set before the body is given to
// whoever may call client_gone, as response_from_upstream_stream does.
void RelayBody::on_gone(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_gone_ = std::move(hook);
}

bool RelayBody::ended_with_error() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool RelayBody::is_gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

awaitable<RelayBody::Handed> RelayBody::send(std::string chunk) {
  std::vector<std::string> chunks;
  chunks.push_back(std::move(chunk));
  co_return co_await send_all(std::move(chunks));
}

// Holds one hand-over at a time: the sender waits until the reader has emptied the slot, so a slow
// agent slows the reading of the service instead of filling memory. `handed` means placed in the
// slot, not yet read.
awaitable<RelayBody::Handed> RelayBody::send_all(std::vector<std::string> chunks) {
  // An empty list would leave the slot looking free, so it is answered at once without touching
  // the slot.
  if (chunks.empty()) co_return is_gone() ? Handed::gone : Handed::handed;
  for (bool registered = false;; registered = true) {
    std::optional<platform::async::Notified> woken;
    if (registered) woken.emplace(changed_.notified());
    {
      std::lock_guard lock(mu_);
      // Tested before the slot, so nothing is stored for an agent that left. `chunks` is moved
      // only on success and stays whole while the loop waits.
      if (gone_) co_return Handed::gone;
      if (slot_.empty()) {
        slot_ = std::move(chunks);
        taken_ = 0;
        changed_.notify_waiters();
        co_return Handed::handed;
      }
    }
    if (woken) co_await woken->wait();
  }
}

awaitable<void> RelayBody::gone() {
  for (;;) {
    // Registered before the test, for the same reason as in the readers: a departure between the
    // two would otherwise go unnoticed.
    auto woken = changed_.notified();
    if (is_gone()) co_return;
    co_await woken.wait();
  }
}

// An error sticks: a later finish(false) does not clear it. Chunks still in the slot are read
// before the end is.
void RelayBody::finish(bool with_error) {
  std::lock_guard lock(mu_);
  finished_ = true;
  error_ = error_ || with_error;
  changed_.notify_waiters();
}

// --- Server-sent-event diagnostics ----------------------------------------------------------------

std::string debug_counts(const std::map<std::string, std::uint64_t>& counts) {
  // Gives, for example, {"error": 1, "response.completed": 2}, in the map's sorted order. Names
  // are not escaped here; count() has already passed them through shown_name.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, n] : counts) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": {}", name, n);
  }
  return out + "}";
}

namespace {

// A name the service chose as a log shows it: at most kNameBytes (a character
// cut in two replaced), without the control characters that would end or
// forge the log line.
std::string shown_name(std::string_view name) {
  std::string shown(name.substr(0, SseDiagnostics::kNameBytes));
  if (shown.size() < name.size()) shown = utf8::lossy(shown);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

}  // namespace

// Cuts the stream into frames, wherever the chunk borders fall, and hands each to process_head.
// Between calls `head_`, `tail_` and `frame_bytes_` describe the one frame still open.
void SseDiagnostics::observe(std::string_view chunk) {
  std::string repaired;
  if (!utf8::valid(chunk)) {
    // `chunk` becomes a view of the repaired copy, which is why that is declared outside the
    // block. Only the diagnostics see it; the bytes sent to the agent stay as they came.
    repaired = utf8::lossy(chunk);
    chunk = repaired;
  }
  // Frames are read where they lie in the chunk; of a frame the chunk's end
  // cuts off only its head and its last bytes are held.
  while (!chunk.empty()) {
    std::optional<std::size_t> rest_at;
    if (!tail_.empty()) {
      // The frame's end may begin in its last three bytes.
      std::string joint = tail_;
      // Three held bytes and three new ones are enough to find a frame end of up to four bytes,
      // such as CR LF CR LF, split at whatever point.
      joint.append(chunk.substr(0, 3));
      // Taken only if the end begins within the held bytes; an end lying wholly in the new chunk
      // is left to the search further down.
      if (auto split = take_next_sse_frame(joint); split && split->first.size() < tail_.size()) {
        // With `tail_` "xy\n" and a chunk starting "\nda", the joint "xy\n\nda" splits into "xy"
        // and "da": the end is 6 - 2 - 2 = 2 bytes long, 3 - 2 = 1 of them held. That one byte is
        // taken off the frame's length, and the rest starts at 2 - 1 = 1 in the chunk.
        const std::size_t end_bytes = joint.size() - split->first.size() - split->second.size();
        const std::size_t held_part = tail_.size() - split->first.size();
        frame_bytes_ -= held_part;
        // In a short frame the head holds the first bytes of the frame's end too; they are cut off
        // again so that the head is not longer than the frame.
        if (head_.size() > frame_bytes_) head_.resize(frame_bytes_);
        rest_at = end_bytes - held_part;
      }
    }
    if (!rest_at) {
      auto split = take_next_sse_frame(chunk);
      if (!split) {
        // No end in sight: the part is noted and the frame stays open for the next chunk.
        take_frame_part(chunk);
        return;
      }
      take_frame_part(split->first);
      rest_at = chunk.size() - split->second.size();
    }
    end_frame();
    chunk.remove_prefix(*rest_at);
  }
}

// Keeps the frame's first kFrameHeadBytes bytes, its last three and its full length, so a frame of
// many megabytes costs a bounded amount of memory.
void SseDiagnostics::take_frame_part(std::string_view part) {
  if (head_.size() < kFrameHeadBytes) head_.append(part.substr(0, kFrameHeadBytes - head_.size()));
  frame_bytes_ += part.size();
  if (part.size() >= 3) {
    tail_.assign(part.substr(part.size() - 3));
  } else {
    tail_.append(part);
    // A short part joins the bytes already held: "abc" followed by "de" leaves "cde". Replacing
    // them instead would lose a frame end that arrives one byte at a time.
    if (tail_.size() > 3) tail_.erase(0, tail_.size() - 3);
  }
}

void SseDiagnostics::end_frame() {
  // The frame counts as cut when it was longer than the head that was kept.
  process_head(head_, frame_bytes_ > head_.size());
  head_.clear();
  tail_.clear();
  frame_bytes_ = 0;
}

// For a frame that is at hand whole; it is shortened to the same head as a streamed one, so both
// are judged alike.
void SseDiagnostics::process_frame(std::string_view text) {
  process_head(text.substr(0, kFrameHeadBytes), text.size() > kFrameHeadBytes);
}

// Bounds the map whatever names the service invents: kCountedNames of them are counted singly,
// later ones share the kOtherNames entry, which makes at most one entry more.
void SseDiagnostics::count(std::map<std::string, std::uint64_t>& counts, std::string_view name) {
  std::string shown = shown_name(name);
  if (auto it = counts.find(shown); it != counts.end()) {
    ++it->second;
  } else if (counts.size() < kCountedNames) {
    counts.emplace(std::move(shown), 1);
  } else {
    ++counts[std::string(kOtherNames)];
  }
}

// Judges one frame: finds its type, records a turn stop it may carry, sets the flags the relay
// steers by, and counts and logs it. Text that does not parse as a frame leaves no trace, not even
// in the count. `cut` says that the frame went on beyond `text`.
void SseDiagnostics::process_head(std::string_view text, bool cut) {
  auto frame = parse_sse_frame(text);
  if (!frame) return;
  std::string event = frame->event.value_or("(message)");
  // Also stays the name of data that is valid JSON but no object, or an object without a string
  // "type".
  std::string data_type = "(non-json)";
  if (header_text::trim_ascii_ws(frame->data).empty()) {
    data_type = "(empty)";
  } else {
    // Only the top-level "type" is read: everything else is dropped as it is
    // read, so a frame costs no tree. Of a frame whose head alone is kept the
    // "type" read before the cut names it.
    bool top_is_object = false;
    // The parser reports a key and its value as separate events; this carries from one to the
    // other whether the latest top-level key was "type".
    bool key_is_type = false;
    std::optional<std::string> type_before_cut;
    auto parsed = platform::json::parse_or_discarded(
        frame->data, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          using Event = nlohmann::json::parse_event_t;
          if (event == Event::object_start || event == Event::array_start) {
            if (depth == 0) top_is_object = event == Event::object_start;
            // A repeated "type" that opens a container undoes the string noted before it, as the
            // later of two equal keys counts.
            if (depth == 1 && top_is_object && key_is_type) type_before_cut.reset();
            // A "type" that is a container stays, empty, so it still names nothing.
            return depth == 0 || (depth == 1 && top_is_object);
          }
          if (event == Event::key) {
            // Keys of nested objects have a greater depth and leave the flag alone, so
            // {"item":{"type":"x"}} names nothing.
            if (depth == 1) key_is_type = value == "type";
            return depth == 1 && value == "type";
          }
          if (event == Event::value) {
            if (depth == 1 && top_is_object && key_is_type) {
              type_before_cut = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
            }
            return depth == 0 || (depth == 1 && top_is_object);
          }
          return true;
        });
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto it = parsed.find("type");
      // The complete document decides where there is one; the value noted on the way serves only a
      // cut head.
      if (it != parsed.end() && it->is_string()) data_type = it->get<std::string>();
    } else if (cut && parsed.is_discarded() && type_before_cut) {
      // A cut head such as {"type":"response.completed","response":{ is broken JSON, yet its type
      // was read before the break. Data that was not cut and fails to parse gets no such credit
      // and stays "(non-json)".
      data_type = std::move(*type_before_cut);
    }
  }
  if (turn_id_) {
    // A head shorter than the window still stands for a frame that went on.
    auto stop = cut && frame->data.size() < kStopWindowBytes ? turn_stop_from_json_window(frame->data, true)
                                                             : turn_stop_from_body(frame->data);
    if (stop) {
      record_turn_stop(*turn_id_, std::move(*stop));
      // Remembered so that the end of the stream does not record the general
      // "gateway_stream_failed" after this stop.
      recorded_ = true;
    }
  }
  ++frames_;
  // Either name is enough: a frame without an event line is called "(message)" here and is
  // recognised by its data type alone.
  for (std::string_view name : {std::string_view(event), std::string_view(data_type)}) {
    seen_.completed = seen_.completed || name == "response.completed";
    seen_.incomplete = seen_.incomplete || name == "response.incomplete";
    seen_.terminal_error = seen_.terminal_error || name == "error" || name == "response.failed";
    seen_.responses_event = seen_.responses_event || name.starts_with("response.");
  }
  count(events_, event);
  count(data_types_, data_type);
  // Only the first kLogLimit frames get a line of their own; the rest appear in the summary.
  // `event` and `data_type` are still the service's raw text, hence shown_name.
  if (logged_ < kLogLimit) {
    ++logged_;
    log::info(kLogTarget, "[agent-messages] upstream sse frame #{} event={} data_type={} data_bytes={}", frames_,
              shown_name(event), shown_name(data_type), frame->data.size());
  }
}

// Must run before the flags are read for the last time: a stream may end without the blank line
// after its last frame, and that frame, perhaps the response.completed, is judged only here.
void SseDiagnostics::finish() {
  if (!header_text::trim_ascii_ws(head_).empty()) {
    const bool cut = frame_bytes_ > head_.size();
    // The head is moved out because process_head reads a view of it; the three fields are then
    // cleared, so a second call finds no frame.
    std::string last = std::exchange(head_, std::string());
    process_head(last, cut);
  }
  head_.clear();
  tail_.clear();
  frame_bytes_ = 0;
  log::info(kLogTarget, "[agent-messages] upstream sse summary frames={} events={} data_types={}", frames_,
            debug_counts(events_), debug_counts(data_types_));
}

// --- The stream relay --------------------------------------------------------------------------------

namespace {

// How the reading loop ended. Only eof and read_error are checked for a missing
// response.completed; revoked and read_error make the agent's body end with an error.
enum class Outcome { eof, read_error, revoked, disconnect };

// Where the relay task waits; read and written on its strand only.
enum class Waiting { none, chunk_or_agent, chunk, hand_over };

// One stream from the service to the agent's body. run() does the work, while agent_left and
// key_revoked interrupt the wait it is in. Once the tasks run, the changing fields are used on
// `strand` and need no lock; `body` has its own, since the agent's side reads it from elsewhere.
struct StreamRelay {
  std::shared_ptr<RelayBody> body;
  std::shared_ptr<UpstreamBody> upstream;
  // Chunks read from the service before the relay started; they go out ahead of anything read from
  // `upstream`.
  std::vector<std::string> head_chunks;
  std::optional<std::string> turn_id;
  std::optional<std::string> payload_wall_key;
  long status = 0;
  // None when there is no key to watch; the stream then cannot end as revoked.
  std::optional<UpstreamAuth> credential;
  // The request's span lives as long as the stream, so its duration is the turn's transfer.
  std::optional<otel_export::ProxySpanRecorder> span;
  unsigned answered_status = 0;
  asio::any_io_executor strand;
  // The request's place among the relay requests in flight, given back with the stream.
  std::shared_ptr<const void> slot;

  // The agent leaving and the key being revoked interrupt the one wait the
  // task is in: a cancellation of that wait, sent on the strand, so that a
  // chunk costs a single wait and nothing is raced per chunk.
  asio::cancellation_signal interrupt;
  // Ends the revocation watch with the stream, unless it ended first.
  asio::cancellation_signal stop_watch;
  // Set by the watch and read by run_relay, both on the strand.
  bool watch_ended = false;
  Waiting waiting = Waiting::none;

  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  bool first_byte_seen = false;

  const otel_export::ProxySpanRecorder* span_ptr() const { return span ? &*span : nullptr; }
  void saw_chunk() {
    if (first_byte_seen) return;
    first_byte_seen = true;
    otel_export::add_event_opt(span_ptr(), "first_byte");
  }
  // Closes the span with the status the agent was answered with, which may differ from the
  // service's `status`.
  void end_span() const {
    otel_export::add_event_opt(span_ptr(), "stream_completed");
    otel_export::finish_opt(span_ptr(), static_cast<std::uint16_t>(answered_status));
  }

  // Credentials other than relay keys are not watched, and revoked_now() answers false for them.
  bool watching_revocation() const { return credential && credential->is_relay_key(); }
  bool revoked_now() const { return watching_revocation() && credential->is_revoked(); }

  // On the strand: the agent left. Only a wait that watches the agent ends;
  // a hand-over learns it from the body, and a read after the terminal frame
  // goes on to the service's end.
  void agent_left() {
    if (waiting == Waiting::chunk_or_agent) interrupt.emit(asio::cancellation_type::terminal);
  }
  // On the strand: the key was revoked; whatever the task waits for ends.
  void key_revoked() {
    if (waiting != Waiting::none) interrupt.emit(asio::cancellation_type::terminal);
  }

  // The operation's value, or none when it was interrupted.
  template <typename T>
  awaitable<std::optional<T>> interruptible(Waiting how, awaitable<T> op) {
    // Set before the wait starts, since agent_left and key_revoked read it while the task is
    // suspended to decide whether there is a wait they may end.
    waiting = how;
    std::optional<T> value;
    bool interrupted = false;
    try {
      value.emplace(co_await std::move(op));
    } catch (const boost::system::system_error& e) {
      // operation_aborted is how a cancelled wait shows itself. Another error goes on to
      // run_relay, with `waiting` cleared first so that no interruption is sent to a task that is
      // not waiting.
      if (e.code() != asio::error::operation_aborted) {
        waiting = Waiting::none;
        throw;
      }
      interrupted = true;
    }
    waiting = Waiting::none;
    // An interruption sent as the operation ended is left to the checks of
    // the agent and the key; the task goes on (to its summary and the
    // body's end) uncancelled.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Asio remembers a cancellation in the coroutine's state. Unless it is reset, the next
    // co_await would throw operation_aborted at once and the closing steps of run() would not be
    // reached.
    if (interrupted || state.cancelled() != asio::cancellation_type::none) {
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (interrupted) co_return std::nullopt;
    co_return value;
  }

  // A hand-over to the agent; none when the key was revoked first (or at the same time).
  awaitable<std::optional<RelayBody::Handed>> hand_over(std::vector<std::string> batch) {
    // Asked on both sides of the wait: a key revoked earlier sends nothing, and one revoked
    // meanwhile turns even a completed hand-over into none, so the caller stops instead of reading
    // on.
    if (revoked_now()) co_return std::nullopt;
    auto handed = co_await interruptible(Waiting::hand_over, body->send_all(std::move(batch)));
    if (revoked_now()) co_return std::nullopt;
    co_return handed;
  }

  // Sends the buffered head, then reads and hands over until an outcome is set, then settles the
  // stream: closes the service's side, completes the diagnostics, records what went wrong and ends
  // the body. One chunk or batch is under way at a time.
  awaitable<void> run() {
    SseDiagnostics diagnostics(turn_id);
    std::optional<Outcome> outcome;
    // Head chunks first.
    for (auto& chunk : head_chunks) {
      // Counted and observed before the hand-over, because the move below empties the chunk.
      ++chunks;
      bytes += chunk.size();
      diagnostics.observe(chunk);
      saw_chunk();
      std::vector<std::string> one;
      one.push_back(std::move(chunk));
      auto handed = co_await hand_over(std::move(one));
      if (!handed) {
        log::warn(kLogTarget,
                  "[agent-messages] relay key revoked while the buffered head was sent after {} chunks/{} bytes; "
                  "forwarding stops",
                  chunks, bytes);
        outcome = Outcome::revoked;
        break;
      }
      // The agent left before the head was through, so the service's stream is not read at all.
      // The body needs no finish(): a body whose client is gone already reads as ended.
      if (*handed == RelayBody::Handed::gone) {
        log::warn(kLogTarget, "[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
        diagnostics.finish();
        end_span();
        co_return;
      }
    }
    bool forwarding = true;
    while (!outcome) {
      // Worked out before the next read, so at the hand-over below it speaks of earlier batches
      // only. An agent that leaves before taking the batch with the terminal frame still counts as
      // disconnected.
      bool terminal_seen = diagnostics.saw_response_completed() || diagnostics.saw_incomplete() ||
                           diagnostics.saw_terminal_error_frame();
      // Until the terminal frame the agent's side is watched too.
      const bool watch_agent = !terminal_seen && forwarding;
      // The agent may have left while the task was not in a watched wait, when agent_left has
      // nothing to interrupt, so it is asked before the read too. A revoked key takes precedence
      // and is handled below.
      if (watch_agent && body->is_gone() && !revoked_now()) {
        log::warn(kLogTarget, "[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
        outcome = Outcome::disconnect;
        break;
      }
      // The outer optional is empty when the read was interrupted or not started; the inner value
      // is the read's own result or error.
      std::optional<std::expected<core::http::PulledChunks, std::string>> next;
      if (!revoked_now()) {
        next = co_await interruptible(watch_agent ? Waiting::chunk_or_agent : Waiting::chunk, upstream->next_chunks());
      }
      // Has to come before the test of `next`, or a read ended by the revocation would be taken
      // for a disconnect. A batch that arrived together with the revocation is not forwarded.
      if (revoked_now()) {
        log::warn(kLogTarget,
                  "[agent-messages] relay key revoked mid-stream after {} chunks/{} bytes; forwarding stops", chunks,
                  bytes);
        outcome = Outcome::revoked;
        break;
      }
      // With a revocation ruled out, only agent_left can have interrupted the read.
      if (!next) {
        log::warn(kLogTarget, "[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
        outcome = Outcome::disconnect;
        break;
      }
      if (!*next) {
        std::string detail = fmt::format("after {} chunks/{} bytes: {}", chunks, bytes, next->error());
        log::warn(kLogTarget, "[agent-messages] upstream stream failed {}", detail);
        sentry::capture_handled_error("agent_proxy", "stream_failed_midturn", detail);
        outcome = Outcome::read_error;
        break;
      }
      std::vector<std::string> batch = std::move((*next)->chunks);
      // Empty strings carry nothing and would read as the end of the body on the agent's side; a
      // batch with nothing else in it is the end of the service's stream.
      std::erase_if(batch, [](const std::string& c) { return c.empty(); });
      if (batch.empty()) {
        outcome = Outcome::eof;
        break;
      }
      // The count is of the service's own pieces, however many of them the
      // client joined while they waited.
      chunks += std::max<std::uint64_t>((*next)->pieces, batch.size());
      for (const auto& chunk : batch) {
        bytes += chunk.size();
        diagnostics.observe(chunk);
      }
      saw_chunk();
      // The agent has closed after the terminal frame: the rest is counted and observed, but no
      // longer handed over.
      if (!forwarding) continue;
      auto handed = co_await hand_over(std::move(batch));
      if (!handed) {
        log::warn(kLogTarget,
                  "[agent-messages] relay key revoked mid-stream after {} chunks/{} bytes; forwarding stops", chunks,
                  bytes);
        outcome = Outcome::revoked;
        break;
      }
      if (*handed == RelayBody::Handed::gone) {
        // The agent had what it needed, so this is no disconnect. Reading on to the end gives the
        // outcome eof, without which the payload wall below would not be cleared.
        if (terminal_seen) {
          log::info(kLogTarget,
                    "[agent-messages] client closed after the terminal frame; reading the api to EOF after {} "
                    "chunks/{} bytes",
                    chunks, bytes);
          forwarding = false;
          continue;
        }
        log::warn(kLogTarget, "[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
        outcome = Outcome::disconnect;
        break;
      }
    }
    // The upstream transfer ends with its body (a disconnect drops the connection).
    upstream.reset();
    diagnostics.finish();
    bool broken = false;
    if (*outcome == Outcome::revoked) {
      if (credential) credential->report_identity_changed(RefusalSite{"http_stream", "/v1/responses", "http"});
      broken = true;
    }
    if (*outcome == Outcome::eof || *outcome == Outcome::read_error) {
      std::string_view word = *outcome == Outcome::read_error ? "read_error" : "eof";
      // A stream without a single "response." frame is not judged, and neither is one whose
      // failure was already seen or recorded, so the general code does not follow a more exact
      // one.
      if (diagnostics.carried_responses_events() && !diagnostics.saw_response_completed() &&
          !diagnostics.saw_terminal_error_frame() && !diagnostics.recorded()) {
        if (turn_id) {
          record_turn_stop(*turn_id, RecordedTurnStop::code_only("gateway_stream_failed"));
          diagnostics.set_recorded();
        }
        std::string detail = fmt::format("outcome={} frames={} events={} data_types={} turn_id_present={}", word,
                                         diagnostics.frames(), debug_counts(diagnostics.events()),
                                         debug_counts(diagnostics.data_types()), turn_id.has_value());
        log::warn(kLogTarget, "[agent-messages] upstream SSE ended before response.completed: {}", detail);
        // The window is kept per word, so a burst of read errors does not silence the first report
        // of an early eof.
        if (relay_auth::once_per_window("stream_ended_before_response_completed", word, platform::async::now())) {
          sentry::capture_handled_warning("agent_proxy", "stream_ended_before_response_completed", detail);
        }
      }
      // A read error cuts the answer: the agent must not take it for a whole one.
      if (*outcome == Outcome::read_error) broken = true;
    }
    // The wall falls only on full proof: the stream was read to its end and response.completed was
    // in it. A disconnect or a read error leaves it standing, even after that frame.
    if (payload_wall_key && *outcome == Outcome::eof && diagnostics.saw_response_completed()) {
      auto removed = payload_wall::payload_walls().with(
          [&](payload_wall::PayloadWalls& w) { return w.remove(*payload_wall_key).has_value(); });
      if (removed && *removed) {
        log::info(kLogTarget, "[agent-messages] payload_wall_cleared thread_hash={} reason=small_http_create_completed",
                  payload_wall::hash12(*payload_wall_key));
      }
    }
    log::info(kLogTarget, "[agent-messages] upstream stream ended after {} chunks/{} bytes", chunks, bytes);
    end_span();
    // Comes last, so that an agent that sees the end finds the turn's stop and the payload wall
    // already up to date.
    body->finish(broken);
  }
};

// Without the catch an exception would leave the body unfinished and the agent's reader waiting
// for good; it ends as a broken answer instead.
awaitable<void> run_relay(std::shared_ptr<StreamRelay> relay) {
  try {
    co_await relay->run();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "[agent-messages] stream relay failed: {}", e.what());
    relay->body->finish(true);
  }
  // A watch still waiting would keep the relay, and with it the request's place in flight, until
  // the key is revoked. Both tasks run on the strand, so `watch_ended` cannot change between the
  // test and the signal.
  if (!relay->watch_ended) relay->stop_watch.emit(asio::cancellation_type::terminal);
}

// A task's completion that keeps the relay, and with it the signal the
// task's cancellation slot lives in, until after the task's own frame is
// gone: the completion runs inside the task's last step on the strand.
auto release_later(std::shared_ptr<StreamRelay> relay) {
  // Ignores the exception, as a cancelled task may end with one. The relay is posted onwards
  // rather than dropped here, where the last reference could destroy the signal while the
  // finishing task still refers to its slot.
  return [relay = std::move(relay)](std::exception_ptr) mutable {
    // Copied out first: the relay is moved into the posted function, and the strand is needed to
    // post it.
    auto strand = relay->strand;
    asio::post(strand, [keep = std::move(relay)] {});
  };
}

// Tells the relay on its strand when the key is revoked; ended with the stream.
awaitable<void> watch_revocation(std::weak_ptr<StreamRelay> weak, UpstreamAuth auth) {
  co_await auth.revoked();
  if (auto relay = weak.lock()) {
    // Set before the interruption, so that run_relay does not send a stop to a watch that is
    // already over.
    relay->watch_ended = true;
    relay->key_revoked();
  }
}

}  // namespace

// Returns at once with the head and an empty body attached; a task on its own strand fills that
// body while the agent reads it. The completions of the spawned tasks keep the relay alive, and
// the answer needs only the body.
http::Response response_from_upstream_stream(const asio::any_io_executor& executor, http::Response head,
                                             std::shared_ptr<UpstreamBody> upstream,
                                             std::vector<std::string> head_chunks, std::optional<std::string> turn_id,
                                             std::optional<std::string> payload_wall_key, long status,
                                             std::optional<UpstreamAuth> credential,
                                             std::optional<otel_export::ProxySpanRecorder> span,
                                             std::shared_ptr<const void> slot) {
  auto body = std::make_shared<RelayBody>();
  auto relay = std::make_shared<StreamRelay>();
  relay->slot = std::move(slot);
  relay->body = body;
  relay->upstream = std::move(upstream);
  relay->head_chunks = std::move(head_chunks);
  relay->turn_id = std::move(turn_id);
  relay->payload_wall_key = std::move(payload_wall_key);
  relay->status = status;
  relay->credential = std::move(credential);
  relay->span = std::move(span);
  relay->answered_status = head.status;
  relay->strand = asio::make_strand(executor);
  // The relay owns the body and the body keeps the hook, so a strong reference in the hook would
  // be a cycle that keeps both alive until the agent leaves.
  std::weak_ptr<StreamRelay> weak = relay;
  body->on_gone([weak] {
    auto relay = weak.lock();
    if (!relay) return;
    // client_gone may be called from another thread, while `waiting` and the signal belong to the
    // strand, so the news is posted there.
    asio::post(relay->strand, [relay] { relay->agent_left(); });
  });
  // The watch gets its own copy of the credential and a slot of its own, so stopping it does not
  // touch the relay's wait.
  if (relay->watching_revocation()) {
    // Its completion holds the relay too: the watch's wait refers to the
    // signal until the watch has ended.
    asio::co_spawn(relay->strand, watch_revocation(weak, *relay->credential),
                   asio::bind_cancellation_slot(relay->stop_watch.slot(), release_later(relay)));
  }
  // Not awaited: the answer only carries the body. The completion holds the
  // relay, whose signal the task's cancellation slot is bound to.
  asio::co_spawn(relay->strand, run_relay(relay),
                 asio::bind_cancellation_slot(relay->interrupt.slot(), release_later(relay)));
  head.stream = body;
  // The bytes now come from the stream; text the head may have held is dropped.
  head.body.clear();
  return head;
}

}  // namespace app_lib::core::server::agent_messages_route
