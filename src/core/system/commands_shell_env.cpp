// The Claude Code block in the user's shell start-up file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/desktop/process.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/system/commands.h"
#include "src/core/utf8.h"

namespace app_lib::core::system::commands {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOldBlockStart = "# Vesk Local API Server";
constexpr std::string_view kOldExportStart = "export ANTHROPIC_";

using filesystem::helpers::os_error_text;

bool shell_name_ok(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool belongs_to_block(std::string_view line) {
  return line.starts_with(kOldBlockStart) || line.starts_with(kOldExportStart);
}

// A start-up file far past any the user writes by hand is not one to rewrite.
constexpr std::size_t kMaxStartUpFileBytes = 4 * 1024 * 1024;

// Whole file as bytes; a missing file is empty. A file that exists but cannot
// be read is an error: replacing it would lose what the user wrote there. A
// FIFO, a device or a folder at the name is such an error at once, never a
// wait for a writer or a read without end.
std::expected<std::string, std::string> read_start_up_file(const fs::path& file) {
  auto text = platform::facts::read_small_file(file, kMaxStartUpFileBytes);
  if (text) return std::move(*text);
  if (text.error() == std::errc::no_such_file_or_directory) return std::string();
  return std::unexpected(fmt::format("cannot read {}: {}", file.native(), text.error().message()));
}

std::expected<void, int> write_all_or_errno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

enum class DirectOutcome { written, not_permitted };

// Temp file beside the target, renamed over it. Not permitted: the caller
// falls back to the privileged copy.
std::expected<DirectOutcome, std::string> write_directly(const fs::path& target, std::string_view content,
                                                         ExistingMode existing) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // The block holds a token: once it is in the file, no other account reads it.
    if (existing == ExistingMode::owner_only) mode &= ~static_cast<mode_t>(077);
    // Without waiting: a FIFO at the name would hold the open until a reader came.
    int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) {
      if (permission_error(errno) || errno == EISDIR) return DirectOutcome::not_permitted;
      return std::unexpected(os_error_text(errno));
    }
    struct stat opened {};
    const bool regular = ::fstat(probe, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(probe);
    if (!regular) return std::unexpected(os_error_text(ENOTSUP));
  }
  std::string tmp = (target.parent_path() / ("." + target.filename().native() + ".quorrel-XXXXXX")).native();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (permission_error(errno)) return DirectOutcome::not_permitted;
    return std::unexpected(os_error_text(errno));
  }
  auto fail = [&](int err) -> std::expected<DirectOutcome, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (auto w = write_all_or_errno(fd, content); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return DirectOutcome::written;
}

