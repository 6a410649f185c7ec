/*
 * Lets a caller play a page and its user against an application that has no display. A Page keeps
 * an application handle and a window label; the methods that need a window look it up when called,
 * so a closed one gives an empty or error answer. Calls and user actions are posted to the
 * backend's loop, while what the page received is read on the caller's thread under the window's
 * lock. Runner supplies that loop on a second thread: start returns once the application is built,
 * and the destructor ends the loop and joins. Blocking calls such as invoke belong off the loop's
 * thread, which must be free to answer.
 */
#include "platform/desktop/headless.h"

#include <thread>

#include "platform/desktop/core.h"
#include "platform/desktop/headless_window.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"

namespace platform::desktop::headless {

namespace {

// Null when the label is unknown, the record has no window behind it, or the window belongs to
// another backend (the dynamic_cast fails). The pointer is owned by the record, so a caller that
// uses it in a posted task takes rec_out as well and keeps that alive in the task.
detail::HeadlessWindow* headless_window(const AppHandle& app, std::string_view label,
                                        std::shared_ptr<detail::WebviewWindow>* rec_out = nullptr) {
  auto rec = app.core()->window(label);
  if (!rec || !rec->impl) return nullptr;
  if (rec_out) *rec_out = rec;
  return dynamic_cast<detail::HeadlessWindow*>(rec->impl.get());
}

}  // namespace

// The window is checked for at this moment only; it may close later while the Page is still held.
std::optional<Page> page(const AppHandle& app, std::string_view label) {
  if (!headless_window(app, label)) return std::nullopt;
  return Page(app, std::string(label));
}

// The body comes from the first source that is set: raw, then args_text, then args. A raw call
// leaves msg.text unset.
std::future<InvokeResponse> Page::invoke_async(std::string command, nlohmann::json args, CallOptions options) const {
  // Shared because the reply and the posted task are stored as std::function, which needs copyable
  // captures, and a promise can only be moved.
  auto promise = std::make_shared<std::promise<InvokeResponse>>();
  auto fut = promise->get_future();
  std::shared_ptr<detail::WebviewWindow> rec;
  if (!headless_window(app_, label_, &rec)) {
    promise->set_value(InvokeResponse{false, nlohmann::json("the page's window is gone")});
    return fut;
  }
  detail::IpcMessage msg;
  msg.command = std::move(command);
  if (options.raw) {
    msg.body = std::move(*options.raw);
  } else if (options.args_text) {
    msg.body = platform::json::parse_or_discarded(*options.args_text);
    // The page's text is spliced in unparsed, so what a parser would merge survives: {"a":1,"a":2}
    // becomes {"payload":{"a":1,"a":2}}.
    msg.text = std::make_shared<const std::string>("{\"payload\":" + *options.args_text + "}");
  } else {
    // The text is made before args is moved into the body; the other way round it would be written
    // from a moved-from value.
    msg.text = std::make_shared<const std::string>(platform::json::text(nlohmann::json{{"payload", args}}));
    msg.body = std::move(args);
  }
  msg.headers = std::move(options.headers);
  msg.reply = [promise](InvokeResponse r) { promise->set_value(std::move(r)); };
  auto core = app_.core();
  // on_ipc runs on the loop's thread, as a real page's message would; the captured core and record
  // stay alive until then.
  core->backend().post([core, rec, msg = std::move(msg)]() mutable { core->on_ipc(rec, std::move(msg)); });
  return fut;
}

InvokeResponse Page::invoke(std::string command, nlohmann::json args, CallOptions options) const {
  // Read first, since options is moved away by the call below.
  auto timeout = options.timeout;
  auto fut = invoke_async(std::move(command), std::move(args), std::move(options));
  // Giving up does not cancel the command. A late answer still has the shared promise to go to,
  // and nobody reads it.
  if (fut.wait_for(timeout) != std::future_status::ready)
    return InvokeResponse{false, nlohmann::json("no answer within the time limit")};
  return fut.get();
}

std::vector<ReceivedEvent> Page::events() const {
  auto* w = headless_window(app_, label_);
  return w ? w->events() : std::vector<ReceivedEvent>{};
}

std::optional<ReceivedEvent> Page::wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const {
  auto* w = headless_window(app_, label_);
  return w ? w->wait_for_event(name, timeout) : std::nullopt;
}

std::vector<nlohmann::json> Page::channel_messages(std::uint32_t id) const {
  auto* w = headless_window(app_, label_);
  return w ? w->channel_messages(id) : std::vector<nlohmann::json>{};
}

std::vector<std::string> Page::channel_texts(std::uint32_t id) const {
  auto* w = headless_window(app_, label_);
  return w ? w->channel_texts(id) : std::vector<std::string>{};
}

bool Page::wait_for_channel_messages(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout) const {
  auto* w = headless_window(app_, label_);
  return w && w->wait_for_channel_messages(id, count, timeout);
}

UriResponse Page::request(std::string url) const {
  UriRequest req;
  req.url = std::move(url);
  const auto colon = req.url.find("://");
  const std::string scheme = colon == std::string::npos ? std::string() : req.url.substr(0, colon);
  return app_.core()->on_uri_request(scheme, req);
}

void Page::navigate(std::string url) const {
  std::shared_ptr<detail::WebviewWindow> rec;
  auto* w = headless_window(app_, label_, &rec);
  if (!w) return;
  auto core = app_.core();
  core->backend().post([core, rec, w, url = std::move(url)] {
    // The window may have been destroyed between the post and this task; then no page load is
    // reported.
    if (rec->destroyed) return;
    // Set before the two load events, so a handler that asks the window for its URL sees the new
    // one.
    w->set_url(url);
    core->on_page_load(rec, PageLoadPayload{url, PageLoadEvent::started});
    core->on_page_load(rec, PageLoadPayload{url, PageLoadEvent::finished});
  });
}

// Goes through request_close, the core's path for a close that is asked for, instead of destroying
// the window here.
void Page::user_close() const {
  auto rec = app_.core()->window(label_);
  if (!rec) return;
  auto core = app_.core();
  core->backend().post([core, rec] { core->request_close(rec); });
}

void Page::user_theme(Theme theme) const {
  std::shared_ptr<detail::WebviewWindow> rec;
  auto* w = headless_window(app_, label_, &rec);
  if (!w) return;
  auto core = app_.core();
  // State first, then the event, both on the loop's thread: a handler that reads the theme back
  // gets the value it was told of.
  core->backend().post([core, rec, w, theme] {
    w->set_theme(theme);
    WindowEvent ev;
    ev.kind = WindowEventKind::theme_changed;
    ev.theme = theme;
    core->on_window_event(rec, ev);
  });
}

void Page::user_focus(bool focused) const {
  std::shared_ptr<detail::WebviewWindow> rec;
  auto* w = headless_window(app_, label_, &rec);
  if (!w) return;
  auto core = app_.core();
  core->backend().post([core, rec, w, focused] {
    w->set_focused(focused);
    WindowEvent ev;
    ev.kind = WindowEventKind::focused;
    ev.focused = focused;
    core->on_window_event(rec, ev);
  });
}

// ---------------------------------------------------------------------------

struct Runner::State {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // Under mu; empty until run_return has returned.
  std::optional<int> code;
};

// The backend set on the builder is overridden with the headless one. The new thread both builds
// and runs the application, and the result of the build comes back through a promise.
Result<std::unique_ptr<Runner>> Runner::start(Builder builder, Context context, RunCallback callback) {
  builder.backend(BackendKind::headless);
  auto state = std::make_shared<State>();
  auto built = std::make_shared<std::promise<Result<AppHandle>>>();
  auto built_fut = built->get_future();
  state->thread = std::thread([state, built, builder = std::move(builder), context = std::move(context),
                               callback = std::move(callback)]() mutable {
    auto app = builder.build(std::move(context));
    if (!app) {
      built->set_value(std::unexpected(app.error()));
      return;
    }
    // Handed over before the loop runs, so start may return while the loop has yet to begin; tasks
    // posted in that gap wait in the backend's queue.
    built->set_value(app->handle());
    int code = app->run_return(std::move(callback));
    std::lock_guard lock(state->mu);
    state->code = code;
    state->cv.notify_all();
  });
  auto handle = built_fut.get();
  if (!handle) {
    // The thread has already left or is about to. Without the join, destroying a joinable
    // std::thread would terminate the process.
    state->thread.join();
    return std::unexpected(handle.error());
  }
  auto runner = std::unique_ptr<Runner>(new Runner());
  runner->app_ = *handle;
  runner->state_ = state;
  return runner;
}

// Gives nullopt when the time runs out. The code stays stored, so waiting again after the end
// returns it at once.
std::optional<int> Runner::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->code.has_value(); });
  return state_->code;
}

// Blocks until the application's thread has finished. An exit is requested only while no code is
// stored, and in the form that cannot be prevented, since a handler that kept the loop going would
// make the join wait forever.
Runner::~Runner() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard lock(state_->mu);
    done = state_->code.has_value();
  }
  if (!done) app_.request_exit_unpreventable(0);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace platform::desktop::headless
