/*
 * Exercises the connection registry against real files in temporary folders, comparing what a call
 * answers, what `snapshot` shows and what the file holds. Some tests start from a hand-written
 * file through `load`, the others build a registry around an empty state and let its own writes
 * create the file. Times are passed in where the call takes one, so day changes need no waiting.
 * Write failures come from swapping the registry's folder for a plain file, and unreadable files
 * are looked for under their set-aside name.
 */
#include "src/core/server/connections.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace app_lib::core::server::connections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::system_clock;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConnectionRegistry, LoadDropsUnknownAppsAndYesterdaysCount) {
  test_support::TempDir dir;
  const auto now = system_clock::now();
  const LocalDate today = local_date(now);
  // Thirty hours back is always an earlier local date, even when a clock change makes a day 25
  // hours long. It can be two dates back (03:00 gives 21:00 two days before), which serves as
  // well: the count only has to belong to another day.
  const LocalDate yesterday = local_date(now - hours(30));
  const fs::path file = dir / kFileName;
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before `load` reads it.
  std::ofstream(file) << json{{"apps",
                               {{"cursor",
                                 {{"tasks_today", 5}, {"tasks_day", yesterday.text()}, {"client_name", "Cursor"}}},
                                {"grok", {{"tasks_today", 3}, {"tasks_day", today.text()}, {"extra", 1}}},
                                {"vscode", {{"tasks_today", 1}}}}}}
                             .dump();
  auto registry = ConnectionRegistry::load(file, today);
  auto apps = registry->snapshot();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].app, "cursor");
  EXPECT_EQ(apps[0].tasks_today, 0u) << "yesterday's count";
  EXPECT_EQ(apps[0].client_name, "Cursor");
  EXPECT_EQ(apps[1].app, "grok");
  EXPECT_EQ(apps[1].tasks_today, 3u);
  EXPECT_EQ(slurp(file).find("vscode") != std::string::npos, true) << "nothing is written while loading";

  // The stale 5 was already dropped to 0, so this task makes 1, not 6. This is also the first
  // write since loading.
  auto counted = registry->record_task("cursor", now);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->tasks_today, 1u);
  const json written = json::parse(slurp(file));
  EXPECT_FALSE(written["apps"].contains("vscode")) << "the next write drops the unknown app";
  EXPECT_EQ(written["apps"]["cursor"]["tasks_day"], today.text());
}

TEST(ConnectionRegistry, ExactFileAndPageForms) {
  test_support::TempDir dir;
  // The folder "sub" does not exist yet, so the first write has to create it.
  ConnectionRegistry registry(dir / "sub" / kFileName, {});
  const auto at = system_clock::time_point(std::chrono::milliseconds(1700000000123));
  registry.record_seen("rarur", "rarur-cli", at);
  {
    // The block ends the lock before `snapshot` below needs the same mutex, which is not
    // recursive.
    auto locked = registry.lock();
    locked.state.apps["comfyui"] = AppConnection::make("comfyui");
    locked.state.apps["comfyui"].install_path = "/n/quorrel";
    ASSERT_TRUE(registry.persist(locked.state));
  }
  // Compared as text, so member order and nulls count too. Absent values are written as null,
  // except `installPath`, which is left out. Apps stand in the map's key order, comfyui before
  // rarur.
  EXPECT_EQ(slurp(dir / "sub" / kFileName),
            R"({"apps":{"comfyui":{"configured_at_ms":null,"last_seen_at_ms":null,"last_task_at_ms":null,)"
            R"("tasks_today":0,"tasks_day":null,"client_name":null,"installPath":"/n/quorrel"},)"
            R"("rarur":{"configured_at_ms":null,"last_seen_at_ms":1700000000123,"last_task_at_ms":null,)"
            R"("tasks_today":0,"tasks_day":null,"client_name":"rarur-cli"}}})");
  auto apps = registry.snapshot();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].app, "rarur") << "known-app order, not key order";
  EXPECT_EQ(to_json(apps[0]).dump(), R"({"app":"rarur","clientName":"rarur-cli","configuredAtMs":null,)"
                                     R"("lastSeenAtMs":1700000000123,"lastTaskAtMs":null,"tasksToday":0})");
  EXPECT_EQ(to_json(apps[1])["installPath"], "/n/quorrel");
  EXPECT_FALSE(to_json(apps[0]).contains("installPath"));
}

