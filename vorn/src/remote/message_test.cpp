/*
 * Pins the byte layout of requests and replies, then checks that decoding gives the values back.
 * flush_payload spells out a whole request by hand, and the request tests share its first 81
 * bytes, the encoded global arguments, so they compare only what follows. Reply tests run raw
 * payloads through decode_reply, both accepted and refused ones. A change of column order or
 * integer width shows up here as a byte difference.
 */
#include "vorn/src/remote/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "vorn/src/remote/service_call.h"

namespace {

namespace message = vorn::remote::message;
namespace command = vorn::remote::command;
namespace event = vorn_revision::event;
using Bytes = std::vector<uint8_t>;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// The global arguments the checkpoint store sends, after the working
// directory has been filled in.
VornGlobalArgs checkpoint_globals() {
  VornGlobalArgs global;
  global.repository_path = VornString::from_bytes(std::string_view("/r"));
  global.working_directory = VornString::from_bytes(std::string_view("/w"));
  global.local_only = true;
  global.offline = true;
  return global;
}

// Eight bytes, lowest first, so le64(2) is 02 followed by seven zeros. It is built by shifts so
// that the expected bytes don't depend on the encoder under test.
Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

Bytes flush_payload() {
  Bytes want;
  auto add = [&](const Bytes& b) { want.insert(want.end(), b.begin(), b.end()); };
  // A string is its eight-byte length and then its text, so "/r" takes ten bytes. An empty string
  // is the length alone, as in the bare le64(0) entries below.
  add(le64(2));
  add({0x2F, 0x72});
  add(le64(2));
  add({0x2F, 0x77});
  add(le64(0));
  add(le64(0));
  add({0x00, 0x01, 0x01, 0x00, 0x00});
  add({0x04, 0x00, 0x04, 0x00});
  add({0x00, 0x00, 0x00});
  add({0x06, 0x00, 0x06, 0x00, 0x06, 0x00});
  add({0x00});
  add({0x06, 0x00});
  add({0x00, 0x00});
  add(le64(0));
  add(le64(0));
  add({0x04, 0x00});
  add({0x06, 0x00});
  add({0x00, 0x00});
  // The globals end after 81 bytes. 0x47 is 71, the index of the flush command, which adds no
  // argument bytes.
  add({0x47});
  // One byte stands for the environment when both values are absent.
  add({0x00});
  return want;
}

TEST(ServiceRequest, FlushIsTheEightyThreeBytesOfTheWorkedExample) {
  const message::CallEnvironment none{};
  const Bytes payload = message::encode_request(
      checkpoint_globals(), command::encode_command(vorn::repository::VornRepositoryFlushArgs{}), none);
  ASSERT_EQ(payload.size(), 83u);
  EXPECT_EQ(payload, flush_payload());
  const Bytes framed = vorn::remote::service_call::frame(payload);
  // The frame header is the version 1, the payload length in four bytes with the lowest first
  // (0x53 is 83), and the serialization byte 0.
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 6), (Bytes{0x01, 0x53, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ServiceRequest, StageOfOnePathReplacesTheTail) {
  vorn::file::VornFileStageArgs args;
  std::vector<VornString> paths;
  paths.push_back(VornString::from_bytes(std::string_view("a.txt")));
  args.paths = VornArray<VornString>::from_vec(std::move(paths));
  args.scan = 1;
  const Bytes payload = message::encode_request(checkpoint_globals(), command::encode_command(args), {});
  ASSERT_EQ(payload.size(), 100u);
  const Bytes tail(payload.begin() + 81, payload.end());
  // 0x27 is command index 39, 0x01 the number of paths, then come the length 5 in eight bytes and
  // "a.txt". The last zero is the environment with both values absent. These 19 bytes after the 81
  // of the globals make the 100 checked above.
  EXPECT_EQ(tail, (Bytes{0x27, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x04, 0x00, 0x01, 0x00}));
  const Bytes head(payload.begin(), payload.begin() + 81);
  const Bytes flush = flush_payload();
  EXPECT_EQ(head, Bytes(flush.begin(), flush.begin() + 81));
}

TEST(ServiceRequest, EnumerationsAndEnvironmentTakeTheirColumns) {
  vorn::repository::VornRepositoryCreateArgs create;
  create.vfs = vorn::repository::VornVfsType::Razu;
  create.use_shared_store = vorn::repository::VornSharedStoreMode::Disabled;
  const Bytes bytes = command::encode_command(create);
  // index 69, three empty strings, the two enumerations, one empty string.
  Bytes want{69};
  for (int i = 0; i < 3; ++i) {
    const Bytes zero = le64(0);
    want.insert(want.end(), zero.begin(), zero.end());
  }
  // Razu and Disabled both encode as a single byte 2, with no length or header before it.
  want.push_back(2);
  want.push_back(2);
  const Bytes zero = le64(0);
  want.insert(want.end(), zero.begin(), zero.end());
  EXPECT_EQ(bytes, want);

  test_support::EnvOverride env;
  // Must come before read_call_environment, which looks the variables up when it is called.
  env.set("VORN_GLOBAL_PATH", "/g").set("VORN_AUTH_PATH", "/au");
  const auto both = message::read_call_environment();
  const Bytes payload = message::encode_request(
      checkpoint_globals(), command::encode_command(vorn::repository::VornRepositoryGcArgs{}), both);
  // After the gc index 72, 0x03 marks both values as present. Their lengths 2 and 3 follow
  // together, then the two texts joined without a separator.
  EXPECT_EQ(Bytes(payload.begin() + 81, payload.end()), (Bytes{72, 0x03, 2, 3, '/', 'g', '/', 'a', 'u'}));
}

TEST(ServiceRequest, DecodesBackForTheService) {
  vorn::revision::VornRevisionSyncArgs sync;
  sync.revision = VornString::from_bytes(std::string_view("abc"));
  // 70000 is above 65535, so this value doesn't fit the two-byte integer form and exercises a
  // wider one.
  sync.dependency_depth_limit = 70000;
  sync.reset = 1;
  const Bytes payload =
      message::encode_request(checkpoint_globals(), command::encode_command(sync), {std::string("/g"), std::nullopt});
  auto back = message::decode_request(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->global.repository_path.as_bytes(), "/r");
  EXPECT_TRUE(back->global.offline);
  EXPECT_TRUE(back->global.local_only);
  auto* args = std::get_if<vorn::revision::VornRevisionSyncArgs>(&back->command);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->revision.as_bytes(), "abc");
  EXPECT_EQ(args->dependency_depth_limit, 70000u);
  EXPECT_EQ(args->reset, 1);
  EXPECT_EQ(back->environment[0], "/g");
  EXPECT_EQ(back->environment[1], std::nullopt);

  // One byte more than a complete request must make the whole request fail, not be ignored.
  Bytes longer = payload;
  longer.push_back(0);
  EXPECT_FALSE(message::decode_request(longer));
}

TEST(ServiceReply, ResultCodesAndRefusals) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<int32_t> code;  // none: refused
  };
  // In the accepted cases the second byte gives the width of the integer: 0x04 for one byte, 0x02
  // for two, 0x00 for four. The value follows lowest byte first, so 2C 01 is 44 + 256 = 300, and
  // four FF bytes are -1.
  const Case cases[] = {
      {"zero", {0x01, 0x04, 0x00}, 0},
      {"89", {0x01, 0x04, 0x59}, 89},
      {"minus one", {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"two bytes", {0x01, 0x02, 0x2C, 0x01}, 300},
      {"bit 0 decides", {0x03, 0x04, 0x07}, 7},
      {"a byte left over", {0x01, 0x04, 0x00, 0x00}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"result missing", {0x01}, std::nullopt},
      {"event variant 243", {0x00, 243}, std::nullopt},
      {"bad integer header", {0x01, 0x05, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = message::decode_reply(c.payload);
    if (!c.code) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().to_string(), "decoding message") << c.name;
      // A refused reply holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    ASSERT_TRUE(std::holds_alternative<int32_t>(*reply)) << c.name;
    EXPECT_EQ(std::get<int32_t>(*reply), *c.code) << c.name;
  }
  // The encoder must produce the same bytes the table decodes. 89 fits the one-byte form, while -1
  // has all 32 bits set and takes four bytes.
  EXPECT_EQ(message::encode_result_reply(89), (Bytes{0x01, 0x04, 0x59}));
  EXPECT_EQ(message::encode_result_reply(-1), (Bytes{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ServiceReply, EventsRoundTrip) {
  auto log = vorn_revision::relay::EventDispatcher::make_log("hello");
  const auto original = event::VornEvent::make<event::VornEventIndex::Log>(log);
  const Bytes payload = message::encode_event_reply(original);
  ASSERT_GE(payload.size(), 2u);
  // Two indexes follow each other: 0x00 says the reply is an event, and the next byte says which
  // kind of event.
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(payload[1], event::VornEventIndex::Log);
  auto back = message::decode_reply(payload);
  ASSERT_TRUE(back);
  auto* e = std::get_if<event::VornEvent>(&*back);
  ASSERT_NE(e, nullptr);
  auto* data = e->get_if<event::VornEventIndex::Log>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->message.as_bytes(), "hello");
  EXPECT_EQ(data->level, event::VornLogLevel::Error);
}

}  // namespace
