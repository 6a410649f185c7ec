/*
 * Checks the image route from its parsing helpers up to whole requests answered by a local fake of
 * the media service. The first tests call pure functions and the save gate directly. The others
 * post through a fixture that points the service's base URL at the fake, keeps a session token in
 * a memory-backed store, and then compares three things: the route's answer, the files in the
 * output folder and the settlement requests the fake received. Settlement may go on after the
 * answer is returned, so those tests poll for it. The retry tests also replace the clock, and time
 * there moves only when a test advances it.
 */
#include "src/core/server/media_image_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/async/time.h"
#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_route_files.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/gzip.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_image_route {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lower-case and hyphenated, as ApiSession::charge_id requires. The fixture sends it padded with
// spaces but looks for it unpadded in the settlement path, so charged tests also prove that the
// route trims the value.
constexpr std::string_view kCharge = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// The object form may leave out optional members or give them as null, while the array form needs
// a place for each of the nine values: two values are refused even though both required ones are
// there.
TEST(ImageRequest, Bodies) {
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {R"({"prompt":"a","output_dir":"/x"})", true},
      {R"({"prompt":"a","output_dir":"/x","source_images":["a.png"],"model":null})", true},
      {R"(["a","/x",null,null,null,null,null,null,null])", true},
      {R"({"prompt":"a","output_dir":"/x","seed":1})", false},             // a tenth key
      {R"({"prompt":"a","prompt":"b","output_dir":"/x"})", false},         // repeated
      {R"({"prompt":"a","output_dir":"/x"} {})", false},                   // trailing bytes
      {R"({"prompt":"a","output_dir":"/x","source_images":[1]})", false},  // wrong type
      {R"(["a","/x"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request(c.body).has_value(), c.accepted) << c.body;
}

// The choice of member depends on both count and type: exactly one PNG goes as the plain string
// "source_image", while one JPEG or two PNGs go as the array "source_images_base64". With no
// source pictures neither member appears. The unset resolution is left out of the body instead of
// being sent as null.
TEST(ImageRequest, UpstreamBodyPutsASinglePngApart) {
  const Settings settings{{"model", "m"}, {"resolution", std::nullopt}};
  EXPECT_EQ(upstream_request_body("p", settings, {{"UE5H", true}}),
            json({{"prompt", "p"}, {"model", "m"}, {"source_image", "UE5H"}}));
  EXPECT_EQ(upstream_request_body("p", settings, {{"/9j/", false}}),
            json({{"prompt", "p"}, {"model", "m"}, {"source_images_base64", {"/9j/"}}}));
  EXPECT_EQ(upstream_request_body("p", settings, {{"A", true}, {"B", true}}),
            json({{"prompt", "p"}, {"model", "m"}, {"source_images_base64", {"A", "B"}}}));
  EXPECT_EQ(upstream_request_body("p", settings, {}), json({{"prompt", "p"}, {"model", "m"}}));
}

// Both orders of the two calls are tried on fresh gates, because the first call decides a gate for
// good. If both could return true, a picture could be saved and refunded at once.
TEST(ImageRequest, ASaveIsPublishedOnlyWhileTheRouteWaits) {
  SaveGate late;
  EXPECT_TRUE(late.expire());
  EXPECT_FALSE(late.begin_publish()) << "after the deadline nothing is published";
  SaveGate early;
  EXPECT_TRUE(early.begin_publish());
  EXPECT_FALSE(early.expire()) << "a publish under way is waited for, not reported undelivered";
}

// Runs the real handler against a fake service, with a temporary workspace and a signed-in
// session. The fake keeps the requests it received for the whole test, so tests that post more
// than once compare counts with an earlier value.
class ImageRoute : public testing::Test {
 protected:
  // The output folder must exist before a request names it. The base URL is given with a trailing
  // slash, yet tests look for the target "/v1/media/image", so the route has to join the two
  // without doubling the slash.
  ImageRoute() {
    fs::create_directories(out);
    env.set("QUORREL_API_BASE_URL", media.base_url() + "/");
    store = secret_store::SecretStore::open(tmp.path() / "vault", std::make_shared<platform::keychain::MemoryBackend>())
                .value();
    EXPECT_TRUE(store->set("session_token", secret_store::to_bytes("jwt")));
  }
  http::Response post(const json& body) { return post_text(body.dump()); }
  // Takes raw text so that a test can send a body that is not JSON. It blocks until the handler
  // has its answer, but background settlement can still be running when it returns.
  http::Response post_text(std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = std::string(kRoute);
    r.headers.add("origin", "app://localhost");
    r.body = http::memory_body(std::move(body));
    return async_runtime().block_on(handle(r, root, store)).value();
  }
  // A key in `extra` replaces the default of the same name, so a test can override the prompt or
  // the output folder as well as add settings.
  json request(json extra = json::object()) {
    json body{{"prompt", "a cat"}, {"output_dir", out.string()}};
    body.update(extra);
    return body;
  }
  // Sets the service's picture reply. With `charged` false the reply carries no charge id, which
  // leaves the route nothing to settle; tests that look only at the answer use that.
  void answer_image(std::string base64, std::string mime = "image/png", bool charged = true) {
    media.set_image_reply({200, json{{"image_base64", std::move(base64)}, {"mime_type", mime}}.dump(),
                           charged ? std::optional<std::string>("  " + std::string(kCharge) + " ") : std::nullopt});
  }
  // Matches the whole target, charge id included, so a report sent for a wrong or untrimmed id is
  // not counted. The local `out` hides the fixture's folder of the same name.
  std::vector<fakes::ReceivedRequest> charges(const std::string& action) {
    std::vector<fakes::ReceivedRequest> out;
    for (const auto& r : media.requests())
      if (r.target == "/v1/media/image/charges/" + std::string(kCharge) + "/" + action) out.push_back(r);
    return out;
  }
  // Counts whatever entry is in the folder, not just finished pictures, so a temporary file left
  // behind by a failed save would also make a zero check fail.
  std::size_t files() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++n;
    return n;
  }

  // Must stay ahead of `root` and `out`, whose initialisers build on its path. Members are
  // destroyed in reverse order, so the folder also outlives the store, the environment override
  // and the fake service.
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "sdk-workspaces";
  fs::path out = root / "chat";
  fakes::FakeMediaService media;
  test_support::EnvOverride env;
  std::shared_ptr<secret_store::SecretStore> store;
};

