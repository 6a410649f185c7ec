#include "src/core/blender/managed_transport.h"

#include <charconv>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/blender/peer_check.h"
#include "src/core/blender/sentry_facts.h"
#include "src/core/updater/hmac_client.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::managed_transport {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using connection::DeliveryPhase;
using connection::DeliveryProgress;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_hex_lower(c) || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_unsigned(const json* v) { return v != nullptr && v->is_number_unsigned(); }

bool string_equals(const json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

json health_frame() {
  json f = json::object();
  f["type"] = "bridge_health";
  f["params"] = json::object();
  return f;
}

json legacy_probe_frame() {
  json params = json::object();
  params["bridge_protocol"] = std::string(connection::kBridgeProtocol);
  params["client_version"] = std::string(connection::kClientVersion);
  json f = json::object();
  f["type"] = "handshake";
  f["params"] = std::move(params);
  return f;
}

ControlError fail(ControlFailure failure, const DeliveryProgress& progress) {
  return ControlError::make(failure, progress);
}

struct Connection {
  connection::BridgeStream stream;
  LineReader reader;
  bool loopback_peer = false;
};

awaitable<std::expected<json, ControlFailure>> exchange_frame(Connection& conn, const json& frame,
                                                              DeliveryProgress& progress, bool raise_phase) {
  std::string line;
  try {
    line = frame.dump();
  } catch (const std::exception&) {
    co_return std::unexpected(ControlFailure::InvalidRequest);
  }
  line.push_back('\n');
  if (line.size() > kMaxRequestLine) co_return std::unexpected(ControlFailure::InvalidRequest);
  if (raise_phase && progress.phase() < DeliveryPhase::read) progress.raise(DeliveryPhase::write);
  auto [wec, n] = co_await asio::async_write(conn.stream.socket(), asio::buffer(line), kTuple);
  (void)n;
  if (wec) co_return std::unexpected(ControlFailure::Io);
  if (raise_phase) progress.raise(DeliveryPhase::read);

  std::string reply;
  std::vector<char> chunk(65536);
  for (;;) {
    auto step = conn.reader.take(reply);
    if (step == LineReader::Step::line) break;
    if (step == LineReader::Step::too_large) co_return std::unexpected(ControlFailure::ResponseTooLarge);
    auto [rec, got] = co_await conn.stream.socket().async_read_some(asio::buffer(chunk), kTuple);
    if (rec == asio::error::eof || (!rec && got == 0)) co_return std::unexpected(ControlFailure::InvalidResponse);
    if (rec) co_return std::unexpected(ControlFailure::Io);
    conn.reader.buffer().append(chunk.data(), got);
  }
  json value = platform::json::parse_or_discarded(reply);
  if (value.is_discarded()) co_return std::unexpected(ControlFailure::InvalidResponse);
  co_return value;
}

awaitable<std::expected<Connection, ControlFailure>> open(const ManagedTransport& t) {
  if (t.progress->phase() == DeliveryPhase::serialize) t.progress->raise(DeliveryPhase::connect);
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(t.config.host, std::to_string(t.config.port), kTuple);
  if (rec) co_return std::unexpected(ControlFailure::Connect);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return std::unexpected(ControlFailure::Connect);
  if (!connection::same_user_listener(socket)) co_return std::unexpected(ControlFailure::Connect);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Connection conn{connection::BridgeStream(std::move(socket)), LineReader{}, false};
  auto peer = conn.stream.socket().remote_endpoint(ignored);
  if (!ignored) conn.loopback_peer = peer.address().is_loopback();
  if (t.progress->phase() < DeliveryPhase::write) t.progress->raise(DeliveryPhase::handshake);
  co_return std::move(conn);
}

void note_health_facts(const ManagedHealth& h) {
  if (!h.process_id) return;
  const json& result = h.reply["result"];
  sentry_facts::Headless headless = sentry_facts::Headless::unknown;
  if (auto* b = member(result, "background"); b != nullptr && b->is_boolean()) {
    headless = b->get<bool>() ? sentry_facts::Headless::yes : sentry_facts::Headless::no;
  }
  auto facts = sentry_facts::shared();
  facts->reply = sentry_facts::HealthReply{*h.process_id, headless, sentry_facts::Clock::now()};
}

struct Outcome {
  ManagedHealth health;
  std::optional<json> reply;
};

// Connect, health frame, owner check, and (with a request) the operation frame.
awaitable<std::expected<Outcome, ControlFailure>> run_exchange(ManagedTransport t,
                                                               std::optional<ControlRequest> control) {
  auto conn = co_await open(t);
  if (!conn) co_return std::unexpected(conn.error());
  auto raw_health = co_await exchange_frame(*conn, health_frame(), *t.progress, false);
  if (!raw_health) co_return std::unexpected(raw_health.error());
  auto h = read_health_reply(std::move(*raw_health));
  if (!h) co_return std::unexpected(h.error());
  h->loopback_peer = conn->loopback_peer;
  note_health_facts(*h);

  std::optional<ManagedTicket> ticket = control ? ticket_of(*control) : std::nullopt;
  if (ticket) {
    if (ticket->instance != h->instance) co_return std::unexpected(ControlFailure::OwnerChanged);
  } else if (t.expected_instance && *t.expected_instance != h->instance) {
    co_return std::unexpected(ControlFailure::OwnerChanged);
  }
  if (!control) co_return Outcome{std::move(*h), std::nullopt};
  if (ticket && ticket->sequence > h->issued) co_return std::unexpected(ControlFailure::TicketNotIssued);

  if (t.check_peer_for_plugin && std::holds_alternative<PluginSubmit>(*control)) {
    // A plugin command carries the plugin's secrets: it goes only to a peer
    // that runs as this user.
    bool trusted = peer_check::same_user_peer(conn->stream.socket().native_handle());
    conn->stream.peer_same_user = trusted;
    if (!trusted) co_return std::unexpected(ControlFailure::PeerUntrusted);
  }
  json frame = operation_frame(*control, h->scene_epoch);
  auto reply = co_await exchange_frame(*conn, frame, *t.progress, true);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = check_operation_reply(*control, *h, *reply);
  if (!checked) co_return std::unexpected(checked.error());
  co_return Outcome{std::move(*h), std::move(*reply)};
}

template <class T>
awaitable<std::expected<T, ControlError>> bounded(const ManagedTransport& t,
                                                  awaitable<std::expected<T, ControlFailure>> op) {
  auto now = platform::async::now();
  if (t.timeout > std::chrono::steady_clock::time_point::max() - now) {
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(fail(done.error(), *t.progress));
    co_return std::move(*done);
  }
  auto done = co_await platform::async::with_timeout(t.timeout, std::move(op));
  if (!done) co_return std::unexpected(fail(ControlFailure::Timeout, *t.progress));
  if (!*done) co_return std::unexpected(fail(done->error(), *t.progress));
  co_return std::move(**done);
}

awaitable<std::expected<bool, ControlFailure>> legacy_exchange(ManagedTransport t) {
  auto conn = co_await open(t);
  if (!conn) co_return std::unexpected(conn.error());
  auto reply = co_await exchange_frame(*conn, legacy_probe_frame(), *t.progress, false);
  if (!reply) co_return std::unexpected(reply.error());
  // An extension older than the handshake has no managed operations either.
  if (string_equals(member(*reply, "status"), "error")) {
    for (const char* key : {"message", "error"}) {
      const json* text = member(*reply, key);
      if (text != nullptr && text->is_string() &&
          text->get_ref<const std::string&>().find("Unknown command type: handshake") != std::string::npos) {
        co_return true;
      }
    }
  }
  const json* result = member(*reply, "result");
  if (!string_equals(member(*reply, "status"), "success") || result == nullptr ||
      !string_equals(member(*result, "protocol"), connection::kBridgeProtocol)) {
    co_return std::unexpected(ControlFailure::InvalidResponse);
  }
  const json* caps = member(*result, "capabilities");
  if (caps == nullptr) co_return true;
  if (!caps->is_array()) co_return std::unexpected(ControlFailure::InvalidResponse);
  bool managed = false;
  for (const auto& c : *caps) {
    if (!c.is_string()) co_return std::unexpected(ControlFailure::InvalidResponse);
    if (c.get_ref<const std::string&>() == kManagedCapability) managed = true;
  }
  co_return !managed;
}

}  // namespace

