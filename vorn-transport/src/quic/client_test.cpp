// The QUIC storage client against the QUIC front of the fake revision
// server on loopback: the offered transport, the stream choice, sessions
// and their authorize bytes, the storage commands' payloads and replies,
// and a server restart survived through reconnect and re-issue.
#include "vorn-transport/src/quic/storage_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/async/time.h"
#include "tests/fakes/fake_authentication.h"
#include "tests/fakes/quic/fake_revision_quic.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/token_store_test_hooks.h"
#include "vorn-transport/src/auth/exchange_test_hooks.h"
#include "vorn-transport/src/connection/protocols.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/quic/client.h"
#include "vorn-transport/src/quic/peer.h"
#include "vorn-transport/src/user_agent.h"

namespace vorn_transport::quic {
namespace {

namespace asio = boost::asio;
namespace leaf = vorn_base::error;
using quorrel_fakes::FakeRevisionQuic;
using quorrel_fakes::QuicScript;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

template <class T>
T run(asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

Address address_of(uint8_t hash, uint8_t context = 0) {
  Address a;
  a.hash.bytes.fill(hash);
  a.context.bytes.fill(context);
  return a;
}

Partition partition_of(uint8_t b) {
  Partition p;
  p.bytes.fill(b);
  return p;
}

std::shared_ptr<StorageClient> client_for(const std::string& url) {
  StorageClientOptions options;
  options.url = url;
  options.identity = "alice";
  auto made = run(StorageClient::create(std::move(options)));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  return made ? *made : nullptr;
}

uint32_t start(StorageClient& client, uint8_t partition, std::string name = "checkout") {
  auto key = run(client.session_start(partition_of(partition), std::move(name)));
  EXPECT_TRUE(key) << (key ? "" : key.error().to_string());
  return key.value_or(0);
}

TEST(QuicTransport, StorageSettingsGiveTheTunedWindows) {
  auto t = transport_config(TransportSettings{});
  EXPECT_EQ(t.max_data, 13'421'700u);
  EXPECT_EQ(t.max_stream_data, 5'033'136u);
  EXPECT_EQ(t.max_streams_bidi, 8u);
  EXPECT_EQ(t.max_streams_uni, 0u);
  EXPECT_EQ(t.idle_timeout_ms, 30'000u);
  EXPECT_EQ(t.keep_alive_ms, 500u);
  EXPECT_EQ(t.handshake_timeout_ms, 5'000u);
  EXPECT_FALSE(t.cubic);
}

TEST(QuicTransport, AddressOrderAlternatesFamilies) {
  auto a = [](const char* text) { return asio::ip::make_address(text); };
  struct Case {
    std::vector<asio::ip::address> resolved;
    std::vector<asio::ip::address> tried;
  } cases[] = {
      {{a("::1"), a("::2"), a("10.0.0.1"), a("10.0.0.2"), a("10.0.0.3")},
       {a("::1"), a("10.0.0.1"), a("::2"), a("10.0.0.2"), a("10.0.0.3")}},
      {{a("10.0.0.1"), a("::1"), a("::2")}, {a("10.0.0.1"), a("::1"), a("::2")}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_addresses(c.resolved), c.tried);
}

TEST(QuicTransport, StreamChoiceTable) {
  struct Case {
    std::vector<uint64_t> in_flight;
    bool priority;
    size_t chosen;
  } cases[] = {
      {{0, 0, 5}, false, 2}, {{0, 0, 5}, true, 0}, {{2, 1, 1}, true, 1},
      {{3, 3}, false, 0},    {{}, false, 0},       {{1, 1, 4, 0, 2, 0, 0, 0}, false, 3},
  };
  for (const auto& c : cases) {
    std::array<uint64_t, 8> loads{};
    std::copy(c.in_flight.begin(), c.in_flight.end(), loads.begin());
    EXPECT_EQ(select_stream(loads, c.in_flight.size(), c.priority), c.chosen);
  }
}

// The lost-connection warning's seconds are rounded, not cut off.
TEST(QuicTransport, LostConnectionSecondsHaveTwoRoundedDecimals) {
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {{0, "0.00"}, {1'500, "1.50"}, {1'507, "1.51"}, {999, "1.00"}, {61'234, "61.23"}};
  for (const auto& c : cases) EXPECT_EQ(seconds_text(c.ms), c.text) << c.ms;
}

TEST(QuicTransport, CertificateCheckDependsOnSchemeAndAddress) {
  struct Case {
    bool authenticates;
    const char* address;
    bool verified;
  } cases[] = {
      {true, "127.0.0.1", true}, {true, "192.0.2.7", true},  {false, "127.0.0.1", false},
      {false, "::1", false},     {false, "192.0.2.7", true}, {false, "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    auto tls = attempt_tls(c.authenticates, asio::ip::make_address(c.address), "host", "", kStorageAlpn);
    EXPECT_EQ(tls.verify_server, c.verified) << c.address;
    EXPECT_EQ(tls.alpn, "vorn-storage/0.4");
  }
}

TEST(QuicPayloads, AuthorizeBytesAndLengthRefusals) {
  auto payload = issue_payload(partition_of(0xAB), "ab", "tok");
  ASSERT_TRUE(payload);
  std::vector<uint8_t> expected{0};
  for (int i = 0; i < 16; ++i) expected.push_back(0xAB);
  for (char b : std::string("\x02"
                            "ab"
                            "\x03\x00"
                            "tok",
                            8))
    expected.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(std::vector<uint8_t>(payload->begin(), payload->end()), expected);
  auto long_id = issue_payload(partition_of(1), std::string(256, 'x'), "");
  ASSERT_FALSE(long_id);
  EXPECT_NE(long_id.error().to_string().find("session_start: correlation id of 256 bytes exceeds 255"),
            std::string::npos);
  auto long_token = issue_payload(partition_of(1), "", std::string(65'536, 't'));
  ASSERT_FALSE(long_token);
  EXPECT_NE(long_token.error().to_string().find("session_start: token of 65536 bytes exceeds 65535"),
            std::string::npos);
}

// The token of an authorize payload: after the action, the partition and the
// correlation id, a 16-bit little-endian length and the text.
std::string authorize_token(const std::string& payload) {
  const size_t at = 18 + static_cast<uint8_t>(payload.at(17));
  const size_t length = static_cast<uint8_t>(payload.at(at)) | (static_cast<uint8_t>(payload.at(at + 1)) << 8);
  return payload.substr(at + 2, length);
}

// A server that advertises no authentication is sent only an unsigned token
// naming the identity; a token the caller supplied never goes to it.
TEST(QuicClient, AServerWithoutAuthenticationGetsOnlyAnUnsignedIdentityToken) {
  struct Case {
    const char* name;
    std::string identity;
    std::string supplied_access;
    std::optional<std::string> unsigned_for;  // none: the token is empty
  };
  const Case cases[] = {
      {"identity alone", "alice", "", "alice"},
      {"a supplied access token", "alice", "supplied-access", std::nullopt},
      {"no identity", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRevisionQuic server;
    StorageClientOptions options;
    options.url = server.url("vorn");
    options.identity = c.identity;
    options.credentials = std::make_shared<connection::SuppliedCredentials>("", c.supplied_access);
    auto client = run(StorageClient::create(std::move(options)));
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(start(**client, 1), 1u);
    auto authorize = server.commands();
    std::erase_if(authorize, [](const auto& command) { return command.cmd != 0; });
    ASSERT_EQ(authorize.size(), 1u);
    const std::string token = authorize_token(authorize[0].payload);
    if (!c.unsigned_for) {
      EXPECT_EQ(token, "");
    } else {
      auto decoded = vorn_credential::jwt::insecure_decode_token(token);
      ASSERT_TRUE(decoded) << token;
      EXPECT_EQ(decoded->claims.sub, *c.unsigned_for);
      EXPECT_EQ(decoded->claims.iss, "vorn-unsigned-identity");
    }
    run((*client)->close());
  }
}

TEST(QuicClient, OffersTheTunedTransportAndIdentifiesFirst) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].alpn, "vorn-storage/0.4");
  EXPECT_EQ(hellos[0].initial_max_data, 13'421'700u);
  EXPECT_EQ(hellos[0].initial_max_stream_data_bidi_local, 5'033'136u);
  EXPECT_EQ(hellos[0].initial_max_stream_data_bidi_remote, 5'033'136u);
  EXPECT_EQ(hellos[0].initial_max_streams_bidi, 8u);
  EXPECT_EQ(hellos[0].initial_max_streams_uni, 0u);
  EXPECT_EQ(hellos[0].max_idle_timeout_ms, 30'000u);
  EXPECT_EQ(hellos[0].max_datagram_frame_size, 0u);
  auto commands = server.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].cmd, 14);
  EXPECT_EQ(commands[0].payload, std::string(user_agent()));
  EXPECT_EQ(commands[0].command_id, 1u);
  run(client->close());
}

TEST(QuicClient, SessionsAndContentCommands) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  EXPECT_EQ(start(*client, 1), 1u);
  EXPECT_EQ(start(*client, 2), 2u);
  uint32_t key = start(*client, 3, "third");
  EXPECT_EQ(key, 3u);
  auto authorize = server.commands();
  std::erase_if(authorize, [](const auto& c) { return c.cmd != 0; });
  ASSERT_EQ(authorize.size(), 3u);
  EXPECT_EQ(authorize[2].payload.substr(0, 17), std::string(1, '\0') + std::string(16, '\3'));
  EXPECT_EQ(authorize[2].payload.substr(17, 6), std::string("\x05third", 6));

  Fragment header{.flags = 0, .size_payload = 5, .size_content = 5};
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  auto put = run(client->put(key, address_of(7), header, Bytes::copy_from(hello)));
  ASSERT_TRUE(put) << put.error().to_string();
  auto got = run(client->get(key, address_of(7)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->first, header);
  EXPECT_EQ(std::string(got->second.begin(), got->second.end()), "hello");
  auto meta = run(client->get_metadata(key, address_of(7)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, header);
  auto missing = run(client->get(key, address_of(8)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::NotFound>());

  auto queried = run(client->query(key, {address_of(7), address_of(8)}));
  ASSERT_TRUE(queried);
  EXPECT_EQ(*queried, (std::vector<uint8_t>{0, 2}));
  std::vector<Address> too_many(1'366, address_of(1));
  size_t before = server.commands().size();
  auto refused = run(client->query(key, too_many));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("query: Invalid address batch count: 1366"), std::string::npos);
  EXPECT_EQ(server.commands().size(), before);

  ASSERT_TRUE(run(client->copy(key, partition_of(9), address_of(7), Context{})));
  ASSERT_TRUE(run(client->verify(key, address_of(7), false)));
  Hash k;
  k.bytes.fill(0x11);
  Hash v;
  v.bytes.fill(0x22);
  ASSERT_TRUE(run(client->mutable_store(key, k, v, 3)));
  auto loaded = run(client->mutable_load(key, k, 3));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, v);

  auto sizes = server.commands();
  auto size_of = [&](uint8_t cmd) {
    for (const auto& c : sizes)
      if (c.cmd == cmd) return c.payload.size();
    return size_t{0};
  };
  EXPECT_EQ(size_of(7), 80u);
  EXPECT_EQ(size_of(2), 69u);  // 64 before the 5 payload bytes
  EXPECT_EQ(size_of(6), 49u);
  EXPECT_EQ(sizes.back().payload.size(), 33u);
  for (const auto& c : sizes)
    if (c.cmd != 0 && c.cmd != 14) {
      EXPECT_NE(c.session_id, 0u);
    }
  run(client->close());
}

TEST(QuicClient, StatusRepliesMapToTheirErrors) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  server.script(6, QuicScript{.status = 100});
  auto slow = run(client->verify(key, address_of(1), true));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is<leaf::SlowDown>());
  server.script(8, QuicScript{.status = 3});
  auto server_error = run(client->mutable_load(key, Hash{}, 1));
  ASSERT_FALSE(server_error);
  EXPECT_NE(server_error.error().to_string().find("mutable_load: Failed sending command: Server returned error code 3"),
            std::string::npos);
  run(client->close());
}

TEST(QuicClient, MalformedRepliesFailWithTheirTexts) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  auto header = [](uint32_t size_payload) {
    auto raw = Fragment{.flags = 0, .size_payload = size_payload, .size_content = 100}.to_raw();
    return std::string(raw.begin(), raw.end());
  };
  struct Case {
    uint8_t cmd;
    std::string reply;
    std::string expected;  // empty: success
  } cases[] = {
      {1, std::string(15, '\0'), "get: Invalid server response"},
      {1, header(0), "get: invalid fragment"},
      {1, header(100) + std::string(99, 'x'), "get: Invalid server payload for fragment"},
      {11, header(0), ""},
      {11, header(0) + "x", "get_metadata: expected 16 bytes for Fragment, got 17"},
      {12, std::string(47, '\0'), "get_resolved: Invalid server response, expected at least 48 bytes got 47"},
      {6, std::string("\x00\x07", 2), ""},
      {6, std::string(3, '\0'), "got 3 bytes"},
      {8, "", "mutable_load: Invalid server response, expected 32 bytes got 0"},
      {3, "", "query: Server returned query payload of wrong size, expected 2 got 0"},
  };
  for (const auto& c : cases) {
    server.script(c.cmd, QuicScript{.payload = c.reply});
    std::optional<ProtocolError> error;
    auto take = [&](auto result) {
      if (!result) error = std::move(result).error();
    };
    switch (c.cmd) {
      case 1: take(run(client->get(key, address_of(1)))); break;
      case 11: take(run(client->get_metadata(key, address_of(1)))); break;
      case 12: take(run(client->get_resolved(key, Hash{}, Context{}, 7))); break;
      case 6: {
        auto verified = run(client->verify(key, address_of(1), true));
        if (verified) {
          EXPECT_FALSE(verified->corrupted);
          EXPECT_EQ(verified->healed, 2);  // Other
        }
        take(std::move(verified));
        break;
      }
      case 8: take(run(client->mutable_load(key, Hash{}, 1))); break;
      case 3: take(run(client->query(key, {address_of(1), address_of(2)}))); break;
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(error) << int(c.cmd) << ": " << error->to_string();
    } else {
      ASSERT_TRUE(error) << int(c.cmd) << " " << c.expected;
      EXPECT_NE(error->to_string().find(c.expected), std::string::npos) << error->to_string();
    }
  }
  run(client->close());
}

TEST(QuicClient, ACryptoCloseIsALostConnection) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  server.script(1, QuicScript{.close_code = 0x128, .close_transport = true});
  auto got = run(client->get(key, address_of(1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<leaf::Disconnected>()) << got.error().to_string();
  EXPECT_EQ(server.connections(), 1u) << "no reconnect after a cryptographic close";
  // Every stream's reader tells the end it met: the two the session opened
  // and the one the get opened.
  size_t told = 0;
  for (const auto& record : logs.records()) {
    if (!record.message.starts_with("Error reading chunk: ")) continue;
    ++told;
    EXPECT_EQ(record.target, kReaderTarget);
    EXPECT_EQ(record.level, vorn_base::log::Level::Detail);
  }
  EXPECT_EQ(told, 3u);
}

TEST(QuicClient, AServerThatDropsEveryCommandIsGivenUpAfterThreeRounds) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  for (int i = 0; i < 10; ++i) server.script(6, QuicScript{.close_code = 0});
  auto verified = run(client->verify(key, address_of(1), false));
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is<leaf::Disconnected>()) << verified.error().to_string();
  // Rounds: the first send; after the reconnect (stale session); after the
  // re-issue (sent, dropped again); after the second reconnect (stale): the
  // third round after a recovery fails, and the command gives up.
  EXPECT_EQ(server.count(6), 2u);
  EXPECT_EQ(server.connections(), 3u);
  run(client->close());
}

TEST(QuicClient, ShortAuthorizeReplyLeavesNoSession) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  // The reply's id must match the command's: identify was id 1 on stream 0,
  // so the authorize is id 2 there.
  CommandHeader h{.cmd = 0, .size_or_status = 3, .command_id = 2, .v4 = true};
  auto b = h.to_bytes_v4();
  server.script(0, QuicScript{.raw_reply = std::string(b.begin(), b.end()) + "abc"});
  auto key = run(client->session_start(partition_of(1), "x"));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().to_string().find("session_start: expected 4-byte response, got 3 bytes"), std::string::npos);
  EXPECT_FALSE(client->has_session(1));
  auto later = run(client->get(1, address_of(1)));
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().to_string().find("session 1 is not open"), std::string::npos);
  run(client->close());
}

TEST(QuicClient, LazyStreamsUpToEight) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  // Sends 1 to 7 of the connection (identify was send 0) each open a stream:
  // the authorize, then six commands.
  uint32_t key = start(*client, 1);
  EXPECT_EQ(client->connection()->open_streams(), 2u);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(run(client->verify(key, address_of(1), false)));
  EXPECT_EQ(client->connection()->open_streams(), 7u);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(run(client->verify(key, address_of(1), false)));
  EXPECT_EQ(client->connection()->open_streams(), 8u);
  // One command at a time: each goes to the first stream past the two kept
  // for priority reads, which numbers its commands from 1.
  std::vector<uint32_t> ids;
  int64_t third = -1;
  for (const auto& c : server.commands()) {
    if (c.cmd != 6) continue;
    if (third < 0) third = c.stream;
    EXPECT_EQ(c.stream, third);
    ids.push_back(c.command_id);
  }
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= ids.size(); ++i) expected.push_back(i);
  EXPECT_EQ(ids, expected);
  run(client->close());
}

