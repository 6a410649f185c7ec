// Creating a repository offline (as the checkpoint store does before its
// first command) and a writing open of it, warm: in one process, with a
// reading context of the repository kept alive so its stores and lock stay
// open between operations. Each benchmark reports the median and p99 of its
// operations. Cold figures (a fresh process per operation) come from
// vorn_probe's repo-create / repo-open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/test_command.h"

namespace {

namespace fs = std::filesystem;
namespace create = vorn_revision::repository::create;
namespace open = vorn_revision::repository::open;
using vorn_revision::interface::VornGlobalArgs;
using RepositoryClock = std::chrono::steady_clock;

// Samples per benchmark. They are taken inside a single library iteration, because the library
// itself reports no percentiles over its iterations.
constexpr int kOperations = 30;

// Takes its own copy of the samples, as it sorts them, and needs at least one. With 30 samples the
// median is index 15, the upper of the two middle values, and p99 is index 30 * 99 / 100 = 29,
// which is the slowest operation.
void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
}

bool create_offline(const fs::path& tree) {
  fs::create_directories(tree);
  VornGlobalArgs args;
  args.offline = true;
  auto r = vorn_revision::testing::run_command_with(
      std::move(args),
      create::create_with_metadata(tree, create::CreateOptions{}, std::nullopt, "0123456789abcdef0123456789abcdef"));
  return r.has_value();
}

// Opens the repository in a command of its own and returns its context, or null if the open fails.
vorn_revision::repository::context::SharedContext open_tree(const fs::path& tree, open::Access access) {
  // The coroutine captures nothing and takes copies of its arguments, so it depends neither on the
  // lambda object nor on the caller's references while it runs.
  auto body = [](fs::path tree,
                 open::Access access) -> boost::asio::awaitable<vorn_revision::repository::context::SharedContext> {
    std::optional<vorn_revision::repository::write_token::RepositoryWriteToken> token;
    // A writing open acquires the write token first and hands it over to the load; a reading open
    // passes an empty optional.
    if (access == open::Access::Write) {
      auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
      token = co_await std::move(acquiring);
    }
    auto opening = open::load_and_connect_with_token(std::move(token), tree, access);
    auto opened = co_await std::move(opening);
    co_return opened ? *opened : nullptr;
  };
  return vorn_revision::testing::run_command_with(VornGlobalArgs{}, body(tree, access));
}

void BM_RepositoryCreateOffline(benchmark::State& state) {
  // The global path set below also lies in this directory, which keeps the benchmark away from the
  // user's own global data.
  bench_support::ScratchDir scratch("vorn-create-bench");
  ::setenv("VORN_GLOBAL_PATH", (scratch.path() / "global").c_str(), 1);
  // Counts on across all operations, so each one creates its repository in a new directory: tree0,
  // tree1 and so on up to tree29.
  int n = 0;
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kOperations; ++i) {
      const auto start = RepositoryClock::now();
      if (!create_offline(scratch.path() / ("tree" + std::to_string(n++)))) state.SkipWithError("create failed");
      ms.push_back(std::chrono::duration<double, std::milli>(RepositoryClock::now() - start).count());
    }
    report(state, std::move(ms));
  }
}
// One iteration already holds all 30 operations, so the time column shows their sum; the figures
// for a single operation are in the counters.
BENCHMARK(BM_RepositoryCreateOffline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RepositoryWritingOpenWarm(benchmark::State& state) {
  bench_support::ScratchDir scratch("vorn-open-bench");
  ::setenv("VORN_GLOBAL_PATH", (scratch.path() / "global").c_str(), 1);
  const fs::path tree = scratch.path() / "scene";
  if (!create_offline(tree)) return state.SkipWithError("create failed");
  // Has to live until the function ends. If it were dropped earlier, nothing would hold the stores
  // open between operations and the opens would no longer be warm.
  auto keep = open_tree(tree, open::Access::Read);  // stores and lock stay open
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kOperations; ++i) {
      const auto start = RepositoryClock::now();
      auto opened = open_tree(tree, open::Access::Write);
      if (!opened) state.SkipWithError("open failed");
      // Releasing the context here, before the clock is read, makes closing part of the measured
      // operation; otherwise it would happen after the sample was taken.
      opened.reset();
      ms.push_back(std::chrono::duration<double, std::milli>(RepositoryClock::now() - start).count());
    }
    report(state, std::move(ms));
  }
}
BENCHMARK(BM_RepositoryWritingOpenWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
