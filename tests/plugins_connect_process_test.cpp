// A plugin from the catalog to a ready tool, in the whole application run as
// a process: the plugin installs from the release storage fake over TLS, its
// Roblox account connects through a fake provider and a fake browser (which
// follows the authorization page's redirect to the loopback callback, with
// the first callback port taken), the capability report then shows it ready,
// and a plugin offering Roblox Studio's MCP server gets Studio's switch turned
// on and Studio started by fake system tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/file_text.h"
#include "tests/support/machine_lock.h"
#include "tests/support/media_probe.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_written_file(const fs::path& p) { return test_support::file_text(p); }
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
void write_plugin_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The raw value of `name` in a query or form body.
std::string param(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t start = at == 0 ? 0 : at + 1;
    const std::size_t end = text.find('&', start);
    const std::string piece = text.substr(start, end - start);
    if (piece.starts_with(name + "=")) return piece.substr(name.size() + 1);
    at = end;
  }
  return {};
}

// Holds 127.0.0.1:8976, so the sign-in must take the next callback port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection of an earlier test may linger in TIME_WAIT on the port; that
    // must not count as taken, only a listener does.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(PluginsConnectProcess, CatalogPluginConnectsAndIsReadyAndStudioIsSwitchedOn) {
  test_support::MachineLock callback_ports("oauth-callback-ports");
  PortHolder first_port(8976);
  ASSERT_TRUE(first_port.held()) << "port 8976 is taken by something outside the test";
  test_support::PreferredPortHolder holder(test_support::PortHold::unless_taken);
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeCrashService crash;
  test_support::PluginSigner signer;

  // The Roblox OAuth service: the authorization page redirects at once.
  fakes::FakeCrashService provider;
  provider.set_responder([](const fakes::ReceivedRequest& r) {
    fakes::Reply reply;
    if (r.target.starts_with("/oauth/v1/authorize?")) {
      const std::string query = r.target.substr(r.target.find('?') + 1);
      reply.status = 302;
      reply.headers.emplace_back(
          "Location", percent_decode(param(query, "redirect_uri")) + "?code=a%2Bb+c&state=" + param(query, "state"));
    } else if (r.target == "/oauth/v1/token") {
      reply.headers.emplace_back("Content-Type", "application/json");
      reply.body = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":900,"scope":"openid profile"})";
    } else if (r.target == "/oauth/v1/userinfo") {
      reply.headers.emplace_back("Content-Type", "application/json");
      reply.body = R"({"sub":"9001","preferred_username":"builder"})";
    } else {
      reply.status = 404;
    }
    return reply;
  });

  // The catalog plugin: a signed bundle on the release storage over TLS.
  const std::string conn_manifest = json{
      {"id", "conn"},
      {"name", "Conn"},
      {"version", "1"},
      {"handler", "handler.py"},
      {"connection",
       {{"name", "ROBLOX_TOKEN"},
        {"label", "Roblox"},
        {"provider", "roblox"},
        {"helpUrl",
         "https://example.com/help"}}}}.dump();
  const std::string handler = "def run(args):\n    return args\n";
  const std::string bundle = test_support::make_zip(
      {{"plugin.json", conn_manifest},
       {"handler.py", handler},
       {"plugin.sig.json", signer.sidecar({{"plugin.json", conn_manifest}, {"handler.py", handler}})}});
  auto ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Release CA"}});
  fakes::FakeReleaseStorage storage("k", fakes::issue_identity(ca));
  write_file(home / "ca.pem", ca.cert_pem);
  storage.set_file("/bundles/conn.zip", {.body = bundle});
  const std::string catalog = json{{"schemaVersion", 1},
                                   {"plugins", json::array({{{"id", "conn"},
                                                             {"name", "Conn"},
                                                             {"version", "1"},
                                                             {"description", "d"},
                                                             {"publisher", "P"},
                                                             {"official", false},
                                                             {"sizeBytes", bundle.size()},
                                                             {"bundleUrl", "https://localhost/bundles/conn.zip"},
                                                             {"bundleSha256", signer.sha256_hex(bundle)},
                                                             {"requirements", json::array()}}})}}
                                  .dump();
  storage.set_file("/version/plugins/catalog.json", {.body = catalog});
  storage.set_file("/version/plugins/catalog.json.sig", {.body = signer.sign_hex(catalog)});

  // A signed plugin that offers Roblox Studio's MCP server, and Studio.
  const fs::path studio_source = home / "studio-source";
  signer.write_plugin(
      studio_source,
      json{{"id", "studio"}, {"name", "Studio"}, {"version", "1"}, {"mcpServer", {{"provider", "roblox_studio"}}}}
          .dump(),
      "");
  const fs::path apps = home / "Applications";
  write_file(apps / "RobloxStudio.app" / "Contents" / "MacOS" / "StudioMCP", "#!");
  const fs::path settings = home / "Library" / "Roblox" / "AssistantSettings" / "4242.json";
  write_file(settings, R"({"b": 1, "mcp-server": false})");

  // Fake browser and system tools.
  const fs::path bin = home / "bin";
  const std::string log = (home / "browser.log").string();
  // Before the browser returns, another page sends a callback with a guessed
  // state to every callback port; its answers are recorded. The opener also
  // records the environment it was started with.
  const std::string foreign = (home / "foreign.log").string();
  write_plugin_script(
      bin / "xdg-open",
      "echo \"$1\" >> '" + log + "'\nenv > '" + (home / "opener-env.log").string() +
          "'\n(for port in 8977 8978 8979; do /usr/bin/curl -s -o /dev/null -w \"$port %{http_code}\\n\" "
          "\"http://127.0.0.1:$port/callback?code=guess&state=guess\" >> '" +
          foreign + "'; done; /usr/bin/curl -s -L --max-redirs 3 -o /dev/null \"$1\") &\n");
  const fs::path tools = home / "tools";
  const std::string ps_txt = (tools / "ps.txt").string();
  write_file(tools / "ps.txt", "  1 /sbin/launchd\n");
  write_plugin_script(tools / "ps", "cat '" + ps_txt + "'\n");
  write_plugin_script(tools / "open", "echo \"$@\" >> '" + (tools / "open.args").string() + "'\nenv > '" +
                                          (tools / "open.env").string() + "'\necho '77 " +
                                          (apps / "RobloxStudio.app/Contents/MacOS/RobloxStudio").string() + "' > '" +
                                          ps_txt + "'\n");

  const json steps = json::array({
      {{"invoke", "install_plugin_from_registry"}, {"args", {{"id", "conn"}}}},
      {{"invoke", "plugin_capability_report"}},
      {{"invoke", "list_plugin_mcp_servers"}},
      {{"run", {"/bin/cat", settings.string()}}},
      {{"invoke", "start_plugin_connection"}, {"args", {{"id", "conn"}}}},
      {{"invoke", "plugin_capability_report"}},
      {{"invoke", "list_installed_plugin_connections"}},
      {{"invoke", "install_plugin_from_path"}, {"args", {{"source", studio_source.string()}}}},
      {{"invoke", "list_plugin_mcp_servers"}},
      {{"invoke", "plugin_capability_report"}},
      {{"invoke", "restart_roblox_studio"}},
      {{"invoke", "start_plugin_connection"}, {"args", {{"id", "studio"}}}},
      {{"invoke", "disconnect_plugin_connection"}, {"args", {{"id", "conn"}}}},
      {{"invoke", "list_installed_plugin_connections"}},
  });
  const std::string nowhere = "http://127.0.0.1:9";
  const auto probe = test_support::run_probe(
      home, steps,
      test_support::probe_env(home,
                              {{"PATH", bin.string() + ":/usr/bin:/bin"},
                               {"NO_PROXY", "localhost,127.0.0.1"},
                               {"QUORREL_RESOURCE_DIR", (home / "res").string()},
                               {"QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex()},
                               {"QUORREL_API_BASE_URL", nowhere},
                               {"QUORREL_LANDING_URL", nowhere},
                               {"QUORREL_PORTAL_URL", nowhere},
                               {"QUORREL_SUPABASE_URL", nowhere},
                               {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                               {"QUORREL_RELEASE_STORAGE_URL", "https://localhost"},
                               {"QUORREL_HTTP_CA_FILE", (home / "ca.pem").string()},
                               {"QUORREL_HTTP_CONNECT_TO", "localhost:443:127.0.0.1:" + std::to_string(storage.port())},
                               {"QUORREL_ROBLOX_OAUTH_URL", provider.base_url()},
                               {"QUORREL_ROBLOX_OAUTH_CLIENT_ID", "1234567890123456789"},
                               {"QUORREL_APPLICATIONS_DIR", apps.string()},
                               {"QUORREL_PS_PATH", (tools / "ps").string()},
                               {"QUORREL_LSOF_PATH", (tools / "missing-lsof").string()},
                               {"QUORREL_OSASCRIPT_PATH", (tools / "missing-osascript").string()},
                               {"QUORREL_OPEN_PATH", (tools / "open").string()},
                               {"QUORREL_SENTRY_DSN", crash.dsn()},
                               // Our own secrets, which the opener may not inherit.
                               {"QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours"},
                               {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours"}}),
      {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.answers;
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();

  EXPECT_EQ(answers[0].body, "conn");
  const json needs_connect = {{"id", "conn"}, {"health", "needs-setup"}, {"remedy", "connect"}};
  EXPECT_EQ(answers[1].body, json::array({needs_connect}));
  // The report and the listing as the page receives them, each record's members in their order.
  EXPECT_EQ(answers[1].text, R"([{"id":"conn","health":"needs-setup","remedy":"connect"}])");
  EXPECT_EQ(answers[2].body, json::array());
  EXPECT_EQ(answers[3].body["out"], R"({"b": 1, "mcp-server": false})");  // no Studio plugin yet: untouched

  // The status as the page receives it, its members in their order.
  ASSERT_TRUE(answers[4].ok) << answers[4].body;
  const std::string declared = R"("name":"ROBLOX_TOKEN","label":"Roblox","provider":"roblox",)"
                               R"("helpUrl":"https://example.com/help")";
  const std::string connected = "{" + declared + R"(,"connected":true,"account":{"id":"9001","name":"builder"}})";
  EXPECT_EQ(answers[4].text, connected);
  // The guessed callback reached the sign-in's port first and got the failure page; the sign-in still connected.
  EXPECT_NE(read_written_file(foreign).find("8977 400\n"), std::string::npos) << read_written_file(foreign);
  const std::string opener_env = read_written_file(home / "opener-env.log");
  EXPECT_NE(opener_env.find("PATH="), std::string::npos);
  EXPECT_EQ(opener_env.find("-of-ours"), std::string::npos) << "the opener inherited our secrets";
  const std::string opened = read_written_file(home / "browser.log");
  EXPECT_NE(opened.find("redirect_uri=http%3A%2F%2Flocalhost%3A8977%2Fcallback"), std::string::npos) << opened;
  std::string token_form;
  for (const auto& r : provider.requests()) {
    if (r.target == "/oauth/v1/token") token_form = r.body;
  }
  EXPECT_EQ(percent_decode(param(token_form, "code")), "a+b c") << token_form;
  EXPECT_EQ(param(token_form, "grant_type"), "authorization_code");

  EXPECT_EQ(answers[5].body, json::array({{{"id", "conn"}, {"health", "ready"}, {"remedy", "none"}}}));
  EXPECT_EQ(answers[6].text, R"([{"id":"conn","connection":)" + connected + "}]");
  EXPECT_EQ(answers[7].body, "studio");

  // Before the Studio plugin was installed the listing left Studio's settings
  // alone; now the switch is on.
  EXPECT_EQ(answers[8].body, json::array({{{"pluginId", "studio"},
                                           {"serverId", "roblox_studio"},
                                           {"command", (apps / "RobloxStudio.app/Contents/MacOS/StudioMCP").string()},
                                           {"args", json::array()}}}));
  EXPECT_EQ(answers[8].text, R"([{"pluginId":"studio","serverId":"roblox_studio","command":")" +
                                 (apps / "RobloxStudio.app/Contents/MacOS/StudioMCP").string() + R"(","args":[]}])");
  EXPECT_EQ(read_written_file(settings),
            "{\n    \"b\": 1,\n    \"mcp-server\": {\n        \"enabled\": true\n    }\n}");
  EXPECT_EQ(answers[9].body.size(), 2u);
  EXPECT_EQ(answers[9].body[1], (json{{"id", "studio"}, {"health", "ready"}, {"remedy", "none"}}));

  EXPECT_EQ(answers[10].body, (json{{"kind", "not_running"}}));
  EXPECT_EQ(read_written_file(tools / "open.args"), "-a " + (apps / "RobloxStudio.app").string() + "\n");
  // Studio's tools run in the application's environment, as every child does, without its secrets.
  const std::string studio_env = read_written_file(tools / "open.env");
  EXPECT_NE(studio_env.find("QUORREL_APPLICATIONS_DIR=" + apps.string() + "\n"), std::string::npos) << studio_env;
  EXPECT_EQ(studio_env.find("-of-ours"), std::string::npos) << "Studio's tools inherited our secrets";

  EXPECT_FALSE(answers[11].ok);
  // A plugin without a handler does not resolve as a callable plugin.
  EXPECT_EQ(answers[11].body, (json{{"code", "connection_precondition_failed"},
                                    {"message", "Plugin is not installed or its manifest is invalid"}}));
  EXPECT_TRUE(answers[12].ok);
  EXPECT_EQ(answers[13].text, R"([{"id":"conn","connection":{)" + declared + R"(,"connected":false}}])");

  // The tokens never reach the answers or the logs.
  for (const std::string& text : {probe.answers_text, probe.process.out, probe.process.err}) {
    EXPECT_EQ(text.find("at-1"), std::string::npos);
    EXPECT_EQ(text.find("rt-1"), std::string::npos);
  }
}

}  // namespace
