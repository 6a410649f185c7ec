/*
 * Turns PNG bytes into a base64 data URL, re-encoded as JPEG when that makes the image smaller and
 * otherwise holding the PNG with a reason. The PNG is decoded with libpng into packed RGB rows,
 * which libjpeg then encodes at falling quality until the URL fits the limit. Both libraries
 * report errors by longjmp, so their calls sit in small functions that turn a jump into false. The
 * callers own the buffers and map each failure to a reason string.
 */
#include "src/core/server/screenshot_transport.h"

#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include "src/core/server/webp_transport_internal.h"

namespace app_lib::core::server::screenshot_transport {

namespace {

constexpr std::size_t kMaxDataUrl = 409'600;
// 8192 x 4096 is exactly this many pixels and still passes; at three bytes each, the RGB buffer
// then takes 100,663,296 bytes.
constexpr std::uint64_t kMaxPixels = 33'554'432;
constexpr std::size_t kDecoderMemory = 64 * 1024 * 1024;
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr int kLadder[] = {85, 70, 60};

// ---- libpng, behind plain functions so its longjmp crosses no C++ frame ----

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

struct Read {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source source{};
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::size_t rowbytes = 0;
};

// pos never exceeds size, so the subtraction cannot wrap. png_error does not return, so a
// truncated PNG never reaches the memcpy.
void read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->size - src->pos < n) png_error(png, "short read");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}
// libpng requires that an error handler does not return. The jump lands in whichever of the read
// functions below last called setjmp.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

// Each read step calls setjmp anew, because a jump target becomes invalid once the function that
// set it has returned.
bool read_header(Read& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r.source, read_memory);
  png_set_chunk_malloc_max(r.png, kDecoderMemory);
  png_read_info(r.png, r.info);
  r.width = png_get_image_width(r.png, r.info);
  r.height = png_get_image_height(r.png, r.info);
  r.bit_depth = png_get_bit_depth(r.png, r.info);
  r.color_type = png_get_color_type(r.png, r.info);
  return true;
}

bool prepare_rows(Read& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  // Must come before png_read_update_info. It lets png_read_image combine the passes of an
  // interlaced PNG, and rowbytes is valid only after the update.
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  r.rowbytes = png_get_rowbytes(r.png, r.info);
  return true;
}

bool read_rows(Read& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

struct ReadGuard {
  Read& r;
  ~ReadGuard() { png_destroy_read_struct(&r.png, &r.info, nullptr); }
};

struct Rgb {
  std::vector<unsigned char> pixels;
  std::uint32_t width;
  std::uint32_t height;
};

std::variant<Rgb, std::string_view> decode_rgb(std::string_view png) {
  Read r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!r.png) return "png_decode_failed";
  // Set up before the info struct is created, so the early returns below also release the read
  // struct.
  ReadGuard guard{r};
  r.info = png_create_info_struct(r.png);
  if (!r.info) return "png_decode_failed";
  r.source = {reinterpret_cast<const unsigned char*>(png.data()), png.size(), 0};
  if (!read_header(r)) return "png_decode_failed";
  // The size is checked from the header alone, before the frame buffer is allocated from the same
  // numbers.
  if (r.width > 65'535 || r.height > 65'535 || std::uint64_t{r.width} * r.height > kMaxPixels) {
    return "png_dimensions_unsupported";
  }
  if (r.bit_depth != 8) return "png_bit_depth_unsupported";
  if (!prepare_rows(r)) return "png_decode_failed";
  // The buffers belong to this function and not to read_rows, so a jump out of libpng skips no
  // vector destructor.
  std::vector<unsigned char> frame(r.rowbytes * r.height);
  std::vector<png_bytep> rows(r.height);
  for (png_uint_32 y = 0; y < r.height; ++y) rows[y] = frame.data() + std::size_t{y} * r.rowbytes;
  if (!read_rows(r, rows.data())) return "png_decode_failed";

  int channels = 0;
  switch (r.color_type) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    // A palette row holds indices rather than colours, and nothing here expands them. A palette
    // image with fewer than 8 bits has already left with the bit depth reason.
    case PNG_COLOR_TYPE_PALETTE: return "png_color_type_unsupported";
    default: return "png_decode_failed";
  }
  Rgb rgb{{}, r.width, r.height};
  rgb.pixels.resize(std::size_t{r.width} * r.height * 3);
  for (png_uint_32 y = 0; y < r.height; ++y) {
    const unsigned char* in = rows[y];
    unsigned char* out = rgb.pixels.data() + std::size_t{y} * r.width * 3;
    for (png_uint_32 x = 0; x < r.width; ++x, out += 3) {
      const unsigned char* px = in + std::size_t{x} * channels;
      // Alpha is dropped, not composited: the colour channels go as stored.
      if (channels <= 2) {
        // Grey goes into all three channels; for grey with alpha, px[1] is left out.
        out[0] = out[1] = out[2] = px[0];
      } else {
        std::memcpy(out, px, 3);
      }
    }
  }
  if (rgb.pixels.size() != std::size_t{r.width} * r.height * 3) return "png_decode_failed";
  return rgb;
}

