// The three-way text merge against `git merge-file -p` and GNU `diff3 -m` on
// the same content in the same run: a base text of 1 MiB or 10 MiB in lines
// of about 64 bytes, ours and theirs each changing 1 % of the lines, never
// the same or neighbouring ones, so every merge is clean. The tools read and
// write files; the in-process merge is given the three texts, and a second
// figure adds reading the three files (the file form).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "vorn-revision/src/merge/merge3.h"

namespace {

namespace stdfs = std::filesystem;
using vorn_revision::merge::merge3_text;

struct Sides {
  std::string base, ours, theirs;
  stdfs::path base_file, ours_file, theirs_file, out_file;
};

std::string line(size_t i, char tag) {
  std::string l = "line " + std::to_string(i) + " of the scene description, tag ";
  l.push_back(tag);
  l.resize(63, '.');
  l.push_back('\n');
  return l;
}

const Sides& sides(size_t bytes) {
  static std::map<size_t, Sides> made;
  auto found = made.find(bytes);
  if (found != made.end()) return found->second;
  Sides s;
  for (size_t i = 0; s.base.size() < bytes; ++i) {
    s.base += line(i, 'b');
    // 1 % per side, 50 lines apart from the other side's edits.
    s.ours += line(i, i % 100 == 0 ? 'o' : 'b');
    s.theirs += line(i, i % 100 == 50 ? 't' : 'b');
  }
  const stdfs::path dir = bench_support::fresh_dir("merge3-" + std::to_string(bytes));
  s.base_file = dir / "base";
  s.ours_file = dir / "ours";
  s.theirs_file = dir / "theirs";
  s.out_file = dir / "out";
  std::ofstream(s.base_file, std::ios::binary) << s.base;
  std::ofstream(s.ours_file, std::ios::binary) << s.ours;
  std::ofstream(s.theirs_file, std::ios::binary) << s.theirs;
  return made.emplace(bytes, std::move(s)).first->second;
}

void BM_Merge3Text(benchmark::State& state) {
  const Sides& s = sides(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto merged = merge3_text(s.base, s.ours, s.theirs);
    if (merged.conflicted) state.SkipWithError("the bench content must merge cleanly");
    benchmark::DoNotOptimize(merged.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Merge3Files(benchmark::State& state) {
  const Sides& s = sides(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto merged = bench_support::run_on_core(vorn_revision::merge::merge3_text_by_pathbuf(
        s.base_file, s.ours_file, s.theirs_file, s.out_file, vorn_revision::merge::WriteTarget::Present));
    if (!merged || *merged) state.SkipWithError("file merge failed or conflicted");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GitMergeFile(benchmark::State& state) {
  if (!bench_tools::on_path("git")) return state.SkipWithError("git is not installed");
  const Sides& s = sides(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!bench_tools::run_tool(
            {"git", "merge-file", "-p", s.ours_file.string(), s.base_file.string(), s.theirs_file.string()}))
      state.SkipWithError("git merge-file failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Diff3Merge(benchmark::State& state) {
  if (!bench_tools::on_path("diff3")) return state.SkipWithError("diff3 is not installed");
  const Sides& s = sides(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!bench_tools::run_tool({"diff3", "-m", s.ours_file.string(), s.base_file.string(), s.theirs_file.string()}))
      state.SkipWithError("diff3 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kMiB = 1 << 20;

}  // namespace

BENCHMARK(BM_Merge3Text)->Arg(kMiB)->Arg(10 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge3Files)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitMergeFile)->Arg(kMiB)->Arg(10 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff3Merge)->Arg(kMiB)->Arg(10 * kMiB)->Unit(benchmark::kMillisecond);
