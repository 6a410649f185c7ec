// The shipped web extensions in the whole application, run as a process: a
// fresh start installs the build's coding-agent archive and a second shipped
// package, publishes them agent first, and the page reads them through the
// dispatcher; one changed byte in the agent's folder keeps it out of the
// answer (reported once) until a manual reinstall repairs it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/probe_lines.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tgz_builder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the whole application in a temporary home with a JSON script of steps and checks what it
// printed. Answers and file contents come back keyed by the index of their step, so inserting a
// step shifts the numbers used in the checks. file_digest hashes the shipped archives on the
// test's side, which gives the stored fingerprints something independent to match. The script asks
// for an exit at its end, and the output is parsed only after the process is gone.
std::string file_digest(const fs::path& p) {
  const std::string bytes = test_support::file_text(p);
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character and not by the needle's length, so overlapping matches count too:
  // "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// args is spelled as json::object() because an empty pair of braces would become null.
json extension_invocation(std::string name) { return {{"invoke", std::move(name)}, {"args", json::object()}}; }

TEST(WebExtensionsProcess, AFreshStartPublishesTheAgentFirstAndAChangedByteWithholdsIt) {
  // Declared first and so released last: the hold lasts until the end of the test.
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  test_support::TempDir resources;
  const fs::path pre = resources / "resources" / "pre-install";
  fs::create_directories(pre);
  fs::copy_file(QUORREL_RARUR_AGENT_TGZ, pre / "quorrel-rarur-agent-0.0.1.tgz");
  // A second package built in memory. It has no description and names no entry file, so the
  // registry check below also covers an empty description and a URL ending in index.js.
  std::ofstream(pre / "notes.tgz", std::ios::binary)
      << test_support::TgzBuilder()
             .file("package/package.json", R"({"name":"notes","version":"2.0.0","productName":"Notes"})")
             .file("package/index.js", "notes\n")
             .bytes();
  // Home and XDG folders lie in the temporary folder, so the start finds nothing installed and
  // leaves the user's own data alone. The API address points at the loopback interface.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"APP_NAME", "WebExtensionsTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", resources.path().string()}};
  // The order carries the test: the first answer and the files are taken while both packages are
  // intact, step 4 damages the agent, steps 5 and 6 ask twice to show that the report is not
  // repeated, and step 7 repairs what step 8 reads.
  const json steps = {
      extension_invocation("get_active_extensions"),                                        // 0
      {{"file", "extensions/extensions.json"}, {"quoted", true}},                           // 1
      {{"file", "extensions/@quorrel/rarur-agent/.tgz_fingerprint"}},                       // 2
      {{"file", "extensions/notes/.tgz_fingerprint"}},                                      // 3
      {{"write", "extensions/@quorrel/rarur-agent/dist/index.js"}, {"text", "changed\n"}},  // 4
      extension_invocation("get_active_extensions"),                                        // 5
      extension_invocation("get_active_extensions"),                                        // 6
      extension_invocation("install_extensions"),                                           // 7
      extension_invocation("get_active_extensions"),                                        // 8
  };
  const fs::path script = home / "script.json";
  // nlohmann turns a list of pairs that start with strings into an object, so this writes
  // {"exit":true,"steps":[...]}.
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 90s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<int, json> answers;
  std::map<int, std::string> files;
  // Other kinds of lines are ignored. The index n is the step's place in the script.
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "file") files[n] = rest;
  }

  // The registry as written, agent first, and the page's view of it.
  const std::string registry_text = json::parse(files[1]).get<std::string>();
  const json registry = json::parse(registry_text);
  // Pins the layout as well as the content: two-space indent, keys in sorted order and no newline
  // at the end.
  EXPECT_EQ(registry_text, registry.dump(2));
  ASSERT_EQ(registry.size(), 2u) << files[1];
  const std::string agent = registry[0]["origin"];
  // The data folder's full path is not assumed. Only its ending is checked, and the other expected
  // paths are built from the value found.
  ASSERT_TRUE(agent.ends_with("/extensions/@quorrel/rarur-agent")) << agent;
  const std::string notes = registry[1]["origin"];
  // Cuts the scoped name off the agent's path and appends "notes":
  // /x/extensions/@quorrel/rarur-agent becomes /x/extensions/notes.
  EXPECT_EQ(notes, agent.substr(0, agent.size() - std::string("@quorrel/rarur-agent").size()) + "notes");
  // In the format string {{ and }} stand for single braces, while {0} and {1} take the two
  // origins.
  EXPECT_EQ(registry, json::parse(fmt::format(R"([
    {{"active":true,"description":"The coding-agent panel of the Quorrel web interface","name":"@quorrel/rarur-agent",
     "origin":"{0}","productName":"Rarur Agent","url":"{0}/dist/index.js","version":"0.0.1"}},
    {{"active":true,"description":"","name":"notes","origin":"{1}","productName":"Notes","url":"{1}/index.js",
     "version":"2.0.0"}}])",
                                              agent, notes)));
  // The page gets the same entries in the same order, but without origin.
  json page = registry;
  for (auto& e : page) e.erase("origin");
  EXPECT_EQ(answers[0], json({{"ok", true}, {"body", page}}));
  // The fingerprint is the hash of the archive file, not of the unpacked files, so it can be
  // compared with the copy in the resource folder.
  EXPECT_EQ(files[2], "sha256:" + file_digest(pre / "quorrel-rarur-agent-0.0.1.tgz"));
  EXPECT_EQ(files[3], "sha256:" + file_digest(pre / "notes.tgz"));

  // One changed byte: the agent is left out, checked and reported once.
  json without_agent = json::array({page[1]});
  EXPECT_EQ(answers[5], json({{"ok", true}, {"body", without_agent}}));
  EXPECT_EQ(answers[6], json({{"ok", true}, {"body", without_agent}}));
  // Steps 5 and 6 both leave the agent out, but the message may appear only once in the whole
  // output.
  EXPECT_EQ(count_of(run.out, "Rarur extension URL withheld after pre-return verification"), 1u) << run.out;

  // The manual reinstall repairs it.
  EXPECT_EQ(answers[7], json({{"ok", true}, {"body", nullptr}}));
  // The same answer as at the start, so the reinstall also restores the agent's place ahead of
  // notes.
  EXPECT_EQ(answers[8], json({{"ok", true}, {"body", page}}));
}

TEST(WebExtensionsProcess, WithoutTheShippedArchiveNothingIsPublishedAndAReinstallAnswersWhy) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  // Left empty: there is not even a pre-install folder in it.
  test_support::TempDir resources;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"APP_NAME", "WebExtensionsTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", resources.path().string()}};
  const fs::path script = home / "script.json";
  std::ofstream(script) << json{
      {"steps", {extension_invocation("get_active_extensions"), extension_invocation("install_extensions")}},
      {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 90s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<int, json> answers;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
  }
  // Reading the list without the archive is no error; it succeeds with an empty array. Only the
  // explicit reinstall below fails and gives the reason.
  EXPECT_EQ(answers[0], json({{"ok", true}, {"body", json::array()}}));
  EXPECT_EQ(answers[1], json({{"ok", false},
                              {"body",
                               "Rarur extension withheld: integrity_reason=missing_bundle expected_entries=0 "
                               "observed_entries=0"}}));
  // The start itself reports the same reason, yet the application keeps running: it answered both
  // steps and ended with 0. The text searched for stops before the entry counts.
  EXPECT_NE(run.out.find("Startup withheld Rarur extension: Rarur extension withheld: integrity_reason=missing_bundle"),
            std::string::npos)
      << run.out;
}

}  // namespace
