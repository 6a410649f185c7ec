#pragma once
// Test helpers of the chat thread tests: a recording log writer, crash
// reporting captured in memory, a fixture with a runtime and a manual clock,
// and small file helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/threads/commands.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/log_forwarding.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::threads::test {

using test_support::eventually;

// The process's log writer for these tests: keeps every record's message.
class RecordingLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard guard(mutex_);
    lines_.push_back({r.level, std::string(r.message)});
  }
  // Messages at `level` that start with `prefix`.
  std::vector<std::string> lines(log::Level level, std::string_view prefix = "") {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level && m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

  // Attached for the running case on its first use there.
  static RecordingLogger& instance() {
    static const auto logger = std::make_shared<RecordingLogger>();
    fakes::log_forwarding::attach(logger, log::Level::info);
    return *logger;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

class RecordingTransport : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard guard(mutex_);
    sent_.push_back(*fakes::parse_envelope(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<nlohmann::json> events() {
    std::lock_guard guard(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : sent_) out.push_back(e.event());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<fakes::Envelope> sent_;
};

// A fresh data folder, the recording logger, crash reporting into memory, a
// runtime for the commands and a clock that only moves when the test says.
class ThreadsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().clear();
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7").set("HOME", "/home/tester");
    logging::sentry_init::init_sentry("inst-1", logging::sentry_init::SentryInitOptions{.transport = transport});
    std::lock_guard guard(commands::pending_writes().mutex);
    commands::pending_writes().entries.clear();
  }
  // The table is the process's: entries a case left would count against the
  // limit of the next case's threads, whatever its fixture.
  void TearDown() override {
    logging::sentry_init::shutdown_sentry(std::chrono::milliseconds(100));
    std::lock_guard guard(commands::pending_writes().mutex);
    commands::pending_writes().entries.clear();
  }

  static RecordingLogger& logger() { return RecordingLogger::instance(); }
  std::vector<nlohmann::json> events() { return transport->events(); }

  // Runs a task on the test runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = rt.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(*result);
  }
  // Runs blocking work on the runtime's blocking pool and waits for it.
  template <class F>
  auto blocking(F f) {
    auto joined = rt.block_on(rt.handle().spawn_blocking(std::move(f)).join());
    EXPECT_TRUE(joined.has_value() && joined->has_value());
    return std::move(**joined);
  }

  const std::filesystem::path& data() const { return tmp.path(); }
  std::filesystem::path messages_file(const std::string& thread_id) const {
    return tmp / "threads" / thread_id / "messages.jsonl";
  }

  test_support::EnvOverride env;
  test_support::TempDir tmp;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  platform::async::Runtime rt = platform::async::Runtime::create({.name = "threads-test", .worker_threads = 2}).value();
  platform::async::ManualClock clock;
  platform::async::ClockOverride use_clock{clock};
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace app_lib::core::threads::test
