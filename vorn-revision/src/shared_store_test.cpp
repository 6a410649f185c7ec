/*
 * Exercises the shared-store functions and the store registry on real directories below a
 * temporary root. The fixture points the library's global path at that root, so configuration,
 * data and registry files of the user running the tests stay out of play. Most tests build a
 * directory layout by hand, call one function and compare exact paths, file contents or error
 * texts, so a change of wording or of file format shows up here. Steps within a test build on each
 * other: files made or overwritten by one step are the input of the next.
 */
#include "vorn-revision/src/shared_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/shared_store/registry.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::shared_store {
namespace {

namespace fs = std::filesystem;
using registry::SharedStoreRegistry;
using registry::SharedStoreRegistryEntry;
using repository::config::RepositoryConfig;
using repository::config::SharedStoreToUseConfig;
using repository::config::StoreConfig;
using vorn_base::testing::run_async;

// Binary mode keeps the bytes as stored, since callers compare whole files. A file that cannot be
// opened reads as an empty string, so a missing file shows up as a mismatch.
std::string read_shared_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters: the environment override reads the temporary directory's path
// while it is constructed, and being destroyed first it ends while that directory still exists.
class SharedStores : public ::testing::Test {
 protected:
  fs::path data() const { return root_ / "data"; }
  test_support::TempDir root_;
  test_support::EnvOverride env_{"VORN_GLOBAL_PATH", root_.path().string()};
};

TEST(SharedStoreNames, DirectoryNamesAndEquivalence) {
  EXPECT_EQ(shared_store_subdir_for_remote("vorns://host:41337/team/repo"), "host_41337_team_repo");
  // The question mark becomes one underscore, the control character, DEL and the bar become three
  // in a row, and the quote, star, angle brackets and backslash become the five at the end.
  // Nothing is merged, so the length of the name is kept.
  EXPECT_EQ(shared_store_subdir_for_remote("vorns://host/a?b\x01\x7f|c\"*<>\\"), "host_a_b___c_____");
  EXPECT_EQ(escape_url_as_dirname("h\xc3\xa9/x"), "h\xc3\xa9_x");  // non-ASCII letters stay
  using O = std::optional<std::string>;
  // The scheme and a trailing slash are dropped before comparing, while letter case is not folded:
  // the upper-case host two lines below counts as another remote.
  EXPECT_TRUE(*remote_urls_equivalent(O("vorns://host:41337/team/repo/"), O("vorn://host:41337/team/repo")));
  EXPECT_TRUE(*remote_urls_equivalent(O("host/repo"), O("vorns://host/repo")));
  EXPECT_FALSE(*remote_urls_equivalent(O("HOST/team/repo"), O("host/team/repo")));
  EXPECT_EQ(remote_urls_equivalent(std::nullopt, std::nullopt).error().to_string(), "No shared store remote URL");
  EXPECT_EQ(remote_urls_equivalent(O("a"), std::nullopt).error().to_string(), "No repository remote URL");
}

TEST_F(SharedStores, TheThreeCandidateLayouts) {
  const std::string url = "vorns://host:41337/team/repo";
  const fs::path current = data() / "shared_store" / "host_41337_team_repo";
  const fs::path older = data() / "host_41337_team_repo";
  // The scheme's colon and two slashes give the three underscores. The directories are created
  // from the lowest precedence to the highest, so that each new one must take over from the one
  // before.
  const fs::path oldest = data() / "vorns___host_41337_team_repo";
  EXPECT_EQ(*suggested_shared_store_path_for_remote_url(url), current);  // nothing exists: created nowhere
  fs::create_directories(oldest);
  // The trailing slash must not reach the escaped name, or the lookup would miss the directory
  // made above.
  EXPECT_EQ(*suggested_shared_store_path_for_remote_url(url + "/"), oldest);
  fs::create_directories(older);
  EXPECT_EQ(*suggested_shared_store_path_for_remote_url(url), older);
  fs::create_directories(current);
  EXPECT_EQ(*suggested_shared_store_path_for_remote_url(url), current);
}

TEST_F(SharedStores, FindingTheStoreFolder) {
  const fs::path dir = root_ / "d";
  auto none = find_existing_shared_store_in_dir(dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<vorn_base::error::SharedStoreNotFound>());
  EXPECT_EQ(none.error().to_string(), "A shared store was supposed to exist at " + (dir / "shared_store").string());
  // With only the older folder present the older one is the answer. Once both exist, below, the
  // current name wins and the older folder is ignored.
  fs::create_directories(dir / "global_store");
  EXPECT_EQ(*find_existing_shared_store_in_dir(dir), dir / "global_store");
  fs::create_directories(dir / "shared_store");
  EXPECT_EQ(*find_existing_shared_store_in_dir(dir), dir / "shared_store");
}

TEST_F(SharedStores, ALegacyConfigurationIsRenamedExceptInADryRun) {
  const fs::path store = root_ / "d" / "shared_store";
  fs::create_directories(store);
  const std::string text = "remote_url = \"vorns://h/r\"\n\n[store_config]\nmax_size = 5\n";
  std::ofstream(store / "global.toml") << text;

  // The dry run comes first because the real run consumes the old file. It must still return the
  // parsed configuration while leaving both names on disk as they were.
  auto dry = testing::run_command(load_shared_store_config(store), /*dry_run=*/true);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ(dry->remote_url, "vorns://h/r");
  EXPECT_TRUE(fs::exists(store / "global.toml"));
  EXPECT_FALSE(fs::exists(store / "shared_store.toml"));

  auto real = run_async(load_shared_store_config(store));
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ(*real, *dry);
  EXPECT_FALSE(fs::exists(store / "global.toml"));
  // The new file is written from the parsed configuration. It matches the old text byte for byte
  // because that text already has the writer's layout and sets one limit only, so no default
  // limits may be added on the way.
  EXPECT_EQ(read_shared_file(store / "shared_store.toml"), text);

  fs::remove(store / "shared_store.toml");
  auto gone = run_async(load_shared_store_config(store));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "A shared store was supposed to exist at " + store.string());
}

