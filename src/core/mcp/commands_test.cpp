/*
 * Runs the config commands against a real mcp_config.json in a temporary folder and compares the
 * answer, the settings and the bytes left on disk. A read may itself create, complete or set aside
 * the file, so several tests read twice to show that the second read changes nothing. Rewrites are
 * detected by inode, and migrations and errors through a recording logger shared by the whole
 * process. One test forks a writer and kills it to check that the file is never torn.
 */
#include "src/core/mcp/commands.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <regex>

#include "src/core/mcp/config_file.h"
#include "src/core/mcp/helpers.h"
#include "src/core/mcp/test_support.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::mcp::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::write_all;

class McpConfig : public ::testing::Test {
 protected:
  // The logger outlives each test, so lines from an earlier one would spoil the counts.
  void SetUp() override { test::RecordingLogger::instance().clear(); }
  fs::path file() const { return dir / "mcp_config.json"; }
  // A write renames a new file over the old one, so a different inode reveals a rewrite even when
  // the bytes are the same. If stat() fails the zeroed struct gives 0.
  ino_t inode() const {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }
  test_support::TempDir dir;
  // Fixes the address that goes into the default text, so that the result does not depend on the
  // environment the tests run in.
  test_support::EnvOverride env{"QUORREL_EXA_MCP_URL", "https://search.example/mcp"};
};

