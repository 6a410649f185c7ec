#include "platform/desktop/core.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "platform/desktop/acl.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/builtin_plugins.h"
#include "platform/desktop/plugin.h"
#include "platform/facts/diagnostics.h"
#include "platform/facts/facts.h"
#include "platform/facts/signals.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"

namespace platform::desktop {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::command_not_found: return "command_not_found";
    case ErrorCode::not_allowed: return "not_allowed";
    case ErrorCode::invalid_args: return "invalid_args";
    case ErrorCode::state_not_managed: return "state_not_managed";
    case ErrorCode::invalid_event_name: return "invalid_event_name";
    case ErrorCode::window_not_found: return "window_not_found";
    case ErrorCode::window_exists: return "window_exists";
    case ErrorCode::backend_failed: return "backend_failed";
    case ErrorCode::plugin_setup_failed: return "plugin_setup_failed";
    case ErrorCode::setup_failed: return "setup_failed";
    case ErrorCode::io: return "io";
    case ErrorCode::not_supported: return "not_supported";
    case ErrorCode::scope_refused: return "scope_refused";
    case ErrorCode::cancelled: return "cancelled";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Resource table

struct ResourceTable::Impl {
  std::mutex mu;
  std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> items;
  std::uint32_t next = 1;
};

namespace {
ResourceTable::Impl& table_impl(const ResourceTable& t) {
  // Created with the record; never null for tables the framework hands out.
  return *t.impl_;
}
}  // namespace

std::uint32_t ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> resource) {
  auto& i = table_impl(*this);
  std::lock_guard lock(i.mu);
  std::uint32_t rid = i.next++;
  if (i.next == 0) i.next = 1;
  i.items.insert_or_assign(rid, std::pair(type, std::move(resource)));
  return rid;
}

std::shared_ptr<void> ResourceTable::get_erased(std::uint32_t rid, std::type_index type) const {
  auto& i = table_impl(*this);
  std::lock_guard lock(i.mu);
  auto it = i.items.find(rid);
  if (it == i.items.end() || it->second.first != type) return nullptr;
  return it->second.second;
}

bool ResourceTable::close(std::uint32_t rid) {
  auto& i = table_impl(*this);
  std::lock_guard lock(i.mu);
  return i.items.erase(rid) > 0;
}

namespace detail {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

void WebviewWindow::add_listener(std::function<void(const WindowEvent&)> fn) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(fn));
}

std::vector<std::function<void(const WindowEvent&)>> WebviewWindow::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

// ---------------------------------------------------------------------------
// AppCore

namespace {

Result<void> bad_event_name(std::string_view name) {
  return fail(ErrorCode::invalid_event_name,
              fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name));
}

}  // namespace

AppCore::AppCore(Context context, BuildOptions options) : context_(std::move(context)), options_(std::move(options)) {
  main_thread_ = std::this_thread::get_id();
}

AppCore::~AppCore() = default;

