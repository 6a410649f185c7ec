// The merge across linked repositories: which links take no part and why,
// a linked repository that is merged and re-pinned, a run that resumes after
// some links were already merged, and the rollback of the branches made in
// linked repositories when one of them refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::branch::merge {
namespace {

using quorrel_fakes::FakeRevisionRemote;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using test_support::BranchHistory;
using vorn_base::types::Partition;
using vorn_revision::testing::block_on;

Partition partition_of(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

struct Skip {
  std::string path;
  Partition repository;
  uint8_t reason = 0;
  bool operator==(const Skip&) const = default;
};

struct Seen {
  std::mutex mu;
  std::vector<Skip> skips;
  size_t merge_starts = 0;
};

// The link as the working revision holds it.
struct LinkSpec {
  std::string name;
  Partition repository;
  uint32_t flags = 0;
  // Builds the linked repository's history and gives the pin; without it
  // the pin is a lone revision.
  std::function<Hash(BranchHistory&)> history = nullptr;
};

// A history of the linked repository `id`, kept in the stores of `root`.
void share_stores(BranchHistory& linked, const BranchHistory& root, const Partition& id) {
  linked.immutable = root.immutable;
  linked.mutable_store = root.mutable_store;
  linked.partition = id;
  linked.context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(repository::context::ContextPaths{linked.dir.path(), linked.dir / ".vorn"},
                                        root.immutable, root.mutable_store, id, root.context->instance_id,
                                        RemoteState::no_remote(), nullptr,
                                        RepositoryContext::default_filesystem(linked.dir.path()))
          .with_write_token(RepositoryWriteToken::without_guard()));
}

// main: base -> target (the working copy, with the links added); feature:
// base -> source. The repository is connected to the fake server, which
// answers for the linked repositories; its own merge runs from local records.
struct Linked {
  BranchHistory repo;
  std::shared_ptr<FakeRevisionRemote> remote = std::make_shared<FakeRevisionRemote>();
  SharedContext context;
  Context main;
  Context feature;
  Hash base;
  Hash source;
  Hash target;
  std::vector<Hash> pins;  // one revision of each linked repository
  std::vector<std::unique_ptr<BranchHistory>> histories;

