#include "src/core/rarur_process/app_hook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app_lib::core::rarur_process::app_hook {
namespace {

TEST(HiddenModeRequested, OnlyWhenTheFlagIsTheOnlyArgument) {
  const std::vector<std::string> only{"quorrel", "--rarur-shell-guard"};
  const std::vector<std::string> extra{"quorrel", "--rarur-shell-guard", "x"};
  const std::vector<std::string> none{"quorrel"};
  const std::vector<std::string> other{"quorrel", "--rarur-shell-guardx"};
  EXPECT_TRUE(hidden_mode_requested(only, "--rarur-shell-guard"));
  EXPECT_FALSE(hidden_mode_requested(extra, "--rarur-shell-guard"));
  EXPECT_FALSE(hidden_mode_requested(none, "--rarur-shell-guard"));
  EXPECT_FALSE(hidden_mode_requested(other, "--rarur-shell-guard"));
}

TEST(AsciiJson, EscapesEverythingAboveAsciiAsLowercaseUtf16Units) {
  nlohmann::json v = {{"b", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80 \x7F"}, {"a", {1, "\n\""}}};
  EXPECT_EQ(ascii_json(v), "{\"a\":[1,\"\\n\\\"\"],\"b\":\"caf\\u00e9 \\u2026 \\ud83d\\ude00 \x7F\"}");
}

}  // namespace
}  // namespace app_lib::core::rarur_process::app_hook
