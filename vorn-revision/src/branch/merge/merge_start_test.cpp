// The branch merge end to end on committed branches: which revision is
// merged, a clean merge that commits itself, a conflicted one that stays
// staged, the refusals and the merge carry, and the metadata a merge
// inherits.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/branch/diff3.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/test_branch_history.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/merge_carry.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::branch::merge {
namespace {

namespace stdfs = std::filesystem;
using quorrel_fakes::FakeRevisionRemote;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using test_support::BranchHistory;
using vorn_revision::testing::block_on;

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a command sent, in order.
struct Events {
  std::mutex mu;
  std::vector<uint32_t> kinds;
  std::vector<Hash> merged;   // merge-start revisions
  std::vector<uint8_t> ends;  // merge-end conflict flags
  std::vector<std::string> conflicts;

  void take(const event::VornEvent& e) {
    std::lock_guard lock(mu);
    kinds.push_back(e.index());
    if (auto p = e.get_if<44>()) merged.push_back(p->f1);
    if (auto p = e.get_if<45>()) ends.push_back(p->f2);
    if (auto p = e.get_if<29>()) conflicts.emplace_back(p->f0.as_bytes());
  }
};

struct Flags {
  bool offline = true;
  bool dry_run = false;
  std::string user;
};

template <class T>
T run(Events& events, boost::asio::awaitable<T> body, Flags flags = {}) {
  interface::VornGlobalArgs args;
  args.offline = flags.offline;
  args.dry_run = flags.dry_run;
  auto with_user = [](std::string user, boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
    if (!user.empty()) {
      auto setting = runtime::execution_context()->set_user_id(std::move(user));
      co_await std::move(setting);
    }
    co_return co_await std::move(inner);
  };
  return vorn_revision::testing::run_command_with(
      std::move(args), with_user(flags.user, std::move(body)),
      relay::EventDispatcher::make([&events](const event::VornEvent& e) { events.take(e); }));
}

SharedState load(BranchHistory& repo, const Hash& revision) {
  auto loaded = block_on(state::State::deserialize(repo.context, revision));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return loaded ? *loaded : state::State::new_empty();
}

Hash staged_anchor(BranchHistory& repo) {
  auto anchor = block_on(instance::load_staged_revision(repo.context));
  return anchor && *anchor ? **anchor : Hash::zero();
}

std::string error_text(const MergeError& e) { return e.to_string(); }

// --- which revision is merged ------------------------------------------------------------------

// main: base -> m1 (the working copy); feature: f1 -> f2; other: o1 (another
// line); merged: f3 on feature whose second parent is g, a revision of
// "other". The remote's head and the local head of "feature" are set per
// case; the merge runs dry, so nothing of one case reaches the next.
TEST(MergeRevision, LocalAndRemoteLatestDecide) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash base = repo.commit_on(main, {{"a.txt", "a\n"}});
  const Context feature = repo.make_branch("feature", BranchPoint{main, base});
  const Hash f1 = repo.commit_on(feature, {{"a.txt", "a\n"}, {"f.txt", "1\n"}});
  const Hash f2 = repo.commit_on(feature, {{"a.txt", "a\n"}, {"f.txt", "2\n"}});
  const Context other = repo.make_branch("other", BranchPoint{main, base});
  const Hash g = repo.commit_on(other, {{"a.txt", "a\n"}, {"g.txt", "g\n"}});
  const Hash f3 = repo.commit_on(feature, {{"a.txt", "a\n"}, {"f.txt", "3\n"}, {"g.txt", "g\n"}}, g);
  const Hash m1 = repo.commit_on(main, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});

  auto fake = std::make_shared<FakeRevisionRemote>();
  auto connection = block_on(fake->connect(protocol::ConnectRequest{}));
  ASSERT_TRUE(connection);
  auto remote_context = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(repository::context::ContextPaths{repo.dir.path(), repo.dir / ".vorn"},
                                        repo.immutable, repo.mutable_store, repo.partition, repo.context->instance_id,
                                        RemoteState(repository::context::Connected{*connection}), nullptr,
                                        RepositoryContext::default_filesystem(repo.dir.path()))
          .with_write_token(RepositoryWriteToken::without_guard()));
  const auto set_local = [&](const Hash& head) {
    ASSERT_TRUE(block_on(branch::mutable_store(repo.context, "branch-head", feature, head)));
  };
  // No head: the service answers the query with an error.
  const auto set_remote = [&](std::optional<Hash> head, bool asked) {
    if (!head) {
      if (asked) fake->fail_next_branch_queries(quorrel_fakes::ProtocolFailure::Disconnected);
      return;
    }
    protocol::BranchQueryResponse answer;
    answer.id = feature;
    answer.latest = *head;
    fake->hold_branch("feature", answer);
  };

  struct Case {
    std::string name;
    Context source;
    Hash local;
    std::optional<Hash> remote;
    bool offline;
    Hash merged;             // zero: the merge fails
    std::string error_part;  // in the failure's text
  };
  const Hash Z = Hash::zero();
  const Context unknown = fallback_id("nobody");
  const std::vector<Case> cases = {
      {"equal heads", feature, f2, f2, false, f2, ""},
      {"only the remote knows a head", feature, Z, f2, false, f2, ""},
      {"remote ahead", feature, f1, f2, false, f2, ""},
      {"remote ahead, it merged the local head", feature, g, f3, false, f3, ""},
      {"local ahead", feature, f2, f1, false, f2, ""},
      {"diverged", feature, f2, g, false, Z, "locating divergent source revision"},
      {"offline, no local head", feature, Z, f2, true, Z, "Unable to load latest revision"},
      {"offline, unknown branch", unknown, Z, std::nullopt, true, Z, "Branch not found"},
      {"the remote does not know the branch", feature, f1, std::nullopt, false, f1, ""},
      {"a branch into itself", main, m1, std::nullopt, false, Z, "Cannot merge a branch with itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.source == feature) set_local(c.local);
    set_remote(c.remote, !c.offline && c.source == feature);
    Events events;
    Flags flags;
    flags.offline = c.offline;
    flags.dry_run = true;
    auto merged =
        run(events, merge_repository(m1, c.source, main, remote_context, load(repo, m1), std::nullopt), flags);
    if (c.merged.is_zero()) {
      ASSERT_FALSE(merged);
      EXPECT_NE(error_text(merged.error()).find(c.error_part), std::string::npos) << error_text(merged.error());
      continue;
    }
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(merged->source, c.merged);
    ASSERT_EQ(events.merged.size(), 1u);
    EXPECT_EQ(events.merged[0], c.merged);
    EXPECT_EQ(staged_anchor(repo), Z) << "a dry run moves no anchor";
  }
  // The diverged case fails below the history search.
  set_local(f2);
  set_remote(g, true);
  Events events;
  Flags flags;
  flags.offline = false;
  auto diverged = run(events, merge_repository(m1, feature, main, remote_context, load(repo, m1), std::nullopt), flags);
  ASSERT_FALSE(diverged);
  EXPECT_NE(error_text(diverged.error()).find("no revision found"), std::string::npos) << error_text(diverged.error());
  EXPECT_EQ(read_text(repo.dir / "m.txt"), "m\n") << "nothing was written";
}

