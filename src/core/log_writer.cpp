#include "src/core/log_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log_writer_test_hooks.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/logging/sentry_bridge.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::log_writer {

namespace fs = std::filesystem;
namespace plugins = platform::desktop::plugins;

namespace {

bool prefix_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

plugins::LogLevel to_plugin_level(log::Level level) {
  switch (level) {
    case log::Level::error: return plugins::LogLevel::error;
    case log::Level::warn: return plugins::LogLevel::warn;
    case log::Level::info: return plugins::LogLevel::info;
    case log::Level::debug: return plugins::LogLevel::debug;
    case log::Level::trace: return plugins::LogLevel::trace;
  }
  return plugins::LogLevel::trace;
}

log::Level from_plugin_level(plugins::LogLevel level) {
  switch (level) {
    case plugins::LogLevel::error: return log::Level::error;
    case plugins::LogLevel::warn: return log::Level::warn;
    case plugins::LogLevel::info: return log::Level::info;
    case plugins::LogLevel::debug: return log::Level::debug;
    case plugins::LogLevel::trace: return log::Level::trace;
  }
  return log::Level::trace;
}

// Set by tests before start-up; read once by install.
std::optional<log::Level> g_max_level_for_tests;

// Records that came from the web interface are not sent back to it.
constexpr std::string_view kWebviewTarget = "webview";

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// U+0080..U+009F: a terminal takes U+009B as CSI and U+009D as OSC.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// A record is one line on the terminal and in the file: a child's or a peer's
// text must not colour, overwrite or forge lines, so its control characters
// are written as visible escapes.
void append_visible(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (is_c1_at(text, i)) {
      out += fmt::format("\\xc2\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (!is_control(c)) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
}

// Set while this thread calls the outputs of a writer: a record it logs then
// is queued behind the one in hand, and it never waits for itself.
thread_local const void* t_writing_log = nullptr;

struct WritingMark {
  explicit WritingMark(const void* writer) : previous(std::exchange(t_writing_log, writer)) {}
  ~WritingMark() { t_writing_log = previous; }
  const void* previous;
};

}  // namespace

std::vector<TargetLevel> library_target_levels() {
  return {
      {"nghttp2", log::Level::info},           // HTTP/2
      {"gnutls", log::Level::info},            // TLS
      {"beast::http", log::Level::info},       // HTTP
      {"beast::core", log::Level::info},       // HTTP utility layer
      {"curl", log::Level::info},              // HTTP client
      {"grpc", log::Level::info},              // service middleware
      {"gtk", log::Level::info},               // windowing
      {"webkit", log::Level::info},            // webview
      {"beast::websocket", log::Level::info},  // WebSocket
      {"asio::websocket", log::Level::info},   // its async wrapper
  };
}

std::string format_line(std::chrono::system_clock::time_point at, std::string_view target, log::Level level,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.reserve(line.size() + target.size() + message.size() + 12);
  append_visible(line, target);
  line += "][";
  line += log::level_name(level);
  line += "] ";
  append_visible(line, message);
  return line;
}

// --- RotatingFile -------------------------------------------------------------------

RotatingFile::RotatingFile(fs::path folder, std::string stem, std::uint64_t max_bytes, std::size_t keep)
    : folder_(std::move(folder)), stem_(std::move(stem)), max_bytes_(max_bytes), keep_(keep) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::rotated_path(std::size_t n) const { return folder_ / fmt::format("{}.log.{}", stem_, n); }

namespace {
int open_log_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}
}  // namespace

std::expected<void, std::string> RotatingFile::open() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(fmt::format("cannot create log folder {}: {}", folder_.string(), ec.message()));
  fd_ = open_log_for_append(path());
  if (fd_ < 0)
    return std::unexpected(fmt::format("cannot open log file {}: {}", path().string(), std::strerror(errno)));
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (keep_ == 0) {
    fs::remove(path(), ec);
  } else {
    fs::remove(rotated_path(keep_), ec);
    for (std::size_t n = keep_; n > 1; --n) fs::rename(rotated_path(n - 1), rotated_path(n), ec);
    fs::rename(path(), rotated_path(1), ec);
  }
  fd_ = open_log_for_append(path());
  size_ = 0;
}

void RotatingFile::write_line(std::string_view line) {
  if (fd_ < 0) return;
  std::uint64_t n = line.size() + 1;
  if (size_ > 0 && size_ + n > max_bytes_) rotate();
  if (fd_ < 0) return;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  size_ += n;
}

// --- LogWriter ----------------------------------------------------------------------

LogWriter::LogWriter(log::Level default_level, std::vector<TargetLevel> target_levels, Outputs outputs, Clock now)
    : default_level_(default_level),
      target_levels_(std::move(target_levels)),
      now_(std::move(now)),
      outputs_(std::move(outputs)) {}

bool LogWriter::enabled(log::Level level, std::string_view target) const {
  const TargetLevel* best = nullptr;
  for (const auto& t : target_levels_) {
    if (prefix_matches(target, t.prefix) && (!best || t.prefix.size() > best->prefix.size())) best = &t;
  }
  return static_cast<int>(level) <= static_cast<int>(best ? best->level : default_level_);
}

log::Level LogWriter::max_level() const {
  log::Level max = default_level_;
  for (const auto& t : target_levels_) max = std::max(max, t.level);
  return max;
}

LogWriter::Line LogWriter::make_line(log::Level level, std::string_view target, std::string message) const {
  std::string text = format_line(now_(), target, level, message);
  return Line{level, std::string(target), std::move(message), std::move(text)};
}

