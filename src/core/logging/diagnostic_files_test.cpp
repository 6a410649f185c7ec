#include "src/core/logging/diagnostic_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <utility>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::optional<std::pair<std::int64_t, std::uint32_t>> birth_time(const fs::path& p) {
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
}

// Birth times cannot be set, and two files made back to back can share one
// (the file system's clock is coarse). So the file meant to be newer is made
// again until its birth time is strictly later than that of `older`.
template <class Make>
void make_newer_than(const fs::path& older, const fs::path& p, Make make) {
  auto before = birth_time(older);
  ASSERT_TRUE(before.has_value()) << "the file system keeps no birth times";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    make();
    auto t = birth_time(p);
    ASSERT_TRUE(t.has_value());
    if (*t > *before) return;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "birth times do not advance";
    fs::remove(p);
  }
}

void write_newer_than(const fs::path& older, const fs::path& p) {
  make_newer_than(older, p, [&] { write(p); });
}

class DiagnosticFiles : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  test_support::EnvOverride env{"XDG_STATE_HOME", (tmp / "state").string()};
  fs::path data = tmp / "data";
  fs::path rarur = data / "rarur-app-server";
};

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
  write(data / "logs" / "app-2.2.15.log");
  EXPECT_EQ(app_log_path(data / "logs", "2.2.15"), data / "logs" / "app-2.2.15.log");
}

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

TEST_F(DiagnosticFiles, NewestCreationTimeWinsOverNewestFolder) {
  fs::path sessions = rarur / "home" / "x" / "sessions";
  write(sessions / "2026" / "01" / "01" / "rollout-new-folder.jsonl");
  write_newer_than(sessions / "2026" / "01" / "01" / "rollout-new-folder.jsonl",
                   sessions / "2025" / "12" / "31" / "rollout-created-later.jsonl");
  EXPECT_EQ(newest_rollout_path(rarur), sessions / "2025" / "12" / "31" / "rollout-created-later.jsonl");
}

TEST_F(DiagnosticFiles, OnlyTwoNewestDayFoldersWithRecords) {
  fs::path sessions = rarur / "home" / "x" / "sessions";
  write(sessions / "2025" / "01" / "03" / "rollout-a.jsonl");
  write_newer_than(sessions / "2025" / "01" / "03" / "rollout-a.jsonl",
                   sessions / "2025" / "01" / "02" / "rollout-b.jsonl");
  write(sessions / "2025" / "01" / "02" / "other.txt");
  write_newer_than(sessions / "2025" / "01" / "02" / "rollout-b.jsonl",
                   sessions / "2025" / "01" / "01" / "rollout-newest-but-third.jsonl");
  EXPECT_EQ(newest_rollout_path(rarur), sessions / "2025" / "01" / "02" / "rollout-b.jsonl");
}

TEST_F(DiagnosticFiles, LinksAreNotCandidates) {
  fs::path day = rarur / "home" / "x" / "sessions" / "2025" / "01" / "01";
  write(day / "rollout-real.jsonl");
  write_newer_than(day / "rollout-real.jsonl", tmp / "elsewhere.jsonl");
  make_newer_than(day / "rollout-real.jsonl", day / "rollout-link.jsonl",
                  [&] { fs::create_symlink(tmp / "elsewhere.jsonl", day / "rollout-link.jsonl"); });
  EXPECT_EQ(newest_rollout_path(rarur), day / "rollout-real.jsonl");
}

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
  write(tmp / "d" / "99");  // a file, not a folder
  auto dirs = newest_directories(tmp / "d");
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].filename(), "10");
  EXPECT_EQ(dirs[2].filename(), "01");
  EXPECT_TRUE(newest_directories(tmp / "missing").empty());
}

TEST_F(DiagnosticFiles, StorageKeysKeepTheAddressAsIs) {
  auto keys = storage_log_object_keys("A+b@x.io", diagnostic_log_object_names("app-1"));
  EXPECT_EQ(keys, (std::vector<std::string>{"user-logs/A+b@x.io/app-1.log", "user-logs/A+b@x.io/app-1.openai-sdk.log",
                                            "user-logs/A+b@x.io/app-1.blender-extension.log"}));
}

TEST_F(DiagnosticFiles, TailReaderCutsAndReplacesInvalidBytes) {
  fs::path f = tmp / "log";
  write(f,
        "ab\xC3\xA9"
        "cd");
  auto t = read_tail_with_truncation(f, 3);  // starts inside é
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text,
            "\xEF\xBF\xBD"
            "cd");
  EXPECT_TRUE(t->truncated);
  t = read_tail_with_truncation(f, 100);
  EXPECT_EQ(t->text,
            "ab\xC3\xA9"
            "cd");
  EXPECT_FALSE(t->truncated);
  EXPECT_FALSE(read_tail(tmp / "missing", 10).has_value());
}

}  // namespace
}  // namespace app_lib::core::logging