TEST(ConnectionRegistry, TasksTodayRollsOverAtLocalMidnight) {
  test_support::TempDir dir;
  ConnectionRegistry registry(dir / kFileName, {});
  const auto day1 = system_clock::now();
  EXPECT_EQ(registry.record_task("grok", day1), std::nullopt) << "no record, nothing counted";
  registry.record_seen("grok", "grok-cli", day1);
  EXPECT_EQ(registry.record_task("grok", day1)->tasks_today, 1u);
  EXPECT_EQ(registry.record_task("grok", day1)->tasks_today, 2u);
  // The count goes from 2 to 1: the new day resets it to 0 before the task is added.
  auto next_day = registry.record_task("grok", day1 + hours(30));
  ASSERT_TRUE(next_day);
  EXPECT_EQ(next_day->tasks_today, 1u);
  EXPECT_EQ(next_day->last_task_at_ms, epoch_millis(day1 + hours(30)));
  // A task also counts as contact, so it moves the last-seen time forward from `day1`.
  EXPECT_EQ(next_day->last_seen_at_ms, next_day->last_task_at_ms);
  // Five seconds before the epoch must give 0, not wrap round to a huge unsigned number.
  EXPECT_EQ(epoch_millis(system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

// A change the file does not take is not made: the page is shown what the
// file holds, before and after the failed write, and the next write that
// succeeds starts from it.
TEST(ConnectionRegistry, AFailedWriteChangesNothing) {
  struct Case {
    const char* name;
    std::function<bool(ConnectionRegistry&)> change;  // true: the change answered success
  };
  const Case cases[] = {
      {"mark configured", [](ConnectionRegistry& r) { return r.mark_configured("grok").has_value(); }},
      {"installed for an app",
       [](ConnectionRegistry& r) { return r.mark_configured("comfyui", "/n/ComfyUI-Quorrel").has_value(); }},
      {"forget all", [](ConnectionRegistry& r) { return r.forget_all().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // The registry gets a folder of its own so that the folder can be moved away, file included,
    // and put back later.
    const fs::path file = dir / "registry" / kFileName;
    ConnectionRegistry registry(file, {});
    ASSERT_TRUE(registry.mark_configured("cursor"));
    const std::string written = slurp(file);
    const auto before = registry.snapshot();
    // The folder gives way to a file: every later write fails.
    fs::rename(dir / "registry", dir / "registry-moved");
    // A plain file where the folder should be makes writes fail even for root, whom permission
    // bits would not stop.
    std::ofstream(dir / "registry") << "x";
    EXPECT_FALSE(c.change(registry));
    const auto after = registry.snapshot();
    ASSERT_EQ(after.size(), before.size());
    // Compared through `to_json` because `AppConnection` defines no equality.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(to_json(after[i]), to_json(before[i]));
    EXPECT_EQ(slurp(dir / "registry-moved" / kFileName), written);
    // The folder back, the next change is written over the state that was kept.
    fs::remove(dir / "registry");
    fs::rename(dir / "registry-moved", dir / "registry");
    ASSERT_TRUE(registry.mark_configured("grok"));
    // Only the presence of the records is checked, so the default date, 1970-01-01, does for
    // `today`.
    auto kept = parse_persisted(slurp(file), LocalDate{});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->apps.contains("cursor"));
    EXPECT_TRUE(kept->apps.contains("grok"));
  }
  ConnectionRegistry registry(test_support::TempDir().path() / "x" / kFileName, {});
  EXPECT_EQ(registry.mark_configured("vscode").error(), MarkError::unknown_app);
  EXPECT_TRUE(registry.snapshot().empty());
}

TEST(ConnectionRegistry, AnUnreadableFileIsSetAsideAndStartsEmpty) {
  // The last text is 22 bytes of valid JSON and 4,194,283 spaces, 4,194,305 bytes in all: one over
  // the limit, so nothing but its size can get it refused.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"apps\":"},
      {"trailing text", R"({"apps":{}} x)"},
      {"wrong member type", R"({"apps":{"cursor":{"tasks_today":"many"}}})"},
      {"bad day", R"({"apps":{"cursor":{"tasks_day":"yesterday"}}})"},
      {"day the calendar lacks", R"({"apps":{"cursor":{"tasks_day":"2026-02-30"}}})"},
      // A whole registry, padded past the 4 MiB the reader takes.
      {"over 4 MiB", R"({"apps":{"cursor":{}}})" + std::string((4u << 20) - 21, ' ')},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path file = dir / kFileName;
    std::ofstream(file) << c.text;
    auto registry = ConnectionRegistry::load(file, local_date(system_clock::now()));
    EXPECT_TRUE(registry->snapshot().empty()) << c.name;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path());
    // Exactly one entry means the file was moved, not copied, and that no fresh registry was
    // written in its place.
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_TRUE(aside[0].filename().string().starts_with(std::string(kFileName) + ".corrupt.")) << c.name;
    EXPECT_EQ(slurp(aside[0]), c.text) << c.name;
  }
  {
    // A FIFO at the name is not read (that could wait for ever) and is kept aside.
    test_support::TempDir dir;
    const fs::path file = dir / kFileName;
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto registry = ConnectionRegistry::load(file, local_date(system_clock::now()));
    EXPECT_TRUE(registry->snapshot().empty());
    // `symlink_status` looks at the directory entry itself and never opens it, so the check cannot
    // block on a FIFO.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with(std::string(kFileName) + ".corrupt."));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
  }
  test_support::TempDir dir;
  // A missing file is no error: nothing is set aside, and loading does not create it.
  EXPECT_TRUE(ConnectionRegistry::load(dir / "missing.json", LocalDate{})->snapshot().empty());
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

}  // namespace
}  // namespace app_lib::core::server::connections
