// The window backend: GTK 3 windows, each holding one WebKitGTK webview. The
// page reaches us through a script message handler ("ipc") that a bridge
// script injected at document start posts to; answers, events and channel
// messages go back as calls into that bridge. The embedded assets are served
// through the "app" URI scheme. Every GTK call runs on the loop thread; calls
// from elsewhere are posted there. GTK and WebKit are loaded at the first
// start (gtk_calls.h); the code calls them by their own names.
#include <fcntl.h>
#include <unistd.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <string_view>

#include "platform/desktop/core.h"
#include "platform/desktop/gtk_calls_redirect.h"
#include "platform/desktop/page_event_backlog.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/json/json_reader.h"
#include "platform/text/ascii.h"

namespace platform::desktop::detail {

namespace {

// The page's half of the bridge. invoke files a promise under a fresh id and posts the call as
// text; __resolve settles it and forgets the id, so a second answer to one call does nothing. A
// raw answer may come in several __part calls, kept with the pending call until __resolve joins
// them with its own last piece. The first line keeps the tables of a bridge already in place, and
// a listener that throws does not stop the ones after it.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__QUORREL_IPC__) return;
  var next = 1, pending = {}, channels = {}, listeners = {}, nextListener = 1;
  function toBuffer(s) {
    var bin = atob(s), a = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
    return a.buffer;
  }
  function joined(parts, last) {
    if (!parts.length) return last.buffer;
    var n = last.length, at = 0;
    for (var i = 0; i < parts.length; i++) n += parts[i].length;
    var out = new Uint8Array(n);
    for (var k = 0; k < parts.length; k++) { out.set(parts[k], at); at += parts[k].length; }
    out.set(last, at);
    return out.buffer;
  }
  function toBase64(b) {
    var a = b instanceof ArrayBuffer ? new Uint8Array(b) : new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
    var s = '';
    for (var i = 0; i < a.length; i++) s += String.fromCharCode(a[i]);
    return btoa(s);
  }
  var ipc = {
    invoke: function (cmd, args, options) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        pending[id] = { resolve: resolve, reject: reject };
        var msg = { id: id, cmd: cmd, headers: (options && options.headers) || {} };
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.raw = toBase64(args);
        else msg.payload = args === undefined ? {} : args;
        window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(msg));
      });
    },
    listen: function (event, handler) {
      var id = nextListener++;
      (listeners[event] = listeners[event] || {})[id] = handler;
      return function () { delete listeners[event][id]; };
    },
    channel: function (onmessage) {
      var id = next++;
      channels[id] = onmessage;
      return '__CHANNEL__:' + id;
    },
    __part: function (id, payload) {
      var p = pending[id];
      if (p) (p.parts = p.parts || []).push(new Uint8Array(toBuffer(payload)));
    },
    __resolve: function (id, ok, payload, raw) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      if (raw) payload = joined(p.parts || [], new Uint8Array(toBuffer(payload)));
      (ok ? p.resolve : p.reject)(payload);
    },
    __event: function (name, payload) {
      var l = listeners[name];
      if (!l) return;
      for (var k in l) {
        try { l[k]({ event: name, payload: payload }); } catch (e) { console.error(e); }
      }
    },
    __channel: function (id, payload) { var c = channels[id]; if (c) c(payload); }
  };
  Object.defineProperty(window, '__QUORREL_IPC__', { value: ipc, writable: false, configurable: false });
})();
)JS";

// Of a byte buffer answered to the page, the bytes one script carries (a
// multiple of 3, so that each part is whole base64).
constexpr std::size_t kBytesPerScript = 3 * 256 * 1024;

