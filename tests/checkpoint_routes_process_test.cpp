// Scene checkpoints in the whole application, run as a process against the
// fake extension's scene model: an agent's edit through `/v1/blender`, then the
// page's snapshot, the agents' snapshot and history routes (with the caller
// gate), and the page's history listing.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The gate admits this Origin without a token. It is the default of `route_request`, so a step
// that should meet the caller check has to replace it or leave it out.
const std::string kRoutesOrigin = "app://localhost";

std::string read_project_file(const fs::path& p) { return test_support::file_text(p); }

// The id is the lower-case hex of the first 16 of the digest's 32 bytes, so 32 characters. The
// path's bytes are hashed as given: another spelling of the same file gives another id, which is
// why the tests hash the very string they hand to the fake as `scene_path`.
std::string routes_project_id(std::string_view path) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(path.data()), path.size());
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A `std::nullopt` origin leaves the key out of the spec altogether. The page's Origin is the
// default, so a request without one has to be asked for.
json route_request(std::string path, json body, std::optional<std::string> origin = kRoutesOrigin,
                   std::string method = "POST") {
  json spec{{"path", std::move(path)}, {"body", std::move(body)}, {"method", std::move(method)}};
  if (origin) spec["origin"] = *origin;
  return {{"http", spec}};
}
// The default is `json::object()` because a default-made `json` is null, not an empty set of
// arguments.
json route_invocation(std::string name, json args = json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}

