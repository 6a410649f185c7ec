/*
 * Checks the file list, the two searches, the storage keys and the tail readers against real files
 * in a temporary folder. The fixture points the state folder into that folder and can replace
 * creation times through the process-wide test hook, which its destructor clears again. Tests of
 * the rollout order set their times with write_created before searching. The last test runs the
 * lookup in a forked child, because it gives up its user identity, and gets the resulting path
 * back through a pipe.
 */
#include "src/core/logging/diagnostic_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/facts/facts.h"
#include "src/core/logging/test_hooks.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content. If the path is a link, the write
// goes to its target.
void write(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class DiagnosticFiles : public ::testing::Test {
 protected:
  // The hook outlives the fixture, so a reader left in place would answer for later tests too. A
  // null reader brings back the file system's times.
  ~DiagnosticFiles() override { test_hooks::set_creation_time_reader(nullptr); }

  // Writes a file and gives it a creation time `at` seconds after a fixed
  // instant (none: its creation time cannot be read). From then on the rollout
  // search reads these times instead of the file system's, for every path.
  void write_created(const fs::path& p, std::optional<int> at) {
    write(p);
    // The reader holds its own copy of the map, so it must be installed again after each change;
    // it also keeps no reference to the fixture.
    created_[p] = at;
    test_hooks::set_creation_time_reader(
        [created = created_](const fs::path& path) -> std::optional<std::chrono::system_clock::time_point> {
          auto it = created.find(path);
          // A path that was never registered is treated like one registered without a time, so the
          // search ignores it.
          if (it == created.end() || !it->second) return std::nullopt;
          return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + *it->second));
        });
  }

  // tmp must be declared before the members below it, because their initializers build paths from
  // it.
  test_support::TempDir tmp;
  test_support::EnvOverride env{"XDG_STATE_HOME", (tmp / "state").string()};
  fs::path data = tmp / "data";
  fs::path rarur = data / "rarur-app-server";

 private:
  std::map<fs::path, std::optional<int>> created_;
};

// Nothing has been written below data, which shows that the first three rows do not depend on
// existing files.
TEST_F(DiagnosticFiles, ThreeRowsWithoutCodingAgentFolder) {
  auto files = diagnostic_log_paths(data, "2.2.15");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (DiagnosticFile{"app-2.2.15.log", data / "logs" / "app-2.2.15.log", DiagnosticFileKind::AppLog}));
  EXPECT_EQ(files[1], (DiagnosticFile{"app-2.2.15.openai-sdk.log", data / "logs" / "openai-sdk.log",
                                      DiagnosticFileKind::ComponentLog}));
  EXPECT_EQ(files[2].name, "app-2.2.15.blender-extension.log");
  EXPECT_EQ(files[2].path, tmp / "state" / "Quorrel" / "logs" / "blender-extension.log");
}

TEST_F(DiagnosticFiles, LegacyAppLogKeepsVersionedName) {
  write(data / "logs" / "app.log");
  auto files = diagnostic_log_paths(data, "2.2.15");
  EXPECT_EQ(files[0].name, "app-2.2.15.log");
  EXPECT_EQ(files[0].path, data / "logs" / "app.log");
  // Once both logs exist the versioned one takes precedence over the legacy one.
  write(data / "logs" / "app-2.2.15.log");
  EXPECT_EQ(app_log_path(data / "logs", "2.2.15"), data / "logs" / "app-2.2.15.log");
}

// No creation times are set here, so the rollout row depends on the temporary folder's file system
// reporting birth times.
TEST_F(DiagnosticFiles, EmptyVersionNames) {
  write(rarur / "a" / "b" / "sessions" / "2025" / "01" / "01" / "rollout-1.jsonl");
  write(rarur / "thread-map.v3.json.corrupt-1-2");
  auto files = diagnostic_log_paths(data, "");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].name, "app.log");
  EXPECT_EQ(files[3].name, ".rarur-rollout.jsonl");
  EXPECT_EQ(files[3].kind, DiagnosticFileKind::RarurRollout);
  EXPECT_EQ(files[4].name, ".thread-map-corrupt.json");
  EXPECT_EQ(files[4].kind, DiagnosticFileKind::CorruptThreadMap);
}