TEST_F(SharedStores, ResolvingADirectory) {
  // The base is cleaned lexically, which removes the dot component, and the remote's directory
  // name is appended. The paths need not exist for this.
  auto from_base = run_async(resolve_shared_store_dir(std::string("/s/./x"), std::string("vorns://host/r")));
  ASSERT_TRUE(from_base);
  EXPECT_EQ(*from_base, fs::path("/s/x/host_r"));
  // A base is shared by many remotes, so without a remote there is no directory name to append and
  // the call has to fail.
  auto no_remote = run_async(resolve_shared_store_dir(std::string("/s"), std::nullopt));
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error().to_string(), "no remote url");
  auto by_default = run_async(resolve_shared_store_dir(std::nullopt, std::string("vorns://host/r")));
  ASSERT_TRUE(by_default) << by_default.error().to_string();
  EXPECT_EQ(*by_default, data() / "shared_store" / "host_r");
  // The table key is the normalised remote. The lookup below uses a URL with a scheme and a
  // trailing slash and must still find it, and the recorded path is returned as it stands, with
  // nothing appended.
  std::ofstream(root_ / "config" / "config.toml") << "[default_shared_stores.\"host/r\"]\npath_to_store = \"/mine\"\n";
  auto recorded = run_async(resolve_shared_store_dir(std::nullopt, std::string("vorns://host/r/")));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, fs::path("/mine"));
  // A configuration that does not parse is an error and not a reason to fall back to the suggested
  // directory.
  std::ofstream(root_ / "config" / "config.toml") << "broken = [";
  auto broken = run_async(resolve_shared_store_dir(std::nullopt, std::string("vorns://host/r")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string().rfind("loading global config: failed to parse config", 0), 0u)
      << broken.error().to_string();
}

