// GrowVec<T, N>: a vector kept in chunks of N elements that never move. It
// grows by adding chunks (nothing is ever copied to a larger array), and its
// chunks double as the byte segments of one vectored read or write, so a
// whole bucket of records moves between memory and its file in one call.
// T is a plain record whose memory layout is its file layout.
//
//   GrowVec<uint32_t, 256> index;
//   index.push(7);
//   auto v = GrowVec<Entry, 32>::read_from(reader, count);   // from raw bytes
//   file.write_segments(index.byte_segments());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn-base/src/allocator.h"
#include "vorn-base/src/io_error.h"

namespace vorn_base::allocator::growvec {

// Bytes held by chunks of every GrowVec in the process.
extern std::atomic<uint64_t> GROWVEC_MEMORY_USED;

template <class T, size_t N>
struct GrowChunk {
  T items[N];
};

template <class C>
class GrowBox;

// Owns one chunk, allocated from growvec_allocator().
template <class T, size_t N>
class GrowBox<GrowChunk<T, N>> {
 public:
  static constexpr size_t kBytes = sizeof(T) * N;

  static GrowBox new_zeroed() { return GrowBox(allocate(true)); }
  static GrowBox new_uninit() { return GrowBox(allocate(false)); }

  GrowBox(GrowBox&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
  GrowBox& operator=(GrowBox&& other) noexcept {
    if (this != &other) {
      free();
      chunk_ = std::exchange(other.chunk_, nullptr);
    }
    return *this;
  }
  GrowBox(const GrowBox&) = delete;
  GrowBox& operator=(const GrowBox&) = delete;
  ~GrowBox() { free(); }

  T* items() noexcept { return chunk_->items; }
  const T* items() const noexcept { return chunk_->items; }

 private:
  explicit GrowBox(GrowChunk<T, N>* chunk) noexcept : chunk_(chunk) {}

  static GrowChunk<T, N>* allocate(bool zeroed) {
    Allocator& a = growvec_allocator();
    void* p = zeroed ? a.allocate_zeroed(kBytes, alignof(T)) : a.allocate(kBytes, alignof(T));
    if (p == nullptr) fatal("Unable to allocate memory for heap boxed item");
    GROWVEC_MEMORY_USED.fetch_add(kBytes, std::memory_order_relaxed);
    return static_cast<GrowChunk<T, N>*>(p);
  }
  void free() noexcept {
    if (chunk_ == nullptr) return;
    GROWVEC_MEMORY_USED.fetch_sub(kBytes, std::memory_order_relaxed);
    growvec_allocator().release(chunk_, kBytes, alignof(T));
    chunk_ = nullptr;
  }

  GrowChunk<T, N>* chunk_;
};

// Elements in order, chunk by chunk.
template <class T, size_t N, bool Mutable>
class GrowIterBase {
 public:
  using Box = GrowBox<GrowChunk<T, N>>;
  using ChunkPtr = std::conditional_t<Mutable, Box*, const Box*>;
  using value_type = T;
  using reference = std::conditional_t<Mutable, T&, const T&>;
  using pointer = std::conditional_t<Mutable, T*, const T*>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  GrowIterBase() = default;
  GrowIterBase(ChunkPtr chunks, size_t chunk_count, size_t remaining) noexcept
      : chunks_(chunks), chunk_count_(chunk_count), remaining_(remaining) {}

  reference operator*() const noexcept { return chunks_[chunk_].items()[slot_]; }
  pointer operator->() const noexcept { return &**this; }
  GrowIterBase& operator++() noexcept {
    --remaining_;
    if (++slot_ == N) {
      slot_ = 0;
      ++chunk_;
    }
    return *this;
  }
  GrowIterBase operator++(int) noexcept {
    GrowIterBase old = *this;
    ++*this;
    return old;
  }
  // Iterators compare by how much is left: the end is 0.
  friend bool operator==(const GrowIterBase& a, const GrowIterBase& b) noexcept { return a.remaining_ == b.remaining_; }

 private:
  ChunkPtr chunks_ = nullptr;
  size_t chunk_count_ = 0;
  size_t chunk_ = 0;
  size_t slot_ = 0;
  size_t remaining_ = 0;
};

template <class T, size_t N>
using GrowIter = GrowIterBase<T, N, false>;
template <class T, size_t N>
using GrowIterMut = GrowIterBase<T, N, true>;

// Reads exactly the bytes asked for from a byte range, or fails like a short
// file: UnexpectedEof, "failed to fill whole buffer".
struct SliceReader {
  std::span<const uint8_t> rest;
  [[nodiscard]] std::expected<void, io_error::IoError> read_exact(std::span<uint8_t> out);
};

template <class T, size_t N>
class GrowVec {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied to and from file bytes unchanged");
  static_assert(N > 0 && N <= 0xFFFF, "the fill of the last chunk is a 16-bit count");

 public:
  using Box = GrowBox<GrowChunk<T, N>>;
  static constexpr size_t kChunkElements = N;

  GrowVec() = default;
  GrowVec(GrowVec&&) noexcept = default;
  GrowVec& operator=(GrowVec&&) noexcept = default;

