// The cost of nesting: the first stage and commit of 100,000 files held by
// ten linked repositories of 10,000 files each, beside the same files
// committed as one repository, in the same run. Both trees have the same
// shape (ten top directories of 1,000 directories of 10 files, sizes mixed
// from 1 to 20 KiB); in the linked tree each top directory is the mount of a
// linked repository whose link was added empty, so the stage command walks
// through the links and the commit makes one nested commit per repository.
// The counters "stage_ms" and "commit_ms" split the time.
// VORN_LINK_BENCH_FILES picks another file count (a multiple of 100).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"

namespace {
namespace vorn_link_commit_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;

constexpr int kLinks = 10;
constexpr int kFilesPerDir = 10;

int file_count() {
  const char* text = std::getenv("VORN_LINK_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kLinks * kFilesPerDir ? n : 100000;
}

using vorn_bench::open_repository;

// Stages one link per top directory, each pinning an empty working State
// of its own linked repository.
boost::asio::awaitable<std::optional<std::string>> add_empty_links(repository::context::SharedContext context) {
  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return loaded.error().to_string();
  auto [current, staged, anchor_branch] = std::move(*loaded);
  state::SharedState parent = staged ? staged : current;
  if (!staged) parent->reparent_onto(current->revision());
  for (int k = 0; k < kLinks; ++k) {
    const std::string mount = "l" + std::to_string(k);
    vorn_base::types::Partition id;
    id.bytes.fill(static_cast<uint8_t>(0x70 + k));
    auto deriving = context->to_link_context(id);
    auto linked = co_await std::move(deriving);
    auto work = state::State::new_empty();
    auto pinning = work->serialize(linked);
    auto pin = co_await std::move(pinning);
    if (!pin) co_return pin.error().to_string();
    node::Node link;
    link.flags = node::NodeFlags::Link;
    link.name_hash = vorn_storage::hash::hash_string(mount);
    std::memcpy(link.address.context.bytes.data(), id.bytes.data(), 16);
    link.address.hash = *pin;
    auto adding = parent->node_add(context, mount, link, 0);
    auto added = co_await std::move(adding);
    if (!added) co_return added.error().to_string();
    auto registering = parent->link_add(context, id, vorn_base::types::Partition{}, *pin, *added, 0);
    auto registered = co_await std::move(registering);
    if (!registered) co_return registered.error().to_string();
    auto marking = parent->node_mark(context, *added, node::NodeFlags::StagedAdd, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return marked.error().to_string();
  }
  auto writing = parent->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) co_return written.error().to_string();
  auto anchoring = instance::store_staged_anchor(context, *written);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return anchored.error().to_string();
  co_return std::nullopt;
}

struct Trees {
  bench_support::ScratchDir scratch{"vorn-link-commit-bench"};
  stdfs::path flat = scratch.path() / "flat";
  stdfs::path linked = scratch.path() / "linked";
  repository::context::SharedContext flat_context;
  repository::context::SharedContext linked_context;
  int files = file_count();
  std::string error;

  void write_files(const stdfs::path& tree) const {
    const int per_link = files / kLinks;
    for (int i = 0; i < files; ++i) {
      const stdfs::path dir =
          tree / ("l" + std::to_string(i / per_link)) / ("d" + std::to_string((i % per_link) / kFilesPerDir));
      if (i % kFilesPerDir == 0) stdfs::create_directories(dir);
      std::string bytes(1024 * (1 + (i * 7) % 20), 'a');
      const std::string tag = std::to_string(i);
      bytes.replace(0, tag.size(), tag);
      std::ofstream(dir / ("f" + std::to_string(i % kFilesPerDir) + ".bin"), std::ios::binary) << bytes;
    }
  }

  // A first revision holding one small file, so that the links are staged
  // on top of a committed tree as the application would.
  std::optional<std::string> prepare(const stdfs::path& tree, repository::context::SharedContext& context) {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) return refused;
    std::ofstream(tree / "readme.txt") << "bench";
    auto opened = vorn_revision::testing::run_command(open_repository(tree));
    if (!opened) return opened.error();
    context = *opened;
    if (!stage_only(tree, context) || !commit_only(context)) return std::string("first revision failed");
    return std::nullopt;
  }

  Trees() {
    if (auto refused = prepare(flat, flat_context)) {
      error = *refused;
      return;
    }
    if (auto refused = prepare(linked, linked_context)) {
      error = *refused;
      return;
    }
    if (auto refused = vorn_revision::testing::run_command(add_empty_links(linked_context))) {
      error = *refused;
      return;
    }
    write_files(flat);
    write_files(linked);
  }

  static bool stage_only(const stdfs::path& tree, const repository::context::SharedContext& context) {
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(tree)));
    return staged.has_value();
  }
  static bool commit_only(const repository::context::SharedContext& context) {
    commit::CommitOptions options;
    options.message = "bench";
    auto committed = vorn_revision::testing::run_command(
        commit::commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), options));
    return committed.has_value();
  }

  // The last file written is found in the committed tree, in the linked
  // repository when the tree is the linked one, and nothing is left staged.
  std::optional<std::string> check(const repository::context::SharedContext& context, bool linked) const {
    const int last = files - 1;
    const int per_link = files / kLinks;
    const std::string path = "l" + std::to_string(last / per_link) + "/d" +
                             std::to_string((last % per_link) / kFilesPerDir) + "/f" +
                             std::to_string(last % kFilesPerDir) + ".bin";
    auto body = [](repository::context::SharedContext context,
                   std::string path) -> boost::asio::awaitable<std::optional<std::string>> {
      auto loading = state::State::deserialize_current_and_staged(context);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return loaded.error().to_string();
      if (std::get<1>(*loaded)) co_return std::string("a staged State is left");
      auto finding = std::get<0>(*loaded)->find_node_link(context, path);
      auto found = co_await std::move(finding);
      if (!found || found->node == node::NO_NODE) co_return path + " is not committed";
      co_return found->repository == context->repository_id ? std::string("main") : std::string("linked");
    };
    auto where = vorn_revision::testing::run_command(body(context, path));
    if (where == std::string(linked ? "linked" : "main")) return std::nullopt;
    return where ? *where : std::string("?");
  }

  static Trees& get() {
    static Trees t;
    return t;
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run(benchmark::State& bench, bool linked) {
  Trees& t = Trees::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  const stdfs::path& tree = linked ? t.linked : t.flat;
  const auto& context = linked ? t.linked_context : t.flat_context;
  double stage_ms = 0;
  double commit_ms = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    if (!Trees::stage_only(tree, context)) bench.SkipWithError("stage failed");
    stage_ms = ms_since(start);
    const auto committing = std::chrono::steady_clock::now();
    if (!Trees::commit_only(context)) bench.SkipWithError("commit failed");
    commit_ms = ms_since(committing);
  }
  if (auto wrong = t.check(context, linked)) bench.SkipWithError(wrong->c_str());
  bench.counters["stage_ms"] = stage_ms;
  bench.counters["commit_ms"] = commit_ms;
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * t.files);
}

void BM_VornCommitOneRepository(benchmark::State& bench) { run(bench, false); }
void BM_VornCommitTenLinkedRepositories(benchmark::State& bench) { run(bench, true); }

// One iteration each: the first commit of the files is what is compared.
BENCHMARK(BM_VornCommitOneRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VornCommitTenLinkedRepositories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace vorn_link_commit_bench

}  // namespace