// --- merges that commit, and merges that stop -----------------------------------------------------

struct TwoSides {
  BranchHistory repo;
  Context main;
  Context feature;
  Hash base;
  Hash source;
  Hash target;

  // feature and main each change the files given from a common base; the
  // working copy is left on main's head.
  TwoSides(const test_support::Files& base_files, const test_support::Files& feature_files,
           const test_support::Files& main_files) {
    main = repo.make_branch("main");
    base = repo.commit_on(main, base_files);
    feature = repo.make_branch("feature", BranchPoint{main, base});
    source = repo.commit_on(feature, feature_files);
    target = repo.commit_on(main, main_files);
  }
};

TEST(MergeStart, ACleanMergeCommitsOnceWithBothParents) {
  for (const std::string user : {"", "ada"}) {
    SCOPED_TRACE(user.empty() ? "no user id" : "with a user id");
    TwoSides t({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "A\n"}, {"b.txt", "b\n"}},
               {{"a.txt", "a\n"}, {"b.txt", "B\n"}});
    Events events;
    Flags flags;
    flags.user = user;
    auto merged =
        run(events, merge_start(MergeStartOptions(), t.repo.context, RepositoryWriteToken::without_guard(), t.feature),
            flags);
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(read_text(t.repo.dir / "a.txt"), "A\n");
    EXPECT_EQ(read_text(t.repo.dir / "b.txt"), "B\n");
    EXPECT_EQ(t.repo.head(t.main), *merged) << "the merge is main's new head";
    const SharedState state = load(t.repo, *merged);
    // Merged into another branch: the current revision first.
    EXPECT_EQ(state->parent_self(), t.target);
    EXPECT_EQ(state->parent_other(), t.source);
    EXPECT_EQ(state->revision_number(), load(t.repo, t.target)->revision_number() + 1) << "one commit on top";
    auto metadata = block_on(metadata::Metadata::deserialize(state->metadata_hash(), t.repo.context));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->get_branch().value_or(Context::zero()), t.main);
    auto by = metadata->get_string("merged-by");
    EXPECT_EQ(by.has_value(), !user.empty());
    if (by) {
      EXPECT_EQ(*by, user);
    }
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0], 0);
    EXPECT_TRUE(events.conflicts.empty());
  }
}

