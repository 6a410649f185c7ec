// finish_turn_trace: the input it takes, the root span it exports to the
// service's trace intake, the agent token's last two seconds, and when a turn
// that touched the scene starts its checkpoint snapshot and preview events.
#include "src/core/server/turn_trace_finish.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/server/turn_record_commands.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::turn_trace_finish {
namespace {

namespace sm = checkpoints::snapshot_metrics;
namespace pa = platform::async;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kMaxNanos = std::numeric_limits<otel_export::UnixNanos>::max();

FinishTurnTraceInput input_of(json value) {
  auto input = input_from_json(value);
  EXPECT_TRUE(input) << input.error();
  return input ? std::move(*input) : FinishTurnTraceInput{};
}

TEST(FinishInput, ObjectArrayAndRefusals) {
  auto full = input_of({{"turnId", "t"},
                        {"status", "ok"},
                        {"events", json::array({{{"name", "first_token"}, {"epochMs", 1.5}}})},
                        {"prompt", "p"},
                        {"chatId", "c"},
                        {"previewOwner", {{"messageId", "x"}}},
                        {"unknown", 1}});
  EXPECT_EQ(full.turn_id, "t");
  ASSERT_EQ(full.events.size(), 1u);
  EXPECT_EQ(full.events[0].name, "first_token");
  EXPECT_EQ(full.chat_id, "c");
  EXPECT_TRUE(full.preview_owner.is_object());
  auto as_array = input_of(json::array({"t", "error", json::array(), "p"}));
  EXPECT_EQ(as_array.status, "error");
  EXPECT_EQ(as_array.prompt, "p");
  EXPECT_FALSE(as_array.chat_id);

  struct Refused {
    json value;
    std::string why;
  };
  const Refused refused[] = {
      {{{"status", "ok"}, {"events", json::array()}}, "missing field `turnId`"},
      {{{"turnId", "t"}, {"events", json::array()}}, "missing field `status`"},
      {{{"turnId", "t"}, {"status", "ok"}}, "missing field `events`"},
      {{{"turnId", 5}, {"status", "ok"}, {"events", json::array()}}, "invalid type: integer `5`, expected a string"},
      {{{"turnId", "t"}, {"status", "ok"}, {"events", json::array({{{"name", "n"}}})}}, "missing field `epochMs`"},
      {5, "invalid type: integer `5`, expected struct FinishTurnTraceInput"},
  };
  for (const auto& r : refused) {
    auto input = input_from_json(r.value);
    ASSERT_FALSE(input) << r.value;
    EXPECT_EQ(input.error(), r.why);
  }
}

TEST(FinishInput, EventTimesAndPromptSummary) {
  struct Time {
    double epoch_ms;
    otel_export::UnixNanos nanos;
  };
  const Time times[] = {
      {-5, 0}, {0, 0}, {1.5, 1'000'000}, {1735787045500.9, 1735787045500'000'000ULL}, {1e40, kMaxNanos}};
  for (const auto& t : times) EXPECT_TRUE(event_time_nanos(t.epoch_ms) == t.nanos) << t.epoch_ms;

  EXPECT_EQ(prompt_summary("   " + std::string(300, 'a') + "  "), std::string(200, 'a'));
  EXPECT_EQ(prompt_summary("\t short \n"), "short");
  // Characters, not bytes: 300 two-byte letters keep 200 letters.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(prompt_summary(umlauts), umlauts.substr(0, 400));
}

TEST(FinishInput, RootSpan) {
  otel_export::RegisteredTurn turn{
      .started_unix_nanos = 10, .trace_id = std::string(32, 'a'), .span_id = std::string(16, 'b')};
  struct Case {
    std::string status;
    bool failed;
  };
  for (const Case& c : {Case{"error", true}, Case{"Error", false}, Case{"ok", false}}) {
    auto input =
        input_of({{"turnId", "turn-1"},
                  {"status", c.status},
                  {"events", json::array({{{"name", "a"}, {"epochMs", -5}}, {{"name", "b"}, {"epochMs", 1.5}}})}});
    auto span = root_span(turn, input, 20);
    EXPECT_EQ(span.is_error, c.failed) << c.status;
    EXPECT_EQ(span.name, "user.turn");
    EXPECT_EQ(span.kind, 1);
    EXPECT_FALSE(span.parent_span_id);
    EXPECT_TRUE(span.start_unix_nanos == 10 && span.end_unix_nanos == 20);
    ASSERT_EQ(span.events.size(), 2u);
    EXPECT_EQ(span.events[1].name, "b");
    EXPECT_TRUE(span.events[0].time_unix_nanos == 0 && span.events[1].time_unix_nanos == 1'000'000);
    EXPECT_EQ(span.attributes, (std::vector<std::pair<std::string, std::string>>{{"turn.id", "turn-1"}}));
  }
}

// A checkpoint store that counts what it was asked.
class CountingStore : public sm::CheckpointOperations {
 public:
  std::expected<std::filesystem::path, std::string> checkpoints_root() override {
    if (!root) return std::unexpected(std::string("no data folder"));
    return *root;
  }
  bool is_enabled(const std::filesystem::path&) override { return enabled; }
  boost::asio::awaitable<sm::SnapshotOutcome> run_snapshot(sm::SnapshotRequest request) override {
    std::lock_guard lock(mu);
    plain.push_back(request);
    co_return sm::SnapshotResult{};
  }
  boost::asio::awaitable<sm::SnapshotOutcome> run_snapshot_inner(sm::SnapshotRequest request,
                                                                 sm::PreviewCallback) override {
    std::lock_guard lock(mu);
    with_preview.push_back(request);
    co_return sm::SnapshotResult{};
  }
  std::filesystem::path thumb_path(const std::filesystem::path& at, std::string_view, std::string_view) override {
    return at;
  }
  std::string blend_size_bucket(std::uint64_t) override { return "x"; }

