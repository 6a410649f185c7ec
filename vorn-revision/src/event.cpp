/*
 * Turns errors, traces and metadata values into the types that events carry. An error's source
 * chain is searched for an I/O failure to give a cause, and its trace is copied into printable
 * locations. `VornMetadata` and `VornEvent` are tagged unions: the tag says which member is alive,
 * and every copy, move and destroy switches on it. Raw metadata bytes enter through
 * `VornMetadataEventData::make`, which picks the member from a type number.
 */
#include "vorn-revision/src/event.h"

#include <cstring>
#include <system_error>

#include "vorn-base/src/io_error.h"
#include "vorn-error-set/src/location.h"

namespace vorn_revision::event {

using vorn_error_set::location::append_decimal;

// --- trace and error detail ----------------------------------------------------------

namespace {

using vorn_base::io_error::ErrorKind;

// Reduces I/O error kinds to the few causes that events distinguish. Content that ends too early
// counts as invalid content, and a kind without its own case becomes the general `Io`.
VornErrorCause cause_of_kind(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return VornErrorCause::NotFound;
    case ErrorKind::PermissionDenied: return VornErrorCause::PermissionDenied;
    case ErrorKind::StorageFull: return VornErrorCause::NoSpace;
    case ErrorKind::InvalidData:
    case ErrorKind::UnexpectedEof: return VornErrorCause::InvalidContent;
    default: return VornErrorCause::Io;
  }
}

}  // namespace