// The 2026 folder is visited first, but its file has time 1 and the one from 2025 has time 2;
// folder order decides what is examined, not what wins.
TEST_F(DiagnosticFiles, NewestCreationTimeWinsOverNewestFolder) {
  fs::path sessions = rarur / "home" / "x" / "sessions";
  write_created(sessions / "2026" / "01" / "01" / "rollout-new-folder.jsonl", 1);
  write_created(sessions / "2025" / "12" / "31" / "rollout-created-later.jsonl", 2);
  EXPECT_EQ(newest_rollout_path(rarur), sessions / "2025" / "12" / "31" / "rollout-created-later.jsonl");
}

// Days 03 and 02 fill the two places, so time 3 on day 01 is never seen. The text file has the
// greatest time, 4, but its name does not match.
TEST_F(DiagnosticFiles, OnlyTwoNewestDayFoldersWithRecords) {
  fs::path sessions = rarur / "home" / "x" / "sessions";
  write_created(sessions / "2025" / "01" / "03" / "rollout-a.jsonl", 1);
  write_created(sessions / "2025" / "01" / "02" / "rollout-b.jsonl", 2);
  write_created(sessions / "2025" / "01" / "02" / "other.txt", 4);
  write_created(sessions / "2025" / "01" / "01" / "rollout-newest-but-third.jsonl", 3);
  EXPECT_EQ(newest_rollout_path(rarur), sessions / "2025" / "01" / "02" / "rollout-b.jsonl");
}

// Day 03 takes a place although its record cannot win, and day 02 takes the second. If day 03 did
// not count, rollout-c with time 2 would be chosen.
TEST_F(DiagnosticFiles, ADayFolderWhoseRecordHasNoCreationTimeStillCounts) {
  fs::path sessions = rarur / "home" / "x" / "sessions";
  write_created(sessions / "2025" / "01" / "03" / "rollout-a.jsonl", std::nullopt);
  write_created(sessions / "2025" / "01" / "02" / "rollout-b.jsonl", 1);
  write_created(sessions / "2025" / "01" / "01" / "rollout-c.jsonl", 2);
  EXPECT_EQ(newest_rollout_path(rarur), sessions / "2025" / "01" / "02" / "rollout-b.jsonl");
}

// Records that share a creation time (files written back to back can): the
// greater path wins, compared component by component, in whichever order the
// search meets them.
TEST_F(DiagnosticFiles, EqualCreationTimesGoToTheGreaterPath) {
  // Paths are relative to the coding-agent folder. In the second case the lesser path has the
  // greater file name and is met last, so neither the file name alone nor the visiting order may
  // decide.
  struct Case {
    const char* name;
    fs::path lesser, greater;
  };
  const fs::path day = fs::path("sessions") / "2025" / "01" / "01";
  const fs::path home = fs::path("home") / "x";
  const Case cases[] = {
      {"one day folder", home / day / "rollout-a.jsonl", home / day / "rollout-b.jsonl"},
      {"two day folders", home / day / "rollout-z.jsonl", home / "sessions" / "2025" / "01" / "02" / "rollout-a.jsonl"},
      // As text "x/" sorts after "x-y/"; as a component "x" comes first.
      {"two homes", home / day / "rollout-a.jsonl", fs::path("home") / "x-y" / day / "rollout-a.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous case, which would otherwise compete with the same creation
    // time.
    fs::remove_all(rarur);
    write_created(rarur / c.lesser, 1);
    write_created(rarur / c.greater, 1);
    EXPECT_EQ(newest_rollout_path(rarur), rarur / c.greater);
  }
}

TEST_F(DiagnosticFiles, LinksAreNotCandidates) {
  fs::path day = rarur / "home" / "x" / "sessions" / "2025" / "01" / "01";
  write_created(day / "rollout-real.jsonl", 1);
  write_created(tmp / "elsewhere.jsonl", 2);
  fs::create_symlink(tmp / "elsewhere.jsonl", day / "rollout-link.jsonl");
  // Gives the link's own path the greatest time, 3, so that it would win if links were accepted.
  // The target lies outside the searched folder, and its time of 2 would win as well.
  write_created(day / "rollout-link.jsonl", 3);
  EXPECT_EQ(newest_rollout_path(rarur), day / "rollout-real.jsonl");
}

// As text "7-2" sorts after "7-10", so a plain name comparison would pick the wrong file. The
// three names with a 9 would win if accepted, but each breaks the pattern: no digits in the
// version, a letter as second number, an empty version number.
TEST_F(DiagnosticFiles, ThreadMapsCompareNumbersAsNumbers) {
  write(rarur / "thread-map.v3.json.corrupt-7-2");
  write(rarur / "thread-map.v3.json.corrupt-7-10");
  write(rarur / "thread-map.vx.json.corrupt-9-9");
  write(rarur / "thread-map.v3.json.corrupt-9-z");
  write(rarur / "thread-map.v.json.corrupt-9-9");
  EXPECT_EQ(newest_quarantined_thread_map_path(rarur), rarur / "thread-map.v3.json.corrupt-7-10");
}

TEST_F(DiagnosticFiles, NewestDirectoriesByNameGreatestFirst) {
  fs::create_directories(tmp / "d" / "01");
  fs::create_directories(tmp / "d" / "10");
  fs::create_directories(tmp / "d" / "02");
  // Would come first in the result if files were counted.
  write(tmp / "d" / "99");  // a file, not a folder
  auto dirs = newest_directories(tmp / "d");
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].filename(), "10");
  EXPECT_EQ(dirs[2].filename(), "01");
  EXPECT_TRUE(newest_directories(tmp / "missing").empty());
}

