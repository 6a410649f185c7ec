#include "vorn-revision/src/repository/open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/fs/lock.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::repository::open {
namespace {

namespace fs = std::filesystem;
using context::SharedContext;
using instance::InstanceId;
using interface::VornGlobalArgs;

std::expected<SharedContext, error::RepositoryError> open_as(fs::path tree, Access access, bool dry_run = false) {
  VornGlobalArgs args;
  args.dry_run = dry_run;
  auto body = [](fs::path tree,
                 Access access) -> boost::asio::awaitable<std::expected<SharedContext, error::RepositoryError>> {
    std::optional<write_token::RepositoryWriteToken> token;
    if (access == Access::Write) {
      auto acquiring = write_token::RepositoryWriteToken::acquire(tree);
      token = co_await std::move(acquiring);
    }
    auto opening = load_and_connect_with_token(std::move(token), tree, access);
    co_return co_await std::move(opening);
  };
  return testing::run_command_with(std::move(args), body(std::move(tree), access));
}

std::string error_of(const std::expected<SharedContext, error::RepositoryError>& r) {
  return r ? std::string("opened") : r.error().to_string();
}

struct OpenFixture : ::testing::Test {
  test_support::TempDir root;
  test_support::EnvOverride global{"VORN_GLOBAL_PATH", (root / "global").string()};
  fs::path tree = root / "tree";
  fs::path dot = tree / ".vorn";

  void create() {
    fs::create_directories(tree);
    VornGlobalArgs args;
    args.offline = true;
    auto created = testing::run_command_with(
        std::move(args), create::create_with_metadata(tree, create::CreateOptions{}, std::nullopt, "probe"));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  InstanceId instance_file() { return *InstanceId::read_from_file(dot / "instance"); }
};

using OpenErrors = OpenFixture;

TEST_F(OpenErrors, Table) {
  fs::create_directories(tree);
  auto missing = open_as(tree, Access::Read);
  EXPECT_EQ(error_of(missing).rfind("Repository not found: ", 0), 0u) << error_of(missing);

  create();
  std::ofstream(dot / "config.toml") << "[store\n";
  std::ofstream(dot / "config.toml.tmp") << "[store]\n";
  auto broken = open_as(tree, Access::Read);
  EXPECT_NE(error_of(broken).find("Failed to load config file"), std::string::npos) << error_of(broken);
  EXPECT_NE(error_of(broken).find("config.toml.tmp"), std::string::npos) << error_of(broken);
  fs::remove(dot / "config.toml");
  fs::remove(dot / "config.toml.tmp");

  fs::remove(dot / "instance");
  auto no_disk = open_as(tree, Access::NoDisk);
  EXPECT_EQ(error_of(no_disk), "Repository requires migration, open with disk access first");
  std::ofstream(dot / "instance") << "short";
  auto short_instance = open_as(tree, Access::Read);
  EXPECT_EQ(error_of(short_instance).rfind("Repository not found: ", 0), 0u) << error_of(short_instance);
}

// An identifier file that is not a file (a FIFO nobody writes, a folder)
// fails the open at once, as an unreadable one does, instead of waiting.
TEST_F(OpenErrors, AnIdentifierThatIsNotAFileIsRefusedWithoutWaiting) {
  struct Row {
    const char* name;
    const char* file;
    bool fifo;
  };
  const Row rows[] = {
      {"id is a FIFO", "id", true},
      {"instance is a FIFO", "instance", true},
      {"instance is a folder", "instance", false},
  };
  create();
  for (const Row& row : rows) {
    const fs::path file = dot / row.file;
    const fs::path kept = dot / (std::string(row.file) + ".kept");
    fs::rename(file, kept);
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << row.name;
    } else {
      fs::create_directory(file);
    }
    auto opened = open_as(tree, Access::Read);
    EXPECT_EQ(error_of(opened).rfind("Repository not found: ", 0), 0u) << row.name << ": " << error_of(opened);
    fs::remove(file);
    fs::rename(kept, file);
  }
  auto again = open_as(tree, Access::Read);
  EXPECT_TRUE(again) << error_of(again);
}

using OpenInstance = OpenFixture;

TEST_F(OpenInstance, LostIdIsRecoveredFromTheRegistration) {
  create();
  const InstanceId original = instance_file();
  fs::remove(dot / "instance");
  {
    auto dry = open_as(tree, Access::Read, /*dry_run=*/true);
    ASSERT_TRUE(dry) << error_of(dry);
    EXPECT_EQ(InstanceId{(*dry)->instance_id}, original);
    EXPECT_FALSE(fs::exists(dot / "instance"));
  }
  auto opened = open_as(tree, Access::Read);
  ASSERT_TRUE(opened) << error_of(opened);
  EXPECT_EQ(InstanceId{(*opened)->instance_id}, original);
  EXPECT_EQ(instance_file(), original);

  // A zero id counts as missing; a registration at another path is not ours.
  opened->reset();
  std::ofstream(dot / "instance", std::ios::binary).write(std::string(16, '\0').data(), 16);
  auto zero = open_as(tree, Access::Read);
  ASSERT_TRUE(zero) << error_of(zero);
  EXPECT_EQ(InstanceId{(*zero)->instance_id}, original);
}

TEST_F(OpenInstance, WritingOpenRegistersAndMigratesLegacyFiles) {
  create();
  std::string current(48, '\x44');
  std::ofstream(dot / "current", std::ios::binary).write(current.data(), current.size());
  std::ofstream(dot / "staged", std::ios::binary) << "tiny";
  {
    auto reading = open_as(tree, Access::Read);
    ASSERT_TRUE(reading) << error_of(reading);
    EXPECT_TRUE(fs::exists(dot / "current"));
  }
  auto writing = open_as(tree, Access::Write);
  ASSERT_TRUE(writing) << error_of(writing);
  EXPECT_FALSE(fs::exists(dot / "current"));
  EXPECT_TRUE(fs::exists(dot / "staged"));
  auto anchor = testing::block_on(instance::load_current_anchor(*writing));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->first.bytes[0], 0x44);
  EXPECT_EQ(anchor->second.bytes[0], 0x44);
}

