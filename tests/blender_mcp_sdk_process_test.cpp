// The user's own agent drives Blender through "/mcp/blender" of the running
// application with the real MCP SDK client: it connects with a minted session
// key, lists the tools and calls the scene information and a viewport
// screenshot (text plus an embedded image) against the fake extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Both paths hang off a folder fixed at build time. The client script is handed to node by the
// probe, while the SDK folder is only looked at to decide whether the test can run at all.
const fs::path kClient = fs::path(QUORREL_MCP_PEERS_DIR) / "blender_tool_client.mjs";
const fs::path kMcpSdk = fs::path(QUORREL_MCP_PEERS_DIR) / "node_modules/@modelcontextprotocol/sdk";

TEST(BlenderMcpSdkProcess, TheSdkClientDrivesBlenderThroughTheMcpEndpoint) {
  if (!fs::exists(kMcpSdk)) GTEST_SKIP() << "the MCP SDK is not installed (scripts/bootstrap installs it)";
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension::Options options;
  options.write_screenshots = true;
  fakes::FakeBlenderExtension ext(options);

  // The key is minted for these two tools, and the same names are looked for later in the list the
  // client prints. An empty object schema is enough, as the test passes no tool arguments of its
  // own.
  json manifest = json::array();
  for (const char* name : {"blender_scene_info", "blender_viewport_screenshot"}) {
    manifest.push_back({{"name", name}, {"description", name}, {"inputSchema", {{"type", "object"}}}});
  }
  // The steps are written before the port and the key exist. Step 0 keeps its answer under the
  // name "key", and step 1 refers to it as "$key" on node's command line, so their order matters.
  const json steps = json::array({
      {{"invoke", "byo_claude_mcp_mint_key"}, {"args", {{"tools", manifest}}}, {"save_as", "key"}},  // 0
      {{"run", {"node", kClient.string(), "$port", "$key"}}},                                        // 1
  });
  const auto probe =
      test_support::run_probe(home, steps,
                              test_support::extension_probe_env(
                                  home, ext.port(), {{"QUORREL_APPLICATIONS_DIR", (home / "Applications").string()}}),
                              {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.bodies();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  // The client's exit status is checked before its output is parsed, so a client that broke off
  // shows up with its whole answer and not as a JSON error.
  ASSERT_EQ(answers[1]["exit"], 0) << answers[1];

  // The client prints one JSON object a line with a "step" and a "value". Should a step occur
  // twice, the later line replaces the earlier one.
  std::map<std::string, json> said;
  std::istringstream out(answers[1]["out"].get<std::string>());
  for (std::string line; std::getline(out, line);) {
    if (line.empty()) continue;
    json j = json::parse(line);
    said[j["step"].get<std::string>()] = j["value"];
  }
  ASSERT_FALSE(said.contains("error")) << said["error"];
  // Looking up a step that was not printed yields a JSON null, for which contains() is false, so a
  // missing "connect" fails here without throwing.
  EXPECT_TRUE(said["connect"].contains("name")) << said["connect"];
  const json tools = said["tools"];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "blender_scene_info"), tools.end()) << tools;
  EXPECT_NE(std::find(tools.begin(), tools.end(), "blender_viewport_screenshot"), tools.end()) << tools;

  const json scene = said["scene_info"];
  // A result without "isError" counts as a success, hence the default of false.
  EXPECT_FALSE(scene.value("isError", false)) << scene;
  ASSERT_FALSE(scene["content"].empty()) << scene;
  EXPECT_EQ(scene["content"][0]["type"], "text");

  const json shot = said["screenshot"];
  EXPECT_FALSE(shot.value("isError", false)) << shot;
  // Text and image may come in either order and among other items, so the loop notes what it meets
  // and the verdict follows after it.
  bool text = false, image = false;
  for (const auto& item : shot["content"]) {
    if (item["type"] == "text") text = true;
    if (item["type"] == "image") {
      image = true;
      EXPECT_FALSE(item["data"].get<std::string>().empty());
      EXPECT_TRUE(item["mimeType"].get<std::string>().starts_with("image/")) << item["mimeType"];
    }
  }
  EXPECT_TRUE(text) << shot;
  EXPECT_TRUE(image) << shot;
  // Ties the picture to Blender: the request must have reached the fake extension, not been
  // answered by the application alone.
  EXPECT_TRUE(ext.wait_for("get_viewport_screenshot", 1, 10s));
}

}  // namespace
