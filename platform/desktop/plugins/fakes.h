/*
 * Stands in for the launcher, system information, dialogs, HTTP client, log sink, scheme registrar
 * and updater, so that plugins run without touching the real ones. A test sets the public answer
 * fields, passes the fake to the code under test and then inspects what was recorded. The
 * recording methods lock a mutex because plugins may call them from other threads. The public
 * fields have no such protection, so a test has to take mu itself or wait until the calls are
 * over.
 */
#pragma once
// Recording fakes of the plugins' outside services, for tests of the
// framework and of the application.
#include <deque>
#include <mutex>

#include "platform/desktop/plugins/deep_link.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/desktop/plugins/http.h"
#include "platform/desktop/plugins/log.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/desktop/plugins/os.h"
#include "platform/desktop/plugins/updater.h"

namespace platform::desktop::plugins::fakes {

// The target is recorded before fail is looked at, so failed attempts show up in targets() as
// well. Set fail before the launcher is shared.
class RecordingLauncher final : public Launcher {
 public:
  [[nodiscard]] std::expected<void, std::string> open(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  // Returns a copy made under the lock, so the caller can go through it while further opens
  // arrive.
  std::vector<std::string> targets() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::optional<std::string> fail;

 private:
  std::mutex mu;
  std::vector<std::string> opened;
};

// Constant answers, so that expected values do not depend on the machine running the tests.
class FixedOsInfo final : public OsInfo {
 public:
  std::string platform() const override { return "linux"; }
  std::string arch() const override { return "x86_64"; }
  std::string family() const override { return "unix"; }
  std::string os_type() const override { return "linux"; }
  std::string version() const override { return "6.1.0"; }
  std::optional<std::string> locale() const override { return "en-US"; }
  std::string exe_extension() const override { return ""; }
  std::string hostname() const override { return "test-host"; }
};

// Answers dialogs from a script; records what was asked.
class RecordingDialogs final : public DialogHost {
 public:
  std::optional<std::vector<std::filesystem::path>> open(const DialogOptions& o) override {
    std::lock_guard lock(mu);
    asked.push_back(o);
    // Each call uses up one answer, and an empty queue means cancelled. With answers {{"/a"},
    // nullopt}, the first call returns "/a" and every later one is cancelled.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<std::filesystem::path> save(const DialogOptions& o) override {
    // Takes its answer from the same queue as open and is recorded in asked too, so answers must
    // be queued in the order of the calls. It takes no lock itself, because open does and mu is
    // not recursive.
    auto r = open(o);
    if (!r || r->empty()) return std::nullopt;
    return r->front();
  }
  bool message(const std::string&, const std::string& text, MessageKind, bool) override {
    std::lock_guard lock(mu);
    // Only the text is kept; title, kind and ask are dropped, and confirm answers every kind of
    // message.
    messages.push_back(text);
    return confirm;
  }
  std::mutex mu;
  std::deque<std::optional<std::vector<std::filesystem::path>>> answers;
  std::vector<DialogOptions> asked;
  std::vector<std::string> messages;
  bool confirm = true;
};

class RecordingFetchClient final : public FetchClient {
 public:
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& r, const std::atomic<bool>&) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    // The response is copied, not used up, so every send gets the same one until the test changes
    // it. The cancel flag is ignored.
    return response;
  }
  std::mutex mu;
  std::vector<HttpRequest> requests;
  std::expected<HttpResponse, std::string> response = HttpResponse{200, "OK", {}, "", {}};
};

class RecordingLogSink final : public LogSink {
 public:
  void write(const LogRecord& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<LogRecord> records;
};

class RecordingRegistrar final : public SchemeRegistrar {
 public:
  // Keeps one list per call exactly as passed, repeated schemes included, since dropping those is
  // the work of DesktopFileRegistrar.
  [[nodiscard]] std::expected<void, std::string> register_schemes(const AppHandle&,
                                                                  const std::vector<std::string>& s) override {
    std::lock_guard lock(mu);
    registered.push_back(s);
    return {};
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> registered;
};

class FakeUpdater final : public UpdaterService {
 public:
  void check(const UpdaterConfig& c, std::function<void(CheckResult)> done) override {
    std::optional<UpdateRecord> answer;
    {
      std::lock_guard lock(mu);
      checked.push_back(c);
      answer = found;
    }
    // Called on the caller's thread before check returns, but after mu is released, so the
    // callback may call install or check again without deadlock.
    done(answer);
  }
  [[nodiscard]] std::expected<void, InstallError> install(const UpdateRecord& r,
                                                          std::span<const std::uint8_t> a) override {
    std::lock_guard lock(mu);
    // Keeps the version and the size of the data, not the bytes.
    installed.emplace_back(r.version, a.size());
    return {};
  }
  std::mutex mu;
  std::optional<UpdateRecord> found;
  std::vector<UpdaterConfig> checked;
  std::vector<std::pair<std::string, std::size_t>> installed;
};

}  // namespace platform::desktop::plugins::fakes
