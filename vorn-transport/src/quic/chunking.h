// Reassembly of one stream's replies from pieces that arrive in any order:
// `ParallelChunking` keeps one `PendingBoundary` per frame not yet whole,
// learns each frame's end from its header, and hands out every frame that
// becomes whole, possibly before an earlier one of the same stream. A frame
// whose payload arrived as one piece is handed out as that piece, uncopied.
//
//   ParallelChunking chunking(kSessionHeaderLen, kStorageMaxPayload);
//   std::vector<QuicMessage> done;
//   auto pushed = chunking.push(offset, piece, done);   // error: the header refused
//
// Every byte offset must arrive once (as QUIC delivers them); pieces that
// overlap do no harm to memory but give meaningless frames.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-transport/src/quic/command_header.h"

namespace vorn_transport::quic {

struct QuicMessage {
  CommandHeader header;
  std::optional<vorn_base::types::Bytes> payload;  // none for an error reply or an empty payload
};

struct PendingChunk {
  uint64_t offset = 0;
  vorn_base::types::Bytes bytes;
};

struct PendingBoundary {
  std::vector<PendingChunk> chunks;
  std::optional<CommandHeader> header;  // set once the whole header has arrived
  uint64_t start = 0;
  std::array<uint8_t, kSessionHeaderLen> header_bytes{};
  size_t header_filled = 0;
  uint64_t received = 0;  // bytes held in chunks
  uint64_t min_offset = UINT64_MAX;
  bool sorted = true;
  bool touched = false;

  std::optional<uint64_t> end_offset_exclusive(size_t header_len) const;
  void push_chunk(uint64_t offset, vorn_base::types::Bytes bytes);
  void sort_chunks();
};

class ParallelChunking {
 public:
  ParallelChunking(size_t header_len, uint32_t max_payload);

  // Routes one piece and appends the frames it completed to `finished`. The
  // error is the refused header: one announcing more than the maximum
  // payload, or all zero for a piece that lies before every open frame.
  std::expected<void, CommandHeader> push(uint64_t offset, vorn_base::types::Bytes piece,
                                          std::vector<QuicMessage>& finished);

  size_t open_boundaries() const { return boundaries_.size(); }

 private:
  // Frames boundary `index`; the refused header when it announces too much.
  std::optional<CommandHeader> frame_header(size_t index);
  std::expected<void, CommandHeader> collect(std::vector<QuicMessage>& finished);
  QuicMessage finish(PendingBoundary& boundary) const;

  std::vector<PendingBoundary> boundaries_;
  size_t header_len_;
  uint32_t max_payload_;
};

}  // namespace vorn_transport::quic
