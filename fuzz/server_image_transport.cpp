// What the image transport reads from agents' requests and tools' images:
// the image URL ranges of a Responses request (the rewrite splices them, so
// they must be in order and inside the text), the PNG chunk walk and its
// decisions behind each WebP conversion, the eXIf directory and text-chunk
// checks, and the screenshot path from PNG to JPEG. The first input byte
// picks the reader; the rest is the request text or the image bytes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/server/screenshot_transport.h"
#include "src/core/server/webp_transport.h"

namespace wt = app_lib::core::server::webp_transport;
namespace st = app_lib::core::server::screenshot_transport;

namespace {

std::string png_data_url(std::string_view bytes) {
  std::string b64(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating zero
  return std::string(wt::kPngPrefix) + b64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto ranges = wt::image_url_ranges(rest);
      if (!ranges) break;
      std::size_t after = 0;
      for (const auto& r : *ranges) {
        if (r.start < after || r.end < r.start || r.end > rest.size()) std::abort();
        after = r.end;
      }
      break;
    }
    case 1: (void)wt::encode_one(png_data_url(rest)); break;
    case 2:
      (void)wt::exif_ifd0(rest);
      (void)wt::exif_upright(rest);
      break;
    case 3: (void)wt::text_chunk_may_orient(rest.substr(0, 4), rest.substr(rest.size() < 4 ? rest.size() : 4)); break;
    default: (void)st::transport_image_from_png(rest, (data[0] & 0x80) != 0); break;
  }
  return 0;
}
