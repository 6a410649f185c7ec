#include "vorn-revision/src/repository/remote.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::repository::remote {
namespace {

namespace leaf = vorn_base::error;
using quorrel_fakes::FakeRevisionRemote;
using vorn_base::types::Partition;

Partition remote_partition(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

TEST(ParseUrl, ServerAddressAndRepositoryName) {
  struct Case {
    const char* text;
    bool bare_allowed;
    const char* server;  // null: "Invalid URL"
    const char* name;
  };
  const Case cases[] = {
      {"vorns://server:4000/team/project/", false, "vorns://server:4000", "team/project"},
      {"vorns://server/team", true, "vorns://server", "team"},
      {"vorn://user:secret@host:80/a/b?x=1#frag", false, "vorn://host:80", "a/b"},
      {"myrepo", true, "", "myrepo"},
      {"server/team/project", false, "vorns://server", "team/project"},
      {"server", false, nullptr, nullptr},  // the word is the host; no path is left
      {"vorns://server", false, nullptr, nullptr},
      {"vorns://server///", true, nullptr, nullptr},
      {"vorns:///team/project", false, nullptr, nullptr},
      {"vorns://server:99999/team", false, nullptr, nullptr},
      {"vorns://ser ver/team", false, nullptr, nullptr},
      {"://team", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.text, c.bare_allowed);
    if (c.server == nullptr) {
      ASSERT_FALSE(r) << c.text << " gave " << r->first << " " << r->second;
      EXPECT_EQ(r.error().to_string(), "Invalid URL") << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->first, c.server) << c.text;
    EXPECT_EQ(r->second, c.name) << c.text;
  }
}

class RemoteConnect : public ::testing::Test {
 protected:
  RemoteConnect() { protocol::set_connector(std::make_shared<const protocol::Connector>(fake->connector())); }
  ~RemoteConnect() override { protocol::set_connector(nullptr); }

  // Runs connect inside a command and waits for the attempt, as the first
  // operation needing the remote does.
  protocol::ConnectResult connect_and_wait(Partition id, interface::VornGlobalArgs args,
                                           config::RepositoryConfig config) {
    return testing::run_command([](Partition id, interface::VornGlobalArgs args,
                                   config::RepositoryConfig config) -> boost::asio::awaitable<protocol::ConnectResult> {
      auto attempt = connect(id, args, config, std::nullopt);
      if (!attempt) co_return std::unexpected(std::move(attempt.error()));
      auto waiting = attempt->wait();
      co_return co_await std::move(waiting);
    }(id, std::move(args), std::move(config)));
  }

  std::shared_ptr<FakeRevisionRemote> fake = std::make_shared<FakeRevisionRemote>();
};

// Offline work, no URL and an empty URL all mean no remote, and nothing is
// contacted.
TEST_F(RemoteConnect, NoRemoteWithoutContactingTheServer) {
  interface::VornGlobalArgs offline;
  offline.offline = true;
  interface::VornGlobalArgs local_only;
  local_only.local_only = true;
  config::RepositoryConfig with_url;
  with_url.remote_url = "vorns://server/team";
  config::RepositoryConfig empty_url;
  empty_url.remote_url = "";
  const std::pair<interface::VornGlobalArgs, config::RepositoryConfig> cases[] = {
      {offline, with_url}, {local_only, with_url}, {{}, config::RepositoryConfig{}}, {{}, empty_url}};
  for (const auto& [args, config] : cases) {
    auto r = connect_and_wait(remote_partition(1), args, config);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<leaf::NoRemote>());
  }
  EXPECT_EQ(fake->connects(), 0);
}

// Storage sessions are warmed up only for a real repository id.
TEST_F(RemoteConnect, ConnectsAndWarmsUpSessionsForARealRepository) {
  config::RepositoryConfig config;
  config.remote_url = "vorns://server/team";
  auto zero = connect_and_wait(Partition{}, {}, config);
  ASSERT_TRUE(zero) << zero.error().to_string();
  EXPECT_EQ(fake->session_pool_calls(), 0);
  auto real = connect_and_wait(remote_partition(3), {}, config);
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ(fake->session_pool_calls(), 1);
  EXPECT_EQ(fake->connects(), 2);
}

TEST_F(RemoteConnect, AFailedConnectionIsTheAttemptsResult) {
  fake->fail_next(quorrel_fakes::ProtocolFailure::NotAuthorized);
  config::RepositoryConfig config;
  config.remote_url = "vorns://server/team";
  auto r = connect_and_wait(remote_partition(3), {}, config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<leaf::NotAuthorized>());
  EXPECT_EQ(fake->session_pool_calls(), 0);
}

}  // namespace
}  // namespace vorn_revision::repository::remote