  std::mutex mu;
  std::optional<std::filesystem::path> root = std::filesystem::path("/checkpoints");
  bool enabled = true;
  std::vector<sm::SnapshotRequest> plain;
  std::vector<sm::SnapshotRequest> with_preview;
};

class Finish : public testing::Test {
 protected:
  Finish() {
    fakes::ReportRecorder::get().clear();
    rarur_otel_route::reset_for_tests();
    ctx.scene_touched = std::make_shared<std::atomic<bool>>(false);
    ctx.recipe_buffer = std::make_shared<http_server::RecipeBufferState>();
    ctx.checkpoint_ops = store;
    ctx.sinks.preview = [this](const platform::desktop::JsonText& p) -> std::expected<void, std::string> {
      previews.push_back(json::parse(p.text));
      return {};
    };
    ctx.spawn = [this](boost::asio::awaitable<void> task) { tasks.push_back(std::move(task)); };
    ctx.api_base = endpoint.base_url();
    env.set("QUORREL_OTLP_INGEST_TOKEN", "ingest-token");
  }
  ~Finish() override { rarur_otel_route::reset_for_tests(); }

  // Runs the snapshot tasks the command started.
  void run_tasks() {
    for (auto& t : tasks) ASSERT_OK(async_runtime().block_on(std::move(t)));
    tasks.clear();
  }
  void touch_scene() {
    ctx.scene_touched->store(true);
    std::lock_guard lock(ctx.recipe_buffer->mu);
    ctx.recipe_buffer->commands.push_back(json{{"type", "execute_code"}});
  }
  std::vector<json> spans_posted() {
    std::vector<json> out;
    for (const auto& r : endpoint.requests()) {
      json body = json::parse(r.body);
      for (const auto& rs : body["resourceSpans"]) {
        for (const auto& s : rs["scopeSpans"][0]["spans"]) {
          json span = s;
          span["service"] = rs["resource"]["attributes"][0]["value"]["stringValue"];
          out.push_back(span);
        }
      }
    }
    return out;
  }

