/*
 * Turns a user's text and attached image files into the JSON content blocks of one message. Each
 * file is read under a size cap and identified by its leading bytes; PNG and JPEG are then decoded
 * to 8-bit pixels, scaled, turned upright and re-encoded until they fit, while GIF and WebP are
 * only checked for size. Failures inside libpng and libjpeg come back by longjmp to a setjmp in
 * the function that started the work, and surface as an empty result. A single unusable image
 * fails the whole message. No state is kept between calls.
 */
#include "src/core/byo_claude/images.h"

#include "src/core/server/media_image_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sodium.h>

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

#include "src/core/filesystem/image_attachments.h"

namespace app_lib::core::byo_claude::images {

using nlohmann::json;

namespace {

// Both sides are capped at 16,384 before multiplying, so the product cannot overflow 64 bits. The
// byte cap still matters: 16,384 × 16,384 × 3 is 805,306,368 and is refused, while 16,384 × 8,192
// × 4 is exactly the limit and passes.
bool within_decoder_limits(std::uint64_t width, std::uint64_t height, int channels) {
  if (width == 0 || height == 0 || width > kDecoderSide || height > kDecoderSide) return false;
  return width * height * static_cast<std::uint64_t>(channels) <= kDecoderMemory;
}

// --- PNG -------------------------------------------------------------------------------------

struct PngSource {
  // Borrows the caller's bytes, which must outlive the decode.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to pos, which could wrap. png_error does not
  // return, so a truncated image never reaches the copy.
  if (src->size - src->pos < n) png_error(png, "short read");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// libpng requires its error handler not to return. This one jumps to the setjmp of the function
// that is decoding or encoding, without printing anything.
void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

// Decodes any PNG colour type to RGB, or to RGBA when the file has an alpha channel or a tRNS
// chunk. An error raised by libpng after the setjmp resumes there and gives an empty result.
std::optional<Image> decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // Frees the libpng structs on every later return, including the one taken after an error jump.
  struct Guard {
    png_structp& p;
    png_infop& i;
    ~Guard() { png_destroy_read_struct(&p, i ? &i : nullptr, nullptr); }
  } guard{png, info};
  if (!info) return std::nullopt;
  PngSource source{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  Image image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) return std::nullopt;
  png_set_read_fn(png, &source, png_read_memory);
  // The limits must be set before png_read_info, which is where libpng checks the header's
  // dimensions against them.
  png_set_user_limits(png, kDecoderSide, kDecoderSide);
  png_set_chunk_malloc_max(png, kDecoderMemory);
  png_read_info(png, info);
  // Read before the transformations below are requested, so these describe the file as stored and
  // decide the channel count.
  const int color = png_get_color_type(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  image.has_alpha_channel = (color & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  image.channels = image.has_alpha_channel ? 4 : 3;
  // Expansion turns palette entries into RGB, widens 1-, 2- and 4-bit gray to 8 bits and makes
  // tRNS an alpha channel. Together with the next two calls this leaves 8-bit RGB or RGBA; a gray
  // image with tRNS, for instance, ends up with 4 channels.
  png_set_expand(png);
  png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!image.has_alpha_channel) png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Must follow all the transformation requests: only then does png_get_rowbytes report the size
  // of the converted rows.
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  if (!within_decoder_limits(image.width, image.height, image.channels)) return std::nullopt;
  // libpng writes whole rows through the pointers set up below, so its row size has to match the
  // buffer's stride exactly or it would write past the end.
  if (png_get_rowbytes(png, info) != std::size_t{image.width} * static_cast<std::size_t>(image.channels)) {
    return std::nullopt;
  }
  image.pixels.resize(std::size_t{image.width} * image.height * static_cast<std::size_t>(image.channels));
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = image.pixels.data() + std::size_t{y} * image.width * static_cast<std::size_t>(image.channels);
  }
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so one cut off after its pixel data is refused as well.
  png_read_end(png, nullptr);
  return image;
}

void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void png_flush_nothing(png_structp) {}

// --- JPEG ------------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process.
void jpeg_quiet_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Drops the messages libjpeg would print to standard error. Warnings about damaged data do not
// stop a decode; only error_exit does.
void jpeg_quiet_message(j_common_ptr) {}

// Separate from decode_jpeg so that nothing with a destructor lives across setjmp.
bool jpeg_decode_into(std::string_view bytes, Image& image) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // The handlers and the jump target are in place before the decompressor is created, since
  // creating it can already raise an error.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_quiet_exit;
  err.mgr.output_message = jpeg_quiet_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecoderMemory);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Judged from the header alone, before the pixel buffer exists. At full width, 10,922 rows of
  // RGB still fit and 10,923 do not.
  if (!within_decoder_limits(cinfo.image_width, cinfo.image_height, 3)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Has to be set between reading the header and starting. Grayscale input is expanded to three
  // channels too; a colour space libjpeg cannot convert to RGB, such as CMYK, raises an error and
  // ends at the setjmp.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  image.channels = 3;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  // libjpeg advances output_scanline itself, so the row pointer is recomputed from it on each
  // round.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{cinfo.output_scanline} * image.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Needs 3-channel pixels. On success *out points to memory that libjpeg allocated with malloc and
// the caller must free.
bool jpeg_encode_into(const Image& rgb, int quality, unsigned char** out, unsigned long* size) {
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
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's interface takes non-const rows but only reads them when compressing.
    auto* row = const_cast<JSAMPLE*>(rgb.pixels.data() + std::size_t{cinfo.next_scanline} * rgb.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// --- Resize ----------------------------------------------------------------------------------

struct Contribution {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Triangle-filter weights from `in` samples to `out` samples; the filter
// widens with the scale when shrinking so every source sample counts.
std::vector<Contribution> contributions(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius is 1 at scale 1
  std::vector<Contribution> all(out);
  for (std::uint32_t x = 0; x < out; ++x) {
    // Pixel centres sit at half positions. From 4 samples to 2, the ratio is 2 and output 0 has
    // its centre at 1.0; sources 0, 1 and 2 get 0.75, 0.75 and 0.25, which become about 0.43, 0.43
    // and 0.14 after division by their sum, 1.75.
    const double center = (x + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - support));
    auto right = static_cast<std::int64_t>(std::ceil(center + support));
    // Clipped at the image edges. Dividing by the sum further down makes up for the lost samples,
    // so borders do not darken.
    left = std::max<std::int64_t>(left, 0);
    right = std::min<std::int64_t>(right, in);
    Contribution& c = all[x];
    c.first = static_cast<std::size_t>(left);
    double sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const double d = std::abs((static_cast<double>(i) + 0.5 - center) / scale);
      const double w = d < 1.0 ? 1.0 - d : 0.0;
      c.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // A sample between two source pixels at their edges: take the nearest.
      c.first = std::min<std::size_t>(static_cast<std::size_t>(center), in - 1);
      c.weights.assign(1, 1.0f);
      sum = 1;
    }
    for (float& w : c.weights) w = static_cast<float>(w / sum);
  }
  return all;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// --- Files -----------------------------------------------------------------------------------

std::optional<std::string> read_attachment(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the name is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kFileLimit) {
    return std::nullopt;
  }
  // Sized by the file at first; a file that grew meanwhile is read on up to one
  // byte past the limit, so only one that grew past the limit is refused.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    // The spare byte lets an unchanged file reach its end without growing the buffer: 100 bytes go
    // into a buffer of 101, and the next read returns 0. A full buffer means the file grew, so it
    // doubles, up to kFileLimit + 1; filling that proves the file is over the limit.
    if (done == bytes.size()) {
      if (bytes.size() > kFileLimit) break;
      bytes.resize(std::min(bytes.size() * 2, kFileLimit + 1), '\0');
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kFileLimit) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::optional<Format> sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return Format::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
  // Bytes 4 to 7 of a RIFF file hold its length and are skipped.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  return std::nullopt;
}

// Only PNG and JPEG have a decoder here; GIF and WebP give an empty result.
std::optional<Image> decode(std::string_view bytes, Format format) {
  if (format == Format::png) return decode_png(bytes);
  if (format == Format::jpeg) {
    Image image;
    if (!jpeg_decode_into(bytes, image)) return std::nullopt;
    return image;
  }
  return std::nullopt;
}

// The media layer owns the EXIF reader; turns use the same one.
int jpeg_exif_orientation(std::string_view jpeg) { return server::media_image_route::jpeg_exif_orientation(jpeg); }

// Orientations 5 to 8 swap width and height. With orientation 6, a 3 × 2 image becomes 2 × 3 and
// its top-left pixel comes from source (0, 1), the old bottom-left corner.
Image apply_orientation(Image image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const auto c = static_cast<std::size_t>(image.channels);
  const bool swap = orientation >= 5;
  // The copy supplies the channel count, the alpha flag and a pixel buffer that already has the
  // right size, since turning only rearranges pixels.
  Image out = image;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  // For each destination pixel, the source pixel it comes from.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = 0;
      std::uint32_t sy = 0;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;  // mirrored left to right
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // 180°
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;  // mirrored top to bottom
        case 5:
          sx = y;
          sy = x;
          break;  // 90° then mirrored (transpose)
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;  // 90° clockwise
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // 270° then mirrored (transverse)
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // 270° clockwise
        default: break;
      }
      std::memcpy(out.pixels.data() + (std::size_t{y} * out.width + x) * c,
                  image.pixels.data() + (std::size_t{sy} * w + sx) * c, c);
    }
  }
  return out;
}

