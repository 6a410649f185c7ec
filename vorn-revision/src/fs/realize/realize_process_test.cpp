// Realize across processes, as a sync runs it: a child stores two States of
// a real repository (the tree as it is and as it should become), each read
// from a directory of the parent's; a second child opens the repository with
// its write token, reads both States back from the store and realizes the
// second over the working tree; a third realizes the first again while a
// local edit stands in the way and must be refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::fs::realize {
namespace {

namespace stdfs = std::filesystem;
using node::NodeFlags;
using state::State;

// The parent passes the child its directory and its command through these two variables; the
// answer comes back in the file "report" under that directory.
constexpr const char* kRootVar = "VORN_REALIZE_CHILD_ROOT";
constexpr const char* kStepVar = "VORN_REALIZE_CHILD_STEP";
constexpr int64_t kPastMtime = 1'600'000'000;

// A failed ASSERT returns from this helper alone. The test is marked as failed, but its caller
// carries on.
void set_mtime_seconds(const stdfs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison in the caller.
std::string read_tree_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, before the time is set; a later
  // flush would replace that time. Because all files written here get the same mtime, an edit made
  // through this helper cannot be told from the earlier file by its mtime.
  std::ofstream(p, std::ios::binary) << text;
  set_mtime_seconds(p, kPastMtime);
}

// "path=content" lines of a tree, sorted; directories as "path/".
std::string listing(const stdfs::path& root) {
  std::vector<std::string> lines;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    // Repository data exists only in the working tree, not in the v1 and v2 directories, so it is
    // left out. Recursion has to be turned off before the iterator moves on, or its contents would
    // be listed.
    if (rel == ".vorn") {
      it.disable_recursion_pending();
      continue;
    }
    lines.push_back(it->is_directory() ? rel + "/" : rel + "=" + read_tree_file(it->path()));
  }
  // Directory iteration has no fixed order, so two equal trees compare equal only after sorting.
  // Directories have lines of their own, so one left behind empty makes the listings differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives the "step: message" form that the parent process compares word for word.
template <class T>
std::string failed(const char* what, const T& error) {
  return std::string(what) + ": " + error.to_string();
}

// A State mirroring the directory `from`, stored in the repository: files
// keep an identity per name (so a rename is a move), directories an address
// standing for their content.
boost::asio::awaitable<std::string> store_state(state::SharedContext context, stdfs::path from) {
  auto state = State::new_empty();
  // The root directory stands for node 0, which is never added. Every other path gets the id that
  // node_add returns.
  std::map<stdfs::path, uint32_t> ids{{from, 0}};
  std::vector<stdfs::path> paths;
  for (const auto& entry : stdfs::recursive_directory_iterator(from)) paths.push_back(entry.path());
  // A directory sorts before what it contains, so ids.at finds the parent already entered;
  // otherwise it would throw.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    node::Node record;
    record.name_hash = vorn_storage::hash::hash_string(name);
    const bool is_dir = stdfs::is_directory(p);
    record.flags = is_dir ? uint16_t{0} : NodeFlags::File;
    auto adding = state->node_add(context, name, record, ids.at(p.parent_path()));
    auto added = co_await std::move(adding);
    if (!added) co_return failed("add", added.error());
    ids[p] = *added;
    if (is_dir) continue;
    vorn_base::types::Context identity;
    // Made from the file name alone: a hash ending in 0x4c fills every byte with 0x4d. main.c
    // therefore has the same identity in both States and in any directory, and setting the low bit
    // keeps the identity from being all zero.
    identity.bytes.fill(static_cast<uint8_t>(record.name_hash | 1));
    auto writing = vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
        vorn_storage::store_access::store_access(context->immutable_store), identity, context->repository_id, nullptr,
        {});
    auto written = co_await std::move(writing);
    if (!written) co_return failed("write", written.error());
    const uint64_t size = stdfs::file_size(p);
    // Address and size are filled in only now, since the address is known once the content has
    // been written.
    auto updating = state->node_update(context, *added, [&](node::Node& n) {
      n.address = written->address;
      n.size = size;
    });
    if (auto done = co_await std::move(updating); !done) co_return failed("update", done.error());
  }
  for (const auto& [p, id] : ids) {
    if (id == 0 || !stdfs::is_directory(p)) continue;
    std::string below;
    for (const auto& q : paths) {
      // The added slash keeps "src" from also taking in a neighbour such as "src2/x.c". All
      // descendants count, not just direct children, so a change deep down alters the hash of each
      // directory above it.
      if (q.string().starts_with(p.string() + "/"))
        below += q.string() + (stdfs::is_directory(q) ? "/" : read_tree_file(q));
    }
    // std::hash has to give equal results only within one run of a program. Both States are stored
    // by the same child, so their directory hashes are comparable.
    const uint64_t h = std::hash<std::string>{}(below);
    auto updating = state->node_update(context, id, [&](node::Node& n) {
      // Spreads the value over the first eight bytes, lowest first: 0x0102 puts 0x02 in byte 0 and
      // 0x01 in byte 1. The set last byte keeps the address from being all zero even if the value
      // is 0.
      for (int i = 0; i < 8; ++i) n.address.hash.bytes[i] = static_cast<uint8_t>(h >> (8 * i));
      n.address.hash.bytes[31] = 1;
    });
    if (auto done = co_await std::move(updating); !done) co_return failed("update", done.error());
  }
  auto serializing = state->serialize(context);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return failed("serialize", serialized.error());
  co_return serialized->to_string();
}

