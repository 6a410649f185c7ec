// Revision-layer foundation: filter decisions and path validation.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/util/path.h"

namespace {

namespace ExcludeReason = vorn_revision::filter::ExcludeReason;
using vorn_revision::filter::Filter;
namespace FilterMode = vorn_revision::filter::FilterMode;
using vorn_revision::filter::FilterStates;
using vorn_revision::util::path::RelativePath;

// 1,000 rules of the kinds real ignore files hold: extensions at any depth,
// anchored folders, globs under module folders, and re-inclusions.
std::string rule_file() {
  std::string rules;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0: rules += "*.ext" + std::to_string(i) + "\n"; break;
      case 1: rules += "/top" + std::to_string(i) + "/\n"; break;
      case 2: rules += "src/mod" + std::to_string(i) + "/*.gen\n"; break;
      // i - 1 names the module of the rule just before, so each re-inclusion directly follows the
      // glob it makes an exception to.
      case 3: rules += "!src/mod" + std::to_string(i - 1) + "/keep.gen\n"; break;
      case 4: rules += "build-" + std::to_string(i) + "/\n"; break;
    }
  }
  return rules;
}

// 100,000 paths in a tree of modules, folders and files.
std::vector<RelativePath> tree_paths() {
  // The fixed seed gives the same paths in every run, so the figures of two runs can be compared.
  std::mt19937 rng(7);
  std::vector<RelativePath> paths;
  paths.reserve(100'000);
  // "ext5" and "ext500" are among the extensions rule_file lists, as both numbers are multiples of
  // 5 below 1000, so some paths match a rule by extension alone.
  const char* exts[] = {"c", "h", "gen", "ext5", "txt", "ext500"};
  for (int i = 0; paths.size() < 100'000; ++i) {
    const int module = static_cast<int>(rng() % 1000);
    const int folder = static_cast<int>(rng() % 40);
    // One path in three lies under a top folder and the others under a source module. The running
    // number in the file name keeps all paths distinct.
    std::string p = (i % 3 == 0 ? "top" + std::to_string(module) : "src/mod" + std::to_string(module)) + "/f" +
                    std::to_string(folder) + "/File" + std::to_string(i) + "." + exts[rng() % 6];
    paths.push_back(RelativePath::from_str(p));
  }
  return paths;
}

// Built on the first call and kept for the life of the process, so every benchmark works on the
// same list and references into it stay valid.
const std::vector<RelativePath>& paths() {
  static const std::vector<RelativePath> p = tree_paths();
  return p;
}

// Every call parses the rules again and returns a separate filter, which is how the cold benchmark
// gets an empty memo. The parser is given a view of `rules`, so the string has to stay alive
// during the parse.
std::shared_ptr<Filter> make_filter() {
  const std::string rules = rule_file();
  auto parsed = vorn_revision::filter::parse_filter(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "bench");
  return std::make_shared<Filter>(std::move(*parsed), vorn_revision::filter::FilterInstance());
}

// Standalone decisions: one memo lookup for the parent, one step for the path.
void BM_FilterStandalone100kPaths(benchmark::State& state) {
  // One filter serves all iterations, so what it remembers about directories in the first round is
  // there for the later ones.
  auto filter = make_filter();
  size_t excluded = 0;
  for (auto _ : state) {
    for (const auto& p : paths())
      excluded += filter->exclude_reason(p, false, FilterMode::Ignore, true) != ExcludeReason::NotExcluded;
  }
  // Makes the sum count as used, so the compiler cannot drop the decisions that produce it.
  benchmark::DoNotOptimize(excluded);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_FilterStandalone100kPaths)->Unit(benchmark::kMillisecond);

// The same rules with a fresh memo every round (cold directories).
void BM_FilterColdMemo100kPaths(benchmark::State& state) {
  size_t excluded = 0;
  for (auto _ : state) {
    // Parsing the rules takes place with the timer stopped; only the decisions that start from an
    // empty memo are measured.
    state.PauseTiming();
    auto filter = make_filter();
    state.ResumeTiming();
    for (const auto& p : paths())
      excluded += filter->exclude_reason(p, false, FilterMode::Ignore, true) != ExcludeReason::NotExcluded;
  }
  benchmark::DoNotOptimize(excluded);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_FilterColdMemo100kPaths)->Unit(benchmark::kMillisecond);

// What a walk pays per file: one step from its parent's states.
void BM_FilterChildStep100kPaths(benchmark::State& state) {
  auto filter = make_filter();
  std::vector<FilterStates> parents;
  // parents[i] belongs to paths()[i]. Working these states out before the loop leaves just the
  // last step of each path in the measured time.
  for (const auto& p : paths()) parents.push_back(filter->parent_exclusion_states(p));
  size_t excluded = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < paths().size(); ++i)
      excluded += filter->child_excludes_tree(parents[i], paths()[i], false, FilterMode::Ignore).second;
  }
  benchmark::DoNotOptimize(excluded);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_FilterChildStep100kPaths)->Unit(benchmark::kMillisecond);

void BM_ParseRuleFile1000Lines(benchmark::State& state) {
  const std::string rules = rule_file();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so freeing the parsed rules is
    // measured together with building them.
    auto parsed = vorn_revision::filter::parse_filter(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rules.data()), rules.size()), "bench");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseRuleFile1000Lines)->Unit(benchmark::kMillisecond);

// Takes every seventh path, the highest index being 9,999 * 7 = 69,993 of 100,000, and writes it
// in one of four ways, 2,500 of each.
std::vector<std::string> user_texts() {
  std::vector<std::string> out;
  for (size_t i = 0; i < 10'000; ++i) {
    std::string t = std::string(paths()[i * 7].as_str());
    // "a/b" stays as it is for i = 0, becomes "/a/b/" for i = 1, "./a/b" for i = 2 and "a\b" for i
    // = 3.
    if (i % 4 == 1) t = "/" + t + "/";
    if (i % 4 == 2) t = "./" + t;
    if (i % 4 == 3) {
      for (auto& c : t)
        if (c == '/') c = '\\';
    }
    out.push_back(std::move(t));
  }
  return out;
}

void BM_PathValidationInitial(benchmark::State& state) {
  const auto texts = user_texts();
  size_t bytes = 0;
  // Added up before the loop from the texts as the user would type them, extra slashes and dots
  // included, and used for the byte rate.
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(RelativePath::new_from_initial_path(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PathValidationInitial);

void BM_PathValidationUserPath(benchmark::State& state) {
  std::vector<std::string> absolute;
  // Each text starts with the root that is passed to the call below, so every path lies inside the
  // repository. The same every-seventh selection as in user_texts makes the two path benchmarks
  // cover the same files.
  for (size_t i = 0; i < 10'000; ++i) absolute.push_back("/home/user/Repo/" + std::string(paths()[i * 7].as_str()));
  for (auto _ : state) {
    for (const auto& a : absolute) benchmark::DoNotOptimize(RelativePath::new_from_user_path("/home/user/Repo", a));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * absolute.size()));
}
BENCHMARK(BM_PathValidationUserPath);

}  // namespace
