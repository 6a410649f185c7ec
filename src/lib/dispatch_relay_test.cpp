// The relay-key and turn-admission commands through the running application:
// the setup hook's secret store owns the broker they use.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <regex>

#include "platform/desktop/headless.h"
#include "src/core/server/relay_auth.h"
#include "src/core/server/turn_admission.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "src/secret_store.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

// Only the middle part depends on the claims; the first and last parts are fixed text, so no
// signature is computed.
std::string session_jwt(std::string_view claims) {
  std::string b64(sodium_base64_ENCODED_LEN(claims.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(claims.data()), claims.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The libsodium length counts a terminating NUL: the 33 bytes of claims used below give 44
  // characters plus one, 45. Without the cut, the NUL would stay in the token just before ".sig".
  b64.resize(std::strlen(b64.c_str()));
  return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

class RelayCommands : public testing::Test {
 protected:
  RelayCommands() {
    // Set before the context and the application are built, so that whatever they read from these
    // variables already points into the temporary directory.
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
    // The registry is reached through a free function, not through the application, so a turn id
    // left by an earlier test in this process could otherwise answer "already_registered".
    core::server::turn_admission::registry().reset();
    auto c = context::make_context();
    EXPECT_TRUE(c) << c.error();
    auto r = desktop::headless::Runner::start(make_builder(), *c);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }

  // Folds both outcomes into one value: a success gives the bare body, a refusal gives
  // {"rejected": body}, so a test can compare either with one EXPECT_EQ.
  json call(std::string command, json args = json::object()) {
    auto r = page->invoke(std::move(command), std::move(args));
    const json& body = std::get<json>(r.body);
    return r.ok ? body : json{{"rejected", body}};
  }
  // Null when the application holds no such state; callers check before use.
  std::shared_ptr<secret_store::SecretStore> store() {
    auto state = runner->app().try_state<secret_store::SecretStoreState>();
    return state ? state->store() : nullptr;
  }

  // Members are destroyed from the last to the first: the page, then the runner, then the
  // overrides, and the directory last. Keep this order so the runner never outlives its directory.
  TempDir home;
  EnvOverride env;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(RelayCommands, LaunchTicketsFollowTheStoredSession) {
  EXPECT_EQ(call("begin_rarur_launch"), json::parse(R"({"ok":false,"launch":null,"error_code":"no_session"})"));
  // The JSON comparison above ignores member order; this one pins the exact text.
  EXPECT_EQ(desktop::detail::answer_page_text(page->invoke("begin_rarur_launch", json::object())),
            R"({"ok":false,"launch":null,"error_code":"no_session"})");

  auto s = store();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_session_many(
      {{"session_token", secret_store::to_bytes(session_jwt(R"({"sub":"alice","session_id":"s1"})"))}}));
  auto issued = page->invoke("begin_rarur_launch", json::object());
  json launch = std::get<json>(issued.body);
  ASSERT_EQ(launch["ok"], true) << launch.dump();
  // Checks the text of the same answer, since a second call could carry another ticket.
  EXPECT_EQ(desktop::detail::answer_page_text(issued),
            R"({"ok":true,"launch":")" + launch["launch"].get<std::string>() + R"("})");
  EXPECT_FALSE(launch.contains("error_code"));
  const std::string ticket = launch["launch"].get<std::string>();
  EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9]+\\.[0-9a-f]{64}"))) << ticket;

  // A key issued for the ticket can be revoked once by its owner.
  auto lease = s->relay_auth()->issue_for_launch_token(ticket);
  ASSERT_TRUE(lease);
  const std::string key(lease->key());
  // An unknown key is an ordinary false, not a refusal.
  EXPECT_EQ(call("revoke_relay_key", {{"key", "never-issued"}}), false);
  EXPECT_EQ(call("revoke_relay_key", {{"key", key}}), true);
  EXPECT_EQ(call("revoke_relay_key", {{"key", key}}), false);
  // The command reached the lease held here, which shows that it uses the same broker as this
  // store.
  EXPECT_TRUE(lease->token().is_cancelled());
  EXPECT_EQ(call("revoke_relay_key")["rejected"], "command revoke_relay_key missing required key key");
}

TEST_F(RelayCommands, TurnAdmissionCommandsAnswer) {
  EXPECT_EQ(call("register_agent_turn_admission", {{"turnId", "turn-1"}}), json({{"status", "registered"}}));
  // The steps build on each other: turn-1 stays registered until the release below.
  EXPECT_EQ(call("register_agent_turn_admission", {{"turnId", "turn-1"}}), json({{"status", "already_registered"}}));
  EXPECT_EQ(call("register_agent_turn_admission", {{"turnId", "-x"}}),
            json({{"rejected", {{"code", "invalid_turn_id"}}}}));
  EXPECT_EQ(call("get_agent_turn_admission_status", {{"turnId", "turn-1"}}), json({{"status", "unknown"}}));
  // JSON null is a successful answer here; a refusal would come wrapped in "rejected".
  EXPECT_EQ(call("take_agent_turn_admission_denial", {{"turnId", "turn-1"}}), nullptr);
  EXPECT_EQ(call("arm_agent_turn_admission_recovery", {{"turnId", "turn-1"}}),
            json({{"rejected", {{"code", "missing_denial"}}}}));
  EXPECT_EQ(call("release_pristine_agent_turn_admission", {{"turnId", "turn-1"}}), json({{"status", "released"}}));
  // A wrong argument type is refused with plain text, unlike the code objects above.
  EXPECT_EQ(call("get_agent_turn_admission_status", {{"turnId", 5}})["rejected"],
            "invalid args `turnId` for command `get_agent_turn_admission_status`: invalid type: integer `5`, expected "
            "a string");
}

}  // namespace
}  // namespace app_lib
