#pragma once
// A text gzip-compressed at the best ratio, as a peer that sends a small
// body of very many values would send it.
//
//   media.set_image_reply({200, test_support::gzip(body), charge, "gzip"});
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
