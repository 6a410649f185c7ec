// Connection establishment and the connection's modules over a scripted
// in-memory protocol: the environment it describes, the storage clients,
// admin and repository clients it makes, and the failures it is told to give.
#include "vorn-transport/src/connection/establish.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-transport/src/auth/zaf_auth_test_hooks.h"
#include "vorn-transport/src/session/storage_session.h"
#include "vorn-transport/src/transport_test_support.h"

namespace vorn_transport::connection {
namespace {

namespace leaf = vorn_base::error;
using auth::mode::AuthMode;
using test_helpers::partition_of;
using test_helpers::run;
using traits::ProtocolResult;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// Storage client without any storage behind it: reads give default values and writes succeed. It
// derives from SessionStorage because storage_task rejects a client that does not.
class MemoryStorage final : public session::SessionStorage {
 public:
  // Numbers start at 1 and are counted per client, so two clients of one pool can hand out the
  // same number.
  ProtocolResult<uint32_t> start_session(Partition, std::string) override { co_return ++started_; }
  void stop_session(uint32_t) override {}
  ProtocolResult<FragmentWithPayload> session_get(uint32_t, Address, bool) override {
    co_return FragmentWithPayload(Fragment{}, Bytes());
  }
  ProtocolResult<Fragment> session_get_metadata(uint32_t, Address) override { co_return Fragment{}; }
  ProtocolResult<void> session_put(uint32_t, Address, Fragment, std::optional<Bytes>) override {
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<void> session_copy(uint32_t, Partition, Address, Context) override {
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<std::vector<uint8_t>> session_query(uint32_t, std::vector<Address>) override {
    co_return std::vector<uint8_t>{};
  }
  ProtocolResult<vorn_proto::storage::VerifyResult> session_verify(uint32_t, Address, bool) override {
    co_return vorn_proto::storage::VerifyResult{.corrupted = false, .healed = 1};
  }
  ProtocolResult<Hash> mutable_load(uint64_t, Hash, uint32_t) override { co_return Hash{}; }
  ProtocolResult<void> mutable_store(uint64_t, Hash, Hash, uint32_t) override {
    co_return std::expected<void, ProtocolError>();
  }
  ProtocolResult<Hash> mutable_compare_and_swap(uint64_t, Hash, Hash, Hash, uint32_t) override { co_return Hash{}; }

 private:
  std::atomic<uint32_t> started_{0};
};

class MemoryAdmin final : public vorn_revision::protocol::Admin {
 public:
  vorn_revision::protocol::ProtocolResult<void> obliterate(Address) override {
    co_return std::expected<void, ProtocolError>();
  }
};

// Echoes the id it is asked for, so a reply can be matched to its query without any stored
// repositories.
class MemoryRepository final : public vorn_revision::protocol::Repository {
 public:
  vorn_revision::protocol::ProtocolResult<vorn_revision::protocol::RepositoryData> query(Partition id) override {
    co_return vorn_revision::protocol::RepositoryData{.id = id, .name = "memory", .metadata = {}};
  }
  vorn_revision::protocol::ProtocolResult<void> create(vorn_revision::protocol::RepositoryCreate) override {
    co_return std::expected<void, ProtocolError>();
  }
};

// Records what it was asked for; fails where told to.
class ScriptedProtocol final : public traits::Protocol {
 public:
  // The settings below are read without the lock while tasks run on other threads, so a test has
  // to set them before it connects. They are read afresh on each call, which lets a test change
  // them between two connects.
  types::EnvironmentConfig environment_config;
  std::optional<ProtocolError> environment_failure;
  std::map<uint32_t, ProtocolError> storage_failures;  // by index
  // revision() and lock() dereference these two, so they must hold a value whenever a test
  // connects with a partition. The fake has no working revision or lock client to return.
  std::optional<ProtocolError> revision_failure = ProtocolError(leaf::NotSupported{"revision"});
  std::optional<ProtocolError> lock_failure = ProtocolError(leaf::NotSupported{"lock"});

  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  // Returns a copy, so a test can go through the calls while module tasks may still be recording.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Holds its owner by plain pointer, so it must not outlive the protocol that made it.
  class Env final : public traits::Environment {
   public:
    explicit Env(ScriptedProtocol* owner) : owner_(owner) {}
    ProtocolResult<types::EnvironmentConfig> get() override {
      // Cloned rather than moved out, so the same failure can be given again on the next connect.
      if (owner_->environment_failure)
        co_return std::unexpected(vorn_storage::store_access::clone(*owner_->environment_failure));
      co_return owner_->environment_config;
    }

   private:
    ScriptedProtocol* owner_;
  };

  ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> storage(WeakConnection, std::string remote,
                                                                            auth::AuthEndpoint, std::string, Partition,
                                                                            uint32_t index, Credentials) override {
    record("storage " + std::to_string(index) + " " + remote);
    if (auto failure = storage_failures.find(index); failure != storage_failures.end())
      co_return std::unexpected(vorn_storage::store_access::clone(failure->second));
    co_return std::make_shared<MemoryStorage>();
  }
  ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision(WeakConnection, std::string remote,
                                                                              auth::AuthEndpoint, std::string,
                                                                              Partition, Credentials) override {
    record("revision " + remote);
    co_return std::unexpected(vorn_storage::store_access::clone(*revision_failure));
  }
  ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository(WeakConnection, std::string remote,
                                                                                  auth::AuthEndpoint, std::string,
                                                                                  Credentials) override {
    record("repository " + remote);
    co_return std::make_shared<MemoryRepository>();
  }
  ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin(WeakConnection, std::string remote,
                                                                        auth::AuthEndpoint, std::string, Partition,
                                                                        Credentials) override {
    record("admin " + remote);
    co_return std::make_shared<MemoryAdmin>();
  }
  ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock(WeakConnection, std::string remote,
                                                                      auth::AuthEndpoint, std::string, Partition,
                                                                      Credentials) override {
    record("lock " + remote);
    co_return std::unexpected(vorn_storage::store_access::clone(*lock_failure));
  }
  ProtocolResult<std::shared_ptr<traits::Environment>> environment(WeakConnection, std::string remote) override {
    // One entry per environment lookup, which lets a test tell a full connect_impl run from a hit
    // in the registry.
    record("environment " + remote);
    co_return std::make_shared<Env>(this);
  }

 private:
  void record(std::string call) {
    // The storage, revision, lock and repository tasks may call in from several threads at once.
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

// The registry outlives a test: every run names remotes of its own.
std::string fresh(std::string_view scheme, std::string_view name) {
  static std::atomic<int> next{0};
  return fmt::format("{}://{}-{}.test", scheme, name, ++next);
}

// Registers a new protocol under both schemes. Tests read the calls from the returned object, so
// they rely on the latest registration being the one that parse finds. The scheme ending in "s"
// plays the TLS remote, the other the plaintext one.
std::shared_ptr<ScriptedProtocol> scripted() {
  auto protocol = std::make_shared<ScriptedProtocol>();
  EXPECT_OK(add("tfake", protocol));
  EXPECT_OK(add("tfakes", protocol));
  return protocol;
}

// Calls connect_impl directly, so no establishment has to be installed, though the registry lookup
// inside it still takes place. It returns once the connection is registered; a test has to wait on
// the latches before it looks at what the modules did.
ConnectResult connect_to(const std::string& remote, Partition partition = {}, uint32_t storage_clients = 2,
                         AuthMode mode = AuthMode::Auto) {
  return run(connect_impl(Establish{.remote = parse(remote).value(),
                                    .identity = "",
                                    .identity_token = "",
                                    .access_token = "",
                                    .partition = partition,
                                    .storage_clients = storage_clients,
                                    .auth_mode = mode}));
}

// Callers pass the trailing space as part of the prefix, so that a module's whole name is matched.
// The order of the calls is kept.
std::vector<std::string> with_prefix(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const auto& call : calls)
    if (call.starts_with(prefix)) kept.push_back(call);
  return kept;
}

TEST(ConnectionEstablishment, StoragePoolSizeIsClampedToOneThroughTen) {
  const struct { uint32_t requested, size; } kCases[] = {{0, 1}, {1, 1}, {4, 4}, {10, 10}, {25, 10}};
  for (const auto& c : kCases) EXPECT_EQ(storage_pool_size(c.requested), c.size) << c.requested;

  // The same limit through a real connect: 25 clients requested, 10 asked of the protocol.
  auto protocol = scripted();
  auto connection = connect_to(fresh("tfake", "pool-size"), {}, 25);
  ASSERT_OK(connection);
  // The storage latch opens after the last client has reported, so all storage calls are on record
  // once this returns.
  ASSERT_OK(run((*connection)->ensure_storage_connected()));
  auto storages = with_prefix(protocol->all(), "storage ");
  EXPECT_EQ(storages.size(), 10u);
}

TEST(ConnectionEstablishment, ModulesConnectBehindTheirLatchesAndServeTheConnection) {
  auto protocol = scripted();
  // Only storage is advertised, so the other modules fall back to the address the caller connected
  // to.
  protocol->environment_config.endpoint = types::Endpoint{.storage_url = "tfake://bulk.test"};
  const std::string url = fresh("tfake", "modules");
  auto connection = connect_to(url);
  ASSERT_OK(connection);
  auto& conn = *connection;
  // The key has to repeat what connect_to passed: empty identity, no tokens and the same mode.
  EXPECT_EQ(find_connection(url, "", false, AuthMode::Auto), conn) << "registered";

  ASSERT_OK(run(conn->ensure_storage_connected()));
  ASSERT_OK(run(conn->revision_ready->wait())) << "no partition: no revision client needed";
  ASSERT_OK(run(conn->lock_ready->wait()));
  // With all four latches waited for, no module task has calls left to make, so the empty lists
  // below mean that no client was asked for.
  ASSERT_OK(run(conn->repository_ready->wait()));
  // Storage goes to the advertised endpoint; a zero partition makes no revision or lock client.
  auto calls = protocol->all();
  EXPECT_EQ(with_prefix(calls, "storage ").size(), 2u);
  for (const auto& call : with_prefix(calls, "storage ")) EXPECT_TRUE(call.ends_with("tfake://bulk.test")) << call;
  EXPECT_TRUE(with_prefix(calls, "revision ").empty());
  EXPECT_TRUE(with_prefix(calls, "lock ").empty());
  EXPECT_EQ(with_prefix(calls, "repository "), std::vector<std::string>{"repository " + url});

  // The session pool is served by both storage clients and kept per partition until invalidated.
  auto pool = run(conn->session_pool("checkout", partition_of(3)));
  ASSERT_OK(pool);
  // The second request must give the very same pool object, not an equal one.
  EXPECT_EQ(run(conn->session_pool("checkout", partition_of(3))).value(), *pool);
  ASSERT_OK(run(conn->session(partition_of(3), "checkout")));
  conn->invalidate_all_sessions();
  // From here on this local hides the helper of the same name. Invalidating drops the old pool
  // from the connection, so the next request builds another, while holders of the old one can see
  // that it is no longer valid.
  auto fresh = run(conn->pool(partition_of(3), "checkout"));
  ASSERT_OK(fresh);
  EXPECT_NE(*fresh, *pool);
  EXPECT_TRUE(std::static_pointer_cast<session::SessionPool>(*pool)->invalidated());

  ASSERT_OK(run(conn->repository()));
  ASSERT_OK(run(conn->admin()));
  EXPECT_FALSE(conn->storage_refused());

  // The first call fixes the fragment-get permits for the connection's life.
  EXPECT_EQ(conn->cache_get_permits(0), nullptr);
  EXPECT_EQ(conn->cache_get_permits(64), nullptr);
}

// Each case advertises endpoints from a remote whose scheme authenticates the server. Modules left
// out of a case fall back to the remote's own address and pass, so the refusal can come only from
// the endpoints given.
TEST(ConnectionEstablishment, ADowngradingEndpointIsRefusedInModuleOrder) {
  const struct {
    const char* what;
    types::Endpoint endpoint;
    std::string expected;  // empty: accepted
  } kCases[] = {
      {"all on TLS", {.storage_url = "tfakes://bulk.test", .revision_url = "tfakes://rev.test"}, ""},
      {"storage before revision",
       {.storage_url = "tfake://bulk.test", .revision_url = "tfake://rev.test"},
       "connecting to the storage endpoint tfake://bulk.test advertised by tfakes://downgrade.test, which does not "
       "authenticate the server"},
      {"notification",
       {.notification_url = "tfake://note.test"},
       "connecting to the notification endpoint tfake://note.test advertised by tfakes://downgrade.test, which does "
       "not authenticate the server"},
      {"not a URL",
       {.lock_url = "nonsense"},
       "connecting to the lock endpoint nonsense advertised by tfakes://downgrade.test, which does not "
       "authenticate the server"},
  };
  for (const auto& c : kCases) {
    auto protocol = scripted();
    protocol->environment_config.endpoint = c.endpoint;
    // The address is fixed because the expected messages quote it. The first case is accepted and
    // leaves a connection in the registry, yet the later ones are still refused, since the
    // endpoints are checked before the registry is asked.
    auto connection = connect_to("tfakes://downgrade.test");
    if (c.expected.empty()) {
      EXPECT_OK(connection) << c.what;
      continue;
    }
    ASSERT_FALSE(connection) << c.what;
    EXPECT_TRUE(connection.error().is<leaf::NotSupported>()) << c.what;
    // Searched for, not compared whole, because the error's text may hold more than the message.
    EXPECT_NE(connection.error().to_string().find(c.expected), std::string::npos)
        << c.what << ": " << connection.error().to_string();
    // The refusal comes before any module task is spawned, so no wait is needed before reading the
    // calls.
    EXPECT_TRUE(with_prefix(protocol->all(), "storage ").empty()) << c.what;
  }
}

TEST(ConnectionEstablishment, CredentialsAreNeverSentInTheClearOffThisMachine) {
  auto protocol = scripted();
  // Naming an authentication service is what brings credentials into play. The remote is
  // plaintext, so the downgrade check has nothing to object to and the refusal comes from the
  // encryption check, at its first entry, the remote.
  protocol->environment_config.endpoint = types::Endpoint{.auth_url = "https://auth.test"};
  auto connection = connect_to("tfake://plain.test");
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().is<leaf::NotSupported>());
  EXPECT_NE(connection.error().to_string().find(
                "connecting to tfake://plain.test would send credentials without TLS; use a scheme ending in \"s\" "
                "or a loopback host"),
            std::string::npos)
      << connection.error().to_string();
  EXPECT_EQ(protocol->all(), std::vector<std::string>{"environment tfake://plain.test"}) << "no module was started";

  // A server that authenticates no one may be reached in plaintext.
  protocol->environment_config.endpoint = types::Endpoint{};
  // The same address works again because the refused attempt registered nothing, and with no
  // service selected the encryption check is skipped.
  EXPECT_OK(connect_to("tfake://plain.test"));
}

TEST(ConnectionEstablishment, AnEnvironmentFailureEndsTheConnectWithItsContext) {
  auto protocol = scripted();
  protocol->environment_failure = ProtocolError(leaf::Maintenance{});
  const std::string url = fresh("tfake", "maintenance");
  auto connection = connect_to(url);
  ASSERT_FALSE(connection);
  // The context added on the way adds to the error's trace and keeps its kind, so callers can
  // still tell maintenance from other failures.
  EXPECT_TRUE(connection.error().is<leaf::Maintenance>());
  EXPECT_EQ(find_connection(url, "", false, AuthMode::Auto), nullptr);
}

// Each case lets one of two storage clients fail, which is enough to fail storage as a whole.
TEST(ConnectionEstablishment, AFailedModuleMarksTheConnectionFailedOnce) {
  // Lowers the log filter so that the warning counted below is not dropped before the capture sees
  // it.
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  const struct {
    const char* what;
    ProtocolError failure;
    bool refused;
  } kCases[] = {
      {"not authorized", ProtocolError(leaf::NotAuthorized{}), true},
      {"not authenticated", ProtocolError(leaf::NotAuthenticated{}), true},
      {"disconnected", ProtocolError(leaf::Disconnected{}), false},
  };
  for (const auto& c : kCases) {
    auto protocol = scripted();
    // Index 1 is the second client; client 0 connects normally.
    protocol->storage_failures.emplace(1, vorn_storage::store_access::clone(c.failure));
    const std::string url = fresh("tfake", "failing");
    auto connection = connect_to(url);
    ASSERT_OK(connection) << c.what;
    // Starts before the first wait, where the failure is noticed and the warning is logged.
    vorn_base::testing::LogCapture logs;
    auto first = run((*connection)->ensure_storage_connected());
    ASSERT_FALSE(first) << c.what;
    EXPECT_EQ(first.error().to_string(), c.failure.to_string()) << c.what;
    // Refused means that the server turned the caller away, so a lost connection breaks the
    // connection without counting as refused.
    EXPECT_EQ((*connection)->storage_refused(), c.refused) << c.what;
    EXPECT_TRUE((*connection)->is_broken()) << c.what;
    // A failed connection must not be handed out again, so a later connect to the same address
    // starts afresh.
    EXPECT_EQ(find_connection(url, "", false, AuthMode::Auto), nullptr) << c.what << ": left the registry";
    // A second call on the broken connection fails too, but must not log again; the count of one
    // below depends on it.
    ASSERT_FALSE(run((*connection)->pool(partition_of(1), "checkout"))) << c.what;
    int warnings = 0;
    for (const auto& record : logs.records())
      if (record.level == vorn_base::log::Level::Warn && record.message == "Connection to " + url + " failed")
        ++warnings;
    EXPECT_EQ(warnings, 1) << c.what;
    // Admin waits on no latch.
    EXPECT_OK(run((*connection)->admin())) << c.what;
  }
}

TEST(ConnectionEstablishment, RevisionAndLockConnectOnlyForARepository) {
  auto protocol = scripted();
  // Lock keeps its default NotSupported, so the two modules fail with different errors and each
  // latch can be seen to carry its own.
  protocol->revision_failure = ProtocolError(leaf::NotAuthorized{});
  protocol->environment_config.endpoint = types::Endpoint{.lock_url = "tfake://locks.test"};
  const std::string url = fresh("tfake", "repository");
  // The nonzero partition is what makes background start the revision and lock tasks. No
  // authentication service is named, so no token exchange comes first.
  auto connection = connect_to(url, partition_of(7));
  ASSERT_OK(connection);
  auto revision = run((*connection)->revision_for(partition_of(7)));
  ASSERT_FALSE(revision);
  EXPECT_TRUE(revision.error().is<leaf::NotAuthorized>());
  EXPECT_TRUE((*connection)->is_broken());
  // Waits on the latch itself, which still gives the lock's own outcome although the connection is
  // already broken by the revision failure.
  auto lock = run((*connection)->lock_ready->wait());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<leaf::NotSupported>());
  auto calls = protocol->all();
  // Revision goes to the remote, since nothing else is advertised for it, and lock to its
  // advertised endpoint.
  EXPECT_EQ(with_prefix(calls, "revision "), std::vector<std::string>{"revision " + url});
  EXPECT_EQ(with_prefix(calls, "lock "), std::vector<std::string>{"lock tfake://locks.test"});
}

TEST(ConnectionEstablishment, DroppingAConnectionCancelsItsUnfinishedModules) {
  auto protocol = scripted();  // registers the scheme the URL below names
  // Built by hand with no protocol and no tasks, so nothing but the destructor can complete the
  // latches that are still open.
  auto connection = std::make_shared<Connection>(parse("tfake://dropped.test").value().url, auth::AuthEndpoint::none(),
                                                 "", std::make_shared<SuppliedCredentials>("", ""),
                                                 types::EnvironmentConfig{}, nullptr, AuthMode::Auto);
  connection->set_connector(Connector{});
  // One latch is completed beforehand, to show that cancelling leaves a finished outcome alone.
  connection->repository_ready->complete({});
  // The test keeps its own references to the latches, because they have to be read after the
  // connection is gone.
  auto storage = connection->storage_ready;
  auto repository = connection->repository_ready;
  // Drops the last reference, so the connection is destroyed here and its open latches are
  // completed with an error instead of leaving waiters stuck.
  connection.reset();
  auto cancelled = run(storage->wait());
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().to_string().find("connection cancelled"), std::string::npos);
  EXPECT_OK(run(repository->wait())) << "a completed latch keeps its outcome";
}

TEST(ConnectionEstablishment, TheRevisionLayerConnectsThroughTheInstalledTransport) {
  auto protocol = scripted();
  install();
  auto transport = vorn_revision::protocol::connector();
  ASSERT_NE(transport, nullptr);
  // The setting of 3 travels through seam_connect as the number of storage clients, which the
  // count of three storage calls confirms.
  auto connection = run((*transport)(vorn_revision::protocol::ConnectRequest{
      .remote_url = fresh("tfake", "seam"), .connection_setting = 3, .partition = {}}));
  ASSERT_OK(connection);
  ASSERT_OK(run((*connection)->ensure_storage_connected()));
  EXPECT_EQ(with_prefix(protocol->all(), "storage ").size(), 3u);
  EXPECT_NE((*connection)->storage_connector(), nullptr);
  // Both slots belong to the whole process, so they are emptied again for the tests that run after
  // this one.
  vorn_revision::protocol::set_connector(nullptr);
  set_establishment(nullptr);
}

}  // namespace
}  // namespace vorn_transport::connection