// A private folder holding one 0600 staging file; both go when it does.
class StagingFile {
 public:
  static std::expected<StagingFile, std::string> create(std::string_view content) {
    auto runtime = platform::facts::runtime_dir();
    if (!runtime) return std::unexpected(runtime.error().message());
    std::string dir = (*runtime / "quorrel-shell-env-XXXXXX").native();
    if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(os_error_text(errno));
    StagingFile staging(dir);
    int fd = ::open(staging.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto written = write_all_or_errno(fd, content);
    int closed = ::close(fd);
    if (!written) return std::unexpected(os_error_text(written.error()));
    if (closed != 0) return std::unexpected(os_error_text(errno));
    return staging;
  }
  StagingFile(StagingFile&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile() {
    if (dir_.empty()) return;
    ::unlink(file().c_str());
    ::rmdir(dir_.c_str());
  }
  fs::path file() const { return fs::path(dir_) / "env.sh"; }

 private:
  explicit StagingFile(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

std::expected<void, std::string> write_privileged(const fs::path& target, std::string_view content) {
  auto staging = StagingFile::create(content);
  if (!staging) return std::unexpected(staging.error());
  // An argument vector: no shell ever reads the paths.
  auto status = desktop::detail::run_and_wait({"pkexec", "/bin/cp", "--", staging->file().native(), target.native()});
  if (!status) return std::unexpected(status.error());
  if (*status != 0) {
    return std::unexpected(
        fmt::format("Administrator copy to {} was not made (pkexec exit status {})", target.native(), *status));
  }
  return {};
}

struct Home {
  fs::path path;
};

std::expected<Home, std::string> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string("environment variable not found"));
  if (!utf8::valid(home)) {
    return std::unexpected(fmt::format("environment variable was not valid unicode: {:?}", utf8::lossy(home)));
  }
  return Home{fs::path(home)};
}

// The first pair the block would hold whose value has a byte a shell line
// cannot carry: a line feed ends the quoted value's line, and what comes after
// it would be read as commands, or as part of an open quote once the block is
// cleared.
std::optional<std::string> control_character_name(const std::vector<EnvVar>& vars) {
  for (const auto& var : vars) {
    if (!export_line({var.first, std::string()})) continue;  // skipped for its name, never written
    for (unsigned char c : var.second) {
      if (c < 0x20 || c == 0x7f) return var.first;
    }
  }
  return std::nullopt;
}

}  // namespace

ShellEnvFile detect_shell_env_file(const fs::path& home) {
  const char* shell = std::getenv("SHELL");
  std::string_view name = shell == nullptr ? std::string_view() : std::string_view(shell);
  if (name.ends_with("/bash")) return ShellEnvFile{"bash", home / ".bash_profile"};
  return ShellEnvFile{"zsh", home / ".zshenv"};
}

std::vector<EnvVar> claude_code_env_vars(const ClaudeCodeConfig& config) {
  std::vector<EnvVar> vars;
  vars.emplace_back("ANTHROPIC_BASE_URL", config.api_url);
  vars.emplace_back("ANTHROPIC_AUTH_TOKEN", config.api_key.value_or("vesk"));
  if (config.big_model) vars.emplace_back("ANTHROPIC_DEFAULT_OPUS_MODEL", *config.big_model);
  if (config.medium_model) vars.emplace_back("ANTHROPIC_DEFAULT_SONNET_MODEL", *config.medium_model);
  if (config.small_model) vars.emplace_back("ANTHROPIC_DEFAULT_HAIKU_MODEL", *config.small_model);
  if (config.custom_env_vars.is_array()) {
    for (const auto& item : config.custom_env_vars) {
      if (!item.is_object()) continue;
      auto key = item.find("key");
      auto value = item.find("value");
      if (key == item.end() || value == item.end() || !key->is_string() || !value->is_string()) continue;
      vars.emplace_back(key->get<std::string>(), value->get<std::string>());
    }
  }
  return vars;
}

std::optional<std::string> export_line(const EnvVar& var) {
  if (!shell_name_ok(var.first)) return std::nullopt;
  std::string line = "export " + var.first + "='";
  for (char c : var.second) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

std::string build_cleaned_env_content(std::string_view current) {
  std::string out;
  bool first = true;
  std::string_view rest = current;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!belongs_to_block(line)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string build_env_block_content(std::string_view current, const std::vector<EnvVar>& vars) {
  std::string out = build_cleaned_env_content(current);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += kEnvBlockMarker;
  out += '\n';
  for (const auto& var : vars) {
    if (auto line = export_line(var)) out += *line;
  }
  out += '\n';
  out += kEnvBlockMarker;
  out += '\n';
  return out;
}

std::string build_cleared_env_content(std::string_view current) {
  std::string kept = build_cleaned_env_content(current);
  std::string_view view = kept;
  // Unicode white space, as the trimming of text does elsewhere.
  std::string_view trimmed = utf8::trim(view);
  if (trimmed.empty()) return "\n";
  std::size_t lead = static_cast<std::size_t>(trimmed.data() - view.data());
  std::string out(view.substr(0, lead + trimmed.size()));
  out += '\n';
  return out;
}

std::expected<ShellWriteMode, std::string> replace_shell_file(const fs::path& file, std::string_view content,
                                                              ExistingMode existing) {
  // A start-up file that is a link (kept with the user's dotfiles) stays a
  // link: the file it names is replaced, or created when the link dangles.
  // The hop limit is the kernel's own, so a loop ends as the open would.
  std::error_code ec;
  fs::path target = file;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  auto direct = write_directly(target, content, existing);
  if (!direct) return std::unexpected(direct.error());
  if (*direct == DirectOutcome::written) return ShellWriteMode::direct;
  auto privileged = write_privileged(target, content);
  if (!privileged) return std::unexpected(privileged.error());
  return ShellWriteMode::privileged;
}

std::expected<ShellWriteMode, std::string> write_env_to_shell(const fs::path& file, const std::vector<EnvVar>& vars) {
  auto current = read_start_up_file(file);
  if (!current) return std::unexpected(current.error());
  return replace_shell_file(file, build_env_block_content(*current, vars), ExistingMode::owner_only);
}

CommandResult launch_claude_code_with_config_command(desktop::Invoke& inv) {
  ClaudeCodeConfig config;
  auto api_url = desktop::arg<std::string>(inv, "apiUrl");
  if (!api_url) return std::unexpected(json(api_url.error()));
  config.api_url = std::move(*api_url);
  struct Optional {
    const char* key;
    std::optional<std::string>* into;
  };
  for (const Optional& o :
       {Optional{"apiKey", &config.api_key}, Optional{"bigModel", &config.big_model},
        Optional{"mediumModel", &config.medium_model}, Optional{"smallModel", &config.small_model}}) {
    auto value = desktop::arg<std::optional<std::string>>(inv, o.key);
    if (!value) return std::unexpected(json(value.error()));
    *o.into = std::move(*value);
  }
  auto custom = desktop::arg<std::vector<json>>(inv, "customEnvVars");
  if (!custom) return std::unexpected(json(custom.error()));
  config.custom_env_vars = json(std::move(*custom));

  auto vars = claude_code_env_vars(config);
  if (auto name = control_character_name(vars)) {
    return std::unexpected(json(fmt::format("{} holds a control character; nothing was written", *name)));
  }
  log::info(kLogTarget, "Launching Claude Code with API URL: {}", config.api_url);
  auto home = home_from_env();
  if (!home) return std::unexpected(json(home.error()));
  auto file = detect_shell_env_file(home->path);
  log::info(kLogTarget, "Detected shell: {}, writing env to: {}", file.shell, utf8::path_text(file.path));
  auto written = write_env_to_shell(file.path, vars);
  if (!written) return std::unexpected(json(written.error()));
  if (*written == ShellWriteMode::privileged) {
    log::info(kLogTarget, "Env vars written to {} with admin privileges", utf8::path_text(file.path));
  }
  return nullptr;
}

CommandResult clear_claude_code_env_command(desktop::Invoke&) {
  auto home = home_from_env();
  if (!home) return std::unexpected(json(home.error()));
  auto file = detect_shell_env_file(home->path);
  log::info(kLogTarget, "Clearing CC env from shell: {}, file: {}", file.shell, utf8::path_text(file.path));
  auto current = read_start_up_file(file.path);
  if (!current) return std::unexpected(json(current.error()));
  auto written = replace_shell_file(file.path, build_cleared_env_content(*current), ExistingMode::keep);
  if (!written) return std::unexpected(json(written.error()));
  if (*written == ShellWriteMode::privileged) {
    log::info(kLogTarget, "CC env cleared from {} with admin privileges", utf8::path_text(file.path));
  }
  return nullptr;
}

}  // namespace app_lib::core::system::commands
