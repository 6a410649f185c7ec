#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/gzip.h"
#include "tests/support/other_user.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace platform::http {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The collected limit of the requests whose body size is not what they test.
constexpr std::size_t kAnyBody = 64 * 1024 * 1024;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    clients_.clear();
    work_.reset();
    runner_.join();
  }

  std::shared_ptr<Client> client(ClientOptions opts = {}) {
    clients_.push_back(Client::create(io_.get_executor(), std::move(opts)));
    return clients_.back();
  }

  // Collects the body within a limit far past any of these tests' bodies, or hands it to `body`.
  Result send(const std::shared_ptr<Client>& c, Request req, BodyReader body = BodyLimit::kept(kAnyBody)) {
    auto fut = c->async_send(std::move(req), std::move(body), asio::use_future);
    if (fut.wait_for(30s) != std::future_status::ready) return std::unexpected(Failure{HttpError::Internal, "hung"});
    return fut.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::vector<std::shared_ptr<Client>> clients_;
  fakes::FakeCrashService fake_;
};

TEST_F(HttpClientTest, PostsBodyAndReadsResponse) {
  fake_.set_responder([](const fakes::ReceivedRequest&) {
    return fakes::Reply{201, {{"X-Answer", "yes"}}, "created"};
  });
  Request req{.method = "POST", .url = fake_.base_url() + "/v1/things?a=1", .body = "{\"k\":1}"};
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"X-Install-Id", "abc"});
  auto r = send(client(), std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  EXPECT_EQ(r->header("x-answer"), "yes");
  auto got = fake_.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/things?a=1");
  EXPECT_EQ(got.body, "{\"k\":1}");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["x-install-id"], "abc");
  EXPECT_EQ(got.headers.count("expect"), 0u);
}

TEST_F(HttpClientTest, BodyWithoutContentTypeGetsNoFormType) {
  auto r = send(client(), Request{.method = "PUT", .url = fake_.base_url() + "/x", .body = "raw"});
  ASSERT_TRUE(r.has_value());
  auto got = fake_.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "raw");
  EXPECT_EQ(got.headers.count("content-type"), 0u);
}

