// The framework driven in-process through the headless backend: command
// routing and its error texts, state by type, events, plugin order, the exit
// sequence and page loads.
#include <csignal>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <boost/asio/thread_pool.hpp>

#include "platform/desktop/acl.h"
#include "platform/desktop/app.h"
#include "platform/desktop/core.h"
#include "platform/desktop/executor.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/invoke.h"
#include "platform/desktop/page_event_backlog.h"
#include "platform/desktop/plugin.h"
#include "tests/support/expected.h"

namespace desktop = platform::desktop;
using namespace std::chrono_literals;
using desktop::headless::Page;
using nlohmann::json;

namespace {

// The state tests register Counter{1} first and offer Counter{2} later, so the value read back
// tells which registration was kept.
struct Counter {
  int value = 0;
};
// The command needs_state relies on no builder here registering this type: that absence is what
// produces the "state not managed" text. One test adds it later through the handle, to show that a
// running application still accepts a new type.
struct NotManaged {};

// Leaves `acl` and `assets` null, so with this context as it stands plugin commands are refused.
// Tests that call plugin commands compile a permission table into `acl` first. Both labels matter:
// tests address "main" and "other" by name, and the exit tests count on two windows being open.
desktop::Context two_windows() {
  desktop::Context c;
  c.config.product_name = "Test";
  c.config.identifier = "com.example.test";
  c.config.windows = {desktop::WindowConfig{.label = "main"}, desktop::WindowConfig{.label = "other"}};
  return c;
}

// A recorder shared by plugins and callbacks, in arrival order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy and leaves the recorded lines in place, so a second call would give the same
  // lines again followed by newer ones. The lock covers the copy, since callbacks may still be
  // adding from the loop's thread.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Turns an event into the short text that the expected sequences are written in. An exit asked for
// with code 4 gives "exit_requested:4"; one without a code, as when the last window closes, gives
// "exit_requested:none". Changing a text here means changing those lists too.
std::string describe(const desktop::RunEvent& e) {
  switch (e.kind) {
    case desktop::RunEventKind::ready: return "ready";
    case desktop::RunEventKind::exit_requested:
      return "exit_requested:" + (e.code ? std::to_string(*e.code) : std::string("none"));
    case desktop::RunEventKind::exit: return "exit";
    case desktop::RunEventKind::window_event:
      switch (e.window_event.kind) {
        case desktop::WindowEventKind::close_requested: return "close_requested:" + e.label;
        case desktop::WindowEventKind::destroyed: return "destroyed:" + e.label;
        case desktop::WindowEventKind::theme_changed:
          return std::string("theme:") + (e.window_event.theme == desktop::Theme::dark ? "dark" : "light");
        // Focus, resize and move events share one text that carries only the label, so they can be
        // told from the named kinds but not from each other.
        default: return "window:" + e.label;
      }
  }
  return "?";
}

// Holds what the commands share across threads: the pool that runs spawned work and the gate that
// holds one command back. Both are members of the fixture, so they outlive the runner, which is a
// local of each test body.
class AppFixture : public testing::Test {
 protected:
  // The application's commands: a sync one with a named argument, one that
  // needs unmanaged state, an async one, a raw-body one and one that reports
  // the caller.
  desktop::InvokeHandler handler() {
    // The answer tells the framework whether the command was taken. Each known branch resolves,
    // rejects or hands the call on before returning true; false, for an unknown name, makes the
    // framework answer "Command nope not found". Names are compared exactly, so " greet" and
    // "Greet" are unknown.
    return [this](desktop::Invoke& inv) -> bool {
      if (inv.command == "greet") {
        auto name = desktop::arg<std::string>(inv, "name");
        if (!name) {
          inv.resolver.reject(name.error());
          return true;
        }
        inv.resolver.resolve("hello " + *name);
        return true;
      }
      if (inv.command == "needs_state") {
        // The second argument serves the error text: it is the field name that appears between
        // backticks in the expected rejection.
        auto s = desktop::state<NotManaged>(inv, "secretStoreState");
        if (!s) {
          inv.resolver.reject(s.error());
          return true;
        }
        inv.resolver.resolve(nullptr);
        return true;
      }
      if (inv.command == "count") {
        auto s = desktop::state<Counter>(inv);
        if (!s) {
          inv.resolver.reject(s.error());
          return true;
        }
        inv.resolver.resolve((*s)->value);
        return true;
      }
      if (inv.command == "thread") {
        inv.resolver.resolve(inv.app().on_main_thread());
        return true;
      }
      if (inv.command == "slow" || inv.command == "fast") {
        // The call moves into the task, so its resolver stays alive after this handler has
        // returned true and the answer can come later from a pool thread. `inv.app()` is evaluated
        // before the capture moves from `inv`, an order C++17 guarantees. `spawn` takes a
        // std::function, so everything captured must be copyable.
        inv.app().spawn([this, inv = std::move(inv)] {
          // Only "slow" waits, and it occupies one pool thread while it does. "fast" runs the same
          // code without the wait, so it can finish first although it was started second.
          if (inv.command == "slow") gate.wait();
          inv.resolver.resolve(json{{"main", inv.app().on_main_thread()}, {"name", inv.command}});
        });
        return true;
      }
      if (inv.command == "upload") {
        const auto* body = desktop::raw_body(inv);
        if (!body) {
          inv.resolver.reject("expected a raw body");
          return true;
        }
        // The test sends this header as "x-image-extension", so finding it under this spelling
        // also checks that the lookup ignores case. A missing header is reported as an empty
        // string instead of failing the call.
        auto ext = inv.headers.get("X-Image-Extension");
        inv.resolver.resolve(json{{"size", body->size()}, {"ext", ext ? std::string(*ext) : ""}});
        return true;
      }
      if (inv.command == "caller") {
        inv.resolver.resolve(json{{"window", inv.webview.window_label()},
                                  {"webview", inv.webview.label()},
                                  {"local", inv.origin.is_local()}});
        return true;
      }
      if (inv.command == "stream") {
        auto ch = desktop::channel_arg(inv, "onEvent");
        if (!ch) {
          inv.resolver.reject(ch.error());
          return true;
        }
        // All three messages are sent before the command resolves, with n as 0, 1 and 2, so the
        // receiving page can check both their number and their order.
        for (int i = 0; i < 3; ++i) EXPECT_OK(ch->send(json{{"n", i}}));
        inv.resolver.resolve(nullptr);
        return true;
      }
      return false;
    };
  }