// The digest is checked against the bytes on disk, not those the service sent, because the picture
// is decoded and encoded again before it is saved.
TEST_F(ImageRoute, AGeneratedImageIsSavedAndReportedDelivered) {
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  answer_image(media_route::base64(png));
  auto reply = post(request({{"model", "m1"}}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json saved = json::parse(reply.body);
  const std::string file = saved["file"];
  ASSERT_TRUE(fs::exists(out / file));
  std::ifstream in(out / file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved["sha256"], sha256_hex(written));
  EXPECT_TRUE(saved["image_data_url"].get<std::string>().starts_with("data:image/"));
  // The service saw the signed request and, in the background, the delivered report.
  auto requests = media.requests();
  // The delivered report may already be among the requests, so the image request is found by its
  // target and not by its position.
  auto sent =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/media/image"; });
  ASSERT_NE(sent, requests.end());
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer jwt");
  EXPECT_EQ(sent->headers.at("x-quorrel-media-delivery"), "confirm");
  EXPECT_EQ(json::parse(sent->body), json({{"prompt", "a cat"}, {"model", "m1"}}));
  // The report is sent in the background after the answer, so it has to be waited for; checking
  // once could run ahead of it.
  EXPECT_TRUE(test_support::eventually([&] { return charges("delivered").size() == 1; }));
  EXPECT_TRUE(charges("undelivered").empty());
}

// In these cases the service has already charged for the picture, so the route must give the
// charge back, pass the refund count on to the caller and keep the folder empty. The caller sees
// one fixed message; the exact stage goes only to the crash report.
TEST_F(ImageRoute, FailuresAfterTheServiceAnsweredAreReportedUndeliveredAndLeaveNoFile) {
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  // The two size rows reach different checks. 16,777,217 characters break the encoded limit before
  // decoding. The 12,582,912 bytes of the other row encode to 12,582,912 / 3 * 4 = 16,777,216
  // characters, exactly the encoded limit, so they pass that check and fail only on the decoded
  // size.
  struct Case {
    std::string base64;
    std::string mime;
    unsigned status;
    std::string code;
    std::string stage;
    std::string reason;
  } cases[] = {
      {media_route::base64(png), "image/webp", 502, "image_generation_failed", "upstream_mime_invalid",
       "payload_invalid"},
      {std::string(kBase64Limit + 1, 'A'), "image/png", 413, "generated_image_too_large", "encoded_image_too_large",
       "body_too_large"},
      {"not base64!", "image/png", 502, "image_generation_failed", "image_base64_invalid", "payload_invalid"},
      {media_route::base64(std::string(kDecodedLimit + 1, 'x')), "image/png", 413, "generated_image_too_large",
       "decoded_image_too_large", "body_too_large"},
      {media_route::base64("not a picture"), "image/png", 500, "image_save_failed", "image_normalize_or_write_failed",
       "save_failed"},
      // Nothing decoded is no size problem: it fails as a picture, at the save.
      {"", "image/png", 500, "image_save_failed", "image_normalize_or_write_failed", "save_failed"},
  };
  // Counts the reports expected so far, since the fake's list grows from case to case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    answer_image(c.base64, c.mime);
    // Queued before the request, because the route waits for this answer and copies its refund
    // count into its own reply.
    media.queue_charge_reply("undelivered", {200, R"({"refunded_prompts":2})"});
    // The recorder is shared by the whole program, so the test looks for an increase of one and
    // not for a total.
    const std::size_t staged = fakes::ReportRecorder::get().count("media_image_bridge", c.stage);
    auto reply = post(request());
    EXPECT_EQ(reply.status, c.status) << c.code;
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(fakes::ReportRecorder::get().count("media_image_bridge", c.stage), staged + 1);
    EXPECT_EQ(body["message"], "Image generation failed. Please try again.");
    EXPECT_EQ(body["refunded_prompts"], 2) << c.code;
    auto reports = charges("undelivered");
    ASSERT_EQ(reports.size(), ++sent);
    EXPECT_EQ(json::parse(reports.back().body), json({{"reason", c.reason}}));
    EXPECT_EQ(files(), 0u) << c.code;
  }
  EXPECT_TRUE(charges("delivered").empty());
}

TEST_F(ImageRoute, AReplyOfAMillionValuesInAFewKilobytesIsAFailedUpstream) {
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  // The picture with a member of the service's own holding `values` numbers,
  // sent gzipped: a hundred is an ordinary reply, a million is refused by its
  // count although it is far inside the byte limit.
  struct Case {
    // The length of the extra array. `files` is the total in the folder after the case: the second
    // row expects 1 because the first row's picture is still there and the refused reply adds
    // none.
    std::size_t values;
    unsigned status;
    std::size_t files;
  } cases[] = {{100, 200, 1}, {1'000'000, 502, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    std::string body = json{{"image_base64", media_route::base64(png)}, {"mime_type", "image/png"}}.dump();
    // Drops the closing brace so that another member can be appended. The array starts with one 0
    // and the loop starts at 1, so it ends with exactly `values` numbers.
    body.pop_back();
    body += R"(,"usage":[0)";
    for (std::size_t i = 1; i < c.values; ++i) body += ",0";
    body += "]}";
    const std::string sent = test_support::gzip(body);
    ASSERT_FALSE(sent.empty());
    media.set_image_reply({200, sent, std::string(kCharge), "gzip"});
    media.queue_charge_reply("undelivered", {200, R"({"refunded_prompts":1})"});
    const std::size_t staged = fakes::ReportRecorder::get().count("media_image_bridge", "upstream_payload_invalid");
    const std::size_t undelivered = charges("undelivered").size();
    auto reply = post(request());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(files(), c.files);
    // The rest concerns the refused reply only; the ordinary one has been checked by its status
    // and its file.
    if (c.status != 502) continue;
    ASSERT_LT(sent.size(), 16u * 1024) << "a few kilobytes on the wire";
    // A million numbers take about two million bytes of text, roughly a tenth of the
    // 20,971,520-byte limit. The refusal therefore cannot come from the size of the body, packed
    // or unpacked.
    ASSERT_GT(body.size(), 1'000'000u);
    EXPECT_LT(body.size(), kSuccessBodyLimit);
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer, json({{"code", "image_generation_failed"},
                            {"message", "Image generation failed. Please try again."},
                            {"refunded_prompts", 1},
                            {"status", "error"}}));
    EXPECT_EQ(fakes::ReportRecorder::get().count("media_image_bridge", "upstream_payload_invalid"), staged + 1);
    auto reports = charges("undelivered");
    ASSERT_EQ(reports.size(), undelivered + 1);
    EXPECT_EQ(json::parse(reports.back().body), json({{"reason", "payload_invalid"}}));
  }
}

// Both lengths encode to the same 16,777,216 characters, so the encoded limit is met in both
// requests and only the decoded size tells them apart. Neither is charged, which keeps settlement
// out of the test.
TEST_F(ImageRoute, DecodedSizeLimitIsTwelveMebibytesLessOneByte) {
  // 12,582,911 bytes pass the size check and fail later only as a picture; one byte more is refused as too large.
  answer_image(media_route::base64(std::string(12'582'911, 'x')), "image/png", false);
  auto reply = post(request());
  EXPECT_EQ(json::parse(reply.body)["code"], "image_save_failed");
  answer_image(media_route::base64(std::string(12'582'912, 'x')), "image/png", false);
  reply = post(request());
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(json::parse(reply.body)["code"], "generated_image_too_large");
}

// The picture is not valid base64, so both requests fail after the charge and send an undelivered
// report. The refund count is missing for two reasons: the 404 released nothing, and the 200
// released the charge but its body holds no number to read.
TEST_F(ImageRoute, SettlementAnswersDecideTheRetry) {
  // 404: not retried; 503 (no answer within the one attempt): the background retry starts.
  answer_image("!!", "image/png");
  media.queue_charge_reply("undelivered", {404, "{}"});
  auto reply = json::parse(post(request()).body);
  EXPECT_FALSE(reply.contains("refunded_prompts"));
  // A body that is not JSON still counts as released, without a count.
  media.queue_charge_reply("undelivered", {200, "released"});
  reply = json::parse(post(request()).body);
  EXPECT_FALSE(reply.contains("refunded_prompts"));
  // One report for each of the two requests: neither answer led to a second attempt.
  EXPECT_EQ(charges("undelivered").size(), 2u);
}

TEST_F(ImageRoute, RequestRefusals) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the route reads the file.
  std::ofstream(out / "pic.png", std::ios::binary) << fakes::FakeBlenderExtension::tiny_png();
  const std::string digest = sha256_hex(fakes::FakeBlenderExtension::tiny_png());
  // The digest is excluded in upper case while sha256_hex writes lower case, so the 409 below
  // holds only if the comparison ignores case.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The rows fail at successive checks: the prompt at 2,001 characters or only blanks, a folder
  // outside the workspaces root, four source pictures where three are allowed, a missing file, and
  // a picture whose digest the caller excluded.
  struct Case {
    json body;
    unsigned status;
    std::string code;
  } cases[] = {
      {request({{"prompt", std::string(2001, 'a')}}), 400, "invalid_request"},
      {request({{"prompt", "  "}}), 400, "invalid_request"},
      {request({{"output_dir", (tmp.path() / "elsewhere").string()}}), 400, "invalid_output_dir"},
      {request({{"source_images", {"a", "b", "c", "d"}}}), 400, "invalid_source_images"},
      {request({{"source_image", "missing.png"}}), 400, "invalid_source_image"},
      {request({{"source_image", "pic.png"}, {"exclude_source_sha256", {upper}}}), 409,
       "generated_source_needs_followup"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(json::parse(reply.body)["code"], c.code) << c.body;
  }
  EXPECT_EQ(post(request({{"prompt", std::string(2000, 'a')}, {"model", "x"}})).status, 502u)
      << "2,000 characters reach the service (which answers nothing usable here)";
  // 16,385 spaces are not valid JSON either, so the 413 shows that the size is judged before the
  // body is parsed.
  auto too_long = post_text(std::string(kRequestBodyLimit + 1, ' '));
  EXPECT_EQ(too_long.status, 413u);
  // The accepted prompt has 2,000 letters, so a run of 2,001 could only come from the refused
  // request. Finding none proves that it was stopped before the service was called.
  const auto requests = media.requests();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                           [](const auto& r) { return r.body.find(std::string(2001, 'a')) != std::string::npos; }));
}

