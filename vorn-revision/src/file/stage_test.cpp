/*
 * Exercises the stage command from its pure parts outwards: path routing on plain strings, the
 * mapping of arguments and counters, the progress ticker on a hand-driven clock, then whole runs
 * against a repository on disk with a layer mounted at lib. Whole runs are judged by what they
 * leave behind: the returned hash, or the staged hash in the layer file, is loaded again as a
 * State and searched for paths. The shared-ancestor fixture extends the layer fixture with a log
 * capture, because how often a directory was resolved cannot be read from a State.
 */
#include "vorn-revision/src/file/stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "platform/async/time.h"
#include "tests/support/eventually.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::file::stage {
namespace {

using util::path::RelativePath;
using vorn_revision::stage::StageCaseChange;
using vorn_revision::stage::StageStats;

// Folds kind, layer indices and inner path into one string, so a single comparison checks them
// together. The quotes keep an empty inner path visible: the layer's own root reads "layer 0 ''".
std::string describe(const LayerRoute& r) {
  switch (r.kind) {
    case LayerRoute::Kind::InLayer: return "layer " + std::to_string(r.layer) + " '" + r.inside.to_string() + "'";
    case LayerRoute::Kind::CoversLayers: {
      std::string out = "covers";
      for (size_t i : r.covered) out += " " + std::to_string(i);
      return out;
    }
    case LayerRoute::Kind::Main: return "main";
  }
  return "?";
}

TEST(StageRouting, PathsAreClassifiedAgainstTheLayerTargets) {
  struct Case {
    std::vector<std::string> targets;
    std::string path;
    std::string want;
  };
  // In the first row both targets hold the path; index 0 leaves 'tex/a.png', whereas a longest
  // match would give layer 1 and 'a.png'. The rows "ar" and "artwork/x" guard both sides of the
  // component boundary, since a bare prefix test would take "artwork/x" for "art".
  const Case cases[] = {
      {{"art", "art/tex"}, "art/tex/a.png", "layer 0 'tex/a.png'"},  // the first match wins, not the longest
      {{"art"}, "art", "layer 0 ''"},
      {{"art"}, "ar", "main"},
      {{"art"}, "artwork/x", "main"},
      {{"a", "b"}, "", "covers 0 1"},
      {{}, "", "main"},
      {{"assets/a", "assets/b/c"}, "assets", "covers 0 1"},
      {{"", "x"}, "x/y", "layer 1 'y'"},  // an empty target never matches
      {{"Art"}, "art/x", "main"},         // bytes, not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_stage_path(RelativePath::from_str(c.path), c.targets)), c.want)
        << c.path << " against " << c.targets.size() << " targets";
  }
}

TEST(StageRouting, LayerMasksMatchAtComponentBoundaries) {
  // "a/bc" begins with the bytes of "a/b" but goes on with a letter instead of a slash, so it is
  // no descendant. The empty mask must be skipped, or it would count as an ancestor of every path.
  const std::vector<std::string> masks{"a/b", ""};
  EXPECT_TRUE(is_path_under_layer_mask("a/b", masks));
  EXPECT_TRUE(is_path_under_layer_mask("a/b/c", masks));
  EXPECT_FALSE(is_path_under_layer_mask("a/bc", masks));
  EXPECT_FALSE(is_path_under_layer_mask("a", masks));
  EXPECT_FALSE(is_path_under_layer_mask("x", std::vector<std::string>{""}));
}

TEST(StageRouting, LayerPathsAreSortedDeduplicatedAndCollapsedToTheRoot) {
  auto paths = [](std::vector<std::string> texts) {
    std::vector<RelativePath> out;
    for (auto& t : texts) out.push_back(RelativePath::from_str(t));
    return out;
  };
  auto texts = [](const std::vector<RelativePath>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.to_string());
    return out;
  };
  // The mount is stripped first: x/b, x/a, x/a become b, a, a, which sort and collapse to a, b.
  auto routed = route_layer_paths({"x"}, paths({"x/b", "x/a", "x/a", "top.txt"}));
  EXPECT_EQ(texts(routed.main), std::vector<std::string>{"top.txt"});
  ASSERT_EQ(routed.layers.size(), 1u);
  EXPECT_EQ(routed.layers[0].first, 0u);
  EXPECT_EQ(texts(routed.layers[0].second), (std::vector<std::string>{"a", "b"}));

