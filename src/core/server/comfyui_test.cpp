/*
 * Tests the folder search, the check of a chosen folder, the installation and the packaged Python
 * client. The C++ tests build small folder trees in temporary directories, call the public
 * functions and then look at both the result and the disk. The client test unpacks the embedded
 * files, runs a Python script on them and compares the JSON it prints with a table of expected
 * answers and request headers.
 */
#include "src/core/server/comfyui.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::comfyui {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders, so a test can name a deep path directly. An existing file is
// overwritten.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty one, so comparisons should expect
// some text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the smallest tree the search accepts. It leaves out custom_nodes, so a test that finds
// that folder afterwards also shows that the search created it.
void comfy_root(const fs::path& root) { write(root / "main.py", "# ComfyUI\n"); }

// Each case starts in a fresh temporary directory, so no settings file or created folder carries
// over to the next one.
TEST(ComfyUiLocate, TheSourcesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& support)> arrange;
    std::string want;  // relative to the temp folder; "" for NotFound
  };
  const Case cases[] = {
      {"installations.json names a folder holding ComfyUI",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "x" / "ComfyUI");
         // The path goes into the JSON text unescaped, which works as long as the temporary path
         // contains no quote or backslash.
         write(s / "Comfy Desktop" / "installations.json", R"([{"installPath": ")" + (h / "x").string() + R"("}])");
       },
       "home/x/ComfyUI/custom_nodes"},
      {"the nested ComfyUI folder wins over a root",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "x");
         comfy_root(h / "x" / "ComfyUI");
         write(s / "ComfyUI" / "installations.json", R"([{"installPath": ")" + (h / "x").string() + R"("}])");
       },
       "home/x/ComfyUI/custom_nodes"},
      {"one element without installPath empties the list",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "x");
         // The first element alone would lead to home/x, a valid root; the empty second object
         // must discard it too.
         write(s / "ComfyUI" / "installations.json", R"([{"installPath": ")" + (h / "x").string() + R"("}, {}])");
       },
       ""},
      {"settings.json installDir: sorted sub-folders",
       [](const fs::path& h, const fs::path& s) {
         // "b" is created before "a", so a result taken in creation order would differ from the
         // sorted one.
         comfy_root(h / "dir" / "b");
         comfy_root(h / "dir" / "a");
         write(s / "ComfyUI" / "settings.json", R"({"installDir": ")" + (h / "dir").string() + R"("})");
       },
       "home/dir/a/custom_nodes"},
      {"installations.json before settings.json",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "dir" / "b");
         comfy_root(h / "dir" / "a");
         write(s / "ComfyUI" / "settings.json", R"({"installDir": ")" + (h / "dir").string() + R"("})");
         // settings.json alone would give dir/a, as the case above shows. Getting dir/b proves
         // that installations.json is tried first.
         write(s / "ComfyUI" / "installations.json", R"([{"installPath": ")" + (h / "dir" / "b").string() + R"("}])");
       },
       "home/dir/b/custom_nodes"},
      {"config.json basePath with custom_nodes and no main.py",
       [](const fs::path& h, const fs::path& s) {
         // There is no main.py here on purpose: for a base path an existing custom_nodes is
         // enough.
         fs::create_directories(h / "base" / "custom_nodes");
         write(s / "ComfyUI" / "config.json", R"({"basePath": ")" + (h / "base").string() + R"("})");
       },
       "home/base/custom_nodes"},
      {"YAML base_path",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "yb");
         write(s / "ComfyUI" / "extra_models_config.yaml", "comfyui:\n  base_path: " + (h / "yb").string() + "\n");
       },
       "home/yb/custom_nodes"},
      {"a second YAML document counts as none",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "yb");
         write(s / "ComfyUI" / "extra_models_config.yaml",
               "comfyui:\n  base_path: " + (h / "yb").string() + "\n---\nother: 1\n");
       },
       ""},
      {"Comfy Desktop is tried wholly before ComfyUI",
       [](const fs::path& h, const fs::path& s) {
         comfy_root(h / "first");
         comfy_root(h / "second");
         write(s / "ComfyUI" / "installations.json", R"([{"installPath": ")" + (h / "second").string() + R"("}])");
         // The first settings folder offers only config.json, a late source, while the second
         // offers installations.json, the earliest one. The folder order must still outweigh the
         // source order.
         write(s / "Comfy Desktop" / "config.json", R"({"basePath": ")" + (h / "first").string() + R"("})");
       },
       "home/first/custom_nodes"},
      {"home fallbacks in order",
       [](const fs::path& h, const fs::path&) {
         // Both fallbacks are valid roots, so the case shows that Downloads comes before the plain
         // home folder.
         comfy_root(h / "ComfyUI");
         comfy_root(h / "Downloads" / "ComfyUI_windows_portable" / "ComfyUI");
       },
       "home/Downloads/ComfyUI_windows_portable/ComfyUI/custom_nodes"},
      {"nothing anywhere", [](const fs::path&, const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path home = dir / "home", support = dir / "support";
    fs::create_directories(home);
    c.arrange(home, support);
    auto found = locate_custom_nodes({.home = home, .app_support = support});
    // An empty want means NotFound. The folder check then makes sure that a failed search did not
    // create custom_nodes in the last fallback.
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.name << ": " << found->string();
      EXPECT_EQ(code_of(found.error()), "comfyui_not_found") << c.name;
      EXPECT_FALSE(fs::exists(home / "ComfyUI" / "custom_nodes")) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(*found, dir / c.want) << c.name;
      // Most cases arrange only main.py, so this also checks that the folder was really created.
      EXPECT_TRUE(fs::is_directory(*found)) << c.name;
    }
  }
}

