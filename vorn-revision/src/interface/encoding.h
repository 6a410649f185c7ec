// The service wire form of interface values and events: a batch of records
// is stored column by column (for every field, the values of all records
// together), an enumeration as its variant indexes first and then, variant
// by variant, the payload columns of its values.
//
//   std::vector<uint8_t> wire = encode_events(events);
//   auto back = decode_events(wire);  // every event, or the batch's error
//
// The column forms this layer fixes: a byte string (VornString, VornBinary)
// is n 8-byte little-endian lengths, then the n values' bytes; an array is a
// length column (one byte each, 255 meaning "the next value of the long
// length column", 8 bytes little-endian) and its elements' columns across
// the batch; VornMetadataType travels as its position (1..6, 255 -> 0..6).
// The serialiser's own forms: integers fixed-width little-endian, a bool or
// a variant index one byte, and an event batch begins with its count in the
// length form. A decoder first takes every column of the batch, checking
// sizes and values, and only then builds values; so a batch yields all its
// values or an error, never part of them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr.hpp>

#include "vorn-revision/src/event.h"

namespace vorn_revision::interface::encoding {

enum class DecodeError {
  Truncated,       // the input ends before a column does, or a length sum overflows
  InvalidVariant,  // a variant index out of range (243 or more for an event)
  InvalidValue,    // a bool other than 0 or 1
  TrailingBytes,   // bytes after the last column
};

std::string_view to_string(DecodeError error);

using Out = std::vector<uint8_t>;

struct Input {
  std::span<const uint8_t> rest;
};

// Splits off `count` leading bytes, or fails Truncated.
std::expected<std::span<const uint8_t>, DecodeError> take(Input& in, size_t count);

// The serialiser's error for an input that ends too early.
DecodeError truncated();

template <class T, class = void>
struct Encoder;
template <class T, class = void>
struct Decoder;

// --- Fixed-width values --------------------------------------------------------

template <size_t N>
struct FixedEncoder {
  Out buf;
  void reserve(size_t n) { buf.reserve(buf.size() + n * N); }
  void put(const uint8_t* bytes) { buf.insert(buf.end(), bytes, bytes + N); }
  void collect_into(Out& out) {
    out.insert(out.end(), buf.begin(), buf.end());
    buf.clear();
  }
};

template <size_t N>
struct FixedDecoder {
  std::span<const uint8_t> data;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    if (n > std::numeric_limits<size_t>::max() / N) return std::unexpected(truncated());
    auto got = take(in, n * N);
    if (!got) return std::unexpected(got.error());
    data = *got;
    at = 0;
    return {};
  }
  const uint8_t* next() {
    const uint8_t* p = data.data() + at;
    at += N;
    return p;
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Encoder<T> {
  FixedEncoder<sizeof(T)> col;
  void push(const T& v) { col.put(reinterpret_cast<const uint8_t*>(&v)); }
  void collect_into(Out& out) { col.collect_into(out); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  FixedDecoder<sizeof(T)> col;
  std::expected<void, DecodeError> populate(Input& in, size_t n) { return col.populate(in, n); }
  T next() {
    T v;
    std::memcpy(&v, col.next(), sizeof(T));
    return v;
  }
};

// One byte per value, each below `limit`; `error` when one is not.
template <uint32_t Limit, DecodeError Error>
struct SmallDecoder {
  std::span<const uint8_t> data;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto got = take(in, n);
    if (!got) return std::unexpected(got.error());
    for (uint8_t b : *got)
      if (b >= Limit) return std::unexpected(Error);
    data = *got;
    at = 0;
    return {};
  }
  uint8_t next() { return data[at++]; }
};

struct SmallEncoder {
  Out buf;
  void push_byte(uint8_t b) { buf.push_back(b); }
  void collect_into(Out& out) {
    out.insert(out.end(), buf.begin(), buf.end());
    buf.clear();
  }
};

template <>
struct Encoder<bool> : SmallEncoder {
  void push(bool v) { push_byte(v ? 1 : 0); }
};
template <>
struct Decoder<bool> : SmallDecoder<2, DecodeError::InvalidValue> {
  bool next() { return SmallDecoder::next() != 0; }
};

template <uint32_t N>
struct Encoder<event::VornEnum<N>> : SmallEncoder {
  static_assert(N <= 256);
  void push(const event::VornEnum<N>& v) { push_byte(uint8_t(v.value)); }
};
template <uint32_t N>
struct Decoder<event::VornEnum<N>> : SmallDecoder<N, DecodeError::InvalidVariant> {
  event::VornEnum<N> next() { return {SmallDecoder<N, DecodeError::InvalidVariant>::next()}; }
};

template <>
struct Encoder<event::VornLogLevel> : SmallEncoder {
  void push(event::VornLogLevel v) { push_byte(uint8_t(v)); }
};
template <>
struct Decoder<event::VornLogLevel> : SmallDecoder<6, DecodeError::InvalidVariant> {
  event::VornLogLevel next() { return event::VornLogLevel(SmallDecoder::next()); }
};

// 1, 2, 3, 4, 5, 6, 255 travel as the indexes 0 to 6.
uint8_t metadata_type_index(VornMetadataType type);
VornMetadataType metadata_type_at(uint8_t index);

template <>
struct Encoder<VornMetadataType> : SmallEncoder {
  void push(VornMetadataType v) { push_byte(metadata_type_index(v)); }
};
template <>
struct Decoder<VornMetadataType> : SmallDecoder<7, DecodeError::InvalidVariant> {
  VornMetadataType next() { return metadata_type_at(SmallDecoder::next()); }
};

// Byte arrays of a fixed size: ids, hashes, contexts.
template <class T>
concept FixedBytes = std::is_same_v<T, event::Id16> || std::is_same_v<T, vorn_base::types::Hash> ||
    std::is_same_v<T, vorn_base::types::Context>;

template <FixedBytes T>
struct Encoder<T> {
  FixedEncoder<sizeof(T::bytes)> col;
  void push(const T& v) { col.put(v.bytes.data()); }
  void collect_into(Out& out) { col.collect_into(out); }
};
template <FixedBytes T>
struct Decoder<T> {
  FixedDecoder<sizeof(T::bytes)> col;
  std::expected<void, DecodeError> populate(Input& in, size_t n) { return col.populate(in, n); }
  T next() {
    T v;
    std::memcpy(v.bytes.data(), col.next(), sizeof(T::bytes));
    return v;
  }
};

// --- Byte strings ---------------------------------------------------------------

class BytesEncoder {
 public:
  void push(std::span<const uint8_t> bytes);
  void reserve(size_t values) { lengths_.reserve(lengths_.size() + 8 * values); }
  void collect_into(Out& out);

 private:
  Out lengths_;
  Out data_;
};

class BytesDecoder {
 public:
  std::expected<void, DecodeError> populate(Input& in, size_t n);
  std::span<const uint8_t> next();

 private:
  std::span<const uint8_t> lengths_;
  std::span<const uint8_t> data_;
  size_t at_ = 0;
  size_t data_at_ = 0;
};

template <>
struct Encoder<VornString> {
  BytesEncoder col;
  void push(const VornString& v) {
    auto b = v.as_bytes();
    col.push({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  }
  void collect_into(Out& out) { col.collect_into(out); }
};
template <>
struct Decoder<VornString> {
  BytesDecoder col;
  std::expected<void, DecodeError> populate(Input& in, size_t n) { return col.populate(in, n); }
  VornString next() { return VornString::from_bytes(col.next()); }
};

template <>
struct Encoder<VornBinary> {
  BytesEncoder col;
  void push(const VornBinary& v) { col.push(v.as_span()); }
  void collect_into(Out& out) { col.collect_into(out); }
};
template <>
struct Decoder<VornBinary> {
  BytesDecoder col;
  std::expected<void, DecodeError> populate(Input& in, size_t n) { return col.populate(in, n); }
  VornBinary next() { return VornBinary::from_bytes(col.next()); }
};

// --- Lengths and arrays -----------------------------------------------------------

class LengthEncoder {
 public:
  void push(uint64_t length);
  void collect_into(Out& out);

 private:
  Out short_;
  Out long_;
};

class LengthDecoder {
 public:
  // Takes n lengths; `total` receives their sum (Truncated when it overflows).
  std::expected<void, DecodeError> populate(Input& in, size_t n, uint64_t* total = nullptr);
  uint64_t next();

 private:
  std::span<const uint8_t> short_;
  std::span<const uint8_t> long_;
  size_t at_ = 0;
  size_t long_at_ = 0;
};

template <class T>
struct Encoder<VornArray<T>> {
  LengthEncoder lengths;
  Encoder<T> items;
  void push(const VornArray<T>& v) {
    lengths.push(v.size());
    for (const T& item : v) items.push(item);
  }
  void collect_into(Out& out) {
    lengths.collect_into(out);
    items.collect_into(out);
  }
};
template <class T>
struct Decoder<VornArray<T>> {
  LengthDecoder lengths;
  Decoder<T> items;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    uint64_t total = 0;
    auto got = lengths.populate(in, n, &total);
    if (!got) return got;
    // Every element takes at least one byte, so a count beyond the input is cut short.
    if (total > in.rest.size()) return std::unexpected(truncated());
    return items.populate(in, size_t(total));
  }
  VornArray<T> next() {
    const uint64_t n = lengths.next();
    std::vector<T> out;
    out.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) out.push_back(items.next());
    return VornArray<T>::from_vec(std::move(out));
  }
};

// --- Composite leaves --------------------------------------------------------------

template <>
struct Encoder<vorn_base::types::Address> {
  Encoder<vorn_base::types::Hash> hash;
  Encoder<vorn_base::types::Context> context;
  void push(const vorn_base::types::Address& v) {
    hash.push(v.hash);
    context.push(v.context);
  }
  void collect_into(Out& out) {
    hash.collect_into(out);
    context.collect_into(out);
  }
};
template <>
struct Decoder<vorn_base::types::Address> {
  Decoder<vorn_base::types::Hash> hash;
  Decoder<vorn_base::types::Context> context;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto a = hash.populate(in, n);
    if (!a) return a;
    return context.populate(in, n);
  }
  vorn_base::types::Address next() {
    vorn_base::types::Address v;
    v.hash = hash.next();
    v.context = context.next();
    return v;
  }
};

template <>
struct Encoder<vorn_base::types::Fragment> {
  Encoder<uint32_t> flags, size_payload;
  Encoder<uint64_t> size_content;
  void push(const vorn_base::types::Fragment& v) {
    flags.push(v.flags);
    size_payload.push(v.size_payload);
    size_content.push(v.size_content);
  }
  void collect_into(Out& out) {
    flags.collect_into(out);
    size_payload.collect_into(out);
    size_content.collect_into(out);
  }
};
template <>
struct Decoder<vorn_base::types::Fragment> {
  Decoder<uint32_t> flags, size_payload;
  Decoder<uint64_t> size_content;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto a = flags.populate(in, n);
    if (!a) return a;
    a = size_payload.populate(in, n);
    if (!a) return a;
    return size_content.populate(in, n);
  }
  vorn_base::types::Fragment next() {
    vorn_base::types::Fragment v;
    v.flags = flags.next();
    v.size_payload = size_payload.next();
    v.size_content = size_content.next();
    return v;
  }
};

