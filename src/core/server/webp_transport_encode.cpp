// One PNG data URL to a verified lossless WebP data URL, or the reason it stays.
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::webp_transport {

namespace {

// Turns one PNG data URL into a lossless WebP data URL, or returns the reason the PNG stays.
// encode_one guards convert, which runs in a fixed order: base64, a chunk walk that refuses
// content a pixels-only copy could lose, a wait for pixel budget, decoding with libpng, encoding
// with libwebp, the size test, and a decode of the result compared byte for byte. The steps hand
// back a Kept reason on failure, and the first one ends the run. Conversions on different threads
// share the pixel budget and one report flag.
constexpr std::uint32_t kMaxSide = 16'383;
// Equals 4096 x 4096, which takes 67,108,864 bytes as RGBA. A 16383 x 1024 image still passes with
// 16,776,192 pixels; one more row does not.
constexpr std::uint64_t kMaxPixels = 16'777'216;
// What libpng may allocate for one image's own state and chunk buffers.
constexpr std::size_t kDecoderMemory = 68'157'440;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ---- libpng, kept behind plain functions so its longjmp crosses no C++ frame ----

struct PngSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

// Lives in decode_rgba, outside the functions that call setjmp, so its values survive a longjmp;
// plain locals changed after setjmp would not be reliable.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int channels = 0;
  std::size_t rowbytes = 0;
  bool animated = false;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // pos never passes size, so the subtraction cannot wrap. png_error does not return, so the copy
  // runs only with n bytes left.
  if (src->size - src->pos < n) png_error(png, "short read");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}
// libpng does not allow an error handler to return. The jump needs a setjmp whose function is
// still running, which is why png_read_header and png_read_rows each set their own.
void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

bool png_read_header(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r.source, png_read_memory);
  png_set_chunk_malloc_max(r.png, kDecoderMemory);
  png_set_user_limits(r.png, kMaxSide, kMaxSide);
  png_read_info(r.png, r.info);
  r.width = png_get_image_width(r.png, r.info);
  r.height = png_get_image_height(r.png, r.info);
  r.bit_depth = png_get_bit_depth(r.png, r.info);
#ifdef PNG_APNG_SUPPORTED
  r.animated = png_get_valid(r.png, r.info, PNG_INFO_acTL) != 0;
#endif
  if (r.bit_depth == 16) return true;  // the caller refuses it
  png_set_palette_to_rgb(r.png);
  png_set_expand_gray_1_2_4_to_8(r.png);
  png_set_interlace_handling(r.png);
  // Applies the transforms requested above, so the getters after it describe the output rows. A
  // palette image without transparency has one channel before this call and three after it.
  png_read_update_info(r.png, r.info);
  r.bit_depth = png_get_bit_depth(r.png, r.info);
  r.color_type = png_get_color_type(r.png, r.info);
  r.channels = png_get_channels(r.png, r.info);
  r.rowbytes = png_get_rowbytes(r.png, r.info);
  return true;
}

