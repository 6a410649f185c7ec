#pragma once
// Inside the framework: the application core that the handles share, the
// window records and the interface a backend implements. Not for
// application code.
#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"

namespace platform::desktop::plugins {
class DialogHost;
}

namespace platform::desktop::detail {

// The signals that ask the application to exit through its exit steps: each
// one's default would end the process mid-write, with none of them. A hang-up
// (the terminal it was started from closed, a session that ends) is one. The
// whole table, with the crash pass's and the ignored ones, is in
// docs/behaviour.md.
inline constexpr int kExitSignals[] = {SIGTERM,   SIGHUP,  SIGINT, SIGUSR1, SIGUSR2, SIGALRM,
                                       SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSTKFLT};

// Applies the table: SIGPIPE and SIGXFSZ are ignored, so a write to a reader
// that went away or past a file size limit fails and is counted; `handler`
// takes every exit signal, except one the program was started with ignored
// (by nohup, or as a shell's background job), which stays ignored. SIGTERM
// is always taken: it is how a session or a service manager ends a program.
void take_exit_signals(void (*handler)(int));

// The signals that were ignored before take_exit_signals first ran (none
// before it): an exec of the program itself keeps them ignored.
sigset_t signals_ignored_at_start();

// The backend's part of one window with its webview. Calls may come from any
// thread; a backend that needs its own thread posts them there.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  [[nodiscard]] virtual Result<void> show() = 0;
  [[nodiscard]] virtual Result<void> hide() = 0;
  [[nodiscard]] virtual Result<void> set_focus() = 0;
  [[nodiscard]] virtual Result<void> minimize() = 0;
  [[nodiscard]] virtual Result<void> unminimize() = 0;
  [[nodiscard]] virtual Result<void> maximize() = 0;
  [[nodiscard]] virtual Result<void> unmaximize() = 0;
  [[nodiscard]] virtual Result<void> set_title(std::string title) = 0;
  virtual void destroy() = 0;
  [[nodiscard]] virtual Result<bool> is_visible() const = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() const = 0;
  [[nodiscard]] virtual Result<bool> is_maximized() const = 0;
  [[nodiscard]] virtual Result<bool> is_focused() const = 0;
  [[nodiscard]] virtual Result<std::string> title() const = 0;
  [[nodiscard]] virtual Result<Theme> theme() const = 0;
  virtual std::string url() const = 0;
  [[nodiscard]] virtual Result<void> eval(std::string script) = 0;
  // Into the page: an event, a channel message, the answer to a call.
  // `text` is the value as the page receives it (detail::page_text).
  virtual void deliver_event(const std::string& name, const nlohmann::json& payload, const std::string& text) = 0;
  virtual void deliver_channel(std::uint32_t id, const nlohmann::json& message, const std::string& text) = 0;
};

class WebviewWindow {
 public:
  WebviewWindow(std::string label, WindowConfig config) : label(std::move(label)), config(std::move(config)) {}
  const std::string label;
  const WindowConfig config;
  std::unique_ptr<WindowImpl> impl;  // set once, right after creation
  ResourceTable resources;
  std::atomic<bool> destroyed{false};

  void add_listener(std::function<void(const WindowEvent&)> fn);
  std::vector<std::function<void(const WindowEvent&)>> listeners() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
};

// One call as a backend receives it from a page.
struct IpcMessage {
  std::string command;
  InvokeBody body = nlohmann::json::object();
  Headers headers;
  std::function<void(InvokeResponse)> reply;
  // The message as the page wrote it, its arguments under "payload"; absent
  // for a raw-body call.
  std::shared_ptr<const std::string> text;
};

class AppCore;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<WindowImpl>> create_window(
      const std::shared_ptr<WebviewWindow>& rec) = 0;
  // Runs the loop on the calling thread until quit().
  virtual void run() = 0;
  // Thread-safe; the task runs on the loop thread, in posting order.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
  // kExitSignals ask the application to exit (for a process's own loop).
  virtual void handle_exit_signals() {}
  virtual std::shared_ptr<plugins::DialogHost> dialogs() { return nullptr; }
};

