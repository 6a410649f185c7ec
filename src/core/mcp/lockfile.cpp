#include "src/core/mcp/lockfile.h"

#include <unistd.h>
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/process.h"
#include "src/core/fs_atomic.h"
#include "src/core/log.h"
#include "src/core/mcp/config_file.h"
#include "src/core/strict_json.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"
#include "src/vesk_utils/network.h"

namespace app_lib::core::mcp::lockfile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::core::mcp::lockfile";
constexpr std::string_view kPrefix = "mcp_lock_";
constexpr std::string_view kSuffix = ".json";

std::string make_owner_token() {
  if (sodium_init() < 0) return {};
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return utf8::lossy(std::string_view(buf));
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

template <class T>
std::optional<T> unsigned_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      auto v = static_cast<std::uint64_t>(it->get<std::int64_t>());
      if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    return std::nullopt;
  }
  auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// The lock files in the folder with their ports, in name order.
std::vector<std::pair<fs::path, std::uint16_t>> lock_files(const fs::path& app_dir) {
  std::vector<std::pair<fs::path, std::uint16_t>> out;
  std::error_code ec;
  fs::directory_iterator it(app_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto port = port_of_lock_file_name(name)) out.emplace_back(it->path(), *port);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const std::string& owner_token() {
  static const std::string* token = platform::lifetime::keep_until_exit<std::string>(make_owner_token());
  return *token;
}

fs::path get_lock_file_path(const fs::path& app_dir, std::uint16_t port) {
  return app_dir / fmt::format("{}{}{}", kPrefix, port, kSuffix);
}

std::optional<std::uint16_t> port_of_lock_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return port;
}

std::string rfc3339_utc(std::int64_t unix_nanos) {
  return utc_time::rfc3339(std::chrono::system_clock::time_point(std::chrono::nanoseconds(unix_nanos)));
}

std::string lock_text(const McpLockFile& lock) {
  nlohmann::ordered_json j = {
      {"pid", lock.pid},
      {"port", lock.port},
      {"server_name", lock.server_name},
      {"created_at", lock.created_at},
      {"hostname", lock.hostname},
      {"owner_token", lock.owner_token},
  };
  if (lock.owner_start_time) j["owner_start_time"] = *lock.owner_start_time;
  return j.dump(2);
}

std::optional<McpLockFile> parse_lock(std::string_view text) {
  auto parsed = strict_json::parse(
      text, {"pid", "port", "server_name", "created_at", "hostname", "owner_token", "owner_start_time"});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  McpLockFile lock;
  auto pid = unsigned_member<std::uint32_t>(j, "pid");
  auto port = unsigned_member<std::uint16_t>(j, "port");
  if (!pid || !port) return std::nullopt;
  lock.pid = *pid;
  lock.port = *port;
  for (auto [key, out] : {std::pair{"server_name", &lock.server_name}, std::pair{"created_at", &lock.created_at},
                          std::pair{"hostname", &lock.hostname}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("owner_token"); it != j.end() && it->is_string()) lock.owner_token = it->get<std::string>();
  lock.owner_start_time = unsigned_member<std::uint64_t>(j, "owner_start_time");
  return lock;
}

std::expected<void, std::string> create_lock_file(const fs::path& app_dir, std::uint16_t port,
                                                  std::string_view server_name) {
  const fs::path path = get_lock_file_path(app_dir, port);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create lock file directory: {}", ec.message()));
  McpLockFile lock;
  lock.pid = own_pid();
  lock.port = port;
  lock.server_name = std::string(server_name);
  lock.created_at = rfc3339_utc(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  lock.hostname = host_name();
  lock.owner_token = owner_token();
  lock.owner_start_time = vesk_utils::network::process_start_time(own_pid());
  const std::string text = lock_text(lock);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = fs_atomic::replace_file_contents(path, bytes);
  if (!written) {
    return std::unexpected(fmt::format("Failed to write lock file: {}",
                                       std::error_code(written.error(), std::generic_category()).message()));
  }
  log::debug(kTarget, "Created lock file for port {} at {:?}", port, path.string());
  return {};
}

std::optional<McpLockFile> read_lock_file(const fs::path& app_dir, std::uint16_t port) {
  auto text = config_file::read(get_lock_file_path(app_dir, port));
  if (!text) return std::nullopt;
  return parse_lock(*text);
}

std::expected<void, std::string> delete_lock_file(const fs::path& app_dir, std::uint16_t port) {
  const fs::path path = get_lock_file_path(app_dir, port);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  if (!fs::remove(path, ec) && ec) return std::unexpected(fmt::format("Failed to delete lock file: {}", ec.message()));
  log::debug(kTarget, "Deleted lock file for port {}", port);
  return {};
}

bool is_process_alive(std::uint32_t pid) {
  return blender::process::pid_liveness_blocking(pid) == blender::process::Liveness::Alive;
}

bool writer_gone(const McpLockFile& lock) {
  if (!is_process_alive(lock.pid)) return true;
  if (!lock.owner_start_time) return false;
  auto started = vesk_utils::network::process_start_time(lock.pid);
  return !started || *started != *lock.owner_start_time;
}

std::expected<bool, std::string> check_and_cleanup_stale_lock(const fs::path& app_dir, std::uint16_t port) {
  auto lock = read_lock_file(app_dir, port);
  if (!lock) return false;
  log::debug(kTarget, "Found lock file for port {}: PID={}, server={}", port, lock->pid, lock->server_name);
  if (!writer_gone(*lock)) {
    log::debug(kTarget, "Process {} is still alive for port {}", lock->pid, port);
    return false;
  }
  log::info(kTarget, "Lock file for port {} is stale (PID {} is dead), removing", port, lock->pid);
  auto deleted = delete_lock_file(app_dir, port);
  if (!deleted) return std::unexpected(deleted.error());
  return true;
}

std::expected<void, std::string> cleanup_all_stale_locks(const fs::path& app_dir) {
  for (const auto& [path, port] : lock_files(app_dir)) {
    if (!vesk_utils::network::is_port_available(port)) {
      auto lock = read_lock_file(app_dir, port);
      if (lock && writer_gone(*lock)) {
        log::info(kTarget, "Keeping stale lock for port {}: the port is still taken", port);
      }
      continue;
    }
    auto cleaned = check_and_cleanup_stale_lock(app_dir, port);
    if (!cleaned) {
      log::warn(kTarget, "Failed to cleanup lock for port {}: {}", port, cleaned.error());
    } else if (*cleaned) {
      log::info(kTarget, "Cleaned up stale lock for port {}", port);
    }
  }
  return {};
}

std::expected<void, std::string> cleanup_own_locks(const fs::path& app_dir) {
  const std::uint32_t self = own_pid();
  for (const auto& [path, port] : lock_files(app_dir)) {
    auto text = config_file::read(path);
    if (!text) continue;
    auto lock = parse_lock(*text);
    if (!lock || lock->pid != self) continue;
    std::error_code ec;
    fs::remove(path, ec);
    log::debug(kTarget, "Removed own lock file: {:?}", path.string());
  }
  return {};
}

}  // namespace app_lib::core::mcp::lockfile
