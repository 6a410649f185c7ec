/*
 * Drives the blob operations against memory-backed contexts and a fake remote, judging them by
 * what ended up local, which error came back and how many calls each side counted. Cache and
 * session tests place fragments on the remote alone through ServerTree and open a context over it
 * with context_on, so a local copy can only come from a fetch. FaultyStore wraps the memory store
 * where a test needs a put or get refused. Call counters add up over a test, so a second step is
 * measured against an earlier reading or a total that includes the first.
 */
#include "vorn-revision/src/immutable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-revision/src/test_faulty_store.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::immutable {
namespace {

namespace leaf = vorn_base::error;
using quorrel_fakes::FakeRevisionRemote;
using repository::context::RemoteState;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::testing::FaultyStore;
using vorn_revision::testing::memory_context;
using vorn_revision::testing::run_command;
using vorn_revision::testing::run_command_with;
namespace fs = std::filesystem;

// A fragment as its parent list needs it: the address to name and the count of content bytes it
// stands for. For a list, `size` is the sum over its children, not the length of its own payload.
struct Piece {
  Address address;
  uint64_t size = 0;
};

// Fragments held only by the fake server, built bottom-up.
class ServerTree {
 public:
  // Fragments are keyed by the hash of their payload, so a list can only be built once its
  // children exist, and two leaves with the same fill character are one fragment.
  explicit ServerTree(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}

  // Leaves stand for more bytes than a list entry, as real content does.
  Piece leaf(char fill) {
    std::vector<uint8_t> bytes(100, static_cast<uint8_t>(fill));
    Fragment header;
    header.size_payload = static_cast<uint32_t>(bytes.size());
    header.size_content = bytes.size();
    Piece p{Address{vorn_storage::hash::hash_slice(bytes), Context::zero()}, bytes.size()};
    remote_->hold_fragment(p.address, header, Bytes::copy_from(bytes));
    return p;
  }

  // Each entry is 40 bytes: the child's 32-byte hash, then the 8-byte offset at which its content
  // starts within this list. Two 100-byte leaves give offsets 0 and 100, a payload of 80 bytes and
  // a content size of 200; a list over two such lists has offsets 0 and 200 and stands for 400
  // bytes. The child's context is not stored, which works because all pieces here share the zero
  // context.
  Piece list(const std::vector<Piece>& children) {
    std::vector<uint8_t> payload(children.size() * FragmentReference::SIZE, 0);
    uint64_t offset = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      std::memcpy(payload.data() + i * 40, children[i].address.hash.bytes.data(), 32);
      std::memcpy(payload.data() + i * 40 + 32, &offset, 8);
      offset += children[i].size;
    }
    Fragment header;
    header.flags = Fragment::FLAG_LIST;
    header.size_payload = static_cast<uint32_t>(payload.size());
    // After the loop `offset` has passed the last child, so it equals the total content size.
    header.size_content = offset;
    Piece p{Address{vorn_storage::hash::hash_slice(payload), Context::zero()}, offset};
    remote_->hold_fragment(p.address, header, Bytes::copy_from(payload));
    return p;
  }

 private:
  std::shared_ptr<FakeRevisionRemote> remote_;
};

// The connect finishes before the context is built, so the context starts with a settled remote
// state. It asks for no session pool, which lets the session tests count pool calls from zero.
repository::context::SharedContext context_on(const std::shared_ptr<FakeRevisionRemote>& remote) {
  Partition id;
  id.bytes.fill(7);
  auto connected =
      run_command(remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
  return memory_context(nullptr, RemoteState::from_result(std::move(connected)));
}

// A failed query also reads as not held, so a false here does not by itself prove the fragment is
// absent.
bool local(const repository::context::SharedContext& context, const Piece& piece) {
  return run_command(is_stored_local(context, piece.address));
}

TEST(CacheTest, ThreeLevelTreeEndsLocal) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  std::vector<Piece> leaves = {tree.leaf('1'), tree.leaf('2'), tree.leaf('3'), tree.leaf('4')};
  Piece left = tree.list({leaves[0], leaves[1]});
  Piece right = tree.list({leaves[2], leaves[3]});
  Piece root = tree.list({left, right});
  auto context = context_on(remote);
  // The root is passed twice to show that duplicates within one call collapse: one root, two inner
  // lists and four leaves make 7 fetches, and the remote's own count must agree.
  auto fetched = run_command(cache(context, {root.address, root.address}, /*descend=*/true));
  ASSERT_TRUE(fetched) << fetched.error().debug_string();
  EXPECT_EQ(*fetched, 7u);
  for (const Piece& p : {root, left, right, leaves[0], leaves[3]}) EXPECT_TRUE(local(context, p));
  EXPECT_EQ(remote->gets(), 7);  // the address listed twice is fetched once

  // With the whole tree held, the second walk finds nothing missing and reports 0, since the
  // result counts fetches and not fragments visited.
  auto again = run_command(cache(context, {root.address}, /*descend=*/true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  // Reading through the root follows both list levels, so the four runs of 100 bytes come back in
  // order only if each list kept its children in order.
  auto content = run_command(read(context, root.address, read_options_from_repository(*context)));
  ASSERT_TRUE(content) << content.error().debug_string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data()), content->size()),
            std::string(100, '1') + std::string(100, '2') + std::string(100, '3') + std::string(100, '4'));
}

