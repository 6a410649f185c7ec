/*
 * Writers scan a column for its extremes, choose the densest form that holds them, and emit a
 * header followed by packed digits or little-endian integers; readers rebuild the values from that
 * header. Integers that narrow to one byte pass through the byte column and get its packing too,
 * and lengths combine a byte column with a 64-bit one. Neither the value count nor the width is
 * stored, so a reader must be given the same ones as the writer. Readers consume the shared Input
 * through take, and a failure part way leaves it advanced.
 */
#include "vorn-base/src/columns.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorn_base::columns {

namespace {

// Digit codes of the byte column: code 0 is unpacked, codes 1 to 5 pack
// `kPerByte[c]` digits of base `kBase[c]` into one byte.
constexpr uint32_t kBase[6] = {256, 16, 6, 4, 3, 2};
// Each entry is the largest digit count whose combinations fit one byte: 6^3 = 216 and 3^5 = 243
// fit, while a further digit would not. Higher codes pack more densely, which lets the writers
// compare codes directly.
constexpr uint32_t kPerByte[6] = {1, 2, 3, 4, 5, 8};

// Gives the densest code whose base is above v, so passing a column's maximum covers all its
// values: 5 gives code 2 (base 6), 15 gives code 1 (base 16), and 16 must stay unpacked.
int digit_code(uint8_t v) {
  if (v < 2) return 5;
  if (v == 2) return 4;
  if (v == 3) return 3;
  if (v <= 5) return 2;
  if (v <= 15) return 1;
  return 0;
}

// Rounds up without adding to n first, since that sum could wrap for a huge count. Six digits at
// five per byte take 1 + 1 = 2 bytes.
size_t packed_size(size_t n, uint32_t per_byte) { return n / per_byte + (n % per_byte != 0 ? 1 : 0); }

void pack(std::span<const uint8_t> values, uint32_t base, uint32_t per_byte, Out& out) {
  if (per_byte == 1) {
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  // The first value of a group is the lowest digit: {3, 9, 12} in base 16 gives 3 + 9 * 16 = 0x93,
  // then 0x0C. Values must be below the base, or they would spill into the next digit. A short
  // last group leaves its upper digits zero.
  for (size_t i = 0; i < values.size(); i += per_byte) {
    uint32_t byte = 0, scale = 1;
    const size_t end = std::min(values.size(), i + per_byte);
    for (size_t j = i; j < end; ++j) {
      byte += values[j] * scale;
      scale *= base;
    }
    out.push_back(uint8_t(byte));
  }
}

// The last digit of a byte is its whole remaining quotient, so a byte that
// no packer writes shows up as a digit of `base` or more.
void unpack(std::span<const uint8_t> packed, size_t n, uint32_t base, uint32_t per_byte, std::vector<uint8_t>& out) {
  // The caller must already have checked that packed holds packed_size(n, per_byte) bytes; nothing
  // below tests it.
  out.resize(n);
  if (per_byte == 1) {
    std::copy(packed.begin(), packed.begin() + n, out.begin());
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t rest = packed[i / per_byte];
    const size_t digit = i % per_byte;
    for (size_t d = 0; d < digit; ++d) rest /= base;
    // Byte 243 in base 3 leaves 3 after four divisions. A remainder here would turn that into a
    // valid-looking 0, whereas the plain quotient lets read_variants refuse it.
    out[i] = uint8_t(digit + 1 == per_byte ? rest : rest % base);
  }
}

std::expected<std::vector<uint8_t>, ColumnError> read_packed(Input& in, size_t n, int code) {
  // Taking the bytes before unpacking ties n to the input, so the vector is at most eight times as
  // long as the bytes consumed.
  auto bytes = take(in, packed_size(n, kPerByte[code]));
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<uint8_t> values;
  unpack(*bytes, n, kBase[code], kPerByte[code], values);
  return values;
}

// Width codes of the integer column: 1 is 8 bytes, 2 is 4, 3 is 2, 4 is 1.
int width_code(size_t bytes) {
  switch (bytes) {
    case 8: return 1;
    case 4: return 2;
    case 2: return 3;
    default: return 4;
  }
}
size_t code_bytes(int code) { return size_t(8) >> (code - 1); }

// Codes grow as widths shrink, so a larger result means fewer bytes: 300 gives code 3, two bytes.
int narrowest(uint64_t v) {
  if (v <= 0xFF) return 4;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFu) return 2;
  return 1;
}

void put_le(uint64_t v, size_t bytes, Out& out) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void write_at_width(std::span<const uint64_t> values, uint64_t minus, size_t bytes, Out& out) {
  // One-byte results become a nested byte column, which may add its own header and pack below a
  // byte per value. The caller chooses a width that holds every value after the subtraction,
  // because higher bits are dropped.
  if (bytes == 1) {
    std::vector<uint8_t> narrow(values.size());
    for (size_t i = 0; i < values.size(); ++i) narrow[i] = uint8_t(values[i] - minus);
    write_bytes(narrow, out);
    return;
  }
  out.reserve(out.size() + values.size() * bytes);
  for (uint64_t v : values) put_le(v - minus, bytes, out);
}

std::expected<std::vector<uint64_t>, ColumnError> read_at_width(Input& in, size_t n, size_t bytes) {
  std::vector<uint64_t> values;
  if (bytes == 1) {
    auto narrow = read_bytes(in, n);
    if (!narrow) return std::unexpected(narrow.error());
    values.assign(narrow->begin(), narrow->end());
    return values;
  }
  // The product could wrap: with a 64-bit size_t, 2^62 values of 8 bytes come to 0, and take would
  // then accept an almost empty input.
  if (n > std::numeric_limits<size_t>::max() / bytes) return std::unexpected(ColumnError::Truncated);
  auto raw = take(in, n * bytes);
  if (!raw) return std::unexpected(raw.error());
  values.resize(n);
  for (size_t i = 0; i < n; ++i) values[i] = get_le(raw->data() + i * bytes, bytes);
  return values;
}

// The base and digits per byte of a variant column; per byte 1 means raw bytes.
void variant_packing(uint32_t variants, uint32_t& base, uint32_t& per_byte) {
  // No header records this choice, so writer and reader must pass the same variant count. The base
  // is the smallest available one that is not below the count: 5 variants use base 6, 7 use base
  // 16. Callers handle counts of 0 and 1 themselves.
  if (variants > 16) {
    base = 256, per_byte = 1;
  } else if (variants > 6) {
    base = 16, per_byte = 2;
  } else if (variants > 4) {
    base = 6, per_byte = 3;
  } else if (variants == 4) {
    base = 4, per_byte = 4;
  } else if (variants == 3) {
    base = 3, per_byte = 5;
  } else {
    base = 2, per_byte = 8;
  }
}

}  // namespace

