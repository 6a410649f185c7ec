// The read and prune side of checkpoints, each beside a tool that does the
// same work on the same content in the same run:
//   - history of a 10,000-revision line read in pages of 100 (each page
//     starts at the revision the previous one ended before), beside a loop of
//     `git log --first-parent --skip=N -n 100` over the same line made with
//     `git fast-import`;
//   - file info of the root with local and filtered sizes on a tree of
//     100,000 files (1 KiB each, 100 per directory), beside `du -sb`;
//   - file write of a committed 100 MiB file out of the tree, beside
//     `git cat-file -p HEAD:<file>` into a file;
//   - the obliteration impact check over 1,000 local branches, each at its
//     own revision, for the first content of a file every branch has changed
//     since (no head holds it, so every head's tree is walked);
//     "within_deadline" is 1 when it ended inside its 30 s, "warnings" counts
//     the check's warnings of the last run (0: every branch was checked).
// Each git or du figure includes starting the process. The sizes are
// parameters: VORN_HISTORY_BENCH_REVISIONS (a multiple of 100),
// VORN_INFO_BENCH_FILES (a multiple of 100), VORN_WRITE_BENCH_MIB and
// VORN_IMPACT_BENCH_BRANCHES.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/info.h"
#include "vorn-revision/src/file/obliterate/impact.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/file/write.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/revision/history.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace {

namespace stdfs = std::filesystem;
namespace vr = vorn_revision;
using vorn_base::types::Hash;
using vr::repository::context::SharedContext;
using vr::repository::write_token::RepositoryWriteToken;
using vr::testing::block_on;
using vr::testing::run_command;

// Reads a size from the environment. Unset, non-numeric, zero and negative values all end as n <=
// 0 and give the fallback, as does a value that is not a multiple of `multiple`. With a multiple
// of 100, "500" is taken, while "250" leaves 50 over and gives the fallback.
size_t size_from(const char* name, size_t fallback, size_t multiple) {
  const char* text = std::getenv(name);
  const long long n = text ? std::atoll(text) : 0;
  if (n <= 0 || static_cast<size_t>(n) % multiple != 0) return fallback;
  return static_cast<size_t>(n);
}