  // Hands the builder, which can only be moved, over to a runner. A failed build is recorded with
  // its message and gives null; EXPECT is used because the ASSERT macros cannot be used in a
  // function that returns a value.
  std::unique_ptr<desktop::headless::Runner> start(desktop::Builder b, desktop::Context c = two_windows(),
                                                   desktop::RunCallback cb = {}) {
    // The executor has to be set before the builder is moved into the runner. It is where
    // AppHandle::spawn, and so the "slow" and "fast" commands, does its work.
    desktop::set_executor(b, pool.get_executor());
    auto r = desktop::headless::Runner::start(std::move(b), std::move(c), std::move(cb));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : nullptr;
  }

  // Two threads are the minimum: while "slow" blocks one of them at the gate, "fast" needs the
  // other. With a single thread the ordering test would hang.
  boost::asio::thread_pool pool{2};
  std::latch gate{1};
};

// Expects a refusal and returns its text. A body of raw bytes or of another JSON type becomes a
// placeholder, so the caller's comparison fails with a readable difference instead of an
// exception.
std::string error_text(const desktop::InvokeResponse& r) {
  EXPECT_FALSE(r.ok);
  const auto* j = std::get_if<json>(&r.body);
  return j && j->is_string() ? j->get<std::string>() : std::string("<not a string>");
}

// Expects success and returns the JSON result. If the call was refused, the refusal's body is
// printed with the failure. A raw-bytes body makes std::get throw, which GoogleTest reports as a
// failure of the running test.
json value(const desktop::InvokeResponse& r) {
  EXPECT_TRUE(r.ok) << std::get<json>(r.body).dump();
  return std::get<json>(r.body);
}

struct ErrorCase {
  const char* name;
  std::string command;
  json args;
  std::optional<desktop::Bytes> raw;
  std::string text;
  // GoogleTest finds this function by argument-dependent lookup and prints the case's name with a
  // failure; otherwise it would fall back to dumping the bytes of the struct.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only GetParam. Deriving from TestWithParam instead would bring in a
// second testing::Test base beside the one in AppFixture.
class CommandErrors : public AppFixture, public testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandErrors, RejectWithTheFrameworkText) {
  const auto& c = GetParam();
  desktop::Builder b;
  b.invoke_handler(handler());
  auto runner = start(std::move(b));
  auto page = desktop::headless::page(runner->app(), "main").value();
  desktop::headless::CallOptions opts;
  opts.raw = c.raw;
  EXPECT_EQ(error_text(page.invoke(c.command, c.args, opts)), c.text);
}

// The texts are compared whole, blanks included: " greet" gives two blanks after "Command", one
// from the message and one from the name. An array payload reads like a missing key. In
// "bytes_payload" the raw bytes take precedence over the JSON arguments. The last case is refused
// by access control although no plugin named "store" is registered, so the refusal does not depend
// on the plugin existing.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandErrors,
    testing::Values(ErrorCase{"unknown", "nope", json::object(), {}, "Command nope not found"},
                    ErrorCase{"case_differs", "Greet", {{"name", "x"}}, {}, "Command Greet not found"},
                    ErrorCase{"blank_around", " greet", {{"name", "x"}}, {}, "Command  greet not found"},
                    ErrorCase{"missing_key", "greet", json::object(), {}, "command greet missing required key name"},
                    ErrorCase{
                        "payload_not_object", "greet", json::array(), {}, "command greet missing required key name"},
                    ErrorCase{"wrong_type",
                              "greet",
                              {{"name", 5}},
                              {},
                              "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
                    ErrorCase{"bytes_payload", "greet", json::object(), desktop::Bytes{1, 2},
                              "command greet expected a value for key name but the IPC call used a bytes payload"},
                    ErrorCase{"state_not_managed",
                              "needs_state",
                              json::object(),
                              {},
                              "state not managed for field `secretStoreState` on command `needs_state`. You must call "
                              "`.manage()` before using this command"},
                    ErrorCase{"bad_channel",
                              "stream",
                              {{"onEvent", "nope"}},
                              {},
                              "invalid args `onEvent` for command `stream`: invalid channel value"},
                    ErrorCase{"plugin_without_acl",
                              "plugin:store|get",
                              json::object(),
                              {},
                              "Command plugin:store|get not allowed by ACL"}));

TEST(ArgConversion, NumbersAreCheckedAgainstTheirRange) {
  // Built by hand without an application: the conversions tested here need only the command name
  // and the body.
  desktop::Invoke inv;
  inv.command = "c";
  inv.body = json{{"big", 70000}, {"neg", -1}, {"ok", 7}, {"list", json::array({1, "x"})}, {"nul", nullptr}};
  // 70000 is above 65535, the largest 16-bit value, so it has to be refused and not wrapped to
  // 4464. In the same way -1 must not turn into 4294967295 for the unsigned 32-bit type below.
  EXPECT_EQ(desktop::arg<std::uint16_t>(inv, "big").error(),
            "invalid args `big` for command `c`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(desktop::arg<std::uint32_t>(inv, "neg").error(),
            "invalid args `neg` for command `c`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(desktop::arg<std::uint32_t>(inv, "ok").value(), 7u);
  // The first element converts and the second does not. The error names the key of the whole list
  // but quotes the offending element.
  EXPECT_EQ(desktop::arg<std::vector<int>>(inv, "list").error(),
            "invalid args `list` for command `c`: invalid type: string \"x\", expected i32");
  // For an optional argument, a missing key and an explicit null both mean "no value"; for a plain
  // std::string, the missing key is an error, as the table above shows.
  EXPECT_EQ(desktop::arg<std::optional<std::string>>(inv, "absent").value(), std::nullopt);
  EXPECT_EQ(desktop::arg<std::optional<std::string>>(inv, "nul").value(), std::nullopt);
}

TEST_F(AppFixture, SyncCommandsRunOnTheMainThreadAndAsyncOnesOnTheRuntimeInFinishingOrder) {
  desktop::Builder b;
  b.invoke_handler(handler());
  auto runner = start(std::move(b));
  auto page = desktop::headless::page(runner->app(), "main").value();
  EXPECT_EQ(value(page.invoke("thread")), json(true));

  // Started first and still waiting at the gate when "fast" returns below, which shows that one
  // unfinished command does not hold up the answers of later ones.
  auto slow = page.invoke_async("slow");
  auto fast = page.invoke("fast");
  EXPECT_EQ(value(fast), (json{{"main", false}, {"name", "fast"}}));
  // The gate is still closed, so the future cannot be ready however long the wait. The gate has to
  // open before `slow.get()`, which would otherwise block for good.
  EXPECT_NE(slow.wait_for(50ms), std::future_status::ready);
  gate.count_down();
  EXPECT_EQ(value(slow.get()), (json{{"main", false}, {"name", "slow"}}));
}

TEST_F(AppFixture, RawBodyHeadersCallerAndChannelTravelWithTheCall) {
  desktop::Builder b;
  b.invoke_handler(handler());
  auto runner = start(std::move(b));
  // Uses the second window on purpose: an answer that always reported "main" would fail the caller
  // check.
  auto page = desktop::headless::page(runner->app(), "other").value();
  desktop::headless::CallOptions opts;
  opts.raw = desktop::Bytes(1000, 7);
  opts.headers.add("x-image-extension", "png");
  EXPECT_EQ(value(page.invoke("upload", {}, opts)), (json{{"size", 1000}, {"ext", "png"}}));
  EXPECT_EQ(value(page.invoke("caller")), (json{{"window", "other"}, {"webview", "other"}, {"local", true}}));

  page.navigate("http://example.test/page");
  EXPECT_EQ(value(page.invoke("caller"))["local"], json(false));

  EXPECT_EQ(value(page.invoke("stream", {{"onEvent", desktop::channel_reference(9)}})), json(nullptr));
  // Waits for three messages on channel 9, the id the page chose, so the comparison after it does
  // not depend on the messages having arrived together with the command's answer.
  ASSERT_TRUE(page.wait_for_channel_messages(9, 3, 2s));
  EXPECT_EQ(page.channel_messages(9), (std::vector<json>{{{"n", 0}}, {{"n", 1}}, {{"n", 2}}}));
}

TEST_F(AppFixture, StateIsKeptByTypeAndASecondRegistrationIsIgnored) {
  desktop::Builder b;
  // The builder's Counter{1} has to be in place before the setup hook runs; that is why offering
  // Counter{2} inside the hook is refused. Were it accepted, the hook would return an error and
  // the build would fail.
  b.invoke_handler(handler()).manage(Counter{1}).setup([](desktop::AppHandle& app) -> desktop::SetupResult {
    if (app.manage(Counter{2})) return std::unexpected("second registration was taken");
    return {};
  });
  auto runner = start(std::move(b));
  auto app = runner->app();
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
  EXPECT_EQ(app.try_state<NotManaged>(), nullptr);
  EXPECT_TRUE(app.manage(NotManaged{}));
  EXPECT_NE(app.try_state<NotManaged>(), nullptr);
  auto page = desktop::headless::page(app, "main").value();
  EXPECT_EQ(value(page.invoke("count")), json(1));
}

TEST_F(AppFixture, EventsReachEveryWebviewInOrderAndEmitToOnlyItsTarget) {
  desktop::Builder b;
  auto runner = start(std::move(b));
  auto app = runner->app();
  std::vector<json> heard;
  std::mutex mu;
  auto id = app.listen("tick", [&](const desktop::Event& e) {
    std::lock_guard lock(mu);
    heard.push_back(e.payload);
  });
  int once_count = 0;
  // Stays registered through six emits of "tick" but must count only the first, after which the
  // framework drops it by itself.
  app.once("tick", [&](const desktop::Event&) { ++once_count; });

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.emit("tick", i));
  ASSERT_TRUE(app.emit_to("other", "only-other", "x"));
  // Removing the listener affects the application side only: the webviews still receive the 99
  // emitted next, while `heard` ends at 4.
  app.unlisten(id);
  ASSERT_TRUE(app.emit("tick", 99));

  auto main = desktop::headless::page(app, "main").value();
  auto other = desktop::headless::page(app, "other").value();
  std::vector<json> main_ticks;
  for (auto& e : main.events()) {
    EXPECT_NE(e.name, "only-other");
    if (e.name == "tick") main_ticks.push_back(e.payload);
  }
  EXPECT_EQ(main_ticks, (std::vector<json>{0, 1, 2, 3, 4, 99}));
  // A zero timeout demands that the event is already there: no waiting is needed once emit_to has
  // returned.
  EXPECT_TRUE(other.wait_for_event("only-other", 0ms).has_value());
  EXPECT_EQ(heard, (std::vector<json>{0, 1, 2, 3, 4}));
  EXPECT_EQ(once_count, 1);

  auto bad = app.emit("no spaces", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, desktop::ErrorCode::invalid_event_name);
}

// A page that never takes its events (no display, nothing reading) keeps the
// newest events of each name only: the log's flood drops its own oldest
// lines, never the rare events between them, and the drop is told once.
TEST_F(AppFixture, EventsNoPageTakesAreBoundedPerNameOldestFirst) {
  std::vector<desktop::DroppedPageEvents> told;
  std::mutex told_mu;
  // The notice is one setting for the whole process and captures this test's locals by reference,
  // so it must be cleared before they go away.
  desktop::set_dropped_page_events_notice([&](const desktop::DroppedPageEvents& d) {
    std::lock_guard lock(told_mu);
    told.push_back(d);
  });
  // Clears the notice on every way out, a failed ASSERT included. Declared after `told` and its
  // mutex but before the runner, it is destroyed after the runner has stopped and before the
  // objects the notice writes to.
  struct Unset {
    ~Unset() { desktop::set_dropped_page_events_notice({}); }
  } unset;
  desktop::Builder b;
  auto runner = start(std::move(b));
  auto app = runner->app();
  // Emits well past the bound and by an amount that is not a multiple of it. If the bound were
  // 1000, this would be 3017 lines: numbers 2017 to 3016 survive, and the checkpoints at 0, 500,
  // up to 3000 make seven, which is (3017 + 499) / 500 in integer division.
  const int lines = static_cast<int>(desktop::kUntakenPageEventsPerName) * 3 + 17;
  for (int i = 0; i < lines; ++i) {
    ASSERT_TRUE(app.emit("log://log", json{{"level", 3}, {"message", "request " + std::to_string(i)}}));
    if (i % 500 == 0) {
      ASSERT_TRUE(app.emit("checkpoints:updated", i));
    }
  }
  auto main = desktop::headless::page(app, "main").value();
  std::vector<int> kept_lines;
  std::vector<json> rare;
  for (const auto& e : main.events()) {
    if (e.name == "log://log") {
      // Skips the eight characters of "request " to get the line's number back.
      kept_lines.push_back(std::stoi(e.payload["message"].get<std::string>().substr(8)));
    } else if (e.name == "checkpoints:updated") {
      rare.push_back(e.payload);
      // In its place: after the line it followed, before the next one.
      if (!kept_lines.empty()) {
        EXPECT_LE(kept_lines.back(), e.payload.get<int>());
      }
    }
  }
  ASSERT_EQ(kept_lines.size(), desktop::kUntakenPageEventsPerName);
  EXPECT_EQ(kept_lines.front(), lines - static_cast<int>(desktop::kUntakenPageEventsPerName));
  EXPECT_EQ(kept_lines.back(), lines - 1);
  EXPECT_EQ(rare.size(), static_cast<std::size_t>((lines + 499) / 500));
  {
    std::lock_guard lock(told_mu);
    // Each of the two windows said once that it began to drop.
    ASSERT_EQ(told.size(), 2u);
    for (const auto& d : told) {
      EXPECT_EQ(d.bound, desktop::kUntakenPageEventsPerName);
      // The notice goes out at the first drop, so it reports one event although each window loses
      // more than two thirds of the lines by the end.
      EXPECT_EQ(d.dropped, 1u);
      EXPECT_FALSE(d.window_closed);
    }
  }
}

TEST_F(AppFixture, PluginsSeeSetupAndRunEventsInRegistrationOrderBeforeTheCallback) {
  auto journal = std::make_shared<Journal>();
  auto make = [journal](std::string name) {
    return desktop::PluginBuilder(name)
        .setup([journal, name](const desktop::AppHandle&, const json& config) -> std::expected<void, std::string> {
          // A plugin without an entry in the configuration receives JSON null, which dumps as
          // "null"; "second" gets exactly its own object. The expected list relies on both forms.
          journal->add("setup " + name + " " + config.dump());
          return {};
        })
        .on_event([journal, name](const desktop::AppHandle&, const desktop::RunEvent& e) {
          journal->add(name + " " + describe(e));
        })
        .build();
  };
  desktop::Builder b;
  b.plugin(make("first")).plugin(make("second")).setup([journal](desktop::AppHandle&) -> desktop::SetupResult {
    journal->add("setup hook");
    return {};
  });
  auto ctx = two_windows();
  ctx.config.plugins["second"] = {{"schemes", {"quorrel"}}};
  auto runner = start(std::move(b), std::move(ctx), [journal](const desktop::AppHandle&, const desktop::RunEvent& e) {
    journal->add("callback " + describe(e));
  });
  runner->app().exit(4);
  EXPECT_EQ(runner->wait(5s), 4);
  // Each event passes through the plugins in registration order and then reaches the callback, one
  // event at a time: "second exit_requested:4" comes before "callback exit_requested:4", and no
  // "exit" line comes before all three have seen the request.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{
                                 "setup first null",
                                 R"(setup second {"schemes":["quorrel"]})",
                                 "setup hook",
                                 "first ready",
                                 "second ready",
                                 "callback ready",
                                 "first exit_requested:4",
                                 "second exit_requested:4",
                                 "callback exit_requested:4",
                                 "first exit",
                                 "second exit",
                                 "callback exit",
                             }));
}

