#include "src/core/blender/managed_status.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/time.h"
#include "src/core/blender/connection.h"

namespace app_lib::core::blender::managed_status {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_unsigned(*it);
}

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  if (piece.empty() || piece.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

awaitable<boost::system::error_code> resolve_and_connect(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return rec;
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  co_return ec;
}

}  // namespace

std::string_view main_thread_state_text(MainThreadState state) {
  switch (state) {
    case MainThreadState::starting: return "starting";
    case MainThreadState::responsive: return "responsive";
    case MainThreadState::delayed: return "delayed";
    case MainThreadState::unknown: break;
  }
  return "unknown";
}

nlohmann::ordered_json BlenderHealthSnapshot::to_json() const {
  auto opt = [](const auto& v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  j["listenerResponding"] = listener_responding;
  j["heartbeatSeen"] = opt(heartbeat_seen);
  j["heartbeatAgeMs"] = opt(heartbeat_age_ms);
  j["activeOperationCount"] = active_operation_count;
  j["queuedCount"] = opt(queued_count);
  j["runningCount"] = opt(running_count);
  j["mainThreadState"] = main_thread_state_text(main_thread_state);
  return j;
}

awaitable<std::expected<managed_transport::ManagedHealth, managed_transport::ControlError>> probe_health(
    types::BlenderConfig config) {
  managed_transport::ManagedTransport t{.config = std::move(config), .timeout = kHealthLimit};
  auto op = managed_transport::health(std::move(t));
  auto health = co_await std::move(op);
  if (health) {
    auto it = health->reply.find("result");
    connection::observe_reload_failure(it == health->reply.end() ? nullptr : &*it);
  }
  co_return health;
}

awaitable<std::optional<BlenderHealthSnapshot>> probe(types::BlenderConfig config) {
  auto health = co_await probe_health(std::move(config));
  if (!health) co_return std::nullopt;
  co_return classify(*health);
}

std::optional<BlenderHealthSnapshot> classify(const managed_transport::ManagedHealth& health) {
  auto rit = health.reply.find("result");
  if (rit == health.reply.end() || !rit->is_object()) return std::nullopt;
  const json& result = *rit;
  auto vit = result.find("blender_version");
  auto version = major_minor(vit == result.end() ? nullptr : &*vit);
  if (!version || !(version->first > 4 || (version->first == 4 && version->second > 1))) return std::nullopt;

  BlenderHealthSnapshot s;
  auto seen_it = result.find("heartbeat_seen");
  auto age_it = result.find("heartbeat_age_ms");
  const bool seen_bool = seen_it != result.end() && seen_it->is_boolean();
  const bool age_absent = age_it == result.end() || age_it->is_null();
  const bool age_unsigned = age_it != result.end() && as_unsigned(*age_it).has_value();
  if (seen_bool) s.heartbeat_seen = seen_it->get<bool>();
  if (seen_bool && s.heartbeat_seen == true && age_unsigned) {
    s.main_thread_state =
        *as_unsigned(*age_it) <= kResponsiveAgeMs ? MainThreadState::responsive : MainThreadState::delayed;
  } else if (seen_bool && s.heartbeat_seen == false && age_absent) {
    s.main_thread_state = MainThreadState::starting;
  } else {
    s.main_thread_state = MainThreadState::unknown;
  }
  s.heartbeat_age_ms = unsigned_member(result, "heartbeat_age_ms");
  s.queued_count = count(result, "queued");
  s.running_count = count(result, "running");
  s.active_operation_count = health.active_count;
  s.listener_responding = true;
  return s;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  auto start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  text = text.substr(0, text.find_first_of(" \t\r\n\f\v"));
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = parse_u32(text.substr(0, dot));
  std::string_view rest = text.substr(dot + 1);
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::optional<std::uint64_t> count(const json& result, std::string_view key) {
  auto counts = result.find("counts");
  if (counts == result.end() || !counts->is_object()) return std::nullopt;
  auto it = counts->find(std::string(key));
  if (it == counts->end()) return std::nullopt;
  return as_unsigned(*it);
}

std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string connect_error_kind(int error_number) {
  switch (error_number) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ETIMEDOUT: return "TimedOut";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENETDOWN: return "NetworkDown";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

awaitable<ConnectOutcome> connect_check(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto op = resolve_and_connect(socket, std::move(host), port);
  auto done = co_await platform::async::with_timeout(limit, std::move(op));
  if (!done) co_return ConnectOutcome{ConnectOutcome::Kind::timed_out, {}};
  const boost::system::error_code ec = *done;
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!ec) co_return ConnectOutcome{ConnectOutcome::Kind::connected, {}};
  if (ec == asio::error::connection_refused) co_return ConnectOutcome{ConnectOutcome::Kind::refused, {}};
  if (ec == asio::error::timed_out) co_return ConnectOutcome{ConnectOutcome::Kind::timed_out, {}};
  const int number = ec.category() == boost::system::system_category() ? ec.value() : 0;
  co_return ConnectOutcome{ConnectOutcome::Kind::other, connect_error_kind(number)};
}

awaitable<bool> listener_refused(types::BlenderConfig config) {
  auto outcome = co_await connect_check(config.host, config.port, kListenerLimit);
  co_return outcome.kind == ConnectOutcome::Kind::refused;
}

}  // namespace app_lib::core::blender::managed_status
