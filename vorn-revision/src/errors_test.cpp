/*
 * Pins how errors of the revision layer read, how they change when forwarded from one set to
 * another, and how a failed lookup or task join is turned into a result. Most tests create one
 * error, pass it through one or more hops and then check its kind, its text and the number of
 * trace locations. Creating an error records one location and each forward adds one, so the
 * expected counts follow from the number of hops.
 */
#include "vorn-revision/src/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn-base/src/types.h"

namespace {

namespace leaf = vorn_base::error;
using vorn_error_set::ext::forward;
using vorn_error_set::ext::forward_any;
using vorn_error_set::traced::fail;
using vorn_revision::errors::absent_unless;
using vorn_revision::errors::StateErrors;
using vorn_revision::errors::UnhandledError;

// Stand-ins for the module sets of the layer: one with every shared kind, one
// with only a few.
VORN_ERROR_SET_OF(WideSet, leaf::RevisionKinds);
// Lacks nearly every kind, so an error forwarded here usually has to become `Internal`.
VORN_ERROR_SET(NarrowSet, leaf::SlowDown);
// Written out as a struct because `absent_unless` accepts only source sets that have an
// `is_slow_down()` member. It also shows that the source set may differ from the target set.
struct OverloadSet : vorn_error_set::set::ErrorSet<OverloadSet, leaf::SlowDown> {
  using ErrorSet::ErrorSet;
  bool is_slow_down() const noexcept { return is<leaf::SlowDown>(); }
};

// New locations are appended, so the last one belongs to the latest hop. The trace must not be
// empty, as `back()` has no check.
std::string newest_context(const StateErrors& e) {
  const auto& loc = e.trace().locations.back();
  return loc.context ? *loc.context : "<none>";
}

TEST(StateErrors, EveryVariantShowsItsFixedText) {
  vorn_base::types::Hash hash;
  // Only the first byte is set, so the expected text is "ab" followed by 62 zeros, the 64 hex
  // digits of 32 bytes.
  hash.bytes[0] = 0xab;
  struct Case {
    StateErrors error;
    std::string text;
  };
  Case cases[] = {
      {StateErrors(leaf::NodeNotFound{}), "Node not found"},
      {StateErrors(leaf::RevisionNotFound{"main~3"}), "revision not found: main~3"},
      {StateErrors(leaf::InvalidPath{"a/../b"}), "invalid path: a/../b"},
      {StateErrors(leaf::InvalidNodeHierarchy{4, 1, 2}), "Node 4 has parent 2 but was reached as a child of 1"},
      {StateErrors(leaf::PayloadNotFound{hash}), "Payload not found: ab" + std::string(62, '0')},
      {StateErrors(leaf::BranchAlreadyExists{"dev"}), "Branch dev already exists, use switch instead"},
      {StateErrors(leaf::Conflict{"a.txt"}), "Unable to commit when a.txt is still in conflict"},
      {StateErrors(leaf::MissingIdentity{}),
       "No commit identity configured; pass --identity or set identity in .vorn/config.toml"},
      {StateErrors::internal("disk on fire"), "disk on fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The index is the kind's position in the set. The 44 shared kinds take 0 to 43, which puts
  // `Internal` at 44; moving a kind in the list shifts these numbers.
  EXPECT_EQ(StateErrors(leaf::SharedStoreNotFound{}).index(), 41u);
  EXPECT_EQ(StateErrors::internal("x").index(), 44u);
}

TEST(StateErrors, DebugNamesTheVariantAroundItsTracedValue) {
  StateErrors e(leaf::NotFound{});
  std::string debug = e.debug_string();
  // `rfind` with position 0 matches only at the start of the string, so this checks the prefix and
  // leaves the trace text after it open.
  EXPECT_EQ(debug.rfind("NotFound(Traced { inner: NotFound, trace: ", 0), 0u) << debug;
  EXPECT_EQ(e.source(), nullptr);
  EXPECT_NE(StateErrors::internal("m").source(), nullptr);
}

TEST(StateErrors, OnlySlowDownIsAnOverload) {
  EXPECT_TRUE(StateErrors(leaf::SlowDown{}).is_slow_down());
  EXPECT_FALSE(StateErrors(leaf::NotFound{}).is_slow_down());
  // The decision rests on the kind and not on the text: an `Internal` whose message speaks of
  // overload is still no overload.
  EXPECT_FALSE(StateErrors::internal("Store overloaded, slow down").is_slow_down());
}

// Both sets hold `NotFound`, so the kind is kept and the contexts go only into the trace. The
// count runs 1 at `fail`, 2 after "into stage" and 3 after "back", while the text stays "Not
// found".
TEST(StateErrors, AKindRoundTripsThroughAWideSetAddingOneEntryPerHop) {
  std::expected<int, StateErrors> start = fail(leaf::NotFound{});
  auto staged = forward<WideSet>(std::move(start), "into stage");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().is<leaf::NotFound>());
  EXPECT_EQ(staged.error().trace().locations.size(), 2u);
  auto back = forward<StateErrors>(std::move(staged), "back");
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().is<leaf::NotFound>());
  EXPECT_EQ(back.error().trace().locations.size(), 3u);
  EXPECT_EQ(newest_context(back.error()), "back");
  EXPECT_EQ(back.error().to_string(), "Not found");
}

TEST(StateErrors, AKindTheTargetLacksBecomesItsInternalWithTheContextPrefix) {
  std::expected<void, StateErrors> conflict = fail(leaf::Conflict{"a/b.txt"});
  // `UnhandledError` has no `Conflict`, so the result is `Internal` and its text is the context,
  // ": " and the original text. The original location is kept, which gives two with this hop.
  auto narrowed = forward_any<UnhandledError>(std::move(conflict), "Failed resolving link node");
  ASSERT_FALSE(narrowed);
  EXPECT_TRUE(narrowed.error().is_internal());
  EXPECT_EQ(narrowed.error().to_string(),
            "Failed resolving link node: Unable to commit when a/b.txt is still in conflict");
  EXPECT_EQ(narrowed.error().trace().locations.size(), 2u);

  // InvalidArguments is the one kind UnhandledError keeps.
  std::expected<void, StateErrors> bad = fail(leaf::InvalidArguments{"x"});
  auto kept = forward_any<UnhandledError>(std::move(bad), "checking");
  EXPECT_TRUE(kept.error().is<leaf::InvalidArguments>());
}

TEST(StateErrors, AnInternalStaysOneInternalWithTheNewestPrefix) {
  std::expected<void, StateErrors> r = std::unexpected(StateErrors::internal("root cause"));
  // Taken before `r` is moved from, and later used only to compare addresses: no hop may copy or
  // rewrap the source object.
  const auto* source = r.error().source();
  auto a = forward_any<NarrowSet>(std::move(r), "first hop");
  EXPECT_EQ(a.error().to_string(), "first hop: root cause");
  auto b = forward_any<WideSet>(std::move(a), "second hop");
  // Prefixes replace each other instead of piling up; after three hops the text is "third hop:
  // root cause" without the earlier contexts.
  auto c = forward<StateErrors>(std::move(b), "third hop");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_internal());
  EXPECT_EQ(c.error().source(), source) << "every hop shares the one source";
  EXPECT_EQ(c.error().to_string(), "third hop: root cause");
}

