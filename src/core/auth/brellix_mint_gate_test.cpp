// The mint gate over a configuration tree, and the relay-key answers that do
// not need a process.
#include "src/core/auth/brellix_mint_gate.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "src/core/auth/brellix_listener.h"
#include "src/core/runtime.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::auth::brellix_mint_gate {
namespace {

namespace fs = std::filesystem;
using DestinationClass = RarurRouteDestinationClass;
using Reason = RarurMintGateRefusalReason;
using Clock = std::chrono::system_clock;

std::string config(std::uint16_t port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  return "model_provider = \"q\"\nchatgpt_base_url = \"" + base +
         "/chatgpt-unsupported\"\n[model_providers.q]\n"
         "base_url = \"" +
         base + "/v1\"\n";
}

// Each test gets its own temporary directory. The root below it is not created here, which lets a
// test start with no tree at all; folder and write create what they need.
class Gate : public testing::Test {
 protected:
  fs::path folder(const std::string& rel) {
    fs::create_directories(root / rel);
    return root / rel;
  }
  // The stream is a temporary, so the file is flushed and closed before the next statement.
  // Rewriting an existing file truncates it and keeps its birth time.
  void write(const std::string& rel, const std::string& text) { std::ofstream(folder(rel) / "config.toml") << text; }
  // The file's birth time is "now"; the gate's binding time moves instead.
  // The clock reads just after the binding, so no file counts as current for
  // a clock that runs behind.
  std::optional<GateRefusal> check(std::chrono::seconds bound_after_now) {
    const auto now = Clock::now();
    const auto bound = now + bound_after_now;
    // For a binding 60 s ahead the gate's clock reads 61 s ahead, so it is never behind the
    // binding and the age rule alone decides.
    return check_mint_gate(GateInputs{
        .port = 4242, .bound_at = bound, .root = root, .now = std::max(now, bound) + std::chrono::seconds(1)});
  }
  // Must stay declared before root, whose initializer uses it.
  test_support::TempDir dir;
  fs::path root = dir / "rarur-app-server";
};

TEST_F(Gate, Table) {
  EXPECT_EQ(check(std::chrono::seconds(0)), (GateRefusal{DestinationClass::MissingConfig, Reason::MissingConfig}))
      << "no root";
  // A folder without config.toml is skipped, so the result is the same as with no root, though by
  // another path: the walk finishes with nothing classified.
  folder("a/empty");
  EXPECT_EQ(check(std::chrono::seconds(0)), (GateRefusal{DestinationClass::MissingConfig, Reason::MissingConfig}))
      << "nothing classified";
  write("a/good", config(4242));
  EXPECT_EQ(check(std::chrono::seconds(0)), std::nullopt);

  write("b/old", config(4000));
  // The binding lies 60 s back, so the new file is current and its port 4000 refuses although
  // a/good is accepted first.
  EXPECT_EQ(check(std::chrono::seconds(-60)), (GateRefusal{DestinationClass::LoopbackWrongPort, Reason::Destination}))
      << "a wrong port written after the binding is current";
  // The same file against a binding 60 s ahead: its birth plus 2 s is still before the binding, so
  // it is skipped and a/good carries the result.
  EXPECT_EQ(check(std::chrono::seconds(60)), std::nullopt) << "written long before the binding: stale";

  write("b/old",
        "model_provider = \"q\"\nchatgpt_base_url = \"x\"\n[model_providers.q]\nbase_url = \"https://a.b/v1\"\n");
  EXPECT_EQ(check(std::chrono::seconds(60)), (GateRefusal{DestinationClass::NonLoopback, Reason::Destination}))
      << "a stale non-loopback file still refuses";
  fs::remove_all(root / "b");

  // The tree is acceptable again at this point, which shows that the missing port alone refuses,
  // before the root is read.
  EXPECT_EQ(check_mint_gate(GateInputs{.port = std::nullopt, .root = root}),
            (GateRefusal{DestinationClass::LoopbackWrongPort, Reason::MissingBoundPort}));
}

TEST_F(Gate, SixtyFourFoldersAreListedAndSixtyFiveRefused) {
  write("a/good", config(4242));
  // With a/good this makes 64 folders under a, exactly the limit.
  for (int i = 0; i < 63; ++i) folder("a/f" + std::to_string(i));
  EXPECT_EQ(check(std::chrono::seconds(0)), std::nullopt);
  // The 65th folder is empty but still counts, and the listing fails before a/good is read.
  folder("a/f63");
  EXPECT_EQ(check(std::chrono::seconds(0)), (GateRefusal{DestinationClass::Unparseable, Reason::EnumerationLimit}));
}

TEST_F(Gate, ALinkOutOfTheRootRefuses) {
  write("a/good", config(4242));
  fs::create_directories(dir / "outside");
  // The linked file holds an acceptable configuration, so only its place outside the root can
  // cause the refusal.
  std::ofstream(dir / "outside" / "config.toml") << config(4242);
  fs::create_directory_symlink(dir / "outside", root / "a" / "link");
  EXPECT_EQ(check(std::chrono::seconds(0)), (GateRefusal{DestinationClass::Unparseable, Reason::RootEscape}));
}

// A config.toml that is a FIFO, a device or past the bound refuses as an
// unreadable file does, without waiting on it; put back, it is accepted.
TEST_F(Gate, AConfigThatIsNoSmallRegularFileIsUnreadableAndTheNextCheckAnswers) {
  const fs::path file = folder("a/good") / "config.toml";
  const std::string good = config(4242);
  // The "#" opens a TOML comment, so the padding leaves the settings alone. Length for a good text
  // of g bytes: g + 1 + (kMaxConfigBytes - g - 2) + 1 = kMaxConfigBytes.
  const std::string padded_to_bound =
      good + "#" + std::string(brellix_listener::kMaxConfigBytes - good.size() - 2, 'x') + "\n";
  const GateRefusal unreadable{DestinationClass::MissingConfig, Reason::UnreadableConfig};
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<GateRefusal> expected;
  };
  // The last two cases differ by one space and pin the bound as inclusive.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, unreadable},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", file); }, unreadable},
      {"at the bound", [&] { std::ofstream(file) << padded_to_bound; }, std::nullopt},
      {"one byte past the bound", [&] { std::ofstream(file) << padded_to_bound << " "; }, unreadable},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    EXPECT_EQ(check(std::chrono::seconds(0)), c.expected) << c.name;
    // Needed before the rewrite: opening the FIFO for writing would wait for a reader, and writing
    // through the link would go to the device. remove_all deletes a link, not its target.
    fs::remove_all(file);
    std::ofstream(file) << good;
    EXPECT_EQ(check(std::chrono::seconds(0)), std::nullopt) << "after " << c.name;
  }
}