namespace vorn_transport::connection {
namespace {

// A server that names an authentication service; the credential store is a
// private folder, so nothing is read from or written to the user's own.
class AuthenticatedEstablishment : public ::testing::Test {
 protected:
  AuthenticatedEstablishment() {
    env_.set("HOME", (dir_.path() / "home").string())
        .set("XDG_DATA_HOME", (dir_.path() / "home/data").string())
        .set("VORN_AUTH_PATH", (dir_.path() / "store").string())
        .set("VORN_AUTH_STORE", "fallback")
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    protocol_ = scripted();
    // Failing exchanges run up against these limits at worst, which caps the wait at half a second
    // to connect and two seconds per call.
    auth::zaf_auth::test_hooks::set_limits(std::chrono::milliseconds(500), std::chrono::milliseconds(2000));
    // Nothing listens there: an exchange with the service fails Disconnected.
    protocol_->environment_config.endpoint = types::Endpoint{.auth_url = "http://127.0.0.1:9/auth"};
  }

  // Like connect_to, but with a caller's identity and tokens and a single storage client.
  ConnectResult connect_as(const std::string& remote, std::string identity, std::string identity_token,
                           std::string access_token, Partition partition) {
    return run(connect_impl(Establish{.remote = parse(remote).value(),
                                      .identity = std::move(identity),
                                      .identity_token = std::move(identity_token),
                                      .access_token = std::move(access_token),
                                      .partition = partition,
                                      .storage_clients = 1,
                                      .auth_mode = AuthMode::Auto}));
  }

