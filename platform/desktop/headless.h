#pragma once
// Driving the headless backend in-process. There is no display: each
// webview is a page that the caller plays, making calls as the page's script
// would and reading the events, channel messages and answers it received.
//
//   auto runner = headless::Runner::start(std::move(builder), context).value();
//   auto page = headless::page(runner->app(), "main").value();
//   auto answer = page.invoke("local_server_port", {});
//   page.wait_for_event("app-shutting-down", 2s);
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"

namespace platform::desktop::headless {

struct ReceivedEvent {
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload as the page received it
};

struct CallOptions {
  Headers headers;
  std::optional<Bytes> raw;  // a raw-body call instead of JSON arguments
  // The arguments as JSON text, as a page may write them (equal keys and
  // all); used instead of `args` when set.
  std::optional<std::string> args_text;
  std::chrono::milliseconds timeout{10000};
};

class Page {
 public:
  Page(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  // A call from the page; waits for the answer (an error answer when none
  // comes within the timeout).
  InvokeResponse invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                        CallOptions options = {}) const;
  std::future<InvokeResponse> invoke_async(std::string command, nlohmann::json args = nlohmann::json::object(),
                                           CallOptions options = {}) const;

  std::vector<ReceivedEvent> events() const;
  std::optional<ReceivedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const;
  std::vector<nlohmann::json> channel_messages(std::uint32_t id) const;
  // The same messages as the page received them.
  std::vector<std::string> channel_texts(std::uint32_t id) const;
  bool wait_for_channel_messages(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout) const;

  // A request of the page to a scheme of the application ("app://localhost/..."),
  // answered as the webview would receive it.
  UriResponse request(std::string url) const;

  // The page navigates: a page load starts and finishes.
  void navigate(std::string url) const;
  // The user acts on the window.
  void user_close() const;
  void user_theme(Theme theme) const;
  void user_focus(bool focused) const;

 private:
  AppHandle app_;
  std::string label_;
};

std::optional<Page> page(const AppHandle& app, std::string_view label);

// Builds and runs an application on a thread of its own, which plays the
// process's main thread: the setup hook and the event loop run there.
class Runner {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Runner>> start(Builder builder, Context context,
                                                             RunCallback callback = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  AppHandle app() const { return app_; }
  // The loop's exit code once it has ended (the final exit event delivered).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  struct State;

 private:
  Runner() = default;
  AppHandle app_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::desktop::headless
