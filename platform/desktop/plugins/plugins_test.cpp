// The ready-made plugins as a page reaches them, with their outside services
// replaced by recording fakes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/desktop/acl.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/plugins/deep_link.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/desktop/plugins/fakes.h"
#include "platform/desktop/plugins/http.h"
#include "platform/desktop/plugins/log.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/desktop/plugins/os.h"
#include "platform/desktop/plugins/single_instance.h"
#include "platform/desktop/plugins/store.h"
#include "platform/desktop/plugins/updater.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace desktop = platform::desktop;
namespace plugins = platform::desktop::plugins;
namespace fakes = platform::desktop::plugins::fakes;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

namespace {

std::string written_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An application whose "main" window may call the given commands, each with
// the given scope values.
class PluginApp {
 public:
  struct Grant {
    std::string command;
    std::vector<json> scope;
  };
  // Builds the permission table and starts the application headless. Each grant gets a scope id of
  // its own, which ties the allowed command to its scope values. Plugin setup has run when the
  // constructor returns, so a test must set its environment overrides before making a PluginApp. A
  // failed compile or start throws through value().
  PluginApp(std::vector<std::shared_ptr<desktop::Plugin>> plugins, std::vector<Grant> grants,
            json plugin_config = json::object(), std::vector<json> opener_global = {}) {
    desktop::PermissionTableData acl;
    std::uint64_t id = 1;
    // The first grant is stored as scope 1 and its access entry points to 1, the second uses 2. A
    // command named twice would keep only its last grant, as allowed is assigned by name.
    for (auto& g : grants) {
      acl.command_scopes[id] = {g.scope, {}};
      acl.allowed[g.command] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = id}};
      ++id;
    }
    acl.global_scopes["opener"] = {opener_global, {}};
    desktop::Context ctx;
    ctx.config.product_name = "Quorrel";
    ctx.config.identifier = "com.example.plugins";
    ctx.config.version = "2.2.15";
    ctx.config.windows = {desktop::WindowConfig{}};
    ctx.config.plugins = std::move(plugin_config);
    ctx.acl = desktop::PermissionTable::compile(acl).value();
    desktop::Builder b;
    for (auto& p : plugins) b.plugin(p);
    runner = desktop::headless::Runner::start(std::move(b), std::move(ctx)).value();
  }
  // Looks the page up anew on each call. Tests rely on such a fresh page still finding events sent
  // before it was fetched.
  desktop::headless::Page page() const { return desktop::headless::page(runner->app(), "main").value(); }
  desktop::InvokeResponse call(const std::string& cmd, json args = json::object()) const {
    return page().invoke(cmd, std::move(args));
  }
  std::unique_ptr<desktop::headless::Runner> runner;
};

// Expects success and returns the JSON body. The check does not stop the test, and std::get throws
// when the body holds bytes, so a command that answers with bytes is read directly from call().
json ok(const desktop::InvokeResponse& r) {
  EXPECT_TRUE(r.ok) << std::get<json>(r.body).dump();
  return std::get<json>(r.body);
}
std::string refused(const desktop::InvokeResponse& r) {
  EXPECT_FALSE(r.ok);
  return std::get<json>(r.body).get<std::string>();
}

// The values are the fake's fixed ones, so the result does not depend on the machine. hostname has
// no grant, so the permission table turns it down although the plugin has that command.
TEST(OsPlugin, AnswersFromItsInformationSource) {
  PluginApp app({plugins::make_os_plugin(std::make_shared<fakes::FixedOsInfo>())},
                {{"plugin:os|platform", {}}, {"plugin:os|arch", {}}, {"plugin:os|locale", {}}});
  EXPECT_EQ(ok(app.call("plugin:os|platform")), "linux");
  EXPECT_EQ(ok(app.call("plugin:os|arch")), "x86_64");
  EXPECT_EQ(ok(app.call("plugin:os|locale")), "en-US");
  EXPECT_EQ(refused(app.call("plugin:os|hostname")), "Command plugin:os|hostname not allowed by ACL");
}