// Runs one command inside the child and returns its report lines. The parameters are taken by
// value, so the coroutine frame owns them across its suspensions. Errors become lines of the
// report and do not fail the child, which lets the parent check for an expected refusal.
boost::asio::awaitable<std::vector<std::string>> child_step(stdfs::path root, std::string step) {
  const stdfs::path tree = root / "tree";
  auto acquiring = repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = repository::open::load_and_connect_with_token(std::move(token), tree, repository::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::vector<std::string>{failed("open", opened.error())};
  state::SharedContext context = *opened;
  std::vector<std::string> out;
  if (step == "store") {
    for (std::string version : {"v1", "v2"}) out.push_back(co_await store_state(context, root / version));
  } else {
    // "realize <from hash> <to hash>"
    const std::string from_text = step.substr(8, 64);
    const std::string to_text = step.substr(73, 64);
    auto from_hash = vorn_base::types::Hash::parse(from_text);
    auto to_hash = vorn_base::types::Hash::parse(to_text);
    if (!from_hash || !to_hash) co_return std::vector<std::string>{"bad hashes"};
    auto loading_from = State::deserialize(context, *from_hash);
    auto from = co_await std::move(loading_from);
    if (!from) co_return std::vector<std::string>{failed("load", from.error())};
    auto loading_to = State::deserialize(context, *to_hash);
    auto to = co_await std::move(loading_to);
    if (!to) co_return std::vector<std::string>{failed("load", to.error())};
    // Captures by reference, which holds because the operation is awaited to its end while these
    // locals are alive. The int has no meaning beyond success.
    auto body = [&](filesystem_provider::SharedOperation op) -> SyncResult<int> {
      auto realizing = realize_state(SyncOptions{}, context, context, op, *from, *to);
      auto done = co_await std::move(realizing);
      if (!done) co_return std::unexpected(std::move(done).error());
      co_return 0;
    };
    auto running = filesystem_provider::with_operation<int, SyncError>(context, body);
    auto ran = co_await std::move(running);
    out.push_back(ran ? std::string("realized") : failed("realize", ran.error()));
  }
  // Reached after a refused realize as well. A failed flush adds a line of its own, so a parent
  // that finds exactly "realized" also knows that the flush succeeded.
  auto flushing = context->flush(true);
  if (auto flushed = co_await std::move(flushing); !flushed) out.push_back(failed("flush", flushed.error()));
  co_return out;
}

// The DISABLED_ prefix keeps this out of an ordinary run; run_child starts it by name with the
// flag that admits disabled tests.
TEST(RealizeChild, DISABLED_Run) {
  const char* root = std::getenv(kRootVar);
  const char* step = std::getenv(kStepVar);
  ASSERT_NE(root, nullptr) << "runs only as the child of RealizeProcess";
  ASSERT_NE(step, nullptr);
  // The realize's memory lines, each reported with its summary cut off.
  auto logged = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  vorn_base::log::set_filter(vorn_base::log::Level::Debug);
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [logged](vorn_base::log::Level, std::string_view target, std::string_view message) {
        // Other messages are dropped because the parent matches the whole report, where one extra
        // line would be a mismatch.
        if (target != "vorn_revision::fs::realize" || !message.starts_with("After ")) return;
        // The figures after this marker vary from run to run. If the marker is missing, the whole
        // message is kept and no "<summary>" is added, so the parent's pattern does not match.
        const size_t summary = message.find("memory: held ");
        std::lock_guard lock(logged->first);
        logged->second.push_back("log " + std::string(message.substr(0, summary)) +
                                 (summary == std::string_view::npos ? "" : "<summary>"));
      }));
  auto lines = testing::run_command(child_step(root, step));
  vorn_base::log::set_sink(nullptr);
  std::ofstream report(stdfs::path(root) / "report");
  // Log lines go before the result lines, the order in which the parent's pattern expects them.
  for (const auto& line : logged->second) report << line << "\n";
  for (const auto& line : lines) report << line << "\n";
}