Result<void> AppCore::start() {
  // A fallback runtime for plugin commands when the application gave none.
  // One per process and never destroyed: a task may hold the last copy of the
  // spawner, and a pool released from one of its own threads frees the
  // scheduler that thread is still running on.
  if (!options_.spawner) {
    static auto* const pool = platform::lifetime::keep_until_exit<boost::asio::thread_pool>(2);
    options_.spawner = [](std::function<void()> task) { boost::asio::post(*pool, std::move(task)); };
  }
  if (options_.resource_dir.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    options_.resource_dir = ec ? std::filesystem::current_path() : exe.parent_path();
  }

  switch (options_.backend) {
    case BackendKind::headless: backend_ = make_headless_backend(*this); break;
    case BackendKind::gtk: {
      auto gtk = make_gtk_backend(*this);
      if (!gtk) return fail(ErrorCode::backend_failed, "failed to initialize GTK: " + gtk.error().message);
      backend_ = std::move(*gtk);
      headless_ = false;
      break;
    }
    case BackendKind::automatic: {
      const char* x = std::getenv("DISPLAY");
      const char* w = std::getenv("WAYLAND_DISPLAY");
      if ((x && *x) || (w && *w)) {
        if (auto gtk = make_gtk_backend(*this)) backend_ = std::move(*gtk);
      }
      if (backend_) {
        headless_ = false;
      } else {
        backend_ = make_headless_backend(*this);
      }
      break;
    }
  }

  if (options_.exit_on_signals) handle_exit_signals();

  for (auto& [type, value] : options_.state) manage(type, std::move(value));
  options_.state.clear();

  builtins_ = make_builtin_plugins();

  // Plugins in registration order, each with its entry of the record.
  auto plugins = std::move(options_.plugins);
  for (auto& p : plugins) {
    if (auto r = add_plugin(p); !r) return r;
  }

  for (const auto& wc : context_.config.windows) {
    if (auto w = create_window(wc); !w) return std::unexpected(w.error());
  }

  if (options_.setup) {
    AppHandle h = handle();
    if (auto r = options_.setup(h); !r) return fail(ErrorCode::setup_failed, r.error());
  }
  return {};
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::unique_lock lock(state_mu_);
  return state_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::shared_lock lock(state_mu_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

Result<void> AppCore::emit(std::string_view name, const nlohmann::json& payload) {
  return emit(name, payload, page_text(payload));
}

Result<void> AppCore::emit(std::string_view name, const nlohmann::json& payload, const std::string& text) {
  if (!valid_event_name(name)) return bad_event_name(name);
  std::string n(name);
  for (auto& w : windows()) {
    if (!w->destroyed) w->impl->deliver_event(n, payload, text);
  }
  std::vector<std::pair<EventId, EventHandler>> handlers;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.name == name) {
        handlers.emplace_back(it->first, it->second.handler);
        if (it->second.once) {
          it = listeners_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& [id, h] : handlers) h(Event{id, n, payload});
  return {};
}

Result<void> AppCore::emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) {
  if (!valid_event_name(name)) return bad_event_name(name);
  auto w = window(label);
  if (w && w->impl && !w->destroyed) w->impl->deliver_event(std::string(name), payload, page_text(payload));
  return {};
}

EventId AppCore::listen(std::string_view name, EventHandler handler, bool once) {
  std::lock_guard lock(listeners_mu_);
  EventId id = next_listener_++;
  listeners_.emplace(id, Listener{std::string(name), std::move(handler), once});
  return id;
}

void AppCore::unlisten(EventId id) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

// Only windows whose making has finished: a window is listed before its
// backend half is made (which holds its label), and that half is set under
// the same lock, so another thread never reads it half set.
std::shared_ptr<WebviewWindow> AppCore::window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_) {
    if (w->label == label) return w->impl ? w : nullptr;
  }
  return nullptr;
}

std::vector<std::shared_ptr<WebviewWindow>> AppCore::windows() const {
  std::lock_guard lock(windows_mu_);
  std::vector<std::shared_ptr<WebviewWindow>> made;
  for (const auto& w : windows_)
    if (w->impl) made.push_back(w);
  return made;
}

Result<std::shared_ptr<WebviewWindow>> AppCore::create_window(const WindowConfig& config) {
  if (!backend_->name().starts_with("headless") && !on_main_thread()) {
    // Native windows are made on the loop thread; the caller waits.
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<WebviewWindow>>>>();
    auto fut = promise->get_future();
    backend_->post([self = shared_from_this(), config, promise] { promise->set_value(self->create_window(config)); });
    return fut.get();
  }
  auto rec = std::make_shared<WebviewWindow>(config.label, config);
  rec->resources.impl_ = std::make_shared<ResourceTable::Impl>();
  {
    std::lock_guard lock(windows_mu_);
    for (auto& w : windows_) {
      if (w->label == config.label)
        return fail(ErrorCode::window_exists, fmt::format("a window with label `{}` already exists", config.label));
    }
    windows_.push_back(rec);
  }
  auto impl = backend_->create_window(rec);
  if (!impl) {
    std::lock_guard lock(windows_mu_);
    std::erase(windows_, rec);
    return std::unexpected(impl.error());
  }
  {
    std::lock_guard lock(windows_mu_);
    rec->impl = std::move(*impl);
  }
  return rec;
}

void AppCore::request_close(const std::shared_ptr<WebviewWindow>& rec) {
  if (rec->destroyed) return;
  WindowEvent ev;
  ev.kind = WindowEventKind::close_requested;
  ev.prevented_ = std::make_shared<bool>(false);
  on_window_event(rec, ev);
  if (!*ev.prevented_) destroy_window(rec);
}