std::string_view to_string(ColumnError error) noexcept {
  switch (error) {
    case ColumnError::Truncated: return "the input ends too early";
    case ColumnError::InvalidHeader: return "invalid packing header";
    case ColumnError::InvalidVariant: return "invalid variant index";
    case ColumnError::InvalidValue: return "invalid value";
    case ColumnError::TrailingBytes: return "bytes after the last column";
  }
  return "unknown";
}

std::expected<std::span<const uint8_t>, ColumnError> take(Input& in, size_t count) {
  // On failure the input stays where it was. On success the returned span points into the caller's
  // bytes, which must outlive it.
  if (count > in.rest.size()) return std::unexpected(ColumnError::Truncated);
  auto head = in.rest.first(count);
  in.rest = in.rest.subspan(count);
  return head;
}

// --- 8-bit values ----------------------------------------------------------------------

void write_bytes(std::span<const uint8_t> values, Out& out) {
  const size_t n = values.size();
  // Columns this short have no header, and read_bytes relies on the same limit. The early return
  // also keeps the minimum search below from running on an empty range.
  if (n <= 2) {
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const uint8_t m = *lo;
  const int c = digit_code(*hi);
  const int d = digit_code(uint8_t(*hi - m));
  // The offset form spends one more byte on the minimum, so it needs six values and a strictly
  // denser code. For 200 to 205 the plain code is 0 and the range 5 gives code 2: four bytes
  // instead of seven. As d is at least 1 here, the header is odd and never negative.
  if (n >= 6 && d > c) {
    out.push_back(uint8_t(2 * d - 1));
    out.push_back(m);
    std::vector<uint8_t> shifted(values.begin(), values.end());
    for (auto& v : shifted) v = uint8_t(v - m);
    pack(shifted, kBase[d], kPerByte[d], out);
    return;
  }
  out.push_back(uint8_t(2 * c));
  pack(values, kBase[c], kPerByte[c], out);
}

std::expected<std::vector<uint8_t>, ColumnError> read_bytes(Input& in, size_t n) {
  if (n <= 2) {
    auto raw = take(in, n);
    if (!raw) return std::unexpected(raw.error());
    return std::vector<uint8_t>(raw->begin(), raw->end());
  }
  auto header = take(in, 1);
  if (!header) return std::unexpected(header.error());
  const uint8_t h = (*header)[0];
  // Both forms map to their code: headers 3 and 4 give 2. The sum is computed as an int, so header
  // 255 becomes 128 and is refused instead of wrapping to 0.
  const int code = (h + 1) / 2;
  if (code > 5) return std::unexpected(ColumnError::InvalidHeader);
  uint8_t m = 0;
  if (h % 2 == 1) {
    auto offset = take(in, 1);
    if (!offset) return std::unexpected(offset.error());
    m = (*offset)[0];
  }
  auto values = read_packed(in, n, code);
  if (!values) return values;
  if (m != 0)
    for (auto& v : *values) v = uint8_t(v + m);
  return values;
}

// --- 16-, 32- and 64-bit values -----------------------------------------------------------

void write_ints(std::span<const uint64_t> values, IntWidth width, Out& out) {
  const size_t n = values.size();
  const size_t w = size_t(width);
  if (n == 0) return;
  if (width == IntWidth::U16 && n == 1) {
    put_le(values[0], 2, out);
    return;
  }
  const int t = width_code(w);
  // A wide spread early on means packing would not pay; skip the full scan.
  const auto head = values.first(std::min<size_t>(n, 16));
  const auto [head_lo, head_hi] = std::minmax_element(head.begin(), head.end());
  // The limit is half the width in bits: 256, 65536 or 2^32. A spread this large forces the
  // maximum to full width and rules out a narrower offset form, so the full scan would arrive at
  // the same bytes.
  if (*head_hi - *head_lo >= (uint64_t(1) << (4 * w))) {
    out.push_back(0);
    write_at_width(values, 0, w, out);
    return;
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // Taking the larger code keeps the width from exceeding the declared one, so p - t cannot go
  // negative.
  const int p = std::max(narrowest(*hi), t);
  const int q = narrowest(*hi - *lo);
  // The minimum costs w bytes, so small columns stay plain. Six U64 values 1000 to 1005 have p = 3
  // and q = 4: header 5, eight bytes of minimum and a three-byte byte column make 12 bytes,
  // against 13 in the plain form.
  if (n >= 6 && q > p) {
    out.push_back(uint8_t(2 * (q - t) - 1));
    put_le(*lo, w, out);
    write_at_width(values, *lo, code_bytes(q), out);
    return;
  }
  out.push_back(uint8_t(2 * (p - t)));
  write_at_width(values, 0, code_bytes(p), out);
}

std::expected<std::vector<uint64_t>, ColumnError> read_ints(Input& in, size_t n, IntWidth width) {
  const size_t w = size_t(width);
  if (n == 0) return std::vector<uint64_t>();
  if (width == IntWidth::U16 && n == 1) return read_at_width(in, 1, 2);
  auto header = take(in, 1);
  if (!header) return std::unexpected(header.error());
  const uint8_t h = (*header)[0];
  const int t = width_code(w);
  // Narrowing cannot go below one byte, so the highest header depends on the width: 6 for U64, 4
  // for U32 and 2 for U16.
  if ((h + 1) / 2 > 4 - t) return std::unexpected(ColumnError::InvalidHeader);
  uint64_t m = 0;
  int code = t + h / 2;
  if (h % 2 == 1) {
    code = t + (h + 1) / 2;
    auto offset = take(in, w);
    if (!offset) return std::unexpected(offset.error());
    m = get_le(offset->data(), w);
  }
  auto values = read_at_width(in, n, code_bytes(code));
  if (!values) return values;
  if (m != 0) {
    // The sum wraps within the column's width, so a U16 result stays below 65536. Eight bytes need
    // their own case because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = w == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * w)) - 1;
    for (auto& v : *values) v = (v + m) & mask;
  }
  return values;
}

// --- Variant indexes -----------------------------------------------------------------------

void write_variants(std::span<const uint8_t> indexes, uint32_t variants, Out& out) {
  if (variants <= 1) return;
  uint32_t base = 0, per_byte = 0;
  variant_packing(variants, base, per_byte);
  pack(indexes, base, per_byte, out);
}

std::expected<std::vector<uint8_t>, ColumnError> read_variants(Input& in, size_t n, uint32_t variants) {
  if (variants <= 1) return std::vector<uint8_t>(n, 0);
  uint32_t base = 0, per_byte = 0;
  variant_packing(variants, base, per_byte);
  auto bytes = take(in, packed_size(n, per_byte));
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<uint8_t> indexes;
  unpack(*bytes, n, base, per_byte, indexes);
  // The base can exceed the variant count, so a decoded digit may still be out of range: 5 is a
  // valid base 6 digit but not one of 5 variants.
  for (uint8_t i : indexes)
    if (i >= variants) return std::unexpected(ColumnError::InvalidVariant);
  return indexes;
}

// --- Lengths --------------------------------------------------------------------------------

void LengthWriter::push(uint64_t length) {
  // 255 is the marker for a long length, so 254 is the largest length stored directly and 255
  // itself goes to the wide column.
  if (length < 255) {
    short_.push_back(uint8_t(length));
  } else {
    short_.push_back(255);
    long_.push_back(length);
  }
}

void LengthWriter::collect_into(Out& out) {
  // The byte column has to come first, because the reader counts its markers to learn how many
  // long lengths follow. Clearing both lists afterwards leaves the writer ready for another
  // column.
  write_bytes(short_, out);
  write_ints(long_, IntWidth::U64, out);
  short_.clear();
  long_.clear();
}

std::expected<void, ColumnError> LengthReader::populate(Input& in, size_t n, uint64_t* total) {
  auto shorts = read_bytes(in, n);
  if (!shorts) return std::unexpected(shorts.error());
  size_t longs = 0;
  uint64_t sum = 0;
  for (uint8_t b : *shorts) {
    if (b == 255) {
      ++longs;
    } else {
      sum += b;
    }
  }
  auto wide = read_ints(in, longs, IntWidth::U64);
  if (!wide) return std::unexpected(wide.error());
  for (uint64_t len : *wide) {
    // Tests the remaining room before adding, since the sum itself would wrap unnoticed.
    if (len > std::numeric_limits<uint64_t>::max() - sum) return std::unexpected(ColumnError::Truncated);
    sum += len;
  }
  // The members change only once both columns have been read and summed, so a failed call keeps
  // the earlier lengths and cursors.
  short_ = std::move(*shorts);
  long_ = std::move(*wide);
  at_ = 0;
  long_at_ = 0;
  if (total) *total = sum;
  return {};
}

uint64_t LengthReader::next() {
  // Call this at most n times after a successful populate; there is no bounds check. The long
  // cursor moves only on a marker, which keeps the two lists in step.
  const uint8_t b = short_[at_++];
  if (b != 255) return b;
  return long_[long_at_++];
}

}  // namespace vorn_base::columns