TEST(QuicClient, SurvivesServerRestartWithOneReissue) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 4);
  Fragment header{.flags = 0, .size_payload = 3, .size_content = 3};
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(run(client->put(key, address_of(5), header, Bytes::copy_from(abc))));
  uint32_t generation = client->connection()->generation();
  server.restart();
  auto got = run(client->get(key, address_of(5)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(std::string(got->second.begin(), got->second.end()), "abc");
  EXPECT_EQ(client->connection()->generation(), generation + 1);
  EXPECT_EQ(client->connection()->reconnect_epoch(), 2u);
  EXPECT_EQ(server.connections(), 2u);
  // The session was issued again on the new connection, once, after the
  // client identified itself there.
  auto commands = server.commands();
  std::vector<uint8_t> on_second;
  for (const auto& c : commands)
    if (c.connection == 2) on_second.push_back(c.cmd);
  ASSERT_GE(on_second.size(), 3u);
  EXPECT_EQ(on_second[0], 14);
  EXPECT_EQ(on_second[1], 0);
  EXPECT_EQ(on_second[2], 1);
  run(client->close());
}

TEST(QuicClient, TenCommandsOnAStaleSessionShareOneReissue) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 4);
  server.restart();
  auto many = [](std::shared_ptr<StorageClient> c, uint32_t k) -> asio::awaitable<int> {
    platform::async::JoinSet<bool> set;
    for (int i = 0; i < 10; ++i) {
      auto op = [](std::shared_ptr<StorageClient> cc, uint32_t kk) -> asio::awaitable<bool> {
        auto r = co_await cc->verify(kk, address_of(1), false);
        co_return r.has_value();
      };
      set.spawn(vorn_base::runtime::net_runtime(), op(c, k));
    }
    int good = 0;
    for (;;) {
      auto next = co_await set.join_next();
      if (!next) break;
      if (*next && **next) ++good;
    }
    co_return good;
  };
  EXPECT_EQ(run(many(client, key)), 10);
  EXPECT_EQ(server.connections(), 2u) << "the commands that failed together caused one reconnect";
  size_t authorizes_on_second = 0;
  for (const auto& c : server.commands())
    if (c.connection == 2 && c.cmd == 0) ++authorizes_on_second;
  EXPECT_EQ(authorizes_on_second, 1u);
  run(client->close());
}