void AppCore::destroy_window(const std::shared_ptr<WebviewWindow>& rec) {
  if (rec->destroyed.exchange(true)) return;
  if (rec->impl) rec->impl->destroy();
  bool none_left = false;
  {
    std::lock_guard lock(windows_mu_);
    std::erase(windows_, rec);
    none_left = windows_.empty();
  }
  WindowEvent ev;
  ev.kind = WindowEventKind::destroyed;
  on_window_event(rec, ev);
  if (none_left && running_) request_exit(std::nullopt);
}

Result<void> AppCore::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return fail(ErrorCode::plugin_setup_failed, "plugin is null");
  std::string name = plugin->name();
  {
    std::lock_guard lock(plugins_mu_);
    for (auto& p : plugins_) {
      if (p->name() == name)
        return fail(ErrorCode::plugin_setup_failed, fmt::format("plugin {} is already registered", name));
    }
    plugins_.push_back(plugin);
  }
  nlohmann::json config = nullptr;
  if (auto it = context_.config.plugins.find(name); it != context_.config.plugins.end()) config = *it;
  auto r = plugin->setup(handle(), config);
  if (!r) {
    std::lock_guard lock(plugins_mu_);
    std::erase(plugins_, plugin);
    return fail(ErrorCode::plugin_setup_failed, fmt::format("failed to setup plugin {}: {}", name, r.error()));
  }
  return {};
}

