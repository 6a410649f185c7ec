/*
 * Holds the pieces that the engine's CLI runs share: error texts, the account folders, the
 * environment a child may see, and the writing of private files. A child's environment is built in
 * steps: own_environment() splits the process's entries, allowlisted_env() filters them and
 * rebuilds the proxy bypass list, child_env() adds the CLI's own settings, and
 * Command::env_entries() flattens the list with repeated names resolved. The functions keep no
 * state between calls, and failures come back as values.
 */
#include "src/core/byo_claude/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/byo_claude/names.h"
#include "src/core/utf8.h"

namespace app_lib::core::byo_claude {

namespace fs = std::filesystem;

namespace {

// Names are compared without regard to case, so "http_proxy" passes as well. NO_PROXY is left out
// on purpose of this list, as allowlisted_env() builds it anew. The size must follow the entries:
// too large a number would add empty names at the end.
constexpr std::array<std::string_view, 38> kAllowList = {
    "HOME",
    "USER",
    "LOGNAME",
    "USERNAME",
    "PATH",
    "SHELL",
    "TMPDIR",
    "TMP",
    "TEMP",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "SYSTEMROOT",
    "WINDIR",
    "SYSTEMDRIVE",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "COMSPEC",
    "PATHEXT",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "NODE_EXTRA_CA_CERTS",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "CLAUDE_CODE_GIT_BASH_PATH",
};

constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "::1"};

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// These texts are what the web interface receives as errors, so changing one changes the
// interface. A new enum value needs its own case, or it falls through to "failed".
std::string_view code(ByoClaudeError e) {
  switch (e) {
    case ByoClaudeError::invalid_account: return "invalid_account";
    case ByoClaudeError::invalid_request: return "invalid_request";
    case ByoClaudeError::not_installed: return "not_installed";
    case ByoClaudeError::unsupported_version: return "unsupported_version";
    case ByoClaudeError::spawn_failed: return "spawn_failed";
    case ByoClaudeError::timeout: return "timeout";
    case ByoClaudeError::failed: return "failed";
    case ByoClaudeError::local_server_unavailable: return "local_server_unavailable";
    case ByoClaudeError::mcp_key_invalid: return "mcp_key_invalid";
    case ByoClaudeError::mcp_sessions_full: return "mcp_sessions_full";
    case ByoClaudeError::image_unavailable: return "image_unavailable";
    case ByoClaudeError::install_download_failed: return "install_download_failed";
    case ByoClaudeError::git_bash_missing: return "git_bash_missing";
    case ByoClaudeError::login_code_rejected: return "login_code_rejected";
    case ByoClaudeError::login_not_running: return "login_not_running";
  }
  return "failed";
}

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Accepts the 8-4-4-4-12 form of a UUID, with hex digits in either case; the version and variant
// digits are not checked.
bool is_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

fs::path engine_root(const fs::path& data_folder) { return data_folder / "byo-engines"; }

Outcome<fs::path> config_dir(const fs::path& data_folder, std::string_view account) {
  // The check must come before the join: an absolute right-hand side replaces the whole left side
  // in path's operator/, and ".." would lead out of the engine's folder.
  if (!is_account_segment(account)) return std::unexpected(ByoClaudeError::invalid_account);
  fs::path path = engine_root(data_folder) / std::string(account) / "claude";
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls give the same path.
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ByoClaudeError::failed);
  return path;
}

EnvList own_environment() {
  EnvList out;
  for (const std::string& whole : platform::facts::environment_entries()) {
    std::string_view entry(whole);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvList allowlisted_env(const EnvList& vars) {
  EnvList out;
  std::vector<std::string> bypass_sources;
  for (const auto& [name, value] : vars) {
    // A name that is not valid UTF-8 is dropped; the value of an allowed name is passed on
    // unchecked.
    if (!utf8::valid(name)) continue;
    if (iequal(name, "NO_PROXY")) {
      if (utf8::valid(value)) bypass_sources.push_back(value);
      continue;
    }
    for (auto allowed : kAllowList) {
      if (iequal(name, allowed)) {
        out.emplace_back(name, value);
        break;
      }
    }
  }
  std::vector<std::string> entries;
  auto add = [&entries](std::string_view entry) {
    for (const auto& e : entries) {
      if (iequal(e, entry)) return;
    }
    entries.emplace_back(entry);
  };
  for (const auto& source : bypass_sources) {
    std::string_view rest = source;
    for (;;) {
      auto comma = rest.find(',');
      auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) add(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto entry : kLoopback) add(entry);
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  // Set in both spellings because programs differ in which one they read. The variables from the
  // input were skipped above, so these two are the only ones.
  out.emplace_back("NO_PROXY", joined);
  out.emplace_back("no_proxy", joined);
  return out;
}

EnvList child_env(const EnvList& vars, const fs::path& config_dir) {
  EnvList out = allowlisted_env(vars);
  // Appended after the filter, which does not let this name through, so a value from the user's
  // own shell cannot redirect the account's folder.
  out.emplace_back("CLAUDE_CONFIG_DIR", config_dir.string());
  out.emplace_back("CLAUDE_CODE_DISABLE_BUNDLED_SKILLS", "1");
  return out;
}

// The last value wins but the first position stays: A=1, B=2, A=3 gives "A=3", "B=2". The
// comparison is case-sensitive, so NO_PROXY and no_proxy both remain.
std::vector<std::string> Command::env_entries() const {
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : env) {
    if (!values.contains(name)) names.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(name + "=" + values[name]);
  return out;
}

Command base_command(fs::path program, EnvList env, std::optional<fs::path> cwd) {
  return Command{.program = std::move(program), .args = {}, .env = std::move(env), .cwd = std::move(cwd)};
}

std::expected<void, int> write_private_file(const fs::path& path, std::string_view bytes, Durability durability) {
  // O_EXCL refuses an existing file with EEXIST, so nothing is ever overwritten. It also justifies
  // the unlinks below: a file removed after a failure is one that this call created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno);
  // The mode of open() passes through the umask; the file is the user's alone either way.
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // write() may take only part of the bytes or be interrupted by a signal; the loop goes on from
    // `done`. Empty input skips the loop and leaves an empty file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before the cleanup, as close() and unlink() may overwrite it. A write of
      // zero bytes sets no errno, so EIO stands in.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (durability == Durability::synced && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  // A failed close can report a late write error, so the file is removed. EINTR counts as success:
  // on Linux the descriptor is already released then, and a second close could hit a descriptor
  // that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Matches the CLI's own wording, case-sensitively and anywhere in the text, so it depends on that
// message staying the same.
bool is_git_bash_missing(std::string_view text) {
  return text.find("Claude Code on Windows requires") != std::string_view::npos;
}

}  // namespace app_lib::core::byo_claude