TEST(MergeStart, NoCommitAndDryRunStopAtTheStagedMerge) {
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "no_commit");
    TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
    MergeStartOptions options;
    options.no_commit = !dry;
    Events events;
    Flags flags;
    flags.dry_run = dry;
    auto merged =
        run(events, merge_start(std::move(options), t.repo.context, RepositoryWriteToken::without_guard(), t.feature),
            flags);
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(t.repo.head(t.main), t.target) << "no commit";
    EXPECT_EQ(staged_anchor(t.repo), dry ? Hash::zero() : *merged);
    EXPECT_EQ(read_text(t.repo.dir / "a.txt"), dry ? "a\n" : "A\n");
    const SharedState staged = load(t.repo, *merged);
    EXPECT_EQ(staged->parent_self(), t.target);
    EXPECT_EQ(staged->parent_other(), t.source);
  }
}

TEST(MergeStart, ATextConflictStaysStagedAndBlocksTheNextMerge) {
  TwoSides t({{"clash.txt", "1\n2\n3\n"}}, {{"clash.txt", "1\nmine\n3\n"}}, {{"clash.txt", "1\ntheirs\n3\n"}});
  Events events;
  auto merged =
      run(events, merge_start(MergeStartOptions(), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
  ASSERT_TRUE(merged) << error_text(merged.error());
  EXPECT_EQ(t.repo.head(t.main), t.target) << "a conflicted merge commits nothing";
  EXPECT_EQ(staged_anchor(t.repo), *merged);
  EXPECT_TRUE(load(t.repo, *merged)->is_conflict());
  EXPECT_EQ(read_text(t.repo.dir / "clash.txt"),
            "1\n<<<<<<< ours\ntheirs\n||||||| original\n2\n=======\nmine\n>>>>>>> theirs\n3\n");
  EXPECT_TRUE(stdfs::exists(t.repo.dir / "clash.txt~theirs"));
  EXPECT_TRUE(stdfs::exists(t.repo.dir / "clash.txt~base"));
  ASSERT_EQ(events.ends.size(), 1u);
  EXPECT_EQ(events.ends[0], 1);
  EXPECT_EQ(events.conflicts, std::vector<std::string>{"clash.txt"});
  // merge start, progress, merge end, then the conflict.
  const auto at = [&](uint32_t kind) {
    return std::find(events.kinds.begin(), events.kinds.end(), kind) - events.kinds.begin();
  };
  EXPECT_LT(at(44), at(45));
  EXPECT_LT(at(45), at(29));

  // The conflicted State holds staged merge marks, so the next merge is
  // refused before anything is written.
  Events again;
  auto refused =
      run(again, merge_start(MergeStartOptions(), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("Cannot merge with staged state"), std::string::npos)
      << error_text(refused.error());
  EXPECT_EQ(staged_anchor(t.repo), *merged);
}

// A staged State with dirty marks only: the merge carries them, with the
// current revision and the branch's local head as parents.
SharedState dirty_staged(TwoSides& t, const std::vector<std::string>& paths, bool as_merge) {
  const SharedState staged = load(t.repo, t.target);
  for (const std::string& p : paths) {
    auto found = block_on(staged->find_node(t.repo.context, p));
    EXPECT_TRUE(found);
    auto link = block_on(staged->find_node_link(t.repo.context, p));
    EXPECT_TRUE(link);
    EXPECT_TRUE(block_on(staged->node_mark_dirty(t.repo.context, link->node, node::NodeFlags::DirtyModify, false)));
  }
  if (as_merge) staged->set_parent_other(t.source);
  staged->mark_dirty();
  auto written = block_on(staged->serialize(t.repo.context));
  EXPECT_TRUE(written);
  EXPECT_TRUE(block_on(instance::store_staged_anchor(t.repo.context, *written)));
  return staged;
}

TEST(MergeStart, DirtyMarksAreCarriedWithBothParents) {
  TwoSides t({{"a.txt", "a\n"}, {"d/x.txt", "x\n"}}, {{"a.txt", "A\n"}, {"d/x.txt", "x\n"}},
             {{"a.txt", "a\n"}, {"d/x.txt", "x\n"}, {"m.txt", "m\n"}});
  dirty_staged(t, {"m.txt", "d/x.txt"}, false);
  const Hash dirty_address = staged_anchor(t.repo);
  MergeStartOptions options;
  options.no_commit = true;  // a commit would take the carry
  Events events;
  auto merged =
      run(events, merge_start(std::move(options), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
  ASSERT_TRUE(merged) << error_text(merged.error());
  auto carry = block_on(merge_carry::load(t.repo.context));
  ASSERT_TRUE(carry);
  ASSERT_TRUE(block_on(merge_carry::remove(t.repo.context)));
  // A dry run leaves no carry behind.
  Events dry_events;
  Flags dry;
  dry.dry_run = true;
  ASSERT_TRUE(block_on(instance::store_staged_anchor(t.repo.context, dirty_address)));
  MergeStartOptions again;
  again.no_commit = true;
  auto dry_merged = run(
      dry_events, merge_start(std::move(again), t.repo.context, RepositoryWriteToken::without_guard(), t.feature), dry);
  ASSERT_TRUE(dry_merged) << error_text(dry_merged.error());
  EXPECT_FALSE(block_on(merge_carry::load(t.repo.context)));
  std::vector<std::string> paths;
  for (const auto& p : carry->paths) paths.emplace_back(p.as_str());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"d/x.txt", "m.txt"}));
  EXPECT_EQ(carry->first_parent, t.target);
  EXPECT_EQ(carry->second_parent, t.source) << "the merged branch's local head";
}

TEST(MergeStart, RefusalsWriteNothing) {
  // Staged changes.
  {
    TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
    std::ofstream(t.repo.dir / "new.txt") << "new";
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(t.repo.context, file::stage::checkpoint_stage_args(t.repo.dir.path())));
    ASSERT_TRUE(staged);
    const Hash anchor = staged_anchor(t.repo);
    Events events;
    auto refused =
        run(events, merge_start(MergeStartOptions(), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
    ASSERT_FALSE(refused);
    EXPECT_NE(error_text(refused.error()).find("Cannot merge with staged state"), std::string::npos)
        << error_text(refused.error());
    EXPECT_EQ(staged_anchor(t.repo), anchor);
    EXPECT_FALSE(block_on(merge_carry::load(t.repo.context)));
    EXPECT_TRUE(events.merged.empty());
  }
  // A merge in progress with dirty marks only: refused, and the carry of
  // the merge in progress stays as it was.
  {
    TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
    dirty_staged(t, {"m.txt"}, true);
    std::vector<RelativePath> earlier{RelativePath::from_str("a.txt")};
    ASSERT_TRUE(block_on(merge_carry::store(t.repo.context, earlier, t.target, t.source)));
    const auto key = merge_carry::carry_key();
    auto before = block_on(
        store::handles::ReadHandle(t.repo.mutable_store).load(t.repo.context->repository_id, key.hash, key.key_type));
    ASSERT_TRUE(before);
    Events events;
    auto refused =
        run(events, merge_start(MergeStartOptions(), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
    ASSERT_FALSE(refused);
    EXPECT_NE(error_text(refused.error()).find("A merge is already in progress"), std::string::npos)
        << error_text(refused.error());
    auto after = block_on(
        store::handles::ReadHandle(t.repo.mutable_store).load(t.repo.context->repository_id, key.hash, key.key_type));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before) << "the refused merge left the carry alone";
  }
  // Per-link messages need a linked scope.
  {
    TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
    MergeStartOptions options;
    options.link_messages["lib"] = "text";
    Events events;
    auto refused =
        run(events, merge_start(std::move(options), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<leaf::InvalidArguments>());
    EXPECT_TRUE(events.merged.empty());
  }
}

TEST(MergeStartAllLinks, WithoutLinksTheRepositoryMergeCommits) {
  TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
  MergeStartOptions options;
  options.cascade = CascadeScope::all_links();
  Events events;
  auto merged =
      run(events, merge_start(std::move(options), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
  ASSERT_TRUE(merged) << error_text(merged.error());
  EXPECT_EQ(t.repo.head(t.main), *merged);
  const SharedState state = load(t.repo, *merged);
  EXPECT_EQ(state->parent_self(), t.target);
  EXPECT_EQ(state->parent_other(), t.source);
  EXPECT_EQ(read_text(t.repo.dir / "a.txt"), "A\n");
  EXPECT_EQ(std::count(events.kinds.begin(), events.kinds.end(), 30u), 0) << "no link was skipped";
}

TEST(MergeStartAllLinks, AStagedMergeWithoutLinkCheckpointsIsRefused) {
  TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
  dirty_staged(t, {}, true);
  const Hash anchor = staged_anchor(t.repo);
  MergeStartOptions options;
  options.cascade = CascadeScope::all_links();
  Events events;
  auto refused =
      run(events, merge_start(std::move(options), t.repo.context, RepositoryWriteToken::without_guard(), t.feature));
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("Cannot merge with staged state"), std::string::npos)
      << error_text(refused.error());
  EXPECT_EQ(staged_anchor(t.repo), anchor);
  EXPECT_TRUE(events.merged.empty());
}

// --- conflicts of a linked repository in the mounting repository's paths -------------------------

TEST(MountConflictChange, PathsBelowTheExposedNodeMountUnderTheLink) {
  BranchHistory repo;
  const Context main = repo.make_branch("main");
  const Hash revision = repo.commit_on(main, {{"lib/x.txt", "x\n"}, {"lib/y.txt", "y\n"}, {"top.txt", "t\n"}});
  const SharedState state = load(repo, revision);
  const auto side = [&](const std::string& path) {
    change::NodeChangeState s;
    auto found = block_on(state->find_node_link(repo.context, path));
    EXPECT_TRUE(found) << path;
    s.mapping.repository = repo.context;
    s.mapping.state = state;
    s.mapping.path = RelativePath::from_str(path);
    s.mapping.node = found ? found->node : node::NO_NODE;
    return s;
  };
  const auto nothing = [&]() {
    change::NodeChangeState s;
    s.mapping.repository = repo.context;
    s.mapping.state = state;
    s.mapping.node = node::NO_NODE;
    return s;
  };
  struct Case {
    std::string name;
    change::FileAction action;
    std::string from;  // empty: no node
    std::string to;    // empty: no node
    std::string exposed;
    std::optional<std::pair<std::string, std::string>> mounted;  // (from path, to path)
  };
  using change::FileAction;
  const std::vector<Case> cases = {
      {"an edit below the exposed directory", FileAction::Add, "lib/x.txt", "lib/x.txt", "lib",
       std::pair<std::string, std::string>{"mnt/x.txt", "mnt/x.txt"}},
      {"outside what the link exposes", FileAction::Add, "top.txt", "top.txt", "lib", std::nullopt},
      {"the whole repository exposed", FileAction::Add, "top.txt", "top.txt", "",
       std::pair<std::string, std::string>{"mnt/top.txt", "mnt/top.txt"}},
      {"a delete mounts its source side", FileAction::Delete, "lib/y.txt", "", "lib",
       std::pair<std::string, std::string>{"mnt/y.txt", "mnt/y.txt"}},
      {"a move keeps both sides apart", FileAction::Move, "lib/y.txt", "lib/x.txt", "lib",
       std::pair<std::string, std::string>{"mnt/y.txt", "mnt/x.txt"}},
      {"a move from outside comes from the root", FileAction::Move, "top.txt", "lib/x.txt", "lib",
       std::pair<std::string, std::string>{"", "mnt/x.txt"}},
      {"an exposed path the State lacks", FileAction::Add, "lib/x.txt", "lib/x.txt", "gone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeChange change;
    change.action = c.action;
    change.from = c.from.empty() ? nothing() : side(c.from);
    change.to = c.to.empty() ? nothing() : side(c.to);
    auto mounted = vorn_revision::testing::run_command(
        mount_conflict_change(change, RelativePath::from_str(c.exposed), RelativePath::from_str("mnt")));
    ASSERT_EQ(mounted.has_value(), c.mounted.has_value());
    if (!mounted) continue;
    EXPECT_EQ(std::string(mounted->from.path().as_str()), c.mounted->first);
    EXPECT_EQ(std::string(mounted->to.path().as_str()), c.mounted->second);
  }
}

// --- metadata -----------------------------------------------------------------------------------------

TEST(MergeMetadataInheritance, KeysAndPathLists) {
  BranchHistory repo;
  const auto with_keys = [&](const std::vector<std::pair<std::string, std::string>>& keys) {
    metadata::Metadata m;
    for (const auto& [k, v] : keys) EXPECT_TRUE(m.set_string(k, v));
    auto written = block_on(metadata::Metadata::serialize(m, repo.context));
    EXPECT_TRUE(written);
    auto s = state::State::new_empty();
    s->set_metadata_hash(*written);
    return s;
  };
  const auto keys_of = [&](const SharedState& s) {
    std::vector<std::string> keys;
    if (s->metadata_hash().is_zero()) return keys;
    auto m = block_on(metadata::Metadata::deserialize(s->metadata_hash(), repo.context));
    EXPECT_TRUE(m);
    for (const std::string k : {"message", "timestamp", "committed-by", "merged-by", "scene", "tool"}) {
      if (m->get_string(k)) keys.push_back(k);
    }
    return keys;
  };
  const auto source =
      with_keys({{"message", "m"}, {"timestamp", "t"}, {"committed-by", "c"}, {"scene", "s"}, {"tool", "b"}});
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> paths;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"no list: every inheritable key", std::nullopt, {"scene", "tool"}},
      {"a list keeps only its keys; message never", std::vector<std::string>{"scene", "message"}, {"scene"}},
      {"an empty list keeps nothing", std::vector<std::string>{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = state::State::new_empty();
    auto done = vorn_revision::testing::run_command(merge_revision_metadata(repo.context, source, staged, c.paths));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(keys_of(staged), c.kept);
  }
  // Only inheritable keys: the very same blob.
  const auto plain = with_keys({{"scene", "s"}});
  auto staged = state::State::new_empty();
  ASSERT_TRUE(vorn_revision::testing::run_command(merge_revision_metadata(repo.context, plain, staged, std::nullopt)));
  EXPECT_EQ(staged->metadata_hash(), plain->metadata_hash());
}

TEST(MergeApply, AnUnknownMergeKindStagesNothing) {
  TwoSides t({{"a.txt", "a\n"}}, {{"a.txt", "A\n"}}, {{"a.txt", "a\n"}, {"m.txt", "m\n"}});
  auto diff = vorn_revision::testing::run_command(diff3_collect(
      t.repo.context, BranchPoint{t.feature, t.source}, BranchPoint{t.main, t.target}, std::nullopt, false, false));
  ASSERT_TRUE(diff);
  Events events;
  auto applied =
      run(events, apply_diff(std::move(*diff), t.repo.context, load(t.repo, t.target), std::nullopt, t.main, false, 4));
  ASSERT_FALSE(applied);
  EXPECT_NE(error_text(applied.error()).find("Invalid merge type"), std::string::npos);
  EXPECT_EQ(staged_anchor(t.repo), Hash::zero());
  EXPECT_EQ(read_text(t.repo.dir / "a.txt"), "a\n");
}

}  // namespace
}  // namespace vorn_revision::branch::merge
