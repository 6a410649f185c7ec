/*
 * Checks the path that turns PNG images inside JSON request bodies into WebP: finding the image
 * strings, planning replacements, encoding, splicing, and deciding whether a request may be
 * rewritten at all. The rewrite tests build a body, pass it to plan_rewrite and compare the plan's
 * counters with the text that splice produces from its replacements. Cached results, learned
 * capabilities, pinned turns and refusals are process-wide, so tests that touch them reset that
 * state first. The decision tests depend on call order: a capability is observed before a turn is
 * decided, and a chat is suspended before it is settled.
 */
#include "src/core/server/webp_transport.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "src/core/server/png_fixtures_test_support.h"
#include "src/core/server/webp_transport_internal.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"

namespace app_lib::core::server::webp_transport {
namespace {

namespace pf = png_fixtures;

// URLs go into the body exactly as given, without JSON escaping. A caller can therefore place an
// escaped slash in the source text, but must not pass a bare quote, which would end the string
// early.
std::string message_with(std::initializer_list<std::string> urls) {
  std::string parts;
  for (const auto& u : urls) {
    if (!parts.empty()) parts += ",";
    parts += R"({"type":"input_image","image_url":")" + u + R"("})";
  }
  return R"({"model":"m","input":[{"type":"message","role":"user","content":[)" + parts + "]}]}";
}

// The marker keeps two outcomes apart: a body that could not be read gives one "<absent>" entry,
// while a readable body without images gives an empty vector.
std::vector<std::string> range_texts(std::string_view text) {
  std::vector<std::string> out;
  auto ranges = image_url_ranges(text);
  if (!ranges) return {"<absent>"};
  for (auto r : *ranges) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

TEST(ImageUrlRanges, Shapes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    V expected;
  };
  // Ranges cover the raw source text, so escaped slashes come back with their backslashes and a
  // repeated URL is listed twice. Repeating "input" makes the whole body unreadable, whereas a
  // repeated key inside an item or part only drops that item or part.
  const Case cases[] = {
      {"not JSON", "nope", {"<absent>"}},
      {"JSON then text", R"({"input":[]} x)", {"<absent>"}},
      {"model only", R"({"model":"m"})", {}},
      {"input null", R"({"input":null})", {}},
      {"input string", R"({"input":"hi"})", {"<absent>"}},
      {"input twice", R"({"input":[],"input":[]})", {"<absent>"}},
      {"one message", message_with({"abc"}), {"abc"}},
      {"no type", R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"abc"}]}]})", {}},
      {"function output string", R"({"input":[{"type":"function_call_output","output":"x"}]})", {}},
      {"function output parts",
       R"({"input":[{"type":"function_call_output","output":[{"type":"input_image","image_url":"u"}]}]})",
       {"u"}},
      {"custom tool output parts",
       R"({"input":[{"type":"custom_tool_call_output","output":[{"type":"input_image","image_url":"v"}]}]})",
       {"v"}},
      {"input_text part", R"({"input":[{"type":"message","content":[{"type":"input_text","text":"t"}]}]})", {}},
      {"object image_url",
       R"({"input":[{"type":"message","content":[{"type":"input_image","image_url":{"url":"x"}}]}]})",
       {}},
      {"duplicated part type",
       R"({"input":[{"type":"message","content":[{"type":"input_image","type":"input_image","image_url":"x"}]}]})",
       {}},
      {"empty url", message_with({""}), {""}},
      {"same url twice", message_with({"d", "d"}), {"d", "d"}},
      {"escaped slashes", message_with({R"(https:\/\/x\/a.png)"}), {R"(https:\/\/x\/a.png)"}},
      {"unreadable item skipped",
       R"({"input":[{"type":"message","type":"message"},{"type":"message","content":[{"type":"input_image","image_url":"k"}]}]})",
       {"k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(range_texts(c.text), c.expected) << c.name;

  std::string one = message_with({"abc"});
  auto r = image_url_ranges(one);
  ASSERT_TRUE(r && r->size() == 1);
  // The range leaves out the quotes: "abc" spans three bytes and the byte before it is the opening
  // quote. Replacement text must therefore come without quotes of its own.
  EXPECT_EQ((*r)[0].end - (*r)[0].start, 3u);
  EXPECT_EQ(one[(*r)[0].start - 1], '"');
}

// The range is half-open, so end is the first byte kept after the replaced text. The shared
// pointer lets several replacements refer to one encoded text.
std::vector<Replacement> one_replacement(std::size_t start, std::size_t end, std::string text) {
  return {{{start, end}, std::make_shared<const std::string>(std::move(text))}};
}

TEST(Splice, HundredByteExample) {
  std::string input;
  for (int i = 0; i < 100; ++i) input.push_back(static_cast<char>('a' + i % 26));
  auto reps = one_replacement(10, 60, std::string(30, 'W'));
  // Bytes 10 to 59 go, which is 50 bytes, and 30 come in: 100 - 50 + 30 = 80.
  EXPECT_EQ(spliced_len(100, reps), 80u);
  std::string expected = input.substr(0, 10) + std::string(30, 'W') + input.substr(60);
  EXPECT_EQ(splice(input, reps), expected);
  std::string owned = input;
  // A string of 100 characters lives on the heap, so moving it hands over the same buffer.
  // Comparing the addresses later shows that the shorter replacement was written without a new
  // allocation.
  const char* buffer = owned.data();
  std::string in_place = splice_in_place(std::move(owned), reps);
  EXPECT_EQ(in_place, expected);
  EXPECT_EQ(in_place.data(), buffer);  // the frame's own buffer
  // A longer replacement falls back to a new buffer with the same result.
  auto longer = one_replacement(10, 20, std::string(30, 'L'));
  // Passing input without std::move copies it, which leaves the original intact for building the
  // expected text on the same line. Ten bytes become 30, so the result has 120.
  EXPECT_EQ(splice_in_place(input, longer), input.substr(0, 10) + std::string(30, 'L') + input.substr(20));
  // The range starts at 101 in a text of 100 bytes. A range outside the input has to end in an
  // exception instead of a read past the end.
  auto out_of_order = one_replacement(101, 102, "x");
  EXPECT_THROW(splice(input, out_of_order), std::logic_error);
}

TEST(RewriteStats, LogFields) {
  EXPECT_EQ(RewriteStats{}.log_fields(),
            "images=0 swapped=0 encoded=0 kept=[] bytes_before=0 bytes_after=0 encode_ms=0");
  // The reasons are given here with not_png first, yet the log line lists escaped first: kept is a
  // sorted map, so the line does not depend on the order in which images were met.
  RewriteStats s{.images = 3,
                 .swapped = 2,
                 .encoded = 1,
                 .kept = {{"not_png", 1}, {"escaped", 2}},
                 .bytes_before = 100,
                 .bytes_after = 80,
                 .encode_ms = 7};
  EXPECT_EQ(s.log_fields(),
            "images=3 swapped=2 encoded=1 kept=[escaped:2,not_png:1] bytes_before=100 bytes_after=80 encode_ms=7");
}

// Resetting on both sides keeps state from leaking in from a test that does not use this fixture,
// and out to one that follows. The recorder is emptied at the start so that log counts begin at
// zero.
class WebpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::reset_cache_for_tests();
    internal::reset_decision_for_tests();
    fakes::ReportRecorder::get().clear();
  }
  void TearDown() override {
    internal::reset_cache_for_tests();
    internal::reset_decision_for_tests();
  }
};

