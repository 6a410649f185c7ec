#include "src/core/blender/managed_admission.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/facts/child_process.h"
#include "src/core/updater/hmac_client.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/free_port.h"

namespace app_lib::core::blender::managed_admission {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

const std::string kCommand = R"({"type":"execute_code","params":{"code":"x=1"}})";
const std::string kDigest = updater::hmac_client::sha256_hex(kCommand);

struct Managed {
  types::BlenderConnectionState state;
  explicit Managed(std::uint16_t port) {
    state.config.port = port;
    state.ownership = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  json act(ManagedAction a) { return run(handle_managed(state, std::move(a))); }
  ManagedAdmission& adm() { return *state.admission; }
};

json reserve(Managed& m, std::string key = "k1", std::string type = "execute_code", std::string digest = kDigest) {
  return m.act(ReserveAction{std::move(key), std::move(type), std::move(digest)});
}

json error_reply(std::string_view code) { return ManagedAdmission::error(code); }

// A port nobody listens on.
std::uint16_t closed_port() { return test_support::free_loopback_port(); }

TEST(ManagedAdmission, HappyPathAndRepeatedReserve) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Managed m(fake.port());
  json first = reserve(m);
  ASSERT_EQ(first["status"], "success") << first.dump();
  const std::string ticket = first["result"]["ticket"];
  EXPECT_EQ(ticket, fake.instance() + ":1");
  EXPECT_EQ(first, json::parse(R"({"status":"success","result":{"managed":true,"op":"reserve","ticket":")" + ticket +
                               R"(","state":"reserved","outcome":"pending"}})"));

  // The same key, type and digest again: the state of the held ticket, nothing new reserved.
  json again = reserve(m);
  EXPECT_EQ(again, first);
  EXPECT_EQ(fake.ledger().size(), 1u);

  SubmitAction submit{ticket, kCommand, kDigest};
  ASSERT_TRUE(accept_submit(m.state, submit));
  EXPECT_EQ(m.state.ownership->load(), std::uint64_t{1} << 32);  // claimed, no pid known
  EXPECT_FALSE(accept_submit(m.state, submit));                  // already owned
  json done = m.act(submit);
  EXPECT_EQ(done["result"]["state"], "terminal") << done.dump();
  EXPECT_EQ(done["response"], json::parse(R"({"status":"success","result":{"executed":true}})"));
  EXPECT_FALSE(m.adm().reservation);  // a terminal reply frees it
  EXPECT_EQ(m.state.ownership->load(), 0u);
  EXPECT_EQ(fake.ledger()[0].command_json, kCommand);

  json result = m.act(ResultAction{ticket});
  EXPECT_EQ(result["result"]["op"], "result");
  EXPECT_EQ(result["response"]["status"], "success");
  json waited = run(handle_wait(m.state.config, true, WaitAction{ticket, 1000}));
  EXPECT_EQ(waited["result"]["op"], "wait");
  EXPECT_EQ(run(handle_wait(m.state.config, true, WaitAction{ticket, 1001})), error_reply("bad_request"));
}

TEST(ManagedAdmission, KeyConflictAndBusy) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Managed m(fake.port());
  ASSERT_EQ(reserve(m)["status"], "success");
  EXPECT_EQ(reserve(m, "k1", "get_scene_info"), error_reply("key_conflict"));
  EXPECT_EQ(reserve(m, "k1", "execute_code", std::string(64, 'b')), error_reply("key_conflict"));

  fakes::FakeBlenderExtension other({.managed = true});
  other.set_foreign_active(2);
  Managed busy(other.port());
  EXPECT_EQ(reserve(busy), error_reply("managed_operation_busy"));
  EXPECT_FALSE(busy.adm().reservation);
  EXPECT_TRUE(other.ledger().empty());
}

TEST(ManagedAdmission, SubmitMismatchSendsNothing) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Managed m(fake.port());
  const std::string ticket = reserve(m)["result"]["ticket"];
  const std::string other = R"({"type":"get_scene_info","params":{}})";
  auto frames = fake.raw_frames().size();
  EXPECT_EQ(m.act(SubmitAction{ticket, other, updater::hmac_client::sha256_hex(other)}),
            error_reply("managed_reservation_mismatch"));
  EXPECT_EQ(m.act(SubmitAction{ticket, other, kDigest}), error_reply("managed_reservation_mismatch"));
  EXPECT_EQ(m.act(SubmitAction{"nonsense", kCommand, kDigest}), error_reply("bad_request"));
  EXPECT_EQ(fake.raw_frames().size(), frames);
}

TEST(ManagedAdmission, DropAfterSubmitIsUncertain) {
  fakes::FakeBlenderExtension fake({.managed = true});
  Managed m(fake.port());
  const std::string ticket = reserve(m)["result"]["ticket"];
  fake.script("operation_submit", fakes::BlenderAction::drop());
  json reply = m.act(SubmitAction{ticket, kCommand, kDigest});
  EXPECT_EQ(reply, json::parse(R"({"error":"managed_operation_uncertain","message":"managed_operation_uncertain",
    "result":{"code":"managed_operation_uncertain","managed":true,"outcome":"unknown"},"status":"error"})"));
  EXPECT_TRUE(m.adm().reservation);  // its fate is unknown: kept
}

