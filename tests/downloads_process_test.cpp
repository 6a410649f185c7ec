// Download sets in the whole application, run as a process: the page's
// download_files and cancel_download_task go through the dispatcher to a
// loopback file server; files, events, a corrupted copy and a cancel mid-body
// are checked from outside.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// libsodium's one-shot hash gives 32 bytes. Each is printed as exactly two lower-case digits, zero
// padded (0x0a becomes "0a"), so the result is 64 characters long and can go straight into an
// item's "sha256".
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Builds one download_files step for the script. The X-Client header goes along with each call
// made through here, and the test later looks for it on the requests the server recorded. "async"
// is added only when asked for; the script collects such a call later with an "await" step that
// names its position.
json download(json items, std::string task_id, bool async = false) {
  json step = {
      {"invoke", "download_files"},
      {"args", {{"items", std::move(items)}, {"taskId", std::move(task_id)}, {"headers", {{"X-Client", "e2e"}}}}}};
  if (async) step["async"] = true;
  return step;
}

// The id has to be the one given to download(), since it is all that ties the cancel to a running
// set.
json cancel(std::string task_id) {
  return {{"invoke", "cancel_download_task"}, {"args", {{"taskId", std::move(task_id)}}}};
}

// One process runs the whole script, so later steps rely on files and task ids that earlier ones
// left. The results are read from its output by step position, once it has exited.
TEST(DownloadsProcess, SetsDownloadVerifyAndCancelThroughTheDispatcher) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  // 11 + 100,000 = 100,011 bytes.
  const std::string weights = "weights-v1 " + std::string(100'000, 'w');
  // Declared before `files`, because the responder keeps references to `release` and `weights`,
  // and locals are destroyed in reverse order. The future is shared so that the lambda and the
  // reply it builds can each hold a copy.
  std::promise<void> release;
  auto released = release.get_future().share();
  fakes::FakeCrashService files;
  files.set_responder([&weights, released, &release](const fakes::ReceivedRequest& r) {
    const std::map<std::string, std::string> bodies = {
        {"/m/weights.bin", weights}, {"/m/config.json", "{}"}, {"/tampered.bin", "evil"}, {"/release", "r"}};
    // Only a GET opens the gate, so a HEAD for the same target changes nothing. A promise can be
    // set just once, and a second GET would make set_value() throw; the script therefore downloads
    // /release a single time.
    if (r.target == "/release" && r.method == "GET") release.set_value();
    if (r.target == "/held.bin") {
      fakes::Reply held{200, {}, ""};
      // The first 32 KiB can go out at once, while the second piece carries the gate's future and
      // waits for it. That leaves the download stuck mid-body for as long as the script needs.
      if (r.method == "GET") held.pieces = {{std::string(32 * 1024, 'h')}, {std::string(32 * 1024, 'i'), {}, released}};
      return held;
    }
    // A host that drops the connection halfway through what it announced.
    // (Hosts past a download's size and time bounds are rows of the running
    // program's reader suite.)
    if (r.target == "/dropped.bin") {
      fakes::Reply bad{200, {}, ""};
      if (r.method == "GET") {
        bad.pieces = {{std::string(64 * 1024, 'd')}};
        // Announces 1 MiB but sends 64 KiB, a sixteenth of it, and then closes. The receiver can
        // tell that the body is short only from the announced length.
        bad.announced_length = 1024 * 1024;
        bad.close_after_body = true;
      }
      return bad;
    }
    // A host that takes the request and never answers.
    if (r.method == "GET" && r.target == "/silent.bin") {
      // Just the GET is left hanging. A HEAD for this target falls through to the lookup below and
      // gets the 404, as the target is not in `bodies`.
      fakes::Reply silent{200, {}, ""};
      // An hour is far beyond the 120 s allowed for the whole run, so no answer can arrive while
      // the test lasts.
      silent.delay_before_headers = std::chrono::hours(1);
      return silent;
    }
    auto found = bodies.find(r.target);
    if (found == bodies.end()) return fakes::Reply{404, {}, "not here"};
    fakes::Reply reply{200, {}, r.method == "HEAD" ? "" : found->second};
    // A HEAD reply has no body to measure, so the length is announced by hand.
    if (r.method == "HEAD") reply.announced_length = found->second.size();
    return reply;
  });
  const std::string base = files.base_url();

  test_support::TempDir home;
  // Home, data, config and runtime folders all lie inside the temporary directory, so files saved
  // there vanish with it. The API address is on loopback as well.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"APP_NAME", "DownloadsTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()},
                                                  {"QUORREL_DOWNLOAD_IDLE_SECONDS", "1"}};
  // The two items differ on purpose: the weights carry a digest, a size and a model id, the config
  // has none of these. One set thus covers both forms.
  const json model_set = json::array({{{"url", base + "/m/weights.bin"},
                                       {"save_path", "models/m-1/weights.bin"},
                                       {"sha256", sha256_hex(weights)},
                                       {"size", weights.size()},
                                       {"model_id", "m-1"}},
                                      {{"url", base + "/m/config.json"}, {"save_path", "models/m-1/config.json"}}});
  // A step's position is its key in the output, which the trailing numbers track. Inserting a step
  // shifts the later ones, along with the "await" targets and the indexes checked below. Order
  // matters in steps 7 to 11: waiting for the .tmp file puts the cancel after the download has
  // begun, and awaiting step 7 before fetching /release shows that the call ended while the host
  // still held its second piece.
  const json steps = {
      download(model_set, "set1"),               // 0
      {{"events", "download-set1"}},             // 1
      {{"events", "onModelValidationStarted"}},  // 2
      {{"file", "models/m-1/config.json"}},      // 3
      {{"file", "models/m-1/weights.bin.tmp"}},  // 4
      download(json::array({{{"url", base + "/tampered.bin"},
                             {"save_path", "models/m-1/weights.bin"},
                             {"sha256", sha256_hex(weights)}}}),
               "set2"),                                                                                  // 5
      {{"file", "models/m-1/weights.bin"}, {"quoted", true}},                                            // 6
      download(json::array({{{"url", base + "/held.bin"}, {"save_path", "big/held.bin"}}}), "c", true),  // 7
      {{"wait_file", "big/held.bin.tmp"}},                                                               // 8
      cancel("c"),                                                                                       // 9
      {{"await", 7}},                                                                                    // 10
      download(json::array({{{"url", base + "/release"}, {"save_path", "r.bin"}}}), "r"),                // 11
      {{"file", "big/held.bin.tmp"}},                                                                    // 12
      {{"file", "big/held.bin.url"}},                                                                    // 13
      cancel("c"),                                                                                       // 14
      download(json::array({{{"url", base + "/m/config.json"},
                             {"save_path", "x.json"},
                             {"proxy", {{"url", "http://127.0.0.1:9"}, {"ignore_ssl", true}}}}}),
               "nossl"),  // 15
      {{"invoke", "download_files"},
       {"args", {{"items", json::array({{{"url", "x"}}})}, {"taskId", "bad"}, {"headers", json::object()}}}},    // 16
      download(json::array({{{"url", base + "/dropped.bin"}, {"save_path", "bad/dropped.bin"}}}), "drop"),       // 17
      {{"file", "bad/dropped.bin.tmp"}},                                                                         // 18
      {{"file", "bad/dropped.bin"}},                                                                             // 19
      download(json::array({{{"url", base + "/silent.bin"}, {"save_path", "late/silent.bin"}}}), "late", true),  // 20
      {{"wait_file", "late/silent.bin.url"}},                                                                    // 21
      cancel("late"),                                                                                            // 22
      {{"await", 20}},                                                                                           // 23
      {{"file", "late/silent.bin.url"}},                                                                         // 24
  };
  const fs::path script = home / "script.json";
  // The stream is a temporary, closed at the end of this statement, so the script is fully on disk
  // before the process starts.
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Keyed by step, because an async call answers later than its position suggests. A step that
  // printed nothing reads as null here, or as an empty string in `lines`, and so fails its
  // comparison.
  std::map<int, json> answers;
  std::map<int, std::string> lines;
  std::map<int, json> texts;  // the events' payloads as the page received them
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "file" || kind == "events" || kind == "waited") lines[n] = rest;
    // Kept apart from `lines` because an "events" step can report under both kinds, and the second
    // would overwrite the first.
    if (kind == "event_texts") texts[n] = json::parse(rest);
  }

  // The set arrives whole, with its events, and leaves no side files.
  EXPECT_EQ(answers[0], json({{"ok", true}, {"body", nullptr}})) << run.out;
  const json progress = json::parse(lines[1]);
  // Must stop the test here, as back() on an empty array is undefined.
  ASSERT_FALSE(progress.empty());
  // Progress counts the set as a whole, not file by file: 100,011 bytes of weights plus 2 for "{}"
  // make 100,013.
  const std::uint64_t total = weights.size() + 2;
  EXPECT_EQ(progress.back(), json({{"total", total}, {"transferred", total}}));
  // Two items, yet one event is expected: the config has no model id or digest.
  EXPECT_EQ(json::parse(lines[2]), json::array({{{"downloadType", "Model"}, {"modelId", "m-1"}}}));
  // The page reads the members in their written order: what was moved, then of what.
  ASSERT_EQ(texts[1].size(), progress.size()) << run.out;
  // Compared as text, because nlohmann::json sorts its keys and parsed values would be equal in
  // either order. Doubled braces are fmt's escape, so this yields
  // {"transferred":100013,"total":100013}.
  EXPECT_EQ(texts[1].back(), fmt::format(R"({{"transferred":{0},"total":{0}}})", total));
  EXPECT_EQ(texts[2], json::array({R"({"downloadType":"Model","modelId":"m-1"})"}));
  EXPECT_EQ(lines[3], "{}");
  // A "file" step prints null when there is no such file.
  EXPECT_EQ(lines[4], "null");
  for (const auto& r : files.requests()) {
    auto header = r.headers.find("x-client");
    EXPECT_TRUE(header != r.headers.end() && header->second == "e2e") << r.target;
  }

  // A corrupted copy is refused and the good file stays.
  EXPECT_EQ(
      answers[5],
      json({{"ok", false},
            {"body", "Error: Hash verification failed. The downloaded file is corrupted or has been tampered with."}}));
  // Step 5 saved to the same path as step 0, so the first set's bytes must still be there. This
  // step asked for quoted output, hence the parse back into a plain string.
  EXPECT_EQ(json::parse(lines[6]).get<std::string>(), weights);

  // Cancelled mid-body: the call fails while the host still holds its next
  // piece, its own files go, the id is free.
  EXPECT_EQ(lines[8], "true");
  EXPECT_EQ(answers[9], json({{"ok", true}, {"body", nullptr}}));
  EXPECT_EQ(answers[11], json({{"ok", true}, {"body", nullptr}}));
  // Had the host been let go first, the download might have finished; this text shows that the
  // cancel ended it.
  EXPECT_EQ(answers[7], json({{"ok", false}, {"body", "Error: Download cancelled"}}));
  EXPECT_EQ(lines[12], "null");
  EXPECT_EQ(lines[13], "null");
  // The same id a second time: the first cancel has already used up the task, so there is nothing
  // left to find.
  EXPECT_EQ(answers[14], json({{"ok", false}, {"body", "No download task: c"}}));

  // Without certificate checks a digest is required, before any request.
  EXPECT_EQ(answers[15], json({{"ok", false}, {"body", "Error: Error: ignore_ssl requires a sha256 digest"}}));
  EXPECT_EQ(answers[16]["ok"], false);
  // This item has a url but no save_path. Only the part naming the missing field is pinned.
  EXPECT_NE(answers[16]["body"].get<std::string>().find("missing field `save_path`"), std::string::npos) << answers[16];

  // A dropped connection fails as a read error and leaves no partial file.
  EXPECT_EQ(answers[17]["ok"], false) << answers[17];
  // The wording after the prefix is left open, since it describes a low-level read failure.
  EXPECT_TRUE(answers[17]["body"].get<std::string>().starts_with("Error: Error: ")) << answers[17];
  EXPECT_EQ(lines[18], "null");
  EXPECT_EQ(lines[19], "null");

  // A cancel ends a download still waiting for its answer; its files go.
  EXPECT_EQ(lines[21], "true");
  EXPECT_EQ(answers[22], json({{"ok", true}, {"body", nullptr}}));
  // The exact text matters: it tells the cancel from a download that gave up by itself.
  EXPECT_EQ(answers[20], json({{"ok", false}, {"body", "Error: Download cancelled"}}));
  EXPECT_EQ(lines[24], "null");
}

