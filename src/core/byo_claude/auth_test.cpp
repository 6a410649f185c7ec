/*
 * Checks the parsing helpers with tables of inputs, then runs whole sign-ins against a fake CLI on
 * a real runtime. The SignIn fixture points HOME at a temporary folder with the fake and starts
 * each sign-in as a task. Most tests wait for the first event before they send a code, a cancel or
 * a second sign-in, because by then the child is running and the slot holds its input. Files in
 * the account folder, such as login.pid and signed-in, show what the fake did.
 */
#include "src/core/byo_claude/auth.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/async/async.h"
#include "src/core/byo_claude/process_test_hooks.h"
#include "src/core/byo_claude/test_cli.h"
#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::auth {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Two valid account names, so that the files of one sign-in can be told from those of the other.
const std::string kAccount = "a0123456789abcdef0123456789abcdef";
const std::string kOther = "affffffffffffffffffffffffffffffff";

// The rows show that letter case is ignored for the plan ("Max") but not for the method
// ("Console"), and that an unlisted plan or one of the wrong type (7) gives "unknown". A
// signed-out status drops the plan it was printed with, and the git-bash message wins over valid
// output.
TEST(ParseAuthStatus, MapsPlanAndMethod) {
  AuthSettings s;
  struct Case {
    std::string out;
    std::string err;
    std::optional<AuthStatus> expected;  // none: the code in `failure`
    std::string failure;
  } cases[] = {
      {R"({"loggedIn":true,"subscriptionType":"Max","authMethod":"claude.ai"})", "",
       AuthStatus{true, "max", "claude.ai"}, ""},
      {R"({"loggedIn":true,"subscriptionType":"business","authMethod":"api_key"})", "",
       AuthStatus{true, "unknown", "console"}, ""},
      {R"({"loggedIn":true,"subscriptionType":"pro","authMethod":"Console"})", "", AuthStatus{true, "pro", "other"},
       ""},
      {R"({"loggedIn":true,"subscriptionType":7})", "", AuthStatus{true, "unknown", "other"}, ""},
      {R"({"loggedIn":false,"subscriptionType":"max","authMethod":"claude.ai"})", "",
       AuthStatus{false, "unknown", "other"}, ""},
      {"  \n{\"loggedIn\":true,\"authMethod\":\"console\"}\n", "", AuthStatus{true, "unknown", "console"}, ""},
      {R"({"loggedIn":"yes"})", "", std::nullopt, "failed"},
      {"not json", "", std::nullopt, "failed"},
      {R"({"loggedIn":true})", "x Claude Code on Windows requires git-bash", std::nullopt, "git_bash_missing"},
  };
  for (const auto& c : cases) {
    auto got = parse_auth_status(c.out, c.err, s);
    if (c.expected) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, *c.expected) << c.out;
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(code(got.error()), c.failure) << c.out;
    }
  }
  // Compared as text, so the order of the keys is tested too.
  EXPECT_EQ(AuthStatus({true, "max", "claude.ai"}).to_json().dump(),
            R"({"loggedIn":true,"plan":"max","authMethod":"claude.ai"})");
}

// A host that merely ends with a listed name and one that merely begins with it are both refused,
// as is a listed host without https.
TEST(SigninAddress, OnlyListedDomainsAndTheirSubdomains) {
  const std::vector<std::string> domains = {"claude.ai", "claude.com", "anthropic.com"};
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {"visit: https://claude.ai/oauth?x=1 now", "https://claude.ai/oauth?x=1"},
      {"https://console.anthropic.com/login", "https://console.anthropic.com/login"},
      {"https://evilclaude.ai/oauth", std::nullopt},
      {"https://claude.ai.evil.example/oauth", std::nullopt},
      {"http://claude.ai/oauth", std::nullopt},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signin_address(c.line, domains), c.expected) << c.line;
}

// 2048 characters is the longest accepted length and 2049 is refused. Some literals are split
// before the b because a hex escape takes in every hex digit that follows, and b is one.
TEST(LoginCode, TrimmedAndRefusedByItsCharacters) {
  struct Case {
    std::string code;
    std::optional<std::string> expected;
  } cases[] = {
      {"  abc#123  ", "abc#123"},
      {std::string(2048, 'x'), std::string(2048, 'x')},
      {std::string(2049, 'x'), std::nullopt},
      {"ab cd", std::nullopt},
      {"ab\tcd", std::nullopt},
      {"   ", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\xc2\x85"
       "b",
       std::nullopt},  // U+0085
      {"a\xe2\x80\x83"
       "b",
       std::nullopt},  // an em space
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto got = check_login_code(c.code);
    if (c.expected) {
      ASSERT_TRUE(got) << c.code.size();
      EXPECT_EQ(*got, *c.expected);
    } else {
      // Prints at most 20 bytes of the code, since one refused row is 2049 long.
      ASSERT_FALSE(got) << c.code.substr(0, 20);
      EXPECT_EQ(code(got.error()), "login_code_rejected");
    }
  }
}

