#pragma once
// The desktop framework: an application object with native windows, each
// showing one webview, an event loop on the main thread, named commands from
// the webview, events to it, state managed by type and plugins.
//
// Usage, in the order the application sets it up:
//
//   platform::desktop::Builder builder;
//   builder.plugin(make_store_plugin())            // plugins, in order
//          .invoke_handler(dispatch_command)       // application commands
//          .on_page_load(page_load_hook)
//          .manage(AppState{...})                  // state by type
//          .setup([](AppHandle& app) -> SetupResult { ...; return {}; });
//   platform::desktop::set_executor(builder, runtime.executor());
//   auto app = builder.build(make_context());      // windows open, setup runs
//   app->run(run_event_callback);                  // never returns
//
// Backends: a real window backend (GTK 3 + WebKitGTK) chosen when a display
// exists, else a headless one whose webviews are driven in-process
// (platform/desktop/headless.h). Neither GTK nor WebKit headers leak from here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/desktop/error.h"

namespace platform::desktop {

class AccessControl;
class AssetProvider;
class Plugin;
struct Invoke;

namespace detail {
class AppCore;
class WebviewWindow;
}  // namespace detail

// The page origin under which the embedded assets are served; a page whose
// URL starts with it is the application's own (local) content.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// ---------------------------------------------------------------------------
// Configuration record, as far as the framework reads it.

struct WindowConfig {
  std::string label = "main";
  // A page of the embedded assets ("index.html") or an absolute http(s) URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool center = true;
  bool maximized = false;
  bool fullscreen = false;
  bool zoom_hotkeys = true;
  // Native file-drop events from the window.
  bool drag_drop = false;
  bool hidden_title = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name;
  std::string version;     // empty when absent
  std::string identifier;  // bundle identifier; names the application's own folders
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // Plugin name -> its settings object; handed to the plugin at setup.
  nlohmann::json plugins = nlohmann::json::object();
  // The same object as the configuration wrote it, when it was read from text
  // (a plugin that refuses a key given twice finds it only here); empty when
  // the settings were built in code.
  std::string plugins_text;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Everything the framework needs to know about the application, built once.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;  // null: a minimal page of ours
  std::shared_ptr<const AccessControl> acl;     // null: every plugin command is refused
  std::optional<Icon> default_window_icon;
};

// ---------------------------------------------------------------------------
// Events of the event loop.

enum class Theme { light, dark };

enum class WindowEventKind { close_requested, destroyed, focused, resized, moved, theme_changed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::focused;
  bool focused = false;          // focused
  Theme theme = Theme::light;    // theme_changed
  double width = 0, height = 0;  // resized
  double x = 0, y = 0;           // moved
  // close_requested: keeps the window open.
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }
  std::shared_ptr<bool> prevented_;
};

enum class RunEventKind { ready, exit_requested, exit, window_event };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> code;  // exit_requested: the code asked for; none when the last window closed
  std::string label;        // window_event
  WindowEvent window_event;
  // exit_requested: keeps the event loop running.
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  std::shared_ptr<bool> prevented_;
};

// A JSON value its owner wrote as text, for payloads whose member order is part
// of their form: the page receives the members in the order written (only
// characters outside ASCII are escaped on the way, which changes no value).
struct JsonText {
  std::string text;
};

enum class PageLoadEvent { started, finished };

struct PageLoadPayload {
  std::string url;
  PageLoadEvent event = PageLoadEvent::started;
};

struct Event {
  std::uint64_t id = 0;  // the listener's id
  std::string name;
  nlohmann::json payload;
};

using EventId = std::uint64_t;
using EventHandler = std::function<void(const Event&)>;

class Webview;
class Window;
class Channel;

// A webview's table of resources that its commands hand out by a 32-bit id
// (store handles, fetch requests, update records); closed by
// "plugin:resources|close". A lookup names the type it expects, so an id of
// one kind never serves as another.
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> resource) {
    return add_erased(typeid(T), std::move(resource));
  }
  template <class T>
  std::shared_ptr<T> get_as(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(get_erased(rid, typeid(T)));
  }
  bool close(std::uint32_t rid);

  struct Impl;
  std::shared_ptr<Impl> impl_;

 private:
  std::uint32_t add_erased(std::type_index type, std::shared_ptr<void> resource);
  std::shared_ptr<void> get_erased(std::uint32_t rid, std::type_index type) const;
};

