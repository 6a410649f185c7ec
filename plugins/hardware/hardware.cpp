/*
 * Reports the machine's CPU, memory and system name, and samples its current load, as JSON answers
 * to plugin commands. A probe supplies raw facts from cpuid and /proc; free functions parse the
 * texts, so they work on any string without the machine. The slow-changing description is built
 * once and kept in a process-wide slot under a shared mutex until a refresh empties it. Load is
 * measured anew on each call from two CPU counter readings with a pause between, and takes its GPU
 * list from the cached description.
 */
#include "plugins/hardware/hardware.h"

#include <cpuid.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"

namespace plugins::hardware {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace desktop = platform::desktop;

// Probes give bytes and answers give whole MiB. The division rounds down, so less than one MiB is
// reported as 0.
constexpr std::uint64_t kMiB = 1'048'576;

// /proc/cpuinfo grows with the count of CPUs (about 1.5 KiB each); a text
// past this is read as missing.
constexpr std::size_t kSystemTextLimit = 4u << 20;

// A file that can't be read gives empty text, the same as an empty file. The parsers below turn
// that into their own fallback, so no caller handles a read error.
std::string read_file(const char* path) {
  return platform::facts::read_small_file(path, kSystemTextLimit).value_or("");
}

// Returns a view into the caller's text, which must outlive it. Newlines are not trimmed, since
// callers have already split on them.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Each line "key : value" of a /proc text, in order.
std::vector<std::pair<std::string_view, std::string_view>> colon_lines(std::string_view text) {
  // The pairs are views into the text and copy nothing, so the text must outlive them. A line
  // without a colon becomes a key with an empty value; a blank line gives two empty views.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves nothing behind, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Splits at the first colon only, so a value may contain more of them.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.emplace_back(trim(line), std::string_view());
      continue;
    }
    out.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return out;
}

// Where cpuid reports one feature: the leaf and subleaf to ask for, then the register and bit to
// test. eax has no number here because no listed feature is reported in it.
struct CpuidFeature {
  const char* name;
  unsigned leaf;
  unsigned sub;
  int reg;  // 0 ebx, 1 ecx, 2 edx
  unsigned bit;
};

// In the order the answer lists them; "fpu" always comes first.
constexpr CpuidFeature kFeatures[] = {
    {"mmx", 1, 0, 2, 23},
    {"sse", 1, 0, 2, 25},
    {"sse2", 1, 0, 2, 26},
    {"sse3", 1, 0, 1, 0},
    {"ssse3", 1, 0, 1, 9},
    {"sse4_1", 1, 0, 1, 19},
    {"sse4_2", 1, 0, 1, 20},
    {"pclmulqdq", 1, 0, 1, 1},
    {"avx", 1, 0, 1, 28},
    {"avx2", 7, 0, 0, 5},
    {"avx512_f", 7, 0, 0, 16},
    {"avx512_dq", 7, 0, 0, 17},
    {"avx512_ifma", 7, 0, 0, 21},
    {"avx512_pf", 7, 0, 0, 26},
    {"avx512_er", 7, 0, 0, 27},
    {"avx512_cd", 7, 0, 0, 28},
    {"avx512_bw", 7, 0, 0, 30},
    {"avx512_vl", 7, 0, 0, 31},
    {"avx512_vbmi", 7, 0, 1, 1},
    {"avx512_vbmi2", 7, 0, 1, 6},
    {"avx512_vnni", 7, 0, 1, 11},
    {"avx512_bitalg", 7, 0, 1, 12},
    {"avx512_vpopcntdq", 7, 0, 1, 14},
    {"avx512_vp2intersect", 7, 0, 2, 8},
    {"aes", 1, 0, 1, 25},
    {"f16c", 1, 0, 1, 29},
};

// Shared for reading the cached description, exclusive for storing or clearing it. It is not held
// while a probe runs.
std::shared_mutex g_cache_mu;
// guarded by g_cache_mu
std::optional<SystemInfo>& cache_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::optional<SystemInfo>>();
  return value;
}

// The default log sink. With it in place the code can call its log without testing for one.
void no_log(std::string_view, std::string_view) {}

