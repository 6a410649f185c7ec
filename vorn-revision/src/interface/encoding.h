// The service wire form of interface values and events: a batch of records
// is stored column by column (for every field, the values of all records
// together), an enumeration as its variant indexes first and then, variant
// by variant, the payload columns of its values. The columns themselves are
// packed by vorn-base/src/columns.h.
//
//   std::vector<uint8_t> wire = encode_events(events);
//   auto back = decode_events(wire);  // every event, or the batch's error
//
// The column forms this layer fixes: a byte string (VornString, VornBinary)
// is n 8-byte little-endian lengths, then the n values' bytes; an array is a
// length column and its elements' columns across the batch; VornMetadataType
// travels as its position (1..6, 255 -> 0..6); ids, hashes and contexts are
// byte columns of all their bytes. A standard string is a length column and
// its bytes; an optional value is a two-variant column and the present
// values; a fixed array adds all its elements to its element's columns. An
// event batch begins with its count as a length. A decoder first takes
// every column of the batch, checking sizes and values, and only then builds
// values; so a batch yields all its values or an error, never part of them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr.hpp>

#include "vorn-base/src/columns.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/repository/config.h"

// Variant counts on the service wire of the interface's enumerations.
namespace vorn_revision::event {
constexpr uint32_t wire_variant_count(VornLogLevel) { return 6; }
}  // namespace vorn_revision::event
namespace vorn_revision::interface {
// The wire keeps room for three connection kinds.
constexpr uint32_t wire_variant_count(VornConnectionKind) { return 3; }
}  // namespace vorn_revision::interface
namespace vorn_revision::repository::config {
constexpr uint32_t wire_variant_count(VornSharedStoreMode) { return 3; }
}  // namespace vorn_revision::repository::config

namespace vorn_revision::interface::encoding {

using DecodeError = vorn_base::columns::ColumnError;
using vorn_base::columns::Input;
using vorn_base::columns::take;
using Out = std::vector<uint8_t>;

using vorn_base::columns::to_string;

// The serialiser's error for an input that ends too early.
DecodeError truncated();

template <class T, class = void>
struct Encoder;
template <class T, class = void>
struct Decoder;

// --- Numbers -------------------------------------------------------------------

// Values of an integer type as one column of its width (8-bit values as a
// byte column); a signed 32-bit value travels as its bit pattern.
template <class T>
struct IntColumn {
  static constexpr bool kByte = sizeof(T) == 1;
  static constexpr vorn_base::columns::IntWidth kWidth = sizeof(T) == 2   ? vorn_base::columns::IntWidth::U16
                                                         : sizeof(T) == 4 ? vorn_base::columns::IntWidth::U32
                                                                          : vorn_base::columns::IntWidth::U64;
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Encoder<T> {
  std::vector<std::conditional_t<sizeof(T) == 1, uint8_t, uint64_t>> values;
  void reserve(size_t n) { values.reserve(values.size() + n); }
  void push(const T& v) {
    using U = std::make_unsigned_t<T>;
    values.push_back(U(v));
  }
  void collect_into(Out& out) {
    if constexpr (IntColumn<T>::kByte) {
      vorn_base::columns::write_bytes(values, out);
    } else {
      vorn_base::columns::write_ints(values, IntColumn<T>::kWidth, out);
    }
    values.clear();
  }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  std::vector<std::conditional_t<sizeof(T) == 1, uint8_t, uint64_t>> values;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    std::expected<decltype(values), DecodeError> got;
    if constexpr (IntColumn<T>::kByte) {
      got = vorn_base::columns::read_bytes(in, n);
    } else {
      got = vorn_base::columns::read_ints(in, n, IntColumn<T>::kWidth);
    }
    if (!got) return std::unexpected(got.error());
    values = std::move(*got);
    at = 0;
    return {};
  }
  T next() { return T(std::make_unsigned_t<T>(values[at++])); }
};

// Variant indexes of an enumeration of `Count` variants.
struct VariantEncoder {
  uint32_t count;
  Out indexes;
  void push_index(uint8_t index) { indexes.push_back(index); }
  void collect_into(Out& out) {
    vorn_base::columns::write_variants(indexes, count, out);
    indexes.clear();
  }
};
struct VariantDecoder {
  uint32_t count;
  std::vector<uint8_t> indexes;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto got = vorn_base::columns::read_variants(in, n, count);
    if (!got) return std::unexpected(got.error());
    indexes = std::move(*got);
    at = 0;
    return {};
  }
  uint8_t next_index() { return indexes[at++]; }
};

