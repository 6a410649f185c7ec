#include "src/core/server/agent_messages_route.h"

#include <cctype>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/fakes/report_recorder.h"
#include "tests/support/sax_item_tally.h"

namespace app_lib::core::server::agent_messages_route {
namespace {

namespace pa = platform::async;
using nlohmann::json;
using std::chrono::seconds;

class TurnRecords : public testing::Test {
 protected:
  TurnRecords() { reset_turn_records_for_tests(); }
  ~TurnRecords() override { reset_turn_records_for_tests(); }
  pa::ManualClock clock;
  pa::ClockOverride use{clock};
};

// --- Recognising stops -------------------------------------------------------------------

TEST(TurnStops, RecognisedInBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<RecordedTurnStop> expected;
  } cases[] = {
      {"nested error with every field",
       R"({"error":{"error_code":"turn_expired","reason":"wall_clock","retryable":false,"model_calls_started":3,"maxModelCalls":5}})",
       RecordedTurnStop{"turn_expired", "wall_clock", false, 3, 5}},
      {"top-level code only", R"({"error_code":"turn_budget_exceeded"})",
       RecordedTurnStop::code_only("turn_budget_exceeded")},
      {"unknown top-level code hides the error member",
       R"({"error_code":"other","error":{"error_code":"turn_expired"}})", std::nullopt},
      {"camel-case code", R"({"errorCode":"payload_too_large"})", RecordedTurnStop::code_only("payload_too_large")},
      {"reason with upper case, empty, 65 bytes", R"({"error_code":"turn_expired","reason":"Bad"})",
       RecordedTurnStop::code_only("turn_expired")},
      {"empty reason", R"({"error_code":"turn_expired","reason":""})", RecordedTurnStop::code_only("turn_expired")},
      {"65-byte reason", R"({"error_code":"turn_expired","reason":")" + std::string(65, 'a') + R"("})",
       RecordedTurnStop::code_only("turn_expired")},
      {"counter bounds", R"({"error_code":"turn_expired","model_calls_started":100000,"max_model_calls":100001})",
       RecordedTurnStop{"turn_expired", std::nullopt, std::nullopt, 100000, std::nullopt}},
      {"negative, fraction, string counters",
       R"({"error_code":"turn_expired","model_calls_started":-1,"max_model_calls":2.5,"modelCallsStarted":"3"})",
       RecordedTurnStop::code_only("turn_expired")},
      {"string counter", R"({"error_code":"turn_expired","maxModelCalls":"3"})",
       RecordedTurnStop::code_only("turn_expired")},
      {"snake null hides a valid camel counter",
       R"({"error_code":"turn_expired","max_model_calls":null,"maxModelCalls":4})",
       RecordedTurnStop::code_only("turn_expired")},
      {"retryable as a string", R"({"error_code":"turn_expired","retryable":"true"})",
       RecordedTurnStop::code_only("turn_expired")},
      {"not an object", R"(["turn_expired"])", std::nullopt},
      {"escaped key parses", R"({"error\u005fcode":"turn_expired"})", RecordedTurnStop::code_only("turn_expired")},
      {"SSE error frame",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"error_code\":\"gateway_stream_failed\"}}\n\n",
       RecordedTurnStop::code_only("gateway_stream_failed")},
      {"SSE frame after others, CRLF boundaries",
       "data: {\"type\":\"response.created\"}\r\n\r\ndata: {\"error_code\":\"retained_process_unbound\"}\r\n\r\n",
       RecordedTurnStop::code_only("retained_process_unbound")},
      {"last frame without a blank line", "data: {\"a\":1}\n\n  data: {\"error_code\":\"turn_expired\"}  \n",
       RecordedTurnStop::code_only("turn_expired")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn_stop_from_body(c.body), c.expected) << c.name;
  }
}

TEST(TurnStops, TruncatedWindowIsScannedWithoutParsing) {
  auto body = [](bool code_first) {
    std::string code = R"("error_code":"payload_too_large")";
    std::string long_member = R"("detail":")" + std::string(70000, 'x') + R"(")";
    std::string inner = code_first ? code + "," + long_member : long_member + "," + code;
    std::string b = R"({"error":{)" + inner + "}}";
    return b.substr(0, 70000);
  };
  EXPECT_EQ(turn_stop_from_body(body(true)), RecordedTurnStop::code_only("payload_too_large"));
  EXPECT_EQ(turn_stop_from_body(body(false)), std::nullopt);

  // The scan compares raw keys: an escaped key is not found in a truncated window.
  std::string escaped = R"({"error\u005fcode":"turn_expired","pad":")" + std::string(70000, 'p');
  EXPECT_EQ(turn_stop_from_body(escaped), std::nullopt);
  std::string plain = R"(  {"error_code":"turn_expired","pad":")" + std::string(70000, 'p');
  EXPECT_EQ(turn_stop_from_body(plain), RecordedTurnStop::code_only("turn_expired"));
  // A body of exactly 65,536 bytes counts as truncated.
  std::string exact = R"({"error_code":"turn_expired","pad":")";
  exact += std::string(kStopWindowBytes - exact.size(), 'p');
  ASSERT_EQ(exact.size(), kStopWindowBytes);
  EXPECT_EQ(turn_stop_from_body(exact), RecordedTurnStop::code_only("turn_expired"));
  EXPECT_EQ(turn_stop_from_json_window(exact, false), std::nullopt);
}