// The encoding or modifier is cut off first: "de_DE@euro" becomes "de_DE" and then "de-DE", and
// "C.UTF-8" becomes "C", which names no language.
TEST(OsPlugin, PosixLocalesBecomeLanguageTags) {
  EXPECT_EQ(plugins::SystemOsInfo::bcp47("en_US.UTF-8"), "en-US");
  EXPECT_EQ(plugins::SystemOsInfo::bcp47("de_DE@euro"), "de-DE");
  EXPECT_EQ(plugins::SystemOsInfo::bcp47("C.UTF-8"), std::nullopt);
  EXPECT_EQ(plugins::SystemOsInfo::bcp47("POSIX"), std::nullopt);
}

// One row of the table below. admitted tells both whether the call must succeed and whether the
// launcher must see a target; PrintTo makes a failure show the row's name instead of raw bytes.
struct OpenCase {
  const char* name;
  std::string command;
  json args;
  bool admitted;
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class OpenerScopes : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenerScopes, OnlyAdmittedTargetsReachTheLauncher) {
  TempDir dir;
  // Set before the application starts, since the opener's setup reads the data folder that
  // $APPDATA stands for.
  EnvOverride env("XDG_DATA_HOME", (dir / "data").string());
  auto launcher = std::make_shared<fakes::RecordingLauncher>();
  // The first two lists are scopes of single commands, the last one is the plugin-wide scope; a
  // URL may match either. In the cursor pattern "[?]" matches a literal question mark, where a
  // bare "?" in a glob would match any one character.
  PluginApp app({plugins::make_opener_plugin(launcher)},
                {{"plugin:opener|open_url",
                  {json{{"url", "https://*"}}, json{{"url", "http://127.0.0.1:*"}},
                   json{{"url", "cursor://anysphere.cursor-deeplink/mcp/install[?]name=quorrel&config=*"}}}},
                 {"plugin:opener|open_path", {json{{"path", "$APPDATA/claude-desktop/quorrel.mcpb"}}}}},
                json::object(), {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}}});
  const auto& c = GetParam();
  json args = c.args;
  if (args.contains("path")) {
    // The temporary folder is known only at run time, so rows write DATA/ in its place. substr(4)
    // drops "DATA" and keeps the slash: "DATA/claude-desktop/quorrel.mcpb" ends as the data folder
    // plus "/claude-desktop/quorrel.mcpb".
    std::string p = args["path"];
    if (p.starts_with("DATA/")) args["path"] = (dir / "data" / "com.example.plugins").string() + p.substr(4);
  }
  auto r = app.call(c.command, args);
  EXPECT_EQ(r.ok, c.admitted) << std::get<json>(r.body).dump();
  // Counts launches as well as checking the answer, so a refusal that still opened the target
  // would fail.
  EXPECT_EQ(launcher->targets().size(), c.admitted ? 1u : 0u);
  if (!c.admitted && c.command.ends_with("open_url") && !c.args.contains("with")) {
    EXPECT_EQ(std::get<json>(r.body), json("Not allowed to open url " + c.args["url"].get<std::string>()));
  }
}

