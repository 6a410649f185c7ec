/*
 * Checks the permission table at three levels: the raw data, the compiled table's answers, and the
 * table carried by the application context. Data and compiled tables for both build kinds are
 * created once and shared by the tests, which only read them. The release and development variants
 * are tested in the same run, whatever kind of build the test binary is. Only the last test
 * depends on the actual build.
 */
#include "src/lib/permissions.h"

#include <gtest/gtest.h>

#include "platform/desktop/invoke.h"
#include "src/lib/context.h"

namespace app_lib::permissions {
namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

enum class Build { release, development };

// Both variants are built on the first call, whichever is asked for. Being static, they stay valid
// for as long as tests hold references into them.
const desktop::PermissionTableData& data_of(Build b) {
  static const auto release = permission_table_data(remote_patterns(false));
  static const auto development = permission_table_data(remote_patterns(true));
  return b == Build::release ? release : development;
}

// Compiles the data from data_of once per variant. The statics keep the pointers, so the returned
// reference does not dangle.
const desktop::PermissionTable& table_of(Build b) {
  auto make = [](Build which) {
    auto t = desktop::PermissionTable::compile(data_of(which));
    EXPECT_TRUE(t) << t.error().message;
    return *t;
  };
  static const auto release = make(Build::release);
  static const auto development = make(Build::development);
  return b == Build::release ? *release : *development;
}

// A default-constructed origin stands for local content and has no URL.
desktop::Origin local() { return desktop::Origin{}; }
desktop::Origin remote(std::string url) { return desktop::Origin{desktop::Origin::Kind::remote, std::move(url)}; }

// Has a path on purpose: the table's pattern is only scheme, host and port, and must still admit
// pages below the root.
constexpr std::string_view kDevPage = "http://127.0.0.1:1420/index.html";

// One question to the table and its expected answer.
struct Case {
  Build build;
  std::string command;
  std::string window;
  desktop::Origin origin;
  // Three outcomes are told apart: nullopt means refused, an empty list means admitted without
  // command scopes, and a filled list names the scope ids in the order their values must appear.
  std::optional<std::vector<std::uint64_t>> scopes;  // nullopt: refused
};

TEST(PermissionTable, WhoMayCallWhatAndWithWhichScopes) {
  using B = Build;
  // An empty list, not an empty optional: the command is admitted but brings no scope values.
  const std::vector<std::uint64_t> none;
  const Case cases[] = {
      // Local content of the main window gets its plugin commands.
      {B::release, "plugin:store|get", "main", local(), none},
      {B::release, "plugin:window|close", "main", local(), none},
      {B::release, "plugin:event|listen", "main", local(), none},
      {B::release, "plugin:os|platform", "main", local(), none},
      {B::release, "plugin:shell|spawn", "main", local(), std::vector<std::uint64_t>{2}},
      {B::release, "plugin:shell|execute", "main", local(), std::vector<std::uint64_t>{1, 7}},
      {B::release, "plugin:http|fetch", "main", local(), std::vector<std::uint64_t>{3}},
      {B::release, "plugin:http|fetch_send", "main", local(), std::vector<std::uint64_t>{6}},
      {B::release, "plugin:opener|open_url", "main", local(), std::vector<std::uint64_t>{8}},
      {B::release, "plugin:opener|open_path", "main", local(), std::vector<std::uint64_t>{9}},
      // A release build grants remote pages nothing, the development server included.
      {B::release, "plugin:store|get", "main", remote("http://example.com/"), std::nullopt},
      {B::release, "plugin:shell|execute", "main", remote("http://example.com/x"), std::nullopt},
      {B::release, "plugin:http|fetch", "main", remote(std::string(kDevPage)), std::nullopt},
      {B::release, "plugin:event|listen", "main", remote(std::string(kDevPage)), std::nullopt},
      // A development build admits the development server's pages, and only those.
      {B::development, "plugin:store|get", "main", remote(std::string(kDevPage)), none},
      {B::development, "plugin:store|get", "main", remote("http://127.0.0.1:1420/"), none},
      {B::development, "plugin:shell|execute", "main", remote(std::string(kDevPage)), std::vector<std::uint64_t>{7}},
      {B::development, "plugin:shell|spawn", "main", remote(std::string(kDevPage)), std::nullopt},
      {B::development, "plugin:store|get", "main", remote("http://example.com/"), std::nullopt},
      {B::development, "plugin:store|get", "main", remote("http://127.0.0.1:1421/"), std::nullopt},
      {B::development, "plugin:store|get", "main", remote("https://127.0.0.1:1420/"), std::nullopt},
      {B::development, "plugin:shell|execute", "main", local(), std::vector<std::uint64_t>{1, 7}},
      {B::development, "plugin:hardware|get_system_usage", "system-monitor-window", remote(std::string(kDevPage)),
       std::nullopt},
      // The secondary windows.
      {B::release, "plugin:store|get", "system-monitor-window", local(), std::nullopt},
      {B::release, "plugin:hardware|get_system_usage", "system-monitor-window", local(), none},
      {B::release, "plugin:http|fetch", "system-monitor-window", local(), std::vector<std::uint64_t>{10}},
      {B::release, "plugin:http|fetch", "logs-app-window", local(), std::nullopt},
      {B::release, "plugin:window|get_all_windows", "logs-app-window", local(), none},
      {B::release, "plugin:log|log", "logs-window-local-api-server", local(), none},
      {B::release, "plugin:window|close", "logs-window-local-api-server", local(), std::nullopt},
      // Unknown windows, the dialog plugin and commands outside the table.
      {B::release, "plugin:event|listen", "settings", local(), std::nullopt},
      {B::development, "plugin:event|listen", "settings", remote(std::string(kDevPage)), std::nullopt},
      {B::release, "plugin:dialog|open", "main", local(), std::nullopt},
      {B::release, "plugin:hardware|refresh_system_info", "main", local(), std::nullopt},
      {B::release, "plugin:single-instance|anything", "main", local(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.build == B::release ? "release " : "development ") << c.command << " from "
                                    << c.window << " " << (c.origin.is_local() ? "local" : c.origin.url));
    // The window's label is passed as the webview's label too. The table's entries list no
    // webviews, so the window decides.
    auto access = table_of(c.build).resolve(c.command, c.window, c.window, c.origin);
    // Compares only admitted against refused. A mismatch ends the whole test here, because the
    // checks below need an answer to look at.
    ASSERT_EQ(access.has_value(), c.scopes.has_value());
    if (!access) continue;
    std::vector<json> expected;
    // Joins the allowed values of the expected scopes in order. Ids {1, 7} give one value from
    // scope 1 followed by two from scope 7. The comparison is between vectors, so a changed grant
    // order fails as well.
    for (auto id : *c.scopes) {
      const auto& s = data_of(c.build).command_scopes.at(id);
      expected.insert(expected.end(), s.allow.begin(), s.allow.end());
    }
    EXPECT_EQ(access->allow, expected);
    EXPECT_TRUE(access->deny.empty());
    // Only the opener has a plugin-wide scope.
    EXPECT_EQ(access->global_allow.size(), c.command.starts_with("plugin:opener|") ? 4u : 0u);
  }
}

// Pins the totals, so that a command added or dropped by accident shows up even if no case names
// it.
TEST(PermissionTable, ShapeOfBothBuilds) {
  struct Expect {
    Build build;
    std::size_t entries;
    std::size_t remote;
  };
  // The main window has 145 grants plus two local-only ones, which makes 147 local entries. The
  // two log windows add 100 each and the system monitor 107, together 454. A development build
  // adds one remote entry for each of the 145 grants and reaches 599. Any change to the command
  // lists must be carried over into these numbers.
  for (const auto& e : {Expect{Build::release, 454, 0}, Expect{Build::development, 599, 145}}) {
    const auto& data = data_of(e.build);
    std::size_t entries = 0, remote_entries = 0;
    for (const auto& [name, list] : data.allowed) {
      EXPECT_TRUE(name.starts_with("plugin:")) << name;
      for (const auto& entry : list) {
        ++entries;
        // Each entry names exactly one window, so a command open to four windows has at least four
        // entries.
        EXPECT_EQ(entry.windows.size(), 1u) << name;
        EXPECT_TRUE(entry.webviews.empty()) << name;
        if (!entry.local) {
          ++remote_entries;
          EXPECT_EQ(entry.remote_url_pattern, "http://127.0.0.1:1420");
          // Remote entries belong to the main window alone. Secondary windows stay local even in a
          // development build.
          EXPECT_EQ(entry.windows[0], "main") << name;
        }
      }
    }
    // The same in both builds, since remote entries join the lists of commands that already have a
    // local one.
    EXPECT_EQ(data.allowed.size(), 143u);
    EXPECT_EQ(entries, e.entries);
    EXPECT_EQ(remote_entries, e.remote);
    EXPECT_TRUE(data.denied.empty());
    // Ids 1 to 13 without a gap.
    EXPECT_EQ(data.command_scopes.size(), 13u);
    EXPECT_FALSE(data.app_acl);
  }
}

// Entry order decides the order in which scope values are joined, so it is checked on the raw
// data.
TEST(PermissionTable, OrderOfEntriesWithinACommand) {
  const auto& list = data_of(Build::development).allowed.at("plugin:opener|open_url");
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Three grants with a local and a remote entry each give six entries, and the even positions
    // are local.
    EXPECT_EQ(list[i].local, i % 2 == 0) << i;
    // Only the third grant has a scope, which covers positions 4 and 5.
    EXPECT_EQ(list[i].scope_id, i >= 4 ? std::optional<std::uint64_t>(8) : std::nullopt) << i;
  }
  // The main window has a single entry here, while each secondary window has two neighbouring
  // ones. The windows follow each other in the order of the grants.
  const auto& listen = data_of(Build::release).allowed.at("plugin:event|listen");
  std::vector<std::string> windows;
  for (const auto& e : listen) windows.push_back(e.windows[0]);
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "logs-app-window", "logs-app-window",
                                               "logs-window-local-api-server", "logs-window-local-api-server",
                                               "system-monitor-window", "system-monitor-window"}));
}