TEST_F(WebpTransport, SamePngTwiceIsEncodedOnceAndSwappedTwice) {
  const std::string url = pf::png_url(pf::make_png({.width = 64, .height = 64}));
  const std::string body = message_with({url, url, "https://x/a.png", R"(data:image\/png;base64,AAAA)"});
  Plan plan = plan_rewrite(body);
  EXPECT_EQ(plan.stats.images, 4u);
  EXPECT_EQ(plan.stats.encoded, 1u);
  EXPECT_EQ(plan.stats.swapped, 2u);
  // The remote address is no PNG data URL, and the data URL with a backslash is set aside as
  // escaped. Two kept and two swapped account for all four images.
  EXPECT_EQ(plan.stats.kept, (std::map<std::string, std::uint64_t>{{"escaped", 1}, {"not_png", 1}}));
  // Digests are listed per swapped image, not per distinct one, and are computed from the original
  // PNG URL. That is what lets a later refusal be recorded against the picture the client sent.
  ASSERT_EQ(plan.stats.digests.size(), 2u);
  EXPECT_EQ(plan.stats.digests[0], image_digest(url));
  EXPECT_EQ(plan.stats.digests[1], image_digest(url));
  std::string out = splice(body, plan.replacements);
  // bytes_after is worked out by the plan before any text is built, so it is checked here against
  // the length of the real result.
  EXPECT_EQ(out.size(), plan.stats.bytes_after);
  EXPECT_LT(plan.stats.bytes_after, plan.stats.bytes_before);
  EXPECT_EQ(out.find("data:image/png"), std::string::npos);
  EXPECT_TRUE(image_url_ranges(out));  // still a readable request

  // The next request is answered from the cache.
  Plan again = plan_rewrite(body);
  // encoded counts conversions and swapped counts replaced strings, so a fully cached body shows
  // zero for the first and still two for the second.
  EXPECT_EQ(again.stats.encoded, 0u);
  EXPECT_EQ(again.stats.swapped, 2u);
}