// Without `descend` a list is fetched like any other fragment and its entries are not followed, so
// the count is 1 and the leaf stays on the server.
TEST(CacheTest, WithoutDescendChildrenStayRemote) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  Piece a = tree.leaf('a');
  Piece root = tree.list({a});
  auto context = context_on(remote);
  auto fetched = run_command(cache(context, {root.address}, /*descend=*/false));
  ASSERT_TRUE(fetched) << fetched.error().debug_string();
  EXPECT_EQ(*fetched, 1u);
  EXPECT_TRUE(local(context, root));
  EXPECT_FALSE(local(context, a));
}

TEST(CacheTest, TreeDeeperThanTwentyRoundsReportsTheLimit) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  // Index 0 is the leaf and each later entry is a list naming the one before, so the chain has 21
  // levels with the root at index 20. Round 1 fetches index 20 and round 20 fetches index 1; the
  // leaf would need a round 21. The limit is therefore an error, but what arrived before it stays
  // local.
  std::vector<Piece> chain = {tree.leaf('b')};
  for (int i = 0; i < 20; ++i) chain.push_back(tree.list({chain.back()}));
  auto context = context_on(remote);
  auto fetched = run_command(cache(context, {chain.back().address}, /*descend=*/true));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "fragment tree deeper than 20 cache rounds reach");
  EXPECT_TRUE(local(context, chain[1]));  // the first 20 levels arrived
  EXPECT_FALSE(local(context, chain[0]));
}

TEST(CacheTest, EmptyOrZeroListFetchesNothingAndNoRemoteIsRefused) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = context_on(remote);
  // A default address names no content and is skipped without a remote call or an error.
  auto none = run_command(cache(context, {Address{}}, true));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(remote->gets(), 0);
  // The missing remote is reported even though there is nothing to fetch, so an empty address list
  // does not hide it.
  auto refused = run_command(cache(memory_context(), {}, true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NoRemote>());
}

// Same connection as the other overload, but the caller supplies the store and keeps its own
// handle, so it can add refusals and read counters after the context is in use.
repository::context::SharedContext context_on(const std::shared_ptr<FakeRevisionRemote>& remote,
                                              std::shared_ptr<FaultyStore> store) {
  Partition id;
  id.bytes.fill(7);
  auto connected =
      run_command(remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
  return memory_context(std::move(store), RemoteState::from_result(std::move(connected)));
}

TEST(CacheTest, AFailedPutIsTheStoringErrorAndTheWalkStillCompletes) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  Piece a = tree.leaf('a'), b = tree.leaf('b');
  Piece root = tree.list({a, b});
  auto store = std::make_shared<FaultyStore>(vorn_revision::testing::memory_immutable_store());
  // Set before the walk, so the leaf is fetched but cannot be kept. All three fragments are still
  // requested, and `b` and the root still land; the refusal surfaces at the end as the store's own
  // error kind with the storing step added to its text.
  store->refuse_put(a.address);
  auto context = context_on(remote, store);
  auto fetched = run_command(cache(context, {root.address}, /*descend=*/true));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is<leaf::Disconnected>()) << fetched.error().debug_string();
  EXPECT_NE(fetched.error().debug_string().find("storing cached fragment"), std::string::npos)
      << fetched.error().debug_string();
  EXPECT_FALSE(local(context, a));
  EXPECT_TRUE(local(context, b));
  EXPECT_TRUE(local(context, root));
  EXPECT_EQ(remote->gets(), 3);
}

