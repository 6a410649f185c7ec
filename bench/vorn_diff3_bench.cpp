// The three-way revision diff and the merge-base search beside git on the
// same content in the same run. The tree: 100,000 files in 100 directories;
// the source side changes 10,000 of them and the target side 10,000 others
// (so every change merges cleanly). Our diff runs over stored States; git
// runs `git merge-tree --write-tree` over commits of the same paths and
// contents, made with `git fast-import`. The history for the merge-base
// search: 300 shared revisions, then 100 on each side.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/revision/diff3.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace {

namespace stdfs = std::filesystem;
using vorn_base::types::Hash;

constexpr size_t kDirectories = 100;
constexpr size_t kPerDirectory = 1000;
// 100 directories of 1000 files give 100,000. The counts also fit the zero-padded names below,
// three digits for a directory and four for a file.
constexpr size_t kFiles = kDirectories * kPerDirectory;
constexpr size_t kShared = 300;
constexpr size_t kSideRevisions = 100;

// File 12345 becomes d012/f0345.txt. tree_state builds the same names in two parts, so a change of
// format here has to be made there too, or the git tree and the stored States no longer match.
std::string diff3_file_path(size_t i) { return fmt::format("d{:03}/f{:04}.txt", i / kPerDirectory, i % kPerDirectory); }
// Revision 0 everywhere; the source rewrites every file with i % 10 == 1, the target those with i % 10 == 6.
std::string diff3_content(size_t i, char side) { return fmt::format("file {} of the scene, version {}\n", i, side); }
// Remainders 1 and 6 never meet, so no file is changed on both sides and each side changes 100,000
// / 10 = 10,000. '0' stands for the base version, and the git fixture uses it to tell which files
// to leave out of a commit.
char source_side(size_t i) { return i % 10 == 1 ? 's' : '0'; }
char target_side(size_t i) { return i % 10 == 6 ? 't' : '0'; }

// Holds the fixture of both Vorn benchmarks: three tree States for the diff and the two ends of
// the revision line for the merge-base search. The hashes mean something only together with this
// context, whose store holds the States.
struct Vorn {
  vorn_revision::state::SharedContext context = vorn_revision::testing::memory_context();
  Hash base, source, target;
  Hash line_source, line_target;
};

// A State of the whole tree; content addresses stand for the contents (the
// diff compares addresses and never reads content).
Hash tree_state(const vorn_revision::state::SharedContext& context, char (*side)(size_t), char label) {
  using vorn_revision::node::Node;
  using vorn_revision::node::NodeFlags;
  auto state = vorn_revision::state::State::new_empty();
  // The coroutine reads its captures through this lambda object, so the lambda has to outlive it.
  // It does, as body is a named local and run_on_core returns the finished hash before the
  // function ends.
  auto body = [&]() -> boost::asio::awaitable<Hash> {
    for (size_t d = 0; d < kDirectories; ++d) {
      const std::string dir = fmt::format("d{:03}", d);
      Node dir_node;
      dir_node.name_hash = vorn_storage::hash::hash_string(dir);
      // Every directory holds changes of both sides, so its hash differs per tree.
      const uint64_t dir_digest = vorn_storage::hash::hash_string(dir + label);
      // The label is part of the hashed text, d007b, d007s and d007t for instance, and the digest
      // fills the first eight bytes of the address.
      std::memcpy(dir_node.address.hash.bytes.data(), &dir_digest, sizeof(dir_digest));
      // Directories go under node 0, and the id that comes back is the parent for the files added
      // next. A directory therefore has to be added before its files.
      auto adding_dir = state->node_add(context, dir, dir_node, 0);
      auto dir_id = co_await std::move(adding_dir);
      for (size_t f = 0; f < kPerDirectory; ++f) {
        const size_t i = d * kPerDirectory + f;
        const std::string name = fmt::format("f{:04}.txt", f);
        Node file;
        file.flags = NodeFlags::File;
        file.name_hash = vorn_storage::hash::hash_string(name);
        // An unchanged file gives the same text in all three trees and so the same address. The
        // version is a single character, so a changed file keeps its size and differs in its
        // address alone.
        const std::string text = diff3_content(i, side(i));
        file.size = text.size();
        const uint64_t digest = vorn_storage::hash::hash_string(text);
        std::memcpy(file.address.hash.bytes.data(), &digest, sizeof(digest));
        // The file's index goes into the context half of the address. It is the same for one path
        // in all three trees, so it never shows up as a change by itself.
        std::memcpy(file.address.context.bytes.data(), &i, sizeof(i));
        auto adding = state->node_add(context, name, file, *dir_id);
        (void)co_await std::move(adding);
      }
    }
    auto writing = state->serialize(context);
    co_return *(co_await std::move(writing));
  };
  return bench_support::run_on_core(body());
}

