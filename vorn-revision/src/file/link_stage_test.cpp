// Staging and dirty marking of paths inside linked repositories: the changes
// land in the linked repositories' own States and the links are re-pinned,
// innermost first, up to the opened repository.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/file/dirty.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/stage/filesystem.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::file {
namespace {

namespace stdfs = std::filesystem;
using namespace state::test_support;
using node::NO_NODE;
using node::NodeFlags;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using state::SharedContext;
using state::SharedState;
using state::State;
using util::path::RelativePath;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// One repeated byte gives ids that are easy to tell apart: 3 for the opened repository, 0x61 for E
// and 0x62 for I.
Partition id_of(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

// An output stream does not create directories, so the parents are made first. The temporary
// stream closes at the end of its statement, which puts the text on disk before the next step
// reads it.
void write_stage_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Asks for all bits of `mask`, not for an overlap: with mask 0b11, flags of 0b01 give false. This
// matters for masks that combine several bits.
bool has(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }

// A link takes two records that must agree: the node, whose address holds the linked repository's
// id and the pinned revision, and a registry entry for the same target, pin and node id. The node
// comes first because the entry needs the id that `node_add` returns.
uint32_t add_link(const SharedState& state, const SharedContext& context, uint32_t parent, const std::string& name,
                  const Partition& target, const Hash& pin) {
  node::Node n = template_for(name, NodeFlags::Link);
  // The 16 bytes of the repository id go into the context half of the address; the hash half takes
  // the pin.
  std::memcpy(n.address.context.bytes.data(), target.bytes.data(), 16);
  n.address.hash = pin;
  auto added = block_on(state->node_add(context, name, n, parent));
  EXPECT_TRUE(added);
  EXPECT_TRUE(block_on(state->link_add(context, target, Partition{}, pin, *added, 0)));
  return *added;
}

// The opened repository holds "scene.txt" and the link "ext" to E, which
// holds "a.txt" and the link "inner" to I, which holds "b.txt". All three
// are committed; the working tree holds the same names with other sizes.
class LinkedTree : public ::testing::Test {
 public:
  LinkedTree() {
    stdfs::create_directories(dir / ".vorn");
    auto immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, opened->first, id_of(3),
                                          instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
    outer = block_on(context->to_link_context(kOuter));
    // Derived from `outer` and not from `context`, because "inner" is a link of E.
    inner = block_on(outer->to_link_context(kInner));

    auto i_state = State::new_empty();
    add(i_state, inner, 0, "b.txt");
    i_state->set_revision_number(1);
    inner_pin = *block_on(i_state->serialize(inner));

    auto e_state = State::new_empty();
    add(e_state, outer, 0, "a.txt");
    add_link(e_state, outer, 0, "inner", kInner, inner_pin);
    e_state->set_revision_number(1);
    outer_pin = *block_on(e_state->serialize(outer));

    auto top = State::new_empty();
    add(top, context, 0, "scene.txt");
    add_link(top, context, 0, "ext", kOuter, outer_pin);
    top->set_revision_number(1);
    current = *block_on(top->serialize(context));
    vorn_base::types::Context branch;
    branch.bytes.fill(9);
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    // Makes `current` the revision that the commands under test start from.
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, current)));