  // With `on_feature` the links come with the merged branch instead: its head
  // gains them and the working revision has none.
  explicit Linked(const std::vector<LinkSpec>& links, bool on_feature = false) {
    main = repo.make_branch("main");
    base = repo.commit_on(main, {{"a.txt", "a\n"}});
    feature = repo.make_branch("feature", BranchPoint{main, base});
    source = repo.commit_on(feature, {{"a.txt", "A\n"}});
    const Hash plain = repo.commit_on(main, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
    auto connection = block_on(remote->connect(protocol::ConnectRequest{}));
    EXPECT_TRUE(connection);
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(repository::context::ContextPaths{repo.dir.path(), repo.dir / ".vorn"},
                                          repo.immutable, repo.mutable_store, repo.partition, repo.context->instance_id,
                                          RemoteState(repository::context::Connected{*connection}), nullptr,
                                          RepositoryContext::default_filesystem(repo.dir.path()))
            .with_write_token(RepositoryWriteToken::without_guard()));
    // The revision that gets the link nodes added.
    auto loaded = block_on(state::State::deserialize(context, on_feature ? source : plain));
    EXPECT_TRUE(loaded);
    const SharedState state = *loaded;
    for (const LinkSpec& spec : links) {
      std::optional<Hash> pin;
      if (spec.history) {
        histories.push_back(std::make_unique<BranchHistory>());
        share_stores(*histories.back(), repo, spec.repository);
        pin = spec.history(*histories.back());
      } else {
        auto linked = block_on(context->to_link_context(spec.repository));
        auto linked_state = state::State::new_empty();
        state::test_support::add(linked_state, linked, 0, spec.name + "-content");
        auto written_pin = block_on(linked_state->serialize(linked));
        EXPECT_TRUE(written_pin);
        if (written_pin) pin = *written_pin;
      }
      pins.push_back(pin.value_or(Hash::zero()));
      node::Node n = state::test_support::template_for(spec.name, node::NodeFlags::Link);
      std::memcpy(n.address.context.bytes.data(), spec.repository.bytes.data(), 16);
      n.address.hash = pins.back();
      auto added = block_on(state->node_add(context, spec.name, n, 0));
      EXPECT_TRUE(added) << added.error().to_string();
      EXPECT_TRUE(block_on(state->link_add(context, spec.repository, Partition{}, pins.back(), *added, spec.flags)));
    }
    state->mark_dirty();
    auto written = block_on(state->serialize(context));
    EXPECT_TRUE(written);
    if (on_feature) {
      source = *written;
      target = plain;
      EXPECT_TRUE(block_on(branch::mutable_store(context, "branch-head", feature, source)));
    } else {
      target = *written;
    }
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, target)));
  }

  SharedState load(const Hash& revision) {
    auto loaded = block_on(state::State::deserialize(context, revision));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : state::State::new_empty();
  }

  // The linked repository answers with its pin as the branch's latest.
  void at_source(size_t link, const Partition& repository) {
    protocol::BranchQueryResponse answer;
    answer.id = feature;
    answer.latest = pins[link];
    remote->hold_branch_in(repository, "feature", answer);
  }

  std::expected<Hash, MergeError> run(Seen& seen, SharedState resume) {
    MergeStartOptions options;
    options.cascade = CascadeScope::all_links();
    options.no_commit = true;  // the staged merge is what is looked at
    interface::VornGlobalArgs args;
    args.offline = true;  // the repository's own merge reads local records only
    auto dispatcher = relay::EventDispatcher::make([&seen](const event::VornEvent& e) {
      std::lock_guard lock(seen.mu);
      if (auto p = e.get_if<30>()) {
        Skip s;
        s.path = std::string(p->f0.as_bytes());
        std::memcpy(s.repository.bytes.data(), p->f1.bytes.data(), 16);
        s.reason = p->f2;
        seen.skips.push_back(s);
      }
      if (e.get_if<44>()) ++seen.merge_starts;
    });
    return vorn_revision::testing::run_command_with(
        std::move(args),
        merge_start_all(std::move(options), context, RepositoryWriteToken::without_guard(), load(target), feature, main,
                        std::move(resume)),
        std::move(dispatcher));
  }
};

const Partition kOne = partition_of(0x41);
const Partition kTwo = partition_of(0x42);
const Partition kThree = partition_of(0x43);

// Links that cannot take part are skipped, each with its reason, in the
// order of the link list; no checkpoint is written for them and the
// repository's own merge still runs.
TEST(MergeAcrossLinks, SkippedLinksSendTheirReasonAndNeverFailTheMerge) {
  Linked t({{"off", kOne, state::LINK_DISABLE_AUTO_FOLLOW}, {"away", kTwo, 0}, {"same", kThree, 0}});
  // "off" would be eligible but does not follow; "away" has no answer for
  // the branch; "same" is already pinned at the branch's latest.
  t.at_source(0, kOne);
  t.at_source(2, kThree);
  Seen seen;
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Trace);
  auto merged = t.run(seen, nullptr);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const std::vector<Skip> want = {{"off", kOne, 0}, {"away", kTwo, 1}, {"same", kThree, 2}};
  EXPECT_EQ(seen.skips, want);
  // Each skip is told once, at the library's debug level.
  std::vector<std::string> told;
  for (const auto& r : logs.records()) {
    if (r.target != "vorn_revision::branch::merge" || r.message.rfind("Skipping", 0) != 0) continue;
    EXPECT_EQ(r.level, vorn_base::log::Level::Detail) << r.message;
    told.push_back(r.message);
  }
  const std::vector<std::string> want_told = {"Skipping DisableAutoFollow link at off",
                                              "Skipping inaccessible link at away",
                                              "Skipping link at same — pin already matches source branch"};
  EXPECT_EQ(told, want_told);
  EXPECT_EQ(seen.merge_starts, 1u) << "only the repository itself was merged";
  const SharedState staged = t.load(*merged);
  EXPECT_EQ(staged->parent_self(), t.target);
  EXPECT_EQ(staged->parent_other(), t.source);
  auto entries = block_on(staged->deserialize_link_merge_state(t.context));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty()) << "no link was merged";
  auto links = block_on(staged->link_list(t.context));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);
  for (size_t i = 0; i < links->size(); ++i) EXPECT_EQ((*links)[i].revision, t.pins[i]) << "pins unchanged";
}