bool png_read_rows(PngRead& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

// Declared after r in decode_rgba, so it runs while r still exists and frees the structs on every
// later return, also while info is null.
struct PngReadGuard {
  PngRead& r;
  ~PngReadGuard() { png_destroy_read_struct(&r.png, &r.info, nullptr); }
};

// The image as 8-bit RGBA, or decode_failed.
std::variant<std::vector<unsigned char>, Kept> decode_rgba(std::string_view png, std::uint32_t width,
                                                           std::uint32_t height) {
  PngRead r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
  if (!r.png) return Kept::decode_failed;
  PngReadGuard guard{r};
  r.info = png_create_info_struct(r.png);
  if (!r.info) return Kept::decode_failed;
  r.source = {reinterpret_cast<const unsigned char*>(png.data()), png.size(), 0};
  if (!png_read_header(r)) return Kept::decode_failed;
  // The budget and the RGBA buffer rest on the size the chunk walk read, so libpng must agree with
  // it. A 16-bit image would end here too, before its unset rowbytes is used.
  if (r.width != width || r.height != height || r.animated || r.bit_depth != 8) return Kept::decode_failed;
  if (r.color_type == PNG_COLOR_TYPE_PALETTE) return Kept::decode_failed;

  std::vector<unsigned char> frame(r.rowbytes * r.height);
  std::vector<png_bytep> rows(r.height);
  for (png_uint_32 y = 0; y < r.height; ++y) rows[y] = frame.data() + y * r.rowbytes;
  if (!png_read_rows(r, rows.data())) return Kept::decode_failed;

  const std::size_t pixels = std::size_t{width} * height;
  std::vector<unsigned char> rgba(pixels * 4);
  for (png_uint_32 y = 0; y < height; ++y) {
    const unsigned char* in = rows[y];
    unsigned char* out = rgba.data() + std::size_t{y} * width * 4;
    for (png_uint_32 x = 0; x < width; ++x, out += 4) {
      // Widens by channel count: grey, grey with alpha, RGB, RGBA. A lone grey byte of 128 becomes
      // 128, 128, 128, 255, as images without alpha are fully opaque.
      switch (r.channels) {
        case 1:
          out[0] = out[1] = out[2] = in[x];
          out[3] = 255;
          break;
        case 2:
          out[0] = out[1] = out[2] = in[2 * x];
          out[3] = in[2 * x + 1];
          break;
        case 3:
          std::memcpy(out, in + 3 * x, 3);
          out[3] = 255;
          break;
        case 4: std::memcpy(out, in + 4 * x, 4); break;
        default: return Kept::decode_failed;
      }
    }
  }
  if (rgba.size() != pixels * 4) return Kept::decode_failed;
  return rgba;
}

// ---- libwebp --------------------------------------------------------------------

std::variant<std::string, Kept> encode_webp(const std::vector<unsigned char>& rgba, std::uint32_t width,
                                            std::uint32_t height) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 25.0f)) return Kept::encode_failed;
  // In lossless mode quality sets the effort spent, not a loss. transport_version names these
  // settings, so a change here needs a change there, or images encoded differently would share a
  // digest.
  config.lossless = 1;
  config.quality = 25.0f;
  config.method = 1;
  config.exact = 1;  // keep the colour of fully transparent pixels
  config.thread_level = 0;
  if (!WebPValidateConfig(&config)) return Kept::encode_failed;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Kept::encode_failed;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // Must be set before the import, which would otherwise convert to YUV and lose exact pixels.
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(width * 4)) && WebPEncode(&config, &picture);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  if (!ok || out.empty()) return Kept::encode_failed;
  return out;
}

std::optional<Kept> verify_webp(std::string_view webp, const std::vector<unsigned char>& rgba, std::uint32_t width,
                                std::uint32_t height) {
  int w = 0;
  int h = 0;
  std::uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size(), &w, &h);
  if (!decoded) return Kept::verify_undecodable;
  std::optional<Kept> verdict;
  // The sizes are compared before the pixels, so memcmp does not read past a smaller decoded
  // image. Colour under transparent pixels is compared too, which is why the encoder needs exact.
  if (w <= 0 || h <= 0) {
    verdict = Kept::verify_undecodable;
  } else if (static_cast<std::uint32_t>(w) != width || static_cast<std::uint32_t>(h) != height ||
             std::memcmp(decoded, rgba.data(), rgba.size()) != 0) {
    verdict = Kept::verify_mismatch;
  }
  WebPFree(decoded);
  return verdict;
}