  size_t size() const noexcept { return chunks_.empty() ? 0 : (chunks_.size() - 1) * N + last_len_; }
  bool empty() const noexcept { return size() == 0; }
  size_t chunk_count() const noexcept { return chunks_.size(); }
  uint16_t last_len() const noexcept { return last_len_; }

  void push(const T& value) {
    if (chunks_.empty() || last_len_ == N) {
      chunks_.push_back(Box::new_zeroed());
      last_len_ = 0;
    }
    chunks_.back().items()[last_len_] = value;
    ++last_len_;
  }

  // Moves the elements from `index` on up by one; the cost grows with the
  // number moved.
  void insert(size_t index, const T& value) {
    const size_t len = size();
    if (index > len) {
      fatal("insertion index (is " + std::to_string(index) + ") should be <= len (is " + std::to_string(len) + ")");
    }
    push(value);
    if (index == len) return;
    size_t c = index / N;
    const size_t s = index % N;
    T* items = chunks_[c].items();
    T carry = items[N - 1];
    std::memmove(items + s + 1, items + s, (N - 1 - s) * sizeof(T));
    items[s] = value;
    for (++c; c < chunks_.size(); ++c) {
      items = chunks_[c].items();
      T next = items[N - 1];
      std::memmove(items + 1, items, (N - 1) * sizeof(T));
      items[0] = carry;
      carry = next;
    }
  }

  // Callers pass indexes below size().
  const T& get_unchecked(size_t index) const noexcept { return chunks_[index / N].items()[index % N]; }
  T& get_unchecked_mut(size_t index) noexcept { return chunks_[index / N].items()[index % N]; }

  GrowIter<T, N> begin() const noexcept { return GrowIter<T, N>(chunks_.data(), chunks_.size(), size()); }
  GrowIter<T, N> end() const noexcept { return GrowIter<T, N>(); }
  GrowIterMut<T, N> begin_mut() noexcept { return GrowIterMut<T, N>(chunks_.data(), chunks_.size(), size()); }
  GrowIterMut<T, N> end_mut() noexcept { return GrowIterMut<T, N>(); }

  struct MutRange {
    GrowVec* v;
    GrowIterMut<T, N> begin() const noexcept { return v->begin_mut(); }
    GrowIterMut<T, N> end() const noexcept { return v->end_mut(); }
  };
  const GrowVec& iter() const noexcept { return *this; }
  MutRange iter_mut() noexcept { return MutRange{this}; }

  std::vector<T> to_vec() const {
    std::vector<T> out;
    out.reserve(size());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const T* items = chunks_[c].items();
      const size_t n = c + 1 == chunks_.size() ? last_len_ : N;
      out.insert(out.end(), items, items + n);
    }
    return out;
  }

  // Length n; full chunks are left unzeroed (the caller fills them, as a rule
  // by one vectored read), the partly used last chunk is zeroed.
  static GrowVec new_unzeroed_with_size(size_t n) {
    GrowVec v;
    v.chunks_.reserve((n + N - 1) / N);
    for (size_t i = 0; i < n / N; ++i) v.chunks_.push_back(Box::new_uninit());
    if (n % N != 0) v.chunks_.push_back(Box::new_zeroed());
    v.last_len_ = static_cast<uint16_t>(n % N != 0 ? n % N : (n == 0 ? 0 : N));
    return v;
  }

  // n elements from the reader's bytes, in order; the reader's error (and
  // nothing allocated) when it runs short.
  template <class Reader>
  static auto read_from(Reader& reader, size_t n)
      -> std::expected<GrowVec, typename decltype(reader.read_exact(std::span<uint8_t>()))::error_type> {
    GrowVec v;
    v.chunks_.reserve((n + N - 1) / N);
    for (size_t i = 0; i < n / N; ++i) {
      Box chunk = Box::new_uninit();
      auto r = reader.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk.items()), N * sizeof(T)));
      if (!r) return std::unexpected(std::move(r.error()));
      v.chunks_.push_back(std::move(chunk));
    }
    if (n % N != 0) {
      Box chunk = Box::new_zeroed();
      auto r = reader.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk.items()), (n % N) * sizeof(T)));
      if (!r) return std::unexpected(std::move(r.error()));
      v.chunks_.push_back(std::move(chunk));
    }
    v.last_len_ = static_cast<uint16_t>(n % N != 0 ? n % N : (n == 0 ? 0 : N));
    return v;
  }

  // One byte range per chunk, the last one cut to the elements in use.
  std::vector<std::span<const uint8_t>> byte_segments() const {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(chunks_.size());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const size_t n = c + 1 == chunks_.size() ? last_len_ : N;
      out.emplace_back(reinterpret_cast<const uint8_t*>(chunks_[c].items()), n * sizeof(T));
    }
    return out;
  }
  std::vector<std::span<uint8_t>> byte_segments_mut() {
    std::vector<std::span<uint8_t>> out;
    out.reserve(chunks_.size());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const size_t n = c + 1 == chunks_.size() ? last_len_ : N;
      out.emplace_back(reinterpret_cast<uint8_t*>(chunks_[c].items()), n * sizeof(T));
    }
    return out;
  }

 private:
  std::vector<Box> chunks_;
  uint16_t last_len_ = 0;
};

}  // namespace vorn_base::allocator::growvec