TEST_F(ImageRoute, AClientThatLeavesBeforeTheServiceAnswersEndsTheServiceRequest) {
  // A service that takes the request and never answers.
  fakes::FakeModelService silent;
  // The gate is never opened, so the response headers never come and the route stays in its wait
  // for them.
  silent.script(std::string(kRoute), {fakes::ModelReply{.head_after_gate = "never"}});
  env.set("QUORREL_API_BASE_URL", silent.base_url() + "/");
  http::Request r;
  r.method = "POST";
  r.target = std::string(kRoute);
  r.headers.add("origin", "app://localhost");
  r.body = http::memory_body(request().dump());
  std::optional<http::Response> reply;
  // The handler blocks its thread until it has an answer, so it runs on a second one while the
  // test plays the client. `reply` is written there and read only after the join.
  std::thread route([&] { reply = async_runtime().block_on(handle(r, root, store)).value(); });
  // The client may leave only once the service holds the request; cancelling earlier would end the
  // route before there was a service request to break off.
  ASSERT_TRUE(silent.wait_for_requests_to(std::string(kRoute), 1, std::chrono::seconds(30)));
  r.peer_left.cancel();
  route.join();
  ASSERT_TRUE(reply);
  // Nobody is left to read an answer, so the connection is to be closed without one. The fake must
  // also see its own client go, which proves the outgoing request was ended and not left to time
  // out.
  EXPECT_TRUE(reply->close_unanswered);
  EXPECT_TRUE(silent.wait_for_client_gone(1, std::chrono::seconds(30)));
  EXPECT_EQ(files(), 0u);
}

