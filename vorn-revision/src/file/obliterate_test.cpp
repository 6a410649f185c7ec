/*
 * Exercises obliteration by path and by address, and the impact check that comes with it, against
 * a repository on disk, in-memory contexts and a fake remote. The path tests start from one
 * committed revision of three files and look at the store, the working tree, the staged state and
 * the sent events after a call. The check returns nothing, so its tests read the log records
 * captured around it. Fragment lists with large or misstated sizes come from the fake remote, and
 * a manual clock moves past the deadline so that its 30 seconds need not pass.
 */
#include "vorn-revision/src/file/obliterate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/time.h"
#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/expected.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/file/obliterate/impact.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/store/remote.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::file::obliterate {
namespace {

namespace stdfs = std::filesystem;
using quorrel_fakes::FakeRevisionRemote;
using repository::write_token::RepositoryWriteToken;
using testing::block_on;
using testing::run_command;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;

// Keeps the order in which the records were logged, which lets tests index the remote side's
// warning before the local ones. Records of other targets are dropped, so counts cover the impact
// check alone.
std::vector<std::string> warnings(const vorn_base::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == impact::kLogTarget) out.push_back(r.message);
  return out;
}

// The check under its deadline, run as a command.
boost::asio::awaitable<bool> warned(repository::context::SharedContext context, Address target) {
  co_await impact::warn(std::move(context), target);
  // The check yields no value; true only says that it came back, not that it found or logged
  // anything.
  co_return true;
}
// A LogCapture has to be in place before this call, as the warnings are the check's sole result.
void check_impact(const repository::context::SharedContext& context, const Address& target) {
  EXPECT_TRUE(run_command(warned(context, target)));
}

// Asks about the local store only; what the remote holds is asked of the fake itself through
// holds_fragment.
bool held_locally(const repository::context::SharedContext& context, const Address& address) {
  return run_command(immutable::is_stored_local(context, address));
}

// A repository with branch main and one commit of three files. gtest builds a new fixture for each
// test, so a test may remove content without affecting the next.
class Obliterate : public testing::QueryRepository {
 public:
  Obliterate() {
    auto created =
        block_on(branch::create(context, "main", branch::fallback_id("main"), {}, "", "me", 1, false, false));
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. The error text is only evaluated when the expectation fails.
    EXPECT_TRUE(created) << created.error().to_string();
    write_text("scene.blend", "scene content");
    write_text("keep.txt", "kept");
    write_text("dir/inner.txt", "inner");
    revision = commit_all(branch::fallback_id("main"));
    auto state = block_on(state::State::deserialize(context, revision));
    EXPECT_TRUE(state);
    auto node = block_on((*state)->find_node(context, "scene.blend"));
    EXPECT_TRUE(node);
    // Taken from the committed tree, so it carries the file's context as well as its hash; the
    // impact check depends on both.
    scene = node->address;
  }

  // Overwrites the working directory in `args` with the fixture's and leaves the caller's other
  // settings as they are.
  std::expected<void, ObliterateError> obliterate_path(std::string path, interface::VornGlobalArgs args = {}) {
    args.working_directory = interface::VornString::from_bytes(dir.path().string());
    return run(obliterate_file(context, std::move(path), RepositoryWriteToken::without_guard()), std::move(args));
  }

  Hash revision;
  Address scene;
};

