#pragma once
// A quick, side-effect-free look at the extension inside Blender: one managed
// health frame with a 1-second limit, condensed into a snapshot (is its
// heartbeat beating, how much managed work is queued or running), and a plain
// connect that tells whether anything listens on the bridge port at all.
//
//   auto snap = co_await managed_status::probe(types::config_from_settings());
//   if (snap) show(snapshot_json(*snap));   // none: not ready or predates managed ops
//
// Nothing here keeps state, logs, retries or touches the managed admission.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/managed_transport.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::managed_status {

inline constexpr std::chrono::seconds kHealthLimit{1};
inline constexpr std::chrono::seconds kListenerLimit{3};
inline constexpr std::uint64_t kResponsiveAgeMs = 10000;

enum class MainThreadState { starting, responsive, delayed, unknown };
std::string_view main_thread_state_text(MainThreadState state);

struct BlenderHealthSnapshot {
  bool listener_responding = true;
  std::optional<bool> heartbeat_seen;
  std::optional<std::uint64_t> heartbeat_age_ms;
  std::uint64_t active_operation_count = 0;
  std::optional<std::uint64_t> queued_count;
  std::optional<std::uint64_t> running_count;
  MainThreadState main_thread_state = MainThreadState::unknown;

  // listenerResponding, heartbeatSeen, heartbeatAgeMs, activeOperationCount,
  // queuedCount, runningCount, mainThreadState; absent values are null.
  nlohmann::ordered_json to_json() const;
};

boost::asio::awaitable<std::expected<managed_transport::ManagedHealth, managed_transport::ControlError>> probe_health(
    types::BlenderConfig config);
boost::asio::awaitable<std::optional<BlenderHealthSnapshot>> probe(types::BlenderConfig config);
std::optional<BlenderHealthSnapshot> classify(const managed_transport::ManagedHealth& health);
std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(const nlohmann::json* value);
std::optional<std::uint64_t> count(const nlohmann::json& result, std::string_view key);
// A JSON integer that is not negative, however the parser stored it.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value);

// How a plain TCP connect to the bridge address ended.
struct ConnectOutcome {
  enum class Kind { connected, refused, timed_out, other };
  Kind kind = Kind::other;
  // The error kind's name for `other` ("NetworkUnreachable", ...).
  std::string error_kind;
};
// Opens and at once closes a connection to host:port within `limit`.
boost::asio::awaitable<ConnectOutcome> connect_check(std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds limit);
// The name of a connect error's kind, in the words the diagnostics show.
std::string connect_error_kind(int error_number);

// True only when the connect is refused (nothing listens on the bridge port).
boost::asio::awaitable<bool> listener_refused(types::BlenderConfig config);

}  // namespace app_lib::core::blender::managed_status