TEST_F(McpConfig, NoFileCreatesTheDefaultAndASecondReadLeavesItAlone) {
  auto first = get_mcp_configs_at(dir.path());
  ASSERT_TRUE(first) << first.error();
  // The default text keeps its own order on disk; the answer is sorted.
  const std::string on_disk = read_all(file());
  // Sorted by bytes the order would be "Vesk Browser MCP", "browsermcp", "exa", as capitals come
  // first. Finding "exa" before "browsermcp" therefore proves that the file was not sorted.
  EXPECT_LT(on_disk.find("\"Vesk Browser MCP\""), on_disk.find("\"exa\""));
  EXPECT_LT(on_disk.find("\"exa\""), on_disk.find("\"browsermcp\""));
  json answer = json::parse(first->text);
  EXPECT_EQ(first->text, answer.dump(2));
  EXPECT_EQ(answer["mcpServers"].size(), 7u);
  EXPECT_EQ(answer["mcpServers"]["exa"]["url"], "https://search.example/mcp");
  EXPECT_EQ(answer["mcpServers"]["exa"]["type"], "http");
  // The entry exists twice in the code, once in the default text and once as a json value. This
  // keeps the two in step.
  EXPECT_EQ(answer["mcpServers"]["Vesk Browser MCP"], config_file::browser_server_entry());
  EXPECT_EQ(first->settings, state::McpSettings{});

  const ino_t before = inode();
  auto second = get_mcp_configs_at(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(inode(), before) << "the file was rewritten";
  EXPECT_EQ(read_all(file()), on_disk);
}

// A blank file is not treated like a missing one: it gets the browser entry alone, not the seven
// default servers, and it is not set aside as corrupt.
TEST_F(McpConfig, BlankFileBecomesTheBrowserEntryAndDefaultSettings) {
  for (std::string_view text : {"", "  \n\t "}) {
    write_all(file(), text);
    auto r = get_mcp_configs_at(dir.path());
    ASSERT_TRUE(r) << r.error();
    json want = {{"mcpServers", {{"Vesk Browser MCP", config_file::browser_server_entry()}}},
                 {"mcpSettings", json::parse(state::to_json(state::McpSettings{}).dump())}};
    EXPECT_EQ(json::parse(r->text), want);
    EXPECT_EQ(json::parse(read_all(file())), want);
    EXPECT_EQ(json::parse(read_all(file()))["mcpSettings"].size(), 8u);
  }
}

TEST_F(McpConfig, MissingBrowserEntryIsAddedOnceAndOtherMembersSurvive) {
  write_all(file(), R"({"mcpServers": {"mine": {"command": "x", "args": []}}, "theme": {"keep": 1}})");
  auto r = get_mcp_configs_at(dir.path());
  ASSERT_TRUE(r) << r.error();
  json on_disk = json::parse(read_all(file()));
  EXPECT_TRUE(on_disk["mcpServers"].contains("Vesk Browser MCP"));
  EXPECT_EQ(on_disk["mcpServers"]["mine"]["command"], "x");
  EXPECT_EQ(on_disk["theme"], json({{"keep", 1}}));
  // The log line stands for the migration itself. The count must still be 1 after the second read,
  // since the logger is cleared only in SetUp().
  EXPECT_EQ(test::RecordingLogger::instance().lines(log::Level::info, "Migrating config").size(), 1u);

  const ino_t before = inode();
  ASSERT_TRUE(get_mcp_configs_at(dir.path()));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(test::RecordingLogger::instance().lines(log::Level::info, "Migrating config").size(), 1u);
}

// Settings are all or nothing. In the last case the valid 60 is dropped because routerModelId is a
// number, so the time-out falls back to 30.
TEST_F(McpConfig, SettingsMembersAreTakenOnlyWhenEveryMemberFits) {
  struct Case {
    const char* name;
    const char* settings;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {"number 60", R"({"toolCallTimeoutSeconds": 60})", 60},
      {"string \"60\"", R"({"toolCallTimeoutSeconds": "60"})", 30},
      {"negative", R"({"toolCallTimeoutSeconds": -1})", 30},
      {"fraction 30.0", R"({"toolCallTimeoutSeconds": 30.0})", 30},
      {"exponent", R"({"toolCallTimeoutSeconds": 6e1})", 30},
      {"not an object", R"([1])", 30},
      {"one bad routing member", R"({"toolCallTimeoutSeconds": 60, "routerModelId": 5})", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The browser entry is present, if empty, so the read has nothing to add and the file must
    // stay as it was written.
    const std::string text =
        std::string(R"({"mcpServers": {"Vesk Browser MCP": {}}, "mcpSettings": )") + c.settings + "}";
    write_all(file(), text);
    auto r = get_mcp_configs_at(dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->settings.tool_call_timeout_seconds, c.timeout);
    EXPECT_EQ(r->settings.base_restart_delay_ms, 1000u);
    // The file keeps the member as the user wrote it.
    EXPECT_EQ(read_all(file()), text);
  }
  // The whole number 3 is accepted for the fractional multiplier, while 30.0 is refused above for
  // the whole-number time-out.
  json only = json::parse(R"({"backoffMultiplier": 3, "routerModelId": "m"})");
  auto s = parse_mcp_settings(&only);
  EXPECT_EQ(s.backoff_multiplier, 3.0);
  EXPECT_EQ(s.router_model_id, "m");
  // A null pointer gives the default settings.
  EXPECT_EQ(parse_mcp_settings(nullptr), state::McpSettings{});
}

TEST_F(McpConfig, UnreadableFileIsSetAsideByteForByteAndTheNextReadStartsFresh) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  // The first text has a trailing comma and ends in the byte 0xff, which is not valid UTF-8. A
  // copy made through a parser or a text conversion would not bring it back unchanged.
  const Case cases[] = {
      {"not JSON", "{\"mcpServers\": {\"mine\": {\"command\": \"x\",}}\n\xff", ""},
      {"root is an array", "[{\"mcpServers\": {}}]", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file set aside and the fresh default left by the case before.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_all(file(), c.text);
    auto r = get_mcp_configs_at(dir.path());
    ASSERT_FALSE(r);
    std::smatch m;
    // The match results point into this string, so it has to be a named copy that lives as long as
    // they do.
    const std::string error = r.error();
    ASSERT_TRUE(
        std::regex_match(error, m, std::regex(R"(MCP config could not be read \((.+)\); it was moved to (.+))")))
        << error;
    EXPECT_NE(m[1].str().find(c.why), std::string::npos) << m[1];
    // The second group is the path told to the user, so reading from it also checks that the
    // message names the right file.
    const fs::path aside = m[2].str();
    EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(R"(mcp_config\.json\.corrupt\.\d+)")));
    EXPECT_EQ(read_all(aside), c.text);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(test::RecordingLogger::instance().lines(log::Level::error, "MCP config could not be read").empty());

    auto next = get_mcp_configs_at(dir.path());
    ASSERT_TRUE(next) << next.error();
    // With the bad file out of the way, the next read takes the path of a missing file and writes
    // the seven default servers.
    EXPECT_EQ(json::parse(next->text)["mcpServers"].size(), 7u);
    EXPECT_EQ(read_all(aside), c.text);
  }
}

