/*
 * Tests the context factories, the open-file limit arithmetic, the lazily made statistics and the
 * lookup of the running command's context. Contexts are mostly inspected directly; the lookup case
 * instead runs a coroutine with the context in task-local scope and blocks until it finishes. The
 * last case expects the process to die when no context is set.
 */
#include "vorn-revision/src/runtime.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vorn-base/src/env.h"
#include "vorn-base/src/runtime.h"

namespace {

using namespace vorn_revision;
using runtime::ExecutionContext;

std::shared_ptr<const vorn_base::runtime::ContextValue> as_value(std::shared_ptr<const ExecutionContext> c) {
  return c;
}

TEST(ExecutionContext, NewClientFillsTheCommandId) {
  auto fresh = ExecutionContext::new_client({}, relay::EventDispatcher::make(std::nullopt));
  const std::string id = fresh->global_args.command_id.to_string();
  // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(fresh->dispatcher.command_id(), id);
  EXPECT_EQ(fresh->context_kind, ExecutionContext::kClientContext);
  EXPECT_FALSE(fresh->call_environment);
  EXPECT_FALSE(fresh->suppress_branch_store.load());

  interface::VornGlobalArgs args;
  // An id supplied by the caller must survive unchanged in both the arguments and the dispatcher.
  args.command_id = interface::VornString::from_bytes(std::string_view("cmd-7"));
  auto given = ExecutionContext::new_client(std::move(args), relay::EventDispatcher::make(std::nullopt));
  EXPECT_EQ(given->global_args.command_id.as_bytes(), "cmd-7");
  EXPECT_EQ(given->dispatcher.command_id(), "cmd-7");

  EXPECT_EQ(ExecutionContext::make_default()->context_kind, ExecutionContext::kDefaultContext);
}

TEST(ExecutionContext, OpenFileLimitIsRaisedUpToTheHardLimit) {
  // The three cases are a hard limit below the wanted value, one above it, and a soft limit that
  // is already high enough.
  EXPECT_EQ(runtime::raised_open_file_limit(256, 10'240), 10'240u);
  EXPECT_EQ(runtime::raised_open_file_limit(256, 1'000'000), 131'072u);
  EXPECT_EQ(runtime::raised_open_file_limit(200'000, 1'000'000), 200'000u);
}

// A slot needs only a default-constructible type, since it is filled by `std::make_shared<T>()`.
struct Counters {
  int value = 0;
};

TEST(ExecutionContext, LazyStatisticsAreOneInstance) {
  auto context = ExecutionContext::make_default();
  auto a = context->fragment_stats<Counters>();
  a->value = 5;
  EXPECT_EQ(context->fragment_stats<Counters>(), a);
  // Both slots are asked for the same type, so unequal pointers show that they are separate.
  EXPECT_NE(context->push_stats<Counters>(), a);
}

TEST(ExecutionContext, UserIdAndContextLookup) {
  // No scope is active yet, so the lenient lookup returns null.
  EXPECT_EQ(runtime::try_execution_context(), nullptr);
  auto context = ExecutionContext::new_client({}, relay::EventDispatcher::make(std::nullopt));
  context->call_environment = vorn_base::env::CallEnvironment{"/call/global", std::nullopt};
  // The lambda captures nothing: it can reach the context only through the task-local value, as
  // command code does.
  auto body = []() -> boost::asio::awaitable<std::string> {
    auto ctx = runtime::execution_context();
    EXPECT_EQ(runtime::try_execution_context(), ctx);
    EXPECT_EQ(co_await ctx->user_id(), "");
    co_await ctx->set_user_id("user-1");
    EXPECT_EQ(vorn_base::env::var("VORN_GLOBAL_PATH"), std::optional<std::string>("/call/global"));
    EXPECT_EQ(vorn_base::env::var("VORN_AUTH_PATH"), std::nullopt);
    co_return co_await ctx->user_id();
  };
  auto r =
      vorn_base::runtime::core_runtime().block_on(vorn_base::runtime::VORN_CONTEXT.scope(as_value(context), body()));
  EXPECT_EQ(r.value(), "user-1");
}

TEST(ExecutionContextDeath, OutsideACommandIsFatal) {
  // The threadsafe style runs the death test in a freshly executed copy of the test binary, not
  // just a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runtime::execution_context(), "VORN_CONTEXT");
}

}  // namespace
