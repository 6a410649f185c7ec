// Whether a system library is present, found the way the dynamic loader
// searches but never opened by it: opening a library runs its initialisers in
// this process, and the name comes from a page.
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/facts/small_file.h"
#include "src/core/log.h"
#include "src/core/system/commands.h"
#include "src/core/utf8.h"

namespace app_lib::core::system::commands {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLoaderConfig = "/etc/ld.so.conf";
// Ends the recursion when configuration files include each other. The main file is depth 0 and
// depth 8 is still read, so a chain is followed through nine files.
constexpr int kMaxIncludeDepth = 8;

using loader_text::ElfKind;

// A file shorter than 20 bytes gives a short read, which elf_kind turns into "nothing".
std::optional<ElfKind> read_elf_kind(const fs::path& file, bool require_shared) {
  // A FIFO or device named like a library is no library, and is never waited on.
  auto opened = platform::facts::open_regular_file(file);
  if (!opened) return std::nullopt;
  std::array<char, 20> head{};
  ssize_t n = ::pread(opened->fd.get(), head.data(), head.size(), 0);
  if (n < 0) return std::nullopt;
  return loader_text::elf_kind(std::string_view(head.data(), static_cast<std::size_t>(n)), require_shared);
}

// Read once and kept for the life of the process. A shared object is not required here, since an
// executable may be linked at a fixed address and then has another ELF type.
const std::optional<ElfKind>& own_kind() {
  static const std::optional<ElfKind> kind = read_elf_kind("/proc/self/exe", /*require_shared=*/false);
  return kind;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The vector keeps the search order and the set only filters repeats. Empty and relative entries
// are dropped, so the result does not depend on the current folder.
void add_dir(std::vector<fs::path>& dirs, std::set<fs::path>& seen, const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return;
  if (seen.insert(dir).second) dirs.push_back(dir);
}

// The folders listed by the loader's configuration, with its includes.
void read_loader_config(const fs::path& file, int depth, std::vector<fs::path>& dirs, std::set<fs::path>& seen) {
  if (depth > kMaxIncludeDepth) return;
  // A file that cannot be opened yields no lines and so adds no folders.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = loader_text::parse_loader_line(line);
    for (const auto& pattern : parsed.include_patterns) {
      fs::path p = pattern;
      if (p.is_relative()) p = file.parent_path() / p;
      // Zeroed so that globfree is valid even when glob matched nothing or failed.
      glob_t g{};
      if (::glob(p.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) read_loader_config(g.gl_pathv[i], depth + 1, dirs, seen);
      }
      ::globfree(&g);
    }
    if (parsed.dir) add_dir(dirs, seen, *parsed.dir);
  }
}

// An empty result makes search_dirs leave out the two triplet folders.
std::string multiarch_triplet(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64-linux-gnu";
    case EM_AARCH64: return "aarch64-linux-gnu";
    case EM_386: return "i386-linux-gnu";
    default: return "";
  }
}

