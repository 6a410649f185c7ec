// The helper observation over a made-up process table: the walk to the
// supervised agent, what ends it, and the depth shape.
#include "src/core/auth/brellix_helper_parent.h"

#include <gtest/gtest.h>

#include <map>

#include "src/core/auth/brellix_transport.h"

namespace app_lib::core::auth::brellix_helper_parent {
namespace {

using brellix_transport::BrellixTransportErrorCode;

// The default table is the chain 100 (helper), 90 (shell), 50 (agent), with pid 1 as an unrelated
// root whose parent is 0. Tests edit the table before calling observe().
class Observation : public testing::Test {
 protected:
  Observation() {
    table[50] = {"os-lstart-500", "sid-7", "/usr/bin/agent", 1};
    table[90] = {"os-lstart-900", "sid-7", "/bin/sh", 50};
    table[100] = {"os-lstart-1000", "sid-7", "/opt/q/brellix", 90};
    table[1] = {"os-lstart-1", "sid-1", "/sbin/init", 0};
  }
  std::expected<HelperObservation, brellix_transport::BrellixTransportError> observe(std::uint32_t peer) {
    // The lookup reads the fixture's table by pid through the captured pointer, so it sees edits
    // made by the test. An absent pid gives no facts, like a process that cannot be read.
    auto fn = observer_for(SupervisedIdentity{50, "os-lstart-500", "sid-7"}, [this](std::uint32_t pid) {
      auto it = table.find(pid);
      return it == table.end() ? std::nullopt : std::optional(it->second);
    });
    return fn(peer);
  }
  std::map<std::uint32_t, UnixProcessFacts> table;
};

// Each case changes one fact of the default chain and expects either success or one refusal code.
// "not a descendant" goes 100, 90, 1 and stops because pid 1 has parent 0. "agent pid reused"
// reaches pid 50 but finds another start identity. "renamed copy" completes the walk and fails
// only on the executable, so its code differs.
TEST_F(Observation, Table) {
  struct Case {
    std::string name;
    std::function<void(std::map<std::uint32_t, UnixProcessFacts>&)> change;
    std::optional<BrellixTransportErrorCode> refusal;
  };
  const Case cases[] = {
      {"through a shell", [](auto&) {}, std::nullopt},
      {"direct child", [](auto& t) { t[100].parent = 50; }, std::nullopt},
      {"not a descendant", [](auto& t) { t[90].parent = 1; }, BrellixTransportErrorCode::InvalidRarurProcessBinding},
      {"agent pid reused", [](auto& t) { t[50].start_identity = "os-lstart-501"; },
       BrellixTransportErrorCode::InvalidRarurProcessBinding},
      {"unreadable parent", [](auto& t) { t.erase(90); }, BrellixTransportErrorCode::InvalidRarurProcessBinding},
      {"loop", [](auto& t) { t[90].parent = 90; }, BrellixTransportErrorCode::InvalidRarurProcessBinding},
      {"no executable", [](auto& t) { t[100].executable.reset(); },
       BrellixTransportErrorCode::InvalidRarurProcessBinding},
      {"renamed copy", [](auto& t) { t[100].executable = "/opt/q/brellix-copy"; },
       BrellixTransportErrorCode::InvalidBrokerCaller},
      {"upper-case exe name", [](auto& t) { t[100].executable = "/opt/q/BRELLIX.exe"; }, std::nullopt},
  };
  const auto original = table;
  for (const auto& c : cases) {
    // Restoring the table first keeps one case's change from leaking into the next.
    table = original;
    c.change(table);
    auto r = observe(100);
    if (!c.refusal) {
      ASSERT_TRUE(r) << c.name;
      ASSERT_TRUE(r->ancestor) << c.name;
      EXPECT_EQ(r->ancestor->pid, 50u) << c.name;
      EXPECT_EQ(r->pid, 100u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.refusal) << c.name;
      // Binding and caller refusals carry no runtime folder diagnostic.
      EXPECT_FALSE(r.error().diagnostic) << c.name;
    }
  }
}

TEST_F(Observation, AWalkOfSixtyFourProcessesWithoutTheAgentIsRefused) {
  // Each pid's parent is the next number, so the chain alone does not reach the agent within the
  // walk limit.
  for (std::uint32_t pid = 200; pid < 300; ++pid) table[pid] = {"os-lstart-2", "sid-7", "/bin/sh", pid + 1};
  // The peer needs an accepted executable, otherwise the second expectation below would fail for a
  // reason unrelated to depth.
  table[200].executable = "/opt/q/brellix";
  // Pid 200 is step 0, so pid 263 is step 63, the last one taken; the agent would be step 64.
  table[263].parent = 50;  // the agent would be the 65th process
  EXPECT_FALSE(observe(200));
  // Now pid 262 is step 62 and the agent is read at step 63, just inside kMaxWalk.
  table[262].parent = 50;  // the 64th
  EXPECT_TRUE(observe(200));
}

// "unknown" stands in only when there is no parent name; a given name is lowered and hashed, so
// case makes no difference to the result.
TEST(DepthShape, HashOrUnknown) {
  EXPECT_TRUE(depth_shape(2, std::nullopt, true)
                  .starts_with("helper_depth=2 expected=1 parent_name_hash=unknown "
                               "same_session=true platform="));
  const auto a = depth_shape(2, std::string("SH"), false);
  EXPECT_EQ(a, depth_shape(2, std::string("sh"), false));
  // Letters beyond ASCII are lowered too: "ΖΣΗ" and "ζση" are one parent.
  EXPECT_EQ(depth_shape(2, std::string("\xCE\x96\xCE\xA3\xCE\x97"), false),
            depth_shape(2, std::string("\xCE\xB6\xCF\x83\xCE\xB7"), false));
  EXPECT_NE(a.find("parent_name_hash="), std::string::npos);
  EXPECT_EQ(a.find("unknown"), std::string::npos);
}

// Pins the length range at 1 to 128 bytes. The last two strings hold control characters, the
// second being U+0085, which is well-formed UTF-8 and so has to be refused as a character, not as
// bad encoding.
TEST(IdentityComponent, Rule) {
  EXPECT_TRUE(brellix_transport::is_identity_component("sid-7"));
  EXPECT_TRUE(brellix_transport::is_identity_component(std::string(128, 'a')));
  EXPECT_FALSE(brellix_transport::is_identity_component(std::string(129, 'a')));
  EXPECT_FALSE(brellix_transport::is_identity_component(""));
  EXPECT_FALSE(brellix_transport::is_identity_component(" sid-7"));
  EXPECT_FALSE(brellix_transport::is_identity_component("sid-\x01"));
  EXPECT_FALSE(brellix_transport::is_identity_component("sid-\xC2\x85"));
}

}  // namespace
}  // namespace app_lib::core::auth::brellix_helper_parent
