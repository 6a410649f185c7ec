/*
 * Builds a zip archive in memory from named parts. One pass over the parts appends each local
 * header and its data to the output while a second string collects the matching directory records.
 * The directory and the end record follow once the last part is in place, because they need the
 * final offsets and count. Numbers are written low byte first, whatever the host's byte order.
 */
#pragma once
// Packing for the harnesses whose parser reads a zip package.
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fuzz_support {

// Bits above the low 16 are dropped, which put32 relies on to be able to split a value in two.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Holds views only, so the name and the data must outlive the call to stored_zip.
struct ZipPart {
  std::string_view name, bytes;
};

// A zip holding the parts, stored (not compressed), so that mutated part
// bytes reach the reader of the part past the archive's checksums.
inline std::string stored_zip(std::initializer_list<ZipPart> parts) {
  std::string out, central;
  for (const ZipPart& p : parts) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.bytes.data()), static_cast<uInt>(p.bytes.size())));
    const auto size = static_cast<std::uint32_t>(p.bytes.size());
    const auto name_size = static_cast<std::uint32_t>(p.name.size());
    // Must be read before the header is appended, since the directory points at the header's
    // start. After a first part with a 5-byte name and 10 data bytes, the next offset is 30 + 5 +
    // 10 = 45.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);  // stored
    put32(out, 0);  // time, date
    put32(out, crc);
    // Compressed and plain size are the same for stored data.
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);
    out += p.name;
    out += p.bytes;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_size);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += p.name;
  }
  // Taken before the directory is appended, so that it marks where the directory starts.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace fuzz_support