// Starts this same test binary again, so each step opens the repository in a new process and can
// share nothing in memory with the one before. The exit code check also matters for the report: a
// child that stopped early could leave the previous child's file to be read. It is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string run_child(test_support::EnvOverride& env, const stdfs::path& root, const std::string& step) {
  env.set(kStepVar, step);
  auto child = test_support::run_process({"/proc/self/exe", "--gtest_filter=RealizeChild.DISABLED_Run",
                                          "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  return read_tree_file(root / "report");
}

TEST(RealizeProcess, AChildRealizesAStoredStateOverARealWorkingTree) {
  test_support::TempDir root;
  test_support::EnvOverride env;
  // Unset in case the surrounding environment has it, since the first comparisons expect a report
  // without memory lines.
  env.set("VORN_MEMORY_STATS", std::nullopt);
  env.set("VORN_GLOBAL_PATH", (root / "global").string());
  env.set(kRootVar, root.path().string());
  const stdfs::path tree = root / "tree";
  stdfs::create_directories(tree);
  {
    interface::VornGlobalArgs args;
    args.offline = true;
    auto created = testing::run_command_with(
        std::move(args),
        repository::create::create_with_metadata(tree, repository::create::CreateOptions{}, std::nullopt, "probe"));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  const std::map<std::string, std::string> v1{
      {"docs/readme.txt", "read me"}, {"src/main.c", "int main;"}, {"src/old.c", "old"}, {"assets/a.bin", "aaaa"}};
  // Against v1 this holds one changed file, one unchanged, one removed, one added in a new
  // directory, and one with the same bytes under another name.
  const std::map<std::string, std::string> v2{{"docs/readme.txt", "read me, changed"},
                                              {"src/main.c", "int main;"},
                                              {"lib/new.c", "new"},
                                              {"assets/b.bin", "aaaa"}};
  for (const auto& [p, text] : v1) {
    write_file(root / "v1" / p, text);
    // The working tree starts out with the same files as v1, the State the first realize departs
    // from.
    write_file(tree / p, text);
  }
  for (const auto& [p, text] : v2) write_file(root / "v2" / p, text);

  const std::string hashes = run_child(env, root.path(), "store");
  // Two hashes of 64 characters, each followed by a newline, make 130. An error text would usually
  // have another length and is printed here.
  ASSERT_EQ(hashes.size(), 130u) << hashes;
  const std::string h1 = hashes.substr(0, 64);
  const std::string h2 = hashes.substr(65, 64);

  EXPECT_EQ(run_child(env, root.path(), "realize " + h1 + " " + h2), "realized\n");
  EXPECT_EQ(listing(tree), listing(root / "v2"));

  // A local edit of a file the way back changes is refused, and keeps its bytes.
  write_file(tree / "docs/readme.txt", "my own words");
  EXPECT_EQ(run_child(env, root.path(), "realize " + h2 + " " + h1),
            "realize: Local modifications prevent synchronization\n");
  EXPECT_EQ(read_tree_file(tree / "docs/readme.txt"), "my own words");

  // Asked for the memory report, the realize logs it after the delta, after
  // the verification and at the end.
  write_file(tree / "docs/readme.txt", "read me, changed");
  // The readme has its v2 bytes back, so the realize refused above can now go through. The
  // variable is set only here because the earlier steps compare the bare result.
  env.set("VORN_MEMORY_STATS", "1");
  const std::string reported = run_child(env, root.path(), "realize " + h2 + " " + h1);
  EXPECT_EQ(listing(tree), listing(root / "v1"));
  std::smatch m;
  // regex_match has to cover the entire report, so additional or reordered lines fail. The matches
  // point into reported, which must outlive m.
  ASSERT_TRUE(std::regex_match(reported, m,
                               std::regex("log After the delta, ([0-9]+) changes: <summary>\n"
                                          "log After verification, ([0-9]+) changes to realize: <summary>\n"
                                          "log After realizing: <summary>\n"
                                          "realized\n")))
      << reported;
  EXPECT_EQ(m[1], m[2]) << "nothing stood in the way, so the verification kept every change";
  // Without this, two counts of zero would also pass the comparison above.
  EXPECT_NE(m[1], "0");
}

}  // namespace
}  // namespace vorn_revision::fs::realize
