// Events: the only way a command of the revision layer reports to its caller.
// `VornEvent` is one tagged union of 243 variants; the index of a variant is
// its in-memory tag and its index on the service wire, so the catalogue
// (event/catalogue_*.inc, written by tools/gen_event_catalogue.py) only ever
// grows at the end. In memory an event is the 32-bit tag followed by the
// payload record in C layout.
//
//   VornEvent::make<VornEventIndex::PathIgnore>(VornEvent132Data{VornString::from_bytes(path)}).send();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/metadata.h"

namespace vorn_revision::event {

using interface::VornArray;
using interface::VornBinary;
using interface::VornBranchPoint;
using interface::VornMetadataType;
using interface::VornString;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;

// A 16-byte identifier: a context, branch or instance id.
struct Id16 {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Id16&) const = default;
};

// A value of an enumeration of at most N values; its meaning belongs to the
// module that sends it.
template <uint32_t N>
struct VornEnum {
  static constexpr uint32_t count = N;
  uint32_t value = 0;
  bool operator==(const VornEnum&) const = default;
};

// The library log's six levels, rising in severity.
enum class VornLogLevel : uint32_t { Trace = 0, Debug = 1, Detail = 2, Info = 3, Warn = 4, Error = 5 };

// One entry of an error's trace.
struct VornTraceLocation {
  VornString file;
  uint32_t line = 0;
  uint32_t column = 0;
  VornString message;  // empty when the entry has no context text

  // "file:line - message", or "file:line:column" without a message.
  void display(std::string& out) const;
  bool operator==(const VornTraceLocation&) const = default;
};

// What the system reported as a failure's cause, read from the I/O error that
// the error holds (through `Internal` and its sources): a caller tells a
// permission slip or a full disk from damaged content by this kind, never by
// the text. `None` when the error holds no I/O error.
enum class VornErrorCause : uint32_t {
  None = 0,
  NotFound = 1,
  PermissionDenied = 2,
  NoSpace = 3,
  Io = 4,
  InvalidContent = 5,
};

std::string_view cause_name(VornErrorCause cause) noexcept;
// The cause of the first I/O error on the chain from `object` through its sources.
VornErrorCause cause_of(const vorn_error_set::traced::ErrorObject* object) noexcept;

// A command's final error: the numeric code of the error's kind (0 none, -1
// internal), its text and its trace, oldest entry first.
struct VornErrorDetail {
  int32_t code = 0;
  VornString message;
  VornArray<VornTraceLocation> trace;
  // Reaches callbacks in process only: the service wire carries code, message and trace.
  VornErrorCause cause = VornErrorCause::None;

  static VornErrorDetail success() { return {}; }
  // The code is given; message and trace come from the error.
  template <vorn_error_set::set::ErrorSetType S>
  static VornErrorDetail from_error_with_code(const S& error, int32_t code) {
    VornErrorDetail detail = from_parts(code, error.to_string(), error.trace());
    if (error.is_internal()) detail.cause = cause_of(error.source());
    return detail;
  }
  static VornErrorDetail from_parts(int32_t code, const std::string& message,
                                    const vorn_error_set::traced::Trace& trace);

  // The message, then for each trace entry a line break, "  at " and the entry.
  std::string message_with_trace() const;
  bool operator==(const VornErrorDetail&) const = default;
};

// The code table of an error set, one entry per variant in variant order
// (the last one for `Internal`). Each set that reports to callers specialises
// this with `static constexpr int32_t codes[]`.
template <class S>
struct ErrorCodes;

template <class S>
requires requires { ErrorCodes<S>::codes; }
VornErrorDetail from_error(const S& error) {
  static_assert(std::size(ErrorCodes<S>::codes) == S::kind_count + 1, "one code per variant");
  return VornErrorDetail::from_error_with_code(error, ErrorCodes<S>::codes[error.index()]);
}

// Success: code 0, no message, no trace.
template <class T, class S>
VornErrorDetail from_result(const std::expected<T, S>& result) {
  if (result.has_value()) return VornErrorDetail::success();
  return from_error(result.error());
}

// One metadata value; its tag is its VornMetadataType.
class VornMetadata {
 public:
  VornMetadata() noexcept : tag_(VornMetadataType::U64), u64_(0) {}
  VornMetadata(const VornMetadata& other);
  VornMetadata(VornMetadata&& other) noexcept;
  VornMetadata& operator=(VornMetadata other) noexcept;
  ~VornMetadata();

