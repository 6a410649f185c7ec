/*
 * Runs the layer listing and the subtree lookup against a scripted fake remote. The listing tests
 * save a layer.toml in a temporary working tree, tell the fake which module connect to delay, and
 * then compare the listed order with the file and the answer order with the script. The lookup
 * test builds a small State in memory and tries source paths that exist and ones that do not.
 */
#include "vorn-revision/src/layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::layer {
namespace {

namespace stdfs = std::filesystem;
using quorrel_fakes::FakeRevisionRemote;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_revision::testing::run_command;
namespace vt = vorn_revision::testing;
using vorn_base::types::Partition;

// One repeated byte makes ids that are easy to tell apart in a failure message.
Partition partition_of(uint8_t fill) {
  Partition p;
  p.bytes.fill(fill);
  return p;
}

// A working tree with a dot directory whose remote is `remote`.
state::SharedContext tree_context(const stdfs::path& dir, const std::shared_ptr<FakeRevisionRemote>& remote) {
  stdfs::create_directories(dir / ".vorn");
  // The connect result goes into the RemoteState as it is, so a failed connect would be carried by
  // the context instead of stopping the test here.
  auto connected = run_command(
      remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/main", .partition = partition_of(1)}));
  return std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{dir, dir / ".vorn"}, vt::memory_immutable_store(), std::make_shared<vt::NullMutableStore>(),
      partition_of(1), {}, RemoteState::from_result(std::move(connected)), nullptr,
      RepositoryContext::default_filesystem(dir)));
}

TEST(LayerList, WithoutALayerFileThereAreNoLayers) {
  test_support::TempDir dir;
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto listed = run_command(list_with_context(tree_context(dir.path(), remote)));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  // An empty answer list shows that the missing file was settled locally.
  EXPECT_TRUE(remote->module_answers().empty()) << "no layer, no remote asked";

  // Here the failure comes from the missing dot directory, whereas above the directory exists and
  // just the file is missing, which is no error.
  auto bare = run_command(list_with_context(vt::memory_context()));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().is<leaf::InvalidArguments>()) << "a context without a dot directory has no layer file";
}

TEST(LayerList, ContextsFollowTheFileOrderWhateverOrderTheRemotesAnswerIn) {
  test_support::TempDir dir;
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = tree_context(dir.path(), remote);
  LayerConfig config;
  // The three ids differ from each other and from the tree's own id 1, so a context put in the
  // wrong slot is noticed.
  config.layers.push_back(Layer{.target_path = "a", .source_path = "", .repository = partition_of(0xA1)});
  config.layers.push_back(Layer{.target_path = "b", .source_path = "src", .repository = partition_of(0xB2)});
  config.layers.push_back(Layer{.target_path = "c", .source_path = "", .repository = partition_of(0xC3)});
  ASSERT_TRUE(run_command(save_config(dir.path() / ".vorn" / "layer.toml", config)));
  // The second layer's remote answers only after both others have: were the
  // contexts derived one after another, this would never finish.
  remote->answer_module_after(partition_of(0xB2), 2);

  // A guard against a hang, not a measure of speed.
  auto guarded = run_command(platform::async::with_timeout(std::chrono::seconds(120), list_with_context(context)));
  // An empty outer result means the time limit ran out; the listing's own error is checked
  // separately after it.
  ASSERT_TRUE(guarded) << "the second layer's remote never answered";
  auto& listed = *guarded;
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  const std::vector<Partition> answered = remote->module_answers();
  ASSERT_EQ(answered.size(), 3u);
  // Confirms that the delay took effect, so the order check below has something to prove.
  EXPECT_EQ(answered.back(), partition_of(0xB2)) << "the second layer's remote answered last";
  for (size_t i = 0; i < 3; ++i) {
    const auto& entry = (*listed)[i];
    EXPECT_EQ(entry.layer.target_path, config.layers[i].target_path);
    EXPECT_EQ(entry.layer.source_path, config.layers[i].source_path);
    ASSERT_TRUE(entry.context);
    // Compares the derived context's repository with the entry at the same index, which fails if
    // results were stored in order of completion.
    EXPECT_EQ(entry.context->repository_id, config.layers[i].repository) << "layer " << i;
  }
}

TEST(LayerSubtree, TheSourcePathsSubtreeIsDrawnUnderTheGivenLabel) {
  auto context = vt::memory_context();
  auto state = state::State::new_empty();
  // Node 0 is the root; src hangs below it and a.txt below src, and their ids serve as the
  // expected nodes.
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
    // Names the source path in a failure, since the cases share the same checks.
    SCOPED_TRACE(c.source_path);
    auto source = util::path::RelativePath::new_from_initial_path(c.source_path);
    ASSERT_TRUE(source);
    // The label is the same for each case, so the path check shows that the result takes its path
    // from the label even when no node is found.
    const auto side = vt::block_on(drawn_subtree_state(context, state, *source, *label));
    EXPECT_EQ(side.mapping.node, c.node);
    EXPECT_EQ(side.path().as_str(), "lib");
    // Holds for the missing paths too: the invalid state keeps the State it was asked about.
    EXPECT_EQ(side.mapping.state, state);
    if (c.node == node::NO_NODE) EXPECT_TRUE(side.address.hash.is_zero());
  }
}

}  // namespace
}  // namespace vorn_revision::layer