using test_support::gone_within;

// The fake CLI in the home folder's .local/bin, found by the search.
class SignIn : public testing::Test {
 protected:
  SignIn() {
    // With HOME in a temporary folder and PATH cut down to the system folders, a CLI installed in
    // the developer's own home is not picked up.
    env.set("HOME", home.path().string()).set("PATH", "/usr/bin:/bin");
    // Reset before and after each test, so that live_count does not include children of another
    // one.
    process::test_hooks::reset_tracking();
  }
  ~SignIn() override { process::test_hooks::reset_tracking(); }

  // Can be called again within a test to change how the fake behaves; conf carries settings such
  // as LOGIN_URL, GIT_BASH or VERSION.
  void use_fake(const std::string& conf = "") { test_cli::place_fake(home / ".local" / "bin", conf); }
  fs::path folder(const std::string& account) const { return data / "byo-engines" / account / "claude"; }
  // Gives 0 when the file is missing or holds no number. The tests call it after the first event,
  // when the child is known to be running.
  std::uint32_t login_pid(const std::string& account) const {
    std::ifstream in(folder(account) / "login.pid");
    std::uint32_t pid = 0;
    in >> pid;
    return pid;
  }

  // The promise is shared with the event callback, which belongs to the sign-in task and may
  // outlive this object.
  struct Running {
    pa::JoinHandle<Outcome<nlohmann::ordered_json>> task;
    std::shared_ptr<std::promise<json>> first_event;
  };
  Running login(const std::string& account) {
    auto promise = std::make_shared<std::promise<json>>();
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto task = rt.handle().spawn(
        byo_claude_auth_login(data.path(), account, AuthSettings{}, [promise, sent](const json& event) {
          // A promise can be fulfilled only once and throws the second time, so the counter lets
          // just the first event through.
          if (sent->fetch_add(1) == 0) promise->set_value(event);
        }));
    return {std::move(task), promise};
  }
  // Call it once per sign-in, since a promise hands out its future only once. After 60 seconds
  // without an event it returns null, so a test fails on its check and does not hang.
  json first_event(Running& r) {
    auto f = r.first_event->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return nullptr;
    return f.get();
  }
  // Unwraps the result of block_on and then that of the joined task; the Outcome inside is left
  // for the test to judge.
  Outcome<nlohmann::ordered_json> finish(Running& r) { return rt.handle().block_on(r.task.join()).value().value(); }
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    // Unwraps only the runtime's own result; an error within T still reaches the test.
    return rt.handle().block_on(std::move(body)).value();
  }

  test_support::TempDir home;
  test_support::TempDir data;
  test_support::EnvOverride env;
  // Declared last and so destroyed first: the runtime goes before the environment override and the
  // folders its tasks use.
  pa::Runtime rt = pa::Runtime::create({.name = "byo-auth-test", .worker_threads = 2}).value();
};

TEST_F(SignIn, TheRelayedCodeSignsInAndSignOutSignsOut) {
  use_fake("LOGIN_URL=https://claude.ai/oauth/authorize?state=1");
  auto before = run(byo_claude_auth_status(data.path(), kAccount, AuthSettings{}));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->to_json().dump(), R"({"loggedIn":false,"plan":"unknown","authMethod":"other"})");

  auto r = login(kAccount);
  EXPECT_EQ(first_event(r), (json{{"kind", "url"}, {"url", "https://claude.ai/oauth/authorize?state=1"}}));
  // Refused for its shape before the slot is looked at, so the waiting sign-in is undisturbed and
  // still takes the right code below.
  auto wrong_shape = run(byo_claude_auth_login_code("has space"));
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(code(wrong_shape.error()), "login_code_rejected");
  // The spaces and the line feed are trimmed off; the fake receives just the word and one line
  // end.
  ASSERT_TRUE(run(byo_claude_auth_login_code("  letmein \n")));
  auto outcome = finish(r);
  ASSERT_TRUE(outcome) << code(outcome.error());
  EXPECT_EQ(outcome->dump(),
            R"({"status":"connected","account":{"loggedIn":true,"plan":"max","authMethod":"claude.ai"}})");
  // The slot is empty again.
  auto late = run(byo_claude_auth_login_code("letmein"));
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "login_not_running");
  // Neither the sign-in child nor the status runs are still tracked as live.
  EXPECT_EQ(process::test_hooks::live_count(), 0u);

  ASSERT_TRUE(run(byo_claude_auth_logout(data.path(), kAccount)));
  auto after = run(byo_claude_auth_status(data.path(), kAccount, AuthSettings{}));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->logged_in);
}