// ---- libjpeg, the same way --------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// The cast works because mgr is the first member of JpegError, so a pointer to it is also a
// pointer to the whole struct.
void jpeg_quiet_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet_message(j_common_ptr) {}

struct JpegOut {
  unsigned char* data = nullptr;
  unsigned long size = 0;
};

bool jpeg_encode(const unsigned char* rgb, std::uint32_t width, std::uint32_t height, int quality, JpegOut& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_quiet_exit;
  err.mgr.output_message = jpeg_quiet_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out.data, &out.size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so that must be set before it. It also resets the
  // encoder settings, so the choices below have to come after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.optimize_coding = FALSE;
  // A factor of 1 for every component keeps colour at full resolution, where the library's default
  // would halve it for RGB input.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Base64 writes 4 characters for every 3 bytes begun: 100 bytes with the 23-character JPEG prefix
// give 23 + 4 * 34 = 159.
std::size_t data_url_len(std::string_view prefix, std::size_t bytes) { return prefix.size() + 4 * ((bytes + 2) / 3); }

}  // namespace

bool TransportImage::is_transcode_failure() const {
  // Any reason not listed here counts as a failure, so a new harmless reason must be added to this
  // test.
  return png_kept_reason && *png_kept_reason != "lossless_requested" && *png_kept_reason != "jpeg_not_smaller";
}

TransportImage png_transport(std::string_view png, std::string_view reason) {
  return TransportImage{.data_url = webp_transport::internal::data_url(kPngPrefix, png),
                        .format = "png",
                        .bytes = png.size(),
                        .png_kept_reason = std::string(reason),
                        .quality = std::nullopt};
}

TransportImage transport_image_from_png(std::string_view png, bool lossless) {
  if (lossless) return png_transport(png, "lossless_requested");
  auto decoded = decode_rgb(png);
  if (auto* reason = std::get_if<std::string_view>(&decoded)) return png_transport(png, *reason);
  const Rgb& rgb = std::get<Rgb>(decoded);

  std::string jpeg;
  int used = 0;
  for (int quality : kLadder) {
    JpegOut out;
    bool ok = jpeg_encode(rgb.pixels.data(), rgb.width, rgb.height, quality, out);
    if (ok) jpeg.assign(reinterpret_cast<const char*>(out.data), out.size);
    // jpeg_mem_dest allocates with malloc, hence free and not delete. The bytes have been copied
    // into `jpeg` by then.
    std::free(out.data);
    if (!ok) return png_transport(png, "jpeg_encode_failed");
    used = quality;
    // Measures the URL without building it. A JPEG of 307,182 bytes gives 409,599 characters and
    // stops the loop; one byte more gives 409,603 and moves on to the next quality, if one is
    // left.
    if (data_url_len(kJpegPrefix, jpeg.size()) <= kMaxDataUrl) break;
  }
  // Compares the raw image sizes, not the URLs; on a tie the PNG stays, since it loses nothing.
  if (jpeg.size() >= png.size()) return png_transport(png, "jpeg_not_smaller");
  return TransportImage{.data_url = webp_transport::internal::data_url(kJpegPrefix, jpeg),
                        .format = "jpeg",
                        .bytes = jpeg.size(),
                        .png_kept_reason = std::nullopt,
                        .quality = static_cast<std::uint8_t>(used)};
}

}  // namespace app_lib::core::server::screenshot_transport
