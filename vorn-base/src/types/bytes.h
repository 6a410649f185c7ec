// Byte buffers of the library: `Bytes`, shared and immutable, cheap to copy and
// slice; `BytesMut`, growable and uniquely owned, frozen into `Bytes` without a copy.
// Storage comes from operator new[], so a buffer's start is aligned for any
// record type of up to 16-byte alignment (see typed_bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorn_base::types::bytes {

class Bytes {
 public:
  Bytes() noexcept = default;

  static Bytes copy_from(std::span<const uint8_t> data);

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }

  // Bytes [begin, end) of this buffer, sharing the storage.
  Bytes slice(size_t begin, size_t end) const noexcept;

  // Whether both share one storage block (slices of one buffer do).
  bool shares_storage_with(const Bytes& other) const noexcept { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  friend class BytesMut;
  Bytes(std::shared_ptr<const uint8_t[]> owner, const uint8_t* data, size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const uint8_t[]> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() noexcept = default;
  BytesMut(BytesMut&&) noexcept = default;
  BytesMut& operator=(BytesMut&&) noexcept = default;

  // Empty, with room for `capacity` bytes.
  static BytesMut with_capacity(size_t capacity);

  uint8_t* data() noexcept { return buf_.get(); }
  const uint8_t* data() const noexcept { return buf_.get(); }
  size_t size() const noexcept { return len_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<uint8_t> span() noexcept { return {buf_.get(), len_}; }
  std::span<const uint8_t> span() const noexcept { return {buf_.get(), len_}; }

  // Room for at least `additional` more bytes; may move the storage.
  void reserve(size_t additional);
  // Appends bytes, growing as needed.
  void extend(std::span<const uint8_t> data);
  // New bytes past the old length are zero.
  void resize(size_t len);
  // Sets the length without touching the bytes: the caller has written (or is
  // about to write) every byte up to `len`, which must not exceed the capacity.
  void set_len(size_t len) noexcept;
  void clear() noexcept { len_ = 0; }

  // The bytes as a shared buffer; no copy.
  Bytes freeze() &&;

 private:
  void grow_to(size_t capacity);

  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace vorn_base::types::bytes
