/*
 * Cuts one stream back into frames from pieces that may come in any order. `push` routes a piece
 * to the boundary covering its offset and splits it at frame ends, `frame_header` fixes a frame's
 * end and opens the next boundary there, and `collect` hands over the frames that are whole.
 * `boundaries_` stays ordered by start offset. Its last entry is the only one without a header, so
 * bytes beyond the known frames have a place to wait.
 */
#include "vorn-transport/src/quic/chunking.h"

#include <algorithm>
#include <cstring>

namespace vorn_transport::quic {

namespace {
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;
}  // namespace

// None until the header is known, which `push` reads as taking everything from `start` on. With
// start 100, a 20-byte header and a payload of 50, the end is 170, the next frame's first offset.
std::optional<uint64_t> PendingBoundary::end_offset_exclusive(size_t header_len) const {
  if (!header) return std::nullopt;
  return start + header_len + header->payload_len();
}

void PendingBoundary::push_chunk(uint64_t offset, Bytes bytes) {
  received += bytes.size();
  min_offset = std::min(min_offset, offset);
  chunks.push_back(PendingChunk{offset, std::move(bytes)});
  sorted = false;
}

void PendingBoundary::sort_chunks() {
  if (sorted) return;
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const PendingChunk& a, const PendingChunk& b) { return a.offset < b.offset; });
  sorted = true;
}

ParallelChunking::ParallelChunking(size_t header_len, uint32_t max_payload)
    : header_len_(header_len), max_payload_(max_payload) {
  boundaries_.emplace_back();
}

// Needs `header_bytes` filled to `header_len_`. The insert at the end invalidates references into
// `boundaries_`, so callers must look their boundary up again.
std::optional<CommandHeader> ParallelChunking::frame_header(size_t index) {
  PendingBoundary& b = boundaries_[index];
  CommandHeader header = header_len_ == kSessionHeaderLen
                             ? CommandHeader::from_bytes_v4(std::span<const uint8_t, kSessionHeaderLen>(b.header_bytes))
                             : CommandHeader::from_bytes(
                                   std::span<const uint8_t, kShortHeaderLen>(b.header_bytes.data(), kShortHeaderLen));
  // In an error header this field is a status and not a size, so the limit does not apply to it.
  if (!header.error && header.size_or_status > max_payload_) return header;
  b.header = header;
  uint64_t end = *b.end_offset_exclusive(header_len_);
  b.sort_chunks();
  PendingBoundary next;
  next.start = end;
  std::vector<PendingChunk> kept;
  kept.reserve(b.chunks.size());
  // Chunks queued before the header was known may run past the frame. With the end at 100, a chunk
  // at 90 of 30 bytes keeps 10 here and passes 20 on at offset 100.
  for (auto& chunk : b.chunks) {
    uint64_t chunk_end = chunk.offset + chunk.bytes.size();
    if (chunk.offset >= end) {
      next.push_chunk(chunk.offset, std::move(chunk.bytes));
    } else if (chunk_end > end) {
      size_t front = static_cast<size_t>(end - chunk.offset);
      next.push_chunk(end, chunk.bytes.slice(front, chunk.bytes.size()));
      kept.push_back(PendingChunk{chunk.offset, chunk.bytes.slice(0, front)});
    } else {
      kept.push_back(std::move(chunk));
    }
  }
  b.chunks = std::move(kept);
  b.received = 0;
  b.min_offset = UINT64_MAX;
  for (const auto& chunk : b.chunks) {
    b.received += chunk.bytes.size();
    b.min_offset = std::min(b.min_offset, chunk.offset);
  }
  b.sorted = true;
  // Lets `collect` try the new boundary too; its pass runs front to back and reaches it after this
  // one.
  next.touched = !next.chunks.empty();
  boundaries_.insert(boundaries_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(next));
  return std::nullopt;
}

QuicMessage ParallelChunking::finish(PendingBoundary& b) const {
  QuicMessage message{*b.header, std::nullopt};
  uint32_t size = b.header->payload_len();
  if (size == 0) return message;
  b.sort_chunks();
  if (b.chunks.size() == 1 && b.chunks[0].bytes.size() == size) {
    message.payload = std::move(b.chunks[0].bytes);
    return message;
  }
  // Joined by offset, so pieces that overlap (never from QUIC) cannot write
  // outside the buffer.
  uint64_t payload_start = b.start + header_len_;
  BytesMut joined = BytesMut::with_capacity(size);
  joined.resize(size);
  for (const auto& chunk : b.chunks) {
    if (chunk.offset < payload_start || chunk.offset >= payload_start + size) continue;
    size_t at = static_cast<size_t>(chunk.offset - payload_start);
    // Cuts off what would overrun: in a payload of 50, a chunk of 40 bytes at position 30 copies
    // 20.
    size_t n = std::min<size_t>(chunk.bytes.size(), size - at);
    std::memcpy(joined.data() + at, chunk.bytes.data(), n);
  }
  message.payload = std::move(joined).freeze();
  return message;
}

