/*
 * Makes a large source picture smaller for upload and falls back to the original bytes when that
 * fails or saves nothing. shrink_source_image drives the work: it tells PNG from JPEG by the first
 * bytes, decodes to a Picture, scales it, turns it upright and encodes it again, as PNG if it has
 * transparency and otherwise as JPEG. A Picture holds interleaved 8-bit samples in rows without
 * padding, and the steps rely on that layout. Each codec function keeps its state in a heap object
 * made before setjmp, so a library error ends as nullopt and a destructor releases the memory.
 */
#include "src/core/server/media_image_shrink.h"

#include <stdio.h>
#include <png.h>
#include <setjmp.h>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_png_budget.h"
#include "src/core/server/media_route_files.h"

namespace app_lib::core::server::media_image_route {

namespace {

bool is_jpeg(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3); }

// --- PNG -------------------------------------------------------------------------------

using namespace png_budget;

// What a read keeps lives outside the frame setjmp returns into.
struct ShrinkPngRead {
  // libpng allocates and frees through this budget. The destructor body runs before the members
  // go, so the budget still exists when png_destroy_read_struct gives its blocks back.
  PngBudget budget{kShrinkPngBudget};
  PngSource source;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Picture picture;
  std::vector<png_bytep> rows;
  ~ShrinkPngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

std::optional<Picture> decode_png(std::string_view bytes) {
  auto r = std::make_unique<ShrinkPngRead>();
  r->source.bytes = bytes;
  r->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &r->budget, budget_malloc,
                                    budget_free);
  if (r->png == nullptr) return std::nullopt;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) return std::nullopt;
  // libpng errors from here on come back to this line. r is set before it and not changed after,
  // so it is still valid then; pixels and row pointers hang on r rather than on locals for the
  // same reason.
  if (setjmp(png_jmpbuf(r->png))) return std::nullopt;
  png_set_read_fn(r->png, &r->source, png_read_from);
  // A header with a longer side fails in png_read_info, before any pixel memory is taken.
  png_set_user_limits(r->png, kShrinkDecodeSide, kShrinkDecodeSide);
  png_read_info(r->png, r->info);
  const png_uint_32 width = png_get_image_width(r->png, r->info);
  const png_uint_32 height = png_get_image_height(r->png, r->info);
  const int color = png_get_color_type(r->png, r->info);
  const int depth = png_get_bit_depth(r->png, r->info);
  // These steps bring the stored layouts to 8-bit samples. A 4-bit grey picture with a tRNS chunk,
  // for example, comes out as grey and alpha, 2 channels.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (png_get_valid(r->png, r->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r->png);
  if (depth == 16) png_set_strip_16(r->png);
  png_set_interlace_handling(r->png);
  // Must follow the transforms: only now do the channel count and row size describe the output
  // rather than the stored picture.
  png_read_update_info(r->png, r->info);
  const int channels = png_get_channels(r->png, r->info);
  if (channels < 1 || channels > 4 || png_get_rowbytes(r->png, r->info) != static_cast<png_size_t>(width) * channels)
    return std::nullopt;
  // The pixels lie in a vector that libpng's allocator does not count, so their size is checked
  // separately, in 64 bits, before they are allocated.
  const std::uint64_t size = static_cast<std::uint64_t>(width) * height * static_cast<unsigned>(channels);
  if (size > kShrinkPngBudget) return std::nullopt;
  r->picture = Picture{width, height, channels, std::vector<std::uint8_t>(size)};
  r->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    r->rows[y] = r->picture.pixels.data() + static_cast<std::size_t>(y) * width * channels;
  png_read_image(r->png, r->rows.data());
  png_read_end(r->png, nullptr);
  return std::move(r->picture);
}

