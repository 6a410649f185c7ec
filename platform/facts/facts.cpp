#include "platform/facts/facts.h"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>
#include <fmt/format.h>

#include "platform/facts/private_file.h"
#include "platform/facts/runtime_dir.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"

namespace platform::facts {

namespace fs = std::filesystem;

namespace {

// setenv may move the environment while another thread reads it; the reads
// here and every change made while the process runs take this lock.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

// XDG requires absolute paths; a relative value is ignored.
fs::path xdg_or(const char* var, const fs::path& fallback_under_home) {
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  return home_dir() / fallback_under_home;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  std::lock_guard lock(env_mutex());
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(env_mutex());
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

fs::path home_dir() { return known_home_dir().value_or(fs::temp_directory_path()); }

std::optional<fs::path> known_home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  // An empty entry would make every path below the home relative.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view variable, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(variable) || line.size() <= variable.size() || line[variable.size()] != '=') continue;
    line.remove_prefix(variable.size() + 1);
    std::string value;
    if (!line.empty() && line.front() == '"') {
      // A shell double-quoted word: a backslash keeps the next of " \ $ `.
      bool closed = false;
      for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          value.push_back(line[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) continue;
    } else {
      const std::size_t stop = line.find_first_of(" \t\r#");
      value = std::string(line.substr(0, stop));
    }
    // Last setting wins, as when the shell reads the file; an unusable one
    // leaves the variable unset.
    found.reset();
    for (std::string_view prefix : {"${HOME}", "$HOME"}) {
      if (value.starts_with(prefix) && (value.size() == prefix.size() || value[prefix.size()] == '/')) {
        value = home.string() + value.substr(prefix.size());
        break;
      }
    }
    if (!value.empty() && value.front() == '/') found = fs::path(value);
  }
  return found;
}

std::optional<fs::path> user_dir(std::string_view variable) {
  constexpr std::size_t kLimit = 64 * 1024;  // the file is a few lines
  if (auto opened = open_regular_file(config_home() / "user-dirs.dirs")) {
    if (auto text = read_opened_head(*opened, kLimit)) {
      if (auto found = parse_user_dirs(*text, variable, home_dir())) return found;
    }
  }
  if (auto v = env(std::string(variable).c_str()); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  return std::nullopt;
}

fs::path data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
fs::path config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
fs::path state_home() { return xdg_or("XDG_STATE_HOME", ".local/state"); }

fs::path log_dir(std::string_view app_name) { return state_home() / std::string(app_name) / "logs"; }

std::optional<fs::path> known_log_dir(std::string_view app_name) {
  auto v = env("XDG_STATE_HOME");
  if (!(v && !v->empty() && (*v)[0] == '/') && !known_home_dir()) return std::nullopt;
  return log_dir(app_name);
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The folder is a folder (not a link), ours, and no other account may enter it.
std::expected<void, std::error_code> private_folder_of_ours(const fs::path& dir, bool exactly_0700) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  const bool closed = exactly_0700 ? (st.st_mode & 0777) == 0700 : (st.st_mode & 0077) == 0;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || !closed) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

std::expected<void, std::error_code> xdg_candidate(const fs::path& dir) {
  return private_folder_of_ours(dir, /*exactly_0700=*/false);
}

std::expected<void, std::error_code> temp_candidate(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // Someone else may have created it first: only a folder we own, private to
  // us, is acceptable.
  return private_folder_of_ours(dir, /*exactly_0700=*/true);
}

// Under the user's own cache folder, which no other account can create.
std::expected<void, std::error_code> cache_candidate(const fs::path& dir) {
  if (auto made = ensure_private_folder(dir); !made) {
    return std::unexpected(std::error_code(made.error().err, std::generic_category()));
  }
  return private_folder_of_ours(dir, /*exactly_0700=*/true);
}

struct RuntimeNotice {
  std::mutex mu;
  std::optional<std::string> text;
  bool taken = false;
};

// Library workers still looking up the runtime folder while the process
// ends would meet it destroyed by the exit handlers.
RuntimeNotice& runtime_notice() {
  static RuntimeNotice& notice = *platform::lifetime::keep_until_exit<RuntimeNotice>();
  return notice;
}

}  // namespace

std::expected<fs::path, std::error_code> runtime_dir() { return runtime_dir_for(0); }

namespace {

struct Candidate {
  std::optional<fs::path> dir;  // none: not configured
  std::expected<void, std::error_code> (*usable)(const fs::path&);
};

// In the order of choice. The system's own /tmp comes last, for a TMPDIR or a
// cache folder too deep for a socket's name: every start still makes the same
// choice.
std::vector<Candidate> runtime_candidates() {
  std::optional<fs::path> xdg;
  if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && (*v)[0] == '/') xdg = fs::path(*v);
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const std::string temp_name = fmt::format("quorrel-runtime-{}", ::getuid());
  std::vector<Candidate> candidates = {
      {xdg, xdg_candidate},
      {ec ? std::nullopt : std::optional<fs::path>(tmp / temp_name), temp_candidate},
      {cache_home() / "quorrel-runtime", cache_candidate},
  };
  if (ec || tmp != "/tmp") candidates.push_back({fs::path("/tmp") / temp_name, temp_candidate});
  return candidates;
}

// The socket's full path must fit a Unix socket address, its final NUL included.
bool socket_fits(const fs::path& dir, std::size_t name) {
  return dir.native().size() + 1 + name < sizeof(sockaddr_un::sun_path);
}

}  // namespace

std::string socket_path_too_long_text(std::string_view name) {
  std::string text = fmt::format("no runtime folder fits the socket {} (a socket's path is at most {} bytes):", name,
                                 sizeof(sockaddr_un::sun_path) - 1);
  for (const auto& c : runtime_candidates()) {
    if (!c.dir || socket_fits(*c.dir, name.size())) continue;
    const fs::path path = *c.dir / std::string(name);
    text += fmt::format(" {} is {} bytes;", path.string(), path.native().size());
  }
  text.pop_back();
  return text;
}

std::expected<fs::path, std::error_code> runtime_dir_for(std::size_t longest_name) {
  const std::vector<Candidate> candidates = runtime_candidates();
  std::vector<std::string> passed_over;
  std::error_code failure = std::make_error_code(std::errc::no_such_file_or_directory);
  bool too_long = false;
  for (const auto& c : candidates) {
    if (!c.dir) {
      passed_over.push_back("XDG_RUNTIME_DIR is not set");
      continue;
    }
    if (!socket_fits(*c.dir, longest_name)) {
      too_long = true;
      passed_over.push_back(fmt::format("{}: socket path too long", c.dir->string()));
      continue;
    }
    auto usable = c.usable(*c.dir);
    if (!usable) {
      failure = usable.error();
      passed_over.push_back(fmt::format("{}: {}", c.dir->string(), usable.error().message()));
      continue;
    }
    if (!passed_over.empty()) {
      std::string why;
      for (const auto& p : passed_over) why += (why.empty() ? "" : "; ") + p;
      auto& notice = runtime_notice();
      std::lock_guard lock(notice.mu);
      if (!notice.taken && !notice.text)
        notice.text = fmt::format("runtime folder {} in use ({})", c.dir->string(), why);
    }
    return *c.dir;
  }
  if (too_long) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  return std::unexpected(failure);
}

std::optional<std::string> take_runtime_dir_notice() {
  auto& notice = runtime_notice();
  std::lock_guard lock(notice.mu);
  if (notice.taken) return std::nullopt;
  if (!notice.text) return std::nullopt;
  notice.taken = true;
  return std::move(notice.text);
}

std::string_view os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string arch_name() {
  utsname u{};
  if (::uname(&u) == 0) return u.machine;
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  if (const long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) return static_cast<std::size_t>(n);
  return std::nullopt;
}

std::string env_or(const char* name, std::string_view fallback) {
  if (auto v = env(name); v && !v->empty()) return *v;
  return std::string(fallback);
}

}  // namespace platform::facts
