/*
 * Turns PNG or JPEG bytes into 8-bit RGB pixels and back into a PNG under size limits, and saves
 * and hashes the result. normalize_to_png runs the main path: read the dimensions, check them,
 * decode, encode; write_png_atomically then puts the bytes into the workspace. libpng and libjpeg
 * leave on an error by a long jump, so the state of a read or write lives in a heap object whose
 * destructor frees the library's structures, and the jump ends as an empty result. The EXIF
 * functions are separate steps that normalize_to_png does not call.
 */
#include "src/core/server/media_image_route.h"

#include <stdio.h>
#include <unistd.h>
#include <png.h>
#include <setjmp.h>

#include <jpeglib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sodium.h>

#include "src/core/server/media_png_budget.h"

namespace app_lib::core::server::media_image_route {

namespace {

using namespace png_budget;

// Everything a read keeps lives here, outside the frame that setjmp returns
// into, so nothing depends on locals after a longjmp.
struct PngRead {
  // Used by the allocation callbacks, including the one that frees. The destructor's body runs
  // before the members are destroyed, so the budget still exists while libpng gives its memory
  // back.
  PngBudget budget;
  PngSource source;
  png_structp png = nullptr;
  png_infop info = nullptr;
  RgbImage image;
  // Points into `image.pixels`, which must not be resized once these are set.
  std::vector<png_bytep> rows;
  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// On false, whatever was created stays in `r` and is freed by its destructor. Callers set their
// jump target only afterwards, because the jump buffer is part of the structure created here.
bool png_open(PngRead& r) {
  r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &r.budget, budget_malloc,
                                   budget_free);
  if (r.png == nullptr) return false;
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return false;
  png_set_read_fn(r.png, &r.source, png_read_from);
  // Makes libpng itself refuse a wider or higher picture while it reads the header, before any row
  // is decoded.
  png_set_user_limits(r.png, kMaxSide, kMaxSide);
  return true;
}

// Stops after the chunks that precede the pixel data, so the dimensions are known without decoding
// a row.
std::optional<Dimensions> png_probe(std::string_view bytes) {
  // The pointer is set before setjmp and not changed after it, so it is still valid when an error
  // jumps back, and returning frees everything.
  auto r = std::make_unique<PngRead>();
  r->budget.limit = kProbeBudget;
  r->source.bytes = bytes;
  if (!png_open(*r)) return std::nullopt;
  if (setjmp(png_jmpbuf(r->png))) return std::nullopt;
  png_read_info(r->png, r->info);
  return Dimensions{png_get_image_width(r->png, r->info), png_get_image_height(r->png, r->info)};
}

std::optional<RgbImage> png_decode(std::string_view bytes) {
  auto r = std::make_unique<PngRead>();
  r->budget.limit = kDecodeBudget;
  r->source.bytes = bytes;
  if (!png_open(*r)) return std::nullopt;
  if (setjmp(png_jmpbuf(r->png))) return std::nullopt;
  png_read_info(r->png, r->info);
  const png_uint_32 width = png_get_image_width(r->png, r->info);
  const png_uint_32 height = png_get_image_height(r->png, r->info);
  // The pixels as stored, before any conversion, must fit the budget.
  if (static_cast<std::uint64_t>(png_get_rowbytes(r->png, r->info)) * height > kDecodeBudget) return std::nullopt;
  const int color = png_get_color_type(r->png, r->info);
  const int depth = png_get_bit_depth(r->png, r->info);
  // These steps aim at three bytes per pixel whatever the stored form. A row of 100 pixels in
  // 16-bit gray with alpha shrinks from 400 bytes to 200, then to 100 without alpha, and grows to
  // 300 as RGB. Alpha is dropped, not blended, so a transparent pixel shows its stored colour.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (depth == 16) png_set_strip_16(r->png);
  if (color & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(r->png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r->png);
  // Has to be set before the update below, so that png_read_image makes all the passes of an
  // interlaced picture.
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  // After the update this is the converted row size. The rows below are laid out width * 3 bytes
  // apart, so a longer row would overwrite the next one and, at the last row, run past the buffer.
  if (png_get_rowbytes(r->png, r->info) != static_cast<png_size_t>(width) * 3) return std::nullopt;
  r->image.width = width;
  r->image.height = height;
  r->image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  r->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    r->rows[y] = r->image.pixels.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(r->png, r->rows.data());
  // Reads on to the end of the file, so a picture cut off after its pixel data fails too.
  png_read_end(r->png, nullptr);
  return std::move(r->image);
}

// --- libjpeg -------------------------------------------------------------------------

struct JpegRead {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jmp_buf jump{};
  // Set only after libjpeg has built its structure, so the destructor does not tear down one that
  // was never set up.
  bool created = false;
  RgbImage image;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg requires that its error handler does not return, and the default one ends the process.
// `client_data` leads back to the read whose jump buffer is to be used.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { longjmp(static_cast<JpegRead*>(cinfo->client_data)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// Must run after the caller's setjmp, unlike png_open, because creating the decoder and reading
// the header can both jump. The source is read in place, so `bytes` must outlive `r`.
bool jpeg_open(JpegRead& r, std::string_view bytes) {
  r.cinfo.err = jpeg_std_error(&r.err);
  r.err.error_exit = jpeg_fail;
  r.err.emit_message = jpeg_quiet;
  // Needed before the create call, since an error inside it already goes to jpeg_fail.
  r.cinfo.client_data = &r;
  jpeg_create_decompress(&r.cinfo);
  r.cinfo.client_data = &r;
  r.created = true;
  r.cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeBudget);
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  return jpeg_read_header(&r.cinfo, TRUE) == JPEG_HEADER_OK;
}

std::optional<Dimensions> jpeg_probe(std::string_view bytes) {
  auto r = std::make_unique<JpegRead>();
  if (setjmp(r->jump)) return std::nullopt;
  if (!jpeg_open(*r, bytes)) return std::nullopt;
  return Dimensions{r->cinfo.image_width, r->cinfo.image_height};
}

std::optional<RgbImage> jpeg_decode(std::string_view bytes) {
  auto r = std::make_unique<JpegRead>();
  if (setjmp(r->jump)) return std::nullopt;
  if (!jpeg_open(*r, bytes)) return std::nullopt;
  // Checked here as well, because decode_rgb can be called without a probe first.
  if (r->cinfo.image_width > kMaxSide || r->cinfo.image_height > kMaxSide) return std::nullopt;
  // Takes effect only between reading the header, which sets the defaults, and starting. Gray is
  // widened to RGB; a CMYK picture cannot be converted this way and ends as an empty result.
  r->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  if (r->cinfo.output_components != 3) return std::nullopt;
  r->image.width = r->cinfo.output_width;
  r->image.height = r->cinfo.output_height;
  r->image.pixels.resize(static_cast<std::size_t>(r->image.width) * r->image.height * 3);
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = r->image.pixels.data() + static_cast<std::size_t>(r->cinfo.output_scanline) * r->image.width * 3;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return std::move(r->image);
}

// --- Encoding ------------------------------------------------------------------------

struct PngWrite {
  BoundedVec sink;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Point into the caller's image, which therefore has to live until the encoding is done.
  std::vector<png_const_bytep> rows;
  explicit PngWrite(std::size_t limit) : sink(limit) {}
  ~PngWrite() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// A write callback has no return value, so a full sink is reported as a libpng error, which ends
// encode_png with an empty result.
void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<BoundedVec*>(png_get_io_ptr(png));
  if (!sink->write(std::string_view(reinterpret_cast<const char*>(data), n)))
    png_error(png, "encoded PNG exceeds limit");
}
// Given explicitly because libpng's default flush would treat the sink as a C file.
void png_flush_none(png_structp) {}

// --- EXIF ----------------------------------------------------------------------------

std::optional<std::uint16_t> read16(std::string_view b, std::size_t at, bool big) {
  // The first test keeps the subtraction from wrapping when `at` lies beyond the end. The bytes 01
  // 12 read as 0x0112 in big-endian order and as 0x1201 in little-endian order.
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  const auto x = static_cast<unsigned char>(b[at]), y = static_cast<unsigned char>(b[at + 1]);
  return static_cast<std::uint16_t>(big ? (x << 8) | y : (y << 8) | x);
}

// Built from two halves, with the high one first only in big-endian data: the little-endian bytes
// 08 00 00 00 give high 0 and low 8, so 8.
std::optional<std::uint32_t> read32(std::string_view b, std::size_t at, bool big) {
  auto hi = read16(b, at + (big ? 0 : 2), big);
  auto lo = read16(b, at + (big ? 2 : 0), big);
  if (!hi || !lo) return std::nullopt;
  return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
}

}  // namespace

// Takes a piece whole or not at all. With a limit of 10 and 8 bytes held, 3 more are refused and
// the 8 stay as they were.
bool BoundedVec::write(std::string_view piece) {
  const std::size_t room = limit_ > bytes_.size() ? limit_ - bytes_.size() : 0;
  if (piece.size() > room) return false;
  bytes_.append(piece);
  return true;
}

// The declared type alone picks the decoder; a JPEG declared as PNG is not recognised and gives
// nothing.
std::optional<Dimensions> probe_dimensions(std::string_view bytes, bool declared_jpeg) {
  return declared_jpeg ? jpeg_probe(bytes) : png_probe(bytes);
}

std::optional<RgbImage> decode_rgb(std::string_view bytes, bool declared_jpeg) {
  return declared_jpeg ? jpeg_decode(bytes) : png_decode(bytes);
}

// The pixel count must match the dimensions exactly, because the row pointers are computed from
// them and libpng reads through those pointers unchecked.
std::optional<std::string> encode_png(const RgbImage& image, std::size_t limit) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  auto w = std::make_unique<PngWrite>(limit);
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (w->png == nullptr) return std::nullopt;
  w->info = png_create_info_struct(w->png);
  if (w->info == nullptr) return std::nullopt;
  w->rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    w->rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
  }
  if (setjmp(png_jmpbuf(w->png))) return std::nullopt;
  png_set_write_fn(w->png, &w->sink, png_write_to, png_flush_none);
  png_set_IHDR(w->png, w->info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  png_write_image(w->png, const_cast<png_bytepp>(w->rows.data()));
  png_write_end(w->png, nullptr);
  return w->sink.take();
}

// The dimensions are read first so that an empty or oversized picture is turned away before its
// pixels are allocated.
std::optional<std::string> normalize_to_png(std::string_view bytes, bool declared_jpeg) {
  auto size = probe_dimensions(bytes, declared_jpeg);
  if (!size || size->width < 1 || size->width > kMaxSide || size->height < 1 || size->height > kMaxSide) {
    return std::nullopt;
  }
  auto image = decode_rgb(bytes, declared_jpeg);
  if (!image) return std::nullopt;
  return encode_png(*image);
}

std::optional<std::string> write_png_atomically(const media_route::ValidatedOutputDir& folder, std::string_view png) {
  auto created = media_route::AtomicWorkspaceFile::create(folder, "png");
  if (!created) return std::nullopt;
  auto& [file, out] = *created;
  std::string_view rest = png;
  // A write may take only part of the data: if 4,096 of 10,000 bytes go out, the loop continues
  // with the other 5,904. An interrupted call is repeated, and a result of 0 counts as failure so
  // that the loop cannot spin.
  while (!rest.empty()) {
    ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the file gets its final name, or a crash could leave that name
  // on an incomplete picture.
  if (::fsync(out.get()) != 0) return std::nullopt;
  // Ownership is released first, so the descriptor is not closed a second time; a late write error
  // reported by close still stops the publish.
  if (::close(out.release()) != 0) return std::nullopt;
  return file.publish(folder);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Anything malformed counts as 1, the upright position, so broken metadata never fails a picture.
std::uint16_t tiff_orientation(std::string_view t) {
  if (t.size() < 2 || t[0] != t[1] || (t[0] != 'I' && t[0] != 'M')) return 1;
  const bool big = t[0] == 'M';
  if (t.size() < 8) return 1;
  auto first = read32(t, 4, big);
  if (!first) return 1;
  auto count = read16(t, *first, big);
  if (!count) return 1;
  for (std::size_t i = 0; i < *count; ++i) {
    // The directory starts with a two-byte count, followed by entries of 12 bytes. With the
    // directory at 8, the second entry is at 8 + 2 + 12 = 22 and its value at 30.
    const std::size_t entry = static_cast<std::size_t>(*first) + 2 + 12 * i;
    auto tag = read16(t, entry, big);
    if (!tag || *tag != 0x0112) continue;
    auto value = read16(t, entry + 8, big);
    return value && *value >= 1 && *value <= 8 ? *value : 1;
  }
  return 1;
}

// Starts behind the two-byte start marker and walks the segments up to the scan data. Input that
// is empty, cut short or out of step gives 1.
std::uint16_t jpeg_exif_orientation(std::string_view b) {
  std::size_t p = 2;
  for (;;) {
    if (p > b.size() || b.size() - p < 4 || static_cast<unsigned char>(b[p]) != 0xFF) return 1;
    const auto marker = static_cast<unsigned char>(b[p + 1]);
    if (marker == 0xDA) return 1;
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(b[p + 2])) << 8) | static_cast<unsigned char>(b[p + 3]);
    const std::size_t next = p + 2 + length;
    // The stored length includes its own two bytes, so less than 2 is invalid. For a segment at 2
    // with length 16, the next is at 20 and the payload runs from 6 to 20. Because of this check
    // the position grows by at least 4, so the loop ends.
    if (next < p + 4 || next > b.size()) return 1;
    if (marker == 0xE1) {
      std::string_view payload = b.substr(p + 4, next - (p + 4));
      // The same marker can carry other metadata, so the signature decides and the walk goes on if
      // it differs. The explicit length keeps the two zero bytes in the comparison.
      if (payload.size() >= 6 && payload.starts_with(std::string_view("Exif\0\0", 6))) {
        return tiff_orientation(payload.substr(6));
      }
    }
    p = next;
  }
}

// Moves pixels from their stored place to their upright one; 5 to 8 also swap width and height. A
// 3 by 2 picture with orientation 6 becomes 2 by 3: pixel (0, 0) goes to (1, 0), the top right,
// and (2, 1) to (0, 2), the bottom left. Values outside 2 to 8 return the picture unchanged.
RgbImage apply_orientation(RgbImage image, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width, h = image.height;
  const bool swap = orientation >= 5;
  RgbImage out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(image.pixels.size())};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t nx = x, ny = y;
      switch (orientation) {
        case 2: nx = w - 1 - x; break;                  // mirrored left to right
        case 3: nx = w - 1 - x, ny = h - 1 - y; break;  // 180°
        case 4: ny = h - 1 - y; break;                  // mirrored top to bottom
        case 5: nx = y, ny = x; break;                  // 90° clockwise, then mirrored
        case 6: nx = h - 1 - y, ny = x; break;          // 90° clockwise
        case 7: nx = h - 1 - y, ny = w - 1 - x; break;  // 270° clockwise, then mirrored
        case 8: nx = y, ny = w - 1 - x; break;          // 270° clockwise
        default: break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 3],
                  &image.pixels[(static_cast<std::size_t>(y) * w + x) * 3], 3);
    }
  }
  return out;
}

}  // namespace app_lib::core::server::media_image_route