    // These contents already differ from the committed records, so a.txt, b.txt and scene.txt
    // count as modified without a further edit in the tests.
    write_stage_file(dir / "scene.txt", "scene");
    write_stage_file(dir / "ext/a.txt", "alpha");
    write_stage_file(dir / "ext/inner/b.txt", "beta");
  }

  // Runs the stage command to its end and gives the hash of the staged State on success.
  std::expected<Hash, vorn_revision::stage::StageError> stage(std::vector<std::string> paths, bool dry = false) {
    return vorn_revision::testing::run_command(
        stage::stage(context, std::move(paths), true, vorn_revision::stage::StageCaseChange::Error), dry);
  }

  // The link node at `path` of `state` and the State it pins.
  std::pair<node::Node, SharedState> pinned(const SharedState& state, const SharedContext& holder,
                                            const SharedContext& linked, const std::string& path) {
    // Two contexts are needed: `holder` belongs to the repository that owns `state` and resolves
    // the path, while `linked` belongs to the link's target and loads the pinned State. Swapping
    // them would look in the wrong repository.
    auto found = block_on(state->find_node(holder, path));
    EXPECT_TRUE(found) << path;
    // A failed lookup or load gives a null State, so callers assert on it before they use it.
    if (!found) return {};
    auto loaded = block_on(State::deserialize(linked, found->address.hash));
    EXPECT_TRUE(loaded) << path;
    return {*found, loaded ? *loaded : nullptr};
  }
  uint16_t flags_at(const SharedState& state, const SharedContext& holder, const std::string& path) {
    auto found = block_on(state->find_node(holder, path));
    return found ? found->flags : 0xFFFF;
  }
  // Loads through the opened repository's context, so it suits hashes of that repository and not
  // those of E or I. The result is dereferenced unchecked, so the hash must be loadable.
  SharedState staged_state(const Hash& hash) { return *block_on(State::deserialize(context, hash)); }

  static inline const Partition kOuter = id_of(0x61);
  static inline const Partition kInner = id_of(0x62);
  test_support::TempDir dir;
  SharedContext context;
  SharedContext outer;
  SharedContext inner;
  Hash inner_pin;
  Hash outer_pin;
  Hash current;
};

TEST_F(LinkedTree, StagingTheTreeStagesEachLinkedRepositoryInItsOwnStateAndRepinsInnermostFirst) {
  write_stage_file(dir / "ext/new.txt", "fresh");
  // Names the root of the working tree, so one call has to descend through both links.
  auto staged = stage({dir.path().string()});
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_NE(*staged, current);
  auto anchored = block_on(State::deserialize_current_and_staged(context));
  ASSERT_TRUE(anchored && std::get<1>(*anchored));
  EXPECT_EQ(std::get<1>(*anchored)->revision(), *staged) << "stored as the staged anchor";

  SharedState top = staged_state(*staged);
  auto [ext, e_work] = pinned(top, context, outer, "ext");
  ASSERT_TRUE(e_work);
  EXPECT_NE(ext.address.hash, outer_pin) << "re-pinned to a new working State of E";
  EXPECT_TRUE(has(ext.flags, NodeFlags::Staged)) << "the stage command marks re-pinned links staged";
  // The registry is searched by repository id and link node id together, hence the lookup of the
  // node behind "ext" first.
  auto entry = block_on(top->link_find(context, kOuter, block_on(top->find_node_link(context, "ext"))->node));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->revision, ext.address.hash) << "node and registry entry agree";
  EXPECT_EQ(e_work->committed_revision(), outer_pin) << "E's work stands on its committed revision";
  EXPECT_TRUE(has(flags_at(e_work, outer, "a.txt"), NodeFlags::StagedModify));
  EXPECT_TRUE(has(flags_at(e_work, outer, "new.txt"), NodeFlags::StagedAdd));
  EXPECT_EQ(flags_at(top, context, "new.txt"), 0xFFFF) << "nothing of E lands in the opened repository";

  // The inner link was re-pinned in E's working State before E was written.
  auto [inner_link, i_work] = pinned(e_work, outer, inner, "inner");
  ASSERT_TRUE(i_work);
  EXPECT_NE(inner_link.address.hash, inner_pin);
  EXPECT_EQ(i_work->committed_revision(), inner_pin);
  EXPECT_TRUE(has(flags_at(i_work, inner, "b.txt"), NodeFlags::StagedModify));
}

