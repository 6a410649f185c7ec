/*
 * Answers the web page's calls about the application and the machine it runs on. A command takes
 * its arguments or application state from the call, hands plain values such as a path or a port to
 * a helper, and turns the outcome into JSON, with failures as the error side. The restart paths
 * meet in one function, which looks at a mutex-guarded hook before it uses the framework. Both log
 * readers open the file through the same non-waiting helper, and their commands flush the log
 * queue first. The deferred variants run those same commands on the blocking pool.
 */
#include "src/core/system/commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/desktop/process.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/acquisition/setup_handoff.h"
#include "src/core/app/commands.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/runtime.h"
#include "src/core/server/http_server.h"
#include "src/core/system/commands_internal.h"
#include "src/core/system/test_hooks.h"
#include "src/core/utf8.h"

namespace app_lib::core::system::commands {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shared by the setter and the restart itself, which may run on different threads, so both take
// the mutex.
struct RestartSeam {
  std::mutex mu;
  test_hooks::RestartFn restart;  // empty: the framework's restart; under mu
};

RestartSeam& restart_seam() {
  static auto& seam = *platform::lifetime::keep_until_exit<RestartSeam>();
  return seam;
}

using filesystem::helpers::os_error_text;

}  // namespace

namespace test_hooks {

// An empty function hands the restart back to the framework.
void set_restart(RestartFn restart) {
  std::lock_guard lock(restart_seam().mu);
  restart_seam().restart = std::move(restart);
}

}  // namespace test_hooks

namespace detail {

// The framework's restart unless a test took it over; returns only then.
void restart_app(const desktop::AppHandle& app) {
  // The hook is copied under the lock and called after it is released. A hook that calls
  // set_restart would otherwise lock a mutex its own thread holds, and a replacement could destroy
  // the function while it runs.
  test_hooks::RestartFn hook;
  {
    std::lock_guard lock(restart_seam().mu);
    hook = restart_seam().restart;
  }
  if (hook) {
    hook(app);
    return;
  }
  // The new image starts with an empty queue: what this one holds is written
  // first, within the writer's read bound.
  log::flush();
  app.restart();
}

}  // namespace detail

// --- The application ----------------------------------------------------------------

CommandResult get_app_version_command(desktop::Invoke&) { return std::string(kAppVersion); }

// Having no id is a normal answer, JSON null, and not an error.
CommandResult get_setup_id_command(desktop::Invoke&) {
  auto id = acquisition::setup_handoff::launch_setup_id();
  if (!id) return nullptr;
  return *id;
}

CommandResult relaunch_command(desktop::Invoke& inv) {
  detail::restart_app(inv.app());
  return nullptr;
}

void restart_after_answer(const desktop::AppHandle& app) {
  // The handle is captured by copy because the caller's reference may be gone when the task runs.
  app.spawn([app] { detail::restart_app(app); });
}

// --- Opening folders ----------------------------------------------------------------

std::expected<void, std::string> open_and_wait(const fs::path& target) {
  // A relative "-docs" goes out as "./-docs", which names the same folder.
  std::string text = target.native();
  // The opener would read a leading dash as one of its options.
  if (text.starts_with('-')) text = "./" + text;
  auto status = desktop::detail::run_and_wait({"xdg-open", text});
  if (!status) return std::unexpected(status.error());
  return {};
}

// "/home/u/docs/run.sh" gives "/home/u/docs". A missing path also gives its parent, without a
// check that the parent exists.
fs::path explorer_target(const fs::path& path) {
  // Absolute, so the opener never reads the text as a URL.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  if (fs::is_directory(absolute, ec)) return absolute;
  fs::path parent = absolute.parent_path();
  // The parent is empty when the path could not be made absolute and has no folder part, as with
  // an empty path; the current folder stands in.
  return parent.empty() ? fs::path(".") : parent;
}

CommandResult open_app_directory_command(desktop::Invoke& inv) {
  if (auto opened = open_and_wait(inv.app().app_data_dir()); !opened) {
    // The detail goes to the log, while the page gets a fixed sentence.
    log::warn(kLogTarget, "Failed to open app directory: {}", opened.error());
    return std::unexpected(json("Failed to open app directory"));
  }
  return nullptr;
}

CommandResult open_file_explorer_command(desktop::Invoke& inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return std::unexpected(json(path.error()));
  if (auto opened = open_and_wait(explorer_target(*path)); !opened) {
    log::warn(kLogTarget, "Failed to open file explorer: {}", opened.error());
    return std::unexpected(json("Failed to open file explorer"));
  }
  return nullptr;
}