TEST(TurnStops, ScannerHelpers) {
  EXPECT_EQ(skip_json_whitespace(" \t\r\nx", 5, 0), 4u);
  EXPECT_EQ(skip_json_whitespace("   ", 3, 0), 3u);
  EXPECT_EQ(skip_json_whitespace("abc", 2, 5), 5u);
  EXPECT_EQ(json_string_token_end(R"("a\"b"c)"), 5u);
  EXPECT_EQ(json_string_token_end(R"("abc)"), std::nullopt);
  EXPECT_EQ(skip_json_container(R"([1,{"a":"]"},[2]] tail)", 100, 0, '[', ']'), 17u);
  EXPECT_EQ(skip_json_container(R"([1,[2)", 100, 0, '[', ']'), std::nullopt);
  // Only one level of "error" is searched.
  EXPECT_FALSE(json_object_has_error_code_at(R"({"error":{"error":{"error_code":"x"}}})", 100, 0, "x", true));
  EXPECT_TRUE(json_object_has_error_code_at(R"({"a":true,"b":-1.5e3,"error":{"errorCode":"x"}})", 100, 0, "x", true));
}

TEST(Sse, FramesAndTheirParsing) {
  auto split = take_next_sse_frame("data: a\r\n\r\ndata: b\n\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "data: a");
  EXPECT_EQ(split->second, "data: b\n\n");
  EXPECT_FALSE(take_next_sse_frame("data: a\n"));

  // A frame split across two chunks is complete only once both arrived.
  std::string buffer = "event: x\ndata: {\"error_code\":";
  EXPECT_FALSE(take_next_sse_frame(buffer));
  buffer += "\"turn_expired\"}\n\nrest";
  auto joined = take_next_sse_frame(buffer);
  ASSERT_TRUE(joined);
  EXPECT_EQ(turn_stop_from_sse_frame(joined->first, false), RecordedTurnStop::code_only("turn_expired"));
  EXPECT_EQ(joined->second, "rest");

  auto f = parse_sse_frame("id: 1\r\nevent:  first \nevent: second\ndata:   one\r\n: comment\ndata:two");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->event, "second");
  EXPECT_EQ(f->data, "one\ntwo");
  auto only_event = parse_sse_frame("event: ping");
  ASSERT_TRUE(only_event);
  EXPECT_EQ(only_event->data, "");
  EXPECT_FALSE(parse_sse_frame("id: 3\nretry: 10"));
  // White space beyond ASCII (no-break, em and ideographic spaces) goes too; after a data value it stays.
  auto wide = parse_sse_frame("event:\xC2\xA0x\xE2\x80\x83\ndata:\xC2\xA0\xE3\x80\x80one\xC2\xA0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->event, "x");
  EXPECT_EQ(wide->data, "one\xC2\xA0");
  EXPECT_EQ(turn_stop_from_body("\xC2\xA0"
                                "data:\xC2\xA0{\"error_code\":\"turn_expired\"}\xE3\x80\x80"),
            RecordedTurnStop::code_only("turn_expired"));
}

TEST(TurnStops, SerialisedFormLeavesAbsentFieldsOut) {
  EXPECT_EQ(RecordedTurnStop::code_only("service_restart").to_json().dump(), R"({"code":"service_restart"})");
  EXPECT_EQ((RecordedTurnStop{"turn_expired", "r", true, 1, 2}).to_json().dump(),
            R"({"code":"turn_expired","reason":"r","retryable":true,"modelCallsStarted":1,"maxModelCalls":2})");
}

// --- The stop record --------------------------------------------------------------------------

TEST_F(TurnRecords, StopTableBoundAndOrder) {
  for (int i = 0; i < 129; ++i) record_turn_stop(fmt::format("t{}", i), RecordedTurnStop::code_only("turn_expired"));
  // Replacing t1's stop does not save it from eviction as the oldest.
  record_turn_stop("t1", RecordedTurnStop::code_only("payload_too_large"));
  record_turn_stop("t129", RecordedTurnStop::code_only("turn_expired"));
  auto take = [&](const char* id) {
    return *recorded_turn_stops().with([&](RecordedTurnStops& t) { return t.take(id, pa::now()); });
  };
  EXPECT_EQ(take("t0"), std::nullopt);
  EXPECT_EQ(take("t1"), std::nullopt);
  EXPECT_EQ(take("t2"), RecordedTurnStop::code_only("turn_expired"));
  EXPECT_EQ(take("t2"), std::nullopt) << "a take removes the stop";
  EXPECT_EQ(take("t129"), RecordedTurnStop::code_only("turn_expired"));
}

TEST_F(TurnRecords, VerdictsAndServiceRestartAge) {
  recorded_turn_stops().with([&](RecordedTurnStops& t) {
    t.record("a", RecordedTurnStop::code_only("turn_expired"), pa::now());
    t.record_unless_verdict("a", RecordedTurnStop::code_only("retained_process_unbound"), pa::now());
    t.record("b", RecordedTurnStop::code_only("gateway_stream_failed"), pa::now());
    t.record_unless_verdict("b", RecordedTurnStop::code_only("retained_process_unbound"), pa::now());
    EXPECT_EQ(t.take("a", pa::now())->code, "turn_expired");
    EXPECT_EQ(t.take("b", pa::now())->code, "retained_process_unbound");

    pa::TimePoint at = pa::now();
    t.record("r120", RecordedTurnStop::code_only("service_restart"), at);
    t.record("r121", RecordedTurnStop::code_only("service_restart"), at);
    t.record("old", RecordedTurnStop::code_only("turn_expired"), at);
    EXPECT_TRUE(t.take("r120", at + seconds(120)));
    EXPECT_FALSE(t.take("r121", at + seconds(120) + std::chrono::nanoseconds(1)));
    EXPECT_FALSE(t.table().contains("r121")) << "dropped, not kept";
    EXPECT_TRUE(t.take("old", at + seconds(100000)));
  });
}

TEST_F(TurnRecords, InvalidTurnIdsAreNeverRecorded) {
  for (std::string id : {std::string(129, 'a'), std::string("-x"), std::string()}) {
    record_turn_stop(id, RecordedTurnStop::code_only("turn_expired"));
    record_turn_request(id, 10, 10);
    record_turn_cancel(id);
    record_turn_transport_notice(id, {.scope = "turn", .size_bucket = "lt16"});
  }
  recorded_turn_stops().with([](RecordedTurnStops& t) { EXPECT_EQ(t.table().size(), 0u); });
  recorded_turn_request_sizes().with([](RecordedTurnRequestSizes& t) { EXPECT_EQ(t.size(), 0u); });
  recorded_turn_cancels().with([](RecordedTurnCancels& t) { EXPECT_EQ(t.size(), 0u); });
  recorded_turn_transport_notices().with([](RecordedTurnTransportNotices& t) { EXPECT_EQ(t.size(), 0u); });
  record_turn_stop(std::string(128, 'a'), RecordedTurnStop::code_only("turn_expired"));
  recorded_turn_stops().with([](RecordedTurnStops& t) { EXPECT_EQ(t.table().size(), 1u); });
}

TEST_F(TurnRecords, AnUnusableRecordDropsStops) {
  recorded_turn_stops().fail_next_use();
  record_turn_stop("t", RecordedTurnStop::code_only("turn_expired"));
  record_turn_stop_from_body("t", R"({"error_code":"turn_expired"})");
  EXPECT_FALSE(recorded_turn_stops().with([](RecordedTurnStops& t) { return t.take("t", pa::now()); }));
}

// --- Notices, summaries, cancels, sizes -------------------------------------------------------

TEST_F(TurnRecords, NoticeAndSummaryBounds) {
  for (int i = 0; i < 129; ++i)
    record_turn_transport_notice(fmt::format("n{}", i), {.scope = "turn", .size_bucket = "lt16"});
  recorded_turn_transport_notices().with([](RecordedTurnTransportNotices& t) {
    EXPECT_EQ(t.size(), 128u);
    EXPECT_FALSE(t.contains("n0"));
    EXPECT_TRUE(t.take("n1"));
    EXPECT_FALSE(t.contains("n1"));
  });
  for (int i = 0; i < 65; ++i) record_ws_relay_summary(fmt::format("s{}", i), {.outcome = "closed"});
  EXPECT_FALSE(consume_ws_relay_summary("s0"));
  ASSERT_TRUE(consume_ws_relay_summary("s1"));
  EXPECT_FALSE(consume_ws_relay_summary("s1")) << "consumed once";
  record_ws_relay_summary("s1", {.outcome = "again"});
  EXPECT_EQ(consume_ws_relay_summary("s1")->outcome, "again");
  EXPECT_EQ(format_optional(std::optional<std::uint16_t>()), "-");
  EXPECT_EQ(format_optional(std::optional<std::uint16_t>(1000)), "1000");
}

TEST_F(TurnRecords, CancelsLiveSixtySeconds) {
  record_turn_cancel("c");
  clock.advance(seconds(60));
  EXPECT_TRUE(turn_was_cancelled("c"));
  clock.advance(seconds(1));
  EXPECT_FALSE(turn_was_cancelled("c"));
  recorded_turn_cancels().with([](RecordedTurnCancels& t) { EXPECT_FALSE(t.contains("c")); });
  EXPECT_FALSE(turn_was_cancelled(std::nullopt));

  // A refreshed cancel keeps its place as the oldest.
  for (int i = 0; i < 128; ++i) record_turn_cancel(fmt::format("k{}", i));
  record_turn_cancel("k0");
  record_turn_cancel("k128");
  EXPECT_FALSE(turn_was_cancelled("k0"));
  EXPECT_TRUE(turn_was_cancelled("k1"));
}

TEST_F(TurnRecords, RequestSizes) {
  record_turn_request("t", 10000, std::nullopt);
  record_turn_request("t", 4000, 9000);
  record_turn_request("t", 4000, 7000);
  record_turn_request("t", 100, std::nullopt);
  EXPECT_EQ(take_recorded_agent_turn_request_sizes("t"), (TurnRequestSizes{10000, 7000}));
  EXPECT_EQ(take_recorded_agent_turn_request_sizes("t"), std::nullopt);

  for (int i = 0; i < 128; ++i) record_turn_request(fmt::format("r{}", i), 1, std::nullopt);
  record_turn_request("r0", 5, std::nullopt);
  record_turn_request("r128", 1, std::nullopt);
  EXPECT_EQ(take_recorded_agent_turn_request_sizes("r0"), std::nullopt);

  recorded_turn_request_sizes().with([](RecordedTurnRequestSizes& t) { t.entry("replay").replay_bytes = 12; });
  EXPECT_EQ(take_recorded_agent_turn_request_sizes("replay")->to_json().dump(), R"({"replayBytes":12})");
}

// --- Request summaries -------------------------------------------------------------------------

TEST(RequestSummary, ExampleBodyLine) {
  std::string body =
      R"({"model":"m","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],"tools":[{"type":"function","name":"shell"},{"type":"web_search"}]})";
  auto parsed = request_summary_of(body);
  ASSERT_TRUE(parsed.summary);
  std::string line = request_summary_line(parsed.top, *parsed.summary, 0, "http");
  for (const char* part : {"model=m ", "input_items=1 ", R"(input_types={"message": 1} )", "tools=2 ",
                           R"(tool_names=["shell", "web_search"] )", "previous_response_id=absent ",
                           "replay_kind=full_replay ", "stream=(missing) ", "image_count=0 ", "transport=http "}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_EQ(line.find("hi"), std::string::npos) << "no prompt text";
}