TEST_F(HttpClientTest, StreamsBothWays) {
  std::string big(300'000, 'z');
  fake_.set_responder([&](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, big}; });
  std::size_t produced = 0;
  Request req{.method = "POST", .url = fake_.base_url() + "/upload"};
  req.body_source = [&](char* buf, std::size_t cap) -> std::optional<std::size_t> {
    std::size_t n = std::min<std::size_t>(cap, 100'000 - produced);
    std::fill(buf, buf + n, 'u');
    produced += n;
    return n;
  };
  std::size_t received = 0;
  BodyConsumer count{BodyLimit::passed_through(), [&](std::string_view chunk) {
                       received += chunk.size();
                       return true;
                     }};
  auto r = send(client(), std::move(req), std::move(count));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(received, big.size());
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(fake_.requests().at(0).body, std::string(100'000, 'u'));
}

// A pulled transfer hands over its head before the body exists, the body
// chunk by chunk (the transfer pauses while a chunk waits), and ends on abort.
TEST_F(HttpClientTest, PulledTransfersGiveTheHeadFirstAndStopOnAbort) {
  fakes::FakeModelService service;
  fakes::ModelReply held{.status = 201, .headers = {{"x-one", "1"}, {"x-one", "2"}}};
  held.pieces = {{"first", std::nullopt}, {std::string(2'000'000, 'b'), "rest"}};
  fakes::ModelReply never{.status = 200};
  never.pieces = {{"a", std::nullopt}, {"b", "never"}};
  service.script("/held", {held});
  service.script("/never", {never});
  auto c = client();
  auto shared = std::make_shared<const std::string>("{\"k\":2}");
  auto run = [&](auto body) { return asio::co_spawn(io_, body(), asio::use_future).get(); };

  auto t = c->open(Request{.method = "POST", .url = service.base_url() + "/held", .shared_body = shared},
                   BodyLimit::passed_through());
  auto head = run([&]() -> asio::awaitable<std::expected<Response, Failure>> { co_return co_await t->head(); });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->headers.size(), 3u);  // two "x-one" and "transfer-encoding"
  service.release("rest");
  std::string body;
  for (;;) {
    auto chunk =
        run([&]() -> asio::awaitable<std::expected<std::string, Failure>> { co_return co_await t->next_chunk(); });
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body, "first" + std::string(2'000'000, 'b'));
  EXPECT_EQ(service.requests_to("/held").at(0).body, *shared);

  auto cut = c->open(Request{.url = service.base_url() + "/never"}, BodyLimit::passed_through());
  auto first =
      run([&]() -> asio::awaitable<std::expected<std::string, Failure>> { co_return co_await cut->next_chunk(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  cut->abort();
  auto after =
      run([&]() -> asio::awaitable<std::expected<std::string, Failure>> { co_return co_await cut->next_chunk(); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, HttpError::Aborted);
  EXPECT_TRUE(service.wait_for_client_gone(1, 10s));
}

// A body read names its limit; a consumer without one does not compile.
static_assert(!std::is_constructible_v<BodyConsumer, std::function<BodyAnswer(std::string_view)>>);
static_assert(!std::is_default_constructible_v<BodyLimit>);

// A kept limit holds for a pulled reader and for a consumer alike: the reader
// is handed the body's first `limit` bytes at most, and a body above them
// fails with TooLarge naming the limit; one of exactly `limit` bytes passes.
TEST_F(HttpClientTest, AKeptBodyLimitHandsOverNoMoreThanItsBytes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
  };
  const Case cases[] = {
      {"exactly the limit", 300'000, 300'000},
      {"one byte over", 300'001, 300'000},
      {"several pause windows over", 3'000'000, 100'000},
      {"nothing kept", 10, 0},
  };
  fakes::FakeModelService service;
  auto path_of = [&](const Case& c) { return "/body" + std::to_string(&c - cases) + "/"; };
  for (const auto& c : cases) {
    fakes::ModelReply reply{.status = 200};
    // Without a length: only the bytes tell the size.
    for (std::size_t sent = 0; sent < c.size; sent += 70'000) {
      reply.pieces.push_back({std::string(std::min<std::size_t>(70'000, c.size - sent), 'k'), std::nullopt});
    }
    service.script(path_of(c), {reply, reply});
  }
  auto cl = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = service.base_url() + path_of(c);
    const bool fits = c.size <= c.limit;
    const std::string refused = "response body above " + std::to_string(c.limit) + " bytes";

    auto t = cl->open(Request{.url = url}, BodyLimit::kept(c.limit));
    auto pulled = asio::co_spawn(
                      io_,
                      [t]() -> asio::awaitable<std::expected<std::size_t, Failure>> {
                        std::size_t n = 0;
                        for (;;) {
                          auto chunk = co_await t->next_chunk();
                          if (!chunk) co_return std::unexpected(chunk.error());
                          if (chunk->empty()) co_return n;
                          n += chunk->size();
                        }
                      },
                      asio::use_future)
                      .get();
    if (fits) {
      ASSERT_TRUE(pulled) << pulled.error().message;
      EXPECT_EQ(*pulled, c.size);
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().code, HttpError::TooLarge);
      EXPECT_EQ(pulled.error().message, refused);
    }

    std::size_t seen = 0;
    Request req{.url = url};
    BodyConsumer count{BodyLimit::kept(c.limit), [&](std::string_view chunk) {
                         seen += chunk.size();
                         return true;
                       }};
    auto r = send(cl, std::move(req), std::move(count));
    EXPECT_EQ(seen, std::min(c.size, c.limit));
    if (fits) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, HttpError::TooLarge);
      EXPECT_EQ(r.error().message, refused);
    }
  }
}

// Pieces that arrived but were not pulled yet are dropped on abort: the
// reader gets the abort, never a piece from after it asked to stop.
TEST_F(HttpClientTest, AnAbortedPulledTransferDropsThePiecesWaitingForItsReader) {
  fakes::FakeModelService service;
  fakes::ModelReply held{.status = 200};
  held.pieces = {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "never"}};
  service.script("/held", {held});
  auto c = client();
  auto run = [&](auto body) { return asio::co_spawn(io_, body(), asio::use_future).get(); };
  auto t = c->open(Request{.url = service.base_url() + "/held"}, BodyLimit::passed_through());
  auto head = run([&]() -> asio::awaitable<std::expected<Response, Failure>> { co_return co_await t->head(); });
  ASSERT_TRUE(head) << head.error().message;
  ASSERT_TRUE(service.wait_for_pieces_written(2, 10s));
  t->abort();
  ASSERT_TRUE(service.wait_for_client_gone(1, 10s));
  auto after =
      run([&]() -> asio::awaitable<std::expected<std::string, Failure>> { co_return co_await t->next_chunk(); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, HttpError::Aborted);
}

// A reader that takes every waiting piece at once gets the whole body in
// order, across the pauses of a body several windows long, then nothing at
// its end; an aborted transfer answers Aborted.
TEST_F(HttpClientTest, PulledPiecesTakenTogetherKeepTheirOrderAcrossPauses) {
  fakes::FakeModelService service;
  fakes::ModelReply many{.status = 200};
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    std::string piece = std::string(100'000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    whole += piece;
    many.pieces.push_back({piece, std::nullopt});
  }
  fakes::ModelReply held{.status = 200};
  held.pieces = {{"a", std::nullopt}, {"b", "never"}};
  service.script("/many", {many});
  service.script("/held", {held});
  auto c = client();
  using Chunks = std::expected<PulledChunks, Failure>;
  auto pull = [&](const std::shared_ptr<PulledTransfer>& t) {
    return asio::co_spawn(
               io_, [t]() -> asio::awaitable<Chunks> { co_return co_await t->next_chunks(); }, asio::use_future)
        .get();
  };

  auto t = c->open(Request{.url = service.base_url() + "/many"}, BodyLimit::passed_through());
  // More than a window is written before the first pull.
  ASSERT_TRUE(service.wait_for_pieces_written(12, std::chrono::seconds(10)));
  std::string body;
  for (;;) {
    auto chunks = pull(t);
    ASSERT_TRUE(chunks) << chunks.error().message;
    if (chunks->chunks.empty()) break;
    for (const auto& piece : chunks->chunks) {
      EXPECT_FALSE(piece.empty());
      body += piece;
    }
  }
  EXPECT_TRUE(body == whole) << body.size() << " of " << whole.size() << " bytes";
  auto after_end = pull(t);
  ASSERT_TRUE(after_end);
  EXPECT_TRUE(after_end->chunks.empty());

  auto cut = c->open(Request{.url = service.base_url() + "/held"}, BodyLimit::passed_through());
  auto first = pull(cut);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunks, std::vector<std::string>{"a"});
  EXPECT_EQ(first->pieces, 1u);
  cut->abort();
  auto after = pull(cut);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, HttpError::Aborted);
}

// Every line of a head counts against one budget, trailers and interim
// answers too: past its bytes or its fields the request fails with the bound
// named, however its body is read, and within it the trailers are dropped.
TEST_F(HttpClientTest, TheStatusHeaderAndTrailerLinesShareOneBoundAndTrailersAreDropped) {
  const std::string pad(1024, 'v');
  auto trailer = [pad](std::uint64_t i) { return fmt::format("X-Trailer-{}: {}", i, pad); };
  auto reply = [](std::uint64_t trailers, auto line) {
    return fakes::GeneratedReply{.headers = {{"content-type", "text/plain"}},
                                 .pieces = 2,
                                 .piece = [](std::uint64_t i) { return i == 0 ? std::string("hello ") : "world"; },
                                 .trailers = trailers,
                                 .trailer = line,
                                 .packed_bytes = 64 * 1024};
  };
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 0; i < kMaxHeadFields + 1; ++i) fields.emplace_back(fmt::format("x-f{}", i), "1");
  fakes::GeneratedReply many_fields = reply(0, trailer);
  many_fields.headers = fields;
  fakes::GeneratedReply fields_at_the_bound = many_fields;
  fields_at_the_bound.headers.resize(kMaxHeadFields - 2);  // with Connection and Transfer-Encoding
  fakes::GeneratedReply interim = reply(0, trailer);
  interim.interim_answers = ~0ull;
  const std::string bytes_refusal = "response headers and trailers above 262144 bytes";
  const std::string fields_refusal = "response headers and trailers above 1000 fields";
  struct Case {
    const char* name;
    fakes::GeneratedReply reply;
    std::optional<std::string> refusal;  // none: the body arrives whole
  };
  const Case cases[] = {
      {"a few trailers", reply(3, trailer), std::nullopt},
      {"fields up to the bound", fields_at_the_bound, std::nullopt},
      {"trailers without end", reply(~0ull, trailer), bytes_refusal},
      {"short trailers without end", reply(~0ull, [](std::uint64_t i) { return fmt::format("t{}: v", i); }),
       fields_refusal},
      {"one field past the bound", many_fields, fields_refusal},
      {"interim answers without end", interim, bytes_refusal},
  };
  fakes::GeneratedBodyServer peer;
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer.route("/head", k.reply);
    const Request req{.url = peer.base_url() + "/head"};
    auto collected = send(c, req, BodyLimit::kept(1024));
    std::string consumed;
    auto streamed = send(c, req, BodyConsumer{BodyLimit::passed_through(), [&](std::string_view chunk) {
                                                consumed += chunk;
                                                return true;
                                              }});
    auto t = c->open(req, BodyLimit::passed_through());
    auto pulled = asio::co_spawn(
                      io_,
                      [t]() -> asio::awaitable<std::expected<std::string, Failure>> {
                        std::string all;
                        for (;;) {
                          auto chunk = co_await t->next_chunk();
                          if (!chunk) co_return std::unexpected(chunk.error());
                          if (chunk->empty()) co_return all;
                          all += *chunk;
                        }
                      },
                      asio::use_future)
                      .get();
    if (!k.refusal) {
      ASSERT_TRUE(collected) << collected.error().message;
      EXPECT_EQ(collected->body, "hello world");
      for (const auto& h : collected->headers) EXPECT_FALSE(h.name.starts_with("X-Trailer")) << h.name;
      ASSERT_TRUE(streamed) << streamed.error().message;
      EXPECT_EQ(consumed, "hello world");
      ASSERT_TRUE(pulled) << pulled.error().message;
      EXPECT_EQ(*pulled, "hello world");
      continue;
    }
    for (const Result* r : {&collected, &streamed}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().code, HttpError::TooLarge);
      EXPECT_EQ(r->error().message, *k.refusal);
    }
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, HttpError::TooLarge);
    EXPECT_EQ(pulled.error().message, *k.refusal);
  }
}

