// The thread and message commands as the web interface reaches them: through
// the dispatcher's table, with the data folder from the settings.
#include <gtest/gtest.h>

#include "platform/desktop/headless.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::threads::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own headless application around the command table and talks to it through one
// page. A fatal check that fails in SetUp makes gtest skip the test body, so the tests use page
// without checking it first.
class ThreadsThroughDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::Builder builder;
    builder.invoke_handler(dispatch_command);
    auto context = context::make_context();
    ASSERT_TRUE(context) << context.error();
    auto runner_or = desktop::headless::Runner::start(std::move(builder), std::move(*context));
    ASSERT_TRUE(runner_or) << runner_or.error().message;
    runner = std::move(*runner_or);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }

  // The answer's JSON, or its error text prefixed with "error: ".
  std::string call(std::string command, json args = json::object()) {
    auto r = page->invoke(std::move(command), std::move(args));
    const json& body = std::get<json>(r.body);
    if (r.ok) return body.dump();
    // A string error is taken raw, without the quotes dump() would put round it, so tests compare
    // with plain text such as error: Thread not found.
    return "error: " + (body.is_string() ? body.get<std::string>() : body.dump());
  }

  // The order matters: env takes its value from home, and both exist before SetUp makes the
  // context. Destruction runs backwards, so page and runner go while the folder and the variable
  // are still in place.
  test_support::TempDir home;
  test_support::EnvOverride env{"XDG_DATA_HOME", home.path().string()};
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(ThreadsThroughDispatch, CommandsWorkOnTheDataFolder) {
  const fs::path threads = home / "Vesk" / "data" / "threads";
  EXPECT_EQ(call("list_threads"), "[]");
  EXPECT_EQ(call("create_thread", {{"thread", {{"id", "t1"}, {"title", "Chat"}}}}), R"({"id":"t1","title":"Chat"})");
  EXPECT_TRUE(fs::exists(threads / "t1" / "thread.json"));
  EXPECT_EQ(call("create_thread_assistant", {{"threadId", "t1"}, {"assistant", {{"id", "a"}}}}), R"({"id":"a"})");
  EXPECT_EQ(call("get_thread_assistant", {{"threadId", "t1"}}), R"({"id":"a"})");
  // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the expected text has
  // id, text, thread_id although the argument starts with thread_id.
  EXPECT_EQ(call("create_message", {{"message", {{"thread_id", "t1"}, {"id", "m1"}, {"text", "hi"}}}}),
            R"({"id":"m1","text":"hi","thread_id":"t1"})");
  EXPECT_EQ(call("modify_message", {{"message", {{"thread_id", "t1"}, {"id", "m1"}, {"text", "hello"}}}}),
            R"({"id":"m1","text":"hello","thread_id":"t1"})");
  EXPECT_EQ(call("list_messages", {{"threadId", "t1"}}), R"([{"id":"m1","text":"hello","thread_id":"t1"}])");
  EXPECT_EQ(call("delete_message", {{"threadId", "t1"}, {"messageId", "m1"}}), "null");
  EXPECT_EQ(call("list_messages", {{"threadId", "t1"}}), "[]");
  // modify_thread stores its argument as the whole metadata: the title and the assistant written
  // above are gone, and the next list shows only the id.
  EXPECT_EQ(call("modify_thread", {{"thread", {{"id", "t1"}}}}), "null");
  EXPECT_EQ(call("list_threads"), R"([{"id":"t1"}])");
  EXPECT_EQ(call("delete_thread", {{"threadId", "t1"}}), "null");
  EXPECT_FALSE(fs::exists(threads / "t1"));
}

TEST_F(ThreadsThroughDispatch, EveryThreadCommandHasABody) {
  const char* names[] = {"list_threads",         "create_thread",           "modify_thread",           "delete_thread",
                         "get_thread_assistant", "create_thread_assistant", "modify_thread_assistant", "list_messages",
                         "create_message",       "modify_message",          "delete_message"};
  // The calls pass no arguments, so a complaint about a missing key is a fine answer here. Only
  // the not-available text for that command fails the test.
  for (const char* name : names) {
    EXPECT_NE(call(name), "error: " + not_available_text(name)) << name;
  }
}

TEST_F(ThreadsThroughDispatch, ArgumentAndCommandErrors) {
  EXPECT_EQ(call("list_messages"), "error: command list_messages missing required key threadId");
  EXPECT_EQ(call("delete_message", {{"threadId", "t1"}}),
            "error: command delete_message missing required key messageId");
  // The key thread is present, so the call gets past the check for required keys and is refused
  // for the id missing inside it.
  EXPECT_EQ(call("modify_thread", {{"thread", {{"title", "x"}}}}), "error: Missing thread id");
  EXPECT_EQ(call("get_thread_assistant", {{"threadId", "none"}}), "error: Thread not found");
  EXPECT_EQ(call("list_messages", {{"threadId", "../../etc"}}), "error: Invalid thread id");
}

}  // namespace
}  // namespace app_lib::core::threads::commands
