// Shrinking a 4000x3000 photo attached to a bring-your-own Claude turn (PNG
// and JPEG in, a 1568-pixel JPEG out), beside ImageMagick's
// `convert -resize 1568x1568 -quality 85` on the same files in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/external_tools.h"
#include "src/core/byo_claude/images.h"

namespace {

namespace images = app_lib::core::byo_claude::images;
namespace fs = std::filesystem;

// The real ImageMagick (scripts/bootstrap installs it), not a stand-in elsewhere on PATH.
constexpr const char* kConvert = "/usr/bin/convert";

// Builds the same picture on every run: slow ramps with a little noise, three bytes per pixel,
// 36,000,000 bytes in all.
images::Image photo() {
  images::Image img;
  img.width = 4000;
  img.height = 3000;
  img.pixels.resize(std::size_t{img.width} * img.height * 3);
  // The generator only shifts and XORs its own state, so the seed must not be 0 or it would stay
  // 0.
  std::uint32_t state = 2463534242u;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      auto* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
      // The first two bytes get noise of 0 to 7 from different bits of the state; the third gets
      // none. At x = 1600, y = 1200 they are 100 to 107, 100 to 107, and 2800 / 28 = 100.
      p[0] = static_cast<std::uint8_t>(x / 16 + (state & 7));
      p[1] = static_cast<std::uint8_t>(y / 12 + (state >> 8 & 7));
      p[2] = static_cast<std::uint8_t>((x + y) / 28);
    }
  }
  return img;
}

// Keeps both encodings of one picture twice: in memory for shrink, and on disk for the external
// tool, which needs file names.
struct ImageFiles {
  std::string png;
  std::string jpeg;
  fs::path dir = fs::temp_directory_path() / "quorrel-byo-images-bench";
  ImageFiles() {
    auto img = photo();
    png = *images::encode_png(img);
    jpeg = *images::encode_jpeg(img, 92);
    fs::create_directories(dir);
    // Each temporary stream is flushed and closed when its statement ends, so the files are
    // complete before convert reads them.
    std::ofstream(dir / "in.png", std::ios::binary) << png;
    std::ofstream(dir / "in.jpg", std::ios::binary) << jpeg;
  }
};

const ImageFiles& files() {
  // Encoding two 12-megapixel images is slow, so it is done once, on first use and outside the
  // timed loops.
  static const ImageFiles f;
  return f;
}

void BM_ShrinkPng4000x3000(benchmark::State& state) {
  const auto& f = files();
  // The input is already in memory, so no file access is timed here.
  for (auto _ : state) benchmark::DoNotOptimize(images::shrink(f.png, images::Format::png));
}
BENCHMARK(BM_ShrinkPng4000x3000)->Unit(benchmark::kMillisecond);

void BM_ShrinkJpeg4000x3000(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(images::shrink(f.jpeg, images::Format::jpeg));
}
BENCHMARK(BM_ShrinkJpeg4000x3000)->Unit(benchmark::kMillisecond);

void convert_one(benchmark::State& state, const char* name) {
  // Checked first, so that without the tool this benchmark ends before it asks for the sample
  // files.
  if (!fs::exists(kConvert)) return state.SkipWithError("ImageMagick is not installed (scripts/bootstrap)");
  const auto& f = files();
  const std::string in = (f.dir / name).string();
  const std::string out = (f.dir / "out.jpg").string();
  for (auto _ : state) {
    // The size is a box to fit into, and the aspect ratio is kept: 4000x3000 becomes 1568x1176.
    // Each pass also pays for starting the process, reading the input and overwriting out.jpg,
    // which shrink does not.
    if (!bench_tools::run_tool({kConvert, in, "-resize", "1568x1568", "-quality", "85", out})) {
      return state.SkipWithError("convert failed");
    }
  }
}

void BM_ImageMagickConvertPng4000x3000(benchmark::State& state) { convert_one(state, "in.png"); }
BENCHMARK(BM_ImageMagickConvertPng4000x3000)->Unit(benchmark::kMillisecond);

void BM_ImageMagickConvertJpeg4000x3000(benchmark::State& state) { convert_one(state, "in.jpg"); }
BENCHMARK(BM_ImageMagickConvertJpeg4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
