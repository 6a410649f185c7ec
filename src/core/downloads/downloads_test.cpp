// Download sets against a loopback fake: the per-item client and its proxy
// checks, the size probe, the ".tmp" download, verification and placing,
// events, cancellation and task ids.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "src/core/downloads/commands.h"
#include "src/core/downloads/helpers.h"
#include "src/core/downloads/models.h"
#include "src/vesk_utils/crypto.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/eventually.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::downloads {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;
using models::DownloadItem;
using models::ProxyConfig;

// Computes the expected digest with libsodium, apart from the streaming function under test. Each
// byte becomes two lower-case hex digits, so a byte of 10 gives "0a" and the text is always 64
// characters long.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// A missing file reads as an empty string, so comparing the result with non-empty text also proves
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces any earlier content. The stream is a temporary, closed at the end of its statement, so
// the bytes are readable as soon as the function returns.
void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// --- Records ------------------------------------------------------------------

TEST(DownloadModels, ItemsAreReadFromObjectsOrSixMemberArrays) {
  // Both accepted shapes in one list: an object read by member name, where the unknown "other" is
  // ignored, and an array read by position as url, save_path, proxy, sha256, size, model_id. The
  // nested proxy uses the array shape too.
  auto items = models::parse_download_items(json::parse(R"([
    {"url": "http://a/x", "save_path": "m/x.bin", "size": 3, "sha256": null, "other": 1,
     "proxy": ["socks5://p:1", "u", "w", ["*.lan"], true]},
    ["http://a/y", "m/y.bin", null, "ab", null, "model-7"]
  ])"));
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].size, 3u);
  ASSERT_TRUE((*items)[0].proxy);
  EXPECT_EQ((*items)[0].proxy->url, "socks5://p:1");
  EXPECT_EQ((*items)[0].proxy->no_proxy, std::vector<std::string>{"*.lan"});
  EXPECT_EQ((*items)[0].proxy->ignore_ssl, true);
  EXPECT_EQ((*items)[1].sha256, "ab");
  EXPECT_EQ((*items)[1].model_id, "model-7");

  // Each text breaks one rule, and only a telling fragment of the message is compared. A size of
  // -1 must fail as not being an unsigned number rather than wrap to a huge one, and an array of
  // two members is too short even though both required values are there.
  const std::pair<const char*, const char*> refused[] = {
      {R"([{"save_path": "x"}])", "missing field `url`"},
      {R"([{"url": "http://a"}])", "missing field `save_path`"},
      {R"([{"url": "http://a", "save_path": "x", "size": -1}])", "u64"},
      {R"([{"url": "http://a", "save_path": "x", "proxy": {"username": "u"}}])", "missing field `url`"},
      {R"([["http://a", "x"]])", "invalid length 2"},
      {R"({"url": "http://a"})", "sequence"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    auto r = models::parse_download_items(json::parse(text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

// --- The item's client -----------------------------------------------------------

TEST(DownloadClient, NoProxyEntries) {
  struct Case {
    const char* host;
    const char* entry;
    bool matches;
  };
  // A "*." entry compares only the ending after it, so the bare domain matches as well, while a
  // plain entry must equal the whole host. The empty entry and a lone "*." match nothing, and
  // letter case never matters.
  const Case cases[] = {
      {"files.example.com", "*", true},
      {"files.example.com", "*.example.com", true},
      {"example.com", "*.example.com", true},
      {"badexample.com", "*.example.com", true},  // only the ending counts
      {"example.org", "*.example.com", false},
      {"files.example.com", "files.example.com", true},
      {"files.example.com", "example.com", false},
      {"files.example.com", "", false},
      {"files.example.com", "*.", false},
      {"Files.Example.com", "FILES.example.COM", true},
      {"files.example.com", "*.EXAMPLE.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::no_proxy_entry_matches(c.host, c.entry), c.matches) << c.host << " / " << c.entry;
  }
}

// Building a client sends nothing, so the io_context is never run; it only supplies an executor.
TEST(DownloadClient, ProxySettingsAreCheckedOrBypassed) {
  boost::asio::io_context io;
  auto item_with = [](std::string url, ProxyConfig p) {
    return DownloadItem{.url = std::move(url), .save_path = "x", .proxy = std::move(p)};
  };
  // The defaults describe the plain outcome, a direct connection with certificates checked, so a
  // row spells out only how it differs.
  struct Case {
    const char* name;
    DownloadItem item;
    std::string error;  // empty: built
    bool proxied = false;
    bool verified = true;
  };
  // The bypass is decided before the proxy's own checks. With the entries "" and "*.lan", host
  // a.lan is let through despite the empty entry, the unsupported scheme and the missing password;
  // with "other" and "", host h matches nothing and the empty entry becomes an error. The choice
  // to ignore certificates holds even when the proxy is bypassed, and an item URL that does not
  // parse has no host that "*" could match.
  const std::vector<Case> cases = {
      {"no_proxy_config", DownloadItem{.url = "https://h/x", .save_path = "x"}, ""},
      {"http_with_credentials", item_with("https://h/x", {.url = "http://p:3128", .username = "u", .password = "w"}),
       "", true},
      {"socks4", item_with("https://h/x", {.url = "socks4://p:1080"}), "", true},
      {"ignore_ssl_bypassed",
       item_with("https://h/x", {.url = "http://p:1", .no_proxy = std::vector<std::string>{"h"}, .ignore_ssl = true}),
       "", false, false},
      {"bypass_skips_the_checks",
       item_with("https://a.lan/x",
                 {.url = "socks5h://p:1", .username = "u", .no_proxy = std::vector<std::string>{"", "*.lan"}}),
       ""},
      {"bypass_in_any_letter_case",
       item_with("https://Files.LAN/x", {.url = "socks5h://p:1", .no_proxy = std::vector<std::string>{"files.lan"}}),
       ""},
      {"empty_list_is_absent", item_with("https://h/x", {.url = "http://p:1", .no_proxy = std::vector<std::string>{}}),
       "", true},
      {"unsupported_socks5h", item_with("https://h/x", {.url = "socks5h://p:1"}), "Unsupported proxy scheme: socks5h"},
      {"upper_case_scheme", item_with("https://h/x", {.url = "HTTP://p:1"}), "Unsupported proxy scheme: HTTP"},
      {"unparsable_proxy", item_with("https://h/x", {.url = "::nope"}), "Invalid proxy URL '::nope': "},
      {"username_only", item_with("https://h/x", {.url = "http://p:1", .username = "u"}),
       "Username provided without password"},
      {"password_only", item_with("https://h/x", {.url = "http://p:1", .password = "w"}),
       "Password provided without username"},
      {"empty_entry_without_match",
       item_with("https://h/x", {.url = "http://p:1", .no_proxy = std::vector<std::string>{"other", ""}}),
       "Empty no_proxy entry"},
      {"lone_wildcard", item_with("https://h/x", {.url = "http://p:1", .no_proxy = std::vector<std::string>{"*."}}),
       "Invalid wildcard pattern: *."},
      {"unparsable_item_url_never_bypasses",
       item_with("not a url", {.url = "ftp://p:1", .no_proxy = std::vector<std::string>{"*"}}),
       "Unsupported proxy scheme: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = helpers::get_client_for_item(io.get_executor(), c.item, {{"X-Set", "1"}});
    if (!c.error.empty()) {
      ASSERT_FALSE(client);
      // Compared by its start, because the message for an unparsable proxy goes on with the
      // parser's own text.
      EXPECT_TRUE(client.error().starts_with(c.error)) << client.error();
      continue;
    }
    ASSERT_OK(client);
    EXPECT_EQ(client->proxy.has_value(), c.proxied);
    EXPECT_EQ(client->verify_tls, c.verified);
    // The set's headers and the proxy have to reach the request itself, not just the client, so
    // one is built and looked into.
    auto req = client->request("GET", c.item.url);
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].name, "X-Set");
    EXPECT_TRUE(req.follow_redirects);
    // The socks4 and empty-list rows are proxied without credentials, so the user name must be
    // checked for before it is compared.
    if (c.proxied && c.item.proxy->username) {
      EXPECT_EQ(req.proxy->username, "u");
      EXPECT_EQ(req.proxy->password, "w");
    }
  }
}

// A tab is legal inside a header value. A line break is not: it would end the header and let the
// rest of the value be sent as a header of its own. Names may be neither empty nor contain a
// space.
TEST(DownloadClient, HeaderMapRefusesWhatHttpCannotCarry) {
  EXPECT_OK(helpers::header_map({{"Authorization", "Bearer x"}, {"X-Tab", "a\tb"}}));
  EXPECT_EQ(helpers::header_map({{"Bad Name", "x"}}).error(), "invalid HTTP header name");
  EXPECT_EQ(helpers::header_map({{"", "x"}}).error(), "invalid HTTP header name");
  EXPECT_EQ(helpers::header_map({{"X-Ok", "line\r\nX-Evil: 1"}}).error(), "failed to parse header value");
}

// --- Verification ---------------------------------------------------------------

TEST(DownloadVerification, SizeAndDigestChecks) {
  test_support::TempDir tmp;
  put_file(tmp / "f.bin", "hello");
  put_file(tmp / "empty.bin", "");
  const std::string good = sha256_hex("hello");
  // The same digest in capitals, to pin down that digests are compared letter for letter.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two tokens serve all rows: one stays live, the other is cancelled before the first check.
  pa::CancellationToken live;
  pa::CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    const char* file;
    bool cancel;
    std::string error;  // empty: accepted
  };
  // An absent expectation differs from an empty one. Without size and digest the check accepts at
  // once, even with a missing file and a cancelled token; an empty digest is still a digest and
  // matches nothing; a size of 0 is a real demand, met by the empty file and refused for the five
  // bytes of "hello".
  const std::vector<Case> cases = {
      {"nothing_to_check_even_cancelled", std::nullopt, std::nullopt, "missing.bin", true, ""},
      {"size_and_digest", 5, good, "f.bin", false, ""},
      {"size_only_cancelled", 5, std::nullopt, "f.bin", true, "Validation cancelled"},
      {"upper_case_digest", std::nullopt, upper, "f.bin", false,
       "Hash verification failed. The downloaded file is corrupted or has been tampered with."},
      {"empty_digest", std::nullopt, std::string(), "f.bin", false,
       "Hash verification failed. The downloaded file is corrupted or has been tampered with."},
      {"size_zero_empty_file", 0, std::nullopt, "empty.bin", false, ""},
      {"size_zero_other_file", 0, std::nullopt, "f.bin", false,
       "Size verification failed. Expected 0 bytes but got 5 bytes."},
      {"missing_file", 5, std::nullopt, "missing.bin", false,
       "Failed to verify file size: No such file or directory (os error 2)"},
      {"digest_of_a_missing_file", std::nullopt, good, "missing.bin", false,
       "Failed to verify file integrity: Failed to open file for hashing: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadItem item{.url = "http://h/f", .save_path = "f", .sha256 = c.sha, .size = c.size};
    // Every row goes through the same call; only the file, the expectations and the token vary.
    auto r = helpers::validate_downloaded_file(item, tmp / c.file, c.cancel ? cancelled : live);
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DownloadVerification, StreamedDigestMatchesAndStopsWhenCancelled) {
  test_support::TempDir tmp;
  std::string bytes(200'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with a power-of-two read
  // buffer: a block that is skipped, repeated or swapped would change the digest. Byte 9, for
  // example, is 279 % 251 = 28.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  put_file(tmp / "big.bin", bytes);
  pa::CancellationToken token;
  auto digest = vesk_utils::crypto::compute_file_sha256_with_cancellation(tmp / "big.bin", token);
  ASSERT_OK(digest);
  EXPECT_EQ(*digest, sha256_hex(bytes));
  // The same token on the same file that just hashed well, so the cancellation alone explains the
  // second call's failure.
  token.cancel();
  auto stopped = vesk_utils::crypto::compute_file_sha256_with_cancellation(tmp / "big.bin", token);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Hash computation cancelled");
}

// --- Sets -----------------------------------------------------------------------

using Answer = std::promise<std::expected<void, std::string>>;

// Bridges a coroutine on the runtime to a std::future, which the test thread can wait on with a
// time limit. The promise is shared because the coroutine may still run after start_set has
// returned.
boost::asio::awaitable<void> answer_into(std::shared_ptr<Answer> promise,
                                         boost::asio::awaitable<std::expected<void, std::string>> run) {
  auto done = co_await std::move(run);
  promise->set_value(std::move(done));
}

// Runs sets through the real command coroutines against a loopback server, with a temporary data
// folder and a recorder for emitted events. Sets of one test share a manager, so they can meet
// under one task id. run_set blocks until the answer; start_set returns at once, for tests that
// act while a transfer is under way.
class DownloadSets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = pa::Runtime::create({.name = "downloads-test", .worker_threads = 2});
    ASSERT_TRUE(runtime);
    rt_.emplace(std::move(*runtime));
    fs::create_directories(data_);
  }
  // Stops the runtime while the fixture's members still exist, since the emit callback running on
  // it holds `this` and writes to events_.
  void TearDown() override { rt_->shutdown(); }

  // Reads limits_ at each call, so a test must change its limits before it starts the set they are
  // meant for.
  helpers::SetEnv env() {
    return helpers::SetEnv{.emit =
                               [this](std::string_view name, const platform::desktop::JsonText& payload) {
                                 // Events arrive on the runtime's worker threads while the test
                                 // thread may be reading the list.
                                 std::lock_guard lock(mu_);
                                 events_.emplace_back(std::string(name), json::parse(payload.text));
                               },
                           .data_folder = data_,
                           .runtime = rt_->handle(),
                           .limits = limits_};
  }

  std::expected<void, std::string> run_set(std::vector<DownloadItem> items, std::string task_id,
                                           std::map<std::string, std::string> headers = {}) {
    // The result has two layers: the outer one says whether the coroutine could be run to its end,
    // the inner one is the download's own answer. The "join: " prefix keeps a failure of the first
    // kind from passing for one of the second.
    auto r = rt_->block_on(
        commands::download_files(manager_, env(), std::move(items), std::move(headers), std::move(task_id)));
    if (!r) return std::unexpected("join: " + r.error().message);
    return *r;
  }
  std::future<std::expected<void, std::string>> start_set(std::vector<DownloadItem> items, std::string task_id) {
    auto promise = std::make_shared<Answer>();
    auto answer = promise->get_future();
    rt_->spawn(
        answer_into(promise, commands::download_files(manager_, env(), std::move(items), {}, std::move(task_id))));
    return answer;
  }
  std::expected<void, std::string> cancel(std::string task_id) {
    auto r = rt_->block_on(commands::cancel_download_task(manager_, std::move(task_id)));
    if (!r) return std::unexpected("join: " + r.error().message);
    return *r;
  }
  // Returns copies made under the lock, so a test can walk them while a running set still adds
  // events.
  std::vector<std::pair<std::string, json>> events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  // The target must match exactly; an empty method counts requests of every method.
  std::size_t requests_to(std::string_view target, std::string_view method = "") {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) {
      if (r.target == target && (method.empty() || r.method == method)) ++n;
    }
    return n;
  }
  std::string url(std::string_view path) { return fake_.base_url() + std::string(path); }

  // Serves `files` by target; HEAD answers their length without a body.
  void serve(std::map<std::string, std::string> files) {
    fake_.set_responder([files = std::move(files)](const fakes::ReceivedRequest& r) {
      auto found = files.find(r.target);
      if (found == files.end()) return fakes::Reply{404, {}, "no such model"};
      // The fake sends no body for HEAD but still announces the length, from which the probe can
      // learn the size. The body of the 404 above also matters: the failure test expects its text
      // in the error.
      fakes::Reply reply{200, {}, r.method == "HEAD" ? "" : found->second};
      if (r.method == "HEAD") reply.announced_length = found->second.size();
      return reply;
    });
  }

  test_support::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it. SetUp creates the folder, not this
  // initialiser.
  fs::path data_ = tmp_ / "data";
  helpers::DownloadLimits limits_;
  // Optional only because the runtime is created in SetUp, where a failure can be reported as a
  // test failure.
  std::optional<pa::Runtime> rt_;
  commands::Manager manager_ = state::make_shared_locked<state::DownloadManagerState>();
  fakes::FakeCrashService fake_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;  // protected by mu_
};

TEST_F(DownloadSets, ASetArrivesVerifiedWithProgressEventsAndNoSideFiles) {
  std::string big(12 * 1024 * 1024 + 17, 'm');  // over one event's worth
  // Stamps the start of each 4096-byte block with its index, kept to one byte, so that the content
  // is not uniform and a misplaced block shows up in the digest.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  serve({{"/big.gguf", big}, {"/readme.txt", "read me"}});
  // Only the first item carries a digest and a size; the second has nothing to verify, which is
  // why a single validation event is expected below.
  std::vector<DownloadItem> items = {
      {.url = url("/big.gguf"), .save_path = "models/m1/big.gguf", .sha256 = sha256_hex(big), .size = big.size()},
      {.url = url("/readme.txt"), .save_path = "models/m1/readme.txt"},
  };
  ASSERT_OK(run_set(items, "t1", {{"Authorization", "Bearer k"}}));
  EXPECT_EQ(read_file(data_ / "models/m1/big.gguf"), big);
  EXPECT_EQ(read_file(data_ / "models/m1/readme.txt"), "read me");
  for (const char* side : {"big.gguf.tmp", "big.gguf.url", "readme.txt.tmp", "readme.txt.url"})
    EXPECT_FALSE(fs::exists(data_ / "models/m1" / side)) << side;
  EXPECT_EQ(requests_to("/big.gguf", "HEAD"), 1u);
  EXPECT_EQ(requests_to("/big.gguf", "GET"), 1u);
  // The set's headers must go out with the HEAD probes as well as the downloads, since a protected
  // host would refuse either without them.
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer k") << r.target;

  // The 7 is the length of "read me", so the total is 12,582,929 + 7 = 12,582,936 bytes. Both
  // sizes are known from the start, so even the first event must carry the full total.
  const std::uint64_t total = big.size() + 7;
  auto progress = events("download-t1");
  // The big file's 10 MiB mark, each file's end, the set's end.
  ASSERT_EQ(progress.size(), 4u);
  for (const auto& [name, payload] : progress) EXPECT_EQ(payload["total"], total);
  EXPECT_EQ(progress.back().second["transferred"], total);
  auto validation = events("onModelValidationStarted");
  ASSERT_EQ(validation.size(), 1u);
  // No item names a model here: "m1" can only come from the folder in the save path.
  EXPECT_EQ(validation[0].second, (json{{"downloadType", "Model"}, {"modelId", "m1"}}));
}

// Even without items the page needs a sign that the set has ended, so the closing event still
// comes, with 0 of 0.
TEST_F(DownloadSets, AnEmptySetSendsNothingAndEndsWithOneZeroEvent) {
  ASSERT_OK(run_set({}, "empty"));
  EXPECT_TRUE(fake_.requests().empty());
  auto progress = events("download-empty");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].second, (json{{"transferred", 0}, {"total", 0}}));
  EXPECT_TRUE(events("onModelValidationStarted").empty());
}

TEST_F(DownloadSets, AnUnknownSizeIsAddedOnceWhenTheAnswerCarriesIt) {
  // HEAD is refused, so the probe learns nothing; both items share one URL.
  fake_.set_responder([](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{405, {}, ""};
    return fakes::Reply{200, {}, "0123456789"};
  });
  std::vector<DownloadItem> items = {{.url = url("/same"), .save_path = "a/one.bin", .model_id = ""},
                                     {.url = url("/same"), .save_path = "a/two.bin"}};
  ASSERT_OK(run_set(items, "t2"));
  // The probe asks once per item, not once per URL.
  EXPECT_EQ(requests_to("/same", "HEAD"), 2u);
  auto progress = events("download-t2");
  ASSERT_FALSE(progress.empty());
  // Each answer brings 10 bytes that were missing from the total, so the set ends at 20 of 20.
  // Adding a size twice would leave the total above the bytes transferred.
  EXPECT_EQ(progress.back().second, (json{{"transferred", 20}, {"total", 20}}));
  // Only "model_id" on an item is no reason for the validation event.
  EXPECT_TRUE(events("onModelValidationStarted").empty());
}

TEST_F(DownloadSets, FailuresAnswerTheirTexts) {
  serve({{"/ok.bin", "ok"}});
  const std::string outside = (tmp_ / "elsewhere.bin").string();
  struct Case {
    const char* name;
    std::vector<DownloadItem> items;
    std::map<std::string, std::string> headers;
    std::string error;
    // Whether the server saw anything before the failure, which shows how early the check is made.
    bool any_request;
  };
  // Bad headers, and ignore_ssl without a digest, are refused before a single request goes out. A
  // bad proxy on the second item surfaces only after the first item's request, and the path and
  // size checks also come after the server has been contacted.
  const std::vector<Case> cases = {
      {"not_found",
       {{.url = url("/missing.bin"), .save_path = "nf/missing.bin"}},
       {},
       "Error: Failed to download: HTTP status 404 Not Found, no such model",
       true},
      {"bad_header_name",
       {{.url = url("/ok.bin"), .save_path = "h/ok.bin"}},
       {{"Bad Name", "x"}},
       "Error: Error: invalid HTTP header name",
       false},
      {"ignore_ssl_without_digest",
       {{.url = url("/ok.bin"),
         .save_path = "s/ok.bin",
         .proxy = ProxyConfig{.url = "http://p:1", .ignore_ssl = true}}},
       {},
       "Error: Error: ignore_ssl requires a sha256 digest",
       false},
      {"bad_proxy_of_a_later_item",
       {{.url = url("/ok.bin"), .save_path = "p/ok.bin"},
        {.url = url("/ok.bin"), .save_path = "p/two.bin", .proxy = ProxyConfig{.url = "socks5h://p:1"}}},
       {},
       "Error: Error: Unsupported proxy scheme: socks5h",
       true},
      {"outside_the_data_folder",
       {{.url = url("/ok.bin"), .save_path = outside}},
       {},
       "Error: Path " + outside + " is outside of Vesk data folder ",
       true},
      {"wrong_size",
       {{.url = url("/ok.bin"), .save_path = "w/ok.bin", .size = 3}},
       {},
       "Error: Size verification failed. Expected 3 bytes but got 2 bytes.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its requests over all rows, so each row compares the count with its own
    // starting point.
    const auto before = fake_.requests().size();
    auto r = run_set(c.items, std::string("f-") + c.name, c.headers);
    ASSERT_FALSE(r);
    // The out-of-folder message continues with the data folder's path, hence the comparison by
    // start.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(fake_.requests().size() > before, c.any_request);
  }
  // A 404 leaves its URL file and creates no temporary file.
  EXPECT_EQ(read_file(data_ / "nf/missing.bin.url"), url("/missing.bin"));
  EXPECT_FALSE(fs::exists(data_ / "nf/missing.bin.tmp"));
  // A file that fails its check goes with its folder when that empties it.
  EXPECT_FALSE(fs::exists(data_ / "w"));
}

// New bytes are checked under the ".tmp" name and replace the target only if they pass, so a
// failed update costs the user nothing. The folder stays as well, as it still holds the earlier
// file.
TEST_F(DownloadSets, AWrongDigestKeepsTheEarlierGoodFile) {
  put_file(data_ / "models/m/weights.bin", "good old bytes");
  serve({{"/weights.bin", "tampered"}});
  auto r =
      run_set({{.url = url("/weights.bin"), .save_path = "models/m/weights.bin", .sha256 = sha256_hex("good")}}, "w");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error: Hash verification failed. The downloaded file is corrupted or has been tampered with.");
  EXPECT_EQ(read_file(data_ / "models/m/weights.bin"), "good old bytes");
  EXPECT_FALSE(fs::exists(data_ / "models/m/weights.bin.tmp"));
  EXPECT_FALSE(fs::exists(data_ / "models/m/weights.bin.url"));
}

TEST_F(DownloadSets, RedirectsAreFollowed) {
  // The probe is redirected too, because the rule for "/moved" does not look at the method. Both
  // requests must reach "/real" for the 11 bytes of "moved bytes" to be counted once.
  fake_.set_responder([](const fakes::ReceivedRequest& r) {
    if (r.target == "/moved") return fakes::Reply{302, {{"Location", "/real"}}, ""};
    fakes::Reply reply{200, {}, r.method == "HEAD" ? "" : "moved bytes"};
    if (r.method == "HEAD") reply.announced_length = 11;
    return reply;
  });
  ASSERT_OK(run_set({{.url = url("/moved"), .save_path = "r.bin", .size = 11}}, "r"));
  EXPECT_EQ(read_file(data_ / "r.bin"), "moved bytes");
  EXPECT_EQ(events("download-r").back().second, (json{{"transferred", 11}, {"total", 11}}));
}

// Stands outside the fixture because it needs a TLS server with its own certificate, and so brings
// its own runtime and manager.
TEST(DownloadSetsTls, ASelfSignedServerIsAcceptedOnlyWithIgnoreSsl) {
  auto identity = fakes::make_self_signed_identity();
  fakes::FakeCrashService tls(identity);
  tls.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{200, {}, "secure"}; });
  test_support::TempDir data;
  auto runtime = pa::Runtime::create({.name = "downloads-tls", .worker_threads = 2});
  ASSERT_TRUE(runtime);
  auto manager = state::make_shared_locked<state::DownloadManagerState>();
  // Passed by copy to both runs below, so the two differ only in the item.
  helpers::SetEnv env{.emit = [](std::string_view, const platform::desktop::JsonText&) {},
                      .data_folder = data.path(),
                      .runtime = runtime->handle()};
  // The proxy is bypassed for the loopback host; the certificate choice holds anyway.
  ProxyConfig relaxed{
      .url = "http://127.0.0.1:9", .no_proxy = std::vector<std::string>{"127.0.0.1"}, .ignore_ssl = true};
  // The digest is required here: a set with ignore_ssl and no digest is refused before any
  // request.
  DownloadItem item{
      .url = tls.base_url() + "/f", .save_path = "tls.bin", .proxy = relaxed, .sha256 = sha256_hex("secure")};
  auto ok = runtime->block_on(commands::download_files(manager, env, {item}, {}, "tls"));
  ASSERT_TRUE(ok);
  EXPECT_OK(*ok);
  EXPECT_EQ(read_file(data / "tls.bin"), "secure");

  // Without the proxy settings ignore_ssl is gone too, and the certificate is checked. The digest
  // is still right, so only the certificate can explain the refusal; the new save path keeps the
  // first run's file out of the last check.
  item.proxy.reset();
  item.save_path = "checked.bin";
  auto refused = runtime->block_on(commands::download_files(manager, env, {item}, {}, "tls"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().starts_with("Error: Error: ")) << refused->error();
  EXPECT_FALSE(fs::exists(data / "checked.bin"));
  runtime->shutdown();
}

// A body held after its first piece: the cancel ends the transfer without
// waiting for another piece, and the download's own files go.
TEST_F(DownloadSets, CancelMidBodyRemovesTheDownloadsFiles) {
  std::promise<void> gate;
  // A shared future can be copied into the responder, which has to be copyable to be stored as a
  // function.
  auto opened = gate.get_future().share();
  fake_.set_responder([opened](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{200, {}, ""};
    fakes::Reply reply{200, {}, ""};
    // The first 64 KiB go out at once, the second piece waits for the gate. The transfer is thus
    // surely in mid-body when the cancel arrives.
    reply.pieces = {{std::string(64 * 1024, 'a')}, {std::string(64 * 1024, 'b'), {}, opened}};
    return reply;
  });
  auto answer = start_set({{.url = url("/held.bin"), .save_path = "held/held.bin"}}, "c");
  const fs::path temp = data_ / "held/held.bin.tmp";
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    // On an error file_size returns the largest possible number, which is also above 0, so the
    // error code has to be asked as well.
    return fs::file_size(temp, ec) > 0 && !ec;
  }));
  ASSERT_OK(cancel("c"));
  // The host still holds its next piece: the answer comes without it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error: Download cancelled");
  // The folder was made for this download alone, so it goes along with the temporary file and the
  // URL file.
  EXPECT_FALSE(fs::exists(data_ / "held"));
  // The first cancel took the id out of the map, so a repeated one finds no task.
  EXPECT_EQ(cancel("c").error(), "No download task: c");
  // Opened only after the checks above: the answer cannot have depended on the held piece.
  gate.set_value();
}