TEST(CacheTest, AnUnreadableLocalListIsFetchedAgainAndReplacesTheCopy) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  Piece a = tree.leaf('a'), b = tree.leaf('b');
  Piece root = tree.list({a, b});
  auto store = std::make_shared<FaultyStore>(vorn_revision::testing::memory_immutable_store());
  auto context = context_on(remote, store);
  // The list is held, but its payload cannot be read here.
  ASSERT_TRUE(run_command(cache(context, {root.address}, /*descend=*/false)));
  ASSERT_TRUE(local(context, root));
  // From here the root is still known to the store but its payload cannot be read, so the walk has
  // no local way to learn the children and must ask the remote for the list again.
  store->refuse_get(root.address);
  const size_t puts_before = store->puts().size();
  auto fetched = run_command(cache(context, {root.address}, /*descend=*/true));
  ASSERT_TRUE(fetched) << fetched.error().debug_string();
  // Root, `a` and `b` are fetched now; the remote's total is 4 because the earlier call without
  // `descend` had already fetched the root once.
  EXPECT_EQ(*fetched, 3u);
  EXPECT_EQ(remote->gets(), 4);
  std::vector<FaultyStore::Put> puts = store->puts();
  // Drops the puts of the first call, leaving the three of the second.
  puts.erase(puts.begin(), puts.begin() + static_cast<std::ptrdiff_t>(puts_before));
  ASSERT_EQ(puts.size(), 3u);
  // Only the root's put is forced, because the store already holds something at that address and
  // the copy has to be replaced. The leaves are new here and go in as ordinary puts.
  for (const auto& put : puts) EXPECT_EQ(put.force, put.address == root.address);
  EXPECT_TRUE(local(context, a));
  EXPECT_TRUE(local(context, b));
}

// A walk over what is already here reads the lists' payloads and no leaf's:
// a leaf whose payload cannot be read here is still taken as held.
TEST(CacheTest, AHeldTreeIsWalkedByItsListsAlone) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  ServerTree tree(remote);
  Piece a = tree.leaf('a'), b = tree.leaf('b'), c = tree.leaf('c');
  Piece left = tree.list({a, b});
  Piece root = tree.list({left, c});
  auto store = std::make_shared<FaultyStore>(vorn_revision::testing::memory_immutable_store());
  auto context = context_on(remote, store);
  ASSERT_TRUE(run_command(cache(context, {root.address}, /*descend=*/true)));
  const int fetched_before = remote->gets();
  // Set after the tree is complete, so it affects the second walk alone. If that walk read the
  // payload of `c`, the store's get count would rise by more than 2.
  store->refuse_get(c.address);
  const int reads_before = store->gets();
  auto again = run_command(cache(context, {root.address}, /*descend=*/true));
  ASSERT_TRUE(again) << again.error().debug_string();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(remote->gets(), fetched_before) << "nothing is fetched again";
  EXPECT_EQ(store->gets() - reads_before, 2) << "the root and the left list";
}