std::expected<void, CommandHeader> ParallelChunking::collect(std::vector<QuicMessage>& finished) {
  size_t i = 0;
  while (i < boundaries_.size()) {
    PendingBoundary& b = boundaries_[i];
    if (!b.touched) {
      ++i;
      continue;
    }
    b.touched = false;
    if (!b.header) {
      uint64_t fill = b.start + b.header_filled;
      // Queued bytes can extend the header only if the lowest chunk starts exactly where the
      // header stops; otherwise there is a gap and the boundary waits.
      if (b.min_offset == fill) {
        b.sort_chunks();
        size_t used = 0;
        while (used < b.chunks.size() && b.header_filled < header_len_ &&
               b.chunks[used].offset == b.start + b.header_filled) {
          PendingChunk& chunk = b.chunks[used];
          size_t n = std::min(chunk.bytes.size(), header_len_ - b.header_filled);
          std::memcpy(b.header_bytes.data() + b.header_filled, chunk.bytes.data(), n);
          b.header_filled += n;
          // `push_chunk` counted these bytes. Taking them off leaves `received` counting payload
          // alone, as the size comparison below needs.
          b.received -= n;
          chunk.offset += n;
          chunk.bytes = chunk.bytes.slice(n, chunk.bytes.size());
          if (chunk.bytes.empty()) ++used;
        }
        b.chunks.erase(b.chunks.begin(), b.chunks.begin() + static_cast<std::ptrdiff_t>(used));
        b.min_offset = b.chunks.empty() ? UINT64_MAX : b.chunks.front().offset;
      }
      if (b.header_filled < header_len_) {
        ++i;
        continue;
      }
      auto refused = frame_header(i);
      if (refused) return std::unexpected(*refused);
    }
    PendingBoundary& framed = boundaries_[i];
    uint32_t size = framed.header->payload_len();
    if (size == 0 || framed.received == size) {
      finished.push_back(finish(framed));
      boundaries_.erase(boundaries_.begin() + static_cast<std::ptrdiff_t>(i));
      // The erase moved the next boundary into slot `i`, so the index stays.
      continue;
    }
    ++i;
  }
  return {};
}

std::expected<void, CommandHeader> ParallelChunking::push(uint64_t offset, Bytes piece,
                                                          std::vector<QuicMessage>& finished) {
  while (!piece.empty()) {
    size_t index = boundaries_.size();
    while (index > 0) {
      const PendingBoundary& candidate = boundaries_[index - 1];
      auto end = candidate.end_offset_exclusive(header_len_);
      if (candidate.start <= offset && (!end || *end > offset)) break;
      --index;
    }
    // No open frame covers the offset, as when bytes of a frame already handed out come again.
    if (index == 0) return std::unexpected(CommandHeader{});
    --index;
    PendingBoundary& b = boundaries_[index];
    b.touched = true;
    // Header bytes that arrive in sequence skip the queue. The loop then routes what is left of
    // the piece, which may be payload or the next frame.
    if (!b.header && offset == b.start + b.header_filled) {
      size_t n = std::min(piece.size(), header_len_ - b.header_filled);
      std::memcpy(b.header_bytes.data() + b.header_filled, piece.data(), n);
      b.header_filled += n;
      offset += n;
      piece = piece.slice(n, piece.size());
      if (b.header_filled == header_len_) {
        auto refused = frame_header(index);
        if (refused) return std::unexpected(*refused);
      }
      continue;
    }
    auto end = b.end_offset_exclusive(header_len_);
    if (end && offset + piece.size() > *end) {
      // With the end at 170, a piece of 60 bytes at 150 leaves 20 here and goes round again with
      // 40 at 170.
      size_t front = static_cast<size_t>(*end - offset);
      b.push_chunk(offset, piece.slice(0, front));
      piece = piece.slice(front, piece.size());
      offset = *end;
      continue;
    }
    b.push_chunk(offset, std::move(piece));
    break;
  }
  return collect(finished);
}

}  // namespace vorn_transport::quic