// mailto_plugin_wide is admitted by the plugin-wide scope alone. cursor_other_name fails on the
// literal name=quorrel in the pattern. climbing_path normalises from the data folder up past
// "data" to etc/quorrel.mcpb in the temporary folder, which the path pattern does not cover. The
// last argument turns row names into test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenerScopes,
    testing::Values(OpenCase{"https", "plugin:opener|open_url", {{"url", "https://example.test/a?b"}}, true},
                    OpenCase{"mailto_plugin_wide", "plugin:opener|open_url", {{"url", "mailto:a@example.test"}}, true},
                    OpenCase{"loopback_port", "plugin:opener|open_url", {{"url", "http://127.0.0.1:1337/x"}}, true},
                    OpenCase{"file_refused", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false},
                    OpenCase{"cursor_quorrel",
                             "plugin:opener|open_url",
                             {{"url", "cursor://anysphere.cursor-deeplink/mcp/install?name=quorrel&config=e30="}},
                             true},
                    OpenCase{"cursor_other_name",
                             "plugin:opener|open_url",
                             {{"url", "cursor://anysphere.cursor-deeplink/mcp/install?name=evil&config=e30="}},
                             false},
                    OpenCase{"chosen_program_refused",
                             "plugin:opener|open_url",
                             {{"url", "https://example.test/"}, {"with", "/bin/sh"}},
                             false},
                    OpenCase{
                        "bundle_path", "plugin:opener|open_path", {{"path", "DATA/claude-desktop/quorrel.mcpb"}}, true},
                    OpenCase{"other_path", "plugin:opener|open_path", {{"path", "/etc/passwd"}}, false},
                    OpenCase{"climbing_path",
                             "plugin:opener|open_path",
                             {{"path", "DATA/claude-desktop/../../../etc/quorrel.mcpb"}},
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

// Puts a script named xdg-open first on PATH that writes each argument in its own brackets. A
// target split at the space would give two bracketed lines, and one run by a shell would lose the
// text after the semicolon.
TEST(OpenerLauncher, XdgOpenGetsTheTargetAsOneArgument) {
  TempDir dir;
  auto script = dir / "xdg-open";
  // The arguments land in "args" in one rename, so its presence means the script is done.
  const std::string part = (dir / "args.part").string();
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"" << part << "\"; done\nmv \""
                        << part << "\" \"" << (dir / "args").string() << "\"\n";
  ::chmod(script.c_str(), 0755);
  EnvOverride env("PATH", dir.path().string() + ":/usr/bin:/bin");
  plugins::XdgOpenLauncher launcher;
  ASSERT_TRUE(launcher.open("https://example.test/a b;touch pwned&c=$(id)"));
  EXPECT_FALSE(launcher.open("--help"));
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(dir / "args"); }));
  EXPECT_EQ(written_text(dir / "args"), "[https://example.test/a b;touch pwned&c=$(id)]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// Follows one request through its handles: fetch checks the URL and returns a handle, fetch_send
// trades it for the status, the headers and a new handle, and fetch_read_body uses that one to get
// the bytes. The fake client supplies the response and records what it was asked.
TEST(HttpPlugin, FetchesOnlyAdmittedUrlsThroughTheApplicationsClient) {
  auto client = std::make_shared<fakes::RecordingFetchClient>();
  client->response = plugins::HttpResponse{201, "Created", {{"content-type", "text/plain"}}, "", {'h', 'i'}};
  std::vector<json> scope = {json{{"url", "https://*:*"}}, json{{"url", "http://*:*"}}};
  PluginApp app({plugins::make_http_plugin(client)}, {{"plugin:http|fetch", scope},
                                                      {"plugin:http|fetch_send", scope},
                                                      {"plugin:http|fetch_read_body", scope},
                                                      {"plugin:http|fetch_cancel", scope},
                                                      {"plugin:store|load", {}}});
  // No pattern starts with "file:", so this is refused at fetch; the later count of one recorded
  // request shows that the client never saw it.
  EXPECT_EQ(refused(app.call("plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}})),
            "url not allowed on the configured scope: file:///etc/passwd");
  auto rid = ok(app.call("plugin:http|fetch", {{"clientConfig",
                                                {{"method", "POST"},
                                                 {"url", "https://api.example.test:8443/v1"},
                                                 {"headers", json::array({json::array({"x-a", "1"})})},
                                                 {"data", {1, 2, 3}}}}}));
  auto head = ok(app.call("plugin:http|fetch_send", {{"rid", rid}}));
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["headers"], json::array({json::array({"content-type", "text/plain"})}));
  auto body = app.call("plugin:http|fetch_read_body", {{"rid", head["rid"]}});
  ASSERT_TRUE(body.ok);
  EXPECT_EQ(std::get<desktop::Bytes>(body.body), (desktop::Bytes{'h', 'i'}));
  ASSERT_EQ(client->requests.size(), 1u);
  EXPECT_EQ(client->requests[0].method, "POST");
  EXPECT_EQ(client->requests[0].body, (desktop::Bytes{1, 2, 3}));
  ASSERT_EQ(client->requests[0].headers.size(), 1u);
  EXPECT_EQ(client->requests[0].headers[0], (std::pair<std::string, std::string>{"x-a", "1"}));
  // A handle of another kind is no fetch.
  EXPECT_EQ(refused(app.call("plugin:http|fetch_send", {{"rid", head["rid"]}})), "resource id 2 is invalid");
}

TEST(DeepLinkPlugin, CurrentLinksComeFromTheLaunchAndLaterOnesAsAnEvent) {
  auto registrar = std::make_shared<fakes::RecordingRegistrar>();
  auto plugin = std::make_shared<plugins::DeepLinkPlugin>(
      registrar, std::vector<std::string>{"/opt/quorrel", "quorrel://open?x=1", "--flag", "https://x.test"});
  PluginApp app({plugin}, {{"plugin:deep-link|get_current", {}}},
                {{"deep-link", {{"desktop", {{"schemes", {"quorrel", "quorrel-dev"}}}}}}});
  EXPECT_EQ(registrar->registered, (std::vector<std::vector<std::string>>{{"quorrel", "quorrel-dev"}}));
  EXPECT_EQ(ok(app.call("plugin:deep-link|get_current")), json::array({"quorrel://open?x=1"}));

  std::vector<json> heard;
  app.runner->app().listen(std::string(plugins::kDeepLinkEvent),
                           [&](const desktop::Event& e) { heard.push_back(e.payload); });
  // Arguments without a link raise no event. The next call holds two links and raises a single
  // event with both, in order and spelled as they came. heard is compared without waiting, so
  // listeners have to run before handle_args returns.
  plugin->handle_args(app.runner->app(), {"/opt/quorrel", "nothing"});
  plugin->handle_args(app.runner->app(), {"/opt/quorrel", "QUORREL-DEV://x", "quorrel:y"});
  EXPECT_EQ(heard, (std::vector<json>{json::array({"QUORREL-DEV://x", "quorrel:y"})}));
  EXPECT_TRUE(app.page().wait_for_event(plugins::kDeepLinkEvent, 0ms).has_value());
}

// Schemes have no case: one the settings spell in capitals is registered in
// lower case and takes the links of any spelling.
TEST(DeepLinkPlugin, ASchemeTheSettingsSpellInCapitalsIsRegisteredAndMatchedInLowerCase) {
  auto registrar = std::make_shared<fakes::RecordingRegistrar>();
  auto plugin = std::make_shared<plugins::DeepLinkPlugin>(
      registrar, std::vector<std::string>{"/opt/quorrel", "quorrel://open?x=1", "QUORREL:y"});
  PluginApp app({plugin}, {{"plugin:deep-link|get_current", {}}},
                {{"deep-link", {{"desktop", {{"schemes", {"Quorrel"}}}}}}});
  EXPECT_EQ(registrar->registered, (std::vector<std::vector<std::string>>{{"quorrel"}}));
  // Matching ignores case, but the link is handed on unchanged: "QUORREL:y" keeps its capitals.
  EXPECT_EQ(ok(app.call("plugin:deep-link|get_current")), json::array({"quorrel://open?x=1", "QUORREL:y"}));
}

// The space in the path is why Exec needs quotes; %u is the desktop entry field for one URL. The
// second half starts an application with the real registrar and checks that the file is written
// even when xdg-mime cannot be found.
TEST(DeepLinkPlugin, DesktopFileListsEverySchemeAndQuotesTheExecutable) {
  auto entry = plugins::DesktopFileRegistrar::desktop_entry("Quorrel", "/opt/my apps/quorrel", {"quorrel", "q2"});
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/quorrel\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quorrel;x-scheme-handler/q2;\n"), std::string::npos);

  TempDir dir;
  EnvOverride env("XDG_DATA_HOME", (dir / "data").string());
  EnvOverride path("PATH", dir.path().string());  // no xdg-mime here
  PluginApp app({std::make_shared<plugins::DeepLinkPlugin>(std::make_shared<plugins::DesktopFileRegistrar>())}, {},
                {{"deep-link", {{"desktop", {{"schemes", {"quorrel"}}}}}}});
  auto written = written_text(dir / "data" / "applications" / "com.example.plugins-handler.desktop");
  EXPECT_NE(written.find("MimeType=x-scheme-handler/quorrel;"), std::string::npos) << written;
}

// The product's record names its scheme twice (two spellings of one name):
// the entry the desktop reads lists each scheme once, and xdg-mime makes the
// entry the default once per scheme.
TEST(DeepLinkPlugin, TheDesktopFileAndTheDefaultHandlerNameEachSchemeOnce) {
  // mime_line is the expected last line of the entry, defaults the expected log of xdg-mime calls,
  // one bracketed line per call. In the third case the repeat is dropped and the first position
  // kept, giving quorrel before q2.
  struct Case {
    const char* name;
    std::vector<std::string> schemes;
    std::string mime_line;
    std::string defaults;
  };
  const Case cases[] = {
      {"one scheme named twice",
       {"quorrel", "quorrel"},
       "MimeType=x-scheme-handler/quorrel;\n",
       "[default com.example.plugins-handler.desktop x-scheme-handler/quorrel]\n"},
      {"two spellings of one scheme",
       {"Quorrel", "quorrel"},
       "MimeType=x-scheme-handler/quorrel;\n",
       "[default com.example.plugins-handler.desktop x-scheme-handler/quorrel]\n"},
      {"a repeat after another scheme",
       {"quorrel", "q2", "quorrel"},
       "MimeType=x-scheme-handler/quorrel;x-scheme-handler/q2;\n",
       "[default com.example.plugins-handler.desktop x-scheme-handler/quorrel]\n"
       "[default com.example.plugins-handler.desktop x-scheme-handler/q2]\n"},
  };
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since the script appends to its log and calls of an earlier case
    // would otherwise be counted.
    TempDir dir;
    const auto calls = dir / "xdg-mime-calls";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is run. It uses only printf, a shell builtin, because PATH holds nothing but this
    // folder.
    std::ofstream(dir / "xdg-mime") << "#!/bin/sh\nprintf '[%s]\\n' \"$*\" >> \"" << calls.string() << "\"\n";
    ::chmod((dir / "xdg-mime").c_str(), 0755);
    EnvOverride env("XDG_DATA_HOME", (dir / "data").string());
    EnvOverride path("PATH", dir.path().string());
    PluginApp app({std::make_shared<plugins::DeepLinkPlugin>(std::make_shared<plugins::DesktopFileRegistrar>())}, {},
                  {{"deep-link", {{"desktop", {{"schemes", c.schemes}}}}}});
    const std::string written = written_text(dir / "data" / "applications" / "com.example.plugins-handler.desktop");
    EXPECT_EQ(written, "[Desktop Entry]\nType=Application\nName=Quorrel\nExec=" + exe.string() +
                           " %u\nTerminal=false\nNoDisplay=true\n" + c.mime_line);
    // Read without waiting: registration has to finish its xdg-mime calls before the application
    // has started.
    EXPECT_EQ(written_text(calls), c.defaults);
  }
}

// A page's level 4 arrives as warn, the target is filled in as "webview", and the number 1 under
// keyValues becomes the text "1". Level 9 lies outside 1 to 5 and leaves no record, hence the
// count of one.
TEST(LogPlugin, PageRecordsReachTheSinkAndWriterRecordsReachThePages) {
  auto sink = std::make_shared<fakes::RecordingLogSink>();
  PluginApp app({plugins::make_log_plugin(sink)}, {{"plugin:log|log", {}}});
  ok(app.call("plugin:log|log", {{"level", 4}, {"message", "careful"}, {"keyValues", {{"n", 1}}}}));
  EXPECT_EQ(refused(app.call("plugin:log|log", {{"level", 9}, {"message", "x"}})), "invalid log level");
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].level, plugins::LogLevel::warn);
  EXPECT_EQ(sink->records[0].target, "webview");
  EXPECT_EQ(sink->records[0].key_values.at("n"), "1");
  // Only level and message reach the page: error becomes 5, and the target "app" is left out of
  // the payload.
  plugins::LogPlugin::forward_to_webviews(app.runner->app(), {plugins::LogLevel::error, "app", "boom"});
  EXPECT_EQ(app.page().wait_for_event(plugins::kLogEvent, 0ms)->payload, (json{{"level", 5}, {"message", "boom"}}));
}