TEST(StateErrors, AfterSeventeenHopsTheTraceKeepsTheSixteenNewest) {
  std::expected<void, StateErrors> r = std::unexpected(StateErrors::internal("deep"));
  // One location from creation and 17 from the hops make 18. The trace holds 16, so the two oldest
  // are dropped and `overflow` records that the trace is incomplete.
  for (int i = 0; i < 17; ++i) r = forward<StateErrors>(std::move(r), "hop " + std::to_string(i));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trace().locations.size(), 16u);
  EXPECT_TRUE(r.error().trace().overflow);
  EXPECT_EQ(r.error().to_string(), "hop 16: deep");
}

TEST(StateErrors, InternalWithContextShowsContextThenSource) {
  // Wrapping an error starts a new trace with a single location, which carries the context. Plain
  // `internal` also records one location, but without a context.
  auto e = StateErrors::internal_with_context(StateErrors(leaf::Divergent{}), "while merging");
  EXPECT_EQ(e.to_string(), "while merging: Branch history is divergent");
  ASSERT_EQ(e.trace().locations.size(), 1u);
  EXPECT_EQ(*e.trace().locations[0].context, "while merging");
  auto plain = StateErrors::internal("only this");
  ASSERT_EQ(plain.trace().locations.size(), 1u);
  EXPECT_FALSE(plain.trace().locations[0].context);
}

TEST(AbsentUnless, OnlyAnOverloadSurvivesAsAnError) {
  auto present = absent_unless<StateErrors>(std::expected<int, StateErrors>(7), "lookup");
  // The result has two layers: the outer one tells whether an error must be passed on, the inner
  // one whether a value was found. "Absent" is therefore success outside and empty inside.
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value(), 7);

  auto absent = absent_unless<StateErrors>(
      std::expected<int, StateErrors>(std::unexpected(StateErrors(leaf::NotFound{}))), "lookup");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto internal = absent_unless<StateErrors>(
      std::expected<int, OverloadSet>(std::unexpected(OverloadSet::internal("lost"))), "lookup");
  ASSERT_TRUE(internal) << "an internal failure of a lookup counts as absent";
  EXPECT_FALSE(internal->has_value());

  auto slow = absent_unless<StateErrors>(
      std::expected<int, StateErrors>(std::unexpected(StateErrors(leaf::SlowDown{}))), "resolving head");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is_slow_down());
  // One location from creating the error and one from `absent_unless` forwarding it, the latter
  // with the lookup's context.
  EXPECT_EQ(slow.error().trace().locations.size(), 2u);
  EXPECT_EQ(newest_context(slow.error()), "resolving head");
}

TEST(JoinResult, AFailedJoinBecomesInternalAndAJoinedErrorPassesUnchanged) {
  using Joined = std::expected<std::expected<int, StateErrors>, platform::async::JoinError>;
  // The join itself failed, so there is no task result to pass on; the text joins the context and
  // the join error's own message.
  auto crashed = vorn_revision::errors::internal<int>(
      Joined(std::unexpected(platform::async::JoinError{platform::async::JoinError::Kind::Failed, "boom"})),
      "scan task");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().to_string(), "scan task: task failed: boom");
  // A default-constructed `JoinError` stands for a cancelled task.
  auto cancelled = vorn_revision::errors::internal<int>(Joined(std::unexpected(platform::async::JoinError{})), "t");
  EXPECT_EQ(cancelled.error().to_string(), "t: task was cancelled");

  // Here the join worked and the task returned an error of its own. It must keep its kind and its
  // single location, so the context "scan task" appears nowhere.
  auto own = vorn_revision::errors::internal<int>(
      Joined(std::expected<int, StateErrors>(std::unexpected(StateErrors(leaf::NotFound{})))), "scan task");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is<leaf::NotFound>());
  EXPECT_EQ(own.error().trace().locations.size(), 1u);
  auto ok = vorn_revision::errors::internal<int>(Joined(std::expected<int, StateErrors>(3)), "scan task");
  EXPECT_EQ(*ok, 3);
}

}  // namespace