TEST_F(AppFixture, AnExitAskedForBeforeTheLoopRunsStillFollowsTheReadyEvent) {
  desktop::Builder b;
  // Builds directly instead of through the runner, so that the loop does not start until
  // run_return is called and the early exit request has time to queue up.
  b.backend(desktop::BackendKind::headless);
  auto app = b.build(two_windows());
  ASSERT_TRUE(app);
  // From another thread, so the request is queued for the loop.
  std::thread([h = app->handle()] { h.exit(5); }).join();
  std::vector<std::string> seen;
  int code =
      app->run_return([&](const desktop::AppHandle&, const desktop::RunEvent& e) { seen.push_back(describe(e)); });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested:5", "exit"}));
}

// The program's stop comes as a signal, and can come while setup still runs:
// it must end the loop through the exit events, not end the process.
TEST_F(AppFixture, AStopSignalledDuringSetupEndsTheLoopThroughItsExitEvents) {
  // Signal dispositions belong to the whole process, so SIGTERM and SIGINT are set back for the
  // tests that follow. Declared first, this runs last, after the application is gone.
  struct DefaultSignalsAfter {
    ~DefaultSignalsAfter() {
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
    }
  } restore;
  desktop::Builder b;
  b.backend(desktop::BackendKind::headless).exit_on_signals();
  // raise returns only after the signal has been handled on this thread. Without exit_on_signals
  // above, SIGTERM's default action would end the test process right here.
  b.setup([](desktop::AppHandle&) -> desktop::SetupResult {
    ::raise(SIGTERM);
    return {};
  });
  auto app = b.build(two_windows());
  ASSERT_TRUE(app);
  std::vector<std::string> seen;
  int code =
      app->run_return([&](const desktop::AppHandle&, const desktop::RunEvent& e) { seen.push_back(describe(e)); });
  // A stop by signal counts as an ordinary exit with code 0, so the callback sees
  // "exit_requested:0" and not "none", and only after "ready".
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested:0", "exit"}));
}

