// The State-to-State diff at repository scale: two States of (by default)
// 1,000,000 files in 10,000 directories that differ in the content of 1,000
// files, diffed and collected (moves coalesced, sorted); beside it
// `git diff --name-status` between two commits of the same trees.
//
// VORN_STATE_DIFF_BENCH_FILES sets the number of files (100 per directory).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace {

namespace fs = std::filesystem;
namespace state = vorn_revision::state;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;

constexpr int kDiffFilesPerDir = 100;
constexpr int kChanged = 1000;

// The floor of 1,000 files keeps diff_file_count() / kChanged at 1 or more, so changed() never
// takes a remainder by zero.
int diff_file_count() {
  const char* text = std::getenv("VORN_STATE_DIFF_BENCH_FILES");
  const int n = text ? std::atoi(text) : 1000000;
  return n >= kDiffFilesPerDir * 10 ? n : kDiffFilesPerDir * 10;
}

// Every (files / kChanged)-th file differs on the second side.
bool changed(int index) { return index % (diff_file_count() / kChanged) == 0; }

// b takes the first four bytes and a the rest, so two results are equal only when both arguments
// are.
Hash filled(uint8_t a, uint32_t b) {
  Hash h;
  h.bytes.fill(a);
  std::memcpy(h.bytes.data(), &b, sizeof(b));
  return h;
}

// Both sides get the same names in the same order; only the addresses of changed files and of
// their directories differ.
state::SharedState build(const state::SharedContext& context, bool second) {
  auto s = state::State::new_empty();
  const int dirs = diff_file_count() / kDiffFilesPerDir;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir_name = "dir" + std::to_string(d);
    vorn_revision::node::Node dir;
    dir.name_hash = vorn_storage::hash::hash_string(dir_name);
    bool dir_changed = false;
    // One changed file is enough to mark the directory. By default these are dir0, dir10, dir20
    // and so on, 1,000 of the 10,000, each with one changed file.
    for (int f = 0; f < kDiffFilesPerDir; ++f) dir_changed |= second && changed(d * kDiffFilesPerDir + f);
    // Stands in for the directory hash: equal subtrees, equal addresses.
    dir.address.hash = filled(dir_changed ? 2 : 1, static_cast<uint32_t>(d));
    // The returned id is the parent for the files below, so the directory has to be added first.
    const uint32_t dir_id = *block_on(s->node_add(context, dir_name, dir, 0));
    for (int f = 0; f < kDiffFilesPerDir; ++f) {
      const int index = d * kDiffFilesPerDir + f;
      const std::string name = "file" + std::to_string(f) + ".bin";
      vorn_revision::node::Node file;
      file.flags = vorn_revision::node::NodeFlags::File;
      file.name_hash = vorn_storage::hash::hash_string(name);
      // The index makes each file's address unique within a side, and fills 3 and 4 keep files
      // apart from directories, which use 1 and 2.
      file.address.hash = filled(second && changed(index) ? 4 : 3, static_cast<uint32_t>(index));
      (void)block_on(s->node_add(context, name, file, dir_id));
    }
  }
  return s;
}

void BM_StateDiffCollect(benchmark::State& bench) {
  auto context = vorn_revision::testing::memory_context();
  // Both States are built before the loop, so only the diff and its collection are timed.
  auto a = build(context, false);
  auto b = build(context, true);
  size_t found = 0;
  for (auto _ : bench) {
    auto changes = block_on(state::diff_collect(context, a, context, b, nullptr, 0));
    if (!changes) {
      bench.SkipWithError("diff failed");
      return;
    }
    found = changes->size();
  }
  bench.counters["changes"] = static_cast<double>(found);
  bench.counters["files"] = diff_file_count();
}
BENCHMARK(BM_StateDiffCollect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path diff_bench_root() {
  static const fs::path root = bench_support::fresh_dir("vorn_state_diff_bench");
  return root;
}

// Two commits of the same shapes; the second tree's changed files name another blob.
std::optional<fs::path> diff_git_repo() {
  static const std::optional<fs::path> repo = []() -> std::optional<fs::path> {
    if (!bench_tools::on_path("git") || !bench_tools::on_path("sh")) return std::nullopt;
    const fs::path r = diff_bench_root() / "git";
    const std::string one = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";  // the empty blob
    const std::string two = "8b137891791fe96927ad78e64b0aad7bded08bdc";  // "\n"
    for (int side = 0; side < 2; ++side) {
      // The stream closes at the end of each pass, so both lists are complete before the script
      // runs.
      std::ofstream info(diff_bench_root() / ("index-info" + std::to_string(side)));
      for (int i = 0; i < diff_file_count(); ++i) {
        const bool other = side == 1 && changed(i);
        // The running index splits into directory and file: 1234 becomes dir12/file34.bin, the
        // same names that build() uses.
        info << "100644 " << (other ? two : one) << " 0\tdir" << i / kDiffFilesPerDir << "/file" << i % kDiffFilesPerDir
             << ".bin\n";
      }
    }
    const std::string root = diff_bench_root().string();
    // Removing the index before each side makes the second tree start from nothing. Both blobs are
    // written first because write-tree needs them. The quotes close before $s so that the shell
    // expands it, and each commit id lands in commit0 or commit1.
    const std::string script =
        "set -e; git init -q '" + r.string() + "'; cd '" + r.string() +
        "'; git hash-object -w /dev/null >/dev/null; echo | git hash-object -w --stdin >/dev/null;"
        " for s in 0 1; do rm -f .git/index; git update-index --index-info < '" +
        root + "/index-info'$s; t=$(git write-tree); git -c user.name=b -c user.email=b@b commit-tree $t -m b > '" +
        root + "/commit'$s; done";
    if (!bench_tools::run_tool({"sh", "-c", script})) return std::nullopt;
    return r;
  }();
  return repo;
}

void BM_GitDiffNameStatus(benchmark::State& bench) {
  auto repo = diff_git_repo();
  if (!repo) {
    bench.SkipWithError("git not available");
    return;
  }
  std::string commits[2];
  // Extraction stops at white space, so the newline after each id is left out.
  for (int s = 0; s < 2; ++s) std::ifstream(diff_bench_root() / ("commit" + std::to_string(s))) >> commits[s];
  for (auto _ : bench) {
    // Without --exit-code, git diff returns 0 even when it finds differences, so a failure here is
    // a real one.
    if (!bench_tools::run_tool({"git", "-C", repo->string(), "diff", "--name-status", commits[0], commits[1]})) {
      bench.SkipWithError("git failed");
      return;
    }
  }
}
BENCHMARK(BM_GitDiffNameStatus)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
