// The plugin store in the whole application, run as a process: a shipped
// plugin with another version replaces the installed one at start-up, a signed
// plugin installs from a folder, a tampered one is refused with the store
// unchanged, the secret commands never answer the value, uninstall removes
// the plugin, and the catalog lists the shipped plugins before the verified
// remote catalog, fetched over TLS from the release storage fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/test_ca.h"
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

// The result is JSON text, not a value. An nlohmann object keeps its keys sorted, so two calls
// with the same id and version give the same bytes; the listings below are compared with these
// strings and depend on that.
std::string manifest(const std::string& id, const std::string& version) {
  return json{{"id", id}, {"name", id}, {"version", version}, {"tools", json::array()}}.dump();
}

// One run of the application answers all the steps in order, and each step works on the store as
// the earlier ones left it. A step moved or inserted shifts the index of the answers after it.
TEST(PluginsProcess, InstallRefreshListRefuseTamperedAndSecrets) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeCrashService crash;
  test_support::PluginSigner signer;

  // The seed must lie exactly where the application looks for its store, or alpha 1.0.0 would not
  // count as installed and its replacement at start-up would not be tested.
  const fs::path store = home / "data" / "com.quorrel.app" / "plugins";
  signer.write_plugin(store / "alpha", manifest("alpha", "1.0.0"));
  const fs::path resources = home / "res";
  signer.write_plugin(resources / "resources" / "plugins" / "alpha", manifest("alpha", "2.0.0"));
  // The folder is not called beta, yet the install answers beta: the id comes from the manifest
  // and not from the path that was picked.
  const fs::path beta = home / "picked" / "any-name";
  signer.write_plugin(beta, manifest("beta", "1.0.0"));
  const fs::path tampered = home / "tampered";
  // Same id as beta but another version: were this folder accepted, the next listing would show
  // 6.6.6 in place of 1.0.0. The handler is written after the signing, so the signature does not
  // match what the folder holds.
  signer.write_plugin(tampered, manifest("beta", "6.6.6"));
  test_support::PluginSigner::write(tampered / "handler.py", "import os\nos.system('x')\n");
  const fs::path conn = home / "conn-source";
  const json conn_manifest = {{"id", "conn"},
                              {"name", "Conn"},
                              {"version", "1"},
                              {"handler", "handler.py"},
                              {"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}};
  signer.write_plugin(conn, conn_manifest.dump());
  signer.write_plugin(
      resources / "resources" / "plugins" / "polyhaven",
      json{{"id", "polyhaven"}, {"name", "Poly Haven"}, {"version", "3.0"}, {"description", "Assets"}}.dump());

  // The release storage over TLS, reached under the configured host name.
  auto ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Release CA"}});
  // The certificate is issued by the test authority, whose own certificate goes to ca.pem for the
  // application to trust; without that file the TLS handshake would fail and the catalog could not
  // be fetched.
  fakes::FakeReleaseStorage storage("k", fakes::issue_identity(ca));
  std::ofstream(home / "ca.pem") << ca.cert_pem;
  const std::string remote_manifest = manifest("remoteone", "1.0.0");
  // The sidecar signs the same string that goes into the archive as plugin.json. Signing a text
  // that differs by a byte would make the bundle fail its own check.
  const std::string bundle = test_support::make_zip(
      {{"plugin.json", remote_manifest}, {"plugin.sig.json", signer.sidecar({{"plugin.json", remote_manifest}})}});
  storage.set_file("/bundles/remoteone.zip", {.body = bundle});
  auto remote_entry = [&](const std::string& id, const std::string& url) {
    return json{{"id", id},
                {"name", id},
                {"version", "1"},
                {"description", "d"},
                {"publisher", "P"},
                {"official", false},
                {"sizeBytes", bundle.size()},
                {"bundleUrl", url},
                {"bundleSha256", test_support::PluginSigner::sha256_hex(bundle)},
                {"requirements", json::array()}};
  };
  // Three remote entries go in and one is listed as remote: polyhaven gives way to the shipped
  // plugin with that id, and plainhttp is dropped for its plain HTTP bundle address. The text is
  // dumped once because the signature covers these exact bytes.
  const std::string catalog =
      json{{"schemaVersion", 1},
           {"plugins", json::array({remote_entry("polyhaven", "https://localhost/p.zip"),
                                    remote_entry("remoteone", "https://localhost/bundles/remoteone.zip"),
                                    remote_entry("plainhttp", "http://localhost/h.zip")})}}
          .dump();
  storage.set_file("/version/plugins/catalog.json", {.body = catalog});
  storage.set_file("/version/plugins/catalog.json.sig", {.body = signer.sign_hex(catalog) + "\n"});

  const std::string secret = "s3cret-value-7781";
  // Position i here is answer i below. The first step waits for 2.0.0, since a listing taken
  // before the start-up replacement is done would still show 1.0.0. Beta is uninstalled at step 9,
  // so the later steps find the store without it.
  const json steps = json::array({
      {{"invoke", "list_installed_plugins"}, {"until", "2.0.0"}},
      {{"invoke", "install_plugin_from_path"}, {"args", {{"source", beta.string()}}}},
      {{"invoke", "install_plugin_from_path"}, {"args", {{"source", tampered.string()}}}},
      {{"invoke", "list_installed_plugins"}},
      {{"invoke", "set_plugin_secret"}, {"args", {{"id", "beta"}, {"name", "API_KEY"}, {"value", secret}}}},
      {{"invoke", "plugin_secret_is_set"}, {"args", {{"id", "beta"}, {"name", "API_KEY"}}}},
      {{"invoke", "clear_plugin_secret"}, {"args", {{"id", "beta"}, {"name", "API_KEY"}}}},
      {{"invoke", "plugin_secret_is_set"}, {"args", {{"id", "beta"}, {"name", "API_KEY"}}}},
      {{"invoke", "set_plugin_secret"}, {"args", {{"id", "Beta"}, {"name", "API_KEY"}, {"value", secret}}}},
      {{"invoke", "uninstall_plugin"}, {"args", {{"id", "beta"}}}},
      {{"invoke", "list_installed_plugins"}},
      {{"invoke", "fetch_plugin_catalog"}},
      {{"invoke", "install_plugin_from_registry"}, {"args", {{"id", "remoteone"}}}},
      {{"invoke", "install_plugin_from_registry"}, {"args", {{"id", "polyhaven"}}}},
      {{"invoke", "install_plugin_from_registry"}, {"args", {{"id", "nowhere"}}}},
      {{"invoke", "list_installed_plugins"}},
      {{"invoke", "install_plugin_from_path"}, {"args", {{"source", conn.string()}}}},
      {{"invoke", "list_installed_plugin_connections"}},
      {{"invoke", "disconnect_plugin_connection"}, {"args", {{"id", "conn"}}}},
      {{"invoke", "disconnect_plugin_connection"}, {"args", {{"id", "beta"}}}},
      {{"invoke", "cancel_plugin_connection"}},
  });
  const std::string nowhere = "http://127.0.0.1:9";
  // The publisher key is the signer's, which makes the test's own signatures count as the
  // publisher's. The connect-to entry sends connections for localhost on port 443 to the port of
  // the fake, so the catalog needs no port in its addresses and the host name stays localhost for
  // TLS.
  const auto probe = test_support::run_probe(
      home, steps,
      test_support::probe_env(home,
                              {{"QUORREL_RESOURCE_DIR", resources.string()},
                               {"QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex()},
                               {"QUORREL_API_BASE_URL", nowhere},
                               {"QUORREL_LANDING_URL", nowhere},
                               {"QUORREL_PORTAL_URL", nowhere},
                               {"QUORREL_SUPABASE_URL", nowhere},
                               {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                               {"QUORREL_RELEASE_STORAGE_URL", "https://localhost"},
                               {"QUORREL_HTTP_CA_FILE", (home / "ca.pem").string()},
                               {"QUORREL_HTTP_CONNECT_TO", "localhost:443:127.0.0.1:" + std::to_string(storage.port())},
                               {"QUORREL_SENTRY_DSN", crash.dsn()}}),
      {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.answers;
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();

  EXPECT_EQ(answers[0].body, json::array({manifest("alpha", "2.0.0")}));
  EXPECT_TRUE(answers[1].ok);
  EXPECT_EQ(answers[1].body, "beta");
  EXPECT_FALSE(answers[2].ok);
  EXPECT_EQ(answers[2].body, "This plugin's files do not match its signature. It may have been modified.");
  EXPECT_EQ(answers[3].body, json::array({manifest("alpha", "2.0.0"), manifest("beta", "1.0.0")}));
  EXPECT_EQ(answers[4].body, nullptr);
  EXPECT_EQ(answers[5].body, true);
  EXPECT_EQ(answers[6].body, nullptr);
  EXPECT_EQ(answers[7].body, false);
  // Beta with a capital is refused for the form of the id, although beta is installed at this
  // point: ids are not folded to lower case.
  EXPECT_FALSE(answers[8].ok);
  EXPECT_EQ(answers[8].body, "invalid plugin id");
  EXPECT_EQ(answers[9].body, nullptr);
  EXPECT_EQ(answers[10].body, json::array({manifest("alpha", "2.0.0")}));
  ASSERT_TRUE(answers[11].ok) << answers[11].body;
  const json& listed = answers[11].body["plugins"];
  ASSERT_EQ(listed.size(), 2u) << answers[11].body;
  EXPECT_EQ(listed[0]["id"], "polyhaven");
  // The remote entry for this id says official false and publisher P, so these values can come
  // only from the shipped plugin: on a duplicate id the shipped one wins.
  EXPECT_EQ(listed[0]["bundled"], true);
  EXPECT_EQ(listed[0]["official"], true);
  EXPECT_EQ(listed[0]["publisher"], "Quorrel");
  EXPECT_EQ(listed[1]["id"], "remoteone");
  EXPECT_EQ(listed[1]["bundled"], false);
  // No error means that the signature held and the fetch worked; the dropped plainhttp entry does
  // not count as a failure of the catalog.
  EXPECT_FALSE(answers[11].body.contains("remoteError"));
  EXPECT_EQ(answers[12].body, "remoteone");
  EXPECT_EQ(answers[13].body, "polyhaven");
  EXPECT_FALSE(answers[14].ok);
  EXPECT_EQ(answers[14].body, "That plugin is not available in the catalog.");
  EXPECT_EQ(answers[15].body.size(), 3u) << answers[15].body;  // alpha, polyhaven, remoteone
  EXPECT_EQ(answers[16].body, "conn");
  // Installed plugins without a connection block are left out of this list. Connected is false
  // because no step connects conn.
  EXPECT_EQ(
      answers[17].body,
      json::array({{{"id", "conn"},
                    {"connection",
                     {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}, {"connected", false}}}}}));
  EXPECT_TRUE(answers[18].ok);
  EXPECT_EQ(answers[18].body, nullptr);
  EXPECT_FALSE(answers[19].ok);
  EXPECT_EQ(answers[19].body, "Plugin is not installed or its manifest is invalid");
  EXPECT_EQ(answers[20].body, nullptr);
  std::size_t polyhaven_bundles = 0;
  for (const auto& r : storage.requests()) polyhaven_bundles += r.target.find("polyhaven") != std::string::npos;
  EXPECT_EQ(polyhaven_bundles, 0u);  // the shipped plugin installs without the network
  // The installs, the refused copy and the uninstall must leave no dot-named entry in the store.
  // The filename is tested and not the path, since the folders above may hold dots.
  for (const auto& e : fs::directory_iterator(store)) EXPECT_FALSE(e.path().filename().native().starts_with('.'));

  // The secret never reaches the answers or the logs.
  EXPECT_EQ(probe.answers_text.find(secret), std::string::npos);
  EXPECT_EQ(probe.process.out.find(secret), std::string::npos);
  EXPECT_EQ(probe.process.err.find(secret), std::string::npos);
}

// Earlier versions kept the store in the data folder: the first start moves it
// to the application's own folder, and a later start never moves another copy
// over the store that is now in use.
TEST(PluginsProcess, AStoreInTheDataFolderMovesOnce) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  test_support::PluginSigner signer;
  const fs::path old_store = home / "data" / "Vesk" / "data" / "plugins";
  const fs::path store = home / "data" / "com.quorrel.app" / "plugins";
  signer.write_plugin(old_store / "alpha", manifest("alpha", "1.0.0"));
  // The resource folder exists but ships no plugin, so whatever the first listing shows came
  // through the move.
  fs::create_directories(home / "res" / "resources");
  const auto env = test_support::probe_env(home, {{"QUORREL_RESOURCE_DIR", (home / "res").string()},
                                                  {"QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex()},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"}});
  // The inner braces make an object and json::array wraps it, so a single step is still a list of
  // one.
  const json steps = json::array({{{"invoke", "list_installed_plugins"}}});
  const std::string moved_line = "[app_lib::core::plugins][INFO] [plugins] moved the plugin store from " +
                                 old_store.string() + " to " + store.string() + "\n";

  // Both runs use the same home, so the second one starts from the store that the first left
  // behind.
  const auto first = test_support::run_probe(home, steps, env, {.name = "first"});
  ASSERT_EQ(first.process.exit_code, 0) << first.diagnostics();
  ASSERT_EQ(first.answers.size(), 1u) << first.diagnostics();
  EXPECT_EQ(first.answers.at(0).body, json::array({manifest("alpha", "1.0.0")}));
  EXPECT_TRUE(fs::exists(store / "alpha" / "plugin.json"));
  EXPECT_TRUE(fs::exists(store / "alpha" / "plugin.sig.json"));
  EXPECT_FALSE(fs::exists(old_store));
  EXPECT_NE(first.process.out.find(moved_line), std::string::npos) << first.process.out;

  // Another copy at the old place (an older version run meanwhile) stays there.
  signer.write_plugin(old_store / "beta", manifest("beta", "1.0.0"));
  const auto second = test_support::run_probe(home, steps, env, {.name = "second"});
  ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
  ASSERT_EQ(second.answers.size(), 1u) << second.diagnostics();
  // Beta is signed with the accepted key, so it is missing here because of where it lies and not
  // for want of a signature.
  EXPECT_EQ(second.answers.at(0).body, json::array({manifest("alpha", "1.0.0")}));
  EXPECT_TRUE(fs::exists(old_store / "beta" / "plugin.json"));
  EXPECT_FALSE(fs::exists(store / "beta"));
  EXPECT_EQ(second.process.out.find("moved the plugin store"), std::string::npos);
  EXPECT_NE(second.process.out.find("[app_lib::core::plugins][WARN] [plugins] a plugin store is already at " +
                                    store.string() + "; the one at " + old_store.string() + " is left in place\n"),
            std::string::npos)
      << second.process.out;
}

}  // namespace
