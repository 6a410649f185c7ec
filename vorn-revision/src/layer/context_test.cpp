/*
 * Checks that layer contexts are derived concurrently yet returned in file order, and that a
 * source path selects the right subtree. A remote written for these tests holds back one
 * repository's connect until a set number of others have been answered, which makes the order of
 * the answers predictable. The tests write a real layer.toml into a temporary directory and list
 * it through a context connected to that remote. The subtree test needs no remote and works on a
 * small State in memory.
 */
#include "vorn-revision/src/layer/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::layer {
namespace {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_revision::testing::run_command;
namespace vt = vorn_revision::testing;
using vorn_base::types::Partition;

// Repeats one byte through the whole id, so ids made from different fills differ.
Partition partition_of(uint8_t fill) {
  Partition p;
  p.bytes.fill(fill);
  return p;
}

namespace vp = protocol;

// A remote whose module connect for one repository answers only once
// `others` module connects of other repositories have; it records the order
// of the answers. Nothing else is served.
class HoldingRemote final : public vp::Connection, public std::enable_shared_from_this<HoldingRemote> {
 public:
  HoldingRemote(Partition held, size_t others) : held_(held), others_(others) {}

  // Returns a copy made under the lock, so the caller can inspect it while connects are still
  // adding answers.
  std::vector<Partition> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }

  // Waits in a loop because a wake-up says only that some answer was added, not that enough of
  // them are there. The lock is never held across a co_await.
  vp::ProtocolResult<std::shared_ptr<vp::Connection>> connect_module(Partition id) override {
    for (;;) {
      // Registering comes before the check: an answer recorded between the check and the wait then
      // still wakes this waiter. In the other order that wake-up could be missed and the connect
      // would hang.
      auto registered = answered_.notified();
      if (may_answer(id)) break;
      auto waiting = registered.wait();
      co_await std::move(waiting);
    }
    {
      // The answer is recorded before the waiters are notified, so a woken connect already counts
      // it, and the lock is released first, so that connect can take it at once.
      std::lock_guard lock(mu_);
      answers_.push_back(id);
    }
    answered_.notify_waiters();
    // shared_from_this needs an object owned by a shared_ptr, so the tests create the remote with
    // make_shared.
    co_return std::static_pointer_cast<vp::Connection>(shared_from_this());
  }

  bool is_broken() const override { return false; }
  std::optional<vp::EnvironmentAnswer> environment() const override { return std::nullopt; }
  std::string user_name() const override { return {}; }
  bool storage_refused() const override { return true; }
  void invalidate_all_sessions() override {}
  vp::ProtocolResult<void> ensure_storage_connected() override { co_return std::unexpected(refused()); }
  std::shared_ptr<vp::StorageConnector> storage_connector() override { return nullptr; }
  vp::ProtocolResult<std::shared_ptr<vp::SessionPool>> session_pool(std::string, Partition) override {
    co_return std::unexpected(refused());
  }
  std::shared_ptr<platform::async::Semaphore> cache_get_permits(size_t) override { return nullptr; }
  vp::ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>> session(Partition,
                                                                                          std::string) override {
    co_return std::unexpected(refused());
  }
  vp::ProtocolResult<std::shared_ptr<vp::Repository>> repository() override { co_return std::unexpected(refused()); }
  vp::ProtocolResult<std::shared_ptr<vp::Admin>> admin() override { co_return std::unexpected(refused()); }

 private:
  static vp::ProtocolError refused() { return vp::ProtocolError(leaf::NotSupported{"not served here"}); }
  // With 0xB2 held and two others required, answers of 0xA1 alone give 1 and the connect waits;
  // 0xA1 and 0xC3 give 2 and it may go. Answers for the held id itself do not count.
  bool may_answer(const Partition& id) const {
    std::lock_guard lock(mu_);
    if (id != held_) return true;
    size_t others = 0;
    for (const auto& answered : answers_)
      if (answered != id) ++others;
    return others >= others_;
  }

  // Set once in the constructor and const, so these two are read without regard to the lock.
  const Partition held_;
  const size_t others_;
  mutable std::mutex mu_;
  std::vector<Partition> answers_;  // guarded by mu_
  platform::async::Notify answered_;
};

// A working tree with a dot directory whose remote is `remote`.
state::SharedContext tree_context(const stdfs::path& dir, std::shared_ptr<vp::Connection> remote) {
  stdfs::create_directories(dir / ".vorn");
  // The tree's own repository is id 1, which differs from the layer ids used in the tests, so a
  // context that was not derived would show up in the repository_id check.
  return std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{dir, dir / ".vorn"}, vt::memory_immutable_store(), std::make_shared<vt::NullMutableStore>(),
      partition_of(1), {}, RemoteState(repository::context::Connected{std::move(remote)}), nullptr,
      RepositoryContext::default_filesystem(dir)));
}