// A cascade interrupted after the second of three links: the checkpoint
// names the first two, so only the third is looked at again, and the
// finalised state still lists the two already merged.
TEST(MergeAcrossLinks, AResumedCascadeLooksOnlyAtTheLinksNotYetMerged) {
  // The third linked repository: the merged branch changed a file there.
  Hash third_source;
  const auto diverged = [&third_source](BranchHistory& h) {
    const Context lmain = h.make_branch("main");
    const Hash base = h.commit_on(lmain, {{"x.txt", "x\n"}});
    const Context lfeature = h.make_branch("feature", BranchPoint{lmain, base});
    third_source = h.commit_on(lfeature, {{"x.txt", "X\n"}});
    return h.commit_on(lmain, {{"x.txt", "x\n"}, {"y.txt", "y\n"}});
  };
  Linked t({{"one", kOne, 0}, {"two", kTwo, 0}, {"three", kThree, 0, diverged}});
  // The first two are pinned at the branch's latest already: looked at
  // again, they would be skipped with an event.
  t.at_source(0, kOne);
  t.at_source(1, kTwo);
  protocol::BranchQueryResponse third;
  third.id = t.feature;
  third.latest = third_source;
  t.remote->hold_branch_in(kThree, "feature", third);
  // The checkpoint a run stopped after two links leaves.
  const SharedState checkpoint = t.load(t.target);
  auto listed = block_on(checkpoint->link_list(t.context));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::vector<state::LinkMergeEntry> done;
  for (size_t i = 0; i < 2; ++i) {
    state::LinkMergeEntry entry;
    entry.node = (*listed)[i].node;
    entry.link = (*listed)[i];
    done.push_back(entry);
  }
  ASSERT_TRUE(block_on(checkpoint->serialize_link_merge_state(t.context, done)));
  checkpoint->set_parent_self(t.target);
  checkpoint->set_merge_conflict();
  checkpoint->mark_dirty();
  auto written = block_on(checkpoint->serialize(t.context));
  ASSERT_TRUE(written);
  ASSERT_TRUE(block_on(instance::store_staged_anchor(t.context, *written)));

  Seen seen;
  auto merged = t.run(seen, t.load(*written));
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_TRUE(seen.skips.empty()) << "the first two were not looked at again";
  EXPECT_EQ(seen.merge_starts, 2u) << "the third linked repository, then the repository itself";
  const SharedState staged = t.load(*merged);
  auto entries = block_on(staged->deserialize_link_merge_state(t.context));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u) << "the finalisation gets all three";
  EXPECT_EQ((*entries)[0], done[0]);
  EXPECT_EQ((*entries)[1], done[1]);
  EXPECT_EQ((*entries)[2].node, (*listed)[2].node);
  auto links = block_on(staged->link_list(t.context));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[0].revision, t.pins[0]);
  EXPECT_EQ((*links)[1].revision, t.pins[1]);
  EXPECT_NE((*links)[2].revision, t.pins[2]) << "the third is pinned at its merge";
  auto anchor = block_on(instance::load_staged_revision(t.context));
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_EQ(**anchor, *merged);
}