// The page gets the version, the notes and a handle, while the plugin keeps the full record;
// record() looks it up by webview and handle. The endpoints and the public key come from the
// plugin's settings, the current version from the application's.
TEST(UpdaterPlugin, CheckRegistersTheRecordUnderAHandle) {
  auto service = std::make_shared<fakes::FakeUpdater>();
  service->found =
      plugins::UpdateRecord{"2.2.15", "2.3.0", std::nullopt, "notes", "https://x.test/a.tar.gz", "sig", {}};
  auto plugin = plugins::make_updater_plugin(service);
  PluginApp app({plugin}, {{"plugin:updater|check", {}}},
                {{"updater", {{"endpoints", {"https://releases.test/version/latestV2.json"}}, {"pubkey", "KEY"}}}});
  auto found = ok(app.call("plugin:updater|check"));
  EXPECT_EQ(found["version"], "2.3.0");
  EXPECT_EQ(found["body"], "notes");
  ASSERT_EQ(service->checked.size(), 1u);
  EXPECT_EQ(service->checked[0].endpoints, std::vector<std::string>{"https://releases.test/version/latestV2.json"});
  EXPECT_EQ(service->checked[0].pubkey, "KEY");
  EXPECT_EQ(service->checked[0].current_version, "2.2.15");
  auto webview = app.runner->app().get_webview_window("main")->webview();
  auto record = plugin->record(webview, found["rid"].get<std::uint32_t>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->download_url, "https://x.test/a.tar.gz");
  EXPECT_FALSE(plugin->record(webview, 77));

  PluginApp bare({plugins::make_updater_plugin(nullptr)}, {{"plugin:updater|check", {}}});
  EXPECT_EQ(refused(bare.call("plugin:updater|check")), "the updater is not available in this build");
}