// Accepts a root and its custom_nodes folder, both leading to the same path. Refused are a root
// without custom_nodes, a custom_nodes folder without main.py beside it, and a path that does not
// exist.
TEST(ComfyUiLocate, TheChosenFolderCheck) {
  test_support::TempDir dir;
  comfy_root(dir / "with");
  fs::create_directories(dir / "with" / "custom_nodes");
  comfy_root(dir / "without");
  fs::create_directories(dir / "orphan" / "custom_nodes");
  EXPECT_EQ(check_chosen_folder((dir / "with").string()).value(), dir / "with" / "custom_nodes");
  EXPECT_EQ(check_chosen_folder((dir / "with" / "custom_nodes").string()).value(), dir / "with" / "custom_nodes");
  for (const fs::path& bad : {dir / "without", dir / "orphan" / "custom_nodes", dir / "nowhere"}) {
    auto r = check_chosen_folder(bad.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(code_of(r.error()), "comfyui_invalid_folder");
  }
  EXPECT_FALSE(fs::exists(dir / "without" / "custom_nodes")) << "a chosen folder is never created";
}

// Installs twice with different ports and tokens, so the later checks can tell a replaced package
// from one that was left in place.
TEST(ComfyUiInstall, InstallsReplacesAndCleansLeftovers) {
  test_support::TempDir dir;
  const fs::path nodes = dir / "custom_nodes";
  fs::create_directories(nodes / "ComfyUI-Quorrel.tmp-1");  // another run's staging folder
  // It has the backup prefix but is a plain file, so the cleaning must pass over it.
  write(nodes / "ComfyUI-Quorrel.old-2", "a plain file is not ours to remove");

  auto first = install_package(nodes, 1, "OLD");
  ASSERT_TRUE(first) << first.error().message();
  auto second = install_package(nodes, 1337, "T");
  ASSERT_TRUE(second) << second.error().message();
  // Compared in canonical form because the temporary directory may itself lie behind a symbolic
  // link, as on macOS.
  EXPECT_EQ(*second, fs::canonical(nodes / "ComfyUI-Quorrel"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(nodes)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list shows three things at once: the old staging folder is gone, the plain file
  // remains, and the two installs left no staging or backup folder behind.
  EXPECT_EQ(names, (std::vector<std::string>{"ComfyUI-Quorrel", "ComfyUI-Quorrel.old-2"}));

  for (const auto& file : package_files()) {
    EXPECT_FALSE(file.bytes.empty()) << file.path;
    EXPECT_EQ(read(*second / file.path), file.bytes) << file.path;
  }
  // Port 1337 and token "T" belong to the second call, so this text also proves that nothing of
  // the first connection file survived.
  EXPECT_EQ(
      read(*second / "connection.json"),
      "{\n  \"headers\": {\n    \"Authorization\": \"Bearer T\"\n  },\n  \"url\": \"http://127.0.0.1:1337/mcp\"\n}");
  // The mask keeps only the owner, group and other bits, so special mode bits do not affect the
  // comparison.
  EXPECT_EQ(fs::status(*second / "connection.json").permissions() & fs::perms::all, fs::perms(0600));
}

// A plain file where the package folder should go makes the installation fail, and the file must
// keep its content.
TEST(ComfyUiInstall, AFileInThePackagesPlaceStaysAndFails) {
  test_support::TempDir dir;
  const fs::path nodes = dir / "custom_nodes";
  write(nodes / "ComfyUI-Quorrel", "mine");
  auto r = install_package(nodes, 1, "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(read(nodes / "ComfyUI-Quorrel"), "mine");
  // One entry means that only the user's file is left, with no staging or backup folder next to
  // it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(nodes)) ++entries;
  EXPECT_EQ(entries, 1u) << "the staging folder is removed";
}

// Only the packaged files are unpacked, without a connection.json. The script receives their
// folder as its argument and reports through standard output.
TEST(ComfyUiClient, TheNodesClientAgainstAStandInEndpoint) {
  test_support::TempDir dir;
  for (const auto& file : package_files()) write(dir / "pkg" / file.path, file.bytes);
  auto ran =
      test_support::run_process({"/usr/bin/env", "python3", QUORREL_COMFY_CLIENT_CASES_PATH, (dir / "pkg").string()});
  // An assertion that stops the test, because the output of a failed script could not be parsed
  // below; its error output is shown instead.
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const auto out = nlohmann::json::parse(ran.out);
  // name selects the case in the script's output, key says whether an answer or an error is
  // expected, and want is its exact text.
  struct Case {
    const char* name;
    const char* key;  // "answer" or "error"
    const char* want;
  };
  const Case cases[] = {
      {"ok", "answer", "Done."},  // after keep-alives, progress and another id's frame
      {"ok again", "answer", "Done."},
      {"error", "error", "Blender is busy"},
      {"no answer", "error", "Quorrel returned an invalid response."},
      {"no session", "error", "Quorrel did not start an MCP session."},
      {"denied", "error", "Quorrel is not allowing connections. Open Quorrel, Settings, MCP."},
      {"broken", "error", "Quorrel request failed with HTTP 502."},
      // Chunked, every few bytes a chunk: the events across chunk ends; the connection stays open after the last.
      {"chunked", "answer", "Done in chunks."},
      {"chunked without an answer", "error", "Quorrel returned an invalid response."},
      {"chunk size not hexadecimal", "error", "Quorrel returned an invalid response."},
      {"closed", "error", "Quorrel is not open on this computer."},
  };
  for (const auto& c : cases) EXPECT_EQ(out[c.name][c.key], c.want) << c.name << ": " << out[c.name];
  EXPECT_EQ(out["version"], "0.1.0");

  // Counts the initialize requests in mode "ok" only, so those of the other modes do not disturb
  // the expected total of one.
  int initializes = 0;
  for (const auto& r : out["requests"]) {
    EXPECT_TRUE(r["origin"].is_null()) << r;
    EXPECT_EQ(r["authorization"], "Bearer T") << r;
    EXPECT_EQ(r["extra"], "1") << r;
    const bool call = r["method"] == "tools/call";
    EXPECT_EQ(r["accept"], call ? "text/event-stream, application/json" : "application/json") << r;
    // Compares two booleans: the session must be null for initialize and present for every other
    // method. A missing session later on fails just like an early one.
    EXPECT_EQ(r["session"].is_null(), r["method"] == "initialize") << r;
    if (r["mode"] == "ok" && r["method"] == "initialize") ++initializes;
  }
  EXPECT_EQ(initializes, 1) << "one session per URL";
  EXPECT_EQ(out["requests"][0]["id"], 1);
}

}  // namespace
}  // namespace app_lib::core::server::comfyui