// ---- The chunk walk ----------------------------------------------------------

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Needs at least eight bytes, as pos starts behind the signature and the first subtraction would
// otherwise wrap; convert checks this. The walk ends at IEND, and running out of bytes before it
// is decode_failed. A type not named below passes once its checksum matches, though the WebP will
// not carry it.
std::variant<Header, Kept> walk_chunks(std::string_view png) {
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  std::size_t pos = 8;
  bool ihdr = false;
  bool idat = false;
  bool colour_space = false;
  bool srgb = false;
  bool exif = false;
  int bit_depth = 0;
  Header header;
  for (;;) {
    std::size_t left = png.size() - pos;
    if (left < 12) return Kept::decode_failed;
    // Held in 64 bits so that length + 12 cannot wrap. The 12 are the length, type and checksum
    // fields, four bytes each.
    std::uint64_t length = be32(p + pos);
    if (left < length + 12) return Kept::decode_failed;
    std::string_view type(png.data() + pos + 4, 4);
    std::string_view data(png.data() + pos + 8, length);
    // The checksum covers type and data but not the length. IDAT is left to libpng, which checks
    // it while decoding.
    if (type != "IDAT") {
      auto crc = crc32(0L, p + pos + 4, static_cast<uInt>(length + 4));
      if (crc != be32(p + pos + 8 + length)) return Kept::odd_chunk;
    }
    if (type == "IHDR") {
      if (length != 13) return Kept::decode_failed;
      header.width = be32(p + pos + 8);
      header.height = be32(p + pos + 12);
      bit_depth = data[8];
      ihdr = true;
    } else if (type == "IDAT") {
      idat = true;
    } else if (type == "IEND") {
      break;
    } else if (type == "PLTE") {
      if (length == 0 || length % 3 != 0 || length > 768) return Kept::odd_chunk;
    } else if (type == "acTL") {
      return Kept::apng;
    } else if (type == "iCCP" || type == "cICP" || type == "cLLI" || type == "mDCV") {
      return Kept::color_profile;
    } else if (type == "gAMA" || type == "cHRM") {
      // Only noted here, because an sRGB chunk may still follow and overrides these two; the
      // verdict waits for the end of the walk.
      colour_space = true;
    } else if (type == "sRGB") {
      srgb = true;
    } else if (type == "tRNS") {
      return Kept::trns;
    } else if (type == "eXIf") {
      if (exif || !exif_upright(data)) return Kept::exif_orientation;
      exif = true;
    } else if (type == "tEXt" || type == "iTXt" || type == "zTXt") {
      if (text_chunk_may_orient(type, data)) return Kept::exif_orientation;
    }
    pos += length + 12;
  }
  if (!ihdr || !idat) return Kept::decode_failed;
  if (bit_depth == 16) return Kept::bit16;
  if (colour_space && !srgb) return Kept::color_profile;
  // 16383 is the largest side libwebp can encode.
  if (header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide) {
    return Kept::too_large_for_webp;
  }
  if (std::uint64_t{header.width} * header.height > kMaxPixels) return Kept::too_many_pixels;
  return header;
}

Encoded convert(std::string_view data_url) {
  auto png = internal::base64_decode(data_url.substr(kPngPrefix.size()));
  if (!png) return Kept::decode_failed;
  if (png->size() < 8 || std::memcmp(png->data(), kPngSignature, 8) != 0) return Kept::not_png;
  auto walked = walk_chunks(*png);
  if (auto* kept = std::get_if<Kept>(&walked)) return *kept;
  const Header header = std::get<Header>(walked);

  // Taken before the pixel buffers exist and held until return, so it covers decoding, encoding
  // and verification. It can block while other images hold budget; the refusals above come without
  // waiting.
  PixelBudget budget = PixelBudget::acquire(std::uint64_t{header.width} * header.height);
  auto decoded = decode_rgba(*png, header.width, header.height);
  if (auto* kept = std::get_if<Kept>(&decoded)) return *kept;
  const auto& rgba = std::get<std::vector<unsigned char>>(decoded);
  auto encoded = encode_webp(rgba, header.width, header.height);
  if (auto* kept = std::get_if<Kept>(&encoded)) return *kept;
  const std::string& webp = std::get<std::string>(encoded);
  // Base64 turns each started group of three bytes into four characters, so the length is known
  // without building the text: 10 bytes give 4 * 4 = 16. An equal length keeps the PNG. The test
  // precedes verify_webp, which costs a full decode.
  const std::size_t url_len = kWebpPrefix.size() + 4 * ((webp.size() + 2) / 3);
  if (url_len >= data_url.size()) return Kept::not_smaller;
  if (auto kept = verify_webp(webp, rgba, header.width, header.height)) return *kept;
  return std::make_shared<const std::string>(internal::data_url(kWebpPrefix, webp));
}

std::atomic<bool> g_decode_panic_reported{false};
[[maybe_unused]] const bool kWebpTransportEncodeReportsForgettable =
    report_memory::on_forget([] { g_decode_panic_reported = false; });

