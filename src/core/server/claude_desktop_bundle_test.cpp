/*
 * Tests the bundle from its parts up to the whole setup, then the relay program on its own. The
 * first tests check the filled manifest, the placeholder walk and the entries of the archive in
 * memory. The setup test uses a temporary data folder and an opener that can be told to fail, and
 * hands the result to the external bundle tool when that is installed. The last test runs the
 * embedded relay under Node and reads a JSON report of its behaviour.
 */
#include "src/core/server/claude_desktop_bundle.h"

#include <zip.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/core/server/connections.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::claude_desktop_bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, so the unpacked relay can be compared with the embedded
  // text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClaudeDesktopBundle, TheManifestCarriesPortTokenAndProductAddressAndNoPlaceholder) {
  auto text = manifest_text(1337, "T", "https://example.test");
  ASSERT_TRUE(text);
  // The search is for the common prefix of the placeholders, so one left anywhere in the manifest
  // fails the test, including one added to the template later.
  EXPECT_EQ(text->find("__QUORREL"), std::string::npos) << *text;
  const json m = json::parse(*text);
  EXPECT_EQ(m["server"]["mcp_config"]["env"]["QUORREL_MCP_URL"], "http://127.0.0.1:1337/mcp");
  EXPECT_EQ(m["server"]["mcp_config"]["env"]["QUORREL_MCP_TOKEN"], "T");
  EXPECT_EQ(m["server"]["mcp_config"]["args"], json::array({"${__dirname}/server/index.js"}));
  EXPECT_EQ(m["author"]["url"], "https://example.test");
  EXPECT_EQ(m["support"], "https://example.test");
  EXPECT_EQ(m["manifest_version"], "0.4");
  // Parsing and dumping again must give the same text, which pins both the member order and the
  // indentation.
  EXPECT_EQ(*text, m.dump(2)) << "members sorted, two-space indentation";
}

TEST(ClaudeDesktopBundle, PlaceholderReplacement) {
  // Holds one value for each outcome: names that need "~1" and "~0" unescaped, a string that is
  // not the placeholder, and a number.
  const json original = json::parse(R"({"a": {"b/c": ["x", "P"], "d~e": "P", "f": "filled", "g": 1}})");
  struct Case {
    const char* pointer;
    bool ok;
  };
  // The refused pointers cover a different string, a missing leading slash, index 2 in an array of
  // two, an index that is not a number, a value that is not a string, and an absent member.
  const Case cases[] = {
      {"/a/b~1c/1", true},  {"/a/d~0e", true},    {"/a/f", false}, {"a/d~0e", false},
      {"/a/b~1c/2", false}, {"/a/b~1c/x", false}, {"/a/g", false}, {"/a/missing", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one replacement cannot affect the next case.
    json m = original;
    EXPECT_EQ(replace_manifest_placeholder(m, c.pointer, c.ok ? "P" : "P", "R"), c.ok) << c.pointer;
    if (!c.ok) {
      EXPECT_EQ(m, original) << c.pointer << ": unchanged";
    }
    if (c.ok) {
      EXPECT_EQ(m[json::json_pointer(c.pointer)], "R") << c.pointer;
    }
  }
}

TEST(ClaudeDesktopBundle, TheArchiveHoldsThreeEntriesInOrderWithTheirCompression) {
  auto bytes = bundle_bytes(*manifest_text(1, "T", "https://p"), relay_source(), icon_png());
  ASSERT_TRUE(bytes);
  zip_error_t error;
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  // The exact count comes first, so the loop below can index the three entries and an extra one
  // would be noticed.
  ASSERT_EQ(zip_get_num_entries(archive, 0), 3);
  const std::pair<const char*, zip_uint16_t> want[] = {
      {"manifest.json", ZIP_CM_DEFLATE}, {"server/index.js", ZIP_CM_DEFLATE}, {"icon.png", ZIP_CM_STORE}};
  for (zip_uint64_t i = 0; i < 3; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &st), 0);
    EXPECT_STREQ(st.name, want[i].first);
    EXPECT_EQ(st.comp_method, want[i].second) << st.name;
  }
  zip_close(archive);

  const auto icon = icon_png();
  // A PNG starts with an 8-byte signature and the 25-byte IHDR chunk, 33 bytes in all, so the
  // fixed offsets read below are in range.
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(std::string(icon.begin() + 1, icon.begin() + 4), "PNG");
  // PNG stores its integers with the high byte first. The width is at offset 16, after the
  // signature, the chunk length and the chunk type, and the height follows at 20.
  auto be32 = [&](std::size_t at) {
    return (icon[at] << 24) | (icon[at + 1] << 16) | (icon[at + 2] << 8) | icon[at + 3];
  };
  EXPECT_EQ(be32(16), 256);
  EXPECT_EQ(be32(20), 256);
  EXPECT_EQ(icon[24], 8) << "8 bits per channel";
  EXPECT_EQ(icon[25], 6) << "RGBA";
}