void LogWriter::write_outputs(const Line& line) {
  WritingMark mark(this);
  if (outputs_.stdout_line) outputs_.stdout_line(line.text);
  if (outputs_.webview && line.target != kWebviewTarget) {
    plugins::LogRecord r;
    r.level = to_plugin_level(line.level);
    r.target = line.target;
    r.message = line.message;
    outputs_.webview(r);
  }
  // Each line reaches the file at once: a crash must not lose the lines that
  // explain it.
  if (outputs_.file) outputs_.file->write_line(line.text);
}

void LogWriter::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  // A URL's user-info and query are where keys travel; the log files are uploaded
  // with diagnostics, so neither is kept.
  Line line = make_line(record.level, record.target,
                        logging::redact::redact_url_secrets(logging::redact::redact_credentials_only(record.message)));
  {
    std::lock_guard lock(mu_);
    if (writing_) {
      const std::size_t size = line.text.size();
      if (queue_.size() >= log::kMaxQueuedRecords || queued_bytes_ + size > log::kMaxQueuedBytes) {
        ++dropped_;
      } else {
        queue_.push_back(std::move(line));
        queued_bytes_ += size;
      }
      return;
    }
    writing_ = true;
  }
  write_outputs(line);
  finish_writes();
}

void LogWriter::finish_writes() {
  std::unique_lock lock(mu_);
  while (!queue_.empty() || dropped_ > 0) {
    std::deque<Line> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const std::size_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    for (const auto& line : batch) write_outputs(line);
    if (dropped > 0) {
      write_outputs(make_line(log::Level::warn, kOwnTarget,
                              fmt::format("[log] {} records were dropped while the log output was held up", dropped)));
    }
    lock.lock();
  }
  writing_ = false;
  lock.unlock();
  idle_.notify_all();
}

bool LogWriter::settle(std::chrono::milliseconds limit) {
  if (t_writing_log == this) return false;
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return !writing_; });
}

void LogWriter::flush() { (void)settle(kReadWait); }

void LogWriter::write(const plugins::LogRecord& record) {
  log::write(from_plugin_level(record.level), kWebviewTarget, record.message);
}

namespace {

// The process's writer, for its exit handlers; set once by install.
std::atomic<LogWriter*> g_exiting_writer{nullptr};

void settle_exiting_writer() {
  if (LogWriter* w = g_exiting_writer.load(std::memory_order_acquire)) (void)w->settle(kExitWait);
}

// Registered before the library's relay: exit handlers run last first, so the
// relay hands its records over before the writer's queue is waited on.
void settle_at_exit(const std::shared_ptr<LogWriter>& writer) {
  auto* keep = platform::lifetime::keep_until_exit<std::shared_ptr<LogWriter>>(writer);
  LogWriter* none = nullptr;
  if (!g_exiting_writer.compare_exchange_strong(none, keep->get(), std::memory_order_acq_rel)) return;
  // A window application ends with quick_exit, a probe by returning from main.
  std::at_quick_exit(settle_exiting_writer);
  std::atexit(settle_exiting_writer);
}

}  // namespace

std::expected<std::shared_ptr<LogWriter>, std::string> install(const platform::desktop::AppHandle& app,
                                                               const fs::path& data_folder, std::string_view version) {
  fs::path folder = data_folder / "logs";
  std::string stem = logging::version_log_stem(version);
  logging::sentry_init::set_app_log_path(folder / (stem + ".log"));

  auto file = std::make_shared<RotatingFile>(folder, stem);
  if (auto ok = file->open(); !ok) return std::unexpected(ok.error());
  Outputs outputs;
  outputs.stdout_line = [](std::string_view line) {
    // One lock for the whole line: other writers of standard output (tests'
    // probes, the desktop layer) never land inside it.
    ::flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ::funlockfile(stdout);
  };
  outputs.webview = [app](const plugins::LogRecord& r) { plugins::LogPlugin::forward_to_webviews(app, r); };
  outputs.file = file;
  const log::Level max = g_max_level_for_tests.value_or(log::Level::debug);
  auto writer = std::make_shared<LogWriter>(max, library_target_levels(), std::move(outputs));
  settle_at_exit(writer);

  auto bridge = std::make_shared<logging::sentry_bridge::SentryLogBridge>(writer);
  if (!log::set_logger(bridge, max)) {
    return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
  }
  if (auto ok = app.plugin(plugins::make_log_plugin(writer)); !ok) return std::unexpected(ok.error().message);
  return writer;
}

namespace test_hooks {
void set_max_level(log::Level level) { g_max_level_for_tests = level; }
}  // namespace test_hooks

void check_api_base(std::string_view resolved, std::string_view configured) {
  auto trimmed = [](std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  constexpr std::string_view target = "app_lib::core::auth::agent_token";
  if (trimmed(resolved) == trimmed(configured)) {
    log::info(target, "[api-base] broker (compile-time) and chat proxy (runtime) agree: {}", configured);
  } else {
    log::warn(target,
              "[api-base] SPLIT-BRAIN: token broker (compile-time SERVICES_API_BASE_URL) targets {} but the chat "
              "proxy (runtime QUORREL_API_BASE_URL) targets {}. Minted tokens will NOT verify at the proxy's api "
              "\u2014 expect a 401 storm surfacing as `rarur_other` (#1088).",
              configured, resolved);
  }
}

}  // namespace app_lib::core::log_writer
