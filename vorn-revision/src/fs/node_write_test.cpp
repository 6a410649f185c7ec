/*
 * Writes stored file nodes into a real temporary directory and checks the content, permission
 * bits, counters and leftovers on disk. The fixture stores text and returns a node naming it; a
 * test then begins an operation, writes the node through it and finalizes. The same path is
 * exercised through write_node, set_file_to_node and realize_file, with dry runs for the first and
 * last. The final test moves the content to a fake remote, so that the write has to fetch it.
 */
#include "vorn-revision/src/fs/node_write.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::fs::filesystem_provider {
namespace {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;

// The shared context joins an in-memory content store with the default file system on the
// temporary directory. It has no remote, so content absent from the store cannot be had.
class NodeWrite : public ::testing::Test {
 public:
  NodeWrite() {
    stdfs::create_directories(dir / ".vorn");
    vorn_base::types::Partition id{};
    context = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
        ContextPaths{dir.path(), dir / ".vorn"}, vorn_revision::testing::memory_immutable_store(),
        std::make_shared<vorn_revision::testing::NullMutableStore>(), id, {}, RemoteState::no_remote(), nullptr,
        RepositoryContext::default_filesystem(dir.path())));
  }

  // The node's address is the one the store returned, so a later write finds this text by it; size
  // and mode are filled in by hand to agree.
  node::Node stored(std::string_view text, bool exec) {
    auto written = vorn_revision::testing::block_on(
        immutable::write(context, vorn_base::types::Context::zero(),
                         vorn_base::types::Bytes::copy_from(
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
                         immutable::write_options_from_repository(*context)));
    EXPECT_TRUE(written);
    node::Node n;
    n.flags = node::NodeFlags::File;
    n.address = *written;
    n.size = text.size();
    n.mode = exec ? 1 : 0;
    return n;
  }

  // Parameters are taken by value because the coroutine's frame outlives the call expression, and
  // a reference to a temporary could dangle.
  static boost::asio::awaitable<std::expected<FileInfo, FsError>> write(SharedContext context, std::string path,
                                                                        node::Node n) {
    auto begun = co_await begin_operation_of(context);
    if (!begun) co_return std::unexpected(std::move(begun).error());
    auto writing = (*begun)->write_node(context, RelativePath::from_str(path), n);
    // The result is kept while the operation is finalized, so a failed write ends its operation
    // too and its own error is what the test sees.
    auto written = co_await std::move(writing);
    (void)co_await (*begun)->finalize();
    co_return written;
  }

  unsigned mode_of(const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat((dir / path).c_str(), &st), 0);
    // Masks off the file type, leaving the nine permission bits.
    return st.st_mode & 0777;
  }

  ::test_support::TempDir dir;
  SharedContext context;
};

TEST_F(NodeWrite, ExecutableBitsFollowTheNodeAllOrNone) {
  struct Case {
    const char* name;
    unsigned before;
    bool exec;
  };
  // The content arrives through a sibling renamed over the file, so what
  // counts is the node's bit, whatever the file's mode was.
  const Case cases[] = {
      {"an executable node over a plain file", 0644, true},
      {"a plain node over an executable file", 0755, false},
      {"an executable node over a file executable by its group only", 0654, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path p = dir / "f";
    // Removing the file first keeps one case's mode from carrying over; chmod then sets the
    // starting mode regardless of the umask.
    stdfs::remove(p);
    std::ofstream(p) << "old";
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    auto written = vorn_revision::testing::run_command(write(context, "f", stored("new content", c.exec)));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->kind, FileInfo::Kind::File);
    EXPECT_EQ(written->size, 11u);
    EXPECT_EQ(written->executable, std::optional<bool>(c.exec));
    // All three bits or none: 0654 has only the group's execute bit and must end with 0111 set,
    // while 0755 must lose all three.
    EXPECT_EQ(mode_of("f") & 0111, c.exec ? 0111u : 0u);
    // The owner must still be able to read and write the file, whatever happened to the execute
    // bits.
    EXPECT_EQ(mode_of("f") & 0600, 0600u);
  }
}

TEST_F(NodeWrite, MissingParentsAreCreatedAndADryRunWritesNothing) {
  auto written = vorn_revision::testing::run_command(write(context, "a/b/c.txt", stored("abc", false)));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(stdfs::is_regular_file(dir / "a/b/c.txt"));
  EXPECT_FALSE(stdfs::exists(dir / "a/b/c.txt.~vorntemp"));

  auto dry = vorn_revision::testing::run_command(write(context, "x/y.txt", stored("xyz", true)), /*dry_run=*/true);
  ASSERT_TRUE(dry);
  // The status is what a real write would have given: executable, three bytes. Not even the parent
  // "x" is made.
  EXPECT_EQ(*dry, FileInfo::file(true, 3, 0));
  EXPECT_FALSE(stdfs::exists(dir / "x"));
}