  fakes::FakeCrashService endpoint;
  test_support::EnvOverride env;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::vector<json> previews;
  std::vector<boost::asio::awaitable<void>> tasks;
  FinishContext ctx;
};

const json kOwner = {{"messageId", "message-0001"}, {"attemptId", "attempt-0001"}, {"generationId", "generation-01"}};

TEST_F(Finish, TheRootSpanReachesTheIntakeAndAnUnknownTurnExportsNothing) {
  finish_turn_trace(ctx, input_of({{"turnId", "never-started"}, {"status", "ok"}, {"events", json::array()}}));
  (void)turn_record_commands::start_turn_trace("turn-1");
  finish_turn_trace(ctx, input_of({{"turnId", "turn-1"},
                                   {"status", "error"},
                                   {"events", json::array({{{"name", "first_token"}, {"epochMs", 1.5}}})}}));
  finish_turn_trace(ctx, input_of({{"turnId", "turn-1"}, {"status", "ok"}, {"events", json::array()}}));
  (void)turn_record_commands::start_turn_trace("turn-2");
  finish_turn_trace(ctx, input_of({{"turnId", "turn-2"}, {"status", "ok"}, {"events", json::array()}}));
  ASSERT_TRUE(endpoint.wait_for_requests(2, seconds(20)));
  auto spans = spans_posted();
  ASSERT_EQ(spans.size(), 2u) << "one span per started turn, once";
  std::map<std::string, json> by_turn;
  for (const auto& s : spans) by_turn[s["attributes"][0]["value"]["stringValue"]] = s;
  const json& first = by_turn.at("turn-1");
  EXPECT_EQ(first["name"], "user.turn");
  EXPECT_EQ(first["service"], "quorrel-webview");
  EXPECT_EQ(first["attributes"][0]["key"], "turn.id");
  EXPECT_EQ(first["kind"], 1);
  EXPECT_EQ(first["status"]["code"], 2);
  EXPECT_FALSE(first.contains("parentSpanId"));
  ASSERT_EQ(first["events"].size(), 1u);
  EXPECT_EQ(first["events"][0]["timeUnixNano"], "1000000");
  EXPECT_EQ(by_turn.at("turn-2")["status"]["code"], 1);
  for (const auto& r : endpoint.requests()) EXPECT_EQ(r.target, "/otlp/v1/traces");
}

TEST_F(Finish, TheAgentTokenLivesTwoSecondsAfterTheFinish) {
  pa::ManualClock clock;
  pa::ClockOverride use{clock};
  const std::string token = turn_record_commands::start_turn_trace("turn-1");
  const std::string other = turn_record_commands::start_turn_trace("turn-2");
  ASSERT_EQ(token.size(), 64u);
  auto live = [&](const std::string& t) {
    auto r = rarur_otel_route::token_registry().with([&](rarur_otel_route::TokenRegistry& reg) {
      reg.sweep(pa::now());
      return reg.tokens.contains(rarur_otel_route::sha256(t));
    });
    return r && *r;
  };
  finish_turn_trace(ctx, input_of({{"turnId", "turn-1"}, {"status", "ok"}, {"events", json::array()}}));
  clock.advance(milliseconds(1999));
  EXPECT_TRUE(live(token));
  clock.advance(milliseconds(1));
  EXPECT_FALSE(live(token)) << "two seconds after the finish";
  EXPECT_TRUE(live(other)) << "another turn's token keeps its 30 minutes";
}

TEST_F(Finish, AnUntouchedSceneStartsNoSnapshot) {
  ctx.recipe_buffer->commands.push_back(json{{"type", "execute_code"}});
  finish_turn_trace(ctx, input_of({{"turnId", "t"},
                                   {"status", "ok"},
                                   {"events", json::array()},
                                   {"chatId", "chat-1"},
                                   {"previewOwner", kOwner}}));
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(previews.empty());
  EXPECT_EQ(ctx.recipe_buffer->commands.size(), 1u) << "the buffer is cleared only for a touched scene";
}

TEST_F(Finish, ATouchedSceneStartsOneSnapshotAndClearsTheFlagAndBuffer) {
  touch_scene();
  finish_turn_trace(ctx, input_of({{"turnId", "turn-1"},
                                   {"status", "ok"},
                                   {"events", json::array()},
                                   {"prompt", "  " + std::string(300, 'p')},
                                   {"chatId", "chat-1"},
                                   {"previewOwner", kOwner}}));
  EXPECT_FALSE(ctx.scene_touched->load());
  EXPECT_TRUE(ctx.recipe_buffer->commands.empty());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["phase"], "pending");
  EXPECT_EQ(previews[0]["chatId"], "chat-1");
  EXPECT_EQ(previews[0]["turnId"], "turn-1");
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  ASSERT_EQ(store->with_preview.size(), 1u);
  EXPECT_EQ(store->with_preview[0].root, "/checkpoints");
  EXPECT_EQ(store->with_preview[0].prompt_summary, std::string(200, 'p'));
  EXPECT_EQ(store->with_preview[0].chat_id, "chat-1");
  // The next finish without new Blender work starts nothing.
  finish_turn_trace(ctx, input_of({{"turnId", "turn-2"}, {"status", "ok"}, {"events", json::array()}}));
  EXPECT_TRUE(tasks.empty());
}