std::vector<fs::path> search_dirs(const ElfKind& kind) {
  std::vector<fs::path> dirs;
  std::set<fs::path> seen;
  if (const char* env = std::getenv("LD_LIBRARY_PATH"); env != nullptr) {
    std::string_view rest = env;
    for (;;) {
      // Both separators count: "/a:/b;/c" gives three folders. In "/a::/b" the middle piece is
      // empty and add_dir drops it. Without a separator, substr takes all that remains.
      auto sep = rest.find_first_of(":;");
      add_dir(dirs, seen, fs::path(std::string(rest.substr(0, sep))));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  read_loader_config(std::string(kLoaderConfig), 0, dirs, seen);
  const std::string triplet = multiarch_triplet(kind.machine);
  if (!triplet.empty()) {
    add_dir(dirs, seen, "/lib/" + triplet);
    add_dir(dirs, seen, "/usr/lib/" + triplet);
  }
  if (kind.elf_class == ELFCLASS64) {
    add_dir(dirs, seen, "/lib64");
    add_dir(dirs, seen, "/usr/lib64");
  }
  add_dir(dirs, seen, "/lib");
  add_dir(dirs, seen, "/usr/lib");
  return dirs;
}

// A slash matters because joining a folder with an absolute name discards the folder, so the
// lookup would leave the search list.
std::optional<std::string> not_plain_reason(std::string_view name) {
  if (name.empty()) return "empty library name";
  if (name.find('\0') != std::string_view::npos) return "library name holds a NUL character";
  if (name.find('/') != std::string_view::npos) return "only plain library names are looked up";
  if (name == "." || name == "..") return "not a library name";
  return std::nullopt;
}

// An empty result means the library was found; otherwise the text says why not.
std::optional<std::string> why_unavailable(std::string_view name) {
  if (auto reason = not_plain_reason(name)) return reason;
  const auto& own = own_kind();
  if (!own) return "cannot read this program's own ELF header";
  for (const auto& dir : search_dirs(*own)) {
    fs::path candidate = dir / std::string(name);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto kind = read_elf_kind(candidate, /*require_shared=*/true);
    // A mismatch does not end the search: a 32-bit file in an earlier folder is passed over, and a
    // matching one further on still counts.
    if (kind && *kind == *own) return std::nullopt;
  }
  return fmt::format("{}: cannot open shared object file: No such file or directory", name);
}

}  // namespace

namespace loader_text {

// Twenty bytes cover the 16 identity bytes, then the two-byte type and the two-byte machine.
std::optional<ElfKind> elf_kind(std::string_view head, bool require_shared) {
  if (head.size() < 20) return std::nullopt;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  if (byte(EI_MAG0) != ELFMAG0 || byte(EI_MAG1) != ELFMAG1 || byte(EI_MAG2) != ELFMAG2 || byte(EI_MAG3) != ELFMAG3) {
    return std::nullopt;
  }
  ElfKind kind{.elf_class = byte(EI_CLASS), .data = byte(EI_DATA)};
  // Decodes in the byte order the file declares, not the host's. The little-endian bytes 3E 00
  // give 0x003E, which is EM_X86_64.
  auto half = [&](std::size_t at) -> std::uint16_t {
    return kind.data == ELFDATA2MSB ? static_cast<std::uint16_t>(byte(at) << 8 | byte(at + 1))
                                    : static_cast<std::uint16_t>(byte(at + 1) << 8 | byte(at));
  };
  // e_type at 16, e_machine at 18 in both classes.
  if (require_shared && half(16) != ET_DYN) return std::nullopt;
  kind.machine = half(18);
  return kind;
}

// "/opt/lib # mine" gives the folder "/opt/lib", and "/usr/lib=libc6" gives "/usr/lib". A blank or
// comment-only line gives an empty result.
LoaderLine parse_loader_line(std::string_view line) {
  LoaderLine out;
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::string text = trim_ascii(line);
  if (text.empty()) return out;
  // The white space after the word is required, so "includes" is not taken for the directive. A
  // bare "include" falls through as a folder name, which add_dir then drops as relative.
  if (text.starts_with("include") && text.size() > 7 && (text[7] == ' ' || text[7] == '\t')) {
    std::istringstream patterns(text.substr(8));
    std::string pattern;
    while (patterns >> pattern) out.include_patterns.push_back(pattern);
    return out;
  }
  if (text.starts_with("hwcap")) return out;
  // An old form names the library type after "=".
  if (auto eq = text.find('='); eq != std::string::npos) text = trim_ascii(std::string_view(text).substr(0, eq));
  // "=type" alone names no folder; an empty one would mean the current folder.
  if (text.empty()) return out;
  out.dir = std::move(text);
  return out;
}

}  // namespace loader_text

bool library_available(std::string_view name) { return !why_unavailable(name).has_value(); }

CommandResult is_library_available_command(desktop::Invoke& inv) {
  auto library = desktop::arg<std::string>(inv, "library");
  if (!library) return std::unexpected(json(library.error()));
  auto reason = why_unavailable(*library);
  if (!reason) return true;
  // The page learns just false; the reason goes to the log. The name comes from the page and may
  // not be valid UTF-8, so it is converted first.
  log::info(kLogTarget, "Library {} is not available: {}", utf8::lossy(*library), *reason);
  return false;
}

}  // namespace app_lib::core::system::commands
