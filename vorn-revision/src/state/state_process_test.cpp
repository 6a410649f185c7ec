// A State crossing processes: one child process builds a State of a few
// thousand nodes over several blocks in an on-disk store and writes it; a
// second child loads it, checks every path and flag, extends it and writes
// it again; the parent then reads the second record's bytes from the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::state {
namespace {

namespace stdfs = std::filesystem;
using node::Node;
using node::NodeFlags;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;

constexpr const char* kDirVar = "VORN_STATE_CHILD_DIR";
// Ten directories of 300 files give 3010 paths below the root. Extend asserts that the loaded tree
// has at least 5 blocks, so shrinking these counts can fail that check.
constexpr int kDirs = 10;
constexpr int kFilesPerDir = 300;
constexpr int kAdded = 50;

// The defaults stand for a directory as these tests add it: flags, mode and size all 0.
struct Expected {
  uint16_t flags = 0;
  uint16_t mode = 0;
  uint64_t size = 0;
  bool operator==(const Expected&) const = default;
};

// Every path of the first State with what its node carries.
std::map<std::string, Expected> first_tree() {
  // Built the same way in each process, so nothing but the store and two address files has to pass
  // between them. The sorted map puts "Dir3" before "Dir3/File_0.txt", an order the writer depends
  // on.
  std::map<std::string, Expected> paths;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = "Dir" + std::to_string(d);
    paths[dir] = Expected{};
    for (int i = 0; i < kFilesPerDir; ++i) {
      const uint16_t flags = NodeFlags::File | (i % 5 == 0 ? NodeFlags::StagedAdd : 0);
      // For d = 2 and i = 35, flags are File with StagedAdd, mode is 1 and size is 352. As d stays
      // below 10, no two files share a size, so a record attached to the wrong path shows up in
      // the comparison.
      paths[dir + "/File_" + std::to_string(i) + ".txt"] =
          Expected{flags, static_cast<uint16_t>(i % 7 == 0 ? 1 : 0), static_cast<uint64_t>(i * 10 + d)};
    }
  }
  return paths;
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps just the hash of the address; the parent test pairs it again with a zero context for its
// raw read.
Hash read_address(const stdfs::path& p) { return Address::parse(read_all(p)).value().hash; }

std::shared_ptr<vorn_storage::local::immutable_store::LocalImmutableStore> open_store(const stdfs::path& root) {
  vorn_storage::local::immutable_store::ImmutableStoreOptions options;
  // An hour is far longer than a run takes, so the writing tests call flush themselves instead of
  // waiting for the delay.
  options.flush_delay_secs = 3600;
  auto opened =
      block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(root, options, false));
  EXPECT_TRUE(opened) << opened.error().to_string();
  opened->second.reset();
  return opened->first;
}

SharedContext context_over(std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> store) {
  vorn_base::types::Partition id;
  // Every process fills in the same partition id, so the later ones look where the first one
  // wrote.
  id.bytes.fill(7);
  return std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(std::nullopt, std::move(store), std::make_shared<testing::NullMutableStore>(),
                                        id, {}, RemoteState::no_remote(), nullptr, nullptr));
}

Node node_of(const std::string& name, const Expected& e) {
  Node n;
  n.flags = e.flags;
  n.mode = e.mode;
  n.size = e.size;
  // The hash covers the last path component alone, so callers pass "File_1.txt" and not
  // "Dir0/File_1.txt".
  n.name_hash = vorn_storage::hash::hash_string(name);
  return n;
}

// Every path below the root with what its node carries, by walking the children.
std::map<std::string, Expected> walk(const SharedState& state, const SharedContext& context) {
  std::map<std::string, Expected> seen;
  // Node 0 is the root. It starts the stack but is never entered in the result, which matches
  // first_tree.
  std::vector<uint32_t> pending = {0};
  while (!pending.empty()) {
    const uint32_t dir = pending.back();
    pending.pop_back();
    auto children = block_on(state->collect_children_unsorted(context, dir, true, false));
    EXPECT_TRUE(children) << children.error().debug_string();
    // A failed listing ends the walk with a partial map, after the expectation above has already
    // failed the test.
    if (!children) break;
    for (const auto& child : children->nodes) {
      // The path is asked for by node id instead of being joined from the directory in hand, so
      // the keys also exercise node_path on loaded nodes.
      auto path = block_on(state->node_path(context, child.id));
      auto record = block_on(state->node(context, child.id));
      EXPECT_TRUE(path && record);
      if (!path || !record) continue;
      seen[*path] = Expected{record->flags, record->mode, record->size};
      if (record->is_directory()) pending.push_back(child.id);
    }
  }
  return seen;
}

// The temporary stream is destroyed at the end of the statement, which closes the file before the
// function returns.
void write_file(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The DISABLED_ prefix keeps this out of an ordinary run; StateProcess starts it by name with
// disabled tests enabled.
TEST(StateChild, DISABLED_Write) {
  const char* dir = std::getenv(kDirVar);
  ASSERT_NE(dir, nullptr) << "runs only as a child of StateProcess";
  auto store = open_store(stdfs::path(dir) / "store");
  auto context = context_over(store);
  auto state = State::new_empty();
  std::map<std::string, uint32_t> dirs;
  // Parents come first in the map, so dirs.at finds the id when a file needs it.
  // "Dir3/File_12.txt" is split into "Dir3" and "File_12.txt".
  for (const auto& [path, e] : first_tree()) {
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
      auto added = block_on(state->node_add(context, path, node_of(path, e), 0));
      ASSERT_TRUE(added) << added.error().debug_string();
      dirs[path] = *added;
      continue;
    }
    const std::string name = path.substr(slash + 1);
    auto added = block_on(state->node_add(context, name, node_of(name, e), dirs.at(path.substr(0, slash))));
    ASSERT_TRUE(added) << added.error().debug_string();
  }
  // Extend never sets a parent, so finding these 32 bytes in the second record shows that the
  // value survived loading and rewriting.
  state->set_parent_self(Hash::from_bytes(std::vector<uint8_t>(32, 0x11)));
  auto written = block_on(state->serialize(context));
  ASSERT_TRUE(written) << written.error().debug_string();
  // The address file is written after the flush succeeds, so the next process is not pointed at a
  // State whose flush failed.
  ASSERT_TRUE(block_on(store->flush(store, true)));
  write_file(stdfs::path(dir) / "first", written->to_string());
}

