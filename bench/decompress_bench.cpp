// Unpacking a 200 MB zip (many small members and a few large ones) with the
// decompress command's extractor, beside `bsdtar -xf` on the same archive.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/filesystem/archive.h"
#include "src/core/filesystem/zip_builder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace archive = app_lib::core::filesystem::archive;
namespace test_util = app_lib::core::filesystem::test_util;

constexpr std::size_t kSmallMembers = 4000;
constexpr std::size_t kSmallBytes = 10'000;
constexpr std::size_t kLargeMembers = 4;
constexpr std::size_t kLargeBytes = 40'000'000;

// Text-like bytes that compress about as well as source files do.
std::string sample(std::size_t size, std::mt19937& rng) {
  static const char* words[] = {"vertex ", "mesh ", "scene ", "light ", "camera ", "material ", "0.25 ", "\n"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += words[rng() % 8];
  out.resize(size);
  return out;
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = bench_support::fresh_dir("decompress");
    std::mt19937 rng(7);
    std::vector<test_util::ZipMember> members;
    for (std::size_t i = 0; i < kSmallMembers; ++i) {
      members.push_back({"small/" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt",
                         sample(kSmallBytes, rng), test_util::ZipMethod::deflate});
    }
    for (std::size_t i = 0; i < kLargeMembers; ++i) {
      members.push_back({"large/blob" + std::to_string(i) + ".bin", sample(kLargeBytes, rng),
                         i % 2 == 0 ? test_util::ZipMethod::zstd : test_util::ZipMethod::stored});
    }
    std::ofstream(d / "bench.zip", std::ios::binary) << test_util::build_zip(members);
    return d;
  }();
  // The archive and both outputs take 600 MB; they go when the run ends.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

constexpr double kArchiveTotalBytes = double(kSmallMembers * kSmallBytes + kLargeMembers * kLargeBytes);

void BM_DecompressZip(benchmark::State& state) {
  const fs::path zip = scratch() / "bench.zip";
  const fs::path out = scratch() / "ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    state.ResumeTiming();
    auto r = archive::extract_zip(fd, out, archive::Limits{});
    ::close(fd);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["MB/s"] = benchmark::Counter(kArchiveTotalBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecompressZip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BsdtarZip(benchmark::State& state) {
  if (!bench_tools::on_path("bsdtar")) {
    state.SkipWithError("bsdtar is not installed");
    return;
  }
  const fs::path zip = scratch() / "bench.zip";
  const fs::path out = scratch() / "bsdtar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (!bench_tools::run_tool({"bsdtar", "-xf", zip.string(), "-C", out.string()}))
      state.SkipWithError("bsdtar failed");
  }
  state.counters["MB/s"] = benchmark::Counter(kArchiveTotalBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BsdtarZip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