// A host that took the request and sends no answer: the cancel ends the wait
// (long before any limit would), and the sidecar goes with the folder.
TEST_F(DownloadSets, ACancelEndsADownloadStillWaitingForItsAnswer) {
  fake_.set_responder([](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{405, {}, ""};
    fakes::Reply late{200, {}, "late"};
    // Far longer than the 30 seconds the test waits, so an answer in time can only come from the
    // cancel.
    late.delay_before_headers = std::chrono::hours(1);
    return late;
  });
  auto answer = start_set({{.url = url("/late.bin"), .save_path = "late/late.bin"}}, "w");
  // A GET at the server means the probe is over and the download is waiting for response headers.
  // The next wait makes sure that the URL file exists, so that its removal is really tested.
  ASSERT_TRUE(test_support::eventually([&] { return requests_to("/late.bin", "GET") == 1; }));
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data_ / "late/late.bin.url"); }));
  ASSERT_OK(cancel("w"));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error: Download cancelled");
  EXPECT_FALSE(fs::exists(data_ / "late"));
}

// Hosts past a download's bounds: each fails with its reason, and no partial
// file stays behind. Without a size from the item or the answer the bound is
// the ceiling; a length only the HEAD announced is not a bound.
TEST_F(DownloadSets, AHostPastItsBoundsFailsWithItsReasonAndLeavesNoPartialFile) {
  // The ceiling equals sixteen pieces of 64 KiB, so the seventeenth goes past it. The two time
  // limits differ so that the message shows which of them ended the download, and both are short
  // to keep the test quick.
  limits_.ceiling = 1024 * 1024;
  limits_.headers = std::chrono::milliseconds(300);
  limits_.idle = std::chrono::milliseconds(600);
  std::promise<void> never;
  auto held = never.get_future().share();
  const std::string piece(64 * 1024, 'e');
  fake_.set_responder([held, piece](const fakes::ReceivedRequest& r) {
    fakes::Reply reply{200, {}, ""};
    if (r.method == "HEAD") {
      // Announces 1000 bytes for a body that never ends. The download must still run up to the
      // ceiling, not stop at 1000, because only the item or the answer itself sets a bound.
      reply.announced_length = r.target == "/head-says-1000" ? 1000 : 0;
      return reply;
    }
    if (r.target == "/endless" || r.target == "/head-says-1000") {
      reply.chunked = true;
      reply.endless = true;
      reply.pieces = {{piece}};
    } else if (r.target == "/stalls") {
      reply.pieces = {{piece}, {piece, {}, held}};
    } else if (r.target == "/silent") {
      reply.delay_before_headers = std::chrono::hours(1);
    } else if (r.target == "/error-stalls") {
      // The status is known but the error's body stalls. The message must carry the part that did
      // arrive, "broken ", instead of hiding the status behind a timeout.
      reply.status = 500;
      reply.pieces = {{"broken "}, {"never sent", {}, held}};
    }
    return reply;
  });
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::uint64_t> size;
    std::string error_start;
  };
  // With an expected size of 100000 bytes, the second piece brings the count to 131072 and ends
  // the download long before the ceiling would.
  const std::vector<Case> cases = {
      {"chunked_without_end", "/endless", std::nullopt,
       "Error: Download exceeded the limit of 1048576 bytes for a file of unknown size"},
      {"only_the_head_announced_a_length", "/head-says-1000", std::nullopt,
       "Error: Download exceeded the limit of 1048576 bytes for a file of unknown size"},
      {"past_the_items_size", "/endless", 100'000, "Error: Download exceeded its expected size of 100000 bytes"},
      {"stalls_mid_body", "/stalls", std::nullopt, "Error: Error: no data delivered for 600 ms (the idle limit)"},
      {"never_answers", "/silent", std::nullopt, "Error: Error: no response headers within 300 ms"},
      {"error_body_stalls", "/error-stalls", std::nullopt,
       "Error: Failed to download: HTTP status 500 Internal Server Error, broken "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row saves into a folder of its own, so leftovers of one cannot affect the checks of
    // another.
    const fs::path save = fs::path("bound") / c.name / "f.bin";
    auto r = run_set({{.url = url(c.target), .save_path = save.string(), .size = c.size}}, c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_FALSE(fs::exists(data_ / save)) << save;
    // concat appends to the file name, giving "f.bin.tmp"; the slash operator would look for a
    // file inside "f.bin".
    EXPECT_FALSE(fs::exists(fs::path(data_ / save).concat(".tmp"))) << save;
  }
  // Lets the server's held replies finish once no row needs them any more.
  never.set_value();
}

// Whatever the bound, the data folder's disk keeps its free-space reserve.
TEST_F(DownloadSets, ADownloadStopsBeforeTheDiskFallsBelowItsReserve) {
  // Half the 64-bit range is more than any disk has free, so the outcome does not depend on the
  // machine, and a file size can still be added to it without wrapping.
  limits_.free_reserve = std::numeric_limits<std::uint64_t>::max() / 2;
  serve({{"/model.bin", std::string(4096, 'm')}});
  auto r = run_set({{.url = url("/model.bin"), .save_path = "full/model.bin", .size = 4096}}, "full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("Error: Download stopped: the data folder's disk would have less than {} bytes free",
                                   limits_.free_reserve));
  EXPECT_FALSE(fs::exists(data_ / "full/model.bin"));
  EXPECT_FALSE(fs::exists(data_ / "full/model.bin.tmp"));
}

// A download that never ends by itself (the program exits under it) has its
// partial file removed by the exit's sweep; a finished one keeps its file.
TEST_F(DownloadSets, TheExitRemovesThePartialFileOfADownloadUnderWay) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  fake_.set_responder([opened](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{405, {}, ""};
    if (r.target == "/done.bin") return fakes::Reply{200, {}, "done"};
    fakes::Reply reply{200, {}, ""};
    reply.pieces = {{std::string(64 * 1024, 'a')}, {std::string(64 * 1024, 'b'), {}, opened}};
    return reply;
  });
  // Finished first, in the same folder as the held download, so that the sweep has a completed
  // file beside the partial one to tell apart.
  ASSERT_OK(run_set({{.url = url("/done.bin"), .save_path = "ended/done.bin"}}, "done"));
  auto answer = start_set({{.url = url("/held.bin"), .save_path = "ended/held.bin"}}, "ended");
  const fs::path temp = data_ / "ended/held.bin.tmp";
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return fs::file_size(temp, ec) > 0 && !ec;
  }));
  // Called from the test thread while the set still runs, as at an exit under way.
  helpers::remove_unfinished_temporaries();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_file(data_ / "ended/done.bin"), "done");
  // The sweep removes files but does not end the set: its id is still registered, so the cancel
  // succeeds. Waiting for the answer then keeps the transfer from running into the fixture's
  // teardown.
  ASSERT_OK(cancel("ended"));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  gate.set_value();
}

