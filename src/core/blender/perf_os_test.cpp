/*
 * Checks the report parsers on literal text, the Linux battery and clock readers on folders built
 * in a temporary directory, and the whole sample with small shell scripts run as the macOS tools.
 * The readers take their paths as arguments, so fixtures replace the kernel's folders directly,
 * while the tools are swapped through environment settings. The topology test compares with the
 * machine itself.
 */
#include "src/core/blender/perf_os.h"

#include <sched.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::perf_os {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. Opening truncates, so a
// second call on the same path replaces the text; the tests use this to change a state midway.
void write_fixture(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(PerfOsText, ToolReports) {
  EXPECT_EQ(parse_pmset_batt(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_pmset_batt("Now drawing from 'AC Power'\n"), false);
  EXPECT_EQ(parse_pmset_batt("Now drawing from 'Battery Power'\n -InternalBattery-0 80%"), true);
  // A report naming both sources counts as battery, even with the AC text first.
  EXPECT_EQ(parse_pmset_batt("'AC Power' then 'Battery Power'"), true);
  EXPECT_EQ(parse_pmset_batt("Now drawing from 'UPS Power'"), std::nullopt);

  // Just 0 and 1 have a meaning. Another number, a key without a value and a missing key all read
  // as unknown, not as off.
  const struct {
    const char* text;
    std::optional<bool> low_power;
  } settings[] = {
      {"System-wide power settings:\n   lowpowermode         1\n", true},
      {"   lowpowermode 0\n", false},
      {"   lowpowermode 2\n", std::nullopt},
      {"   lowpowermode\n", std::nullopt},
      {"sleep 1\n", std::nullopt},
  };
  for (const auto& c : settings) EXPECT_EQ(parse_low_power_mode(c.text), c.low_power) << c.text;

  EXPECT_EQ(parse_cpu_speed_limit("CPU Power notify\n\tCPU_Speed_Limit \t= 80\n"), 80u);
  EXPECT_EQ(parse_cpu_speed_limit("CPU_Speed_Limit = eighty\n"), std::nullopt);
  EXPECT_EQ(parse_cpu_speed_limit("CPU_Speed_Limit 80\n"), std::nullopt);
  EXPECT_EQ(parse_lsappinfo_pid("\"pid\"=4321\n"), 4321u);
  EXPECT_EQ(parse_lsappinfo_pid("no pid"), std::nullopt);
}

TEST(PerfOsLinux, BatteryFromThePowerSupplyFolder) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_EQ(power_supply_on_battery(root / "missing"), std::nullopt);
  write_fixture(root / "AC/type", "Mains\n");
  write_fixture(root / "AC/online", "1\n");
  write_fixture(root / "BAT0/type", "Battery\n");
  write_fixture(root / "BAT0/status", "Charging\n");
  // A charging battery is not discharging, so the online mains decides the answer.
  EXPECT_EQ(power_supply_on_battery(root), false);
  write_fixture(root / "AC/online", "0\n");
  write_fixture(root / "BAT0/status", "Discharging\n");
  EXPECT_EQ(power_supply_on_battery(root), true);
  fs::remove_all(root / "BAT0");
  EXPECT_EQ(power_supply_on_battery(root), std::nullopt);  // mains offline, no battery: unknown
}

TEST(PerfOsLinux, CpuClockFromCpufreqElseCpuinfo) {
  test_support::TempDir dir;
  const fs::path sys = dir.path() / "cpu";
  write_fixture(sys / "cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  write_fixture(sys / "cpu1/cpufreq/scaling_cur_freq", "3000000\n");
  write_fixture(sys / "cpu2/cpufreq/scaling_cur_freq", "0\n");
  // The zero clock of cpu2 is left out, so the mean is (2400 + 3000) / 2 = 2700 MHz. Counting this
  // policy folder as well would give 5133.
  write_fixture(sys / "cpufreq/policy0/scaling_cur_freq", "9999999\n");  // not a CPU folder
  EXPECT_EQ(cpu_mhz(sys, dir.path() / "none"), 2700u);
  write_fixture(dir.path() / "cpuinfo", "processor : 0\ncpu MHz\t\t: 1800.250\nprocessor : 1\ncpu MHz\t\t: 2200.000\n");
  // Without cpufreq files the text file is read: (1800.25 + 2200) / 2 = 2000.125, rounded down.
  EXPECT_EQ(cpu_mhz(dir.path() / "empty", dir.path() / "cpuinfo"), 2000u);
  EXPECT_EQ(mean_mhz({0, 0}), std::nullopt);
}

// With the tool settings, the sample runs them as they are on macOS.
TEST(PerfOsTools, SampleRunsTheConfiguredTools) {
  test_support::TempDir dir;
  const fs::path pmset = dir.path() / "pmset";
  write_fixture(pmset,
                "#!/bin/sh\n"
                "case \"$*\" in\n"
                "  '-g batt') echo \"Now drawing from 'Battery Power'\" ;;\n"
                "  '-g therm') echo 'CPU_Speed_Limit = 70' ;;\n"
                "  '-g') echo ' lowpowermode 1' ;;\n"
                "esac\n");
  const fs::path lsappinfo = dir.path() / "lsappinfo";
  // The second call must pass on the ASN printed by the first as its fourth argument; otherwise
  // the script prints nothing and exits non-zero.
  write_fixture(lsappinfo,
                "#!/bin/sh\n"
                "if [ \"$1\" = front ]; then echo ' ASN:0x0-0x1234:'; exit 0; fi\n"
                "[ \"$4\" = 'ASN:0x0-0x1234:' ] && echo '\"pid\"=777'\n");
  // Files made by an ofstream have no execute bit, so it is set before the sample runs them.
  fs::permissions(pmset, fs::perms::owner_all);
  fs::permissions(lsappinfo, fs::perms::owner_all);
  test_support::EnvOverride p(std::string(kPmsetSetting), pmset.string());
  test_support::EnvOverride l(std::string(kLsappinfoSetting), lsappinfo.string());
  auto s = async_runtime().block_on(sample(777u));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->on_battery, true);
  EXPECT_EQ(s->low_power_mode, true);
  EXPECT_EQ(s->cpu_speed_limit_pct, 70u);
  EXPECT_EQ(s->blender_foreground, true);
  EXPECT_FALSE(s->thermal_pressure);
  auto other = async_runtime().block_on(sample(1u));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->blender_foreground, false);
  // A failing tool is an absent fact.
  write_fixture(pmset, "#!/bin/sh\nexit 1\n");
  // The rewrite keeps the execute bit, so the script does start and its exit status is what makes
  // the fact absent.
  auto failed = async_runtime().block_on(on_battery());
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);
}

TEST(PerfOsTopology, ThreadsOnly) {
  const auto t = cpu_topology();
  ASSERT_TRUE(t.threads);
  // The processors this process may run on, as a render sized by it will.
  cpu_set_t allowed;
  // The mask can be narrower than the machine: a process pinned to 2 of 8 processors expects 2.
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(*t.threads, static_cast<unsigned>(CPU_COUNT(&allowed)));
  EXPECT_FALSE(t.p_cores);
  EXPECT_FALSE(t.e_cores);
}

}  // namespace
}  // namespace app_lib::core::blender::perf_os