// The longer side becomes exactly `side`: with 1,568, 4000 × 3000 gives 1568 × 1176. It would
// enlarge a smaller image as well, so the caller decides whether to call it. Neither dimension may
// be 0.
Image resize_to_fit(const Image& image, std::uint32_t side) {
  const std::uint32_t longer = std::max(image.width, image.height);
  auto scaled = [&](std::uint32_t v) {
    const double exact = static_cast<double>(v) * side / longer;
    // A very thin image keeps at least one pixel: 5000 × 1 would otherwise round to a height of 0.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(exact)));
  };
  const std::uint32_t w = image.width >= image.height ? side : scaled(image.width);
  const std::uint32_t h = image.height > image.width ? side : scaled(image.height);
  const auto c = static_cast<std::size_t>(image.channels);
  const auto cols = contributions(image.width, w);
  const auto rows = contributions(image.height, h);
  // The horizontal pass fills this buffer at the new width and the old height, and the vertical
  // pass reads it. Keeping floats in between means values are rounded only once, at the end.
  std::vector<float> across(std::size_t{w} * image.height * c);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width * c;
    float* dst = across.data() + std::size_t{y} * w * c;
    for (std::uint32_t x = 0; x < w; ++x) {
      const Contribution& k = cols[x];
      for (std::size_t ch = 0; ch < c; ++ch) {
        float sum = 0;
        for (std::size_t i = 0; i < k.weights.size(); ++i) sum += k.weights[i] * src[(k.first + i) * c + ch];
        dst[x * c + ch] = sum;
      }
    }
  }
  Image out;
  out.width = w;
  out.height = h;
  out.channels = image.channels;
  out.has_alpha_channel = image.has_alpha_channel;
  out.pixels.resize(std::size_t{w} * h * c);
  for (std::uint32_t y = 0; y < h; ++y) {
    const Contribution& k = rows[y];
    // Counts channel values, not pixels, because the vertical weights are the same for every
    // channel.
    for (std::size_t x = 0; x < std::size_t{w} * c; ++x) {
      float sum = 0;
      for (std::size_t i = 0; i < k.weights.size(); ++i) sum += k.weights[i] * across[(k.first + i) * w * c + x];
      out.pixels[std::size_t{y} * w * c + x] = to_byte(sum);
    }
  }
  return out;
}