template <>
struct Encoder<vorn_base::types::BranchPoint> {
  Encoder<vorn_base::types::Context> branch;
  Encoder<vorn_base::types::Hash> revision;
  void push(const vorn_base::types::BranchPoint& v) {
    branch.push(v.branch);
    revision.push(v.revision);
  }
  void collect_into(Out& out) {
    branch.collect_into(out);
    revision.collect_into(out);
  }
};
template <>
struct Decoder<vorn_base::types::BranchPoint> {
  Decoder<vorn_base::types::Context> branch;
  Decoder<vorn_base::types::Hash> revision;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto a = branch.populate(in, n);
    if (!a) return a;
    return revision.populate(in, n);
  }
  vorn_base::types::BranchPoint next() {
    vorn_base::types::BranchPoint v;
    v.branch = branch.next();
    v.revision = revision.next();
    return v;
  }
};

// --- Records: their fields' columns in declaration order -----------------------------

template <class T>
concept Record = std::is_aggregate_v<T> && std::is_class_v<T> && !FixedBytes<T>;

namespace detail {
template <class T, class Seq>
struct FieldCodecs;
template <class T, size_t... I>
struct FieldCodecs<T, std::index_sequence<I...>> {
  using encoders = std::tuple<Encoder<boost::pfr::tuple_element_t<I, T>>...>;
  using decoders = std::tuple<Decoder<boost::pfr::tuple_element_t<I, T>>...>;
};
template <class T>
using Fields = FieldCodecs<T, std::make_index_sequence<boost::pfr::tuple_size_v<T>>>;
}  // namespace detail

