/*
 * Tests for the hardware plugin: most feed it fixed values or fixed kernel texts, and the last one
 * reads the machine it runs on. A fake probe stands in for the machine and counts the reads that
 * matter, so a test can tell a rebuilt record from a cached one. The cached record is shared by
 * the whole process, so tests that go through it clear it before they start and again before they
 * end. Without that, the fake machine's values could pass from one test to the next.
 */
#include "plugins/hardware/hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace plugins::hardware {
namespace {

class FakeProbe final : public Probe {
 public:
  std::string os_type() const override { return "linux"; }
  // Counts builds of the record: building asks for the system name once, while an answer from the
  // cache does not ask the probe at all.
  std::string os_name() const override {
    ++builds;
    return "Test OS 1";
  }
  std::string cpu_name() const override { return "Test CPU"; }
  std::uint64_t physical_cores() const override { return 4; }
  std::string arch() const override { return "x86_64"; }
  std::vector<std::string> extensions() const override { return {"fpu", "sse"}; }
  std::uint64_t total_memory_bytes() const override { return 16ULL << 30; }
  std::uint64_t available_memory_bytes() const override { return 12ULL << 30; }
  // Readings alternate between two fixed points, so a sample that reads twice sees busy rise by 50
  // and total by 200. An odd number of reads would swap the pair for the next sample.
  std::optional<CpuTimes> cpu_times() const override {
    int n = reads++;
    return n % 2 == 0 ? CpuTimes{.busy = 100, .total = 1000} : CpuTimes{.busy = 150, .total = 1200};
  }
  // Notes the requested span and returns at once, so the test checks the interval without waiting
  // for it.
  void pause(std::chrono::milliseconds span) const override { paused = span; }

  // The probe's methods are const, so what they record has to be mutable.
  mutable std::atomic<int> builds{0};
  mutable std::atomic<int> reads{0};
  mutable std::chrono::milliseconds paused{0};
};

void quiet(std::string_view, std::string_view) {}

TEST(Hardware, InfoIsCachedUntilRefreshed) {
  refresh_system_info();
  FakeProbe probe;
  auto first = get_system_info(probe, quiet);
  auto second = get_system_info(probe, quiet);
  EXPECT_EQ(to_json(first), to_json(second));
  EXPECT_EQ(probe.builds, 1);
  // 16 << 30 bytes are 16 * 1024 = 16384 MiB.
  EXPECT_EQ(first.total_memory, 16384U);
  EXPECT_EQ(to_json(first)["gpus"], nlohmann::ordered_json::array());
  refresh_system_info();
  get_system_info(probe, quiet);
  EXPECT_EQ(probe.builds, 2);
  refresh_system_info();
}

// No GPU back end here: the info names none and both back ends say why,
// once per build of the info, not per cached answer.
TEST(Hardware, NoGpusAndBothBackEndsSaySo) {
  refresh_system_info();
  FakeProbe probe;
  std::vector<std::pair<std::string, std::string>> lines;
  auto record = [&](std::string_view target, std::string_view message) { lines.emplace_back(target, message); };
  EXPECT_TRUE(get_system_info(probe, record).gpus.empty());
  (void)get_system_info(probe, record);
  // The second call adds no lines because it is served from the cache; the comparison also fixes
  // the order, NVIDIA before Vulkan.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {std::string(kNvidiaTarget), "NVIDIA GPU detection is not supported on this platform"},
                       {std::string(kVulkanTarget), "Vulkan GPU detection is not supported on this platform"}}));
  refresh_system_info();
}

TEST(Hardware, UsageIsMeasuredOverTheInterval) {
  refresh_system_info();
  FakeProbe probe;
  auto usage = sample_usage(probe, quiet);
  EXPECT_EQ(probe.paused, kUsageInterval);
  ASSERT_TRUE(usage.cpu);
  EXPECT_FLOAT_EQ(*usage.cpu, 25.0F);  // 50 busy of 200
  EXPECT_EQ(usage.total_memory, 16384U);
  // Used is total less available: 16 GiB - 12 GiB = 4 GiB, or 4096 MiB.
  EXPECT_EQ(usage.used_memory, 4096U);
  EXPECT_TRUE(usage.gpus.empty());
  refresh_system_info();
}