// ---------------------------------------------------------------------------
// The application handle: cheap to copy, usable from any thread.

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return static_cast<bool>(core_); }

  const AppConfig& config() const;
  const PackageInfo& package_info() const;

  // Managed state, one value per type. A second registration of a type is
  // ignored and the new value dropped; the answer says whether it was taken.
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Events to the webviews and to listeners of the application.
  // emit: every webview and every application listener of the name.
  [[nodiscard]] Result<void> emit(std::string_view event, const nlohmann::json& payload = nullptr) const;
  // A payload that is not JSON text is refused before any webview hears it.
  [[nodiscard]] Result<void> emit(std::string_view event, const JsonText& payload) const;
  // emit_to: the webview with that label only.
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view event,
                                     const nlohmann::json& payload = nullptr) const;
  EventId listen(std::string_view event, EventHandler handler) const;
  EventId once(std::string_view event, EventHandler handler) const;
  void unlisten(EventId id) const;

  // Windows.
  std::optional<Window> get_webview_window(std::string_view label) const;
  std::vector<Window> webview_windows() const;
  [[nodiscard]] Result<Window> create_window(const WindowConfig& config) const;

  // Plugins registered later (from the setup hook). Setup runs at once.
  [[nodiscard]] Result<void> plugin(std::shared_ptr<Plugin> plugin) const;
  std::shared_ptr<Plugin> find_plugin(std::string_view name) const;
  template <class P>
  std::shared_ptr<P> plugin_as(std::string_view name) const {
    return std::dynamic_pointer_cast<P>(find_plugin(name));
  }

  // Folders named after the bundle identifier.
  std::filesystem::path app_data_dir() const;
  std::filesystem::path app_config_dir() const;
  std::filesystem::path app_cache_dir() const;
  std::filesystem::path app_log_dir() const;
  std::filesystem::path resource_dir() const;
  // The folder a path variable names: "$APPDATA", "$APPCONFIG", "$APPCACHE",
  // "$APPLOG", "$RESOURCE" or "$HOME"; none for any other name, or when the
  // folder cannot be found.
  std::optional<std::filesystem::path> base_directory(std::string_view variable) const;

  // True when no display could be opened (or the builder asked for none):
  // the application runs without windows on the screen.
  bool headless() const;

  // Threads: the event loop's thread is the main thread.
  bool on_main_thread() const;
  void run_on_main_thread(std::function<void()> task) const;
  // Runs work on the async runtime the builder was given.
  void spawn(std::function<void()> task) const;

  // Asks the event loop to end with this code (an exit-requested event first,
  // which may prevent it).
  void exit(int code) const;
  // Ends the loop without an exit-requested event.
  void request_exit_unpreventable(int code) const;
  // Re-executes the running executable with the same arguments. Never returns
  // when called on the main thread; elsewhere it asks the loop to do it and
  // blocks.
  [[noreturn]] void restart() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

// A native window; its webview carries the same label.
class Window {
 public:
  Window() = default;
  Window(AppHandle app, std::shared_ptr<detail::WebviewWindow> rec) : app_(std::move(app)), rec_(std::move(rec)) {}

  const std::string& label() const;
  AppHandle app() const { return app_; }
  Webview webview() const;

  [[nodiscard]] Result<void> show() const;
  [[nodiscard]] Result<void> hide() const;
  [[nodiscard]] Result<void> set_focus() const;
  [[nodiscard]] Result<void> minimize() const;
  [[nodiscard]] Result<void> unminimize() const;
  [[nodiscard]] Result<void> maximize() const;
  [[nodiscard]] Result<void> unmaximize() const;
  [[nodiscard]] Result<void> set_title(std::string_view title) const;
  // Close as the user would: a close-requested event that may prevent it.
  [[nodiscard]] Result<void> close() const;
  // Close without asking.
  [[nodiscard]] Result<void> destroy() const;

  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_focused() const;
  [[nodiscard]] Result<std::string> title() const;
  [[nodiscard]] Result<Theme> theme() const;

