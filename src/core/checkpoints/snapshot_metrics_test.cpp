// The per-turn snapshot task against a scripted checkpoint store: the
// outcome text, the metrics, the log lines, the preview events of a turn with
// an owner and "checkpoints:updated"; and the preview events themselves.
#include "src/core/checkpoints/snapshot_metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::snapshot_metrics {
namespace {

namespace pe = preview_events;
using nlohmann::json;

// A checkpoint store that answers one scripted outcome.
class ScriptedStore : public CheckpointOperations {
 public:
  std::expected<std::filesystem::path, std::string> checkpoints_root() override { return root; }
  bool is_enabled(const std::filesystem::path&) override { return enabled; }
  // Returning the member copies it, so one scripted outcome can answer several runs. The two
  // counters tell a test which entry point the task chose.
  boost::asio::awaitable<SnapshotOutcome> run_snapshot(SnapshotRequest request) override {
    requests.push_back(request);
    ++plain_runs;
    co_return outcome;
  }
  boost::asio::awaitable<SnapshotOutcome> run_snapshot_inner(SnapshotRequest request,
                                                             PreviewCallback on_preview) override {
    requests.push_back(request);
    ++preview_runs;
    // The image is handed over before the outcome is returned, which is why "preview-ready"
    // precedes the final phase in the recorded events.
    if (preview_image) on_preview(*preview_image);
    co_return outcome;
  }
  std::filesystem::path thumb_path(const std::filesystem::path& at, std::string_view project,
                                   std::string_view checkpoint) override {
    // Tests that want a thumbnail must create this exact file, for example proj/cp-1.webp under
    // the root; otherwise the committed event has no image path.
    return at / std::string(project) / (std::string(checkpoint) + ".webp");
  }
  // These names differ from those of the free blend_size_bucket, so "ge_1k" in the metrics proves
  // that the store was asked.
  std::string blend_size_bucket(std::uint64_t bytes) override { return bytes < 1024 ? "lt_1k" : "ge_1k"; }

  std::filesystem::path root;
  bool enabled = true;
  // Neither skipped nor deduped, so the default counts as a commit, but one without a checkpoint
  // id.
  SnapshotOutcome outcome = SnapshotResult{};
  std::optional<std::string> preview_image;
  std::vector<SnapshotRequest> requests;
  int plain_runs = 0;
  int preview_runs = 0;
};

// What the sinks received. The sinks lock mu while writing; tests read the members without it once
// the task has finished.
struct Seen {
  std::mutex mu;
  std::vector<json> metrics;
  std::vector<json> previews;
  int updated = 0;
};

// Each sink shares ownership of seen, so the record stays alive as long as a sink does, even after
// the fixture has moved on to a new one.
Sinks recording(std::shared_ptr<Seen> seen) {
  return Sinks{.telemetry =
                   [seen](const json& m) {
                     std::lock_guard lock(seen->mu);
                     seen->metrics.push_back(m);
                   },
               .preview = [seen](const platform::desktop::JsonText& p) -> std::expected<void, std::string> {
                 std::lock_guard lock(seen->mu);
                 // Parsing the payload text means the tests check what would really be sent;
                 // malformed JSON would throw here.
                 seen->previews.push_back(json::parse(p.text));
                 return {};
               },
               .updated =
                   [seen] {
                     std::lock_guard lock(seen->mu);
                     ++seen->updated;
                   }};
}

// Each id is between 8 and 64 characters long and uses letters, digits and hyphens, which the
// owner check tested below accepts.
const pe::CheckpointPreviewOwner kOwner{"message-0001", "attempt-0001", "generation-01"};

class TurnSnapshotTask : public testing::Test {
 protected:
  TurnSnapshotTask() {
    store->root = dir.path();
    // The recorder is shared by the whole process, so lines and reports from earlier tests would
    // otherwise be counted here.
    fakes::ReportRecorder::get().clear();
  }
  // Blocks until the task is done, so metrics, events and logs are complete on return. The sinks
  // are built from the current seen, and a test may replace that between runs.
  void run(bool with_owner) {
    TurnSnapshot job{.ops = store,
                     .sinks = recording(seen),
                     .request = {.root = dir.path(), .turn_id = "turn-1", .prompt_summary = "make it blue"},
                     .preview = with_owner ? std::optional(OwnerWithChat{kOwner, "chat-1"}) : std::nullopt};
    ASSERT_OK(async_runtime().block_on(run_turn_snapshot(std::move(job))));
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : seen->previews) out.push_back(p["phase"]);
    return out;
  }
  // The text may be just part of a line; the metrics tests pass only the end of one.
  std::size_t logged(const std::string& line) { return fakes::ReportRecorder::get().log_count(line); }

