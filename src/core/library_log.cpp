#include "src/core/library_log.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log_writer.h"

namespace app_lib::core::library_log {

namespace vlog = vorn_base::log;

namespace {

// The process's relay, set once by connect; never destroyed, as the library's
// workers log until the process ends.
std::atomic<Relay*> g_relay{nullptr};

void drain_at_exit() {
  if (Relay* relay = g_relay.load(std::memory_order_acquire)) relay->drain();
}

}  // namespace

log::Level app_level(vlog::Level level) {
  switch (level) {
    case vlog::Level::Error: return log::Level::error;
    case vlog::Level::Warn: return log::Level::warn;
    case vlog::Level::Info: return log::Level::info;
    case vlog::Level::Detail:
    case vlog::Level::Debug:
    case vlog::Level::Trace: return log::Level::debug;
  }
  return log::Level::debug;
}

vlog::Level library_filter(log::Level max) {
  switch (max) {
    case log::Level::error: return vlog::Level::Error;
    case log::Level::warn: return vlog::Level::Warn;
    case log::Level::info:
    case log::Level::debug:
    case log::Level::trace: return vlog::Level::Info;
  }
  return vlog::Level::Info;
}

Relay::Relay(std::shared_ptr<log::Logger> writer, RelayOptions options)
    : writer_(std::move(writer)), options_(options), thread_([this] { run(); }) {}

Relay::~Relay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Relay::submit(vlog::Level level, std::string_view target, std::string_view message) {
  if (level < vlog::Level::Info) return;
  const log::Level mapped = app_level(level);
  if (!writer_->enabled(mapped, target)) return;
  {
    std::lock_guard lock(mu_);
    const std::size_t bytes = target.size() + message.size();
    if (queue_.size() >= options_.max_queued_records || queued_bytes_ + bytes > options_.max_queued_bytes) {
      ++dropped_;
      return;
    }
    queue_.push_back({mapped, std::string(target), std::string(message)});
    queued_bytes_ += bytes;
  }
  wake_.notify_one();
}

void Relay::write(std::deque<Queued>& batch, std::size_t dropped) {
  for (const Queued& q : batch) writer_->log(log::Record{q.level, q.target, q.message});
  if (dropped == 0) return;
  const std::string text = fmt::format(
      "[library-log] {} record(s) of the revision library were dropped while the log writer was behind", dropped);
  writer_->log(log::Record{log::Level::warn, kTarget, text});
}

void Relay::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ != 0; });
    std::deque<Queued> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const std::size_t dropped = std::exchange(dropped_, 0);
    const bool stop = stopping_;
    lock.unlock();
    write(batch, dropped);
    lock.lock();
    if (stop && queue_.empty() && dropped_ == 0) return;
  }
}

void Relay::drain() {
  std::deque<Queued> batch;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    queued_bytes_ = 0;
    dropped = std::exchange(dropped_, 0);
  }
  write(batch, dropped);
}

void connect(std::shared_ptr<log_writer::LogWriter> writer) {
  const log::Level max = writer->max_level();
  Relay* relay = platform::lifetime::keep_until_exit<Relay>(std::move(writer));
  Relay* none = nullptr;
  if (!g_relay.compare_exchange_strong(none, relay, std::memory_order_acq_rel)) {
    delete relay;
    return;
  }
  vlog::set_filter(library_filter(max));
  vlog::set_sink(
      std::make_shared<const vlog::Sink>([relay](vlog::Level level, std::string_view target, std::string_view message) {
        relay->submit(level, target, message);
      }));
  // A window application ends with quick_exit, a probe by returning from main.
  std::at_quick_exit(drain_at_exit);
  std::atexit(drain_at_exit);
}

}  // namespace app_lib::core::library_log