// The records other platforms fill in keep their members in the page's order
// too; no back end here lists a GPU, so the records are built by hand.
TEST(Hardware, GpuRecordsAreWrittenInThePagesOrder) {
  SystemInfo info{.cpu = {.name = "c", .core_count = 2, .arch = "x86_64", .extensions = {"fpu"}},
                  .os_type = "linux",
                  .os_name = "n",
                  .total_memory = 8,
                  .gpus = {GpuInfo{.name = "g",
                                   .total_memory = 4,
                                   .vendor = "NVIDIA",
                                   .uuid = "u",
                                   .driver_version = "1",
                                   .nvidia_info = NvidiaInfo{.index = 0, .compute_capability = "8.6"},
                                   .vulkan_info = VulkanInfo{
                                       .index = 1, .device_type = "discrete", .api_version = "1.3", .device_id = 7}}}};
  // Comparing the dumped text checks member order as well as values.
  EXPECT_EQ(to_json(info).dump(),
            R"({"cpu":{"name":"c","core_count":2,"arch":"x86_64","extensions":["fpu"]},"os_type":"linux",)"
            R"("os_name":"n","total_memory":8,"gpus":[{"name":"g","total_memory":4,"vendor":"NVIDIA","uuid":"u",)"
            R"("driver_version":"1","nvidia_info":{"index":0,"compute_capability":"8.6"},)"
            R"("vulkan_info":{"index":1,"device_type":"discrete","api_version":"1.3","device_id":7}}]})");
  SystemUsage usage{.cpu = std::nullopt,
                    .used_memory = 3,
                    .total_memory = 8,
                    .gpus = {GpuUsage{.uuid = "u", .used_memory = 0, .total_memory = 0}}};
  // A missing processor load is written as null, not left out.
  EXPECT_EQ(to_json(usage).dump(),
            R"({"cpu":null,"used_memory":3,"total_memory":8,"gpus":[{"uuid":"u","used_memory":0,"total_memory":0}]})");
}

TEST(Hardware, KernelTextsAreRead) {
  EXPECT_EQ(pretty_name_of_os_release("NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(meminfo_kib("MemTotal:       16303412 kB\nMemAvailable:    9000 kB\n", "MemAvailable"), 9000U);
  // Total is 10 + 0 + 5 + 80 + 5 = 100; busy leaves out idle (80) and I/O wait (5), giving 15. The
  // cpu0 line must not be added, or total would be 104.
  auto t = cpu_times_of_stat("cpu  10 0 5 80 5 0 0 0 0 0\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 100U);
  EXPECT_EQ(t->busy, 15U);
  const char* cpuinfo =
      "processor\t: 0\nmodel name\t: Test CPU\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Test CPU\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Test CPU\nphysical id\t: 0\ncore id\t: 1\n";
  EXPECT_EQ(cpu_name_of_cpuinfo(cpuinfo), "Test CPU");
  // Processors 0 and 1 share physical id 0 and core id 0, so three logical processors make two
  // cores.
  EXPECT_EQ(physical_cores_of_cpuinfo(cpuinfo), 2U);
  EXPECT_EQ(cpu_name_of_cpuinfo(""), "unknown");
}

// The prefix changes with the version too, 10.16 counts as Big Sur, a version without a known name
// keeps just its number, and no version gives the bare system name.
TEST(Hardware, MacosNamesFollowTheVersionTable) {
  struct Case {
    std::optional<std::string_view> version;
    const char* want;
  } cases[] = {{"14.5", "macOS 14.5 Sonoma"},
               {"11.7.10", "macOS 11.7.10 Big Sur"},
               {"10.16", "macOS 10.16 Big Sur"},
               {"10.15.7", "macOS 10.15.7 Catalina"},
               {"10.9.5", "OS X 10.9.5 Mavericks"},
               {"10.7.5", "Mac OS X 10.7.5 Lion"},
               {"26.0", "macOS 26.0"},
               {std::nullopt, "macOS"}};
  for (const auto& c : cases) EXPECT_EQ(macos_name(c.version), c.want);
}

TEST(Hardware, LinuxProbeReadsThisMachine) {
  LinuxProbe probe;
  EXPECT_GT(probe.total_memory_bytes(), 0U);
  EXPECT_FALSE(probe.cpu_name().empty());
  ASSERT_FALSE(probe.extensions().empty());
  // Holds on x86 processors, where "fpu" is the first feature flag.
  EXPECT_EQ(probe.extensions().front(), "fpu");
  EXPECT_TRUE(probe.cpu_times());
}

}  // namespace
}  // namespace plugins::hardware