ordered_json gpu_json(const GpuInfo& g) {
  // Both info keys are present for each GPU and stay null unless filled below, so readers can rely
  // on the keys. The ordered type keeps them in the order written here.
  ordered_json j = {{"name", g.name},        {"total_memory", g.total_memory},     {"vendor", g.vendor},
                    {"uuid", g.uuid},        {"driver_version", g.driver_version}, {"nvidia_info", nullptr},
                    {"vulkan_info", nullptr}};
  if (g.nvidia_info)
    j["nvidia_info"] = {{"index", g.nvidia_info->index}, {"compute_capability", g.nvidia_info->compute_capability}};
  if (g.vulkan_info) {
    j["vulkan_info"] = {{"index", g.vulkan_info->index},
                        {"device_type", g.vulkan_info->device_type},
                        {"api_version", g.vulkan_info->api_version},
                        {"device_id", g.vulkan_info->device_id}};
  }
  return j;
}

}  // namespace

ordered_json to_json(const SystemInfo& info) {
  // Starts as an explicit array: with no GPU the answer is [], where a default-constructed value
  // would be null.
  ordered_json gpus = ordered_json::array();
  for (const auto& g : info.gpus) gpus.push_back(gpu_json(g));
  return ordered_json{{"cpu",
                       {{"name", info.cpu.name},
                        {"core_count", info.cpu.core_count},
                        {"arch", info.cpu.arch},
                        {"extensions", info.cpu.extensions}}},
                      {"os_type", info.os_type},
                      {"os_name", info.os_name},
                      {"total_memory", info.total_memory},
                      {"gpus", std::move(gpus)}};
}

ordered_json to_json(const SystemUsage& usage) {
  ordered_json gpus = ordered_json::array();
  for (const auto& g : usage.gpus) {
    gpus.push_back({{"uuid", g.uuid}, {"used_memory", g.used_memory}, {"total_memory", g.total_memory}});
  }
  // Null means that no load could be measured, which differs from a measured 0.
  return ordered_json{{"cpu", usage.cpu ? ordered_json(*usage.cpu) : ordered_json(nullptr)},
                      {"used_memory", usage.used_memory},
                      {"total_memory", usage.total_memory},
                      {"gpus", std::move(gpus)}};
}

std::string pretty_name_of_os_release(std::string_view text) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view v = trim(line);
    if (!v.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    v.remove_prefix(12);
    // Removes one pair of matching quotes. The size test keeps a lone quote from counting as both
    // its opening and its closing one. Escapes inside the quotes stay as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "Linux";
}

// Reads the leading digits of the value and ignores the unit: "MemTotal:  16316412 kB" gives
// 16316412. A matching key without digits is passed over and the search goes on; none means no
// usable line.
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  for (auto [k, v] : colon_lines(text)) {
    if (k != key) continue;
    std::uint64_t n = 0;
    bool any = false;
    for (char c : v) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      any = true;
    }
    if (any) return n;
  }
  return std::nullopt;
}

std::optional<CpuTimes> cpu_times_of_stat(std::string_view text) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // The space matters: it selects the line that sums all CPUs and skips "cpu0", "cpu1" and so
    // on.
    if (!line.starts_with("cpu ")) continue;
    std::istringstream words(line.substr(4));
    std::vector<std::uint64_t> v;
    for (std::uint64_t n = 0; words >> n;) v.push_back(n);
    // Idle time is the fourth column, so a shorter line can't be split into busy and idle.
    if (v.size() < 4) return std::nullopt;
    CpuTimes t;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) {
      // A sum past 64 bits is no real counter.
      if (__builtin_add_overflow(t.total, v[i], &t.total)) return std::nullopt;
    }
    // Waiting for I/O counts as idle, and a line with four columns has no such figure. For "cpu
    // 100 0 50 800 50 0 0 0" the total is 1000, idle is 850 and busy 150.
    std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
    if (idle > t.total) return std::nullopt;
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

// Two passes, so a model name anywhere in the text wins over the fallback. Text that lists
// processors without a model gives "cpu0"; text without either gives "unknown".
std::string cpu_name_of_cpuinfo(std::string_view text) {
  for (auto [k, v] : colon_lines(text)) {
    if (k == "model name" && !v.empty()) return std::string(v);
  }
  for (auto [k, v] : colon_lines(text)) {
    if (k == "processor") return "cpu0";
  }
  return "unknown";
}

std::uint64_t physical_cores_of_cpuinfo(std::string_view text) {
  // Hardware threads of one core repeat the same package and core ids, so the set counts them
  // once: 8 threads on 4 cores of one package give 4. The package id is part of the key because
  // core ids start again in each package. Text without "core id" lines gives 0.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for (auto [k, v] : colon_lines(text)) {
    // Remembered for the "core id" line that follows it within the same processor's block.
    if (k == "physical id") physical = std::string(v);
    if (k == "core id") cores.emplace(physical, std::string(v));
  }
  return cores.size();
}

