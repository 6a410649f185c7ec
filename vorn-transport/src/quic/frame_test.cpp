// The frame layer of the QUIC storage protocol: header bytes, command codes,
// reassembly of replies from pieces in any order, the size limit, the
// status table and the handing of replies to waiting commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vorn-transport/src/quic/chunking.h"
#include "vorn-transport/src/quic/client_error.h"
#include "vorn-transport/src/quic/command_header.h"
#include "vorn-transport/src/quic/response_reader.h"

namespace vorn_transport::quic {
namespace {

using vorn_base::types::Bytes;
using Kind = QuicClientError::Kind;

// Builds the wire bytes of one reply in the 12-byte form. The size field is taken from the
// payload, so "abc" gives 15 bytes with a 3 in byte 1. An error header keeps its size_or_status,
// because there the field is the status code.
std::vector<uint8_t> frame(CommandHeader header, std::string_view payload) {
  header.v4 = true;
  if (!header.error) header.size_or_status = static_cast<uint32_t>(payload.size());
  auto h = header.to_bytes_v4();
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Equality compares v4 as well, so the round trip holds because h sets v4 and from_bytes_v4() sets
// it on what it parses. Reading the first 8 of the same bytes as the short form must leave the
// session fields at their defaults.
TEST(CommandHeader, SessionFormBytes) {
  CommandHeader h{.cmd = 1, .size_or_status = 5, .command_id = 7, .session_id = 9, .v4 = true};
  auto wire = h.to_bytes_v4();
  std::array<uint8_t, 12> expected{0x01, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(CommandHeader::from_bytes_v4(wire), h);
  auto shortform = CommandHeader::from_bytes(std::span<const uint8_t, 8>(wire.data(), 8));
  EXPECT_EQ(shortform.session_id, 0u);
  EXPECT_FALSE(shortform.v4);
}

TEST(CommandHeader, ErrorFlagAndSizeBits) {
  CommandHeader h{.cmd = 3, .error = true, .size_or_status = 0x7FFFFF, .command_id = 0xA1B2C3D4};
  auto wire = h.to_bytes();
  // All seven size bits of byte 3 (0x7F) plus the error flag (0x80) give 0xFF, so neither part may
  // disturb the other.
  EXPECT_EQ(wire[3], 0xFF);
  EXPECT_EQ(CommandHeader::from_bytes(wire), h);
  // 0x01800001 has bits 24 and 23 set above the 23-bit field. Both must vanish, and bit 23 must
  // not come back as an error flag.
  CommandHeader wide{.cmd = 2, .size_or_status = 0x01800001, .command_id = 1};
  auto back = CommandHeader::from_bytes(wide.to_bytes());
  EXPECT_EQ(back.size_or_status, 0x000001u);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(h.debug(),
            "CommandHeader { cmd: 3, error: true, size_or_status: 8388607, command_id: 2712847316, session_id: 0, "
            "v4: false }");
}

TEST(CommandCode, ThirteenCodesWithNames) {
  std::map<uint8_t, std::string_view> expected{{0, "authorize"},       {1, "get"},           {2, "put"},
                                               {3, "query"},           {6, "verify"},        {7, "copy"},
                                               {8, "mutable_load"},    {9, "mutable_store"}, {10, "mutable_cas"},
                                               {11, "get_metadata"},   {12, "get_resolved"}, {13, "put_resolved"},
                                               {14, "client_identify"}};
  int valid = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int v = 0; v < 256; ++v) {
    auto code = command_code(static_cast<uint8_t>(v));
    auto it = expected.find(static_cast<uint8_t>(v));
    ASSERT_EQ(code.has_value(), it != expected.end()) << v;
    if (!code) continue;
    ++valid;
    EXPECT_EQ(command_name(*code), it->second);
  }
  EXPECT_EQ(valid, 13);
}

// Statuses with a kind of their own have a fixed text. The others, here 3 and 0, become
// ServerError with the number in the message; status 0 is still a failure when it arrives in an
// error reply.
TEST(StatusTable, EachStatusGivesItsFailure) {
  struct Case {
    uint32_t status;
    Kind kind;
    std::string message;
  } cases[] = {
      {2, Kind::NotAuthorized, "Not authorized"},
      {4, Kind::NotFound, "Not found"},
      {5, Kind::Oversized, "Oversized fragment rejected by server"},
      {100, Kind::SlowDown, "Slow down"},
      {3, Kind::ServerError, "Server returned error code 3"},
      {0, Kind::ServerError, "Server returned error code 0"},
  };
  for (const auto& c : cases) {
    auto e = status_error(c.status);
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.message(), c.message);
  }
}

// A delivery plan: cut points in the stream and the order the pieces go in.
struct Plan {
  std::string name;
  std::vector<size_t> cuts;   // piece boundaries, ascending, inside the stream
  std::vector<size_t> order;  // indexes of pieces; empty: reverse
};

// Four frames are cut up, delivered in several orders and must come out the same each time. They
// cover a short payload, a longer one, an error reply whose status 4 must not be taken for 4
// payload bytes, and a success without payload.
TEST(Chunking, RebuildsFramesFromPiecesInAnyOrder) {
  CommandHeader a{.cmd = 1, .command_id = 1, .session_id = 4};
  CommandHeader b{.cmd = 2, .command_id = 2, .session_id = 4};
  CommandHeader c{.cmd = 1, .error = true, .size_or_status = 4, .command_id = 3};
  CommandHeader d{.cmd = 3, .command_id = 4};
  std::vector<uint8_t> stream = frame(a, "hello, first frame");
  auto fb = frame(b, std::string(40, 'b'));
  auto fc = frame(c, "");
  auto fd = frame(d, "");
  stream.insert(stream.end(), fb.begin(), fb.end());
  stream.insert(stream.end(), fc.begin(), fc.end());
  stream.insert(stream.end(), fd.begin(), fd.end());
  const size_t n = stream.size();
  // The frames are 30, 52, 12 and 12 bytes long, so they start at 0, 30, 82 and 94 and the stream
  // ends at 106. Cuts at 5 and 12 split the first header and then end it exactly; cuts at 25 and
  // 45 make a piece that holds the end of the first frame and the start of the second. If a
  // payload above changes length, these cut points lose their meaning.
  std::vector<Plan> plans = {
      {"whole stream at once", {}, {0}},
      {"one byte each, reversed",
       [&] {
         // Cuts at 1 to 105 give 106 pieces of one byte.
         std::vector<size_t> v;
         for (size_t i = 1; i < n; ++i) v.push_back(i);
         return v;
       }(),
       {}},
      {"header split, second half first", {5, 12, 30}, {1, 0, 3, 2}},
      {"pieces straddling frame ends", {25, 45, 71}, {3, 1, 2, 0}},
      {"interleaved out of order", {3, 9, 20, 33, 50, 60, 70}, {7, 2, 5, 0, 6, 3, 1, 4}},
  };
  for (const auto& plan : plans) {
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    size_t from = 0;
    auto cuts = plan.cuts;
    // The stream's end closes the last piece, so k cuts make k + 1 pieces: {5, 12, 30} gives
    // [0,5), [5,12), [12,30) and [30,106). A plan's order needs one index per piece.
    cuts.push_back(n);
    for (size_t cut : cuts) {
      pieces.emplace_back(from, Bytes::copy_from(std::span(stream).subspan(from, cut - from)));
      from = cut;
    }
    std::vector<size_t> order = plan.order;
    if (order.empty())
      for (size_t i = pieces.size(); i > 0; --i) order.push_back(i - 1);
    ASSERT_EQ(order.size(), pieces.size()) << plan.name;
    ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
    std::vector<QuicMessage> done;
    for (size_t i : order) ASSERT_TRUE(chunking.push(pieces[i].first, pieces[i].second, done)) << plan.name;
    // The order in which frames finish depends on the plan, so they are looked up by command id.
    std::map<uint32_t, QuicMessage> by_id;
    for (auto& m : done) by_id.emplace(m.header.command_id, m);
    ASSERT_EQ(by_id.size(), 4u) << plan.name;
    // Keeps a missing payload apart from an empty one: both the error reply and the success of
    // size 0 must come out with no payload at all.
    auto text = [](const QuicMessage& m) {
      return m.payload ? std::string(m.payload->begin(), m.payload->end()) : std::string("<none>");
    };
    EXPECT_EQ(text(by_id.at(1)), "hello, first frame") << plan.name;
    EXPECT_EQ(text(by_id.at(2)), std::string(40, 'b')) << plan.name;
    EXPECT_EQ(text(by_id.at(3)), "<none>") << plan.name;
    EXPECT_TRUE(by_id.at(3).header.error);
    EXPECT_EQ(by_id.at(3).header.size_or_status, 4u);
    EXPECT_EQ(text(by_id.at(4)), "<none>") << plan.name;
    EXPECT_EQ(by_id.at(1).header.session_id, 4u);
    // One boundary stays open however the pieces arrived, so finished frames must not leave theirs
    // behind.
    EXPECT_EQ(chunking.open_boundaries(), 1u) << plan.name;
  }
}

// A payload that lies wholly inside one piece must be a view into that piece's storage. Here the
// piece is 1012 bytes: the 12-byte header and 1000 of payload.
TEST(Chunking, OnePiecePayloadIsNotCopied) {
  auto bytes = frame(CommandHeader{.cmd = 1, .command_id = 1}, std::string(1000, 'x'));
  Bytes piece = Bytes::copy_from(bytes);
  ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
  std::vector<QuicMessage> done;
  ASSERT_TRUE(chunking.push(0, piece, done));
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].payload);
  EXPECT_TRUE(done[0].payload->shares_storage_with(piece));
  EXPECT_EQ(done[0].payload->size(), 1000u);
}