// The source is a tiny picture, under the size at which sources are shrunk, so the service must
// get exactly the bytes of the file in base64.
TEST_F(ImageRoute, APngSourceTravelsAsSourceImage) {
  std::ofstream(out / "pic.png", std::ios::binary) << fakes::FakeBlenderExtension::tiny_png();
  answer_image(media_route::base64(fakes::FakeBlenderExtension::tiny_png()), "image/png", false);
  ASSERT_EQ(post(request({{"source_image", "pic.png"}})).status, 200u);
  auto requests = media.requests();
  auto sent =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/media/image"; });
  ASSERT_NE(sent, requests.end());
  EXPECT_EQ(json::parse(sent->body)["source_image"], media_route::base64(fakes::FakeBlenderExtension::tiny_png()));
}

// The request was made with `a1`. The store then holds a newer token of the same account, one of
// another account, and none at all; only the first may replace the request's own token, as the
// charge belongs to account "a".
TEST_F(ImageRoute, SettlementFollowsTheSignedInAccount) {
  // Tokens of account "a" and account "b" (only the "sub" claim is read).
  const std::string a1 = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIn0.one";
  const std::string a2 = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIn0.two";
  const std::string b = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJiIn0.three";
  ApiSession session{media.base_url(), store, a1, std::string(kCharge)};
  ASSERT_TRUE(store->set("session_token", secret_store::to_bytes(a2)));
  EXPECT_EQ(current_token(session), a2) << "the same account's fresh token";
  ASSERT_TRUE(store->set("session_token", secret_store::to_bytes(b)));
  EXPECT_EQ(current_token(session), a1) << "another account signed in meanwhile: the request's own token";
  ASSERT_TRUE(store->clear("session_token"));
  EXPECT_EQ(current_token(session), a1) << "signed out: the request's own token, for the refund";
}