TEST(RelayKeyAnswer, JsonForms) {
  // Compared as dumped text, so the order of the members is tested along with their values.
  EXPECT_EQ(RelayKeyIpcResult::refused("down", std::nullopt).to_json().dump(),
            R"({"ok":false,"key":null,"error":"down"})");
  EXPECT_EQ(RelayKeyIpcResult::refused("x", "no_process").to_json().dump(),
            R"({"ok":false,"key":null,"error":"x","error_code":"no_process"})");
  EXPECT_EQ(RelayKeyIpcResult::refused("x", "no_process").to_json()["error_code"], "no_process");
}

// The default GateInputs has no port and would refuse at the gate. Getting "locked" without an
// error code proves that the store is tested first.
TEST(RelayKey, RefusalsBeforeTheBroker) {
  test_support::TempDir dir;
  auto unavailable =
      std::make_shared<secret_store::SecretStoreState>(secret_store::SecretStoreState::unavailable("locked"));
  auto r = async_runtime().block_on(issue_relay_key(unavailable, GateInputs{}, std::nullopt, 1)).value();
  EXPECT_EQ(r.to_json().dump(), R"({"ok":false,"key":null,"error":"locked"})");
}

}  // namespace
}  // namespace app_lib::core::auth::brellix_mint_gate