std::string_view cause_name(VornErrorCause cause) noexcept {
  switch (cause) {
    case VornErrorCause::None: return "None";
    case VornErrorCause::NotFound: return "NotFound";
    case VornErrorCause::PermissionDenied: return "PermissionDenied";
    case VornErrorCause::NoSpace: return "NoSpace";
    case VornErrorCause::Io: return "Io";
    case VornErrorCause::InvalidContent: return "InvalidContent";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, which lets compilers warn when a new enumerator gets no name.
  return "None";
}

// Walks from the outermost error through its sources and lets the first I/O error or error code
// decide, even when that yields just `Io`. For an `Internal` wrapped around an `IoError` of kind
// `NotFound`, depth 0 matches neither type and depth 1 returns `NotFound`. A null object, or a
// chain without a match in its first 64 objects, gives `None`.
VornErrorCause cause_of(const vorn_error_set::traced::ErrorObject* object) noexcept {
  using vorn_error_set::traced::TracedObjectOf;
  using vorn_error_set::traced::type_id;
  // Every erased error object is a TracedObjectOf<E>, so the type id tells E.
  for (int depth = 0; object != nullptr && depth < 64; ++depth, object = object->source()) {
    // The type id comparison must come before the cast: `static_cast` checks nothing, and another
    // object type would be read as if it were an `IoError`.
    if (object->type() == type_id<vorn_base::io_error::IoError>())
      return cause_of_kind(static_cast<const TracedObjectOf<vorn_base::io_error::IoError>*>(object)->value.kind());
    if (object->type() == type_id<std::error_code>()) {
      const auto& code = static_cast<const TracedObjectOf<std::error_code>*>(object)->value;
      return cause_of_kind(vorn_base::io_error::kind_of_errno(code.value()));
    }
  }
  return VornErrorCause::None;
}

// Appends to `out` without clearing it. A location with a message prints as "a.cpp:12 - loading",
// one without as "a.cpp:12:5", so the column shows only when there is no message.
void VornTraceLocation::display(std::string& out) const {
  out += file.to_string();
  out += ':';
  append_decimal(out, line);
  if (!message.empty()) {
    out += " - ";
    out += message.to_string();
  } else {
    out += ':';
    append_decimal(out, column);
  }
}

VornErrorDetail VornErrorDetail::from_parts(int32_t code, const std::string& message,
                                            const vorn_error_set::traced::Trace& trace) {
  std::vector<VornTraceLocation> locations;
  locations.reserve(trace.locations.size());
  for (const auto& loc : trace.locations) {
    // A missing file name becomes an empty string, since a string view must not be built from a
    // null pointer. A missing context also becomes an empty message, which makes `display` fall
    // back to the column.
    locations.push_back(VornTraceLocation{VornString::from_bytes(std::string_view(loc.file ? loc.file : "")), loc.line,
                                          loc.column,
                                          loc.context ? VornString::from_bytes(*loc.context) : VornString()});
  }
  return VornErrorDetail{code, VornString::from_bytes(message),
                         VornArray<VornTraceLocation>::from_vec(std::move(locations))};
}

// Adds one indented line per location in stored order, so "boom" with one location becomes "boom",
// a line break and "  at a.cpp:12:5".
std::string VornErrorDetail::message_with_trace() const {
  std::string out = message.to_string();
  for (const auto& loc : trace) {
    out += "\n  at ";
    loc.display(out);
  }
  return out;
}

// --- metadata values ------------------------------------------------------------------

VornMetadata::VornMetadata(const VornMetadata& other) : tag_(other.tag_) {
  // The union holds no live object yet, so class members are constructed in place; assigning to
  // them would treat raw storage as an object. Bool and integer need no construction. A new type
  // needs a case here, in the move constructor, in the comparison and, if it owns memory, in
  // `destroy`.
  switch (tag_) {
    case VornMetadataType::Address: ::new (&address_) Address(other.address_); break;
    case VornMetadataType::Bool: bool_ = other.bool_; break;
    case VornMetadataType::Context: ::new (&context_) Context(other.context_); break;
    case VornMetadataType::Hash: ::new (&hash_) Hash(other.hash_); break;
    case VornMetadataType::U64: u64_ = other.u64_; break;
    case VornMetadataType::String: ::new (&string_) VornString(other.string_); break;
    case VornMetadataType::Binary: ::new (&binary_) VornBinary(other.binary_); break;
  }
}

// Only the string and binary members are really moved; the others are copied. The source keeps its
// tag and a moved-from member, which its own destructor still has to destroy.
VornMetadata::VornMetadata(VornMetadata&& other) noexcept : tag_(other.tag_) {
  switch (tag_) {
    case VornMetadataType::Address: ::new (&address_) Address(other.address_); break;
    case VornMetadataType::Bool: bool_ = other.bool_; break;
    case VornMetadataType::Context: ::new (&context_) Context(other.context_); break;
    case VornMetadataType::Hash: ::new (&hash_) Hash(other.hash_); break;
    case VornMetadataType::U64: u64_ = other.u64_; break;
    case VornMetadataType::String: ::new (&string_) VornString(std::move(other.string_)); break;
    case VornMetadataType::Binary: ::new (&binary_) VornBinary(std::move(other.binary_)); break;
  }
}

// The argument is taken by value, so any copy is finished before `destroy` touches this object.
// That makes self-assignment work and keeps the old value if the copy throws; rebuilding then uses
// only the noexcept move.
VornMetadata& VornMetadata::operator=(VornMetadata other) noexcept {
  destroy();
  ::new (this) VornMetadata(std::move(other));
  return *this;
}

VornMetadata::~VornMetadata() { destroy(); }

// Runs a destructor only for the string and binary members. Going back to the integer 0 leaves a
// valid value that owns nothing, so a second call does nothing harmful.
void VornMetadata::destroy() noexcept {
  if (tag_ == VornMetadataType::String) string_.~VornString();
  if (tag_ == VornMetadataType::Binary) binary_.~VornBinary();
  tag_ = VornMetadataType::U64;
  u64_ = 0;
}

// This and the factories below build their member over a default-constructed value without
// destroying it first, so the default value must not own anything.
VornMetadata VornMetadata::address(const Address& v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::Address;
  ::new (&m.address_) Address(v);
  return m;
}
VornMetadata VornMetadata::boolean(bool v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::Bool;
  m.bool_ = v;
  return m;
}
VornMetadata VornMetadata::context(const Context& v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::Context;
  ::new (&m.context_) Context(v);
  return m;
}
VornMetadata VornMetadata::hash(const Hash& v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::Hash;
  ::new (&m.hash_) Hash(v);
  return m;
}
// Sets no tag and so depends on the default constructor choosing `U64`; the other factories set
// theirs.
VornMetadata VornMetadata::u64(uint64_t v) {
  VornMetadata m;
  m.u64_ = v;
  return m;
}
VornMetadata VornMetadata::string(VornString v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::String;
  ::new (&m.string_) VornString(std::move(v));
  return m;
}
VornMetadata VornMetadata::binary(VornBinary v) {
  VornMetadata m;
  m.tag_ = VornMetadataType::Binary;
  ::new (&m.binary_) VornBinary(std::move(v));
  return m;
}

// Values of different types are never equal, even if they look alike: `u64(1)` differs from
// `boolean(true)`. The tag test also ensures that the switch reads the live member on both sides.
bool operator==(const VornMetadata& a, const VornMetadata& b) noexcept {
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case VornMetadataType::Address: return a.address_ == b.address_;
    case VornMetadataType::Bool: return a.bool_ == b.bool_;
    case VornMetadataType::Context: return a.context_ == b.context_;
    case VornMetadataType::Hash: return a.hash_ == b.hash_;
    case VornMetadataType::U64: return a.u64_ == b.u64_;
    case VornMetadataType::String: return a.string_ == b.string_;
    case VornMetadataType::Binary: return a.binary_ == b.binary_;
  }
  return false;
}

