/*
 * Feeds a table of command lines to the uninstall parser and checks both the exit status and the
 * parsed request. Rows without a status must let the application start; rows with 87 but no kind
 * are recognised yet malformed.
 */
#include "src/core/updater/uninstall.h"

#include <gtest/gtest.h>

namespace app_lib::core::updater::uninstall {
namespace {

constexpr const char* kId = "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";

TEST(Uninstall, RecognisedRequestsEndWith87AndOthersStartNormally) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::optional<int> status;
    std::optional<Command::Kind> well_formed;
  };
  // The malformed rows fail at different checks: argument count, missing braces, missing dashes
  // (34 characters instead of 38), a text of the right length without hex digits, and a single 'g'
  // in the last place.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--help"}, std::nullopt, std::nullopt},
      {{"foo", "--uninstall"}, std::nullopt, std::nullopt},
      {{"--UNINSTALL", kId}, std::nullopt, std::nullopt},
      {{"--uninstall", kId}, 87, Command::Kind::Start},
      {{"--uninstall", "{5F0C3A4E-1B2C-4D5E-8F90-A1B2C3D4E5F6}"}, 87, Command::Kind::Start},
      {{"--uninstall-run", kId}, 87, Command::Kind::Run},
      {{"--uninstall-run"}, 87, std::nullopt},
      {{"--uninstall-run", kId, kId}, 87, std::nullopt},
      {{"--uninstall-run", "5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6"}, 87, std::nullopt},
      {{"--uninstall-run", "{5f0c3a4e1b2c4d5e8f90a1b2c3d4e5f6}"}, 87, std::nullopt},
      {{"--uninstall-run", "{not-a-uuid-at-all-but-36-chars-long!}"}, 87, std::nullopt},
      {{"--uninstall", "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5fg}"}, 87, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"quorrel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string name = args.size() > 1 ? args[1] + (args.size() > 2 ? " " + args[2] : "") : "(none)";
    EXPECT_EQ(exit_code_if_requested(args), c.status) << name;
    auto request = parse(args);
    // Nothing more to compare for an ordinary start; the lines below need a request.
    if (!c.status) continue;
    ASSERT_TRUE(request) << name;
    EXPECT_EQ(request->command.has_value(), c.well_formed.has_value()) << name;
    if (request->command) {
      EXPECT_EQ(request->command->kind, *c.well_formed) << name;
      // The id is kept as typed, so the upper-case row must come back in upper case.
      EXPECT_EQ(request->command->argument, args[2]) << name;
    }
  }
}

}  // namespace
}  // namespace app_lib::core::updater::uninstall