// Writes RGBA for 4 channels and RGB otherwise, always 8 bits deep and not interlaced.
std::optional<std::string> encode_png(const Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp& p;
    png_infop& i;
    ~Guard() { png_destroy_write_struct(&p, i ? &i : nullptr); }
  } guard{png, info};
  if (!info) return std::nullopt;
  std::vector<png_bytep> rows(image.height);
  const auto stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
  }
  if (setjmp(png_jmpbuf(png))) return std::nullopt;
  png_set_write_fn(png, &out, png_write_memory, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is zlib's fastest and gives larger output; the caller checks the resulting size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return out;
}

std::optional<std::string> encode_jpeg(const Image& rgb, int quality) {
  // The encoder steps through rows three bytes per pixel, so RGBA has to be flattened first.
  if (rgb.channels != 3) return std::nullopt;
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_into(rgb, quality, &data, &size);
  // The buffer comes from malloc inside libjpeg, hence free as the deleter.
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(data, &std::free);
  if (!ok || !data) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Returns the original bytes when the image decodes, is upright and is within both the side and
// the byte limit. Otherwise it is scaled, turned, and written as PNG if it has real transparency,
// or else as JPEG. The returned media type follows the output, so an oversized opaque PNG comes
// back as image/jpeg.
std::optional<Shrunk> shrink(std::string_view bytes, Format format) {
  auto decoded = decode(bytes, format);
  if (!decoded) return std::nullopt;
  // Taken from the original bytes, since neither the decoded pixels nor the re-encoded file carry
  // EXIF data.
  const int orientation = format == Format::jpeg ? jpeg_exif_orientation(bytes) : 1;
  Image image = std::move(*decoded);
  if (std::max(image.width, image.height) > kLongestSide) {
    // Scaling can come before turning because the bounding box is square, and turning then has
    // fewer pixels to move.
    image = resize_to_fit(image, kLongestSide);
  } else if (orientation == 1 && bytes.size() <= kImageLimit) {
    return Shrunk{format == Format::png ? "image/png" : "image/jpeg", std::string(bytes)};
  }
  image = apply_orientation(std::move(image), orientation);
  if (image.channels == 4) {
    bool translucent = false;
    // An alpha channel alone is not enough: if every alpha byte is 255, nothing is lost by going
    // to JPEG.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) translucent = translucent || image.pixels[i] != 255;
    if (translucent) {
      auto png = encode_png(image);
      if (!png) return std::nullopt;
      // A PNG that is still too large is not a failure; the image is flattened and tried as JPEG
      // below.
      if (png->size() <= kImageLimit) return Shrunk{"image/png", std::move(*png)};
    }
    // Flattened onto white (a no-op for opaque pixels).
    Image rgb;
    rgb.width = image.width;
    rgb.height = image.height;
    rgb.channels = 3;
    rgb.pixels.resize(std::size_t{image.width} * image.height * 3);
    for (std::size_t p = 0, q = 0; p < image.pixels.size(); p += 4, q += 3) {
      const unsigned a = image.pixels[p + 3];
      for (int ch = 0; ch < 3; ++ch) {
        // Blends with white, and the 127 rounds to nearest. Value 100 at alpha 128 gives (12,800 +
        // 32,385 + 127) / 255 = 177.
        rgb.pixels[q + ch] = static_cast<std::uint8_t>((image.pixels[p + ch] * a + 255 * (255 - a) + 127) / 255);
      }
    }
    image = std::move(rgb);
  }
  // The first quality that fits wins. An encoder failure ends the attempt at once, and an image
  // still too large at 55 gives an empty result.
  for (int quality : {85, 70, 55}) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::nullopt;
    if (jpeg->size() <= kImageLimit) return Shrunk{"image/jpeg", std::move(*jpeg)};
  }
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  // This length includes the terminating NUL: 3 bytes need 5, of which 4 are kept, and empty input
  // needs 1 and becomes an empty string.
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(length - 1);  // the terminating NUL
  return out;
}

