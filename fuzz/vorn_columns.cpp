// The column readers of the service serialization. The first byte picks the
// column kind and the count, the rest is the column. Whatever a reader
// accepts, its writer writes again and the reader gives back the same values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn-base/src/columns.h"

namespace {

// Compares values rather than bytes, so an input that encodes a column differently from the writer
// still passes. Input left over after the first read is ignored, but the second read must use up
// all that the writer produced.
template <class Read, class Write>
void round_trip(Read read, Write write, std::span<const std::uint8_t> bytes) {
  using namespace vorn_base::columns;
  Input in{bytes};
  auto values = read(in);
  if (!values) return;
  Out again;
  write(*values, again);
  Input second{again};
  auto back = read(second);
  if (!back || *back != *values || !second.rest.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_base::columns;
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  // The upper five bits give a count of 0 to 31, the lower three the kind: 42 is kind 2 with count
  // 5, five U32 integers.
  const size_t n = pick >> 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (pick & 7) {
    case 0:
      round_trip([n](Input& in) { return read_bytes(in, n); }, [](const auto& v, Out& out) { write_bytes(v, out); },
                 rest);
      break;
    case 1:
    case 2:
    case 3: {
      // Reader and writer capture the same width, as a column can only be read back with the width
      // it was written in.
      const IntWidth width = (pick & 7) == 1 ? IntWidth::U16 : (pick & 7) == 2 ? IntWidth::U32 : IntWidth::U64;
      round_trip([n, width](Input& in) { return read_ints(in, n, width); },
                 [width](const auto& v, Out& out) { write_ints(v, width, out); }, rest);
      break;
    }
    case 4:
    case 5:
    case 6: {
      const uint32_t variants = (pick & 7) == 4 ? 3 : (pick & 7) == 5 ? 5 : 243;
      round_trip([n, variants](Input& in) { return read_variants(in, n, variants); },
                 [variants](const auto& v, Out& out) { write_variants(v, variants, out); }, rest);
      break;
    }
    // Only kind 7 gets here. Lengths come from a stateful reader, so the lambdas gather them into
    // a vector that round_trip can compare.
    default: {
      auto read = [n](Input& in) -> std::expected<std::vector<uint64_t>, ColumnError> {
        LengthReader reader;
        uint64_t total = 0;
        auto got = reader.populate(in, n, &total);
        // Leaves before next() is called on a reader that failed to populate.
        if (!got) return std::unexpected(got.error());
        std::vector<uint64_t> lengths;
        for (size_t i = 0; i < n; ++i) lengths.push_back(reader.next());
        return lengths;
      };
      auto write = [](const std::vector<uint64_t>& lengths, Out& out) {
        LengthWriter writer;
        for (uint64_t l : lengths) writer.push(l);
        // Runs after the last push, so the column is written out in one go.
        writer.collect_into(out);
      };
      round_trip(read, write, rest);
      break;
    }
  }
  return 0;
}