// --- Identity --------------------------------------------------------------------

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!is_hex(digits[i])) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(lower(digits[i]));
  }
  return Uuid{std::move(out)};
}

std::string ManagedTicket::to_string() const { return instance.text + ":" + std::to_string(sequence); }

std::optional<ManagedTicket> ManagedTicket::parse(std::string_view text) {
  if (text.size() > kMaxTicketText) return std::nullopt;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view left = text.substr(0, colon);
  std::string_view right = text.substr(colon + 1);
  auto id = Uuid::parse(left);
  auto seq = parse_u64(right);
  if (!id || !seq || *seq == 0) return std::nullopt;
  if (id->text != left || std::to_string(*seq) != right) return std::nullopt;
  return ManagedTicket{std::move(*id), *seq};
}

// --- Requests ----------------------------------------------------------------------

std::string_view op(const ControlRequest& r) {
  switch (r.index()) {
    case 0: return "reserve";
    case 1: return "submit";
    case 2: return "status";
    case 3: return "result";
    case 4: return "wait";
    case 5: return "reserve";
    default: return "submit";
  }
}

std::optional<ManagedTicket> ticket_of(const ControlRequest& r) {
  return std::visit(
      [](const auto& v) -> std::optional<ManagedTicket> {
        if constexpr (requires { v.ticket; }) {
          return v.ticket;
        } else {
          return std::nullopt;
        }
      },
      r);
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  return utf8::char_count(key) <= kMaxKeyChars;
}

