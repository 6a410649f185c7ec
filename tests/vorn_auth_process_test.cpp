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

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

const std::string kProbe = QUORREL_VORN_AUTH_PROBE_PATH;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the first "key=" line of the output.
std::string value_of(const std::string& out, const std::string& key) {
  size_t at = out.find(key + "=");
  if (at == std::string::npos) return {};
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

class VornAuthProcess : public ::testing::Test {
 protected:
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
  ProcessResult probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options());
  }
  // Runs both at once and waits for both.
  std::pair<ProcessResult, ProcessResult> together(const std::vector<std::string>& a,
                                                   const std::vector<std::string>& b) const {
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
  const std::string expired = value_of(seeded.out, "token");
  ASSERT_FALSE(expired.empty());

  auto [a, b] = together({"refresh", "alice", expired}, {"refresh", "alice", expired});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(read_all(dir_ / "grants"), "r1\n") << "one grant, with the stored refresh token";
  const std::string token_a = value_of(a.out, "token");
  EXPECT_EQ(token_a, value_of(b.out, "token"));
  EXPECT_NE(token_a, expired);
  const std::string replaced = "was replaced already";
  EXPECT_EQ((a.err.find(replaced) != std::string::npos) + (b.err.find(replaced) != std::string::npos), 1)
      << a.err << "\n----\n" << b.err;
  for (const auto& result : {a, b}) EXPECT_EQ(result.err.find(token_a), std::string::npos) << "a log line holds a token";
}

TEST_F(VornAuthProcess, TwoProcessesThatFindNoKeyShareTheOneThatIsMade) {
  auto [a, b] = together({"store", "alice", "token-a"}, {"store", "bob", "token-b"});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(fs::file_size(dir_ / "store" / "sec-tokenstore_encryption_key"), 32u);
  ProcessResult alice = probe({"lookup", "alice"});
  ProcessResult bob = probe({"lookup", "bob"});
  EXPECT_EQ(value_of(alice.out, "token"), "token-a") << alice.out << alice.err;
  EXPECT_EQ(value_of(bob.out, "token"), "token-b") << bob.out << bob.err;
}

}  // namespace
