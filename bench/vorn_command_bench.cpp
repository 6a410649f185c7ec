// The command API's own cost: a one-file stage and commit through
// `vorn::file::stage` and `vorn::revision::commit` (blocking forms, with a
// callback), next to the same steps made straight into the revision layer
// in the same run (write token, open, stage or commit, store flush, under a
// command's execution context). Each iteration changes the one file first;
// the API side ends with `vorn::repository::flush`, so both wait for the
// same store flushes.
// Info and history: `vorn::revision::info` and `vorn::revision::history`
// over a line of 20 revisions, next to `info` and `history` called straight
// on a repository opened for reading. The API side ends each iteration with
// `vorn::repository::flush`, since its post-command flushes are part of
// what it costs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/revision/history.h"
#include "vorn-revision/src/revision/info.h"
#include "vorn-revision/src/test_command.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace stdfs = std::filesystem;
namespace vr = vorn_revision;

struct OneFileTree {
  bench_support::ScratchDir scratch{"vorn-command-bench"};
  stdfs::path tree = scratch.path() / "tree";
  std::optional<std::string> refused = vorn_bench::create_offline_repository(scratch.path(), tree);
  uint64_t round = 0;

  void change() { std::ofstream(tree / "scene.blend", std::ios::binary) << "version " << ++round; }
  vr::interface::VornGlobalArgs global() const {
    vr::interface::VornGlobalArgs g;
    g.repository_path = vr::interface::VornString::from_path(tree);
    g.local_only = true;
    g.offline = true;
    return g;
  }
};

void BM_StageCommitThroughTheApi(benchmark::State& state) {
  OneFileTree t;
  if (t.refused) return state.SkipWithError(t.refused->c_str());
  uint64_t events = 0;
  vorn::call::Callback count = [&events](const vr::event::VornEvent&) { ++events; };
  for (auto _ : state) {
    t.change();
    vorn::file::VornFileStageArgs stage;
    std::vector<vr::interface::VornString> paths;
    paths.push_back(vr::interface::VornString::from_path(t.tree / "scene.blend"));
    stage.paths = vr::interface::VornArray<vr::interface::VornString>::from_vec(std::move(paths));
    if (vorn::file::stage_blocking(t.global(), std::move(stage), count) != 0) return state.SkipWithError("stage");
    vorn::revision::VornRevisionCommitArgs commit;
    commit.message = vr::interface::VornString::from_bytes("bench");
    if (vorn::revision::commit_blocking(t.global(), std::move(commit), count) != 0)
      return state.SkipWithError("commit");
    // The stores are flushed in the background; the direct side waits for its flushes, so this side does too.
    if (vorn::repository::flush_blocking({}, {}, std::nullopt) != 0) return state.SkipWithError("flush");
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}

boost::asio::awaitable<bool> stage_and_commit_directly(stdfs::path tree) {
  using vr::repository::write_token::RepositoryWriteToken;
  for (int step = 0; step < 2; ++step) {
    auto acquiring = RepositoryWriteToken::acquire(tree);
    auto token = co_await std::move(acquiring);
    auto opening = vr::repository::open::load_and_connect_with_token(token, tree, vr::repository::open::Access::Write);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    bool ok = false;
    if (step == 0) {
      auto staging =
          vr::file::stage::stage(*opened, {(tree / "scene.blend").string()}, false, vr::stage::StageCaseChange::Error);
      auto staged = co_await std::move(staging);
      ok = staged.has_value();
    } else {
      vr::commit::CommitOptions options;
      options.message = "bench";
      auto committing = vr::commit::commit_boxed(*opened, token, std::move(options));
      auto committed = co_await std::move(committing);
      ok = committed.has_value();
    }
    auto flushing = (*opened)->flush(false);
    auto flushed = co_await std::move(flushing);
    if (!ok || !flushed) co_return false;
  }
  co_return true;
}

void BM_StageCommitStraightIntoTheLayer(benchmark::State& state) {
  OneFileTree t;
  if (t.refused) return state.SkipWithError(t.refused->c_str());
  for (auto _ : state) {
    t.change();
    vr::interface::VornGlobalArgs args = t.global();
    if (!vr::testing::run_command_with(std::move(args), stage_and_commit_directly(t.tree)))
      return state.SkipWithError("stage and commit");
  }
}

// A line of revisions committed through the API.
struct CommittedLine : OneFileTree {
  bool ready = false;
  explicit CommittedLine(int revisions) {
    if (refused) return;
    for (int i = 0; i < revisions; ++i) {
      change();
      vorn::file::VornFileStageArgs stage;
      std::vector<vr::interface::VornString> paths;
      paths.push_back(vr::interface::VornString::from_path(tree / "scene.blend"));
      stage.paths = vr::interface::VornArray<vr::interface::VornString>::from_vec(std::move(paths));
      if (vorn::file::stage_blocking(global(), std::move(stage), std::nullopt) != 0) return;
      if (vorn::revision::commit_blocking(global(), {}, std::nullopt) != 0) return;
    }
    ready = vorn::repository::flush_blocking({}, {}, std::nullopt) == 0;
  }
};

void BM_InfoHistoryThroughTheApi(benchmark::State& state) {
  CommittedLine t(20);
  if (!t.ready) return state.SkipWithError(t.refused ? t.refused->c_str() : "committing the line");
  uint64_t events = 0;
  vorn::call::Callback count = [&events](const vr::event::VornEvent&) { ++events; };
  for (auto _ : state) {
    if (vorn::revision::info_blocking(t.global(), {}, count) != 0) return state.SkipWithError("info");
    if (vorn::revision::history_blocking(t.global(), {}, count) != 0) return state.SkipWithError("history");
    if (vorn::repository::flush_blocking({}, {}, std::nullopt) != 0) return state.SkipWithError("flush");
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}

boost::asio::awaitable<bool> info_and_history_directly(stdfs::path tree) {
  for (int step = 0; step < 2; ++step) {
    auto opening =
        vr::repository::open::load_and_connect_with_token(std::nullopt, tree, vr::repository::open::Access::Read);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    if (step == 0) {
      auto asking = vr::revision::info::info(*opened, std::nullopt, false, false);
      auto asked = co_await std::move(asking);
      if (!asked) co_return false;
    } else {
      auto listing = vr::revision::history::history(*opened, {});
      auto listed = co_await std::move(listing);
      if (!listed) co_return false;
    }
  }
  co_return true;
}

void BM_InfoHistoryStraightIntoTheLayer(benchmark::State& state) {
  CommittedLine t(20);
  if (!t.ready) return state.SkipWithError(t.refused ? t.refused->c_str() : "committing the line");
  for (auto _ : state) {
    if (!vr::testing::run_command_with(t.global(), info_and_history_directly(t.tree)))
      return state.SkipWithError("info and history");
  }
}

BENCHMARK(BM_StageCommitThroughTheApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageCommitStraightIntoTheLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoHistoryThroughTheApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoHistoryStraightIntoTheLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
