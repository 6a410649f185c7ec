/*
 * Exercises variable lookup inside and outside a command, and the parsing of switch texts. The
 * fixture installs find_call as the process-wide extractor and sets a known process value; each
 * test then runs lookups either directly or inside a VORN_CONTEXT scope, whose context decides
 * whether client values apply.
 */
#include "vorn-base/src/env.h"

#include <gtest/gtest.h>

#include "tests/support/env_override.h"

namespace {

using vorn_base::env::CallEnvironment;
using vorn_base::env::var;
using vorn_base::runtime::ContextValue;
using vorn_base::runtime::VORN_CONTEXT;

struct CommandContext : ContextValue {
  std::optional<CallEnvironment> call;
};

std::optional<CallEnvironment> find_call(const ContextValue& value) {
  // The cast yields null for a context of another type, which is then reported as carrying no call
  // environment.
  if (auto* c = dynamic_cast<const CommandContext*>(&value)) return c->call;
  return std::nullopt;
}

struct OtherContext : ContextValue {};

class VornEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_base::env::set_context_environment(&find_call);  // first caller wins; later calls change nothing
    // The slot outlives a single test, so from the second SetUp on the install above returns
    // false. What matters is that the slot holds this function, and without it the override tests
    // would prove nothing.
    ASSERT_EQ(vorn_base::env::context_environment(), &find_call);
  }
  test_support::EnvOverride process_{"VORN_AUTH_PATH", "/process/auth"};
};

TEST_F(VornEnv, CallEnvironmentReplacesTheProcessValuesOfThePathVariables) {
  process_.set("VORN_GLOBAL_PATH", "/process/global").set("VORN_OTHER", "x");
  auto ctx = std::make_shared<CommandContext>();
  ctx->call = CallEnvironment{"/client/global", std::nullopt};
  VORN_CONTEXT.sync_scope(ctx, [] {
    EXPECT_EQ(var("VORN_GLOBAL_PATH"), "/client/global");
    EXPECT_EQ(var("VORN_AUTH_PATH"), std::nullopt);  // absent for the client: absent here
    // Only the two path variables are overridden; another name is read from the process even
    // inside the command.
    EXPECT_EQ(var("VORN_OTHER"), "x");
  });
}

TEST_F(VornEnv, ProcessEnvironmentOutsideACommandOrWithoutCallEnvironment) {
  EXPECT_EQ(var("VORN_AUTH_PATH"), "/process/auth");
  auto local = std::make_shared<CommandContext>();  // a command run in this process
  // The context type matches but its call is empty, so find_call returns nullopt and the process
  // value shows through.
  VORN_CONTEXT.sync_scope(local, [] { EXPECT_EQ(var("VORN_AUTH_PATH"), "/process/auth"); });
  VORN_CONTEXT.sync_scope(std::make_shared<OtherContext>(), [] { EXPECT_EQ(var("VORN_AUTH_PATH"), "/process/auth"); });
}

TEST_F(VornEnv, InvalidUtf8CountsAsUnset) {
  // The byte 0xff can never occur in UTF-8, so process_var rejects the whole value instead of
  // returning part of it.
  process_.set("VORN_AUTH_PATH", "/bad\xff");
  EXPECT_EQ(var("VORN_AUTH_PATH"), std::nullopt);
  process_.set("VORN_AUTH_PATH", std::nullopt);
  EXPECT_EQ(var("VORN_AUTH_PATH"), std::nullopt);
}

// The switches VORN_STORE_RETAIN and VORN_IMMUTABLE_STORE_VERIFY_WRITE, and
// the commit settings of type bool, read their text this way.
TEST(VornSwitch, OnlyOneOrTrueInAnyCaseTurnsItOn) {
  struct Row {
    const char* text;
    bool on;
  };
  // The off rows guard against looser parsing: "2" against a nonzero test, " 1" against trimming,
  // "truee" against a prefix match.
  const Row rows[] = {
      {"1", true},   {"true", true}, {"TRUE", true},   {"True", true},   {"tRuE", true},
      {"", false},   {"0", false},   {"2", false},     {"yes", false},   {"on", false},
      {" 1", false}, {"1 ", false},  {"true ", false}, {"truee", false}, {"false", false},
  };
  for (const Row& row : rows) EXPECT_EQ(vorn_base::env::switch_is_on(row.text), row.on) << '"' << row.text << '"';
}

}  // namespace
