#pragma once
// One process of the process table, looked up by id: when it started and how
// much resident memory it holds. Read from /proc each time, so an answer is as
// fresh as the call.
//
//   auto info = platform::facts::process_lookup(pid);
//   if (auto* found = std::get_if<platform::facts::ProcessFound>(&info)) use(found->start_time);
//
// The start time identifies a process across pid reuse: two processes with
// the same pid and different start times are different programs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::facts {

struct ProcessFound {
  std::uint64_t start_time = 0;      // seconds since the Unix epoch, never 0
  std::uint64_t resident_bytes = 0;  // resident set size
  std::uint32_t parent = 0;          // parent pid
  std::uint32_t group = 0;           // process group id
  std::uint64_t start_ticks = 0;     // clock ticks from boot to the start: finer than start_time
};
struct ProcessNotFound {};
// The table has an entry but it could not be read (a race with its exit, a
// permission problem): the caller cannot tell whether the process lives.
struct ProcessNoAnswer {};

using ProcessLookup = std::variant<ProcessFound, ProcessNotFound, ProcessNoAnswer>;

ProcessLookup process_lookup(std::uint32_t pid);

// The same reading against another process table root (tests).
ProcessLookup process_lookup_in(const std::filesystem::path& proc_root, std::uint32_t pid);

// One row of the whole table.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  std::uint64_t resident_bytes = 0;
  // Exited but not yet reaped (state Z or X): it holds a pid and nothing else.
  bool ended = false;
};

// Every process that could be read, in no particular order; a process that
// ends while the table is read is left out. None when the table itself cannot
// be listed.
std::optional<std::vector<ProcessRow>> process_table();
std::optional<std::vector<ProcessRow>> process_table_in(const std::filesystem::path& proc_root);

// The process's executable path, without the " (deleted)" the kernel appends
// once the file was replaced; none when the process is gone or unreadable.
std::optional<std::string> process_exe(std::uint32_t pid);
std::optional<std::string> process_exe_in(const std::filesystem::path& proc_root, std::uint32_t pid);
// The same, but none once the file was replaced or removed: a deleted
// executable is no longer the program at that path.
std::optional<std::string> process_exe_unless_deleted(std::uint32_t pid);
std::optional<std::string> process_exe_unless_deleted_in(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace platform::facts