TEST(DialogPlugin, HeadlessDialogsAreCancelledAndAHostAnswersThem) {
  PluginApp headless({plugins::make_dialog_plugin()}, {{"plugin:dialog|open", {}}});
  EXPECT_EQ(ok(headless.call("plugin:dialog|open", {{"options", {{"directory", true}}}})), json(nullptr));

  auto host = std::make_shared<fakes::RecordingDialogs>();
  // Answers are used up in order: the page's open call takes the two files, the first folder pick
  // takes the folder, and the second pick finds the list empty and gets nullopt.
  host->answers.push_back(std::vector<std::filesystem::path>{"/home/u/a.png", "/home/u/b.png"});
  host->answers.push_back(std::vector<std::filesystem::path>{"/home/u/comfy"});
  auto plugin = plugins::make_dialog_plugin(host);
  PluginApp app({plugin}, {{"plugin:dialog|open", {}}});
  EXPECT_EQ(
      ok(app.call("plugin:dialog|open",
                  {{"options", {{"multiple", true}, {"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}}}})),
      json::array({"/home/u/a.png", "/home/u/b.png"}));
  EXPECT_EQ(plugin->blocking_pick_folder(), std::filesystem::path("/home/u/comfy"));
  ASSERT_EQ(host->asked.size(), 2u);
  EXPECT_EQ(host->asked[0].filters[0].extensions, std::vector<std::string>{"png"});
  EXPECT_TRUE(host->asked[1].directory);
  EXPECT_EQ(plugin->blocking_pick_folder(), std::nullopt);
  // Files the dialog returned are remembered; a picked folder is not a file.
  EXPECT_TRUE(plugin->was_chosen("/home/u/a.png"));
  // Paths are compared in normal form: this one reduces to "/home/u/b.png".
  EXPECT_TRUE(plugin->was_chosen("/home/u/../u/b.png"));
  EXPECT_FALSE(plugin->was_chosen("/home/u/comfy"));
  EXPECT_FALSE(plugin->was_chosen("/home/u/c.png"));
}

// Runs both starts in one process. The first holds the instance; the second finds it through the
// shared runtime folder, sends its arguments and working folder, and then fails to start, with
// exit code 0.
TEST(SingleInstancePlugin, ALaterStartHandsItsArgumentsToTheFirstAndEnds) {
  TempDir dir;
  // Declared before first, so they outlive it: its callback writes to them by reference.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::vector<std::string>, std::string>> received;
  auto first_plugin = plugins::make_single_instance_plugin(
      [&](const desktop::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(app.on_main_thread());
        std::lock_guard lock(mu);
        received.emplace(std::move(args), std::move(cwd));
        cv.notify_all();
      },
      {.runtime_dir = dir.path()});
  // Present so that a link in the handed-over arguments becomes an event in the first application,
  // which the last check waits for.
  auto deep = std::make_shared<plugins::DeepLinkPlugin>(nullptr);
  PluginApp first({first_plugin, deep}, {}, {{"deep-link", {{"desktop", {{"schemes", {"quorrel"}}}}}}});
  ASSERT_TRUE(first_plugin->primary());
  EXPECT_EQ(::access(first_plugin->socket_path().c_str(), F_OK), 0);

  std::optional<int> ended;
  desktop::Context ctx;
  ctx.config.identifier = "com.example.plugins";
  desktop::Builder b;
  // end_process replaces the real process exit, so the test can go on and read the code that was
  // passed.
  b.plugin(plugins::make_single_instance_plugin(
      [](const desktop::AppHandle&, std::vector<std::string>, std::string) { FAIL() << "second got the callback"; },
      {.runtime_dir = dir.path(),
       .args = {"/opt/quorrel", "quorrel://auth?code=1", "two words"},
       .end_process = [&](int code) { ended = code; }}));
  auto second = desktop::headless::Runner::start(std::move(b), std::move(ctx));
  ASSERT_FALSE(second);
  EXPECT_EQ(ended, 0);

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received.has_value(); }));
  EXPECT_EQ(received->first, (std::vector<std::string>{"/opt/quorrel", "quorrel://auth?code=1", "two words"}));
  EXPECT_EQ(received->second, std::filesystem::current_path().string());
  EXPECT_EQ(first.page().wait_for_event(plugins::kDeepLinkEvent, 2s)->payload, json::array({"quorrel://auth?code=1"}));
}

// The first holds the lock and listens but drops the hand-over unanswered: the
// later start ends as a start that failed to initialise.
TEST(SingleInstancePlugin, ALaterStartTheFirstDoesNotAnswerEndsAsAFailedStart) {
  TempDir dir;
  // The test plays the first instance by hand, so the lock and socket names must be the ones the
  // plugin derives from the identifier.
  const std::string lock_path = (dir / "com.example.plugins.single-instance.lock").string();
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  // An flock lock belongs to the open file, not to the process, so the plugin's own open of this
  // path meets the lock even inside one process.
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "com.example.plugins.single-instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening begins before the second start, so its connection can queue even if the thread has
  // not reached accept yet.
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  // Accepts one connection and closes it without a reply. accept4 returns a negative value when
  // the socket is shut down, and then there is nothing to close.
  std::thread dropper([listen_fd] {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });

  std::optional<int> ended;
  desktop::Context ctx;
  ctx.config.identifier = "com.example.plugins";
  desktop::Builder b;
  b.plugin(plugins::make_single_instance_plugin(
      [](const desktop::AppHandle&, std::vector<std::string>, std::string) { FAIL() << "second got the callback"; },
      {.runtime_dir = dir.path(), .args = {"/opt/quorrel"}, .end_process = [&](int code) { ended = code; }}));
  auto second = desktop::headless::Runner::start(std::move(b), std::move(ctx));
  ::shutdown(listen_fd, SHUT_RDWR);  // wakes the accept should no hand-over have come
  // Joined before the checks: ASSERT_FALSE returns from the test on failure, and destroying a
  // thread that can still be joined ends the program.
  dropper.join();
  ::close(listen_fd);
  ::close(lock_fd);
  ASSERT_FALSE(second);
  // 101 marks the failed hand-over, against 0 in the test above, where the first took the
  // arguments.
  EXPECT_EQ(ended, 101);
}

}  // namespace
