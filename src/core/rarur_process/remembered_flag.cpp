/*
 * Keeps one small JSON record on disk through a single thread fed by a queue. Callers pass an Op
 * to send, which appends it under the queue's mutex; the thread takes the ops in order, remembers
 * what it last did to the file and skips work that would change nothing. load queues a sync op and
 * reads the file only after the thread has answered, so it sees the effect of the ops queued
 * before it. Queue and Disk are held by shared pointers because the detached thread may outlive
 * the RememberedFlag.
 */
#include "src/core/rarur_process/remembered_flag.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/small_file.h"
#include "platform/text/ascii.h"
#include "src/core/server/relay_auth.h"
#include "src/core/strict_json.h"

namespace app_lib::core::rarur_process::remembered_flag {

namespace {

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::error_code ignoring_missing(std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec;
}

// What the writer knows of the file.
struct Unknown {};
// After Unknown a forget must still try the deletion, after Absent it is skipped. The thread
// starts with Unknown, as a file from an earlier run may exist.
struct Absent {};
using Known = std::variant<Unknown, Absent, Record>;

// Writes a temporary file and renames it over the real path, so a reader finds the old content or
// the new, not half of it. On failure the old file is left to the caller, which retires it.
std::error_code write_record(const Disk& disk, const Record& record) {
  std::error_code ec;
  std::filesystem::create_directories(disk.path().parent_path(), ec);
  if (ec) return ec;
  const std::string text = serialize_record(record);
  const auto tmp = disk.temp_path();
  // O_TRUNC empties a leftover from an interrupted run, and O_NONBLOCK keeps the open from hanging
  // if the name belongs to a FIFO without a reader.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write continues from done. A return of 0 sets no errno and could repeat for ever, so
    // it becomes a fixed io_error.
    if (n <= 0) {
      ec = n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
      ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush has to precede the rename, or a crash could leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return ec;
  }
  ::close(fd);
  std::filesystem::rename(tmp, disk.path(), ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return ec;
}

}  // namespace

// Lives until both the RememberedFlag and the thread have let go of it. The thread sets
// writer_gone under the same lock in which it found ops empty, so no op can slip in between.
struct RememberedFlag::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Op> ops;        // guarded by mu
  bool closed = false;       // guarded by mu
  bool writer_gone = false;  // guarded by mu
};

std::optional<bool> retain_flag_override(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = *value;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  std::string v = platform::text::to_ascii_lower(t);
  if (v == "1" || v == "true" || v == "on" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "off" || v == "no") return false;
  return std::nullopt;
}

std::string account_hash(std::string_view subject) {
  return hex(server::relay_auth::sha256(std::string("rarur-keep-alive:") + std::string(subject)));
}

std::optional<Record> parse_record(std::string_view text) {
  auto doc = strict_json::parse(text, {"version", "account", "keepAlive"});
  if (!doc) return std::nullopt;
  const nlohmann::json* version = nullptr;
  const nlohmann::json* account = nullptr;
  const nlohmann::json* keep = nullptr;
  if (doc->is_object()) {
    auto v = doc->find("version");
    auto a = doc->find("account");
    auto k = doc->find("keepAlive");
    // Members beside the three are left alone, as a later writer may add some.
    if (v == doc->end() || a == doc->end() || k == doc->end()) return std::nullopt;
    version = &*v;
    account = &*a;
    keep = &*k;
  } else if (doc->is_array() && doc->size() == 3) {
    version = &(*doc)[0];
    account = &(*doc)[1];
    keep = &(*doc)[2];
  } else {
    return std::nullopt;
  }
  // Compared as 64 bits, so 4294967297 is refused instead of wrapping to 1 in the 32-bit field. A
  // negative number or 1.0 is not held as unsigned and fails the first test.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return std::nullopt;
  if (!account->is_string() || !keep->is_boolean()) return std::nullopt;
  return Record{.version = 1, .account = account->get<std::string>(), .keep_alive = keep->get<bool>()};
}

std::string serialize_record(const Record& record) {
  nlohmann::ordered_json doc;
  doc["version"] = record.version;
  doc["account"] = record.account;
  doc["keepAlive"] = record.keep_alive;
  return doc.dump();
}

std::string error_kind(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "NotFound";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "PermissionDenied";
  if (ec == std::errc::file_exists) return "AlreadyExists";
  if (ec == std::errc::no_space_on_device) return "StorageFull";
  if (ec == std::errc::read_only_file_system) return "ReadOnlyFilesystem";
  if (ec == std::errc::is_a_directory) return "IsADirectory";
  if (ec == std::errc::not_a_directory) return "NotADirectory";
  if (ec == std::errc::interrupted) return "Interrupted";
  if (ec == std::errc::invalid_argument) return "InvalidInput";
  return "Other";
}

std::filesystem::path Disk::retired_path() const {
  auto p = path_;
  p += ".old";
  return p;
}

std::filesystem::path Disk::temp_path() const {
  auto p = path_;
  p += ".tmp";
  return p;
}

// The rename frees the real path even if deleting the renamed copy then fails; that failure is
// ignored, and load deletes the leftover later. If the rename itself fails, the file is deleted in
// place and that result is returned.
std::error_code Disk::remove() const {
  std::error_code ec;
  std::filesystem::rename(path_, retired_path(), ec);
  ec = ignoring_missing(ec);
  std::error_code ignored;
  std::filesystem::remove(retired_path(), ignored);
  if (ec) {
    std::error_code direct;
    std::filesystem::remove(path_, direct);
    return ignoring_missing(direct);
  }
  return {};
}

void Disk::report_failure(std::string_view operation, std::string_view detail) {
  if (reported_.exchange(true)) return;
  if (telemetry_) {
    telemetry_->capture(telemetry::RetainedProcessEvent::remembered_flag_failed,
                        fmt::format("op={} kind={}", operation, detail));
  }
}

// The thread captures the queue and the disk but not this, so it can be detached. queue_ is
// assigned only once the thread has started; send and load take a null queue_ to mean that there
// is no writer.
RememberedFlag::RememberedFlag(std::filesystem::path path, std::shared_ptr<telemetry::RegistryTelemetry> telemetry)
    : disk_(std::make_shared<Disk>(std::move(path), std::move(telemetry))) {
  auto queue = std::make_shared<Queue>();
  try {
    std::thread([queue, disk = disk_] {
      ::pthread_setname_np(::pthread_self(), "rarur-keep-alive");
      Known known = Unknown{};
      for (;;) {
        Op op;
        {
          std::unique_lock lock(queue->mu);
          queue->cv.wait(lock, [&] { return !queue->ops.empty() || queue->closed; });
          if (queue->ops.empty()) {
            queue->writer_gone = true;
            return;
          }
          op = std::move(queue->ops.front());
          queue->ops.pop_front();
        }
        switch (op.kind) {
          case Op::Kind::sync:
            if (op.reply) op.reply->set_value();
            break;
          case Op::Kind::set: {
            if (auto* r = std::get_if<Record>(&known); r != nullptr && *r == op.record) break;
            if (auto ec = write_record(*disk, op.record)) {
              disk->report_failure("write", error_kind(ec));
              // The old record may still be on disk and no longer matches the request, so it is
              // removed. remove yields an error code, true on failure: that gives Unknown, and
              // success gives Absent.
              known = disk->remove() ? Known(Unknown{}) : Known(Absent{});
            } else {
              known = op.record;
            }
            break;
          }
          case Op::Kind::forget: {
            if (std::holds_alternative<Absent>(known)) break;
            if (auto ec = disk->remove()) {
              disk->report_failure("forget", error_kind(ec));
              known = Unknown{};
            } else {
              known = Absent{};
            }
            break;
          }
        }
      }
    }).detach();
    queue_ = std::move(queue);
  } catch (const std::system_error& e) {
    // Without a writer no stale value may survive: the file is retired and
    // every later request is dropped.
    disk_->report_failure("start", error_kind(e.code()));
    (void)disk_->remove();
  }
}

// Returns without joining the thread. closed is set under the mutex so that the thread cannot miss
// it between testing its condition and going to sleep.
RememberedFlag::~RememberedFlag() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->cv.notify_all();
}