// Stores a State with a parent, a number and a metadata hash but no nodes, since the merge-base
// search is about ancestry. The result is the hash that the next call takes as its parent, which
// is how the lines are chained.
Hash revision(const vorn_revision::state::SharedContext& context, const Hash& parent, uint64_t number) {
  auto s = vorn_revision::state::State::new_empty();
  s->set_parent_self(parent);
  s->set_revision_number(number);
  Hash tag;
  std::memcpy(tag.bytes.data(), &number, sizeof(number));
  tag.bytes[31] = static_cast<uint8_t>(parent.bytes[0] ^ 0x5A);
  s->set_metadata_hash(tag);
  s->mark_dirty();
  return *bench_support::run_on_core(s->serialize(context));
}

const Vorn& vorn() {
  // Built on the first call and then shared, so the diff and the merge-base benchmark pay for the
  // 300,000 file nodes once, before their timed loops.
  static Vorn made = [] {
    Vorn v;
    v.base = tree_state(
        v.context, [](size_t) { return '0'; }, 'b');
    v.source = tree_state(v.context, source_side, 's');
    v.target = tree_state(v.context, target_side, 't');
    Hash at = Hash::zero();
    // Revision 1 has the zero hash as its parent, and the loop leaves `at` on revision 300, the
    // point where the two sides part.
    for (size_t n = 1; n <= kShared; ++n) at = revision(v.context, at, n);
    Hash s = at, t = at;
    for (size_t n = 1; n <= kSideRevisions; ++n) {
      s = revision(v.context, s, kShared + n);
      // Both sides start from the same parent, so with equal numbers the first two calls would get
      // identical input and the lines would not part at revision 300. The offset prevents this:
      // the source side is numbered 301 to 400, the target side 1,000,301 to 1,000,400.
      t = revision(v.context, t, kShared + n + 1000000);
    }
    v.line_source = s;
    v.line_target = t;
    return v;
  }();
  return made;
}

// The same trees and history as commits of one git repository.
const stdfs::path& git_repository() {
  static stdfs::path made = [] {
    const stdfs::path dir = bench_support::fresh_dir("diff3-git");
    const stdfs::path stream_file = dir.parent_path() / "diff3-git.stream";
    {
      // The inner block closes the stream, and so flushes it, before git reads the file further
      // down.
      std::ofstream out(stream_file, std::ios::binary);
      int64_t when = 1700000000;
      auto commit = [&](const std::string& branch, const std::string& from, const std::string& message,
                        const std::vector<std::pair<std::string, std::string>>& files) {
        // fast-import takes exactly as many bytes as the data line announces, so the size must
        // come from the very text that follows. The time grows by one second with each commit.
        out << "commit refs/heads/" << branch << "\ncommitter b <b@b> " << ++when << " +0000\ndata " << message.size()
            << "\n"
            << message << "\n";
        // Without a from line, fast-import continues at the branch's current tip, or starts a root
        // commit if the branch is new in this stream. Files a commit does not name carry over from
        // its parent, so a side lists just its 10,000 changes.
        if (!from.empty()) out << "from " << from << "\n";
        for (const auto& [path, text] : files)
          out << "M 100644 inline " << path << "\ndata " << text.size() << "\n" << text << "\n";
        out << "\n";
      };
      std::vector<std::pair<std::string, std::string>> all;
      for (size_t i = 0; i < kFiles; ++i) all.emplace_back(diff3_file_path(i), diff3_content(i, '0'));
      commit("base", "", "base", all);
      std::vector<std::pair<std::string, std::string>> mine, theirs;
      for (size_t i = 0; i < kFiles; ++i) {
        if (source_side(i) != '0') mine.emplace_back(diff3_file_path(i), diff3_content(i, 's'));
        if (target_side(i) != '0') theirs.emplace_back(diff3_file_path(i), diff3_content(i, 't'));
      }
      commit("source", "refs/heads/base", "source", mine);
      commit("target", "refs/heads/base", "target", theirs);
      // The history of the merge-base search, with a small file per revision.
      for (size_t n = 1; n <= kShared; ++n)
        commit("line", "", fmt::format("shared {}", n), {{"n.txt", std::to_string(n)}});
      // The first commit of each side names the shared line as its parent. The loop below then
      // adds commits 2 to 100 on the branch tips, which makes 100 a side, with the last shared
      // commit as the merge base.
      commit("line-source", "refs/heads/line", "s", {{"s.txt", "0"}});
      commit("line-target", "refs/heads/line", "t", {{"t.txt", "0"}});
      for (size_t n = 2; n <= kSideRevisions; ++n) {
        commit("line-source", "", "s", {{"s.txt", std::to_string(n)}});
        commit("line-target", "", "t", {{"t.txt", std::to_string(n)}});
      }
    }
    bench_tools::run_tool({"git", "init", "-q", "--bare", dir.string()});
    // The shell is there for the input redirection. The repository must already exist, so this
    // comes after the init.
    bench_tools::run_tool(
        {"sh", "-c", "git -C '" + dir.string() + "' fast-import --quiet < '" + stream_file.string() + "'"});
    stdfs::remove(stream_file);
    return dir;
  }();
  return made;
}