std::string macos_name(std::optional<std::string_view> version) {
  struct Row {
    std::string_view prefix, family, codename;
  };
  // The first matching prefix wins, so longer prefixes must stay above shorter ones: "10.15.7" has
  // to meet "10.15" before "10.1", or Catalina would be named Puma.
  static constexpr Row kRows[] = {
      {"15", "macOS", "Sequoia"},           {"14", "macOS", "Sonoma"},         {"13", "macOS", "Ventura"},
      {"12", "macOS", "Monterey"},          {"11", "macOS", "Big Sur"},        {"10.16", "macOS", "Big Sur"},
      {"10.15", "macOS", "Catalina"},       {"10.14", "macOS", "Mojave"},      {"10.13", "macOS", "High Sierra"},
      {"10.12", "macOS", "Sierra"},         {"10.11", "OS X", "El Capitan"},   {"10.10", "OS X", "Yosemite"},
      {"10.9", "OS X", "Mavericks"},        {"10.8", "OS X", "Mountain Lion"}, {"10.7", "Mac OS X", "Lion"},
      {"10.6", "Mac OS X", "Snow Leopard"}, {"10.5", "Mac OS X", "Leopard"},   {"10.4", "Mac OS X", "Tiger"},
      {"10.3", "Mac OS X", "Panther"},      {"10.2", "Mac OS X", "Jaguar"},    {"10.1", "Mac OS X", "Puma"},
      {"10.0", "Mac OS X", "Cheetah"},
  };
  if (!version) return "macOS";
  for (const auto& row : kRows) {
    if (version->starts_with(row.prefix)) return fmt::format("{} {} {}", row.family, *version, row.codename);
  }
  // A version that matches no row keeps its number and gets no codename: "26.0" becomes "macOS
  // 26.0".
  return fmt::format("macOS {}", *version);
}

std::string LinuxProbe::os_type() const { return std::string(platform::facts::os_name()); }
std::string LinuxProbe::os_name() const {
  std::string text = read_file("/etc/os-release");
  if (text.empty()) text = read_file("/usr/lib/os-release");
  return pretty_name_of_os_release(text);
}
std::string LinuxProbe::cpu_name() const {
  // The brand string fills three cpuid leaves of four registers each: 12 values of 4 bytes, 48
  // characters.
  unsigned regs[12] = {};
  // The highest extended leaf must reach the last of the three before they are read. Otherwise, or
  // when the brand is blank, the name comes from /proc/cpuinfo.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    for (unsigned i = 0; i < 3; ++i)
      __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
    std::string brand(reinterpret_cast<const char*>(regs), sizeof regs);
    // Cuts at the first NUL and drops padding spaces. trim() returns a view into a temporary, so
    // it must be copied within this same expression.
    brand = std::string(trim(brand.substr(0, brand.find('\0'))));
    if (!brand.empty()) return brand;
  }
  return cpu_name_of_cpuinfo(read_file("/proc/cpuinfo"));
}
std::uint64_t LinuxProbe::physical_cores() const { return physical_cores_of_cpuinfo(read_file("/proc/cpuinfo")); }
std::string LinuxProbe::arch() const {
  std::string a = platform::facts::arch_name();
  return a.empty() ? "x86_64" : a;
}
std::vector<std::string> LinuxProbe::extensions() const {
  std::vector<std::string> out{"fpu"};
  for (const auto& f : kFeatures) {
    unsigned r[4] = {};  // eax ebx ecx edx
    // Fails when the CPU has no such leaf; its features are then left out.
    if (!__get_cpuid_count(f.leaf, f.sub, &r[0], &r[1], &r[2], &r[3])) continue;
    // The 1 added skips eax, which the register numbers leave out. For "avx2", register 0 becomes
    // r[1], ebx, and bit 5 is tested.
    if ((r[f.reg + 1] >> f.bit) & 1U) out.emplace_back(f.name);
  }
  return out;
}
std::uint64_t LinuxProbe::total_memory_bytes() const {
  // /proc/meminfo counts in KiB, hence the factor. An unreadable file or missing key gives 0.
  return meminfo_kib(read_file("/proc/meminfo"), "MemTotal").value_or(0) * 1024;
}
std::uint64_t LinuxProbe::available_memory_bytes() const {
  return meminfo_kib(read_file("/proc/meminfo"), "MemAvailable").value_or(0) * 1024;
}
std::optional<CpuTimes> LinuxProbe::cpu_times() const { return cpu_times_of_stat(read_file("/proc/stat")); }
void LinuxProbe::pause(std::chrono::milliseconds span) const { std::this_thread::sleep_for(span); }

