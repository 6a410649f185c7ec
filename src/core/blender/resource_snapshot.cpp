/*
 * Gathers the machine's memory, the core count, Blender's own memory and the figures the bridge
 * reports into one JSON object. The function blender_resource_snapshot asks the bridge for its
 * health, keeps the process id it names, reads the machine figures on a blocking thread and hands
 * everything to build_snapshot. The parsers copy only known members and short texts, and a record
 * without its required members becomes null. Apart from this, get_blender_scene_objects forwards a
 * single command over the shared connection.
 */
#include "src/core/blender/resource_snapshot.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/managed_status.h"
#include "src/core/blender/status.h"
#include "src/core/runtime.h"
#include "src/core/server/blender_route.h"

namespace app_lib::core::blender::resource_snapshot {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kShortText = 32;
constexpr std::size_t kMaxDetail = 64;

// 0 means that no bridge has named a process yet; a probe without an answer leaves the value as it
// is.
std::atomic<std::uint32_t> g_last_pid{0};

// A /proc text (meminfo, a process's status, a setting); one past this is
// read as missing.
constexpr std::size_t kProcTextLimit = 1u << 20;

std::string read_text(const fs::path& p) { return platform::facts::read_small_file(p, kProcTextLimit).value_or(""); }

// The kB figure of one "Name:   1234 kB" line.
std::optional<std::uint64_t> meminfo_kb(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The colon must follow the name directly, so that asking for Active does not match the line
    // of Active(anon).
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Parsing stops at the first character that is not a digit, so the unit is ignored. A line
    // without a number there, or with one too large for 64 bits, gives none.
    if (ec != std::errc()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> kb_to_mb(std::optional<std::uint64_t> kb) {
  if (!kb) return std::nullopt;
  // Rounds down: 2047 kB is 1 MB.
  return *kb / 1024;
}

std::optional<std::uint64_t> unsigned_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return managed_status::as_unsigned(*it);
}

// A missing value is written as null, so that the member itself stays in the object.
ordered_json opt(const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::uint32_t cpu_cores() { return static_cast<std::uint32_t>(platform::facts::available_processors().value_or(0)); }

// At most 32 bytes of a-z, 0-9 and "_"; the empty key too.
bool detail_key(std::string_view key) {
  if (key.size() > kShortText) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool strict_overcommit(const fs::path& proc_root) {
  std::string mode = read_text(proc_root / "sys/vm/overcommit_memory");
  // The file starts with the mode's digit, and 2 is the kernel's strict mode. A file that cannot
  // be read counts as not strict.
  return !mode.empty() && mode.front() == '2';
}

}  // namespace

MachineMemory parse_meminfo(std::string_view text, bool strict) {
  MachineMemory m;
  m.total_mb = kb_to_mb(meminfo_kb(text, "MemTotal"));
  m.available_mb = kb_to_mb(meminfo_kb(text, "MemAvailable"));
  auto swap_total = meminfo_kb(text, "SwapTotal");
  auto swap_free = meminfo_kb(text, "SwapFree");
  // The min keeps the unsigned difference from wrapping when more is reported free than the total:
  // 4096 kB with 1024 free gives 3 MB, 1024 kB with 4096 free gives 0.
  if (swap_total && swap_free) m.swap_used_mb = (*swap_total - std::min(*swap_total, *swap_free)) / 1024;
  // The kernel enforces the commit limit only in strict mode; in the other modes both figures stay
  // none.
  if (strict) {
    m.commit_used_mb = kb_to_mb(meminfo_kb(text, "Committed_AS"));
    m.commit_limit_mb = kb_to_mb(meminfo_kb(text, "CommitLimit"));
  }
  return m;
}

MachineMemory machine_memory(const fs::path& proc_root) {
  return parse_meminfo(read_text(proc_root / "meminfo"), strict_overcommit(proc_root));
}

std::optional<RamFigures> ram_and_commit_mb(const fs::path& proc_root) {
  // Commit figures are not wanted here, so the overcommit mode is not read.
  auto memory = parse_meminfo(read_text(proc_root / "meminfo"), /*strict_overcommit=*/false);
  // Both or neither: the caller does not get one figure without the other.
  if (!memory.available_mb || !memory.total_mb) return std::nullopt;
  return RamFigures{*memory.available_mb, *memory.total_mb};
}

std::optional<std::uint64_t> process_memory_bytes(std::uint32_t pid, const fs::path& proc_root) {
  if (pid == 0) return std::nullopt;
  auto kb = meminfo_kb(read_text(proc_root / std::to_string(pid) / "status"), "VmRSS");
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<std::string> short_string(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // Too long a text is dropped whole, not cut. The limit counts bytes, so 32 pass and 33 do not.
  if (s.size() > kShortText) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> blender_memory_mb(std::uint32_t pid, const fs::path& proc_root) {
  if (pid == 0) return std::nullopt;
  std::string status = read_text(proc_root / std::to_string(pid) / "status");
  auto kb = meminfo_kb(status, "VmRSS");
  // There is no figure when the status text cannot be read, as for a process that has ended, or
  // has no VmRSS line.
  if (!kb) return std::nullopt;
  // From kB to bytes to MB, rounded down: 1536 kB gives 1.
  return (*kb * 1024) >> 20;
}

// Rebuilds the bridge's record member by member under new names, so a member not named here does
// not get through. A null pointer stands for an absent record.
std::optional<ordered_json> parse_last_exec(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json& v = *value;
  auto seq = unsigned_member(v, "seq");
  auto exec_ms = unsigned_member(v, "exec_ms");
  // Without these two the whole record is dropped; any other figure or text that is missing or
  // unusable only becomes null.
  if (!seq || !exec_ms) return std::nullopt;
  ordered_json j;
  j["seq"] = *seq;
  j["execMs"] = *exec_ms;
  j["facesBefore"] = opt(unsigned_member(v, "faces_before"));
  j["facesAfter"] = opt(unsigned_member(v, "faces_after"));
  j["maxSubdivLevel"] = opt(unsigned_member(v, "max_subdiv_level"));
  j["booleanModifiers"] = opt(unsigned_member(v, "boolean_modifiers"));
  j["geometryNodesModifiers"] = opt(unsigned_member(v, "geometry_nodes_modifiers"));
  j["arrayModifiers"] = opt(unsigned_member(v, "array_modifiers"));
  j["remeshModifiers"] = opt(unsigned_member(v, "remesh_modifiers"));
  j["gpuVendor"] = opt(short_string(v, "gpu_vendor"));
  j["gpuBackend"] = opt(short_string(v, "gpu_backend"));
  j["gpuRenderer"] = opt(short_string(v, "gpu_renderer"));
  j["perElementLoops"] = opt(unsigned_member(v, "per_element_loops"));
  j["queueMs"] = opt(unsigned_member(v, "queue_ms"));
  j["prepareMs"] = opt(unsigned_member(v, "prepare_ms"));
  j["serializeMs"] = opt(unsigned_member(v, "serialize_ms"));
  j["opsHook"] = opt(short_string(v, "ops_hook"));
  // A missing or malformed "detail" is an empty map, never a missing member.
  ordered_json detail = ordered_json::object();
  if (auto d = v.find("detail"); d != v.end() && d->is_object()) {
    // nlohmann's object keeps its keys in byte order, the order the 64 are taken in.
    for (const auto& [name, n] : d->items()) {
      // Only kept entries count toward the 64, so refused keys and values do not use up places.
      if (detail.size() >= kMaxDetail) break;
      if (!detail_key(name)) continue;
      if (auto count = managed_status::as_unsigned(n)) detail[name] = *count;
    }
  }
  j["detail"] = std::move(detail);
  return j;
}

std::optional<ordered_json> parse_memory_guard(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json& v = *value;
  auto held = v.find("held");
  // A number or a text in place of the boolean drops the whole record, as does a missing count
  // below.
  if (held == v.end() || !held->is_boolean()) return std::nullopt;
  auto restores = unsigned_member(v, "auto_restores");
  auto failures = unsigned_member(v, "auto_failures");
  if (!restores || !failures) return std::nullopt;
  ordered_json j;
  j["held"] = held->get<bool>();
  j["autoRestores"] = *restores;
  j["autoFailures"] = *failures;
  j["lastCap"] = opt(unsigned_member(v, "last_cap"));
  j["lastHeldMs"] = opt(unsigned_member(v, "last_held_ms"));
  j["lastError"] = opt(short_string(v, "last_error"));
  return j;
}

std::uint32_t last_blender_pid() { return g_last_pid.load(std::memory_order_acquire); }

ordered_json build_snapshot(const json* result, const MachineMemory& memory, std::uint32_t cores,
                            std::uint32_t blender_pid, const std::optional<game_engines::Running>& engines) {
  static auto& kEmpty = *platform::lifetime::keep_until_exit<const json>(json::object());
  // A result that is not an object reads as an empty one, yet bridgeResponding below is still
  // true, because that goes by the pointer alone.
  const json& r = result != nullptr && result->is_object() ? *result : kEmpty;
  auto member = [&](const char* key) -> const json* {
    if (result == nullptr || !r.contains(key)) return nullptr;
    // The pointer leads into the caller's result and is good only while that lives.
    return &r.at(key);
  };
  ordered_json j;
  j["os"] = platform::facts::os_name();
  j["cpuCores"] = cores;
  // The page reads these three as numbers; a figure the kernel did not give is 0.
  j["ramTotalMb"] = memory.total_mb.value_or(0);
  j["ramAvailableMb"] = memory.available_mb.value_or(0);
  j["swapUsedMb"] = memory.swap_used_mb.value_or(0);
  j["memoryPressure"] = nullptr;
  j["commitUsedMb"] = opt(memory.commit_used_mb);
  j["commitLimitMb"] = opt(memory.commit_limit_mb);
  j["vramUsedMb"] = nullptr;
  j["vramTotalMb"] = nullptr;
  j["blenderVersion"] = opt(result != nullptr ? short_string(r, "blender_version") : std::nullopt);
  j["bridgeResponding"] = result != nullptr;
  j["heartbeatAgeMs"] = opt(result != nullptr ? unsigned_member(r, "heartbeat_age_ms") : std::nullopt);
  // This goes by the process id alone, so the figure can be present while bridgeResponding is
  // false.
  j["blenderMemoryMb"] = opt(blender_memory_mb(blender_pid));
  auto last_exec = parse_last_exec(member("last_exec"));
  j["lastExec"] = last_exec ? *last_exec : ordered_json(nullptr);
  auto guard = parse_memory_guard(member("memory_guard"));
  j["memoryGuard"] = guard ? *guard : ordered_json(nullptr);
  using game_engines::Tool;
  const std::pair<const char*, Tool> flags[] = {{"unityRunning", Tool::unity},
                                                {"unrealRunning", Tool::unreal},
                                                {"godotRunning", Tool::godot},
                                                {"robloxStudioRunning", Tool::roblox_studio}};
  // Without a reading of the running tools each flag is null, meaning unknown, which differs from
  // false.
  for (const auto& [name, tool] : flags) j[name] = engines ? ordered_json(engines->has(tool)) : ordered_json(nullptr);
  return j;
}

awaitable<ordered_json> blender_resource_snapshot() {
  auto health = co_await managed_status::probe_health(types::config_from_settings());
  std::optional<json> result;
  if (health) {
    auto it = health->reply.find("result");
    // An answer without a result member becomes an empty object, not none, so that the bridge
    // still counts as responding.
    result = it != health->reply.end() ? *it : json::object();
    // An answer without a process id, or with 0, keeps the id from before.
    if (health->process_id && *health->process_id != 0) {
      g_last_pid.store(*health->process_id, std::memory_order_release);
    }
  }
  std::optional<game_engines::Running> engines;
  if (auto seen = game_engines::cached_with_refresh()) engines = std::move(seen->running);
  // Loaded after the store above, so an id reported just now already serves this snapshot.
  const std::uint32_t pid = last_blender_pid();
  // The files are read on a blocking thread so that the coroutine's own thread stays free for
  // other work.
  auto job = async_runtime().spawn_blocking([] { return std::pair{machine_memory(), cpu_cores()}; });
  auto read = co_await job.join();
  MachineMemory memory;
  std::uint32_t cores = 0;
  // If the job fails, memory stays empty and cores 0, and the snapshot is built all the same.
  if (read) std::tie(memory, cores) = *read;
  co_return build_snapshot(result ? &*result : nullptr, memory, cores, pid, engines);
}

awaitable<ordered_json> get_blender_scene_objects(types::SharedBlenderConnection shared) {
  const bool ready = co_await status::blender_bridge_is_ready();
  ordered_json j;
  // No command is sent in this case; response is present as null rather than left out.
  if (!ready || !shared) {
    j["connected"] = false;
    j["response"] = nullptr;
    co_return j;
  }
  auto op = server::blender_route::forward(std::move(shared),
                                           types::BlenderCommand{"get_scene_graph", json{{"max_objects", 0}}});
  auto reply = co_await std::move(op);
  // True once a reply to the forwarded command is back; what came of the command stands in
  // response.
  j["connected"] = true;
  j["response"] = reply.to_json();
  co_return j;
}

namespace testing {
// Back to the state before any probe, in which blenderMemoryMb is null.
void reset_last_pid() { g_last_pid.store(0); }
}  // namespace testing

}  // namespace app_lib::core::blender::resource_snapshot