// The first frame is 16 bytes and stops at 14, two payload bytes short. The second frame arrives
// whole at offset 16 and must be delivered without waiting for the first, whose header has already
// told where the next frame begins.
TEST(Chunking, LaterFrameMayFinishFirst) {
  auto first = frame(CommandHeader{.cmd = 1, .command_id = 1}, "aaaa");
  auto second = frame(CommandHeader{.cmd = 1, .command_id = 2}, "bb");
  ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
  std::vector<QuicMessage> done;
  ASSERT_TRUE(chunking.push(0, Bytes::copy_from(std::span(first).first(14)), done));
  ASSERT_TRUE(chunking.push(first.size(), Bytes::copy_from(second), done));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].header.command_id, 2u);
  ASSERT_TRUE(chunking.push(14, Bytes::copy_from(std::span(first).subspan(14)), done));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].header.command_id, 1u);
}

// A payload of 0x40050 bytes is accepted and one of 0x40051 refused. The header alone is pushed,
// so the verdict must come from the size field before payload arrives, and the error hands back
// the offending header.
TEST(Chunking, SizeLimitIsTheMaximumPayload) {
  for (uint32_t size : {kStorageMaxPayload, kStorageMaxPayload + 1}) {
    CommandHeader h{.cmd = 1, .size_or_status = size, .command_id = 1, .v4 = true};
    auto wire = h.to_bytes_v4();
    ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
    std::vector<QuicMessage> done;
    auto pushed = chunking.push(0, Bytes::copy_from(wire), done);
    EXPECT_EQ(pushed.has_value(), size == kStorageMaxPayload) << size;
    if (!pushed) {
      EXPECT_EQ(pushed.error().size_or_status, size);
    }
  }
}