template <class T>
requires Record<T>
struct Encoder<T> {
  typename detail::Fields<T>::encoders fields;
  void push(const T& v) {
    boost::pfr::for_each_field(v, [&](const auto& f, auto i) { std::get<decltype(i)::value>(fields).push(f); });
  }
  void collect_into(Out& out) {
    std::apply([&](auto&... e) { (e.collect_into(out), ...); }, fields);
  }
};

template <class T>
requires Record<T>
struct Decoder<T> {
  typename detail::Fields<T>::decoders fields;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    std::expected<void, DecodeError> result;
    std::apply([&](auto&... d) { ((result = result ? d.populate(in, n) : result), ...); }, fields);
    return result;
  }
  T next() {
    T v{};
    boost::pfr::for_each_field(v, [&](auto& f, auto i) { f = std::get<decltype(i)::value>(fields).next(); });
    return v;
  }
};

// VornErrorDetail's code travels as the u32 of its bits.
template <>
struct Encoder<event::VornErrorDetail> {
  Encoder<uint32_t> code;
  Encoder<VornString> message;
  Encoder<VornArray<event::VornTraceLocation>> trace;
  void push(const event::VornErrorDetail& v);
  void collect_into(Out& out);
};
template <>
struct Decoder<event::VornErrorDetail> {
  Decoder<uint32_t> code;
  Decoder<VornString> message;
  Decoder<VornArray<event::VornTraceLocation>> trace;
  std::expected<void, DecodeError> populate(Input& in, size_t n);
  event::VornErrorDetail next();
};

