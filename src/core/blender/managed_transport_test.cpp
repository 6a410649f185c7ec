/*
 * Checks the managed ticket, request and reply rules on literal input, then drives the real
 * transport against a fake extension on a local port. In the transport tests a Bridge owns the
 * fake and hands out a new ManagedTransport per call, which run_transport takes to completion on
 * its own event loop. A request first reads the bridge's health line and then sends its operation,
 * so the fake's recorded frames show how far a refused request got. State lives in the fake
 * between calls: a ticket reserved in one call can be used in the next, and scripted replies or
 * health extras must be set before the call that should see them.
 */
#include "src/core/blender/managed_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/blender/sentry_facts.h"
#include "src/core/updater/hmac_client.h"
#include "tests/fakes/fake_blender_extension.h"

namespace app_lib::core::blender::managed_transport {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Spawns the awaitable on a fresh io_context and runs that context on the calling thread until no
// work is left. run() has to come before get(): nothing else drives the loop, so waiting on the
// future first would block forever. An exception thrown inside the coroutine is rethrown by get()
// and fails the test.
template <class T>
T run_transport(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

constexpr std::string_view kId = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The accepted text is one exact spelling: a lower-case hyphenated UUID, a colon, and a decimal
// number from 1 to 18446744073709551615 (2^64 - 1) without sign or leading zero. Because there is
// a single spelling per ticket, to_string() must give back the very text that was parsed.
TEST(ManagedTicket, TextFormIsExact) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string id(kId);
  // The last row is exactly 200 bytes: 36 for the id, 2 for ":1" and 162 zeros. It is within the
  // length limit and is refused because its number does not fit 64 bits.
  const Case cases[] = {
      {id + ":1", true},
      {id + ":18446744073709551615", true},
      {"0F0E0D0C-0B0A-4908-8706-050403020100:1", false},  // upper-case hex
      {id + ":+1", false},
      {id + ":01", false},
      {id + ":0", false},
      {id + ":18446744073709551616", false},
      {"{" + id + "}:1", false},
      {"urn:uuid:" + id + ":1", false},  // the last colon splits; the left part is no plain UUID
      {"0f0e0d0c0b0a49088706050403020100:1", false},
      {id, false},
      {id + ":1" + std::string(200 - id.size() - 2, '0'), false},
  };
  for (const auto& c : cases) {
    auto t = ManagedTicket::parse(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(t->to_string(), c.text);
    }
  }
  // 201 bytes is refused before anything else.
  EXPECT_FALSE(ManagedTicket::parse(id + ":" + std::string(164, '1')));
}

// The limit is 200 characters, not bytes: 200 two-byte characters take 400 bytes and still pass,
// while one more character fails. An empty key is refused too.
TEST(ManagedRequest, KeyLengthCountsCharacters) {
  std::string two_byte = "\xc3\xa9";  // é
  std::string k200, k201;
  for (int i = 0; i < 200; ++i) k200 += two_byte;
  k201 = k200 + two_byte;
  EXPECT_TRUE(valid_key(k200));
  EXPECT_FALSE(valid_key(k201));
  EXPECT_FALSE(valid_key(""));
}

// The digest must be the lower-case hex SHA-256 of the exact command bytes, so one added trailing
// space is enough to refuse a Submit. Reserve carries no command to hash, so there the digest can
// be judged by its form alone: dropping one character leaves 63 and is refused.
TEST(ManagedRequest, DigestAndCommandRules) {
  const std::string cmd = R"({"type":"execute_code","params":{"code":"x=1"}})";
  const std::string digest = updater::hmac_client::sha256_hex(cmd);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ticket = *ManagedTicket::parse(std::string(kId) + ":1");
  // The digest given for this command is correct where it is used, so its type is the one thing
  // left to refuse it for.
  const std::string shot = R"({"type":"get_viewport_screenshot","params":{}})";
  struct Case {
    const char* name;
    ControlRequest request;
    bool ok;
  };
  const Case cases[] = {
      {"submit", Submit{ticket, cmd, digest}, true},
      {"upper-case digest", Submit{ticket, cmd, upper}, false},
      {"digest of other bytes", Submit{ticket, cmd + " ", digest}, false},
      {"type not managed", Submit{ticket, shot, updater::hmac_client::sha256_hex(shot)}, false},
      {"plugin submit needs plugin_call", PluginSubmit{ticket, cmd, digest}, false},
      {"reserve", Reserve{"k", "get_scene_info", digest}, true},
      {"reserve of unmanaged type", Reserve{"k", "get_viewport_screenshot", digest}, false},
      {"reserve with short digest", Reserve{"k", "execute_code", digest.substr(1)}, false},
      {"wait 1000", Wait{ticket, 1000}, true},
      {"wait 1001", Wait{ticket, 1001}, false},
      {"plugin reserve", PluginReserve{"k", digest}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.request), c.ok) << c.name;
  // Type names match case-sensitively, and "plugin_call" is not among the managed ones; it belongs
  // to the plugin requests.
  for (auto type : {"execute_code", "handshake", "get_blender_info", "get_installed_addons", "get_scene_info",
                    "get_scene_graph", "get_object_info", "get_mesh_stats"}) {
    EXPECT_TRUE(managed_command_type(type)) << type;
  }
  EXPECT_FALSE(managed_command_type("plugin_call"));
  EXPECT_FALSE(managed_command_type("Execute_code"));
}

// Starts from one reply that is accepted and changes a single field at a time, so a refusal can be
// put down to that field. The baseline lists just "managed_ops_v1", hence plugin_ops is false.
TEST(ManagedReply, HealthRules) {
  json good = json::parse(std::string(R"({"status":"success","result":{"managed":true,"op":"health","protocol":"1.0.0",
    "capabilities":["managed_ops_v1"],"instance":")") +
                          std::string(kId) +
                          R"(","issued":3,"scene_epoch":1,"active_count":0,"process_id":77,"exports":{"a":1}}})");
  auto h = read_health_reply(good);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->process_id, 77u);
  EXPECT_FALSE(h->plugin_ops);
  // The exports are taken out of the kept reply and held separately, so a reader of h->reply will
  // not find them there.
  EXPECT_FALSE(h->reply["result"].contains("exports"));
  EXPECT_EQ(*h->exports, json::parse(R"({"a":1})"));
  // Works on a copy of the good reply; changes from one check never leak into the next.
  auto broken = [&](auto change) {
    json v = good;
    change(v);
    return !read_health_reply(v).has_value();
  };
  // The plugin capability does not stand in for "managed_ops_v1"; without the latter the reply is
  // refused.
  EXPECT_TRUE(broken([](json& v) { v["result"]["capabilities"] = json::array({"managed_plugin_ops_v1"}); }));
  EXPECT_TRUE(broken([](json& v) { v["result"]["managed"] = "true"; }));
  EXPECT_TRUE(broken([](json& v) { v["result"]["issued"] = -1; }));
  EXPECT_TRUE(broken([](json& v) { v["result"]["instance"] = "nope"; }));
  // A process id of 0 does not spoil the reply. It is accepted and process_id is left empty, so
  // callers must test the field before using it.
  json zero_pid = good;
  zero_pid["result"]["process_id"] = 0;
  EXPECT_FALSE(read_health_reply(zero_pid)->process_id);
}