// A URL without a port goes to 41337; a bracketed IPv6 literal loses its brackets.
TEST(QuicClient, DefaultPortAndIpv6Literal) {
  std::unique_ptr<FakeRevisionQuic> on_default;
  try {
    on_default = std::make_unique<FakeRevisionQuic>("127.0.0.1", kStorageDefaultPort);
  } catch (const std::exception&) {
  }
  if (on_default) {
    auto client = client_for("vorn://127.0.0.1");
    ASSERT_TRUE(client);
    EXPECT_EQ(on_default->hellos().size(), 1u);
    run(client->close());
  }
  FakeRevisionQuic server;
  if (!server.has_ipv6()) GTEST_SKIP() << "no ::1 here";
  auto client = client_for("vorn://[::1]:" + std::to_string(server.port()));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  ASSERT_TRUE(run(client->verify(key, address_of(1), false)));
  run(client->close());
}

// A command abandoned while its frame is being sent leaves the stream's
// framing whole: later commands on the same streams are read and answered.
TEST(QuicClient, AnAbandonedCommandLeavesWholeFrames) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  auto abandon = [](std::shared_ptr<StorageClient> c, uint32_t k) -> asio::awaitable<void> {
    const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(0x40000, 0x5a));
    for (uint8_t i = 0; i < 8; ++i) {
      auto put =
          c->put(k, address_of(i), Fragment{.flags = 0, .size_payload = 0x40000, .size_content = 0x40000}, payload);
      auto limited = co_await platform::async::with_timeout(std::chrono::milliseconds(0), std::move(put));
      (void)limited;
    }
  };
  run(abandon(client, key));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(client->verify(key, address_of(1), false)));
  for (const auto& c : server.commands())
    if (c.cmd == 2) {
      EXPECT_EQ(c.payload.size(), 64u + 0x40000);
    }
  EXPECT_EQ(server.connections(), 1u);
  run(client->close());
}