// Runs each query of the probe afresh and touches no cache. The GPU list keeps its initial state,
// as nothing here adds to it.
SystemInfo build_system_info(const Probe& probe, const DebugLog& debug) {
  SystemInfo info;
  info.total_memory = probe.total_memory_bytes() / kMiB;
  // Neither GPU back end is built here; both say so and report no device.
  debug(kNvidiaTarget, "NVIDIA GPU detection is not supported on this platform");
  debug(kVulkanTarget, "Vulkan GPU detection is not supported on this platform");
  info.os_name = probe.os_name();
  info.os_type = probe.os_type();
  info.cpu.name = probe.cpu_name();
  info.cpu.core_count = probe.physical_cores();
  info.cpu.arch = probe.arch();
  info.cpu.extensions = probe.extensions();
  return info;
}

SystemInfo get_system_info(const Probe& probe, const DebugLog& debug) {
  {
    // This lock ends with its block. A shared lock can't be upgraded, and asking for the exclusive
    // one while still holding it would deadlock.
    std::shared_lock lock(g_cache_mu);
    if (cache_slot()) return *cache_slot();
  }
  // Built without a lock, so slow probing doesn't block readers. Two callers that both find the
  // slot empty each build a description, and the later store stays. The slot is not tied to a
  // probe: until a refresh, a call with another probe gets the stored answer.
  SystemInfo info = build_system_info(probe, debug);
  std::unique_lock lock(g_cache_mu);
  cache_slot() = info;
  return info;
}

SystemInfo get_system_info() { return get_system_info(LinuxProbe{}, no_log); }

void refresh_system_info() {
  std::unique_lock lock(g_cache_mu);
  cache_slot().reset();
}

GpuUsage get_usage(const GpuInfo& gpu) { return GpuUsage{.uuid = gpu.uuid, .used_memory = 0, .total_memory = 0}; }

SystemUsage sample_usage(const Probe& probe, const DebugLog& debug) {
  SystemUsage usage;
  auto before = probe.cpu_times();
  // Blocks the caller for the whole interval. The counters only grow from boot, so load exists
  // only as a difference between two readings.
  probe.pause(kUsageInterval);
  auto after = probe.cpu_times();
  // The total must have grown, or the division would be by zero; busy must not have shrunk, or the
  // unsigned difference would wrap to a huge number. With busy going from 150 to 200 and the total
  // from 1000 to 1200, the load is 100 * 50 / 200 = 25 percent.
  if (before && after && after->total > before->total && after->busy >= before->busy) {
    float pct =
        100.0F * static_cast<float>(after->busy - before->busy) / static_cast<float>(after->total - before->total);
    if (std::isfinite(pct)) usage.cpu = pct;
  } else if (before && after) {
    // Both readings exist but show no usable progress, which is reported as 0. If either reading
    // failed, the value stays unset and becomes null in the JSON.
    usage.cpu = 0.0F;
  }
  const std::uint64_t total = probe.total_memory_bytes();
  const std::uint64_t available = probe.available_memory_bytes();
  usage.total_memory = total / kMiB;
  // Guards the unsigned subtraction when available exceeds total. An available figure of 0, as
  // from a missing key, makes all memory count as used.
  usage.used_memory = (total > available ? total - available : 0) / kMiB;
  for (const auto& gpu : get_system_info(probe, debug).gpus) usage.gpus.push_back(get_usage(gpu));
  return usage;
}

std::shared_ptr<desktop::Plugin> make_hardware_plugin(HardwareOptions options) {
  // The command handlers below hold copies of this pointer, so the probe lives as long as they do.
  std::shared_ptr<const Probe> probe = options.probe ? options.probe : std::make_shared<LinuxProbe>();
  DebugLog debug = options.debug ? options.debug : DebugLog(no_log);
  desktop::CommandTable table;
  table
      .sync_text("get_system_info",
                 [probe, debug](desktop::Invoke&) -> desktop::TextResult {
                   // Sent as finished text, which preserves the key order; a plain json object
                   // would sort its keys.
                   return desktop::JsonText{to_json(get_system_info(*probe, debug)).dump()};
                 })
      .sync_text("get_system_usage",
                 [probe, debug](desktop::Invoke&) -> desktop::TextResult {
                   return desktop::JsonText{to_json(sample_usage(*probe, debug)).dump()};
                 })
      .sync("refresh_system_info", [](desktop::Invoke&) -> desktop::CommandResult {
        refresh_system_info();
        return json(nullptr);
      });
  return desktop::PluginBuilder("hardware").commands(std::move(table)).build();
}

}  // namespace plugins::hardware