// ---- Pixel budget state ------------------------------------------------------

struct BudgetState {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t in_flight = 0;  // guarded by mu
  bool unusable = false;        // guarded by mu
};
BudgetState& budget_state() {
  static auto& state = *platform::lifetime::keep_until_exit<BudgetState>();
  return state;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------

namespace internal {

Digest sha256(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given a non-null end, sodium may accept a valid front part and stop, so end must also reach
  // the end of the text. No characters are set to be ignored, so a space or line break fails the
  // decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string data_url(std::string_view prefix, std::string_view bytes) {
  const std::size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);  // with NUL
  std::string out;
  out.resize(prefix.size() + encoded);
  std::memcpy(out.data(), prefix.data(), prefix.size());
  sodium_bin2base64(out.data() + prefix.size(), encoded, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator sodium writes
  return out;
}

void make_budget_unusable_for_tests(bool unusable) {
  auto& s = budget_state();
  std::lock_guard lock(s.mu);
  s.unusable = unusable;
}

}  // namespace internal

std::string_view as_str(Kept kept) {
  switch (kept) {
    case Kept::not_png: return "not_png";
    case Kept::escaped: return "escaped";
    case Kept::bit16: return "bit16";
    case Kept::apng: return "apng";
    case Kept::color_profile: return "color_profile";
    case Kept::too_many_pixels: return "too_many_pixels";
    case Kept::decode_failed: return "decode_failed";
    case Kept::encode_failed: return "encode_failed";
    case Kept::verify_mismatch: return "verify_mismatch";
    case Kept::verify_undecodable: return "verify_undecodable";
    case Kept::not_smaller: return "not_smaller";
    case Kept::provider_rejected: return "provider_rejected";
    case Kept::exif_orientation: return "exif_orientation";
    case Kept::odd_chunk: return "odd_chunk";
    case Kept::too_large_for_webp: return "too_large_for_webp";
    case Kept::trns: return "trns";
  }
  return "decode_failed";
}

// Names the encoder settings and the libwebp in use, asked for at run time. image_digest mixes it
// in, so digests change with either.
const std::string& transport_version() {
  static auto& version = *platform::lifetime::keep_until_exit<const std::string>(
      fmt::format("lossless-webp-v1-m1-q25-exact-libwebp-{:x}", static_cast<unsigned>(WebPGetEncoderVersion())));
  return version;
}

Encoded encode_one(std::string_view data_url) {
  if (!data_url.starts_with(kPngPrefix)) return Kept::not_png;
  // A throw, such as a failed buffer allocation, unwinds through convert and gives its pixel
  // budget back.
  try {
    return convert(data_url);
  } catch (...) {
    // Whatever broke inside one image stays with that image.
    log::warn(kLogTarget, "[agent-messages] webp_transport_kept reason=decode_failed cause=panic");
    if (!g_decode_panic_reported.exchange(true)) {
      logging::sentry_init::capture_handled_warning("agent_proxy", "webp_decode_panicked",
                                                    "reason=decode_failed cause=panic");
    }
    return Kept::decode_failed;
  }
}

// Reads the orientation values of the first TIFF directory. A bad header or bound gives nullopt, a
// directory without the tag an empty list; exif_upright treats these two in opposite ways.
std::optional<std::vector<std::uint16_t>> exif_ifd0(std::string_view data) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n < 4) return std::nullopt;
  bool little = false;
  if (d[0] == 'I' && d[1] == 'I' && d[2] == 0x2A && d[3] == 0x00) {
    little = true;
  } else if (!(d[0] == 'M' && d[1] == 'M' && d[2] == 0x00 && d[3] == 0x2A)) {
    return std::nullopt;
  }
  if (n < 8) return std::nullopt;
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8))
                  : static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
  };
  std::uint64_t o = little ? (std::uint32_t{d[4]} | (std::uint32_t{d[5]} << 8) | (std::uint32_t{d[6]} << 16) |
                              (std::uint32_t{d[7]} << 24))
                           : be32(d + 4);
  if (o + 1 >= n) return std::nullopt;
  std::uint64_t count = u16(o);
  // Two count bytes and twelve per entry must fit: with o = 8 and one entry the data needs at
  // least 22 bytes.
  if (o + 2 + 12 * count > n) return std::nullopt;
  std::vector<std::uint16_t> orientations;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t at = o + 2 + 12 * i;
    // Tag 274 is orientation. A 16-bit value sits in the first two of the entry's four value bytes
    // in either byte order, so offset 8 serves both.
    if (u16(at) == 274) orientations.push_back(u16(at + 8));
  }
  return orientations;
}