TEST(RequestSummary, ImageStrings) {
  auto images = [](const json& item) { return summarize_request_value(item, std::nullopt, false).image_count; };
  EXPECT_EQ(images(json{{"image_url", std::string(4096, 'a')}}), 0u);
  EXPECT_EQ(images(json{{"image_url", std::string(4097, 'a')}}), 1u);
  std::string data_url = "data:image/png;base64," + std::string(4097, 'A');
  EXPECT_EQ(images(json{{"note", data_url}}), 1u);
  EXPECT_EQ(images(json{{"note", "data:image/png;base64,AAAA"}}), 0u);
  EXPECT_EQ(images(json{{"type", "input_image"}, {"x", {{"y", std::string(5000, 'z')}}}}), 1u);
  EXPECT_EQ(images(json{{"raw_data", std::string(5000, 'z')}}), 1u);
  EXPECT_EQ(images(json{{"b64_json", std::string(5000, 'z')}}), 1u);
  EXPECT_EQ(images(json{{"metadata", std::string(5000, 'z')}}), 0u);
  EXPECT_EQ(summarize_request_value(json{{"ab", 1}}, std::nullopt, false).estimated_bytes, 2u + 2 + 3 + 8);
}

// The tally read from an item's text must equal the one read from its tree,
// whatever order the members that decide an image come in.
TEST(RequestSummary, TallyFromTextMatchesTallyFromTree) {
  std::string big(5000, 'z');
  std::string data_url = "data:image/png;base64," + std::string(4097, 'A');
  const std::vector<std::string> items = {
      json{{"type", "input_image"}, {"image_url", big}}.dump(),
      R"({"image_url":")" + big + R"(","type":"input_image"})",
      R"({"content":[{"x":{"y":")" + big + R"("}},{"n":1}],"type":"Image_part"})",
      R"({"content":[{"x":")" + big + R"("}],"type":"message","role":"user"})",
      R"({"role":"assistant","content":[")" + data_url + R"(",null,true,1.5,-3]})",
      R"({"b64_json":")" + big + R"(","raw_data":")" + big + R"(","metadata":")" + big + R"("})",
      R"({"type":5,"role":"user","t":"a\u00e9\"b"})",
      R"([{"type":"input_image"},")" + big + R"("])",
      R"(")" + big + R"(")",
      "42",
      R"({"type":"input_image","image_url":"unterminated)",
  };
  for (const std::string& text : items) {
    InputTally from_tree;
    from_tree.add(json::parse(text, nullptr, false));
    InputTally from_text;
    from_text.add_raw(text);
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(from_text.types, from_tree.types);
    EXPECT_EQ(from_text.type_bytes, from_tree.type_bytes);
    EXPECT_EQ(from_text.image_count, from_tree.image_count);
    EXPECT_EQ(from_text.image_bytes, from_tree.image_bytes);
    EXPECT_EQ(from_text.largest_item_bytes, from_tree.largest_item_bytes);
  }
}