// The largest payload a frame may carry is 262,224 bytes: a put of a
// 0x40010-byte fragment (64 bytes before it) is sent whole, one byte more is
// refused before anything of it reaches the stream, and the stream serves the
// next command.
TEST(QuicClient, APayloadAboveTheFrameLimitIsRefusedUnsent) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  auto put_of = [&](uint32_t size) {
    const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(size, 0x5a));
    return run(
        client->put(key, address_of(3), Fragment{.flags = 0, .size_payload = size, .size_content = size}, payload));
  };
  auto puts = [&] {
    std::vector<size_t> sizes;
    for (const auto& c : server.commands())
      if (c.cmd == 2) sizes.push_back(c.payload.size());
    return sizes;
  };
  auto largest = put_of(0x40010);
  EXPECT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(puts(), (std::vector<size_t>{262'224}));

  const size_t before = server.commands().size();
  auto refused = put_of(0x40011);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("larger than the agreed chunk size"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(server.commands().size(), before);
  ASSERT_TRUE(run(client->verify(key, address_of(3), false)));
  EXPECT_EQ(server.commands().size(), before + 1);
  EXPECT_EQ(puts(), (std::vector<size_t>{262'224}));
  EXPECT_EQ(server.connections(), 1u);
  run(client->close());
}

// A command bound to a session of a generation this connection has not
// issued is refused before anything reaches the stream, and the connection
// serves the next command without a reconnect.
TEST(QuicClient, ACommandOfAnotherGenerationIsRefusedUnsent) {
  FakeRevisionQuic server;
  auto client = client_for(server.url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  auto connection = client->connection();
  const size_t before = server.commands().size();
  const uint32_t stale = connection->generation() + 1;
  auto sent = run(connection->send_command(false, CommandCode::Verify,
                                           {Bytes(), Bytes::copy_from(std::vector<uint8_t>(32, 1))}, true, 0, stale));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), QuicClientError::Kind::StaleSession);
  EXPECT_EQ(sent.error().message(), "Session not issued on this connection");
  EXPECT_EQ(server.commands().size(), before);
  ASSERT_TRUE(run(client->verify(key, address_of(1), false)));
  EXPECT_EQ(server.commands().size(), before + 1);
  EXPECT_EQ(server.connections(), 1u);
  run(client->close());
}

// A refused authorization is exchanged once more only when a fresh one
// differs: a supplied access token comes back the same, so one authorize
// goes out and the refusal stands.
TEST(QuicClient, ARefusedSuppliedTokenIsNotSentAgain) {
  test_support::TempDir dir;
  test_support::EnvOverride env("VORN_AUTH_PATH", (dir / "store").string());
  FakeRevisionQuic server;
  StorageClientOptions options;
  options.url = server.url("vorn");
  options.identity = "alice";
  options.auth = auth::AuthEndpoint{.url = "https://auth.example.org",
                                    .method = std::make_shared<test_fakes::FakeAuthentication>()};
  options.credentials = std::make_shared<connection::SuppliedCredentials>("", "supplied-access");
  auto client = run(StorageClient::create(std::move(options)));
  ASSERT_TRUE(client) << client.error().to_string();
  server.script(0, QuicScript{.status = 2});
  auto key = run((*client)->session_start(partition_of(1), "x"));
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is<leaf::NotAuthorized>()) << key.error().to_string();
  ASSERT_EQ(server.count(0), 1u);
  EXPECT_NE(server.commands().back().payload.find("supplied-access"), std::string::npos);
  EXPECT_FALSE((*client)->has_session(1));
  run((*client)->close());
}

// Moves the manual clock to each sleeper's deadline in turn until `done`, so
// handshake time-outs and back-off delays pass without real waiting.
void drive(platform::async::ManualClock& clock, const std::atomic<bool>& done) {
  while (!done.load()) {
    if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
    auto next = clock.next_deadline();
    if (next) clock.advance(std::max(*next - clock.now(), platform::async::Duration::zero()));
  }
}

// The server is gone and its port swallows every packet: two commands that
// fail together cause one reconnect, which makes 11 attempts, each ending in
// a handshake time-out, then gives up; both commands fail Disconnected.
TEST(QuicClient, ReconnectGivesUpAfterElevenAttempts) {
  auto server = std::make_unique<FakeRevisionQuic>();
  auto client = client_for(server->url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  const uint16_t port = server->port();
  server.reset();
  asio::io_context unused;
  asio::ip::udp::socket silent(unused);
  silent.open(asio::ip::udp::v4());
  boost::system::error_code bound;
  silent.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), bound);
  if (bound) GTEST_SKIP() << "the port was taken again: " << bound.message();

  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  client->connection()->current_link()->close(0, "test");
  std::atomic<bool> done{false};
  std::thread mover([&] { drive(clock, done); });
  auto both = [](std::shared_ptr<StorageClient> c, uint32_t k) -> asio::awaitable<std::vector<std::string>> {
    platform::async::JoinSet<std::string> set;
    for (int i = 0; i < 2; ++i) {
      auto op = [](std::shared_ptr<StorageClient> cc, uint32_t kk) -> asio::awaitable<std::string> {
        auto r = co_await cc->verify(kk, address_of(1), false);
        co_return r ? std::string("ok") : r.error().to_string();
      };
      set.spawn(vorn_base::runtime::net_runtime(), op(c, k));
    }
    std::vector<std::string> out;
    for (;;) {
      auto next = co_await set.join_next();
      if (!next) break;
      if (*next) out.push_back(**next);
    }
    co_return out;
  };
  auto results = run(both(client, key));
  done.store(true);
  mover.join();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_NE(r.find("Disconnected"), std::string::npos) << r;

  size_t attempts = 0, lost = 0, timeouts = 0, giving_up = 0;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Reconnecting to ")) {
      ++attempts;
      EXPECT_NE(record.message.find("attempt " + std::to_string(attempts) + " / "), std::string::npos)
          << record.message;
    }
    if (record.message.starts_with("QUIC lost connection")) ++lost;
    if (record.message.starts_with("QUIC handshake timeout")) ++timeouts;
    if (record.message.find("giving up") != std::string::npos) ++giving_up;
  }
  EXPECT_EQ(lost, 1u) << "one reconnect for the two failures";
  EXPECT_EQ(attempts, 11u);
  EXPECT_EQ(timeouts, 11u);
  EXPECT_EQ(giving_up, 1u);
  EXPECT_EQ(client->connection()->reconnect_epoch(), 0u);
  run(client->close());
}

// The client's own certificate cannot be loaded, so the QUIC library refuses
// to start the connection: that attempt logs its own line, not a handshake failure.
TEST(QuicClient, AConnectionTheLibraryRefusesToStartLogsItsOwnLine) {
  FakeRevisionQuic server;
  test_support::TempDir dir;
  const auto cert = dir.path() / "client.pem";
  const auto key = dir.path() / "client.key";
  {
    std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  }
  CertificateSettings certs;
  certs.client_identity = std::pair(cert.string(), key.string());
  EndpointConfig endpoint;
  endpoint.url = server.url("vorn");
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  auto link = run(connect(TransportSettings{}, certs, endpoint, std::string(kStorageAlpn), LinkClock{}));
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is<leaf::Disconnected>()) << link.error().to_string();
  const std::string start = fmt::format("Failed QUIC connect to 127.0.0.1:{}: ", server.port());
  size_t refused = 0, handshakes = 0;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with(start)) {
      ++refused;
      EXPECT_EQ(record.level, vorn_base::log::Level::Detail);
      EXPECT_EQ(record.target, kClientTarget);
      EXPECT_NE(record.message.find("building client auth certificate chain"), std::string::npos) << record.message;
    }
    if (record.message.starts_with("Failed QUIC connecting")) ++handshakes;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(handshakes, 0u);
}