TEST_F(AppFixture, ExitCanBePreventedUntilTheLastWindowCloses) {
  auto journal = std::make_shared<Journal>();
  // Atomic because the test's thread flips it while the callback reads it during event handling.
  auto prevent = std::make_shared<std::atomic<bool>>(true);
  desktop::Builder b;
  auto runner =
      start(std::move(b), two_windows(), [journal, prevent](const desktop::AppHandle&, const desktop::RunEvent& e) {
        if (e.kind == desktop::RunEventKind::ready) return;
        journal->add(describe(e));
        if (e.kind == desktop::RunEventKind::exit_requested && *prevent) e.prevent_exit();
        // Only the window "other" refuses to close, and only while the flag is set, so "main"
        // closes normally even during the first phase.
        if (e.kind == desktop::RunEventKind::window_event &&
            e.window_event.kind == desktop::WindowEventKind::close_requested && e.label == "other" && *prevent)
          e.window_event.prevent_close();
      });
  auto app = runner->app();
  app.exit(2);
  auto main = desktop::headless::page(app, "main").value();
  auto other = desktop::headless::page(app, "other").value();
  other.user_close();  // prevented
  main.user_close();
  // An empty result means the loop is still running after 100 ms: exit(2) was prevented, and
  // closing "main" does not end the application while "other" remains open.
  EXPECT_FALSE(runner->wait(100ms).has_value());
  EXPECT_TRUE(app.get_webview_window("other").has_value());
  EXPECT_FALSE(app.get_webview_window("main").has_value());

  *prevent = false;
  other.user_close();
  // The last window closing asks for an exit without a code, journalled as "none", and the loop
  // then returns 0. The 2 from the earlier, prevented request is not remembered.
  EXPECT_EQ(runner->wait(5s), 0);
  EXPECT_EQ(journal->take(), (std::vector<std::string>{
                                 "exit_requested:2",
                                 "close_requested:other",
                                 "close_requested:main",
                                 "destroyed:main",
                                 "close_requested:other",
                                 "destroyed:other",
                                 "exit_requested:none",
                                 "exit",
                             }));
}

