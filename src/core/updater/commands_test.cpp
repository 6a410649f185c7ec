// The update commands through the running application's page, against the
// fake release storage.
#include "src/core/updater/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/headless.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

class UpdateCommands : public testing::Test {
 protected:
  UpdateCommands() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CACHE_HOME", (home / "cache").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string())
        .set("QUORREL_RELEASE_STORAGE_URL", storage.base_url())
        .set("QUORREL_UPDATER_SIGNING_KEY", "test-signing-key");
    auto c = context::make_context();
    EXPECT_TRUE(c) << c.error();
    auto r = desktop::headless::Runner::start(make_builder(), *c);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }

  json call(std::string command, json args) {
    auto r = page->invoke(std::move(command), std::move(args));
    const json& body = std::get<json>(r.body);
    return r.ok ? body : json{{"rejected", body}};
  }
  json check(std::string current = "2.0.0") {
    return call("check_for_app_updates", {{"nonceSeed", "page-seed"}, {"currentVersion", current}});
  }
  void serve(json manifest) { storage.queue_manifest({200, manifest.dump()}); }

  TempDir home;
  EnvOverride env;
  fakes::FakeReleaseStorage storage;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(UpdateCommands, NewerSlotVersionAnswersTheManifestWithTheSlotsValues) {
  serve({{"version", "9.0.0"},
         {"notes", "n"},
         {"force_update", true},
         {"platforms", {{slot_key(), {{"version", "2.1.0"}}}}},
         {"url", "u"}});
  json answer = check();
  EXPECT_EQ(answer.dump(), json::parse(R"({"version":"2.1.0","notes":"n","pub_date":null,"platforms":{")" + slot_key() +
                                       R"(":{"version":"2.1.0"}},"url":"u","signature":null,"force_update":null})")
                               .dump());
  auto seen = storage.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signed_headers);
  EXPECT_EQ(seen[0].header_problem, "");
  EXPECT_EQ(seen[0].target, "/version/latestV2.json");
  EXPECT_EQ(seen[0].headers["x-client-session"], "page-seed");
}

TEST_F(UpdateCommands, SlotDecidesOverTheTopLevel) {
  struct Case {
    const char* name;
    json manifest;
    json expected_version;  // null: no update
  };
  const Case cases[] = {
      {"slot equal to current", {{"version", "9.0.0"}, {"platforms", {{slot_key(), {{"version", "2.0.0"}}}}}}, nullptr},
      {"only another slot",
       {{"version", "9.0.0"}, {"platforms", {{"darwin-x86_64", {{"version", "9.0.0"}}}}}},
       nullptr},
      {"slot version a number", {{"version", "3.0.0"}, {"platforms", {{slot_key(), {{"version", 3}}}}}}, "3.0.0"},
      {"slot without version", {{"version", "3.1.0"}, {"platforms", {{slot_key(), json::object()}}}}, "3.1.0"},
      {"no platforms", {{"version", "3.2.0"}}, "3.2.0"},
      {"older top level", {{"version", "1.0.0"}}, nullptr},
  };
  for (const auto& c : cases) {
    serve(c.manifest);
    json answer = check();
    if (c.expected_version.is_null()) {
      EXPECT_TRUE(answer.is_null()) << c.name << ": " << answer.dump();
    } else {
      ASSERT_TRUE(answer.is_object()) << c.name << ": " << answer.dump();
      EXPECT_EQ(answer["version"], c.expected_version) << c.name << ": " << answer.dump();
    }
  }
}

TEST_F(UpdateCommands, FailuresAnswerTheErrorText) {
  storage.queue_manifest({404, "gone"});
  EXPECT_EQ(check(), json({{"rejected", "Invalid response from server: Status 404 Not Found: gone"}}));
}

TEST_F(UpdateCommands, IsUpdateAvailableComparesTheTwoTexts) {
  EXPECT_EQ(call("is_update_available", {{"currentVersion", "1.9"}, {"latestVersion", "v2.0"}}), json(true));
  EXPECT_EQ(call("is_update_available", {{"currentVersion", "2.0"}, {"latestVersion", "2.0.0"}}), json(false));
}

TEST_F(UpdateCommands, UpToDateSweepsStalePartialsUnlessADownloadRuns) {
  fs::path dir = *update_partials_dir();
  fs::create_directories(dir);
  const fs::path stale = dir / "2.1.0-0123456789abcdef.part";
  std::ofstream(stale) << "x";
  {
    std::lock_guard lock(update_downloads().mu);
    update_downloads().in_flight.emplace();
  }
  serve({{"version", "1.0.0"}});
  EXPECT_TRUE(check().is_null());
  EXPECT_TRUE(fs::exists(stale));
  {
    std::lock_guard lock(update_downloads().mu);
    update_downloads().in_flight.reset();
  }
  EXPECT_TRUE(check().is_null());
  EXPECT_FALSE(fs::exists(stale));
}

TEST(CaptureOnce, EachKindAndKeyOnce) {
  EXPECT_TRUE(should_capture_once("kind_a", "linux-x86_64"));
  EXPECT_FALSE(should_capture_once("kind_a", "linux-x86_64"));
  EXPECT_TRUE(should_capture_once("kind_b", "linux-x86_64"));
  EXPECT_TRUE(should_capture_once("kind_a", "linux-aarch64"));
}

TEST(SlotKey, IsSystemAndArchitecture) { EXPECT_TRUE(slot_key().starts_with("linux-")); }

}  // namespace
}  // namespace app_lib::core::updater::commands
