#pragma once
// Help for a user whose Blender does not connect: which Blender versions are
// installed and running and whether the bridge answers, and a fixed
// three-row checklist (supported Blender present, bridge listening, loopback
// not blocked) with a verdict, a detail line and a remedy per row.
//
//   auto report = co_await diagnostics::run_blender_diagnostics(override_path);
//   resolve(report);   // {"rows": [...3 rows...], "all_pass": bool}
//
// Neither command takes the connection lock or changes any state. Both
// network rows name the configured bridge address.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/managed_status.h"

namespace app_lib::core::blender::diagnostics {

inline constexpr std::chrono::milliseconds kConnectLimit{1500};
inline constexpr std::chrono::seconds kVersionReadLimit{2};
inline constexpr std::uint32_t kMinMajor = 4;
inline constexpr std::uint32_t kMinMinor = 2;
inline constexpr std::string_view kBlenderSite = "blender.org";

boost::asio::awaitable<std::string> blender_version_label(
    std::filesystem::path executable, std::optional<std::pair<std::uint32_t, std::uint32_t>> version);

boost::asio::awaitable<nlohmann::ordered_json> get_blender_diagnostics();

// The "blender_version" row for a detected version text, or none detected.
nlohmann::ordered_json version_row(
    const std::optional<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>>& detected);
// The "bridge_running" and "firewall" rows for one connect outcome to `address`.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> network_rows(const managed_status::ConnectOutcome& outcome,
                                                                       std::string_view address);

boost::asio::awaitable<nlohmann::ordered_json> run_blender_diagnostics(std::optional<std::string> override_path);

namespace testing {
// Replaces the connect check of the network rows (none: the real one).
using ConnectCheck = std::function<managed_status::ConnectOutcome()>;
void set_connect_check(ConnectCheck check);
}  // namespace testing

}  // namespace app_lib::core::blender::diagnostics