TEST_F(Obliterate, RefusedPathsChangeNothing) {
  // The committed tree still records keep.txt as a file; only the disk now has a directory there.
  // The refusal below therefore depends on what stands on disk, not on the node.
  stdfs::remove(dir / "keep.txt");
  stdfs::create_directory(dir / "keep.txt");
  struct Case {
    std::string name;
    std::string path;
    int32_t code;
    std::string text;
  };
  // A path that exists in the wrong form gives code 4, a path not found gives 82. The empty path
  // falls under the second, so its message ends right after the colon.
  const std::vector<Case> cases = {
      {"a directory node", "dir", 4, "invalid path: dir"},
      {"a directory standing where the file was", "keep.txt", 4, "invalid path: keep.txt"},
      {"a path the state lacks", "nothing.txt", 82, "file not found: nothing.txt"},
      {"the root", "", 82, "file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the loop; clearing them makes the empty check below speak for this case
    // alone.
    events.clear();
    auto refused = obliterate_path(c.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(result_code(refused.error()), c.code);
    EXPECT_EQ(refused.error().to_string(), c.text);
    EXPECT_TRUE(events.obliterations.empty());
  }
  auto state = block_on(state::State::deserialize(context, revision));
  auto kept = block_on((*state)->find_node(context, "keep.txt"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(held_locally(context, kept->address)) << "the content under the directory is still stored";
  EXPECT_TRUE(stdfs::is_directory(dir / "keep.txt"));
}

TEST_F(Obliterate, AFileIsRemovedFromStoreAndTreeAndItsDeletionStaged) {
  // Without this, the later check that the content is gone would also pass if it had never been
  // stored.
  ASSERT_TRUE(held_locally(context, scene));
  ASSERT_OK(obliterate_path("scene.blend"));

  ASSERT_EQ(events.obliterations.size(), 1u);
  EXPECT_EQ(events.obliterations[0].f0, scene);
  EXPECT_GT(events.obliterations[0].f1, 0u);
  EXPECT_FALSE(held_locally(context, scene));
  EXPECT_FALSE(stdfs::exists(dir / "scene.blend"));

  // Two layers to unwrap: the outer result tells whether loading worked, the inner one whether a
  // staged revision exists at all.
  auto staged = block_on(instance::load_staged_revision(context));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(*staged) << "a staged state now exists";
  auto state = block_on(state::State::deserialize(context, **staged));
  ASSERT_TRUE(state);
  auto link = block_on((*state)->find_node_link(context, "scene.blend"));
  ASSERT_TRUE(link);
  auto node = block_on((*state)->node(context, link->node));
  ASSERT_TRUE(node);
  // The node stays in the staged tree and is marked, not dropped, which is why it can still be
  // found by its path.
  EXPECT_TRUE(node->node_flags().contains(node::NodeFlags::StagedDelete));
  auto current = block_on(instance::load_current_anchor(context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->first, revision) << "the current anchor stays";
}

// A dry run still sends its one event for the address; the zero counters and the content left in
// place are what set it apart.
TEST_F(Obliterate, ADryRunReportsZeroCountersAndKeepsTheContent) {
  interface::VornGlobalArgs args;
  args.dry_run = true;
  ASSERT_OK(run(obliterate_address(context, scene), args));
  ASSERT_EQ(events.obliterations.size(), 1u);
  EXPECT_EQ(events.obliterations[0].f1, 0u);
  EXPECT_EQ(events.obliterations[0].f2, 0u);
  EXPECT_TRUE(held_locally(context, scene));
}

TEST(ObliterateAddress, TextThatIsNoAddressIsRefusedBeforeAnyCheck) {
  auto parsed = parse_address("not an address");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(result_code(parsed.error()), 5);
  EXPECT_EQ(parsed.error().to_string(), "invalid address: not an address");
  Hash h;
  h.bytes.fill(0xAB);
  auto bare = parse_address(h.to_string());
  ASSERT_TRUE(bare);
  // A hash without a context parses, with the context left zero. The impact check cannot examine
  // such an address and only logs that it cannot.
  EXPECT_TRUE(bare->context.is_zero());
}

TEST(ObliterateAddress, TheRemoteIsAskedAfterTheLocalStoreAndMayRefuse) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  vorn_base::types::Partition id;
  id.bytes.fill(7);
  auto connected =
      run_command(remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
  auto context = testing::memory_context(nullptr, repository::context::RemoteState::from_result(std::move(connected)));
  // Puts the same text in the local store and on the fake remote, under the address the local
  // write returned, so each side can be checked separately afterwards.
  auto store = [&](std::string text) {
    Context file;
    file.bytes.fill(1);
    auto written = block_on(immutable::write(
        context, file,
        Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
        immutable::write_options_from_repository(*context)));
    EXPECT_TRUE(written);
    // An unfragmented header: no flags, and payload and content sizes are equal. "accepted" gives
    // 0, 8, 8.
    remote->hold_fragment(
        *written, Fragment{0, static_cast<uint32_t>(text.size()), text.size()},
        Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    return *written;
  };

  const Address accepted = store("accepted");
  ASSERT_OK(run_command(obliterate_address(context, accepted)));
  EXPECT_FALSE(held_locally(context, accepted));
  EXPECT_FALSE(remote->holds_fragment(accepted));

  const Address refused = store("refused");
  // Set after the content is in place, so that the refusal meets the obliteration itself.
  remote->fail_next_session_calls(quorrel_fakes::ProtocolFailure::NotAuthorized);
  auto failed = run_command(obliterate_address(context, refused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(result_code(failed.error()), 17) << failed.error().to_string();
  // The local removal is not rolled back when the remote refuses: the content then remains on the
  // remote alone.
  EXPECT_FALSE(held_locally(context, refused)) << "the local store had already removed it";
  EXPECT_TRUE(remote->holds_fragment(refused));
}

// --- the impact check ----------------------------------------------------------------

class ImpactCheck : public Obliterate {
 public:
  // A fragment list of `entries` references (each to a stored leaf when `leaves`).
  Address put_list(size_t entries, const std::vector<Address>& leaves = {}) {
    // An entry takes 40 bytes: a 32-byte hash, then the content offset as 8 bytes, lowest first.
    // Entry 2 starts at byte 80, and its offset 2000 is written as D0 07 and six zeros from byte
    // 112.
    std::vector<uint8_t> payload(entries * 40, 0);
    for (size_t i = 0; i < entries; ++i) {
      Hash child;
      if (i < leaves.size()) {
        child = leaves[i].hash;
      } else {
        // The index is spread over three bytes to keep the made-up hashes distinct: entry 300
        // starts with 2C 01 00.
        child.bytes[0] = static_cast<uint8_t>(i);
        child.bytes[1] = static_cast<uint8_t>(i >> 8);
        child.bytes[2] = static_cast<uint8_t>(i >> 16);
      }
      std::copy(child.bytes.begin(), child.bytes.end(), payload.begin() + i * 40);
      const uint64_t offset = i * 1000;
      for (int b = 0; b < 8; ++b) payload[i * 40 + 32 + b] = static_cast<uint8_t>(offset >> (8 * b));
    }
    Address address;
    // Children are looked up in their list's context, so the list must share the leaf's for a walk
    // to reach it.
    address.context = scene.context;
    // The address is made from a counter, not from the payload, so lists of the same shape still
    // get different addresses.
    address.hash.bytes.fill(static_cast<uint8_t>(++lists_));
    address.hash.bytes[31] = static_cast<uint8_t>(entries);
    Fragment header{Fragment::FLAG_LIST, static_cast<uint32_t>(payload.size()), entries * 1000};
    auto put =
        block_on(immutable->put(immutable, context->repository_id, address, header, Bytes::copy_from(payload), true));
    EXPECT_TRUE(put) << put.error().to_string();
    return address;
  }
  int lists_ = 0;
};

TEST_F(ImpactCheck, WarningsNameTheBranchesThatLoseContent) {
  auto copied = block_on(branch::create(context, "copy", branch::fallback_id("copy"), {}, "", "me", 1, false, false));
  ASSERT_TRUE(copied);
  // Both branches now have the same latest revision, so one address must produce a warning for
  // each.
  ASSERT_TRUE(block_on(branch::store_latest(context, *copied, Hash::zero(), revision, false)));

  vorn_base::testing::LogCapture logs;
  check_impact(context, scene);
  const auto found = warnings(logs);
  // One warning for the remote side and one for each of the two branches.
  ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
  EXPECT_EQ(found[0],
            "Remote obliteration impact is unknown: No remote configured. Only local branches can be checked.");
  for (const auto& [name, i] : std::vector<std::pair<std::string, size_t>>{{"main", 1}, {"copy", 2}}) {
    EXPECT_NE(
        std::find(found.begin(), found.end(),
                  fmt::format("Obliterating {} removes content required by local branch {} at latest revision {}. "
                              "Cloning or syncing files that require this content will fail after deletion.",
                              scene.to_string(), branch::fallback_id(name).to_string(), revision.to_string())),
        found.end())
        << name;
  }

  // Content of another context is never examined, even with the same hash.
  Address other = scene;
  other.context.bytes.fill(0x44);
  vorn_base::testing::LogCapture quiet;
  check_impact(context, other);
  const auto none = warnings(quiet);
  // The remote line again, then the failed read: nothing is stored under this context, so no
  // branch is named.
  ASSERT_EQ(none.size(), 2u) << ::testing::PrintToString(none);
  EXPECT_NE(none[1].find("Could not fully check local obliteration impact: fragment metadata is unavailable"),
            std::string::npos);
}

TEST_F(ImpactCheck, LimitsOfTheCheck) {
  vorn_base::testing::LogCapture logs;
  Address zero = scene;
  zero.context = Context::zero();
  check_impact(context, zero);
  // Exactly one warning: the check ends before either side, or the missing remote would be
  // reported here too.
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{
                "Cannot check branch impact for a zero-context address. Obliteration may remove revision "
                "metadata and prevent cloning or syncing."}));

  // The remote's store serves lists larger than a local fragment may be.
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto remote_store = std::make_shared<store::remote::RemoteImmutableStore>(
      "vorns://fake/r", std::nullopt, [remote](std::string url, std::string identity, vorn_base::types::Partition p) {
        return remote->connect(protocol::ConnectRequest{.remote_url = url, .identity = identity, .partition = p});
      });
  // The remote store serves as this context's own store, so impact::children reads its lists from
  // the fake.
  auto server = std::make_shared<const repository::context::RepositoryContext>(
      repository::context::RepositoryContext::new_server_context(remote_store, nullptr, context->repository_id));
  // `claimed`: the payload size the header states, when it differs from the payload's.
  auto hold_list = [&](size_t entries, std::optional<uint32_t> claimed = std::nullopt) {
    std::vector<uint8_t> payload(entries * 40, 0);
    for (size_t i = 0; i < entries; ++i) {
      const uint64_t offset = i * 10;
      payload[i * 40] = static_cast<uint8_t>(i);
      payload[i * 40 + 1] = static_cast<uint8_t>(i >> 8);
      payload[i * 40 + 2] = static_cast<uint8_t>(i >> 16);
      payload[i * 40 + 3] = 1;  // no entry names the zero hash
      for (int b = 0; b < 8; ++b) payload[i * 40 + 32 + b] = static_cast<uint8_t>(offset >> (8 * b));
    }
    // Here the address is the payload's real hash. The claimed size is not part of it, so the two
    // 2-entry lists below share one address and differ only in their headers.
    Address address{vorn_storage::hash::hash_slice(payload), scene.context};
    remote->hold_fragment(
        address, Fragment{Fragment::FLAG_LIST, claimed.value_or(static_cast<uint32_t>(payload.size())), entries * 10},
        Bytes::copy_from(payload));
    return address;
  };
  // The storage layer caps every fragment at 256 KiB, so the largest list
  // that can exist holds 6,553 entries, well inside the check's own limit.
  const Address largest = hold_list(6553);
  auto accepted = run_command(impact::children(server, largest));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  // 6553 entries of 40 bytes make 262,120 bytes, just under 262,144; one more would make 262,160.
  EXPECT_EQ(accepted->size(), 6553u);
  EXPECT_EQ(accepted->front().context, scene.context) << "children carry the list's context";
  // A header that states more than the limit is refused before the payload is read.
  const int gets_before = remote->gets();
  // One entry's worth over the limit of 4,000,000, though the payload itself has only 80 bytes.
  // The unchanged get count below shows that the header alone decided.
  const Address oversized = hold_list(2, 4000040);
  auto refused = run_command(impact::children(server, oversized));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "fragment list size limit reached");
  EXPECT_EQ(remote->gets(), gets_before);
  const Address at_limit = hold_list(2, 4000000);
  auto past_header = run_command(impact::children(server, at_limit));
  ASSERT_FALSE(past_header) << "the read itself meets the storage layer's cap";
  EXPECT_EQ(past_header.error().to_string().find("fragment list size limit reached"), std::string::npos)
      << "a header at exactly the limit passes the check: " << past_header.error().to_string();
  EXPECT_GT(remote->gets(), gets_before);

  // Lists nested ten deep: the walk stops at depth 9.
  Address chain = scene;
  // Each round wraps the previous address in a one-entry list, so scene ends up ten steps below
  // the last one, beyond kDepthLimit.
  for (int level = 0; level < 10; ++level) chain = put_list(1, {chain});
  vorn_base::testing::LogCapture deep;
  check_impact(context, chain);
  bool depth_warned = false;
  for (const auto& w : warnings(deep))
    depth_warned |= w.find("fragment dependency depth limit reached") != std::string::npos;
  EXPECT_TRUE(depth_warned) << ::testing::PrintToString(warnings(deep));
}

// A remote whose connect never finishes on its own.
boost::asio::awaitable<protocol::ConnectResult> never_connects() {
  // Sleeps on the toolkit's clock, far longer than kDeadline, so advancing by the deadline does
  // not wake it.
  co_await platform::async::sleep(std::chrono::hours(1000));
  co_return std::unexpected(protocol::ProtocolError(vorn_base::error::Disconnected{}));
}

TEST(ImpactDeadline, TheCheckIsAbandonedWhenTheToolkitClockPassesItsDeadline) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride on_manual_time(clock);
  auto context = testing::memory_context(
      nullptr, repository::context::RemoteState::pending(protocol::shared_connect(never_connects())));
  Address target;
  target.hash.bytes.fill(1);
  // Must not be zero: a zero context would end the check with another warning before the remote is
  // awaited.
  target.context.bytes.fill(2);
  vorn_base::testing::LogCapture logs;
  // check_impact blocks until the check ends, so it needs its own thread while this one moves the
  // clock.
  std::thread checking([&] { check_impact(context, target); });
  // The connect attempt and the deadline both sleep on the manual clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Moved only once both are asleep, so that neither sleep starts from the advanced time.
  clock.advance(impact::kDeadline);
  // Joined before the logs are read, so the check has logged all it will.
  checking.join();
  // The remote side comes first and never got past its connect, so the timeout is the only
  // warning.
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{"Obliteration impact check timed out. Cloning or syncing affected "
                                      "revisions may fail after deletion."}));
}

}  // namespace
}  // namespace vorn_revision::file::obliterate
