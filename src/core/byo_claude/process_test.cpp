/*
 * Checks child tracking and output reading against real processes, pipes and temporary folders.
 * The Tracking tests start a shell with a sleeping grandchild, because the grandchild's end proves
 * that the whole group was killed and not the child alone. The tracking state is process-wide, so
 * that fixture clears it before and after each test, and the tests call recover_at_start to give
 * the record its path. The Lines tests feed text through a pipe from a second thread, and the last
 * test moves a manual clock by hand.
 */
#include "src/core/byo_claude/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/async/async.h"
#include "src/core/byo_claude/process_test_hooks.h"
#include "src/core/rarur_process/pidfile.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::process {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace facts = platform::facts;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::gone_within;

// A shell that starts a grandchild in its group, prints that pid and waits.
Command group_with_grandchild() {
  Command cmd = base_command("/bin/sh", {{"PATH", "/usr/bin:/bin"}}, std::nullopt);
  // `wait` keeps the shell alive beside its sleep, so the group has two members until it is killed
  // or the 600 seconds pass.
  cmd.args = {"-c", "sleep 600 & echo $!; wait"};
  return cmd;
}

class Tracking : public testing::Test {
 protected:
  Tracking() : rt(pa::Runtime::create({.name = "byo-process-test", .worker_threads = 2}).value()) {
    test_hooks::reset_tracking();
  }
  // Runs before `data` is destroyed and clears the record path, so no later drop of a Tracked
  // writes into the removed folder.
  ~Tracking() override { test_hooks::reset_tracking(); }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt.handle().block_on(std::move(body)).value();
  }

  // The grandchild's pid, from the child's first line.
  std::uint32_t first_line_pid(Child& child) {
    auto out = child.take_stdout();
    // The descriptor is a parameter and not a capture: parameters move into the coroutine's own
    // frame, while captures live in the lambda object, which may be gone before the coroutine
    // ends.
    return run([](facts::UniqueFd fd) -> boost::asio::awaitable<std::uint32_t> {
      Reader reader(std::move(fd));
      auto line = co_await read_capped_line(reader, 100);
      co_return static_cast<std::uint32_t>(std::stoul(std::get<Line>(line).text));
    }(std::move(out)));
  }

  pa::Runtime rt;
  test_support::TempDir data;
};