TEST_F(AppFixture, WindowOperationsAndEventsReachTheirListeners) {
  desktop::Builder b;
  auto runner = start(std::move(b));
  auto app = runner->app();
  auto w = app.get_webview_window("main").value();
  std::vector<std::string> seen;
  std::mutex mu;
  w.on_window_event([&](const desktop::WindowEvent& e) {
    std::lock_guard lock(mu);
    // Records theme changes only, since the window operations below may raise other events, such
    // as focus, that would disturb the comparison at the end.
    if (e.kind == desktop::WindowEventKind::theme_changed)
      seen.push_back(e.theme == desktop::Theme::dark ? "dark" : "light");
  });
  ASSERT_TRUE(w.minimize());
  EXPECT_TRUE(w.is_minimized().value());
  ASSERT_TRUE(w.unminimize());
  ASSERT_TRUE(w.hide());
  EXPECT_FALSE(w.is_visible().value());
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.set_focus());
  EXPECT_TRUE(w.is_visible().value());
  EXPECT_FALSE(w.is_minimized().value());
  EXPECT_TRUE(w.is_focused().value());

  auto page = desktop::headless::page(app, "main").value();
  page.user_theme(desktop::Theme::dark);
  auto created = app.create_window(desktop::WindowConfig{.label = "logs-window-local-api-server"});
  ASSERT_TRUE(created);
  // A label identifies one window, so reusing "main" is refused and creates nothing; the count of
  // three below is the two configured windows plus the logs window.
  auto dup = app.create_window(desktop::WindowConfig{.label = "main"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "a window with label `main` already exists");
  EXPECT_EQ(app.webview_windows().size(), 3u);
  // Answered after the theme change was handled: the loop keeps order.
  page.invoke("barrier");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"dark"});
}