// Text becomes one text block and a list is taken over with its elements unchecked; the images
// follow in the order of image_paths. Blocks built so far are dropped when a later image fails.
Outcome<json> content_blocks(const json& content, const std::vector<std::string>& image_paths,
                             const std::filesystem::path& data_folder) {
  json blocks = json::array();
  if (content.is_string()) {
    blocks.push_back(json{{"text", content}, {"type", "text"}});
  } else if (content.is_array()) {
    blocks = content;
  } else {
    return std::unexpected(ByoClaudeError::invalid_request);
  }
  // Counts image bytes before base64, which adds a third: the limit of 15,728,640 corresponds to
  // 20,971,520 encoded characters. Four images of 3,750,000 bytes fit, a fifth does not.
  std::size_t total = 0;
  for (const std::string& reference : image_paths) {
    auto path = filesystem::image_attachments::resolve_image_attachment(data_folder, reference);
    if (!path) return std::unexpected(ByoClaudeError::image_unavailable);
    auto bytes = read_attachment(*path);
    if (!bytes) return std::unexpected(ByoClaudeError::image_unavailable);
    auto format = sniff(*bytes);
    if (!format) return std::unexpected(ByoClaudeError::image_unavailable);
    Shrunk image;
    if (*format == Format::png || *format == Format::jpeg) {
      auto shrunk = shrink(*bytes, *format);
      if (!shrunk) return std::unexpected(ByoClaudeError::image_unavailable);
      image = std::move(*shrunk);
    } else {
      // These formats are not decoded, so their size in bytes is the only thing checked, and there
      // is no smaller version to fall back on.
      if (bytes->size() > kImageLimit) return std::unexpected(ByoClaudeError::image_unavailable);
      image = Shrunk{*format == Format::gif ? "image/gif" : "image/webp", std::move(*bytes)};
    }
    total += image.bytes.size();
    if (total > kMessageLimit) return std::unexpected(ByoClaudeError::image_unavailable);
    blocks.push_back(
        json{{"source", {{"data", base64(image.bytes)}, {"media_type", image.media_type}, {"type", "base64"}}},
             {"type", "image"}});
  }
  return blocks;
}

}  // namespace app_lib::core::byo_claude::images