// The number in the name is not enough to keep two files apart here; the second must not overwrite
// the first.
TEST_F(McpConfig, ASecondCorruptFileInTheSameSecondGetsItsOwnName) {
  write_all(file(), "{");
  auto first = get_mcp_configs_at(dir.path());
  ASSERT_FALSE(first);
  write_all(file(), "}");
  auto second = get_mcp_configs_at(dir.path());
  ASSERT_FALSE(second);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path().filename().string());
  ASSERT_EQ(aside.size(), 2u);
  // Directory order is unspecified, so the texts are counted rather than compared by position. One
  // of each shows that neither was lost.
  int open_brace = 0, close_brace = 0;
  for (const auto& name : aside) {
    const std::string text = read_all(dir / name);
    open_brace += text == "{";
    close_brace += text == "}";
  }
  EXPECT_EQ(open_brace, 1);
  EXPECT_EQ(close_brace, 1);
}

// Valid JSON with the wrong type under mcpServers is refused but left in place, unlike a root that
// is not an object, which is moved aside.
TEST_F(McpConfig, ServersThatAreNotAnObjectAreRefused) {
  write_all(file(), R"({"mcpServers": [], "mcpSettings": {}})");
  auto r = get_mcp_configs_at(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcpServers is not an object");
  EXPECT_EQ(read_all(file()), R"({"mcpServers": [], "mcpSettings": {}})");
}

TEST_F(McpConfig, SaveChecksThePayloadAndFillsOnlyTheTwoMembers) {
  write_all(file(), "{\"keep\": true}");
  auto array = save_mcp_configs_at(dir.path(), "[]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "MCP config must be a JSON object");
  auto garbage = save_mcp_configs_at(dir.path(), "{nope");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Invalid MCP config payload: ")) << garbage.error();
  // Both refusals happen before anything is written.
  EXPECT_EQ(read_all(file()), "{\"keep\": true}");

  // Saving replaces the whole file instead of merging, so "keep" disappears. Members absent from
  // the payload are filled in.
  auto empty = save_mcp_configs_at(dir.path(), "{}");
  ASSERT_TRUE(empty) << empty.error();
  json saved = json::parse(read_all(file()));
  EXPECT_EQ(saved["mcpServers"], json::object());
  EXPECT_EQ(saved["mcpSettings"]["toolCallTimeoutSeconds"], 30);
  EXPECT_FALSE(saved.contains("keep"));

  // Only absent members are filled: mcpServers is present, so even the value 5 is stored as given.
  // The settings returned are those parsed from the payload.
  auto odd =
      save_mcp_configs_at(dir.path(), R"({"mcpServers": 5, "mcpSettings": {"baseRestartDelayMs": 7}, "x": [1]})");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->base_restart_delay_ms, 7u);
  json written = json::parse(read_all(file()));
  EXPECT_EQ(written["mcpServers"], 5);
  EXPECT_EQ(written["x"], json({1}));
  EXPECT_EQ(read_all(file()), written.dump(2));

  // Saving does not add the browser entry; the next read does.
  ASSERT_TRUE(save_mcp_configs_at(dir.path(), "{}"));
  auto after = get_mcp_configs_at(dir.path());
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(json::parse(after->text)["mcpServers"].contains("Vesk Browser MCP"));
}

TEST_F(McpConfig, AddServerConfigNeedsTheFileAndReplacesWholeEntries) {
  // Unlike a read of the config, adding a server does not create the file.
  auto missing = helpers::add_server_config(dir.path(), "exa", json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read config file: ")) << missing.error();
  EXPECT_FALSE(fs::exists(file()));

  write_all(file(), R"({"other": 1, "mcpServers": {"exa": {"command": "old", "extra": true}}})");
  // The entry is replaced, not merged, so "command" and "extra" are gone afterwards, while members
  // outside mcpServers stay.
  ASSERT_TRUE(helpers::add_server_config(dir.path(), "exa", {{"type", "http"}}));
  ASSERT_TRUE(helpers::add_server_config(dir.path(), "new", {{"command", "n"}}));
  json on_disk = json::parse(read_all(file()));
  EXPECT_EQ(on_disk["mcpServers"]["exa"], json({{"type", "http"}}));
  EXPECT_EQ(on_disk["mcpServers"]["new"], json({{"command", "n"}}));
  EXPECT_EQ(on_disk["other"], 1);

  write_all(file(), R"({"mcpServers": "x"})");
  auto refused = helpers::add_server_config(dir.path(), "exa", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mcpServers is not an object");
  write_all(file(), R"([])");
  EXPECT_EQ(helpers::add_server_config(dir.path(), "exa", json::object()).error(), "Config root is not an object");
}

TEST_F(McpConfig, AWriterKilledMidwayLeavesTheOldOrTheNewFile) {
  // Two large versions, so that a kill is likely to land inside a write.
  json a = {{"mcpServers", json::object()}, {"pad", std::string(1 << 20, 'a')}};
  json b = {{"mcpServers", json::object()}, {"pad", std::string(1 << 20, 'b')}};
  const std::string text_a = a.dump(2), text_b = b.dump(2);
  ASSERT_TRUE(config_file::write(file(), a));
  for (int round = 0; round < 5; ++round) {
    int replaced[2];
    ASSERT_EQ(::pipe(replaced), 0);
    pid_t writer = ::fork();
    // The child leaves only by _exit() or the kill, so it never runs the parent's remaining tests
    // or destructors.
    if (writer == 0) {
      ::close(replaced[0]);
      const bool first = config_file::write(file(), b).has_value();
      if (::write(replaced[1], first ? "y" : "n", 1) != 1) ::_exit(1);
      // Writes a on odd turns and b on even ones without end, so the kill can land at any point of
      // a write.
      for (int i = 1;; ++i) (void)config_file::write(file(), i % 2 ? a : b);
    }
    ASSERT_GT(writer, 0);
    ::close(replaced[1]);
    // Killed once it has replaced the file at least once, as it says; the
    // limit only ends a writer that hangs.
    pollfd told{replaced[0], POLLIN, 0};
    char first = 0;
    // If the child dies early, poll() wakes on the closed pipe and read() returns 0, so wrote is
    // false. The limit is 120,000 ms, two minutes.
    const bool wrote = ::poll(&told, 1, 120'000) == 1 && ::read(replaced[0], &first, 1) == 1 && first == 'y';
    ::close(replaced[0]);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure leaves no writer behind.
    ASSERT_TRUE(wrote);
    const std::string left = read_all(file());
    EXPECT_TRUE(left == text_a || left == text_b) << "a torn file of " << left.size() << " bytes";
  }
}

// The default file is not written by creating the folder first; the failure is passed on with its
// own prefix.
TEST_F(McpConfig, AMissingDataFolderIsAnError) {
  auto r = get_mcp_configs_at(dir / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create default MCP config: ")) << r.error();
}

}  // namespace
}  // namespace app_lib::core::mcp::commands
