#include "src/lib/fetch_client.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/async/time.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/support/free_port.h"

namespace app_lib::fetch_client {
namespace {

namespace plugins = platform::desktop::plugins;
using namespace std::chrono_literals;

std::string text(const platform::desktop::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HttpFetchClient, SendsThePagesRequestAndReturnsTheWholeResponse) {
  fakes::FakeCrashService server;
  server.set_responder([](const fakes::ReceivedRequest& r) {
    return fakes::Reply{.status = r.method == "PUT" ? 201u : 404u,
                        .headers = {{"X-Answer", "yes"}},
                        .body = "",
                        .pieces = {{"he", 0ms}, {"llo", 20ms}}};
  });
  HttpFetchClient client;
  plugins::HttpRequest req;
  req.method = "PUT";
  req.url = server.base_url() + "/things?a=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Page", "1"}};
  req.body = {'{', '}'};
  std::atomic<bool> cancelled{false};
  auto r = client.send(req, cancelled);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(text(r->body), "hello");
  bool found = false;
  for (const auto& [k, v] : r->headers) found = found || (k == "X-Answer" && v == "yes");
  EXPECT_TRUE(found);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things?a=1");
  EXPECT_EQ(seen[0].headers["x-page"], "1");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpFetchClient, ACancelledRequestEndsWithoutWaitingForTheServer) {
  // The server holds its answer for longer than any run, and the client's own
  // limits wait on a clock that stands still: only the cancellation can end
  // the request.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  fakes::FakeCrashService server;
  server.set_responder([](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .headers = {}, .body = "late", .delay_before_headers = std::chrono::hours(1)};
  });
  HttpFetchClient client;
  plugins::HttpRequest req;
  req.url = server.base_url() + "/slow";

  std::atomic<bool> already{true};
  auto r = client.send(req, already);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request cancelled");
  EXPECT_TRUE(server.requests().empty());

  std::atomic<bool> cancelled{false};
  auto sending = std::async(std::launch::async, [&] { return client.send(req, cancelled); });
  EXPECT_TRUE(server.wait_for_requests(1, 30s));
  cancelled = true;
  // A generous wait only keeps a send that ignored the flag from hanging the
  // suite; the clock then moves past the client's limits to end it.
  bool ended = sending.wait_for(60s) == std::future_status::ready;
  if (!ended) clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(ended) << "the cancelled request went on";
  r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request cancelled");
}

TEST(HttpFetchClient, AFailedConnectionIsAnError) {
  HttpFetchClient client;
  plugins::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
  std::atomic<bool> cancelled{false};
  auto r = client.send(req, cancelled);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// The answer keeps at most the limit: a body of exactly the limit comes whole,
// whether its length is declared or not; one byte past it fails with the
// limit's text, and a declared length past it is refused at its first piece.
constexpr std::uint64_t kPiece = 64 * 1024;

TEST(HttpFetchClient, AnswersABodyUpToTheLimitAndRefusesOnePastIt) {
  const struct {
    const char* name;
    std::uint64_t bytes;
    bool declared;
  } cases[] = {
      {"declared, at the limit", kMaxFetchBody, true},
      {"chunked, at the limit", kMaxFetchBody, false},
      {"declared, one byte past it", kMaxFetchBody + 1, true},
      {"chunked, one byte past it", kMaxFetchBody + 1, false},
  };
  fakes::GeneratedBodyServer server;
  HttpFetchClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + (c.declared ? "declared" : "chunked") + std::to_string(c.bytes);
    fakes::GeneratedReply reply{.headers = {{"content-type", "application/octet-stream"}},
                                .pieces = (c.bytes + kPiece - 1) / kPiece,
                                .piece = [bytes = c.bytes](std::uint64_t i) {
                                  return std::string(static_cast<std::size_t>(std::min(kPiece, bytes - i * kPiece)),
                                                     static_cast<char>('a' + i % 26));
                                }};
    if (c.declared) reply.content_length = c.bytes;
    server.route(path, reply);
    plugins::HttpRequest req;
    req.url = server.base_url() + path;
    std::atomic<bool> cancelled{false};
    auto r = client.send(req, cancelled);
    if (c.bytes <= kMaxFetchBody) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->body.size(), c.bytes);
      // Every piece in its place: the last one's letter at the end.
      EXPECT_EQ(r->body.front(), 'a');
      EXPECT_EQ(r->body.back(), 'a' + (c.bytes / kPiece - 1) % 26);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "response body above 67108864 bytes");
    }
  }
  // The declared one past the limit was refused long before its end.
  EXPECT_LT(server.bytes_sent("/declared" + std::to_string(kMaxFetchBody + 1)), kMaxFetchBody / 2);
}

}  // namespace
}  // namespace app_lib::fetch_client