// Two of the paths lie in E and the third goes through E into I. If each path loaded its own copy
// of E's State, the last re-pin would drop the changes of the others, so the checks look for all
// of them under a single pin.
TEST_F(LinkedTree, NamedPathsInsideALinkShareOneStateAndAnAbsentOneIsStagedAsDeleted) {
  write_stage_file(dir / "ext/new.txt", "fresh");
  stdfs::remove(dir / "ext/a.txt");
  auto staged = stage({"ext/new.txt", "ext/a.txt", "ext/inner/b.txt"});
  ASSERT_TRUE(staged) << staged.error().to_string();
  SharedState top = staged_state(*staged);
  auto [ext, e_work] = pinned(top, context, outer, "ext");
  ASSERT_TRUE(e_work);
  EXPECT_TRUE(has(flags_at(e_work, outer, "new.txt"), NodeFlags::StagedAdd));
  EXPECT_TRUE(has(flags_at(e_work, outer, "a.txt"), NodeFlags::StagedDelete)) << "the absent path, same State";
  auto [inner_link, i_work] = pinned(e_work, outer, inner, "inner");
  ASSERT_TRUE(i_work);
  EXPECT_TRUE(has(flags_at(i_work, inner, "b.txt"), NodeFlags::StagedModify));
  EXPECT_TRUE(has(flags_at(top, context, "scene.txt"), NodeFlags::File));
  // The file does differ on disk from its record, so a missing Staged flag shows that the walk
  // kept to the named paths.
  EXPECT_FALSE(has(flags_at(top, context, "scene.txt"), NodeFlags::Staged)) << "not named, not staged";
}

TEST_F(LinkedTree, APathOutsideTheLinksLeavesTheirPinsAlone) {
  auto staged = stage({"scene.txt"});
  ASSERT_TRUE(staged) << staged.error().to_string();
  SharedState top = staged_state(*staged);
  EXPECT_TRUE(has(flags_at(top, context, "scene.txt"), NodeFlags::StagedModify));
  auto [ext, e_state] = pinned(top, context, outer, "ext");
  // An identical hash means that the link still pins the committed State of E, although a.txt and
  // b.txt differ on disk as well.
  EXPECT_EQ(ext.address.hash, outer_pin);
  EXPECT_FALSE(has(ext.flags, NodeFlags::Staged));
}

TEST_F(LinkedTree, AFileWhereALinkWasMountedReplacesTheLinkAndItsRegistryEntry) {
  // The directory has to go first, because a file cannot take the name while it exists.
  stdfs::remove_all(dir / "ext");
  write_stage_file(dir / "ext", "now a file");
  auto staged = stage({"ext"});
  ASSERT_TRUE(staged) << staged.error().to_string();
  SharedState top = staged_state(*staged);
  auto links = block_on(top->link_list(context));
  ASSERT_TRUE(links);
  for (const auto& l : *links) EXPECT_NE(l.repository, kOuter) << "the registry entry went with the link";
  // After the replacement two children carry the name "ext", the link staged as deleted and the
  // file staged as added. A lookup by path would give one of them, so the test goes over the node
  // ids and tells them apart by their flags.
  auto children = block_on(top->node_children(context, 0));
  ASSERT_TRUE(children);
  int deleted_links = 0;
  int added_files = 0;
  for (uint32_t id : *children) {
    const uint16_t f = flags_of(top, context, id);
    if (has(f, NodeFlags::Link) && has(f, NodeFlags::StagedDelete)) ++deleted_links;
    if (has(f, NodeFlags::File) && has(f, NodeFlags::StagedAdd)) ++added_files;
  }
  EXPECT_EQ(deleted_links, 1);
  EXPECT_EQ(added_files, 1);
}