// Doubt counts as not upright: unreadable data is refused, and so are two orientation entries,
// even if both are 1. The WebP carries no EXIF, so a rotation held there would be lost.
bool exif_upright(std::string_view data) {
  auto values = exif_ifd0(data);
  if (!values) return false;
  return values->empty() || (values->size() == 1 && (*values)[0] == 1);
}

// Once the keyword names EXIF or XMP data, doubt answers true: compressed or cut-short text is not
// opened but assumed to orient. Without a zero byte there is no complete keyword, and the answer
// is false.
bool text_chunk_may_orient(std::string_view chunk_type, std::string_view data) {
  auto zero = data.find('\0');
  if (zero == std::string_view::npos) return false;
  std::string keyword = utf8::lossy(data.substr(0, zero));
  for (char& c : keyword) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (keyword.starts_with("raw profile type exif") || keyword.starts_with("raw profile type app1")) return true;
  if (keyword != "xml:com.adobe.xmp") return false;
  std::string_view text;
  if (chunk_type == "zTXt") return true;
  if (chunk_type == "tEXt") {
    text = data.substr(zero + 1);
  } else {
    std::string_view rest = data.substr(zero + 1);
    if (rest.empty() || rest[0] != '\0') return true;  // compressed, or no flag at all
    // The flag and method bytes go first. A language tag and a translated keyword follow, each
    // ended by a zero, and the text starts after the second zero.
    rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    auto first = rest.find('\0');
    if (first == std::string_view::npos) return true;
    auto second = rest.find('\0', first + 1);
    if (second == std::string_view::npos) return true;
    text = rest.substr(second + 1);
  }
  std::string decoded = utf8::lossy(text);
  auto at = decoded.find("tiff:Orientation");
  if (at == std::string::npos) return false;
  std::size_t i = at + std::string_view("tiff:Orientation").size();
  // Skips what stands between name and number, so both the attribute and the element form of XMP
  // lead to the digits.
  while (i < decoded.size()) {
    char c = decoded[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
        c == '=' || c == '>') {
      ++i;
    } else {
      break;
    }
  }
  std::size_t start = i;
  while (i < decoded.size() && decoded[i] >= '0' && decoded[i] <= '9') ++i;
  // Only exactly 1 is upright: 6 and 10 answer true, and so does an empty run of digits.
  return decoded.substr(start, i - start) != "1";
}

// pixels must not exceed kBudget, or the wait could not be met even with nothing in flight. An
// unusable state hands out a budget of zero, so conversion goes on without a bound instead of
// stopping.
PixelBudget PixelBudget::acquire(std::uint64_t pixels) {
  auto& s = budget_state();
  std::unique_lock lock(s.mu);
  if (s.unusable) return PixelBudget(0);
  s.cv.wait(lock, [&] { return s.unusable || s.in_flight + pixels <= kBudget; });
  if (s.unusable) return PixelBudget(0);
  s.in_flight += pixels;
  return PixelBudget(pixels);
}

PixelBudget::~PixelBudget() {
  auto& s = budget_state();
  {
    std::lock_guard lock(s.mu);
    // Clamped so that the unsigned in_flight cannot wrap below zero.
    if (!s.unusable) s.in_flight -= std::min(s.in_flight, pixels_);
  }
  // Wakes all waiters because they may ask for different amounts; a single one woken might not fit
  // while another would.
  s.cv.notify_all();
}

std::uint64_t PixelBudget::in_flight() {
  auto& s = budget_state();
  std::lock_guard lock(s.mu);
  return s.in_flight;
}

}  // namespace app_lib::core::server::webp_transport