TEST_F(NodeWrite, SetFileToNodeFixesTheBitAndMatchingLeavesDirectoriesAlone) {
  // Captures nothing and takes its inputs as parameters, since a coroutine lambda's captures live
  // in the lambda object and not in the coroutine's frame.
  auto body = [](SharedContext context, node::Node n) -> boost::asio::awaitable<std::string> {
    auto begun = co_await begin_operation_of(context);
    if (!begun) co_return "begin";
    auto setting = set_file_to_node<FsError>(*begun, context, RelativePath::from_str("s.sh"), n);
    auto set = co_await std::move(setting);
    std::string out = set ? "ok" : set.error().to_string();
    // The node is executable and the status says directory, so the kind alone must stop the
    // change. No "dir" exists in the tree, and an error from touching it would add " dir" to the
    // result.
    auto matching = match_node_executable<FsError>(*begun, RelativePath::from_str("dir"), n, FileInfo::directory());
    if (!(co_await std::move(matching))) out += " dir";
    (void)co_await (*begun)->finalize();
    co_return out;
  };
  EXPECT_EQ(vorn_revision::testing::run_command(body(context, stored("#!/bin/sh", true))), "ok");
  EXPECT_EQ(mode_of("s.sh") & 0111, 0111u);
}

TEST_F(NodeWrite, RealizeFileCountsWhatItWrote) {
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
  auto body = [](SharedContext context, node::Node n, realize::SharedStats stats) -> boost::asio::awaitable<bool> {
    auto begun = co_await begin_operation_of(context);
    if (!begun) co_return false;
    auto writing = realize::realize_file(context, *begun, RelativePath::from_str("r.txt"), n, stats);
    auto written = co_await std::move(writing);
    (void)co_await (*begun)->finalize();
    co_return written.has_value();
  };
  EXPECT_TRUE(vorn_revision::testing::run_command(body(context, stored("12345", false), stats)));
  EXPECT_EQ(stats->files_written.load(), 1u);
  EXPECT_EQ(stats->bytes_written.load(), 5u);
  EXPECT_TRUE(vorn_revision::testing::run_command(body(context, stored("1234567", false), stats), /*dry_run=*/true));
  EXPECT_EQ(stats->files_written.load(), 2u) << "a dry run still counts";
  // The totals run over both calls: 5 bytes from the real write plus 7 from the dry run.
  EXPECT_EQ(stats->bytes_written.load(), 12u);
}

TEST_F(NodeWrite, ContentOnlyTheServerHoldsIsWrittenThroughTheRepositorysSession) {
  auto remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  const std::vector<uint8_t> bytes(100, 'v');
  vorn_base::types::Fragment header;
  // Payload and content sizes are equal: the fragment holds the 100 bytes as they are.
  header.size_payload = static_cast<uint32_t>(bytes.size());
  header.size_content = bytes.size();
  node::Node n;
  n.flags = node::NodeFlags::File;
  // The address is computed from the bytes themselves and nothing is written to a local store, so
  // the fake remote is the sole holder.
  n.address = vorn_base::types::Address{vorn_storage::hash::hash_slice(bytes), vorn_base::types::Context::zero()};
  n.size = bytes.size();
  remote->hold_fragment(n.address, header, vorn_base::types::Bytes::copy_from(bytes));

  auto connected = vorn_revision::testing::run_command(
      remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = context->repository_id}));
  // A second context with its own empty store but the same directory and repository id; only this
  // one carries the connected session.
  auto served = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{dir.path(), dir / ".vorn"}, vorn_revision::testing::memory_immutable_store(),
      std::make_shared<vorn_revision::testing::NullMutableStore>(), context->repository_id, {},
      RemoteState::from_result(std::move(connected)), nullptr, RepositoryContext::default_filesystem(dir.path())));
  auto written = vorn_revision::testing::run_command(write(served, "fetched.bin", n));
  ASSERT_TRUE(written) << written.error().debug_string();
  std::ifstream in(dir / "fetched.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100, 'v'));
  // One request is enough for the whole file, which is a single fragment.
  EXPECT_EQ(remote->gets(), 1);

  // Without a remote the same node cannot be written, and nothing is left behind.
  auto refused = vorn_revision::testing::run_command(write(context, "absent.bin", n));
  // The fetch above went through the other context's store, so this one still lacks the content.
  // Neither the target nor its ".~vorntemp" sibling may remain after the failure.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_internal()) << refused.error().debug_string();
  EXPECT_NE(refused.error().debug_string().find("Failed to read file"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir / "absent.bin"));
  EXPECT_FALSE(stdfs::exists(dir / "absent.bin.~vorntemp"));
}

}  // namespace
}  // namespace vorn_revision::fs::filesystem_provider
