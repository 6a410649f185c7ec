/*
 * Gives upload tests one fixture and two in-memory sinks, one for log lines and one for crash
 * events. Set-up clears the logger shared by all tests, points the environment at the fake service
 * and the temporary folder, and starts crash reporting on the memory transport. A test then writes
 * files, runs a task to its end and reads the sinks, and tear-down stops crash reporting while the
 * fixture's members still exist. Both sinks lock around their lists, since writers may be on
 * runtime threads while the test reads.
 */
#pragma once
// Test helpers of the diagnostics uploads: a log writer that keeps every line
// down to debug level, crash reporting captured in memory, and a fixture that
// points the product service and the account backend at one loopback fake,
// moves time by hand and gives each test a fresh data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/fakes/log_forwarding.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::upload_test {

class DebugLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard guard(mutex_);
    // Target and message are copied into strings, so a stored line does not depend on the record
    // after this call.
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  // Messages of `target` at `level` that start with `prefix`.
  std::vector<std::string> lines(std::string_view target, log::Level level, std::string_view prefix = "") {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.target == target && l.level == level && l.message.starts_with(prefix)) out.push_back(l.message);
    }
    return out;
  }
  // Every message of `target`, in order.
  std::vector<std::string> all(std::string_view target) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

  // Attached for the running case on its first use there.
  static DebugLogger& instance() {
    // One logger serves the whole process, so its lines outlive a test until clear() is called.
    static const auto logger = std::make_shared<DebugLogger>();
    fakes::log_forwarding::attach(logger, log::Level::debug);
    return *logger;
  }

 private:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::mutex mutex_;
  std::vector<Line> lines_;
};

class MemoryTransport : public sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard guard(mutex_);
    // An envelope that does not parse is dropped without a failure, so a test sees it only as a
    // missing event.
    if (auto e = fakes::parse_envelope(envelope)) events_.push_back(e->event());
  }
  // Events are stored during send, so there is never anything left to wait for.
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<nlohmann::json> events() {
    std::lock_guard guard(mutex_);
    // Returns a copy made under the lock; later events do not show up in it, so a polling test has
    // to call again.
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().clear();
    // The environment is set before crash reporting starts, so that start-up already sees these
    // values. This base address ends in a slash and the next one does not.
    env.set("QUORREL_API_BASE_URL", service.base_url() + "/")
        .set("QUORREL_SUPABASE_URL", service.base_url())
        .set("QUORREL_SUPABASE_ANON_KEY", "anon-key")
        .set("XDG_STATE_HOME", (tmp / "state").string())
        .set("XDG_CONFIG_HOME", (tmp / "config").string())
        .set("XDG_DATA_HOME", (tmp / "data-home").string())
        .set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7")
        .set("HOME", "/home/tester");
    sentry_init::init_sentry("inst-1", sentry_init::SentryInitOptions{.transport = transport});
    test_hooks::reset_storage_upload_state();
  }
  void TearDown() override { sentry_init::shutdown_sentry(std::chrono::milliseconds(100)); }

  static DebugLogger& logger() { return DebugLogger::instance(); }
  std::vector<nlohmann::json> events() { return transport->events(); }
  // Handled reports whose message names area.code.
  std::vector<nlohmann::json> reports(std::string_view area_code) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      // Searches the dumped JSON, so the message may be a plain string or an object. A part of the
      // name is enough: "storage_log_upload_failed" also finds
      // "telemetry_upload.storage_log_upload_failed".
      if (e.value("message", nlohmann::json()).dump().find(area_code) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  // Runs a task on the shared runtime and blocks the test thread until it ends. A task that ends
  // in an error is recorded as a test failure with its message.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = async_runtime().block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  static void write(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    // Replaces any earlier content. The temporary stream closes at the end of the statement, so
    // the bytes are in the file before an upload reads it.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  test_support::TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  std::filesystem::path data = tmp / "data";
  fakes::FakeProductService service;
  test_support::EnvOverride env;
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
  platform::async::ManualClock clock;
  // Declared after the clock and therefore destroyed before it, so the override never refers to a
  // dead clock.
  platform::async::ClockOverride use_clock{clock};
};

}  // namespace app_lib::core::logging::upload_test