TEST(LayerList, WithoutALayerFileThereAreNoLayers) {
  test_support::TempDir dir;
  // The remote would hold 0xB2, but with no layer listed nothing asks it to connect.
  auto remote = std::make_shared<HoldingRemote>(partition_of(0xB2), 2);
  auto listed = run_command(list_with_context(tree_context(dir.path(), remote)));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(remote->answers().empty()) << "no layer, no remote asked";

  // This context lives in memory without a dot directory, so listing stops at the path, before any
  // file is looked for.
  auto bare = run_command(list_with_context(vt::memory_context()));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().is<leaf::InvalidArguments>()) << "a context without a dot directory has no layer file";
}

TEST(LayerList, ContextsFollowTheFileOrderWhateverOrderTheRemotesAnswerIn) {
  test_support::TempDir dir;
  // The second layer's remote answers only after both others have: were the
  // contexts derived one after another, this would never finish.
  auto remote = std::make_shared<HoldingRemote>(partition_of(0xB2), 2);
  auto context = tree_context(dir.path(), remote);
  LayerConfig config;
  // Layers one and three may connect freely; the held one sits between them, so the order of
  // answers must differ from the file order.
  config.layers.push_back(Layer{.target_path = "a", .source_path = "", .repository = partition_of(0xA1)});
  config.layers.push_back(Layer{.target_path = "b", .source_path = "src", .repository = partition_of(0xB2)});
  config.layers.push_back(Layer{.target_path = "c", .source_path = "", .repository = partition_of(0xC3)});
  // The config is passed as a copy, because its entries are compared with the listed ones below.
  ASSERT_TRUE(run_command(save_config(dir.path() / ".vorn" / "layer.toml", config)));

  // A guard against a hang, not a measure of speed.
  auto guarded = run_command(platform::async::with_timeout(std::chrono::seconds(120), list_with_context(context)));
  // The outer result tells whether the time limit was kept, the inner one whether the listing
  // succeeded; they are checked apart so that a failure names its cause.
  ASSERT_TRUE(guarded) << "the second layer's remote never answered";
  auto& listed = *guarded;
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  const std::vector<Partition> answered = remote->answers();
  ASSERT_EQ(answered.size(), 3u);
  // Proves that the answers really came out of file order; without this the loop below could pass
  // on an order that was never disturbed.
  EXPECT_EQ(answered.back(), partition_of(0xB2)) << "the second layer's remote answered last";
  for (size_t i = 0; i < 3; ++i) {
    const auto& entry = (*listed)[i];
    EXPECT_EQ(entry.layer.target_path, config.layers[i].target_path);
    EXPECT_EQ(entry.layer.source_path, config.layers[i].source_path);
    ASSERT_TRUE(entry.context);
    // The repository id shows that the context landed beside its own layer and not in the slot of
    // whichever finished first.
    EXPECT_EQ(entry.context->repository_id, config.layers[i].repository) << "layer " << i;
  }
}

TEST(LayerSubtree, TheSourcePathsSubtreeIsDrawnUnderTheGivenLabel) {
  auto context = vt::memory_context();
  auto state = state::State::new_empty();
  // Builds src below the root, node 0, and a.txt below src. The returned ids are the nodes
  // expected in the cases.
  const uint32_t src = state::test_support::add(state, context, 0, "src", node::NodeFlags::StagedAdd);
  const uint32_t file = state::test_support::add(state, context, src, "a.txt");
  auto label = util::path::RelativePath::new_from_initial_path("lib");
  ASSERT_TRUE(label);
  struct Case {
    std::string source_path;
    uint32_t node;
  };
  const std::vector<Case> cases = {
      {"", 0},                     // the whole State
      {"src", src},                // a directory
      {"src/a.txt", file},         // a file
      {"missing", node::NO_NODE},  // nothing there: the side without a node
      {"src/a.txt/below", node::NO_NODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_path);
    auto source = util::path::RelativePath::new_from_initial_path(c.source_path);
    ASSERT_TRUE(source);
    // The label "lib" differs from every source path tried, so a result labelled with the source
    // path would fail.
    const auto side = vt::block_on(drawn_subtree_state(context, state, *source, *label));
    EXPECT_EQ(side.mapping.node, c.node);
    EXPECT_EQ(side.path().as_str(), "lib");
    // Without a node the state still carries the State that was passed in; only the node and the
    // address are empty.
    EXPECT_EQ(side.mapping.state, state);
    if (c.node == node::NO_NODE) {
      EXPECT_TRUE(side.address.hash.is_zero());
    }
  }
}

}  // namespace
}  // namespace vorn_revision::layer
