/*
 * Checks the helpers shared by the media routes without a network: mapping of service errors,
 * parsing of error bodies, request and response building, and bounded body reading. Tables drive
 * the mapping tests, while the body tests feed read_bounded_body from a scripted queue or a
 * channel. The time limit test replaces the clock and moves it by hand, so it has to wait for the
 * reader to go to sleep before each step.
 */
#include "src/core/server/media_route.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"

namespace app_lib::core::server::media_route {
namespace {

namespace pa = platform::async;
using namespace std::chrono_literals;
using nlohmann::json;

// Every part is optional, so err({}) stands for an answer whose body told nothing.
UpstreamError err(std::optional<std::string> code, std::optional<std::string> message = {},
                  std::optional<std::uint32_t> refunded = {}) {
  return UpstreamError{std::move(code), std::move(message), refunded};
}

TEST(MediaRouteMapping, Table) {
  struct Case {
    const char* name;
    MediaOperation op;
    unsigned upstream;
    UpstreamError error;
    unsigned status;
    std::string code;
    std::string log_code;
    std::string message;  // empty: not checked
  };
  // One character over the 200 that bounded_message accepts, so the row using it expects the fixed
  // text.
  const std::string long_message(201, 'x');
  const Case cases[] = {
      {"401 with a known code", MediaOperation::video_submit, 401, err("video_copyright"), 401, "sign_in_required",
       "upstream_unauthorized", "Sign in to use video generation."},
      {"401 of a check", MediaOperation::video_status_check, 401, err("anything"), 401, "sign_in_required",
       "upstream_unauthorized", "Sign in to check video generation."},
      {"404 check ignores the code", MediaOperation::video_status_check, 404, err("draft_not_found"), 404,
       "video_job_not_found", "job_not_found", "The video job was not found."},
      {"404 submit draft", MediaOperation::video_submit, 404, err("draft_not_found"), 404, "draft_not_found",
       "upstream_draft_not_found", "This draft has expired. Make a new one."},
      {"video code under image", MediaOperation::image_generation, 400, err("video_copyright"), 502,
       "image_generation_failed", "upstream_http_failed", "Image generation failed. Please try again."},
      {"fixed message wins", MediaOperation::image_generation, 400, err("image_copyright", "theirs"), 400,
       "image_copyright", "upstream_content_refused",
       "The image model can't use protected characters or brands. Describe it in your own words."},
      {"service message used", MediaOperation::image_generation, 413, err("source_image_too_large", "too big"), 413,
       "source_image_too_large", "upstream_source_image_too_large", "too big"},
      {"201-character message falls back", MediaOperation::image_generation, 413,
       err("source_image_too_large", long_message), 413, "source_image_too_large", "upstream_source_image_too_large",
       "Source image exceeds the 12 MiB limit."},
      {"413 submit without a row", MediaOperation::video_submit, 413, err("nope"), 502, "video_generation_failed",
       "upstream_http_failed", ""},
      {"504 of a check", MediaOperation::video_status_check, 504, err("video_provider_timeout"), 502,
       "video_generation_failed", "upstream_http_failed", ""},
      {"email confirmation renamed", MediaOperation::video_status_check, 403, err("email_confirmation_required"), 403,
       "email_verification_required", "upstream_email_verification_required", ""},
      {"429 plain", MediaOperation::video_submit, 429, err({}), 429, "rate_limited", "upstream_rate_limited", ""},
      {"duration on check", MediaOperation::video_status_check, 400, err("unsupported_video_duration", " 5 s only "),
       400, "unsupported_video_duration", "upstream_unsupported_duration", "5 s only"},
  };
  // The result depends on operation, status and code together: video_copyright is unknown to image
  // generation and ends as a general 502. A fixed message beats the service's own, and a service
  // message that is used arrives trimmed, " 5 s only " as "5 s only".
  for (const Case& c : cases) {
    MappedError m = map_upstream_error(c.op, c.upstream, c.error);
    EXPECT_EQ(m.status, c.status) << c.name;
    EXPECT_EQ(m.code, c.code) << c.name;
    EXPECT_EQ(m.log_code, c.log_code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(m.message, c.message) << c.name;
    }
  }
}

// The accepted range is 1 to 100,000 inclusive; 0 and 100,001 are dropped. The 500 takes the
// general fallback and the 400 a row of its own, and both must treat the number alike.
TEST(MediaRouteMapping, RefundedCountsOnEveryRow) {
  for (auto [given, kept] : std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>>{
           {0, std::nullopt}, {1, 1}, {100'000, 100'000}, {100'001, std::nullopt}}) {
    EXPECT_EQ(map_upstream_error(MediaOperation::video_submit, 500, err({}, {}, given)).refunded_prompts, kept)
        << given;
    EXPECT_EQ(map_upstream_error(MediaOperation::video_submit, 400, err("video_copyright", {}, given)).refunded_prompts,
              kept)
        << given;
  }
}

TEST(MediaRouteUpstreamError, Parse) {
  EXPECT_EQ(UpstreamError::parse(R"({"error_code":"image_copyright","extra":1})").error_code, "image_copyright");
  // The array form is positional: code, message, refunded prompts. It needs all three, as the
  // two-element array below is refused.
  auto array = UpstreamError::parse(R"(["c","m",3])");
  EXPECT_EQ(array.error_code, "c");
  EXPECT_EQ(array.message, "m");
  EXPECT_EQ(array.refunded_prompts, 3u);
  // One bad part voids the whole value: a wrong type or a repeated member leaves all three fields
  // absent, not just the one concerned.
  for (const char* bad : {R"({"error_code":5})", "not json", "", R"({"refunded_prompts":"2"})",
                          R"({"error_code":"a","error_code":"b"})", R"(["c","m"])"}) {
    auto e = UpstreamError::parse(bad);
    EXPECT_FALSE(e.error_code || e.message || e.refunded_prompts) << bad;
  }
}

TEST(MediaRouteUpstreamError, BoundedMessage) {
  std::string two_hundred;
  // 200 characters but 400 bytes, which shows that the bound counts characters.
  for (int i = 0; i < 200; ++i) two_hundred += "\xC3\xA9";  // é, two bytes each
  EXPECT_EQ(err({}, two_hundred).bounded_message(), two_hundred);
  EXPECT_EQ(err({}, two_hundred + "e").bounded_message(), std::nullopt);
  // A message of blanks counts as none, and a tab or line break inside the text refuses it as
  // well.
  EXPECT_EQ(err({}, "  \n ").bounded_message(), std::nullopt);
  EXPECT_EQ(err({}, "a\tb").bounded_message(), std::nullopt);
  EXPECT_EQ(err({}, "a\nb").bounded_message(), std::nullopt);
}

TEST(MediaRouteHelpers, SafeCodesAndBodies) {
  EXPECT_TRUE(is_safe_code("generation_unavailable"));
  // Refused in turn: empty, a digit, an upper-case letter, and too long.
  for (const char* bad : {"", "code1", "Code", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(is_safe_code(bad)) << bad;
  }
  auto r = media_error_json(413, "c", "m", 2, std::string_view("https://app"));
  // The JSON library keeps object members sorted by name, so the exact text can be compared.
  EXPECT_EQ(r.body, R"({"code":"c","message":"m","refunded_prompts":2,"status":"error"})");
  EXPECT_EQ(r.find_header("access-control-allow-origin"), "https://app");
  EXPECT_EQ(r.find_header("content-type"), "application/json");
  EXPECT_EQ(failure_line("/v1/media/video", "x", 502, 500),
            "[media] /v1/media/video failed: x (http 502, upstream Some(500))");
  EXPECT_EQ(failure_line("/v1/media/video", "x", 400, std::nullopt),
            "[media] /v1/media/video failed: x (http 400, upstream None)");
  // A setting without a value is left out, the later of two equal names wins, and the prompt keeps
  // its spaces, so trimming is the caller's task.
  const std::pair<std::string, std::optional<std::string>> settings[] = {{"model", "a"}, {"size", {}}, {"model", "b"}};
  EXPECT_EQ(prompt_request_json(" p ", settings), (json{{"prompt", " p "}, {"model", "b"}}));
}

TEST(MediaRouteHelpers, AuthenticatedRequest) {
  // The trailing slashes of the base are removed, so the path joins with exactly one.
  auto req = authenticated_api_request("POST", "https://api.example///", "/v1/media/image", "tok", 180s);
  EXPECT_EQ(req.url, "https://api.example/v1/media/image");
  // Authorization is the only header set; a caller sending JSON has to add its content type.
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].value, "Bearer tok");
  ASSERT_TRUE(req.timeouts);
  EXPECT_EQ(req.timeouts->total, 180s);
}

// Each call hands out the front piece, so the queue must hold one for every pull. It is shared
// with the test, which can refill it after a read has finished.
ChunkSource source_of(std::shared_ptr<std::deque<std::expected<std::string, core::http::Failure>>> pieces) {
  return [pieces]() -> boost::asio::awaitable<std::expected<std::string, core::http::Failure>> {
    auto next = std::move(pieces->front());
    pieces->pop_front();
    co_return next;
  };
}

std::expected<std::string, BodyReadFailure> read_all(std::vector<std::string> chunks,
                                                     std::optional<std::uint64_t> length, std::size_t limit) {
  auto pieces = std::make_shared<std::deque<std::expected<std::string, core::http::Failure>>>();
  for (auto& c : chunks) pieces->push_back(std::move(c));
  // An empty piece marks the end of the body.
  pieces->push_back(std::string());
  auto r = async_runtime().block_on(read_bounded_body(length, source_of(pieces), std::nullopt, limit));
  // The outer value is the finished task, the inner one the outcome of the read.
  return r.value();
}

TEST(MediaRouteBody, Limits) {
  EXPECT_EQ(read_all({"abc", "de"}, std::nullopt, 5).value(), "abcde");
  auto over = read_all({"abc", "def"}, std::nullopt, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, BodyReadKind::too_large);
  // Only accepted pieces count: "abc" fits in 5, and "def" would make 6 and is refused whole,
  // leaving 3. A single piece of six leaves 0.
  EXPECT_EQ(over.error().received, 3u);
  auto one_piece = read_all({"abcdef"}, std::nullopt, 5);
  ASSERT_FALSE(one_piece);
  EXPECT_EQ(one_piece.error().received, 0u);
  // Three bytes would fit, but the declared length of 6 is over the limit and is enough to refuse.
  auto declared = read_all({"abc"}, 6, 5);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, BodyReadKind::too_large);

  auto failing = std::make_shared<std::deque<std::expected<std::string, core::http::Failure>>>();
  failing->push_back(std::string("ab"));
  failing->push_back(std::unexpected(core::http::Failure{.code = core::http::HttpError::Timeout}));
  auto timed = async_runtime().block_on(read_bounded_body(std::nullopt, source_of(failing), std::nullopt, 10)).value();
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, BodyReadKind::timed_out);
  // The first read used up both pieces, so the second one meets just this failure.
  failing->push_back(std::unexpected(core::http::Failure{.code = core::http::HttpError::Receive}));
  auto cut = async_runtime().block_on(read_bounded_body(std::nullopt, source_of(failing), std::nullopt, 10)).value();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, BodyReadKind::interrupted);
}

