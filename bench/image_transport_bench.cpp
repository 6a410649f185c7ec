// The image transport: rewriting a body of eight 1920x1080 screenshot PNGs to
// lossless WebP cold (converting) and warm (answered by the cache), beside
// cwebp with the same settings on the same files one after another; and the
// JPEG screenshot transport beside cjpeg on one screenshot.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/server/png_fixtures_test_support.h"
#include "src/core/server/screenshot_transport.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"

namespace {

namespace wt = app_lib::core::server::webp_transport;
namespace fs = std::filesystem;

// Screenshot-like: flat panels, gradients and a little texture.
std::string screenshot_png(int seed, std::string* rgb_out = nullptr) {
  const int w = 1920, h = 1080;
  std::string rgb(static_cast<std::size_t>(w) * h * 3, '\0');
  // A fixed start value makes the noise the same on every run. Xorshift would stay at zero forever
  // if it started there, and seeds 0 to 7 keep it well away from zero.
  std::uint32_t state = 2463534242u + seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The generator steps for flat pixels too, so the noise at a position depends only on the
      // seed and that position.
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      unsigned char* p = reinterpret_cast<unsigned char*>(&rgb[(static_cast<std::size_t>(y) * w + x) * 3]);
      bool panel = x < 320 || y < 60;
      bool viewport = !panel && x > 400 && y > 100;
      // The sums have to fit in a byte or the gradient would wrap. The largest red is (1919 + 70)
      // / 8 + 3 = 251 with seed 7, the largest green 1079 / 5 + 3 = 218, and the largest blue 2998
      // / 12 = 249.
      p[0] = panel ? 48 : viewport ? static_cast<unsigned char>((x + seed * 10) / 8 + (state & 3)) : 200;
      p[1] = panel ? 50 : viewport ? static_cast<unsigned char>(y / 5 + (state >> 8 & 3)) : 200;
      p[2] = panel ? 56 : viewport ? static_cast<unsigned char>((x + y) / 12) : 205;
    }
  }
  if (rgb_out) *rgb_out = rgb;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Encoded bytes are collected in `out` through the callback, so `out` must outlive the write
  // struct.
  png_set_write_fn(png, &out, png_fixtures::write_memory, png_fixtures::no_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y)
    png_write_row(png, reinterpret_cast<png_bytep>(&rgb[static_cast<std::size_t>(y) * w * 3]));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Holds one set of pixels in the forms the benchmarks need: PNG files for cwebp and the JPEG