TEST(QuicClient, AReconnectLimitBelowTheEpochEndsTheConnection) {
  auto server = std::make_unique<FakeRevisionQuic>();
  auto client = client_for(server->url("vorn"));
  ASSERT_TRUE(client);
  uint32_t key = start(*client, 1);
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  vorn_base::testing::LogCapture logs;
  client->connection()->set_reconnect_limit(0);
  client->connection()->current_link()->close(0, "test");
  auto verified = run(client->verify(key, address_of(1), false));
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().to_string().find("Disconnected"), std::string::npos) << verified.error().to_string();
  std::vector<std::string> exhausted;
  size_t attempts = 0;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Reconnecting to ")) ++attempts;
    if (record.level == vorn_base::log::Level::Info && record.message.starts_with("Total reconnects to "))
      exhausted.push_back(record.message);
  }
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(exhausted, std::vector<std::string>{"Total reconnects to " + client->connection()->endpoint().url +
                                                " exhausted - not reconnecting"});
  EXPECT_EQ(client->connection()->reconnect_epoch(), 0u);
  run(client->close());
}

// A refused authorization that was exchanged for the user's login is
// forgotten and exchanged once more; a fresh token is sent in one more
// authorize. When that one is refused too, the refusal stands: there is no
// third.
TEST(QuicClient, ARefusedExchangedAuthorizationIsExchangedOnce) {
  struct Case {
    const char* name;
    int refusals;
    bool opened;
  };
  const Case cases[] = {{"accepted the second time", 1, true}, {"refused twice", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::EnvOverride env;
    env.set("HOME", (dir / "home").string())
        .set("XDG_DATA_HOME", (dir / "home/data").string())
        .set("VORN_AUTH_PATH", (dir / "store").string())
        .set("VORN_AUTH_STORE", "fallback")
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    vorn_credential::token_store::test_hooks::reset_caches();
    auth::exchange::test_hooks::reset();
    const std::string auth_url = "https://auth.example.org";
    constexpr uint64_t kLaterS = 3'000'000'000;  // 2065
    auto record = run(vorn_credential::token_store::new_identity_token(
        "alice", test_fakes::user_jwt("alice", kLaterS, {"example.org", "127.0.0.1"}), {"example.org", "127.0.0.1"}));
    ASSERT_TRUE(record) << record.error().to_string();
    ASSERT_TRUE(run(vorn_credential::token_store::store_identity_token(auth_url, std::move(*record))));
    auto fake = std::make_shared<test_fakes::FakeAuthentication>();
    std::vector<std::string> issued;
    fake->on_exchange = [&](const std::string&, Partition) {
      issued.push_back(test_fakes::user_jwt("alice", kLaterS + issued.size(), {"127.0.0.1"}));
      using Token = test_fakes::FakeAuthentication::AuthorizationToken;
      return test_fakes::FakeAuthentication::Answer<Token>(Token{.token = issued.back()});
    };

    FakeRevisionQuic server;
    StorageClientOptions options;
    options.url = server.url("vorn");
    options.identity = "alice";
    options.auth = auth::AuthEndpoint{.url = auth_url, .method = fake};
    auto client = run(StorageClient::create(std::move(options)));
    ASSERT_TRUE(client) << client.error().to_string();
    for (int i = 0; i < c.refusals; ++i) server.script(0, QuicScript{.status = 2});
    auto key = run((*client)->session_start(partition_of(1), "x"));
    EXPECT_EQ(key.has_value(), c.opened) << (key ? "" : key.error().to_string());
    if (!c.opened) {
      EXPECT_TRUE(key.error().is<leaf::NotAuthorized>()) << key.error().to_string();
    }
    EXPECT_EQ(fake->exchange_calls.load(), 2);
    ASSERT_EQ(issued.size(), 2u);
    ASSERT_NE(issued[0], issued[1]);
    std::vector<std::string> sent;
    for (const auto& command : server.commands())
      if (command.cmd == 0) sent.push_back(command.payload);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(issued[0]), std::string::npos);
    EXPECT_NE(sent[1].find(issued[1]), std::string::npos);
    EXPECT_EQ((*client)->has_session(1), c.opened);
    run((*client)->close());
    auth::exchange::test_hooks::reset();
    vorn_credential::token_store::test_hooks::reset_caches();
  }
}

