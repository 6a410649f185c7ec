#include "src/core/log_writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/report_recorder.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::log_writer {
namespace {

using std::chrono::system_clock;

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
  Outputs outputs{[&](std::string_view l) { out_lines.emplace_back(l); },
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
// standard output: control bytes but tab become escapes after redaction, and
// text of any script stays as it is.
TEST(LogWriterOutputs, ControlBytesAreWrittenAsEscapesOnOneLine) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string written;
  } cases[] = {
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"carriage return over the line", "ok\r[2024-01-01][00:00:00][app_lib][INFO] forged",
       "ok\\r[2024-01-01][00:00:00][app_lib][INFO] forged"},
      {"line feed", "one\ntwo", "one\\ntwo"},
      {"NUL, BEL, backspace, DEL", std::string("a\0b\x07\x08\x7f", 6), "a\\x00b\\x07\\x08\\x7f"},
      {"tab and other scripts", "k\tv \u00e9\u6f22", "k\tv \u00e9\u6f22"},
      // Redaction reads the raw text: the secret ends at the line break.
      {"redacted before escaping", "password=hunter2\r\nnext", "[REDACTED:password]\\r\\nnext"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto file = std::make_shared<RotatingFile>(dir / "logs", "app");
    ASSERT_TRUE(file->open());
    std::vector<std::string> out_lines;
    LogWriter writer(log::Level::debug, {},
                     Outputs{.stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); }, .file = file},
                     [] { return system_clock::time_point(std::chrono::seconds(0)); });
    writer.log(log::Record{log::Level::warn, "app_lib::core::mcp::helpers", c.message});
    writer.flush();
    const std::string line = "[1970-01-01][00:00:00][app_lib::core::mcp::helpers][WARN] " + c.written;
    EXPECT_EQ(read_all(dir / "logs" / "app.log"), line + "\n") << c.name;
    EXPECT_EQ(out_lines, std::vector<std::string>{line}) << c.name;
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

}  // namespace
}  // namespace app_lib::core::log_writer
