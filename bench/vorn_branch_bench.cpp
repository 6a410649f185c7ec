// Branch heads and revision specifiers on a 10,000-revision line, beside git
// on the same line built in the same run with `git fast-import`:
//   - "main@1" and "main@HEAD~9999" (both walk 9,999 first parents) beside
//     `git rev-parse main~9999`;
//   - the branch point of two lines that split 5,000 revisions back beside
//     `git merge-base main side`;
//   - head moves (compare-and-swap, status, history entry) beside the bare
//     compare-and-swap of the key/value store they are built on;
//   - the look for revisions a remote lacks that precedes every head move on
//     a remote, when there are none (the head and its parent published).
// The Vorn side runs over in-memory stores on the library runtime's threads,
// so the figures are wall-clock; each git figure includes starting the git
// process, which is most of it for a command this small.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/publish.h"
#include "vorn-revision/src/history.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace {

namespace fs = std::filesystem;
namespace vr = vorn_revision;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vr::testing::block_on;

constexpr size_t kLine = 10'000;
constexpr size_t kSideFrom = 5'000;  // the side line grows from revision number 5,000
constexpr size_t kSide = 5'000;

struct Lines {
  vr::repository::context::SharedContext context;
  Context main_id = vr::branch::fallback_id("main");
  std::vector<Hash> trunk;  // oldest first
  std::vector<Hash> side;
  std::unique_ptr<bench_support::ScratchDir> scratch;
  std::string git_dir;
  std::string error;  // set when a side could not be built
};

Hash add_revision(const vr::repository::context::SharedContext& context, uint64_t number, Hash parent) {
  auto state = vr::state::State::new_empty();
  state->set_revision_number(number);
  state->set_parent_self(parent);
  auto written = block_on(state->serialize(context));
  return written ? *written : Hash::zero();
}

// `count` commits on `ref`, marks from `first_mark`, the first on `from`.
void write_commits(std::ofstream& out, const std::string& ref, size_t first_mark, size_t count,
                   std::optional<size_t> from) {
  for (size_t i = 0; i < count; ++i) {
    const size_t mark = first_mark + i;
    out << "commit " << ref << "\nmark :" << mark << "\ncommitter b <b@b> " << mark << " +0000\ndata 0\n";
    if (i == 0 && from) out << "from :" << *from << "\n";
    if (i > 0) out << "from :" << mark - 1 << "\n";
    out << "\n";
  }
}

Lines build() {
  Lines lines;
  auto immutable = vr::testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  vorn_base::types::Partition id;
  id.bytes.fill(7);
  lines.context = std::make_shared<const vr::repository::context::RepositoryContext>(
      vr::repository::context::RepositoryContext::new_with_state(std::nullopt, immutable, opened->first, id, {},
                                                                 vr::repository::context::RemoteState::no_remote(),
                                                                 nullptr, nullptr)
          .with_write_token(vr::repository::write_token::RepositoryWriteToken::without_guard()));
  Hash parent = Hash::zero();
  for (size_t n = 1; n <= kLine; ++n) lines.trunk.push_back(parent = add_revision(lines.context, n, parent));
  // Numbered past the trunk, so no side revision repeats a trunk one.
  parent = lines.trunk[kSideFrom - 1];
  for (size_t n = 1; n <= kSide; ++n) lines.side.push_back(parent = add_revision(lines.context, kLine + n, parent));
  auto created = block_on(vr::branch::create(lines.context, "main", lines.main_id, {}, "", "bench", 1, false, false));
  auto moved =
      block_on(vr::branch::store_latest(lines.context, lines.main_id, Hash::zero(), lines.trunk.back(), false));
  if (!created || !moved) lines.error = "building the Vorn line failed";

  if (!bench_tools::on_path("git")) return lines;
  lines.scratch = std::make_unique<bench_support::ScratchDir>("vorn-branch-bench");
  lines.git_dir = (lines.scratch->path() / "git").string();
  const fs::path stream = lines.scratch->path() / "line.fi";
  {
    std::ofstream out(stream, std::ios::binary);
    write_commits(out, "refs/heads/main", 1, kLine, std::nullopt);
    write_commits(out, "refs/heads/side", kLine + 1, kSide, kSideFrom);
  }
  if (!bench_tools::run_tool({"git", "init", "-q", "--bare", lines.git_dir}) ||
      !bench_tools::run_tool({"git", "--git-dir=" + lines.git_dir, "fast-import", "--quiet"}, stream.string()))
    lines.git_dir.clear();
  return lines;
}

Lines& lines() {
  static Lines built = build();
  return built;
}

void resolve_specifier(benchmark::State& bench, const std::string& specifier) {
  auto& l = lines();
  if (!l.error.empty()) {
    bench.SkipWithError(l.error.c_str());
    return;
  }
  for (auto _ : bench) {
    auto resolved = block_on(vr::revision::resolve(l.context, specifier, 2));
    if (!resolved || *resolved != l.trunk.front()) {
      bench.SkipWithError("resolved to the wrong revision");
      return;
    }
  }
}