  // "x" is the layer's root, an empty path inside it, and already stands for everything below, so
  // "b" is dropped.
  auto with_root = route_layer_paths({"x"}, paths({"x/b", "x"}));
  EXPECT_EQ(texts(with_root.layers[0].second), std::vector<std::string>{""});

  // The root covers every layer and stays a main path; no layer: all main.
  auto covering = route_layer_paths({"x", "y"}, paths({""}));
  EXPECT_EQ(texts(covering.main), std::vector<std::string>{""});
  // Both layers get an entry although no path named them, so staging the whole tree reaches them
  // too.
  EXPECT_EQ(covering.layers.size(), 2u);
  EXPECT_EQ(route_layer_paths({}, paths({"x/b"})).main.size(), 1u);
}

TEST(StageRouting, MainTargetsAreTheRootAloneOrTheTargetsNoOtherCovers) {
  auto root = prepare_main_targets({RelativePath::from_str("a"), RelativePath::from_str("")});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_TRUE(root->front().is_root());
  // "a/b" comes before its ancestor "a" in the input and must still be dropped. The result is also
  // ordered: "a" was given last and comes out first.
  auto deduped =
      prepare_main_targets({RelativePath::from_str("a/b"), RelativePath::from_str("c"), RelativePath::from_str("a")});
  ASSERT_TRUE(deduped);
  std::vector<std::string> texts;
  for (const auto& p : *deduped) texts.push_back(p.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "c"}));
}

TEST(StageCommand, ArgumentsMapAsTheCommandApiPassesThem) {
  EXPECT_EQ(case_change_from(0), StageCaseChange::Error);
  EXPECT_EQ(case_change_from(1), StageCaseChange::Keep);
  EXPECT_EQ(case_change_from(2), StageCaseChange::Rename);
  // An unknown number falls back to Error, the choice that refuses a letter-case change.
  EXPECT_EQ(case_change_from(7), StageCaseChange::Error);
  const VornFileStageArgs args = checkpoint_stage_args("/work/scenes");
  EXPECT_EQ(args.paths, std::vector<std::string>{"/work/scenes"});
  EXPECT_TRUE(args.scan);
  EXPECT_EQ(args.case_change, 0u);
}

TEST(StageCommand, CountsAreTheEightReportedCountersAndTheirTotal) {
  StageStats stats;
  // The flag is true for a directory. One directory added gives f1 = 1, two files added give f5 =
  // 2, and the kept file is counted as modified in f4, so the total is 1 + 2 + 1 = 4. The deleted
  // link has no field of its own and stays out of the total.
  stats.record_action(change::FileAction::Add, true);
  stats.record_action(change::FileAction::Add, false);
  stats.record_action(change::FileAction::Add, false);
  stats.record_action(change::FileAction::Keep, false);
  stats.record_action(change::FileAction::Copy, false);  // copies are not reported
  stats.add(StageStats::LinksDeleted);
  const auto d = stage_count_data(stats);
  EXPECT_EQ((std::vector<uint64_t>{d.f0, d.f1, d.f2, d.f3, d.f4, d.f5, d.f6, d.f7, d.f8}),
            (std::vector<uint64_t>{0, 1, 0, 0, 1, 2, 0, 0, 4}));
}

