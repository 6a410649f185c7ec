#include "vorn-base/src/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorn-error-set/src/ext.h"

namespace vorn_base::error {
namespace {

using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_error_set::internal::Internal;
using vorn_error_set::traced::fail;

// Renders into an empty string, so the result is exactly what display appends.
template <class L>
std::string shown(const L& leaf) {
  std::string out;
  leaf.display(out);
  return out;
}

template <class L>
std::string debugged(const L& leaf) {
  std::string out;
  leaf.debug(out);
  return out;
}

// Parses a fixed address whose digits are not symmetrical, so swapped or reversed bytes would show
// up in the expected texts. The dereference relies on the literal being valid.
Address sample_address() {
  return *Address::parse(
      "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210-0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

TEST(LeafErrors, DisplayTexts) {
  // Both sides are strings, because some expected texts are assembled at run time, such as the 64
  // and 32 zeros of a default address.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {shown(NodeNotFound{}), "Node not found"},
      {shown(LinkNotFound{}), "Link not found"},
      {shown(NotFound{}), "Not found"},
      {shown(RevisionNotFound{"v3"}), "revision not found: v3"},
      {shown(WriteRequired{}), "Operation requires write access"},
      {shown(Oversized{"payload of 9 MiB"}), "Oversized: payload of 9 MiB"},
      {shown(InvalidArguments{"bad"}), "invalid arguments: bad"},
      {shown(InvalidPath{"a/../b"}), "invalid path: a/../b"},
      {shown(InvalidNodeHierarchy{5, 7, 9}), "Node 5 has parent 9 but was reached as a child of 7"},
      {shown(AddressNotFound{sample_address()}),
       "Address not found: "
       "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210-0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {shown(AddressNotFound{Address{}}), "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0')},
      {shown(Disconnected{}), "Disconnected from server"},
      {shown(Maintenance{}), "Server is in maintenance mode"},
      {shown(NoRemote{}), "No remote configured"},
      {shown(NotAuthenticated{}), "Not authenticated"},
      {shown(NotAuthorized{}), "Not authorized to access repository"},
      {shown(NotConnected{"offline"}), "Not connected to remote: offline"},
      {shown(NotSupported{"list"}), "Operation not supported: list"},
      {shown(PayloadNotFound{sample_address().hash}),
       "Payload not found: 00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"},
      {shown(PayloadNotFound{Hash{}}), "Payload not found: " + std::string(64, '0')},
      {shown(SlowDown{}), "Store overloaded, slow down"},
      {shown(AlreadyLinked{}), "Target repository is already used in a layer"},
      {shown(BranchAdvanced{}), "Branch has been advanced by another instance, sync and re-stage to commit"},
      {shown(BranchAlreadyExists{"dev"}), "Branch dev already exists, use switch instead"},
      {shown(BranchNotFound{"dev"}), "branch not found: dev"},
      {shown(BranchNotFound{""}), "branch not found: "},
      {shown(Conflict{"scene.blend"}), "Unable to commit when scene.blend is still in conflict"},
      {shown(DeleteCurrent{"dev"}), "Cannot delete the current branch: dev"},
      {shown(DeleteDefault{"main"}), "Unable to delete default branch: main"},
      {shown(DeleteProtected{"release"}), "Unable to delete a protected branch: release"},
      {shown(Divergent{}), "Branch history is divergent"},
      {shown(FileNotFound{"a.txt"}), "file not found: a.txt"},
      {shown(IdenticalMetadata{}), "New metadata was identical to original"},
      {shown(LayerNotFound{}), "Layer not found"},
      {shown(LinkPathNotFound{"lib"}), "Link not found at path: lib"},
      {shown(LocalModifications{}), "Local modifications prevent synchronization"},
      {shown(LockNotFound{}), "lock does not exist"},
      {shown(LockNotOwned{}), "resource locked by somebody else"},
      {shown(MaxHistorySearchDepth{}), "Branch history has reached maximum search depth"},
      {shown(NotALayer{"x"}), "Path is not a layer: x"},
      {shown(NotALink{"y"}), "Path is not a link: y"},
      {shown(NothingStaged{}), "Nothing staged for commit"},
      {shown(RepositoryAlreadyExists{"/r"}), "Repository already exist in path /r"},
      {shown(RepositoryNotFound{"r1"}), "Repository not found: r1"},
      {shown(SharedStoreNotFound{"/s"}), "A shared store was supposed to exist at /s"},
      {shown(TokenNotFound{}), "No token stored"},
      {shown(MissingIdentity{}), "No commit identity configured; pass --identity or set identity in .vorn/config.toml"},
      {shown(InvalidAddress{"zz"}), "invalid address: zz"},
      {shown(ServiceUnavailable{"socket closed"}), "Vorn service unavailable: socket closed"},
      {shown(InvalidPath{"say \"x\"\n"}), "invalid path: say \"x\"\n"},  // verbatim, no escaping
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The debug forms come in four shapes: a bare name, a record with a quoted field, a name with a
// parenthesised address or hash, and a record of numbers. The InvalidPath row uses the same input
// as the display test, but here its quotes and line break must come out escaped.
TEST(LeafErrors, DebugForms) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {debugged(NotFound{}), "NotFound"},
      {debugged(MissingIdentity{}), "MissingIdentity"},
      {debugged(BranchNotFound{"main"}), "BranchNotFound { branch: \"main\" }"},
      {debugged(InvalidPath{"say \"x\"\n"}), "InvalidPath { path: \"say \\\"x\\\"\\n\" }"},
      {debugged(FileNotFound{""}), "FileNotFound { resource: \"\" }"},
      {debugged(AddressNotFound{sample_address()}),
       "AddressNotFound(00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210-"
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0)"},
      {debugged(PayloadNotFound{Hash{}}),
       "PayloadNotFound(0000000000000000000000000000000000000000000000000000000000000000)"},
      {debugged(InvalidNodeHierarchy{5, 7, 9}),
       "InvalidNodeHierarchy { node: 5, expected_parent: 7, actual_parent: 9 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // format_address must give the same text that display and debug embed.
  EXPECT_EQ(AddressNotFound::format_address(sample_address()),
            "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210-0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

// Sets declared the way the storage, transport, revision and service modules declare theirs.
using StoreKinds =
    vorn_error_set::set::TypeList<AddressNotFound, PayloadNotFound, Disconnected, SlowDown, Oversized, Maintenance,
                                  NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported>;
VORN_ERROR_SET_OF(StoreLike, StoreKinds);
// Extends the store kinds by two, so each store error has a place here and can be forwarded
// without turning internal.
VORN_ERROR_SET_OF(StorageLike, vorn_error_set::set::Append<StoreKinds, NotConnected, InvalidArguments>);
VORN_ERROR_SET_OF(StateLike, RevisionKinds);
// Deliberately narrow: with SlowDown as its single kind, nearly everything forwarded into it has
// to become internal.
VORN_ERROR_SET(LookupLike, SlowDown);
VORN_ERROR_SET(ServiceCallLike, ServiceUnavailable);

// The internal variant comes after all the kinds, so its index equals their number. RevisionKinds
// lists 44 types at indices 0 to 43, which leaves 44 for internal.
static_assert(StateLike::internal_index == 44);
// Checking the first and last kind ties the indices to the list order; adding, removing or moving
// a kind at either end breaks the build here.
static_assert(StateLike::index_of<NodeNotFound> == 0 && StateLike::index_of<MissingIdentity> == 43);
// Eleven store kinds plus the two appended ones make 13.
static_assert(StorageLike::internal_index == 13);

// Each lambda raises one store kind, and the loop forwards it into the wider set. The kind, the
// message and the trace must all survive.
TEST(LeafErrors, EveryStoreKindForwardsStrictlyAsItself) {
  std::vector<std::function<std::expected<int, StoreLike>()>> raisers = {
      [] { return fail(AddressNotFound{sample_address()}); },
      [] { return fail(PayloadNotFound{Hash{}}); },
      [] { return fail(Disconnected{}); },
      [] { return fail(SlowDown{}); },
      [] { return fail(Oversized{"big"}); },
      [] { return fail(Maintenance{}); },
      [] { return fail(NoRemote{}); },
      [] { return fail(NotAuthenticated{}); },
      [] { return fail(NotAuthorized{}); },
      [] { return fail(NotFound{}); },
      [] { return fail(NotSupported{"op"}); },
  };
  // Fails when a kind is added to StoreKinds without a raiser, so the loop cannot silently skip
  // it.
  ASSERT_EQ(raisers.size(), StoreLike::kind_count);
  for (auto& raise : raisers) {
    auto source = raise();
    ASSERT_FALSE(source);
    // The set's debug text begins with the kind name followed by "(", so cutting at the first "("
    // leaves the name alone. Name and text are both taken before the forward below, which moves
    // the error out of source.
    const std::string name = source.error().debug_string().substr(0, source.error().debug_string().find('('));
    const std::string text = source.error().to_string();
    auto storage = vorn_error_set::ext::forward<StorageLike>(std::move(source), "storage call");
    ASSERT_FALSE(storage);
    const auto& e = storage.error();
    EXPECT_FALSE(e.is_internal()) << name;
    // The bracket is part of the comparison, so a longer kind name that merely starts the same way
    // cannot match.
    EXPECT_EQ(e.debug_string().substr(0, name.size() + 1), name + "(");
    // With the kind kept, the context stays out of the message; it is found only in the trace.
    EXPECT_EQ(e.to_string(), text);
    // One location from raising and one from forwarding. This has to be an ASSERT, since the next
    // line reads the second element.
    ASSERT_EQ(e.trace().locations.size(), 2u);
    EXPECT_EQ(*e.trace().locations[1].context, "storage call");
  }
}

TEST(LeafErrors, MissingKindsBecomeInternalAndStayInternal) {
  // LookupLike has no InvalidArguments, so the error turns internal and its message becomes the
  // context, a colon and the original text.
  auto lookup = vorn_error_set::ext::forward_any<LookupLike>(
      std::expected<void, StorageLike>(fail(InvalidArguments{"empty key"})), "resolving revision");
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().is_internal());
  EXPECT_EQ(lookup.error().to_string(), "resolving revision: invalid arguments: empty key");

  // StateLike does hold InvalidArguments, yet the error must not regain that kind once it has
  // become internal. The message shows only the newest context: "state" takes the place of
  // "resolving revision" and is not put in front of it.
  auto state = vorn_error_set::ext::forward_any<StateLike>(std::move(lookup), "state");
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is_internal());
  EXPECT_FALSE(state.error().is<InvalidArguments>());
  EXPECT_EQ(state.error().to_string(), "state: invalid arguments: empty key");
}

// try_from_inner accepts a boxed error only if its kind belongs to the set. The two StateLike
// refusals show that ServiceUnavailable and InvalidAddress are left out of RevisionKinds, while
// TokenNotFound is in it.
TEST(LeafErrors, ServiceCallSetAcceptsOnlyItsKind) {
  using vorn_error_set::set::TracedBox;
  using vorn_error_set::traced::Traced;
  EXPECT_TRUE(ServiceCallLike::try_from_inner(TracedBox::from_traced(Traced<ServiceUnavailable>({"down"}))));
  EXPECT_FALSE(ServiceCallLike::try_from_inner(TracedBox::from_traced(Traced<NotFound>({}))));
  EXPECT_FALSE(StateLike::try_from_inner(TracedBox::from_traced(Traced<ServiceUnavailable>({"down"}))));
  EXPECT_FALSE(StateLike::try_from_inner(TracedBox::from_traced(Traced<InvalidAddress>({"x"}))));
  EXPECT_TRUE(StateLike::try_from_inner(TracedBox::from_traced(Traced<TokenNotFound>({}))));
}

// Covers replacing one error kind with another while keeping the trace. The first half consumes
// the original error, the second derives a new one from an error that remains usable.
TEST(LeafErrors, ChainErrReportsAsAnotherKind) {
  using vorn_error_set::traced::Traced;
  Traced<AddressNotFound> missing(AddressNotFound{sample_address()});
  auto as_not_found = vorn_error_set::traced::chain_err<NotFound>(std::move(missing), "reading state");
  StateLike e = std::move(as_not_found);
  // StateLike holds AddressNotFound as well, so this shows that the replacement kind counts and
  // not the original one. The two locations are the creation of the error and the chaining.
  EXPECT_TRUE(e.is<NotFound>());
  EXPECT_EQ(e.trace().locations.size(), 2u);

  StoreLike transport = StoreLike::internal("connection reset");
  // The new error takes over the source's single location and adds its own, giving two. Its
  // message is that of BranchNotFound alone, without the context or the source's text.
  auto branch = vorn_error_set::traced::chain_err_from(BranchNotFound{"dev"}, transport, "fetching branch");
  EXPECT_EQ(shown(branch.inner), "branch not found: dev");
  EXPECT_EQ(branch.trace.locations.size(), 2u);
  EXPECT_EQ(transport.trace().locations.size(), 1u);  // the source's trace was copied
}

}  // namespace
}  // namespace vorn_base::error