TEST(CheckpointRoutesProcess, ATurnsEditBecomesACheckpointAndTheRoutesAnswer) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "cube.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 777;
  fakes::FakeBlenderExtension ext(options);
  // Each `execute_code` adds a line break and its code to this text. After steps 0 and 5 the scene
  // reads "BLENDER-v1", "cube.color = 'red'" and "cube.scale = 2" on three lines, which the store
  // check at the end compares.
  ext.set_scene("BLENDER-v1");
  const std::string id = routes_project_id(blend.string());

  // Answers are looked up by a step's place in this array, so a step put in the middle shifts
  // every `body(i)` after it. The order also matters to the program: steps 3 and 4 follow the
  // snapshot of step 1 with no edit between, so they find the same scene, and only the edit of
  // step 5 gives step 6 something to commit.
  const json steps = json::array({
      route_request("/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "cube.color = 'red'"}}}}),  // 0
      route_invocation(
          "checkpoints_snapshot",
          {{"prompt", "Make the Cube RED!!"}, {"turnId", "t1"}, {"executedCode", {"cube.color = 'red'"}}}),  // 1
      {{"events", "checkpoints:updated"}},                                                                   // 2
      route_request("/v1/checkpoints/snapshot", {{"prompt", "again"}}),    // 3: unchanged
      route_request("/v1/checkpoints/snapshot", {{"label", "Red cube"}}),  // 4: deduped
      route_request("/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "cube.scale = 2"}}}}),  // 5
      route_request("/v1/checkpoints/snapshot", {{"label", "Big cube"}, {"turnId", nullptr}}),  // 6: committed
      {{"events", "checkpoints:updated"}},                                                      // 7
      route_request("/v1/checkpoints/history", json::object()),                                 // 8
      route_invocation("checkpoints_history", {{"projectId", id}}),                             // 9
      route_invocation("checkpoints_history"),                                                  // 10
      route_invocation("checkpoints_history", {{"projectId", "../x"}}),                         // 11
      // The gate: no Origin and no token; a foreign Origin; then the other refusals.
      route_request("/v1/checkpoints/snapshot", json::object(), std::nullopt),                            // 12
      route_request("/v1/checkpoints/history", json::object(), std::nullopt),                             // 13
      route_request("/v1/checkpoints/history", json::object(), std::string("http://evil.example")),       // 14
      route_request("/v1/checkpoints/snapshot", json::object(), kRoutesOrigin, "GET"),                    // 15
      route_request("/v1/checkpoints/snapshot", {{"prompt", 5}}),                                         // 16
      route_request("/v1/checkpoints/history", {{"pad", std::string(262144, 'x')}}),                      // 17
      {{"events", "checkpoints:updated"}},                                                                // 18
      {{"invoke", "external_agent_rotate_token"}, {"save_as", "token"}},                                  // 19
      {{"http", {{"path", "/v1/checkpoints/history"}, {"bearer", "$token"}, {"body", json::object()}}}},  // 20
      {{"http", {{"path", "/v1/checkpoints/history"}, {"bearer", "wrong"}, {"body", json::object()}}}},   // 21
      // A preflight without an Origin gets the empty CORS refusal, never the caller check's body.
      route_request("/v1/checkpoints/history", json::object(), std::nullopt, "OPTIONS"),   // 22
      route_request("/v1/checkpoints/restore", json::object(), std::nullopt, "OPTIONS"),   // 23
      route_request("/v1/checkpoints/restore", json::object(), kRoutesOrigin, "OPTIONS"),  // 24
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  // Checked before any lookup, since `at` throws for a step that has no answer and would end the
  // test without the diagnostics.
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  // For an `http` step this is the response, with its own `status` and `body`, hence
  // `body(3)["body"]`. For an `invoke` step it is the command's result itself, or the error text
  // when `ok` is false, and for an `events` step the list of payloads.
  const auto body = [&](int i) { return answers.at(i)["body"]; };

  // The page's snapshot commits the edited scene with the turn's code.
  EXPECT_EQ(body(0)["status"], 200) << body(0);
  // A failed command's body is a text, and indexing a text by a key throws, so the test stops here
  // first.
  ASSERT_TRUE(answers.at(1)["ok"]) << answers.at(1);
  const json first = body(1);
  EXPECT_EQ(first["skipped"], false);
  EXPECT_EQ(first["project_id"], id);
  EXPECT_EQ(first["checkpoint"]["seq"], 1);
  EXPECT_EQ(first["checkpoint"]["prompt"], "Make the Cube RED!!");
  // Kept to show that the label of step 4 changes this checkpoint and makes no new one: the same
  // id comes back in the deduped answer, the history and `labels.json`.
  const std::string cid = first["checkpoint"]["id"];
  EXPECT_EQ(body(2), json::array()) << "the IPC snapshot emits nothing";

  // The agents' route: unchanged, then the label lands on the head.
  EXPECT_EQ(body(3)["status"], 200);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Comparing the whole object also rules out further members.
  EXPECT_EQ(body(3)["body"], (json{{"reason", "unchanged"}, {"skipped", true}}));
  EXPECT_EQ(body(4)["body"]["deduped"], true) << body(4);
  EXPECT_EQ(body(4)["body"]["checkpoint"]["id"], cid);
  // The label takes the place of the turn's prompt in what the routes answer, though the scene was
  // committed under "Make the Cube RED!!".
  EXPECT_EQ(body(4)["body"]["checkpoint"]["prompt"], "Red cube");
  EXPECT_EQ(body(6)["body"]["skipped"], false) << body(6);
  // The skipped and the deduped snapshot used up no sequence number: the second commit follows 1
  // directly.
  EXPECT_EQ(body(6)["body"]["checkpoint"]["seq"], 2);
  EXPECT_EQ(body(6)["body"]["checkpoint"]["prompt"], "Big cube");
  // One event per non-skipped route snapshot (the deduped one and the commit).
  EXPECT_EQ(body(7), json::array({nullptr, nullptr}));

  // History: the agents' short form and the page's listing, newest first.
  EXPECT_EQ(body(8)["status"], 200);
  const json items = body(8)["body"]["checkpoints"];
  ASSERT_EQ(items.size(), 2u) << body(8);
  EXPECT_EQ(items[0]["title"], "Big cube");
  EXPECT_EQ(items[1]["id"], cid);
  EXPECT_EQ(items[1]["title"], "Red cube");
  EXPECT_EQ(items[1]["objects"], json::array({"Cube"}));
  ASSERT_TRUE(answers.at(9)["ok"]) << answers.at(9);
  const json listing = body(9);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["seq"], 2);
  // The newer entry carries all three lists even when they are empty, while the oldest, with no
  // checkpoint before it, has no `changes` at all. A reader can tell "nothing changed" from
  // "nothing to compare with".
  EXPECT_EQ(listing[0]["changes"],
            (json{{"added", json::array()}, {"changed", json::array()}, {"removed", json::array()}}));
  EXPECT_FALSE(listing[1].contains("changes"));
  EXPECT_TRUE(fs::exists(listing[1]["screenshot_path"].get<std::string>()));
  EXPECT_EQ(body(10), listing) << "without an id, the open scene's project";
  EXPECT_FALSE(answers.at(11)["ok"]);
  // Joined to the store's path, this id would lead out of its folder. It is refused with an error
  // that quotes it, not answered with an empty listing.
  EXPECT_EQ(body(11), "Invalid project id: \"../x\"");

  // The gate and the refusals.
  EXPECT_EQ(body(12)["status"], 403);
  EXPECT_EQ(body(12)["body"], (json{{"error", "Origin or token required"}, {"reason", "failed"}, {"skipped", true}}));
  EXPECT_EQ(body(13)["status"], 403);
  // Each route refuses in the shape of its own answers: the history keeps an empty `checkpoints`
  // list, the snapshot route above sets `skipped` and gives the text as `error`.
  EXPECT_EQ(body(13)["body"], (json{{"checkpoints", json::array()}, {"reason", "Origin or token required"}}));
  EXPECT_EQ(body(14)["status"], 403);
  // A foreign Origin gets an empty body, unlike the missing one above, which is told what to send.
  EXPECT_EQ(body(14)["body"], "");
  EXPECT_EQ(body(15)["status"], 405);
  EXPECT_EQ(body(15)["body"]["error"], "Use POST /v1/checkpoints/snapshot");
  EXPECT_EQ(body(16)["status"], 400);
  // A member of the wrong type is answered like a body that does not parse. Only the start of the
  // text is pinned.
  EXPECT_TRUE(body(16)["body"]["error"].get<std::string>().starts_with("Invalid snapshot request JSON: ")) << body(16);
  EXPECT_EQ(body(17)["status"], 413);
  // The padding alone is 262144 characters, so the key, quotes and braces around it take the body
  // past the limit.
  EXPECT_EQ(body(17)["body"]["reason"], "Request body exceeds 262144 bytes");
  // The events are those since the start of the run, not since the last `events` step: the same
  // two as in step 7 are expected again, and a refused request that emitted one would make three.
  EXPECT_EQ(body(18), json::array({nullptr, nullptr})) << "refused requests emit nothing";
  // Steps 20 and 21 send no Origin, so the token alone decides. Step 19 saved it under the name
  // that `$token` stands for.
  EXPECT_EQ(body(20)["status"], 200) << "a holder of the connection token is admitted";
  EXPECT_EQ(body(20)["body"]["checkpoints"].size(), 2u) << body(20);
  EXPECT_EQ(body(21)["status"], 403);
  for (int i : {22, 23}) {
    EXPECT_EQ(body(i)["status"], 403) << i;
    EXPECT_EQ(body(i)["body"], "") << i;
  }
  EXPECT_EQ(body(24)["status"], 204);
  EXPECT_EQ(body(24)["body"], "");

  // The store: the edited scene, the turn's code beside the first checkpoint.
  const fs::path project = fs::path(listing[1]["screenshot_path"].get<std::string>()).parent_path().parent_path();
  EXPECT_EQ(project.filename(), id);
  EXPECT_EQ(read_project_file(project / "repo" / "scene.blend"), "BLENDER-v1\ncube.color = 'red'\ncube.scale = 2");
  std::vector<std::string> turns;
  for (const auto& e : fs::directory_iterator(project / "repo" / "turns")) turns.push_back(e.path().filename());
  // Two checkpoints but one code file: step 1 came with `executedCode`, while step 6 gave only a
  // label and a null turn id.
  ASSERT_EQ(turns.size(), 1u);
  // The name starts with the sequence number and ends with the prompt in lower case, with hyphens
  // for the spaces and without the final "!!". It comes from the prompt at the commit, so the
  // later label "Red cube" does not rename it.
  EXPECT_TRUE(turns[0].starts_with("1-") && turns[0].ends_with("-make-the-cube-red.py")) << turns[0];
  // Only the label given to an existing checkpoint is recorded here. "Big cube" came with a commit
  // and became that checkpoint's prompt, so it has no entry.
  EXPECT_EQ(json::parse(read_project_file(project / "labels.json")), (json{{cid, "Red cube"}}));
  EXPECT_TRUE(fs::is_empty(project.parent_path() / ".tmp"));
}

// The variation and bisect routes' refusals, a try that changes nothing, and
// the store commands on a store root that also holds a folder no project id
// names.
TEST(CheckpointRoutesProcess, VariationBisectAndStoreCommandsAnswerAtTheirEdges) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "cube.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 778;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("BLENDER-v1");
  const std::string id = routes_project_id(blend.string());
  // An upper-case copy of the project's id holds a usable project.json, yet
  // no command would take its name.
  std::string upper = id;
  // The cast is needed because `toupper` is undefined for a negative `char`. Digits stay as they
  // are, so the copy's name differs from the id only in the letters a to f.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path root = home / "data" / "Vesk" / "data" / "vorn-checkpoints";
  fs::create_directories(root / upper);
  // The stream is a temporary, closed at the end of the statement, so the record is whole on disk
  // before the program starts. It names the same scene as the real project, which leaves only the
  // id's spelling to rule the folder out.
  std::ofstream(root / upper / "project.json") << json{
      {"project_id", upper},
      {"blend_path", blend.string()},
      {"created_at", "2025-01-01T00:00:00+00:00"}}.dump();

  // The try in step 1 follows the snapshot with no edit between, so it has nothing to commit. The
  // listing of step 6 is taken before step 8 sets a retention, and the events are read last to
  // cover every step.
  const json steps = json::array({
      route_invocation("checkpoints_snapshot",
                       {{"prompt", "First"}, {"turnId", "t1"}, {"executedCode", json::array()}}),                // 0
      route_request("/v1/checkpoints/variation", {{"setLabel", "Colour"}, {"variationName", "Red"}}),            // 1
      route_request("/v1/checkpoints/variation", json::object(), kRoutesOrigin, "GET"),                          // 2
      route_request("/v1/checkpoints/variation", {{"setLabel", "Colour"}}),                                      // 3
      route_request("/v1/checkpoints/bisect", json::object(), kRoutesOrigin, "GET"),                             // 4
      route_request("/v1/checkpoints/bisect", {{"checkpointId", "c"}}),                                          // 5
      route_invocation("checkpoints_projects"),                                                                  // 6
      route_invocation("checkpoints_storage_summary"),                                                           // 7
      route_invocation("checkpoints_set_retention", {{"projectId", id}, {"keep", 0}}),                           // 8
      route_invocation("checkpoints_keep_variation", {{"projectId", "../x"}, {"setId", "s"}, {"keptId", "k"}}),  // 9
      {{"events", "checkpoints:updated"}},                                                                       // 10
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, ext.port()), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  const auto body = [&](int i) { return answers.at(i)["body"]; };

  ASSERT_TRUE(answers.at(0)["ok"]) << answers.at(0);
  EXPECT_EQ(body(0)["skipped"], false) << body(0);
  // The library commits nothing empty: the try is not recorded.
  EXPECT_EQ(body(1)["status"], 200);
  EXPECT_EQ(body(1)["body"], (json{{"reason", "unchanged"}, {"skipped", true}})) << body(1);
  EXPECT_FALSE(fs::exists(root / id / "variations.json"));
  // The checkpoint the try equals keeps its own label.
  if (fs::exists(root / id / "labels.json")) {
    // The file may be absent, but if it is there the name of the unrecorded try must not have
    // landed on the checkpoint it equals.
    EXPECT_EQ(read_project_file(root / id / "labels.json").find("Red"), std::string::npos)
        << read_project_file(root / id / "labels.json");
  }
  EXPECT_EQ(body(2)["status"], 405);
  EXPECT_EQ(body(2)["body"], (json{{"reason", "Use POST /v1/checkpoints/variation"}, {"skipped", true}}));
  EXPECT_EQ(body(3)["status"], 400);
  EXPECT_TRUE(body(3)["body"]["reason"].get<std::string>().starts_with("Invalid variation request JSON: ")) << body(3);
  EXPECT_EQ(body(4)["status"], 405);
  // A bisect refusal still carries an `answer`, here "cancelled", where the variation route sets
  // `skipped`.
  EXPECT_EQ(body(4)["body"], (json{{"answer", "cancelled"}, {"reason", "Use POST /v1/checkpoints/bisect"}}));
  EXPECT_EQ(body(5)["status"], 400);
  EXPECT_TRUE(body(5)["body"]["reason"].get<std::string>().starts_with("Invalid bisect request JSON: ")) << body(5);

  ASSERT_TRUE(answers.at(6)["ok"]) << answers.at(6);
  // Two folders lie under the root, and only the one with a valid id is listed.
  ASSERT_EQ(body(6).size(), 1u) << body(6);
  EXPECT_EQ(body(6)[0]["project_id"], id);
  EXPECT_EQ(body(6)[0]["name"], "cube");
  EXPECT_EQ(body(6)[0]["checkpoint_count"], 1);
  // The member is absent, not zero, until a retention is set.
  EXPECT_FALSE(body(6)[0].contains("retention_keep"));
  EXPECT_EQ(body(7)["projectCount"], 1) << body(7);
  // The total equals the one listed project's size, so the upper-case folder's bytes are not
  // counted either.
  EXPECT_EQ(body(7)["totalBytes"], body(6)[0]["size_bytes"]);
  ASSERT_TRUE(answers.at(8)["ok"]) << answers.at(8);
  // A `keep` of 0 is accepted but stored as 1.
  EXPECT_EQ(json::parse(read_project_file(root / id / "project.json"))["retention_keep"], 1);
  EXPECT_FALSE(answers.at(9)["ok"]);
  EXPECT_EQ(body(9), "Invalid project id: \"../x\"");
  EXPECT_EQ(body(10), json::array()) << "nothing was captured, deleted or switched";
}

// With nothing listening on the bridge port the routes and the page's snapshot
// answer at once with what to start, not with the managed guard's "Blender is
// not running" that only the process scan can settle after seconds of waiting.
TEST(CheckpointRoutesProcess, WithoutBlenderTheRoutesSayWhatToStart) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  std::uint16_t closed_port = 0;
  {
    // The fake is started only to be given a port. The number is read before `stop`, and the block
    // ends before the program runs, so nothing of the fake is left listening there.
    fakes::FakeBlenderExtension gone;
    closed_port = gone.port();
    gone.stop();
  }
  const json steps = json::array({
      route_request("/v1/checkpoints/snapshot", {{"label", "Before"}}),  // 0
      route_request("/v1/checkpoints/history", json::object()),          // 1
      route_invocation("checkpoints_snapshot",
                       {{"prompt", "Red"}, {"turnId", "t1"}, {"executedCode", json::array()}}),  // 2
  });
  const auto probe =
      test_support::run_probe(home, steps, test_support::extension_probe_env(home, closed_port), {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.tagged();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  const std::string address = fmt::format("Cannot reach Blender at 127.0.0.1:{}: ", closed_port);
  const std::string advice = ". Start Blender 4.2+ with the quorrel_addon extension enabled.";
  // `get_ref` throws for anything but a string, so another type is turned into a plain false and
  // the failed expectation prints the answer. The text between `address` and `advice`, the reason
  // the connection failed, is left unchecked.
  const auto says_what_to_start = [&](const json& text) {
    if (!text.is_string()) return false;
    const auto& t = text.get_ref<const std::string&>();
    return t.starts_with(address) && t.ends_with(advice);
  };
  const json snapshot = answers.at(0)["body"];
  // An unreachable Blender is not an HTTP error on this route: the status stays 200, and `skipped`
  // with `error` tells the caller.
  EXPECT_EQ(snapshot["status"], 200) << snapshot;
  EXPECT_EQ(snapshot["body"]["skipped"], true) << snapshot;
  EXPECT_TRUE(says_what_to_start(snapshot["body"]["error"])) << snapshot;
  const json history = answers.at(1)["body"];
  EXPECT_EQ(history["body"]["checkpoints"], json::array()) << history;
  // The same text arrives in three places: the snapshot's `error`, the history's `reason` beside
  // an empty list, and the body of the page's failed command.
  EXPECT_TRUE(says_what_to_start(history["body"]["reason"])) << history;
  const json page = answers.at(2);
  EXPECT_EQ(page["ok"], false) << page;
  EXPECT_TRUE(says_what_to_start(page["body"])) << page;
}

}  // namespace
