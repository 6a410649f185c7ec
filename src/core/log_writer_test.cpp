#include "src/core/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/fakes/report_recorder.h"
#include "tests/support/inode_flag.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::log_writer {
namespace {

using std::chrono::system_clock;

// A bound only a hang reaches.
constexpr std::chrono::milliseconds kSettled = std::chrono::minutes(1);

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogWriterFormat, UtcLineWithCapitalLevel) {
  // 2024-03-05 07:08:09 UTC
  auto at = system_clock::time_point(std::chrono::seconds(1709622489));
  EXPECT_EQ(format_line(at, "app_lib", log::Level::warn, "[secret-store] event=open ok=true"),
            "[2024-03-05][07:08:09][app_lib][WARN] [secret-store] event=open ok=true");
  EXPECT_EQ(format_line(at, "t", log::Level::trace, ""), "[2024-03-05][07:08:09][t][TRACE] ");
}

TEST(LogWriterFilter, LibrariesHeldAtInfoOwnModulesAtDebug) {
  LogWriter writer(log::Level::debug, library_target_levels(), {});
  struct Case {
    log::Level level;
    std::string_view target;
    bool written;
  } cases[] = {
      {log::Level::debug, "gnutls", false},
      {log::Level::info, "gnutls", true},
      {log::Level::debug, "gnutls::handshake", false},
      {log::Level::debug, "gnutlsx", true},  // a prefix only counts on a module boundary
      {log::Level::debug, "app_lib::core::setup", true},
      {log::Level::trace, "app_lib", false},
      {log::Level::warn, "nghttp2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writer.enabled(c.level, c.target), c.written) << c.target << " " << log::level_name(c.level);
  }
}

TEST(LogWriterOutputs, EveryOutputGetsTheRedactedLineAndPageRecordsStayOffThePage) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app-2.2.15");
  ASSERT_TRUE(file->open());
  std::vector<std::string> out_lines;
  std::vector<std::string> page;
  Outputs outputs{[&](std::string_view l) {
                    out_lines.emplace_back(l);
                    return LineFate::written;
                  },
                  [&](const platform::desktop::plugins::LogRecord& r) { page.push_back(r.message); }, file};
  LogWriter writer(log::Level::debug, {}, std::move(outputs),
                   [] { return system_clock::time_point(std::chrono::seconds(0)); });
  writer.log(log::Record{log::Level::info, "app_lib", "token Authorization: Bearer sk-abcdefghijklmnopqrstuvwx"});
  writer.log(log::Record{log::Level::info, "webview", "from the page"});
  writer.flush();
  ASSERT_EQ(out_lines.size(), 2u);
  EXPECT_EQ(out_lines[0].find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << out_lines[0];
  EXPECT_TRUE(out_lines[0].starts_with("[1970-01-01][00:00:00][app_lib][INFO] "));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  EXPECT_EQ(read_all(dir / "logs" / "app-2.2.15.log"), out_lines[0] + "\n" + out_lines[1] + "\n");
}

// What reaches the file: no Trace record, and a URL without its query, while a
// path without a scheme keeps its own.
TEST(LogWriterOutputs, TheFileHoldsNoTraceAndNoUrlQuery) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app-2.2.15");
  ASSERT_TRUE(file->open());
  LogWriter writer(log::Level::debug, library_target_levels(), Outputs{.file = file},
                   [] { return system_clock::time_point(std::chrono::seconds(0)); });
  for (const auto& r : {log::Record{log::Level::trace, "app_lib::core::mcp::helpers", "MCP Servers: {}"},
                        log::Record{log::Level::info, "app_lib", "fetch https://h.example/mcp?exaApiKey=k-123 failed"},
                        log::Record{log::Level::debug, "app_lib", "POST /v1/blender?x=1"}}) {
    writer.log(r);
  }
  writer.flush();
  EXPECT_EQ(read_all(dir / "logs" / "app-2.2.15.log"),
            "[1970-01-01][00:00:00][app_lib][INFO] fetch https://h.example/mcp?[REDACTED:query] failed\n"
            "[1970-01-01][00:00:00][app_lib][DEBUG] POST /v1/blender?x=1\n");
}