std::shared_ptr<Plugin> AppCore::find_plugin(std::string_view name) const {
  std::lock_guard lock(plugins_mu_);
  for (auto& p : plugins_) {
    if (p->name() == name) return p;
  }
  for (auto& p : builtins_) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Plugin>> AppCore::plugins_snapshot() const {
  std::lock_guard lock(plugins_mu_);
  return plugins_;
}

std::vector<std::string> AppCore::plugin_page_scripts() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_snapshot()) {
    if (auto s = p->page_script(); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

void AppCore::run_on_main_thread(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  backend_->post(std::move(task));
}

void AppCore::spawn(std::function<void()> task) { options_.spawner(std::move(task)); }

void AppCore::dispatch_run_event(const RunEvent& event) {
  AppHandle h = handle();
  for (auto& p : plugins_snapshot()) p->on_run_event(h, event);
  if (run_callback_) run_callback_(h, event);
}

namespace {

// Written once, by the first take_exit_signals, before any handler can run.
sigset_t g_ignored_at_start;
std::atomic<bool> g_start_recorded{false};

bool ignored_now(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

void take_exit_signals(void (*handler)(int)) {
  static std::once_flag once;
  std::call_once(once, [] {
    sigemptyset(&g_ignored_at_start);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (ignored_now(sig)) sigaddset(&g_ignored_at_start, sig);
    }
    g_start_recorded.store(true, std::memory_order_release);
  });
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kExitSignals) {
    if (sig != SIGTERM && sigismember(&g_ignored_at_start, sig) == 1) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

sigset_t signals_ignored_at_start() {
  sigset_t set;
  sigemptyset(&set);
  if (g_start_recorded.load(std::memory_order_acquire)) set = g_ignored_at_start;
  return set;
}

void AppCore::handle_exit_signals() {
  if (exit_signals_handled_) return;
  exit_signals_handled_ = true;
  backend_->handle_exit_signals();
}

void AppCore::request_exit(std::optional<int> code) {
  if (!on_main_thread()) {
    backend_->post([self = shared_from_this(), code] { self->request_exit(code); });
    return;
  }
  RunEvent ev;
  ev.kind = RunEventKind::exit_requested;
  ev.code = code;
  ev.prevented_ = std::make_shared<bool>(false);
  dispatch_run_event(ev);
  if (*ev.prevented_) return;
  exit_code_ = code.value_or(0);
  backend_->quit();
}

void AppCore::exit_now(int code) {
  if (!on_main_thread()) {
    backend_->post([self = shared_from_this(), code] { self->exit_now(code); });
    return;
  }
  exit_code_ = code;
  backend_->quit();
}

namespace {

std::vector<std::string> own_command_line() {
  // The kernel caps a command line far below this.
  const std::string all = facts::read_small_file("/proc/self/cmdline", 16u << 20).value_or(std::string());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

}  // namespace

void AppCore::restart() {
  if (!on_main_thread()) {
    restart_requested_ = true;
    backend_->post([self = shared_from_this()] { self->restart(); });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Our own clean-up: windows go, then the process image is replaced. Open
  // descriptors the framework made (locks, sockets) are close-on-exec.
  for (auto& w : windows()) {
    w->destroyed = true;
    if (w->impl) w->impl->destroy();
  }
  // No stdio stream is flushed: this layer buffers none, and a flush of one on
  // a pipe nobody drains would hold the restart for good. The log's own
  // writer is settled by whoever asks for the restart.
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image starts as a child would, but keeps what its own start had
  // ignored (a hang-up under nohup).
  const sigset_t keep = signals_ignored_at_start();
  facts::reset_signals_for_exec(&keep);
  ::execv("/proc/self/exe", argv.data());
  // An error's line is written before the call returns (within the log's
  // bound): nothing else of this process runs to write it.
  facts::diagnostic(facts::DiagnosticLevel::error, "platform::desktop",
                    fmt::format("failed to restart the application: {}", std::strerror(errno)));
  std::_Exit(1);
}

int AppCore::run(RunCallback callback) {
  run_callback_ = std::move(callback);
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  // Ready comes first, before anything posted while the application was
  // being built (an exit asked for from another thread, say).
  RunEvent ready;
  ready.kind = RunEventKind::ready;
  dispatch_run_event(ready);
  backend_->run();
  running_ = false;
  if (!exit_fired_) {
    exit_fired_ = true;
    RunEvent ev;
    ev.kind = RunEventKind::exit;
    ev.code = exit_code_;
    dispatch_run_event(ev);
  }
  return exit_code_;
}

void AppCore::on_ipc(const std::shared_ptr<WebviewWindow>& rec, IpcMessage message) {
  Invoke inv;
  inv.command = std::move(message.command);
  inv.webview = Webview(handle(), rec);
  inv.body = std::move(message.body);
  inv.headers = std::move(message.headers);
  inv.message_text = std::move(message.text);
  inv.origin = Origin::from_url(rec->impl ? rec->impl->url() : std::string());
  inv.resolver = Resolver(std::move(message.reply));
  Resolver resolver = inv.resolver;
  const std::string command = inv.command;

  if (command.starts_with("plugin:")) {
    std::optional<ResolvedAccess> access;
    if (context_.acl) access = context_.acl->resolve(command, rec->label, rec->label, inv.origin);
    if (!access) {
      resolver.reject(not_allowed_text(command));
      return;
    }
    inv.access = std::move(*access);
    auto plugin = find_plugin(inv.plugin_name());
    if (!plugin || !plugin->invoke(inv)) {
      if (!resolver.answered()) resolver.reject(not_found_text(command));
    }
    return;
  }
  if (!options_.invoke_handler || !options_.invoke_handler(inv)) {
    if (!resolver.answered()) resolver.reject(not_found_text(command));
  }
}

void AppCore::on_page_load(const std::shared_ptr<WebviewWindow>& rec, const PageLoadPayload& payload) {
  Webview wv(handle(), rec);
  for (auto& p : plugins_snapshot()) p->on_page_load(wv, payload);
  if (options_.page_load) options_.page_load(wv, payload);
}

void AppCore::on_window_event(const std::shared_ptr<WebviewWindow>& rec, const WindowEvent& event) {
  for (auto& l : rec->listeners()) l(event);
  RunEvent ev;
  ev.kind = RunEventKind::window_event;
  ev.label = rec->label;
  ev.window_event = event;
  dispatch_run_event(ev);
}

UriResponse AppCore::on_uri_request(std::string_view scheme, const UriRequest& request) {
  if (scheme == kAppScheme) {
    const AssetProvider& assets = context_.assets ? *context_.assets : builtin_assets();
    auto a = serve_asset(assets, context_.config.csp, request.url);
    UriResponse r;
    r.status = a.status;
    r.content_type = a.content_type;
    r.headers = a.headers;
    if (a.owned.empty()) {
      r.static_body = a.body;  // a view of the table, valid for the process
    } else {
      r.body = std::move(a.owned);
    }
    return r;
  }
  auto it = options_.schemes.find(std::string(scheme));
  if (it == options_.schemes.end()) return UriResponse{.status = 404, .content_type = "text/plain"};
  return it->second(handle(), request);
}

bool AppCore::has_scheme(std::string_view scheme) const {
  return scheme == kAppScheme || options_.schemes.contains(std::string(scheme));
}

std::vector<std::string> AppCore::custom_schemes() const {
  std::vector<std::string> out;
  for (auto& [name, _] : options_.schemes) out.push_back(name);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// AppHandle

const AppConfig& AppHandle::config() const { return core_->context().config; }
const PackageInfo& AppHandle::package_info() const { return core_->context().package; }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const { return core_->state(type); }

Result<void> AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  return core_->emit(event, payload);
}
Result<void> AppHandle::emit(std::string_view event, const JsonText& payload) const {
  auto read = detail::read_json_text(payload);
  if (!read) return fail(ErrorCode::invalid_args, read.error());
  return core_->emit(event, read->value, read->page_text);
}
Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  return core_->emit_to(label, event, payload);
}
EventId AppHandle::listen(std::string_view event, EventHandler handler) const {
  return core_->listen(event, std::move(handler), false);
}
EventId AppHandle::once(std::string_view event, EventHandler handler) const {
  return core_->listen(event, std::move(handler), true);
}
void AppHandle::unlisten(EventId id) const { core_->unlisten(id); }

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  auto rec = core_->window(label);
  if (!rec) return std::nullopt;
  return Window(*this, rec);
}

std::vector<Window> AppHandle::webview_windows() const {
  std::vector<Window> out;
  for (auto& rec : core_->windows()) out.emplace_back(*this, rec);
  return out;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  auto rec = core_->create_window(config);
  if (!rec) return std::unexpected(rec.error());
  return Window(*this, *rec);
}

Result<void> AppHandle::plugin(std::shared_ptr<Plugin> plugin) const { return core_->add_plugin(std::move(plugin)); }
std::shared_ptr<Plugin> AppHandle::find_plugin(std::string_view name) const { return core_->find_plugin(name); }

std::filesystem::path AppHandle::app_data_dir() const { return facts::data_home() / config().identifier; }
std::filesystem::path AppHandle::app_config_dir() const { return facts::config_home() / config().identifier; }
std::filesystem::path AppHandle::app_cache_dir() const { return facts::cache_home() / config().identifier; }
std::filesystem::path AppHandle::app_log_dir() const { return facts::log_dir(config().identifier); }
std::filesystem::path AppHandle::resource_dir() const { return core_->resource_dir(); }
std::optional<std::filesystem::path> AppHandle::base_directory(std::string_view variable) const {
  std::filesystem::path dir;
  if (variable == "$APPDATA") dir = app_data_dir();
  if (variable == "$APPCONFIG") dir = app_config_dir();
  if (variable == "$APPCACHE") dir = app_cache_dir();
  if (variable == "$APPLOG") dir = app_log_dir();
  if (variable == "$RESOURCE") dir = resource_dir();
  if (variable == "$HOME") dir = facts::home_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

bool AppHandle::headless() const { return core_->headless(); }
bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }
void AppHandle::run_on_main_thread(std::function<void()> task) const { core_->run_on_main_thread(std::move(task)); }
void AppHandle::spawn(std::function<void()> task) const { core_->spawn(std::move(task)); }
void AppHandle::exit(int code) const { core_->request_exit(code); }
void AppHandle::request_exit_unpreventable(int code) const { core_->exit_now(code); }
void AppHandle::restart() const { core_->restart(); }

// ---------------------------------------------------------------------------
// Window and Webview

namespace {
Result<void> gone(const std::string& label) {
  return fail(ErrorCode::window_not_found, fmt::format("window `{}` was destroyed", label));
}
}  // namespace

#define DESKTOP_WINDOW_OP(expr)                                   \
  do {                                                            \
    if (rec_->destroyed || !rec_->impl) return gone(rec_->label); \
    return rec_->impl->expr;                                      \
  } while (0)

#define DESKTOP_WINDOW_QUERY(expr)                                                         \
  do {                                                                                     \
    if (rec_->destroyed || !rec_->impl) return std::unexpected(gone(rec_->label).error()); \
    return rec_->impl->expr;                                                               \
  } while (0)

const std::string& Window::label() const { return rec_->label; }
Webview Window::webview() const { return Webview(app_, rec_); }
Result<void> Window::show() const { DESKTOP_WINDOW_OP(show()); }
Result<void> Window::hide() const { DESKTOP_WINDOW_OP(hide()); }
Result<void> Window::set_focus() const { DESKTOP_WINDOW_OP(set_focus()); }
Result<void> Window::minimize() const { DESKTOP_WINDOW_OP(minimize()); }
Result<void> Window::unminimize() const { DESKTOP_WINDOW_OP(unminimize()); }
Result<void> Window::maximize() const { DESKTOP_WINDOW_OP(maximize()); }
Result<void> Window::unmaximize() const { DESKTOP_WINDOW_OP(unmaximize()); }
Result<void> Window::set_title(std::string_view title) const { DESKTOP_WINDOW_OP(set_title(std::string(title))); }
Result<bool> Window::is_visible() const { DESKTOP_WINDOW_QUERY(is_visible()); }
Result<bool> Window::is_minimized() const { DESKTOP_WINDOW_QUERY(is_minimized()); }
Result<bool> Window::is_maximized() const { DESKTOP_WINDOW_QUERY(is_maximized()); }
Result<bool> Window::is_focused() const { DESKTOP_WINDOW_QUERY(is_focused()); }
Result<std::string> Window::title() const { DESKTOP_WINDOW_QUERY(title()); }
Result<Theme> Window::theme() const { DESKTOP_WINDOW_QUERY(theme()); }

Result<void> Window::close() const {
  if (rec_->destroyed) return gone(rec_->label);
  auto core = app_.core();
  auto rec = rec_;
  core->run_on_main_thread([core, rec] { core->request_close(rec); });
  return {};
}

Result<void> Window::destroy() const {
  if (rec_->destroyed) return gone(rec_->label);
  auto core = app_.core();
  auto rec = rec_;
  core->run_on_main_thread([core, rec] { core->destroy_window(rec); });
  return {};
}

void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  rec_->add_listener(std::move(handler));
}

const std::string& Webview::label() const { return rec_->label; }
const std::string& Webview::window_label() const { return rec_->label; }
std::string Webview::url() const { return rec_->impl ? rec_->impl->url() : std::string(); }
Result<void> Webview::emit(std::string_view event, const nlohmann::json& payload) const {
  return app_.core()->emit_to(rec_->label, event, payload);
}
Result<void> Webview::eval(std::string_view script) const { DESKTOP_WINDOW_OP(eval(std::string(script))); }
ResourceTable& Webview::resources() const { return rec_->resources; }

Result<void> Channel::send(const nlohmann::json& message) const {
  auto& rec = webview_.record();
  if (!rec || rec->destroyed || !rec->impl) return fail(ErrorCode::window_not_found, "the channel's webview is gone");
  rec->impl->deliver_channel(id_, message, detail::page_text(message));
  return {};
}

Result<void> Channel::send(const JsonText& message) const {
  auto& rec = webview_.record();
  if (!rec || rec->destroyed || !rec->impl) return fail(ErrorCode::window_not_found, "the channel's webview is gone");
  auto read = detail::read_json_text(message);
  if (!read) return fail(ErrorCode::invalid_args, read.error());
  rec->impl->deliver_channel(id_, read->value, read->page_text);
  return {};
}

// ---------------------------------------------------------------------------
// Builder and App

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  impl_->options.plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->options.invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  impl_->options.page_load = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->options.setup = std::move(hook);
  return *this;
}
Builder& Builder::backend(BackendKind kind) {
  impl_->options.backend = kind;
  return *this;
}
Builder& Builder::exit_on_signals() {
  impl_->options.exit_on_signals = true;
  return *this;
}
Builder& Builder::resource_dir(std::filesystem::path dir) {
  impl_->options.resource_dir = std::move(dir);
  return *this;
}
Builder& Builder::register_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler) {
  impl_->options.schemes[std::move(scheme)] = std::move(handler);
  return *this;
}
void Builder::pending_state(std::type_index type, std::shared_ptr<void> value) {
  impl_->options.state.emplace_back(type, std::move(value));
}

Result<App> Builder::build(Context context) {
  auto core = std::make_shared<detail::AppCore>(std::move(context), std::move(impl_->options));
  impl_->options = {};
  if (auto r = core->start(); !r) return std::unexpected(r.error());
  return App(std::move(core));
}

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

int App::run_return(RunCallback callback) { return core_->run(std::move(callback)); }

void App::run(RunCallback callback) {
  core_->handle_exit_signals();
  int code = core_->run(std::move(callback));
  // The process ends here, as a native application's does: runtime threads
  // may still hold managed state, so no static destructors run under them.
  // What must reach the disk is written in the exit event, or registered
  // with std::at_quick_exit, each with its own bound; no stdio stream is
  // flushed, as one on a pipe nobody drains would hold the exit for good.
  std::quick_exit(code);
}

}  // namespace platform::desktop
