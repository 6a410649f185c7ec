// Records whose member order is part of their form reach the page of the
// running application in that order, byte for byte: the Blender install
// status events and the last-status answer, the update check's answer and the
// update download's channel messages, against the fake release storage; the
// media job status views against the fake media service, and the updater's
// install-attempt answer; the sign-in answers and the launch ticket refusal;
// the hardware plugin's machine description and usage sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/facts.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/update_archive.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The order seen here is the order in the text, because ordered_json keeps members as they were
// inserted. With plain nlohmann::json the same loop would give them sorted by name, and the order
// checks below would compare the wrong thing. A null or empty object gives an empty list.
std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A compact text whose members come in exactly this order.
void expect_written_in_order(const std::string& text, const std::vector<std::string>& keys) {
  // Text that is not valid JSON throws here, and gtest reports that as a failure of the running
  // test.
  const ordered read = ordered::parse(text);
  EXPECT_EQ(keys_of(read), keys) << text;
  // Writing the parsed value back without an indent gives the compact form, so equality rules out
  // stray spaces: {"a": 1} comes back as {"a":1} and fails. A repeated member fails as well, since
  // parsing keeps one entry per name and the text written back is shorter.
  EXPECT_EQ(read.dump(), text) << "not compact";
}

// The test sets up a bundle folder and a signed release, runs the probe once as a child process
// with a scripted list of steps, then checks what it printed. Storage and signer are locals of the
// test, so they outlive the child that depends on them.
TEST(PageJsonOrder, InstallStatusUpdateCheckAndDownloadMessagesKeepTheirMemberOrder) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home, keys, bundle_root;
  const fs::path bundle = bundle_root / "App";
  fs::create_directories(bundle);
  fs::create_directories(home / "tmp");
  // The unnamed stream creates an empty file and closes it at the end of the statement.
  std::ofstream(bundle / ".quorrel-bundle");
  std::ofstream(bundle / "version.txt") << "old";

  fakes::MinisignSigner signer(keys.path());
  fakes::FakeReleaseStorage storage;
  const std::string archive = fakes::make_bundle_archive("999.0.0");
  storage.set_archive(archive, "\"999.0.0\"");
  // The slot name is built at run time from the operating system and architecture facts, so the
  // manifest carries an entry for the machine the test runs on, whichever that is.
  const std::string slot_key = fmt::format("{}-{}", platform::facts::os_name(), platform::facts::arch_name());
  // The signature is made over the same bytes that set_archive was given. If the archive changes,
  // it has to be signed again here.
  const json slot = {{"version", "999.0.0"}, {"url", storage.archive_url()}, {"signature", signer.sign(archive)}};
  // The double braces around slot_key and slot matter: a list holding one name and value pair
  // becomes an object with one member, while a single pair of braces would make a two-element
  // array. The manifest leaves out notes and pub_date on purpose for the null check further down.
  storage.queue_manifest({200, json{{"version", "999.0.0"}, {"platforms", {{slot_key, slot}}}}.dump()});

  // The home, data, config, cache, runtime and temporary folders all lie under this test's own
  // temporary home, so runs do not share state through them.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "PageJsonOrderTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()},
                                                  {"QUORREL_RELEASE_STORAGE_URL", storage.base_url()},
                                                  {"QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"},
                                                  {"QUORREL_UPDATER_PUBKEY", signer.pubkey()},
                                                  {"QUORREL_BUNDLE_DIR", bundle.string()}};
  // A step's position in this array is the number its output is filed under, so inserting or
  // moving a step means renumbering the lookups below, such as answers[2], waited[3] and
  // event_texts[4]. Channel messages are the exception: they go by the number in "$STDIO7".
  const json steps = {
      {{"invoke", "check_for_app_updates"}, {"args", {{"nonceSeed", "page-seed"}, {"currentVersion", "0.0.1"}}}},  // 0
      {{"invoke", "plugin:updater|check"}},                                                                        // 1
      {{"invoke", "download_and_install_app_update"}, {"args", {{"rid", "$RID"}, {"onEvent", "$STDIO7"}}}},        // 2
      // The start-up install attempt ends with a status that is no longer pending.
      {{"wait_event", "blender-install-status"}, {"count", 2}},  // 3
      {{"events", "blender-install-status"}},                    // 4
      {{"invoke", "get_last_blender_install_status"}},           // 5
  };
  const fs::path script = home / "script.json";
  // The stream is a temporary, so the script is flushed and closed before the child process
  // starts. A named stream could still be holding the text in its buffer at that point.
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Two forms of an answer are kept. The parsed one is plain json, which sorts its members, so it
  // serves for looking up values but says nothing about order; order is checked on the raw text in
  // answer_texts.
  std::map<int, json> answers, event_texts, channel_texts;
  std::map<int, std::string> answer_texts, waited;
  // Each output line carries a kind, a number and the remaining text. Event and channel lines hold
  // a JSON array whose elements are themselves the message texts as strings, so the bytes of each
  // message survive this parse.
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "answer_text") answer_texts[n] = rest;
    if (kind == "event_texts") event_texts[n] = json::parse(rest);
    if (kind == "channel_texts") channel_texts[n] = json::parse(rest);
    if (kind == "waited") waited[n] = rest;
  }

  // The update check answers the manifest record, its seven members in order.
  ASSERT_TRUE(answers[0]["ok"]) << run.out;
  expect_written_in_order(answer_texts[0],
                          {"version", "notes", "pub_date", "platforms", "url", "signature", "force_update"});
  // The manifest gave neither notes nor pub_date, and the answer must still write both as null
  // instead of dropping them. The prefix stops at the opening of platforms because the slot name
  // after it depends on the machine.
  EXPECT_TRUE(answer_texts[0].starts_with(R"({"version":"999.0.0","notes":null,"pub_date":null,"platforms":{)"))
      << answer_texts[0];

  // Each download message names its kind before its data.
  ASSERT_EQ(answers[2], json({{"ok", true}, {"body", nullptr}})) << run.out;
  const json& messages = channel_texts[7];
  // Three is one each of Started, Progress and Finished. This has to be an ASSERT, as front() and
  // back() below must not be called on an empty array.
  ASSERT_GE(messages.size(), 3u) << run.out;
  EXPECT_TRUE(messages.front().get<std::string>().starts_with(R"({"event":"Started","data":{"downloaded":0)"))
      << messages.front();
  // In the format string doubled braces stand for single ones, and {0} is used twice, so
  // downloaded equals total. An archive of 2048 bytes gives
  // {"event":"Progress","data":{"downloaded":2048,"total":2048}}.
  const std::string progress =
      fmt::format(R"({{"event":"Progress","data":{{"downloaded":{0},"total":{0}}}}})", archive.size());
  // Only the message for the complete download is looked for, since how many partial ones come
  // before it is not fixed.
  EXPECT_NE(std::find(messages.begin(), messages.end(), json(progress)), messages.end()) << messages.dump();
  // Finished has no data member at all, not even a null one.
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})");

  // Install statuses: "status" first, then the state's own members in their order.
  ASSERT_EQ(waited[3], "true") << run.out;
  const json& statuses = event_texts[4];
  // Step 3 waited for two events, so the list should hold the pending status and at least one that
  // follows it.
  ASSERT_GE(statuses.size(), 2u) << run.out;
  EXPECT_EQ(statuses.front(), R"({"status":"pending"})");
  // The outcome may be failed or installed, so the member list is chosen by the state found in
  // each message.
  for (const auto& text : statuses) {
    const std::string s = text.get<std::string>();
    // The parsed object is a temporary, and get copies the string out before it goes away.
    const std::string state = ordered::parse(s)["status"].get<std::string>();
    if (state == "failed") expect_written_in_order(s, {"status", "reason", "code"});
    if (state == "installed") expect_written_in_order(s, {"status", "version"});
    if (state == "pending") expect_written_in_order(s, {"status"});
  }
  // The last-status answer is the last event, byte for byte.
  ASSERT_TRUE(answers[5]["ok"]) << run.out;
  // Step 5 runs after the events were listed in step 4, so the match relies on no further status
  // being sent between the two.
  EXPECT_EQ(answer_texts[5], statuses.back().get<std::string>());
}