// Whatever bytes a record carries, it is one line in the file and on
// standard output: control characters but tab become escapes after
// redaction (a C1 control as the escapes of its two bytes), and text of any
// script stays as it is. The page gets the redacted text as it was.
TEST(LogWriterOutputs, ControlBytesAreWrittenAsEscapesOnOneLine) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string written;
    std::string page;  // empty: the message as it is
  } cases[] = {
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"carriage return over the line", "ok\r[2024-01-01][00:00:00][app_lib][INFO] forged",
       "ok\\r[2024-01-01][00:00:00][app_lib][INFO] forged"},
      {"line feed", "one\ntwo", "one\\ntwo"},
      {"NUL, BEL, backspace, DEL", std::string("a\0b\x07\x08\x7f", 6), "a\\x00b\\x07\\x08\\x7f"},
      {"tab and other scripts", "k\tv \u00e9\u6f22", "k\tv \u00e9\u6f22"},
      // Redaction reads the raw text: the secret ends at the line break.
      {"redacted before escaping", "password=hunter2\r\nnext", "[REDACTED:password]\\r\\nnext",
       "[REDACTED:password]\r\nnext"},
      // CSI and OSC as one character each, the first and last of C1, and the
      // first characters past it (no-break space, U+0100), which stay.
      {"C1 controls", "a\u009b31mb\u009d0;t\u0080\u009f", "a\\xc2\\x9b31mb\\xc2\\x9d0;t\\xc2\\x80\\xc2\\x9f"},
      {"past C1", "\u00a0\u0100\u00c2", "\u00a0\u0100\u00c2"},
      {"C1 at the end after C0", "\x1b\u009b", "\\x1b\\xc2\\x9b"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    ASSERT_TRUE(file->open());
    std::vector<std::string> out_lines;
    std::vector<std::string> page;
    LogWriter writer(
        log::Level::debug, {},
        Outputs{.stdout_line =
                    [&](std::string_view l) {
                      out_lines.emplace_back(l);
                      return LineFate::written;
                    },
                .webview = [&](const platform::desktop::plugins::LogRecord& r) { page.push_back(r.message); },
                .file = file},
        [] { return system_clock::time_point(std::chrono::seconds(0)); });
    writer.log(log::Record{log::Level::warn, "app_lib::core::mcp::helpers", c.message});
    writer.flush();
    const std::string line = "[1970-01-01][00:00:00][app_lib::core::mcp::helpers][WARN] " + c.written;
    EXPECT_EQ(read_all(dir / "logs" / "app.log"), line + "\n") << c.name;
    EXPECT_EQ(out_lines, std::vector<std::string>{line}) << c.name;
    EXPECT_EQ(page, std::vector<std::string>{c.page.empty() ? c.message : c.page}) << c.name;
  }
}

// A record logged from inside an output (the page's notice that it dropped
// events, an output's own warning) neither waits for the write in hand nor
// is lost: it follows that record on every output, in order.
TEST(LogWriterOutputs, ARecordLoggedFromInsideAnOutputFollowsTheOneInHand) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
  ASSERT_TRUE(file->open());
  std::vector<std::string> out_lines;
  LogWriter* self = nullptr;
  // The page has something to say about "two", and about what it said: a
  // chain two deep.
  Outputs outputs{.stdout_line =
                      [&](std::string_view l) {
                        out_lines.emplace_back(l);
                        return LineFate::written;
                      },
                  .webview =
                      [&](const platform::desktop::plugins::LogRecord& r) {
                        if (r.message == "two" || r.message == "notice two") {
                          self->log(log::Record{log::Level::warn, "platform::desktop", "notice " + r.message});
                        }
                      },
                  .file = file};
  LogWriter writer(log::Level::debug, {}, std::move(outputs),
                   [] { return system_clock::time_point(std::chrono::seconds(0)); });
  self = &writer;
  for (const char* m : {"one", "two", "three"}) writer.log(log::Record{log::Level::info, "app_lib", m});
  EXPECT_TRUE(writer.settle(kSettled)) << "nothing is left queued";
  const std::string at = "[1970-01-01][00:00:00]";
  const std::vector<std::string> expected{
      at + "[app_lib][INFO] one",
      at + "[app_lib][INFO] two",
      at + "[platform::desktop][WARN] notice two",
      at + "[platform::desktop][WARN] notice notice two",
      at + "[app_lib][INFO] three",
  };
  EXPECT_EQ(out_lines, expected);
  std::string file_text;
  for (const auto& l : expected) file_text += l + "\n";
  EXPECT_EQ(read_all(dir / "logs" / "app.log"), file_text);
}

