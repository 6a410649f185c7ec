// The agent tools' loopback routes in the whole application, run as a process:
// an image made through "/v1/media/image" by the fake media service is saved
// into the workspace and its charge settled, and a plugin with a stored secret
// and a connected account runs its tool in the stand-in Blender extension.
// Callers without an Origin or the connection token are refused. A plugin
// tool also runs as a managed operation (reserve, then submit by ticket), and
// an image made as a job is saved by its status check and seen by the page's
// image_job_status command. A picture reply of a million values in a few
// kilobytes of gzip is refused by its count and answered as a failed upstream.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/support/eventually.h"
#include "tests/support/gzip.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Takes three bytes at a time as one 24-bit number and writes it as four six-bit symbols. A short
// last group is filled up with '=': the single byte 'M' (77) gives n = 0x4D0000, whose two upper
// groups are 19 and 16, so the result is "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char comes before the widening because char may be signed. A byte such
    // as 0x89, the first of a PNG, would otherwise become a negative number, and in the second or
    // third place its high bits would overwrite the bytes already in n.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // The third symbol needs a second byte and the fourth needs a third one, so a group of two
    // bytes ends in one '=' and a group of one byte ends in two.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// SHA-256 of the bytes as 64 lower-case hex digits. The managed test sends it beside the command
