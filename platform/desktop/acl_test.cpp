// The access rule over a permission table, and the pattern matchers it uses.
#include <gtest/gtest.h>

#include "platform/desktop/acl.h"

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

// Sets no webview patterns, so the window pattern alone decides whether the label fits.
desktop::AccessEntry local(std::string window, std::optional<std::uint64_t> scope = {}) {
  return desktop::AccessEntry{.local = true, .windows = {std::move(window)}, .scope_id = scope};
}
// The pattern has no port, so it admits only http pages on the default port; the case with port
// 8080 depends on this.
desktop::AccessEntry remote(std::string window, std::optional<std::uint64_t> scope = {}) {
  return desktop::AccessEntry{
      .local = false, .remote_url_pattern = "http://*", .windows = {std::move(window)}, .scope_id = scope};
}

std::shared_ptr<desktop::PermissionTable> permission_table() {
  desktop::PermissionTableData d;
  d.allowed["plugin:shell|spawn"] = {local("main", 2)};
  d.allowed["plugin:shell|execute"] = {local("main", 1), local("main", 7), remote("main", 7)};
  d.allowed["plugin:store|get"] = {local("main"), remote("main")};
  d.allowed["plugin:hardware|get_system_usage"] = {local("main"), remote("main"), local("system-monitor-window")};
  d.allowed["plugin:window|close"] = {local("main"), remote("main")};
  d.allowed["plugin:opener|open_url"] = {local("main"), remote("main"), local("main", 8), remote("main", 8)};
  // Each scope allows just its own id as a value, so the allow list of a result shows directly
  // which entries matched and in what order.
  for (std::uint64_t id : {1, 2, 7, 8}) d.command_scopes[id] = {{json(id)}, {}};
  d.global_scopes["opener"] = {{json("mailto:*")}, {}};
  return desktop::PermissionTable::compile(std::move(d)).value();
}

struct AclCase {
  const char* name;
  std::string command;
  std::string window;
  std::string page;                         // empty: local content
  // An empty list is not the same as nullopt: the call is then admitted, but without scope values.
  std::optional<std::vector<json>> scopes;  // nullopt: refused
  // Lets GoogleTest print the case name when a case fails.
  friend void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }
};

class AccessRule : public testing::TestWithParam<AclCase> {};

TEST_P(AccessRule, AdmitsWithTheScopesOfEveryMatchingEntry) {
  const auto& c = GetParam();
  // An empty page is replaced by the application's own URL, which has to count as local for the
  // cases to hold.
  auto origin = desktop::Origin::from_url(c.page.empty() ? "app://localhost/index.html" : c.page);
  auto r = permission_table()->resolve(c.command, c.window, c.window, origin);
  // An ASSERT, so that a wrong verdict ends the case before scopes are compared; past it, r and
  // c.scopes are both set or both empty.
  ASSERT_EQ(r.has_value(), c.scopes.has_value());
  if (r) {
    EXPECT_EQ(r->allow, *c.scopes);
  }
}

// The command "plugin:shell|execute" has the entries local 1, local 7 and remote 7, so a local
// page gets {1, 7} and a remote one {7}. For "plugin:opener|open_url" on a local page the first
// entry admits without a scope, the two remote ones are skipped, and the third adds 8. The label
// "mainx" is refused because "main" has to match the whole label.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessRule,
    testing::Values(
        AclCase{"spawn_local", "plugin:shell|spawn", "main", "", std::vector<json>{2}},
        AclCase{"spawn_remote_refused", "plugin:shell|spawn", "main", "http://example.test/", std::nullopt},
        AclCase{"execute_local_two_scopes", "plugin:shell|execute", "main", "", std::vector<json>{1, 7}},
        AclCase{"execute_remote_one_scope", "plugin:shell|execute", "main", "http://example.test/a",
                std::vector<json>{7}},
        AclCase{"remote_other_port_refused", "plugin:shell|execute", "main", "http://example.test:8080/", std::nullopt},
        AclCase{"https_page_is_not_http", "plugin:store|get", "main", "https://example.test/", std::nullopt},
        AclCase{"store_from_monitor_refused", "plugin:store|get", "system-monitor-window", "", std::nullopt},
        AclCase{"usage_from_monitor", "plugin:hardware|get_system_usage", "system-monitor-window", "",
                std::vector<json>{}},
        AclCase{"close_main_only", "plugin:window|close", "logs-app-window", "", std::nullopt},
        AclCase{"unknown_label_refused", "plugin:window|close", "mainx", "", std::nullopt},
        AclCase{"unlisted_command_refused", "plugin:dialog|open", "main", "", std::nullopt},
        AclCase{"scope_from_third_entry", "plugin:opener|open_url", "main", "", std::vector<json>{8}}));

