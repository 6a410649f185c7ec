#include "src/core/server/agent_switch_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::agent_switch_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(NonEmptyEnv, TrimsAndTreatsBlankOrBrokenValuesAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"padded", "  v2 ", "v2"},
      {"blank", "   ", std::nullopt},
      {"tabs_and_newlines", "\t on\n", "on"},
      {"empty", "", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
      {"not_utf8", std::string("v\xff"), std::nullopt},
      {"inner_space_kept", " a b ", "a b"},
  };
  for (const auto& c : cases) {
    test_support::EnvOverride env;
    env.set("QUORREL_TEST_SWITCH", c.value);
    EXPECT_EQ(non_empty_env("QUORREL_TEST_SWITCH"), c.expected) << c.name;
  }
}

TEST(TidyNetSwitch, TheServiceTurnsItOnAndTheVariableCanOnlyTurnItOff) {
  struct Case {
    const char* name;
    TidyNetInputs in;
    bool enabled;
  };
  const Case cases[] = {
      {"largest_threshold", {true, 134'217'727, std::nullopt}, true},
      {"threshold_too_large", {true, 134'217'728, std::nullopt}, false},
      {"threshold_zero", {true, 0, std::nullopt}, false},
      {"threshold_one", {true, 1, std::nullopt}, true},
      {"no_threshold", {true, std::nullopt, std::nullopt}, false},
      {"service_off_variable_on", {false, 4096, true}, false},
      {"service_on_variable_off", {true, 4096, false}, false},
      {"service_on_variable_on", {true, 4096, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_net_enabled(c.in), c.enabled) << c.name;
}

TEST(TidyNetSwitch, AttachmentSizesAreSummedOverThoseThatResolve) {
  test_support::TempDir data;
  fs::create_directories(data / "attachments");
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e.png";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7.webp";
  std::ofstream(data / "attachments" / a) << std::string(300, 'x');
  std::ofstream(data / "attachments" / b) << std::string(45, 'y');
  const TidyNetInputs on{true, 1000, std::nullopt};

  // Members in the order the page reads them.
  EXPECT_EQ(tidy_net_switch(data.path(), on, std::nullopt).dump(), R"({"enabled":true,"thresholdBytes":1000})");
  EXPECT_EQ(tidy_net_switch(data.path(), on, std::vector<std::string>{}).dump(),
            R"({"enabled":true,"thresholdBytes":1000})");
  EXPECT_EQ(tidy_net_switch(data.path(), on, std::vector<std::string>{"nothing.png", "../etc/passwd"}).dump(),
            R"({"enabled":true,"thresholdBytes":1000,"attachmentFileBytes":0})");
  EXPECT_EQ(
      tidy_net_switch(data.path(), on,
                      std::vector<std::string>{(data / "attachments" / a).string(), (data / "attachments" / b).string(),
                                               "attachments/" + b, (data / "attachments" / "gone.png").string()})
          .dump(),
      R"({"enabled":true,"thresholdBytes":1000,"attachmentFileBytes":345})");
  // Off: nothing else is said, and nothing is looked at.
  EXPECT_EQ(tidy_net_switch(data.path(), TidyNetInputs{}, std::vector<std::string>{a}).dump(), R"({"enabled":false})");
}

}  // namespace
}  // namespace app_lib::core::server::agent_switch_commands
