/*
 * Checks the parsing of the page's input, the choice between warning and error, the facts added to
 * prompt errors and the isolation of the report scope. Most tests build a JSON input, pass it to
 * capture with fixed fact sources and look up the resulting report by its area and failure joined
 * with a dot. The fixture base supplies the collected reports, the log lines and a clock that is
 * moved by hand, which lets the age limits be tested without waiting.
 */
#include "src/core/logging/handled_capture.h"

#include <gtest/gtest.h>

#include "src/core/logging/test_uploads.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::logging::handled_capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using upload_test::UploadFixture;
namespace relay_auth = server::relay_auth;

constexpr std::uint32_t kAgentPid = 4242;

// Each test gets a fresh relay without records, so agent figures appear only where a test notes
// them itself.
class HandledCapture : public UploadFixture {
 protected:
  // Known figures, so every fact is checkable.
  FactSources sources() {
    FactSources s;
    s.machine_ram = [] { return std::optional(MachineRam{.free_mb = 3000, .total_mb = 16384}); };
    // 700 MB expressed in bytes; gather_facts shifts it back down by 20 bits.
    s.app_memory_bytes = [] { return std::optional<std::uint64_t>(700ull << 20); };
    s.system_proxy = [] { return std::string("off"); };
    s.blender_facts = [](JsonMap& tags, JsonMap&) { tags["blender_processes"] = "1"; };
    return s;
  }
  HandledInput input(json value) {
    auto parsed = parse_input(value);
    // The message is evaluated only when the check fails, so error() is not read from a successful
    // parse. value_or then lets the test go on with an empty input.
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(HandledInput{});
  }
  json only_event(std::string_view area_code) {
    auto found = reports(area_code);
    EXPECT_EQ(found.size(), 1u) << area_code;
    // The size check above does not stop the test, so an empty object is returned when front()
    // would have nothing to return.
    return found.empty() ? json::object() : found.front();
  }
  std::shared_ptr<relay_auth::RelayAuth> relay = relay_auth::RelayAuth::create();
};