// A body cut into 1-byte chunks reaches a puller whole and in order, held
// as joined pieces however far the reader falls behind (never more of them
// than the window's bound), with the count of the pieces curl handed over
// beside it; a kept limit still hands over exactly its bytes.
TEST_F(HttpClientTest, APeerThatSendsSingleBytesIsJoinedWithinTheWindowAndCounted) {
  constexpr std::uint64_t kBytes = 3 * 1024 * 1024;  // three windows
  fakes::GeneratedBodyServer peer;
  peer.route("/tiny", fakes::GeneratedReply{.pieces = kBytes,
                                            .piece = [](std::uint64_t i) { return std::string(1, 'a' + i % 26); },
                                            .packed_bytes = 64 * 1024});
  auto c = client();
  using Chunks = std::expected<PulledChunks, Failure>;
  auto pull = [&](const std::shared_ptr<PulledTransfer>& t) {
    return asio::co_spawn(
               io_, [t]() -> asio::awaitable<Chunks> { co_return co_await t->next_chunks(); }, asio::use_future)
        .get();
  };
  auto t = c->open(Request{.url = peer.base_url() + "/tiny"}, BodyLimit::passed_through());
  // The reader comes back once a window has gone out: most of it waits in
  // the client, the rest in the sockets' buffers.
  ASSERT_TRUE(test_support::eventually([&] { return peer.bytes_sent("/tiny") >= 1024 * 1024; }));
  std::uint64_t pieces = 0;
  std::uint64_t bytes = 0;
  std::size_t most_held = 0;
  bool in_order = true;
  for (;;) {
    auto got = pull(t);
    ASSERT_TRUE(got) << got.error().message;
    if (got->chunks.empty()) break;
    pieces += got->pieces;
    most_held = std::max(most_held, got->chunks.size());
    for (const auto& chunk : got->chunks) {
      for (char ch : chunk) in_order = in_order && ch == static_cast<char>('a' + bytes++ % 26);
    }
  }
  EXPECT_EQ(bytes, kBytes);
  EXPECT_TRUE(in_order);
  // A piece per chunk, but for what curl read while the transfer was paused,
  // which it hands over as one piece at the resume: at most a read's worth
  // (128 KiB of framing) per pause, and a pause per half window drained.
  EXPECT_LE(pieces, kBytes);
  EXPECT_GT(pieces, kBytes * 9 / 10);
  EXPECT_LE(most_held, 1024u * 1024 / (16 * 1024) + 1);

  std::string kept;
  auto r = send(c, Request{.url = peer.base_url() + "/tiny"},
                BodyConsumer{BodyLimit::kept(100'000), [&](std::string_view chunk) {
                               kept += chunk;
                               return true;
                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "response body above 100000 bytes");
  EXPECT_EQ(kept.size(), 100'000u);
  auto collected = send(c, Request{.url = peer.base_url() + "/tiny"}, BodyLimit::kept(kBytes));
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->body.size(), kBytes);
}

// The header, idle and total limits pass on a manual clock, where the
// client's watchdog is the one sleeper; the fake stalls on real time far
// beyond any run, or on a gate the test opens, so no outcome waits on speed.
constexpr auto kStall = std::chrono::hours(1);

TEST_F(HttpClientTest, LimitsAreEnforced) {
  struct LimitCase {
    const char* name;
    fakes::Reply reply;
    Timeouts timeouts;
    bool head_arrives;
    std::chrono::milliseconds passes_at;  // from the start
    std::string_view message;
  };
  const LimitCase cases[] = {
      {"headers_late", fakes::Reply{200, {}, "x", kStall}, Timeouts{.headers = 200ms, .idle = 10s}, false, 200ms,
       "no response headers within 200 ms"},
      {"body_stalls", fakes::Reply{200, {}, "", 0ms, {{"a", kStall}}}, Timeouts{.headers = 10s, .idle = 200ms}, true,
       200ms, "no data delivered for 200 ms (the idle limit)"},
      {"total", fakes::Reply{200, {}, "", 0ms, {{"a", kStall}}}, Timeouts{.headers = 10s, .idle = 10s, .total = 300ms},
       true, 300ms, "Operation timed out after 300 milliseconds with 0 out of 1 bytes received (the total limit)"},
  };
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_responder([&](const fakes::ReceivedRequest&) { return c.reply; });
    auto head = std::make_shared<std::promise<void>>();
    Request req{.url = fake_.base_url() + "/" + c.name, .timeouts = c.timeouts};
    req.on_head = [head](const Response&) {
      head->set_value();
      return true;
    };
    const auto start = clock.now();
    auto result = client()->async_send(std::move(req), BodyLimit::kept(kAnyBody), asio::use_future);
    ASSERT_TRUE(fake_.wait_for_requests(++sent, 30s));
    if (c.head_arrives) {
      ASSERT_EQ(head->get_future().wait_for(30s), std::future_status::ready);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline().value_or(start) - start, c.passes_at);

    clock.advance(c.passes_at - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::Timeout) << r.error().message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A peer that sends framing alone (a chunk-size line whose extension never
// ends) hands over no byte of head or body: the idle and the total limit end
// it however much it sends, each named in the failure.
TEST_F(HttpClientTest, FramingAloneEndsAtTheIdleOrTotalLimitNamed) {
  const std::string extension(64 * 1024, 'e');
  fakes::GeneratedBodyServer peer;
  peer.route("/framing", fakes::GeneratedReply{.pieces = ~0ull,
                                               .piece = [&](std::uint64_t i) { return i == 0 ? "5;x=" : extension; },
                                               .pieces_are_framing = true});
  struct Case {
    const char* name;
    Timeouts timeouts;
    std::chrono::milliseconds passes_at;
    std::string message;
  };
  const Case cases[] = {
      {"idle", Timeouts{.headers = 10s, .idle = 200ms}, 200ms, "no data delivered for 200 ms (the idle limit)"},
      {"total", Timeouts{.headers = 10s, .idle = 0ms, .total = 300ms}, 300ms,
       "Operation timed out after 300 milliseconds with 0 bytes received (the total limit)"},
  };
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = std::make_shared<std::promise<void>>();
    Request req{.url = peer.base_url() + "/framing", .timeouts = c.timeouts};
    req.on_head = [head](const Response&) {
      head->set_value();
      return true;
    };
    const auto start = clock.now();
    const std::uint64_t before = peer.bytes_sent("/framing");
    auto result = client()->async_send(std::move(req), BodyLimit::kept(1024), asio::use_future);
    ASSERT_EQ(head->get_future().wait_for(30s), std::future_status::ready);
    // Tens of megabytes of framing move nothing on.
    ASSERT_TRUE(test_support::eventually([&] { return peer.bytes_sent("/framing") - before > 32 * 1024 * 1024; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline().value_or(start) - start, c.passes_at);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    clock.advance(c.passes_at);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Timeout);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A request asks for no compressed answer unless it says so. One that does
// counts each decoded piece against its reader's bound as it comes: a body
// of a few kilobytes that inflates without end stops at the bound, kept
// whole up to it, collected, streamed or pulled by a reader that comes late.
TEST_F(HttpClientTest, ACompressedBodyCountsItsDecodedBytesAgainstItsReadersBound) {
  fake_.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "ok"}; });
  ASSERT_TRUE(send(client(), Request{.url = fake_.base_url() + "/plain"}));
  ASSERT_TRUE(fake_.wait_for_requests(1, 30s));
  EXPECT_EQ(fake_.requests().at(0).headers.count("accept-encoding"), 0u);

  const test_support::ZeroBomb bomb = test_support::gzip_zero_bomb();
  ASSERT_FALSE(bomb.unit.empty());
  fakes::GeneratedBodyServer peer;
  peer.route("/bomb", fakes::GeneratedReply{.headers = {{"content-encoding", "gzip"}},
                                            .pieces = ~0ull,
                                            .piece = [&](std::uint64_t i) { return i == 0 ? bomb.first : bomb.unit; },
                                            .packed_bytes = 128 * 1024});
  constexpr std::size_t kBound = 8 * 1024 * 1024;
  const std::string refusal = "response body above 8388608 bytes";
  auto c = client();
  auto zeros = [](const std::string& s) { return std::all_of(s.begin(), s.end(), [](char ch) { return ch == 0; }); };

  // Not asked for, the body comes as it was sent.
  std::string raw;
  auto as_sent = send(c, Request{.url = peer.base_url() + "/bomb"},
                      BodyConsumer{BodyLimit::kept(1024), [&](std::string_view chunk) {
                                     raw += chunk;
                                     return true;
                                   }});
  ASSERT_FALSE(as_sent);
  EXPECT_EQ(as_sent.error().message, "response body above 1024 bytes");
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");

  const Request asking{.url = peer.base_url() + "/bomb", .accept_encoding = true};
  auto collected = send(c, asking, BodyLimit::kept(kBound));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().code, HttpError::TooLarge);
  EXPECT_EQ(collected.error().message, refusal);

  std::string streamed;
  auto consumed = send(c, asking, BodyConsumer{BodyLimit::kept(kBound), [&](std::string_view chunk) {
                                                 streamed += chunk;
                                                 return true;
                                               }});
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().message, refusal);
  EXPECT_EQ(streamed.size(), kBound);
  EXPECT_TRUE(zeros(streamed));

  // The reader comes back once the peer has sent far past the bound's worth.
  const std::uint64_t before = peer.bytes_sent("/bomb");
  auto t = c->open(asking, BodyLimit::kept(kBound));
  ASSERT_TRUE(test_support::eventually(
      [&] { return peer.bytes_sent("/bomb") - before > 64 * (bomb.unit.size() + 0) + bomb.first.size(); }));
  auto pulled = asio::co_spawn(
                    io_,
                    [t]() -> asio::awaitable<std::pair<std::string, std::optional<Failure>>> {
                      std::string all;
                      for (;;) {
                        auto chunk = co_await t->next_chunk();
                        if (!chunk) co_return std::pair{all, chunk.error()};
                        if (chunk->empty()) co_return std::pair{all, std::nullopt};
                        all += *chunk;
                      }
                    },
                    asio::use_future)
                    .get();
  ASSERT_TRUE(pulled.second);
  EXPECT_EQ(pulled.second->code, HttpError::TooLarge);
  EXPECT_EQ(pulled.second->message, refusal);
  EXPECT_EQ(pulled.first.size(), kBound);
  EXPECT_TRUE(zeros(pulled.first));

  // Passed through, nothing would bound what a decoding puller holds.
  auto unbounded = c->open(asking, BodyLimit::passed_through());
  auto head = asio::co_spawn(io_, unbounded->head(), asio::use_future).get();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, HttpError::InvalidRequest);
}

