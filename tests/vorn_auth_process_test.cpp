// Processes that share one token store: a login refreshed by two processes at
// once spends its refresh token once, and two processes that both find no
// store key end up with one key between them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildEnd;
using test_support::ProcessOptions;

using test_support::ProcessResult;
using test_support::run_process;

const std::string kAuthProbe = QUORREL_VORN_AUTH_PROBE_PATH;

std::string read_auth_file(const fs::path& path) { return test_support::file_text(path); }

// The value of the first line of the output that starts with "key=".
std::string auth_value_of(const std::string& out, const std::string& key) {
  // The key counts only at the start of a line, so "token" is not found inside "mytoken=x". For
  // "a=1\ntoken=x\n" the search gives 3, the newline; stepping over it gives 4, and the value is
  // the one character from 10 up to the newline at 11.
  size_t at = out.starts_with(key + "=") ? 0 : out.find("\n" + key + "=");
  // A missing key and an empty value both come back as an empty string, so a caller that needs the
  // value has to check for that.
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Each test gets a store folder of its own, and the processes it starts meet only through the
// files in it.
class VornAuthProcess : public ::testing::Test {
 protected:
  // With "fallback" the store's key is kept in a private file, so these runs need no keyring
  // service. The grants path names a file outside the store where the test can read which refresh
  // tokens were spent.
  ProcessOptions options() const {
    ProcessOptions opts;
    opts.env = std::map<std::string, std::string>{
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "home/data").string()},
        {"VORN_AUTH_PATH", (dir_ / "store").string()},
        {"VORN_AUTH_STORE", "fallback"},
        {"VORN_AUTH_PROBE_GRANTS", (dir_ / "grants").string()},
        {"PATH", "/usr/bin:/bin"},
    };
    return opts;
  }
  // Runs with the default expectation, so a probe that ends with another status than 0 fails the
  // test here already.
  ProcessResult probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kAuthProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options());
  }
  // Runs both at once and waits for both.
  std::pair<ProcessResult, ProcessResult> together(const std::vector<std::string>& a,
                                                   const std::vector<std::string>& b) const {
    // Each result is written by one thread and read after both joins, so no lock is needed.
    // Nothing forces the two processes to overlap; what the tests expect has to hold in whichever
    // order they run.
    ProcessResult first, second;
    std::thread one([&] { first = probe(a); });
    std::thread two([&] { second = probe(b); });
    one.join();
    two.join();
    return {std::move(first), std::move(second)};
  }

  test_support::TempDir dir_;
};

