/*
 * Runs the installer end to end against an HTTPS server on loopback, with a real downloader and
 * bash and a fake CLI to install. The fixture's own CA signs the server, and the environment
 * points curl to it. Each served path is one situation, and a marker file shows whether the script
 * ran. The deadline test skips the server and drives run_install_step directly with a manual
 * clock.
 */
#include "src/core/byo_claude/install.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/async/async.h"
#include "src/core/byo_claude/process_test_hooks.h"
#include "src/core/byo_claude/test_cli.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::install {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;

// Computes the digest apart from the code under test, in the same lower-case hex form the pins
// use.
std::string sha256(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(ScriptRefusal, SizeShebangAndPins) {
  const std::string script = "#!/bin/sh\necho hi\n";
  EXPECT_EQ(script_refusal(script, {}), std::nullopt);
  // The first pin matches nothing; the second alone is enough.
  EXPECT_EQ(script_refusal(script, {"00", sha256(script)}), std::nullopt);
  EXPECT_TRUE(script_refusal(script, {sha256("other")}));
  EXPECT_TRUE(script_refusal("echo hi\n", {}));
  // The two leading characters come on top of a full 1 MiB, so the script is two bytes too long
  // while its start is valid.
  EXPECT_TRUE(script_refusal("#!" + std::string(kMaxScriptBytes, 'x'), {}));
}

TEST(InstallSettings, UrlAndPinsFromTheEnvironment) {
  test_support::EnvOverride env;
  // Both variables are unset first, so values from the surrounding shell cannot hide the defaults.
  env.set("QUORREL_CLAUDE_INSTALLER_URL", std::nullopt).set("QUORREL_CLAUDE_INSTALLER_SHA256", std::nullopt);
  EXPECT_EQ(InstallSettings::from_env().installer_url, "https://claude.ai/install.sh");
  EXPECT_TRUE(InstallSettings::from_env().sha256_pins.empty());
  env.set("QUORREL_CLAUDE_INSTALLER_URL", "https://127.0.0.1:1/install.sh")
      .set("QUORREL_CLAUDE_INSTALLER_SHA256", "aa, bb,");
  EXPECT_EQ(InstallSettings::from_env().installer_url, "https://127.0.0.1:1/install.sh");
  // The space after the first comma is trimmed and the trailing comma adds no pin.
  EXPECT_EQ(InstallSettings::from_env().sha256_pins, (std::vector<std::string>{"aa", "bb"}));
}

// A vendor host on loopback whose certificate only the test CA vouches for.
class Install : public testing::Test {
 protected:
  Install() : vendor(fakes::issue_identity(ca)) {
    // curl runs as a child with an allowlisted environment, so SSL_CERT_FILE has to pass through
    // that list for the server to be trusted.
    std::ofstream(home / "ca.pem") << ca.cert_pem;
    // curl takes SSL_CERT_DIR over SSL_CERT_FILE, so only the file is set.
    env.set("HOME", home.path().string())
        .set("PATH", "/usr/bin:/bin")
        .set("SSL_CERT_FILE", (home / "ca.pem").string())
        .set("SSL_CERT_DIR", std::nullopt)
        .set("CURL_CA_BUNDLE", std::nullopt);
    marker = home / "installer-ran";
    // Copies the fake CLI to where a user install would go and gives it a version to report.
    // Touching the marker is the last command and set -e stops at the first failure, so the marker
    // means that everything before it worked.
    script = "#!/bin/sh\nset -e\nmkdir -p \"$HOME/.local/bin\"\ncp '" + std::string(QUORREL_FAKE_CLAUDE_PATH) +
             "' \"$HOME/.local/bin/claude\"\necho 'VERSION=2.1.331' > \"$HOME/.local/bin/claude.conf\"\ntouch '" +
             marker.string() + "'\n";
    // Puts a [[ ]] test right after set -e and keeps the /bin/sh first line. The substr removes
    // the original opening lines so that they are not repeated.
    bash_only =
        "#!/bin/sh\nset -e\n[[ -n \"$BASH_VERSION\" ]]\n" + script.substr(std::string("#!/bin/sh\nset -e\n").size());
    // Installed once both script texts are complete, because the server thread reads them when it
    // answers.
    vendor.set_responder([this](const fakes::ReceivedRequest& r) { return reply(r.target); });
    // The tracking is shared by the process, so it is cleared for live_count to cover this test
    // alone.
    process::test_hooks::reset_tracking();
  }
  ~Install() override { process::test_hooks::reset_tracking(); }

  fakes::Reply reply(const std::string& target) {
    const std::string base = vendor.base_url();
    if (target == "/install.sh") return {.status = 200, .headers = {}, .body = script};
    if (target == "/bash-only.sh") return {.status = 200, .headers = {}, .body = bash_only};
    // The target has the same host and port as the request, so this redirect is followed.
    if (target == "/moved") return {.status = 302, .headers = {{"Location", base + "/install.sh"}}, .body = ""};
    // Only the host name differs: localhost on the same port is the same server. The refusal
    // therefore comes from comparing names and not from a host that cannot be reached.
    if (target == "/elsewhere") {
      return {.status = 302,
              .headers = {{"Location", "https://localhost:" + std::to_string(vendor.port()) + "/install.sh"}},
              .body = ""};
    }
    // The first line is valid and ten bytes long, so the body exceeds the limit by ten and only
    // its size is wrong.
    if (target == "/big.sh")
      return {.status = 200, .headers = {}, .body = "#!/bin/sh\n" + std::string(kMaxScriptBytes, '#')};
    if (target == "/empty.sh") return {.status = 200, .headers = {}, .body = ""};
    // This body would create the marker if it were run despite its missing first line.
    if (target == "/plain.sh") return {.status = 200, .headers = {}, .body = "touch '" + marker.string() + "'\n"};
    if (target == "/failing.sh") return {.status = 200, .headers = {}, .body = "#!/bin/sh\nexit 3\n"};
    return {.status = 404, .headers = {}, .body = "missing"};
  }

  struct Run {
    Outcome<json> result;
    std::vector<std::string> progress;
  };
  // The callback is invoked on a runtime thread, so the list is shared and guarded by a mutex. It
  // is copied only after block_on has returned.
  Run install(const std::string& path, std::vector<std::string> pins = {}) {
    InstallSettings s;
    s.installer_url = vendor.base_url() + path;
    s.sha256_pins = std::move(pins);
    auto progress = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto result = rt.handle()
                      .block_on(byo_claude_install(data.path(), s,
                                                   [progress, mu](std::string_view p) {
                                                     std::lock_guard lock(*mu);
                                                     progress->emplace_back(p);
                                                   }))
                      .value();
    return {std::move(result), *progress};
  }
  bool installer_folder_left() const {
    // A run may end before the engines folder exists, and then nothing can be left in it.
    if (!fs::exists(data / "byo-engines")) return false;
    for (const auto& e : fs::directory_iterator(data / "byo-engines")) {
      if (e.path().filename().string().starts_with("installer-")) return true;
    }
    return false;
  }

  // Members are built in order, and the vendor's certificate is issued from this CA in the
  // constructor, so it has to come first.
  fakes::TestCa ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Vendor CA"}});
  // Declared before the vendor, whose server thread reads them until it stops.
  fs::path marker;
  std::string script;
  std::string bash_only;
  fakes::FakeCrashService vendor;
  test_support::TempDir home;
  test_support::TempDir data;
  test_support::EnvOverride env;
  // Declared last and so destroyed first, while the server, the folders and the environment still
  // exist.
  pa::Runtime rt = pa::Runtime::create({.name = "byo-install-test", .worker_threads = 2}).value();
};

TEST_F(Install, AVerifiedScriptRunsAndTheCliIsDetected) {
  for (const std::string path : {"/install.sh", "/moved"}) {
    auto r = install(path);
    ASSERT_TRUE(r.result) << path << " " << code(r.result.error());
    // The version is the one the script wrote to claude.conf, so the detected CLI is the copy just
    // installed.
    EXPECT_EQ(*r.result, (json{{"installed", true}, {"supported", true}, {"version", "2.1.331"}})) << path;
    EXPECT_EQ(r.progress, (std::vector<std::string>{"download", "install"}));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(installer_folder_left());
    // Without this the marker of the first round would satisfy the second.
    fs::remove(marker);
  }
  auto pinned = install("/install.sh", {sha256(script)});
  EXPECT_TRUE(pinned.result);
  // Every child that was started has been collected and is no longer tracked.
  EXPECT_EQ(process::test_hooks::live_count(), 0u);
}

// Whatever its first line says, the script is run by bash: a bash-only test
// stops a POSIX sh (set -e) before the CLI is copied.
TEST_F(Install, TheScriptRunsUnderBash) {
  auto r = install("/bash-only.sh");
  ASSERT_TRUE(r.result) << code(r.result.error());
  EXPECT_EQ(*r.result, (json{{"installed", true}, {"supported", true}, {"version", "2.1.331"}}));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(installer_folder_left());
}

TEST_F(Install, AnUnverifiedScriptNeverRuns) {
  // Each case spoils one thing and leaves the rest as in a good install, so the refusal can be
  // traced to that one check. The mismatching pin is 64 digits long, the proper length for a
  // digest.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> pins;
    bool untrusted = false;
  } cases[] = {
      {"redirect to another host", "/elsewhere", {}},
      {"oversized body", "/big.sh", {}},
      {"no #! line", "/plain.sh", {}},
      {"digest mismatch", "/install.sh", {std::string(64, '0')}},
      {"empty download", "/empty.sh", {}},
      {"http error", "/nothing.sh", {}},
      {"untrusted certificate", "/install.sh", {}, true},
  };
  for (const auto& c : cases) {
    test_support::EnvOverride trust;
    if (c.untrusted) {
      // The server and script are the usual ones, but curl is told to trust a different CA, so the
      // connection itself fails.
      std::ofstream(home / "other-ca.pem") << fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Someone Else"}}).cert_pem;
      trust.set("SSL_CERT_FILE", (home / "other-ca.pem").string());
    }
    auto r = install(c.path, c.pins);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(code(r.result.error()), "install_download_failed") << c.name;
    // The missing "install" entry shows that the run stopped before bash was started.
    EXPECT_EQ(r.progress, (std::vector<std::string>{"download"})) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_FALSE(fs::exists(home / ".local" / "bin" / "claude")) << c.name;
    EXPECT_FALSE(installer_folder_left()) << c.name;
  }
}

