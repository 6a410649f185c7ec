// The headless backend: the event loop is a task queue woken through a pipe
// (so a signal handler can wake it too); windows are records of their state
// and of what their page received.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>

#include "platform/desktop/core.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/headless_window.h"

namespace platform::desktop::detail {

namespace {

// Write end of the pipe of the backend that last asked for exit signals, or -1 for none. A signal
// handler takes no arguments of ours, so it has to find it in a global.
std::atomic<int> g_signal_fd{-1};

// Does no more than a signal handler may: it writes one byte and leaves the exit itself to the
// loop. errno is put back because the interrupted code may be about to read it.
void on_signal(int) {
  const int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(AppCore& core) : core_(core) {
    // Non-blocking at both ends: the loop can read until the pipe is empty, and neither a poster
    // nor the signal handler can get stuck on a full one.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~HeadlessBackend() override {
    // Withdrawn before the close, so that the handler does not write to a closed or reused
    // descriptor. The comparison leaves another backend's descriptor in place if that one has
    // taken over.
    if (g_signal_fd.load() == fds_[1]) g_signal_fd = -1;
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  std::string_view name() const override { return "headless"; }

  Result<std::unique_ptr<WindowImpl>> create_window(const std::shared_ptr<WebviewWindow>& rec) override {
    return std::unique_ptr<WindowImpl>(std::make_unique<HeadlessWindow>(rec->config));
  }

  void handle_exit_signals() override {
    // Published before the handler is installed, so the first signal already finds the pipe.
    g_signal_fd = fds_[1];
    take_exit_signals(on_signal);
  }

  // A quit asked for before the loop starts still ends it at once.
  void run() override {
    while (!quit_) {
      pollfd p{fds_[0], POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      // EINTR is no failure: a signal interrupted the wait, and its byte is picked up by the read
      // below.
      if (r < 0 && errno != EINTR) break;
      char buf[64];
      bool signalled = false;
      // The pipe is emptied before the tasks are run. A post queues its task first and writes its
      // byte second, so a task that arrives after the queue was seen empty leaves a byte for the
      // next poll; draining last could swallow that wake-up.
      for (;;) {
        auto n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        // Bytes merge: "psps" read in one round gives a single exit request, made before that
        // round's tasks.
        for (ssize_t i = 0; i < n; ++i) signalled |= buf[i] == 's';
      }
      if (signalled) core_.request_exit(0);
      for (;;) {
        std::function<void()> task;
        {
          std::lock_guard lock(mu_);
          if (tasks_.empty()) break;
          // Moved out and run with mu_ released, since a task may itself call post, which takes
          // the same lock.
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
        // Checked after each task, so those queued behind the one that quit are not run.
        if (quit_) break;
      }
    }
    // Tasks that never ran hold the application (a window close, an exit
    // request): kept queued past the loop, they would keep it alive for good.
    std::deque<std::function<void()>> never_run;
    {
      std::lock_guard lock(mu_);
      // Set in the same locked step as the swap: a post comes either before it and is swapped out,
      // or after it and is refused. The tasks are then destroyed outside the lock, as freeing what
      // they hold may lead back into post.
      finished_ = true;
      never_run.swap(tasks_);
    }
  }

  // After the loop has ended nothing would run a task, so it is dropped. The
  // task may hold the last reference to the application that owns this
  // backend, so no member is touched once it could be gone.
  void post(std::function<void()> task) override {
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (!finished_) {
        tasks_.push_back(std::move(task));
        queued = true;
      }
    }
    if (queued) {
      char c = 'p';
      // The result can be ignored when the pipe is full, because the bytes already in it will wake
      // the loop.
      [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
    }
  }

  // Sets a flag and writes no byte; called from a task, it takes effect as soon as that task
  // returns.
  void quit() override { quit_ = true; }

 private:
  AppCore& core_;
  int fds_[2]{-1, -1};
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // under mu_
  bool finished_ = false;                    // under mu_: the loop has ended
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend(AppCore& core) { return std::make_unique<HeadlessBackend>(core); }

// ---------------------------------------------------------------------------
// HeadlessWindow

HeadlessWindow::HeadlessWindow(const WindowConfig& config) : label_(config.label) {
  // Web addresses are kept; anything else is taken as a path of the application. "index.html"
  // becomes kAppOrigin followed by "/index.html", and an empty url becomes the origin with a
  // closing slash.
  url_ = config.url.starts_with("http://") || config.url.starts_with("https://")
             ? config.url
             : fmt::format("{}/{}", kAppOrigin, config.url);
  visible_ = config.visible;
  // A window that starts hidden never starts focused, whatever the config says.
  focused_ = config.visible && config.focused;
  maximized_ = config.maximized;
  title_ = config.title;
}

// Holds mu_ to the end of the enclosing scope. The mutex is not recursive, so a method must not
// call another locking one while it holds this; inner braces end the lock early where more work
// follows.
#define LOCKED std::lock_guard lock(mu_)

Result<void> HeadlessWindow::show() {
  LOCKED;
  visible_ = true;
  return {};
}
// Focus is lost with visibility, and show does not bring it back.
Result<void> HeadlessWindow::hide() {
  LOCKED;
  visible_ = false;
  focused_ = false;
  return {};
}
Result<void> HeadlessWindow::set_focus() {
  LOCKED;
  focused_ = true;
  return {};
}
// A minimized window still counts as visible; only the focus goes.
Result<void> HeadlessWindow::minimize() {
  LOCKED;
  minimized_ = true;
  focused_ = false;
  return {};
}
Result<void> HeadlessWindow::unminimize() {
  LOCKED;
  minimized_ = false;
  return {};
}
Result<void> HeadlessWindow::maximize() {
  LOCKED;
  maximized_ = true;
  return {};
}
Result<void> HeadlessWindow::unmaximize() {
  LOCKED;
  maximized_ = false;
  return {};
}
Result<void> HeadlessWindow::set_title(std::string title) {
  LOCKED;
  title_ = std::move(title);
  return {};
}
// Marks the state and reports the total of dropped events, if there were any. The events and
// messages received stay readable. The report is made after the lock is released.
void HeadlessWindow::destroy() {
  std::size_t dropped = 0;
  {
    LOCKED;
    visible_ = false;
    focused_ = false;
    dropped = events_.dropped();
  }
  if (dropped > 0) {
    tell_dropped_page_events({.window = label_, .bound = events_.bound(), .dropped = dropped, .window_closed = true});
  }
}
Result<bool> HeadlessWindow::is_visible() const {
  LOCKED;
  return visible_;
}
Result<bool> HeadlessWindow::is_minimized() const {
  LOCKED;
  return minimized_;
}
Result<bool> HeadlessWindow::is_maximized() const {
  LOCKED;
  return maximized_;
}
Result<bool> HeadlessWindow::is_focused() const {
  LOCKED;
  return focused_;
}
Result<std::string> HeadlessWindow::title() const {
  LOCKED;
  return title_;
}
Result<Theme> HeadlessWindow::theme() const {
  LOCKED;
  return theme_;
}
std::string HeadlessWindow::url() const {
  LOCKED;
  return url_;
}
void HeadlessWindow::set_url(std::string url) {
  LOCKED;
  url_ = std::move(url);
}
void HeadlessWindow::set_theme(Theme theme) {
  LOCKED;
  theme_ = theme;
}
void HeadlessWindow::set_focused(bool focused) {
  LOCKED;
  focused_ = focused;
}
// No script engine is here: the script is stored, not run, and the call succeeds.
Result<void> HeadlessWindow::eval(std::string script) {
  {
    LOCKED;
    scripts_.push_back(std::move(script));
  }
  cv_.notify_all();
  return {};
}
void HeadlessWindow::deliver_event(const std::string& name, const nlohmann::json& payload, const std::string& text) {
  bool first_drop = false;
  {
    LOCKED;
    // True asks for a report now, with a count of 1; the full count follows in destroy.
    first_drop = events_.push(name, headless::ReceivedEvent{name, payload, text});
  }
  cv_.notify_all();
  if (first_drop) tell_dropped_page_events({.window = label_, .bound = events_.bound(), .dropped = 1});
}
void HeadlessWindow::deliver_channel(std::uint32_t id, const nlohmann::json& message, const std::string& text) {
  {
    LOCKED;
    // Both forms are appended under one lock, so an index means the same message in
    // channel_messages and channel_texts.
    channels_[id].push_back(message);
    channel_texts_[id].push_back(text);
  }
  cv_.notify_all();
}

std::vector<headless::ReceivedEvent> HeadlessWindow::events() const {
  LOCKED;
  return {events_.items().begin(), events_.items().end()};
}

std::size_t HeadlessWindow::dropped_events() const {
  LOCKED;
  return events_.dropped();
}

// Returns the first held event of that name, at once if it is already there. It is copied, not
// taken, so a second call can return the same event.
std::optional<headless::ReceivedEvent> HeadlessWindow::wait_for_event(std::string_view name,
                                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<headless::ReceivedEvent> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_.items()) {
      if (e.name == name) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<nlohmann::json> HeadlessWindow::channel_messages(std::uint32_t id) const {
  LOCKED;
  auto it = channels_.find(id);
  return it == channels_.end() ? std::vector<nlohmann::json>{} : it->second;
}

std::vector<std::string> HeadlessWindow::channel_texts(std::uint32_t id) const {
  LOCKED;
  auto it = channel_texts_.find(id);
  return it == channel_texts_.end() ? std::vector<std::string>{} : it->second;
}

// Counts messages since the window was made, not since the call. A channel that has had none does
// not satisfy even a count of 0.
bool HeadlessWindow::wait_for_channel_messages(std::uint32_t id, std::size_t count,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = channels_.find(id);
    return it != channels_.end() && it->second.size() >= count;
  });
}

}  // namespace platform::desktop::detail
