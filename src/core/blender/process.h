#pragma once
// The running Blender processes of this user, their versions and whether a
// process id still lives, shared through a short-lived cache so that bursts
// of callers cost one scan.
//
//   auto running = co_await process::find_running_blender();   // none: scan unavailable
//   if (running && running->empty()) say("Blender is not running");
//
// The scan reads this user's processes from the process table (see
// platform/facts/process_list.h), keeps those whose executable is named
// "blender" and that are not Blenders this application runs for its own work,
// and probes each one's version (locator). A stored scan is reused for 5
// seconds; a failed scan keeps answering "unavailable" (or, where allowed, the
// last good list under 15 seconds old) for its window.
//
// Locks: the scan cache, the user-launched list and the liveness entry each
// have their own mutex, held only around reads and stores, never while the
// process table is read or a version is probed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "platform/facts/child_process.h"

namespace app_lib::core::blender::process {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::process";
inline constexpr std::chrono::seconds kReuseWindow{5};
inline constexpr std::chrono::seconds kStaleFallback{15};

// A scan that takes longer than 2 seconds (4 for a diagnosis or a background
// refresh) counts as unavailable. The variable, when it holds whole seconds
// from 1 to 3600, is the limit of every scan instead: tests that probe several
// Blenders on a heavily loaded machine allow more with it.
inline constexpr const char* kScanTimeoutVariable = "QUORREL_BLENDER_SCAN_TIMEOUT_SECS";

// `own`, unless `variable` holds whole seconds from 1 to 3600.
std::chrono::milliseconds limit_from_environment(const char* variable, std::chrono::milliseconds own);

struct RunningBlender {
  std::string exe;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
  std::uint32_t pid = 0;
  bool operator==(const RunningBlender&) const = default;
};

struct LastGood {
  platform::async::TimePoint at;
  std::vector<RunningBlender> blenders;
};

struct ProcessScanCache {
  std::optional<LastGood> last_good;
  std::optional<platform::async::TimePoint> last_started;
  std::uint64_t generation = 0;
};

enum class Liveness { Alive, Exited, Unknown };
std::string_view liveness_text(Liveness liveness);

boost::asio::awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender();
boost::asio::awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender_for_diagnosis();
boost::asio::awaitable<std::optional<std::vector<RunningBlender>>> find_running_blender_with_timeout(
    std::chrono::milliseconds limit, bool allow_stale);
// Must be called on a task of the shared runtime; does nothing elsewhere.
void refresh_scan_in_background();

// With the cache locked by `with_scan_cache`. Whole seconds, as the admission asks.
std::optional<std::pair<platform::async::TimePoint, const std::vector<RunningBlender>*>> fresh_snapshot(
    const ProcessScanCache& cache, std::uint64_t max_age_secs);
// Runs `f` on the cache under its lock; false when the cache was never created.
bool with_scan_cache(const std::function<void(ProcessScanCache&)>& f);
void invalidate_process_scan();
void note_user_launched_blender(std::uint32_t pid, std::string_view executable);

// (pid, executable) of each Blender line of a "pid ppid path" list.
struct ListedProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string path;
};
std::optional<ListedProcess> parse_process_line(std::string_view line);
std::vector<std::pair<std::uint32_t, std::string>> parse_process_list(std::string_view text, std::uint32_t self_pid,
                                                                      const std::vector<std::uint32_t>& user_launched);

// One run of a child program with its standard output captured (standard
// input and error lead nowhere, 4 MiB of the output kept); the child is
// killed when the limit passes.
using CapturedRun = platform::facts::CapturedRun;
// A program name without a slash is looked up in PATH.
CapturedRun run_capture_blocking(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// Output of a program run with stdin and stderr connected to nothing; none on
// start failure, unsuccessful exit or when the limit passes.
std::optional<std::string> run_with_timeout_blocking(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit);
boost::asio::awaitable<std::optional<std::string>> run_with_timeout(std::string program, std::vector<std::string> args,
                                                                    std::chrono::milliseconds limit);

Liveness pid_liveness_blocking(std::uint32_t pid);
boost::asio::awaitable<Liveness> pid_liveness(std::uint32_t pid);
Liveness cached_pid_liveness(std::uint32_t pid);

// The listening program's name, from `lsof`; none when nobody listens or lsof is missing.
boost::asio::awaitable<std::optional<std::string>> find_port_listener_name(std::uint16_t port);
// The name in lsof's "-Fc" output.
std::optional<std::string> parse_lsof_name(std::string_view output);

// The "blender_processes" crash-report tag: a count from a scan under 60 s old, else "unknown".
std::string blender_processes_tag(platform::async::TimePoint now);

namespace testing {
// Replaces the process-table read of the scan (none: restores it).
void set_process_list_source(std::function<std::optional<std::string>()> source);
// Drops the cache, the user-launched list and the liveness entry.
void reset();
}  // namespace testing

}  // namespace app_lib::core::blender::process