TEST_F(VornAuthProcess, TwoProcessesRefreshingOneExpiredLoginSpendTheRefreshTokenOnce) {
  ProcessResult seeded = probe({"seed", "alice", "1000000000"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.out << seeded.err;
  const std::string expired = auth_value_of(seeded.out, "token");
  ASSERT_FALSE(expired.empty());

  // Both are given the same expired token. The one that comes second, during the other's refresh
  // or after it, must see that the stored login has changed and take the new token instead of
  // asking for another grant.
  auto [a, b] = together({"refresh", "alice", expired}, {"refresh", "alice", expired});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(read_auth_file(dir_ / "grants"), "r1\n") << "one grant, with the stored refresh token";
  const std::string token_a = auth_value_of(a.out, "token");
  EXPECT_EQ(token_a, auth_value_of(b.out, "token"));
  // Equal tokens alone would also fit two processes that both kept the old one.
  EXPECT_NE(token_a, expired);
  const std::string replaced = "was replaced already";
  // The two comparisons add up as 0 or 1 each, so 1 means that exactly one process found the login
  // replaced, whichever it was.
  EXPECT_EQ((a.err.find(replaced) != std::string::npos) + (b.err.find(replaced) != std::string::npos), 1)
      << a.err << "\n----\n"
      << b.err;
  // An empty token would fail here too, as an empty string is found at position 0 of any text.
  for (const auto& result : {a, b})
    EXPECT_EQ(result.err.find(token_a), std::string::npos) << "a log line holds a token";
}

TEST_F(VornAuthProcess, TwoProcessesThatFindNoKeyShareTheOneThatIsMade) {
  auto [a, b] = together({"store", "alice", "token-a"}, {"store", "bob", "token-b"});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  // The processes store different users, so the key is the one thing they compete for.
  EXPECT_EQ(fs::file_size(dir_ / "store" / "sec-tokenstore_encryption_key"), 32u);
  // Looked up by new processes, which have nothing but the files to go by. Had each writer kept a
  // key of its own, the token stored under the one that was lost could not be read back.
  ProcessResult alice = probe({"lookup", "alice"});
  ProcessResult bob = probe({"lookup", "bob"});
  EXPECT_EQ(auth_value_of(alice.out, "token"), "token-a") << alice.out << alice.err;
  EXPECT_EQ(auth_value_of(bob.out, "token"), "token-b") << bob.out << bob.err;
}

// A real Secret Service: gnome-keyring in a private session bus, with its
// keyrings in the test's home folder. `unlocked` creates and unlocks the login
// keyring; otherwise no keyring can be opened (there is no one to ask).
ProcessResult in_keyring_session(const test_support::TempDir& dir, bool unlocked, const std::string& probe_args,
                                 const ChildEnd& expect = ChildEnd::exits_with(0)) {
  std::string start = unlocked ? "printf quorrel-test | gnome-keyring-daemon --daemonize --unlock --components=secrets"
                               : "gnome-keyring-daemon --start --components=secrets";
  // Joined by && so that the probe runs only once the folder and the daemon are there, and so that
  // the script ends with the probe's status. The daemon's output is dropped because it prints
  // NAME=value lines, which would mix with those auth_value_of reads from the probe.
  std::string script =
      "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\" && " + start + " >/dev/null && " + probe_args;
  ProcessOptions opts;
  // VORN_AUTH_STORE is left out, unlike in options(): set to "fallback" it would keep the key in a
  // file and the keyring would not be used.
  opts.env = std::map<std::string, std::string>{
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "home/data").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"VORN_AUTH_PATH", (dir / "store").string()},
      {"PATH", "/usr/bin:/bin"},
  };
  opts.expect = expect;
  // dbus-run-session starts a bus for this one command, ends it with the command and passes on its
  // status, so the session touches no keyring of the user's.
  return run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, opts);
}

TEST_F(VornAuthProcess, AnUnlockedKeyringHoldsTheKeyAndNoFileDoes) {
  // Both commands run in one session, as the keyring and its daemon last no longer than that. The
  // probe's path is quoted for the shell in case it holds spaces.
  ProcessResult result = in_keyring_session(
      dir_, /*unlocked=*/true, "\"" + kAuthProbe + "\" store alice token-a && \"" + kAuthProbe + "\" lookup alice");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(auth_value_of(result.out, "token"), "token-a") << "a second process finds the key in the keyring";
  EXPECT_FALSE(fs::exists(dir_ / "store" / "sec-tokenstore_encryption_key"));
  EXPECT_FALSE(fs::exists(dir_ / "home/data/com.tolvrunde.vorn/keychain"));
  EXPECT_EQ(result.err.find("No Secret Service answered"), std::string::npos) << result.err;
}

TEST_F(VornAuthProcess, ALockedKeyringRefusesTheLoginAndWritesNothing) {
  // Status 1 is named as the expected end, or run_process would fail the test for it.
  ProcessResult result = in_keyring_session(dir_, /*unlocked=*/false, "\"" + kAuthProbe + "\" store alice token-a",
                                            ChildEnd::exits_with(1));
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::string error = auth_value_of(result.out, "error");
  // Only the two ends of the message are compared; what stands between them is the reason the
  // attempt failed.
  EXPECT_TRUE(error.starts_with("Failed to store secret in secure storage: ")) << result.out;
  EXPECT_TRUE(error.ends_with(". Set VORN_AUTH_STORE=fallback to keep the key in a private file in " +
                              (dir_ / "store").string()))
      << error;
  EXPECT_EQ(auth_value_of(result.out, "VORN_AUTH_STORE"), "(unset)") << "the environment is left alone";
  // Neither a key nor a token may be left behind, in the store or in the data folder: a refused
  // login must not be half written.
  EXPECT_FALSE(fs::exists(dir_ / "store" / "sec-tokenstore_encryption_key"));
  EXPECT_FALSE(fs::exists(dir_ / "store" / "tokenstore.toml"));
  EXPECT_FALSE(fs::exists(dir_ / "home/data/com.tolvrunde.vorn/keychain"));
}

}  // namespace