// Mended: the first set's end must not take the newer set's task id with it,
// nor delete files it did not place.
TEST_F(DownloadSets, ASecondSetUnderTheSameIdStaysCancellable) {
  std::promise<void> first_gate;
  std::promise<void> second_gate;
  auto first_open = first_gate.get_future().share();
  auto second_open = second_gate.get_future().share();
  // Copies both shared futures, so each target can be held and released on its own.
  fake_.set_responder([=](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{200, {}, ""};
    fakes::Reply reply{200, {}, ""};
    auto gate = r.target == "/one" ? first_open : second_open;
    reply.pieces = {{"x"}, {"y", {}, gate}};
    return reply;
  });
  // Placed at the first set's save path to show that a cancelled set touches nothing it did not
  // move there itself.
  put_file(data_ / "kept.bin", "the user's file");
  auto first = start_set({{.url = url("/one"), .save_path = "kept.bin"}}, "same");
  // Waits until the first set is receiving, so that the second one meets a running set and not one
  // that has yet to register.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data_ / "kept.bin.tmp"); }));
  auto second = start_set({{.url = url("/two"), .save_path = "two.bin"}}, "same");
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data_ / "two.bin.tmp"); }));
  // The second set's registration has already cancelled the first, so releasing its body must not
  // let it complete.
  first_gate.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "Error: Download cancelled");
  EXPECT_EQ(read_file(data_ / "kept.bin"), "the user's file");

  // Succeeds only if the first set, on ending, compared tokens and left the second set's entry in
  // the map. Removing by id alone would give "No download task: same".
  ASSERT_OK(cancel("same"));
  second_gate.set_value();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "Error: Download cancelled");
  EXPECT_FALSE(fs::exists(data_ / "two.bin"));
}