  void on_window_event(std::function<void(const WindowEvent&)> handler) const;

  const std::shared_ptr<detail::WebviewWindow>& record() const { return rec_; }

 private:
  AppHandle app_;
  std::shared_ptr<detail::WebviewWindow> rec_;
};

class Webview {
 public:
  Webview() = default;
  Webview(AppHandle app, std::shared_ptr<detail::WebviewWindow> rec) : app_(std::move(app)), rec_(std::move(rec)) {}

  const std::string& label() const;
  const std::string& window_label() const;
  AppHandle app() const { return app_; }
  Window window() const { return Window(app_, rec_); }
  std::string url() const;
  [[nodiscard]] Result<void> emit(std::string_view event, const nlohmann::json& payload = nullptr) const;
  [[nodiscard]] Result<void> eval(std::string_view script) const;
  ResourceTable& resources() const;

  const std::shared_ptr<detail::WebviewWindow>& record() const { return rec_; }

 private:
  AppHandle app_;
  std::shared_ptr<detail::WebviewWindow> rec_;
};

// A webview callback channel that a command received as an argument; messages
// sent through it reach the page's callback in order.
class Channel {
 public:
  Channel() = default;
  Channel(Webview webview, std::uint32_t id) : webview_(std::move(webview)), id_(id) {}
  std::uint32_t id() const { return id_; }
  [[nodiscard]] Result<void> send(const nlohmann::json& message) const;
  [[nodiscard]] Result<void> send(const JsonText& message) const;

 private:
  Webview webview_;
  std::uint32_t id_ = 0;
};

// ---------------------------------------------------------------------------
// Builder and application.

enum class BackendKind { automatic, headless, gtk };

using InvokeHandler = std::function<bool(Invoke&)>;
using PageLoadHook = std::function<void(const Webview&, const PageLoadPayload&)>;
using SetupResult = std::expected<void, std::string>;
using SetupHook = std::function<SetupResult(AppHandle&)>;
using RunCallback = std::function<void(const AppHandle&, const RunEvent&)>;

struct UriRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
};
struct UriResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // Bytes that live as long as the process (the embedded assets), sent
  // without a copy when `body` is empty.
  std::span<const std::uint8_t> static_body;
  std::span<const std::uint8_t> bytes() const {
    return body.empty() ? static_body : std::span<const std::uint8_t>(body);
  }
};
using UriSchemeHandler = std::function<UriResponse(const AppHandle&, const UriRequest&)>;

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& setup(SetupHook hook);
  Builder& backend(BackendKind kind);
  Builder& resource_dir(std::filesystem::path dir);
  Builder& register_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler);
  // SIGINT, SIGTERM and SIGHUP ask the application to exit from the moment
  // the loop's backend exists, before the plugins and the setup hook run: a
  // stop sent while start-up is under way is then answered by the loop once
  // it runs, never by the signal's default end of the process.
  Builder& exit_on_signals();
  template <class T>
  Builder& manage(T value) {
    pending_state(typeid(T), std::make_shared<T>(std::move(value)));
    return *this;
  }
  template <class T>
  Builder& manage_shared(std::shared_ptr<T> value) {
    pending_state(typeid(T), std::move(value));
    return *this;
  }

  // Initialises the plugins in order, opens the configured windows and runs
  // the setup hook once. An error here means the application cannot run.
  [[nodiscard]] Result<App> build(Context context);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void pending_state(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on the calling thread until it ends, then hands the
  // final exit event to the plugins and the callback and returns the code.
  int run_return(RunCallback callback = {});
  // The same, then ends the process with that code (std::quick_exit: no
  // static destructors run under the runtime's threads). Never returns.
  [[noreturn]] void run(RunCallback callback = {});

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace platform::desktop
