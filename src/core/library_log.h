#pragma once
// The embedded revision library's log, written by the application's log
// writer. Each record keeps the target it was written with; its level maps
// as 5 → Error, 4 → Warn, 3 → Info; the library's records below Info (its
// per-step detail, one a group at each compaction) stay out of the log, so a
// day of checkpoints fits the log's files. A record then meets the writer's
// level rule, redaction and escaping as every record does. The
// library's threads only queue a record: a thread of this module writes it,
// so a slow or full disk never holds up the library's executor.
//
//   library_log::connect(writer);  // once, before the first store opens
//
// The relay's queue is guarded by mu_; the writer is called outside it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/core/log.h"
#include "vorn-base/src/log.h"

namespace app_lib::core::log_writer {
class LogWriter;
}

namespace app_lib::core::library_log {

// The writer's own lines about the relay.
inline constexpr std::string_view kTarget = "app_lib::core::library_log";

log::Level app_level(vorn_base::log::Level level);

// The lowest library level whose records a writer that keeps `max` and
// above writes (never below Info): the library then formats nothing the
// writer would drop.
vorn_base::log::Level library_filter(log::Level max);

struct RelayOptions {
  // A record that would pass either bound is dropped and counted; the count
  // is written once the writer catches up.
  std::size_t max_queued_records = 4096;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
};

class Relay {
 public:
  explicit Relay(std::shared_ptr<log::Logger> writer, RelayOptions options = {});
  // Writes what is still queued, then ends the thread.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The library's sink: queues the record when the writer keeps its level
  // and target, and returns without waiting for any output.
  void submit(vorn_base::log::Level level, std::string_view target, std::string_view message);
  // Writes what is queued on the calling thread (the process's exit).
  void drain();

 private:
  struct Queued {
    log::Level level;
    std::string target;
    std::string message;
  };

  void run();
  void write(std::deque<Queued>& batch, std::size_t dropped);

  // Constant after construction.
  const std::shared_ptr<log::Logger> writer_;
  const RelayOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;      // guarded by mu_
  std::size_t queued_bytes_ = 0;  // guarded by mu_
  std::size_t dropped_ = 0;       // guarded by mu_
  bool stopping_ = false;         // guarded by mu_

  std::thread thread_;  // last: starts once the fields above exist
};

// Installs a relay to `writer` as the library's sink for the rest of the
// process, sets the library's filter to the writer's maximum, and has the
// relay drain at exit.
void connect(std::shared_ptr<log_writer::LogWriter> writer);

}  // namespace app_lib::core::library_log