// The capital letter and the plus sign would reveal any lowercasing or escaping of the address.
TEST_F(DiagnosticFiles, StorageKeysKeepTheAddressAsIs) {
  auto keys = storage_log_object_keys("A+b@x.io", diagnostic_log_object_names("app-1"));
  EXPECT_EQ(keys, (std::vector<std::string>{"user-logs/A+b@x.io/app-1.log", "user-logs/A+b@x.io/app-1.openai-sdk.log",
                                            "user-logs/A+b@x.io/app-1.blender-extension.log"}));
}

TEST_F(DiagnosticFiles, TailReaderCutsAndReplacesInvalidBytes) {
  fs::path f = tmp / "log";
  // The literal is split because "c" and "d" are hex digits and would otherwise be read as part of
  // the \xA9 escape.
  write(f,
        "ab\xC3\xA9"
        "cd");
  // The file has 6 bytes, so a limit of 3 starts at byte 3, the second half of the two-byte
  // character. That lone byte becomes one U+FFFD.
  auto t = read_tail_with_truncation(f, 3);  // starts inside é
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text,
            "\xEF\xBF\xBD"
            "cd");
  EXPECT_TRUE(t->truncated);
  // A limit above the size returns the whole file, with the character intact and no truncation.
  t = read_tail_with_truncation(f, 100);
  EXPECT_EQ(t->text,
            "ab\xC3\xA9"
            "cd");
  EXPECT_FALSE(t->truncated);
  EXPECT_FALSE(read_tail(tmp / "missing", 10).has_value());
}

// A FIFO or a device at a log's name has no tail, and reading it never waits.
TEST_F(DiagnosticFiles, APipeOrADeviceHasNoTail) {
  const fs::path fifo = tmp / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = tmp / "device.log";
  fs::create_symlink("/dev/null", device);
  for (const auto& p : {fifo, device}) {
    EXPECT_FALSE(read_tail_with_truncation(p, 100).has_value()) << p;
    EXPECT_FALSE(read_tail(p, 100).has_value()) << p;
  }
}

// An account without a home folder (no HOME, no entry in the account database)
// looks for the Blender extension's log in the logs folder, not in a folder
// below the shared temporary folder.
TEST_F(DiagnosticFiles, WithoutAHomeFolderTheBlenderLogIsLookedForInTheLogsFolder) {
  uid_t stranger = 54321;
  while (::getpwuid(stranger) != nullptr) ++stranger;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The change of user cannot be undone by an ordinary process, so it happens in a child and the
  // test process keeps its identity.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    platform::facts::set_env("HOME", std::nullopt);
    platform::facts::set_env("XDG_STATE_HOME", std::nullopt);
    // The group goes first, since after giving up the user the process may no longer change it.
    // Switching needs privileges; without them the child ends with 120, which the parent reports
    // as a failure. _exit skips the fixture's destructors, which belong to the parent.
    if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) ::_exit(120);
    const std::string path = diagnostic_log_paths(data, "2.2.15").at(2).path.string();
    const bool written = ::write(out[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    ::_exit(written ? 0 : 121);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // The read returns 0 once no write end is open, which is why the parent has closed its own copy.
  // An interrupted read is repeated; other errors end the test.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Waiting after the pipe is drained means the child cannot be stuck on a full pipe. The exit
  // status is checked before the path, so a failed child shows up by its code.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, (data / "logs" / "blender-extension.log").string());
}

}  // namespace
}  // namespace app_lib::core::logging