TEST(ClaudeDesktopBundle, SetupWritesAPrivateBundleOpensItAndMarksTheApp) {
  test_support::TempDir dir;
  connections::ConnectionRegistry registry(dir / "connections.json", {});
  const commands::SetupContext ctx{.data_folder = dir.path(), .token = "T", .port = 1337};
  std::vector<fs::path> opened;
  // The opener reads this flag by reference, so the same lambda fails on the first setup and
  // succeeds on the later ones.
  bool open_works = false;
  auto open = [&](const fs::path& p) {
    opened.push_back(p);
    return open_works;
  };

  auto refused = setup(ctx, registry, open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "extension_open_failed");
  const fs::path bundle = dir / "claude-desktop" / "quorrel.mcpb";
  EXPECT_TRUE(fs::exists(bundle)) << "a bundle that could not be opened stays";
  // A failed opening must not leave the app marked as configured.
  EXPECT_TRUE(registry.snapshot().empty());

  open_works = true;
  ASSERT_TRUE(setup(ctx, registry, open));
  const auto size = fs::file_size(bundle);
  ASSERT_TRUE(setup(ctx, registry, open));
  EXPECT_EQ(fs::file_size(bundle), size) << "replaced, not appended";
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all, fs::perms(0600));
  // The opener ran once for each setup, the failed one included, and always got the same path.
  EXPECT_EQ(opened, (std::vector<fs::path>{bundle, bundle, bundle}));
  // Setting up twice leaves one registry entry, not two.
  ASSERT_EQ(registry.snapshot().size(), 1u);
  EXPECT_EQ(registry.snapshot()[0].app, "claudeDesktop");

  // The real bundle tool unpacks and validates it.
  const fs::path mcpb = fs::path(QUORREL_MCPB_PEER_DIR) / "node_modules/.bin/mcpb";
  // The checks above have already run by now; without the tool only the unpacking and validating
  // are skipped.
  if (!fs::exists(mcpb)) GTEST_SKIP() << "the bundle tool is not installed (scripts/bootstrap)";
  auto unpacked = test_support::run_process({mcpb.string(), "unpack", bundle.string(), (dir / "out").string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
  EXPECT_EQ(read(dir / "out" / "server" / "index.js"), relay_source());
  auto validated = test_support::run_process({mcpb.string(), "validate", (dir / "out" / "manifest.json").string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
}

TEST(ClaudeDesktopRelay, LinesRepliesAndFailures) {
  test_support::TempDir dir;
  // The relay is written out as a plain file because Node runs it from disk. The cases program
  // gets its path and prints one JSON object with a member for each scenario.
  std::ofstream(dir / "index.js", std::ios::binary) << relay_source();
  auto ran = test_support::run_process({"/usr/bin/env", "node", QUORREL_RELAY_CASES_PATH, (dir / "index.js").string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const json cases = json::parse(ran.out);

  // A notification reaches Quorrel but writes nothing, even with a 200 body;
  // blank and broken lines are skipped.
  EXPECT_EQ(cases["notification"]["out"], "");
  EXPECT_EQ(cases["notification"]["requests"], 1);
  EXPECT_EQ(cases["notification"]["code"], 0);

  // An event stream: the two JSON data frames, each one line; the comment and
  // the broken frame are dropped.
  EXPECT_EQ(cases["sse"]["out"],
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[]}}\n");
  // The headers of the relay's request: the token as a bearer credential, both reply formats
  // accepted, and the called method and tool name repeated outside the body.
  const json& headers = cases["sse"]["headers"];
  EXPECT_EQ(headers["authorization"], "Bearer T");
  EXPECT_EQ(headers["accept"], "application/json, text/event-stream");
  EXPECT_EQ(headers["mcp-method"], "tools/call");
  EXPECT_EQ(headers["mcp-name"], "quorrel");
  EXPECT_EQ(headers["mcp-protocol-version"], "2025-06-18");

  // The second value is sent as it is, while the first and third arrive in the base64 wrapper.
  EXPECT_EQ(cases["names"]["sent"], json::parse(R"([[1, "=?base64?V8O8cmZlbA==?="], [2, "file:///a"],
                                                     [3, "=?base64?PT9iYXNlNjQ/eA==?="]])"));

  // An empty body and a body that is not JSON both have to produce a message with the HTTP status,
  // so the client is told what went wrong instead of waiting.
  EXPECT_EQ(
      cases["bodies"]["out"].get<std::string>().find("Quorrel returned an empty body (HTTP 200)") != std::string::npos,
      true);
  EXPECT_NE(cases["bodies"]["out"].get<std::string>().find("Quorrel returned a non-JSON body (HTTP 500)"),
            std::string::npos);

  // Standard input closed while a request was pending: its reply still comes.
  EXPECT_EQ(cases["closed"]["out"], "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"late\"}\n");
  EXPECT_EQ(cases["closed"]["code"], 0);

  // When the server cannot be reached, the relay answers by itself with a JSON-RPC internal error.
  // It must carry the id of the request, here 4, or the client could not match the two.
  const json unreachable = json::parse(cases["unreachable"]["out"].get<std::string>());
  EXPECT_EQ(unreachable["id"], 4);
  EXPECT_EQ(unreachable["error"]["code"], -32603);
  EXPECT_TRUE(unreachable["error"]["message"].get<std::string>().starts_with("Quorrel is unreachable: "));

  // Without its address or token the relay exits with code 1 and names the missing variable on
  // standard error, since standard output carries only protocol messages.
  EXPECT_EQ(cases["no_url"]["code"], 1);
  EXPECT_EQ(cases["no_url"]["err"], "[quorrel] QUORREL_MCP_URL is not set\n");
  EXPECT_EQ(cases["no_token"]["code"], 1);
  EXPECT_EQ(cases["no_token"]["err"], "[quorrel] QUORREL_MCP_TOKEN is not set\n");
}

}  // namespace
}  // namespace app_lib::core::server::claude_desktop_bundle
