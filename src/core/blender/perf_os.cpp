/*
 * Reads power, focus and clock-speed facts from command-line tools and system files, with an empty
 * value wherever a reading cannot be had. The blocking readers run on the runtime's blocking pool;
 * sample() starts them together and then gathers their results, while on_battery() runs just one.
 * Parsing is split into functions that take plain text or a folder, so they work without the
 * tools. The folder for power supplies can be replaced, and that setting is shared by all threads
 * under g_root_mu.
 */
#include "src/core/blender/perf_os.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/process.h"
#include "src/core/runtime.h"

namespace app_lib::core::blender::perf_os {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Applies to each tool run, so front_pid, which makes two runs, can take about twice as long.
constexpr std::chrono::seconds kToolLimit{2};

std::mutex g_root_mu;
// guarded by g_root_mu; empty: the real folder
fs::path& power_supply_root_slot() {
  // The slot is handed out by reference, so a caller must hold g_root_mu for as long as it touches
  // the value.
  static auto& value = *platform::lifetime::keep_until_exit<fs::path>();
  return value;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the whole text or nothing: "42" gives 42, while "42 ", "+42" and a number too large for T
// give no value. Callers trim first.
template <typename T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The piece after the first "=", up to a further "=", trimmed.
std::string_view after_equals(std::string_view line) {
  // "CPU_Speed_Limit = 80" gives "80". Without an equals sign the result is empty, which decimal()
  // then rejects.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = line.substr(eq + 1);
  return trim(rest.substr(0, rest.find('=')));
}

// Reads the first line only. A file that cannot be opened gives no value, but an empty file gives
// an empty string.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  if (in.bad()) return std::nullopt;
  return std::string(trim(s));
}

// The setting is the name of an environment variable that holds the tool's path. Unset and empty
// mean the same: there is no such tool.
std::optional<std::string> tool_path(std::string_view setting) {
  std::string v = platform::facts::env_or(std::string(setting).c_str(), "");
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  return process::run_with_timeout_blocking(program, args, kToolLimit);
}

std::optional<std::string> pmset(const std::vector<std::string>& args) {
  auto path = tool_path(kPmsetSetting);
  if (!path) return std::nullopt;
  return run_tool(*path, args);
}

// Returns a copy, so the folder can be walked after the lock is released.
fs::path power_supply_root() {
  std::lock_guard lock(g_root_mu);
  return power_supply_root_slot().empty() ? fs::path("/sys/class/power_supply") : power_supply_root_slot();
}

// The configured tool decides which source is used. If it is set but its run fails, the answer is
// unknown; the power supply folder is not tried as a second choice.
std::optional<bool> battery_blocking() {
  if (tool_path(kPmsetSetting)) return parse_pmset_batt(pmset({"-g", "batt"}));
  return power_supply_on_battery(power_supply_root());
}

// The first run names the front application and the second asks for its pid. The name is trimmed
// because the tool's trailing newline would otherwise become part of the argument.
std::optional<std::uint32_t> front_pid() {
  auto path = tool_path(kLsappinfoSetting);
  if (!path) return std::nullopt;
  auto front = run_tool(*path, {"front"});
  if (!front) return std::nullopt;
  auto info = run_tool(*path, {"info", "-only", "pid", std::string(trim(*front))});
  if (!info) return std::nullopt;
  return parse_lsappinfo_pid(*info);
}

}  // namespace

// The match includes the single quotes, so the words elsewhere in the text do not count. Text that
// names neither source is unknown, not false.
std::optional<bool> parse_pmset_batt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (text->find("'Battery Power'") != std::string::npos) return true;
  if (text->find("'AC Power'") != std::string::npos) return false;
  return std::nullopt;
}

// The first line that starts with the key settles the answer: "lowpowermode 1" is true, 0 is
// false, and another or missing value is unknown.
std::optional<bool> parse_low_power_mode(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && blank(l.front())) l.remove_prefix(1);
    if (!l.starts_with("lowpowermode")) continue;
    std::istringstream words{std::string(l)};
    std::string first;
    std::string second;
    words >> first >> second;
    if (second == "1") return true;
    if (second == "0") return false;
    return std::nullopt;
  }
  return std::nullopt;
}

// The first line that mentions the key decides, even if its value is unreadable; later lines are
// not tried.
std::optional<std::uint64_t> parse_cpu_speed_limit(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.find("CPU_Speed_Limit") == std::string::npos) continue;
    if (line.find('=') == std::string::npos) return std::nullopt;
    return decimal<std::uint64_t>(after_equals(line));
  }
  return std::nullopt;
}

// Text such as "pid"=4242 with a trailing newline gives 4242; the trim inside after_equals drops
// the newline.
std::optional<std::uint32_t> parse_lsappinfo_pid(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::nullopt;
  return decimal<std::uint32_t>(after_equals(text));
}