bool valid_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!is_hex_lower(c)) return false;
  }
  return true;
}

bool managed_command_type(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"execute_code",         "handshake",      "get_blender_info",
                                                "get_installed_addons", "get_scene_info", "get_scene_graph",
                                                "get_object_info",      "get_mesh_stats"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

namespace {

bool valid_submit(std::string_view command_json, std::string_view digest, bool plugin) {
  if (command_json.size() > kMaxCommandJson || !valid_digest(digest)) return false;
  if (updater::hmac_client::sha256_hex(command_json) != digest) return false;
  json value = platform::json::parse_or_discarded(command_json);
  if (value.is_discarded()) return false;
  const json* type = member(value, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  return plugin ? t == "plugin_call" : managed_command_type(t);
}

}  // namespace

bool valid(const ControlRequest& r) {
  if (auto* v = std::get_if<Reserve>(&r)) {
    return valid_key(v->key) && managed_command_type(v->command_type) && valid_digest(v->digest);
  }
  if (auto* v = std::get_if<Submit>(&r)) return valid_submit(v->command_json, v->digest, false);
  if (auto* v = std::get_if<PluginSubmit>(&r)) return valid_submit(v->command_json, v->digest, true);
  if (auto* v = std::get_if<Wait>(&r)) return v->timeout_ms <= kMaxWaitMs;
  if (auto* v = std::get_if<PluginReserve>(&r)) return valid_key(v->key) && valid_digest(v->digest);
  return true;
}

json operation_frame(const ControlRequest& r, std::uint64_t scene_epoch) {
  json params = json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Reserve>) {
          params["key"] = v.key;
          params["command_type"] = v.command_type;
          params["digest"] = v.digest;
          params["expected_scene_epoch"] = scene_epoch;
        } else if constexpr (std::is_same_v<T, PluginReserve>) {
          params["key"] = v.key;
          params["command_type"] = "plugin_call";
          params["digest"] = v.digest;
          params["expected_scene_epoch"] = scene_epoch;
        } else if constexpr (std::is_same_v<T, Submit> || std::is_same_v<T, PluginSubmit>) {
          params["ticket"] = v.ticket.to_string();
          params["command_json"] = v.command_json;
          params["digest"] = v.digest;
        } else if constexpr (std::is_same_v<T, Wait>) {
          params["ticket"] = v.ticket.to_string();
          params["timeout_ms"] = v.timeout_ms;
        } else {
          params["ticket"] = v.ticket.to_string();
        }
      },
      r);
  json frame = json::object();
  frame["type"] = "operation_" + std::string(op(r));
  frame["params"] = std::move(params);
  return frame;
}