// A cancel after the files are in place still removes them: the set is gone.
TEST_F(DownloadSets, ACancelledSetDeletesOnlyTheFilesItPlaced) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  fake_.set_responder([opened](const fakes::ReceivedRequest& r) {
    if (r.method == "HEAD") return fakes::Reply{200, {}, ""};
    // "/fast" is answered in full while "/slow" stays open, which leaves the set half done: one
    // file placed, one still under way.
    if (r.target != "/slow") return fakes::Reply{200, {}, "done"};
    fakes::Reply held{200, {}, ""};
    held.pieces = {{"s"}, {"t", {}, opened}};
    return held;
  });
  // An earlier copy at the slow item's save path. The new bytes never get past their temporary
  // file, so this path is not on the list of placed files.
  put_file(data_ / "other/slow.bin", "older copy");
  auto set = start_set(
      {{.url = url("/fast"), .save_path = "other/fast.bin"}, {.url = url("/slow"), .save_path = "other/slow.bin"}},
      "mix");
  // The file appears under its final name only once it has been placed, so from here on the cancel
  // has something to take back.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data_ / "other/fast.bin"); }));
  ASSERT_OK(cancel("mix"));
  gate.set_value();
  ASSERT_EQ(set.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(set.get().error(), "Error: Download cancelled");
  // The two checks belong together: the fast file was placed by this set and goes, the slow item's
  // older copy was not and stays. Deleting by the items' save paths would remove both.
  EXPECT_FALSE(fs::exists(data_ / "other/fast.bin"));
  EXPECT_EQ(read_file(data_ / "other/slow.bin"), "older copy");
}

}  // namespace
}  // namespace app_lib::core::downloads