TEST_F(Install, AFailingScriptIsAFailureAndStillCleansUp) {
  auto r = install("/failing.sh");
  ASSERT_FALSE(r.result);
  // The code differs from a refused download, and "install" is in the progress list: the script
  // did run and exited with 3.
  EXPECT_EQ(code(r.result.error()), "failed");
  EXPECT_EQ(r.progress, (std::vector<std::string>{"download", "install"}));
  EXPECT_FALSE(installer_folder_left());
}

using test_support::gone_within;

TEST_F(Install, AStepPastTheDeadlineHasItsGroupKilled) {
  // The 900 seconds pass on a manual clock, so the test does not have to wait for them.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  const fs::path pid_file = home / "grandchild.pid";
  // A FIFO makes the two sides meet: the script's write and the test's read each wait for the
  // other to open it.
  ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0);
  // The shell leaves a sleep in the background and waits for it. Killing the shell alone would
  // leave that sleep running, which is what this test looks for.
  auto hang = test_cli::place_script(home / "hang.sh", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait");
  const auto deadline = pa::now() + std::chrono::seconds(900);
  // Spawned rather than awaited, because this thread must move the clock while the step is
  // waiting.
  auto pending = rt.handle().spawn(run_install_step(InstallStep{"/bin/sh", {hang.string()}, {}}, deadline));
  // The step's own deadline: a task an earlier case of this process left may
  // sleep on the clock as well.
  ASSERT_TRUE(clock.wait_for_deadline(deadline, deadline));
  // Opening the FIFO waits for the script to write the grandchild's pid.
  std::uint32_t grandchild = 0;
  {
    std::ifstream in(pid_file);
    in >> grandchild;
  }
  // Zero would mean that no pid was read, and the later check would then say nothing about the
  // sleep.
  ASSERT_NE(grandchild, 0u);
  clock.advance(std::chrono::seconds(900));
  auto ended = rt.handle().block_on(pending.join());
  // The first test is for the joined task and the second for the optional inside it; only then can
  // the step's own outcome be read.
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_EQ(code((*ended)->error()), "timeout");
  // The limit is real time: the signal has been sent, but the orphaned process still has to exit
  // and be collected by another process.
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(10)));
  EXPECT_EQ(process::test_hooks::live_count(), 0u);
}

}  // namespace
}  // namespace app_lib::core::byo_claude::install
