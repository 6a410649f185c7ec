/*
 * Lays out a whole zip archive in one string in a single pass over the members. build_zip packs
 * each member, appends its local header, name and packed bytes, and collects the matching
 * directory record in a second string, which follows the last member together with the end record.
 * The headers are written field by field through put16 and put32, so the order of those calls is
 * the file format, and adding, dropping or swapping one shifts the fields after it.
 */
#pragma once
// Builds zip archives in memory for the tests, member by member, with any
// name (also "../x" or "/abs" that real tools refuse to write), Unix mode and
// one of the methods stored, deflate, bzip2 and zstd.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace app_lib::core::filesystem::test_util {

// The values are the zip format's own method numbers, and build_zip casts them straight into the
// headers.
enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipMember {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::stored;
  std::uint32_t mode = 0100644;  // file type and permission bits, as stat shows them
};

// Gives the bytes as they stand in the archive, and throws std::runtime_error when a library
// reports a failure.
inline std::string compress_member(const std::string& data, ZipMethod method) {
  switch (method) {
    case ZipMethod::stored: return data;
    case ZipMethod::deflate: {
      z_stream z{};
      // The negative window size asks for raw deflate, without zlib's header and checksum, which
      // is the form a zip entry holds.
      if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      // Room for the worst case lets the one Z_FINISH call below reach Z_STREAM_END.
      std::string out(deflateBound(&z, data.size()) + 16, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case ZipMethod::bzip2: {
      // bzip2 needs up to one percent plus 600 bytes more than its input: 1000 bytes get 1610. The
      // call then overwrites size with the length it used.
      unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
      std::string out(size, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
      }
      out.resize(size);
      return out;
    }
    case ZipMethod::zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  return data;
}

// Low byte first, as zip wants it: 0x0800 is appended as 00 08. Bits above the sixteenth are
// dropped.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string build_zip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string central;
  for (const auto& m : members) {
    const std::string packed = compress_member(m.data, m.method);
    // The checksum covers the unpacked data, whatever the method.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // Taken before the member's header is appended, because the directory record must point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The format version times ten: 6.3 for zstd, 4.6 for bzip2, 2.0 for the rest.
    const std::uint16_t needed = m.method == ZipMethod::zstd ? 63 : (m.method == ZipMethod::bzip2 ? 46 : 20);
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, 0x0800);  // names are UTF-8
    put16(out, static_cast<std::uint16_t>(m.method));
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(m.data.size()));
    put16(out, static_cast<std::uint16_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 63u);  // made by Unix
    put16(central, needed);
    put16(central, 0x0800);
    put16(central, static_cast<std::uint16_t>(m.method));
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(m.data.size()));
    put16(central, static_cast<std::uint16_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper half of the external attributes: 0100644 becomes 0x81A40000.
    put32(central, m.mode << 16);
    put32(central, offset);
    central += m.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in total, which agree in an archive of one part.
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace app_lib::core::filesystem::test_util
