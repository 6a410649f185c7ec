#include "src/core/server/refused_requests.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory.h"
#include "src/core/runtime.h"

namespace app_lib::core::server::refused_requests {

namespace {

namespace pa = platform::async;

constexpr std::string_view kTarget = "app_lib::core::server::refused_requests";

struct Reports {
  std::mutex mu;
  // By "area.code": when its last report went out. The codes are the
  // program's own, so the map holds a handful of entries.
  std::map<std::string, pa::TimePoint, std::less<>> last;
};

// A test program runs many cases in one process: each begins with no report
// or line of the ones before counted.
// Both kept until exit: the server's threads count refusals while the
// process's exit handlers run.
Reports& reports() {
  static auto& r = *platform::lifetime::keep_until_exit<Reports>();
  static const bool forgettable = report_memory::on_forget(reset_for_tests);
  (void)forgettable;
  return r;
}

// One minute of refused-request lines: it begins with its first line and
// ends when the summary task closes it, or when a line comes after its end
// before that task ran.
struct Lines {
  std::mutex mu;
  std::optional<pa::TimePoint> began;
  std::size_t written = 0;
  std::uint64_t held_back = 0;
  // Tells a summary task whether the minute it waits for is still open.
  std::uint64_t minute = 0;
  bool summary_pending = false;
};

Lines& lines() {
  static auto& l = *platform::lifetime::keep_until_exit<Lines>();
  static const bool forgettable = report_memory::on_forget(reset_for_tests);
  (void)forgettable;
  return l;
}

// Opens the next minute; answers how many lines the closed one held back.
std::uint64_t close_minute(Lines& l) {
  const std::uint64_t held = l.held_back;
  l.began.reset();
  l.written = 0;
  l.held_back = 0;
  l.summary_pending = false;
  ++l.minute;
  return held;
}

void write_summary(std::uint64_t held_back) {
  if (held_back == 0) return;
  log::warn(kTarget, "[local-server] … and {} more refused requests", held_back);
}

boost::asio::awaitable<void> summarise_at(pa::TimePoint end, std::uint64_t minute) {
  co_await pa::sleep_until(end);
  std::uint64_t held = 0;
  {
    Lines& l = lines();
    std::lock_guard lock(l.mu);
    if (l.minute != minute) co_return;  // a later line closed it already
    held = close_minute(l);
  }
  write_summary(held);
}

}  // namespace

bool report_due(std::string_view area, std::string_view code) {
  const pa::TimePoint now = pa::now();
  std::string kind;
  kind.reserve(area.size() + 1 + code.size());
  kind.append(area).append(".").append(code);
  Reports& r = reports();
  std::lock_guard lock(r.mu);
  auto it = r.last.find(kind);
  if (it != r.last.end() && now - it->second < kWindow) return false;
  r.last.insert_or_assign(std::move(kind), now);
  return true;
}

void log_line(log::Level level, std::string_view target, std::string_view line) {
  const pa::TimePoint now = pa::now();
  std::uint64_t closed_held = 0;
  bool write = false;
  std::optional<std::pair<pa::TimePoint, std::uint64_t>> summary_task;
  {
    Lines& l = lines();
    std::lock_guard lock(l.mu);
    if (l.began && now - *l.began >= kWindow) closed_held = close_minute(l);
    if (!l.began) l.began = now;
    if (l.written < kLinesPerWindow) {
      ++l.written;
      write = true;
    } else {
      ++l.held_back;
      if (!l.summary_pending) {
        l.summary_pending = true;
        summary_task.emplace(*l.began + kWindow, l.minute);
      }
    }
  }
  write_summary(closed_held);
  if (write && log::enabled(level, target)) log::write(level, target, line);
  if (summary_task) async_runtime().spawn(summarise_at(summary_task->first, summary_task->second));
}

void log_held_at_exit() {
  std::uint64_t held = 0;
  {
    Lines& l = lines();
    std::lock_guard lock(l.mu);
    held = close_minute(l);
  }
  write_summary(held);
}

void reset_for_tests() {
  {
    Reports& r = reports();
    std::lock_guard lock(r.mu);
    r.last.clear();
  }
  Lines& l = lines();
  std::lock_guard lock(l.mu);
  close_minute(l);
}

}  // namespace app_lib::core::server::refused_requests