TEST(MediaRouteBody, IdleAndTotalLimitsOnTheToolkitClock) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  // A piece every 50 s: never idle for 60 s, but the whole body passes 195 s.
  auto pieces = pa::unbounded_channel<std::string>();
  auto rx = std::make_shared<decltype(pieces.second)>(std::move(pieces.second));
  ChunkSource next = [rx]() -> boost::asio::awaitable<std::expected<std::string, core::http::Failure>> {
    auto piece = co_await rx->recv();
    // A closed channel reads as the end of the body. The sender stays alive through the test, so
    // that cannot happen here.
    if (!piece) co_return std::string();
    co_return std::move(*piece);
  };
  const pa::TimePoint start = clock.now();
  auto task =
      async_runtime().spawn(read_bounded_body(std::nullopt, next, BodyTimeLimits{.idle = 60s, .total = 195s}, 1 << 20));
  auto waits_until = [&](pa::TimePoint deadline) {
    // Advancing before the reader sleeps again would base its next idle deadline on the wrong
    // time, so both the sleeper and its deadline are awaited.
    return test_support::eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == deadline; });
  };
  for (int i = 0; i < 3; ++i) {
    // The idle deadline restarts with each piece: 60 s, then 50 + 60 = 110 s, then 160 s after the
    // start.
    ASSERT_TRUE(waits_until(start + 50s * i + 60s)) << i;
    clock.advance(50s);
    ASSERT_TRUE(pieces.first.send("0123456789"));
  }
  // After the third piece, at 150 s, the idle deadline would be 210 s, so the total limit of 195 s
  // comes first; 45 s more reach it with 30 bytes received.
  ASSERT_TRUE(waits_until(start + 195s));
  clock.advance(45s);
  auto r = async_runtime().block_on(task.join()).value();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, BodyReadKind::timed_out);
  EXPECT_EQ(r->error().received, 30u);
  EXPECT_EQ(r->error().elapsed, 195s);
}

}  // namespace
}  // namespace app_lib::core::server::media_route