// An enumeration of the call interface travels as its variant index; its
// module declares `constexpr uint32_t wire_variant_count(E)` beside it.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_variant_count(e) } -> std::convertible_to<uint32_t>;
};

template <WireEnum E>
struct Encoder<E> : VariantEncoder {
  Encoder() : VariantEncoder{wire_variant_count(E{}), {}} {}
  void push(E v) { push_index(uint8_t(v)); }
};
template <WireEnum E>
struct Decoder<E> : VariantDecoder {
  Decoder() : VariantDecoder{wire_variant_count(E{}), {}} {}
  E next() { return E(next_index()); }
};

template <uint32_t N>
struct Encoder<event::VornEnum<N>> : VariantEncoder {
  static_assert(N <= 256);
  Encoder() : VariantEncoder{N, {}} {}
  void push(const event::VornEnum<N>& v) { push_index(uint8_t(v.value)); }
};
template <uint32_t N>
struct Decoder<event::VornEnum<N>> : VariantDecoder {
  Decoder() : VariantDecoder{N, {}} {}
  event::VornEnum<N> next() { return {next_index()}; }
};

// A flag is a byte of 0 or 1.
template <>
struct Encoder<bool> : Encoder<uint8_t> {
  void push(bool v) { Encoder<uint8_t>::push(v ? 1 : 0); }
};
template <>
struct Decoder<bool> : Decoder<uint8_t> {
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto got = Decoder<uint8_t>::populate(in, n);
    if (!got) return got;
    for (uint8_t b : values)
      if (b > 1) return std::unexpected(DecodeError::InvalidValue);
    return {};
  }
  bool next() { return Decoder<uint8_t>::next() != 0; }
};

// 1, 2, 3, 4, 5, 6, 255 travel as the indexes 0 to 6.
uint8_t metadata_type_index(VornMetadataType type);
VornMetadataType metadata_type_at(uint8_t index);

template <>
struct Encoder<VornMetadataType> : VariantEncoder {
  Encoder() : VariantEncoder{7, {}} {}
  void push(VornMetadataType v) { push_index(metadata_type_index(v)); }
};
template <>
struct Decoder<VornMetadataType> : VariantDecoder {
  Decoder() : VariantDecoder{7, {}} {}
  VornMetadataType next() { return metadata_type_at(next_index()); }
};

// Byte arrays of a fixed size: ids, hashes, contexts; one byte column of all
// their bytes.
template <class T>
concept FixedBytes = std::is_same_v<T, event::Id16> || std::is_same_v<T, vorn_base::types::Hash> ||
    std::is_same_v<T, vorn_base::types::Context>;

