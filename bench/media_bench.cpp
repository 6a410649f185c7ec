// Media delivery: a 64 MiB generated video streamed from the fake media
// service into a workspace folder by the job check (one status poll, one
// download, fsync and publish), beside curl -o fetching the same content; and
// the normalisation of a 4,096² JPEG and a 4,096² PNG into the stored PNG, with
// the process's peak resident memory reported as a counter.
#include <stdio.h>
#include <sys/resource.h>
#include <benchmark/benchmark.h>
#include <png.h>

#include <jpeglib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/runtime.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_video_route.h"
#include "tests/fakes/fake_media_service.h"

namespace {

namespace fs = std::filesystem;
namespace video = app_lib::core::server::media_video_route;
namespace image = app_lib::core::server::media_image_route;

// Times two transfers of one generated video body and two image normalisations, each for a single
// iteration, so every figure is one sample. The video benchmarks share a fixture that whichever
// runs first builds before its timed loop. The image benchmarks keep their source picture in a
// function static, so building it is not timed either, though it does count towards the
// process-wide peak memory they report.
constexpr std::size_t kVideoBytes = 64u << 20;

// On Linux ru_maxrss is in KiB, hence the division. It is a high-water mark that never falls, so a
// reading also covers whatever ran earlier in the process.
double media_peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The folder paths are initialised from scratch.path(), so scratch has to be declared before them.
struct VideoSetup {
  bench_support::ScratchDir scratch{"quorrel-media-bench"};
  fakes::FakeMediaService media;
  fs::path root = scratch.path() / "sdk-workspaces";
  fs::path out = root / "chat";
  VideoSetup() {
    fs::create_directories(out);
    std::string body(kVideoBytes, '\0');
    std::mt19937_64 rng(3);
    // The fixed seed gives the same bytes on every run. The bound i + 8 keeps the last memcpy
    // inside the string, and as 64 MiB divides by 8, no tail is left unfilled.
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(body.data() + i, &v, 8);
    }
    media.set_states({"succeeded"});
    media.set_content({.body = std::move(body), .piece = 256 * 1024});
  }
};

VideoSetup& video_setup() {
  static VideoSetup s;
  return s;
}

void BM_VideoCheckStreamsIntoWorkspace(benchmark::State& state) {
  auto& s = video_setup();
  auto dir = app_lib::core::server::media_route::validate_output_dir(s.root, s.out.string());
  if (!dir) return state.SkipWithError("no output folder");
  // Incremented before use: the first id ends in 000000000001 and the sixteenth in 000000000010,
  // because the last group is twelve hex digits.
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A fresh job each time: a saved job would not be downloaded again.
    const std::string job = fmt::format("00000000-0000-4000-8000-{:012x}", ++n);
    auto r = app_lib::async_runtime().block_on(video::check_video_job(*dir, "bench", s.media.base_url(), job));
    // Three layers, tested in the order that keeps each dereference valid: what block_on returned,
    // the check's own result, then a variant that may hold something other than Saved.
    if (!r || !*r || !std::holds_alternative<video::Saved>(**r)) return state.SkipWithError("check failed");
    state.PauseTiming();
    fs::remove(std::get<video::Saved>(**r).path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVideoBytes));
}
// This thread mostly waits in block_on, so the byte rate has to come from wall time and not from
// the thread's CPU time.
BENCHMARK(BM_VideoCheckStreamsIntoWorkspace)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CurlVideoDownload(benchmark::State& state) {
  auto& s = video_setup();
  if (!bench_tools::on_path("curl")) return state.SkipWithError("curl not installed");
  const std::string out = (s.scratch.path() / "curl.mp4").string();
  const std::string url = s.media.base_url() + "/v1/media/video/00000000-0000-4000-8000-000000000000/content";
  for (auto _ : state) {
    // With -f an HTTP error status becomes a failing exit, so an error page is not counted as a
    // download.
    if (!bench_tools::run_tool({"curl", "-sf", "-o", out, url})) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVideoBytes));
}
BENCHMARK(BM_CurlVideoDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A photograph-like picture: smooth gradients, with a little noise for the
// JPEG (a PNG of that noise would pass the 12 MiB limit).
std::vector<unsigned char> picture_rows(unsigned noise) {
  std::vector<unsigned char> rgb(4096u * 4096u * 3u);
  std::mt19937 rng(9);
  for (std::size_t y = 0; y < 4096; ++y) {
    for (std::size_t x = 0; x < 4096; ++x) {
      unsigned char* p = &rgb[(y * 4096 + x) * 3];
      // x / 16 runs from 0 to 255 across a row; noise of up to 3 can carry 255 to 258, which the
      // mask wraps to 2. Testing noise first also avoids a modulo by zero.
      p[0] = static_cast<unsigned char>((x / 16 + (noise ? rng() % noise : 0)) & 0xff);
      p[1] = static_cast<unsigned char>((y / 16 + (noise ? rng() % noise : 0)) & 0xff);
      p[2] = static_cast<unsigned char>(((x + y) / 32) & 0xff);
    }
  }
  return rgb;
}

std::string jpeg_picture() {
  auto rgb = picture_rows(4);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // Must be set before the compressor is created, which already reports through it. libjpeg's
  // standard handler exits the process on a fatal error, so the calls below have no failure result
  // to test.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null pointer, libjpeg allocates and grows the buffer itself, but the caller owns it:
  // jpeg_destroy_compress does not release it, hence the free below.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = 4096;
  cinfo.image_height = 4096;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set first; the quality comes after, or the defaults would
  // overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (cinfo.next_scanline < 4096) {
    JSAMPROW row = &rgb[cinfo.next_scanline * 4096u * 3u];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes and settles out and size, so the copy has to come after it.
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

void BM_NormalizeJpeg4096(benchmark::State& state) {
  static const std::string jpeg = jpeg_picture();
  for (auto _ : state) {
    auto png = image::normalize_to_png(jpeg, /*declared_jpeg=*/true);
    if (!png) return state.SkipWithError("refused");
    benchmark::DoNotOptimize(png);
  }
  state.counters["peak_rss_mib"] = media_peak_rss_mib();
}
BENCHMARK(BM_NormalizeJpeg4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NormalizePng4096(benchmark::State& state) {
  // The rows and their copy in the picture take 48 MiB each and are both alive while encoding,
  // which shows in the peak reported below.
  static const std::string png_in = [] {
    auto rgb = picture_rows(0);
    image::RgbImage picture{4096, 4096, std::vector<std::uint8_t>(rgb.begin(), rgb.end())};
    return image::encode_png(picture, SIZE_MAX).value_or(std::string());
  }();
  for (auto _ : state) {
    auto png = image::normalize_to_png(png_in, /*declared_jpeg=*/false);
    if (!png) return state.SkipWithError("refused (over 12 MiB?)");
    benchmark::DoNotOptimize(png);
  }
  state.counters["peak_rss_mib"] = media_peak_rss_mib();
}
BENCHMARK(BM_NormalizePng4096)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