TEST_F(WebpTransport, FailuresAreCachedAndRefusedDigestsAreNotConverted) {
  std::string trns =
      pf::with_chunk_early(pf::make_png({.width = 64, .height = 64}), pf::chunk("tRNS", std::string(6, '\0')));
  const std::string kept_url = pf::png_url(trns);
  std::atomic<int> calls{0};
  // The wrapper calls the real encoder and counts its runs, which separates a remembered failure
  // from one that was worked out again: the kept reason looks the same in both cases.
  EncodeAllOptions counting{.encode = [&](std::string_view u) {
    ++calls;
    return encode_one(u);
  }};
  EXPECT_EQ(plan_rewrite(message_with({kept_url}), counting).stats.kept.at("trns"), 1u);
  EXPECT_EQ(plan_rewrite(message_with({kept_url}), counting).stats.kept.at("trns"), 1u);
  EXPECT_EQ(calls.load(), 1);

  const std::string url = pf::png_url(pf::make_png({.width = 32, .height = 32, .seed = 9}));
  Digest d = image_digest(url);
  // The refusal names the digest of an image that has not been converted yet. The count staying at
  // 1 shows that refused digests are filtered out before the encoder runs.
  record_provider_rejection(std::string("chat-a"), std::span(&d, 1), "http");
  Plan plan = plan_rewrite(message_with({url}), counting);
  EXPECT_EQ(plan.stats.kept.at("provider_rejected"), 1u);
  EXPECT_EQ(plan.stats.swapped, 0u);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WebpTransport, BodyWithoutPngIsLeftAlone) {
  // The PNG prefix stands in an input_text part. A plain search for the prefix would find it, but
  // only image_url strings count as images.
  std::string body =
      R"({"input":[{"type":"message","content":[{"type":"input_text","text":"data:image/png;base64,AA"}]}]})";
  Plan plan = plan_rewrite(body);
  EXPECT_EQ(plan.stats.images, 0u);
  EXPECT_EQ(plan.stats.bytes_before, body.size());
  EXPECT_EQ(plan.stats.bytes_after, body.size());

  auto rt = async_runtime();
  auto bytes = std::make_shared<const std::string>(body);
  auto http = rt.block_on(rewrite_bytes_off_thread(bytes, std::nullopt));
  ASSERT_TRUE(http);
  EXPECT_FALSE(*http);  // nothing swapped: the body goes as sent
  auto ws = rt.block_on(rewrite_string_off_thread(body, std::string("t1")));
  // Unlike the form that takes shared bytes, this one returns the text even when nothing was
  // swapped, so the two results must be tested differently: an empty inner value means "unchanged"
  // only for bytes.
  ASSERT_TRUE(ws && *ws);
  EXPECT_EQ((*ws)->first, body);
}

TEST_F(WebpTransport, OffThreadRewritesBothPayloadKinds) {
  const std::string url = pf::png_url(pf::make_png({.width = 48, .height = 48}));
  const std::string body = message_with({url});
  auto rt = async_runtime();
  auto http = rt.block_on(rewrite_bytes_off_thread(std::make_shared<const std::string>(body), std::string("turn")));
  ASSERT_TRUE(http && *http);
  EXPECT_EQ((*http)->second.swapped, 1u);
  EXPECT_NE((*http)->first->find("data:image/webp;base64,"), std::string::npos);
  auto ws = rt.block_on(rewrite_string_off_thread(body, std::nullopt));
  ASSERT_TRUE(ws && *ws);
  EXPECT_EQ((*ws)->first, *(*http)->first);
  // Only the first call passed a turn id, so the line is expected once although two rewrites ran.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("webp_transport transport=http turn_id=turn capability=advertised"),
            1u);
  // Bytes that are not UTF-8 are not planned.
  auto invalid =
      rt.block_on(rewrite_bytes_off_thread(std::make_shared<const std::string>(body + "\xff"), std::nullopt));
  // The byte 0xFF never occurs in UTF-8. The outer result is still present and only the inner one
  // is empty, so such a body counts as unchanged, not as a failure.
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(*invalid);
}

