#include "platform/facts/process_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "platform/facts/process.h"

namespace platform::facts {

namespace fs = std::filesystem;

std::optional<std::string> process_list_in(const fs::path& proc_root, uid_t owner) {
  auto table = process_table_in(proc_root);
  if (!table) return std::nullopt;
  std::string out;
  for (const auto& row : *table) {
    // A process list program shows an unreaped child as defunct, never under
    // its program's name: it runs nothing any more.
    if (row.ended) continue;
    fs::path dir = proc_root / std::to_string(row.pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner) continue;
    std::optional<std::string> path = process_exe_in(proc_root, row.pid);
    if (!path || path->empty()) {
      std::ifstream in(dir / "comm");
      std::string name;
      if (!std::getline(in, name) || name.empty()) continue;
      path = std::move(name);
    }
    // A line break inside a path would split the line; such a process cannot be ours to list.
    if (path->find('\n') != std::string::npos) continue;
    out += fmt::format("{} {} {}\n", row.pid, row.parent, *path);
  }
  return out;
}

std::optional<std::string> own_process_list() { return process_list_in("/proc", ::geteuid()); }

}  // namespace platform::facts
