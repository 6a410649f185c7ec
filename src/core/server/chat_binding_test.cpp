/*
 * Exercises the binding rules, the eviction order and the limit on reports through the public
 * functions. The registry and the set of reported misses are process-wide, so the fixture clears
 * both around each test.
 */
#include "src/core/server/chat_binding.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::chat_binding {
namespace {

http::Headers turn(std::optional<std::string> id) {
  http::Headers h;
  if (id) h.add("x-quorrel-turn-id", *id);
  return h;
}

class ChatBindings : public testing::Test {
 protected:
  // Resetting also makes a record usable again after a test has made it fail.
  ChatBindings() { reset_for_tests(); }
  ~ChatBindings() override { reset_for_tests(); }
};

TEST_F(ChatBindings, BindingForms) {
  struct Case {
    const char* binding;
    bool valid;
  } cases[] = {{"legacy/thread-1", true},
               {"new/42/thread-1", true},
               {"new/042/thread-1", false},
               {"new/12345678901234567/t", false},
               {"new/1234567890123456/t", true},
               {"new//t", false},
               {"new/4a/t", false},
               {"legacy/", false},
               {"legacy/a b", false},
               {"other/t", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_binding(c.binding), c.valid) << c.binding;
  EXPECT_EQ(register_chat_binding("-bad", "legacy/t").error(), BindingError::invalid_turn_id);
  EXPECT_EQ(register_chat_binding("t", "legacy/").error(), BindingError::invalid_binding);
  // The failure leaves the registry unusable until the fixture resets it, so this check has to
  // come last.
  registered_chat_bindings().fail_next_use();
  EXPECT_EQ(register_chat_binding("t", "legacy/t").error(), BindingError::registry_unavailable);
}

TEST_F(ChatBindings, LeastRecentlyUsedIsEvicted) {
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(register_chat_binding(fmt::format("t{}", i), "legacy/x"));
  // The lookup moves t0 behind t127, which leaves t1 as the oldest; registering t128 then evicts
  // t1 and not t0.
  EXPECT_EQ(chat_binding_for_request(turn(" t0 "), false), "legacy/x") << "trimmed and touched";
  ASSERT_TRUE(register_chat_binding("t128", "legacy/y"));
  EXPECT_TRUE(chat_binding_for_request(turn("t0"), false));
  EXPECT_FALSE(chat_binding_for_request(turn("t1"), false));

  // Re-registering replaces in place and evicts nothing.
  ASSERT_TRUE(register_chat_binding("t2", "new/7/z"));
  EXPECT_EQ(chat_binding_for_request(turn("t2"), true), "new/7/z");
  registered_chat_bindings().with([](auto& b) { EXPECT_EQ(b.size(), 128u); });
}

TEST_F(ChatBindings, MissingBindingsReportedOncePerKey) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  EXPECT_FALSE(chat_binding_for_request(turn(std::nullopt), false));
  // The transport is not part of the key, so this second miss without a turn id adds no report.
  EXPECT_FALSE(chat_binding_for_request(turn(std::nullopt), true));
  EXPECT_EQ(rec.count("agent_proxy", "chat_binding_missing"), 1u);
  EXPECT_EQ(rec.log_count("[agent-messages] chat_binding_missing transport=http turn_id_present=false"), 1u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(chat_binding_for_request(turn(fmt::format("u{}", i)), true));
  }
  // The empty key takes one of the 32 places and u0 to u30 take the other 31. From u31 on, and
  // through the whole second round, misses stay silent.
  EXPECT_EQ(rec.count("agent_proxy", "chat_binding_missing"), 32u);
}

}  // namespace
}  // namespace app_lib::core::server::chat_binding
