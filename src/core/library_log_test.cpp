#include "src/core/library_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/core/log_writer.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::library_log {
namespace {

namespace vlog = vorn_base::log;
using log_writer::LogWriter;
using log_writer::Outputs;
using log_writer::RotatingFile;
using std::chrono::system_clock;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<LogWriter> file_writer(log::Level max, const std::shared_ptr<RotatingFile>& file) {
  return std::make_shared<LogWriter>(max, log_writer::library_target_levels(), Outputs{.file = file},
                                     [] { return system_clock::time_point(std::chrono::seconds(0)); });
}

constexpr std::string_view kStore = "vorn_storage::local::immutable_store";

// Every library level, as the file shows it: the target as written, the
// mapped level, the message redacted and on one line; below Info, nothing.
TEST(LibraryLog, EachRecordReachesTheFileWithItsTargetAndMappedLevel) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
  ASSERT_TRUE(file->open());
  {
    Relay relay(file_writer(log::Level::debug, file));
    relay.submit(vlog::Level::Error, kStore, "error");
    relay.submit(vlog::Level::Warn, kStore, "warn\x1b[31m red\r");
    relay.submit(vlog::Level::Info, "vorn::util", "info");
    relay.submit(vlog::Level::Detail, "vorn::util", "detail Authorization: Bearer sk-abcdefghijklmnopqrstuvwx");
    relay.submit(vlog::Level::Debug, "vorn_base::runtime", "debug");
    relay.submit(vlog::Level::Trace, "vorn_base::runtime", "trace");
  }
  const std::string text = read_all(dir / "logs" / "app.log");
  const std::string at = "[1970-01-01][00:00:00]";
  EXPECT_EQ(text, at + "[vorn_storage::local::immutable_store][ERROR] error\n" + at +
                      "[vorn_storage::local::immutable_store][WARN] warn\\x1b[31m red\\r\n" + at +
                      "[vorn::util][INFO] info\n");
}

// A writer that keeps Info and above: the library's Detail record is not in
// the file, and the library's filter stops exactly the records the writer
// would drop, for every maximum.
TEST(LibraryLog, TheFilterMatchesTheWritersMaximum) {
  test_support::TempDir dir;
  auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
  ASSERT_TRUE(file->open());
  {
    Relay relay(file_writer(log::Level::info, file));
    relay.submit(vlog::Level::Detail, "vorn::util", "Executing command: commit");
    relay.submit(vlog::Level::Info, "vorn::util", "kept");
  }
  EXPECT_EQ(read_all(dir / "logs" / "app.log"), "[1970-01-01][00:00:00][vorn::util][INFO] kept\n");

  for (log::Level max : {log::Level::error, log::Level::warn, log::Level::info, log::Level::debug, log::Level::trace}) {
    for (int l = 0; l <= 5; ++l) {
      const auto level = static_cast<vlog::Level>(l);
      const bool formatted = l >= static_cast<int>(library_filter(max));
      const bool written = level >= vlog::Level::Info && static_cast<int>(app_level(level)) <= static_cast<int>(max);
      EXPECT_EQ(formatted, written) << "writer max " << log::level_name(max) << ", library level " << l;
    }
  }
}

// The library's threads never wait for a slow disk: while the writer is
// held inside an output, the relay hands its records to the writer's queue,
// and they follow in order once the output moves, counted by nobody.
TEST(LibraryLog, AHeldWriterNeverHoldsTheLibrary) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> lines;
  bool first = true;
  Outputs outputs;
  outputs.stdout_line = [&](std::string_view line) {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    lines.emplace_back(line);
    return log_writer::LineFate::written;
  };
  auto writer =
      std::make_shared<LogWriter>(log::Level::debug, std::vector<log_writer::TargetLevel>{}, std::move(outputs),
                                  [] { return system_clock::time_point(std::chrono::seconds(0)); });
  {
    Relay relay(writer);
    relay.submit(vlog::Level::Warn, kStore, "held");
    entered.get_future().wait();
    for (int i = 0; i < 8; ++i) relay.submit(vlog::Level::Warn, kStore, "record " + std::to_string(i));
    release.set_value();
  }
  ASSERT_TRUE(writer->settle(std::chrono::minutes(1)));
  const std::string store = "[1970-01-01][00:00:00][vorn_storage::local::immutable_store][WARN] ";
  std::vector<std::string> expected{store + "held"};
  for (int i = 0; i < 8; ++i) expected.push_back(store + "record " + std::to_string(i));
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace app_lib::core::library_log