void BM_VornResolve_MainAt1(benchmark::State& bench) { resolve_specifier(bench, "main@1"); }
BENCHMARK(BM_VornResolve_MainAt1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VornResolve_MainHeadTilde9999(benchmark::State& bench) { resolve_specifier(bench, "main@HEAD~9999"); }
BENCHMARK(BM_VornResolve_MainHeadTilde9999)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_git_command(benchmark::State& bench, std::vector<std::string> args) {
  auto& l = lines();
  if (l.git_dir.empty()) {
    bench.SkipWithError("git is not installed or fast-import failed");
    return;
  }
  args.insert(args.begin(), {"git", "--git-dir=" + l.git_dir});
  for (auto _ : bench) {
    if (!bench_tools::run_tool(args)) {
      bench.SkipWithError("git failed");
      return;
    }
  }
}

void BM_GitRevParse_Main9999(benchmark::State& bench) { run_git_command(bench, {"rev-parse", "main~9999"}); }
BENCHMARK(BM_GitRevParse_Main9999)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VornFindBranchPoint_Diverged5000(benchmark::State& bench) {
  auto& l = lines();
  if (!l.error.empty()) {
    bench.SkipWithError(l.error.c_str());
    return;
  }
  for (auto _ : bench) {
    auto split = block_on(vr::history::find_branch_point(l.context, l.trunk.back(), l.side.back()));
    if (!split || split->point != l.trunk[kSideFrom - 1]) {
      bench.SkipWithError("wrong branch point");
      return;
    }
  }
}
BENCHMARK(BM_VornFindBranchPoint_Diverged5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitMergeBase_Diverged5000(benchmark::State& bench) { run_git_command(bench, {"merge-base", "main", "side"}); }
BENCHMARK(BM_GitMergeBase_Diverged5000)->Unit(benchmark::kMillisecond)->UseRealTime();

Hash value_of(uint64_t n) {
  Hash h;
  for (size_t i = 0; i < 8; ++i) h.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  h.bytes[31] = 1;  // never zero
  return h;
}

// Each move goes from the head the previous one left.
void BM_VornStoreLatest(benchmark::State& bench) {
  auto& l = lines();
  const Context id = vr::branch::fallback_id("moves");
  Hash head = block_on(vr::branch::load_latest(l.context, id)).value_or(Hash::zero());
  static uint64_t n = 1'000'000'000;  // new values across the runs of one process
  for (auto _ : bench) {
    const Hash next = value_of(++n);
    if (!block_on(vr::branch::store_latest(l.context, id, head, next, false))) {
      bench.SkipWithError("head move refused");
      return;
    }
    head = next;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_VornStoreLatest)->UseRealTime();

void BM_VornMutableCompareAndSwap(benchmark::State& bench) {
  auto& l = lines();
  const auto key = vr::branch::mutable_key("branch-head", l.context->repository_id, vr::branch::fallback_id("bare"));
  const vr::store::handles::WriteHandle handle(l.context->mutable_store);
  auto loaded = block_on(
      vr::store::handles::ReadHandle(l.context->mutable_store).load(l.context->repository_id, key.hash, key.key_type));
  Hash held = loaded ? *loaded : Hash::zero();
  static uint64_t n = 2'000'000'000;
  for (auto _ : bench) {
    const Hash next = value_of(++n);
    auto swapped = block_on(handle.compare_and_swap(l.context->repository_id, key.hash, held, next, key.key_type));
    if (!swapped || *swapped != held) {
      bench.SkipWithError("compare-and-swap lost");
      return;
    }
    held = next;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_VornMutableCompareAndSwap)->UseRealTime();

// Two revisions written with a remote (each published as it was written):
// the walk reads the head's record and asks the local store about its
// parent, and uploads nothing.
void BM_VornPublishLine_NothingUnpublished(benchmark::State& bench) {
  auto fake = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  auto connection = block_on(fake->connect(vr::protocol::ConnectRequest{}));
  auto immutable = vr::testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  if (!connection || !opened) {
    bench.SkipWithError("no fake remote");
    return;
  }
  vorn_base::types::Partition id;
  id.bytes.fill(8);
  auto online =
      vr::repository::context::RepositoryContext::new_with_state(
          std::nullopt, immutable, opened->first, id, {},
          vr::repository::context::RemoteState(vr::repository::context::Connected{*connection}), nullptr, nullptr)
          .with_write_token(vr::repository::write_token::RepositoryWriteToken::without_guard());
  online.skip_remote_write = false;
  auto context = std::make_shared<const vr::repository::context::RepositoryContext>(std::move(online));
  const Hash head = add_revision(context, 2, add_revision(context, 1, Hash::zero()));
  for (auto _ : bench) {
    auto published = block_on(vr::branch::publish_line(context, head));
    if (!published || published->revisions != 0) {
      bench.SkipWithError("found something to publish");
      return;
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_VornPublishLine_NothingUnpublished)->UseRealTime();

}  // namespace