// The merged branch brings three links that follow no branch of their own.
// The current branch is made in each linked repository; when the second one
// refuses, the branch this run made in the first is deleted again, the one
// the third already had stays, and the merge fails with the second one's
// error.
TEST(MergeAcrossLinks, ASecondLinkedRemoteFailingRollsBackTheBranchesThisRunMade) {
  Linked t({{"one", kOne, 0}, {"two", kTwo, 0}, {"three", kThree, 0}}, /*on_feature=*/true);
  // The branch made in the linked repositories is the current one.
  protocol::BranchQueryResponse existing;
  existing.id = t.main;
  existing.latest = t.pins[2];
  t.remote->hold_branch_in(kThree, "main", existing);
  t.remote->fail_branch_creates_in(kTwo, quorrel_fakes::ProtocolFailure::NotAuthorized);
  Seen seen;
  auto merged = t.run(seen, nullptr);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<leaf::NotAuthorized>()) << merged.error().to_string();
  const auto created = t.remote->created_branches();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].partition, kOne);
  EXPECT_EQ(t.remote->deleted_branches(), (std::vector<std::pair<Partition, Context>>{{kOne, t.main}}));
  EXPECT_TRUE(seen.skips.empty()) << "the working revision has no links of its own";
  EXPECT_EQ(t.repo.head(t.main), t.target) << "nothing was committed";
  // The merge stays in progress, with the links it brought.
  auto anchor = block_on(instance::load_staged_revision(t.context));
  ASSERT_TRUE(anchor && *anchor);
  const SharedState staged = t.load(**anchor);
  EXPECT_EQ(staged->parent_other(), t.source);
  auto links = block_on(staged->link_list(t.context));
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 3u);
}

// Two links that follow the working branch: the merged branch changed
// nothing in the first one's repository since its pin, so it is skipped;
// in the second one's it changed a file, so that repository is merged, a
// checkpoint names it, and the staged merge pins the revision it produced.
TEST(MergeAcrossLinks, ALinkWithoutDivergenceIsSkippedAndADivergedOneIsMergedAndRepinned) {
  Hash same_source;
  Hash real_source;
  const auto unchanged = [&same_source](BranchHistory& h) {
    const Context lmain = h.make_branch("main");
    const Hash base = h.commit_on(lmain, {{"x.txt", "x\n"}});
    const Context lfeature = h.make_branch("feature", BranchPoint{lmain, base});
    EXPECT_TRUE(block_on(branch::mutable_store(h.context, "branch-head", lfeature, base)));
    same_source = base;
    return h.commit_on(lmain, {{"x.txt", "x\n"}, {"y.txt", "y\n"}});
  };
  const auto changed = [&real_source](BranchHistory& h) {
    const Context lmain = h.make_branch("main");
    const Hash base = h.commit_on(lmain, {{"x.txt", "x\n"}});
    const Context lfeature = h.make_branch("feature", BranchPoint{lmain, base});
    real_source = h.commit_on(lfeature, {{"x.txt", "X\n"}});
    return h.commit_on(lmain, {{"x.txt", "x\n"}, {"y.txt", "y\n"}});
  };
  Linked t({{"same", kOne, 0, unchanged}, {"real", kTwo, 0, changed}});
  protocol::BranchQueryResponse one;
  one.id = t.feature;
  one.latest = same_source;
  t.remote->hold_branch_in(kOne, "feature", one);
  protocol::BranchQueryResponse two;
  two.id = t.feature;
  two.latest = real_source;
  t.remote->hold_branch_in(kTwo, "feature", two);
  Seen seen;
  auto merged = t.run(seen, nullptr);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const std::vector<Skip> want = {{"same", kOne, 3}};
  EXPECT_EQ(seen.skips, want);
  EXPECT_EQ(seen.merge_starts, 2u) << "the second linked repository, then the repository itself";
  const SharedState staged = t.load(*merged);
  auto entries = block_on(staged->deserialize_link_merge_state(t.context));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].link.repository, kTwo);
  auto links = block_on(staged->link_list(t.context));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].revision, t.pins[0]) << "the skipped link keeps its pin";
  EXPECT_NE((*links)[1].revision, t.pins[1]) << "the merged link is pinned at its merge";
  EXPECT_NE((*links)[1].revision, real_source);
}

}  // namespace
}  // namespace vorn_revision::branch::merge