// The fields of a request line's text, each with its trailing space:
// "a=1 b={"x": 1, "y": 2} " gives "a=1 " and "b={"x": 1, "y": 2} ".
std::vector<std::string> line_fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') continue;
    std::size_t name_end = i + 1;
    while (name_end < text.size() &&
           (std::islower(static_cast<unsigned char>(text[name_end])) || text[name_end] == '_')) {
      ++name_end;
    }
    const bool last = i + 1 == text.size();
    if (last || (name_end > i + 1 && name_end < text.size() && text[name_end] == '=')) {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  return out;
}

// What the request line says of the input items, read where they stand in the
// body, next to what nlohmann's SAX reader made of the same items.
TEST(RequestSummary, InputItemsReadInPlace) {
  const std::string big(5000, 'z');
  const std::string a4096(4096, 'a');
  const std::string a4097(4097, 'a');
  const std::string base64(5000, 'A');
  const std::string digits400(400, '9');
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> fields;  // none: the body has no summary
  } cases[] = {
      {"plain message", R"t({"model":"m","input":[{"type":"message","content":"hi"}]})t",
       R"t(input_items=1 input_types={"message": 1} input_type_bytes={"message": 32} image_count=0 image_bytes=0 )t"
       R"t(largest_item_bytes=32 )t"},
      {"escapes decode before they are counted",
       R"t({"input":[{"typ\u0065":"mess\u0061ge","t":"a\u00e9\"\ud83d\ude00\/"}]})t",
       R"t(input_items=1 input_types={"message": 1} input_type_bytes={"message": 33} image_count=0 )t"},
      {"nested arrays and every scalar", R"t({"input":[[[[{"a":[1,2.5,-3e2,true,null]}]]]]})t",
       R"t(input_items=1 input_types={"(unknown)": 1} input_type_bytes={"(unknown)": 56} )t"},
      {"a key given twice: the last string type names the item, every member counts",
       R"t({"input":[{"type":"a","type":"b","role":"r","type":5}]})t",
       R"t(input_types={"b": 1} input_type_bytes={"b": 47} )t"},
      {"the role when the type is not a string", R"t({"input":[{"type":5,"role":"user"},{}]})t",
       R"t(input_items=2 input_types={"(unknown)": 1, "user": 1} input_type_bytes={"(unknown)": 2, "user": 30} )t"
       R"t(image_count=0 image_bytes=0 largest_item_bytes=30 )t"},
      {"an image key counts from 4,097 bytes",
       R"t({"input":[{"image_url":")t" + a4096 + R"t("},{"image_url":")t" + a4097 + R"t("}]})t",
       R"t(input_types={"(unknown)": 2} input_type_bytes={"(unknown)": 8225} image_count=1 image_bytes=4097 )t"
       R"t(largest_item_bytes=4113 )t"},
      {"an image type after the string it decides",
       R"t({"input":[{"content":[{"x":")t" + big + R"t("}],"type":"Input_IMAGE"}]})t",
       R"t(input_types={"Input_IMAGE": 1} input_type_bytes={"Input_IMAGE": 5043} image_count=1 image_bytes=5000 )t"},
      {"a typed sibling gives no image context",
       R"t({"input":[{"content":[{"type":"input_image"},")t" + big + R"t("]}]})t",
       R"t(input_type_bytes={"(unknown)": 5040} image_count=0 image_bytes=0 )t"},
      {"a data address with an escaped slash",
       R"t({"input":[{"type":"message","note":"data:image\/png;base64,)t" + base64 + R"t("}]})t",
       R"t(input_type_bytes={"message": 5049} image_count=1 image_bytes=5022 )t"},
      {"an escaped semicolon before base64",
       R"t({"input":[{"type":"message","note":"x\u003bbase64,)t" + base64 + R"t("}]})t",
       R"t(input_type_bytes={"message": 5036} image_count=1 image_bytes=5009 )t"},
      {"b64_json and a data part are image keys, metadata is not",
       R"t({"input":[{"b64_json":")t" + big + R"t(","raw-Data":")t" + big + R"t(","metadata":")t" + big + R"t("}]})t",
       R"t(input_type_bytes={"(unknown)": 15041} image_count=2 image_bytes=10000 )t"},
      {"an item that is not UTF-8 counts as unknown, the next is still read",
       "{\"input\":[{\"type\":\"message\",\"t\":\"\xff\"},{\"type\":\"message\",\"t\":\"\xc3\xa9\"}]}",
       R"t(input_items=2 input_types={"(unknown)": 1, "message": 1} input_type_bytes={"(unknown)": 5, "message": 26} )t"
       R"t(image_count=0 image_bytes=0 largest_item_bytes=26 )t"},
      {"overlong, surrogate and past-the-end UTF-8",
       "{\"input\":[\"\xc0\xaf\",\"\xed\xa0\x80\",\"\xf4\x90\x80\x80\",\"\xf4\x8f\xbf\xbf\"]}",
       R"t(input_items=4 input_types={"(unknown)": 4} input_type_bytes={"(unknown)": 21} )t"},
      {"unpaired surrogate escapes", R"t({"input":["\ud800","\udc00","\ud800\u0041","\ud83d\ude00"]})t",
       R"t(input_items=4 input_types={"(unknown)": 4} input_type_bytes={"(unknown)": 21} image_count=0 image_bytes=0 )t"
       R"t(largest_item_bytes=6 )t"},
      {"numbers past a double's range",
       R"t({"input":[1e400,-1e400,1e-400,)t" + digits400 + R"t(,1.7976931348623157e308,[1E+309]]})t",
       R"t(input_items=6 input_types={"(unknown)": 6} input_type_bytes={"(unknown)": 36} image_count=0 image_bytes=0 )t"
       R"t(largest_item_bytes=8 )t"},
      {"a key that is not UTF-8", "{\"input\":[{\"\xff\":1}]}",
       R"t(input_items=1 input_types={"(unknown)": 1} input_type_bytes={"(unknown)": 5} )t"},
      {"a top-level member that is not UTF-8 leaves the items read",
       "{\"model\":\"\xff\",\"input\":[{\"type\":\"a\"}]}",
       R"t(input_items=1 input_types={"a": 1} input_type_bytes={"a": 12} )t"},
      {"a second input: the whole tree, whose last one counts", R"t({"input":[1],"input":[{"type":"a"}]})t",
       R"t(input_items=1 input_types={"a": 1} input_type_bytes={"a": 12} )t"},
      {"nesting past the walk's limit: the whole tree", R"t({"input":[)t" + deep + "]}",
       R"t(input_items=1 input_types={"(unknown)": 1} input_type_bytes={"(unknown)": 599} )t"},
      {"white space around items", "{\"input\" : [ \n{ \"type\" : \"a\" } ,\t2 ] }",
       R"t(input_items=2 input_types={"(unknown)": 1, "a": 1} input_type_bytes={"(unknown)": 8, "a": 12} )t"},
      {"an empty input", R"t({"input":[ ]})t", R"t(input_items=0 input_types={} input_type_bytes={} )t"},
      {"cut off inside an item", R"t({"input":[{"type":"a"})t", std::nullopt},
      {"a trailing comma", R"t({"input":[{"type":"a"},]})t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = request_summary_of(c.body);
    ASSERT_EQ(parsed.summary.has_value(), c.fields.has_value());
    if (!parsed.summary) continue;
    std::string line = request_summary_line(parsed.top, *parsed.summary, 0, "http");
    for (const std::string& field : line_fields(*c.fields)) {
      EXPECT_NE(line.find(" " + field), std::string::npos) << field << " in " << line.substr(0, 400);
    }
    // The SAX reader, where the body takes the in-place path, agrees.
    if (auto sax = test_support::sax_input_tally(c.body)) {
      EXPECT_EQ(parsed.summary->input_items, sax->items);
      EXPECT_EQ(parsed.summary->input_types, sax->tally.types);
      EXPECT_EQ(parsed.summary->input_type_bytes, sax->tally.type_bytes);
      EXPECT_EQ(parsed.summary->image_count, sax->tally.image_count);
      EXPECT_EQ(parsed.summary->image_bytes, sax->tally.image_bytes);
      EXPECT_EQ(parsed.summary->largest_item_bytes, sax->tally.largest_item_bytes);
    }
  }
}