TEST_F(LinkedTree, AWalkWithoutATrackerRefusesToStageIntoALinkedRepository) {
  // Nothing would re-pin the link: the change would be lost, so it is refused.
  auto body = [](SharedContext context, SharedState staged,
                 std::string path) -> vorn_revision::stage::StageResult<bool> {
    // The lambda takes its arguments by value and captures nothing, so the coroutine frame owns
    // what it uses across suspensions. The operation stays alive in `begun` until the staging that
    // uses it has finished.
    auto begun = co_await context->filesystem->begin_operation();
    auto stats = std::make_shared<vorn_revision::stage::StageStats>();
    // The trailing null arguments leave out the link tracker, which is the condition under test.
    auto staging = vorn_revision::stage::stage_filesystem_path(state::NodeMapping::root(context, staged),
                                                               RelativePath::from_str(path), *begun, stats, {}, nullptr,
                                                               nullptr, nullptr);
    auto staged_link = co_await std::move(staging);
    if (!staged_link) co_return std::unexpected(std::move(staged_link).error());
    co_return true;
  };
  SharedState top = staged_state(current);
  // Both a path that passes through the link and the link itself have to be refused.
  for (const std::string path : {"ext/a.txt", "ext"}) {
    auto refused = vorn_revision::testing::run_command(body(context, top, path));
    ASSERT_FALSE(refused) << path;
    EXPECT_NE(refused.error().to_string().find("no link tracker re-pins the linked repository"), std::string::npos)
        << refused.error().to_string();
  }
  // Removed only after the loop, which needs the file present. An absent path would be staged as a
  // deletion inside E, and that change has to be refused in the same way.
  stdfs::remove(dir / "ext/a.txt");
  auto absent = vorn_revision::testing::run_command(body(context, top, "ext/a.txt"));
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().to_string().find("no link tracker"), std::string::npos) << absent.error().to_string();
}

TEST_F(LinkedTree, DirtyMarksInsideLinksLandInTheLinkedStatesAndRepinWithADirtyMark) {
  // With the next line this sets up three kinds of change: a.txt differs from its record, new.txt
  // is unknown to E, and b.txt is gone from I. They should come back as DirtyModify, DirtyAdd and
  // DirtyDelete.
  write_stage_file(dir / "ext/new.txt", "fresh");
  stdfs::remove(dir / "ext/inner/b.txt");
  auto body = [](SharedContext context) -> dirty::DirtyResult<Hash> {
    // The marking runs inside an operation that its caller opens, so the body begins one and keeps
    // it until the marking is done.
    auto begun = co_await context->filesystem->begin_operation();
    std::vector<RelativePath> paths;
    paths.push_back(RelativePath::from_str("ext/a.txt"));
    paths.push_back(RelativePath::from_str("ext/new.txt"));
    paths.push_back(RelativePath::from_str("ext/inner/b.txt"));
    auto marking = dirty::dirty_relative_paths_in_operation(std::move(paths), *begun, context);
    co_return co_await std::move(marking);
  };
  auto marked = vorn_revision::testing::run_command(body(context));
  ASSERT_TRUE(marked) << marked.error().to_string();
  SharedState top = staged_state(*marked);
  auto [ext, e_work] = pinned(top, context, outer, "ext");
  ASSERT_TRUE(e_work);
  // A dirty mark changes E's State just as staging does, so the link needs a new pin; with the old
  // one the marks could not be found from the opened repository.
  EXPECT_NE(ext.address.hash, outer_pin);
  EXPECT_TRUE(has(ext.flags, NodeFlags::Dirty)) << "settled links carry the Dirty mark";
  EXPECT_TRUE(has(flags_at(e_work, outer, "a.txt"), NodeFlags::DirtyModify));
  EXPECT_TRUE(has(flags_at(e_work, outer, "new.txt"), NodeFlags::DirtyAdd));
  auto [inner_link, i_work] = pinned(e_work, outer, inner, "inner");
  ASSERT_TRUE(i_work);
  EXPECT_NE(inner_link.address.hash, inner_pin) << "the inner link settled before E was written";
  EXPECT_TRUE(has(flags_at(i_work, inner, "b.txt"), NodeFlags::DirtyDelete));
}

}  // namespace
}  // namespace vorn_revision::file
