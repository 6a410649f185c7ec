#pragma once
// The vocabulary every user of the Blender bridge shares: the bridge settings,
// one command, one reply (with the two replies we make up in the extension's
// place), and the connection state kept for the whole process.
//
// All bridge traffic that uses the cached connection or the managed admission
// holds `SharedBlenderConnectionState::conn`:
//
//   auto guard = co_await shared->conn.lock_for(250ms);
//   if (!guard) co_return busy();
//   BlenderConnectionState& state = **guard;
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/blender/connection_lock.h"

namespace app_lib::core::blender::connection {
class BridgeStream;
}
namespace app_lib::core::blender::managed_admission {
class ManagedAdmission;
}

namespace app_lib::core::blender::types {

// Bridge settings; a plain value, copied for each command.
struct BlenderConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9875;
  std::uint64_t write_timeout_secs = 5;
  std::uint64_t read_timeout_secs = 120;
  std::uint64_t connect_timeout_secs = 5;
  std::uint64_t retry_budget_secs = 120;

  // host + ":" + port
  std::string address() const;
  bool operator==(const BlenderConfig&) const = default;
};

// The bridge port is a setting so a stand-in extension can listen elsewhere;
// QUORREL_BLENDER_BRIDGE_PORT overrides 9875 when it holds a valid port.
inline constexpr const char* kBridgePortVariable = "QUORREL_BLENDER_BRIDGE_PORT";
BlenderConfig config_from_settings();

struct BlenderCommand {
  std::string type;
  nlohmann::json params;

  // Compact {"type":...,"params":...}.
  std::string to_json_text() const;
  nlohmann::ordered_json to_json() const;
  // An object with "type" (string) and "params" (any value), other members
  // ignored, neither given twice; or a two-element array [type, params].
  [[nodiscard]] static std::expected<BlenderCommand, std::string> from_json(const nlohmann::json& value);
  // The text as one JSON value (white space around it allowed) read as above.
  [[nodiscard]] static std::expected<BlenderCommand, std::string> parse(std::string_view text);

  // The type itself when it is one of the bridge types telemetry knows, else "other".
  static std::string_view telemetry_type(std::string_view type);
  // The seven read-only types: the only ones repeated after a failure in write or read.
  static bool is_read_only_type(std::string_view type);
};

struct BlenderResponse {
  std::string status;
  std::optional<nlohmann::json> result;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<nlohmann::json> timing;

  // status "error" with message and error both set to the text.
  static BlenderResponse error_reply(std::string text);
  // error_reply plus result {"code":"blender_delivery_uncertain","delivery":label,"outcome":"unknown"}.
  static BlenderResponse uncertain_delivery(std::string text, std::string_view delivery_label);

  // Members in the order status, result, message, error, timing; absent ones left out.
  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;
  // An object with a string "status"; optional members of the right types;
  // unknown members dropped; a member given twice refused.
  [[nodiscard]] static std::expected<BlenderResponse, std::string> from_json(const nlohmann::json& value);
};

// What sits behind the connection lock.
struct BlenderConnectionState {
  BlenderConnectionState();
  ~BlenderConnectionState();
  BlenderConnectionState(BlenderConnectionState&&) noexcept;
  BlenderConnectionState& operator=(BlenderConnectionState&&) noexcept;

  // The connection left open after the last successful forwarded command;
  // taken out before use and put back only after a successful exchange.
  std::unique_ptr<connection::BridgeStream> cached_stream;
  BlenderConfig config;
  // The published managed owner; the same cell as SharedBlenderConnectionState::ownership.
  std::shared_ptr<std::atomic<std::uint64_t>> ownership;
  // The managed operations this application reserved (managed_admission.h);
  // always present. Direct commands pass managed_admission::managed_legacy_guard first.
  std::unique_ptr<managed_admission::ManagedAdmission> admission;
};

struct SharedBlenderConnectionState {
  explicit SharedBlenderConnectionState(BlenderConfig config = BlenderConfig{});

  std::shared_ptr<std::atomic<std::uint64_t>> ownership;
  ConnectionLock<BlenderConnectionState> conn;
  // Set by the first loopback command that finds the lock taken, so one
  // contention episode is reported once; cleared when the holder releases.
  std::atomic<bool> contention_reported{false};
};

// The handle kept as managed application state and handed to commands and routes.
using SharedBlenderConnection = std::shared_ptr<SharedBlenderConnectionState>;

SharedBlenderConnection make_shared_connection(BlenderConfig config = BlenderConfig{});

}  // namespace app_lib::core::blender::types