// The frame at 0 to 15 is complete, so a piece at offset 2 belongs to no open frame. There is no
// header to blame, and the error is a default one.
TEST(Chunking, PieceBeforeEveryOpenFrameIsRefused) {
  auto bytes = frame(CommandHeader{.cmd = 1, .command_id = 1}, "abc");
  ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
  std::vector<QuicMessage> done;
  ASSERT_TRUE(chunking.push(0, Bytes::copy_from(bytes), done));
  auto stray = chunking.push(2, Bytes::copy_from(std::span(bytes).first(3)), done);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), CommandHeader{});
}

// A header alone is enough to be refused for its size, one byte past the limit.
std::vector<uint8_t> oversized_header() {
  CommandHeader h{.cmd = 1, .size_or_status = kStorageMaxPayload + 1, .command_id = 1, .v4 = true};
  auto wire = h.to_bytes_v4();
  return std::vector<uint8_t>(wire.begin(), wire.end());
}

// The receiving end of one registered command and the id its reply must carry. Dropping it
// abandons the command.
struct Waiter {
  platform::async::OneshotReceiver<Reply> rx;
  uint32_t id;
};

// Registers a command and keeps its receiver. EXPECT is used because the ASSERT macros need a
// function returning void; on failure the id falls back to 0, which the router refuses in a reply.
Waiter wait_on(PendingCommands& pending) {
  auto [tx, rx] = platform::async::oneshot<Reply>();
  auto id = pending.wait_for(std::move(tx));
  EXPECT_TRUE(id);
  return Waiter{std::move(rx), id.value_or(0)};
}