// The scripts that answer call `id` with a byte buffer, as base64 in parts
// the page joins: the web view copies each script several times on its way
// to the page, so a part, not the whole, is what those copies weigh.
std::vector<std::string> base64_resolve_scripts(std::uint64_t id, bool ok, const Bytes& bytes) {
  // Only the last script settles the call. With 786433 bytes the first script carries 786432 of
  // them (1048576 base64 characters) as a __part and the second carries the last byte. An empty
  // buffer still gives one script, since at + n equals the size at once, so its promise is settled
  // too.
  std::vector<std::string> scripts;
  for (std::size_t at = 0;; at += kBytesPerScript) {
    const std::size_t n = std::min(kBytesPerScript, bytes.size() - at);
    const bool last = at + n == bytes.size();
    const std::string head =
        last ? "window.__QUORREL_IPC__.__resolve(" + std::to_string(id) + "," + (ok ? "true" : "false") + ",\""
             : "window.__QUORREL_IPC__.__part(" + std::to_string(id) + ",\"";
    const std::string_view tail = last ? "\",true);" : "\");";
    // The step encoder's own bound on what it writes (line breaks off).
    const std::size_t room = (n / 3 + 1) * 4 + 4;
    std::string script;
    script.resize(head.size() + room + tail.size());
    std::copy(head.begin(), head.end(), script.begin());
    // The encoder starts anew for each part, so the page can decode each one by itself; the close
    // call writes the padding, which only a last part can need.
    gint state = 0;
    gint save = 0;
    auto* out = reinterpret_cast<gchar*>(script.data() + head.size());
    gsize written = g_base64_encode_step(bytes.data() + at, n, FALSE, out, &state, &save);
    written += g_base64_encode_close(FALSE, out + written, &state, &save);
    script.resize(head.size() + written);
    script.append(tail);
    scripts.push_back(std::move(script));
    if (last) return scripts;
  }
}

