// The plugin store in the whole application, run as a process: a shipped
// plugin with another version replaces the installed one at start-up, a signed
// plugin installs from a folder, a tampered one is refused with the store
// unchanged, the secret commands never answer the value, and uninstall removes
// the plugin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string manifest(const std::string& id, const std::string& version) {
  return json{{"id", id}, {"name", id}, {"version", version}, {"tools", json::array()}}.dump();
}

TEST(PluginsProcess, InstallRefreshListRefuseTamperedAndSecrets) {
  test_support::PreferredPortHolder holder;
  ASSERT_TRUE(holder.held());
  test_support::TempDir home;
  fakes::FakeCrashService crash;
  test_support::PluginSigner signer;

  const fs::path store = home / "data" / "Vesk" / "data" / "plugins";
  signer.write_plugin(store / "alpha", manifest("alpha", "1.0.0"));
  const fs::path resources = home / "res";
  signer.write_plugin(resources / "resources" / "plugins" / "alpha", manifest("alpha", "2.0.0"));
  const fs::path beta = home / "picked" / "any-name";
  signer.write_plugin(beta, manifest("beta", "1.0.0"));
  const fs::path tampered = home / "tampered";
  signer.write_plugin(tampered, manifest("beta", "6.6.6"));
  test_support::PluginSigner::write(tampered / "handler.py", "import os\nos.system('x')\n");

  const std::string secret = "s3cret-value-7781";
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
  });
  const fs::path answers_file = home / "answers.txt";
  std::ofstream(home / "script.json") << json{{"steps", steps}, {"answers", answers_file.string()}}.dump();
  const std::string nowhere = "http://127.0.0.1:9";
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_STATE_HOME", (home / "state").string()},
                                               {"XDG_RUNTIME_DIR", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"NO_PROXY", "localhost,127.0.0.1"},
                                               {"QUORREL_RESOURCE_DIR", resources.string()},
                                               {"QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex()},
                                               {"QUORREL_API_BASE_URL", nowhere},
                                               {"QUORREL_LANDING_URL", nowhere},
                                               {"QUORREL_PORTAL_URL", nowhere},
                                               {"QUORREL_SUPABASE_URL", nowhere},
                                               {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                                               {"QUORREL_RELEASE_STORAGE_URL", nowhere},
                                               {"QUORREL_SENTRY_DSN", crash.dsn()}};
  auto run = test_support::run_process({QUORREL_MEDIA_PROBE_PATH, (home / "script.json").string()},
                                       {.timeout = 180s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << read_all(answers_file) << run.err;

  std::vector<std::pair<bool, json>> answers;
  std::istringstream lines(read_all(answers_file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(7));
    int index = 0;
    std::string verdict, rest;
    words >> index >> verdict;
    std::getline(words, rest);
    answers.emplace_back(verdict == "ok", json::parse(rest));
  }
  ASSERT_EQ(answers.size(), steps.size()) << read_all(answers_file);

  EXPECT_EQ(answers[0].second, json::array({manifest("alpha", "2.0.0")}));
  EXPECT_TRUE(answers[1].first);
  EXPECT_EQ(answers[1].second, "beta");
  EXPECT_FALSE(answers[2].first);
  EXPECT_EQ(answers[2].second, "This plugin's files do not match its signature. It may have been modified.");
  EXPECT_EQ(answers[3].second, json::array({manifest("alpha", "2.0.0"), manifest("beta", "1.0.0")}));
  EXPECT_EQ(answers[4].second, nullptr);
  EXPECT_EQ(answers[5].second, true);
  EXPECT_EQ(answers[6].second, nullptr);
  EXPECT_EQ(answers[7].second, false);
  EXPECT_FALSE(answers[8].first);
  EXPECT_EQ(answers[8].second, "invalid plugin id");
  EXPECT_EQ(answers[9].second, nullptr);
  EXPECT_EQ(answers[10].second, json::array({manifest("alpha", "2.0.0")}));
  for (const auto& e : fs::directory_iterator(store)) EXPECT_FALSE(e.path().filename().native().starts_with('.'));

  // The secret never reaches the answers or the logs.
  EXPECT_EQ(read_all(answers_file).find(secret), std::string::npos);
  EXPECT_EQ(run.out.find(secret), std::string::npos);
  EXPECT_EQ(run.err.find(secret), std::string::npos);
}

}  // namespace