// Ids count up from 1 in order of registration, while the replies arrive as 2, 1, 3. Matching must
// therefore go by command id and not by position.
TEST(ReplyRouter, HandsRepliesToTheirCommands) {
  auto pending = std::make_shared<PendingCommands>();
  auto one = wait_on(*pending);
  auto two = wait_on(*pending);
  auto three = wait_on(*pending);
  EXPECT_EQ(one.id, 1u);
  EXPECT_EQ(two.id, 2u);
  EXPECT_EQ(three.id, 3u);
  ReplyRouter router(pending, kSessionHeaderLen, kStorageMaxPayload);
  auto stream = frame(CommandHeader{.cmd = 1, .command_id = 2}, "two");
  auto err = frame(CommandHeader{.cmd = 1, .error = true, .size_or_status = 100, .command_id = 1}, "");
  auto empty = frame(CommandHeader{.cmd = 9, .command_id = 3}, "");
  stream.insert(stream.end(), err.begin(), err.end());
  stream.insert(stream.end(), empty.begin(), empty.end());
  ASSERT_TRUE(router.on_piece(0, Bytes::copy_from(stream)));
  auto r2 = two.rx.try_recv();
  // Two layers are checked: the outer one tells whether a result has arrived, the inner one
  // whether it is a payload or an error.
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(std::string((*r2)->begin(), (*r2)->end()), "two");
  auto r1 = one.rx.try_recv();
  ASSERT_TRUE(r1 && !*r1);
  EXPECT_EQ(r1->error().kind(), Kind::SlowDown);
  auto r3 = three.rx.try_recv();
  ASSERT_TRUE(r3 && *r3);
  // The chunking layer reports no payload for a size of 0, but the waiting command must see
  // success with empty bytes.
  EXPECT_TRUE((*r3)->empty());
  EXPECT_EQ(pending->size(), 0u);
}

// Runs the ways a reader can end, each with one command (id 1) still waiting. Whatever ended the
// reader, the waiter must get an answer instead of hanging, and a command registered afterwards
// must be refused.
TEST(ReplyRouter, EndingReaderFailsWaitersAndLaterRegistrations) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;  // the bytes that end the reader; empty: the stream finished
    std::optional<Kind> reader_error;
    std::optional<QuicClientError> outcome;
    Kind waiters_get;
  };
  // Ids 0 and 77 do not match the waiter's id 1. They fail with different kinds: 0 is an invalid
  // response, 77 an unexpected command.
  CommandHeader zero_id{.cmd = 1, .command_id = 0};
  CommandHeader stray{.cmd = 1, .command_id = 77};
  std::vector<Case> cases = {
      {"stream finished", {}, std::nullopt, std::nullopt, Kind::Terminated},
      {"id 0", frame(zero_id, "x"), Kind::InvalidResponse, std::nullopt, Kind::Terminated},
      {"no such command", frame(stray, "x"), Kind::UnexpectedCommand, std::nullopt, Kind::Terminated},
      {"oversized", oversized_header(), Kind::InvalidResponse, std::nullopt, Kind::Terminated},
      {"crypto close", {}, std::nullopt, QuicClientError(Kind::CrytpoError), Kind::CrytpoError},
      {"read failure", {}, std::nullopt, QuicClientError(Kind::Read), Kind::Terminated},
  };
  for (auto& c : cases) {
    auto pending = std::make_shared<PendingCommands>();
    auto waiter = wait_on(*pending);
    ReplyRouter router(pending, kSessionHeaderLen, kStorageMaxPayload);
    std::optional<QuicClientError> outcome = c.outcome;
    // With reply bytes, the router's own error becomes the outcome. Without them the case supplies
    // the outcome that the connection would report.
    if (!c.reply.empty()) {
      auto routed = router.on_piece(0, Bytes::copy_from(c.reply));
      ASSERT_FALSE(routed) << c.name;
      EXPECT_EQ(routed.error().kind(), *c.reader_error) << c.name;
      outcome = routed.error();
    }
    // A refused piece does not by itself answer the waiters; the caller must pass the error on to
    // end(), as QuicLink::on_stream_data does.
    router.end(outcome);
    auto got = waiter.rx.try_recv();
    ASSERT_TRUE(got && !*got) << c.name;
    // Only the crypto outcome reaches the waiter under its own kind. The reader's other errors,
    // Read included, become Terminated.
    EXPECT_EQ(got->error().kind(), c.waiters_get) << c.name;
    auto [tx, rx] = platform::async::oneshot<Reply>();
    auto late = pending->wait_for(std::move(tx));
    ASSERT_FALSE(late) << c.name;
    // A late registration gets Terminated even in the crypto case.
    EXPECT_EQ(late.error().kind(), Kind::Terminated);
    EXPECT_EQ(pending->size(), 0u);
  }
}

// The receiver is gone before its reply comes in. Id 1 was handed out, so the reply is not an
// unexpected command, and the router must go on instead of ending the stream for the other
// commands.
TEST(ReplyRouter, AbandonedCommandsReplyIsDroppedQuietly) {
  auto pending = std::make_shared<PendingCommands>();
  { auto gone = wait_on(*pending); }
  ReplyRouter router(pending, kSessionHeaderLen, kStorageMaxPayload);
  EXPECT_TRUE(router.on_piece(0, Bytes::copy_from(frame(CommandHeader{.cmd = 1, .command_id = 1}, "late"))));
}

}  // namespace
}  // namespace vorn_transport::quic
