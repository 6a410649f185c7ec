#include "src/core/blender/installer.h"

#include <gtest/gtest.h>

namespace app_lib::core::blender::installer {
namespace {

using namespace std::chrono_literals;

TEST(InstallCoordinator, DeclinesStatusSetups) {
  const auto now = platform::async::now();
  const std::filesystem::path exe = "/opt/blender/blender";
  struct Case {
    const char* name;
    InstallCoordinatorState state;
    bool declines;
  } cases[] = {
      {"fresh", {}, false},
      {"in flight", {.setup_in_flight = true}, true},
      {"rerun pending", {.rerun_pending = true}, true},
      {"four attempts", {.last_attempt = now - 61s, .attempt_count = 4}, false},
      {"five attempts", {.last_attempt = now - 61s, .attempt_count = 5}, true},
      {"exactly 60 s ago", {.last_attempt = now - 60s, .attempt_count = 1}, true},
      {"61 s ago", {.last_attempt = now - 61s, .attempt_count = 1}, false},
      {"handled", {.handled_executables = {exe}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.declines_status(exe, now), c.declines) << c.name;
}

TEST(PendingRestart, ClearedOnlyByItsOwnToken) {
  testing::reset();
  const auto first = record_pending_restart(4, 2);
  const auto second = record_pending_restart(4, 3);
  clear_pending_restart_if(first);
  ASSERT_TRUE(pending_restart());
  EXPECT_EQ(*pending_restart(), (PendingRestart{4, 3, second}));
  clear_pending_restart_if(second);
  EXPECT_FALSE(pending_restart());
}

}  // namespace
}  // namespace app_lib::core::blender::installer