TEST(ManagedAdmission, OwnerExitedProvenByARealChild) {
  platform::facts::ChildSpec spec{.program = "/bin/sleep", .args = {"60"}};
  auto child = platform::facts::start_child(spec);
  ASSERT_TRUE(child) << child.error();
  std::string ticket;
  {
    fakes::FakeBlenderExtension fake({.managed = true, .process_id = child->pid});
    Managed m(fake.port());
    ticket = reserve(m)["result"]["ticket"];
    ASSERT_EQ(m.adm().owner_pid, child->pid);
    fake.stop();
    ::kill(static_cast<pid_t>(child->pid), SIGKILL);
    platform::facts::wait_child(child->pidfd.get());

    json reply = m.act(StatusAction{ticket});
    EXPECT_EQ(reply, json::parse(R"({"error":"managed_owner_exited","message":"managed_owner_exited","result":{
      "code":"managed_owner_exited","managed":true,"outcome":"unknown","owner_alive":false,
      "owner_liveness":"exited","ticket":")" +
                                 ticket + R"("},"status":"error"})"));
    EXPECT_FALSE(m.adm().reservation);
    EXPECT_FALSE(m.adm().owner_instance);
    ASSERT_EQ(m.adm().exited_owners.size(), 1u);
    EXPECT_EQ(m.adm().exited_owners[0].second, child->pid);
  }
}

TEST(ManagedAdmission, SeventeenthExitedOwnerPushesOutTheFirst) {
  platform::facts::ChildSpec spec{.program = "/bin/true"};
  auto child = platform::facts::start_child(spec);
  ASSERT_TRUE(child);
  platform::facts::wait_child(child->pidfd.get());  // reaped: its pid answers "no such process"
  Managed m(closed_port());
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    auto id = *managed_transport::Uuid::parse(fmt::format("{:08x}-1111-4111-8111-111111111111", i + 1));
    ids.push_back(id.text);
    m.adm().owner_instance = id;
    m.adm().owner_pid = child->pid;
    EXPECT_EQ(run(m.adm().probe_owner_liveness()), process::Liveness::Exited);
  }
  EXPECT_EQ(m.adm().exited_owners.size(), 16u);
  EXPECT_EQ(m.act(StatusAction{ids[1] + ":1"})["result"]["code"], "managed_owner_exited");
  // The first owner fell out: its ticket is asked about like any other (nobody answers).
  json first = m.act(StatusAction{ids[0] + ":1"});
  EXPECT_EQ(first["result"]["code"], "managed_operation_uncertain");
}

struct Scan {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  std::string list;
  Scan() {
    process::testing::reset();
    process::testing::set_process_list_source([this]() -> std::optional<std::string> { return list; });
  }
  ~Scan() {
    process::testing::set_process_list_source(nullptr);
    process::testing::reset();
  }
  void scan() { run(process::find_running_blender()); }
};