// One item's text read on its own, as nlohmann reads a whole text: a byte
// order mark first, white space around, nothing after.
TEST(RequestSummary, OneItemTextAsNlohmannReadsIt) {
  const std::string big(5000, 'z');
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBF{\"type\":\"a\"}",
      "\xEF\xBB{\"type\":\"a\"}",
      " {\"type\":\"a\"} \n",
      "{\"type\":\"a\"} x",
      "{\"type\":\"a\"}{}",
      "",
      "   ",
      "[1,2",
      "\"" + big + "\\",
      "{\"a\":\"\x01\"}",
      "{\"a\" 1}",
      "-",
      "01",
      "1.e5",
      "tru",
      "\"\\uZZZZ\"",
      // A NUL byte ends the text for nlohmann: what follows it is not read.
      std::string("1\0\0\x80\0 11111111", 14),
      std::string("{\"type\":\"a\"} \0 x", 16),
      std::string("[1,\0 2]", 7),
      std::string("\0", 1),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    InputTally walked;
    walked.add_raw(text);
    InputTally sax;
    test_support::sax_item_tally(sax, text);
    EXPECT_EQ(walked.types, sax.types);
    EXPECT_EQ(walked.type_bytes, sax.type_bytes);
    EXPECT_EQ(walked.largest_item_bytes, sax.largest_item_bytes);
  }
}

