/*
 * Runs the capability report against real plugin folders in a temporary directory and compares
 * whole rows. The fixture writes manifests under its plugin root, replaces the other sources with
 * fakes, and drives the coroutine to its end on the application's runtime. The fakes read fixture
 * fields, so a test sets a Blender or Studio result first and then asks for a report. They also
 * count their calls, which is how the tests check that a costly source is asked at most once per
 * report, and not at all when no plugin needs it.
 */
#include "src/core/plugins/health.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "platform/keychain/memory.h"
#include "src/core/plugins.h"
#include "src/core/plugins/connection.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::health {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
// Ordered: the page reads each row's members in the order they are written.
using json = nlohmann::ordered_json;
using studio_switch::StudioSwitchOutcome;
using studio_switch::StudioSwitchReport;
using Diagnosis = blender::status::BlenderDiagnosis;

// The fixture keeps one secret store and one plugin root for the length of a test, while each
// report is built from new sources. Call counts therefore add up over the reports of one test.
class CapabilityReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0 the first time and 1 once the library is initialised, so the check
    // accepts both and fails only on -1.
    ASSERT_GE(sodium_init(), 0);
    auto s =
        secret_store::SecretStore::open(dir_.path() / "data", std::make_shared<platform::keychain::MemoryBackend>());
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  // Writes the manifest as given, without checking it, so a test can install a malformed plugin.
  // The manifest must have a string id, since that names the folder. Pass false for handler to
  // leave out handler.py even though the manifest may still name it.
  void install(json manifest, bool handler = true) {
    const fs::path dir = root() / manifest["id"].get<std::string>();
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json") << manifest.dump();
    if (handler) std::ofstream(dir / "handler.py") << "print(1)\n";
  }
  // Members of extra replace defaults of the same name, because update overwrites existing keys.
  static json plugin(const std::string& id, json extra = json::object()) {
    json m = {{"id", id}, {"name", id}, {"version", "1"}, {"handler", "handler.py"}};
    m.update(extra);
    return m;
  }
  // A Studio plugin has an mcpServer and no handler key, so its tests install it without a handler
  // file. The provider text selects which answer the fake resolver gives.
  static json studio(const std::string& id, const std::string& provider = "roblox_studio") {
    return json{{"id", id}, {"name", id}, {"version", "1"}, {"mcpServer", {{"provider", provider}}}};
  }
  fs::path root() const { return dir_.path() / "plugins"; }

  // Builds the sources anew for each call and blocks until the report is finished. The fakes
  // capture this, which is sound because the coroutine ends before the method returns.
  json report() {
    ReportSources sources{.root = root()};
    sources.secret_store = [this] {
      ++store_asks;
      return store_available ? store_ : nullptr;
    };
    // This lambda is a coroutine and reaches this through its closure, so the closure must outlive
    // the awaitable. It does, as it moves with the sources into the report's by-value parameter.
    sources.inspect_blender = [this]() -> awaitable<BlenderInspection> {
      ++inspections;
      co_return blender;
    };
    sources.studio_switch = [this] {
      ++switch_runs;
      return studio_report;
    };
    // Providers are matched by exact text. Two made-up names produce the Studio errors, and
    // anything else is an unknown provider.
    sources.resolve_mcp =
        [](std::string_view provider,
           std::string_view id) -> std::expected<mcp_provider::ResolvedMcpServer, mcp_provider::McpResolveError> {
      if (provider == "roblox_studio")
        return mcp_provider::ResolvedMcpServer{std::string(id), "roblox_studio", "/s", {}};
      if (provider == "studio_absent") return std::unexpected(mcp_provider::McpResolveError::StudioNotInstalled);
      if (provider == "studio_old") return std::unexpected(mcp_provider::McpResolveError::StudioTooOld);
      return std::unexpected(mcp_provider::McpResolveError::UnknownProvider);
    };
    return *async_runtime().block_on(plugin_capability_report_with(std::move(sources)));
  }
  // Runs a complete report for each lookup and so raises the call counts again; check the counts
  // before using it. A missing id gives JSON null, which equals no expected row.
  json row_of(const std::string& id) {
    for (const auto& r : report()) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  test_support::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the fixture lets go of the store before the
  // directory object goes.
  std::shared_ptr<secret_store::SecretStore> store_;
  bool store_available = true;
  BlenderInspection blender{.kind = BlenderInspection::Kind::Ready};
  StudioSwitchReport studio_report{.outcome = StudioSwitchOutcome::Unchanged};
  // Read these only after report() has returned, when the coroutine that raises them has finished.
  int store_asks = 0, inspections = 0, switch_runs = 0;
};