// The program's own line for standard output is written there as it is,
// in order with the records around it, and reaches neither the page nor
// the file.
TEST(LogWriterOutputs, TheProgramsOwnStandardOutputLineIsWrittenThereAloneAndInOrder) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
  ASSERT_TRUE(file->open());
  std::vector<std::string> out_lines;
  std::vector<std::string> page;
  Outputs outputs{.stdout_line =
                      [&](std::string_view l) {
                        out_lines.emplace_back(l);
                        return LineFate::written;
                      },
                  .webview = [&](const platform::desktop::plugins::LogRecord& r) { page.push_back(r.message); },
                  .file = file};
  LogWriter writer(log::Level::debug, {}, std::move(outputs),
                   [] { return system_clock::time_point(std::chrono::seconds(0)); });
  writer.log(log::Record{log::Level::info, "app_lib", "before"});
  writer.write_standard_output("Tool call with token t1 cancelled");
  writer.log(log::Record{log::Level::info, "app_lib", "after"});
  ASSERT_TRUE(writer.settle(kSettled));
  const std::string at = "[1970-01-01][00:00:00]";
  EXPECT_EQ(out_lines, (std::vector<std::string>{at + "[app_lib][INFO] before", "Tool call with token t1 cancelled",
                                                 at + "[app_lib][INFO] after"}));
  EXPECT_EQ(page, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(read_all(dir / "logs" / "app.log"), at + "[app_lib][INFO] before\n" + at + "[app_lib][INFO] after\n");
}

// A file that refuses every line (here /dev/full, a disk that is always
// full): the lines still reach standard output, and the exit counts them on
// standard error, once, with the reason; a crash puts its own line together
// with the time of the day it happens.
TEST(LogWriterOutputs, LinesTheFileRefusesAreCountedAtExitWithTheReason) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_symlink("/dev/full", dir / "logs" / "app.log");
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
  ASSERT_TRUE(file->open());
  std::vector<std::string> out_lines;
  std::vector<std::string> err;
  Outputs outputs{.stdout_line =
                      [&](std::string_view l) {
                        out_lines.emplace_back(l);
                        return LineFate::written;
                      },
                  .file = file,
                  .stderr_line =
                      [&](std::string_view l) {
                        err.emplace_back(l);
                        return LineFate::written;
                      }};
  // A leap day, a second before the end of it.
  const auto at_time = std::chrono::sys_days{std::chrono::February / 29 / 2024} + std::chrono::hours(23) +
                       std::chrono::minutes(59) + std::chrono::seconds(59);
  LogWriter writer(log::Level::debug, {}, std::move(outputs), [at_time] { return at_time; });
  for (const char* m : {"one", "two", "three"}) writer.log(log::Record{log::Level::info, "app_lib", m});
  ASSERT_TRUE(writer.settle(kSettled));
  EXPECT_EQ(out_lines.size(), 3u);
  EXPECT_EQ(writer.finish_at_exit(kSettled), 0u);
  const std::string at = "[2024-02-29][23:59:59]";
  EXPECT_EQ(err, (std::vector<std::string>{at + "[app_lib::core::log_writer][WARN] [log] 3 records could not be "
                                                "written to the log file: No space left on device"}));
  EXPECT_EQ(writer.finish_at_exit(kSettled), 0u);
  EXPECT_EQ(err.size(), 1u) << "said once";
}