TEST(ManagedAdmission, AbsenceSettlesAfterTenSecondsAndRestartsAfterAGap) {
  Scan s;
  Managed m(closed_port());
  auto health_code = [&] {
    auto outcome = run(m.adm().health(m.adm().transport(m.state.config)));
    return std::get<json>(outcome)["result"]["code"].get<std::string>();
  };
  // No scan yet: unavailable.
  EXPECT_EQ(health_code(), "managed_owner_unobservable");
  s.scan();
  EXPECT_EQ(health_code(), "managed_owner_unobservable");
  s.clock.advance(std::chrono::seconds(5));
  s.scan();
  EXPECT_EQ(health_code(), "managed_owner_unobservable");
  s.clock.advance(std::chrono::seconds(5));
  s.scan();
  EXPECT_EQ(std::get<json>(run(m.adm().health(m.adm().transport(m.state.config)))),
            (json::parse(R"({"error":"managed_blender_not_running","message":"managed_blender_not_running",
              "result":{"code":"managed_blender_not_running","managed":true},"status":"error"})")));

  // A gap of 9 seconds between absent scans starts the absence again.
  Managed fresh(closed_port());
  s.clock.advance(std::chrono::seconds(20));
  s.scan();
  auto code = [&] {
    auto outcome = run(fresh.adm().health(fresh.adm().transport(fresh.state.config)));
    return std::get<json>(outcome)["result"]["code"].get<std::string>();
  };
  EXPECT_EQ(code(), "managed_owner_unobservable");
  s.clock.advance(std::chrono::seconds(9));
  s.scan();
  EXPECT_EQ(code(), "managed_owner_unobservable");
  EXPECT_EQ(fresh.adm().absence->first_seen, fresh.adm().absence->last_seen);
  // A Blender in the scan clears it.
  s.clock.advance(std::chrono::seconds(5));
  s.list = "4242 1 /opt/blender/blender\n";
  s.scan();
  EXPECT_EQ(code(), "managed_owner_unobservable");
  EXPECT_FALSE(fresh.adm().absence);
}

TEST(ManagedOwnership, ClaimWordAndResolution) {
  types::SharedBlenderConnectionState shared;
  shared.ownership->store(std::uint64_t{1} << 32);
  auto claim = managed_work_claim(shared);
  EXPECT_TRUE(claim.claimed);
  EXPECT_FALSE(claim.pid);
  EXPECT_EQ(resolve_managed_ownership(claim), ManagedOwnership::Free);
  shared.ownership->store((std::uint64_t{1} << 32) | static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(resolve_managed_ownership(managed_work_claim(shared)), ManagedOwnership::Owned);
  shared.ownership->store(0);
  EXPECT_FALSE(managed_work_claim(shared).claimed);
}

TEST(ManagedAction, BodyRules) {
  EXPECT_FALSE(parse_managed_action(R"({"action":"health","key":"x"})"));
  EXPECT_FALSE(parse_managed_action(R"({"action":"status","ticket":"a","ticket":"b"})"));
  EXPECT_FALSE(parse_managed_action(R"({"action":"wait","ticket":"a","timeout_ms":-1})"));
  EXPECT_FALSE(parse_managed_action(R"({"action":"dance"})"));
  EXPECT_TRUE(parse_managed_action(R"({"action":"health"})"));
  auto wait = parse_managed_action(R"({"action":"wait","ticket":"a","timeout_ms":1000})");
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::get<WaitAction>(*wait).timeout_ms, 1000u);
}

TEST(ManagedPlugin, ConcealsPluginErrorsOnlyWhenAsked) {
  fakes::FakeBlenderExtension fake({.managed = true});
  for (bool conceal : {true, false}) {
    Managed m(fake.port());
    const std::string command = R"({"type":"plugin_call","params":{"plugin":"p","tool":"t"}})";
    PreparedPlugin prepared{"p", "pd", command, updater::hmac_client::sha256_hex(command), conceal};
    json reserved =
        run(handle_managed_plugin(m.state, PluginReserveAction{conceal ? "pk1" : "pk2", "p", "pd", prepared}));
    ASSERT_EQ(reserved["status"], "success") << reserved.dump();
    const std::string ticket = reserved["result"]["ticket"];
    json failed = json::parse(R"({"status":"success","result":{"managed":true,"op":"status","state":"reserved",
      "response":{"status":"error","message":"secret detail"}}})");
    failed["result"]["ticket"] = ticket;
    fake.script("operation_status", fakes::BlenderAction::reply(failed));
    json reply = run(handle_managed_plugin(m.state, PluginTicketAction{PluginTicketAction::Kind::status, ticket}));
    EXPECT_EQ(reply["result"]["response"]["message"], conceal ? "Plugin call failed" : "secret detail");
    // The same-user fake passes the peer check: the submit goes through.
    ASSERT_TRUE(accept_plugin_submit(m.state, ticket));
    json submitted = run(handle_managed_plugin(m.state, PluginTicketAction{PluginTicketAction::Kind::submit, ticket}));
    EXPECT_EQ(submitted["result"]["state"], "terminal") << submitted.dump();
  }
}

TEST(ManagedPlugin, UnsupportedWithoutPluginCapability) {
  fakes::FakeBlenderExtension fake({.managed = true, .plugin_ops = false});
  Managed m(fake.port());
  const std::string command = R"({"type":"plugin_call","params":{}})";
  PreparedPlugin prepared{"p", "pd", command, updater::hmac_client::sha256_hex(command), false};
  EXPECT_EQ(run(handle_managed_plugin(m.state, PluginReserveAction{"k", "p", "pd", prepared})),
            error_reply("managed_plugin_operations_unsupported"));
  EXPECT_EQ(run(handle_managed_plugin(m.state, PluginReserveAction{"k", "p", "other", prepared})),
            error_reply("bad_request"));
}

TEST(ManagedGuard, LegacyBridgeGoesAheadAndBusyIsRefused) {
  for (auto handshake :
       {fakes::FakeBlenderExtension::Handshake::modern, fakes::FakeBlenderExtension::Handshake::legacy}) {
    fakes::FakeBlenderExtension plain({.handshake = handshake});
    Managed m(plain.port());
    EXPECT_FALSE(run(managed_legacy_guard(m.state)));
  }
  fakes::FakeBlenderExtension fake({.managed = true});
  fake.set_foreign_active(1);
  Managed m(fake.port());
  auto refusal = run(managed_legacy_guard(m.state));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->to_json_text(),
            R"({"status":"error","result":{"code":"managed_operation_busy","delivery":"not_submitted","managed":true},)"
            R"("message":"managed_operation_busy","error":"managed_operation_busy"})");
}

}  // namespace
}  // namespace app_lib::core::blender::managed_admission
