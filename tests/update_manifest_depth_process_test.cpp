// The update check of the running application reads a release host's
// manifest nested up to 512 levels; past them the check fails with the
// reader's text, and the next check, against a plain manifest, still answers.
// The same holds for a manifest of more values or bytes than one needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/facts.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/update_archive.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(UpdateManifestDepthProcess, AManifestNestedPastTheBoundFailsTheCheckAndTheNextCheckAnswers) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home, keys;
  fs::create_directories(home / "tmp");
  // The keys lie in a temporary folder apart from `home`, which is the one the program under test
  // is given.
  fakes::MinisignSigner signer(keys.path());
  fakes::FakeReleaseStorage storage;
  // The slot is named after the system and architecture the test runs on, so the manifest has an
  // entry for this machine. Its signature is filler text: the steps below ask for update checks
  // and invoke no install.
  const std::string slot_key = fmt::format("{}-{}", platform::facts::os_name(), platform::facts::arch_name());
  const json slot = {{"version", "999.0.0"}, {"url", storage.archive_url()}, {"signature", "unused"}};
  const std::string platforms = json{{slot_key, slot}}.dump();
  // `depth` levels in all: the manifest's object around a member "pad".
  auto manifest = [&](std::size_t depth) {
    // The object is level one, so `depth` levels take depth - 1 brackets: 512 gives 511 of them.
    // `depth` must be at least 1, or the subtraction wraps around. Below 3 the slot, an object in
    // "platforms" in the top object, is the deepest part instead of "pad". The text is put
    // together by hand because dump() of a json value recurses once for each level, which half a
    // million levels would not survive.
    return R"({"version":"999.0.0","platforms":)" + platforms + R"(,"pad":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // 512 and 513 stand on the two sides of the bound, and the larger ones are deep enough to
  // exhaust the stack of a reader that recurses without one. 500'000 levels make 999,998 bytes of
  // brackets, which with the rest of the manifest stays under the limit of 1,048,576 bytes that
  // the next test checks, so the depth is what fails.
  const std::size_t kDepths[] = {10, 512, 513, 20'000, 500'000};
  json steps = json::array();
  for (std::size_t depth : kDepths) {
    // Manifests are queued in the order the steps ask for them, a deep one and then a plain one.
    // Queue and steps must stay in pairs, or the answers below are matched with the wrong depth.
    storage.queue_manifest({200, manifest(depth)});
    storage.queue_manifest({200, manifest(2)});
    for (int i = 0; i < 2; ++i) {
      // 0.0.1 is below the manifest's 999.0.0, so a manifest that was read has an update to offer.
      steps.push_back(
          {{"invoke", "check_for_app_updates"}, {"args", {{"nonceSeed", "seed"}, {"currentVersion", "0.0.1"}}}});
    }
  }
  // The home, data, config, cache and temporary folders lie under `home`, so the program works on
  // none of the user's own files, and the release storage URL leads the check to the fake.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "UpdateManifestDepthTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()},
                                                  {"QUORREL_RELEASE_STORAGE_URL", storage.base_url()},
                                                  {"QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"},
                                                  {"QUORREL_UPDATER_PUBKEY", signer.pubkey()}};
  const fs::path script = home / "script.json";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before the program starts.
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  // One process runs all ten steps. That gives the plain checks their meaning: they are answered
  // by the same process that has just met the deep manifest.
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  // A crash on a deep manifest shows here, before an answer is looked at.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Keyed by the step's number, counted from 0: the depth at index i has its answers at 2 * i and
  // 2 * i + 1, so 513, at index 2, has 4 and 5.
  std::map<int, json> answers;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
  }
  for (std::size_t i = 0; i < std::size(kDepths); ++i) {
    // Both references stay good although the second lookup may insert, since a std::map does not
    // move its elements.
    const json& deep = answers[static_cast<int>(2 * i)];
    const json& next = answers[static_cast<int>(2 * i + 1)];
    if (kDepths[i] <= 512) {
      EXPECT_EQ(deep["ok"], true) << kDepths[i] << " " << deep.dump().substr(0, 300);
      EXPECT_EQ(deep["body"]["version"], "999.0.0") << kDepths[i];
    } else {
      EXPECT_EQ(deep["ok"], false) << kDepths[i] << " " << deep.dump().substr(0, 300);
      // The text is searched for in the whole answer, so the test does not depend on which member
      // carries it.
      EXPECT_NE(deep.dump().find("nesting deeper than 512 levels"), std::string::npos)
          << kDepths[i] << " " << deep.dump().substr(0, 300);
    }
    EXPECT_EQ(next["ok"], true) << "after " << kDepths[i] << " " << next.dump().substr(0, 300);
    EXPECT_EQ(next["body"]["version"], "999.0.0") << "after " << kDepths[i];
  }
}

