#include "vorn-revision/src/repository/create.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::repository::create {
namespace {

namespace fs = std::filesystem;
using interface::VornGlobalArgs;

struct CreateOutcome {
  std::expected<void, CreateError> result;
  std::vector<std::string> events;  // "<id> <name> <path>"
  std::string error() const { return result ? std::string() : result.error().to_string(); }
};

VornGlobalArgs offline_args() {
  VornGlobalArgs args;
  args.offline = true;
  return args;
}

CreateOutcome run_create(VornGlobalArgs args, fs::path path, std::string url, CreateOptions options = {}) {
  auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto dispatcher = relay::EventDispatcher::make([seen](const event::VornEvent& e) {
    if (auto p = e.get_if<133>()) {
      std::lock_guard lock(seen->first);
      seen->second.push_back(vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string() + " " +
                             p->f2.to_string());
    }
  });
  auto result = testing::run_command_with(std::move(args),
                                          create_with_metadata(std::move(path), std::move(options), std::nullopt, url),
                                          std::move(dispatcher));
  std::lock_guard lock(seen->first);
  return CreateOutcome{std::move(result), seen->second};
}

struct Fixture : ::testing::Test {
  test_support::TempDir root;
  test_support::EnvOverride global{"VORN_GLOBAL_PATH", (root / "global").string()};
  fs::path folder(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
};

using CreateRefusal = Fixture;

TEST_F(CreateRefusal, ExactTexts) {
  const std::string long_ok(1000, 'a');
  const std::string long_bad(1001, 'a');
  const std::string name_rule =
      " is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; include a scheme such "
      "as vorn:// to name a remote";
  struct Case {
    const char* label;
    bool offline;
    std::string folder;
    std::string url;
    std::string error;  // empty: created
  } cases[] = {
      {"host name required", false, "t1", "myrepo",
       "invalid arguments: repository URL 'myrepo' must include a host name, pass --offline to create a local "
       "repository named 'myrepo'"},
      {"URL required", false, "t2", "",
       "invalid arguments: a repository URL is required, pass --offline to create a local repository named after the "
       "current directory"},
      {"hidden folder", true, ".hidden", "",
       "Directory name '.hidden' is not a valid repository name, pass a name or URL"},
      {"1000 bytes", true, "t3", long_ok, ""},
      {"1001 bytes", true, "t4", long_bad, "'" + long_bad + "'" + name_rule},
      {"empty component", true, "t5", "a//b", "'a//b'" + name_rule},
      {"dot component", true, "t6", "a/.b", "'a/.b'" + name_rule},
      {"non-ASCII letter", true, "t7", "caf\xc3\xa9", "'caf\xc3\xa9'" + name_rule},
      {"nested name", true, "t8", "team/a-b_c.d", ""},
      {"folder name", true, "scene.v2", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VornGlobalArgs args;
    args.offline = c.offline;
    auto out = run_create(std::move(args), folder(c.folder), c.url);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(fs::exists(root / c.folder / ".vorn"), c.error.empty());
  }
}

TEST_F(CreateRefusal, VirtualMountsAreRefused) {
  CreateOptions without_store;
  without_store.vfs = config::VfsType::Razu;
  auto a = run_create(offline_args(), folder("a"), "", without_store);
  EXPECT_EQ(a.error(), "Error validating repository config: Using RAZU without using a shared store");
  CreateOptions with_store = without_store;
  with_store.shared_store = config::SharedStoreToUseConfig{.use_shared_store = true};
  auto b = run_create(offline_args(), folder("b"), "", with_store);
  EXPECT_EQ(b.error(), "creating local repository on disk: Attempting to create an RAZU instance outside the service");
  EXPECT_FALSE(fs::exists(root / "a" / ".vorn"));
  EXPECT_FALSE(fs::exists(root / "b" / ".vorn"));
}

using CreateExisting = Fixture;

TEST_F(CreateExisting, RefusedWithoutForceReplacedWithForce) {
  const fs::path tree = folder("scene.v2");
  ASSERT_TRUE(run_create(offline_args(), tree, "").result);
  const std::string first_id = [&] {
    std::ifstream in(tree / ".vorn" / "id", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto again = run_create(offline_args(), tree, "");
  EXPECT_EQ(again.error(), "Repository already exist in path " + tree.string());

  VornGlobalArgs force = offline_args();
  force.force = true;
  auto forced = run_create(force, tree, "");
  ASSERT_TRUE(forced.result) << forced.error();
  std::ifstream in(tree / ".vorn" / "id", std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), first_id);
}

TEST_F(CreateExisting, LeftoverDotDirectoryNeedsForce) {
  const fs::path tree = folder("left");
  fs::create_directories(tree / ".vorn" / "mutable");
  std::ofstream(tree / ".vorn" / "id") << "short";
  auto refused = run_create(offline_args(), tree, "");
  EXPECT_EQ(refused.error(), "Repository already exist in path " + tree.string());
  VornGlobalArgs force = offline_args();
  force.force = true;
  auto forced = run_create(force, tree, "");
  ASSERT_TRUE(forced.result) << forced.error();
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "config.toml"));
  EXPECT_EQ(fs::file_size(tree / ".vorn" / "id"), 16u);
}

TEST_F(CreateExisting, ADotDirectoryThatCannotBeMadeNamesItself) {
  // A link to nowhere is no repository to refuse, and no directory to create.
  const fs::path tree = folder("blocked");
  fs::create_symlink(root / "nowhere" / "at-all", tree / ".vorn");
  auto out = run_create(offline_args(), tree, "");
  ASSERT_FALSE(out.result);
  // The error names the dot directory it could not make.
  const std::string text = out.result.error().debug_string();
  EXPECT_NE(text.find((tree / ".vorn").string()), std::string::npos) << text;
  EXPECT_TRUE(fs::is_symlink(tree / ".vorn"));
}

using CreateDryRun = Fixture;

TEST_F(CreateDryRun, WritesNothingButReportsTheRepository) {
  const fs::path tree = folder("dry");
  VornGlobalArgs args = offline_args();
  args.dry_run = true;
  CreateOptions options;
  vorn_base::types::Partition id;
  id.bytes.fill(0x5A);
  options.id = id;
  auto out = run_create(args, tree, "project", options);
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_FALSE(fs::exists(tree / ".vorn"));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], id.to_string() + " project " + tree.string());
}

