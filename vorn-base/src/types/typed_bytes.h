// Byte buffers read as arrays of fixed-size records (fragment-list entries,
// hashes, addresses) in place.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "vorn-base/src/types/bytes.h"

namespace vorn_base::types::typed_bytes {

using bytes::Bytes;
using bytes::BytesMut;

template <class T>
concept Record = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> &&
    (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

template <class T>
bool is_aligned_for(const uint8_t* p) noexcept {
  return reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

template <Record T>
struct TypedBytes {
  // The same buffer when it is empty or starts aligned for T, else an aligned copy.
  static Bytes to_aligned(const Bytes& buf) {
    if (buf.empty() || is_aligned_for<T>(buf.data())) return buf;
    return Bytes::copy_from(buf.span());  // fresh storage is aligned for every Record
  }

  // The whole records of an aligned buffer (size / sizeof(T) of them), in place.
  static std::span<const T> view(const Bytes& buf) noexcept {
    assert(buf.empty() || is_aligned_for<T>(buf.data()));
    return {reinterpret_cast<const T*>(buf.data()), buf.size() / sizeof(T)};
  }

  // A new buffer of `count` records: the old bytes first, zeros after them.
  // The old buffer must not be longer than the new one.
  static BytesMut clone_and_resize_zeroed(const Bytes& buf, size_t count) {
    size_t len = count * sizeof(T);
    assert(buf.size() <= len);
    BytesMut out = BytesMut::with_capacity(len);
    out.extend(buf.span());
    out.resize(len);
    return out;
  }
};

template <Record T>
struct TypedBytesMut {
  // Empty, with room for `count` records.
  static BytesMut with_count_capacity(size_t count) { return BytesMut::with_capacity(count * sizeof(T)); }

  // The whole records within the buffer's length, writable in place.
  static std::span<T> view(BytesMut& buf) noexcept {
    assert(buf.empty() || is_aligned_for<T>(buf.data()));
    return {reinterpret_cast<T*>(buf.data()), buf.size() / sizeof(T)};
  }
};

}  // namespace vorn_base::types::typed_bytes