TEST_F(Finish, AnInvalidPreviewOwnerOnlyTurnsThePreviewOff) {
  json fourth = kOwner;
  fourth["extra"] = "x";
  json short_id = kOwner;
  short_id["messageId"] = "seven77";
  json long_id = kOwner;
  long_id["attemptId"] = std::string(65, 'a');
  json dotted = kOwner;
  dotted["generationId"] = "abc.def12";
  struct Case {
    const char* name;
    json chat;
    json owner;
  };
  const Case cases[] = {
      {"fourth_member", "chat-1", fourth}, {"seven", "chat-1", short_id},       {"sixty_five", "chat-1", long_id},
      {"dot", "chat-1", dotted},           {"no_chat", nullptr, kOwner},        {"blank_chat", "   ", kOwner},
      {"no_owner", "chat-1", nullptr},     {"owner_not_object", "chat-1", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->plain.clear();
    touch_scene();
    json input = {{"turnId", "t"}, {"status", "ok"}, {"events", json::array()}, {"previewOwner", c.owner}};
    if (!c.chat.is_null()) input["chatId"] = c.chat;
    finish_turn_trace(ctx, input_of(input));
    EXPECT_TRUE(previews.empty());
    run_tasks();
    EXPECT_EQ(store->plain.size(), 1u) << "the snapshot still runs";
  }
  EXPECT_TRUE(store->with_preview.empty());
}

TEST_F(Finish, DisabledOrMissingCheckpointsStartNothing) {
  store->enabled = false;
  finish_turn_trace(ctx, input_of({{"turnId", "t"}, {"status", "ok"}, {"events", json::array()}}));
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[checkpoints] per-turn snapshot skipped: disabled"), 0u)
      << "only a touched scene logs it";
  touch_scene();
  finish_turn_trace(ctx, input_of({{"turnId", "t"},
                                   {"status", "ok"},
                                   {"events", json::array()},
                                   {"chatId", "chat-1"},
                                   {"previewOwner", kOwner}}));
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("INFO [checkpoints] per-turn snapshot skipped: disabled"), 1u);
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(previews.empty());

  // Without a checkpoint root (the store is not in this build) nothing starts and nothing is logged.
  store->enabled = true;
  store->root.reset();
  fakes::ReportRecorder::get().clear();
  touch_scene();
  finish_turn_trace(ctx, input_of({{"turnId", "t"}, {"status", "ok"}, {"events", json::array()}}));
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[checkpoints]"), 0u);
  EXPECT_FALSE(ctx.scene_touched->load());

  ctx.checkpoint_ops = nullptr;
  touch_scene();
  finish_turn_trace(ctx, input_of({{"turnId", "t"}, {"status", "ok"}, {"events", json::array()}}));
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace app_lib::core::server::turn_trace_finish
