// The previous run's version as the running application's page reads it.
#include "src/core/updater/launch_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::launch_version {
namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

// One stored value and the answer expected for it; the name also becomes the test's suffix, so it
// may hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::optional<json> stored;  // nothing: no "version" key
  json answer;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One application per process: each case is its own test.
class PreviousAppVersion : public testing::TestWithParam<Case> {};

// Writes a store file as a previous run would have left it, starts the application on it and asks
// through the page's command.
TEST_P(PreviousAppVersion, TheStoredTextTrimmedOrNull) {
  const Case& c = GetParam();
  test_support::TempDir home;
  test_support::EnvOverride env;
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", home.path().string())
      .set("XDG_CACHE_HOME", (home / "cache").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("XDG_RUNTIME_DIR", home.path().string())
      .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  // Asked for only after the environment points into the temporary home, so the real user folders
  // stay out of the test.
  const auto folder = app::commands::get_vesk_data_folder_path();
  std::filesystem::create_directories(folder);
  json store = json::object();
  if (c.stored) store["version"] = *c.stored;
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // application starts and reads it.
  std::ofstream(folder / "store.json") << store.dump();

  auto context = context::make_context();
  ASSERT_TRUE(context) << context.error();
  auto runner = desktop::headless::Runner::start(make_builder(), *context);
  ASSERT_TRUE(runner) << runner.error().message;
  auto page = *desktop::headless::page((*runner)->app(), "main");
  auto r = page.invoke("get_previous_app_version");
  ASSERT_TRUE(r.ok) << c.name;
  // std::get throws if the body holds another alternative, so an answer of the wrong kind fails
  // the test too.
  EXPECT_EQ(std::get<json>(r.body), c.answer) << c.name;
}

// The number 5 is not a text, so it counts as empty and gives null, just like blanks alone or a
// missing key. The no-break space and em space show that trimming goes beyond ASCII blanks.
INSTANTIATE_TEST_SUITE_P(Stored, PreviousAppVersion,
                         testing::Values(Case{"text_with_blanks", json(" 2.2.14\n"), json("2.2.14")},
                                         Case{"number", json(5), json(nullptr)},
                                         Case{"only_blanks", json(" \t\n"), json(nullptr)},
                                         Case{"unicode_blanks", json("\u00a02.2.14\u2003"), json("2.2.14")},
                                         Case{"missing", std::nullopt, json(nullptr)}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_lib::core::updater::launch_version
