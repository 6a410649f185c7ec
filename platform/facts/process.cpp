/*
 * Reads process facts from a proc tree: single lookups, the whole table and executable paths. Text
 * passes through read_small, is cut by field and turned into a number by to_u64, and each of these
 * steps reports failure as an empty optional. Each public function without a root argument
 * forwards to its `_in` twin with "/proc", so tests can supply a folder of their own. Nothing is
 * cached between calls, and a process may end between two reads, so a missing file is an ordinary
 * outcome here.
 */
#include "platform/facts/process.h"

#include "platform/facts/small_file.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::facts {

namespace {

// A process's stat, statm or the system's stat: the kernel keeps each far
// below this (the system's stat grows with the count of CPUs).
constexpr std::size_t kProcFileLimit = 4u << 20;

// `error` is written only on failure; on success it keeps the caller's value.
std::optional<std::string> read_small(const std::filesystem::path& p, int& error) {
  auto text = read_small_file(p, kProcFileLimit);
  if (!text) {
    error = text.error().value();
    return std::nullopt;
  }
  return std::move(*text);
}

// The whole text must be a decimal number: an empty string, "12a", "-1" and a value beyond 64 bits
// all give none. process_table_in relies on this to tell pid folders from other names.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The n-th (1-based) blank-separated field of `text`.
std::optional<std::string_view> field(std::string_view text, int n) {
  // A run of blanks counts as one separator, so field 2 of "1000  77\n" is "77". Asking for more
  // fields than there are gives none.
  std::size_t pos = 0;
  for (int i = 1;; ++i) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    if (pos >= text.size()) return std::nullopt;
    std::size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (i == n) return text.substr(pos, end - pos);
    pos = end;
  }
}

std::optional<std::uint64_t> boot_time(const std::filesystem::path& root) {
  int error = 0;
  auto stat = read_small(root / "stat", error);
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  // The leading line break ties the match to the start of a line; 7 is the length of "\nbtime ".
  auto at = text.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  auto value = field(text.substr(at + 7), 1);
  return value ? to_u64(*value) : std::nullopt;
}

}  // namespace

ProcessLookup process_lookup_in(const std::filesystem::path& proc_root, std::uint32_t pid) {
  if (pid == 0) return ProcessNotFound{};
  const auto dir = proc_root / std::to_string(pid);
  int error = 0;
  auto stat = read_small(dir / "stat", error);
  if (!stat) {
    // ENOENT means there is no such entry, and ESRCH is what a proc file gives when its process
    // ended after the open. Other errors say nothing about whether the process lives, so they must
    // not become ProcessNotFound.
    if (error == ENOENT || error == ESRCH) return ProcessNotFound{};
    return ProcessNoAnswer{};
  }
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ')' start with the state (field 3).
  std::string_view text = *stat;
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return ProcessNoAnswer{};
  // Field numbers count from the pid as field 1, and the text after ')' begins at field 3, so
  // field n is found at n - 2: the start ticks, field 22, are the 20th here.
  auto start_ticks = field(text.substr(close + 1), 22 - 2);
  auto ticks = start_ticks ? to_u64(*start_ticks) : std::nullopt;
  auto boot = boot_time(proc_root);
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return ProcessNoAnswer{};
  ProcessFound found;
  auto parent = field(text.substr(close + 1), 4 - 2);
  auto group = field(text.substr(close + 1), 5 - 2);
  auto parent_v = parent ? to_u64(*parent) : std::nullopt;
  auto group_v = group ? to_u64(*group) : std::nullopt;
  // An unreadable parent or group becomes 0 and the lookup still succeeds; process_table_in drops
  // such a row instead.
  found.parent = static_cast<std::uint32_t>(parent_v.value_or(0));
  found.group = static_cast<std::uint32_t>(group_v.value_or(0));
  // Whole seconds only: with boot at 1700000000 and 100 ticks per second, 250 ticks give
  // 1700000002. start_ticks keeps the part the division loses.
  found.start_time = *boot + *ticks / static_cast<std::uint64_t>(per_second);
  found.start_ticks = *ticks;
  if (found.start_time == 0) return ProcessNoAnswer{};

  // Memory is optional: when statm cannot be read or parsed, resident_bytes stays 0 and the
  // process still counts as found. Field 2 counts pages, so 77 pages of 4096 bytes are 315392
  // bytes.
  auto statm = read_small(dir / "statm", error);
  if (statm) {
    auto pages = field(*statm, 2);
    auto n = pages ? to_u64(*pages) : std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (n && page > 0) found.resident_bytes = *n * static_cast<std::uint64_t>(page);
  }
  return found;
}

ProcessLookup process_lookup(std::uint32_t pid) { return process_lookup_in("/proc", pid); }

std::optional<std::vector<ProcessRow>> process_table_in(const std::filesystem::path& proc_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return std::nullopt;
  std::vector<ProcessRow> rows;
  long page = ::sysconf(_SC_PAGESIZE);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto pid = to_u64(name);
    // Skips entries that are not processes, such as "self" or "stat", and numbers the cast to 32
    // bits below would cut to another pid.
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    int error = 0;
    auto stat = read_small(entry.path() / "stat", error);
    // The process may have ended since the folder was listed; it is left out and the rest of the
    // table still counts.
    if (!stat) continue;
    std::string_view text = *stat;
    auto close = text.rfind(')');
    if (close == std::string_view::npos) continue;
    auto parent = field(text.substr(close + 1), 4 - 2);
    auto group = field(text.substr(close + 1), 5 - 2);
    // Resident pages are also field 24 of stat, which saves opening statm for each process.
    auto rss_pages = field(text.substr(close + 1), 24 - 2);
    auto parent_v = parent ? to_u64(*parent) : std::nullopt;
    auto group_v = group ? to_u64(*group) : std::nullopt;
    auto rss_v = rss_pages ? to_u64(*rss_pages) : std::nullopt;
    if (!parent_v || !group_v) continue;
    ProcessRow row;
    row.pid = static_cast<std::uint32_t>(*pid);
    row.parent = static_cast<std::uint32_t>(*parent_v);
    row.group = static_cast<std::uint32_t>(*group_v);
    if (rss_v && page > 0) row.resident_bytes = *rss_v * static_cast<std::uint64_t>(page);
    auto state = field(text.substr(close + 1), 3 - 2);
    row.ended = state && (*state == "Z" || *state == "X");
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<ProcessRow>> process_table() { return process_table_in("/proc"); }

std::optional<std::string> process_exe_in(const std::filesystem::path& proc_root, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Cuts the suffix once, from the end only: "/opt/app (deleted)" becomes "/opt/app".
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> process_exe(std::uint32_t pid) { return process_exe_in("/proc", pid); }

std::optional<std::string> process_exe_unless_deleted_in(const std::filesystem::path& proc_root, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  if (text.empty() || text.ends_with(" (deleted)")) return std::nullopt;
  return text;
}

std::optional<std::string> process_exe_unless_deleted(std::uint32_t pid) {
  return process_exe_unless_deleted_in("/proc", pid);
}

}  // namespace platform::facts