// Builds an expected row in the report's member order: id, health, remedy, reason_code,
// reason_params, reason. Ordered JSON objects compare their members in sequence, so the same
// members in another order would fail. Optional members are left out, not written as null.
json row(const std::string& id, const std::string& health, const std::string& remedy, const std::string& code = {},
         const std::string& reason = {}, json params = nullptr) {
  json r = {{"id", id}, {"health", health}, {"remedy", remedy}};
  if (!code.empty()) r["reason_code"] = code;
  if (!params.is_null()) r["reason_params"] = params;
  if (!reason.empty()) r["reason"] = reason;
  return r;
}

// The plugin root is never created here, so a missing folder must give an empty array and not an
// error.
TEST_F(CapabilityReport, NoPluginsTouchesNothing) {
  EXPECT_EQ(report(), json::array());
  EXPECT_EQ(store_asks + inspections + switch_runs, 0);
}

// The plugins are installed out of order to show that the report sorts them. Bytes decide: a2
// comes before ab because the digit 2 is 0x32 and b is 0x62.
TEST_F(CapabilityReport, RowsInIdOrder) {
  const json secret = {{"secret", {{"name", "API_KEY"}}}};
  const json connection = {{"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}};
  install(plugin("b"));
  install(plugin("ab", secret), /*handler=*/false);
  install(plugin("a2", secret));
  install(plugin("conn", connection));
  json both = plugin("both", secret);
  both.update(connection);
  install(both);
  install(json{{"id", "builtin"}, {"builtinTools", json::array({"x"})}}, /*handler=*/false);
  install(json{{"id", "emptybuiltin"}, {"builtinTools", json::array()}}, /*handler=*/false);
  // A handler key that holds null still counts as a declared handler, so the tool list does not
  // rescue this plugin. The builtin plugin above has the same tools but no handler key, and is
  // ready.
  install(json{{"id", "nullhandler"}, {"handler", nullptr}, {"builtinTools", json::array({"x"})}}, false);
  install(plugin("extstring", {{"blenderExtension", "repo/id"}}));
  install(plugin("extempty", {{"blenderExtension", {{"repo", ""}, {"id", "x"}}}}));
  // One manifest may not have both an MCP server and a Blender extension; each would be accepted
  // alone.
  json mixed = studio("mixed");
  mixed["blenderExtension"] = {{"repo", "r"}, {"id", "e"}};
  install(mixed, false);
  // The capital letters make this an unknown provider, which the report shows as an invalid
  // manifest.
  install(studio("unknownmcp", "Roblox_Studio"), false);
  install(studio("nostudio", "studio_absent"), false);
  install(studio("oldstudio", "studio_old"), false);
  // A manifest that is valid JSON but not an object gets no row at all, so zzz is absent from the
  // expected array.
  fs::create_directories(root() / "zzz");
  std::ofstream(root() / "zzz" / "plugin.json") << "[1,2]";
  // The connection is stored under the plugin's id with the name __connection, beside where its
  // named secrets go. An expires_at of 1 does not stop it from counting as usable.
  ASSERT_TRUE(store_->set("plugin:both:__connection",
                          secret_store::to_bytes(connection::serialize_stored_connection(
                              {.provider = "roblox", .access_token = "a", .refresh_token = "r", .expires_at = 1}))));
  ASSERT_TRUE(store_->set("plugin:a2:API_KEY", secret_store::to_bytes("")));

  const std::string invalid = "Plugin manifest is invalid";
  const json expected = json::array({
      row("a2", "needs-setup", "secret", "secret_missing", "Required secret API_KEY is not configured",
          {{"secret", "API_KEY"}}),
      row("ab", "unavailable", "none", "handler_missing", "Plugin handler is missing"),  // first, despite its secret
      row("b", "ready", "none"),
      row("both", "ready", "none"),  // the usable connection stands in for the secret
      row("builtin", "ready", "none"),
      row("conn", "needs-setup", "connect"),
      row("emptybuiltin", "unavailable", "none", "handler_missing", "Plugin handler is missing"),
      row("extempty", "unavailable", "none", "manifest_invalid", invalid),
      row("extstring", "unavailable", "none", "manifest_invalid", invalid),
      row("mixed", "unavailable", "none", "manifest_invalid", invalid),
      row("nostudio", "needs-setup", "guide", "studio_not_installed", "Install Roblox Studio to use this plugin."),
      row("nullhandler", "unavailable", "none", "handler_missing", "Plugin handler is missing"),
      row("oldstudio", "needs-setup", "guide", "studio_too_old", "Update Roblox Studio to the latest version."),
      row("unknownmcp", "unavailable", "none", "manifest_invalid", invalid),
  });
  EXPECT_EQ(report(), expected);
  EXPECT_EQ(switch_runs, 0);  // no MCP server resolved
  EXPECT_EQ(inspections, 0);  // nobody passed a handler check needing Blender
  EXPECT_EQ(store_asks, 1);

  // With no store the connection of both cannot be read, so the row falls back to the missing
  // secret and not to the connect remedy.
  store_available = false;
  EXPECT_EQ(row_of("both"), row("both", "needs-setup", "secret", "secret_missing",
                                "Required secret API_KEY is not configured", {{"secret", "API_KEY"}}));
  EXPECT_EQ(row_of("conn"), row("conn", "needs-setup", "connect"));
}

// Each inspection result maps to its own row, while the plain plugin stays ready throughout. An
// installed Blender that is too old and a running one that is too old have different codes.
TEST_F(CapabilityReport, BlenderRows) {
  install(plugin("blend", {{"blenderExtension", {{"repo", "r"}, {"id", "e"}}}}));
  install(plugin("plain"));
  using Kind = BlenderInspection::Kind;
  struct Case {
    BlenderInspection inspection;
    json row;
  } cases[] = {
      {{.kind = Kind::Ready}, row("blend", "ready", "none")},
      {{.kind = Kind::Missing},
       row("blend", "unavailable", "none", "blender_missing", "Blender 4.2 or newer is not installed")},
      {{.kind = Kind::VersionUndetermined},
       row("blend", "unavailable", "none", "blender_version_unknown",
           "Unable to determine the installed Blender version")},
      {{.kind = Kind::TooOld, .version = "4.1"},
       row("blend", "unavailable", "none", "blender_version_too_old",
           "Blender 4.1 is installed; Blender 4.2 or newer is required", {{"version", "4.1"}})},
      {{.kind = Kind::BridgeProblem, .diagnosis = Diagnosis::not_running},
       row("blend", "unavailable", "none", "blender_not_running", "Blender is not running")},
      {{.kind = Kind::BridgeProblem, .diagnosis = Diagnosis::incompatible_blender_running},
       row("blend", "unavailable", "none", "blender_too_old", "The running Blender version is older than 4.2")},
      {{.kind = Kind::BridgeProblem, .diagnosis = Diagnosis::busy_status_unavailable},
       row("blend", "unavailable", "none", "blender_disconnected", "Blender bridge is disconnected")},
      {{.kind = Kind::BridgeProblem, .diagnosis = Diagnosis::extension_not_enabled},
       row("blend", "unavailable", "none", "extension_disabled", "The Quorrel Blender extension is not enabled")},
  };
  for (const auto& c : cases) {
    blender = c.inspection;
    EXPECT_EQ(report(), json::array({c.row, row("plain", "ready", "none")}));
  }
  // Eight cases make eight reports and eight inspections, though two plugins are installed.
  EXPECT_EQ(inspections, static_cast<int>(std::size(cases)));  // once per call
}

// The last case fixes the precedence: with NoSettings and a pending restart together, signing in
// is asked for first.
TEST_F(CapabilityReport, StudioRowsShareOneSwitchRun) {
  install(studio("one"), false);
  install(studio("two"), false);
  struct Case {
    StudioSwitchReport report;
    std::string code;  // empty: ready
  } cases[] = {
      {{.outcome = StudioSwitchOutcome::Unchanged}, ""},
      {{.outcome = StudioSwitchOutcome::Enabled}, ""},
      {{.outcome = StudioSwitchOutcome::NoSettings}, "studio_sign_in"},
      {{.outcome = StudioSwitchOutcome::Failed}, "studio_switch_write_failed"},
      {{.outcome = StudioSwitchOutcome::Enabled, .studio_running = true}, "studio_restart_needed"},
      {{.outcome = StudioSwitchOutcome::Unchanged, .restart_pending = true}, "studio_restart_needed"},
      {{.outcome = StudioSwitchOutcome::NoSettings, .restart_pending = true}, "studio_sign_in"},
  };
  for (const auto& c : cases) {
    studio_report = c.report;
    // The count carries over from earlier cases, so the check is on the difference: two Studio
    // plugins, one run.
    const int before = switch_runs;
    const json rows = report();
    EXPECT_EQ(switch_runs, before + 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "one");
    for (const auto& r : rows) {
      EXPECT_EQ(r["health"], c.code.empty() ? "ready" : "needs-setup") << c.code;
      EXPECT_EQ(r.value("reason_code", ""), c.code);
      if (!c.code.empty()) {
        EXPECT_EQ(r["remedy"], "guide");
      }
    }
  }
}

}  // namespace
}  // namespace app_lib::core::plugins::health