// transport, a JSON request body for the rewrite, and the raw RGB of image 0 for cjpeg.
struct Corpus {
  std::vector<std::string> pngs;
  std::string body;
  std::string rgb0;
  Corpus() {
    std::string parts;
    for (int i = 0; i < 8; ++i) {
      // The seed shifts the red gradient and changes the noise, so the eight images differ and
      // none repeats an earlier one within the body.
      pngs.push_back(screenshot_png(i, i == 0 ? &rgb0 : nullptr));
      if (!parts.empty()) parts += ",";
      // The URL goes between the quotes without JSON escaping, so it must not contain quotes or
      // backslashes.
      parts += R"({"type":"input_image","image_url":")" + png_fixtures::png_url(pngs.back()) + R"("})";
    }
    body = R"({"model":"m","input":[{"type":"message","role":"user","content":[)" + parts + "]}]}";
  }
};
// Built on the first call and shared afterwards. The benchmarks call it before their timing loops,
// which keeps the PNG encoding out of the results.
const Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_RewriteEightScreenshots_Cold(benchmark::State& state) {
  const auto& c = corpus();
  wt::RewriteStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    // Without a reset in every iteration, the second would find the images converted by the first.
    // The pause keeps the reset itself out of the measured time.
    wt::internal::reset_cache_for_tests();
    state.ResumeTiming();
    stats = wt::plan_rewrite(c.body).stats;
  }
  state.counters["bytes_before"] = static_cast<double>(stats.bytes_before);
  state.counters["bytes_after"] = static_cast<double>(stats.bytes_after);
  state.counters["swapped"] = static_cast<double>(stats.swapped);
}
BENCHMARK(BM_RewriteEightScreenshots_Cold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RewriteEightScreenshots_Warm(benchmark::State& state) {
  const auto& c = corpus();
  // Clearing and then filling the cache once, untimed, makes the result independent of which
  // benchmarks ran earlier.
  wt::internal::reset_cache_for_tests();
  (void)wt::plan_rewrite(c.body);
  wt::RewriteStats stats;
  for (auto _ : state) {
    auto plan = wt::plan_rewrite(c.body);
    // The warm time includes building the new body, while the cold loop times planning alone.
    benchmark::DoNotOptimize(wt::splice(c.body, plan.replacements));
    stats = plan.stats;
  }
  state.counters["encoded"] = static_cast<double>(stats.encoded);
  state.counters["bytes_after"] = static_cast<double>(stats.bytes_after);
}
BENCHMARK(BM_RewriteEightScreenshots_Warm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Cwebp_EightScreenshots_Sequential(benchmark::State& state) {
  if (!bench_tools::on_path("cwebp")) return state.SkipWithError("cwebp not installed");
  const auto& c = corpus();
  bench_support::ScratchDir scratch("quorrel-bench-webp");
  const fs::path& dir = scratch.path();
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // cwebp reads them.
  for (std::size_t i = 0; i < c.pngs.size(); ++i) std::ofstream(dir / (std::to_string(i) + ".png")) << c.pngs[i];
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.pngs.size(); ++i) {
      auto in = (dir / (std::to_string(i) + ".png")).string();
      bench_tools::run_tool({"cwebp", "-quiet", "-lossless", "-m", "1", "-q", "25", "-exact", in, "-o",
                             (dir / (std::to_string(i) + ".webp")).string()});
    }
  }
  std::uintmax_t total = 0;
  // These are plain file sizes, with no base64 or JSON around them.
  for (std::size_t i = 0; i < c.pngs.size(); ++i) total += fs::file_size(dir / (std::to_string(i) + ".webp"));
  state.counters["webp_bytes"] = static_cast<double>(total);
}
// Wall-clock time is needed here because the work happens in child processes, which this process's
// CPU time would not show.
BENCHMARK(BM_Cwebp_EightScreenshots_Sequential)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_TransportImageFromPng(benchmark::State& state) {
  const auto& c = corpus();
  app_lib::core::server::screenshot_transport::TransportImage image;
  for (auto _ : state) image = app_lib::core::server::screenshot_transport::transport_image_from_png(c.pngs[0], false);
  state.counters["jpeg_bytes"] = static_cast<double>(image.bytes);
  // Reports 0 when the result carries no quality.
  state.counters["quality"] = image.quality.value_or(0);
}
BENCHMARK(BM_TransportImageFromPng)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Cjpeg_Quality85(benchmark::State& state) {
  if (!bench_tools::on_path("cjpeg")) return state.SkipWithError("cjpeg not installed");
  const auto& c = corpus();
  bench_support::ScratchDir scratch("quorrel-bench-jpeg");
  const fs::path& dir = scratch.path();
  {
    std::ofstream ppm(dir / "s.ppm", std::ios::binary);
    // A binary PPM is this short header followed by bare RGB rows. The size must match the one in
    // `screenshot_png`: 1920 * 1080 * 3 = 6,220,800 bytes.
    ppm << "P6\n1920 1080\n255\n" << c.rgb0;
  }
  for (auto _ : state) {
    // Sampling of 1x1 keeps colour at full resolution instead of cjpeg's default subsampling.
    bench_tools::run_tool(
        {"cjpeg", "-quality", "85", "-sample", "1x1", "-outfile", (dir / "s.jpg").string(), (dir / "s.ppm").string()});
  }
  state.counters["jpeg_bytes"] = static_cast<double>(fs::file_size(dir / "s.jpg"));
}
BENCHMARK(BM_Cjpeg_Quality85)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
