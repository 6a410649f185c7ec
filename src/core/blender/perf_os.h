#pragma once
// Machine conditions while the user's Blender renders: battery or mains,
// low-power mode, CPU speed limit, CPU clock, thermal pressure and whether
// Blender is the frontmost application; and the CPU topology, once.
//
//   auto s = co_await perf_os::sample(blender_pid);   // never fails; unknown facts are absent
//   auto on_battery = co_await perf_os::on_battery();
//   auto threads = perf_os::cpu_topology().threads;
//
// The power-management tools are settings: QUORREL_PMSET_PATH and
// QUORREL_LSAPPINFO_PATH. When set they run as on macOS, 2 s each, and only a
// successful exit counts. Unset (the default on Linux) the battery state comes
// from the kernel's power-supply folder and every other tool fact is absent;
// the CPU clock comes from cpufreq, else /proc/cpuinfo. There is no thermal
// pressure level and no core-kind split here: the topology has threads only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace app_lib::core::blender::perf_os {

inline constexpr std::string_view kPmsetSetting = "QUORREL_PMSET_PATH";
inline constexpr std::string_view kLsappinfoSetting = "QUORREL_LSAPPINFO_PATH";

struct CpuTopology {
  std::optional<unsigned> threads;
  std::optional<std::uint64_t> p_cores;
  std::optional<std::uint64_t> e_cores;
};

// Live GPU readings; no reader of them exists on this platform, so a sample's
// `gpu` is always absent. Kept so the render aggregates stay complete.
struct GpuLiveState {
  std::vector<std::string> throttle_reasons;
  std::optional<std::uint32_t> util_pct;
  std::optional<std::uint32_t> temp_c;
  std::optional<std::uint32_t> graphics_clock_mhz;
  std::optional<std::uint32_t> max_graphics_clock_mhz;
  std::optional<std::uint32_t> power_w;
};

struct OsSample {
  std::optional<std::uint64_t> cpu_speed_limit_pct;
  std::optional<std::uint64_t> cpu_mhz;
  std::optional<std::uint64_t> thermal_pressure;
  std::optional<GpuLiveState> gpu;
  std::optional<std::string_view> power_plan;  // fixed texts of the program
  std::optional<std::string_view> priority;
  std::optional<std::string_view> power_throttling;
  std::optional<std::string_view> power_mode;
  std::optional<bool> on_battery;
  std::optional<bool> low_power_mode;
  std::optional<bool> blender_foreground;
  std::optional<bool> blender_minimized;
  std::optional<bool> battery_saver;
};

CpuTopology cpu_topology();
boost::asio::awaitable<OsSample> sample(std::optional<std::uint32_t> blender_pid);
boost::asio::awaitable<std::optional<bool>> on_battery();

// Text parsers of the tools' reports.
std::optional<bool> parse_pmset_batt(const std::optional<std::string>& text);
std::optional<bool> parse_low_power_mode(std::string_view text);
std::optional<std::uint64_t> parse_cpu_speed_limit(std::string_view text);
// The number after the first "=" (up to a further "=").
std::optional<std::uint32_t> parse_lsappinfo_pid(std::string_view text);

// From the kernel's power-supply folder: a discharging battery gives true, else
// mains online gives false, else none.
std::optional<bool> power_supply_on_battery(const std::filesystem::path& root = "/sys/class/power_supply");
// Mean current clock in MHz over the CPUs that report a non-zero one. Blocking.
std::optional<std::uint64_t> cpu_mhz(const std::filesystem::path& sys_cpu = "/sys/devices/system/cpu",
                                     const std::filesystem::path& cpuinfo = "/proc/cpuinfo");
// The mean of the non-zero values, rounded down.
std::optional<std::uint64_t> mean_mhz(const std::vector<std::uint64_t>& mhz);

namespace testing {
// Points the battery reading at another power-supply folder (empty: the real one).
void set_power_supply_root(std::filesystem::path root);
}  // namespace testing

}  // namespace app_lib::core::blender::perf_os