// Errors are matched as substrings, which pins the part that names the missing field or the
// expected type and leaves the rest of the wording free.
TEST_F(HandledCapture, InputConversion) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: converts
  } cases[] = {
      {"minimal", {{"area", "prompt"}, {"failure", "turn_failed"}}, ""},
      {"all members and one unknown",
       {{"area", "a"},
        {"failure", "f"},
        {"detail", "d"},
        {"extras", {{"k", 1}}},
        {"level", "warn"},
        {"tags", {{"t", "v"}}},
        {"rarurPid", 7},
        {"other", true}},
       ""},
      {"no area", {{"failure", "f"}}, "missing field `area`"},
      {"no failure", {{"area", "a"}}, "missing field `failure`"},
      {"not an object", json("prompt"), "expected struct HandledSentryInput"},
      {"negative pid", {{"area", "a"}, {"failure", "f"}, {"rarurPid", -1}}, "expected u32"},
      {"tags not a map", {{"area", "a"}, {"failure", "f"}, {"tags", json::array()}}, "expected a map"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_input(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      // Ends the test on failure, because the next line reads error(), which exists only when
      // there is no value.
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

// app_memory serves as the marker for gathered facts, since gather_facts sets it whether or not
// the figure is known. The "chat" case brings its own system_proxy tag, which has to arrive
// untouched because nothing is merged over it.
TEST_F(HandledCapture, LevelAndAreaDecideTheFacts) {
  struct Case {
    const char* name;
    json value;
    std::string level;
    bool facts;
  } cases[] = {
      {"warn is a warning", {{"area", "prompt"}, {"failure", "w1"}, {"level", "warn"}}, "warning", false},
      {"warning is a warning", {{"area", "prompt"}, {"failure", "w2"}, {"level", "warning"}}, "warning", false},
      {"WARN is an error", {{"area", "prompt"}, {"failure", "w3"}, {"level", "WARN"}}, "error", true},
      {"no level is an error", {{"area", "prompt"}, {"failure", "w4"}}, "error", true},
      {"another area gets no facts",
       {{"area", "chat"}, {"failure", "w5"}, {"tags", {{"system_proxy", "page"}}}},
       "error",
       false},
  };
  for (const auto& c : cases) {
    capture(input(c.value), relay, sources());
    // For example "prompt.w1". Each case has its own failure name, so only_event finds one report
    // for it.
    const std::string area_code = c.value["area"].get<std::string>() + "." + c.value["failure"].get<std::string>();
    json event = only_event(area_code);
    EXPECT_EQ(event.value("level", ""), c.level) << c.name;
    const json tags = event.value("tags", json::object());
    EXPECT_EQ(tags.contains("app_memory"), c.facts) << c.name << tags.dump();
    if (!c.facts && c.value.contains("tags")) {
      EXPECT_EQ(tags.value("system_proxy", ""), "page") << c.name;
    }
  }
}

// The page claims the proxy is "on" while the source says "off"; the report has to carry the
// source's answer.
TEST_F(HandledCapture, PromptErrorFactsWinOverThePageTags) {
  capture(input({{"area", "prompt"},
                 {"failure", "facts"},
                 {"tags", {{"system_proxy", "on"}, {"upstream_class", "http_401"}, {"blender_command", "render"}}}}),
          relay, sources());
  json event = only_event("prompt.facts");
  const json tags = event["tags"];
  EXPECT_EQ(tags["system_proxy"], "off");
  EXPECT_EQ(tags["app_memory"], "512m-1g");
  EXPECT_EQ(tags["our_memory"], "512m-1g");  // no agent sample
  EXPECT_EQ(tags["system_memory_free"], "2-4g");
  EXPECT_EQ(tags["http_401_hop"], "unknown");  // no pid
  EXPECT_EQ(tags["blender_processes"], "1");
  // Without a pid the agent tags are absent rather than "unknown".
  EXPECT_FALSE(tags.contains("rarur_memory_last"));
  // gather_facts adds this figure as a number, but it is read back from the report as text.
  EXPECT_EQ(event["extra"]["system_memory_total_mb"], "16384");
}

// The functions are set but return nothing, as on a machine whose figures cannot be read. An
// unknown figure leaves only its tag: the extras hold no number for it.
TEST_F(HandledCapture, FiguresTheMachineDoesNotGiveAreUnknownTags) {
  FactSources blind = sources();
  blind.machine_ram = [] { return std::optional<MachineRam>(); };
  blind.app_memory_bytes = [] { return std::optional<std::uint64_t>(); };
  capture(input({{"area", "prompt"}, {"failure", "blind"}}), relay, blind);
  const json event = only_event("prompt.blind");
  EXPECT_EQ(event["tags"]["system_memory_free"], "unknown");
  EXPECT_EQ(event["tags"]["app_memory"], "unknown");
  EXPECT_EQ(event["tags"]["our_memory"], "unknown");
  EXPECT_FALSE(event["extra"].contains("system_memory_total_mb"));
  EXPECT_FALSE(event["extra"].contains("app_memory_mb"));
}

// Records still count at exactly 600 s for a memory sample and 120 s for a refusal, and half a
// second more drops both.
TEST_F(HandledCapture, AgentSamplesAndUpstream401RecordsByAge) {
  struct Case {
    const char* name;
    std::chrono::milliseconds sample_age;
    std::chrono::milliseconds refusal_age;
    std::string memory_last;
    std::string hop;
  } cases[] = {
      {"at the limits", 600'000ms, 120'000ms, "1-2g", "desktop_relay"},
      {"just past them", 600'500ms, 120'500ms, "unknown", "not_desktop_relay"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A relay for each case, so that records noted by the previous case cannot answer for this
    // one.
    auto fresh = relay_auth::RelayAuth::create();
    const auto sampled_at = clock.now();
    fresh->with_state(
        [&](relay_auth::State& s) { s.owner_memories.note_alive(1, kAgentPid, 1500ull << 20, sampled_at); });
    // The sample is noted first and the refusal later, so that both reach their intended age at
    // the capture. In the first case the clock moves 480 s, the refusal is noted, and 120 more
    // seconds make the sample 600 s old.
    clock.advance(c.sample_age - c.refusal_age);
    fresh->with_state([&](relay_auth::State& s) { s.refusals.note(kAgentPid, clock.now()); });
    clock.advance(c.refusal_age);
    const std::string failure = "age" + std::to_string(n++);
    capture(input({{"area", "prompt"},
                   {"failure", failure},
                   {"rarurPid", kAgentPid},
                   {"tags", {{"upstream_class", "http_401"}}}}),
            fresh, sources());
    const json event = only_event("prompt." + failure);
    EXPECT_EQ(event["tags"]["rarur_memory_last"], c.memory_last) << c.name;
    EXPECT_EQ(event["tags"]["http_401_hop"], c.hop) << c.name;
    if (c.memory_last != "unknown") {
      EXPECT_EQ(event["extra"]["rarur_memory_sampled_ago_s"], "600") << c.name;
      EXPECT_EQ(event["tags"]["our_memory"], "2-4g") << c.name;  // 700 + 1500 MB
    }
  }
  // Without the broker every agent figure is unknown and the hop is not ours.
  capture(input({{"area", "prompt"},
                 {"failure", "nobroker"},
                 {"rarurPid", kAgentPid},
                 {"tags", {{"upstream_class", "http_401"}}}}),
          nullptr, sources());
  const json event = only_event("prompt.nobroker");
  EXPECT_EQ(event["tags"]["rarur_memory_peak"], "unknown");
  EXPECT_EQ(event["tags"]["http_401_hop"], "not_desktop_relay");
}

// The page's tags alone decide whether the line is written. Application memory is blinded, so the
// expected text also shows how a missing figure is printed beside known ones.
TEST_F(HandledCapture, TheExitMemoryLine) {
  struct Case {
    const char* name;
    json tags;
    bool line;
  } cases[] = {
      {"no exit tag", json::object(), false},
      {"not exited", {{"rarur_exit", "not_exited"}}, false},
      {"none", {{"rarur_exit", "none"}}, false},
      {"not a string", {{"rarur_exit", 9}}, false},
      {"signalled", {{"rarur_exit", "signal_9"}, {"prompt_failure", "stream_ended"}}, true},
  };
  FactSources blind = sources();
  blind.app_memory_bytes = [] { return std::optional<std::uint64_t>(); };
  for (const auto& c : cases) {
    // Cleared for each case, so a line from an earlier case is not counted again. The shared
    // failure name does no harm, as only the log is examined.
    logger().clear();
    capture(input({{"area", "prompt"}, {"failure", "exit"}, {"tags", c.tags}}), relay, blind);
    auto lines = logger().lines("app_lib", log::Level::info, "[rarur-process] event=turn_exit_memory");
    ASSERT_EQ(lines.size(), c.line ? 1u : 0u) << c.name;
    if (c.line) {
      EXPECT_EQ(lines[0],
                "[rarur-process] event=turn_exit_memory pid=unknown prompt_failure=stream_ended rarur_exit=signal_9 "
                "oom=none app_mb=unknown webview_mb=unknown rarur_last_mb=unknown rarur_peak_mb=unknown "
                "ram_free_mb=3000 ram_total_mb=16384 commit_free_mb=unknown commit_total_mb=unknown");
    }
  }
}

// The second report is a warning from another area and gathers no facts itself, so an app_memory
// tag on it could only have leaked from the first capture. That first capture reads the real
// machine, which is why only the number of its reports is checked.
TEST_F(HandledCapture, TheCommandIsolatesItsScopeAndAnswersAfterTheCapture) {
  run(capture_handled_off_main_thread(relay, input({{"area", "prompt"}, {"failure", "isolated"}})));
  EXPECT_EQ(reports("prompt.isolated").size(), 1u);
  sentry_init::capture_handled_warning("other", "after", std::nullopt);
  const json after = only_event("other.after");
  EXPECT_FALSE(after.value("tags", json::object()).contains("app_memory")) << after.dump();
}

}  // namespace
}  // namespace app_lib::core::logging::handled_capture
