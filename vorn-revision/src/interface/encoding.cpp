#include "vorn-revision/src/interface/encoding.h"

#include <cstdlib>

namespace vorn_revision::interface::encoding {

namespace {

using event::VornEvent;

void fatal(const char* what) {
  // An internal invariant of the generated codecs, not an input fault.
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

void put_u64(Out& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr size_t kVariants = VornEvent::kVariantCount;

template <class Seq>
struct EventColumns;

// Each variant's columns are a base of their own, reached through a table of
// small functions, one per variant. A std::tuple of 243 column sets (and a
// fold over it) made each std::get deduce against a chain of 243 nested
// bases with 243-long argument lists: the compiler spent tens of minutes on
// this one file.
template <size_t I>
struct EncodeSlot {
  Encoder<typename event::VornEventVariant<I>::type> column;
};
template <size_t I>
struct DecodeSlot {
  Decoder<typename event::VornEventVariant<I>::type> column;
};

template <size_t... I>
struct EventColumns<std::index_sequence<I...>> {
  struct Enc : EncodeSlot<I>... {};
  struct Dec : DecodeSlot<I>... {};

  template <size_t K>
  static void push_one(Enc& enc, const VornEvent& e) {
    static_cast<EncodeSlot<K>&>(enc).column.push(*e.template get_if<K>());
  }
  template <size_t K>
  static void collect_one(Enc& enc, Out& out) {
    static_cast<EncodeSlot<K>&>(enc).column.collect_into(out);
  }
  template <size_t K>
  static std::expected<void, DecodeError> populate_one(Dec& dec, Input& in, size_t n) {
    return static_cast<DecodeSlot<K>&>(dec).column.populate(in, n);
  }
  template <size_t K>
  static VornEvent next_one(Dec& dec) {
    return VornEvent::make<K>(static_cast<DecodeSlot<K>&>(dec).column.next());
  }

  static void push(Enc& enc, const VornEvent& e) {
    static constexpr std::array<void (*)(Enc&, const VornEvent&), sizeof...(I)> table = {&push_one<I>...};
    table[e.index()](enc, e);
  }
  static void collect_into(Enc& enc, Out& out) {
    static constexpr std::array<void (*)(Enc&, Out&), sizeof...(I)> table = {&collect_one<I>...};
    for (auto* collect : table) collect(enc, out);
  }
  static std::expected<void, DecodeError> populate(Dec& dec, Input& in, const std::array<size_t, kVariants>& counts) {
    static constexpr std::array<std::expected<void, DecodeError> (*)(Dec&, Input&, size_t), sizeof...(I)> table = {
        &populate_one<I>...};
    for (size_t k = 0; k < table.size(); ++k) {
      if (auto populated = table[k](dec, in, counts[k]); !populated) return populated;
    }
    return {};
  }
  static VornEvent next(Dec& dec, uint32_t index) {
    static constexpr std::array<VornEvent (*)(Dec&), sizeof...(I)> table = {&next_one<I>...};
    return table[index](dec);
  }
};

using EventTable = EventColumns<std::make_index_sequence<kVariants>>;

}  // namespace

DecodeError truncated() {
  // The serialiser's error for a short input is what decoding one byte from
  // nothing gives.
  Input empty;
  auto r = vorn_base::columns::read_bytes(empty, 1);
  if (r) fatal("an empty input holds no byte");
  return r.error();
}

uint8_t metadata_type_index(VornMetadataType type) {
  switch (type) {
    case VornMetadataType::Address: return 0;
    case VornMetadataType::Bool: return 1;
    case VornMetadataType::Context: return 2;
    case VornMetadataType::Hash: return 3;
    case VornMetadataType::U64: return 4;
    case VornMetadataType::String: return 5;
    case VornMetadataType::Binary: return 6;
  }
  return 4;
}

VornMetadataType metadata_type_at(uint8_t index) {
  static constexpr VornMetadataType kTypes[] = {
      VornMetadataType::Address, VornMetadataType::Bool,   VornMetadataType::Context, VornMetadataType::Hash,
      VornMetadataType::U64,     VornMetadataType::String, VornMetadataType::Binary};
  return kTypes[index];
}

// --- Byte strings ----------------------------------------------------------------

void BytesEncoder::push(std::span<const uint8_t> bytes) {
  put_u64(lengths_, bytes.size());
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void BytesEncoder::collect_into(Out& out) {
  out.insert(out.end(), lengths_.begin(), lengths_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  lengths_.clear();
  data_.clear();
}

std::expected<void, DecodeError> BytesDecoder::populate(Input& in, size_t n) {
  if (n > std::numeric_limits<size_t>::max() / 8) return std::unexpected(truncated());
  auto lengths = take(in, 8 * n);
  if (!lengths) return std::unexpected(lengths.error());
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = get_u64(lengths->data() + 8 * i);
    if (len > std::numeric_limits<uint64_t>::max() - total) return std::unexpected(truncated());
    total += len;
  }
  if (total > in.rest.size()) return std::unexpected(truncated());
  auto data = take(in, size_t(total));
  if (!data) return std::unexpected(data.error());
  lengths_ = *lengths;
  data_ = *data;
  at_ = 0;
  data_at_ = 0;
  return {};
}

std::span<const uint8_t> BytesDecoder::next() {
  if (8 * (at_ + 1) > lengths_.size()) fatal("populate counted every length");
  const uint64_t len = get_u64(lengths_.data() + 8 * at_++);
  auto out = data_.subspan(data_at_, size_t(len));
  data_at_ += size_t(len);
  return out;
}

// --- Error detail and metadata --------------------------------------------------------

void Encoder<event::VornErrorDetail>::push(const event::VornErrorDetail& v) {
  code.push(uint32_t(v.code));
  message.push(v.message);
  trace.push(v.trace);
}

void Encoder<event::VornErrorDetail>::collect_into(Out& out) {
  code.collect_into(out);
  message.collect_into(out);
  trace.collect_into(out);
}

std::expected<void, DecodeError> Decoder<event::VornErrorDetail>::populate(Input& in, size_t n) {
  auto a = code.populate(in, n);
  if (!a) return a;
  a = message.populate(in, n);
  if (!a) return a;
  return trace.populate(in, n);
}

event::VornErrorDetail Decoder<event::VornErrorDetail>::next() {
  event::VornErrorDetail v;
  v.code = int32_t(code.next());
  v.message = message.next();
  v.trace = trace.next();
  return v;
}

void Encoder<event::VornMetadata>::push(const event::VornMetadata& v) {
  tags.push_index(metadata_type_index(v.type()));
  switch (v.type()) {
    case VornMetadataType::Address: address.push(*v.as_address()); break;
    case VornMetadataType::Bool: boolean.push(*v.as_bool()); break;
    case VornMetadataType::Context: context.push(*v.as_context()); break;
    case VornMetadataType::Hash: hash.push(*v.as_hash()); break;
    case VornMetadataType::U64: u64.push(*v.as_u64()); break;
    case VornMetadataType::String: text.push(*v.as_string()); break;
    case VornMetadataType::Binary: binary.push(*v.as_binary()); break;
  }
}

void Encoder<event::VornMetadata>::collect_into(Out& out) {
  tags.collect_into(out);
  address.collect_into(out);
  boolean.collect_into(out);
  context.collect_into(out);
  hash.collect_into(out);
  u64.collect_into(out);
  text.collect_into(out);
  binary.collect_into(out);
}

std::expected<void, DecodeError> Decoder<event::VornMetadata>::populate(Input& in, size_t n) {
  auto a = tags.populate(in, n);
  if (!a) return a;
  std::array<size_t, 7> counts{};
  for (uint8_t index : tags.indexes) ++counts[index];
  if (a = address.populate(in, counts[0]); !a) return a;
  if (a = boolean.populate(in, counts[1]); !a) return a;
  if (a = context.populate(in, counts[2]); !a) return a;
  if (a = hash.populate(in, counts[3]); !a) return a;
  if (a = u64.populate(in, counts[4]); !a) return a;
  if (a = text.populate(in, counts[5]); !a) return a;
  return binary.populate(in, counts[6]);
}

event::VornMetadata Decoder<event::VornMetadata>::next() {
  switch (tags.next_index()) {
    case 0: return event::VornMetadata::address(address.next());
    case 1: return event::VornMetadata::boolean(boolean.next());
    case 2: return event::VornMetadata::context(context.next());
    case 3: return event::VornMetadata::hash(hash.next());
    case 4: return event::VornMetadata::u64(u64.next());
    case 5: return event::VornMetadata::string(text.next());
    default: return event::VornMetadata::binary(binary.next());
  }
}

// --- Events --------------------------------------------------------------------------------

struct Encoder<VornEvent>::Columns : EventTable::Enc {};
struct Decoder<VornEvent>::Columns : EventTable::Dec {};

Encoder<VornEvent>::Encoder() : columns_(std::make_unique<Columns>()) {}
Encoder<VornEvent>::~Encoder() = default;
Encoder<VornEvent>::Encoder(Encoder&&) noexcept = default;

void Encoder<VornEvent>::push(const VornEvent& e) {
  tags_.push_index(uint8_t(e.index()));
  EventTable::push(*columns_, e);
}

void Encoder<VornEvent>::collect_into(Out& out) {
  tags_.collect_into(out);
  EventTable::collect_into(*columns_, out);
}

Decoder<VornEvent>::Decoder() : columns_(std::make_unique<Columns>()) {}
Decoder<VornEvent>::~Decoder() = default;
Decoder<VornEvent>::Decoder(Decoder&&) noexcept = default;

std::expected<void, DecodeError> Decoder<VornEvent>::populate(Input& in, size_t n) {
  auto got = tags_.populate(in, n);
  if (!got) return got;
  std::array<size_t, kVariants> counts{};
  for (uint8_t tag : tags_.indexes) ++counts[tag];
  return EventTable::populate(*columns_, in, counts);
}

VornEvent Decoder<VornEvent>::next() { return EventTable::next(*columns_, tags_.next_index()); }

std::vector<uint8_t> encode_events(std::span<const VornEvent> events) {
  Out out;
  LengthEncoder count;
  count.push(events.size());
  count.collect_into(out);
  Encoder<VornEvent> columns;
  for (const auto& e : events) columns.push(e);
  columns.collect_into(out);
  return out;
}

std::expected<std::vector<VornEvent>, DecodeError> decode_events(std::span<const uint8_t> bytes) {
  Input in{bytes};
  LengthDecoder count;
  uint64_t n = 0;
  auto got = count.populate(in, 1, &n);
  if (!got) return std::unexpected(got.error());
  if (n > in.rest.size()) return std::unexpected(truncated());
  Decoder<VornEvent> columns;
  auto populated = columns.populate(in, size_t(n));
  if (!populated) return std::unexpected(populated.error());
  if (!in.rest.empty()) return std::unexpected(DecodeError::TrailingBytes);
  std::vector<VornEvent> out;
  out.reserve(size_t(n));
  for (uint64_t i = 0; i < n; ++i) out.push_back(columns.next());
  return out;
}

}  // namespace vorn_revision::interface::encoding