// --- Logs ---------------------------------------------------------------------------

fs::path current_log_path(const fs::path& data_folder, std::string_view version) {
  return logging::app_log_path(data_folder / "logs", version);
}

namespace {

constexpr std::string_view kNotARegularLog = "Log file is not a regular file";

// The log file opened without waiting on it: a FIFO or a device put at its
// name is answered at once instead of holding the command.
std::expected<platform::facts::OpenedRegularFile, std::string> open_log(const fs::path& log_file) {
  auto opened = platform::facts::open_regular_file(log_file);
  if (opened) return std::move(*opened);
  // This error code marks something other than a regular file and gets its own text; the rest keep
  // the system's wording.
  if (opened.error() == std::errc::not_supported) return std::unexpected(std::string(kNotARegularLog));
  return std::unexpected(os_error_text(opened.error().value()));
}

}  // namespace

std::expected<std::string, std::string> read_logs(const fs::path& log_file) {
  std::error_code ec;
  // A failed check also reads as "not found". A file that vanishes after it is reported by
  // open_log with the system's text.
  if (!fs::exists(log_file, ec)) return std::unexpected(std::string("Log file not found"));
  auto opened = open_log(log_file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->fd.get();
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // One invalid sequence refuses the whole log, unlike the redacted tail, which converts lossily.
  if (!utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::string, std::string> read_redacted_log_tail(const fs::path& log_file) {
  auto opened = open_log(log_file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->fd.get();
  const std::uint64_t size = opened->size;
  if (size == 0) return std::unexpected(std::string("Log file is empty"));
  // For 300000 bytes, n is 262144 and reading starts at offset 37856. For 1000 bytes, n is 1000
  // and the offset is 0.
  const std::uint64_t n = std::min(size, kRedactedTailBytes);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  auto offset = static_cast<off_t>(size - n);
  while (got < bytes.size()) {
    // pread may return less than asked, so both the target and the file offset move on by what has
    // arrived.
    ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os_error_text(errno));
    if (r == 0) break;  // the file shrank meanwhile: what was there
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  // The window can begin inside a multi-byte character, hence the lossy conversion before
  // redaction. The last argument tells whether the start of the file was cut off.
  return logging::redact::redacted_utf8_tail(utf8::lossy(bytes), static_cast<std::size_t>(n), size > n)
      .value_or(std::string());
}

namespace {

fs::path log_file_of(const desktop::AppHandle& app) {
  return current_log_path(app::commands::get_vesk_data_folder_path(), app.config().version);
}

CommandResult as_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(json(std::move(r.error())));
  return json(std::move(*r));
}

}  // namespace

// The records still queued for the file are part of what the page reads.
CommandResult read_logs_command(desktop::Invoke& inv) {
  log::flush();
  return as_result(read_logs(log_file_of(inv.app())));
}

CommandResult read_redacted_log_tail_command(desktop::Invoke& inv) {
  log::flush();
  return as_result(read_redacted_log_tail(log_file_of(inv.app())));
}

void read_logs_deferred(desktop::Invoke inv) {
  // The call is moved into the job, which must own it because this function returns before the
  // answer is given.
  async_runtime().spawn_blocking([call = std::move(inv)]() mutable { call.resolver.respond(read_logs_command(call)); });
}

void read_redacted_log_tail_deferred(desktop::Invoke inv) {
  async_runtime().spawn_blocking(
      [call = std::move(inv)]() mutable { call.resolver.respond(read_redacted_log_tail_command(call)); });
}

// --- Local access -------------------------------------------------------------------

bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted waits do not extend the limit: with 1000 ms, a signal after 300 ms
  // leaves about 700 for the next poll.
  const auto deadline = Clock::now() + limit;
  // Non-blocking, so connect returns at once and the wait is bounded by poll rather than by the
  // kernel's own timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes poll, so writability proves nothing; the socket's pending
      // error tells success from failure.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  ::close(fd);
  return connected;
}

CommandResult probe_local_access_command(desktop::Invoke& inv) {
  auto state = desktop::state<server::http_server::LocalServerPort>(inv);
  if (!state) return std::unexpected(json(state.error()));
  // Without a recorded port the answer is a plain false, and no connection is tried.
  if (!(*state)->port) return false;
  return probe_loopback_port(*(*state)->port);
}

}  // namespace app_lib::core::system::commands