// Both protocols build the QUIC client for a QUIC storage URL.
TEST(QuicClient, TheStorageUrlsSchemePicksTheQuicClient) {
  FakeRevisionQuic server;
  auto credentials = std::make_shared<connection::SuppliedCredentials>("", "");
  connection::VornProtocol vorn_protocol;
  connection::GRPCProtocol grpc_protocol;
  for (connection::ServiceProtocol* protocol : {static_cast<connection::ServiceProtocol*>(&vorn_protocol),
                                                static_cast<connection::ServiceProtocol*>(&grpc_protocol)}) {
    auto made =
        run(protocol->storage({}, server.url("wyv"), auth::AuthEndpoint{}, "alice", partition_of(1), 0, credentials));
    ASSERT_TRUE(made) << made.error().to_string();
    auto* client = dynamic_cast<StorageClient*>(made->get());
    ASSERT_NE(client, nullptr);
    run(client->close());
  }
  EXPECT_EQ(server.connections(), 2u);
}

// A storage remote that is no URL is refused before anything goes out, and
// the refusal names the remote.
TEST(QuicClient, AStorageRemoteThatIsNoUrlIsRefusedUnsent) {
  for (std::string remote : {"vorn://[::1", "vorns://exa mple.org:41337"}) {
    StorageClientOptions options;
    options.url = remote;
    auto made = run(StorageClient::create(std::move(options)));
    ASSERT_FALSE(made) << remote;
    EXPECT_TRUE(made.error().is_internal()) << made.error().to_string();
    EXPECT_TRUE(made.error().to_string().starts_with("remote " + remote + " is invalid: ")) << made.error().to_string();
  }
}