// Bytes that are not valid UTF-8 become the replacement character; the default handler would
// throw.
std::string js_json(const nlohmann::json& j) {
  // ASCII-only JSON is a valid script expression.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class GtkBackend;
Theme current_theme();
// Read from GTK on the loop thread; kept here for callers on other threads.
std::atomic<Theme> g_theme{Theme::light};

// One window with its web view. The widget pointers belong to the loop thread; what other threads
// ask for is a copy under mu_, kept current by the signal handlers and set_title, so a getter
// answers without waiting for the loop. The signals hold this object's bare address, so it must
// not move or go while they can still fire.
class GtkWebviewWindow final : public WindowImpl {
 public:
  GtkWebviewWindow(AppCore& core, GtkBackend& backend, const std::shared_ptr<WebviewWindow>& rec);
  ~GtkWebviewWindow() override = default;

  void create();  // on the loop thread

  Result<void> show() override {
    return on_main([this] { gtk_widget_show_all(window_); });
  }
  Result<void> hide() override {
    return on_main([this] { gtk_widget_hide(window_); });
  }
  Result<void> set_focus() override {
    return on_main([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  Result<void> minimize() override {
    return on_main([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  Result<void> unminimize() override {
    return on_main([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  Result<void> maximize() override {
    return on_main([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  Result<void> unmaximize() override {
    return on_main([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  Result<void> set_title(std::string title) override {
    {
      // Stored before the loop applies it, so title() gives the new text at once. The lock ends
      // before on_main, which may run the GTK call right here and with it a handler that takes
      // mu_.
      std::lock_guard lock(mu_);
      title_ = title;
    }
    return on_main([this, title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }
  void destroy() override {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      dropped = scripts_.dropped();
    }
    if (dropped > 0) {
      tell_dropped_page_events(
          {.window = config_.label, .bound = kUntakenPageEventsPerName, .dropped = dropped, .window_closed = true});
    }
    (void)on_main([this] {
      if (window_) {
        // Both members are cleared before the widget goes, so a handler that runs during the
        // destruction sees no window and refresh_visible records false. The web view is a child
        // and goes with the window. A second destroy finds null and leaves the widgets alone.
        GtkWidget* w = window_;
        window_ = nullptr;
        webview_ = nullptr;
        gtk_widget_destroy(w);
      }
    });
  }
  Result<bool> is_visible() const override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  Result<bool> is_minimized() const override {
    std::lock_guard lock(mu_);
    return minimized_;
  }
  Result<bool> is_maximized() const override {
    std::lock_guard lock(mu_);
    return maximized_;
  }
  Result<bool> is_focused() const override {
    std::lock_guard lock(mu_);
    return focused_;
  }
  Result<std::string> title() const override {
    std::lock_guard lock(mu_);
    return title_;
  }
  Result<Theme> theme() const override;
  std::string url() const override {
    std::lock_guard lock(mu_);
    return url_;
  }
  // Scripts from other threads wait in one queue, in order, for one drain
  // on the loop thread; only events are dropped from it, so a loop that
  // does not run (or a window whose page is gone) holds a bounded backlog.
  Result<void> eval(std::string script) override {
    // Queued without an event name, so it is never dropped: answers to calls come this way too,
    // and losing one would leave its promise open.
    queue_script(std::nullopt, std::move(script));
    return {};
  }
  void deliver_event(const std::string& name, const nlohmann::json&, const std::string& text) override {
    // The name goes through js_json, which quotes and escapes it; text is already a script
    // expression and is inserted as it is. The check before the call makes the script do nothing
    // in a page without the bridge.
    queue_script(name, "window.__QUORREL_IPC__ && window.__QUORREL_IPC__.__event(" + js_json(name) + "," + text + ");");
  }
  void deliver_channel(std::uint32_t id, const nlohmann::json&, const std::string& text) override {
    (void)eval("window.__QUORREL_IPC__ && window.__QUORREL_IPC__.__channel(" + std::to_string(id) + "," + text + ");");
  }

  GtkWidget* widget() const { return window_; }

 private:
  Result<void> on_main(std::function<void()> fn);
  void refresh_visible();
  // `event`: the event's name; none for a script that is never dropped.
  void queue_script(std::optional<std::string> event, std::string script);
  void drain_scripts();  // on the loop thread

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_visibility(GtkWidget*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  AppCore& core_;
  GtkBackend& backend_;
  // Weak, because the record owns this object through impl: a strong pointer would keep both alive
  // for good.
  std::weak_ptr<WebviewWindow> rec_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* webview_ = nullptr;
  // Not recursive, so it is released before a call into the core, whose listeners may ask this
  // window for its state.
  mutable std::mutex mu_;
  bool visible_ = false, minimized_ = false, maximized_ = false, focused_ = false;
  std::string title_;
  std::string url_;
  detail::PageEventBacklog<std::string> scripts_{kUntakenPageEventsPerName};  // under mu_
  bool drain_posted_ = false;                                                 // under mu_
};

class GtkDialogs;

// Joins the core to the GTK main loop: init must succeed before windows are made, post brings work
// in from other threads, and run holds the loop thread until quit. GTK and WebKit callbacks hold
// its address, so it must outlive them.
class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(AppCore& core) : core_(core) {}

  bool init() {
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // caller can report it.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    std::vector<std::string> schemes = core_.custom_schemes();
    // Windows made later use this default context, so one registration serves them all. Marked
    // secure, a scheme raises no mixed content warning in an https page; the CORS entry lets pages
    // of another origin send it requests under the CORS rules.
    schemes.emplace_back(kAppScheme);
    for (const auto& s : schemes) {
      webkit_web_context_register_uri_scheme(ctx, s.c_str(), &GtkBackend::on_scheme, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
    }
    return true;
  }

  std::string_view name() const override { return "gtk"; }

  Result<std::unique_ptr<WindowImpl>> create_window(const std::shared_ptr<WebviewWindow>& rec) override {
    // The object is on the heap before create connects the signals, because they keep its address;
    // handing the pointer over afterwards does not move it.
    auto w = std::make_unique<GtkWebviewWindow>(core_, *this, rec);
    w->create();
    return std::unique_ptr<WindowImpl>(std::move(w));
  }

  void run() override {
    // The desktop's light or dark preference reaches every window.
    if (quit_requested_) return;  // asked for before the loop started
    g_theme = current_theme();
    if (GtkSettings* settings = gtk_settings_get_default()) {
      for (const char* prop : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
        g_signal_connect(settings, prop, G_CALLBACK(&GtkBackend::on_theme_changed), this);
      }
    }
    gtk_main();
  }

  void post(std::function<void()> task) override {
    // The source's callback takes only a pointer, so the task lives on the heap; the destroy
    // function frees it after its one run, or when the source is removed unrun. Sources of equal
    // priority run in the order they were added, which keeps the posting order.
    auto* fn = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit() override {
    // gtk_main_quit works only on a running loop: at level 0 the flag alone makes a later run
    // return before gtk_main.
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // GLib's own signal sources know only a few of the table's signals, so the
  // handler wakes the loop through a pipe of ours, as the headless loop's does.
  void handle_exit_signals() override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The descriptor is stored and the reading end watched before the handler is installed, so the
    // first signal finds both ready. Neither end blocks: the handler cannot hang on a full pipe,
    // and the read loop below ends when the pipe is empty.
    g_exit_signal_fd.store(fds[1]);
    g_unix_fd_add(
        fds[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
          char buf[64];
          // Empties the pipe, so signals that came close together end in one request; a byte left
          // in it would wake the loop again at once.
          while (::read(fd, buf, sizeof buf) > 0) {
          }
          static_cast<GtkBackend*>(self)->core_.request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
    take_exit_signals(&GtkBackend::on_exit_signal);
  }

  std::shared_ptr<plugins::DialogHost> dialogs() override;

  AppCore& core() { return core_; }

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_theme_changed(GObject*, GParamSpec*, gpointer self);
  static void on_exit_signal(int) {
    // The signal may land between a failed call and the check of errno in the interrupted code, so
    // errno is put back. A handler may not lock or allocate, which is why this one only loads an
    // atomic and writes a byte.
    const int saved = errno;
    const int fd = g_exit_signal_fd.load();
    if (fd >= 0) {
      char c = 's';
      [[maybe_unused]] auto n = ::write(fd, &c, 1);
    }
    errno = saved;
  }
  // The pipe lives as long as the process: the backend is never torn down
  // before it ends.
  static inline std::atomic<int> g_exit_signal_fd{-1};
  AppCore& core_;
  bool quit_requested_ = false;
};

GtkWebviewWindow::GtkWebviewWindow(AppCore& core, GtkBackend& backend, const std::shared_ptr<WebviewWindow>& rec)
    : core_(core), backend_(backend), rec_(rec), config_(rec->config) {
  // What title() and url() give before any load. An http or https address stays as it is; any
  // other is taken as a path under the app's origin, so index.html becomes kAppOrigin, a slash and
  // index.html.
  title_ = config_.title;
  url_ = config_.url.starts_with("http://") || config_.url.starts_with("https://")
             ? config_.url
             : std::string(kAppOrigin) + "/" + config_.url;
}

// Success means accepted, not done: off the loop thread this returns before fn has run. The posted
// task holds the record, and through it this object, until it has run; if the record was already
// gone, the task does nothing. On both paths window_ is tested on the loop thread right before fn,
// so a call after destroy is ignored.
Result<void> GtkWebviewWindow::on_main(std::function<void()> fn) {
  if (core_.on_main_thread()) {
    if (window_) fn();
    return {};
  }
  auto rec = rec_.lock();
  backend_.post([rec, this, fn = std::move(fn)] {
    if (rec && !rec->destroyed && window_) fn();
  });
  return {};
}

// Of three scripts queued by a worker before the loop turns, the first sets drain_posted_ and
// posts, the others only join the queue, and one drain runs all three in order. On the loop thread
// the queue is drained at once, unless a drain is already posted: then the script waits behind the
// earlier ones.
void GtkWebviewWindow::queue_script(std::optional<std::string> event, std::string script) {
  bool first_drop = false;
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (event) {
      first_drop = scripts_.push(*event, std::move(script));
    } else {
      scripts_.push_kept(std::move(script));
    }
    post = !std::exchange(drain_posted_, true);
  }
  if (first_drop) tell_dropped_page_events({.window = config_.label, .bound = scripts_.bound(), .dropped = 1});
  if (!post) return;
  if (core_.on_main_thread()) {
    drain_scripts();
    return;
  }
  auto rec = rec_.lock();
  backend_.post([rec, this] {
    if (rec && !rec->destroyed) drain_scripts();
  });
}

void GtkWebviewWindow::drain_scripts() {
  std::vector<std::string> scripts;
  {
    // Taking the queue and clearing the flag are one step under the lock: a script queued after it
    // sees false and brings a new drain, so none is left waiting. The scripts run outside the
    // lock, so other threads can queue meanwhile.
    std::lock_guard lock(mu_);
    scripts = scripts_.take_all();
    drain_posted_ = false;
  }
  // After destroy there is no page, and the scripts already taken are let go.
  if (!webview_) return;
  for (auto& script : scripts) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(webview_), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // The web view has its own copy now.
    std::string().swap(script);
  }
}

void GtkWebviewWindow::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config_.width), static_cast<int>(config_.height));
  if (config_.min_width || config_.min_height) {
    // One given limit is enough: with only a min_width of 400 the hint is 400 by 0, which leaves
    // the height free.
    GdkGeometry g{};
    g.min_width = static_cast<int>(config_.min_width.value_or(0));
    g.min_height = static_cast<int>(config_.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_deletable(win, config_.closable);
  if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The size must match before GDK sees the pixels: the pixbuf is told only width, height and row
  // length, and would read past a shorter buffer. An icon of 32 by 32 needs exactly 4096 bytes;
  // with any other size it is skipped.
  if (const auto& icon = core_.context().default_window_icon;
      icon && icon->width > 0 && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    // The pixbuf borrows the pixels and gets no free function, so the context in the core must
    // keep them as long as the window uses the icon. The unref drops only our own reference.
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                 static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge is added before the plugins' scripts, so that they can use it, and at document
  // start it is there before the page's own scripts. Only the top frame gets it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  for (const std::string& source : core_.plugin_page_scripts()) {
    WebKitUserScript* own = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, own);
    webkit_user_script_unref(own);
  }
  // Connected before the handler is registered, so no message arrives without a receiver. The name
  // after the two colons must match the one registered and the one the bridge posts to.
  g_signal_connect(ucm, "script-message-received::ipc", G_CALLBACK(&GtkWebviewWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, "ipc");

  webview_ = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window_), webview_);
  // The signals are connected before the load and the showing below, so on_load_changed sees the
  // first load start and on_visibility sets visible_ for a window that opens visible.
  g_signal_connect(webview_, "load-changed", G_CALLBACK(&GtkWebviewWindow::on_load_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebviewWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWebviewWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWebviewWindow::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebviewWindow::on_window_state), this);
  g_signal_connect(window_, "show", G_CALLBACK(&GtkWebviewWindow::on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&GtkWebviewWindow::on_visibility), this);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview_), url_.c_str());
  if (config_.maximized) gtk_window_maximize(win);
  if (config_.visible) gtk_widget_show_all(window_);
}

void GtkWebviewWindow::refresh_visible() {
  std::lock_guard lock(mu_);
  visible_ = window_ && gtk_widget_get_visible(window_);
}

Result<Theme> GtkWebviewWindow::theme() const { return g_theme.load(); }

void GtkWebviewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  auto rec = self->rec_.lock();
  if (!rec) return;
  const char* uri = webkit_web_view_get_uri(view);
  {
    // Refreshed at every load event, not only the two reported below; a null address keeps the old
    // one. The lock ends before the core is called, as a page load hook may ask for url(), which
    // takes mu_.
    std::lock_guard lock(self->mu_);
    if (uri) self->url_ = uri;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    self->core_.on_page_load(rec, PageLoadPayload{uri ? uri : "", PageLoadEvent::started});
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->core_.on_page_load(rec, PageLoadPayload{uri ? uri : "", PageLoadEvent::finished});
  }
}

gboolean GtkWebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  if (auto rec = self->rec_.lock()) self->core_.request_close(rec);
  return TRUE;  // the framework destroys the window when nobody prevents it
}

gboolean GtkWebviewWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  {
    std::lock_guard lock(self->mu_);
    // Set before the event goes out, so a listener that calls is_focused gets the same answer.
    self->focused_ = true;
  }
  if (auto rec = self->rec_.lock()) {
    WindowEvent ev;
    ev.kind = WindowEventKind::focused;
    ev.focused = true;
    self->core_.on_window_event(rec, ev);
  }
  return FALSE;
}

gboolean GtkWebviewWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  {
    std::lock_guard lock(self->mu_);
    self->focused_ = false;
  }
  if (auto rec = self->rec_.lock()) {
    WindowEvent ev;
    ev.kind = WindowEventKind::focused;
    ev.focused = false;
    self->core_.on_window_event(rec, ev);
  }
  return FALSE;
}

gboolean GtkWebviewWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  std::lock_guard lock(self->mu_);
  // new_window_state holds all flags after the change, not the difference, so both fields can be
  // assigned each time.
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void GtkWebviewWindow::on_visibility(GtkWidget*, gpointer data) {
  static_cast<GtkWebviewWindow*>(data)->refresh_visible();
}

// Turns a posted message into a call for the core. One that is not text, not a JSON object, or
// lacks an unsigned id or a string cmd is ignored. For example
// {"id":7,"cmd":"save","payload":{"n":1}} becomes the command save with the body {"n":1}, and its
// reply settles promise 7.
void GtkWebviewWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  auto rec = self->rec_.lock();
  if (!rec || rec->destroyed) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto written = std::make_shared<const std::string>(text ? text : "");
  g_free(text);
  auto msg = platform::json::parse_or_discarded(*written);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("cmd") ||
      !msg["cmd"].is_string())
    return;
  std::uint64_t id = msg["id"].get<std::uint64_t>();

  IpcMessage ipc;
  ipc.command = msg["cmd"].get<std::string>();
  // The bridge writes either raw or payload. Raw wins if both are there, and the message text is
  // then not passed on. With neither, the body stays the empty object.
  if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_string()) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &len);
    ipc.body = Bytes(bytes, bytes + len);
    g_free(bytes);
  } else if (auto p = msg.find("payload"); p != msg.end()) {
    ipc.body = *p;
    ipc.text = std::move(written);
  }
  if (auto h = msg.find("headers"); h != msg.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it.value().is_string()) ipc.headers.add(it.key(), it.value().get<std::string>());
    }
  }
  // Weak, so a slow command does not keep a closed window's record alive; a reply that comes after
  // the window went is dropped.
  std::weak_ptr<WebviewWindow> weak = rec;
  ipc.reply = [weak, id](InvokeResponse response) {
    auto rec = weak.lock();
    if (!rec || rec->destroyed || !rec->impl) return;
    std::string script;
    if (auto* bytes = std::get_if<Bytes>(&response.body)) {
      auto scripts = base64_resolve_scripts(id, response.ok, *bytes);
      // The scripts are the copy the page gets: the bytes go before they are handed on.
      Bytes().swap(*bytes);
      // The parts enter the queue in order and as scripts that are never dropped, so each __part
      // runs before the __resolve that joins them. Another answer may slip in between, since the
      // page files parts by call id.
      for (auto& part : scripts) (void)rec->impl->eval(std::move(part));
      return;
    } else {
      // Sized once: an answer of many MiB (a file's text) is not copied again by growing.
      const std::string text = response.text ? std::move(*response.text) : detail::answer_page_text(response);
      // The answer's JSON is released once its text exists, so a large one is not held while the
      // script is built. For call 7 with the text [1,2] the script is
      // window.__QUORREL_IPC__.__resolve(7,true,[1,2],false); where the last argument says that
      // the value is not base64.
      response.body = nullptr;
      response.text.reset();
      const std::string head =
          "window.__QUORREL_IPC__.__resolve(" + std::to_string(id) + "," + (response.ok ? "true" : "false") + ",";
      constexpr std::string_view tail = ",false);";
      script.reserve(head.size() + text.size() + tail.size());
      script.append(head).append(text).append(tail);
    }
    (void)rec->impl->eval(std::move(script));
  };
  self->core_.on_ipc(rec, std::move(ipc));
}

void GtkBackend::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  UriRequest req;
  req.url = webkit_uri_scheme_request_get_uri(request);
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  UriResponse res = self->core_.on_uri_request(scheme, req);

  GInputStream* stream = nullptr;
  gint64 length = 0;
  // A body with bytes in it goes before static_body; with both empty the answer is a stream of
  // length 0.
  if (res.body.empty()) {
    // Static data of the program: handed to WebKit without a copy.
    length = static_cast<gint64>(res.static_body.size());
    stream = g_memory_input_stream_new_from_data(res.static_body.data(), static_cast<gssize>(length), nullptr);
  } else {
    // WebKit reads the stream after this function has returned, so the bytes must live as long as
    // the stream. Its free function would get the address of the bytes, not of the vector, so that
    // one does nothing and the vector is tied to the stream object, which deletes it at its end.
    auto* body = new std::vector<std::uint8_t>(std::move(res.body));
    length = static_cast<gint64>(body->size());
    stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", body,
                           [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  if (!res.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Dark when the preference is set or the theme's name ends in a dark suffix, compared in lower
// case: Adwaita-dark and Adwaita:dark count, Darkly does not. Without settings the result is
// light.
Theme current_theme() {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  platform::text::make_ascii_lower(theme);
  return dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? Theme::dark : Theme::light;
}

void GtkBackend::on_theme_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WindowEvent ev;
  ev.kind = WindowEventKind::theme_changed;
  ev.theme = current_theme();
  // Stored before the events go out, so theme() called by a listener agrees with the event.
  // windows() returns a list of its own, so the loop holds even if a listener closes a window.
  g_theme = ev.theme;
  for (auto& rec : self->core_.windows()) self->core_.on_window_event(rec, ev);
}

// ---------------------------------------------------------------------------
// Native dialogs

class GtkDialogs final : public plugins::DialogHost {
 public:
  explicit GtkDialogs(GtkBackend& backend) : backend_(backend) {}

  std::optional<std::vector<std::filesystem::path>> open(const plugins::DialogOptions& o) override {
    // The lambda may capture o by reference, because on_main does not return before it has run.
    return on_main<std::optional<std::vector<std::filesystem::path>>>([&] { return run_chooser(o, false); });
  }
  std::optional<std::filesystem::path> save(const plugins::DialogOptions& o) override {
    auto r = on_main<std::optional<std::vector<std::filesystem::path>>>([&] { return run_chooser(o, true); });
    if (!r || r->empty()) return std::nullopt;
    return r->front();
  }
  bool message(const std::string& title, const std::string& text, plugins::MessageKind kind, bool ask) override {
    return on_main<bool>([&] {
      GtkMessageType type = kind == plugins::MessageKind::error     ? GTK_MESSAGE_ERROR
                            : kind == plugins::MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
      // The text is an argument to %s, so a percent sign in it is shown and not read as a format.
      GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                            ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      int r = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Closing the dialog without a button gives another response and counts as false, even when
      // OK is the only button.
      return r == GTK_RESPONSE_OK;
    });
  }

 private:
  template <class T>
  T on_main(const std::function<T()>& fn) {
    // On the loop thread, waiting would block the very loop that has to run the task, so fn runs
    // here. Elsewhere the caller blocks until the user has answered. The promise is shared because
    // a std::function must be copyable and a promise is not.
    if (backend_.core().on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    backend_.post([promise, fn] { promise->set_value(fn()); });
    return fut.get();
  }

  // gtk_dialog_run runs a loop of its own until the answer, so posted tasks and page messages are
  // still handled while the chooser is open.
  std::optional<std::vector<std::filesystem::path>> run_chooser(const plugins::DialogOptions& o, bool save) {
    GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* d =
        gtk_file_chooser_dialog_new(o.title.empty() ? nullptr : o.title.c_str(), nullptr, action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (o.default_path) {
      std::error_code ec;
      // With ec, a path that does not exist counts as no folder instead of throwing. Saving with
      // the default /tmp/out/a.txt opens /tmp/out with the name a.txt filled in; an existing
      // folder as the default sets only the folder.
      if (std::filesystem::is_directory(*o.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
      } else if (save) {
        // A bare name only suggests itself; a path ending in "/" suggests none.
        if (o.default_path->has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, o.default_path->parent_path().c_str());
        }
        if (o.default_path->has_filename()) {
          gtk_file_chooser_set_current_name(chooser, o.default_path->filename().c_str());
        }
      } else {
        gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
      }
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are expected without the dot: png gives the pattern *.png.
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::optional<std::vector<std::filesystem::path>> out;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      // Only acceptance creates the list, so a cancelled dialog returns nothing rather than an
      // empty list. The names and the list are allocated for the caller, so each name is freed
      // once its path has a copy, and the list after them.
      out.emplace();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) {
        out->emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(d);
    return out;
  }

  GtkBackend& backend_;
};

// A host holds nothing but a reference to the backend, so each call can make a new one; the
// backend must outlive it.
std::shared_ptr<plugins::DialogHost> GtkBackend::dialogs() { return std::make_shared<GtkDialogs>(*this); }

}  // namespace

Result<std::unique_ptr<Backend>> make_gtk_backend(AppCore& core) {
  // The libraries must be loaded before init makes the first GTK call. The caller gets either a
  // backend whose display is open or an error with the cause.
  if (const auto& calls = loaded_gtk_calls(); !calls) return std::unexpected(calls.error());
  auto b = std::make_unique<GtkBackend>(core);
  if (!b->init()) return fail(ErrorCode::backend_failed, "no display could be opened");
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace platform::desktop::detail