// An operation reply is judged against the request it answers and the health read before it. An
// error reply may be bare, but a success without its state and ticket is refused, and so is an
// unknown state even on an error.
TEST(ManagedReply, OperationRules) {
  auto ticket = *ManagedTicket::parse(std::string(kId) + ":1");
  ManagedHealth h;
  // The health must name the ticket's own instance, as it would on a connection where this request
  // had been let through.
  h.instance = ticket.instance;
  ControlRequest submit = Submit{ticket, "{}", std::string(64, 'a')};
  auto check = [&](const char* text) { return check_operation_reply(submit, h, json::parse(text)); };
  EXPECT_TRUE(check(R"({"status":"error","result":{"managed":true,"op":"operation_submit"}})"));
  EXPECT_FALSE(check(R"({"status":"success","result":{"managed":true,"op":"operation_submit"}})"));
  EXPECT_FALSE(check(R"({"status":"error","result":{"managed":true,"op":"operation_submit","state":"x"}})"));
  EXPECT_EQ(check(R"({"status":"success","result":{"managed":true,"op":"submit","ticket":"x"}})").error(),
            ControlFailure::InvalidResponse);
  // A plain string as "response" is refused, while the object used further down gets as far as the
  // size check.
  EXPECT_FALSE(check(R"({"status":"error","result":{"managed":true,"op":"operation_submit"},"response":"x"})"));
  // The escaped-size estimate counts a non-ASCII character as 6.
  json big = json::object();
  // 524288 ASCII letters stay below 1048576 in the estimate, so plain text is not charged at the
  // non-ASCII rate.
  big["status"] = "ok";
  big["text"] = std::string(1048576 / 2, 'a');
  EXPECT_LT(escaped_size_estimate(big), 1048576u);
  std::string e_acute;
  // 1048576 / 6 gives 174762 characters, estimated at 1048572. The key names and punctuation
  // around them push the total over 1048576, although the raw UTF-8 text is just 349524 bytes.
  for (int i = 0; i < 1048576 / 6; ++i) e_acute += "\xc3\xa9";
  big["text"] = e_acute;
  json reply = json::parse(R"({"status":"error","result":{"managed":true,"op":"operation_submit"}})");
  reply["response"] = big;
  EXPECT_EQ(check_operation_reply(submit, h, reply).error(), ControlFailure::ResponseTooLarge);
}

