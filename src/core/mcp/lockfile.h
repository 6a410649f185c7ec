#pragma once
// MCP lock files: for each bridge port this instance started a server on, a
// small JSON record in the application's own data folder saying which
// instance did so ("mcp_lock_<port>.json"). It is a record, not an operating
// system lock. The record also carries this run's owner token, which the
// servers we start find in their environment (QUORREL_MCP_OWNER), and the
// writer's start time, so a later run can tell a leftover server of ours from
// any other program and a dead writer from a reused process id.
//
//   lockfile::create_lock_file(app_dir, 17389, "Vesk Browser MCP");
//   auto lock = lockfile::read_lock_file(app_dir, 17389);  // none: absent or unreadable
//   lockfile::cleanup_all_stale_locks(app_dir);            // at start, before any server
//
// Writes go to a synced sibling renamed over the file. Nothing here takes a
// lock; the operations are plain file calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::mcp::lockfile {

struct McpLockFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string server_name;
  std::string created_at;
  std::string hostname;
  std::string owner_token;                        // empty in records of older writers
  std::optional<std::uint64_t> owner_start_time;  // process_start_time of the writer
};

// This run's owner token: 32 lower-case hex digits from the random source,
// the same for the whole life of the process.
const std::string& owner_token();

std::filesystem::path get_lock_file_path(const std::filesystem::path& app_dir, std::uint16_t port);

// The record as text (pid, port, server_name, created_at, hostname,
// owner_token, owner_start_time, in this order).
std::string lock_text(const McpLockFile& lock);
// None when the text is not a valid record.
std::optional<McpLockFile> parse_lock(std::string_view text);
// "2026-12-16T17:20:00.5+00:00": RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::int64_t unix_nanos);

std::expected<void, std::string> create_lock_file(const std::filesystem::path& app_dir, std::uint16_t port,
                                                  std::string_view server_name);
std::optional<McpLockFile> read_lock_file(const std::filesystem::path& app_dir, std::uint16_t port);
std::expected<void, std::string> delete_lock_file(const std::filesystem::path& app_dir, std::uint16_t port);

// Signal-0 probe: only an answering process counts as alive.
bool is_process_alive(std::uint32_t pid);
// The lock's writer is gone: its pid is not alive, or is alive with another
// start time than the one recorded.
bool writer_gone(const McpLockFile& lock);

// True when a stale lock was removed; false with no lock or a live writer.
std::expected<bool, std::string> check_and_cleanup_stale_lock(const std::filesystem::path& app_dir, std::uint16_t port);

// At start: removes the stale lock files of ports that are free now. A stale
// lock of a port that is still taken stays: it is what lets the start of that
// server recognise the holder as a leftover of ours.
std::expected<void, std::string> cleanup_all_stale_locks(const std::filesystem::path& app_dir);
// At exit: removes the lock files this process wrote.
std::expected<void, std::string> cleanup_own_locks(const std::filesystem::path& app_dir);

// The port named by a lock file's name; none for any other name.
std::optional<std::uint16_t> port_of_lock_file_name(std::string_view file_name);

}  // namespace app_lib::core::mcp::lockfile
