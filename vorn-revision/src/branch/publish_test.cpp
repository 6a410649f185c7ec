// Revisions committed without the remote reach it with the next commit made
// with it: their records and the content they carry are uploaded once, a
// fresh copy with empty stores reads every file of the pushed head from the
// server, and a refused upload keeps both heads where they were.
#include "vorn-revision/src/branch/publish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::branch {
namespace {

namespace stdfs = std::filesystem;
using quorrel_fakes::FakeRevisionRemote;
using quorrel_fakes::ProtocolFailure;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using repository::write_token::RepositoryWriteToken;
using test_support::BranchHistory;
using test_support::Files;
using vorn_base::types::Address;
using vorn_revision::testing::block_on;

// The repository of `repo` once more, over its own stores or the given
// ones, connected to the fake server.
SharedContext connected(const BranchHistory& repo, const std::shared_ptr<FakeRevisionRemote>& fake,
                        std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable,
                        std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store) {
  auto connection = block_on(fake->connect(protocol::ConnectRequest{}));
  EXPECT_TRUE(connection);
  RepositoryContext context = RepositoryContext::new_with_state(
                                  repository::context::ContextPaths{repo.dir.path(), repo.dir / ".vorn"},
                                  std::move(immutable), std::move(mutable_store), repo.partition,
                                  repo.context->instance_id, RemoteState(repository::context::Connected{*connection}),
                                  nullptr, RepositoryContext::default_filesystem(repo.dir.path()))
                                  .with_write_token(RepositoryWriteToken::without_guard());
  // As an opened repository with a remote: its writes go to the server.
  context.skip_remote_write = false;
  return std::make_shared<const RepositoryContext>(std::move(context));
}

// A copy of the repository with empty stores of its own, which reads
// everything from the server.
SharedContext fresh_copy(const BranchHistory& repo, const std::shared_ptr<FakeRevisionRemote>& fake) {
  auto immutable = vorn_revision::testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  EXPECT_TRUE(opened);
  return connected(repo, fake, immutable, opened->first);
}

// Every file of the revision as `context` reads it.
Files tree_of(SharedContext context, const Hash& revision, const Files& expected) {
  Files found;
  auto loaded = block_on(state::State::deserialize(context, revision));
  if (!loaded) {
    ADD_FAILURE() << "revision " << revision.to_string() << ": " << loaded.error().to_string();
    return found;
  }
  for (const auto& [path, content] : expected) {
    auto node = block_on((*loaded)->find_node(context, path));
    if (!node) {
      found[path] = "<no node: " + node.error().to_string() + ">";
      continue;
    }
    auto bytes = block_on(immutable::read(context, node->address, immutable::read_options_from_repository(*context)));
    found[path] = bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                        : "<unreadable: " + bytes.error().to_string() + ">";
  }
  return found;
}

Hash remote_head(const FakeRevisionRemote& fake, const BranchHistory& repo, const Context& branch) {
  auto key = mutable_key("branch-head", repo.partition, branch);
  return fake.value(key.hash, key.key_type).value_or(Hash::zero());
}

class PublishLine : public ::testing::Test {
 protected:
  PublishLine() {
    offline = repo.context;
    online = connected(repo, fake, repo.immutable, repo.mutable_store);
    main = repo.make_branch("main");
  }

  // The whole tree `files` staged and committed through `context`; the
  // commit's own answer.
  std::expected<Hash, commit::CommitError> commit(const SharedContext& context, const Files& files) {
    repo.context = context;
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, main)));
    for (const auto& entry : stdfs::directory_iterator(repo.dir.path())) {
      if (entry.path().filename() != ".vorn") stdfs::remove_all(entry.path());
    }
    for (const auto& [path, content] : files) {
      const stdfs::path p = repo.dir / path;
      stdfs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
      stdfs::last_write_time(p, stdfs::file_time_type(std::chrono::seconds(1'700'000'000 + ++writes_)));
    }
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(repo.dir.path())));
    EXPECT_TRUE(staged) << staged.error().to_string();
    commit::CommitOptions options;
    options.message = "change";
    return vorn_revision::testing::run_command(
        commit::commit_boxed(context, RepositoryWriteToken::without_guard(), std::move(options)));
  }
  Hash committed(const SharedContext& context, const Files& files) {
    auto made = commit(context, files);
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : Hash::zero();
  }

  BranchHistory repo;
  std::shared_ptr<FakeRevisionRemote> fake = std::make_shared<FakeRevisionRemote>();
  SharedContext offline;
  SharedContext online;
  Context main;

 private:
  int64_t writes_ = 0;
};

