/*
 * Checks the virtual mount layer in a system where the mount service refuses each call. The first
 * tests pin the error texts and show that the manager's slot stays empty and that a failed attach
 * leaves no entry. Later ones build real state: a repository context over in-memory stores, a
 * serialized tree named by the current anchor, and a read state shared between copies of the mount
 * resources. File access stays inside temporary directories, and coroutines are driven to
 * completion by run_command or block_on.
 */
#include "vorn-revision/src/fs/mount_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::fs::mount_manager {
namespace {

namespace stdfs = std::filesystem;
using razu::RazuFilesystem;
using razu::RazuInterface;
using razu::RazuOperation;
using vorn_revision::testing::run_command;

// Every way into the absent mount service says the same thing.
TEST(Razu, EveryServiceCallIsRefused) {
  auto iface = std::make_shared<RazuInterface>(7);
  // Each call is a closure, run only in the loop below, so one table covers static, awaitable and
  // wrapped entry points. The last three go through a layer above the interface: two put a prefix
  // before the service's text, while file information has its own message.
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"mount", [] { return RazuInterface::mount(razu::MountResources{}).error().to_string(); },
       "RAZU feature not enabled"},
      {"wait until ready", [&] { return run_command(iface->wait_until_ready()).error().to_string(); },
       "RAZU feature not enabled"},
      {"freeze", [&] { return run_command(iface->freeze()).error().to_string(); }, "RAZU feature not enabled"},
      {"thaw", [&] { return run_command(iface->thaw({}, true)).error().to_string(); }, "RAZU feature not enabled"},
      {"begin an operation",
       [&] { return run_command(RazuFilesystem("/work/tree", iface).begin_operation()).error().to_string(); },
       "Freezing RAZU file system: RAZU feature not enabled"},
      {"finalize an operation",
       [&] {
         // The virtual operation is the only one handed over: os is null, so finalize has just the
         // thaw to perform.
         auto op = std::make_shared<RazuOperation>(std::make_shared<const os::OsOperation>("/work/tree"), iface,
                                                   "/work/tree");
         filesystem_provider::InstanceOperationImpl impl({.os = nullptr, .razu = op}, false);
         return run_command(impl.finalize()).error().to_string();
       },
       "Thawing RAZU file system: RAZU feature not enabled"},
      {"file information",
       [&] {
         // No mount resources are passed, so there is no read state in which the node could be
         // found.
         RazuOperation op(std::make_shared<const os::OsOperation>("/work/tree"), iface, "/work/tree");
         return run_command(op.file_info(util::path::RelativePath::from_str("a"))).error().to_string();
       },
       "Unable to find file node"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

TEST(Razu, NoManagerIsEverInstalled) {
  // Eight threads of a hundred calls each race on the slot's first use as well as on its later
  // reads. Each call adds 0 or 1, so the sum stays 0 only if every one of the 800 found no
  // manager.
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) found += MountManagerState::mount_manager() != nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 0);
}

TEST(Razu, AttachUndoesTheRegistrationWhenTheMountNeverBecomesReady) {
  test_support::TempDir dir;
  MountManager manager;
  auto iface = std::make_shared<RazuInterface>(3);
  // Only the parent exists; "mnt" is not created, which make allows.
  auto path = MountPath::make(dir / "mnt");
  ASSERT_TRUE(path);
  // wait_until_ready fails here, which drives attach through its undo path after both maps were
  // filled.
  auto attached = run_command(manager.attach(*path, iface, {}));
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().to_string(), "Failed waiting for mount to be ready: RAZU feature not enabled");
  // Both maps are checked, as attach erases from each under its own lock.
  EXPECT_EQ(manager.mount_count(), 0u);
  EXPECT_EQ(manager.interface_count(), 0u);
  EXPECT_TRUE(iface->gate().closed());

  auto provider = manager.get_mount_filesystem_provider(dir / "mnt");
  ASSERT_FALSE(provider);
  // The path is well formed, so this error comes from the missing map entry and shows the
  // canonical key. The temporary directory may itself lie behind a link, hence canonical in the
  // expected text.
  EXPECT_EQ(provider.error().to_string(), "invalid path: " + (stdfs::canonical(dir.path()) / "mnt").string());
}

TEST(Razu, MountPathsResolveTheirParentAndKeepTheName) {
  test_support::TempDir dir;
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "alias");
  auto through_link = MountPath::make(dir / "alias" / "mnt");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->path(), stdfs::canonical(dir / "real") / "mnt");
  // Appending "" leaves a trailing separator and "." adds an empty step; neither may change which
  // name is last, or one mount would have several keys.
  for (const auto& spelled : {dir / "alias" / "mnt" / "", dir / "alias" / "mnt" / "."}) {
    auto same = MountPath::make(spelled);
    ASSERT_TRUE(same) << spelled;
    EXPECT_EQ(same->path(), through_link->path()) << spelled;
  }

  // A bare name has an empty parent, which names no directory.
  for (const char* refused : {"/", "a/..", "/no/such/parent/mnt", "mnt", ".", ""}) {
    auto made = MountPath::make(refused);
    ASSERT_FALSE(made) << refused;
    // The error repeats the spelling as given, not a resolved form. The inputs fail at different
    // steps: "" has no parts, "a/.." ends in a name that is refused, and "/no/such/parent/mnt" has
    // a parent that cannot be resolved.
    EXPECT_EQ(made.error().to_string(), std::string("invalid path: ") + refused);
  }
  auto form = through_link->nul_terminated_razu_form();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->back(), '\0');
  // Take off the terminator and the bytes equal the path; it holds no prefix to strip.
  EXPECT_EQ(form->substr(0, form->size() - 1), through_link->path().native());
}