// A status or header line past libcurl's own line bound is named as that
// bound, not as the memory libcurl says ran out.
TEST_F(HttpClientTest, AHeadLinePastTheLibrarysLineBoundIsNamed) {
  const std::string long_text(1024 * 1024, 'h');
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nX-Long: " + long_text + "\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 " + long_text + "\r\nContent-Length: 2\r\n\r\nok",
  };
  for (const auto& reply : replies) {
    fakes::RawHttpServer peer(reply);
    auto r = send(client(), Request{.url = peer.url("/long")}, BodyLimit::kept(1024));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::TooLarge);
    EXPECT_EQ(r.error().message,
              "response status or header line above 102400 bytes (the likely cause; the protocol library reported it "
              "as running out of memory)");
  }
}

// A body that keeps moving outlives its idle limit many times over; each byte
// puts the limit off by the idle time from that byte.
TEST_F(HttpClientTest, IdleLimitCountsFromTheLastByte) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  std::promise<void> gates[3];
  fake_.set_responder([&](const fakes::ReceivedRequest&) {
    return fakes::Reply{200,
                        {},
                        "",
                        0ms,
                        {{"a", 0ms, gates[0].get_future().share()},
                         {"b", 0ms, gates[1].get_future().share()},
                         {"c", 0ms, gates[2].get_future().share()}}};
  });
  std::mutex mu;
  std::condition_variable arrived;
  std::string body;
  Request req{.url = fake_.base_url() + "/slow", .timeouts = Timeouts{.headers = 10s, .idle = 1000ms}};
  BodyConsumer keep{BodyLimit::passed_through(), [&](std::string_view chunk) {
                      std::lock_guard lock(mu);
                      body += chunk;
                      arrived.notify_all();
                      return true;
                    }};
  auto has = [&](std::string_view want) {
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 30s, [&] { return body == want; });
  };
  const auto start = clock.now();
  auto result = client()->async_send(std::move(req), std::move(keep), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  gates[0].set_value();
  ASSERT_TRUE(has("a"));
  clock.advance(600ms);
  gates[1].set_value();
  ASSERT_TRUE(has("ab"));
  clock.advance(999ms);  // past the first byte's limit
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline().value_or(start) - start, 1600ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  gates[2].set_value();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(body, "abc");
}