// The fake listens for as long as the Bridge lives, so a Bridge must outlive the calls made
// through its transports. The port is read from the fake for each transport, never fixed.
struct Bridge {
  fakes::FakeBlenderExtension fake{fakes::FakeBlenderExtension::Options{.managed = true}};
  ManagedTransport transport() const {
    ManagedTransport t;
    t.config.port = fake.port();
    // No test here is about the time limit; a 4 MiB reply under a sanitizer on
    // a busy machine can take longer than the default 2 s.
    t.timeout = std::chrono::minutes(2);
    return t;
  }
};

// A status reply for `ticket` padded so the line, newline included, is `total` bytes.
std::string padded_status_line(const std::string& ticket, std::size_t total) {
  json v = json::parse(R"({"status":"success","result":{"managed":true,"op":"status","state":"reserved"}})");
  v["result"]["ticket"] = ticket;
  v["result"]["pad"] = "";
  // Measures the line with an empty pad, plus 1 for the newline. The letter p needs no JSON
  // escape, so each one adds exactly one byte. The total must not be below this bare size, or the
  // unsigned subtraction wraps.
  std::size_t bare = v.dump().size() + 1;
  v["result"]["pad"] = std::string(total - bare, 'p');
  std::string line = v.dump() + "\n";
  EXPECT_EQ(line.size(), total);
  return line;
}

// The limit is 4 MiB with the newline counted: a line of 4194304 bytes is accepted and one of
// 4194305 is refused. The ticket comes from a real reservation, so the size is the only thing that
// differs between the two rounds.
TEST(ManagedTransport, ReplyLineLimitIsInclusive) {
  Bridge b;
  auto reserved = run_transport(request(b.transport(), Reserve{"k", "get_scene_info", std::string(64, 'a')}));
  ASSERT_TRUE(reserved) << reserved.error().delivery.message;
  auto ticket = *ManagedTicket::parse(reserved->reply["result"]["ticket"].get<std::string>());
  for (auto [size, ok] : {std::pair{std::size_t{4194304}, true}, std::pair{std::size_t{4194305}, false}}) {
    b.fake.script("operation_status", fakes::BlenderAction::raw(padded_status_line(ticket.to_string(), size)));
    auto r = run_transport(request(b.transport(), Status{ticket}));
    EXPECT_EQ(r.has_value(), ok) << size;
    if (!r) {
      EXPECT_EQ(r.error().failure, ControlFailure::ResponseTooLarge);
      EXPECT_EQ(r.error().delivery.message, "managed_control_ResponseTooLarge");
      // The failure is reported in the read phase, after the request has gone out, so the caller
      // cannot take it as proof that nothing was sent.
      EXPECT_EQ(r.error().delivery.phase, connection::DeliveryPhase::read);
    }
  }
}

