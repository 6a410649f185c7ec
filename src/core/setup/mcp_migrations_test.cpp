/*
 * Drives the start-up upgrade with a real store and a real mcp_config.json in a temporary folder,
 * then compares the recorded version, the log lines and the exact text of the file. The fixture's
 * migrate_from() is the usual way in: it puts a version into the store, runs the step and reads
 * back what was saved. The logger is shared by the whole process, so its lines are cleared before
 * each run that is to be counted. One separate test covers the choice of the first upgrade without
 * touching any file.
 */
#include "src/core/setup/mcp_migrations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/mcp/test_support.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::setup::mcp_migrations {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mcp::test::read_all;
using mcp::test::RecordingLogger;
using mcp::test::write_all;

// The `.invalid` domain is reserved and never resolves. The address only has to turn up in the
// written entry.
constexpr const char* kUrl = "https://search.invalid/mcp";

// The expected entries are spelled out here and not taken from the code under test, so a change to
// a default shows up as a failure.
json http_exa(bool active = false) {
  return {{"type", "http"},        {"url", kUrl},           {"command", ""},
          {"args", json::array()}, {"env", json::object()}, {"active", active}};
}

// With the placeholder as key this is the old default; with any other non-empty key it is an entry
// the user made their own.
json stdio_exa(std::string_view key, bool active) {
  return {{"command", "npx"}, {"args", {"-y", "exa-mcp-server"}}, {"env", {{"EXA_API_KEY", key}}}, {"active", active}};
}

