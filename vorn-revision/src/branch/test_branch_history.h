// Test helpers for branch histories: a repository over in-memory stores
// whose revisions are made by the real stage and commit commands, on any
// number of branches, with merge revisions whose second parent is another
// branch's revision.
//
//   BranchHistory repo;
//   Context main = repo.make_branch("main");
//   Hash base = repo.commit_on(main, {{"a.txt", "base\n"}});
//   Context feature = repo.make_branch("feature", BranchPoint{main, base});
//   Hash mine = repo.commit_on(feature, {{"a.txt", "mine\n"}});
//   Hash merged = repo.commit_on(main, {{"a.txt", "both\n"}}, /*merge_from=*/mine);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::branch::test_support {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using repository::write_token::RepositoryWriteToken;
using state::test_support::block_on;

// path -> content: the whole tree of one revision.
using Files = std::map<std::string, std::string>;

class BranchHistory {
 public:
  BranchHistory() {
    stdfs::create_directories(dir / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    partition.bytes.fill(3);
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, mutable_store, partition,
                                          instance, RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(RepositoryWriteToken::without_guard()));
  }

  // A branch with its records; a parent point starts it there.
  Context make_branch(const std::string& name, std::optional<BranchPoint> parent = std::nullopt) {
    std::vector<BranchPoint> stack;
    if (parent) {
      stack.push_back(*parent);
      auto parent_metadata = block_on(metadata_local(context, parent->branch));
      if (parent_metadata) {
        for (const BranchPoint& p : branch::stack(*parent_metadata)) stack.push_back(p);
      }
    }
    auto made = vorn_revision::testing::run_command(
        create(context, name, fallback_id(name), std::move(stack), "", "tester", 1, false, false));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : Context::zero();
  }

  Hash head(const Context& branch) {
    auto loaded = block_on(load_latest(context, branch));
    return loaded ? *loaded : Hash::zero();
  }

  // Commits the tree `files` on top of the branch's head; with `merge_from`
  // the revision's second parent is that revision.
  Hash commit_on(const Context& branch, const Files& files, std::optional<Hash> merge_from = std::nullopt) {
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, head(branch))));
    for (const auto& entry : stdfs::directory_iterator(dir.path())) {
      if (entry.path().filename() != ".vorn") stdfs::remove_all(entry.path());
    }
    for (const auto& [path, content] : files) {
      const stdfs::path p = dir / path;
      stdfs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
      // Every write gets a time no earlier write had, so staging never takes
      // a rewritten file for the one it saw before.
      stdfs::last_write_time(p, stdfs::file_time_type(std::chrono::seconds(1'700'000'000 + ++writes_)));
    }
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(dir.path())));
    EXPECT_TRUE(staged) << staged.error().to_string();
    if (merge_from) {
      auto anchor = block_on(instance::load_staged_revision(context));
      EXPECT_TRUE(anchor && *anchor);
      auto loaded = block_on(state::State::deserialize(context, **anchor));
      EXPECT_TRUE(loaded);
      (*loaded)->set_parent_other(*merge_from);
      (*loaded)->mark_dirty();
      auto written = block_on((*loaded)->serialize(context));
      EXPECT_TRUE(written);
      EXPECT_TRUE(block_on(instance::store_staged_anchor(context, *written)));
    }
    commit::CommitOptions options;
    options.message = "change";
    auto committed = vorn_revision::testing::run_command(
        commit::commit_boxed(context, RepositoryWriteToken::without_guard(), std::move(options)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : Hash::zero();
  }

  ::test_support::TempDir dir;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  vorn_base::types::Partition partition;
  repository::context::SharedContext context;

 private:
  int64_t writes_ = 0;
};

}  // namespace vorn_revision::branch::test_support