template <FixedBytes T>
struct Encoder<T> {
  static constexpr size_t kSize = sizeof(T::bytes);
  Out bytes;
  void reserve(size_t n) { bytes.reserve(bytes.size() + n * kSize); }
  void push(const T& v) { bytes.insert(bytes.end(), v.bytes.begin(), v.bytes.end()); }
  void collect_into(Out& out) {
    vorn_base::columns::write_bytes(bytes, out);
    bytes.clear();
  }
};
template <FixedBytes T>
struct Decoder<T> {
  static constexpr size_t kSize = sizeof(T::bytes);
  std::vector<uint8_t> bytes;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    if (n > std::numeric_limits<size_t>::max() / kSize) return std::unexpected(truncated());
    auto got = vorn_base::columns::read_bytes(in, n * kSize);
    if (!got) return std::unexpected(got.error());
    bytes = std::move(*got);
    at = 0;
    return {};
  }
  T next() {
    T v;
    std::memcpy(v.bytes.data(), bytes.data() + at, kSize);
    at += kSize;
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

using LengthEncoder = vorn_base::columns::LengthWriter;
using LengthDecoder = vorn_base::columns::LengthReader;

// A count beyond what the input could hold is cut short before anything is
// allocated for it: no element column packs more than 8 values into a byte.
inline bool beyond_input(uint64_t count, const Input& in) { return count / 8 > in.rest.size(); }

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
    if (beyond_input(total, in)) return std::unexpected(truncated());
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

// A standard string: its length in a length column, then all the bytes.
template <>
struct Encoder<std::string> {
  LengthEncoder lengths;
  Out bytes;
  void push(const std::string& v) {
    lengths.push(v.size());
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
  void collect_into(Out& out) {
    lengths.collect_into(out);
    out.insert(out.end(), bytes.begin(), bytes.end());
    bytes.clear();
  }
};
template <>
struct Decoder<std::string> {
  LengthDecoder lengths;
  std::span<const uint8_t> bytes;
  size_t at = 0;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    uint64_t total = 0;
    auto got = lengths.populate(in, n, &total);
    if (!got) return got;
    if (total > in.rest.size()) return std::unexpected(truncated());
    auto data = take(in, size_t(total));
    if (!data) return std::unexpected(data.error());
    bytes = *data;
    at = 0;
    return {};
  }
  std::string next() {
    const size_t n = size_t(lengths.next());
    std::string v(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return v;
  }
};

// Present or absent: a two-variant column, then the present values.
template <class T>
struct Encoder<std::optional<T>> {
  VariantEncoder present{2, {}};
  Encoder<T> values;
  void push(const std::optional<T>& v) {
    present.push_index(v ? 1 : 0);
    if (v) values.push(*v);
  }
  void collect_into(Out& out) {
    present.collect_into(out);
    values.collect_into(out);
  }
};
template <class T>
struct Decoder<std::optional<T>> {
  VariantDecoder present{2, {}};
  Decoder<T> values;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    auto got = present.populate(in, n);
    if (!got) return got;
    size_t count = 0;
    for (uint8_t i : present.indexes) count += i;
    return values.populate(in, count);
  }
  std::optional<T> next() {
    if (present.next_index() == 0) return std::nullopt;
    return values.next();
  }
};

// A fixed array adds all its elements to the element's columns.
template <class T, size_t K>
struct Encoder<std::array<T, K>> {
  Encoder<T> items;
  void push(const std::array<T, K>& v) {
    for (const T& item : v) items.push(item);
  }
  void collect_into(Out& out) { items.collect_into(out); }
};
template <class T, size_t K>
struct Decoder<std::array<T, K>> {
  Decoder<T> items;
  std::expected<void, DecodeError> populate(Input& in, size_t n) {
    if (n > std::numeric_limits<size_t>::max() / K) return std::unexpected(truncated());
    return items.populate(in, n * K);
  }
  std::array<T, K> next() {
    std::array<T, K> v;
    for (T& item : v) item = items.next();
    return v;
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
concept Record = std::is_aggregate_v<T> && std::is_class_v<T> && !FixedBytes<T> && !requires {
  std::tuple_size<T>::value;
};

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
  VariantEncoder tags{7, {}};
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
  VariantDecoder tags{7, {}};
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

// A variant index among 243 (one raw byte per event), then the payload
// columns of variant 0, of variant 1, ... in that order. The 243 column sets
// live behind a pointer so that only encoding.cpp instantiates them.
template <>
struct Encoder<event::VornEvent> {
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  void push(const event::VornEvent& e);
  void collect_into(Out& out);

 private:
  struct Columns;
  VariantEncoder tags_{event::VornEvent::kVariantCount, {}};
  std::unique_ptr<Columns> columns_;
};
template <>
struct Decoder<event::VornEvent> {
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  std::expected<void, DecodeError> populate(Input& in, size_t n);
  event::VornEvent next();

 private:
  struct Columns;
  VariantDecoder tags_{event::VornEvent::kVariantCount, {}};
  std::unique_ptr<Columns> columns_;
};

// A batch: its count as a length, then the events' columns.
std::vector<uint8_t> encode_events(std::span<const event::VornEvent> events);
std::expected<std::vector<event::VornEvent>, DecodeError> decode_events(std::span<const uint8_t> bytes);

}  // namespace vorn_revision::interface::encoding