TEST(ManagedTransport, FramesOnTheWireAndBytesAfterTheHealthLine) {
  Bridge b;
  // The health reply and the operation reply arrive in one piece: the second
  // line must still be read as the operation's reply.
  auto reserved = run_transport(request(b.transport(), Reserve{"k", "get_scene_info", std::string(64, 'a')}));
  ASSERT_TRUE(reserved);
  auto frames = b.fake.raw_frames();
  ASSERT_EQ(frames.size(), 2u);
  // The keys stand in alphabetical order because nlohmann::json keeps object keys sorted; the
  // comparison relies on that to match the text byte for byte.
  EXPECT_EQ(frames[0], R"({"params":{},"type":"bridge_health"})");
  EXPECT_EQ(frames[1], R"({"params":{"command_type":"get_scene_info","digest":")" + std::string(64, 'a') +
                           R"(","expected_scene_epoch":0,"key":"k"},"type":"operation_reserve"})");
}

// Shows how early each refusal falls. A malformed request opens no connection, while a foreign or
// unissued ticket is found out from the health reply, before an operation frame is written.
TEST(ManagedTransport, RefusalsBeforeAnythingIsSent) {
  Bridge b;
  auto ticket = *ManagedTicket::parse(std::string(kId) + ":1");
  auto wait = run_transport(request(b.transport(), Wait{ticket, 1001}));
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().failure, ControlFailure::InvalidRequest);
  // Has to be checked here, since the calls below do connect.
  EXPECT_EQ(b.fake.connections(), 0u);

  // A ticket of another instance than the extension's: owner changed, no operation frame.
  auto status = run_transport(request(b.transport(), Status{ticket}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().failure, ControlFailure::OwnerChanged);
  // A ticket above "issued": not issued.
  auto own = *ManagedTicket::parse(b.fake.instance() + ":1");
  auto early = run_transport(request(b.transport(), Status{own}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().failure, ControlFailure::TicketNotIssued);
  // One health frame for each of the two Status calls, nothing from the Wait, and no
  // "operation_status" at all.
  EXPECT_EQ(b.fake.received_types(), (std::vector<std::string>{"bridge_health", "bridge_health"}));
}

TEST(ManagedTransport, OnlyTheHealthCallNotesTheExtensionVersion) {
  Bridge b;
  auto tag = [] { return sentry_facts::facts().tags["blender_addon_version"]; };
  b.fake.set_health_extra({{"extension_version", "7.1.0"}});
  auto first = run_transport(health(b.transport()));
  ASSERT_TRUE(first) << first.error().delivery.message;
  EXPECT_EQ(tag(), "7.1.0");
  b.fake.set_health_extra({{"extension_version", "7.2.0"}});
  auto reserved = run_transport(request(b.transport(), Reserve{"k", "get_scene_info", std::string(64, 'a')}));
  ASSERT_TRUE(reserved) << reserved.error().delivery.message;
  EXPECT_EQ(tag(), "7.1.0");
  auto second = run_transport(health(b.transport()));
  ASSERT_TRUE(second) << second.error().delivery.message;
  EXPECT_EQ(tag(), "7.2.0");
}

// The result has two layers: whether the question could be answered, and the answer. A bridge
// whose handshake lists "managed_ops_v1" must yield a value that is false, not an error, hence the
// ASSERT before the dereference.
TEST(ManagedTransport, LegacyBridgeIsConfirmed) {
  fakes::FakeBlenderExtension plain;
  ManagedTransport t;
  t.config.port = plain.port();
  auto legacy = run_transport(confirms_legacy(t));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(*legacy);
  Bridge b;
  b.fake.script("handshake",
                fakes::BlenderAction::reply(json::parse(
                    R"({"status":"success","result":{"protocol":"1.0.0","capabilities":["managed_ops_v1"]}})")));
  auto managed = run_transport(confirms_legacy(b.transport()));
  ASSERT_TRUE(managed);
  EXPECT_FALSE(*managed);
}

}  // namespace
}  // namespace app_lib::core::blender::managed_transport