TEST(PageJsonOrder, MediaJobViewsAndTheUpdaterAttemptKeepTheirMemberOrder) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::create_directories(home / "tmp");
  // The path repeats XDG_DATA_HOME and APP_NAME from the environment below and ends in the
  // workspaceKey that both jobs pass. A change to one of them has to be made here too.
  fs::create_directories(home / "xdg" / "PageJsonOrderTest" / "data" / "sdk-workspaces" / "chat");
  fakes::FakeMediaService media;
  // Image jobs have no queued state: both jobs answer running, then failed.
  media.set_states({"running", "failed"});
  // Neither value is compared later; the cases below look at member names only.
  media.set_job_failure("job_interrupted", 3);
  const std::string image_job = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const std::string video_job = "0b7e4d5c-3a2f-4e1d-9c8b-7a6f5e4d3c2b";

  // Here the service address is the fake's own, and NO_PROXY keeps requests to the local machine
  // from being sent through a proxy.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "PageJsonOrderTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"NO_PROXY", "localhost,127.0.0.1"},
                                                  {"QUORREL_API_BASE_URL", media.base_url()},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()}};
  // The same arguments are sent twice per job, so the second call asks about the same job and
  // meets its next state.
  const json image_args = {{"workspaceKey", "chat"}, {"jobId", image_job}};
  const json video_args = {{"workspaceKey", "chat"}, {"jobId", video_job}};
  const json steps = {
      {{"invoke", "image_job_status"}, {"args", image_args}},  // 0: running
      {{"invoke", "image_job_status"}, {"args", image_args}},  // 1: failed
      {{"invoke", "video_job_status"}, {"args", video_args}},  // 2: running
      {{"invoke", "video_job_status"}, {"args", video_args}},  // 3: failed
      {{"invoke", "record_updater_install_attempt"},
       {"args", {{"targetVersion", "999.0.0"}, {"currentVersion", "0.0.1"}, {"forceUpdate", false}}}},  // 4
  };
  const fs::path script = home / "script.json";
  // This script names a session, which the other scripts in these tests do not.
  std::ofstream(script) << json{
      {"session", {{"sub", "user-1"}, {"session_id", "s-1"}}},
      {"steps", steps},
      {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::map<int, json> answers;
  std::map<int, std::string> answer_texts;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "answer_text") answer_texts[n] = rest;
  }
  struct Case {
    const char* name;
    int step;
    std::vector<std::string> keys;
  };
  // The lists are exact, so a running job must leave out reason and refundedPrompts altogether,
  // not write them as null. The two running views also differ: only the video one has createdAt.
  const Case cases[] = {
      {"image job running", 0, {"jobId", "status"}},
      {"image job failed", 1, {"jobId", "status", "reason", "refundedPrompts"}},
      {"video job running", 2, {"jobId", "status", "createdAt"}},
      {"video job failed", 3, {"jobId", "status", "reason", "refundedPrompts"}},
      {"install attempt",
       4,
       {"attemptId", "targetVersion", "currentVersion", "forceUpdate", "exe", "registryCandidateCount",
        "diagnosisGuess"}},
  };
  // A failed ASSERT ends the test at that case, while the EXPECT checks inside the helper let the
  // remaining cases run. The trace puts the case name into either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answers[c.step]["ok"]) << run.out;
    expect_written_in_order(answer_texts[c.step], c.keys);
  }
  // The attempt's executable snapshot, a record of its own inside the answer.
  const ordered attempt = ordered::parse(answer_texts[4]);
  // The case table compares top-level names only, so the order inside exe needs this check of its
  // own.
  EXPECT_EQ(keys_of(attempt["exe"]), (std::vector<std::string>{"kind", "basename", "hash12", "redacted"}))
      << answer_texts[4];
}