TEST(Razu, TheWrittenSetHoldsEachPathOnceAndNeverTheRoot) {
  RazuOperation op(std::make_shared<const os::OsOperation>("/work/tree"), std::make_shared<RazuInterface>(1),
                   "/work/tree");
  // A default RelativePath is the tree's root, which is not recorded.
  op.record_written(util::path::RelativePath());
  EXPECT_TRUE(op.written().empty());
  op.record_written(util::path::RelativePath::from_str("a/b"));
  op.record_written(util::path::RelativePath::from_str("a/b"));
  EXPECT_EQ(op.written(), std::vector<std::string>{"a/b"});
}

// A repository context over in-memory stores whose instance has anchors.
razu::SharedContext context_with_anchors(const stdfs::path& root) {
  using repository::context::ContextPaths;
  using repository::context::RemoteState;
  using repository::context::RepositoryContext;
  stdfs::create_directories(root / ".vorn");
  auto immutable = testing::memory_immutable_store();
  // Creation yields a pair, of which only the store is used below.
  auto opened = testing::block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has a
  // result.
  EXPECT_TRUE(opened);
  vorn_base::types::Partition id;
  id.bytes.fill(3);
  std::array<uint8_t, 16> instance{};
  instance.fill(0xA1);
  auto made = RepositoryContext::new_with_state(ContextPaths{root, root / ".vorn"}, immutable, opened->first, id,
                                                instance, RemoteState::no_remote(), nullptr, nullptr)
                  .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
  return std::make_shared<const RepositoryContext>(std::move(made));
}

TEST(Razu, TheMountsReadStateFollowsTheCurrentAnchorAndAnswersFileInfo) {
  using filesystem_provider::FileInfo;
  test_support::TempDir root;
  auto context = context_with_anchors(root.path());
  // The tree is built in memory, one executable file and one directory, then serialized; the
  // anchor stored below names it by the address that serialize returns.
  auto state = state::State::new_empty();
  node::Node file;
  file.flags = node::NodeFlags::File;
  // Bit 0 of the mode is the executable bit, which file_info later reports as true.
  file.mode = 1;
  file.size = 42;
  file.name_hash = vorn_storage::hash::hash_string("tool.sh");
  ASSERT_TRUE(testing::block_on(state->node_add(context, "tool.sh", file, 0)));
  node::Node dir;
  dir.name_hash = vorn_storage::hash::hash_string("scenes");
  ASSERT_TRUE(testing::block_on(state->node_add(context, "scenes", dir, 0)));
  auto address = testing::block_on(state->serialize(context));
  ASSERT_TRUE(address);
  vorn_base::types::Context branch;
  branch.bytes.fill(9);
  ASSERT_TRUE(testing::block_on(instance::store_current_anchor_branch(context, branch)));
  ASSERT_TRUE(testing::block_on(instance::store_current_anchor(context, *address)));

  razu::MountResources resources{.context = context, .write_directory = root / "write"};
  // The operation receives the resources before any state is loaded. It must still see the update
  // made later through the local variable, which works because copies share one read state.
  RazuOperation op(std::make_shared<const os::OsOperation>(root.path()), std::make_shared<RazuInterface>(1),
                   root.path(), resources);
  // The anchor is already stored, yet nothing is found: the read state changes on update_state,
  // not when an anchor is written.
  auto before = run_command(op.file_info(util::path::RelativePath::from_str("tool.sh")));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(), "Unable to find file node");

  ASSERT_EQ(resources.current_read_state(), nullptr);
  auto updated = run_command(resources.update_state());
  ASSERT_TRUE(updated) << updated.error().to_string();
  auto presented = resources.current_read_state();
  ASSERT_NE(presented, nullptr);

  struct Case {
    const char* path;
    std::optional<FileInfo> info;
  };
  // The empty path is the root, which has no node of its own name yet answers as a directory.
  const Case cases[] = {{"tool.sh", FileInfo::file(true, 42, 0)},
                        {"scenes", FileInfo::directory()},
                        {"", FileInfo::directory()},
                        {"missing.blend", std::nullopt}};
  for (const auto& c : cases) {
    auto info = run_command(op.file_info(util::path::RelativePath::from_str(c.path)));
    if (c.info) {
      ASSERT_TRUE(info) << c.path << ": " << info.error().to_string();
      EXPECT_EQ(*info, *c.info) << c.path;
    } else {
      ASSERT_FALSE(info) << c.path;
      EXPECT_EQ(info.error().to_string(), "Unable to find file node");
    }
  }

  // An anchor naming a State that cannot be read leaves the view as it was.
  vorn_base::types::Hash unreadable;
  // No state was stored under this hash, so the anchor can be written but its state cannot be
  // loaded.
  unreadable.bytes.fill(0x5c);
  ASSERT_TRUE(testing::block_on(instance::store_current_anchor(context, unreadable)));
  auto failed = run_command(resources.update_state());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("Failed to deserialize state"), std::string::npos)
      << failed.error().debug_string();
  // Compares pointers: the earlier state object is still the one presented, not an equal reload.
  EXPECT_EQ(resources.current_read_state(), presented);

  // An instance without anchors presents nothing.
  test_support::TempDir other;
  // Despite the helper's name, this context has had no anchor stored yet.
  razu::MountResources bare{.context = context_with_anchors(other.path())};
  // Sharing the read state lets an update through bare show in resources, where the earlier state
  // must now be gone.
  bare.read_state = resources.read_state;
  ASSERT_TRUE(run_command(bare.update_state()));
  EXPECT_EQ(resources.current_read_state(), nullptr) << "copies share one read state";
}