struct ShrinkPngWrite {
  std::string out;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_const_bytep> rows;
  ~ShrinkPngWrite() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void write_to(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Given so that libpng does not fall back to its default flush, which takes the io pointer for a
// FILE.
void flush_none(png_structp) {}

}  // namespace

std::optional<std::string> encode_png_rgba(const Picture& p) {
  // The row pointers below reach into p.pixels, so a wrong size would make libpng read past the
  // end. A side of zero passes this test, but png_set_IHDR raises an error for it and the result
  // is nullopt.
  if (p.channels != 4 || p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * 4) return std::nullopt;
  auto w = std::make_unique<ShrinkPngWrite>();
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (w->png == nullptr) return std::nullopt;
  w->info = png_create_info_struct(w->png);
  if (w->info == nullptr) return std::nullopt;
  w->rows.resize(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) w->rows[y] = p.pixels.data() + static_cast<std::size_t>(y) * p.width * 4;
  if (setjmp(png_jmpbuf(w->png))) return std::nullopt;
  png_set_write_fn(w->png, &w->out, write_to, flush_none);
  png_set_IHDR(w->png, w->info, p.width, p.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  png_write_image(w->png, const_cast<png_bytepp>(w->rows.data()));
  png_write_end(w->png, nullptr);
  return std::move(w->out);
}

namespace {

// --- JPEG ------------------------------------------------------------------------------

struct ShrinkJpegRead {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jmp_buf jump{};
  bool created = false;
  Picture picture;
  ~ShrinkJpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void jpeg_read_fail(j_common_ptr cinfo) {
  longjmp(static_cast<ShrinkJpegRead*>(cinfo->client_data)->jump, 1);
}
// Drops warnings as well as trace messages, so a damaged JPEG that libjpeg can patch up still
// yields a picture.
void jpeg_shrink_quiet(j_common_ptr, int) {}

std::optional<Picture> decode_jpeg(std::string_view bytes) {
  auto r = std::make_unique<ShrinkJpegRead>();
  if (setjmp(r->jump)) return std::nullopt;
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = jpeg_read_fail;
  r->err.emit_message = jpeg_shrink_quiet;
  // jpeg_create_decompress can itself fail, so the handler needs this before the call. The call
  // clears most of the struct, so it is set again afterwards.
  r->cinfo.client_data = r.get();
  jpeg_create_decompress(&r->cinfo);
  r->cinfo.client_data = r.get();
  r->created = true;
  jpeg_mem_src(&r->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&r->cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  if (r->cinfo.image_width > kShrinkDecodeSide || r->cinfo.image_height > kShrinkDecodeSide) return std::nullopt;
  r->cinfo.scale_num = jpeg_scale_eighths(r->cinfo.image_width, r->cinfo.image_height);
  r->cinfo.scale_denom = 8;
  // Grey stays one channel. For a colour space that libjpeg cannot turn into RGB, the error
  // handler ends the decode.
  r->cinfo.out_color_space = r->cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  const int channels = r->cinfo.output_components;
  if (channels != 1 && channels != 3) return std::nullopt;
  r->picture = Picture{
      r->cinfo.output_width, r->cinfo.output_height, channels,
      std::vector<std::uint8_t>(static_cast<std::size_t>(r->cinfo.output_width) * r->cinfo.output_height * channels)};
  // Each call moves output_scanline on, and the row address follows it. Cut-off data does not
  // stall the loop: the memory source supplies an end marker and libjpeg fills in the remaining
  // rows.
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row =
        r->picture.pixels.data() + static_cast<std::size_t>(r->cinfo.output_scanline) * r->picture.width * channels;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return std::move(r->picture);
}

struct JpegWrite {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jmp_buf jump{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

[[noreturn]] void jpeg_write_fail(j_common_ptr cinfo) { longjmp(static_cast<JpegWrite*>(cinfo->client_data)->jump, 1); }

}  // namespace

std::optional<std::string> encode_jpeg(const Picture& p) {
  if ((p.channels != 1 && p.channels != 3) ||
      p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * p.channels) {
    return std::nullopt;
  }
  auto w = std::make_unique<JpegWrite>();
  if (setjmp(w->jump)) return std::nullopt;
  w->cinfo.err = jpeg_std_error(&w->err);
  w->err.error_exit = jpeg_write_fail;
  w->err.emit_message = jpeg_shrink_quiet;
  w->cinfo.client_data = w.get();
  jpeg_create_compress(&w->cinfo);
  w->cinfo.client_data = w.get();
  w->created = true;
  jpeg_mem_dest(&w->cinfo, &w->buffer, &w->size);
  w->cinfo.image_width = p.width;
  w->cinfo.image_height = p.height;
  w->cinfo.input_components = p.channels;
  w->cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space and sets default tables, so it belongs after the input fields and before
  // the quality, which it would otherwise reset.
  jpeg_set_defaults(&w->cinfo);
  jpeg_set_quality(&w->cinfo, kShrunkJpegQuality, TRUE);
  jpeg_start_compress(&w->cinfo, TRUE);
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    auto* row =
        const_cast<JSAMPROW>(p.pixels.data() + static_cast<std::size_t>(w->cinfo.next_scanline) * p.width * p.channels);
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  return std::string(reinterpret_cast<const char*>(w->buffer), w->size);
}

namespace {

// --- Pixels ----------------------------------------------------------------------------

// Any channel count; the same turns as apply_orientation's.
Picture upright(Picture p, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return p;
  const std::uint32_t w = p.width, h = p.height;
  const std::size_t c = static_cast<std::size_t>(p.channels);
  const bool swap = orientation >= 5;
  Picture out{swap ? h : w, swap ? w : h, p.channels, std::vector<std::uint8_t>(p.pixels.size())};
  // Each source pixel is sent to its new place (nx, ny). With orientation 6, a 4 × 2 picture
  // becomes 2 × 4: (0, 0) goes to (1, 0) and (3, 1) to (0, 3), a quarter turn clockwise.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t nx = x, ny = y;
      switch (orientation) {
        case 2: nx = w - 1 - x; break;
        case 3: nx = w - 1 - x, ny = h - 1 - y; break;
        case 4: ny = h - 1 - y; break;
        case 5: nx = y, ny = x; break;
        case 6: nx = h - 1 - y, ny = x; break;
        case 7: nx = h - 1 - y, ny = w - 1 - x; break;
        case 8: nx = y, ny = w - 1 - x; break;
        default: break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * c],
                  &p.pixels[(static_cast<std::size_t>(y) * w + x) * c], c);
    }
  }
  return out;
}

Picture to_rgba(const Picture& p) {
  Picture out{p.width, p.height, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(p.width) * p.height * 4)};
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &p.pixels[i * p.channels];
    std::uint8_t* d = &out.pixels[i * 4];
    switch (p.channels) {
      case 1: d[0] = d[1] = d[2] = s[0], d[3] = 255; break;
      case 2: d[0] = d[1] = d[2] = s[0], d[3] = s[1]; break;
      case 3: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; break;
      default: std::memcpy(d, s, 4); break;
    }
  }
  return out;
}

// Grey stays grey; alpha is dropped.
Picture without_alpha(const Picture& p) {
  if (p.channels == 1 || p.channels == 3) return p;
  // Alpha is the last channel, so 4 becomes 3 and 2 becomes 1. shrink_source_image gets here only
  // when each alpha is 255, so nothing visible is lost.
  const int keep = p.channels - 1;
  Picture out{p.width, p.height, keep, {}};
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  out.pixels.resize(n * keep);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.pixels[i * keep], &p.pixels[i * p.channels], keep);
  return out;
}

// One axis of a triangle-filter resample: source positions and weights.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// For 4 samples to 2, scale and support are 2 and the first centre is 1.0. Positions 0 to 3 weigh
// 0.75, 0.75, 0.25 and 0; divided by their sum 1.75 that is about 0.43, 0.43, 0.14 and 0. Neither
// count may be 0, which fit_within sees to.
std::vector<Tap> taps(std::uint32_t from, std::uint32_t to) {
  std::vector<Tap> out(to);
  const double scale = static_cast<double>(from) / to;
  const double support = std::max(1.0, scale);  // the filter widens when shrinking
  for (std::uint32_t i = 0; i < to; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    // Positions outside the picture are left out. Dividing by total makes up for the lost weight,
    // so the edges do not darken.
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, static_cast<std::int64_t>(from) - 1);
    Tap t;
    t.first = static_cast<std::uint32_t>(first);
    double total = 0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double distance = std::abs((s + 0.5 - center) / support);
      const double w = std::max(0.0, 1.0 - distance);
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total <= 0) {
      t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, from - 1));
      t.weights.assign(1, 1.0F);
      total = 1;
    }
    for (float& w : t.weights) w = static_cast<float>(w / total);
    out[i] = std::move(t);
  }
  return out;
}

}  // namespace

