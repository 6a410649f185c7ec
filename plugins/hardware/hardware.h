#pragma once
// The hardware plugin ("hardware"): a static description of the machine
// (processor, operating-system name, physical memory, graphics processors),
// cached for the process, and a usage sample measured over 200 ms.
//
//   auto plugin = hardware::make_hardware_plugin({});
//   auto info = hardware::get_system_info();   // any thread; served from the cache
//   auto usage = hardware::sample_usage(hardware::LinuxProbe{}, {});
//
// The machine is read through `Probe`, so tests inject the values; the cache
// is one reader-writer lock around an optional record, held only to copy a
// record in or out (two first calls may both build; the last stored stays).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/plugin.h"

namespace plugins::hardware {

struct CpuStaticInfo {
  std::string name;
  std::uint64_t core_count = 0;
  std::string arch;
  std::vector<std::string> extensions;
};

struct NvidiaInfo {
  std::uint32_t index = 0;
  std::string compute_capability;
};

struct VulkanInfo {
  std::uint64_t index = 0;
  std::string device_type;
  std::string api_version;
  std::uint32_t device_id = 0;
};

struct GpuInfo {
  std::string name;
  std::uint64_t total_memory = 0;
  std::string vendor;
  std::string uuid;
  std::string driver_version;
  std::optional<NvidiaInfo> nvidia_info;
  std::optional<VulkanInfo> vulkan_info;
};

struct SystemInfo {
  CpuStaticInfo cpu;
  std::string os_type;
  std::string os_name;
  std::uint64_t total_memory = 0;  // MiB
  std::vector<GpuInfo> gpus;
};

struct GpuUsage {
  std::string uuid;
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
};

struct SystemUsage {
  std::optional<float> cpu;        // percent; none when not finite
  std::uint64_t used_memory = 0;   // MiB
  std::uint64_t total_memory = 0;  // MiB
  std::vector<GpuUsage> gpus;
};

// Members in the order the page reads them.
nlohmann::ordered_json to_json(const SystemInfo& info);
nlohmann::ordered_json to_json(const SystemUsage& usage);

// Busy and total jiffies summed over every processor line of /proc/stat.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// What the machine tells; the Linux probe reads /proc, os-release and cpuid.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::string os_type() const = 0;
  virtual std::string os_name() const = 0;
  virtual std::string cpu_name() const = 0;
  virtual std::uint64_t physical_cores() const = 0;
  virtual std::string arch() const = 0;
  virtual std::vector<std::string> extensions() const = 0;
  virtual std::uint64_t total_memory_bytes() const = 0;
  virtual std::uint64_t available_memory_bytes() const = 0;
  virtual std::optional<CpuTimes> cpu_times() const = 0;
  // The pause between the two processor-load readings.
  virtual void pause(std::chrono::milliseconds span) const = 0;
};

class LinuxProbe final : public Probe {
 public:
  std::string os_type() const override;
  std::string os_name() const override;
  std::string cpu_name() const override;
  std::uint64_t physical_cores() const override;
  std::string arch() const override;
  std::vector<std::string> extensions() const override;
  std::uint64_t total_memory_bytes() const override;
  std::uint64_t available_memory_bytes() const override;
  std::optional<CpuTimes> cpu_times() const override;
  void pause(std::chrono::milliseconds span) const override;
};

// Parsers of the kernel's texts, separate so they are tested with fixed input.
std::string pretty_name_of_os_release(std::string_view text);
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key);
std::optional<CpuTimes> cpu_times_of_stat(std::string_view text);
std::string cpu_name_of_cpuinfo(std::string_view text);
std::uint64_t physical_cores_of_cpuinfo(std::string_view text);
// The name the other platform gives a version string: "14.5" -> "macOS 14.5 Sonoma".
std::string macos_name(std::optional<std::string_view> version);

inline constexpr std::chrono::milliseconds kUsageInterval{200};
inline constexpr std::string_view kNvidiaTarget = "hardware_plugin::vendor::nvidia";
inline constexpr std::string_view kVulkanTarget = "hardware_plugin::vendor::vulkan";

using DebugLog = std::function<void(std::string_view target, std::string_view message)>;

SystemInfo build_system_info(const Probe& probe, const DebugLog& debug);
SystemInfo get_system_info(const Probe& probe, const DebugLog& debug);
SystemInfo get_system_info();
void refresh_system_info();
SystemUsage sample_usage(const Probe& probe, const DebugLog& debug);
GpuUsage get_usage(const GpuInfo& gpu);

struct HardwareOptions {
  std::shared_ptr<const Probe> probe;  // null: the Linux probe
  DebugLog debug;                      // null: nothing logged
};

std::shared_ptr<platform::desktop::Plugin> make_hardware_plugin(HardwareOptions options);

}  // namespace plugins::hardware
