/*
 * Checks the pidfile from its text format up to the start-up sweep. Parsing and serialising run on
 * strings, recording and forgetting on real files in a temporary directory, and the sweep on a
 * fake prober that answers from sets of pids. The last test asks the live process table instead
 * and uses the test's own process as the recorded one.
 */
#include "src/core/rarur_process/pidfile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/rarur_process/registry_test_support.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::rarur_process::pidfile {
namespace {

TEST(PidfileFormat, ReadsWhatItAcceptsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::size_t> records;
  };
  // A count of 0 means the text was accepted and holds no records, while none means it was refused
  // as a whole. Version 7 passes because the key must be present but its value is not compared;
  // "exe" may be left out, but not given as a number.
  const std::vector<Case> cases = {
      {R"({"version":1,"processes":[{"pid":4242,"startTime":1700000000,"exe":null}]})", 1},
      {R"({"version":7,"processes":[]})", 0},
      {R"({"version":1,"processes":[{"pid":1,"startTime":2}],"extra":true})", 1},
      {R"({"version":1,"processes":[{"pid":1}]})", std::nullopt},
      {R"({"version":1,"processes":[{"pid":1,"startTime":2,"exe":3}]})", std::nullopt},
      {R"({"version":1,"version":1,"processes":[]})", std::nullopt},
      {R"({"version":1,"processes":[]} x)", std::nullopt},
      {R"({"processes":[]})", std::nullopt},
      {R"({"version":1,"processes":[{"pid":-1,"startTime":2}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pidfile(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->size()) : std::nullopt, c.records) << c.text;
  }
  EXPECT_EQ(serialize_pidfile({{4242, 1700000000, std::nullopt}}),
            R"({"version":1,"processes":[{"pid":4242,"startTime":1700000000,"exe":null}]})");
}

TEST(PidfileFile, RecordsForgetsAndDeletesWhenEmpty) {
  test_support::TempDir dir;
  // Nothing here creates the folder "d", so the first record has to make the parent directory
  // itself.
  auto file = std::make_shared<Pidfile>(dir / "d" / std::string(kPidfileName));
  std::ofstream(dir / "seed.json") << "";
  record(*file, {1, 10, "/bin/a"});
  record(*file, {2, 20, std::nullopt});
  record(*file, {1, 10, "/bin/b"});  // the same record again replaces the first
  {
    auto lock = file->guard();
    auto entries = file->read_unlocked();
    ASSERT_EQ(entries.size(), 2u);
    // Replacing drops the old record and appends the new one, so pid 1 now stands behind pid 2.
    EXPECT_EQ(entries[1].exe, "/bin/b");
  }
  // Forgetting what is not there leaves the file alone.
  auto before = std::filesystem::last_write_time(file->path());
  // Setting the time back an hour makes a rewrite visible even when it would fall within the
  // clock's resolution.
  std::filesystem::last_write_time(file->path(), before - std::chrono::hours(1));
  forget_pidfile(file, PidfileEntry{3, 30, std::nullopt});
  EXPECT_EQ(std::filesystem::last_write_time(file->path()), before - std::chrono::hours(1));
  // Pid and start time are enough to match: the stored executable is "/bin/b" and this entry has
  // none, yet the record goes.
  forget_pidfile(file, PidfileEntry{1, 10, std::nullopt});
  forget_pidfile(file, PidfileEntry{2, 20, std::nullopt});
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  EXPECT_FALSE(std::filesystem::exists(file->path().string() + ".tmp"));
}

// A damaged record is kept aside, not written over, and the next recording
// starts a new file.
TEST(PidfileFile, AFileThatDoesNotReadIsSetAsideAndANewOneWritten) {
  test_support::TempDir dir;
  Pidfile file(dir / std::string(kPidfileName));
  // The record has no "startTime", which makes the whole text unreadable, not just that one
  // record.
  const std::string damaged = R"({"version":1,"processes":[{"pid":1}]})";
  std::ofstream(file.path()) << damaged;
  record(file, {7, 70, "/bin/a"});
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with(std::string(kPidfileName) + ".corrupt.")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  std::ifstream now(file.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}),
            R"({"version":1,"processes":[{"pid":7,"startTime":70,"exe":"/bin/a"}]})");
}

class FakeProber final : public OrphanProber {
 public:
  // The pid alone decides here; start time and executable are not looked at.
  bool is_same_process(const PidfileEntry& e) override { return live.contains(e.pid); }
  bool kill(const PidfileEntry& e) override {
    killed.push_back(e.pid);
    return true;
  }
  bool kill_leftover_group(const PidfileEntry& e) override { return groups.contains(e.pid); }
  std::set<std::uint32_t> live;
  std::set<std::uint32_t> groups;
  std::vector<std::uint32_t> killed;
};

TEST(PidfileSweep, KillsOnlyTheSameProcessesAndEmptiesTheFile) {
  test_support::TempDir dir;
  Pidfile file(dir / std::string(kPidfileName));
  record(file, {11, 1, "/x"});
  record(file, {12, 1, "/x"});
  FakeProber prober;
  // Pid 12 is neither live nor the id of a leftover group, so it counts as recorded but not as an
  // orphan: two recorded, one orphan, one killed.
  prober.live = {11};
  registry::testing::RecordingTelemetry telemetry;
  auto counts = sweep_orphans(file, prober, telemetry);
  EXPECT_EQ(prober.killed, (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(counts.recorded, 2u);
  ASSERT_EQ(telemetry.captures.size(), 1u);
  EXPECT_EQ(telemetry.captures[0].second, "orphans=1 killed=1 recorded=2");
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(PidfileSweep, ARecordOfAnotherProgramIsNotTheSameProcess) {
  SystemOrphanProber prober;
  auto self = process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(prober.is_same_process(*self));
  // A start time one second off stands for a pid that has been given to another process.
  EXPECT_FALSE(prober.is_same_process({self->pid, self->start_time + 1, self->exe}));
  EXPECT_FALSE(prober.is_same_process({self->pid, self->start_time, "/other/program"}));
  // A missing executable in the record is no wildcard: when the live one is known, the two differ.
  EXPECT_FALSE(prober.is_same_process({self->pid, self->start_time, std::nullopt}));
}

}  // namespace
}  // namespace app_lib::core::rarur_process::pidfile
