#pragma once
// The relay-key command for a coding agent that the runtime did not start,
// and the mint gate before it: every agent configuration under the data
// folder's "rarur-app-server" tree must route model requests to this
// application's loopback server on its current port.
//
//   auto refusal = check_mint_gate({.port = 1337, .bound_at = t, .root = data / "rarur-app-server"});
//   auto answer = co_await issue_relay_key(store_state, gate, launch, pid);   // RelayKeyIpcResult
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/logging/sentry_init_reports.h"
#include "src/secret_store.h"

namespace app_lib::core::auth::brellix_mint_gate {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::brellix_mint_gate";
inline constexpr std::size_t kMaxChildFolders = 64;

enum class RarurMintGateRefusalReason : std::uint8_t {
  Destination,
  EnumerationLimit,
  MissingBoundPort,
  MissingConfig,
  RootEscape,
  UnreadableConfig,
};
std::string_view name(RarurMintGateRefusalReason reason);

using logging::sentry_init::RarurRouteDestinationClass;
using GateRefusal = std::pair<RarurRouteDestinationClass, RarurMintGateRefusalReason>;

// Sorted subfolders (links followed), at most 64.
std::expected<std::vector<std::filesystem::path>, GateRefusal> child_directories(const std::filesystem::path& folder);

struct GateInputs {
  std::optional<std::uint16_t> port;
  std::chrono::system_clock::time_point bound_at;
  std::filesystem::path root;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};
// None when the gate passes.
std::optional<GateRefusal> check_mint_gate(const GateInputs& inputs);
// Logs the refusal at Debug and reports its class once per process.
void report_gate_refusal(const GateRefusal& refusal);

// The answer of `issue_relay_key`: {"ok", "key", "error", "error_code"?}.
struct RelayKeyIpcResult {
  bool ok = false;
  std::optional<std::string> key;
  std::optional<std::string> error;
  std::optional<std::string> error_code;

  static RelayKeyIpcResult refused(std::string message, std::optional<std::string> code);
  nlohmann::ordered_json to_json() const;  // "ok", "key", "error", "error_code"? in this order
};

boost::asio::awaitable<RelayKeyIpcResult> issue_relay_key(std::shared_ptr<secret_store::SecretStoreState> store_state,
                                                          GateInputs gate, std::optional<std::string> launch,
                                                          std::optional<std::uint32_t> pid);

void issue_relay_key_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::auth::brellix_mint_gate