using OpenLock = OpenFixture;

TEST_F(OpenLock, OpensOfOneProcessShareOneLock) {
  create();
  auto a = open_as(tree, Access::Read);
  auto b = open_as(tree, Access::Read);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->repository_lock, (*b)->repository_lock);
  EXPECT_EQ(repository_lock_users(dot), 2);
  a->reset();
  b->reset();
  EXPECT_EQ(repository_lock_users(dot), 0);
}

TEST_F(OpenLock, CancelledWaiterLeavesNoLock) {
  create();
  // Another holder of the dot directory's lock file (a separate open file: flock excludes it).
  auto taken = testing::block_on(vorn_base::fs::lock::acquire_directory_lock(dot));
  ASSERT_TRUE(taken);
  std::optional<vorn_base::fs::lock::FSLock> other(std::move(*taken));
  VornGlobalArgs args;
  auto context = runtime::ExecutionContext::new_client(std::move(args), relay::EventDispatcher::inert());
  auto body = [](fs::path tree) -> boost::asio::awaitable<void> {
    auto opening = load_and_connect_with_token(std::nullopt, tree, Access::Read);
    (void)co_await std::move(opening);
  };
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       body(tree));
  auto task = vorn_base::runtime::core_runtime().spawn(std::move(scoped));
  // Waiting shows as a second open descriptor of the lock file.
  auto open_count = [&] {
    size_t n = 0;
    const fs::path lock = fs::canonical(dot / "lock");
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == lock) ++n;
    }
    return n;
  };
  ASSERT_TRUE(test_support::eventually([&] { return open_count() >= 2; }));
  task.abort();
  (void)vorn_base::runtime::core_runtime().block_on(task.join());
  EXPECT_TRUE(test_support::eventually([&] { return open_count() == 1; }));
  other.reset();
  EXPECT_EQ(repository_lock_users(dot), 0);
  auto opened = open_as(tree, Access::Write);
  ASSERT_TRUE(opened) << error_of(opened);
}

using OpenUpgrade = OpenFixture;

TEST_F(OpenUpgrade, InitialLayoutStoreIsRefusedWithoutAConnection) {
  create();
  // A store with bucket files and no "version" is in the initial, untyped layout.
  ASSERT_TRUE(fs::is_directory(dot / "mutable" / "index"));
  fs::remove(dot / "mutable" / "version");
  auto refused = open_as(tree, Access::Read);
  EXPECT_EQ(error_of(refused), "Unable to upgrade local store to current client, need a connection to server");
}

TEST_F(OpenUpgrade, InitialLayoutStoreIsUpgradedWithTheRemoteConnection) {
  create();
  auto remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
  protocol::set_connector(std::make_shared<const protocol::Connector>(remote->connector()));
  {
    // A top-level key goes before the first table.
    std::ifstream in(dot / "config.toml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dot / "config.toml") << "remote_url = \"vorns://fake/team/scene\"\n" << text;
  }
  fs::remove(dot / "mutable" / "version");
  auto opened = open_as(tree, Access::Write);
  protocol::set_connector(nullptr);
  ASSERT_TRUE(opened) << error_of(opened);
  std::ifstream version(dot / "mutable" / "version", std::ios::binary);
  uint32_t generation = 0;
  version.read(reinterpret_cast<char*>(&generation), 4);
  EXPECT_EQ(generation, 2u);
  EXPECT_GE(remote->connects(), 1);
}

}  // namespace
}  // namespace vorn_revision::repository::open