TEST_F(SharedStores, TheStoreAnOpenedRepositoryUses) {
  const fs::path base = root_ / "s";
  const fs::path store = base / "host_r" / "shared_store";
  RepositoryConfig config{
      .remote_url = "vorns://host/r",
      .shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = false, .shared_store_path = base.string()}};
  // The star unwraps the expected result, so what is tested is an empty optional: a successful
  // answer that there is no shared store.
  EXPECT_FALSE(*run_async(get_shared_store_path_for_repo(config)));  // not used, even with a path
  config.shared_store_to_use->use_shared_store = true;
  auto missing = run_async(get_shared_store_path_for_repo(config));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "A shared store was supposed to exist at " + store.string());

  fs::create_directories(store);
  // A store that names no remote cannot be matched to the repository, so it is refused even though
  // it exists in the right place.
  std::ofstream(store / "shared_store.toml") << "[store_config]\n";
  auto anonymous = run_async(get_shared_store_path_for_repo(config));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().to_string(), "No shared store remote URL");

  std::ofstream(store / "shared_store.toml") << "remote_url = \"vorns://host/other\"\n";
  auto other = run_async(get_shared_store_path_for_repo(config));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "Loading the shared store for a repo with remote url \"vorns://host/r\" but the shared store had the "
            "remote url \"vorns://host/other\"");

  // The stored URL differs from the repository's in scheme and trailing slash only, which still
  // counts as the same remote.
  std::ofstream(store / "shared_store.toml") << "remote_url = \"vorn://host/r/\"\n";
  auto found = run_async(get_shared_store_path_for_repo(config));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(**found, store);

  std::ofstream(store / "shared_store.toml") << "remote_url = 5\n";  // unreadable: not found
  auto unreadable = run_async(get_shared_store_path_for_repo(config));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<vorn_base::error::SharedStoreNotFound>());
}

TEST_F(SharedStores, CreatingAStoreWithoutARemote) {
  const fs::path dir = root_ / "d";
  const fs::path store = dir / "shared_store";
  auto created = run_async(create_shared_store_at(std::nullopt, dir, store));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(fs::is_directory(store / "immutable"));
  EXPECT_TRUE(fs::is_directory(store / "mutable"));
  // These are the default limits, written out in full so that the file records what the store was
  // created with. The line for the remote is absent, not empty.
  EXPECT_EQ(read_shared_file(store / "shared_store.toml"),
            "[store_config]\nmax_capacity = 2000000\neviction_delay = 30\nmax_size = 10737418240\n"
            "compaction_delay = 50\n");
  auto config = run_async(load_shared_store_config(store));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->store_config, StoreConfig::default_section());
  // The registry lists the outer directory and not the store folder inside it. Here the missing
  // remote is an empty string, because an entry needs both fields.
  EXPECT_EQ(read_shared_file(data() / "stores" / "registry.toml"),
            "[[entries]]\nremote_url = \"\"\npath = \"" + dir.string() + "\"\n");
  EXPECT_TRUE(fs::exists(data() / "stores" / "registry.toml.lock"));
}