TEST_F(AppFixture, PageLoadHookSeesStartAndFinishWithTheWebview) {
  auto journal = std::make_shared<Journal>();
  desktop::Builder b;
  b.on_page_load([journal](const desktop::Webview& wv, const desktop::PageLoadPayload& p) {
    journal->add(wv.label() + (p.event == desktop::PageLoadEvent::started ? " started " : " finished ") + p.url);
  });
  auto runner = start(std::move(b));
  desktop::headless::page(runner->app(), "other")->navigate("app://localhost/index.html");
  desktop::headless::page(runner->app(), "main")->navigate("app://localhost/x");
  // Ending the loop and waiting for it lets both navigations finish before the journal is read.
  // Navigating to "other" first and "main" second fixes the order of the four expected lines.
  runner->app().exit(0);
  ASSERT_EQ(runner->wait(5s), 0);
  EXPECT_EQ(
      journal->take(),
      (std::vector<std::string>{"other started app://localhost/index.html", "other finished app://localhost/index.html",
                                "main started app://localhost/x", "main finished app://localhost/x"}));
}

TEST_F(AppFixture, PluginCommandsPassTheAccessControlAndReceiveTheirScopes) {
  desktop::PermissionTableData data;
  // Two entries cover the same command in the same window and differ in the page they admit: the
  // first matches the application's own pages, the second pages at http addresses. The scope id of
  // the matching entry picks the list in `command_scopes` that the command receives.
  data.allowed["plugin:echo|scopes"] = {
      desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = 1},
      desktop::AccessEntry{.local = false, .remote_url_pattern = "http://*", .windows = {"main"}, .scope_id = 2},
  };
  data.command_scopes[1] = {{json{{"url", "a"}}}, {}};
  data.command_scopes[2] = {{json{{"url", "b"}}}, {}};
  // Global scopes are keyed by plugin name rather than by command, and arrive in `global_allow`
  // beside the command's own scope.
  data.global_scopes["echo"] = {{json{{"url", "g"}}}, {}};
  auto ctx = two_windows();
  ctx.acl = desktop::PermissionTable::compile(std::move(data)).value();
  desktop::CommandTable t;
  t.sync("scopes", [](desktop::Invoke& inv) -> desktop::CommandResult {
    return json{{"allow", inv.access.allow}, {"global", inv.access.global_allow}};
  });
  desktop::Builder b;
  b.plugin(desktop::PluginBuilder("echo").commands(std::move(t)).build());
  auto runner = start(std::move(b), std::move(ctx));
  auto main = desktop::headless::page(runner->app(), "main").value();
  auto other = desktop::headless::page(runner->app(), "other").value();
  EXPECT_EQ(value(main.invoke("plugin:echo|scopes")),
            (json{{"allow", {{{"url", "a"}}}}, {"global", {{{"url", "g"}}}}}));
  // Both entries list only the window "main", so the same command from a local page in "other" is
  // refused before the plugin sees it.
  EXPECT_EQ(error_text(other.invoke("plugin:echo|scopes")), "Command plugin:echo|scopes not allowed by ACL");
  main.navigate("http://remote.test/x");
  // After the navigation the page is remote, the second entry matches, and the command gets scope
  // 2 ("b") in place of scope 1 ("a").
  EXPECT_EQ(value(main.invoke("plugin:echo|scopes"))["allow"], (json{{{"url", "b"}}}));
}

