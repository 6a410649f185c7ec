// The compact column serialization of the service messages: a value is
// split into columns (every value of one field together), and each column is
// packed on its own. This header holds the column forms; the walk over a
// type's fields lives with the types (vorn-revision/src/interface/encoding.h).
//
//   std::vector<uint8_t> out;
//   vorn_base::columns::write_bytes(values, out);                  // 8-bit values
//   vorn_base::columns::write_ints(wide, IntWidth::U32, out);      // 16/32/64-bit values
//   Input in{out};
//   auto back = vorn_base::columns::read_bytes(in, values.size());
//
// Forms: a byte column packs small values as digits of base 2, 3, 4, 6 or
// 16 behind one header byte (an "offset" form subtracts the minimum first);
// an integer column narrows its values to the smallest width that holds them
// (again with an offset form) and writes 1-byte widths as a byte column; a
// variant column packs indexes without a header (base by variant count, one
// raw byte each above 16 variants); a length column is one byte per length
// (255 for 255 or more) and then the long lengths as a 64-bit column.
// Readers take exactly the counted values and refuse unknown headers and
// out-of-range indexes; none allocates more than the input can justify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace vorn_base::columns {

enum class ColumnError {
  Truncated,       // the input ends inside a column, or a count cannot fit the input
  InvalidHeader,   // a packing header this column cannot have
  InvalidVariant,  // a variant index out of range
  InvalidValue,    // a value outside its type (a flag other than 0 or 1)
  TrailingBytes,   // bytes after the last column
};

std::string_view to_string(ColumnError error) noexcept;

struct Input {
  std::span<const uint8_t> rest;
};

using Out = std::vector<uint8_t>;

// Splits off `count` leading bytes, or fails Truncated.
std::expected<std::span<const uint8_t>, ColumnError> take(Input& in, size_t count);

// --- 8-bit values ----------------------------------------------------------------------

void write_bytes(std::span<const uint8_t> values, Out& out);
std::expected<std::vector<uint8_t>, ColumnError> read_bytes(Input& in, size_t n);

// --- 16-, 32- and 64-bit values -----------------------------------------------------------

enum class IntWidth : uint8_t { U16 = 2, U32 = 4, U64 = 8 };

// Each value must fit the width.
void write_ints(std::span<const uint64_t> values, IntWidth width, Out& out);
std::expected<std::vector<uint64_t>, ColumnError> read_ints(Input& in, size_t n, IntWidth width);

// --- Variant indexes -----------------------------------------------------------------------

// Each index below `variants`; an enumeration of one variant writes nothing.
void write_variants(std::span<const uint8_t> indexes, uint32_t variants, Out& out);
std::expected<std::vector<uint8_t>, ColumnError> read_variants(Input& in, size_t n, uint32_t variants);

// --- Lengths --------------------------------------------------------------------------------

class LengthWriter {
 public:
  void reserve(size_t n) { short_.reserve(short_.size() + n); }
  void push(uint64_t length);
  void collect_into(Out& out);

 private:
  std::vector<uint8_t> short_;
  std::vector<uint64_t> long_;
};

class LengthReader {
 public:
  // Takes n lengths; `total` receives their sum (Truncated when it overflows).
  std::expected<void, ColumnError> populate(Input& in, size_t n, uint64_t* total = nullptr);
  uint64_t next();

 private:
  std::vector<uint8_t> short_;
  std::vector<uint64_t> long_;
  size_t at_ = 0;
  size_t long_at_ = 0;
};

}  // namespace vorn_base::columns