TEST_F(SharedStores, CreationStartsTheStoresMaintenanceUntilTheStoreIsLetGo) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  const fs::path dir = root_ / "d";
  auto created = run_async(create_shared_store_at(std::string("vorns://h/r"), dir, dir / "shared_store"));
  ASSERT_TRUE(created) << created.error().to_string();
  // The evictor (every 30 s) and the compactor (every 50 s) of the new store.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // The nearer of the two deadlines is the evictor's. Waiting for both sleepers first matters,
  // since with the compactor alone registered the answer would be 50 seconds.
  EXPECT_EQ(*clock.next_deadline() - clock.now(), std::chrono::seconds(30));
  // Nothing holds the store once the creation is over, so both loops end.
  clock.advance(std::chrono::seconds(50));
  // Advancing by 50 seconds passes both deadlines. The loops then wake and end in their own time,
  // so the count is polled and not read once.
  EXPECT_TRUE(platform::async::testing::eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(SharedStores, CreationAnnouncesTheStoreToTheCommand) {
  const fs::path dir = root_ / "d";
  std::mutex mu;
  std::vector<std::string> announced;
  auto dispatcher = relay::EventDispatcher::make([&](const event::VornEvent& e) {
    // Events of other kinds give no value here and are passed over. The list is locked because the
    // callback is not tied to the thread that runs the test body.
    if (auto created = e.get_if<190>()) {
      std::lock_guard lock(mu);
      announced.push_back(created->f0.to_string());
    }
  });
  // The directory is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object.
  auto body = [](fs::path dir) -> boost::asio::awaitable<std::expected<void, SharedStoreError>> {
    auto creating = create_shared_store_at(std::string("vorns://h/r"), dir, dir / "shared_store");
    auto created = co_await std::move(creating);
    co_await runtime::execution_context()->dispatcher.complete(event::VornErrorDetail::success());
    co_return created;
  };
  auto created = testing::run_command(body(dir), false, std::move(dispatcher));
  ASSERT_TRUE(created) << created.error().to_string();
  std::lock_guard lock(mu);
  // Comparing the whole list also proves that the store is announced exactly once.
  EXPECT_EQ(announced, std::vector<std::string>{(dir / "shared_store").string()});
  EXPECT_EQ(read_shared_file(dir / "shared_store" / "shared_store.toml")
                .rfind("remote_url = \"vorns://h/r\"\n\n[store_config]\n", 0),
            0u);
}

TEST_F(SharedStores, AFailedRegistrySaveLeavesAUsableUnlistedStore) {
  const fs::path dir = root_ / "d";
  // Declared outside the block so that the result outlives the fault hooks, which end with the
  // block. The checks that follow run with the real file operations again.
  std::expected<void, SharedStoreError> created;
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      // Only the rename that puts the registry in place fails. The store's own configuration file
      // is renamed as usual, so the failure comes after the store is complete.
      if (std::string_view(to).ends_with("registry.toml")) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    created = run_async(create_shared_store_at(std::string("vorns://h/r"), dir, dir / "shared_store"));
  }
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string().rfind("Saving shared store registry: failed to rename", 0), 0u)
      << created.error().to_string();
  EXPECT_FALSE(fs::exists(data() / "stores" / "registry.toml"));
  RepositoryConfig config{.remote_url = "vorns://h/r",
                          .shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = true,
                                                                        .shared_store_path = root_.path().string()}};
  // The lookup adds the remote's directory name to the configured base. With the root as base it
  // expects "h_r", so the directory is moved there first.
  fs::rename(dir, root_ / "h_r");
  auto found = run_async(get_shared_store_path_for_repo(config));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(**found, root_ / "h_r" / "shared_store");
}

// --- registry --------------------------------------------------------------------------

TEST_F(SharedStores, RegistryEntries) {
  // Registering touches the list in memory only, so this part needs no file. The third path cleans
  // to "/a/e": the double slash collapses and ".." removes the "d".
  SharedStoreRegistry registry;
  registry.register_store("vorns://a", "/a/b/./c");
  registry.register_store("vorns://b", "/a/b/c");  // same cleaned path: unchanged
  registry.register_store("vorns://c", "/a//d/../e");
  EXPECT_EQ(registry.entries, (std::vector<SharedStoreRegistryEntry>{{"vorns://a", "/a/b/c"}, {"vorns://c", "/a/e"}}));
  EXPECT_EQ(*SharedStoreRegistry{}.to_toml(), "entries = []\n");

  const fs::path file = *SharedStoreRegistry::file_location();
  EXPECT_EQ(file, data() / "stores" / "registry.toml");
  // A file that does not exist loads as an empty registry, while an existing empty file, tried
  // next, is an error because the key is required.
  EXPECT_TRUE(run_async(SharedStoreRegistry::load())->entries.empty());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
  auto empty = run_async(SharedStoreRegistry::load());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().to_string().find("missing field `entries`"), std::string::npos);
  std::ofstream(file) << "entries = [\"x\"]\n";
  auto wrong = run_async(SharedStoreRegistry::load());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("expected struct SharedStoreRegistryEntry"), std::string::npos)
      << wrong.error().to_string();
  // An entry written as the list of its two values is no entry either.
  std::ofstream(file) << "entries = [[\"vorns://h/r\", \"/s\"]]\n";
  auto listed = run_async(SharedStoreRegistry::load());
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().to_string().find("invalid type: sequence, expected struct SharedStoreRegistryEntry"),
            std::string::npos)
      << listed.error().to_string();
  // Keys the reader does not know are ignored, whether plain values or tables.
  std::ofstream(file) << "entries = []\nother = 1\n[[more]]\n";
  EXPECT_TRUE(run_async(SharedStoreRegistry::load()));
}

}  // namespace
}  // namespace vorn_revision::shared_store