// text, so it has to be taken over exactly the string that is sent. That test calls sodium_init()
// before it comes here.
std::string invocation_digest(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high half of the byte goes first, so 0xaf is written as "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Runs media_probe over `steps` with the fakes' addresses; the answers by step.
std::map<int, json> run_tools_probe(const test_support::TempDir& home, const json& steps, const std::string& media_base,
                                    std::uint16_t blender_port, const std::string& dsn) {
  // The four service addresses all lead to the same fake, so a request to any of them lands in one
  // log. The OAuth address is not a fake's, so a test that needs a connected account has to store
  // a token that is still valid.
  const auto probe = test_support::run_probe(
      home, steps,
      test_support::probe_env(home, {{"QUORREL_API_BASE_URL", media_base},
                                     {"QUORREL_LANDING_URL", media_base},
                                     {"QUORREL_PORTAL_URL", media_base},
                                     {"QUORREL_SUPABASE_URL", media_base},
                                     {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                                     {"QUORREL_ROBLOX_OAUTH_URL", "http://127.0.0.1:9/"},
                                     {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(blender_port)},
                                     {"QUORREL_SENTRY_DSN", dsn}}),
      {.timeout = 180s});
  // These are EXPECTs because an ASSERT needs a function returning void. The run goes on after a
  // failure here, so callers assert the number of answers again before they read them by step.
  EXPECT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.bodies();
  EXPECT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  return answers;
}

// Answers are read by step number. Steps 0 to 2 store the session, the plugin's secret and the
// account; 3 and 4 call without credentials; 5 makes the image with an Origin; 6 fetches the
// token; 7 runs the plugin with it and 8 tries a wrong one. A step put in between shifts each
// index after it.
TEST(AgentToolsProcess, AnImageIsSettledAndAPluginRunsWithItsCredentials) {
  // A named local, so that it lasts through the whole probe run; a temporary would be gone before
  // the application starts.
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeMediaService media;
  fakes::FakeCrashService crash;
  fakes::FakeBlenderExtension blender;
  // The id goes to the fake with its reply and is in none of the steps. Finding it later in the
  // path of the delivery report shows that the application took it from the reply.
  const std::string charge = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  media.set_image_reply({200, json{{"image_base64", base64(png)}, {"mime_type", "image/png"}}.dump(), charge});

  // Workspaces and plugins lie in different application directories under the same data root. The
  // workspace is created first because its path is sent as output_dir and the saved file is looked
  // for there.
  const fs::path data = home / "data" / "Vesk" / "data";
  const fs::path workspace = data / "sdk-workspaces" / "chat";
  fs::create_directories(workspace);
  const fs::path plugin = home / "data" / "com.quorrel.app" / "plugins" / "studio";
  fs::create_directories(plugin);
  // The stream is a temporary that closes at the end of the statement, so the manifest is on disk
  // before the probe starts. The names given for the secret and the connection are the keys under
  // which the tool is expected to receive their values.
  std::ofstream(plugin / "plugin.json") << json{
      {"id", "studio"},
      {"name", "Studio"},
      {"description", "d"},
      {"handler", "handler.py"},
      {"secret", {{"name", "API_KEY"}}},
      {"connection",
       {{"name", "ROBLOX_TOKEN"},
        {"label", "Roblox"},
        {"provider", "roblox"}}}}.dump();
  std::ofstream(plugin / "handler.py") << "def run(): pass\n";
  // The record a finished account sign-in leaves, valid for another hour.
  const json account{{"provider", "roblox"},
                     {"access_token", "roblox-access"},
                     {"refresh_token", "roblox-refresh"},
                     {"expires_at", static_cast<std::uint64_t>(std::time(nullptr)) + 3600},
                     {"scopes", {"openid"}},
                     {"account_id", "7"},
                     {"account_name", "bob"}};

  const std::string origin = "app://localhost";
  const json image_body{{"prompt", "a cat"}, {"output_dir", workspace.string()}};
  const json plugin_body{{"tool", "run"}, {"params", {{"n", 1}}}};
  // The order matters: the session, secret and account must be stored before the calls that use
  // them, and the step that saves "token" must come before the one that sends "$token". The two
  // refused calls use the same bodies as the accepted ones, so the credentials are what differs.
  const json steps = json::array({
      {{"invoke", "set_session_token"}, {"args", {{"token", "session-jwt"}}}},
      {{"invoke", "set_plugin_secret"}, {"args", {{"id", "studio"}, {"name", "API_KEY"}, {"value", "sk-live"}}}},
      {{"secret", {{"key", "plugin:studio:__connection"}, {"value", account.dump()}}}},
      {{"http", {{"path", "/v1/media/image"}, {"body", image_body}}}},
      {{"http", {{"path", "/v1/plugins/studio"}, {"body", plugin_body}}}},
      {{"http", {{"path", "/v1/media/image"}, {"origin", origin}, {"body", image_body}}}},
      {{"invoke", "external_agent_rotate_token"}, {"save_as", "token"}},
      {{"http", {{"path", "/v1/plugins/studio"}, {"bearer", "$token"}, {"body", plugin_body}}}},
      {{"http", {{"path", "/v1/plugins/studio"}, {"bearer", "wrong"}, {"body", plugin_body}}}},
  });
  const auto probe = test_support::run_probe(
      home, steps,
      test_support::probe_env(home, {{"QUORREL_API_BASE_URL", media.base_url()},
                                     {"QUORREL_LANDING_URL", media.base_url()},
                                     {"QUORREL_PORTAL_URL", media.base_url()},
                                     {"QUORREL_SUPABASE_URL", media.base_url()},
                                     {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                                     {"QUORREL_ROBLOX_OAUTH_URL", "http://127.0.0.1:9/"},
                                     {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(blender.port())},
                                     {"QUORREL_SENTRY_DSN", crash.dsn()}}),
      {.timeout = 180s});
  // Stops the test at a failed run, with the probe's diagnostics, instead of letting each later
  // check fail on a missing answer.
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.bodies();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
  // Asserted because the plugin call in step 7 needs the account's token; without the record its
  // failure would point at the wrong place.
  ASSERT_EQ(answers[2], true) << "the connection record is stored";

  // Neither an Origin nor the token: refused before anything is spent or sent.
  EXPECT_EQ(answers[3]["status"], 403);
  EXPECT_EQ(answers[3]["body"]["code"], "origin_or_token_required");
  EXPECT_EQ(answers[4]["status"], 403);
  EXPECT_EQ(answers[4]["body"]["message"], "Origin or token required");
  // A wrong token without an Origin is refused with the same status as no token at all.
  EXPECT_EQ(answers[8]["status"], 403);

  // The image: saved in the workspace, and its charge reported delivered.
  ASSERT_EQ(answers[5]["status"], 200) << answers[5];
  // The answer names the file, and joining that name to the workspace must lead to an existing
  // one.
  const std::string file = answers[5]["body"]["file"];
  EXPECT_TRUE(fs::exists(workspace / file));
  const auto requests = media.requests();
  // Two steps ask for an image, one refused and one accepted. A count of exactly one shows that
  // the refused call did not reach the service.
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/media/image"; }), 1);
  // Polled instead of read once, so the result does not depend on the fake having logged the
  // report by this moment.
  EXPECT_TRUE(test_support::eventually(
      [&] { return media.count("POST", "/v1/media/image/charges/" + charge + "/delivered") == 1; }));

  // The plugin: run by a holder of the token, with its secret and the account's token.
  ASSERT_EQ(answers[7]["status"], 200) << answers[7];
  EXPECT_EQ(answers[7]["body"]["status"], "success") << answers[7];
  // The extension may have received other kinds of messages, so the list is searched by type and
  // the last plugin call is kept. A default json is null, which is how the assertion after the
  // loop tells that none came.
  json call;
  for (const auto& c : blender.received())
    if (c["type"] == "plugin_call") call = c;
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["params"]["plugin_id"], "studio");
  EXPECT_EQ(call["params"]["tool"], "run");
  // What the caller sent as "params" reaches the extension as "args", with its content unchanged.
  EXPECT_EQ(call["params"]["args"], json({{"n", 1}}));
  // Compared as a whole object, so an extra entry fails too. The connection is passed on as its
  // access token under the manifest's name; the refresh token must not appear.
  EXPECT_EQ(call["params"]["secrets"], json({{"API_KEY", "sk-live"}, {"ROBLOX_TOKEN", "roblox-access"}}));
}

TEST(AgentToolsProcess, AManagedPluginCallAndAnImageJob) {
  // sodium_init() returns 0 the first time, 1 when the library is already set up and -1 on
  // failure, so both non-negative results are fine. It has to run before invocation_digest.
  ASSERT_GE(sodium_init(), 0);
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeMediaService media;
  fakes::FakeCrashService crash;
  fakes::FakeBlenderExtension blender({.managed = true});
  // The one state listed is already final, so a single status step is enough to expect a saved
  // picture and the script needs no waiting loop.
  media.set_states({"succeeded"});
  media.set_content({.body = fakes::FakeBlenderExtension::tiny_png(), .content_type = "image/png"});

  const fs::path data = home / "data" / "Vesk" / "data";
  const fs::path workspace = data / "sdk-workspaces" / "chat";
  fs::create_directories(workspace);
  const fs::path plugin = home / "data" / "com.quorrel.app" / "plugins" / "keyed";
  fs::create_directories(plugin);
  // This manifest has a secret but no connection, which is why the command checked at the end must
  // carry API_KEY and nothing else.
  std::ofstream(plugin / "plugin.json") << json{
      {"id", "keyed"},
      {"name", "Keyed"},
      {"description", "d"},
      {"handler", "handler.py"},
      {"secret", {{"name", "API_KEY"}}}}.dump();
  std::ofstream(plugin / "handler.py") << "def run(): pass\n";

  const std::string origin = "app://localhost";
  // The command travels as a string inside the request and is serialised once here. The text sent
  // and the text hashed are then the same bytes; a second dump with other spacing would give
  // another digest.
  const std::string invocation =
      json{{"type", "plugin_call"}, {"params", {{"plugin_id", "keyed"}, {"tool", "run"}, {"params", {{"n", 1}}}}}}
          .dump();
  const json reserve{
      {"action", "reserve"}, {"key", "k1"}, {"command_json", invocation}, {"digest", invocation_digest(invocation)}};
  // Steps 2 and 5 are the refused calls. Step 3 saves the ticket that step 4 submits, and step 6
  // saves the job id that steps 7 to 9 use, so each saving step must stay ahead of its users. The
  // ticket lies deeper in its answer and is picked by a path, the job id by a plain name.
  const json steps = json::array({
      {{"invoke", "set_session_token"}, {"args", {{"token", "session-jwt"}}}},
      {{"invoke", "set_plugin_secret"}, {"args", {{"id", "keyed"}, {"name", "API_KEY"}, {"value", "sk-live"}}}},
      {{"http", {{"path", "/v1/plugins/keyed/managed"}, {"body", reserve}}}},
      {{"http", {{"path", "/v1/plugins/keyed/managed"}, {"origin", origin}, {"body", reserve}}},
       {"save_as", "ticket"},
       {"field", "/result/ticket"}},
      {{"http",
        {{"path", "/v1/plugins/keyed/managed"},
         {"origin", origin},
         {"body", {{"action", "submit"}, {"ticket", "$ticket"}}}}}},
      {{"http", {{"path", "/v1/media/image/jobs"}, {"body", {{"prompt", "a cat"}, {"output_dir", workspace}}}}}},
      {{"http",
        {{"path", "/v1/media/image/jobs"},
         {"origin", origin},
         {"body", {{"prompt", "a cat"}, {"output_dir", workspace}}}}},
       {"save_as", "job"},
       {"field", "job_id"}},
      {{"http",
        {{"path", "/v1/media/image/jobs/status"},
         {"origin", origin},
         {"body", {{"job_id", "$job"}, {"output_dir", workspace}}}}}},
      {{"invoke", "image_job_status"}, {"args", {{"workspaceKey", "chat"}, {"jobId", "$job"}}}},
      {{"invoke", "video_job_status"}, {"args", {{"workspaceKey", "a/b"}, {"jobId", "$job"}}}},
  });
  auto answers = run_tools_probe(home, steps, media.base_url(), blender.port(), crash.dsn());
  // The helper merely records a wrong count, so the test has to stop here itself before it reads
  // answers by step.
  ASSERT_EQ(answers.size(), steps.size());

  // Without an Origin or the token: refused before anything runs.
  EXPECT_EQ(answers[2]["status"], 403);
  EXPECT_EQ(answers[2]["body"]["message"], "Origin or token required");
  EXPECT_EQ(answers[5]["status"], 403);
  EXPECT_EQ(answers[5]["body"]["code"], "origin_or_token_required");

  // The managed operation: reserved, then run with the plugin's secret, which the caller never sees.
  ASSERT_EQ(answers[3]["status"], 200) << answers[3];
  // Asserted along with the HTTP status, because the submit in step 4 depends on the ticket in
  // this answer.
  ASSERT_EQ(answers[3]["body"]["status"], "success") << answers[3];
  ASSERT_EQ(answers[4]["status"], 200) << answers[4];
  EXPECT_EQ(answers[4]["body"]["result"]["state"], "terminal") << answers[4];
  // The whole answer is searched as text, so the secret would be found in any member, however
  // deep.
  EXPECT_EQ(answers[4].dump().find("sk-live"), std::string::npos);
  // The last ledger entry is the command as the extension got it. The caller's text had no
  // "secrets" member, so the one found in this command was added on the way there.
  auto ledger = blender.ledger();
  ASSERT_FALSE(ledger.empty());
  ASSERT_TRUE(ledger.back().command_json.has_value());
  const json command = json::parse(*ledger.back().command_json);
  EXPECT_EQ(command["type"], "plugin_call");
  EXPECT_EQ(command["params"]["secrets"], json({{"API_KEY", "sk-live"}}));

  // The image job: accepted, saved by its status check, and seen by the page's command.
  ASSERT_EQ(answers[6]["status"], 202) << answers[6];
  const std::string job = answers[6]["body"]["job_id"];
  ASSERT_EQ(answers[7]["status"], 200) << answers[7];
  EXPECT_EQ(answers[7]["body"]["status"], "succeeded");
  const std::string file = answers[7]["body"]["file"];
  EXPECT_TRUE(fs::exists(workspace / file));
  // The page's command uses jobId where the HTTP route uses job_id, and it must name the same file
  // that the status check saved.
  EXPECT_EQ(answers[8], json({{"jobId", job}, {"status", "succeeded"}, {"file", file}}));
  // The job's state is asked for twice, in steps 7 and 8, but the picture is downloaded once.
  EXPECT_EQ(media.count("GET", "/v1/media/image/jobs/", "/content"), 1u);
  // The workspace key "a/b" contains a slash. The error is about the chat id although the job id
  // is a real one, so the key is what this command refuses.
  EXPECT_EQ(answers[9], json({{"code", "invalid_chat_id"}, {"httpStatus", 400}}));
}

// The service's picture with a member of its own holding `values` numbers,
// sent gzipped: a hundred is an ordinary reply and the picture is saved; a
// million in a few kilobytes, far inside the byte limit, is refused by its
// count before it is held as a tree, and the caller gets the failed upstream's
// answer with the refund, the charge is reported undelivered and the failure
// is reported.
TEST(AgentToolsProcess, APictureReplyOfAMillionValuesInAFewKilobytesIsAFailedUpstream) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  const std::string charge = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  // One reply size with what it must lead to: the HTTP status the caller gets and the number of
  // entries left in the workspace.
  struct Case {
    std::size_t values;
    unsigned status;
    std::size_t files;
  };
  const Case cases[] = {{100, 200, 1}, {1'000'000, 502, 0}};
  // Each case gets its own home and fakes, so requests and files are counted from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    test_support::TempDir home;
    fakes::FakeMediaService media;
    fakes::FakeCrashService crash;
    std::string body = json{{"image_base64", base64(png)}, {"mime_type", "image/png"}}.dump();
    // Takes off the closing brace so that one more member can be appended as text. With values = 3
    // the body ends in ,"usage":[0,0,0]} and the loop starts at 1 because the first zero is
    // already written.
    body.pop_back();
    body += R"(,"usage":[0)";
    for (std::size_t i = 1; i < c.values; ++i) body += ",0";
    body += "]}";
    const std::string sent = test_support::gzip(body);
    ASSERT_FALSE(sent.empty());
    media.set_image_reply({200, sent, charge, "gzip"});
    // Queued in both cases, but it matters to the refused one: the refund of 1 given here must
    // come back in the caller's answer.
    media.queue_charge_reply("undelivered", {200, R"({"refunded_prompts":1})"});

    const fs::path workspace = home / "data" / "Vesk" / "data" / "sdk-workspaces" / "chat";
    fs::create_directories(workspace);
    const json steps = json::array({
        {{"invoke", "set_session_token"}, {"args", {{"token", "session-jwt"}}}},
        {{"http",
          {{"path", "/v1/media/image"},
           {"origin", "app://localhost"},
           {"body", {{"prompt", "a cat"}, {"output_dir", workspace.string()}}}}}},
    });
    // No Blender here: its bridge port is one nobody listens on.
    auto answers = run_tools_probe(home, steps, media.base_url(), 9, crash.dsn());
    ASSERT_EQ(answers.size(), steps.size());
    EXPECT_EQ(answers[1]["status"], c.status) << answers[1];
    std::size_t files = 0;
    // Counts whatever lies directly in the workspace, so a partly written picture would also break
    // the expected zero of the refused case.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(workspace)) ++files;
    EXPECT_EQ(files, c.files);
    const auto requests = media.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/media/image"; }), 1)
        << "asked once, never again";
    // The accepted case ends with its delivery report; the checks below this block belong to the
    // refused one.
    if (c.status == 200) {
      EXPECT_TRUE(test_support::eventually(
          [&] { return media.count("POST", "/v1/media/image/charges/" + charge + "/delivered") == 1; }));
      continue;
    }
    // These two bounds prove that the case is what it claims to be. Each value takes two
    // characters, so the plain body is about 2,000,000 bytes, while the compressed one must stay
    // under 16,384.
    ASSERT_LT(sent.size(), 16u * 1024) << "a few kilobytes on the wire";
    ASSERT_GT(body.size(), 1'000'000u);
    EXPECT_EQ(answers[1]["body"], json({{"code", "image_generation_failed"},
                                        {"message", "Image generation failed. Please try again."},
                                        {"refunded_prompts", 1},
                                        {"status", "error"}}));
    // The log copied above is enough here, without polling: the refund in the caller's answer
    // comes from the reply to this report, so the report was made before that answer.
    std::vector<fakes::ReceivedRequest> undelivered;
    for (const auto& r : requests) {
      if (r.target == "/v1/media/image/charges/" + charge + "/undelivered") undelivered.push_back(r);
    }
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(json::parse(undelivered[0].body), json({{"reason", "payload_invalid"}}));
    EXPECT_EQ(media.count("POST", "/v1/media/image/charges/" + charge + "/delivered"), 0u);
    // The failure report goes to another fake and nothing in the caller's answer depends on it, so
    // it is waited for, up to a minute.
    EXPECT_TRUE(test_support::eventually(
        [&] {
          for (const auto& e : crash.envelopes()) {
            const json event = e.event();
            // value() throws on anything but an object, so the type is tested first. The message
            // is matched by its ending, which leaves the text before the colon open.
            if (event.is_object() &&
                event.value("message", "").ends_with(": media_image_bridge.upstream_payload_invalid")) {
              return true;
            }
          }
          return false;
        },
        60s));
  }
}

}  // namespace