// Adds a clock that stands still until a test advances it, so retry delays of minutes take no real
// time. Tests wait until a task sleeps before they advance; a task that began its 5 s sleep after
// the advance would be due at 10 s and would not wake.
class SettlementClock : public ImageRoute {
 protected:
  // Must come before the override that refers to it, so that the override is taken away first when
  // the fixture is destroyed.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  const platform::async::TimePoint start = clock.now();

  // Waits until a task sleeps on the clock until `due` (a task of an earlier
  // case of the program may sleep on it too).
  bool sleeping_until(platform::async::TimePoint due) { return clock.wait_for_deadline(due, due).has_value(); }
};

// The 503 leaves the charge open, so the caller gets no refund count and the report is handed to
// the background. The second attempt must carry the same reason as the first.
TEST_F(SettlementClock, AnUnansweredUndeliveredReportIsRetriedAfterFiveSeconds) {
  answer_image(media_route::base64(fakes::FakeBlenderExtension::tiny_png()), "image/webp");
  media.queue_charge_reply("undelivered", {503, "{}"});
  media.queue_charge_reply("undelivered", {200, R"({"refunded_prompts":1})"});
  auto reply = post(request());
  EXPECT_EQ(reply.status, 502u);
  EXPECT_FALSE(json::parse(reply.body).contains("refunded_prompts")) << "the 503 released nothing yet";
  ASSERT_EQ(charges("undelivered").size(), 1u);
  ASSERT_TRUE(sleeping_until(start + std::chrono::seconds(5)));
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(test_support::eventually([&] { return charges("undelivered").size() == 2; }));
  EXPECT_EQ(json::parse(charges("undelivered").back().body), json({{"reason", "payload_invalid"}}));
}

