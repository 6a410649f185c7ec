/*
 * Exercises the crash reporting code at three levels: pure helpers, the bound client with its
 * scopes, and the HTTP transport against a fake server. The fixture binds a client whose transport
 * only records, so a test changes scopes, captures, and then reads back the parsed envelopes. The
 * bound client and the root scope outlive a single test, which is why the fixture undoes both. The
 * HTTP test runs its io_context on a second thread and uses flush as the point after which the
 * server's view may be read.
 */
#include "src/core/logging/sentry.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "src/core/http/http_client.h"
#include "tests/fakes/fake_crash_service.h"

namespace app_lib::core::logging::sentry {
namespace {
using namespace std::chrono_literals;

TEST(Dsn, ParsesAndRejects) {
  auto d = Dsn::parse("https://0123abcd@o1.ingest.example.io:8443/base/42");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->public_key, "0123abcd");
  EXPECT_EQ(d->host, "o1.ingest.example.io");
  EXPECT_EQ(d->port, 8443);
  EXPECT_EQ(d->project_id, "42");
  EXPECT_EQ(d->envelope_url(), "https://o1.ingest.example.io:8443/base/api/42/envelope/");
  EXPECT_EQ(d->to_string(), "https://0123abcd@o1.ingest.example.io:8443/base/42");
  EXPECT_EQ(d->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123abcd");
  // Each entry breaks one rule: empty text, no scheme, a scheme other than HTTP, no key, no
  // project, a project that is not a number, a port that is not a number, and no host.
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/abc",
                          "https://k@h:x/1", "https://k@/1"}) {
    EXPECT_FALSE(Dsn::parse(bad).has_value()) << bad;
  }
}

// Stores each envelope inside send itself, so nothing is ever pending and flush can answer true at
// once. The mutex lets send and envelopes run on different threads.
class RecordingTransport : public Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<fakes::Envelope> envelopes() {
    std::lock_guard lock(mu);
    std::vector<fakes::Envelope> out;
    for (const auto& s : sent) out.push_back(*fakes::parse_envelope(s));
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.dsn = *Dsn::parse("https://key@host/1");
    o.release = "quorrel@test";
    o.environment = "test";
    o.transport = transport;
    bind_client(std::make_shared<Client>(o));
  }
  void TearDown() override {
    // Unbinding comes first, then the root scope is emptied, so tags and breadcrumbs from one test
    // cannot show up in the next one's events.
    bind_client(nullptr);
    configure_root_scope([](Scope& s) { s.clear(); });
  }
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

TEST_F(HubTest, PushedScopesAreIsolated) {
  // Set outside the guard, so the inner scope has to inherit it: the first event is expected to
  // carry both "runtime" and "area".
  configure_scope([](Scope& s) { s.set_tag("runtime", "asio"); });
  {
    ScopeGuard g;
    configure_scope([](Scope& s) {
      s.set_tag("area", "one");
      s.set_fingerprint({"a", "b"});
      s.add_attachment({"log.txt", "text/plain", "tail"});
    });
    capture_message("first", Level::Warning);
  }
  // The guard has ended by now, so the tag, fingerprint and attachment set under it must be gone
  // from this event.
  capture_message("second", Level::Error);
  auto envs = transport->envelopes();
  ASSERT_EQ(envs.size(), 2u);
  auto first = envs[0].event();
  EXPECT_EQ(first["message"], "first");
  EXPECT_EQ(first["level"], "warning");
  EXPECT_EQ(first["tags"]["area"], "one");
  EXPECT_EQ(first["tags"]["runtime"], "asio");
  EXPECT_EQ(first["fingerprint"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(first["release"], "quorrel@test");
  ASSERT_EQ(envs[0].attachments().size(), 1u);
  EXPECT_EQ(envs[0].attachments()[0].payload, "tail");
  EXPECT_EQ(envs[0].attachments()[0].header["content_type"], "text/plain");
  auto second = envs[1].event();
  EXPECT_FALSE(second["tags"].contains("area"));
  EXPECT_FALSE(second.contains("fingerprint"));
  EXPECT_TRUE(envs[1].attachments().empty());
  EXPECT_EQ(envs[0].header["event_id"], first["event_id"]);
  EXPECT_EQ(first["event_id"].get<std::string>().size(), 32u);
}

TEST_F(HubTest, BreadcrumbsKeepTheMostRecentHundred) {
  // Messages run from "0" to "149". Keeping the last hundred drops "0" to "49", so index 0 holds
  // "50" and index 99 holds "149".
  for (int i = 0; i < 150; ++i) add_breadcrumb(Breadcrumb{.category = "log", .message = std::to_string(i)});
  capture_message("x", Level::Error);
  auto crumbs = transport->envelopes().at(0).event()["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0]["message"], "50");
  EXPECT_EQ(crumbs[99]["message"], "149");
  EXPECT_EQ(crumbs[0]["category"], "log");
}

TEST_F(HubTest, BeforeSendSeesAndChangesEveryEvent) {
  ClientOptions o;
  o.dsn = *Dsn::parse("https://key@host/1");
  o.transport = transport;
  o.before_send = [](Event e) -> std::optional<Event> {
    e.tags["seen"] = "yes";
    return e;
  };
  // Replaces the client bound in SetUp but shares its transport, so the event still lands in the
  // fixture's recorder.
  bind_client(std::make_shared<Client>(o));
  capture_message("m", Level::Info);
  EXPECT_EQ(transport->envelopes().at(0).event()["tags"]["seen"], "yes");
}

// Index 14 holds the version digit and index 19 the variant, whose two fixed top bits leave only
// 8, 9, a or b. The values are random, so several are drawn.
TEST(UuidV4, CanonicalLowerCaseVersion4) {
  for (int i = 0; i < 20; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(HttpTransport, PostsEnvelopesWithAuthAndHonoursRetryAfter) {
  fakes::FakeCrashService fake;
  boost::asio::io_context io;
  // Without this guard, run() could return before the first request is posted, and the later sends
  // would have no thread to complete them.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto http = http::Client::create(io.get_executor());
    auto dsn = *Dsn::parse(fake.dsn());
    auto transport = make_http_transport(http, dsn);
    Client client(ClientOptions{.dsn = dsn, .release = "quorrel@t", .transport = transport});
    Scope scope;
    Event e;
    e.message = "hello";
    client.capture_event(e, scope);
    ASSERT_TRUE(client.flush(10s));
    ASSERT_TRUE(fake.wait_for_envelopes(1, 10s));
    auto env = fake.envelopes().at(0);
    EXPECT_EQ(env.target, "/api/42/envelope/");
    EXPECT_NE(env.auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(env.event()["message"], "hello");
    EXPECT_EQ(fake.requests().at(0).headers["content-type"], "application/x-sentry-envelope");

    // A long body (an HTML error page) still leaves the status and the pause.
    fake.set_responder([](const fakes::ReceivedRequest&) {
      // The 429 asks for a 60 second pause, far longer than the test takes, so the third capture
      // is certain to fall inside it.
      return fakes::Reply{429, {{"Retry-After", "60"}}, std::string(200 * 1024, 'x')};
    });
    client.capture_event(e, scope);
    ASSERT_TRUE(client.flush(10s));
    client.capture_event(e, scope);  // dropped while paused
    ASSERT_TRUE(client.flush(10s));
    // One accepted request plus the one answered with 429; the third event never reaches the
    // server.
    EXPECT_EQ(fake.requests().size(), 2u);
    http->shutdown();
  }
  // The guard has to go before the join: while it exists run() does not return, and join would
  // wait forever.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace app_lib::core::logging::sentry
