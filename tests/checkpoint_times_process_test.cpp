// The checkpoint store's times are UTC whatever zone the user's machine is
// in: the whole application runs under a zone whole hours ahead of UTC and
// under one a half hour off, and the project's creation time, a checkpoint's
// time in its commit message and the name of a project moved aside are each
// read against the UTC clock around the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/env_override.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"

namespace {
namespace checkpoint_times {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::system_clock;
using test_support::probe_steps::edit;
using test_support::probe_steps::invocation;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

fs::path project_dir(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "vorn-checkpoints")
      return e.path();
  return {};
}

std::optional<system_clock::time_point> utc_time(int y, int mo, int d, int h, int mi, int s,
                                                 std::string_view fraction) {
  if (fraction.size() > 9) return std::nullopt;
  long long nanos = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + (c - '0');
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::nanoseconds(nanos);
}

// "2026-12-31T11:07:29.123+00:00", with a fraction of any length or none.
std::optional<system_clock::time_point> parse_rfc3339(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
    return std::nullopt;
  std::string_view rest = std::string_view(text).substr(19);
  if (!rest.ends_with("+00:00")) return std::nullopt;
  rest.remove_suffix(6);
  std::string_view fraction;
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
    fraction = rest.substr(1);
  }
  return utc_time(y, mo, d, h, mi, s, fraction);
}

// "20261231T110729232": date, "T", time and three millisecond digits.
std::optional<system_clock::time_point> parse_compact(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (text.size() != 18 || std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      used != 15)
    return std::nullopt;
  return utc_time(y, mo, d, h, mi, s, std::string_view(text).substr(15));
}

// The stamp lies between the UTC clock's readings before and after the run
// that wrote it; a stamp in local time would be hours away.
void expect_within(const std::string& what, const std::string& text, std::optional<system_clock::time_point> at,
                   system_clock::time_point before, system_clock::time_point after) {
  ASSERT_TRUE(at) << what << ": " << text;
  EXPECT_GE(*at, std::chrono::floor<std::chrono::milliseconds>(before)) << what << ": " << text;
  EXPECT_LE(*at, after) << what << ": " << text;
}

TEST(CheckpointTimesProcess, StampsAreUtcInEveryZone) {
  // Written out rather than named, so they need no zone files.
  for (const char* zone : {"JST-9", "NST3:30NDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    {
      test_support::EnvOverride tz("TZ", zone);
      ::tzset();
      const std::time_t at = 1'700'000'000;
      std::tm local{};
      std::tm utc{};
      ASSERT_NE(::localtime_r(&at, &local), nullptr);
      ASSERT_NE(::gmtime_r(&at, &utc), nullptr);
      ASSERT_TRUE(local.tm_hour != utc.tm_hour || local.tm_min != utc.tm_min) << "the zone is in force";
    }
    ::tzset();
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    test_support::TempDir home;
    const fs::path blend = home / "scenes" / "clock.blend";
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 792;
    fakes::FakeBlenderExtension ext(options);
    ext.set_scene("CLOCK\n");
    const std::string id = project_id_of(blend.string());
    const auto env = test_support::extension_probe_env(home, ext.port(), {{"TZ", zone}});

    // The first run makes the project and keeps one checkpoint.
    const auto before_first = system_clock::now();
    const auto first = test_support::run_probe(
        home, json::array({edit("tick = 1"), snapshot("tick"), invocation("checkpoints_history", {{"projectId", id}})}),
        env, {.name = "first"});
    const auto after_first = system_clock::now();
    ASSERT_EQ(first.process.exit_code, 0) << first.diagnostics();
    auto tagged = first.tagged();
    ASSERT_TRUE(tagged[1]["ok"]) << tagged[1];
    ASSERT_TRUE(tagged[2]["ok"]) << tagged[2];
    ASSERT_EQ(tagged[2]["body"].size(), 1u) << tagged[2];
    // The history reads the time back out of the checkpoint's commit message.
    const std::string committed = tagged[2]["body"][0].value("timestamp", "");
    expect_within("commit message time", committed, parse_rfc3339(committed), before_first, after_first);

    const fs::path project = project_dir(home.path(), id);
    ASSERT_FALSE(project.empty());
    std::ifstream meta_file(project / "project.json");
    const json meta = json::parse(meta_file, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(meta.is_object()) << meta;
    const std::string created = meta.value("created_at", "");
    expect_within("created_at", created, parse_rfc3339(created), before_first, after_first);

    // A store that cannot be read (its folder replaced by a file): the next
    // snapshot moves the project aside under a name that carries the time of
    // the move.
    fs::remove_all(project / "repo" / ".vorn");
    std::ofstream(project / "repo" / ".vorn") << "not a store";
    const auto before_second = system_clock::now();
    const auto second =
        test_support::run_probe(home, json::array({edit("tock = 1"), snapshot("tock")}), env, {.name = "second"});
    const auto after_second = system_clock::now();
    ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
    std::vector<std::string> moved;
    for (const auto& e : fs::directory_iterator(project.parent_path() / ".quarantine"))
      if (e.path().filename().string().starts_with(id + "-")) moved.push_back(e.path().filename().string());
    ASSERT_EQ(moved.size(), 1u) << second.diagnostics();
    const std::string stamp = moved[0].substr(id.size() + 1);
    expect_within("quarantine folder name", moved[0], parse_compact(stamp), before_second, after_second);
  }
}

}  // namespace checkpoint_times
}  // namespace