// An output that is held up (a stalled disk, a pipe whose reader paused)
// holds up no caller: their records queue up to the bound, the rest are
// counted, and once the output moves the queue and then the count are
// written. A reader of the log waits for that only as long as it is told.
TEST(LogWriterOutputs, AHeldUpOutputHoldsUpNoCallerAndTheDropCountFollows) {
  struct Case {
    std::string_view name;
    log::Level level;
    std::size_t records;
    std::size_t message_bytes;
    std::size_t kept;  // queued behind the held-up record
  } cases[] = {
      {"within the bound", log::Level::debug, 100, 10, 100},
      {"past the record bound", log::Level::debug, log::kMaxQueuedRecords + 7, 10,
       log::kMaxQueuedRecords - kWarningRoom},
      {"warnings take the room kept for them", log::Level::warn, log::kMaxQueuedRecords + 7, 10,
       log::kMaxQueuedRecords},
      // Each line is a quarter of the bound and its head: three fit.
      {"past the byte bound", log::Level::debug, 6, log::kMaxQueuedBytes / 4, 3},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    ASSERT_TRUE(file->open());
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> moves = go.get_future().share();
    bool first = true;
    Outputs outputs{.stdout_line =
                        [&](std::string_view) {
                          if (!std::exchange(first, false)) return LineFate::written;
                          entered.set_value();
                          moves.wait();
                          return LineFate::written;
                        },
                    .file = file};
    LogWriter writer(log::Level::debug, {}, std::move(outputs),
                     [] { return system_clock::time_point(std::chrono::seconds(0)); });
    std::thread held([&] { writer.log(log::Record{log::Level::info, "app_lib::core::checkpoints", "held"}); });
    entered.get_future().wait();
    const std::string body(c.message_bytes, 'x');
    for (std::size_t i = 0; i < c.records; ++i) {
      writer.log(log::Record{c.level, "app_lib", fmt::format("{:05} {}", i, body)});
    }
    EXPECT_FALSE(writer.settle(std::chrono::milliseconds(0))) << c.name << ": the output is still held up";
    go.set_value();
    held.join();
    EXPECT_TRUE(writer.settle(kSettled)) << c.name;

    const std::string text = read_all(dir / "logs" / "app.log");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    const std::size_t dropped = c.records - c.kept;
    ASSERT_EQ(lines.size(), 1 + c.kept + (dropped > 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(lines[0], "[1970-01-01][00:00:00][app_lib::core::checkpoints][INFO] held") << c.name;
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_TRUE(lines[1 + i].starts_with(
          fmt::format("[1970-01-01][00:00:00][app_lib][{}] {:05} ", log::level_name(c.level), i)))
          << c.name << " " << i;
    }
    if (dropped > 0) {
      EXPECT_EQ(lines.back(), fmt::format("[1970-01-01][00:00:00][app_lib::core::log_writer][WARN] [log] {} records "
                                          "were dropped while the log output was held up",
                                          dropped))
          << c.name;
    }
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Standard output on a pipe: a descriptor of the writer's own never waits and
// leaves the shared one blocking; a pipe nobody drains refuses whole lines
// (a line a full pipe cut short is finished first, so the reader gets whole
// lines only); a reader gone, now or before the open, closes the stream.
TEST(NonBlockingStream, APipeNobodyReadsRefusesLinesAndAGoneReaderClosesIt) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  NonBlockingStream out(p[1]);
  const std::string line(1000, 'x');  // 1,001 bytes with its newline: the pipe cuts one short
  std::size_t written = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 200; ++i) {
    const LineFate fate = out.write_line(fmt::format("{:03} {}", i, line));
    ASSERT_NE(fate, LineFate::reader_gone);
    (fate == LineFate::written ? written : refused) += 1;
  }
  EXPECT_EQ(::fcntl(p[1], F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor keeps its mode";
  EXPECT_GT(written, 0u);
  EXPECT_GT(refused, 0u);
  // Drained: the cut line is finished before the next one.
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out.write_line("after"), LineFate::written);
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), written + 1);
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(lines[i], fmt::format("{:03} {}", i, line)) << i;
  EXPECT_EQ(lines.back(), "after");

  ::close(p[0]);
  EXPECT_EQ(out.write_line("nobody"), LineFate::reader_gone) << "and no SIGPIPE ended the test";
  EXPECT_EQ(out.write_line("nobody"), LineFate::reader_gone);
  ::close(p[1]);

  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  NonBlockingStream gone_before(p[1]);
  EXPECT_EQ(gone_before.write_line("first"), LineFate::reader_gone);
  ::close(p[1]);
}