// Picks the smallest of 1/8, 2/8 and 4/8 that leaves at least one side at kJpegScaleTarget or
// above, else 8 for full size. One side is enough because fit_within goes by the larger one. Sizes
// round up: 1001 at 1/8 is (1001 + 7) / 8 = 126.
unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height) {
  for (unsigned eighths : {1U, 2U, 4U}) {
    const std::uint64_t w = (static_cast<std::uint64_t>(width) * eighths + 7) / 8;
    const std::uint64_t h = (static_cast<std::uint64_t>(height) * eighths + 7) / 8;
    if (w >= kJpegScaleTarget || h >= kJpegScaleTarget) return eighths;
  }
  return 8;
}

Picture fit_within(const Picture& p, std::uint32_t side) {
  const std::uint32_t larger = std::max(p.width, p.height);
  if (larger <= side || p.width == 0 || p.height == 0) return p;
  const double ratio = static_cast<double>(side) / larger;
  // 4000 × 3000 with side 1000 gives 1000 × 750. The short side of a very thin picture could round
  // to 0, so at least one pixel is kept.
  const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(p.width * ratio)));
  const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(p.height * ratio)));
  const std::size_t c = static_cast<std::size_t>(p.channels);
  // Rows first into floats, then columns.
  const auto across = taps(p.width, w);
  // Holds the new width but still the old height. Floats keep the fractions, so rounding happens
  // once, in the second pass.
  std::vector<float> wide(static_cast<std::size_t>(w) * p.height * c);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* row = &p.pixels[static_cast<std::size_t>(y) * p.width * c];
    for (std::uint32_t x = 0; x < w; ++x) {
      const Tap& t = across[x];
      for (std::size_t k = 0; k < c; ++k) {
        float sum = 0;
        for (std::size_t i = 0; i < t.weights.size(); ++i) sum += t.weights[i] * row[(t.first + i) * c + k];
        wide[(static_cast<std::size_t>(y) * w + x) * c + k] = sum;
      }
    }
  }
  const auto down = taps(p.height, h);
  Picture out{w, h, p.channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * c)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const Tap& t = down[y];
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < c; ++k) {
        float sum = 0;
        for (std::size_t i = 0; i < t.weights.size(); ++i)
          sum += t.weights[i] * wide[((t.first + i) * static_cast<std::size_t>(w) + x) * c + k];
        out.pixels[(static_cast<std::size_t>(y) * w + x) * c + k] =
            static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return out;
}