TEST_F(HttpClientTest, BodyAboveTheLimitIsRefused) {
  fake_.set_responder([&](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, std::string(5000, 'x')}; });
  auto r = send(client(), Request{.url = fake_.base_url() + "/big"}, BodyLimit::kept(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::TooLarge) << r.error().message;
  EXPECT_EQ(r.error().message, "response body above 1000 bytes");
  // Read to its end and kept nowhere when its caller keeps none of it.
  auto dropped = send(client(), Request{.url = fake_.base_url() + "/big"}, BodyLimit::passed_through());
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->status, 200);
  EXPECT_TRUE(dropped->body.empty());
}

TEST_F(HttpClientTest, ConnectionRefusedAndBadUrl) {
  auto port = test_support::free_loopback_port();
  auto r = send(client(), Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::Connect);
  r = send(client(), Request{.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::InvalidRequest);
}

// A connect that runs out of time is given up by curl, which closes that
// socket itself. Its number then goes to the next file opened: the client's
// own next socket, or someone else's file, which the client must leave alone.
TEST(HttpClientSockets, ASocketCurlClosedItselfLeavesItsNumberToTheNextOwner) {
  fakes::StallingListener stall;
  const Request stalled{.url = "http://127.0.0.1:" + std::to_string(stall.port()) + "/",
                        .timeouts = Timeouts{.connect = 100ms}};
  int pipe_fds[2] = {-1, -1};
  {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto client = Client::create(io.get_executor());
    auto send = [&] {
      auto fut = client->async_send(Request(stalled), BodyLimit::kept(kAnyBody), asio::use_future);
      EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
      return fut.get();
    };
    // The second connect gets the number the first one had.
    for (int i = 0; i < 2; ++i) {
      auto r = send();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, HttpError::Timeout) << i << ": " << r.error().message;
    }
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    client.reset();
    work.reset();
    runner.join();
  }
  // The client and everything its loop held are gone; the pipe is intact.
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(HttpClientTest, ExplicitProxyCarriesTheRequest) {
  ClientOptions opts;
  opts.proxy = fake_.base_url();
  auto r = send(client(opts), Request{.url = "http://service.invalid/health"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(fake_.requests().at(0).target, "http://service.invalid/health");
}

TEST_F(HttpClientTest, ManyConcurrentRequests) {
  auto c = client();
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < 64; ++i) {
    futures.push_back(c->async_send(Request{.url = fake_.base_url() + "/n" + std::to_string(i)},
                                    BodyLimit::kept(kAnyBody), asio::use_future));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake_.requests().size(), 64u);
}

// A peer that never answers holds a transfer only until its starter gives
// up: through the operation's cancellation (a task cancelled, the loser of
// a race) or the handle start() gave back.
TEST_F(HttpClientTest, ACancelledTransferEndsWhateverThePeerDoes) {
  fake_.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "x", kStall}; });
  const Timeouts unbounded{.connect = 10s, .headers = 0ms, .idle = 0ms, .total = 0ms};
  auto c = client();
  {
    SCOPED_TRACE("the operation's cancellation");
    asio::cancellation_signal signal;
    auto fut = c->async_send(Request{.url = fake_.base_url() + "/a", .timeouts = unbounded}, BodyLimit::kept(kAnyBody),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(fake_.wait_for_requests(1, 30s));
    asio::post(io_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::Aborted);
    EXPECT_EQ(r.error().message, "transfer cancelled by its starter");
  }
  {
    SCOPED_TRACE("the handle");
    std::promise<Result> done;
    auto handle = c->start(Request{.url = fake_.base_url() + "/b", .timeouts = unbounded}, BodyLimit::kept(kAnyBody),
                           [&done](Result r) { done.set_value(std::move(r)); });
    ASSERT_TRUE(fake_.wait_for_requests(2, 30s));
    handle.cancel();
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::Aborted);
  }
}