// The parser is tested directly because the cap itself is read from the environment only once.
// Surrounding spaces and a leading plus are accepted; text that is no count, a negative number, a
// lone sign or a number too large for the type all fall back to 512 instead of wrapping or being
// clamped. Zero stays 0, as it means no cap and not a missing value.
TEST(CacheTest, CapReadFromTheEnvironmentText) {
  struct Case {
    const char* text;
    size_t cap;
  };
  const Case cases[] = {{nullptr, 512}, {"0", 0},   {"abc", 512},
                        {" 64 ", 64},   {"+5", 5},  {"-1", 512},
                        {"", 512},      {"+", 512}, {"99999999999999999999999", 512}};
  for (const auto& c : cases) EXPECT_EQ(parse_cache_gets(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

TEST(ImmutableTest, SubfragmentsInheritTheListContext) {
  // One full 40-byte entry followed by 39 bytes, one short of a second. The incomplete tail must
  // be dropped, not read past the end, so exactly one address comes out.
  std::vector<uint8_t> payload(40 + 39, 0);
  payload[0] = 0xab;
  Context parent;
  parent.bytes.fill(5);
  std::vector<Address> out;
  push_subfragments(payload, parent, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hash.bytes[0], 0xab);
  // An entry holds only a hash and an offset, so the context has to come from the list that names
  // it.
  EXPECT_EQ(out[0].context, parent);
}

TEST(ImmutableTest, WriteWithoutPublishingTouchesNoRemote) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = context_on(remote);
  auto options = write_options_from_repository(*context);
  // The context does have a connected remote, so publishing is off by the options and not for lack
  // of a server. The write must then leave the session untouched.
  EXPECT_FALSE(options.publish);
  auto written = run_command(write(context, Context::zero(), Bytes::copy_from(std::vector<uint8_t>{1, 2, 3}), options));
  ASSERT_TRUE(written);
  EXPECT_EQ(remote->session_calls(), 0);
  EXPECT_TRUE(run_command(is_stored_local(context, *written)));
}

// Reads content only the server holds, so the session must resolve.
boost::asio::awaitable<std::expected<Bytes, ImmutableError>> read_from_server(
    repository::context::SharedContext context, Address address) {
  // Built inside the coroutine, so the options are taken while the command is running, and before
  // `context` is moved from on the next line.
  auto options = read_options_from_repository(*context);
  co_return co_await read(std::move(context), address, options);
}

TEST(ImmutableSessions, NoneWithoutARemoteAndOnePerContextWithinACommand) {
  auto offline = memory_context();
  EXPECT_EQ(run_command([](repository::context::SharedContext c) -> boost::asio::awaitable<SharedSession> {
              co_return resolve_session(c);
            }(offline)),
            nullptr);

  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = context_on(remote);
  auto piece = ServerTree(remote).leaf('s');
  // The context is a parameter and not a capture, so the coroutine's frame owns its copy. Both
  // calls run within one command and thus under one session name, which is why the same session is
  // expected.
  auto twice = run_command([](repository::context::SharedContext c) -> boost::asio::awaitable<bool> {
    auto first = resolve_session(c);
    auto second = resolve_session(c);
    co_return first != nullptr&& first == second;
  }(context));
  EXPECT_TRUE(twice);
  EXPECT_EQ(remote->session_pool_calls(), 0) << "the session resolves on first use";

  interface::VornGlobalArgs args;
  args.command_id = interface::VornString::from_bytes("command-7");
  // The first real use of a session in this test: the pool count goes from 0 to 1, and the
  // recorded names hold only this command's id because the sessions resolved above never reached
  // the pool.
  auto got = run_command_with(args, read_from_server(context, piece.address));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size(), piece.size);
  EXPECT_EQ(remote->session_pool_calls(), 1);
  EXPECT_EQ(remote->connector_pool_calls(), 0);
  EXPECT_EQ(remote->session_names(), std::vector<std::string>{"command-7"}) << "the command's id names its session";
}

TEST(ImmutableSessions, AContextWithItsOwnSessionAsksTheStorageConnectorForAPool) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto base = context_on(remote);
  auto piece = ServerTree(remote).leaf('d');
  // The derived context inherits the base's connection and differs only in the flag, so the
  // different route to a pool comes from the flag alone.
  auto derived = std::make_shared<repository::context::RepositoryContext>(base->inherited());
  derived->dedicated_session = true;
  repository::context::SharedContext own = derived;

  auto got = run_command(read_from_server(own, piece.address));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(remote->storage_connects(), 1);
  EXPECT_EQ(remote->connector_pool_calls(), 1);
  EXPECT_EQ(remote->session_pool_calls(), 0) << "the connection's cached pools stay untouched";
}

TEST(ImmutableSessions, ASessionOutlivingItsContextReportsNoRemote) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = context_on(remote);
  // The server does hold this fragment, so the error below cannot be mistaken for missing content.
  auto piece = ServerTree(remote).leaf('g');
  auto session = run_command([](repository::context::SharedContext c) -> boost::asio::awaitable<SharedSession> {
    co_return resolve_session(c);
  }(context));
  ASSERT_NE(session, nullptr);
  // Drops the test's last handle to the context. The session does not keep it alive, and since
  // nothing has used the session yet, its first call has to resolve and finds the context gone.
  context.reset();
  auto got = run_command(session->get_metadata(piece.address));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<leaf::NoRemote>()) << got.error().to_string();
  EXPECT_EQ(remote->session_pool_calls(), 0);
}

// A file that cannot be opened gives an empty string, so this alone does not tell a missing file
// from an empty one.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Bytes bytes_of(std::string_view text) { return Bytes::copy_from(std::vector<uint8_t>(text.begin(), text.end())); }