TEST(StateChild, DISABLED_Extend) {
  const char* dir = std::getenv(kDirVar);
  ASSERT_NE(dir, nullptr) << "runs only as a child of StateProcess";
  auto store = open_store(stdfs::path(dir) / "store");
  auto context = context_over(store);
  auto loaded = block_on(State::deserialize(context, read_address(stdfs::path(dir) / "first")));
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  auto state = *loaded;
  ASSERT_GE(block_on(state->tree(context))->block_count, 5u) << "the nodes span several blocks";
  EXPECT_EQ(walk(state, context), first_tree());
  // Looks each path up from the root by name, a different route from the child listing that walk
  // uses.
  for (const auto& [path, e] : first_tree()) {
    auto found = block_on(state->find_node(context, path));
    ASSERT_TRUE(found) << path;
    ASSERT_EQ(found->flags, e.flags) << path;
  }

  auto added_dir = block_on(state->node_add(context, "Added", node_of("Added", Expected{}), 0));
  ASSERT_TRUE(added_dir);
  for (int k = 0; k < kAdded; ++k) {
    const std::string name = "new_" + std::to_string(k) + ".txt";
    auto added = block_on(state->node_add(context, name, node_of(name, Expected{NodeFlags::File, 0, 1}), *added_dir));
    ASSERT_TRUE(added) << added.error().debug_string();
  }
  state->set_revision_number(2);
  auto written = block_on(state->serialize(context));
  ASSERT_TRUE(written) << written.error().debug_string();
  ASSERT_TRUE(block_on(store->flush(store, true)));
  write_file(stdfs::path(dir) / "second", written->to_string());
}

TEST(StateProcess, AStateWrittenByOneProcessIsReadExtendedAndWrittenByAnother) {
  ::test_support::TempDir dir;
  ::test_support::EnvOverride env;
  env.set(kDirVar, dir.path().string());
  // The order matters, since Extend reads the address that Write leaves in "first". The strings
  // must match the test names above, and each child is this same binary run again.
  for (const char* role : {"StateChild.DISABLED_Write", "StateChild.DISABLED_Extend"}) {
    auto child = ::test_support::run_process({"/proc/self/exe", std::string("--gtest_filter=") + role,
                                              "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
    ASSERT_EQ(child.exit_code, 0) << role << "\n" << child.out << child.err;
  }

  auto store = open_store(dir / "store");
  auto context = context_over(store);
  const Hash first = read_address(dir / "first");
  const Hash second = read_address(dir / "second");
  auto read = block_on(
      immutable::read(context, Address{second, Context::zero()}, immutable::read_options_from_repository(*context)));
  ASSERT_TRUE(read) << read.error().debug_string();
  ASSERT_EQ(read->size(), 320u);
  const std::vector<uint8_t> record(read->begin(), read->end());
  // The store is addressed by content: the record's bytes must hash to the address they were read
  // from.
  EXPECT_EQ(vorn_storage::hash::hash_slice(record), second);

  // The exact record: magic, version 2, clean flags, revision 2, the first
  // writer's parent, a tree, and nothing else.
  std::vector<uint8_t> expected(320, 0);
  // Four magic bytes, then the version as a little-endian 32-bit 2. The revision number starts at
  // byte 24, low byte first.
  const uint8_t head[] = {0x8E, 0x20, 0x7A, 0xD3, 0x02, 0, 0, 0};
  std::copy(std::begin(head), std::end(head), expected.begin());
  expected[24] = 2;
  std::fill(expected.begin() + 32, expected.begin() + 64, 0x11);
  // The tree hash is not known in advance, so it is copied from the record itself. The comparison
  // therefore proves nothing about bytes 96 to 127, and the check after it only rules out all
  // zeros.
  std::copy(record.begin() + 96, record.begin() + 128, expected.begin() + 96);
  EXPECT_EQ(record, expected);
  EXPECT_NE(std::vector<uint8_t>(record.begin() + 96, record.begin() + 128), std::vector<uint8_t>(32, 0));

  auto extended = block_on(State::deserialize(context, second));
  ASSERT_TRUE(extended);
  auto seen = walk(*extended, context);
  auto want = first_tree();
  want["Added"] = Expected{};
  for (int k = 0; k < kAdded; ++k) want["Added/new_" + std::to_string(k) + ".txt"] = Expected{NodeFlags::File, 0, 1};
  // The expected total is 3010 + 51 = 3061 paths. The next check prints no map contents on a
  // mismatch, so the sizes give the first hint.
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_TRUE(seen == want);
  // The first State is still there as it was.
  auto original = block_on(State::deserialize(context, first));
  ASSERT_TRUE(original);
  EXPECT_EQ(walk(*original, context), first_tree());
}

}  // namespace
}  // namespace vorn_revision::state