// A download the program is still receiving when it exits leaves no partial
// file behind, and the program still exits.
TEST(DownloadsProcess, AnExitDuringADownloadRemovesItsPartialFile) {
  // Set only on the last line, after the process has exited, so the second piece cannot be sent
  // during the run.
  std::promise<void> never;
  auto never_sent = never.get_future().share();
  fakes::FakeCrashService files;
  files.set_responder([never_sent](const fakes::ReceivedRequest& r) {
    fakes::Reply held{200, {}, ""};
    if (r.method == "GET") held.pieces = {{std::string(64 * 1024, 'h')}, {"never", {}, never_sent}};
    return held;
  });
  test_support::TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"APP_NAME", "DownloadsExitTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()}};
  // There is no "await" for the async call, so the script reaches its end, and the program its
  // exit, with the download still open.
  const json steps = {
      download(json::array({{{"url", files.base_url() + "/held.bin"}, {"save_path", "big/held.bin"}}}), "held",
               true),                       // 0
      {{"wait_file", "big/held.bin.tmp"}},  // 1
  };
  const fs::path script = home / "script.json";
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 60s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Without this check the test would also pass if the partial file had never been created.
  ASSERT_NE(run.out.find("waited 1 true"), std::string::npos) << run.out;
  std::vector<fs::path> left;
  // Searches the whole home, which holds every folder the environment names, so the check does not
  // depend on where save_path is rooted.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "held.bin.tmp") left.push_back(entry.path());
  }
  // The streamed part is evaluated only on failure, when the list has an element, so front() never
  // touches an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
  never.set_value();
}

}  // namespace