json browser() {
  return {{"command", "npx"},
          {"args", {"-y", "search-mcp-server@latest"}},
          {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", "17389"}}},
          {"active", false},
          {"official", true}};
}

class McpMigrations : public testing::Test {
 protected:
  McpMigrations() {
    // Set before any upgrade runs, so that the hosted entry the code builds carries the same
    // address as http_exa().
    env.set("QUORREL_EXA_MCP_URL", kUrl);
    RecordingLogger::instance().clear();
  }
  fs::path file() const { return dir / "mcp_config.json"; }
  // Each upgrade logs exactly one line that begins with this word, so the number of lines is the
  // number of upgrades run.
  std::vector<std::string> info() { return RecordingLogger::instance().lines(log::Level::info, "Migrating"); }
  // The step's own warnings: an application an earlier case started may still
  // be logging its start-up.
  std::vector<std::string> warn() { return RecordingLogger::instance().lines(log::Level::warn, "Failed to "); }

  // Runs the step against a store that holds `stored` (absent when null).
  int migrate_from(const json& stored) {
    auto store = platform::desktop::plugins::Store::load(dir / "store.json");
    EXPECT_TRUE(store) << store.error();
    // A null leaves the store without the key, which is how a first start looks, and not with a
    // stored null.
    if (!stored.is_null()) (*store)->set("mcp_version", stored);
    auto ok = migrate(**store, dir.path());
    EXPECT_TRUE(ok) << ok.error();
    // Read from the file and not from the store object, so the value is known to have been saved.
    auto on_disk = json::parse(read_all(dir / "store.json"));
    return on_disk["mcp_version"].get<int>();
  }

  test_support::TempDir dir;
  test_support::EnvOverride env;
};

TEST(McpMigrationChoice, TheStoredVersionPicksTheFirstMigration) {
  struct Case {
    const char* name;
    std::optional<json> stored;
    std::optional<int> first;
  } cases[] = {
      {"absent", std::nullopt, 1},
      {"a string", json("2"), 1},
      {"a float", json(2.0), 1},
      {"a boolean", json(true), 1},
      {"zero", json(0), 1},
      {"negative", json(-3), 1},
      {"one", json(1), 2},
      {"two", json(2), 3},
      {"three", json(3), 4},
      {"current", json(4), std::nullopt},
      {"above", json(9), std::nullopt},
      {"huge unsigned", json(std::uint64_t{1} << 63), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_migration(c.stored), c.first) << c.name;
}

TEST_F(McpMigrations, FreshInstallLogsEveryMigrationAndRecordsThreeSoTheLastRunsAgain) {
  // All four upgrades run and fail because there is no file, yet the step succeeds. The last
  // failure holds the version at 3.
  EXPECT_EQ(migrate_from(nullptr), 3);
  EXPECT_EQ(info(), (std::vector<std::string>{"Migrating MCP schema version 1",
                                              "Migrating MCP schema version 2: Adding Vesk Browser MCP",
                                              "Migrating MCP schema version 3: Updating Exa to streamable HTTP",
                                              "Migrating MCP schema version 4: Disabling Exa by default"}));
  auto warnings = warn();
  // An assertion, since the four elements are indexed below.
  ASSERT_EQ(warnings.size(), 4u);
  // The system's own text for a missing file. It shows that the cause reaches the log through both
  // routes, the shared helper and the direct rewrite.
  const std::string missing = "No such file or directory";
  EXPECT_EQ(warnings[0],
            "Failed to add server config (benign on fresh install): Failed to read config file: " + missing);
  EXPECT_EQ(
      warnings[1],
      "Failed to add Vesk Browser MCP server config (benign on fresh install): Failed to read config file: " + missing);
  EXPECT_EQ(warnings[2],
            "Failed to migrate Exa to HTTP (benign on fresh install): Failed to read MCP config: " + missing);
  EXPECT_EQ(warnings[3], "Failed to disable Exa (benign on fresh install): Failed to read MCP config: " + missing);
  // A failed upgrade must not leave a new file behind.
  EXPECT_FALSE(fs::exists(file()));

  // Once the file exists, the next start finishes the job.
  write_all(file(), json{{"mcpServers", {{"exa", http_exa()}}}}.dump(2));
  // Removes the lines of the first run, so that the checks below see the second alone.
  RecordingLogger::instance().clear();
  // The entry is already inactive, so the upgrade writes nothing. That still counts as done, and
  // the version moves from 3 to 4.
  EXPECT_EQ(migrate_from(3), 4);
  EXPECT_EQ(info(), std::vector<std::string>{"Migrating MCP schema version 4: Disabling Exa by default"});
  EXPECT_TRUE(warn().empty());
}

// What each stored version does to a kept configuration. `after` null: the
// file's bytes are unchanged.
TEST_F(McpMigrations, KeptConfigurationsTable) {
  // Same name in the table as the default browser server, but with another command and port. If an
  // upgrade replaced it, the comparison would show it.
  const json custom_browser = {{"command", "node"},
                               {"args", {"bridge.js"}},
                               {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", "9999"}}},
                               {"active", true}};
  // A server no upgrade knows about; it must come through unchanged.
  const json mine = {{"command", "my-server"}, {"args", json::array()}, {"active", true}};
  struct Case {
    const char* name;
    // Null means that no version is stored.
    json stored;
    std::string before;
    json after;
    int recorded;
    // Four minus the stored version for 0 to 4: a stored 1 leaves three to run. A string or an
    // absent version counts as 0, and 7 leaves none.
    std::size_t migrations;
  } cases[] = {
      {"3 with an inactive exa writes nothing", 3,
       R"({"mcpServers": {"exa": {"type": "http", "active": false}}, "zeta": 1})", nullptr, 4, 1},
      {"3 with an active exa switches it off",
       3,
       json{{"mcpServers", {{"exa", http_exa(/*active=*/true)}, {"mine", mine}}}}.dump(),
       {{"mcpServers", {{"exa", http_exa()}, {"mine", mine}}}},
       4,
       1},
      {"3 with a non-boolean active switches it off",
       3,
       R"({"mcpServers": {"exa": {"active": "no"}}})",
       {{"mcpServers", {{"exa", {{"active", false}}}}}},
       4,
       1},
      {"2 with a real key keeps it and ends inactive",
       2,
       json{{"mcpServers", {{"exa", stdio_exa("sk-real", true)}}}}.dump(),
       {{"mcpServers", {{"exa", stdio_exa("sk-real", false)}}}},
       4,
       2},
      {"2 with the placeholder gets the hosted entry",
       2,
       json{{"mcpServers", {{"exa", stdio_exa(kExaKeyPlaceholder, true)}}}}.dump(),
       {{"mcpServers", {{"exa", http_exa()}}}},
       4,
       2},
      {"2 with an empty key gets the hosted entry",
       2,
       json{{"mcpServers", {{"exa", stdio_exa("", false)}}}}.dump(),
       {{"mcpServers", {{"exa", http_exa()}}}},
       4,
       2},
      {"the string \"2\" runs all four and keeps the user's browser server",
       "2",
       json{{"mcpServers", {{"Vesk Browser MCP", custom_browser}, {"mine", mine}}}}.dump(),
       {{"mcpServers", {{"Vesk Browser MCP", custom_browser}, {"exa", http_exa()}, {"mine", mine}}}},
       4,
       4},
      {"1 adds the browser server beside a kept exa",
       1,
       json{{"mcpServers", {{"exa", stdio_exa("sk-real", true)}}}}.dump(),
       {{"mcpServers", {{"Vesk Browser MCP", browser()}, {"exa", stdio_exa("sk-real", false)}}}},
       4,
       3},
      {"none adds both to an empty list",
       nullptr,
       R"({"mcpServers": {}})",
       {{"mcpServers", {{"Vesk Browser MCP", browser()}, {"exa", http_exa()}}}},
       4,
       4},
      {"a version above the current one runs nothing", 7, R"({"mcpServers": {"exa": {"active": true}}})", nullptr, 4,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file(), c.before);
    // The previous row saved its version here. Left in place, the row without a stored version
    // would find 4 and run nothing.
    fs::remove(dir / "store.json");
    RecordingLogger::instance().clear();
    EXPECT_EQ(migrate_from(c.stored), c.recorded);
    EXPECT_EQ(info().size(), c.migrations);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(warn().empty()) << warn().front();
    if (c.after.is_null()) {
      // Compares bytes: the row's own spacing and member order would be lost if the file had been
      // parsed and written again.
      EXPECT_EQ(read_all(file()), c.before);
    } else {
      // Pretty-printed with two spaces, members sorted.
      EXPECT_EQ(read_all(file()), c.after.dump(2));
    }
  }
}

// Adding to an array fails twice, the third upgrade writes the document back without a change, and
// the fourth finds nothing to switch off. That is no failure, so 4 is recorded.
TEST_F(McpMigrations, AServerListThatIsAnArrayIsOnlyReformatted) {
  const std::string before = R"({"mcpServers": ["exa"], "b": 1, "a": {"y": 2, "x": 1}})";
  write_all(file(), before);
  EXPECT_EQ(migrate_from(nullptr), 4);
  auto warnings = warn();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Failed to add server config (benign on fresh install): mcpServers is not an object");
  EXPECT_EQ(warnings[1],
            "Failed to add Vesk Browser MCP server config (benign on fresh install): mcpServers is not an object");
  // Parsing and dumping the original gives the expected text: the same values, with members sorted
  // and indented by two spaces. The entry "exa" in the array is not taken for a server.
  EXPECT_EQ(read_all(file()), json::parse(before).dump(2));
}

TEST_F(McpMigrations, AnUnreadableDocumentIsLeftAndTheLastMigrationIsRetried) {
  // One closing brace is missing, so parsing fails although the text looks nearly right.
  const std::string before = R"({"mcpServers": {"exa": {"active": true}})";
  write_all(file(), before);
  // From 2, the third and fourth upgrades run and both fail to parse. Just the fourth decides the
  // result, which stays at 3.
  EXPECT_EQ(migrate_from(2), 3);
  auto warnings = warn();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[0].starts_with("Failed to migrate Exa to HTTP (benign on fresh install): Failed to parse MCP "
                              "config: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Failed to disable Exa (benign on fresh install): Failed to parse MCP config: "))
      << warnings[1];
  // Neither attempt may write, or the user would lose a file that one brace would mend.
  EXPECT_EQ(read_all(file()), before);
}

TEST_F(McpMigrations, AStoreThatCannotBeSavedStopsStartUp) {
  write_all(dir / "blocker", "a file, not a folder");
  // The store's folder would have to be created where a plain file already lies, which fails even
  // for a user with full rights, unlike a permission bit.
  platform::desktop::plugins::Store store(dir / "blocker" / "store.json");
  // With the current version no upgrade runs, so the error can come from the save alone.
  store.set("mcp_version", 4);
  auto saved = migrate(store, dir.path());
  // Stops the test here, because error() may not be called on a result that holds success.
  ASSERT_FALSE(saved);
  // Why, and where: the folder the store could not be written in.
  EXPECT_TRUE(saved.error().starts_with("Failed to save store: failed to create " + (dir / "blocker").string() + ": "))
      << saved.error();
}

}  // namespace
}  // namespace app_lib::core::setup::mcp_migrations