TEST(RequestSummary, OddBodies) {
  auto prev = request_summary_of(R"({"previous_response_id":5,"input":[]})");
  EXPECT_EQ(prev.summary->previous_response, "absent");
  auto arr = request_summary_of(R"([1,2])");
  ASSERT_TRUE(arr.summary);
  EXPECT_EQ(arr.summary->model, "(missing)");
  EXPECT_EQ(arr.summary->input_items, 0u);
  EXPECT_FALSE(request_summary_of("not json").summary);

  json tools = json::array();
  for (int i = 0; i < 21; ++i) tools.push_back({{"name", fmt::format("t{}", i)}});
  tools.push_back({{"unnamed", true}});
  auto many = request_summary_of(json{{"tools", tools}, {"reasoning", {{"effort", "high"}}}}.dump());
  EXPECT_EQ(many.summary->tools, 22u);
  EXPECT_EQ(many.summary->tool_names.size(), 20u);
  EXPECT_EQ(many.summary->reasoning_effort, "high");

  auto delta = request_summary_of(R"({"previous_response_id":"r","input":[{"type":"x"}],"generate":false})");
  EXPECT_NE(request_summary_line(delta.top, *delta.summary, 7, "websocket").find("replay_kind=delta_with_input "),
            std::string::npos);
  EXPECT_EQ(delta.summary->generate, false);
}