// Agents' requests are rewritten at the same time on the blocking pool: they
// share the result cache and the pixel budget, and each request gets the body
// it would get alone.
TEST_F(WebpTransport, ConcurrentRewritesShareTheCacheAndTheBudget) {
  std::vector<std::string> urls;
  for (std::uint32_t i = 0; i < 4; ++i)
    urls.push_back(pf::png_url(pf::make_png({.width = 1280, .height = 720, .seed = i + 1})));
  // The bodies overlap in their images, so threads compete for the same cache entries. With eight
  // threads and four bodies, each body is rewritten twice, for example by threads 0 and 4.
  const std::vector<std::string> bodies = {message_with({urls[0], urls[1]}), message_with({urls[1], urls[2], urls[3]}),
                                           message_with({urls[3], urls[0]}), message_with({urls[2]})};
  constexpr std::size_t kThreads = 8;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::uint64_t> swapped(kThreads);
  // Threads wait here until all eight have arrived; without it the first could fill the cache
  // before the last one starts.
  std::latch start(kThreads);
  {
    // The jthreads join when this vector goes out of scope. That makes it valid to read outputs
    // and swapped afterwards without a lock, as each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string& body = bodies[t % bodies.size()];
        start.arrive_and_wait();
        // A fixed parallelism keeps the number of workers independent of the machine that runs the
        // test.
        Plan plan = plan_rewrite(body, {.parallelism = [] { return std::optional<std::size_t>(3); }});
        swapped[t] = plan.stats.swapped;
        outputs[t] = splice(body, plan.replacements);
      });
    }
  }
  // Whatever the rewrites reserved must have been returned by now, since all threads have joined.
  EXPECT_EQ(PixelBudget::in_flight(), 0u);
  for (std::size_t t = 0; t < kThreads; ++t) {
    const std::string& body = bodies[t % bodies.size()];
    Plan alone = plan_rewrite(body);
    EXPECT_EQ(alone.stats.encoded, 0u) << "every image stayed in the cache";
    EXPECT_EQ(swapped[t], alone.stats.swapped) << t;
    EXPECT_EQ(outputs[t], splice(body, alone.replacements)) << t;
  }
}

TEST(ResultCache, LeastRecentlyUsedEvictionAndOversizedEntries) {
  // The default bound is 192 MiB: 192 x 1,048,576 = 201,326,592 bytes.
  EXPECT_EQ(Cache::kDefaultBound, 201'326'592u);
  auto text = [](std::size_t n) -> Encoded { return std::make_shared<const std::string>(n, 'x'); };
  auto digest = [](std::uint8_t b) {
    Digest d{};
    d[0] = b;
    return d;
  };
  Cache cache(1000);
  std::vector<std::pair<Digest, Encoded>> first = {
      {digest(1), text(236)}, {digest(2), text(236)}, {digest(3), text(236)}};
  cache.store(first);  // 3 x 300 bytes
  // An entry is charged 64 bytes on top of its text, so 236 + 64 = 300 and three of them make 900.
  EXPECT_EQ(cache.bytes(), 900u);
  ASSERT_TRUE(cache.lookup(digest(1)));  // 1 is now the most recent
  // A kept reason has no text and costs only the 64 bytes: 900 + 64 = 964. Adding 300 gives 1264,
  // over the bound of 1000, and dropping entry 2 brings the total back to 964.
  std::vector<std::pair<Digest, Encoded>> next = {{digest(4), Kept::trns}, {digest(5), text(236)}};
  cache.store(next);  // 64 fits; 300 more evicts the least recent (2)
  EXPECT_TRUE(cache.contains(digest(1)));
  EXPECT_FALSE(cache.contains(digest(2)));
  EXPECT_TRUE(cache.contains(digest(3)));
  EXPECT_TRUE(cache.contains(digest(4)));
  EXPECT_EQ(std::get<Kept>(*cache.lookup(digest(4))), Kept::trns);  // failures are cached too
  EXPECT_LE(cache.bytes(), 1000u);
  std::vector<std::pair<Digest, Encoded>> huge = {{digest(6), text(2000)}};
  cache.store(huge);
  // One entry of 2000 + 64 bytes is larger than the whole bound. It is stored all the same after
  // the others are evicted, so the total can exceed the bound while a single entry remains.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 2064u);
}