// --- Failures ----------------------------------------------------------------------

std::string_view failure_name(ControlFailure f) {
  switch (f) {
    case ControlFailure::InvalidRequest: return "InvalidRequest";
    case ControlFailure::Connect: return "Connect";
    case ControlFailure::Io: return "Io";
    case ControlFailure::Timeout: return "Timeout";
    case ControlFailure::InvalidResponse: return "InvalidResponse";
    case ControlFailure::ResponseTooLarge: return "ResponseTooLarge";
    case ControlFailure::OwnerChanged: return "OwnerChanged";
    case ControlFailure::TicketNotIssued: return "TicketNotIssued";
    case ControlFailure::PeerUntrusted: return "PeerUntrusted";
  }
  return "InvalidRequest";
}

ControlError ControlError::make(ControlFailure failure, const DeliveryProgress& progress) {
  ControlError e;
  e.failure = failure;
  e.delivery.message = "managed_control_" + std::string(failure_name(failure));
  e.delivery.phase = std::min(progress.phase(), DeliveryPhase::read);
  e.delivery.io_kind = connection::DeliveryIoKind::other;
  return e;
}

// --- Replies -----------------------------------------------------------------------

LineReader::Step LineReader::take(std::string& line) {
  auto nl = buffer_.find('\n');
  std::size_t n = nl == std::string::npos ? buffer_.size() : nl + 1;
  if (line.size() + n > kMaxReplyLine) return Step::too_large;
  line.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return nl == std::string::npos ? Step::more : Step::line;
}

std::size_t escaped_size_estimate(const json& value) {
  std::string text = platform::json::text(value);
  std::size_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    total += c < 0x80 ? 1 : (c < 0x10000 ? 6 : 12);
  }
  return total;
}

std::expected<ManagedHealth, ControlFailure> read_health_reply(json reply) {
  auto bad = std::unexpected(ControlFailure::InvalidResponse);
  if (!string_equals(member(reply, "status"), "success")) return bad;
  if (!reply.contains("result")) return bad;
  json& result = reply["result"];
  ManagedHealth h;
  if (result.is_object()) {
    if (auto it = result.find("exports"); it != result.end()) {
      h.exports = std::move(*it);
      result.erase("exports");
    }
  }
  const json* caps = member(result, "capabilities");
  if (caps == nullptr || !caps->is_array()) return bad;
  bool managed = false;
  for (const auto& c : *caps) {
    if (!c.is_string()) continue;
    if (c.get_ref<const std::string&>() == kPluginCapability) h.plugin_ops = true;
    if (c.get_ref<const std::string&>() == kManagedCapability) managed = true;
  }
  const json* flag = member(result, "managed");
  if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return bad;
  if (!string_equals(member(result, "op"), "health")) return bad;
  if (!string_equals(member(result, "protocol"), connection::kBridgeProtocol)) return bad;
  if (!managed) return bad;
  const json* instance = member(result, "instance");
  if (instance == nullptr || !instance->is_string()) return bad;
  auto id = Uuid::parse(instance->get_ref<const std::string&>());
  if (!id) return bad;
  h.instance = std::move(*id);
  const json* issued = member(result, "issued");
  const json* epoch = member(result, "scene_epoch");
  const json* active = member(result, "active_count");
  if (!is_unsigned(issued) || !is_unsigned(epoch) || !is_unsigned(active)) return bad;
  h.issued = issued->get<std::uint64_t>();
  h.scene_epoch = epoch->get<std::uint64_t>();
  h.active_count = active->get<std::uint64_t>();
  if (const json* pid = member(result, "process_id"); is_unsigned(pid)) {
    auto v = pid->get<std::uint64_t>();
    if (v >= 1 && v <= std::numeric_limits<std::uint32_t>::max()) h.process_id = static_cast<std::uint32_t>(v);
  }
  h.reply = std::move(reply);
  return h;
}

