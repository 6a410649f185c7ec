#pragma once
// The coding agent's trace intake: during a turn the agent may post its own
// OTLP/JSON traces to POST /v1/rarur-otel-traces with the per-turn token that
// start_turn_trace issued. Nothing is stored or forwarded; the route only
// looks for failed apply_patch tool calls and reports each distinct one once,
// with hashed ids only, at most 4 per token and 30 a minute for the process.
//
//   std::string token = issue_token("turn-1");   // start_turn_trace
//   retire_turn("turn-1");                        // finish_turn_trace: 2 s left
//   co_return co_await handle(request);            // the route row
//
// One guard around the whole registry; the route takes it for the token check
// and once per failure found, never across reading the body or reporting.
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/server/bounded_table.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::rarur_otel_route {

inline constexpr std::string_view kPath = "/v1/rarur-otel-traces";
inline constexpr std::string_view kTokenHeader = "x-quorrel-rarur-otel";
inline constexpr std::size_t kBodyLimit = 4194304;
inline constexpr std::size_t kTokensBound = 128;
inline constexpr std::size_t kReportsPerToken = 4;
inline constexpr std::size_t kReportsPerWindow = 30;
inline constexpr std::chrono::seconds kReportWindow{60};
inline constexpr std::chrono::seconds kTokenLife{1800};
inline constexpr std::chrono::seconds kRetiredLife{2};

using Digest = std::array<unsigned char, 32>;
Digest sha256(std::string_view text);

struct TokenEntry {
  Digest turn_digest{};
  std::set<Digest> reported;
  platform::async::TimePoint expires_at;
};

struct TokenRegistry {
  std::deque<platform::async::TimePoint> captures;
  bounded_table::BoundedTable<Digest, TokenEntry> tokens{kTokensBound};

  void sweep(platform::async::TimePoint now);
  // Registers the token's digest for the turn, replacing the turn's earlier token.
  void insert(const Digest& token_digest, const Digest& turn_digest, platform::async::TimePoint now);
  void retire_turn(const Digest& turn_digest, platform::async::TimePoint now);
  // The token's turn digest when this failure may be reported now.
  std::optional<Digest> reserve_capture(platform::async::TimePoint now, const Digest& token_digest, const Digest& key);
};

bounded_table::Guarded<TokenRegistry>& token_registry();

// 64 lower-case hex characters, or "" when the registry is unavailable.
std::string issue_token(std::string_view turn_id);
void retire_turn(std::string_view turn_id);

struct FailedApplyPatch {
  std::string call_id_hash;
  std::string conversation_id_hash;
  Digest key{};
};
// The failed apply_patch calls of an OTLP/JSON export request, in document order.
std::vector<FailedApplyPatch> failed_apply_patches(const nlohmann::json& body);

std::string hash128(std::string_view text);
std::string hash_digest_128(const Digest& digest);

boost::asio::awaitable<http::Response> handle(http::Request& request);

void reset_for_tests();

}  // namespace app_lib::core::server::rarur_otel_route