  ~AuthenticatedEstablishment() override {
    // The limits apply to the whole process and would otherwise stay shortened for later tests.
    auth::zaf_auth::test_hooks::set_limits(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));
  }

  // Members are destroyed in reverse order, so the environment override goes before the folder its
  // paths point into.
  test_support::TempDir dir_;
  test_support::EnvOverride env_;
  std::shared_ptr<ScriptedProtocol> protocol_;
};

// The remotes use the TLS scheme, so the encryption check passes, and the partition is zero, so no
// repository exchange follows. What remains is settle_identity: a name with an access token is
// taken as given, a name alone needs a token behind it, and with no name the service is asked.
TEST_F(AuthenticatedEstablishment, TheIdentityIsSettledBeforeAnythingIsRegistered) {
  const struct {
    const char* what;
    std::string identity;
    std::string access_token;
    // Compared as an index, so one table can hold different error kinds without a type for each
    // row.
    std::optional<size_t> refused;  // the error's variant; none: connected as `identity`
  } kCases[] = {
      {"named, with a token", "alice", "supplied", std::nullopt},
      {"named, no stored token", "alice", "", ProtocolError::index_of<leaf::NotAuthenticated>},
      {"unnamed, nothing stored", "", "", ProtocolError::index_of<leaf::NotAuthenticated>},
  };
  for (const auto& c : kCases) {
    const std::string url = fresh("tfakes", "identity");
    auto connection = connect_as(url, c.identity, "", c.access_token, {});
    if (!c.refused) {
      ASSERT_OK(connection) << c.what;
      EXPECT_EQ((*connection)->identity, c.identity) << c.what;
      // The lookup says that tokens were supplied, because this case passes an access token and
      // the connection was registered that way.
      EXPECT_EQ(find_connection(url, c.identity, true, AuthMode::Auto), *connection) << c.what;
      continue;
    }
    ASSERT_FALSE(connection) << c.what;
    EXPECT_EQ(connection.error().index(), *c.refused) << c.what << ": " << connection.error().to_string();
    // Identity is settled before registration, so a refused caller leaves no entry behind.
    EXPECT_EQ(find_connection(url, c.identity, false, AuthMode::Auto), nullptr) << c.what;
  }
  // Without an authentication service the caller's identity stands as given.
  protocol_->environment_config.endpoint.reset();
  auto unauthenticated = connect_as(fresh("tfakes", "identity"), "", "", "", {});
  ASSERT_OK(unauthenticated);
  EXPECT_EQ((*unauthenticated)->identity, "");
}

TEST_F(AuthenticatedEstablishment, AFailedExchangeCompletesEveryModuleWithIt) {
  // A supplied login token settles the identity; the repository's own
  // authorization must then come from an exchange, which fails.
  auto connection = connect_as(fresh("tfakes", "exchange"), "alice", "login-token", "", partition_of(9));
  ASSERT_OK(connection);
  auto& conn = *connection;
  std::vector<std::string> texts;
  // All four must be completed, since a latch forgotten on the failure path would hang its waiter
  // here.
  for (const auto& latch : {conn->storage_ready, conn->revision_ready, conn->lock_ready, conn->repository_ready}) {
    auto outcome = run(latch->wait());
    ASSERT_FALSE(outcome);
    // "login-token" decodes as no token, so the exchange ends NotAuthenticated.
    EXPECT_TRUE(outcome.error().is<leaf::NotAuthenticated>()) << outcome.error().to_string();
    texts.push_back(outcome.error().to_string());
  }
  // Background hands each latch a copy of one error, so the texts agree down to the context.
  for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
  // No module was started.
  auto calls = protocol_->all();
  EXPECT_TRUE(with_prefix(calls, "storage ").empty());
  EXPECT_TRUE(with_prefix(calls, "revision ").empty());
  EXPECT_TRUE(with_prefix(calls, "repository ").empty());
}

TEST_F(AuthenticatedEstablishment, ASecondConnectAdoptsTheCallersNewTokens) {
  const std::string url = fresh("tfakes", "adopt");
  // A name with an access token settles the identity without a lookup, which leaves the exchange
  // and the storage client as the steps to pass.
  auto first = connect_as(url, "alice", "", "token-1", partition_of(9));
  ASSERT_OK(first);
  ASSERT_OK(run((*first)->ensure_storage_connected())) << "a supplied access token needs no exchange";
  auto second = connect_as(url, "alice", "", "token-2", partition_of(9));
  ASSERT_OK(second);
  // The new token is not part of what the registry matches on: same address, identity, mode and
  // the fact that tokens were supplied give the same connection.
  EXPECT_EQ(*second, *first);
  // Read through the first handle, to show that the shared credentials object was updated and not
  // replaced for the second caller alone.
  EXPECT_EQ((*first)->supplied_credentials->tokens().second, "token-2");
  // Through the registry's own lookup too.
  auto third = run(connect(url, "alice", "", "token-3", partition_of(9), 1, AuthMode::Auto));
  ASSERT_OK(third);
  EXPECT_EQ(*third, *first);
  EXPECT_EQ((*first)->supplied_credentials->tokens().second, "token-3");
  // The first two connects call connect_impl, which asks for the environment before it looks in
  // the registry, so each adds one lookup. The third goes through the registry and adds none.
  EXPECT_EQ(with_prefix(protocol_->all(), "environment ").size(), 2u) << "the registry's hit asks nothing";
}

}  // namespace
}  // namespace vorn_transport::connection