TEST(ImmutableFiles, ReadIntoFileGoesThroughTheTemporarySiblingUnlessWrittenInPlace) {
  test_support::TempDir dir;
  auto context = memory_context();
  auto written =
      run_command(write(context, Context::zero(), bytes_of("new content"), write_options_from_repository(*context)));
  ASSERT_TRUE(written) << written.error().debug_string();
  const fs::path destination = dir / "model.obj";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read starts.
  std::ofstream(destination) << "old";
  // A folder where the temporary file must go makes the replacing read fail
  // and shows which name it uses; the old file is left as it was.
  fs::create_directory(dir / "model.obj.~vorntemp");
  auto options = read_options_from_repository(*context);
  auto blocked = run_command(read_into_file(context, *written, destination, options));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(file_text(destination), "old");

  // The blocking folder is still there, so success shows that the in-place read does not touch the
  // temporary name.
  auto in_place = options;
  in_place.write_in_place = true;
  auto direct = run_command(read_into_file(context, *written, destination, in_place));
  ASSERT_TRUE(direct) << direct.error().debug_string();
  EXPECT_EQ(file_text(destination), "new content");

  fs::remove(dir / "model.obj.~vorntemp");
  std::ofstream(destination) << "old";
  auto replaced = run_command(read_into_file(context, *written, destination, options));
  ASSERT_TRUE(replaced) << replaced.error().debug_string();
  EXPECT_EQ(file_text(destination), "new content");
  // One entry left in the folder means the temporary file was renamed over the destination and not
  // copied and left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ImmutableFiles, AMissingAddressIsReportedWithTheReadContext) {
  test_support::TempDir dir;
  auto context = memory_context();
  Address missing;
  missing.hash.bytes.fill(9);
  auto got = run_command(read_into_file(context, missing, dir / "x.bin", read_options_from_repository(*context)));
  ASSERT_FALSE(got);
  // The context has no remote to fall back on, yet the error is about the address. The destination
  // is not created either, not even as an empty file.
  EXPECT_TRUE(got.error().is<leaf::AddressNotFound>());
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST(ImmutableFiles, FileContentRoundTripsAndLargeContentStaysAListWhenLoadedRaw) {
  test_support::TempDir dir;
  auto context = memory_context();
  // Larger than one leaf fragment, so the root is a list.
  std::string content(600 * 1024, '\0');
  // Makes bytes that vary with position: index 42 gives 42 and index 43 gives 44, so fragments put
  // back in the wrong place are likely to show in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(dir / "scene.blend", std::ios::binary) << content;
  auto written = run_command(write_from_file_with_tracker(context, dir / "scene.blend", Context::zero(),
                                                          write_options_from_repository(*context), nullptr));
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_EQ(written->size, content.size());
  auto back = run_command(read(context, written->address, read_options_from_repository(*context)));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), back->size()), content);

  auto raw = run_command(load_raw(context, written->address, read_options_from_repository(*context)));
  ASSERT_TRUE(raw) << raw.error().debug_string();
  // The same options that expanded the content in the read above leave the list as it is here. Its
  // header carries the full content size while its payload is only the entries, hence much
  // shorter.
  EXPECT_TRUE(raw->first.flags & Fragment::FLAG_LIST);
  EXPECT_EQ(raw->first.size_content, content.size());
  EXPECT_LT(raw->second.size(), content.size());

  auto missing = run_command(write_from_file_with_tracker(context, dir / "absent", Context::zero(),
                                                          write_options_from_repository(*context), nullptr));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("writing immutable content from file"), std::string::npos)
      << missing.error().debug_string();
}

TEST(ImmutableFiles, EachWrapperNamesItsStep) {
  test_support::TempDir dir;
  auto context = memory_context();
  Address absent;
  absent.hash.bytes.fill(9);
  auto loaded = run_command(load_raw(context, absent, read_options_from_repository(*context)));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().debug_string().find("reading immutable data"), std::string::npos)
      << loaded.error().debug_string();

  auto hashed =
      run_command(hash_file(context, vorn_storage::content::ContentSource::file(dir / "absent"), Context::zero()));
  ASSERT_FALSE(hashed);
  EXPECT_NE(hashed.error().debug_string().find("hashing file"), std::string::npos) << hashed.error().debug_string();

  std::ofstream(dir / "present.txt", std::ios::binary) << "some words";
  auto present =
      run_command(hash_file(context, vorn_storage::content::ContentSource::file(dir / "present.txt"), Context::zero()));
  ASSERT_TRUE(present) << present.error().debug_string();
  auto stored = run_command(write_from_file_with_tracker(context, dir / "present.txt", Context::zero(),
                                                         write_options_from_repository(*context), nullptr));
  ASSERT_TRUE(stored) << stored.error().debug_string();
  // The hash was computed before anything was stored, so equality shows that hashing and writing
  // the same file agree on the address.
  EXPECT_EQ(*present, stored->address.hash);
  EXPECT_EQ(stored->size, 10u);
}