const Files kFirst{{"a.txt", "one\n"}, {"keep/b.txt", "bee\n"}};
const Files kOffline{{"a.txt", "one, offline\n"}, {"keep/b.txt", "bee\n"}, {"new/c.txt", "sea, offline\n"}};
const Files kSecondOffline{
    {"a.txt", "one, offline\n"}, {"keep/b.txt", "bee, offline\n"}, {"new/c.txt", "sea, offline\n"}};
const Files kOnline{{"a.txt", "one, offline\n"},
                    {"keep/b.txt", "bee, offline\n"},
                    {"new/c.txt", "sea, offline\n"},
                    {"d.txt", "dee, online\n"}};

TEST_F(PublishLine, TheNextCommitPublishesOfflineRevisionsOnce) {
  const Hash first = committed(online, kFirst);
  const Hash here = committed(offline, kOffline);
  const Hash there = committed(offline, kSecondOffline);
  ASSERT_FALSE(fake->holds_fragment(Address{here, Context::zero()}));
  ASSERT_EQ(remote_head(*fake, repo, main), first);

  const Hash pushed = committed(online, kOnline);
  EXPECT_EQ(remote_head(*fake, repo, main), pushed);
  // Every revision of the line and every file in it, read by a copy that
  // holds nothing of its own.
  auto copy = fresh_copy(repo, fake);
  EXPECT_EQ(tree_of(copy, pushed, kOnline), kOnline);
  EXPECT_EQ(tree_of(copy, there, kSecondOffline), kSecondOffline);
  EXPECT_EQ(tree_of(copy, here, kOffline), kOffline);

  // Nothing went up twice, and nothing is left to publish.
  for (const auto& [address, count] : fake->puts()) EXPECT_EQ(count, 1) << address.to_string();
  auto again = vorn_revision::testing::run_command(publish_line(online, pushed));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->revisions, 0u);
  EXPECT_EQ(again->fragments, 0u);
  // A later commit uploads only what it wrote itself.
  const Files next{{"a.txt", "one, online\n"}, {"d.txt", "dee, online\n"}};
  committed(online, next);
  for (const auto& [address, count] : fake->puts()) EXPECT_EQ(count, 1) << address.to_string();
}

TEST_F(PublishLine, ARefusedUploadKeepsBothHeads) {
  const Hash first = committed(online, kFirst);
  const Hash here = committed(offline, kOffline);
  fake->refuse_puts(ProtocolFailure::NotAuthorized);
  auto refused = commit(online, kOnline);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("The remote did not take fragment"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(remote_head(*fake, repo, main), first);
  EXPECT_EQ(repo.head(main), here);
  EXPECT_FALSE(fake->holds_fragment(Address{here, Context::zero()}));

  // Once the server takes uploads again, the next commit publishes it all.
  fake->refuse_puts(std::nullopt);
  const Hash pushed = committed(online, kOnline);
  EXPECT_EQ(remote_head(*fake, repo, main), pushed);
  EXPECT_EQ(tree_of(fresh_copy(repo, fake), pushed, kOnline), kOnline);
}

// With nothing held here only, publishing looks at the new revision and its
// parents and uploads nothing.
TEST_F(PublishLine, AnOnlineLineHasNothingToPublish) {
  committed(online, kFirst);
  const Hash second = committed(online, kOnline);
  const size_t puts = fake->puts().size();
  auto published = vorn_revision::testing::run_command(publish_line(online, second));
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(published->revisions, 0u);
  EXPECT_EQ(published->fragments, 0u);
  EXPECT_EQ(fake->puts().size(), puts);
}

}  // namespace
}  // namespace vorn_revision::branch