// A discharging battery outweighs mains power, so it returns at once, while an online mains supply
// is merely remembered. Folder order is unspecified and a battery may still follow. With neither
// found the answer stays unknown.
std::optional<bool> power_supply_on_battery(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::optional<bool> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    auto type = read_small(dir / "type");
    if (!type) continue;
    if (*type == "Battery" && read_small(dir / "status") == "Discharging") return true;
    if (*type == "Mains" && read_small(dir / "online") == "1") out = false;
  }
  return out;
}

// Zero readings are left out instead of pulling the mean down: 0, 2400 and 3001 give 5401 / 2 =
// 2700, rounded down. If nothing remains there is no value, which also avoids dividing by zero.
std::optional<std::uint64_t> mean_mhz(const std::vector<std::uint64_t>& mhz) {
  std::uint64_t sum = 0;
  std::uint64_t n = 0;
  for (auto v : mhz) {
    if (v == 0) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / n;
}

std::optional<std::uint64_t> cpu_mhz(const fs::path& sys_cpu, const fs::path& cpuinfo) {
  std::vector<std::uint64_t> mhz;
  std::error_code ec;
  fs::directory_iterator it(sys_cpu, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // Lets "cpu0" and "cpu12" through but not siblings such as "cpufreq", whose rest is not a
      // number.
      if (!name.starts_with("cpu") || !decimal<unsigned>(std::string_view(name).substr(3))) continue;
      auto khz = read_small(it->path() / "cpufreq/scaling_cur_freq");
      if (!khz) continue;
      // The file holds kHz: 2400000 becomes 2400 MHz.
      if (auto v = decimal<std::uint64_t>(*khz)) mhz.push_back(*v / 1000);
    }
  }
  // The text file is used only when the folder gave no reading at all; the two sources are never
  // mixed in one mean.
  if (mhz.empty()) {
    std::ifstream in(cpuinfo);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("cpu MHz")) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view v = trim(std::string_view(line).substr(colon + 1));
      // The fraction is cut off because decimal() accepts digits alone: "2399.998" becomes 2399.
      v = v.substr(0, v.find('.'));
      if (auto n = decimal<std::uint64_t>(v)) mhz.push_back(*n);
    }
  }
  return mean_mhz(mhz);
}

CpuTopology cpu_topology() {
  // Worked out once, on the first call; a later change of affinity is not seen. Without a count,
  // threads keeps its default.
  static auto& topology = *platform::lifetime::keep_until_exit<const CpuTopology>([] {
    CpuTopology t;
    // What this process may run on (its CPU affinity), not the machine's count.
    if (auto n = platform::facts::available_processors()) t.threads = static_cast<unsigned>(*n);
    return t;
  }());
  return topology;
}

// The reading may wait on a tool, so it runs on the blocking pool and the coroutine's thread stays
// free. A job that did not finish and a reading without an answer both come back as no value.
awaitable<std::optional<bool>> on_battery() {
  auto job = async_runtime().spawn_blocking([] { return battery_blocking(); });
  auto done = co_await job.join();
  if (!done) co_return std::nullopt;
  co_return *done;
}

awaitable<OsSample> sample(std::optional<std::uint32_t> blender_pid) {
  auto rt = async_runtime();
  // Started together: the readings run side by side on the blocking pool.
  auto battery = rt.spawn_blocking([] { return battery_blocking(); });
  auto settings = rt.spawn_blocking([] { return pmset({"-g"}); });
  auto therm = rt.spawn_blocking([] { return pmset({"-g", "therm"}); });
  auto front = rt.spawn_blocking([] { return front_pid(); });
  auto clock = rt.spawn_blocking([] { return cpu_mhz(); });
  // The joins only collect, so their order does not matter and the whole takes about as long as
  // the slowest reading. In the tests below, the outer value says the job finished and the inner
  // one that it found something; a field without both keeps its default.
  OsSample s;
  auto b = co_await battery.join();
  if (b) s.on_battery = *b;
  auto g = co_await settings.join();
  if (g && *g) s.low_power_mode = parse_low_power_mode(**g);
  auto t = co_await therm.join();
  if (t && *t) s.cpu_speed_limit_pct = parse_cpu_speed_limit(**t);
  auto f = co_await front.join();
  // Needs both pids. If either is missing, the field is left alone instead of claiming that
  // Blender is in the background.
  if (f && *f && blender_pid) s.blender_foreground = **f == *blender_pid;
  auto c = co_await clock.join();
  if (c) s.cpu_mhz = *c;
  co_return s;
}

namespace testing {
// An empty path brings back the real folder. Readings that have already copied the old path finish
// with it.
void set_power_supply_root(fs::path root) {
  std::lock_guard lock(g_root_mu);
  power_supply_root_slot() = std::move(root);
}
}  // namespace testing

}  // namespace app_lib::core::blender::perf_os