std::expected<void, ControlFailure> check_operation_reply(const ControlRequest& control, const ManagedHealth& health,
                                                          const json& reply) {
  auto bad = std::unexpected(ControlFailure::InvalidResponse);
  const json* status = member(reply, "status");
  bool success = string_equals(status, "success");
  if (!success && !string_equals(status, "error")) return bad;
  const json* result = member(reply, "result");
  if (result == nullptr) return bad;
  std::string name(op(control));
  bool error_form = !success && string_equals(member(*result, "op"), "operation_" + name);
  const json* flag = member(*result, "managed");
  if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return bad;
  if (!string_equals(member(*result, "op"), name) && !error_form) return bad;

  auto ticket = ticket_of(control);
  const json* ticket_value = member(*result, "ticket");
  if (!ticket && success) {
    if (ticket_value == nullptr || !ticket_value->is_string()) return bad;
    auto issued = ManagedTicket::parse(ticket_value->get_ref<const std::string&>());
    if (!issued || issued->instance != health.instance) return bad;
  }
  if (ticket) {
    if (ticket_value != nullptr) {
      if (!string_equals(ticket_value, ticket->to_string())) return bad;
    } else if (success || member(*result, "state") != nullptr) {
      return bad;
    }
  }
  if (const json* response = member(reply, "response")) {
    if (!response->is_object() || !member(*response, "status") || !member(*response, "status")->is_string()) {
      return bad;
    }
    if (escaped_size_estimate(*response) >= kMaxResponseEstimate) {
      return std::unexpected(ControlFailure::ResponseTooLarge);
    }
  }
  return {};
}

// --- Calls -------------------------------------------------------------------------

awaitable<std::expected<ManagedExchange, ControlError>> request(ManagedTransport t, ControlRequest control) {
  auto ticket = ticket_of(control);
  if (!valid(control) || (ticket && t.expected_instance && ticket->instance != *t.expected_instance)) {
    co_return std::unexpected(fail(ControlFailure::InvalidRequest, *t.progress));
  }
  auto op1 = bounded<Outcome>(t, run_exchange(t, std::move(control)));
  auto done = co_await std::move(op1);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ManagedExchange{std::move(done->health), std::move(*done->reply)};
}

awaitable<std::expected<ManagedHealth, ControlError>> health(ManagedTransport t) {
  t.progress = connection::new_progress();
  auto op2 = bounded<Outcome>(t, run_exchange(t, std::nullopt));
  auto done = co_await std::move(op2);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Only the status poll's health call speaks for the extension's version; an operation's health frame
  // would move the version's age on every exchange.
  sentry_facts::note_addon_version(&done->health.reply["result"], "extension_version");
  co_return std::move(done->health);
}

awaitable<std::expected<bool, ControlError>> confirms_legacy(ManagedTransport t) {
  auto op3 = bounded<bool>(t, legacy_exchange(t));
  co_return co_await std::move(op3);
}

}  // namespace app_lib::core::blender::managed_transport