// Here "pad" stays flat, and the number of values or the size grows instead of the depth.
TEST(UpdateManifestDepthProcess, AManifestOfTooManyValuesOrBytesFailsTheCheckAndTheNextCheckAnswers) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home, keys;
  fs::create_directories(home / "tmp");
  fakes::MinisignSigner signer(keys.path());
  fakes::FakeReleaseStorage storage;
  const std::string slot_key = fmt::format("{}-{}", platform::facts::os_name(), platform::facts::arch_name());
  const json slot = {{"version", "999.0.0"}, {"url", storage.archive_url()}, {"signature", "unused"}};
  // The manifest around a member "pad" of `zeros` zeros, or of a string of `bytes` bytes.
  auto manifest = [&](std::size_t zeros, std::size_t bytes) {
    // Three zeros give [0,0,0] and none gives []. A `bytes` above 0 replaces the array with a
    // string, so a case sets one of the two.
    std::string pad = "[";
    for (std::size_t i = 0; i < zeros; ++i) pad += i == 0 ? "0" : ",0";
    pad += "]";
    if (bytes > 0) pad = json(std::string(bytes, 'n')).dump();
    return R"({"version":"999.0.0","platforms":)" + json{{slot_key, slot}}.dump() + R"(,"pad":)" + pad + "}";
  };
  // The top object, "version", "platforms" with its slot object and three
  // members, and the array "pad": eight values besides the zeros.
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
  };
  // 9,992 zeros and the eight other values make 10,000, the last count that is read; 9,993 make
  // 10,001. Either body is some 20,000 bytes, far from the byte limit. The string of 1,000,000
  // bytes leaves 48,576 for the rest of the manifest, while the one of 1,048,576 fills the limit
  // alone and its quotes already go past it.
  const Case cases[] = {
      {"values_at_the_bound", manifest(10'000 - 8, 0), ""},
      {"values_one_past", manifest(10'000 - 7, 0), "Failed to parse update response: more than 10000 values"},
      {"a_long_string_near_the_byte_limit", manifest(0, 1000 * 1000), ""},
      {"bytes_past_the_limit", manifest(0, 1024 * 1024),
       "Failed to parse update response: response body above 1048576 bytes"},
  };
  json steps = json::array();
  for (const Case& c : cases) {
    storage.queue_manifest({200, c.body});
    // A small manifest follows each case, so the second check of a pair shows that the failure
    // before it left nothing behind.
    storage.queue_manifest({200, manifest(1, 0)});
    for (int i = 0; i < 2; ++i) {
      steps.push_back(
          {{"invoke", "check_for_app_updates"}, {"args", {{"nonceSeed", "seed"}, {"currentVersion", "0.0.1"}}}});
    }
  }
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "UpdateManifestBoundsTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()},
                                                  {"QUORREL_RELEASE_STORAGE_URL", storage.base_url()},
                                                  {"QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"},
                                                  {"QUORREL_UPDATER_PUBKEY", signer.pubkey()}};
  const fs::path script = home / "script.json";
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<int, json> answers;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& first = answers[static_cast<int>(2 * i)];
    const json& next = answers[static_cast<int>(2 * i + 1)];
    // An empty `error` marks a body within the bounds, which must give the version; otherwise the
    // answer must hold that text.
    if (cases[i].error.empty()) {
      EXPECT_EQ(first["ok"], true) << first.dump().substr(0, 300);
      EXPECT_EQ(first["body"]["version"], "999.0.0");
    } else {
      EXPECT_EQ(first["ok"], false) << first.dump().substr(0, 300);
      EXPECT_NE(first.dump().find(cases[i].error), std::string::npos) << first.dump().substr(0, 300);
    }
    EXPECT_EQ(next["ok"], true) << next.dump().substr(0, 300);
    EXPECT_EQ(next["body"]["version"], "999.0.0");
  }
}

}  // namespace
