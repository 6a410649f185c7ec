#pragma once
// Two read-only panels of the web interface: the open file's scene graph
// (asked through the loopback route's forwarding, so it queues behind every
// other bridge command), and one picture of machine and Blender resources
// (machine memory, the Blender process's resident memory, what the extension
// reports about its last command and its memory guard).
//
//   auto snap = co_await resource_snapshot::blender_resource_snapshot();
//   resolve(snap);   // always answers, Blender reachable or not
//
// On this platform machine memory is read from /proc/meminfo; commit figures
// are given only under strict overcommit (vm.overcommit_memory 2); pressure
// and video memory are not known here. The four engine flags come from the
// running-engines cache as it is (null before its first scan); a stale or
// missing cache starts a background refresh, never waited for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"
#include "src/core/game_engines/running.h"

namespace app_lib::core::blender::resource_snapshot {

struct MachineMemory {
  std::optional<std::uint64_t> total_mb;
  std::optional<std::uint64_t> available_mb;
  std::optional<std::uint64_t> swap_used_mb;
  std::optional<std::uint64_t> commit_used_mb;
  std::optional<std::uint64_t> commit_limit_mb;
};
// From /proc/meminfo text; commit figures only when `strict_overcommit`.
MachineMemory parse_meminfo(std::string_view text, bool strict_overcommit);
MachineMemory machine_memory(const std::filesystem::path& proc_root = "/proc");

// Available and total machine memory for crash reports; none when /proc/meminfo
// lacks either. Blocking.
struct RamFigures {
  std::uint64_t available_mb = 0;
  std::uint64_t total_mb = 0;
};
std::optional<RamFigures> ram_and_commit_mb(const std::filesystem::path& proc_root = "/proc");
// A process's physical memory (its resident set, VmRSS) in bytes; none when
// the process is gone or unreadable. Blocking.
std::optional<std::uint64_t> process_memory_bytes(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

std::optional<std::string> short_string(const nlohmann::json& object, std::string_view key);
// Resident memory (VmRSS) of the process in MiB, rounded down.
std::optional<std::uint64_t> blender_memory_mb(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");
std::optional<nlohmann::ordered_json> parse_last_exec(const nlohmann::json* value);
std::optional<nlohmann::ordered_json> parse_memory_guard(const nlohmann::json* value);

// The last Blender pid a health reply named; 0 before any.
std::uint32_t last_blender_pid();

// Builds the snapshot from a health reply's "result" (none: not answered) and
// the running engines (none: never scanned).
nlohmann::ordered_json build_snapshot(const nlohmann::json* health_result, const MachineMemory& memory,
                                      std::uint32_t cpu_cores, std::uint32_t blender_pid,
                                      const std::optional<game_engines::Running>& engines = std::nullopt);

boost::asio::awaitable<nlohmann::ordered_json> blender_resource_snapshot();
boost::asio::awaitable<nlohmann::ordered_json> get_blender_scene_objects(types::SharedBlenderConnection shared);

namespace testing {
void reset_last_pid();
}  // namespace testing

}  // namespace app_lib::core::blender::resource_snapshot