// Runs a tool with its output written to `output`; true on exit status 0.
bool run_tool_into(std::vector<std::string> args, const std::string& output) {
  std::vector<char*> argv;
  // The pointers lead into args, which is taken by value because the spawn call wants writable
  // char pointers. args must not change from here on, or the pointers would dangle. The null
  // pointer added next ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file as its standard output, so the bytes do not pass through this
  // process. O_TRUNC empties what an earlier iteration left.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. On failure there is no child, so there is
  // nothing to wait for.
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using vorn_bench::open_repository;

// An offline repository in a scratch folder, with its own git repository beside it.
struct Tree {
  // Constructors cannot return a result, so a failure is left in `error` and the context stays
  // unset. The derived fixtures look at `error` before they do anything else, and the benchmarks
  // look at it before they touch the context.
  explicit Tree(const char* prefix) : scratch(prefix) {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    auto opened = run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
  }

  // Stages the whole working tree and commits what was staged, so the order of the two steps
  // matters. A failure of either gives nullopt; the callers put their own message into `error`.
  std::optional<Hash> commit() const {
    auto staged = run_command(vr::file::stage::run_file_stage(context, vr::file::stage::checkpoint_stage_args(tree)));
    if (!staged) return std::nullopt;
    vr::commit::CommitOptions options;
    options.message = "bench";
    auto committed = run_command(vr::commit::commit_boxed(context, RepositoryWriteToken::without_guard(), options));
    if (!committed) return std::nullopt;
    return *committed;
  }

  bool git(std::vector<std::string> more) const {
    // The name and email are passed on the command line, so a commit works on a machine with no
    // git identity set. The -C folder must exist before the first call, and LargeFile creates it.
    std::vector<std::string> argv{"git", "-C", git_tree.string(), "-c", "user.name=bench", "-c", "user.email=b@b"};
    argv.insert(argv.end(), more.begin(), more.end());
    return bench_tools::run_tool(std::move(argv));
  }

  // Declared before tree and git_tree, whose initialisers read its path; moving it below them
  // would read a member that is not yet made.
  bench_support::ScratchDir scratch;
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_tree = scratch.path() / "git";
  SharedContext context;
  std::string error;
};

// --- history pages ---------------------------------------------------------------------------

constexpr uint32_t kPage = 100;

// One linear history in two forms: States in a memory store, and commits in a bare git repository.
// An empty git_dir means the git form could not be made, while `error` concerns the Vorn form, so
// one side can run without the other.
struct Line {
  SharedContext context;
  std::vector<Hash> revisions;  // oldest first
  std::unique_ptr<bench_support::ScratchDir> scratch;
  std::string git_dir;
  std::string error;

  static Line build() {
    Line line;
    // A multiple of the page size, so all pages are full and size / kPage loses no revisions.
    const size_t count = size_from("VORN_HISTORY_BENCH_REVISIONS", 10'000, kPage);
    auto immutable = vr::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    vorn_base::types::Partition id;
    id.bytes.fill(7);
    line.context = std::make_shared<const vr::repository::context::RepositoryContext>(
        vr::repository::context::RepositoryContext::new_with_state(std::nullopt, immutable, opened->first, id, {},
                                                                   vr::repository::context::RemoteState::no_remote(),
                                                                   nullptr, nullptr)
            .with_write_token(RepositoryWriteToken::without_guard()));
    Hash parent = Hash::zero();
    for (size_t n = 1; n <= count; ++n) {
      auto state = vr::state::State::new_empty();
      state->set_revision_number(n);
      state->set_parent_self(parent);
      auto written = block_on(state->serialize(line.context));
      if (!written) {
        line.error = "building the Vorn line failed";
        return line;
      }
      // The new hash is both recorded and made the parent of the next revision. Revision n
      // therefore sits at index n - 1, which the page arithmetic below relies on.
      line.revisions.push_back(parent = *written);
    }
    if (!bench_tools::on_path("git")) return line;
    // Held by the line, since git_dir lies inside this folder and is read for as long as the
    // benchmarks run.
    line.scratch = std::make_unique<bench_support::ScratchDir>("vorn-history-bench");
    line.git_dir = (line.scratch->path() / "git").string();
    const stdfs::path stream = line.scratch->path() / "line.fi";
    {
      std::ofstream out(stream, std::ios::binary);
      for (size_t mark = 1; mark <= count; ++mark) {
        // Each commit has an empty message, no files and its own number as its time. The mark lets
        // the next commit name this one as its parent; commit 1 gets no from line and is the root.
        out << "commit refs/heads/main\nmark :" << mark << "\ncommitter b <b@b> " << mark << " +0000\ndata 0\n";
        if (mark > 1) out << "from :" << mark - 1 << "\n";
        out << "\n";
      }
    }
    // The init has to succeed before the import runs. If either fails, git_dir is cleared and the
    // git benchmark skips itself instead of timing a broken repository.
    if (!bench_tools::run_tool({"git", "init", "-q", "--bare", line.git_dir}) ||
        !bench_tools::run_tool({"git", "--git-dir=" + line.git_dir, "fast-import", "--quiet"}, stream.string()))
      line.git_dir.clear();
    return line;
  }

  static Line& get() {
    // A failed build is kept too, so later callers see the same error and do not try again.
    static Line built = build();
    return built;
  }
};

void BM_VornHistory_PagesOf100(benchmark::State& bench) {
  Line& l = Line::get();
  if (!l.error.empty()) return bench.SkipWithError(l.error.c_str());
  const size_t pages = l.revisions.size() / kPage;
  // Shared ownership and an atomic counter let the event handler hold and raise the count without
  // depending on this function's stack or on the thread it is called on.
  auto entries = std::make_shared<std::atomic<size_t>>(0);
  const auto counting = [entries] {
    return vr::relay::EventDispatcher::make([entries](const vr::event::VornEvent& e) {
      if (e.get_if<167>()) entries->fetch_add(1);
    });
  };
  for (auto _ : bench) {
    entries->store(0);
    for (size_t page = 0; page < pages; ++page) {
      vr::revision::history::HistoryOptions options;
      // Pages go from the newest revision to the oldest. With 10,000 revisions, page 0 starts at
      // index 9999, revision 10,000; page 1 at index 9899, revision 9,900; and page 99 at index
      // 99, revision 100, whose page reaches back to revision 1.
      options.revision = l.revisions[l.revisions.size() - 1 - page * kPage].to_string();
      options.length = kPage;
      auto listed = run_command(vr::revision::history::history(l.context, std::move(options)), false, counting());
      if (!listed) return bench.SkipWithError(listed.error().to_string().c_str());
    }
    // The count is reset once per iteration and covers all its pages, so it must equal the length
    // of the line. An overlap or a gap between pages would show here.
    if (entries->load() != l.revisions.size()) return bench.SkipWithError("a page listed the wrong number of entries");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * l.revisions.size()));
}
BENCHMARK(BM_VornHistory_PagesOf100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GitLogFirstParent_PagesOf100(benchmark::State& bench) {
  Line& l = Line::get();
  if (l.git_dir.empty()) return bench.SkipWithError("git is not installed or fast-import failed");
  const size_t pages = l.revisions.size() / kPage;
  for (auto _ : bench) {
    for (size_t page = 0; page < pages; ++page) {
      // Each call starts at the tip of main and passes over the skipped commits again, 9,900 of
      // them for the last of 100 pages. The "100" is written out and has to follow kPage if that
      // changes.
      if (!bench_tools::run_tool({"git", "--git-dir=" + l.git_dir, "log", "--first-parent",
                                  "--skip=" + std::to_string(page * kPage), "-n", "100", "main"}))
        return bench.SkipWithError("git log failed");
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * l.revisions.size()));
}
BENCHMARK(BM_GitLogFirstParent_PagesOf100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- file info with sizes ----------------------------------------------------------------------

struct InfoTree : Tree {
  InfoTree() : Tree("vorn-info-bench") {
    if (!error.empty()) return;
    files = size_from("VORN_INFO_BENCH_FILES", 100'000, 100);
    const std::string bytes(1024, 'x');
    for (size_t i = 0; i < files; ++i) {
      const stdfs::path dir = tree / ("d" + std::to_string(i / 100));
      // The first file of each hundred creates the directory for the rest: file 12300 makes d123,
      // and file 12345 then becomes d123/f45.bin.
      if (i % 100 == 0) stdfs::create_directories(dir);
      // The index in front makes the contents differ; without it all files would be the same 1024
      // bytes. It also makes a file slightly longer than 1 KiB, 1029 bytes for file 12345. The
      // temporary stream closes at the end of the statement, so the bytes are on file before the
      // commit stages them.
      std::ofstream(dir / ("f" + std::to_string(i % 100) + ".bin"), std::ios::binary) << i << bytes;
    }
    if (!commit()) error = "the tree cannot be committed";
  }

  static InfoTree& get() {
    static InfoTree built;
    return built;
  }

  size_t files = 0;
};

void BM_VornFileInfo_RootLocalAndFilteredSizes(benchmark::State& bench) {
  InfoTree& t = InfoTree::get();
  if (!t.error.empty()) return bench.SkipWithError(t.error.c_str());
  // The root's answer: (local size, filtered size).
  auto sizes = std::make_shared<std::pair<std::atomic<uint64_t>, std::atomic<uint64_t>>>(0, 0);
  const auto recording = [sizes] {
    return vr::relay::EventDispatcher::make([sizes](const vr::event::VornEvent& e) {
      // Events of other kinds pass by. The values are stored and not added up, which suits a
      // request for a single path.
      if (const auto* answer = e.get_if<vr::file::info::kFileInfoEvent>()) {
        sizes->first.store(answer->f11);
        sizes->second.store(answer->f13);
      }
    });
  };
  for (auto _ : bench) {
    // Rebuilt for each iteration because the call below takes the list by move.
    std::vector<vr::util::path::RelativePath> paths{vr::util::path::RelativePath::make()};
    auto answered =
        run_command(vr::file::info::info(t.context, std::move(paths), std::nullopt, true, true), false, recording());
    if (!answered) return bench.SkipWithError(answered.error().to_string().c_str());
  }
  // Both sums count the files' bytes; neither may be short of them.
  if (sizes->first.load() < t.files * 1024 || sizes->second.load() < t.files * 1024)
    return bench.SkipWithError("the root's sizes are short");
  // Reported in MiB. 100,000 files hold 102,400,000 bytes of filler and 488,890 digits, so about
  // 98.1 is expected. The check above uses the filler alone and is therefore a lower bound.
  bench.counters["local_mib"] = static_cast<double>(sizes->first.load()) / (1 << 20);
  bench.counters["filtered_mib"] = static_cast<double>(sizes->second.load()) / (1 << 20);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * t.files));
}
BENCHMARK(BM_VornFileInfo_RootLocalAndFilteredSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DuSb_Tree(benchmark::State& bench) {
  InfoTree& t = InfoTree::get();
  if (!t.error.empty() || !bench_tools::on_path("du")) return bench.SkipWithError("no tree or no du");
  for (auto _ : bench) {
    if (!bench_tools::run_tool({"du", "-sb", t.tree.string()})) return bench.SkipWithError("du failed");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * t.files));
}
BENCHMARK(BM_DuSb_Tree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- file write of one large file ------------------------------------------------------------------

struct LargeFile : Tree {
  LargeFile() : Tree("vorn-write-bench") {
    if (!error.empty()) return;
    // A count of MiB shifted to bytes: 100 gives 104,857,600.
    bytes = size_from("VORN_WRITE_BENCH_MIB", 100, 1) << 20;
    // Not compressible, as a packed scene is not.
    std::string content(bytes, '\0');
    // The start value must not be zero: shifts and xors turn zero into zero again, and the file
    // would be all zero bytes, which compress to almost nothing. A fixed value also gives the same
    // file in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Fills eight bytes at a time. The size is a whole number of MiB, so no tail is left unfilled.
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    std::ofstream(tree / "scene.blend", std::ios::binary) << content;
    if (!commit()) {
      error = "the file cannot be committed";
      return;
    }
    // Beside the tree and not inside it, so the files written by the benchmarks are no part of the
    // working tree.
    out = scratch.path() / "out";
    stdfs::create_directories(out);
    // Leaves git_ready false but `error` empty, so the Vorn benchmark still runs on a machine
    // without git.
    if (!bench_tools::on_path("git")) return;
    stdfs::create_directories(git_tree);
    std::ofstream(git_tree / "scene.blend", std::ios::binary) << content;
    git_ready = git({"init", "-q"}) && git({"add", "-A"}) && git({"commit", "-q", "-m", "large"});
  }

  static LargeFile& get() {
    static LargeFile built;
    return built;
  }

  size_t bytes = 0;
  stdfs::path out;
  bool git_ready = false;
};

void BM_VornFileWrite_LargeFileOut(benchmark::State& bench) {
  LargeFile& f = LargeFile::get();
  if (!f.error.empty()) return bench.SkipWithError(f.error.c_str());
  const RepositoryWriteToken token = RepositoryWriteToken::without_guard();
  const stdfs::path target = f.out / "vorn.blend";
  for (auto _ : bench) {
    // The removal is kept out of the figure. With the old file gone, each iteration writes a new
    // one and does not meet the result of the previous round.
    bench.PauseTiming();
    stdfs::remove(target);
    bench.ResumeTiming();
    auto written = run_command(vr::file::write::write_file(f.context, (f.tree / "scene.blend").string(),
                                                           target.string(), std::nullopt, &token));
    if (!written) return bench.SkipWithError(written.error().to_string().c_str());
  }
  // Looks at the file left by the last iteration, once, after the timing has ended.
  if (stdfs::file_size(target) != f.bytes) bench.SkipWithError("wrong size written");
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * f.bytes));
}
BENCHMARK(BM_VornFileWrite_LargeFileOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GitCatFile_LargeFileOut(benchmark::State& bench) {
  LargeFile& f = LargeFile::get();
  if (!f.git_ready) return bench.SkipWithError("git is not installed or the fixture failed");
  const stdfs::path target = f.out / "git.blend";
  for (auto _ : bench) {
    // No removal is needed here, because run_tool_into truncates the target as it opens it.
    if (!run_tool_into({"git", "-C", f.git_tree.string(), "cat-file", "-p", "HEAD:scene.blend"}, target.string()))
      return bench.SkipWithError("git cat-file failed");
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * f.bytes));
}
BENCHMARK(BM_GitCatFile_LargeFileOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- the obliteration impact check ------------------------------------------------------------------

struct Branches : Tree {
  // Makes one commit with the content to look for, then a further commit and a branch head for
  // each branch. Any failure leaves a message in `error` and stops, so the benchmark never runs on
  // part of the branches.
  Branches() : Tree("vorn-impact-bench") {
    if (!error.empty()) return;
    count = size_from("VORN_IMPACT_BENCH_BRANCHES", 1'000, 1);
    for (int i = 0; i < 20; ++i) std::ofstream(tree / ("f" + std::to_string(i) + ".bin")) << "file " << i;
    // The first content of f0.bin: every branch changes it, so no branch
    // head holds it and every head's tree is walked in full.
    auto base = commit();
    if (!base) {
      error = "the first revision cannot be committed";
      return;
    }
    // The address of the stored content is not known from the commit, which returns just the
    // revision's hash. It is found by reading that revision back and looking up f0.bin in it.
    auto state = run_command(vr::state::State::deserialize(context, *base));
    if (!state) {
      error = "the first revision cannot be read";
      return;
    }
    auto found = run_command((*state)->find_node(context, "f0.bin"));
    if (!found) {
      error = "f0.bin is not in the first revision";
      return;
    }
    target = found->address;
    for (size_t b = 0; b < count; ++b) {
      // The number makes the text new for each branch, so each commit has a change to record and
      // gets a revision of its own. The other 19 files stay as they were.
      std::ofstream(tree / "f0.bin", std::ios::trunc) << "branch " << b;
      auto revision = commit();
      if (!revision) {
        error = "a branch revision cannot be committed";
        return;
      }
      const std::string name = "b" + std::to_string(b);
      const auto id = vr::branch::fallback_id(name);
      auto created = run_command(vr::branch::create(context, name, id, {}, "", "bench", 1, false, false));
      // Creating the branch and setting its latest revision are two calls on the same id. Both
      // results are checked together afterwards.
      auto moved = run_command(vr::branch::store_latest(context, id, Hash::zero(), *revision, false));
      if (!created || !moved) {
        error = "a branch cannot be made";
        return;
      }
    }
  }

  static Branches& get() {
    static Branches built;
    return built;
  }

  size_t count = 0;
  vorn_base::types::Address target;
};

// Gives run_command a value to return. The true says that the check has ended, not what it found;
// the findings are read from the log.
boost::asio::awaitable<bool> check(SharedContext context, vorn_base::types::Address target) {
  auto warning = vr::file::obliterate::impact::warn(std::move(context), target);
  co_await std::move(warning);
  co_return true;
}

void BM_VornObliterateImpactCheck_LocalBranches(benchmark::State& bench) {
  Branches& b = Branches::get();
  if (!b.error.empty()) return bench.SkipWithError(b.error.c_str());
  double longest = 0;
  size_t warnings = 0;
  std::string first_warning;
  for (auto _ : bench) {
    // A new capture per iteration, in place before the check starts, so the records counted below
    // belong to this run.
    vorn_base::testing::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    run_command(check(b.context, b.target));
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    warnings = 0;
    for (const auto& record : logs.records()) {
      if (record.target != vr::file::obliterate::impact::kLogTarget) continue;
      // The increment comes after the comparison, so the message is taken from the first matching
      // record and the later ones are just counted.
      if (warnings++ == 0) first_warning = record.message;
    }
  }
  bench.SetLabel(first_warning);
  bench.counters["warnings"] = static_cast<double>(warnings);
  bench.counters["branches"] = static_cast<double>(b.count);
  // Judged by the slowest iteration: a single run of 30 s or more is enough to make this 0.
  bench.counters["within_deadline"] = longest < 30.0 ? 1 : 0;
}
BENCHMARK(BM_VornObliterateImpactCheck_LocalBranches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