// The background retry waits 5 s, 30 s, 120 s and 300 s before its attempts, and
// ends on the first answer that is not a 5xx: it lands, is refused, or is lost.
TEST_F(SettlementClock, TheUndeliveredRetryFollowsItsScheduleToTheEnd) {
  // A row's delays add up from the route's answer: four failed attempts fall at 5, 35, 155 and 455
  // s, while the row with the 403 ends with its second attempt at 35 s.
  struct Case {
    std::vector<fakes::ChargeReply> retries;  // answers to the background attempts
    std::size_t attempts;                     // background attempts made
    std::string ending;                       // the crash report, or the log line, that ends it
  } cases[] = {
      {{{503, "{}"}, {500, "{}"}, {502, "{}"}, {503, "{}"}}, 4, "image_undelivered_report_lost"},
      {{{500, "{}"}, {403, "{}"}}, 2, "image_undelivered_retry_refused"},
      {{{405, "{}"}}, 1, "undelivered retry refused (upstream 405 Method Not Allowed)"},
      {{{503, "{}"}, {503, "{}"}, {200, R"({"refunded_prompts":1})"}}, 3, "undelivered report landed on retry"},
  };
  const std::chrono::seconds delays[] = {std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(120),
                                         std::chrono::seconds(300)};
  auto& recorder = fakes::ReportRecorder::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    // Endings are counted from zero in each case, so the check for exactly one is not upset by an
    // earlier case.
    recorder.clear();
    const std::size_t before = charges("undelivered").size();
    answer_image(media_route::base64(fakes::FakeBlenderExtension::tiny_png()), "image/webp");
    // This first 503 answers the route's own report and starts the background retry; the answers
    // queued after it go to the retry attempts in order.
    media.queue_charge_reply("undelivered", {503, "{}"});
    for (const auto& r : c.retries) media.queue_charge_reply("undelivered", r);
    ASSERT_EQ(post(request()).status, 502u);
    // Taken from the clock and not from `start`, because earlier cases have already moved the time
    // on.
    auto due = clock.now();
    for (std::size_t i = 0; i < c.attempts; ++i) {
      due += delays[i];
      ASSERT_TRUE(sleeping_until(due)) << "attempt " << i + 1;
      clock.advance(delays[i]);
      // Beyond `before` there is the route's own report plus i + 1 background attempts, hence i +
      // 2. Waiting for the request here keeps the clock still until the attempt has really been
      // made.
      ASSERT_TRUE(test_support::eventually([&] { return charges("undelivered").size() == before + i + 2; }))
          << "attempt " << i + 1;
    }
    ASSERT_TRUE(test_support::eventually(
        [&] { return recorder.count("media_image_bridge", c.ending) == 1 || recorder.log_count(c.ending) == 1; }));
    // The last attempt's own limits sleep on this clock until its request is
    // wound up; no further attempt sleeps beyond that.
    EXPECT_TRUE(test_support::eventually([&] { return !clock.next_deadline().has_value(); }))
        << "no attempt after the one that ended it";
    EXPECT_EQ(charges("undelivered").size(), before + c.attempts + 1);
  }
}

// The picture is already saved when the reports fail, so the caller still gets 200. After the
// third failure there is one crash report and no undelivered report, which would refund a picture
// the caller has.
TEST_F(SettlementClock, ADeliveredReportFailingThreeTimesIsAWarning) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  answer_image(media_route::base64(fakes::FakeBlenderExtension::tiny_png()));
  for (int i = 0; i < 3; ++i) media.queue_charge_reply("delivered", {500, "{}"});
  ASSERT_EQ(post(request()).status, 200u);
  // Attempts at once, after 0.5 s and after another 1 s.
  ASSERT_TRUE(sleeping_until(start + std::chrono::milliseconds(500)));
  // The second attempt is due at 500 ms and the third a further second later, at 1,500 ms. The
  // clock is moved in two steps because the second sleep starts only after the second attempt has
  // failed.
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(sleeping_until(start + std::chrono::milliseconds(1'500)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(test_support::eventually(
      [&] { return recorder.count("media_image_bridge", "image_delivered_report_failed") == 1; }));
  EXPECT_EQ(charges("delivered").size(), 3u);
  EXPECT_TRUE(charges("undelivered").empty());
}

}  // namespace
}  // namespace app_lib::core::server::media_image_route
