// Buffers that move into file jobs and back. Read results are shared
// immutable `Bytes`, filled in place from an uninitialised `BytesMut`; buffer
// lists for vectored calls expose their segments, which must stay at the same
// addresses while a job owns the value (chunked vectors, windows of a content
// buffer, a caller's memory).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn-base/src/types/bytes.h"

namespace vorn_io::buffer {

using vorn_base::types::bytes::Bytes;
using vorn_base::types::bytes::BytesMut;

// Capacity and length both `len`; the contents are not initialised: the
// caller fills every byte before it reads or freezes the buffer.
BytesMut uninit_buffer(size_t len);

// A buffer list that vectored reads fill, segment by segment in order.
template <class L>
concept StableBufListMut = std::movable<L> && requires(L& list) {
  { list.byte_segments_mut() } -> std::convertible_to<std::vector<std::span<uint8_t>>>;
};

// A segment list that vectored writes take from, in order.
template <class L>
concept StableBufList = std::movable<L> && requires(const L& list) {
  { list.byte_segments() } -> std::convertible_to<std::vector<std::span<const uint8_t>>>;
};

// One owned buffer that exposes one contiguous byte range.
template <class B>
concept WriteBuf = std::movable<B> && requires(const B& buf) {
  { buf.span() } -> std::convertible_to<std::span<const uint8_t>>;
};

// A list of owned byte buffers written back to back.
struct BufferList {
  std::vector<Bytes> buffers;
  std::vector<std::span<const uint8_t>> byte_segments() const;
};

// A value kept by a job until its system calls are done; the driver never
// looks inside. `NoHolder` when nothing needs holding.
struct NoHolder {};

}  // namespace vorn_io::buffer