// The members a text has come in the order given, each at most once; the
// required ones are all there.
void expect_members_in_order(const std::string& text, const std::vector<std::string>& order,
                             const std::vector<std::string>& required) {
  const ordered read = ordered::parse(text);
  EXPECT_EQ(read.dump(), text) << "not compact";
  const std::vector<std::string> keys = keys_of(read);
  // The position only moves forward through the allowed order, which lets optional members be
  // skipped. With ok, error, errorCode, netErrorKind allowed, a text holding ok, error,
  // netErrorKind stops at 0, 1 and 3 and passes. A text holding error, ok stops at 1, then runs to
  // 4 looking for ok and fails.
  std::size_t at = 0;
  for (const auto& key : keys) {
    while (at < order.size() && order[at] != key) ++at;
    // An unknown name fails the same way as a misplaced one. The position then stays at the end,
    // so the names after it are reported too.
    EXPECT_LT(at, order.size()) << key << " out of order in " << text;
  }
  for (const auto& key : required) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key << " missing in " << text;
  }
}

// The sign-in answers against a service that is not there, and the agent
// launch ticket's refusal without a session.
TEST(PageJsonOrder, SignInAnswersAndTheLaunchRefusalKeepTheirMemberOrder) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::create_directories(home / "tmp");
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "PageJsonOrderTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"NO_PROXY", "localhost,127.0.0.1"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()}};
  const json credentials = {{"email", "someone@example.com"}, {"password", "not-a-real-one"}};
  // No session is given in this script, which is what the refusal in step 4 depends on.
  const json steps = {
      {{"invoke", "signin_with_password"}, {"args", credentials}},                           // 0
      {{"invoke", "register_with_password"}, {"args", credentials}},                         // 1
      {{"invoke", "request_password_reset"}, {"args", {{"email", "someone@example.com"}}}},  // 2
      {{"invoke", "refresh_session_token"}},                                                 // 3
      {{"invoke", "begin_rarur_launch"}},                                                    // 4
  };
  const fs::path script = home / "script.json";
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::map<int, json> answers;
  std::map<int, std::string> answer_texts;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "answer_text") answer_texts[n] = rest;
  }
  struct Case {
    const char* name;
    int step;
    std::vector<std::string> order;
    std::vector<std::string> required;
  };
  // The first list is the allowed order and the second the members that must be present. errorCode
  // and netErrorKind appear only in the first, so an answer may omit them, whereas the password
  // reset must carry retry_after_secs.
  const Case cases[] = {
      {"sign-in", 0, {"ok", "error", "errorCode", "netErrorKind"}, {"ok", "error"}},
      {"registration", 1, {"ok", "error", "errorCode", "netErrorKind"}, {"ok", "error"}},
      {"password reset", 2, {"ok", "error", "retry_after_secs"}, {"ok", "error", "retry_after_secs"}},
      {"refresh", 3, {"ok", "error", "denied", "netErrorKind"}, {"ok", "error", "denied"}},
      {"launch refusal", 4, {"ok", "launch", "error_code"}, {"ok", "launch", "error_code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answers[c.step]["ok"]) << run.out;
    // There are two ok members: the outer one says the call was answered, the one in the body says
    // what became of the request. Each case expects the first true and the second false.
    EXPECT_EQ(answers[c.step]["body"]["ok"], false) << run.out;
    expect_members_in_order(answer_texts[c.step], c.order, c.required);
  }
}

// The machine's description and a usage sample, each record's members in
// the order the page reads them, the processor's record inside the first.
TEST(PageJsonOrder, HardwareAnswersKeepTheirMemberOrder) {
  test_support::PreferredPortHolder port_holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  fs::create_directories(home / "tmp");
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "xdg").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"APP_NAME", "PageJsonOrderTest"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                  {"QUORREL_RESOURCE_DIR", home.path().string()}};
  const json steps = {
      {{"invoke", "plugin:hardware|get_system_info"}},   // 0
      {{"invoke", "plugin:hardware|get_system_usage"}},  // 1
  };
  const fs::path script = home / "script.json";
  std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
  auto run = test_support::run_process({QUORREL_RARUR_PROBE_PATH, script.string()}, {.timeout = 120s, .env = env});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::map<int, json> answers;
  std::map<int, std::string> answer_texts;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out)) {
    if (kind == "answer") answers[n] = probe::answer_of(rest);
    if (kind == "answer_text") answer_texts[n] = rest;
  }
  struct Case {
    const char* name;
    int step;
    std::vector<std::string> keys;
  };
  // Values differ from machine to machine, so just the names and their order are fixed. Note that
  // total_memory comes before gpus in both records, but used_memory exists only in the usage
  // sample.
  const Case cases[] = {
      {"system info", 0, {"cpu", "os_type", "os_name", "total_memory", "gpus"}},
      {"system usage", 1, {"cpu", "used_memory", "total_memory", "gpus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answers[c.step]["ok"]) << run.out;
    expect_written_in_order(answer_texts[c.step], c.keys);
  }
  const ordered info = ordered::parse(answer_texts[0]);
  // The helper above looks at the outer members only, so the processor's record is read again here
  // to check its own order.
  EXPECT_EQ(keys_of(info["cpu"]), (std::vector<std::string>{"name", "core_count", "arch", "extensions"}))
      << answer_texts[0];
}

}  // namespace