// Progress: the first tick at once, one per interval, missed ones back to back.
TEST(StageCommand, ProgressTicksOnTheToolkitClock) {
  platform::async::ManualClock clock;
  // Must be in place before the start time is read and the ticker spawned, so that both use the
  // manual clock.
  platform::async::ClockOverride use(clock);
  // Shared between this thread and whichever thread delivers events, hence the mutex beside the
  // list and the ownership by shared_ptr.
  auto seen = std::make_shared<std::pair<std::mutex, std::vector<uint64_t>>>();
  auto dispatcher = relay::EventDispatcher::make([seen](const event::VornEvent& e) {
    if (auto p = e.get_if<event::VornEventIndex::FileStageProgress>()) {
      std::lock_guard lock(seen->first);
      // f8 is the total, which tells ticks sent before the counter changed from those sent after
      // it.
      seen->second.push_back(p->f8);
    }
  });
  auto count = [seen] {
    std::lock_guard lock(seen->first);
    return seen->second.size();
  };
  auto stats = std::make_shared<StageStats>();
  const auto start = platform::async::now();
  // The command blocks its thread until the body ends, so it runs apart while this thread moves
  // the clock.
  std::thread runner([&] {
    // Taken as parameters, the stats and start time are copied into the coroutine's frame;
    // captures would stay in the lambda object.
    auto body = [](std::shared_ptr<StageStats> stats, platform::async::TimePoint start) -> boost::asio::awaitable<int> {
      platform::async::JoinSet<void> ticker;
      ticker.spawn(vorn_base::runtime::core_runtime(), report_progress(stats, start),
                   platform::async::Locals::current());
      // Ends once the test has seen its ticks: the clock stands still until then.
      co_await platform::async::sleep(std::chrono::hours(1));
      // The ticker runs until cancelled, so it has to be shut down for the body to finish.
      co_await ticker.shutdown();
      co_return 0;
    };
    vorn_revision::testing::run_command_with(interface::VornGlobalArgs{}, body(stats, start), std::move(dispatcher));
  });
  // The two sleepers are the body's one-hour sleep and the ticker's wait for its next tick.
  // Advancing before both are parked could move the clock past a wait that has not yet begun.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_TRUE(test_support::eventually([&] { return count() == 1; }));
  stats->record_action(change::FileAction::Add, false);
  // At 499 ms the second tick is still 1 ms away, so the count must stay at one.
  clock.advance(std::chrono::milliseconds(499));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(count(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_TRUE(test_support::eventually([&] { return count() == 2; }));
  // The clock goes from 500 to 2000 ms, passing the ticks due at 1000, 1500 and 2000: 2 + 3 = 5.
  clock.advance(std::chrono::milliseconds(1500));  // three ticks missed, delivered back to back
  EXPECT_TRUE(test_support::eventually([&] { return count() == 5; }));
  // Passes the body's one-hour sleep so that the runner can be joined. Further ticks may arrive on
  // the way, which is why only the first and last values are checked below.
  clock.advance(std::chrono::hours(2));
  runner.join();
  std::lock_guard lock(seen->first);
  EXPECT_EQ(seen->second.front(), 0u);
  EXPECT_EQ(seen->second.back(), 1u);
}

// --- staging into a layer ------------------------------------------------------------

class StageLayers : public vorn_revision::testing::QueryRepository {
 public:
  // Records one layer at lib and a zero current revision, so each test starts with nothing
  // committed.
  StageLayers() {
    lib.bytes.fill(0x21);
    layer::LayerConfig config;
    config.layers.push_back(layer::Layer{.target_path = "lib", .source_path = "", .repository = lib});
    EXPECT_TRUE(run(layer::save_config(dir / ".vorn" / "layer.toml", config)));
    vorn_base::types::Context branch;
    branch.bytes.fill(0x0b);
    set_current(vorn_base::types::Hash::zero(), branch);
  }

  layer::Layer recorded() {
    auto loaded = run(layer::load_config(dir / ".vorn" / "layer.toml"));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    // Anything but exactly one readable layer yields a default Layer, so a failed load is reported
    // without being dereferenced.
    return loaded && loaded->layers.size() == 1 ? loaded->layers[0] : layer::Layer{};
  }

  // Whether `path` names a node of the State at `revision` of the repository behind `in`.
  bool holds(const state::SharedContext& in, vorn_base::types::Hash revision, const std::string& path) {
    auto loaded = run(state::State::deserialize(in, revision));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (!loaded) return false;
    auto found = run((*loaded)->find_node_link(in, path));
    // Both 0 and NO_NODE mean that the path has no node.
    return found && found->node != 0 && found->node != node::NO_NODE;
  }

  size_t revisions_sent() {
    std::lock_guard lock(events.mu);
    return std::count(events.tags.begin(), events.tags.end(), event::VornEventIndex::FileStageRevision);
  }

  vorn_base::types::Partition lib;
};

TEST_F(StageLayers, APathUnderALayerIsStagedIntoTheLayerAndRecordedInItsFile) {
  write_text("lib/x.txt", "in the layer");
  write_text("main.txt", "main");
  auto staged = run(run_file_stage(context, VornFileStageArgs{.paths = {"lib/x.txt", "main.txt"}, .scan = true}));
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(revisions_sent(), 2u) << "one new staged State for the main repository, one for the layer";

  const layer::Layer entry = recorded();
  // Staging moves only the staged record; the layer's current revision stays as it was.
  EXPECT_TRUE(entry.current.is_zero());
  ASSERT_FALSE(entry.staged.is_zero()) << "the layer's staged record is written";
  auto layer_context = run(context->to_layer_context(lib));
  EXPECT_TRUE(holds(layer_context, entry.staged, "x.txt")) << "inside the layer the path loses its mount";
  EXPECT_TRUE(holds(context, *staged, "main.txt"));
  EXPECT_FALSE(holds(context, *staged, "lib")) << "the main repository keeps out of the layer's mount";

  // A dry run reports a change in the layer and writes no record.
  write_text("lib/y.txt", "later");
  interface::VornGlobalArgs dry;
  dry.dry_run = true;
  auto tried = run(run_file_stage(context, VornFileStageArgs{.paths = {"lib/y.txt"}, .scan = true}), dry);
  ASSERT_TRUE(tried) << tried.error().to_string();
  EXPECT_EQ(recorded().staged, entry.staged);
}

// --- shared ancestors ------------------------------------------------------------------

class StageSharedAncestors : public StageLayers {
 public:
  // The counted lines are logged at Detail, which the filter has to admit. The capture is a member
  // and so already exists when this body runs.
  StageSharedAncestors() { vorn_base::log::set_filter(vorn_base::log::Level::Debug); }

  size_t resolved_lines(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : logs.records())
      n += r.target == "vorn_revision::file::stage" && r.level == vorn_base::log::Level::Detail && r.message == text;
    return n;
  }

  vorn_base::testing::LogCapture logs;
};

// The targets name a directory in another letter case than the disk: its
// on-disk spelling is found once for every walk below it, and the files are
// staged under it.
TEST_F(StageSharedAncestors, SharedDirectoriesAreResolvedOnceInTheirOnDiskSpelling) {
  write_text("Art/Tex/a.png", "a");
  write_text("Art/Tex/b.png", "b");
  auto staged =
      run(run_file_stage(context, VornFileStageArgs{.paths = {"art/tex/a.png", "art/tex/b.png"}, .scan = true}));
  ASSERT_TRUE(staged) << staged.error().to_string();
  // Both targets lie below art and art/tex, which makes two shared prefixes; one line shows that
  // they were resolved in a single pass.
  EXPECT_EQ(resolved_lines("Resolved 2 of 2 shared ancestor prefixes"), 1u);
  EXPECT_TRUE(holds(context, *staged, "Art/Tex/a.png"));
  EXPECT_TRUE(holds(context, *staged, "Art/Tex/b.png"));
}

// Two folders that differ only by letter case: neither spelling is taken for
// the shared prefix, and staging refuses the paths as it does without one.
TEST_F(StageSharedAncestors, AnAmbiguousSharedDirectoryIsLeftUnresolved) {
  // Needs a case-sensitive filesystem, where Dup and DUP can exist side by side. dup/b.txt exists
  // in neither folder and is named only so that two targets share dup, the one prefix counted
  // below.
  write_text("Dup/a.txt", "a");
  write_text("DUP/a.txt", "b");
  auto staged = run(run_file_stage(context, VornFileStageArgs{.paths = {"dup/a.txt", "dup/b.txt"}, .scan = true}));
  EXPECT_EQ(resolved_lines("Resolved 0 of 1 shared ancestor prefixes"), 1u);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().to_string().find("Ambiguous case variations"), std::string::npos)
      << staged.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::file::stage