TEST_F(HttpClientTest, ShutdownFailsTransfersInFlight) {
  fake_.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "x", 5000ms}; });
  auto c = client();
  auto fut = c->async_send(Request{.url = fake_.base_url() + "/slow"}, BodyLimit::kept(kAnyBody), asio::use_future);
  ASSERT_TRUE(fake_.wait_for_requests(1, 10s));
  c->shutdown();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::Shutdown);
  r = send(c, Request{.url = fake_.base_url() + "/after"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::Shutdown);
}

TEST_F(HttpClientTest, HeadAnswersTheAnnouncedLengthWithoutABody) {
  fake_.set_responder([](const fakes::ReceivedRequest& r) {
    fakes::Reply reply{200, {}, ""};
    if (r.method == "HEAD") reply.announced_length = 12'345'678;
    return reply;
  });
  auto r = send(client(), Request{.method = "HEAD", .url = fake_.base_url() + "/model.bin"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "12345678");
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(fake_.requests().at(0).method, "HEAD");
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
TEST_F(HttpClientTest, RedirectsAreFollowedTenTimesButNotEleven) {
  fake_.set_responder([](const fakes::ReceivedRequest& r) {
    const int left = std::stoi(r.target.substr(5));
    if (left == 0) return fakes::Reply{200, {}, "arrived"};
    return fakes::Reply{302, {{"Location", "/hop/" + std::to_string(left - 1)}}, ""};
  });
  struct Case {
    const char* name;
    int hops;
    bool follow;
    bool ok;
    long status;
  };
  const Case cases[] = {
      {"ten", 10, true, true, 200},
      {"eleven", 11, true, false, 0},
      {"not_followed_by_default", 1, false, true, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.url = fake_.base_url() + "/hop/" + std::to_string(c.hops)};
    req.follow_redirects = c.follow;
    auto r = send(client(), std::move(req));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().message);
    if (r) {
      EXPECT_EQ(r->status, c.status);
    }
    if (r && c.status == 200) {
      EXPECT_EQ(r->body, "arrived");
    }
  }
}

// A redirect that stays on the request's origin keeps every header; one to
// another origin (here another port) arrives with only the headers that carry
// no credential.
TEST_F(HttpClientTest, CredentialHeadersStayWithTheirOrigin) {
  fakes::FakeCrashService other;
  const std::string elsewhere = other.base_url() + "/landed";
  fake_.set_responder([&](const fakes::ReceivedRequest& r) {
    if (r.target == "/here") return fakes::Reply{302, {{"Location", "/landed"}}, ""};
    if (r.target == "/away") return fakes::Reply{307, {{"Location", elsewhere}}, ""};
    return fakes::Reply{200, {}, "same origin"};
  });
  other.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "other origin"}; });
  struct Case {
    const char* path;
    fakes::FakeCrashService* lands_on;
    bool keeps_credentials;
  } cases[] = {{"/here", &fake_, true}, {"/away", &other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req{.url = fake_.base_url() + c.path};
    req.follow_redirects = true;
    req.headers = {{"X-Api-Key", "key-of-the-set"},
                   {"Authorization", "Bearer token-of-the-set"},
                   {"Range", "bytes=0-"},
                   {"Accept", "application/octet-stream"}};
    auto r = send(client(), std::move(req));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto received = c.lands_on->requests();
    ASSERT_FALSE(received.empty());
    const auto& landed = received.back();
    EXPECT_EQ(landed.target, "/landed");
    EXPECT_EQ(landed.headers.contains("x-api-key"), c.keeps_credentials);
    EXPECT_EQ(landed.headers.contains("authorization"), c.keeps_credentials);
    EXPECT_EQ(landed.headers.at("range"), "bytes=0-");
    EXPECT_EQ(landed.headers.at("accept"), "application/octet-stream");
  }
}