  test_support::TempDir dir;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// A full commit result. Its time is 1735787045500 in Unix milliseconds, and its size of 4096 bytes
// falls into the scripted store's "ge_1k" bucket.
SnapshotResult committed(std::optional<std::string> checkpoint = "cp-1") {
  SnapshotResult r;
  r.checkpoint_id = std::move(checkpoint);
  r.project_id = "proj";
  r.created_at = "2025-01-02T03:04:05.5Z";
  r.capture_ms = 12;
  r.store_ms = 34;
  r.blend_size = 4096;
  return r;
}

// Sets exactly one of the two flags, so a deduped result is not also marked as skipped.
SnapshotResult skipped(std::optional<std::string> reason, bool deduped = false) {
  SnapshotResult r;
  r.skipped = !deduped;
  r.deduped = deduped;
  r.reason = std::move(reason);
  return r;
}

TEST_F(TurnSnapshotTask, OutcomesWithAPreviewOwner) {
  struct Case {
    const char* name;
    SnapshotOutcome outcome;
    std::string outcome_text;
    std::string last_phase;
    json reason;  // null: no "reason" member
    std::string log_line;
    int updated;
  };
  // The deduped row shows the split between log and page: the log prints the store's own reason,
  // "unsaved", while the event says "unchanged". Reasons the page has no value for, known or not,
  // leave the member out, and a missing reason is logged as "unknown".
  const Case cases[] = {
      {"failed", std::unexpected(std::string("disk full")), "failed", "failed", "snapshot_failed",
       "WARN [checkpoints] per-turn snapshot failed", 0},
      {"unchanged", skipped("unchanged"), "skipped_unchanged", "skipped", "unchanged",
       "INFO [checkpoints] per-turn snapshot skipped: unchanged", 0},
      {"unsaved", skipped("unsaved"), "skipped_unsaved", "skipped", "unsaved",
       "INFO [checkpoints] per-turn snapshot skipped: unsaved", 0},
      {"deduped_wins_over_unsaved", skipped("unsaved", /*deduped=*/true), "deduped", "skipped", "unchanged",
       "INFO [checkpoints] per-turn snapshot skipped: unsaved", 0},
      {"project_changed", skipped("project_changed"), "skipped_project_changed", "skipped", nullptr,
       "INFO [checkpoints] per-turn snapshot skipped: project_changed", 0},
      {"other_reason", skipped("locked_by_user"), "skipped_other", "skipped", nullptr,
       "INFO [checkpoints] per-turn snapshot skipped: locked_by_user", 0},
      {"no_reason", skipped(std::nullopt), "skipped_other", "skipped", nullptr,
       "INFO [checkpoints] per-turn snapshot skipped: unknown", 0},
      {"committed", committed(), "committed", "committed", nullptr, "INFO [checkpoints] per-turn snapshot committed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->outcome = c.outcome;
    // A new record for each row keeps the counts at one event and one metrics object; the store
    // stays the same and just gets another outcome.
    seen = std::make_shared<Seen>();
    fakes::ReportRecorder::get().clear();
    run(/*with_owner=*/true);
    ASSERT_EQ(seen->metrics.size(), 1u);
    EXPECT_EQ(seen->metrics[0]["outcome"], c.outcome_text);
    EXPECT_EQ(seen->metrics[0]["preview"], true);
    // No preview image is scripted, so the closing phase is the single event expected.
    ASSERT_EQ(phases(), std::vector<std::string>{c.last_phase});
    const json& event = seen->previews.back();
    if (c.reason.is_null()) {
      EXPECT_FALSE(event.contains("reason")) << event;
    } else {
      EXPECT_EQ(event["reason"], c.reason);
    }
    EXPECT_EQ(event["owner"],
              json({{"messageId", "message-0001"}, {"attemptId", "attempt-0001"}, {"generationId", "generation-01"}}));
    EXPECT_EQ(event["chatId"], "chat-1");
    EXPECT_EQ(event["turnId"], "turn-1");
    EXPECT_EQ(logged(c.log_line), 1u) << testing::PrintToString(fakes::ReportRecorder::get().log_lines());
    EXPECT_EQ(seen->updated, c.updated);
    EXPECT_EQ(logged("disk full"), 0u) << "with an owner the failure text stays out of the log";
  }
}

TEST_F(TurnSnapshotTask, ACommitWithoutOwnerGivesMetricsAndUpdatedOnly) {
  store->outcome = committed();
  run(/*with_owner=*/false);
  EXPECT_EQ(store->plain_runs, 1);
  EXPECT_EQ(store->preview_runs, 0);
  EXPECT_TRUE(seen->previews.empty());
  EXPECT_EQ(seen->updated, 1);
  ASSERT_EQ(seen->metrics.size(), 1u);
  json m = seen->metrics[0];
  // The measured time differs between runs, so its type is checked and it is removed; the
  // comparison of the whole object then also catches an unexpected extra member.
  EXPECT_TRUE(m["snapshot_ms"].is_number_unsigned());
  m.erase("snapshot_ms");
  EXPECT_EQ(m, json({{"outcome", "committed"},
                     {"preview", false},
                     {"capture_ms", 12},
                     {"store_ms", 34},
                     {"blend_size_bucket", "ge_1k"}}));
  // The log line is checked in two pieces because the unpredictable snapshot_ms value stands
  // between them.
  EXPECT_EQ(logged("INFO [checkpoints] checkpoint_snapshot_metrics outcome=\"committed\" snapshot_ms="), 1u);
  EXPECT_EQ(logged(" capture_ms=12 store_ms=34 blend_size_bucket=\"ge_1k\""), 1u);
}

TEST_F(TurnSnapshotTask, AFailureWithoutOwnerLogsItsTextAndHasThreeMetrics) {
  store->outcome = std::unexpected(std::string("disk full"));
  run(/*with_owner=*/false);
  EXPECT_EQ(logged("WARN [checkpoints] per-turn snapshot failed: disk full"), 1u);
  EXPECT_EQ(logged("capture_ms=null store_ms=null blend_size_bucket=null"), 1u);
  ASSERT_EQ(seen->metrics.size(), 1u);
  // The three are outcome, snapshot_ms and preview. Members that are absent here still appear in
  // the log line above as null.
  EXPECT_EQ(seen->metrics[0].size(), 3u) << seen->metrics[0];
  EXPECT_EQ(seen->updated, 0);
}

TEST_F(TurnSnapshotTask, ACommittedPreviewCarriesTheImageTheThumbnailAndTheTime) {
  store->outcome = committed();
  store->preview_image = "data:image/webp;base64,AAAA";
  std::filesystem::create_directories(dir / "proj");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // task looks for it.
  std::ofstream(dir / "proj" / "cp-1.webp") << "thumb";
  run(/*with_owner=*/true);
  ASSERT_EQ(phases(), (std::vector<std::string>{"preview-ready", "committed"}));
  EXPECT_EQ(seen->previews[0]["imageDataUrl"], "data:image/webp;base64,AAAA");
  const json& done = seen->previews[1];
  EXPECT_EQ(done["checkpointId"], "cp-1");
  EXPECT_EQ(done["imagePath"], (dir / "proj" / "cp-1.webp").string());
  // 03:04:05 UTC on that day is 1735787045 seconds; the ".5" adds 500 ms.
  EXPECT_EQ(done["ts"], 1735787045500);
  EXPECT_EQ(done["version"], 1);
  EXPECT_TRUE(done["occurredAt"].is_number_unsigned());
  EXPECT_EQ(seen->updated, 1);
}

TEST_F(TurnSnapshotTask, AThumbnailUnderAFolderNameThatIsNotUtf8IsShownWithReplacementCharacters) {
  // The byte E9 alone is not valid UTF-8. The expected path below has EF BF BD in its place, the
  // UTF-8 form of the replacement character U+FFFD.
  const std::filesystem::path root = dir / "caf\xe9";
  std::filesystem::create_directories(root / "proj");
  std::ofstream(root / "proj" / "cp-1.webp") << "thumb";
  store->outcome = committed();
  // Built by hand because run() would use the temporary folder itself as the root.
  TurnSnapshot job{.ops = store,
                   .sinks = recording(seen),
                   .request = {.root = root, .turn_id = "turn-1", .prompt_summary = "make it blue"},
                   .preview = OwnerWithChat{kOwner, "chat-1"}};
  ASSERT_OK(async_runtime().block_on(run_turn_snapshot(std::move(job))));
  ASSERT_EQ(phases(), std::vector<std::string>{"committed"});
  EXPECT_EQ(seen->previews[0]["imagePath"], (dir / "caf\xef\xbf\xbd" / "proj" / "cp-1.webp").string());
}

TEST_F(TurnSnapshotTask, NoThumbnailAndAnUnreadableTimeLeaveTheirMembersOut) {
  auto result = committed();
  // Parsing stops at the first four characters, which are not digits, so the event is sent without
  // a time instead of failing.
  result.created_at = "yesterday";
  store->outcome = result;
  run(/*with_owner=*/true);
  ASSERT_EQ(phases(), std::vector<std::string>{"committed"});
  EXPECT_EQ(seen->previews[0]["checkpointId"], "cp-1");
  EXPECT_FALSE(seen->previews[0].contains("imagePath"));
  EXPECT_FALSE(seen->previews[0].contains("ts"));
}

TEST_F(TurnSnapshotTask, DisabledBeforeTheTaskStartsIsASkipWithoutReason) {
  store->enabled = false;
  // The store would answer with a commit if it were asked, so the skip seen below can come only
  // from the check before the run.
  store->outcome = committed();
  run(/*with_owner=*/true);
  EXPECT_EQ(store->preview_runs + store->plain_runs, 0);
  ASSERT_EQ(seen->metrics.size(), 1u);
  EXPECT_EQ(seen->metrics[0]["outcome"], "skipped_disabled");
  ASSERT_EQ(phases(), std::vector<std::string>{"skipped"});
  EXPECT_FALSE(seen->previews[0].contains("reason"));
  EXPECT_EQ(seen->updated, 0);
}

// The flag behind the single report lives as long as the process. A test added before this one
// that commits without an id for a preview owner would use up the report, unless report memory is
// forgotten in between.
TEST_F(TurnSnapshotTask, ACommitWithoutCheckpointIdIsReportedOnceAndShownAsFailed) {
  store->outcome = committed(std::nullopt);
  run(/*with_owner=*/true);
  run(/*with_owner=*/true);
  ASSERT_EQ(phases(), (std::vector<std::string>{"failed", "failed"}));
  EXPECT_EQ(seen->previews[0]["reason"], "snapshot_failed");
  EXPECT_EQ(seen->updated, 2) << "the commit itself still happened";
  EXPECT_EQ(fakes::ReportRecorder::get().count("scene_preview", "preview_snapshot_invariant_failed"), 1u);
  const auto reports = fakes::ReportRecorder::get().reports();
  ASSERT_FALSE(reports.empty());
  const auto& r = reports.back();
  EXPECT_EQ(r.tags.at("failure_stage"), "snapshot_result");
  EXPECT_EQ(r.tags.at("reason"), "missing_checkpoint");
  EXPECT_EQ(r.tags.at("phase"), "failed");
  // The report carries hashes of the turn and chat ids, so the expected values are computed with
  // the same function.
  EXPECT_EQ(r.extra["turn_id_hash"], pe::scene_preview_identifier_hash("turn-1"));
  EXPECT_EQ(r.extra["chat_id_hash"], pe::scene_preview_identifier_hash("chat-1"));
}

TEST(BlendSizeBucket, EdgesOfEachBucket) {
  // Each pair holds the last byte count of one bucket and the first of the next: 50 MiB is
  // 52,428,800 bytes, so one byte less still belongs to "10_50mb".
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {std::nullopt, "unsaved"},  {0, "lt_10mb"},
      {10'485'759, "lt_10mb"},    {10'485'760, "10_50mb"},
      {52'428'799, "10_50mb"},    {52'428'800, "50_200mb"},
      {209'715'199, "50_200mb"},  {209'715'200, "200_500mb"},
      {524'287'999, "200_500mb"}, {524'288'000, "gt_500mb"},
      {UINT64_MAX, "gt_500mb"},
  };
  // The value printed on failure is 0 both for a missing size and for a size of zero; the bucket
  // tells them apart.
  for (const auto& [bytes, bucket] : cases) EXPECT_EQ(blend_size_bucket(bytes), bucket) << bytes.value_or(0);
}

TEST(Rfc3339, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // The first and third rows are the same second, once in UTC and once an hour ahead with its
  // offset. The refused rows are a day that does not exist, a missing zone, a dot without digits,
  // text after the zone and an empty string.
  const Case cases[] = {
      {"2025-01-02T03:04:05.5Z", 1735787045500},
      {"2025-01-02T03:04:05Z", 1735787045000},
      {"2025-01-02T04:04:05.123456+01:00", 1735787045123},
      {"1970-01-01T00:00:00Z", 0},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_unix_ms(c.text), c.ms) << c.text;
}

TEST(PreviewOwner, IdsAndShape) {
  struct Case {
    json id;
    bool ok;
  };
  // Lengths 8 and 64 are the accepted limits, with 7 and 65 just outside. "abc.def12" is long
  // enough and fails for its dot, and the number fails because an id must be a string.
  const Case cases[] = {{std::string(8, 'a'), true},
                        {std::string(64, 'a'), true},
                        {std::string(7, 'a'), false},
                        {std::string(65, 'a'), false},
                        {"abc-def_12", true},
                        {"abc.def12", false},
                        {12345678, false}};
  for (const auto& c : cases) {
    // The object holds just the one member, so this checks a single named id without needing the
    // other two.
    EXPECT_EQ(pe::validate_checkpoint_preview_owner(json{{"messageId", c.id}}, "messageId").has_value(), c.ok) << c.id;
  }
  const json good = {{"messageId", "message-0001"}, {"attemptId", "attempt-0001"}, {"generationId", "generation-01"}};
  EXPECT_TRUE(pe::owner_from_json(good));
  // An owner must have exactly its three members: one more is refused even though the others are
  // valid, and so is an array with the same values.
  json fourth = good;
  fourth["extra"] = 1;
  EXPECT_FALSE(pe::owner_from_json(fourth));
  EXPECT_FALSE(pe::owner_from_json(json::array({"message-0001", "attempt-0001", "generation-01"})));
}

TEST(PreviewEvent, MembersInOrderAndOptionalOnesLeftOut) {
  auto event = pe::checkpoint_preview_event(kOwner, "chat-1", "turn-1", pe::Phase::skipped);
  // Creation stamps the event with a time, so a fixed one is set to make the text comparable.
  event.occurred_at_ms = 7;
  // Comparing the dumped text, not parsed JSON, also fixes the order of the members, which a
  // comparison of parsed objects would not notice.
  EXPECT_EQ(pe::to_json(event).dump(),
            R"({"version":1,"owner":{"messageId":"message-0001","attemptId":"attempt-0001",)"
            R"("generationId":"generation-01"},"chatId":"chat-1","turnId":"turn-1","phase":"skipped","occurredAt":7})");
  event.phase = pe::Phase::committed;
  event.checkpoint_id = "cp";
  event.image_path = "/t.webp";
  event.ts = 5;
  // A reason on a committed event shows that to_json writes whatever optional members are set,
  // without checking them against the phase.
  event.reason = pe::Reason::unchanged;
  event.image_data_url = "data:,";
  EXPECT_EQ(pe::to_json(event).dump(),
            R"({"version":1,"owner":{"messageId":"message-0001","attemptId":"attempt-0001",)"
            R"("generationId":"generation-01"},"chatId":"chat-1","turnId":"turn-1","phase":"committed",)"
            R"("occurredAt":7,"imageDataUrl":"data:,","checkpointId":"cp","imagePath":"/t.webp","ts":5,)"
            R"("reason":"unchanged"})");
}

TEST(PreviewEmit, TwoLostEventsGiveTwoWarningsAndOneReport) {
  fakes::ReportRecorder::get().clear();
  int attempts = 0;
  // Fails each send and counts it, so the two attempts below show one try per event.
  const pe::PreviewSender failing = [&](const platform::desktop::JsonText&) -> std::expected<void, std::string> {
    ++attempts;
    return std::unexpected(std::string("no webview"));
  };
  auto event = pe::checkpoint_preview_event(kOwner, "chat-1", "turn-1", pe::Phase::pending);
  pe::emit_checkpoint_preview_with(failing, event);
  // The second loss differs only in its phase, which lets the checks below tell which of the two
  // was reported.
  event.phase = pe::Phase::committed;
  pe::emit_checkpoint_preview_with(failing, event);
  EXPECT_EQ(attempts, 2) << "no retry";
  auto& rec = fakes::ReportRecorder::get();
  EXPECT_EQ(rec.log_count("WARN [checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emit failed: "
                          "phase=pending turn_id_hash=" +
                          pe::scene_preview_identifier_hash("turn-1") +
                          " chat_id_hash=" + pe::scene_preview_identifier_hash("chat-1")),
            1u);
  EXPECT_EQ(rec.log_count("scene preview event emit failed: phase=committed"), 1u);
  EXPECT_EQ(rec.log_count("turn-1"), 0u) << "raw ids stay out of the log";
  EXPECT_EQ(rec.count("scene_preview", "preview_event_emit_failed"), 1u);
  const auto reports = rec.reports();
  ASSERT_FALSE(reports.empty());
  const auto& r = reports.back();
  EXPECT_EQ(r.tags.at("failure_stage"), "event_emit");
  // "pending" shows that the first loss made the single report; the later one was only logged.
  EXPECT_EQ(r.tags.at("phase"), "pending");
  // The capture layer scrubs every extra as text.
  EXPECT_EQ(r.extra["occurred_at_ms"], std::to_string(event.occurred_at_ms));
}

}  // namespace
}  // namespace app_lib::core::checkpoints::snapshot_metrics