// An output that throws, or whose reader goes away, loses that record (or is
// closed) and is said once on the outputs that still work; the log goes on.
TEST(LogWriterOutputs, AnOutputThatThrowsOrLosesItsReaderIsSaidOnceAndTheLogGoesOn) {
  struct Case {
    std::string_view name;
    std::function<LineFate(std::string_view)> stdout_line;
    std::string said;
  } cases[] = {
      {"throws", [](std::string_view) -> LineFate { throw std::runtime_error("boom"); },
       "[log] writing standard output failed: boom"},
      {"reader gone", [](std::string_view) { return LineFate::reader_gone; },
       "[log] standard output has no reader; the log goes on without it"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    ASSERT_TRUE(file->open());
    {
      LogWriter writer(log::Level::debug, {}, Outputs{.stdout_line = c.stdout_line, .file = file},
                       [] { return system_clock::time_point(std::chrono::seconds(0)); });
      for (const char* m : {"one", "two", "three"}) writer.log(log::Record{log::Level::info, "app_lib", m});
      EXPECT_TRUE(writer.settle(kSettled)) << c.name;
    }
    const std::string at = "[1970-01-01][00:00:00]";
    EXPECT_EQ(lines_of(read_all(dir / "logs" / "app.log")),
              (std::vector<std::string>{at + "[app_lib][INFO] one", at + "[app_lib::core::log_writer][WARN] " + c.said,
                                        at + "[app_lib][INFO] two", at + "[app_lib][INFO] three"}))
        << c.name;
  }
}

// The exit waits for a held output only up to its bound, then says how many
// records it could not write: in the file when another output is held, on
// standard error when the file is. A crash writes what is queued to the file
// unless the file is held, and counts the rest the same way. An ERROR logged
// meanwhile returns.
TEST(LogWriterOutputs, TheExitAndACrashCountWhatAHeldOutputLeftUnwritten) {
  struct Case {
    std::string_view name;
    bool file_held;
    bool crash;
  } cases[] = {{"exit, standard output held", false, false},
               {"exit, the file held", true, false},
               {"crash, standard output held", false, true},
               {"crash, the file held", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    std::filesystem::create_directories(dir / "logs");
    int reader = -1;
    if (c.file_held) {
      ASSERT_EQ(::mkfifo(file->path().c_str(), 0600), 0);
      reader = ::open(file->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    ASSERT_TRUE(file->open());
    std::promise<void> go;
    std::shared_future<void> moves = go.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> first{true};
    std::vector<std::string> err;
    Outputs outputs{.stdout_line =
                        [&](std::string_view) {
                          if (!c.file_held && first.exchange(false)) {
                            entered.set_value();
                            moves.wait();
                          }
                          return LineFate::written;
                        },
                    .file = file,
                    .stderr_line =
                        [&](std::string_view l) {
                          err.emplace_back(l);
                          return LineFate::written;
                        }};
    // A leap day's last second: the crash writes its own time stamp, by hand.
    const auto when = std::chrono::sys_days{std::chrono::February / 29 / 2024} + std::chrono::hours(23) +
                      std::chrono::minutes(59) + std::chrono::seconds(59);
    auto writer = std::make_unique<LogWriter>(log::Level::debug, std::vector<TargetLevel>{}, std::move(outputs),
                                              [when] { return when; });
    std::size_t logged = 0;
    if (c.file_held) {
      // Lines until the pipe is full and the writer waits in it.
      const std::string big(4000, 'y');
      for (; logged < 64; ++logged) writer->log(log::Record{log::Level::info, "app_lib", big});
    } else {
      writer->log(log::Record{log::Level::info, "app_lib", "held"});
      entered.get_future().wait();
      logged = 1;
    }
    writer->log(log::Record{log::Level::error, "app_lib", "an error while held"});
    const std::string at = "[2024-02-29][23:59:59]";
    std::vector<std::string> in_file;
    std::string said;
    if (c.crash) {
      writer->write_before_crash(std::chrono::milliseconds(50));
      // Whose write waits is in hand, not queued; the ERROR behind it is queued.
      if (c.file_held) {
        ASSERT_EQ(err.size(), 1u);
        said = err[0];
        EXPECT_TRUE(said.starts_with(at + "[app_lib::core::log_writer][WARN] [log] ")) << said;
        EXPECT_TRUE(said.ends_with(" records were not written: the log output was still held up at a crash")) << said;
      } else {
        in_file.push_back(at + "[app_lib][ERROR] an error while held");
      }
    } else {
      const std::size_t left = writer->finish_at_exit(std::chrono::milliseconds(50));
      EXPECT_GT(left, 0u);
      said = fmt::format(
          "{}[app_lib::core::log_writer][WARN] [log] {} records were not written: the log output was still held up "
          "at exit",
          at, left);
      if (!c.file_held) in_file.push_back(said);
    }
    if (c.file_held) {
      EXPECT_EQ(err, std::vector<std::string>{said});
      // Drained, the pipe lets the writer end.
      std::thread drain([&] {
        char buf[65536];
        for (;;) {
          pollfd p{reader, POLLIN, 0};
          if (::poll(&p, 1, -1) <= 0) continue;
          if (::read(reader, buf, sizeof buf) == 0) return;
        }
      });
      writer.reset();
      file.reset();
      drain.join();
      ::close(reader);
    } else {
      EXPECT_TRUE(err.empty());
      EXPECT_EQ(lines_of(read_all(dir / "logs" / "app.log")), in_file);
      go.set_value();
      writer.reset();
    }
  }
}

TEST(ApiBaseCheck, TrailingSlashesAgreeAndOtherHostsAreASplitBrain) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  check_api_base("https://api.example.com/", "https://api.example.com");
  check_api_base("https://relay.example.com//", "https://api.example.com/");
  const std::string target = "app_lib::core::auth::agent_token";
  std::vector<std::string> lines;
  for (auto& l : recorder.targeted_log_lines()) {
    if (l.find("[api-base]") != std::string::npos) lines.push_back(std::move(l));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "INFO " + target +
                    " [api-base] broker (compile-time) and chat proxy (runtime) agree: "
                    "https://api.example.com",
                // The configured address first, the relay's second, both as given.
                "WARN " + target +
                    " [api-base] SPLIT-BRAIN: token broker (compile-time SERVICES_API_BASE_URL) targets "
                    "https://api.example.com/ but the chat proxy (runtime QUORREL_API_BASE_URL) targets "
                    "https://relay.example.com//. Minted tokens will NOT verify at the proxy's api \u2014 expect a "
                    "401 storm surfacing as `rarur_other` (#1088).",
            }));
}

TEST(RotatingFile, RotatesPastLimitAndKeepsNewest) {
  test_support::TempDir dir;
  RotatingFile file(dir.path(), "app", /*max_bytes=*/100, /*keep=*/3);
  ASSERT_TRUE(file.open());
  const std::string line(49, 'x');  // 50 bytes with its newline: two per file
  for (int i = 0; i < 12; ++i) file.write_line(std::to_string(i % 10) + line.substr(1));
  file.flush();
  // 12 lines = 6 files of two; the current plus 3 rotated remain.
  EXPECT_EQ(read_all(file.path()).substr(0, 1), "0");  // lines 10, 11
  EXPECT_EQ(read_all(file.rotated_path(1)).substr(0, 1), "8");
  EXPECT_EQ(read_all(file.rotated_path(3)).substr(0, 1), "4");
  EXPECT_FALSE(std::filesystem::exists(file.rotated_path(4)));
  for (std::size_t n = 1; n <= 3; ++n) EXPECT_EQ(std::filesystem::file_size(file.rotated_path(n)), 100u);
}

TEST(RotatingFile, AppendsToExistingFileAndCountsItsSize) {
  test_support::TempDir dir;
  { std::ofstream(dir / "app.log") << std::string(99, 'a') << '\n'; }
  RotatingFile file(dir.path(), "app", 100, 8);
  ASSERT_TRUE(file.open());
  file.write_line("b");
  file.flush();
  EXPECT_EQ(read_all(file.path()), "b\n");
  EXPECT_EQ(std::filesystem::file_size(file.rotated_path(1)), 100u);
}

// The log's name may be a pipe someone reads, or a link to a device: the lines
// go there whole and in order, past the size that rotates a file, and the name
// is left as it was. A pipe nobody reads fails the open at once.
TEST(RotatingFile, APipeOrADeviceAtTheNameIsWrittenAndNeverRotated) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool read_back;  // the lines are read back from the pipe
  };
  const Case cases[] = {
      {"fifo with a reader", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    RotatingFile file(dir.path(), "app", /*max_bytes=*/100, /*keep=*/3);
    c.make(file.path());
    const int reader = c.read_back ? ::open(file.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.read_back);
    ASSERT_TRUE(file.open());
    std::string expected;
    for (int i = 0; i < 6; ++i) {
      const std::string line = std::to_string(i) + std::string(49, 'x');  // 51 bytes with its newline
      file.write_line(line);
      expected += line + "\n";
    }
    if (c.read_back) {
      std::string got(expected.size() + 1, '\0');
      const ssize_t n = ::read(reader, got.data(), got.size());
      ::close(reader);
      ASSERT_GE(n, 0);
      got.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(got, expected);
    }
    const auto kind = std::filesystem::symlink_status(file.path()).type();
    EXPECT_EQ(kind, c.read_back ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.rotated_path(1))));
  }

  test_support::TempDir dir;
  RotatingFile unread(dir.path(), "app");
  ASSERT_EQ(::mkfifo(unread.path().c_str(), 0600), 0);
  auto opened = unread.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "cannot open log file " + unread.path().string() + ": " + std::strerror(ENXIO));
}