TEST_F(AppFixture, APluginCommandThatThrowsAnswersWithAnErrorAndTheApplicationGoesOn) {
  desktop::PermissionTableData data;
  // All four commands need an entry; without one they would be refused by access control and the
  // throwing code would never run.
  for (const char* name : {"plugin:echo|sync", "plugin:echo|async", "plugin:echo|deferred", "plugin:echo|fine"}) {
    data.allowed[name] = {desktop::AccessEntry{.local = true, .windows = {"main"}}};
  }
  auto ctx = two_windows();
  ctx.acl = desktop::PermissionTable::compile(std::move(data)).value();
  auto throwing = [](desktop::Invoke&) -> desktop::CommandResult { throw std::runtime_error("basic_filebuf"); };
  desktop::CommandTable t;
  // The three kinds fail in different places: the first two in a function that returns a result,
  // the deferred one in a function that owns the call and would answer through its resolver. The
  // caller must get the same kind of error text from each.
  t.sync("sync", throwing).async("async", throwing).deferred("deferred", [](desktop::Invoke) {
    throw std::runtime_error("basic_filebuf");
  });
  t.sync("fine", [](desktop::Invoke&) -> desktop::CommandResult { return json("ok"); });
  desktop::Builder b;
  b.plugin(desktop::PluginBuilder("echo").commands(std::move(t)).build());
  auto runner = start(std::move(b), std::move(ctx));
  auto main = desktop::headless::page(runner->app(), "main").value();
  for (const char* name : {"plugin:echo|sync", "plugin:echo|async", "plugin:echo|deferred"}) {
    EXPECT_EQ(error_text(main.invoke(name)), std::string("command ") + name + " failed: basic_filebuf");
  }
  EXPECT_EQ(value(main.invoke("plugin:echo|fine")), json("ok"));
}

