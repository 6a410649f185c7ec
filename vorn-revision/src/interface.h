// The value types of the library's call interface: C-layout strings, byte
// buffers and arrays whose buffers come from the library allocator, the
// metadata and branch enumerations, and the global arguments every command
// receives. A value owns its buffer; moving moves ownership; the empty value
// is always {null, 0}. Buffers must never be freed with another allocator.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn-base/src/allocator.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/metadata.h"

namespace vorn_revision::interface {

namespace detail {
void* allocate(size_t size, size_t align);
void release(void* ptr, size_t size, size_t align) noexcept;
}  // namespace detail

// Owned UTF-8 text. A non-empty string's buffer holds length + 1 bytes, the
// last one NUL, so the pointer can be handed to C code. The text is not
// checked when built from bytes; reading it as text replaces invalid UTF-8.
class VornString {
 public:
  VornString() noexcept = default;
  VornString(const VornString& other) : VornString(from_bytes(other.as_bytes())) {}
  VornString(VornString&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  VornString& operator=(const VornString& other) {
    if (this != &other) *this = from_bytes(other.as_bytes());
    return *this;
  }
  VornString& operator=(VornString&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~VornString() { reset(); }

  static VornString from_bytes(std::string_view bytes);
  static VornString from_bytes(std::span<const uint8_t> bytes) {
    return from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Absent or empty gives the empty string.
  static VornString from_optional(const std::optional<std::string>& text) {
    return text ? from_bytes(*text) : VornString();
  }
  // The path's display form (invalid UTF-8 replaced by U+FFFD).
  static VornString from_path(const std::filesystem::path& path);

  const char* data() const noexcept { return ptr_; }
  // The text, NUL-terminated; "" for the empty string.
  const char* c_str() const noexcept { return ptr_ ? ptr_ : ""; }
  uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::string_view as_bytes() const noexcept { return ptr_ ? std::string_view(ptr_, len_) : std::string_view(); }
  // Invalid UTF-8 replaced by U+FFFD.
  std::string to_string() const;
  // Absent when empty.
  std::optional<std::string> into_optional() && {
    if (len_ == 0) return std::nullopt;
    std::string s = to_string();
    reset();
    return s;
  }
  std::optional<std::string_view> as_optional_str() const noexcept {
    if (len_ == 0) return std::nullopt;
    return as_bytes();
  }

  // Display and Debug both write the text (lossy), unquoted.
  void display(std::string& out) const { out += to_string(); }
  void debug(std::string& out) const { out += to_string(); }

  friend bool operator==(const VornString& a, const VornString& b) noexcept { return a.as_bytes() == b.as_bytes(); }

 private:
  void reset() noexcept;
  char* ptr_ = nullptr;
  uint64_t len_ = 0;
};

// Owned bytes, exactly `length` of them, no terminator.
class VornBinary {
 public:
  VornBinary() noexcept = default;
  VornBinary(const VornBinary& other) : VornBinary(from_bytes(other.as_span())) {}
  VornBinary(VornBinary&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  VornBinary& operator=(VornBinary other) noexcept {
    std::swap(ptr_, other.ptr_);
    std::swap(len_, other.len_);
    return *this;
  }
  ~VornBinary() { reset(); }

  static VornBinary from_bytes(std::span<const uint8_t> bytes);

  const uint8_t* data() const noexcept { return ptr_; }
  uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const uint8_t> as_span() const noexcept { return {ptr_, static_cast<size_t>(len_)}; }

  friend bool operator==(const VornBinary& a, const VornBinary& b) noexcept {
    auto x = a.as_span(), y = b.as_span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  void reset() noexcept;
  uint8_t* ptr_ = nullptr;
  uint64_t len_ = 0;
};

// Owned array of T with T's alignment, exactly `length` elements.
template <class T>
class VornArray {
 public:
  VornArray() noexcept = default;
  VornArray(VornArray&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  VornArray& operator=(VornArray&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  VornArray(const VornArray&) = delete;
  VornArray& operator=(const VornArray&) = delete;
  ~VornArray() { reset(); }

  static VornArray from_vec(std::vector<T>&& items) {
    VornArray a;
    if (items.empty()) return a;
    a.ptr_ = static_cast<T*>(detail::allocate(sizeof(T) * items.size(), alignof(T)));
    static_assert(std::is_nothrow_move_constructible_v<T>);
    for (auto& item : items) ::new (static_cast<void*>(a.ptr_ + a.len_++)) T(std::move(item));
    items.clear();
    return a;
  }
  VornArray clone() const requires std::is_copy_constructible_v<T> { return from_vec(std::vector<T>(begin(), end())); }

  const T* data() const noexcept { return ptr_; }
  T* data() noexcept { return ptr_; }
  uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const T* begin() const noexcept { return ptr_; }
  const T* end() const noexcept { return ptr_ + len_; }
  const T& operator[](size_t i) const noexcept { return ptr_[i]; }
  std::span<const T> as_span() const noexcept { return {ptr_, static_cast<size_t>(len_)}; }

  friend bool operator==(const VornArray& a, const VornArray& b) requires requires(const T& x) { x == x; }
  { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  void reset() noexcept {
    if (ptr_ && len_) {
      if constexpr (!std::is_trivially_destructible_v<T>)
        for (uint64_t i = 0; i < len_; ++i) ptr_[i].~T();
      detail::release(ptr_, sizeof(T) * len_, alignof(T));
    }
    ptr_ = nullptr;
    len_ = 0;
  }
  T* ptr_ = nullptr;
  uint64_t len_ = 0;
};

// Up to 16 elements as "[a, b]"; more as "[<count> items...]".
void debug_strings(const VornArray<VornString>& array, std::string& out);

static_assert(sizeof(VornString) == 16 && std::is_standard_layout_v<VornString>);
static_assert(sizeof(VornBinary) == 16 && std::is_standard_layout_v<VornBinary>);
static_assert(sizeof(VornArray<uint32_t>) == 16 && std::is_standard_layout_v<VornArray<uint32_t>>);

// What a metadata value is.
enum class VornMetadataType : uint32_t {
  Address = 1,
  Bool = 2,
  Context = 3,
  Hash = 4,
  U64 = 5,
  String = 6,
  Binary = 255,
};
// Any other value is Internal "unknown metadata value type".
[[nodiscard]] std::expected<VornMetadataType, metadata::MetadataError> metadata_type_from_u32(uint32_t value);

// 0 local, 1 remote; displayed "remote" for 1 and "local" for anything else.
enum class VornBranchLocation : uint32_t { Local = 0, Remote = 1 };
std::string_view to_string(VornBranchLocation location) noexcept;

// A 16-byte branch identifier, then a 32-byte revision hash.
using VornBranchPoint = vorn_base::types::BranchPoint;

// How the transport makes a command's connections; part of a cached
// connection's identity.
enum class VornConnectionKind : uint32_t { Default = 0 };

// The global arguments of one command, in their declared (and wire) order.
struct VornGlobalArgs {
  VornString repository_path;
  VornString working_directory;
  VornString command_id;
  VornString identity;
  bool force = false;
  bool offline = false;
  bool local_only = false;
  bool search_remote = false;
  bool dry_run = false;
  uint32_t connection_setting = 0;
  uint32_t sync_search_limit = 0;
  bool sync_flag = false;
  bool no_gc = false;
  bool memory_stores = false;
  uint64_t file_count_limit = 0;
  uint64_t spare_count = 0;
  uint64_t compress_limit = 0;
  bool keep_stores = false;
  uint64_t store_keep_alive_seconds = 0;
  bool sync_files = false;
  bool context_option_off = false;
  VornString access_token;    // a credential: never logged or shown
  VornString identity_token;  // a credential: never logged or shown
  uint32_t progress_level = 0;
  uint64_t event_interval_ms = 0;
  VornConnectionKind connection_kind = VornConnectionKind::Default;
  bool trust_remote = false;

  // 2 when offline or local only; else 1 when searching the remote; else 0.
  uint8_t search_location() const noexcept;
  // 0 gives 100 ms; 1 to 10 give 10 ms; larger values are taken as they are.
  static std::chrono::milliseconds event_interval(uint64_t milliseconds) noexcept;
  // None unless `keep_stores` or VORN_STORE_RETAIN asks for it; then the
  // seconds given, 10 when 0.
  static std::optional<std::chrono::seconds> store_keep_alive_duration(bool keep_stores, uint64_t seconds);

  // Every field; the two tokens only as "<redacted>" (or "" when empty).
  void debug(std::string& out) const;
  std::string debug_string() const;
};

// VORN_STORE_RETAIN is "1" or "true"; read once per process.
bool retain_stores();

}  // namespace vorn_revision::interface