TEST(RequestSummary, FirstRequestLoggedOncePerTurn) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // The process remembers the turns it logged: each run of this test in the
  // program logs a turn of its own.
  static int runs = 0;
  const std::string turn = fmt::format("first-turn-{}", ++runs);
  log_turn_first_request(turn, false, "http", 1);
  EXPECT_EQ(rec.log_count("turn_first_request"), 0u);
  log_turn_first_request(turn, std::nullopt, "http", 2);
  log_turn_first_request(turn, true, "websocket", 3);
  EXPECT_EQ(rec.log_count("turn_first_request"), 1u);
  EXPECT_EQ(rec.log_count(fmt::format("turn_id_hash={} transport=http received_unix_ms=2", turn_id_hash(turn))), 1u);
  EXPECT_EQ(turn_id_hash(""), "811c9dc5");
  EXPECT_EQ(turn_id_hash("a"), "e40c292c");
}

TEST(RequestSummary, Redaction) {
  json body = json::parse(
      R"({"metadata":{"note":"eyJa.eyJb.sig"},"input":[{"role":"user","content":"secret prompt"}],"api_key":"k"})");
  EXPECT_EQ(
      redact_trace_value_for_key("", body).dump(),
      R"({"api_key":"[redacted]","input":[{"content":"[REDACTED_PROMPT]","role":"user"}],"metadata":{"note":"[redacted]"}})");
  json long_string = std::string(600, 'x');
  EXPECT_EQ(redact_trace_value_for_key("neutral", long_string), std::string(512, 'x') + "...(+88 chars)");
  EXPECT_EQ(redact_trace_value_for_key("a", "Bearer abc"), "[redacted]");
  EXPECT_EQ(redact_trace_value_for_key("a", "data:image/png;base64,AA"), "[REDACTED_IMAGE]");
  EXPECT_EQ(redact_trace_value_for_key("screenshot", 5), "[REDACTED_IMAGE]");
}