// A variant index among 7, then the payload columns of the variants in order.
template <>
struct Encoder<event::VornMetadata> {
  SmallEncoder tags;
  Encoder<vorn_base::types::Address> address;
  Encoder<bool> boolean;
  Encoder<vorn_base::types::Context> context;
  Encoder<vorn_base::types::Hash> hash;
  Encoder<uint64_t> u64;
  Encoder<VornString> text;
  Encoder<VornBinary> binary;
  void push(const event::VornMetadata& v);
  void collect_into(Out& out);
};
template <>
struct Decoder<event::VornMetadata> {
  SmallDecoder<7, DecodeError::InvalidVariant> tags;
  Decoder<vorn_base::types::Address> address;
  Decoder<bool> boolean;
  Decoder<vorn_base::types::Context> context;
  Decoder<vorn_base::types::Hash> hash;
  Decoder<uint64_t> u64;
  Decoder<VornString> text;
  Decoder<VornBinary> binary;
  std::expected<void, DecodeError> populate(Input& in, size_t n);
  event::VornMetadata next();
};

// --- Events -----------------------------------------------------------------------------

std::vector<uint8_t> encode_events(std::span<const event::VornEvent> events);
std::expected<std::vector<event::VornEvent>, DecodeError> decode_events(std::span<const uint8_t> bytes);

}  // namespace vorn_revision::interface::encoding