TEST_F(CreateDryRun, GivenIdIsUsedAndReported) {
  const fs::path tree = folder("given");
  CreateOptions options;
  vorn_base::types::Partition id;
  id.bytes.fill(0x33);
  options.id = id;
  auto out = run_create(offline_args(), tree, "given", options);
  ASSERT_TRUE(out.result) << out.error();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], id.to_string() + " given " + tree.string());
  std::ifstream in(tree / ".vorn" / "id", std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes, std::string(16, '\x33'));
  // An empty URL while offline writes an empty remote; a name gives none.
  auto named = run_create(offline_args(), folder("named"), "");
  ASSERT_TRUE(named.result);
  std::ifstream config(root / "named" / ".vorn" / "config.toml");
  std::string text(std::istreambuf_iterator<char>(config), {});
  EXPECT_EQ(text.rfind("remote_url = \"\"\n", 0), 0u) << text;
}

TEST(CreateNames, Rule) {
  EXPECT_TRUE(is_valid_repository_name("team/a-b_c.d"));
  for (const char* bad : {"", "a//b", "/a", "a/", "a/.b", "a b", ".x"})
    EXPECT_FALSE(is_valid_repository_name(bad)) << bad;
}

// A key/value store whose every answer is a transient server failure.
class UnreachableMutableStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  using Hash = vorn_base::types::Hash;
  using KeyType = vorn_base::types::KeyType;
  using Partition = vorn_base::types::Partition;
  using StoreError = vorn_storage::immutable_store::StoreError;
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    co_return std::nullopt;
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override { return std::nullopt; }
  R<Hash> load(Handle, Partition, Hash, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<void> store(Handle, Partition, Hash, Hash, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<Hash> compare_and_swap(Handle, Partition, Hash, Hash, Hash, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<vorn_storage::store_types::KeyValueStream> list(Handle, Partition, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<void> flush(Handle, bool) override { co_return std::expected<void, StoreError>{}; }
};

TEST(CreateDefaultBranch, OnlyAnAbsentNameCountsAsMissing) {
  using context::RemoteState;
  using context::RepositoryContext;
  auto immutable = testing::memory_immutable_store();
  auto opened = testing::block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  auto make = [&](std::shared_ptr<vorn_storage::mutable_store::MutableStore> store) {
    return std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(std::nullopt, immutable, std::move(store), vorn_base::types::Partition{}, {},
                                          RemoteState::no_remote(), nullptr, nullptr)
            .with_write_token(write_token::RepositoryWriteToken::without_guard()));
  };
  auto empty = make(opened->first);
  auto absent = testing::block_on(default_branch_exists(empty, "main"));
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(
      testing::block_on(branch::create(empty, "main", branch::fallback_id("main"), {}, "", "me", 1, false, false)));
  EXPECT_TRUE(*testing::block_on(default_branch_exists(empty, "main")));

  auto unreachable =
      testing::block_on(default_branch_exists(make(std::make_shared<UnreachableMutableStore>()), "main"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is<vorn_base::error::Disconnected>()) << unreachable.error().to_string();
}

class CreateRemote : public Fixture {
 protected:
  CreateRemote() {
    remote->set_user_name("ada");
    protocol::set_connector(std::make_shared<const protocol::Connector>(remote->connector()));
  }
  ~CreateRemote() override { protocol::set_connector(nullptr); }
  std::shared_ptr<quorrel_fakes::FakeRevisionRemote> remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CreateRemote, TheServerRegistersTheRepositoryBeforeAnythingIsWritten) {
  const fs::path tree = folder("scene");
  auto created = run_create(VornGlobalArgs{}, tree, "vorns://fake/team/scene");
  ASSERT_TRUE(created.result) << created.error();
  ASSERT_EQ(created.events.size(), 1u);
  auto id = vorn_base::types::Context::parse(created.events[0].substr(0, 32));
  ASSERT_TRUE(id);
  vorn_base::types::Partition partition;
  partition.bytes = id->bytes;
  auto held = remote->held_repository(partition);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "team/scene");
  const std::string config = file_text(tree / ".vorn" / "config.toml");
  EXPECT_NE(config.find("remote_url = \"vorns://fake\""), std::string::npos) << config;
  EXPECT_NE(config.find("identity = \"ada\""), std::string::npos) << config;

  // A refused registration leaves the folder as it was.
  const fs::path other = folder("other");
  remote->fail_next(quorrel_fakes::ProtocolFailure::NotAuthorized);
  auto refused = run_create(VornGlobalArgs{}, other, "vorns://fake/team/other");
  EXPECT_FALSE(refused.result);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_FALSE(fs::exists(other / ".vorn"));
}

TEST_F(CreateRemote, ASharedStoreIsMadeWhereTheOptionsAsk) {
  const fs::path tree = folder("scene");
  const fs::path shared = root / "shared";
  CreateOptions options;
  options.shared_store = config::SharedStoreToUseConfig{.use_shared_store = true, .shared_store_path = shared.string()};
  auto created = run_create(offline_args(), tree, "", options);
  ASSERT_TRUE(created.result) << created.error();
  EXPECT_TRUE(fs::is_directory(shared / "shared_store")) << "the store the repository's content goes to";
  const std::string config = file_text(tree / ".vorn" / "config.toml");
  EXPECT_NE(config.find(shared.string()), std::string::npos) << config;
}

}  // namespace
}  // namespace vorn_revision::repository::create