// A task queued behind the exit never runs; it must not keep the application
// alive once every handle outside it is gone.
TEST(HeadlessLoop, TasksLeftWhenTheLoopEndsReleaseTheApplication) {
  // A weak reference observes the application core without keeping it alive, so its expiry at the
  // end shows that no strong reference is left anywhere.
  std::weak_ptr<desktop::detail::AppCore> core;
  {
    auto runner = desktop::headless::Runner::start(desktop::Builder{}, two_windows()).value();
    desktop::AppHandle app = runner->app();
    core = app.core();
    std::promise<void> posted;
    // The task holds a copy of the handle, which is a strong reference to the core. The core gives
    // access to the backend that queues the task, so a queue that kept unrun tasks would keep the
    // core alive through them. Posting from inside a task makes sure that the inner one lands
    // behind the exit.
    app.core()->backend().post([app, &posted] {
      app.exit(0);
      // Both are queued behind the exit, in the loop and after it.
      app.core()->backend().post([app] { ADD_FAILURE() << "ran after the exit"; });
      posted.set_value();
    });
    // Waits until the inner task has been queued; `posted` is captured by reference and must still
    // exist when the loop's thread sets it.
    posted.get_future().wait();
    ASSERT_TRUE(runner->wait(60s));
    app.core()->backend().post([app] { ADD_FAILURE() << "ran after the loop ended"; });
  }
  EXPECT_TRUE(core.expired());
}

TEST_F(AppFixture, AFailingSetupHookOrPluginStopsTheBuild) {
  {
    desktop::Builder b;
    b.setup([](desktop::AppHandle&) -> desktop::SetupResult { return std::unexpected("Store not initialized"); });
    auto r = desktop::headless::Runner::start(std::move(b), two_windows());
    ASSERT_FALSE(r);
    // The hook's own text comes through unchanged, whereas a plugin's error, below, is prefixed
    // with the plugin's name to show which one failed.
    EXPECT_EQ(r.error().code, desktop::ErrorCode::setup_failed);
    EXPECT_EQ(r.error().message, "Store not initialized");
  }
  {
    desktop::Builder b;
    b.plugin(desktop::PluginBuilder("broken")
                 .setup([](const desktop::AppHandle&, const json&) -> std::expected<void, std::string> {
                   return std::unexpected("no socket");
                 })
                 .build());
    auto r = desktop::headless::Runner::start(std::move(b), two_windows());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to setup plugin broken: no socket");
  }
}

}  // namespace