// The result is either the bytes as given or a strictly smaller encoding. Input up to
// kShrinkAbove, and input that is neither PNG nor JPEG, is returned untouched and without a log
// line.
std::string shrink_source_image(std::string bytes, std::size_t index) {
  if (bytes.size() <= kShrinkAbove) return bytes;
  const bool png = media_route::is_png(bytes);
  const bool jpeg = !png && is_jpeg(bytes);
  if (!png && !jpeg) return bytes;

  auto failed = [&]() {
    log::warn(kRouteLogTarget, "[media] source image {} could not be shrunk; uploading {} bytes", index, bytes.size());
    logging::sentry_init::JsonMap tags{{"image_index", index}};
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal(
        "media_image_bridge", "source_image_shrink_failed", std::nullopt, &tags, nullptr);
    // bytes is captured by reference, so the move must be spelled out. It gives the content away,
    // so the size is logged first and each call of failed is returned at once.
    return std::move(bytes);
  };
  auto decoded = png ? decode_png(bytes) : decode_jpeg(bytes);
  if (!decoded) return failed();
  // Taken before scaling, for the transparency case below. Only a PNG gets there, so it does not
  // matter that a JPEG may already be reduced by its decoder.
  const std::uint32_t larger = std::max(decoded->width, decoded->height);
  Picture picture = fit_within(*decoded, kShrunkSide);
  decoded.reset();
  // Scaling first leaves fewer pixels to turn, and as the limit is on the larger side, swapped
  // sides still fit. The new JPEG carries no EXIF data, so the turn has to be made in the pixels.
  picture = upright(std::move(picture), png ? 1 : jpeg_exif_orientation(bytes));

  std::optional<std::string> encoded;
  if (picture.channels == 2 || picture.channels == 4) {
    Picture rgba = to_rgba(picture);
    bool transparent = false;
    // Alpha is each fourth byte from index 3, and one value below 255 decides. A fully opaque RGBA
    // picture goes on to JPEG.
    for (std::size_t i = 3; i < rgba.pixels.size() && !transparent; i += 4) transparent = rgba.pixels[i] < 255;
    if (transparent) {
      // A small transparent picture stays as it was; a large one keeps its alpha as PNG.
      if (larger <= kShrunkSide) return bytes;
      encoded = encode_png_rgba(rgba);
      if (!encoded) return failed();
    }
  }
  if (!encoded) {
    encoded = encode_jpeg(without_alpha(picture));
    if (!encoded) return failed();
  }
  // Equal size counts as no gain. The original goes back whole, with any EXIF orientation it had.
  if (encoded->size() >= bytes.size()) return bytes;
  log::info(kRouteLogTarget, "[media] source image {} shrunk for upload: {} -> {} bytes", index, bytes.size(),
            encoded->size());
  return std::move(*encoded);
}

}  // namespace app_lib::core::server::media_image_route