// The fake is a plain HTTP proxy here: it sees the absolute target and the
// credentials of the request's own proxy, never the client's proxy.
TEST_F(HttpClientTest, ARequestProxyCarriesItsCredentialsAndOverridesTheClientProxy) {
  ClientOptions opts;
  opts.proxy = "http://127.0.0.1:9";
  auto c = client(opts);
  Request req{.url = "http://files.invalid/model.bin"};
  req.proxy = RequestProxy{.url = fake_.base_url(), .username = "user", .password = "p@ss:word"};
  auto r = send(c, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto got = fake_.requests().at(0);
  EXPECT_EQ(got.target, "http://files.invalid/model.bin");
  EXPECT_EQ(got.headers["proxy-authorization"], "Basic dXNlcjpwQHNzOndvcmQ=");

  Request bare{.url = "http://files.invalid/again"};
  bare.proxy = RequestProxy{.url = fake_.base_url()};
  r = send(c, std::move(bare));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(fake_.requests().at(1).headers.count("proxy-authorization"), 0u);
}

// A program that runs until the test ends it.
class BackgroundPeer {
 public:
  explicit BackgroundPeer(std::vector<std::string> argv)
      : thread_([this, argv = std::move(argv)] {
          result_ = test_support::run_process(argv, {.timeout = std::chrono::minutes(5),
                                                     .stop = &stop_,
                                                     .expect = test_support::ChildEnd::runs_until_stopped()});
        }) {}
  ~BackgroundPeer() {
    stop_ = true;
    thread_.join();
  }
  const test_support::ProcessResult& result() const { return result_; }

 private:
  std::atomic<bool> stop_{false};
  test_support::ProcessResult result_;
  std::thread thread_;
};

// Real proxies from the distribution: tinyproxy with Basic authentication and
// microsocks with SOCKS5 user/password authentication.
TEST_F(HttpClientTest, RealProxiesTakeTheRequestsCredentials) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy") || !std::filesystem::exists("/usr/bin/microsocks"))
    GTEST_SKIP() << "tinyproxy or microsocks is not installed (scripts/bootstrap installs them)";
  fake_.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "through"}; });
  test_support::TempDir tmp;
  const auto http_port = test_support::free_loopback_port();
  std::ofstream(tmp / "tinyproxy.conf") << "Port " << http_port
                                        << "\nListen 127.0.0.1\nTimeout 60\nBasicAuth user secret\n"
                                           "Allow 127.0.0.1\nLogLevel Error\nMaxClients 8\n";
  BackgroundPeer tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", (tmp / "tinyproxy.conf").string()});
  const auto socks_port = test_support::free_loopback_port();
  BackgroundPeer microsocks(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "user", "-P", "secret"});
  ASSERT_TRUE(test_support::eventually([&] { return test_support::loopback_port_listening(http_port); }));
  ASSERT_TRUE(test_support::eventually([&] { return test_support::loopback_port_listening(socks_port); }));

  struct Case {
    const char* name;
    std::string proxy;
    std::string password;
    bool reaches_the_server;
  };
  const Case cases[] = {
      {"http", "http://127.0.0.1:" + std::to_string(http_port), "secret", true},
      {"http_wrong_password", "http://127.0.0.1:" + std::to_string(http_port), "wrong", false},
      {"socks5", "socks5://127.0.0.1:" + std::to_string(socks_port), "secret", true},
      {"socks5_wrong_password", "socks5://127.0.0.1:" + std::to_string(socks_port), "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake_.requests().size();
    Request req{.url = fake_.base_url() + "/" + c.name};
    req.proxy = RequestProxy{.url = c.proxy, .username = "user", .password = c.password};
    auto r = send(client(), std::move(req));
    if (c.reaches_the_server) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "through");
      ASSERT_EQ(fake_.requests().size(), before + 1);
      EXPECT_EQ(fake_.requests().back().target, std::string("/") + c.name);
    } else {
      // tinyproxy answers the refusal itself (401); microsocks ends the handshake.
      if (r) {
        EXPECT_EQ(r->status, 401);
      } else {
        EXPECT_EQ(r.error().code, HttpError::Proxy) << r.error().message;
      }
      EXPECT_EQ(fake_.requests().size(), before);
    }
  }
}

// A consumer of a streamed body refuses a part past its own limit: the
// transfer fails as a body above that limit does, with the same text.
TEST_F(HttpClientTest, AStreamedBodyConsumerRefusesPastItsOwnLimit) {
  fake_.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, std::string(5000, 'e')}; });
  std::size_t seen = 0;
  Request req{.url = fake_.base_url() + "/stream"};
  BodyConsumer refuse{BodyLimit::passed_through(), [&](std::string_view chunk) -> BodyAnswer {
                        seen += chunk.size();
                        if (seen > 1000) return BodyAnswer::too_large(1000);
                        return true;
                      }};
  auto r = send(client(), std::move(req), std::move(refuse));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpError::TooLarge);
  EXPECT_EQ(r.error().message, "response body above 1000 bytes");
  Request stopped{.url = fake_.base_url() + "/stream"};
  auto s = send(client(), std::move(stopped),
                BodyConsumer{BodyLimit::passed_through(), [](std::string_view) { return false; }});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, HttpError::Aborted);
}

std::string ok_reply() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"; }