TEST(AccessRule, DeniedEntriesWinAndPluginWideScopesComeAlong) {
  desktop::PermissionTableData d;
  d.allowed["plugin:opener|open_url"] = {local("main")};
  d.global_scopes["opener"] = {{json("mailto:*")}, {json("file:*")}};
  // Passes a copy, since d is extended and compiled again below.
  auto t = desktop::PermissionTable::compile(d).value();
  auto r = t->resolve("plugin:opener|open_url", "main", "main", desktop::Origin::from_url(""));
  ASSERT_TRUE(r);
  // The command names no plugin-wide scope itself; it is found through "opener", the part between
  // "plugin:" and '|'.
  EXPECT_EQ(r->global_allow, std::vector<json>{"mailto:*"});
  EXPECT_EQ(r->global_deny, std::vector<json>{"file:*"});

  // The allowed entry stays in place, so the refusal can come only from the denied one.
  d.denied["plugin:opener|open_url"] = {local("*")};
  t = desktop::PermissionTable::compile(d).value();
  EXPECT_FALSE(t->resolve("plugin:opener|open_url", "main", "main", desktop::Origin::from_url("")));
}

TEST(AccessRule, PatternsThatDoNotParseFailTheCompile) {
  desktop::PermissionTableData d;
  // Fails because the text has no "://".
  d.allowed["x"] = {desktop::AccessEntry{.local = false, .remote_url_pattern = "not a url", .windows = {"main"}}};
  EXPECT_FALSE(desktop::PermissionTable::compile(d));
  // Replaces the entry above, so the unclosed '[' in the window pattern is the only thing left
  // that can fail.
  d.allowed["x"] = {desktop::AccessEntry{.local = true, .windows = {"ma[in"}}};
  EXPECT_FALSE(desktop::PermissionTable::compile(d));
}

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Glob, WholeStringMatching) {
  // The "[?]" rows pin down the literal question mark: with an 'X' in its place the text no longer
  // matches, as it would with a plain '?'.
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"*", "", true},
      {"https://*", "https://a.test/x/y?z", true},
      {"https://*", "http://a.test/", false},
      {"cursor://host/mcp/install[?]name=quorrel&config=*", "cursor://host/mcp/install?name=quorrel&config=abc", true},
      {"cursor://host/mcp/install[?]name=quorrel&config=*", "cursor://host/mcp/installXname=quorrel&config=abc", false},
      {"cursor://host/mcp/install[?]name=quorrel&config=*", "cursor://host/mcp/install?name=other&config=abc", false},
      {"a?c", "abc", true},
      {"[!a]bc", "abc", false},
      {"[a-c]x", "bx", true},
      {"*.mcpb", "/home/u/.local/share/x/quorrel.mcpb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(UrlPattern, EmptyPathSearchHashMatchAnyAndPortFollowsThePattern) {
  auto any_port = desktop::UrlPattern::parse("https://*:*").value();
  auto default_port = desktop::UrlPattern::parse("http://*").value();
  EXPECT_TRUE(any_port.matches("https://api.example.test:8443/v1/x?y=1#z"));
  // The URL has no port, and the pattern's "*" matches that empty part too.
  EXPECT_TRUE(any_port.matches("https://example.test/"));
  EXPECT_FALSE(any_port.matches("http://example.test/"));
  EXPECT_TRUE(default_port.matches("http://example.test/a/b?c"));
  // Port 80 is dropped from an http URL before comparing, so it equals the pattern's empty port;
  // 1420 is kept and does not.
  EXPECT_TRUE(default_port.matches("http://example.test:80/"));
  EXPECT_FALSE(default_port.matches("http://example.test:1420/"));
  // An empty host already makes the URL unsplittable, so the protocols are not even compared.
  EXPECT_FALSE(default_port.matches("file:///etc/passwd"));
}

}  // namespace
