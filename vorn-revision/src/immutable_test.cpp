#include "vorn-revision/src/immutable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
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
using vorn_revision::testing::memory_context;
using vorn_revision::testing::run_command;

struct Piece {
  Address address;
  uint64_t size = 0;
};

// Fragments held only by the fake server, built bottom-up.
class ServerTree {
 public:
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
    header.size_content = offset;
    Piece p{Address{vorn_storage::hash::hash_slice(payload), Context::zero()}, offset};
    remote_->hold_fragment(p.address, header, Bytes::copy_from(payload));
    return p;
  }

 private:
  std::shared_ptr<FakeRevisionRemote> remote_;
};

repository::context::SharedContext context_on(const std::shared_ptr<FakeRevisionRemote>& remote) {
  Partition id;
  id.bytes.fill(7);
  auto connected =
      run_command(remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
  return memory_context(nullptr, RemoteState::from_result(std::move(connected)));
}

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
  auto fetched = run_command(cache(context, {root.address, root.address}, /*descend=*/true));
  ASSERT_TRUE(fetched) << fetched.error().debug_string();
  EXPECT_EQ(*fetched, 7u);
  for (const Piece& p : {root, left, right, leaves[0], leaves[3]}) EXPECT_TRUE(local(context, p));
  EXPECT_EQ(remote->gets(), 7);  // the address listed twice is fetched once

  auto again = run_command(cache(context, {root.address}, /*descend=*/true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto content = run_command(read(context, root.address, read_options_from_repository(*context)));
  ASSERT_TRUE(content) << content.error().debug_string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data()), content->size()),
            std::string(100, '1') + std::string(100, '2') + std::string(100, '3') + std::string(100, '4'));
}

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
  auto none = run_command(cache(context, {Address{}}, true));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(remote->gets(), 0);
  auto refused = run_command(cache(memory_context(), {}, true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::NoRemote>());
}

TEST(CacheTest, CapReadFromTheEnvironmentText) {
  struct Case {
    const char* text;
    size_t cap;
  };
  const Case cases[] = {{nullptr, 512}, {"0", 0}, {"abc", 512}, {" 64 ", 64}, {"+5", 5},
                        {"-1", 512},    {"", 512}, {"+", 512},   {"99999999999999999999999", 512}};
  for (const auto& c : cases) EXPECT_EQ(parse_cache_gets(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

TEST(ImmutableTest, SubfragmentsInheritTheListContext) {
  std::vector<uint8_t> payload(40 + 39, 0);
  payload[0] = 0xab;
  Context parent;
  parent.bytes.fill(5);
  std::vector<Address> out;
  push_subfragments(payload, parent, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hash.bytes[0], 0xab);
  EXPECT_EQ(out[0].context, parent);
}

TEST(ImmutableTest, WriteWithoutPublishingTouchesNoRemote) {
  auto remote = std::make_shared<FakeRevisionRemote>();
  auto context = context_on(remote);
  auto options = write_options_from_repository(*context);
  EXPECT_FALSE(options.publish);
  auto written = run_command(write(context, Context::zero(), Bytes::copy_from(std::vector<uint8_t>{1, 2, 3}), options));
  ASSERT_TRUE(written);
  EXPECT_EQ(remote->session_calls(), 0);
  EXPECT_TRUE(run_command(is_stored_local(context, *written)));
}

}  // namespace
}  // namespace vorn_revision::immutable