// A direct connection to a loopback port goes on only when the listener is
// this user's or root's, whatever name or form of address the URL used; a
// proxy is not looked at.
TEST_F(HttpClientTest, ALoopbackListenerOfAnotherAccountIsSentNothing) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  fakes::RawHttpServer ours(ok_reply());
  fakes::RawHttpServer theirs(ok_reply(), test_support::listener_of_other_user());
  const std::string refused =
      fmt::format("loopback port {} is held by uid {}, not by this user (uid {}); nothing was sent", theirs.port(),
                  test_support::kNobody, ::geteuid());
  struct Case {
    const char* name;
    std::string url;
    const fakes::RawHttpServer* server;
    bool served;
  };
  const Case cases[] = {
      {"ours_by_address", fmt::format("http://127.0.0.1:{}/", ours.port()), &ours, true},
      {"ours_by_name", fmt::format("http://localhost:{}/", ours.port()), &ours, true},
      {"ours_by_mapped_address", fmt::format("http://[::ffff:127.0.0.1]:{}/", ours.port()), &ours, true},
      {"theirs_by_address", fmt::format("http://127.0.0.1:{}/", theirs.port()), &theirs, false},
      {"theirs_by_name", fmt::format("http://localhost:{}/", theirs.port()), &theirs, false},
      {"theirs_by_mapped_address", fmt::format("http://[::ffff:127.0.0.1]:{}/", theirs.port()), &theirs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t connections = c.server->connections();
    Request req{.method = "POST", .url = c.url, .body = "secret body"};
    req.headers.push_back({"Authorization", "Bearer secret"});
    auto r = send(client(ClientOptions{.no_proxy = "*"}), std::move(req));
    ASSERT_TRUE(test_support::eventually([&] { return c.server->connections() > connections; }));
    if (c.served) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "ok");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::ForeignListener);
    EXPECT_EQ(error_name(r.error().code), "ForeignListener");
    EXPECT_EQ(r.error().message, refused);
    EXPECT_TRUE(r.error().while_connecting);
  }
  EXPECT_EQ(theirs.bytes_received(), 0u);

  // Through a proxy the client was given, that proxy's listener is not looked at.
  auto proxied = send(client(ClientOptions{.proxy = fmt::format("http://127.0.0.1:{}", theirs.port()), .no_proxy = ""}),
                      Request{.url = fmt::format("http://127.0.0.1:{}/", ours.port())});
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "ok");
  EXPECT_GT(theirs.bytes_received(), 0u);
}

TEST(HttpClientTls, CaFileOverrideDecidesTrust) {
  auto id = fakes::make_self_signed_identity();
  fakes::FakeCrashService tls_fake(id);
  test_support::TempDir tmp;
  std::ofstream(tmp / "ca.pem") << id.cert_pem;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    ClientOptions trusted;
    trusted.ca_file = (tmp / "ca.pem").string();
    auto good = Client::create(io.get_executor(), trusted);
    auto system = Client::create(io.get_executor());
    auto r = good->async_send(Request{.url = tls_fake.base_url() + "/ok"}, BodyLimit::kept(kAnyBody), asio::use_future)
                 .get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    r = system->async_send(Request{.url = tls_fake.base_url() + "/ok"}, BodyLimit::kept(kAnyBody), asio::use_future)
            .get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::Tls) << r.error().message;
  }
  guard.reset();
  runner.join();
}

// Anchors held in memory are the whole trust: the server's own CA among
// other certificates is trusted, other certificates alone are not, and a
// file given beside them is not looked at.
TEST(HttpClientTls, CaPemInMemoryDecidesTrust) {
  auto id = fakes::make_self_signed_identity();
  auto other = fakes::make_self_signed_identity();
  fakes::FakeCrashService tls_fake(id);
  test_support::TempDir tmp;
  std::ofstream(tmp / "ca.pem") << id.cert_pem;
  struct Case {
    const char* name;
    ClientOptions options;
    bool trusted;
  };
  const Case cases[] = {
      {"its CA among others", ClientOptions{.ca_pem = other.cert_pem + id.cert_pem}, true},
      {"other certificates only", ClientOptions{.ca_pem = other.cert_pem}, false},
      {"a trusting file beside them", ClientOptions{.ca_file = (tmp / "ca.pem").string(), .ca_pem = other.cert_pem},
       false},
  };
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (const Case& c : cases) {
    auto client = Client::create(io.get_executor(), c.options);
    auto r =
        client->async_send(Request{.url = tls_fake.base_url() + "/ok"}, BodyLimit::kept(kAnyBody), asio::use_future)
            .get();
    EXPECT_EQ(r.has_value(), c.trusted) << c.name << ": " << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->status, 200) << c.name;
    } else {
      EXPECT_EQ(r.error().code, HttpError::Tls) << c.name << ": " << r.error().message;
    }
  }
  guard.reset();
  runner.join();
}

// Leaving TLS for plain HTTP on a redirect is refused before anything is sent
// in clear.
TEST(HttpClientTls, ARedirectFromHttpsToHttpIsRefused) {
  auto id = fakes::make_self_signed_identity();
  fakes::FakeCrashService tls_fake(id);
  fakes::FakeCrashService plain;
  tls_fake.set_responder([&](const fakes::ReceivedRequest&) {
    return fakes::Reply{302, {{"Location", plain.base_url() + "/in-clear"}}, ""};
  });
  test_support::TempDir tmp;
  std::ofstream(tmp / "ca.pem") << id.cert_pem;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto c = Client::create(io.get_executor(), ClientOptions{.ca_file = (tmp / "ca.pem").string()});
    Request req{.url = tls_fake.base_url() + "/file"};
    req.follow_redirects = true;
    req.headers = {{"X-Api-Key", "key-of-the-set"}};
    auto r = c->async_send(std::move(req), BodyLimit::kept(kAnyBody), asio::use_future).get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::InvalidRequest);
    EXPECT_EQ(r.error().message,
              "redirect from https to http refused (http://127.0.0.1:" + std::to_string(plain.port()) + ")");
    EXPECT_FALSE(r.error().while_reading_body);
  }
  guard.reset();
  runner.join();
  EXPECT_EQ(tls_fake.requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());
}

// Verification off is one request's choice: the next request of the same
// client to the same server is checked again.
TEST(HttpClientTls, VerificationOffAcceptsAnyCertificateForThatRequestOnly) {
  auto id = fakes::make_self_signed_identity();
  fakes::FakeCrashService tls_fake(id);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto c = Client::create(io.get_executor());
    Request relaxed{.url = tls_fake.base_url() + "/any"};
    relaxed.verify_tls = false;
    auto r = c->async_send(std::move(relaxed), BodyLimit::kept(kAnyBody), asio::use_future).get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    r = c->async_send(Request{.url = tls_fake.base_url() + "/checked"}, BodyLimit::kept(kAnyBody), asio::use_future)
            .get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpError::Tls) << r.error().message;
  }
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace platform::http