// Counts the messages of one diff. The sender moves into the request, and the loop runs until the
// channel has nothing more to give. Draining comes before the join: some 20,000 messages go
// through a channel made with 256, so a join placed first could wait on a task that itself waits
// for room.
boost::asio::awaitable<size_t> run_diff3(const Vorn& v) {
  namespace pa = platform::async;
  auto [tx, rx] = pa::channel<vorn_revision::revision::Diff3Message>(256);
  vorn_revision::revision::Diff3Request request(v.context, v.base, v.source, v.target, std::move(tx));
  auto task = vorn_base::runtime::core_runtime().spawn(
      vorn_revision::revision::diff3_with_source_cap(std::move(request)), pa::Locals::current());
  size_t items = 0;
  for (;;) {
    auto receiving = rx.recv();
    auto received = co_await std::move(receiving);
    if (!received) break;
    ++items;
  }
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // A failed diff is reported as 0 items, which the caller's count check turns into an error.
  if (!joined || !*joined) co_return size_t{0};
  co_return items;
}

void BM_Diff3Revisions(benchmark::State& state) {
  const Vorn& v = vorn();
  for (auto _ : state) {
    const size_t items = bench_support::run_on_core(run_diff3(v));
    // 2 * 100,000 / 10 = 20,000, one message for each changed file of either side.
    if (items != 2 * kFiles / 10) state.SkipWithError("unexpected diff size");
  }
}

void BM_GitMergeTree(benchmark::State& state) {
  // Asked before the fixture is built, so a machine without git does not write the 100,000-file
  // stream for nothing.
  if (!bench_tools::on_path("git")) return state.SkipWithError("git is not installed");
  const stdfs::path& dir = git_repository();
  for (auto _ : state) {
    // git merge-tree exits with status 1 on conflicts, so this benchmark depends on the two sides
    // changing different files.
    if (!bench_tools::run_tool({"git", "-C", dir.string(), "merge-tree", "--write-tree", "target", "source"}))
      state.SkipWithError("git merge-tree failed");
  }
}

void BM_MergeBaseSearch(benchmark::State& state) {
  const Vorn& v = vorn();
  // Both branch points carry this one id and differ in their revision alone.
  const auto branch = vorn_revision::branch::fallback_id("line");
  for (auto _ : state) {
    auto base = bench_support::run_on_core(
        vorn_revision::branch::resolve_diff3_base(v.context, vorn_base::types::BranchPoint{branch, v.line_source},
                                                  vorn_base::types::BranchPoint{branch, v.line_target}));
    if (!base) state.SkipWithError("no merge base");
  }
}

void BM_GitMergeBase(benchmark::State& state) {
  if (!bench_tools::on_path("git")) return state.SkipWithError("git is not installed");
  const stdfs::path& dir = git_repository();
  for (auto _ : state) {
    if (!bench_tools::run_tool({"git", "-C", dir.string(), "merge-base", "line-source", "line-target"}))
      state.SkipWithError("git merge-base failed");
  }
}

}  // namespace

BENCHMARK(BM_Diff3Revisions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitMergeTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBaseSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitMergeBase)->Unit(benchmark::kMillisecond);