TEST(PermissionTable, ShellExecuteValidatorAdmitsOnlyAChildKill) {
  // Scope 7 is written as a number because the named constants are private to the implementation.
  const auto& allow = data_of(Build::release).command_scopes.at(7).allow;
  ASSERT_EQ(allow.size(), 2u);
  EXPECT_EQ(allow[0]["args"][1]["validator"], R"(^pkill -P \d+( 2>/dev/null)?$)");
  // The JSON text needs a doubled backslash. After parsing it is a single one and equals the
  // expression in the table.
  EXPECT_EQ(allow[1]["args"], json::parse(R"(["/F","/T","/PID",{"validator":"^\\d+$"}])"));
}

// Goes through make_context and not through the builders above, so it also covers the path by
// which the table reaches the application.
TEST(PermissionTable, TheCompiledInContextCarriesTheTableOfThisBuild) {
  auto c = context::make_context();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->acl);
  EXPECT_TRUE(c->acl->resolve("plugin:store|get", "main", "main", local()));
  // The only expectation that follows the kind of build: the development page is admitted exactly
  // when this binary is a development build. The lines around it must hold in both.
  EXPECT_EQ(c->acl->resolve("plugin:store|get", "main", "main", remote(std::string(kDevPage))).has_value(),
            context::development_build());
  EXPECT_FALSE(c->acl->resolve("plugin:store|get", "main", "main", remote("http://example.com/")));
}

}  // namespace
}  // namespace app_lib::permissions