TEST(RequestSummary, WebSocketCreateFrames) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  auto bad = summarize_ws_create_frame("{", 1, std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(bad.summary);
  EXPECT_EQ(rec.count("agent_proxy", "ws_request_summary_parse_failed"), 1u);
  auto other = summarize_ws_create_frame(R"({"type":"response.cancel"})", 1, std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(other.summary);
  auto create = summarize_ws_create_frame(R"({"type":"response.create","previous_response_id":"p","input":[]})", 1,
                                          "full", "ws-turn", 5);
  ASSERT_TRUE(create.summary);
  EXPECT_EQ(rec.log_count("replay_kind_mismatch guess=full parsed=delta"), 1u);
  ASSERT_EQ(rec.count("agent_proxy", "replay_kind_mismatch"), 1u);
  auto mismatch = [&] {
    for (auto& r : rec.reports())
      if (r.message.ends_with("agent_proxy.replay_kind_mismatch")) return r;
    return fakes::RecordedReport{};
  }();
  EXPECT_EQ(mismatch.level, "warning");
  EXPECT_EQ(mismatch.extra["guess"], "full");
  EXPECT_EQ(mismatch.extra["parsed"], "delta");
  EXPECT_EQ(mismatch.extra["detail"], "guess=full parsed=delta body_bytes=64");
  // A second mismatch in the same process is logged, never sent again.
  (void)summarize_ws_create_frame(R"({"type":"response.create","generate":false})", 1, "delta", std::nullopt, 6);
  EXPECT_EQ(rec.log_count("replay_kind_mismatch guess=delta parsed=skip"), 1u);
  EXPECT_EQ(rec.count("agent_proxy", "replay_kind_mismatch"), 1u);
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_route
