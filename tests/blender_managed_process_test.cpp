// The running application answers managed Blender operations on
// "/v1/blender/managed": a request without an Origin is refused; with the
// web interface's Origin an operation is reserved, submitted and observed
// against the fake extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// SHA-256 of the exact bytes as lower-case hex, two digits a byte, so 64 characters. The same JSON
// with other spacing has another digest, which is why the test hashes and submits one and the same
// string.
std::string command_digest(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Builds one HTTP step for the probe. Without an origin the member is left out altogether, not
// sent as an empty string.
json managed(const json& body, bool with_origin = true) {
  json spec{{"path", "/v1/blender/managed"}, {"body", body}};
  if (with_origin) spec["origin"] = "app://localhost";
  return {{"http", spec}};
}

TEST(BlenderManagedProcess, AnOperationIsReservedSubmittedAndObserved) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension ext({.managed = true});

  const std::string command = R"({"type":"execute_code","params":{"code":"x=1"}})";
  const std::string digest = command_digest(command);
  // The ticket is the fake's instance and the ledger's first operation.
  const std::string ticket = ext.instance() + ":1";
  // The list is complete before the application starts, so steps 3 and 4 cannot take the ticket
  // from the answer to step 2. They use the predicted one, and the check on answers[2] below
  // confirms the prediction.
  const json steps = json::array({
      managed({{"action", "health"}}, /*with_origin=*/false),                                                 // 0
      managed({{"action", "health"}}),                                                                        // 1
      managed({{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", digest}}),  // 2
      managed({{"action", "submit"}, {"ticket", ticket}, {"command_json", command}, {"digest", digest}}),     // 3
      managed({{"action", "result"}, {"ticket", ticket}}),                                                    // 4
      managed({{"action", "ping"}}),                                                                          // 5
  });
  const auto probe =
      test_support::run_probe(home, steps,
                              test_support::extension_probe_env(
                                  home, ext.port(), {{"QUORREL_APPLICATIONS_DIR", (home / "Applications").string()}}),
                              {.timeout = 180s});
  // Fatal, like the size check below: the answers are picked by step number, which needs one
  // answer for each step.
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  auto answers = probe.bodies();
  ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();

  // Steps 0 and 1 send the same body and differ only in the Origin, so 403 against 200 comes down
  // to that header.
  EXPECT_EQ(answers[0]["status"], 403);
  EXPECT_EQ(answers[1]["status"], 200);
  EXPECT_EQ(answers[1]["body"]["status"], "success") << answers[1];
  EXPECT_EQ(answers[1]["body"]["result"]["op"], "health");
  EXPECT_EQ(answers[2]["body"]["result"]["ticket"], ticket) << answers[2];
  EXPECT_EQ(answers[3]["body"]["result"]["state"], "terminal") << answers[3];
  EXPECT_EQ(answers[4]["body"]["response"]["status"], "success") << answers[4];
  // "ping" is sent with the right Origin, so this refusal is about the action's name.
  EXPECT_EQ(answers[5]["status"], 400);
  EXPECT_EQ(answers[5]["body"]["message"], "Invalid managed operation");
  // Of the six requests only the reserve may have made an entry; health, result and ping leave the
  // ledger alone. The size is fatal because entry 0 is read next, and its command must equal the
  // submitted text byte for byte.
  ASSERT_EQ(ext.ledger().size(), 1u);
  EXPECT_EQ(ext.ledger()[0].command_json, command);
}

}  // namespace