TEST(HandleGate, ClosingWaitsForOpenHandlesAndClosingTwiceIsHarmless) {
  razu::HandleGate gate;
  ASSERT_TRUE(gate.enter());
  // Whether close starts before or after leave is up to the scheduler; either way it must return
  // once the single open handle is gone, or join would hang.
  std::thread closer([&] { gate.close(); });
  gate.leave();
  closer.join();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());
  // A second close has no handle to wait for and must simply return.
  gate.close();
}

// A new instance's mount is prepared in its external directory, with no
// manager needed: the write directory, the stores in ".vorn", a context over
// them and the texts the service is handed. An ordinary configuration is
// refused before anything is made, and so is a name the service could not take.
TEST(Razu, APremountPreparesTheInstanceDirectoryOnlyForAVirtualMount) {
  test_support::TempDir root;
  // Redirects the global directory into the temporary one, so the "data/external" tree below is
  // made there.
  test_support::EnvOverride env("VORN_GLOBAL_PATH", root.path().string());
  std::array<uint8_t, 16> instance{};
  // Sixteen bytes of 0xa1 print as the 32 hex digits that name the instance directory.
  instance.fill(0xa1);
  vorn_base::types::Partition repository;
  repository.bytes.fill(2);
  const stdfs::path tree = root / "tree";
  const stdfs::path instance_dir = root / "data" / "external" / "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
  auto premount = [&](repository::config::RepositoryConfig config, std::string name) {
    return run_command(razu::MountResources::premount_instance_with_config(tree, std::move(name), instance, repository,
                                                                           std::move(config), true));
  };

  // A default configuration names no virtual file system. This case runs first, while the external
  // directory cannot yet exist, so its absence shows that the refusal came before any directory
  // was made.
  auto refused = premount(repository::config::RepositoryConfig{}, "tree");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Attempting to mount a non-RAZU instance");
  EXPECT_FALSE(stdfs::exists(root / "data" / "external"));

  repository::config::RepositoryConfig virtual_mount;
  virtual_mount.vfs = repository::config::VfsConfig{.vfs_type = repository::config::VfsType::Razu};
  auto prepared = premount(virtual_mount, "tree");
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  EXPECT_TRUE(stdfs::is_directory(instance_dir / "write"));
  EXPECT_TRUE(stdfs::is_directory(instance_dir / ".vorn" / "immutable"));
  EXPECT_TRUE(stdfs::is_directory(instance_dir / ".vorn" / "mutable"));
  EXPECT_FALSE(stdfs::exists(tree)) << "the working tree is the mount's, not made here";
  EXPECT_EQ(prepared->write_directory, instance_dir / "write");
  // The length is explicit because building a string from a bare literal stops at the first NUL
  // and would lose the terminator being checked.
  EXPECT_EQ(prepared->mount_name_nul, std::string("tree\0", 5));
  EXPECT_EQ(prepared->write_path_nul, (instance_dir / "write").string() + '\0');
  EXPECT_EQ(prepared->mount_path_nul, tree.string() + '\0');
  ASSERT_NE(prepared->context, nullptr);
  EXPECT_EQ(*prepared->context->dot_dir_path(), instance_dir / ".vorn");
  EXPECT_EQ(prepared->current_read_state(), nullptr) << "a new instance has no anchor to present";

  auto nul_name = premount(virtual_mount, std::string("a\0b", 3));
  // The three-byte name has a NUL in the middle, so it could not be passed on whole as a C string.
  ASSERT_FALSE(nul_name);
  EXPECT_EQ(nul_name.error().to_string(), "Nul terminating mount name");
}

}  // namespace
}  // namespace vorn_revision::fs::mount_manager