TEST(EncodeAll, ThreadsFollowTheParallelism) {
  // The pair is the worker count and the images per worker; the default value means no workers.
  // Parallelism 3 gives two workers for five images, in batches of up to three. Parallelism 16
  // gives four at most, with batches of two, and three images get three workers with one each.
  EXPECT_EQ(plan_encode(5, 1), EncodePlan{});
  EXPECT_EQ(plan_encode(5, 2), EncodePlan{});
  EXPECT_EQ(plan_encode(5, 3), (EncodePlan{2, 3}));
  EXPECT_EQ(plan_encode(5, 16), (EncodePlan{4, 2}));
  EXPECT_EQ(plan_encode(5, 8), (EncodePlan{4, 2}));
  EXPECT_EQ(plan_encode(1, 16), EncodePlan{});
  EXPECT_EQ(plan_encode(3, 16), (EncodePlan{3, 1}));
  EXPECT_EQ(plan_encode(5, std::nullopt), EncodePlan{});

  struct Case {
    std::size_t parallelism;
    std::size_t threads;  // distinct converting threads, the caller's included
    bool on_caller;
  };
  // Five images in batches of three keep two threads busy. Batches of two split as 2, 2 and 1, so
  // only three of the four planned workers are needed. Once workers exist, the calling thread
  // converts nothing itself.
  const Case cases[] = {{1, 1, true}, {2, 1, true}, {3, 2, false}, {16, 3, false}};
  for (const auto& c : cases) {
    std::vector<std::pair<Digest, std::string_view>> pending;
    std::vector<std::string> urls;
    // All strings are added before any view is taken. Growing the vector later would move short
    // strings and leave the views in pending dangling.
    for (int i = 0; i < 5; ++i) urls.push_back("u" + std::to_string(i));
    for (int i = 0; i < 5; ++i) pending.push_back({Digest{static_cast<std::uint8_t>(i)}, urls[i]});
    // The encoder may run on several threads at once, and std::set does not allow unsynchronised
    // inserts.
    std::mutex mu;
    std::set<std::thread::id> ids;
    EncodeAllOptions options{.parallelism = [&] { return std::optional<std::size_t>(c.parallelism); },
                             .encode = [&](std::string_view u) -> Encoded {
                               std::lock_guard lock(mu);
                               ids.insert(std::this_thread::get_id());
                               return std::make_shared<const std::string>(u);
                             }};
    auto results = encode_all(pending, options);
    ASSERT_EQ(results.size(), 5u);
    // Results must follow the order of pending, whichever thread finished first.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(results[i].first[0], i);
      EXPECT_EQ(*std::get<WebpText>(results[i].second), urls[i]);
    }
    EXPECT_EQ(ids.size(), c.threads) << c.parallelism;
    EXPECT_EQ(ids.contains(std::this_thread::get_id()), c.on_caller) << c.parallelism;
  }
  std::vector<std::pair<Digest, std::string_view>> two = {{Digest{1}, "a"}, {Digest{2}, "b"}};
  // Two images with parallelism 16 are meant to run on workers. An exception escaping a plain
  // thread would terminate the process, so it has to be carried over to the caller.
  EncodeAllOptions failing{.parallelism = [] { return std::optional<std::size_t>(16); },
                           .encode = [](std::string_view) -> Encoded { throw std::runtime_error("boom"); }};
  EXPECT_THROW(encode_all(two, failing), std::runtime_error);
}

