#pragma once
// A text gzip-compressed at the best ratio, as a peer that sends a small
// body of very many values would send it.
//
//   media.set_image_reply({200, test_support::gzip(body), charge, "gzip"});
#include <cstddef>
#include <string>
#include <string_view>

#include <zlib.h>

namespace test_support {

// The whole gzip stream of `text`; empty when zlib refuses.
inline std::string gzip(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ended = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return ended == Z_STREAM_END ? out : std::string();
}

}  // namespace test_support

namespace test_support {

// A gzip stream of zeros without end, as a peer that sends a few megabytes
// inflating to gigabytes would: `first`, then `unit` as often as the peer
// likes, each unit another MiB of zeros once inflated. Nothing of it is
// held but the two pieces. Both are empty when zlib refuses.
struct ZeroBomb {
  std::string first;
  std::string unit;
  static constexpr std::size_t kUnitBytes = 1024 * 1024;  // inflated
};

inline ZeroBomb gzip_zero_bomb() {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(ZeroBomb::kUnitBytes, '\0');
  // A full flush leaves no history behind: every unit after the first
  // compresses to the same bytes.
  auto unit = [&] {
    std::string out(deflateBound(&z, static_cast<uLong>(zeros.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int flushed = deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return flushed == Z_OK && z.avail_in == 0 ? out : std::string();
  };
  ZeroBomb bomb{unit(), unit()};
  const bool same = !bomb.unit.empty() && unit() == bomb.unit;
  deflateEnd(&z);
  return same && !bomb.first.empty() ? bomb : ZeroBomb{};
}

}  // namespace test_support
