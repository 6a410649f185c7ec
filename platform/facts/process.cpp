#include "platform/facts/process.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::facts {

namespace {

std::optional<std::string> read_small(const std::filesystem::path& p, int& error) {
  std::ifstream in(p);
  if (!in) {
    error = errno;
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The n-th (1-based) blank-separated field of `text`.
std::optional<std::string_view> field(std::string_view text, int n) {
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
    if (error == ENOENT || error == ESRCH) return ProcessNotFound{};
    return ProcessNoAnswer{};
  }
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ')' start with the state (field 3).
  std::string_view text = *stat;
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return ProcessNoAnswer{};
  auto start_ticks = field(text.substr(close + 1), 22 - 2);
  auto ticks = start_ticks ? to_u64(*start_ticks) : std::nullopt;
  auto boot = boot_time(proc_root);
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return ProcessNoAnswer{};
  ProcessFound found;
  found.start_time = *boot + *ticks / static_cast<std::uint64_t>(per_second);
  if (found.start_time == 0) return ProcessNoAnswer{};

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

}  // namespace platform::facts