TEST_F(Tracking, TheRecordHoldsLiveGroupsWithTheirStartTimes) {
  // Run before the test makes the engine folder: with no old record to read, it still arms the
  // path that spawn_tracked then writes to.
  recover_at_start(data.path());
  const fs::path record = data / "byo-engines" / "processes.json";
  fs::create_directories(record.parent_path());
  auto spawned = spawn_tracked(group_with_grandchild());
  ASSERT_TRUE(spawned);
  std::optional<TrackedChild> started(std::move(*spawned));
  const std::uint32_t pid = started->child.pid();
  auto identity = rarur_process::pidfile::process_identity(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(parse_record(read_text(record)), (std::vector<Recorded>{{pid, identity->start_time}}));
  EXPECT_EQ(read_text(record), serialize_record({{pid, identity->start_time}}));
  const std::uint32_t grandchild = first_line_pid(started->child);
  // Needed before the drop, which kills the shell alone and would leave the sleep running.
  kill_group(pid);
  started.reset();  // the handle's drop unregisters it
  // Unregistering the last group rewrites the record as an empty list; the file is not deleted.
  EXPECT_EQ(read_text(record), "[]");
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
  // No temporary sibling is left behind.
  for (const auto& e : fs::directory_iterator(record.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("processes.tmp-")) << e.path();
  }
}

TEST_F(Tracking, RecoveryKillsOnlyTheSameProcessAndSweeps) {
  // Child::start bypasses the live table, so these groups are known only through the record
  // written below, like those of an earlier run.
  auto survivor = Child::start(group_with_grandchild());
  auto victim = Child::start(group_with_grandchild());
  ASSERT_TRUE(survivor && victim);
  const auto victim_grandchild = first_line_pid(*victim);
  auto survivor_time = rarur_process::pidfile::process_identity(survivor->pid());
  auto victim_time = rarur_process::pidfile::process_identity(victim->pid());
  ASSERT_TRUE(survivor_time && victim_time);
  const fs::path root = data / "byo-engines";
  const std::string account = "a0123456789abcdef0123456789abcdef";
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  fs::create_directories(root / ("installer-" + uuid));
  fs::create_directories(root / "installer-not-a-uuid");
  fs::create_directories(root / account / ("quorrel-plugin-" + uuid) / "skills");
  fs::create_directories(root / account / "claude");
  fs::create_directories(data / "elsewhere");
  // A folder link whose name has the plugin prefix: real_directory does not follow it, so both
  // link and target have to survive.
  fs::create_directory_symlink(data / "elsewhere", root / account / "quorrel-plugin-link");
  std::ofstream(root / account / "claude" / ("quorrel-system-prompt-" + uuid + ".md")) << "x";
  std::ofstream(root / account / "claude" / ("quorrel-mcp-" + uuid + ".json")) << "x";
  std::ofstream(root / account / "claude" / "quorrel-mcp-other.json") << "x";
  // A link named like a turn file goes; what it points at stays.
  const std::string linked = "quorrel-mcp-223e4567-e89b-12d3-a456-426614174000.json";
  const std::string folder_named_like_a_file = "quorrel-system-prompt-323e4567-e89b-12d3-a456-426614174000.md";
  fs::create_directories(root / account / "claude" / folder_named_like_a_file);
  std::ofstream(data / "elsewhere" / "kept.json") << "mine";
  fs::create_symlink(data / "elsewhere" / "kept.json", root / account / "claude" / linked);
  // The survivor's start time is off by 7, as if its pid had passed to a new process. The victim's
  // is exact, so only the victim's group may be killed.
  std::ofstream(root / "processes.json") << serialize_record(
      {{survivor->pid(), survivor_time->start_time + 7}, {victim->pid(), victim_time->start_time}});

  recover_at_start(data.path());

  EXPECT_TRUE(gone_within(victim_grandchild, std::chrono::seconds(10)));
  EXPECT_FALSE(gone_within(survivor->pid(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(root / "processes.json"));
  EXPECT_FALSE(fs::exists(root / ("installer-" + uuid)));
  EXPECT_TRUE(fs::exists(root / "installer-not-a-uuid"));
  EXPECT_FALSE(fs::exists(root / account / ("quorrel-plugin-" + uuid)));
  EXPECT_TRUE(fs::is_symlink(root / account / "quorrel-plugin-link"));
  EXPECT_TRUE(fs::exists(data / "elsewhere"));
  EXPECT_FALSE(fs::exists(root / account / "claude" / ("quorrel-system-prompt-" + uuid + ".md")));
  EXPECT_FALSE(fs::exists(root / account / "claude" / ("quorrel-mcp-" + uuid + ".json")));
  EXPECT_TRUE(fs::exists(root / account / "claude" / "quorrel-mcp-other.json"));
  EXPECT_FALSE(fs::is_symlink(root / account / "claude" / linked));
  EXPECT_TRUE(fs::is_directory(root / account / "claude" / folder_named_like_a_file));
  EXPECT_EQ(read_text(data / "elsewhere" / "kept.json"), "mine");
  kill_group(survivor->pid());
}

TEST_F(Tracking, AfterExitEveryGroupIsKilledAndNewSpawnsFail) {
  recover_at_start(data.path());
  fs::create_directories(data / "byo-engines");
  auto started = spawn_tracked(group_with_grandchild());
  ASSERT_TRUE(started);
  const auto grandchild = first_line_pid(started->child);
  // `started` is still held here. Its drop at the end of the test finds the key gone and just
  // writes the empty record again.
  kill_all_at_exit();
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
  EXPECT_EQ(read_text(data / "byo-engines" / "processes.json"), "[]");

  // The quitting flag is up, so the new group is started, killed at once and reported as
  // spawn_failed.
  auto late = spawn_tracked(group_with_grandchild());
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "spawn_failed");
  EXPECT_EQ(test_hooks::live_count(), 0u);
  EXPECT_EQ(read_text(data / "byo-engines" / "processes.json"), "[]");
}

TEST_F(Tracking, RecoveryReadsPairsAsItReadsObjects) {
  auto survivor = Child::start(group_with_grandchild());
  auto victim = Child::start(group_with_grandchild());
  ASSERT_TRUE(survivor && victim);
  const auto victim_grandchild = first_line_pid(*victim);
  auto survivor_time = rarur_process::pidfile::process_identity(survivor->pid());
  auto victim_time = rarur_process::pidfile::process_identity(victim->pid());
  ASSERT_TRUE(survivor_time && victim_time);
  const fs::path root = data / "byo-engines";
  fs::create_directories(root);
  // One record of each form: the pair names the victim, the object a reused pid.
  std::ofstream(root / "processes.json") << "[{\"pid\":" << survivor->pid()
                                         << ",\"start_time\":" << survivor_time->start_time + 7 << "},["
                                         << victim->pid() << "," << victim_time->start_time << "]]";

  recover_at_start(data.path());

  // One bad entry would empty the whole list, so this kill also shows that the object before the
  // pair was read.
  EXPECT_TRUE(gone_within(victim_grandchild, std::chrono::seconds(10)));
  EXPECT_FALSE(gone_within(survivor->pid(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(root / "processes.json"));
  kill_group(survivor->pid());
}

TEST(Record, MalformedTextReadsAsEmpty) {
  EXPECT_EQ(parse_record(R"([{"pid":1,"start_time":2,"extra":true}])"), (std::vector<Recorded>{{1, 2}}));
  EXPECT_EQ(parse_record(R"([[1,2],{"pid":3,"start_time":4}])"), (std::vector<Recorded>{{1, 2}, {3, 4}}));
  // Among the cases are text after the array, a doubled key, arrays of one and three, a string for
  // a number, and 4294967296, one more than a 32-bit pid can hold. In the last case the good pair
  // [1,2] is dropped along with the 7.
  for (const char* bad : {"", "{}", R"([{"pid":1}])", R"([{"pid":-1,"start_time":2}])",
                          R"([{"pid":1,"start_time":2}] x)", R"([{"pid":1,"pid":2,"start_time":2}])", "[[1]]",
                          "[[1,2,3]]", "[[-1,2]]", "[[4294967296,2]]", R"([["1",2]])", "[[1,2],7]"}) {
    EXPECT_TRUE(parse_record(bad).empty()) << bad;
  }
}

// Reads from a pipe that holds `text` and is then closed.
class Lines : public testing::Test {
 protected:
  Lines() : rt(pa::Runtime::create({.name = "byo-lines-test", .worker_threads = 1}).value()) {}

  facts::UniqueFd pipe_with(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, by default 64 KiB on Linux, so writing the 200004-byte text
    // here would block before a reader ran. The thread outlives this call, hence its own copies of
    // the descriptor and the text; its close gives the reader the end of the stream.
    std::thread([fd = fds[1], text] {
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
    return facts::UniqueFd(fds[0]);
  }

  std::vector<std::string> lines(const std::string& text, std::size_t cap) {
    return rt.handle()
        .block_on([](facts::UniqueFd fd, std::size_t cap) -> boost::asio::awaitable<std::vector<std::string>> {
          Reader reader(std::move(fd));
          std::vector<std::string> out;
          for (;;) {
            auto read = co_await read_capped_line(reader, cap);
            if (auto* line = std::get_if<Line>(&read)) {
              out.push_back(line->text);
            } else if (std::holds_alternative<TooLong>(read)) {
              out.push_back("<too long>");
            } else {
              break;
            }
          }
          co_return out;
        }(pipe_with(text), cap))
        .value();
  }

  pa::Runtime rt;
};

// The cap is 8 for these cases. After a line that fits and after one that does not, the next line
// has to come through whole. The two empty lines show that a lone line feed is a line and not the
// end.
TEST_F(Lines, CapCarriageReturnAndTheLastLine) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"exactly the cap", std::string(8, 'a') + "\nnext\n", {std::string(8, 'a'), "next"}},
      {"one byte over", std::string(9, 'a') + "\nnext\n", {"<too long>", "next"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"last line without a feed", "one\ntail", {"one", "tail"}},
      {"empty lines", "\n\n", {"", ""}},
      {"invalid utf-8",
       "a\xff"
       "b\n",
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.text, 8), c.expected) << c.name;
  // A long line spanning many reads is still dropped as one.
  EXPECT_EQ(lines(std::string(200000, 'z') + "\nok\n", 65536), (std::vector<std::string>{"<too long>", "ok"}));
}

TEST_F(Lines, DrainTailKeepsTheEndAtACharacterBoundary) {
  std::string text;
  // Each line has 9 bytes plus its digits, 24890 in all, so with a maximum of 8192 the trimming
  // has to run many times.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " \xC3\xA9\n";  // é is two bytes
  ASSERT_GT(text.size(), 20000u);
  auto tail = rt.handle()
                  .block_on([](facts::UniqueFd fd) -> boost::asio::awaitable<std::string> {
                    Reader reader(std::move(fd));
                    co_return co_await drain_tail(reader, 8192);
                  }(pipe_with(text)))
                  .value();
  EXPECT_LE(tail.size(), 8192u);
  EXPECT_GT(tail.size(), 8000u);
  EXPECT_TRUE(tail.ends_with("line 1999 \xC3\xA9\n"));
  // 0xA9, the second byte of é, masks to 0x80; a tail starting with it would have split the
  // character.
  EXPECT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80);
  // The tail has to be an unbroken end of the input, with no line lost or repeated on the way.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(FinishTask, AbortsATaskThatOutlivesItsLimit) {
  auto rt = pa::Runtime::create({.name = "byo-finish-test", .worker_threads = 1}).value();
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  // The clock has not been moved, so the 7 comes from the task itself and the limit plays no part.
  auto quick = rt.handle().block_on([]() -> boost::asio::awaitable<std::optional<int>> {
    auto h = pa::Handle::try_current()->spawn([]() -> boost::asio::awaitable<int> { co_return 7; }());
    co_return co_await finish_task(std::move(h), std::chrono::seconds(2));
  }());
  EXPECT_EQ(quick.value(), std::optional<int>(7));
  auto slow = rt.handle().spawn([]() -> boost::asio::awaitable<std::optional<int>> {
    auto h = pa::Handle::try_current()->spawn([]() -> boost::asio::awaitable<int> {
      co_await pa::sleep(std::chrono::hours(1));
      co_return 1;
    }());
    co_return co_await finish_task(std::move(h), std::chrono::seconds(2));
  }());
  // Both sleeps have to be waiting first, the one-hour task and the two-second limit; a limit that
  // began after the advance would not run out.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Reaches the limit but not the hour, so finish_task has to abort the task and await its end.
  clock.advance(std::chrono::seconds(2));
  auto ended = rt.handle().block_on(slow.join());
  ASSERT_TRUE(ended && *ended);
  // The two outer layers hold the results of block_on and join; the empty optional inside is
  // finish_task's answer for the aborted task.
  EXPECT_EQ(**ended, std::nullopt);
}

}  // namespace
}  // namespace app_lib::core::byo_claude::process