// Trusting the test CA needs it in the process root store, which is built
// once per process: the process test covers "vorns" with the CA. Here the
// fake's fresh CA is never trusted, so verification must refuse it.
TEST(QuicClient, VornsRefusesAServerOutsideTheRoots) {
  FakeRevisionQuic server;
  StorageClientOptions options;
  options.url = server.url("vorns");
  auto made = run(StorageClient::create(std::move(options)));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<leaf::Disconnected>()) << made.error().to_string();
  EXPECT_GE(server.connections(), 1u) << "the server was reached";
  EXPECT_TRUE(server.hellos().empty()) << "the handshake never completed";
}

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  freeifaddrs(list);
  return found;
}

// A "vorn" remote skips the certificate check only on loopback; on another
// address its unverifiable certificate is refused like a "vorns" one.
TEST(QuicClient, VornVerifiesOffLoopback) {
  auto host = non_loopback_ipv4();
  if (!host) GTEST_SKIP() << "no non-loopback IPv4 address here";
  FakeRevisionQuic server(*host);
  StorageClientOptions options;
  options.url = server.url("vorn");
  auto made = run(StorageClient::create(std::move(options)));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<leaf::Disconnected>()) << made.error().to_string();
  EXPECT_GE(server.connections(), 1u) << "the server was reached";
  EXPECT_TRUE(server.hellos().empty()) << "the handshake never completed";
  EXPECT_EQ(server.count(14), 0u) << "nothing was sent over the refused connection";
}

