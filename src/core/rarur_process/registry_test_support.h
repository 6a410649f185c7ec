#pragma once
// Fakes for the registry's tests: a process that ends when killed, a clock
// whose boot and awake parts are set by hand, and telemetry that records.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "src/core/rarur_process/registry.h"

namespace app_lib::core::rarur_process::registry::testing {

class FakeClock final : public Clock {
 public:
  std::uint64_t boot_ms() override { return boot.load(); }
  std::uint64_t awake_ms() override { return awake.load(); }
  // Time passes while the machine is awake.
  void advance(std::uint64_t ms) {
    boot += ms;
    awake += ms;
  }
  // The machine sleeps: only the boot part moves.
  void sleep(std::uint64_t ms) { boot += ms; }
  std::atomic<std::uint64_t> boot{1'000'000};
  std::atomic<std::uint64_t> awake{0};
};

class FakeProcess final : public ProcessControl {
 public:
  explicit FakeProcess(std::uint32_t pid) : pid_(pid) {
    auto [tx, rx] = platform::async::watch<std::optional<ExitInfo>>(std::nullopt);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  std::uint32_t pid() const override { return pid_; }
  std::uint32_t kill() override {
    ++kills;
    if (!ignores_kill) exit(ExitInfo{std::nullopt, 15});
    return descendants;
  }
  void note_kill_reason(std::string_view reason) override {
    std::lock_guard lock(mu);
    if (!kill_reason) kill_reason = std::string(reason);
  }
  ExitWatch exit_watch() override { return *rx_; }
  std::optional<std::uint64_t> own_rss_bytes() override { return rss; }
  boost::asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }
  std::uint64_t output_events() const override { return events.load(); }

  void exit(ExitInfo info) { tx_->send(std::optional<ExitInfo>(info)); }
  std::optional<std::string> reason() {
    std::lock_guard lock(mu);
    return kill_reason;
  }

  std::atomic<int> kills{0};
  std::atomic<std::uint64_t> events{0};
  std::optional<std::uint64_t> rss = 1024;
  std::uint32_t descendants = 0;
  bool ignores_kill = false;  // a process stuck where no signal reaches it
  std::mutex mu;
  std::optional<std::string> kill_reason;  // guarded by mu
  std::vector<std::uint8_t> written;       // guarded by mu

 private:
  std::uint32_t pid_;
  std::optional<platform::async::WatchSender<std::optional<ExitInfo>>> tx_;
  std::optional<ExitWatch> rx_;
};

class RecordingTelemetry final : public RegistryTelemetry {
 public:
  void capture(RetainedProcessEvent event, std::string_view detail) override {
    std::lock_guard lock(mu);
    captures.emplace_back(std::string(telemetry::name(event)), std::string(detail));
  }
  void breadcrumb(std::string_view text) override {
    std::lock_guard lock(mu);
    breadcrumbs.emplace_back(text);
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mu);
    return captures;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> captures;  // guarded by mu
  std::vector<std::string> breadcrumbs;                       // guarded by mu
};

}  // namespace app_lib::core::rarur_process::registry::testing