TEST(ImmutableTracking, FragmentStatisticsFollowTheProgressLevel) {
  EXPECT_EQ(ambient_fragment_stats(), nullptr);
  auto same = [](int progress) {
    interface::VornGlobalArgs args;
    args.progress_level = progress;
    // The pair says whether statistics are collected and whether the write context carries the
    // same object. At level 0 both pointers are null, so they still compare equal and the result
    // is (false, true).
    return run_command_with(args, []() -> boost::asio::awaitable<std::pair<bool, bool>> {
      auto first = ambient_fragment_stats();
      auto second = write_context(nullptr).stats;
      co_return std::pair{first != nullptr, first == second};
    }());
  };
  EXPECT_EQ(same(0), std::pair(false, true));
  EXPECT_EQ(same(1), std::pair(true, true));
}

TEST(ImmutableTracking, ACommitTrackerReportsEveryStoredFragmentOnlyWhenAsked) {
  for (bool report : {true, false}) {
    auto context = memory_context();
    std::mutex mu;
    std::vector<event::VornFragmentWriteEventData> seen;
    auto dispatcher = relay::EventDispatcher::make([&](const event::VornEvent& e) {
      if (auto p = e.get_if<113>()) {
        // The callback may run on a different thread from the test body, so `seen` is guarded both
        // here and where it is checked.
        std::lock_guard lock(mu);
        seen.push_back(*p);
      }
    });
    auto body = [](repository::context::SharedContext context, bool report) -> boost::asio::awaitable<bool> {
      auto tracker = commit_write_tracker(report);
      auto first = write_with_tracker(context, Context::zero(), bytes_of("one"),
                                      write_options_from_repository(*context), tracker);
      // Awaited before the second write starts. The identical content then finds its fragment in
      // the store, which fixes the order of the two events: stored first, already there second.
      auto a = co_await std::move(first);
      auto second = write_with_tracker(context, Context::zero(), bytes_of("one"),
                                       write_options_from_repository(*context), tracker);
      auto b = co_await std::move(second);
      // The tracker is settled before the dispatcher is completed, so both writes are done with by
      // the time completion is sent.
      auto settled = co_await WriteTracker::await_all(std::move(tracker));
      co_await runtime::execution_context()->dispatcher.complete(event::VornErrorDetail::success());
      co_return a.has_value() && b.has_value() && settled.has_value();
    };
    ASSERT_TRUE(run_command(body(context, report), false, std::move(dispatcher)));
    std::lock_guard lock(mu);
    if (!report) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].f0.size_content, 3u);
    EXPECT_EQ(seen[0].f1, 0);  // stored now
    EXPECT_EQ(seen[1].f1, 1);  // already there
  }
}

TEST(ImmutableTracking, OnlyTheFirstStoreFailureIsKept) {
  using vorn_storage::error::StorageError;
  std::optional<ImmutableError> first;
  // Success at both levels, the task finished and its answer was good, leaves the slot empty.
  keep_store_failure(first, StoreTaskOutcome{});
  EXPECT_FALSE(first);
  // A join failure sits in the outer level and has no storage error to pass on, so it becomes an
  // internal error carrying the join message.
  keep_store_failure(
      first, std::unexpected(platform::async::JoinError{platform::async::JoinError::Kind::Cancelled, "dropped"}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_internal());
  EXPECT_EQ(first->to_string(), "storing cached fragment: store task did not finish: dropped");
  // This failure is in the inner level, the task's own answer. The slot is already taken, so it is
  // dropped and the internal error stays.
  keep_store_failure(first, std::expected<void, StorageError>(std::unexpected(StorageError(leaf::SlowDown{}))));
  EXPECT_TRUE(first->is_internal());

  std::optional<ImmutableError> slot;
  // With an empty slot the same failure is kept under its own kind, so callers can still tell a
  // slow-down from an internal error.
  keep_store_failure(slot, std::expected<void, StorageError>(std::unexpected(StorageError(leaf::SlowDown{}))));
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->is<leaf::SlowDown>());
}

}  // namespace
}  // namespace vorn_revision::immutable