// A clock the test moves by hand, for the file's check of its name.
struct HandClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at = std::make_shared<std::chrono::steady_clock::time_point>();
  void advance(std::chrono::milliseconds by) const { *at += by; }
  std::function<std::chrono::steady_clock::time_point()> now() const {
    return [at = at] { return *at; };
  }
};

// The file at the log's name is the log's file: a folder removed, a file
// renamed away, or a data folder the settings moved, while lines are being
// written, is seen at the check's interval, not before; the file is then
// made again (in a folder only its user may enter) where the settings say
// now, and one notice says so. While the name holds the file nothing is done.
TEST(RotatingFile, AFileTheNameNoLongerHoldsIsMadeAgainAtTheCheck) {
  namespace fs = std::filesystem;
  enum class Change { none, folder_removed, renamed_away, settings_moved };
  struct Case {
    std::string_view name;
    Change change;
  } cases[] = {
      {"the name still holds it", Change::none},
      {"the logs folder removed", Change::folder_removed},
      {"the file renamed away", Change::renamed_away},
      {"the settings name another data folder, the old logs folder removed", Change::settings_moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path old_logs = dir / "data" / "logs";
    const fs::path new_logs = dir / "moved" / "logs";
    fs::path settings_logs = old_logs;
    std::vector<fs::path> told;
    HandClock clock;
    RotatingFile file(old_logs, "app", kMaxFileBytes, kKeepRotated,
                      NameCheck{.folder = [&] { return settings_logs; },
                                .moved = [&](const fs::path& p) { told.push_back(p); },
                                .every = std::chrono::seconds(5),
                                .now = clock.now()});
    ASSERT_TRUE(file.open());
    ASSERT_EQ(file.write_line("first"), LineFate::written);
    switch (c.change) {
      case Change::none: break;
      case Change::folder_removed: fs::remove_all(old_logs); break;
      case Change::renamed_away: fs::rename(old_logs / "app.log", old_logs / "app.log.old"); break;
      case Change::settings_moved:
        settings_logs = new_logs;
        fs::remove_all(old_logs);
        break;
    }
    // Before the check's interval the name is not looked at.
    clock.advance(std::chrono::seconds(4));
    ASSERT_EQ(file.write_line("before the check"), LineFate::written);
    EXPECT_TRUE(file.take_notices().empty());
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(file.write_line("after the check"), LineFate::written);
    const auto notices = file.take_notices();
    const fs::path at = c.change == Change::settings_moved ? new_logs / "app.log" : old_logs / "app.log";
    EXPECT_EQ(file.path(), at);
    if (c.change == Change::none) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(read_all(at), "first\nbefore the check\nafter the check\n");
      continue;
    }
    EXPECT_EQ(read_all(at), "after the check\n");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("[log] the log file " + (old_logs / "app.log").string() + " was gone"))
        << notices[0];
    if (c.change == Change::settings_moved) {
      EXPECT_NE(notices[0].find("the log goes on in " + at.string() + ", in the data folder the settings name now"),
                std::string::npos)
          << notices[0];
      EXPECT_EQ(told, std::vector<fs::path>{at});
      EXPECT_FALSE(fs::exists(old_logs));
    } else {
      EXPECT_NE(notices[0].find("the log goes on in a new file at its name"), std::string::npos) << notices[0];
      EXPECT_TRUE(told.empty());
    }
    if (c.change == Change::renamed_away) {
      EXPECT_EQ(read_all(old_logs / "app.log.old"), "first\nbefore the check\n");
    }
    EXPECT_EQ(fs::status(at.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Once made again, the next check finds it held.
    clock.advance(std::chrono::seconds(5));
    ASSERT_EQ(file.write_line("held"), LineFate::written);
    EXPECT_TRUE(file.take_notices().empty());
    EXPECT_EQ(read_all(at), "after the check\nheld\n");
  }
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A file whose rotation cannot rename it keeps its name and its bound: a
// folder whose entries cannot change (as a folder made read-only) has it
// cut in place, its oldest half dropped, each cut naming the lines it
// dropped, the reason said once; an append-only file, which can be neither
// renamed nor cut, takes no more lines past its bound and says so once,
// and is rotated at a check once it can be renamed again. No line tries the
// rotation again in between, and no other file is made or moved.
TEST(RotatingFile, AFileThatCannotBeRenamedKeepsItsNameAndItsBound) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "setting inode flags needs root";
  struct Case {
    std::string_view name;
    bool folder_immutable;  // else the file is append-only
  } cases[] = {{"a folder whose entries cannot change", true}, {"an append-only file", false}};
  constexpr std::uint64_t kBound = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    HandClock clock;
    RotatingFile file(dir / "logs", "app", kBound, /*keep=*/3, NameCheck{.now = clock.now()});
    ASSERT_TRUE(file.open());
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      const auto at = std::chrono::sys_days{std::chrono::December / 16 / 2026} + std::chrono::seconds(i);
      lines.push_back(format_line(at, "app_lib", log::Level::info, fmt::format("line {:03}", i)));
    }
    // Half the bound before the folder or the file is locked.
    std::size_t next = 0;
    for (std::uint64_t size = 0; size + lines[next].size() + 1 <= kBound / 2; ++next) {
      ASSERT_EQ(file.write_line(lines[next]), LineFate::written);
      size += lines[next].size() + 1;
    }
    test_support::InodeFlag flag(c.folder_immutable ? dir / "logs" : dir / "logs" / "app.log",
                                 c.folder_immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL);
    ASSERT_TRUE(flag.set()) << std::strerror(errno);
    std::size_t refused = 0;
    std::vector<std::string> notices;
    for (; next < lines.size(); ++next) {
      const LineFate fate = file.write_line(lines[next]);
      ASSERT_NE(fate, LineFate::reader_gone);
      if (fate == LineFate::no_room) {
        ++refused;
        EXPECT_EQ(file.last_error(), kAtBound);
      }
      for (auto& n : file.take_notices()) notices.push_back(std::move(n));
      ASSERT_LE(fs::file_size(file.path()), kBound) << next;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "logs")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app.log"});
    const std::string kept = read_all(file.path());
    if (c.folder_immutable) {
      EXPECT_EQ(refused, 0u);
      // Every line is either in the file, whole and in order, or named dropped by a cut.
      static const std::regex cut(
          R"(its oldest (\d+) lines \((\d+) bytes, \[2026-12-16\]\[(\d\d:\d\d:\d\d)\] to \[2026-12-16\]\[(\d\d:\d\d:\d\d)\]\) were dropped$)");
      std::size_t dropped = 0;
      std::string expected_first = "00:00:00";
      ASSERT_GE(notices.size(), 2u);
      for (std::size_t i = 0; i < notices.size(); ++i) {
        SCOPED_TRACE(notices[i]);
        const std::string lead = "[log] the log file " + file.path().string();
        EXPECT_TRUE(notices[i].starts_with(lead + (i == 0 ? " cannot be renamed to rotate it (Operation not "
                                                            "permitted), so it is cut in place: "
                                                          : " was cut in place again: ")));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(notices[i], m, cut));
        EXPECT_EQ(m[3].str(), expected_first) << "a cut starts where the last one ended";
        const std::size_t n = std::stoul(m[1]);
        std::string last;
        for (std::size_t k = 0; k < n; ++k) last = lines[dropped + k];
        EXPECT_EQ(m[4].str(), last.substr(13, 8));
        dropped += n;
        expected_first = dropped < lines.size() ? lines[dropped].substr(13, 8) : "";
      }
      std::string rest;
      for (std::size_t k = dropped; k < lines.size(); ++k) rest += lines[k] + "\n";
      EXPECT_EQ(kept, rest);
      EXPECT_GE(kept.size(), kBound / 2 - 100) << "the newest half is kept";
    } else {
      EXPECT_GT(refused, 0u);
      ASSERT_EQ(notices.size(), 1u) << "said once";
      EXPECT_EQ(notices[0], fmt::format("[log] the log file {} can be neither renamed (Operation not permitted) nor "
                                        "cut in place (Operation not permitted): it stays at its {} bytes and takes "
                                        "no more lines",
                                        file.path().string(), kept.size()));
      EXPECT_EQ(count_of(kept, "\n"), lines.size() - refused);
      EXPECT_GT(kept.size() + lines.front().size() + 1, kBound);
      // Renamable again: the next line after the check's interval rotates.
      flag.clear();
      ASSERT_EQ(file.write_line("not yet"), LineFate::no_room) << "tried again only at the check's interval";
      clock.advance(std::chrono::seconds(1));
      const std::string rotated = "rotated " + std::string(lines.front().size(), 'r');
      ASSERT_EQ(file.write_line(rotated), LineFate::written);
      EXPECT_EQ(read_all(file.path()), rotated + "\n");
      EXPECT_EQ(read_all(file.rotated_path(1)), kept);
    }
  }
}