void RememberedFlag::send(Op op) {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->writer_gone) {
      disk_->report_failure("queue", "writer_gone");
      return;
    }
    queue_->ops.push_back(std::move(op));
  }
  queue_->cv.notify_one();
}

std::optional<Record> RememberedFlag::load(std::chrono::milliseconds wait) {
  if (!queue_) {
    disk_->report_failure("read", "writer_stalled");
    return std::nullopt;
  }
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  Op sync;
  sync.kind = Op::Kind::sync;
  sync.reply = reply;
  send(std::move(sync));
  // Ops are handled in order, so the answer means that the earlier ones are done. After a timeout
  // the queued op still owns the promise, and a late set_value has something to set.
  if (answered.wait_for(wait) != std::future_status::ready) {
    disk_->report_failure("read", "writer_stalled");
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::remove(disk_->retired_path(), ignored);
  // A three-field record; anything this large is not ours.
  auto text = platform::facts::read_small_file(disk_->path(), 64u << 10);
  if (!text) {
    // A missing file is normal before the first write and after a forget, so it is not reported.
    if (text.error() != std::errc::no_such_file_or_directory) disk_->report_failure("read", error_kind(text.error()));
    return std::nullopt;
  }
  auto record = parse_record(*text);
  if (!record) disk_->report_failure("read", "corrupt");
  return record;
}

}  // namespace app_lib::core::rarur_process::remembered_flag