std::unique_ptr<Backend> make_headless_backend(AppCore& core);
// Fails, saying why, when WebKitGTK cannot be loaded or GTK cannot open a display.
Result<std::unique_ptr<Backend>> make_gtk_backend(AppCore& core);

struct BuildOptions {
  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  PageLoadHook page_load;
  SetupHook setup;
  BackendKind backend = BackendKind::automatic;
  std::filesystem::path resource_dir;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state;
  std::map<std::string, UriSchemeHandler> schemes;
  std::function<void(std::function<void()>)> spawner;
  bool exit_on_signals = false;
};

}  // namespace platform::desktop::detail

namespace platform::desktop {
struct Builder::Impl {
  detail::BuildOptions options;
};
}  // namespace platform::desktop

namespace platform::desktop::detail {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, BuildOptions options);
  ~AppCore();

  AppHandle handle() { return AppHandle(shared_from_this()); }
  [[nodiscard]] Result<void> start();  // backend, plugins, windows, setup hook

  const Context& context() const { return context_; }
  Backend& backend() { return *backend_; }
  bool headless() const { return headless_; }

  // State.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  // Events.
  [[nodiscard]] Result<void> emit(std::string_view name, const nlohmann::json& payload);
  [[nodiscard]] Result<void> emit(std::string_view name, const nlohmann::json& payload, const std::string& text);
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload);
  EventId listen(std::string_view name, EventHandler handler, bool once);
  void unlisten(EventId id);

  // Windows.
  std::shared_ptr<WebviewWindow> window(std::string_view label) const;
  std::vector<std::shared_ptr<WebviewWindow>> windows() const;
  [[nodiscard]] Result<std::shared_ptr<WebviewWindow>> create_window(const WindowConfig& config);
  void request_close(const std::shared_ptr<WebviewWindow>& rec);
  void destroy_window(const std::shared_ptr<WebviewWindow>& rec);

  // Plugins.
  [[nodiscard]] Result<void> add_plugin(std::shared_ptr<Plugin> plugin);
  std::shared_ptr<Plugin> find_plugin(std::string_view name) const;

  // Threads and exit.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  void run_on_main_thread(std::function<void()> task);
  void spawn(std::function<void()> task);
  void request_exit(std::optional<int> code);
  void exit_now(int code);
  [[noreturn]] void restart();
  int run(RunCallback callback);

  // From backends, on the loop thread.
  void on_ipc(const std::shared_ptr<WebviewWindow>& rec, IpcMessage message);
  void on_page_load(const std::shared_ptr<WebviewWindow>& rec, const PageLoadPayload& payload);
  void on_window_event(const std::shared_ptr<WebviewWindow>& rec, const WindowEvent& event);
  UriResponse on_uri_request(std::string_view scheme, const UriRequest& request);
  bool has_scheme(std::string_view scheme) const;
  std::vector<std::string> custom_schemes() const;

  std::filesystem::path resource_dir() const { return options_.resource_dir; }
  // Once per loop: the GTK backend would otherwise ask for the exit twice.
  void handle_exit_signals();

  // The page scripts of the registered plugins, in registration order.
  std::vector<std::string> plugin_page_scripts() const;

 private:
  void dispatch_run_event(const RunEvent& event);
  std::vector<std::shared_ptr<Plugin>> plugins_snapshot() const;

  Context context_;
  BuildOptions options_;
  std::unique_ptr<Backend> backend_;
  bool headless_ = true;
  bool exit_signals_handled_ = false;

  mutable std::shared_mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  mutable std::mutex plugins_mu_;
  std::vector<std::shared_ptr<Plugin>> plugins_;  // registration order
  std::vector<std::shared_ptr<Plugin>> builtins_;

  mutable std::mutex windows_mu_;
  std::vector<std::shared_ptr<WebviewWindow>> windows_;

  struct Listener {
    std::string name;
    EventHandler handler;
    bool once;
  };
  mutable std::mutex listeners_mu_;
  std::map<EventId, Listener> listeners_;
  EventId next_listener_ = 1;

  std::atomic<std::thread::id> main_thread_;
  RunCallback run_callback_;
  bool running_ = false;
  bool exit_fired_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_requested_{false};
};

// Event names: alphanumeric, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace platform::desktop::detail