// A handshake from a chosen local port on a thread of its own, never closed:
// what a process leaves behind when it ends without closing its connection.
class BareClient {
 public:
  BareClient(uint16_t server_port, uint16_t local_port) : outcome_(settled_.get_future()) {
    using asio::ip::udp;
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), local_port), bound_);
    if (bound_) return;
    PeerTls tls;
    tls.alpn = std::string(kStorageAlpn);
    tls.verify_server = false;
    PeerHooks hooks;
    hooks.on_handshake = [this] { settle("handshake"); };
    hooks.on_closed = [this](const CloseInfo& info) { settle(info.text()); };
    const int fd = socket_.native_handle();
    SendDatagram send = [fd](std::span<const uint8_t> packet, const udp::endpoint& to) {
      (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    };
    auto peer = QuicPeer::client(io_.get_executor(), std::move(send), socket_.local_endpoint(),
                                 udp::endpoint(asio::ip::make_address("127.0.0.1"), server_port), tls,
                                 transport_config(TransportSettings{}), std::move(hooks));
    if (!peer) {
      settle(peer.error());
      return;
    }
    peer_ = *peer;
    receive();
    peer_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareClient() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const boost::system::error_code& bound() const { return bound_; }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // "handshake", or how the connection ended before it.
  std::string outcome() { return outcome_.get(); }

 private:
  void settle(const std::string& how) {
    std::call_once(once_, [&] { settled_.set_value(how); });
  }
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      peer_->on_packet(std::span<const uint8_t>(buffer_.data(), n), from_);
      receive();
    });
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  boost::system::error_code bound_;
  std::array<uint8_t, 65'536> buffer_{};
  asio::ip::udp::endpoint from_;
  std::once_flag once_;
  std::promise<std::string> settled_;
  std::shared_future<std::string> outcome_;
  std::shared_ptr<QuicPeer> peer_;
  std::thread thread_;
};

// The kernel hands an ended process's port to the next one: a client there
// opens a connection of its own, while the server still holds the one the
// port's earlier owner left open.
TEST(QuicFakeServer, AClientOnAnAbandonedConnectionsPortIsServed) {
  FakeRevisionQuic server;
  uint16_t port = 0;
  {
    BareClient first(server.port(), 0);
    ASSERT_FALSE(first.bound()) << first.bound().message();
    ASSERT_EQ(first.outcome(), "handshake");
    port = first.port();
  }
  BareClient second(server.port(), port);
  if (second.bound()) GTEST_SKIP() << "the port was taken again: " << second.bound().message();
  EXPECT_EQ(second.outcome(), "handshake");
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace vorn_transport::quic
