/*
 * Drives the index layout on temporary directories: name and level arithmetic first, then level
 * files, scans and recovery, then whole fan-out commits with injected failures and kills, and last
 * the holds that tie writes to the flush and store locks. Coroutines run through run_fan_out,
 * which blocks, so a test reads as straight-line code. TestGroup plays the part of a store's group
 * record and supplies the arguments of commit_fan_out; prepare_fan_out puts level 1 on disk and
 * sets the record up for level 32. The crash tests run this binary again as a child that kills
 * itself inside a commit, then recover the directory it leaves.
 */
#include "vorn-storage/src/local/fan_out.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/async/test_util.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/test_hooks.h"

// POSIX leaves the declaration of this variable to the program. run_crash_child copies the
// environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::local::fan_out;
using namespace std::chrono_literals;
using test_hooks::CommitPoint;
using vorn_base::io_error::ErrorKind;

// Blocks the calling thread until the coroutine ends on the shared runtime. There are two layers
// of result: a task that did not finish throws, which gtest reports as a failure, while the body's
// own result, often an expected itself, goes back to the test to check.
template <class T>
T run_fan_out(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task did not finish: " + r.error().message);
  return std::move(*r);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is missing.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories, so it also works after a test has removed the group directory.
// Existing content is replaced, and the stream is a temporary that closes at the end of its
// statement, so the next read sees the bytes.
void write_file_text(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Lists names one level deep, subdirectories included. A missing directory throws instead of
// giving an empty set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Builds the 16 bytes by hand, apart from the code under test. `magic` must have at least four
// bytes, which may be zeros since the length is explicit. Numbers go low byte first: level 256
// becomes 00 01 00 00.
std::string level_header(const char* magic, uint32_t version, uint32_t level, uint32_t reserved = 0) {
  std::string out(magic, 4);
  for (uint32_t v : {version, level, reserved}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

// --- names and levels ---------------------------------------------------------------------------

TEST(VornFanOutNames, PathsUseLowerCaseHex) {
  const fs::path index("/s/index");
  EXPECT_EQ(group_dir_path(index, 0x0a), "/s/index/0a");
  EXPECT_EQ(group_dir_path(index, 0xff), "/s/index/ff");
  EXPECT_EQ(root_group_dir("/s", 0xc3), "/s/index/c3");
  fs::path pushed("/s/index");
  push_group_dir(pushed, 7);
  EXPECT_EQ(pushed, "/s/index/07");
  EXPECT_EQ(bucket_path("/g", 0x3f), "/g/index_3f");
  EXPECT_EQ(bucket_new_path("/g", 0xab), "/g/index_ab.new");
  EXPECT_EQ(temporary_path("/g/index_3f.new"), "/g/index_3f.new.tmp");
  EXPECT_EQ(temporary_path("/g/level"), "/g/level.tmp");
  for (int v = 0; v < 256; ++v) {
    const std::string hex = hex_byte(static_cast<uint8_t>(v));
    EXPECT_EQ(parse_hex_byte(hex), v) << hex;
    // The round trip alone would pass if writer and parser shared the same wrong form, so the
    // expected text comes from fmt.
    EXPECT_EQ(hex, fmt::format("{:02x}", v));
  }
}

TEST(VornFanOutNames, ParsingAndBucketNames) {
  // " 1" has the right length but a blank for its first digit, which the strtol family would skip;
  // here it must be refused. Upper case is refused too, so a byte has exactly one accepted
  // spelling.
  const std::pair<const char*, std::optional<uint8_t>> hex_cases[] = {
      {"0a", 0x0a},          {"ff", 0xff},         {"00", 0},          {"0A", std::nullopt}, {"a", std::nullopt},
      {"abc", std::nullopt}, {"g0", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [text, want] : hex_cases) EXPECT_EQ(parse_hex_byte(text), want) << text;

  // The name must be exactly eight bytes long, which is what keeps ".new" and ".tmp" files from
  // counting as bucket files. "index_zz" passes because the digits are not looked at.
  const std::pair<const char*, bool> name_cases[] = {
      {"index_00", true},      {"index_zz", true}, {"index_ff.new", false}, {"index_0", false},
      {"index_00.tmp", false}, {"level", false},   {"indexx00", false},     {"Index_00", false},
  };
  for (const auto& [name, want] : name_cases) EXPECT_EQ(is_bucket_file_name(name), want) << name;
}

TEST(VornFanOutLevels, LevelFor) {
  struct Case {
    uint64_t level, largest, capacity, want;
  };
  // The wanted level is the smallest one not below level * largest / capacity. For {32, 1200,
  // 1000} that is 38400 / 1000 = 38.4, so 64; for {32, 201, 100} it is 64.32, so 128. 32000
  // entries at capacity 1000 fit 32 buckets exactly, and one more entry moves to 64. Above 256
  // there is nothing to choose, so the answer stays 256.
  const Case cases[] = {
      {1, 1001, 1000, 32},    {1, 2500, 1000, 32},
      {32, 1200, 1000, 64},   {128, 2000, 1000, 256},
      {256, 5000, 1000, 256}, {256, 1001, 1000, 256},
      {32, 201, 100, 128},    {1, 32000, 1000, 32},
      {1, 32001, 1000, 64},   {uint64_t{1} << 62, 8, 1, 256},  // the product saturates
      {1, 5, 0, 32},                                           // a capacity of 0 counts as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level_for(c.level, c.largest, c.capacity), c.want) << c.level << " " << c.largest << " " << c.capacity;
  }
}

TEST(VornFanOutLevels, BucketOfSplitsConsecutively) {
  // 0x9f is 159, and the shift is 8 minus log2 of the level: 159 >> 3 = 19 at level 32, 39 at 64,
  // 79 at 128, and the byte itself at 256.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {1, 0}, {32, 0x9f >> 3}, {64, 0x9f >> 2}, {128, 0x9f >> 1}, {256, 0x9f}};
  for (const auto& [level, want] : cases) EXPECT_EQ(bucket_of(level, 0x9f), want) << level;
  // Bucket b of a level splits into consecutive buckets of the next one.
  for (int byte = 0; byte < 256; ++byte) {
    // With byte 0x9f, bucket 39 at level 64 halves to bucket 19 at level 32. So the entries of
    // bucket b go to 2b and 2b + 1, and sorted buckets stay in key order across a fan-out.
    EXPECT_EQ(bucket_of(64, static_cast<uint8_t>(byte)) / 2, bucket_of(32, static_cast<uint8_t>(byte)));
  }
  vorn_base::types::Hash hash{};
  // Byte 0 picks the group and must not affect the bucket. Byte 1 gives 0xe7 >> 3 = 28, whereas
  // byte 0 would give 2.
  hash.bytes[0] = 0x12;
  hash.bytes[1] = 0xe7;
  EXPECT_EQ(bucket_of_hash(32, hash), 0xe7u >> 3);
}

// --- level files ------------------------------------------------------------------------------

class VornFanOutFiles : public ::testing::Test {
 protected:
  // Declared first because `root` and `group_dir` are initialised from it, in the order of
  // declaration.
  test_support::TempDir tmp;
  fs::path root = tmp / "store";
  // Group 0x2a, the same number TestGroup uses by default, so a TestGroup on `root` works in this
  // very directory.
  fs::path group_dir = root / "index" / "2a";
  void SetUp() override { fs::create_directories(group_dir); }
};

TEST_F(VornFanOutFiles, LevelFileLayoutOnDisk) {
  auto anchor = std::make_shared<WriteAnchor>();
  ASSERT_TRUE(run_fan_out(write_level_marker(group_dir, 32, anchor, false)));
  // A null anchor is accepted: the write then runs without a hold.
  ASSERT_TRUE(run_fan_out(write_level_pending(group_dir, 256, nullptr, true)));
  // The explicit length is needed because the text holds zero bytes, at which a plain C string
  // would end. The level sits at bytes 8 to 11: 0x20 first for 32, and 00 01 for 256.
  const std::string want_32("LVNO\x01\0\0\0\x20\0\0\0\0\0\0\0", 16);
  const std::string want_256("LVNO\x01\0\0\0\0\x01\0\0\0\0\0\0", 16);
  EXPECT_EQ(read_file_text(group_dir / "level"), want_32);
  EXPECT_EQ(read_file_text(group_dir / "level.pending"), want_256);
  // The exact set of names also shows that the atomic writes left no ".tmp" file behind.
  EXPECT_EQ(names_in(group_dir), (std::set<std::string>{"level", "level.pending"}));
  EXPECT_EQ(run_fan_out(read_level_header_file(group_dir / "level")).value(), 32u);
  EXPECT_FALSE(anchor->in_use());  // the write's hold is gone

  ASSERT_TRUE(run_fan_out(delete_level_pending(group_dir)));
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
  EXPECT_TRUE(run_fan_out(delete_level_pending(group_dir)));  // already gone: still fine
}

TEST_F(VornFanOutFiles, LevelFileReadFailures) {
  struct Case {
    std::string content;
    std::optional<uint64_t> level;  // when accepted
    // Looked at only when `level` is empty, as is the message.
    ErrorKind kind;
    std::string message;
  };
  // The refused headers each have one thing wrong, so the expected message shows which check
  // caught it. The magic is read as a little-endian number: "XVNO" differs in its first byte,
  // 0x58, which therefore shows up as the last two digits of 0x4f4e5658. The largest 32-bit level
  // must print as 4294967295 and not as a negative number.
  const Case cases[] = {
      {level_header("LVNO", 1, 64), 64, {}, ""},
      {level_header("LVNO", 1, 128, 0xdeadbeef) + "tail", 128, {}, ""},  // reserved and extra bytes are ignored
      {level_header("LVNO", 1, 64).substr(0, 15), std::nullopt, ErrorKind::UnexpectedEof,
       "level header file is 15 bytes, expected 16"},
      {"", std::nullopt, ErrorKind::UnexpectedEof, "level header file is 0 bytes, expected 16"},
      {level_header("XVNO", 1, 64), std::nullopt, ErrorKind::InvalidData,
       "level header file has invalid magic 0x4f4e5658, expected 0x4f4e564c"},
      {level_header("\x01\0\0\0", 1, 64), std::nullopt, ErrorKind::InvalidData,
       "level header file has invalid magic 0x00000001, expected 0x4f4e564c"},
      {level_header("LVNO", 2, 64), std::nullopt, ErrorKind::InvalidData,
       "level header file has unsupported version 2, expected 1"},
      {level_header("LVNO", 1, 0), std::nullopt, ErrorKind::InvalidData,
       "level header file has unsupported level 0, expected 1, 32, 64, 128 or 256"},
      {level_header("LVNO", 1, 48), std::nullopt, ErrorKind::InvalidData,
       "level header file has unsupported level 48, expected 1, 32, 64, 128 or 256"},
      {level_header("LVNO", 1, 0xFFFFFFFF), std::nullopt, ErrorKind::InvalidData,
       "level header file has unsupported level 4294967295, expected 1, 32, 64, 128 or 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write_file_text(group_dir / "level", c.content);
    auto r = run_fan_out(read_level_header_file(group_dir / "level"));
    if (c.level) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.level);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
  // A file that does not exist is a success holding no level, unlike an empty file, which is an
  // error above. The second check looks at the inner optional.
  auto missing = run_fan_out(read_level_header_file(group_dir / "nothing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(VornFanOutFiles, ExistingGroupDirs) {
  const fs::path index = root / "index";
  fs::create_directories(index / "0a");
  fs::create_directories(index / "0A");  // upper case: not a group
  fs::create_directories(index / "zz");
  fs::create_directories(index / "100");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", index / "10");  // a link counts by its target
  // A valid group name on a plain file does not make a group.
  write_file_text(index / "ff", "a file");
  auto flags = run_fan_out(existing_group_dirs(index, 256));
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 256u);
  std::vector<int> set;
  for (int i = 0; i < 256; ++i) {
    if ((*flags)[i]) set.push_back(i);
  }
  // 0x2a is the directory SetUp made.
  EXPECT_EQ(set, (std::vector<int>{0x0a, 0x10, 0x2a}));

  // Groups 0x10 and 0x2a exist but lie beyond a count of 16, so they must be passed over and not
  // written past the end of the flags.
  auto few = run_fan_out(existing_group_dirs(index, 16));
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 16u);
  EXPECT_TRUE((*few)[0x0a]);

  // A missing index directory is a full answer, "no group exists", so the flags come back all
  // false. That differs from none, which sends the caller to probe the groups one by one.
  auto none = run_fan_out(existing_group_dirs(tmp / "missing", 256));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::count(none->begin(), none->end(), true), 0);

  fs::create_symlink(tmp / "nowhere", index / "0b");  // status unreadable: probe everything
  EXPECT_FALSE(run_fan_out(existing_group_dirs(index, 256)));
  // A path that exists but is no directory cannot be listed, so the answer is none again.
  write_file_text(tmp / "plain", "x");
  EXPECT_FALSE(run_fan_out(existing_group_dirs(tmp / "plain", 256)));
}

TEST_F(VornFanOutFiles, ReadGroupLevel) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    GroupLevel want;
  };
  // A ".new" or ".tmp" file alone is left over from something unfinished and does not prove that
  // the group has data, so such a group counts as absent. A final bucket name without a marker
  // gives Unmarked, and a marker decides the level whatever bucket files lie beside it.
  const Case cases[] = {
      {"empty directory", {}, GroupLevel::absent()},
      {"only a bucket file named index_zz", {{"index_zz", "x"}}, GroupLevel::unmarked()},
      {"only a new bucket file", {{"index_00.new", "x"}}, GroupLevel::absent()},
      {"only temporary files", {{"index_00.tmp", "x"}, {"level.tmp", "x"}}, GroupLevel::absent()},
      {"marker beside bucket files",
       {{"level", level_header("LVNO", 1, 64)}, {"index_03", "x"}},
       GroupLevel::marked(64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, or the files of the case before would change the
    // answer.
    fs::remove_all(group_dir);
    fs::create_directories(group_dir);
    for (const auto& [name, content] : c.files) write_file_text(group_dir / name, content);
    auto r = run_fan_out(read_group_level(group_dir));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
  // A group without a directory reads the same as one with an empty directory.
  EXPECT_EQ(run_fan_out(read_group_level(root / "index" / "ff")).value(), GroupLevel::absent());
  // A damaged marker must be an error. Reported as Unmarked or absent, the group's bucket files
  // would be looked up at a level they were not written for.
  write_file_text(group_dir / "level", "short");
  EXPECT_EQ(run_fan_out(read_group_level(group_dir)).error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(VornFanOutFiles, RemoveStaleFilesKeepsWhatTheCommitWrote) {
  // Covers both sides of each rule: "index_03.new.tmp" goes although bucket 3 was written, because
  // it is a temporary file, while "index_zz.new", "index_0.tmp" and "other.tmp" stay because their
  // names do not belong to the layout.
  for (const char* name : {"index_03.new", "index_07.new", "level.tmp", "level.pending.tmp", "index_03.new.tmp",
                           "index_ff.tmp", "index_03", "level", "index_zz.new", "other.tmp", "index_0.tmp"}) {
    write_file_text(group_dir / name, "x");
  }
  fs::create_directories(group_dir / "pack");
  // Bucket 3 is in the list, so its ".new" file must survive for the rename still to come; bucket
  // 7 is not, so its file goes. 300 is no bucket number and must simply have no effect.
  ASSERT_TRUE(run_fan_out(remove_stale_files(group_dir, {3, 300})));
  EXPECT_EQ(names_in(group_dir), (std::set<std::string>{"index_03.new", "index_03", "level", "pack", "index_zz.new",
                                                        "other.tmp", "index_0.tmp"}));
  // A folder that cannot be listed is an error here, whereas deleting a pending marker that is
  // already gone is a success.
  EXPECT_FALSE(run_fan_out(remove_stale_files(root / "index" / "missing", {})));
}

TEST_F(VornFanOutFiles, RecoverLevelTransitionRenamesWhatIsLeft) {
  write_file_text(group_dir / "level", level_header("LVNO", 1, 1));
  write_file_text(group_dir / "level.pending", level_header("LVNO", 1, 32));
  write_file_text(group_dir / "index_00", "old 0");
  // Buckets without a ".new" file must be skipped without an error: after a crash between renames,
  // those already moved no longer have one.
  for (uint32_t b : {0u, 5u, 31u}) write_file_text(bucket_new_path(group_dir, b), "new " + std::to_string(b));
  // 0x40 is bucket 64, past the 32 buckets of the pending level, so recovery leaves the file where
  // it is.
  write_file_text(group_dir / "index_40.new", "beyond the level");

  auto r = run_fan_out(recover_level_transition(group_dir, nullptr, false));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 32u);
  EXPECT_EQ(read_file_text(group_dir / "index_00"), "new 0");
  EXPECT_EQ(read_file_text(group_dir / "index_05"), "new 5");
  EXPECT_EQ(read_file_text(group_dir / "index_1f"), "new 31");
  EXPECT_EQ(run_fan_out(read_level_header_file(group_dir / "level")).value(), 32u);
  EXPECT_EQ(names_in(group_dir), (std::set<std::string>{"level", "index_00", "index_05", "index_1f", "index_40.new"}));

  // Recovery removes the pending marker last, so a second call finds nothing to do and says so
  // with none. That makes it harmless to run on every open.
  auto nothing = run_fan_out(recover_level_transition(group_dir, nullptr, false));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(VornFanOutFiles, FailedRecoveryRenameIsLoggedAndKeepsThePendingMarker) {
  write_file_text(group_dir / "level.pending", level_header("LVNO", 1, 32));
  write_file_text(group_dir / "index_01.new", "new 1");
  write_file_text(group_dir / "index_02.new", "new 2");
  // rename cannot put a file over a directory, so bucket 1 fails with no fault hook needed.
  fs::create_directories(group_dir / "index_01" / "occupied");  // a full directory cannot be replaced
  vorn_base::testing::LogCapture logs;
  // The filter belongs to the whole process, so it is put back before the assertions, which may
  // leave the test early.
  const auto previous_filter = vorn_base::log::filter();
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  auto r = run_fan_out(recover_level_transition(group_dir, nullptr, false));
  vorn_base::log::set_filter(previous_filter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(group_dir / "level.pending"));
  // Bucket 2 comes after the failure and is not tried, unlike in commit_fan_out, which goes on
  // with the later renames. With the pending marker and this file still there, a later recovery
  // can finish the work.
  EXPECT_TRUE(fs::exists(group_dir / "index_02.new"));  // later buckets keep their files
  EXPECT_FALSE(fs::exists(group_dir / "level"));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "vorn_storage::local::fan_out");
  EXPECT_EQ(records[0].message, "Recovery rename " + (group_dir / "index_01.new").string() + " -> " +
                                    (group_dir / "index_01").string() + " failed: " + r.error().to_string());
}

TEST_F(VornFanOutFiles, CommitIfInitialLevel) {
  struct Case {
    const char* name;
    uint64_t committed, pending, level;
    bool writes;
  };
  // A marker is written only when neither a committed nor a pending level is known and the level
  // is below 256. While a commit is pending, the roll forward writes the marker instead.
  const Case cases[] = {
      {"new group at level 1", 0, 0, 1, true}, {"new group at level 32", 0, 0, 32, true},
      {"already committed", 1, 0, 32, false},  {"commit pending", 0, 32, 32, false},
      {"old layout at 256", 0, 0, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes even the root, so the writing cases also show that the group directory is made on
    // the way.
    fs::remove_all(root);
    uint64_t committed = c.committed, pending = c.pending;
    auto r = run_fan_out(commit_if_initial_level(root, 0x2a, nullptr, &committed, &pending, c.level, false));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(fs::exists(group_dir / "level"), c.writes);
    // The caller's field moves to the new level only in the cases that wrote the marker, so memory
    // and disk agree.
    EXPECT_EQ(committed, c.writes ? c.level : c.committed);
    EXPECT_EQ(pending, c.pending);
    if (c.writes) {
      EXPECT_EQ(run_fan_out(read_group_level(group_dir)).value(), GroupLevel::marked(c.level));
    }
  }
}

TEST_F(VornFanOutFiles, RollPendingCommitForward) {
  uint64_t committed = 1, pending = 0;
  // A pending level of 0 means no commit is open, and the committed level stays as it is.
  ASSERT_TRUE(run_fan_out(roll_pending_commit_forward(root, 0x2a, &committed, &pending, nullptr, false)));
  EXPECT_EQ(committed, 1u);

  // The pending marker already gone (the failure came after it): the
  // commit still counts as done.
  pending = 32;
  ASSERT_TRUE(run_fan_out(roll_pending_commit_forward(root, 0x2a, &committed, &pending, nullptr, false)));
  EXPECT_EQ(committed, 32u);
  EXPECT_EQ(pending, 0u);

  write_file_text(group_dir / "level.pending", level_header("LVNO", 1, 64));
  write_file_text(group_dir / "index_01.new", "x");
  pending = 64;
  ASSERT_TRUE(run_fan_out(roll_pending_commit_forward(root, 0x2a, &committed, &pending, nullptr, false)));
  EXPECT_EQ(committed, 64u);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(fs::exists(group_dir / "index_01"));
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));

  write_file_text(group_dir / "level.pending", "bad");
  pending = 128;
  EXPECT_FALSE(run_fan_out(roll_pending_commit_forward(root, 0x2a, &committed, &pending, nullptr, false)));
  // After a failure both fields keep their values. The pending level is what makes the next flush
  // try again, so clearing it here would leave the commit unfinished.
  EXPECT_EQ(pending, 128u);
  EXPECT_EQ(committed, 64u);
}

// --- the fan-out commit ------------------------------------------------------------------------

// A group record as a store keeps it, with buckets whose content is text.
struct TestGroup {
  fs::path root;
  uint32_t number = 0x2a;
  // The level in memory, which runs ahead of `committed_level` until a commit succeeds. In the two
  // fields below, 0 stands for no level.
  uint64_t level = 1;
  uint64_t committed_level = 0;
  uint64_t pending_level = 0;
  BucketMarks dirty;
  std::map<uint32_t, std::string> content;  // bucket → text at `level`
  std::set<uint32_t> failing;               // writes of these buckets fail
  SharedWriteAnchor anchor = std::make_shared<WriteAnchor>();

  // The pointers lead into this object, so it must stay in place and outlive the commit.
  FanOutCommit commit_args() {
    return FanOutCommit{root, number, level, anchor, false, &committed_level, &pending_level, &dirty};
  }
  BucketNeedsWrite needs_write() {
    return [this](uint32_t b) { return dirty[b].load(); };
  }
  WriteNewBucket writer() {
    // The coroutine reaches `this` through the closure and not through a copy of its own, so the
    // function object must live until the coroutine ends.
    return [this](uint32_t b, fs::path path) -> boost::asio::awaitable<bool> {
      // Cleared before the content is read: a change that arrives during the write then sets the
      // flag again and is not lost. Clearing it afterwards would wipe out that mark.
      dirty[b].store(false);
      if (failing.count(b) != 0) {
        dirty[b].store(true);
        co_return false;
      }
      auto it = content.find(b);
      std::string text = it == content.end() ? std::string() : it->second;
      vorn_io::buffer::BufferList list{{vorn_io::buffer::Bytes::copy_from(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))}};
      // Must come before `path` is moved into the call below. For "index_05.new" it gives
      // "index_05.new.tmp".
      fs::path temp = temporary_path(path);
      // The share travels with the write, so the group's files count as in use for as long as the
      // write keeps it.
      auto write = vorn_io::driver::IoDriver::global().write_file_segments_atomic(
          std::move(list), write_share(anchor), std::move(temp), std::move(path),
          vorn_io::file::OpenOptions{.write = true, .create = true, .truncate = true}, false);
      auto r = co_await std::move(write);
      if (!r) dirty[b].store(true);
      co_return r.has_value();
    };
  }
  std::expected<void, CommitFailure> commit() {
    return run_fan_out(commit_fan_out(commit_args(), needs_write(), writer()));
  }
  fs::path dir() const { return root_group_dir(root, number); }
};

// The old layout: level 1 with everything in bucket 0; the fan-out to 32
// moves the entries to buckets 0 and 5 and 17.
void prepare_fan_out(TestGroup& g) {
  fs::create_directories(g.dir());
  if (!run_fan_out(write_level_marker(g.dir(), 1, nullptr, false))) throw std::runtime_error("level marker");
  write_file_text(bucket_path(g.dir(), 0), "old 0");
  g.committed_level = 1;
  g.level = 32;
  g.content = {{0, "new 0"}, {5, "new 5"}, {17, "new 17"}};
  // Bucket 0 is left unmarked on purpose: it lies below the committed level 1, so the commit must
  // rewrite it anyway. Buckets 5 and 17 are above it and are written because of their marks.
  g.dirty[5] = true;
  g.dirty[17] = true;
}

TEST_F(VornFanOutFiles, FanOutCommitWritesOnlyWhatChanged) {
  TestGroup g{.root = root};
  prepare_fan_out(g);
  // No bucket 9 is written by this commit. If the file were still there when the pending marker
  // appears, a recovery would rename it into place and bring old content into level 32.
  write_file_text(g.dir() / "index_09.new", "left by an older failure");
  std::vector<std::pair<CommitPoint, uint32_t>> points;
  test_hooks::set_commit_hook([&](CommitPoint p, uint32_t b) { points.emplace_back(p, b); });
  auto r = g.commit();
  // The hook refers to the local `points`, so it is removed before anything can end the test.
  test_hooks::set_commit_hook(nullptr);
  ASSERT_TRUE(r) << commit_step_name(r.error().step);
  EXPECT_EQ(names_in(g.dir()), (std::set<std::string>{"level", "index_00", "index_05", "index_11"}));
  EXPECT_EQ(read_file_text(g.dir() / "index_00"), "new 0");
  EXPECT_EQ(read_file_text(g.dir() / "index_11"), "new 17");
  EXPECT_EQ(run_fan_out(read_group_level(g.dir())).value(), GroupLevel::marked(32));
  EXPECT_EQ(g.committed_level, 32u);
  EXPECT_EQ(g.pending_level, 0u);
  for (uint32_t b = 0; b < 256; ++b) EXPECT_FALSE(g.dirty[b]) << b;
  // The order carries the crash safety: new files are complete and stale ones gone before the
  // pending marker, the renames follow it, and the marker of the new level comes before the
  // pending one is removed. Bucket 17 is 0x11, hence "index_11".
  const std::vector<std::pair<CommitPoint, uint32_t>> want{
      {CommitPoint::GroupDirCreated, 0}, {CommitPoint::BucketWritten, 0},     {CommitPoint::BucketWritten, 5},
      {CommitPoint::BucketWritten, 17},  {CommitPoint::StaleFilesRemoved, 0}, {CommitPoint::PendingWritten, 0},
      {CommitPoint::Renamed, 0},         {CommitPoint::Renamed, 5},           {CommitPoint::Renamed, 17},
      {CommitPoint::MarkerWritten, 0},   {CommitPoint::Committed, 0}};
  EXPECT_EQ(points, want);
}

TEST_F(VornFanOutFiles, FanOutOfAnEmptyGroupWritesOnlyTheMarker) {
  // Nothing was ever committed and nothing is dirty, so no bucket needs writing. The commit must
  // make the directory itself, and the final listing shows a marker alone.
  fs::remove_all(root);
  TestGroup g{.root = root};
  g.level = 32;
  auto r = g.commit();
  ASSERT_TRUE(r);
  EXPECT_EQ(names_in(g.dir()), (std::set<std::string>{"level"}));
  EXPECT_EQ(g.committed_level, 32u);
}

TEST_F(VornFanOutFiles, FailedBucketWriteLeavesNoPendingMarker) {
  TestGroup g{.root = root};
  prepare_fan_out(g);
  // Bucket 0 is written before this failure and bucket 17 would come after it, so both sides of
  // the failing bucket are covered.
  g.failing = {5};
  auto r = g.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, CommitStep::WriteBuckets);
  EXPECT_FALSE(fs::exists(g.dir() / "level.pending"));
  // Without a pending marker the group is still wholly at level 1, and the old bucket 0 has not
  // been touched.
  EXPECT_EQ(run_fan_out(read_group_level(g.dir())).value(), GroupLevel::marked(1));
  EXPECT_EQ(read_file_text(g.dir() / "index_00"), "old 0");
  // Written or not, every bucket of the failed commit is dirty again.
  for (uint32_t b : {0u, 5u, 17u}) EXPECT_TRUE(g.dirty[b]) << b;
  EXPECT_EQ(g.pending_level, 0u);

  g.failing.clear();
  // The marks set again are enough for the retry, which writes the three buckets anew over
  // whatever the failed commit left.
  ASSERT_TRUE(g.commit());
  EXPECT_EQ(names_in(g.dir()), (std::set<std::string>{"level", "index_00", "index_05", "index_11"}));
}

TEST_F(VornFanOutFiles, FailedRenameIsFinishedByTheNextRollForward) {
  TestGroup g{.root = root};
  prepare_fan_out(g);
  // Matched against the source of the rename. The atomic write of this bucket renames from
  // "index_05.new.tmp", so it still succeeds and only the later move to "index_05" is refused.
  const std::string refused = (g.dir() / "index_05.new").string();
  // Declared outside the block so that the result outlives the hooks. The fault has to end there,
  // since the roll forward below needs the real rename.
  std::optional<std::expected<void, CommitFailure>> r;
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [&](const char* from, const char* to) {
      if (refused == from) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    r = g.commit();
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().step, CommitStep::Renames);
  ASSERT_TRUE(r->error().error);
  EXPECT_EQ(r->error().error->raw_os_error(), EIO);
  // Committed 1 with pending 32 is the state between the two levels: the pending marker is on
  // disk, so the commit can only go forward from here.
  EXPECT_EQ(g.pending_level, 32u);
  EXPECT_EQ(g.committed_level, 1u);
  EXPECT_TRUE(fs::exists(g.dir() / "level.pending"));
  EXPECT_EQ(read_file_text(g.dir() / "index_11"), "new 17");  // the renames after the failure still ran
  // Also marked for buckets 0 and 17, whose renames worked: the whole commit failed, so the next
  // flush rewrites them all.
  EXPECT_TRUE(g.dirty[5] && g.dirty[0] && g.dirty[17]);

  // Bucket 5 is the one file left to rename. The other two have no ".new" file any more, which the
  // roll forward must accept.
  ASSERT_TRUE(
      run_fan_out(roll_pending_commit_forward(root, g.number, &g.committed_level, &g.pending_level, g.anchor, false)));
  EXPECT_EQ(g.committed_level, 32u);
  EXPECT_EQ(g.pending_level, 0u);
  EXPECT_EQ(names_in(g.dir()), (std::set<std::string>{"level", "index_00", "index_05", "index_11"}));
  EXPECT_EQ(read_file_text(g.dir() / "index_05"), "new 5");
}

TEST(VornFanOutCommit, UnfinishedCommitMarksItsBucketsAgain) {
  BucketMarks dirty;
  {
    UnfinishedCommit commit(dirty);
    commit.add(3);
    commit.add(200);
  }
  EXPECT_TRUE(dirty[3] && dirty[200]);
  EXPECT_FALSE(dirty[4]);
  // The first block set this mark, so it is cleared to let the check below tell whether finish()
  // kept the destructor from setting it again.
  dirty[3] = false;
  {
    UnfinishedCommit commit(dirty);
    commit.add(3);
    commit.finish();
  }
  EXPECT_FALSE(dirty[3]);
}

// Each bucket's mark is one bit of a shared word: setting, clearing or
// exchanging one leaves every other mark as it was, across the word
// boundaries too, and `any` sees a mark in any word.
TEST(VornFanOutCommit, BucketMarksChangeOneBucketAtATime) {
  // The numbers sit at the edges of the 64-bit words: 63 is the last bit of word 0 and 64 the
  // first of word 1. 200 lies inside a word, at bit 8 of word 3.
  for (uint32_t b : {0u, 1u, 63u, 64u, 127u, 128u, 200u, 255u}) {
    SCOPED_TRACE(b);
    BucketMarks marks;
    EXPECT_FALSE(marks.any());
    EXPECT_FALSE(marks[b].exchange(true));
    EXPECT_TRUE(marks.any());
    for (uint32_t other = 0; other < BucketMarks::size(); ++other) EXPECT_EQ(marks[other].load(), other == b) << other;
    // For 63 and 127 the neighbour is in the next word, for 0 and 64 in the same one; 255 has no
    // successor and wraps to 0.
    const uint32_t neighbour = b == 255 ? 0 : b + 1;
    marks[neighbour].store(true);
    EXPECT_TRUE(marks[b].exchange(false));
    EXPECT_FALSE(marks[b].load());
    EXPECT_TRUE(marks[neighbour].load());
    marks.clear();
    EXPECT_FALSE(marks.any());
  }
}

// --- crashes in the middle of a commit ----------------------------------------------------------

struct CrashCase {
  const char* name;
  CommitPoint point;
  // The argument the hook must get, 0 at points that concern no bucket. 999 is no bucket: it
  // selects the death inside the write of bucket 17.
  uint32_t bucket;
  uint64_t recovered_level;  // what a reopen finds
};

// The result changes from 1 to 32 at the pending marker. Before it, the new files are mere
// leftovers; from it on, recovery finishes the commit. Buckets are handled in the order 0, 5, 17,
// so stopping at 5 leaves exactly one to do.
const CrashCase kCrashCases[] = {
    {"directory created", CommitPoint::GroupDirCreated, 0, 1},
    {"first new bucket written", CommitPoint::BucketWritten, 0, 1},
    {"all but one new bucket written", CommitPoint::BucketWritten, 5, 1},
    {"in the middle of a bucket write", CommitPoint::BucketWritten, 999, 1},
    {"stale files removed", CommitPoint::StaleFilesRemoved, 0, 1},
    {"pending marker written", CommitPoint::PendingWritten, 0, 32},
    {"first rename done", CommitPoint::Renamed, 0, 32},
    {"all but one rename done", CommitPoint::Renamed, 5, 32},
    {"level marker written", CommitPoint::MarkerWritten, 0, 32},
    {"committed", CommitPoint::Committed, 0, 32},
};

// The child side: runs the fan-out commit of the prepared directory and dies
// (SIGKILL, nothing cleaned up) at the point the environment names.
TEST(VornFanOutCrashChild, DISABLED_CommitUntilKilled) {
  const char* root = std::getenv("VORN_FAN_OUT_CHILD_ROOT");
  const char* which = std::getenv("VORN_FAN_OUT_CHILD_CASE");
  // Both variables come from run_crash_child; run directly without them, the child stops here.
  ASSERT_TRUE(root && which);
  const CrashCase& c = kCrashCases[std::atoi(which)];
  // Sets up the memory side only. The parent has already prepared the disk, and calling
  // prepare_fan_out here would hide a mistake in that state.
  TestGroup g{.root = root};
  g.committed_level = 1;
  g.level = 32;
  g.content = {{0, "new 0"}, {5, "new 5"}, {17, "new 17"}};
  g.dirty[5] = true;
  g.dirty[17] = true;
  if (c.bucket == 999) {
    // Dies after the temporary file of bucket 17 was written, before its
    // rename: the next commit must clear the leftover away.
    auto inner = g.writer();
    WriteNewBucket dying = [inner](uint32_t b, fs::path path) -> boost::asio::awaitable<bool> {
      if (b == 17) {
        write_file_text(temporary_path(path), "half");
        ::raise(SIGKILL);
      }
      auto w = inner(b, std::move(path));
      bool ok = co_await std::move(w);
      co_return ok;
    };
    (void)run_fan_out(commit_fan_out(g.commit_args(), g.needs_write(), dying));
  } else {
    test_hooks::set_commit_hook([&](CommitPoint p, uint32_t b) {
      if (p == c.point && b == c.bucket) ::raise(SIGKILL);
    });
    (void)run_fan_out(commit_fan_out(g.commit_args(), g.needs_write(), g.writer()));
  }
  // Reached only when the kill did not happen. The parent then finds no SIGKILL and prints this
  // with its failure.
  std::puts("not killed");
}

test_support::ProcessResult run_crash_child(const fs::path& root, size_t index) {
  std::map<std::string, std::string> env;
  // Copies the parent's variables, cutting at the first '=' since a value may contain more of
  // them, and then sets the two that choose the directory and the case.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VORN_FAN_OUT_CHILD_ROOT"] = root.string();
  env["VORN_FAN_OUT_CHILD_CASE"] = std::to_string(index);
  test_support::ProcessOptions opts;
  opts.env = env;
  opts.expect = test_support::ChildEnd::killed_by(SIGKILL);  // it commits until it kills itself
  // /proc/self/exe leads to the running test binary. The filter picks the single child test, and
  // the extra flag is needed because gtest skips names starting with DISABLED_ otherwise.
  return test_support::run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=VornFanOutCrashChild.DISABLED_CommitUntilKilled",

       "--gtest_also_run_disabled_tests"},
      opts);
}

TEST(VornFanOutCrash, ReopenAfterAKillAtEveryStepSeesOneWholeLevel) {
  for (size_t i = 0; i < std::size(kCrashCases); ++i) {
    const CrashCase& c = kCrashCases[i];
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path root = tmp / "store";
    TestGroup before{.root = root};
    prepare_fan_out(before);

    auto child = run_crash_child(root, i);
    // A child that ended in any other way would have left a finished or untouched directory, and
    // the checks below would say nothing about the crash point.
    ASSERT_EQ(child.term_signal, SIGKILL) << child.out << child.err;

    // Reopen: recovery first, then the marker decides the level.
    auto recovered = run_fan_out(recover_level_transition(before.dir(), nullptr, false));
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    auto level = run_fan_out(read_group_level(before.dir()));
    ASSERT_TRUE(level);
    ASSERT_EQ(*level, GroupLevel::marked(c.recovered_level));
    EXPECT_FALSE(fs::exists(before.dir() / "level.pending"));
    // Bucket 0 exists at both levels, so its content tells whether old data was kept with the old
    // level and new data with the new one. A mixture would be a lost or doubled entry.
    if (c.recovered_level == 1) {
      EXPECT_EQ(read_file_text(before.dir() / "index_00"), "old 0");
    } else {
      EXPECT_EQ(read_file_text(before.dir() / "index_00"), "new 0");
      EXPECT_EQ(read_file_text(before.dir() / "index_05"), "new 5");
      EXPECT_EQ(read_file_text(before.dir() / "index_11"), "new 17");
    }

    // A store that reopens at the old level still holds the new layout in
    // memory only if it redoes the fan-out: its commit must succeed and clear
    // the leftovers of the killed one away.
    if (c.recovered_level == 1) {
      // Fresh memory on the directory as the kill left it, with the same changes to write again.
      // In the case that died inside a write, this commit must also get rid of the half-written
      // temporary file of bucket 17.
      TestGroup after{.root = root};
      after.committed_level = 1;
      after.level = 32;
      after.content = {{0, "new 0"}, {5, "new 5"}, {17, "new 17"}};
      after.dirty[5] = true;
      after.dirty[17] = true;
      auto r = after.commit();
      ASSERT_TRUE(r) << commit_step_name(r.error().step);
    }
    // Holds on both paths, whether recovery finished the commit or the redone one did.
    EXPECT_EQ(names_in(before.dir()), (std::set<std::string>{"level", "index_00", "index_05", "index_11"}));
    EXPECT_EQ(read_file_text(before.dir() / "index_11"), "new 17");
  }
}

// --- write holds and the store lock ---------------------------------------------------------------

TEST(VornFanOutHolds, WriteShareAndFlushLock) {
  auto anchor = std::make_shared<WriteAnchor>();
  auto flush_lock = std::make_shared<platform::async::Mutex>();
  EXPECT_FALSE(write_share(nullptr));
  EXPECT_FALSE(anchor->in_use());
  std::optional<WriteShare> share = write_share(anchor);
  ASSERT_TRUE(share);
  EXPECT_TRUE(anchor->in_use());

  // A flush waits for the write in flight; meanwhile no new share is granted.
  auto rt = vorn_base::runtime::core_runtime();
  auto flush = rt.spawn(lock_flush(flush_lock, anchor));
  // A waiting writer turns new readers away, so a refused share shows that the flush has reached
  // the anchor's lock. Shares granted before that are dropped at once and do not hold it up.
  EXPECT_TRUE(vorn_base::testing::eventually([&] { return !write_share(anchor).has_value(); }));
  EXPECT_FALSE(flush.is_finished());
  share.reset();
  auto flushed = rt.block_on(flush.join());
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_FALSE(anchor->in_use());  // only the flush lock stays held
  EXPECT_FALSE(flush_lock->try_lock());
  // Has to be free again, or await_bucket_write below would wait for it without end.
  flushed->value().unlock();

  // Nothing in flight: at once.
  auto quick = run_fan_out(await_bucket_write(flush_lock, anchor));
  EXPECT_TRUE(quick.owns_lock());
}

// The anchor answers from its count of shares when it can: a share passed on
// to the write that keeps it (as the I/O driver's jobs take their holders)
// must still count once the one it was moved from goes, and another share
// ending must not count for it.
TEST(VornFanOutHolds, AMovedShareKeepsTheAnchorInUse) {
  auto anchor = std::make_shared<WriteAnchor>();
  std::optional<WriteShare> first = write_share(anchor);
  std::optional<WriteShare> second = write_share(anchor);
  ASSERT_TRUE(first && second);
  // The count stays at 2 through the move. Destroying the emptied `first` must not lower it, so
  // after `second` goes it is 1. If the moved-from share counted down too, it would reach 0 while
  // `kept` still holds the lock.
  std::optional<WriteShare> kept(std::in_place, std::move(*first));
  first.reset();
  second.reset();
  EXPECT_TRUE(anchor->in_use());
  kept.reset();
  EXPECT_FALSE(anchor->in_use());
}

TEST(VornFanOutHolds, StoreLockWaitsForGroupWrites) {
  test_support::TempDir tmp;
  auto lock = vorn_storage::local::store_lock::StoreLock::create(tmp.path(), true).value();
  auto anchor = std::make_shared<WriteAnchor>();
  anchor_writes(anchor, *lock);
  // The anchor now keeps the store's own lock entry, so the entry lives for as long as writes of
  // the group may run.
  ASSERT_TRUE(anchor->anchor);
  EXPECT_EQ(*anchor->anchor, lock->path_lock());

  // A clean store, watched only to count the release attempts (each asks it first).
  struct Counting : vorn_storage::local::store_lock::LockedStore {
    mutable std::atomic<int> checks{0};
    bool has_unflushed() const override {
      ++checks;
      return false;
    }
    bool release_files() override { return true; }
  };
  auto counting = std::make_shared<Counting>();
  lock->watch(counting);

  auto guard = run_fan_out(lock->acquire(true)).value();
  auto share = write_share(anchor);
  auto taken = [&] {
    // The lock file is free when a second open file description can lock it.
    vorn_base::fs::lock::LockFile f = vorn_base::fs::lock::open_lock_file(tmp / "lock").value();
    return !vorn_base::fs::lock::try_lock(f).has_value();
  };
  // Read before the guard goes, so that the attempts counted below all come after the end of the
  // tenure.
  const int checks = counting->checks.load();
  { auto dropped = std::move(guard); }
  // Attempts after the first: the release is retried, and refused while the write is in flight.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return counting->checks.load() >= checks + 3; }));
  EXPECT_TRUE(taken());
  share.reset();
  EXPECT_TRUE(vorn_base::testing::eventually([&] { return !taken(); }));
  counting.reset();

  // The flush wrapper lets the lock go once the flush is done.
  struct Store : vorn_storage::local::store_lock::LockedStore {
    // Unwritten changes alone keep the lock file taken after the guard is dropped, until the flush
    // below clears them.
    std::atomic<bool> unflushed{true};
    bool has_unflushed() const override { return unflushed; }
    bool release_files() override { return true; }
  };
  auto store = std::make_shared<Store>();
  lock->watch(store);
  { auto g = run_fan_out(lock->acquire(true)).value(); }
  EXPECT_TRUE(taken());
  // The store is a parameter and not a capture, since a parameter lives in the coroutine's frame
  // while a capture would go with the closure.
  auto flush = [](std::shared_ptr<Store> s) -> boost::asio::awaitable<int> {
    s->unflushed = false;
    co_return 7;
  };
  EXPECT_EQ(run_fan_out(releasing_once_done(flush(store), lock)), 7);
  // Checked at once, without polling: the release sits in the destructor of a local of the
  // wrapper, which runs before the caller gets the 7.
  EXPECT_FALSE(taken());
}

TEST(VornFanOutHolds, BucketForWriteFollowsAFanOut) {
  std::atomic<uint64_t> level{1};
  std::array<platform::async::Mutex, 256> locks;
  auto lock_bucket = [&locks](uint32_t b) { return locks[b].lock(); };
  vorn_base::types::Hash hash{};
  hash.bytes[1] = 0x2c;  // bucket 5 at level 32

  // A fan-out holds bucket 0 of the old level while the write waits for it.
  auto fan_out_hold = locks[0].try_lock();
  ASSERT_TRUE(fan_out_hold);
  auto rt = vorn_base::runtime::core_runtime();
  // Taken before the spawn, so a rise above it means that the write has begun to wait.
  const std::size_t waits = platform::async::testing::pending_waits(rt);
  auto write = rt.spawn(bucket_for_write(&level, hash, lock_bucket));
  // Queued for bucket 0, which it chose at the old level.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return platform::async::testing::pending_waits(rt) > waits; }));
  EXPECT_FALSE(write.is_finished());
  // Must come before the unlock. The other way round, the write could get bucket 0, still see
  // level 1 and return a bucket of the old layout.
  level = 32;
  fan_out_hold->unlock();
  auto got = rt.block_on(write.join());
  ASSERT_TRUE(got && *got);
  // With the lock of bucket 0 in hand the write sees 32 instead of 1, drops that lock and starts
  // again: 0x2c >> 3 = 5. The last check shows that bucket 0 was really let go.
  EXPECT_EQ((*got)->first, 5u);
  EXPECT_FALSE(locks[5].try_lock());  // held by the returned guard
  EXPECT_TRUE(locks[0].try_lock());
}

}  // namespace
