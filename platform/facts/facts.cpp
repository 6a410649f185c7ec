#include "platform/facts/facts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

namespace platform::facts {

namespace fs = std::filesystem;

namespace {

// XDG requires absolute paths; a relative value is ignored.
fs::path xdg_or(const char* var, const fs::path& fallback_under_home) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return fs::path(v);
  return home_dir() / fallback_under_home;
}

}  // namespace

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::temp_directory_path();
}

fs::path data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
fs::path config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
fs::path state_home() { return xdg_or("XDG_STATE_HOME", ".local/state"); }

fs::path log_dir(std::string_view app_name) { return state_home() / std::string(app_name) / "logs"; }

std::expected<fs::path, std::error_code> runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && v[0] == '/') return fs::path(v);
  fs::path dir = fs::temp_directory_path() / fmt::format("quorrel-runtime-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Someone else may have created it first: only a folder we own, private to
  // us, is acceptable.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return dir;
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

std::string env_or(const char* name, std::string_view fallback) {
  if (const char* v = std::getenv(name); v && *v) return v;
  return std::string(fallback);
}

}  // namespace platform::facts