// Standard output that refuses lines, each for its own reason: the line
// that counts them (once one fits again, or at exit in the file) says which,
// as the file's own count does.
TEST(LogWriterOutputs, TheCountOfLinesStandardOutputRefusedNamesWhy) {
  struct Case {
    std::string_view name;
    // The descriptors to close after; the first is standard output.
    std::function<std::vector<int>()> open;
    std::string said;
  } cases[] = {
      {"a pipe nobody reads",
       [] {
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return std::vector<int>{};
         // Full before the first line; the reading end stays open, unread.
         ::fcntl(p[1], F_SETFL, O_NONBLOCK);
         const std::string page(4096, '.');
         while (::write(p[1], page.data(), page.size()) > 0) {
         }
         while (::write(p[1], ".", 1) > 0) {
         }
         return std::vector<int>{p[1], p[0]};
       },
       "[log] 3 records did not fit standard output while its reader was held up"},
      {"/dev/full", [] { return std::vector<int>{::open("/dev/full", O_WRONLY | O_CLOEXEC)}; },
       "[log] 3 records could not be written to standard output: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::vector<int> fds = c.open();
    ASSERT_FALSE(fds.empty());
    ASSERT_GE(fds[0], 0);
    auto out = std::make_shared<NonBlockingStream>(fds[0]);
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    ASSERT_TRUE(file->open());
    {
      LogWriter writer(log::Level::debug, {},
                       Outputs{.stdout_line = [out](std::string_view l) { return out->write_line(l); },
                               .file = file,
                               .stdout_error = [out] { return out->last_error(); }});
      for (const char* m : {"one", "two", "three"}) writer.log(log::Record{log::Level::info, "app_lib", m});
      ASSERT_TRUE(writer.settle(kSettled));
      EXPECT_EQ(writer.finish_at_exit(kSettled), 0u);
    }
    out.reset();
    for (int fd : fds) ::close(fd);
    const std::string log = read_all(file->path());
    EXPECT_NE(log.find("[app_lib::core::log_writer][WARN] " + c.said + "\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[log] "), 1u) << log;
  }
}

}  // namespace
}  // namespace app_lib::core::log_writer