// Types 1 to 6 are decoded by the matching `Metadata` conversion, whose error is returned as it
// is, without event data. Type 5, for example, gives a `U64` value.
std::expected<VornMetadataEventData, metadata::MetadataError> VornMetadataEventData::make(
    std::string_view key, std::span<const uint8_t> value, uint32_t type) {
  using metadata::Metadata;
  VornMetadataEventData data{VornString::from_bytes(key), VornMetadata()};
  switch (type) {
    case 1: {
      auto v = Metadata::to_address(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::address(*v);
      break;
    }
    case 2: {
      auto v = Metadata::to_bool(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::boolean(*v);
      break;
    }
    case 3: {
      auto v = Metadata::to_context(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::context(*v);
      break;
    }
    case 4: {
      auto v = Metadata::to_hash(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::hash(*v);
      break;
    }
    case 5: {
      auto v = Metadata::to_u64(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::u64(*v);
      break;
    }
    case 6: {
      auto v = Metadata::to_string(value);
      if (!v) return std::unexpected(std::move(v).error());
      data.value = VornMetadata::string(VornString::from_bytes(*v));
      break;
    }
    // Every other type number, known or not, keeps its raw bytes as a binary value, so this path
    // reports no error.
    default: data.value = VornMetadata::binary(VornBinary::from_bytes(value)); break;
  }
  return data;
}

// --- VornEvent ------------------------------------------------------------------------

VornEvent::VornEvent(VornEvent&& other) noexcept : tag_(other.tag_) {
  switch (tag_) {
// The variant list expands this to one case per event type, with tag `i` matching union member
// `v##i`. The source keeps its tag, and its moved-from payload is destroyed with it.
#define VORN_EVENT_MOVE(i, T) \
  case i: ::new (static_cast<void*>(&u_.v##i)) T(std::move(other.u_.v##i)); break;
    VORN_EVENT_VARIANTS(VORN_EVENT_MOVE)
#undef VORN_EVENT_MOVE
  }
}

VornEvent& VornEvent::operator=(VornEvent&& other) noexcept {
  // The argument is a reference here, so without this test a self-move would destroy the payload
  // and then move from it.
  if (this != &other) {
    destroy();
    ::new (this) VornEvent(std::move(other));
  }
  return *this;
}

VornEvent::~VornEvent() { destroy(); }

// Unlike the metadata version, this leaves the tag as it was. It must be followed at once by a
// rebuild, as in the move assignment, or by the end of the object; a second call would destroy the
// same payload twice.
void VornEvent::destroy() noexcept {
  switch (tag_) {
#define VORN_EVENT_DESTROY(i, T) \
  case i: u_.v##i.~T(); break;
    VORN_EVENT_VARIANTS(VORN_EVENT_DESTROY)
#undef VORN_EVENT_DESTROY
  }
}

}  // namespace vorn_revision::event
