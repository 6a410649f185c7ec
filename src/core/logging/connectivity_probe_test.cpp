#include "src/core/logging/connectivity_probe.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/core/logging/test_uploads.h"
#include "tests/fakes/raw_http_server.h"

namespace app_lib::core::logging::connectivity_probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Debounce, WholeSecondsSinceTheRecordedInstant) {
  DebounceRecord record;
  const platform::async::TimePoint t0{seconds(1000)};
  EXPECT_TRUE(debounce(record, t0, seconds(600)));
  EXPECT_FALSE(debounce(record, t0 + milliseconds(599'900), seconds(600)));
  EXPECT_EQ(record.at, t0);  // a refused call leaves the record
  EXPECT_TRUE(debounce(record, t0 + seconds(600), seconds(600)));
  EXPECT_EQ(record.at, t0 + seconds(600));
  EXPECT_FALSE(debounce(record, t0 + seconds(1199), seconds(600)));
}

TEST(ErrorChain, OutermostFirst) {
  const std::vector<std::string> causes = {"client error (Connect)", "tcp connect error: Connection refused"};
  EXPECT_EQ(error_chain("error sending request for url (https://x/health)", causes),
            "error sending request for url (https://x/health) -> client error (Connect) -> tcp connect error: "
            "Connection refused");
  EXPECT_EQ(error_chain("alone"), "alone");
}

}  // namespace
}  // namespace app_lib::core::logging::connectivity_probe

// --- Gate probe ----------------------------------------------------------------------

namespace app_lib::core::logging::connectivity_probe {
namespace {

using namespace std::chrono_literals;
using upload_test::UploadFixture;

TEST(GateProbe, TriggersAreCutByCharacters) {
  const std::string hundred_ascii(100, 't');
  EXPECT_EQ(shorten_trigger(hundred_ascii), std::string(80, 't'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é, two bytes each
  std::string eighty_wide;
  for (int i = 0; i < 80; ++i) eighty_wide += "\xc3\xa9";
  EXPECT_EQ(shorten_trigger(wide), eighty_wide);
  EXPECT_EQ(shorten_trigger("short"), "short");
}

TEST(GateProbe, WhichAnswersCallForAReport) {
  const ProbeOutcome failed{"FAILED after 3ms: refused", std::nullopt};
  auto answer = [](std::uint16_t status, bool edge) { return ProbeOutcome{"status", ProbeAnswer{status, edge}}; };
  struct Case {
    const char* name;
    ProbeOutcome builtin_tls;
    ProbeOutcome system_tls;
    bool report;
  } cases[] = {
      {"both through the edge", answer(200, true), answer(200, true), false},
      {"second without the edge", answer(200, true), answer(200, false), true},
      {"first without the edge", answer(502, false), answer(200, true), true},
      {"403 through the edge", answer(200, true), answer(403, true), true},
      {"401 through the edge", answer(401, true), failed, true},
      {"both failed", failed, failed, false},
      {"a failure and an edge answer", failed, answer(503, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(report_due(c.builtin_tls, c.system_tls), c.report) << c.name;
}

TEST(GateProbe, AnswerTextCarriesTheReasonPhrase) {
  EXPECT_EQ(answer_text(200, 12), "status=200 OK in 12ms");
  EXPECT_EQ(answer_text(403, 0), "status=403 Forbidden in 0ms");
}

class GateProbeRun : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    test_hooks::reset_gate_probe();
  }
  // Runs one probe; the reasons of the reports it started.
  std::vector<std::string> probe(std::string trigger) {
    std::vector<std::string> started;
    run(log_gate_connectivity_probe(std::move(trigger),
                                    [&started](std::string_view reason) { started.emplace_back(reason); }));
    return started;
  }
  std::vector<std::string> lines() { return logger().lines(std::string(kGateLogTarget), log::Level::error); }
};

TEST_F(GateProbeRun, EdgeAnswersAndRefusals) {
  struct Case {
    const char* name;
    fakes::ScriptedReply reply;
    std::string text;
    bool report;
  } cases[] = {
      {"through the edge", {.status = 200, .headers = {{"Via", "1.1 Caddy"}}}, "status=200 OK in ", false},
      {"no Via", {.status = 200}, "status=200 OK in ", true},
      {"403 through the edge", {.status = 403, .headers = {{"Via", "1.1 Caddy"}}}, "status=403 Forbidden in ", true},
  };
  for (const auto& c : cases) {
    test_hooks::reset_gate_probe();
    logger().clear();
    service.script("/health", {c.reply});
    auto started = probe("chat_send_failed");
    auto logged = lines();
    ASSERT_EQ(logged.size(), 1u) << c.name;
    const std::string url = service.base_url() + "/health";
    EXPECT_TRUE(logged[0].starts_with("gate connectivity probe (trigger=chat_send_failed, url=" + url +
                                      "): builtin-tls [" + c.text))
        << c.name << ": " << logged[0];
    EXPECT_NE(logged[0].find("] | system-tls [" + c.text), std::string::npos) << c.name << ": " << logged[0];
    EXPECT_EQ(started, c.report ? std::vector<std::string>{"gate_probe"} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(GateProbeRun, OneProbePerTenMinutesForEveryTrigger) {
  service.script("/health", {{.status = 200, .headers = {{"Via", "1.1 Caddy"}}}});
  probe("first");
  clock.advance(599'900ms);
  probe("second");
  EXPECT_EQ(lines().size(), 1u);
  clock.advance(100ms);
  probe(std::string(100, 'x'));
  auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[1].find("(trigger=" + std::string(80, 'x') + ", url="), std::string::npos) << logged[1];
  EXPECT_EQ(service.requests_to("/health").size(), 4u);
}

TEST_F(GateProbeRun, TwoFailuresAreLoggedAndReportNothing) {
  std::uint16_t port;
  {
    fakes::RawHttpServer closed("");
    port = closed.port();
  }
  env.set("QUORREL_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port) + "///");
  auto started = probe("offline");
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("url=http://127.0.0.1:" + std::to_string(port) + "/health)"), std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find("builtin-tls [FAILED after "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("system-tls [FAILED after "), std::string::npos) << logged[0];
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace app_lib::core::logging::connectivity_probe