TEST_F(SignIn, ASecondSignInCancelsTheFirstAndTakesTheCodes) {
  use_fake();
  auto first = login(kAccount);
  ASSERT_TRUE(first_event(first).is_object());
  // Read while the first child is still waiting; the second sign-in will end it.
  const auto first_pid = login_pid(kAccount);
  auto second = login(kOther);
  // Being replaced is reported as a normal cancelled result, so the Outcome holds a value.
  auto outcome = finish(first);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->dump(), R"({"status":"cancelled"})");
  EXPECT_TRUE(gone_within(first_pid, 10s));
  ASSERT_TRUE(first_event(second).is_object());
  // The call names no account; the code goes to the sign-in that holds the slot. The signed-in
  // files below show that it reached the second account only.
  ASSERT_TRUE(run(byo_claude_auth_login_code("letmein")));
  auto connected = finish(second);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["status"], "connected");
  EXPECT_TRUE(fs::exists(folder(kOther) / "signed-in"));
  EXPECT_FALSE(fs::exists(folder(kAccount) / "signed-in"));
}

TEST_F(SignIn, CancelAnswersWhetherASignInWasWaiting) {
  use_fake();
  // No sign-in has been started yet, so the slot is empty.
  EXPECT_FALSE(run(byo_claude_auth_cancel()));
  auto r = login(kAccount);
  ASSERT_TRUE(first_event(r).is_object());
  const auto pid = login_pid(kAccount);
  EXPECT_TRUE(run(byo_claude_auth_cancel()));
  // False because the first cancel took the sender, whether or not the attempt has left the slot
  // by now.
  EXPECT_FALSE(run(byo_claude_auth_cancel()));
  auto outcome = finish(r);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->dump(), R"({"status":"cancelled"})");
  EXPECT_TRUE(gone_within(pid, 10s));
}

TEST_F(SignIn, AWrongCodeFailsTheSignIn) {
  use_fake();
  auto r = login(kAccount);
  ASSERT_TRUE(first_event(r).is_object());
  // The call succeeds because only the shape of the code is checked there; the refusal shows in
  // the outcome of the sign-in.
  ASSERT_TRUE(run(byo_claude_auth_login_code("wrong")));
  auto outcome = finish(r);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(code(outcome.error()), "failed");
}

TEST_F(SignIn, GitBashMessageAndFolderAndCliErrors) {
  use_fake("GIT_BASH=1");
  // No first event is awaited here: the fake ends with the git-bash message and the sign-in
  // finishes without a code.
  auto r = login(kAccount);
  auto outcome = finish(r);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(code(outcome.error()), "git_bash_missing");
  auto status = run(byo_claude_auth_status(data.path(), kAccount, AuthSettings{}));
  ASSERT_FALSE(status);
  EXPECT_EQ(code(status.error()), "git_bash_missing");

  auto bad = run(byo_claude_auth_status(data.path(), "not-an-account", AuthSettings{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(code(bad.error()), "invalid_account");
  // Replaces the fake's settings with a version that the CLI search does not accept; sign-out
  // reports it without running the command.
  use_fake("VERSION=2.1.329");
  auto old = run(byo_claude_auth_logout(data.path(), kAccount));
  ASSERT_FALSE(old);
  EXPECT_EQ(code(old.error()), "unsupported_version");
  fs::remove(home / ".local" / "bin" / "claude");
  // finish takes a non-const reference, which a temporary cannot bind to. The object behind the
  // pointer lives until the end of the full expression.
  auto missing = finish(*std::make_unique<Running>(login(kAccount)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), "not_installed");
}

TEST_F(SignIn, TheRealCliSignedOutReadsAsLoggedOut) {
  if (!test_cli::real_cli_present()) GTEST_SKIP() << "the real Claude Code CLI is not installed (scripts/bootstrap)";
  fs::create_directories(data / "config");
  // Calls auth_status_at directly, past the account check and the CLI search, with a newly made
  // folder that holds no sign-in.
  auto status = run(auth_status_at(QUORREL_CLAUDE_PEER_PATH, data / "config", AuthSettings{}));
  ASSERT_TRUE(status) << code(status.error());
  EXPECT_EQ(status->to_json().dump(), R"({"loggedIn":false,"plan":"unknown","authMethod":"other"})");
}

}  // namespace
}  // namespace app_lib::core::byo_claude::auth