  static VornMetadata address(const Address& v);
  static VornMetadata boolean(bool v);
  static VornMetadata context(const Context& v);
  static VornMetadata hash(const Hash& v);
  static VornMetadata u64(uint64_t v);
  static VornMetadata string(VornString v);
  static VornMetadata binary(VornBinary v);

  VornMetadataType type() const noexcept { return tag_; }
  const Address* as_address() const noexcept { return tag_ == VornMetadataType::Address ? &address_ : nullptr; }
  const bool* as_bool() const noexcept { return tag_ == VornMetadataType::Bool ? &bool_ : nullptr; }
  const Context* as_context() const noexcept { return tag_ == VornMetadataType::Context ? &context_ : nullptr; }
  const Hash* as_hash() const noexcept { return tag_ == VornMetadataType::Hash ? &hash_ : nullptr; }
  const uint64_t* as_u64() const noexcept { return tag_ == VornMetadataType::U64 ? &u64_ : nullptr; }
  const VornString* as_string() const noexcept { return tag_ == VornMetadataType::String ? &string_ : nullptr; }
  const VornBinary* as_binary() const noexcept { return tag_ == VornMetadataType::Binary ? &binary_ : nullptr; }

  friend bool operator==(const VornMetadata& a, const VornMetadata& b) noexcept;

 private:
  void destroy() noexcept;
  VornMetadataType tag_;
  union {
    Address address_;
    bool bool_;
    Context context_;
    Hash hash_;
    uint64_t u64_;
    VornString string_;
    VornBinary binary_;
  };
};

#include "vorn-revision/src/event/catalogue_records.inc"
#include "vorn-revision/src/event/catalogue_variants.inc"

// Indexes of the variants that this layer's foundation sends or reads.
namespace VornEventIndex {
inline constexpr uint32_t Complete = 2;
inline constexpr uint32_t Metadata = 3;
inline constexpr uint32_t Log = 4;
inline constexpr uint32_t StreamEnd = 5;
inline constexpr uint32_t PathExcluded = 102;
inline constexpr uint32_t PathIgnore = 132;
// The stage command: path count, progress and final counts, a stored staged revision.
inline constexpr uint32_t FileStageBegin = 103;
inline constexpr uint32_t FileStageProgress = 104;
inline constexpr uint32_t FileStageCounts = 105;
inline constexpr uint32_t FileStageRevision = 106;
inline constexpr uint32_t FileStagePath = 107;
inline constexpr uint32_t RepositoryStatusFile = 154;
}  // namespace VornEventIndex

class VornEvent;

template <uint32_t I>
struct VornEventVariant;

class VornEvent {
 public:
  static constexpr uint32_t kVariantCount = 243;

  VornEvent(VornEvent&& other) noexcept;
  VornEvent& operator=(VornEvent&& other) noexcept;
  VornEvent(const VornEvent&) = delete;
  VornEvent& operator=(const VornEvent&) = delete;
  ~VornEvent();

  template <uint32_t I>
  static VornEvent make(typename VornEventVariant<I>::type payload) {
    VornEvent e(I);
    using T = typename VornEventVariant<I>::type;
    ::new (static_cast<void*>(&(e.u_.*VornEventVariant<I>::member))) T(std::move(payload));
    return e;
  }

  uint32_t index() const noexcept { return tag_; }

  template <uint32_t I>
  const typename VornEventVariant<I>::type* get_if() const noexcept {
    return tag_ == I ? &(u_.*VornEventVariant<I>::member) : nullptr;
  }

  // Hands the event to the running command's dispatcher. Outside a command
  // this is a fatal programming error.
  void send() &&;

  union Storage {
    Storage() noexcept {}
    ~Storage() {}
#define VORN_EVENT_MEMBER(i, T) T v##i;
    VORN_EVENT_VARIANTS(VORN_EVENT_MEMBER)
#undef VORN_EVENT_MEMBER
  };

 private:
  explicit VornEvent(uint32_t tag) noexcept : tag_(tag) {}
  void destroy() noexcept;

  uint32_t tag_;
  Storage u_;
};

#define VORN_EVENT_TRAIT(i, T)                                                  \
  template <>                                                                   \
  struct VornEventVariant<i> {                                                  \
    using type = T;                                                             \
    static constexpr T VornEvent::Storage::*member = &VornEvent::Storage::v##i; \
  };
VORN_EVENT_VARIANTS(VORN_EVENT_TRAIT)
#undef VORN_EVENT_TRAIT

static_assert(std::is_standard_layout_v<VornEvent>);

}  // namespace vorn_revision::event