// A process pinned to one processor converts on the calling thread however
// many processors the machine has.
TEST(EncodeAll, TheProcessorsThisProcessMayRunOnSetTheWorkers) {
  // The affinity change happens in a child, so the test process keeps its own processors. The
  // child reports through its exit code, with a different number per failed step, and uses _exit
  // so that the test runner's inherited exit handlers and buffers are left alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) ::_exit(2);
    // The first processor is taken from the current mask, because processor 0 may be outside the
    // set this process is allowed to use.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(3);
    if (available_parallelism() != std::optional<std::size_t>(1)) ::_exit(4);
    std::vector<std::pair<Digest, std::string_view>> pending;
    for (int i = 0; i < 5; ++i) pending.push_back({Digest{static_cast<std::uint8_t>(i)}, "u"});
    std::set<std::thread::id> ids;
    // No parallelism is supplied, so encode_all has to find the single processor by its own
    // default.
    EncodeAllOptions options{.encode = [&](std::string_view u) -> Encoded {
      ids.insert(std::this_thread::get_id());
      return std::make_shared<const std::string>(u);
    }};
    auto results = encode_all(pending, options);
    if (results.size() != 5 || ids != std::set<std::thread::id>{std::this_thread::get_id()}) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Decision and refusal memory ----

const std::optional<std::string> kNoTurn;

TEST_F(WebpTransport, CapabilityIsLearnedFromSuccessfulAnswersOnly) {
  auto& rec = fakes::ReportRecorder::get();
  // The switch is unset for the whole test, so a value in the runner's environment cannot change
  // the outcome.
  test_support::EnvOverride env(std::string(kSwitchEnv), std::nullopt);
  const std::string base = "https://api.example.test/v1";
  EXPECT_EQ(webp_decision(kNoTurn, std::nullopt, base).off, WebpOff::capability_off);
  observe_api_capability(base, 200, std::nullopt);
  EXPECT_EQ(rec.log_count("webp_capability state=off"), 1u);
  // Both answers carry the header but are failures, so the learned state stays off.
  observe_api_capability(base, 500, "webp-lossless");
  observe_api_capability(base, 404, "webp-lossless");
  EXPECT_FALSE(webp_enabled(kNoTurn, std::nullopt, base));
  // Status 101 counts as success. Trailing slashes on the base are ignored, and the header is read
  // as a comma-separated list whose items are trimmed and compared without regard to case.
  observe_api_capability(base + "//", 101, " gzip , WebP-Lossless ,x");
  EXPECT_TRUE(webp_enabled(kNoTurn, std::nullopt, base));
  observe_api_capability(base, 204, "webp-lossless");  // unchanged: no log
  EXPECT_EQ(rec.log_count("webp_capability state=on"), 1u);
  EXPECT_EQ(rec.log_count(base), 0u);  // the base appears only hashed
}

TEST_F(WebpTransport, EnvironmentSwitch) {
  const std::string base = "https://a.test";
  observe_api_capability(base, 200, "webp-lossless");
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {" Off ", false}, {"0", false},  {"FALSE", false},
                        {"no", false},        {"1", true},      {"yes", true}, {"", true}};
  for (const auto& c : cases) {
    test_support::EnvOverride env(std::string(kSwitchEnv), c.value);
    // Without a turn id nothing is pinned. With one, the first case would fix the answer for all
    // later ones.
    EXPECT_EQ(webp_enabled(kNoTurn, std::nullopt, base), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST_F(WebpTransport, TurnsArePinnedButRefusalsWinInsideATurn) {
  test_support::EnvOverride env(std::string(kSwitchEnv), std::nullopt);
  const std::string base = "https://b.test";
  std::optional<std::string> turn = "turn-1";
  std::optional<std::string> chat = "chat-1";
  // The first decision for a turn is stored even when it is negative, so the capability learned
  // next does not reach turn-1, while turn-2 is first decided after it.
  EXPECT_FALSE(webp_enabled(turn, chat, base));  // pinned off: no capability yet
  observe_api_capability(base, 200, "webp-lossless");
  EXPECT_FALSE(webp_enabled(turn, chat, base));
  EXPECT_TRUE(webp_enabled(std::string("turn-2"), chat, base));
  env.set(std::string(kSwitchEnv), "off");
  EXPECT_TRUE(webp_enabled(std::string("turn-2"), chat, base));  // pinned on
  env.set(std::string(kSwitchEnv), std::nullopt);
  // Suspension is checked ahead of the pin but does not remove it: settling with a failed PNG
  // retry lifts the suspension, and turn-2 is on again. A recorded refusal also wins over the pin.
  suspend_chat(*chat, {});
  EXPECT_EQ(webp_decision(std::string("turn-2"), chat, base).off, WebpOff::chat_suspended);
  settle_suspension(*chat, /*png_retry_succeeded=*/false);
  EXPECT_TRUE(webp_enabled(std::string("turn-2"), chat, base));
  record_provider_rejection(chat, {}, "http");
  EXPECT_EQ(webp_decision(std::string("turn-2"), chat, base).off, WebpOff::chat_refused);

  // The 4,097th pinned turn evicts the oldest pin.
  for (std::size_t i = 0; i < kMaxPins; ++i) webp_decision("p" + std::to_string(i), std::nullopt, base);
  env.set(std::string(kSwitchEnv), "off");
  // No chat is passed here, because chat-1 is refused and would give false whether or not the pin
  // had survived.
  EXPECT_FALSE(webp_enabled(std::string("turn-2"), std::nullopt, base));  // evicted long ago, decided afresh
  EXPECT_TRUE(webp_enabled(std::string("p4095"), std::nullopt, base));    // still pinned on
}

TEST_F(WebpTransport, SkipIsLoggedOncePerChatAndReason) {
  auto& rec = fakes::ReportRecorder::get();
  const std::string base = "https://c.test";
  const std::string png_body = message_with({"data:image/png;base64,AAAA"});
  std::optional<std::string> chat = "chat-s";
  // A body without a PNG would not have been rewritten anyway, so no skip is logged for it.
  EXPECT_FALSE(webp_enabled_for(kNoTurn, chat, base, R"({"input":[]})"));
  EXPECT_EQ(rec.log_count("webp_transport skipped"), 0u);
  EXPECT_FALSE(webp_enabled_for(kNoTurn, chat, base, png_body));
  EXPECT_FALSE(webp_enabled_for(kNoTurn, chat, base, png_body));
  EXPECT_EQ(rec.log_count("webp_transport skipped reason=capability_off chat_hash=" + chat_hash(chat)), 1u);
  observe_api_capability(base, 200, "webp-lossless");
  test_support::EnvOverride env(std::string(kSwitchEnv), "off");
  EXPECT_FALSE(webp_enabled_for(kNoTurn, chat, base, png_body));
  EXPECT_EQ(rec.log_count("webp_transport skipped reason=switch_off"), 1u);
  env.set(std::string(kSwitchEnv), std::nullopt);
  // A request that is allowed through clears what was already logged for the chat, which is why
  // the next skip for the same reason is written again.
  EXPECT_TRUE(webp_enabled_for(kNoTurn, chat, base, png_body));
  env.set(std::string(kSwitchEnv), "off");
  EXPECT_FALSE(webp_enabled_for(kNoTurn, chat, base, png_body));
  EXPECT_EQ(rec.log_count("webp_transport skipped reason=switch_off"), 2u);  // again after being enabled
}

TEST_F(WebpTransport, RefusalMemoryBoundsAndReports) {
  auto& rec = fakes::ReportRecorder::get();
  // The loop records one chat more than the limit, so c0 is dropped and c1 becomes the oldest one
  // left.
  for (std::size_t i = 0; i <= kMaxRefusedChats; ++i) record_provider_rejection("c" + std::to_string(i), {}, "http");
  const std::string base = "https://d.test";
  EXPECT_NE(webp_decision(kNoTurn, std::string("c0"), base).off, WebpOff::chat_refused);  // evicted
  EXPECT_EQ(webp_decision(kNoTurn, std::string("c1"), base).off, WebpOff::chat_refused);
  rec.clear();
  // The log line is written for each refusal, but the report only when the chat was not refused
  // before.
  record_provider_rejection(std::string("c1"), {}, "http");  // already refused: no second report
  EXPECT_EQ(rec.count("agent_proxy", "webp_provider_rejected"), 0u);
  EXPECT_EQ(rec.log_count("webp_provider_rejected transport=http swapped=0 chat_hash=" + chat_hash("c1")), 1u);

  std::vector<Digest> digests;
  for (std::size_t i = 0; i <= kMaxRefusedDigests; ++i) {
    Digest d{};
    // Two bytes of the index are stored because one would repeat after 256 values, and repeated
    // digests would not fill the table.
    d[0] = static_cast<std::uint8_t>(i & 0xFF);
    d[1] = static_cast<std::uint8_t>(i >> 8);
    digests.push_back(d);
  }
  record_provider_rejection(std::string("c1"), digests, "websocket");
  EXPECT_FALSE(digest_refused(digests.front()));
  EXPECT_TRUE(digest_refused(digests[1]));
  EXPECT_TRUE(digest_refused(digests.back()));
  EXPECT_EQ(chat_hash(std::nullopt), "none");
  // The hash is the first 12 hex digits of the SHA-256 of the id.
  EXPECT_EQ(chat_hash(std::string("abc")), "ba7816bf8f01");
}

TEST_F(WebpTransport, SettlingASuspension) {
  auto& rec = fakes::ReportRecorder::get();
  settle_suspension("nobody", true);
  EXPECT_TRUE(rec.log_lines().empty());
  Digest d{7};
  // Digests given with a suspension are only held back. They become refused once the PNG retry
  // succeeds, since that points to the WebP form as the cause.
  suspend_chat("chat-w", std::span(&d, 1));
  settle_suspension("chat-w", /*png_retry_succeeded=*/true);
  EXPECT_TRUE(digest_refused(d));
  EXPECT_EQ(rec.log_count("webp_provider_rejected transport=websocket swapped=1"), 1u);
}

TEST_F(WebpTransport, UnusableTablesTakeTheirFallbacks) {
  const std::string base = "https://e.test";
  observe_api_capability(base, 200, "webp-lossless");
  internal::make_rejections_unusable_for_tests();
  // With the refusal table unusable, the answer leans towards sending PNG: the decision is off and
  // any digest asked about counts as refused.
  EXPECT_EQ(webp_decision(kNoTurn, std::string("x"), base).off, WebpOff::switch_off);
  EXPECT_TRUE(digest_refused(Digest{}));
  internal::reset_decision_for_tests();
  observe_api_capability(base, 200, "webp-lossless");
  internal::make_pins_unusable_for_tests();
  EXPECT_EQ(webp_decision(std::string("t"), std::nullopt, base).off, WebpOff::switch_off);
  // A request without a turn id never needs the pin table, so it is still allowed while the turn
  // above is not.
  EXPECT_TRUE(webp_enabled(kNoTurn, std::nullopt, base));
  internal::make_capabilities_unusable_for_tests();
  EXPECT_EQ(webp_decision(kNoTurn, std::nullopt, base).off, WebpOff::capability_off);
  internal::reset_cache_for_tests();
  internal::make_cache_unusable_for_tests();
  const std::string url = pf::png_url(pf::make_png({.width = 32, .height = 32}));
  internal::reset_decision_for_tests();
  EXPECT_EQ(plan_rewrite(message_with({url})).stats.swapped, 1u);
  // A missing cache costs only time: images are still swapped, but converted again for the next
  // request.
  EXPECT_EQ(plan_rewrite(message_with({url})).stats.encoded, 1u);  // no cache: converted again
}

TEST(FrameReaders, VerdictsAndPngRetry) {
  internal::reset_decision_for_tests();
  const std::string sentence = "The image data you provided does not represent a valid image";
  EXPECT_EQ(api_frame_verdict(R"({"type":"response.completed","response":{}})"), FrameVerdict::completed);
  EXPECT_EQ(api_frame_verdict(R"({"type":"error","error":{"message":")" + sentence + R"(."}})"),
            FrameVerdict::image_refused);
  // The sentence counts only in the error's message. Here it stands in an unrelated field, so a
  // plain text search would give the wrong verdict. For response.failed the error is nested inside
  // response.
  EXPECT_EQ(api_frame_verdict(R"({"type":"error","error":{"message":"other"},"x":")" + sentence + R"("})"),
            std::nullopt);
  EXPECT_EQ(api_frame_verdict(R"({"type":"response.failed","response":{"error":{"message":")" + sentence + R"("}}})"),
            FrameVerdict::image_refused);
  EXPECT_EQ(api_frame_verdict(R"({"type":"response.output_text.delta"})"), std::nullopt);
  EXPECT_EQ(api_frame_verdict(R"({"type":"response.completed","type":"x"})"), std::nullopt);
  EXPECT_TRUE(error_message_refuses_image(R"({"message":")" + sentence + R"("})"));
  EXPECT_FALSE(error_message_refuses_image(R"({"message":1})"));

  const std::string frame =
      R"({"type":"response.create","input":[{"type":"message","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}]})";
  EXPECT_FALSE(is_png_retry("chat-r", frame));  // not suspended
  suspend_chat("chat-r", {});
  EXPECT_TRUE(is_png_retry("chat-r", frame));
  std::string no_generate = frame;
  // Position 1 is just after the opening brace, which keeps the frame valid JSON. A frame that
  // asks for no generation does not count as the retry, even for a suspended chat.
  no_generate.insert(1, R"("generate":false,)");
  EXPECT_FALSE(is_png_retry("chat-r", no_generate));
  // This test does not use the fixture, so it has to clear the suspension itself.
  internal::reset_decision_for_tests();
}

}  // namespace
}  // namespace app_lib::core::server::webp_transport
