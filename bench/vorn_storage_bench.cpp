// Content addressing and fragment compression: BLAKE3 hashing against the
// `b3sum` tool and zstd level-6 fragment compression against the `zstd` tool,
// each on the same data in the same run. The tools' figures include starting
// a process (about a millisecond), which the sizes here keep small.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorn_base::types::Fragment;
using vorn_storage::compress::CompressionMode;

// Both inputs must stay whole multiples of kStorageFragment: the loops below take a full fragment
// at each offset and would otherwise read past the end. The sizes here give 1,024 fragments to
// hash and 128 to compress.
constexpr size_t kHashBytes = 256u << 20;        // BLAKE3 input
constexpr size_t kCorpusBytes = 32u << 20;       // compression input
constexpr size_t kStorageFragment = 256u << 10;  // one fragment

// Mesh-export-like text: vertex, normal and face lines with random numbers.
std::vector<uint8_t> make_corpus(size_t n) {
  // The fixed seed makes the generator give the same sequence on each run.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coord(-10.0, 10.0);
  std::vector<uint8_t> out;
  // The loop may overshoot n by part of a line; the spare 128 bytes hold that without moving the
  // buffer.
  out.reserve(n + 128);
  char line[128];
  uint64_t face = 1;
  while (out.size() < n) {
    int len;
    switch (rng() % 3) {
      case 0: len = std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", coord(rng), coord(rng), coord(rng)); break;
      case 1:
        len =
            std::snprintf(line, sizeof line, "vn %.4f %.4f %.4f\n", coord(rng) / 10, coord(rng) / 10, coord(rng) / 10);
        break;
      default:
        len = std::snprintf(line, sizeof line, "f %llu/%llu %llu/%llu %llu/%llu\n", (unsigned long long)face,
                            (unsigned long long)face, (unsigned long long)face + 1, (unsigned long long)face + 1,
                            (unsigned long long)face + 2, (unsigned long long)face + 2);
        // Each face uses three new indices, so "f 1/1 2/2 3/3" is followed by "f 4/4 5/5 6/6".
        face += 3;
    }
    // len leaves out the terminating zero, so none gets into the text.
    out.insert(out.end(), line, line + len);
  }
  // Cuts back to exactly n bytes, which may end the data in the middle of a line.
  out.resize(n);
  return out;
}

std::vector<uint8_t> make_random(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> out(n);
  // Only whole groups of 8 bytes are filled: n = 20 would leave the last 4 bytes zero. kHashBytes
  // divides by 8, so nothing is left over.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The data sets and their files, made once per run.
struct Data {
  // The buffers are initialized before the constructor body runs, which is why the body can write
  // them to files.
  std::vector<uint8_t> random = make_random(kHashBytes);
  std::vector<uint8_t> corpus = make_corpus(kCorpusBytes);
  fs::path dir;
  fs::path random_file;
  fs::path corpus_file;
  fs::path corpus_zst;

  Data() {
    dir = bench_support::fresh_dir("vorn-storage");
    random_file = dir / "random.bin";
    corpus_file = dir / "corpus.obj";
    // Only the name is set here; BM_Zstd_CliDecompress creates the file.
    corpus_zst = dir / "corpus.obj.zst";
    write(random_file, random);
    write(corpus_file, corpus);
  }
  static void write(const fs::path& p, const std::vector<uint8_t>& v) {
    // The temporary stream closes with the statement, so the file is complete before a tool opens
    // it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
};

// The first call generates both buffers and writes both files. The fragment benchmarks make that
// call before their loop, so it stays out of their time.
Data& data() {
  static Data d;
  return d;
}

using bench_tools::on_path;
using bench_tools::run_tool;

// --- BLAKE3 ------------------------------------------------------------------------

void BM_Blake3_HashSlice(benchmark::State& state) {
  const auto& in = data().random;
  // DoNotOptimize keeps the compiler from dropping a hash whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(vorn_storage::hash::hash_slice(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Blake3_HashSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fragment at a time, as the content write path hashes.
void BM_Blake3_HashFragments(benchmark::State& state) {
  const auto& in = data().random;
  for (auto _ : state) {
    for (size_t off = 0; off < in.size(); off += kStorageFragment)
      benchmark::DoNotOptimize(vorn_storage::hash::hash_slice({in.data() + off, kStorageFragment}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Blake3_HashFragments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool on the same bytes, from a file in the page cache; threads 1 is the
// like-for-like figure, 0 lets the tool use every core.
void BM_Blake3_B3sum(benchmark::State& state) {
  if (!on_path("b3sum")) {
    state.SkipWithError("b3sum not installed");
    return;
  }
  std::vector<std::string> args = {"b3sum", "--no-names"};
  // With 0 the option is left out altogether, and the tool's default applies.
  if (state.range(0) > 0) {
    args.push_back("--num-threads");
    args.push_back(std::to_string(state.range(0)));
  }
  args.push_back(data().random_file.string());
  for (auto _ : state) {
    if (!run_tool(args)) {
      state.SkipWithError("b3sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashBytes));
}
BENCHMARK(BM_Blake3_B3sum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- zstd ----------------------------------------------------------------------------

std::vector<std::pair<Fragment, vorn_base::types::Bytes>> compressed_corpus() {
  std::vector<std::pair<Fragment, vorn_base::types::Bytes>> out;
  const auto& in = data().corpus;
  for (size_t off = 0; off < in.size(); off += kStorageFragment) {
    // Describes an uncompressed fragment: no flags, and a payload as large as its content.
    Fragment plain{.flags = 0, .size_payload = kStorageFragment, .size_content = kStorageFragment};
    auto r = vorn_storage::compress::compress(plain, {in.data() + off, kStorageFragment}, CompressionMode::Zstd);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

void BM_Zstd_CompressFragments(benchmark::State& state) {
  const auto& in = data().corpus;
  size_t packed = 0;
  for (auto _ : state) {
    // Reset for each pass, so the ratio describes one trip over the corpus however many iterations
    // run.
    packed = 0;
    for (size_t off = 0; off < in.size(); off += kStorageFragment) {
      Fragment plain{.flags = 0, .size_payload = kStorageFragment, .size_content = kStorageFragment};
      auto r = vorn_storage::compress::compress(plain, {in.data() + off, kStorageFragment}, CompressionMode::Zstd);
      if (r) packed += r->second.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["level"] = vorn_storage::compress::zstd_compression_level();
  // Input size over packed size: 32 MiB packed into 8 MiB would show 4.0. The fallback to 1 avoids
  // dividing by zero when nothing was packed.
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(packed ? packed : 1);
}
BENCHMARK(BM_Zstd_CompressFragments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zstd_DecompressFragments(benchmark::State& state) {
  // Compression happens before the loop and is not timed.
  auto fragments = compressed_corpus();
  // One buffer serves all fragments; it is large enough because each holds exactly
  // kStorageFragment bytes of content.
  std::vector<uint8_t> dest(kStorageFragment);
  for (auto _ : state) {
    for (const auto& [header, payload] : fragments)
      benchmark::DoNotOptimize(vorn_storage::compress::decompress_into_slice(header, payload.span(), dest));
  }
  // Counts the bytes that come out, not the packed ones, and only for fragments that are in the
  // list.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fragments.size() * kStorageFragment));
}
BENCHMARK(BM_Zstd_DecompressFragments)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cuts the corpus as the zstd benchmark does, so the two throughput figures compare directly.
void BM_Lz4_CompressFragments(benchmark::State& state) {
  const auto& in = data().corpus;
  for (auto _ : state) {
    for (size_t off = 0; off < in.size(); off += kStorageFragment) {
      Fragment plain{.flags = 0, .size_payload = kStorageFragment, .size_content = kStorageFragment};
      benchmark::DoNotOptimize(
          vorn_storage::compress::compress(plain, {in.data() + off, kStorageFragment}, CompressionMode::Lz4));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Lz4_CompressFragments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool on the same corpus as one file (one stream, one thread), at the
// level in force.
void BM_Zstd_CliCompress(benchmark::State& state) {
  if (!on_path("zstd")) {
    state.SkipWithError("zstd not installed");
    return;
  }
  // Taken from the library so that both sides use one level; a level of 6 becomes "-6".
  std::string level = "-" + std::to_string(vorn_storage::compress::zstd_compression_level());
  for (auto _ : state) {
    // -c writes to standard output, so no packed file is left behind and the corpus stays for the
    // next iteration.
    if (!run_tool({"zstd", level, "-q", "-c", "--single-thread", data().corpus_file.string()})) {
      state.SkipWithError("zstd failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpusBytes));
}
BENCHMARK(BM_Zstd_CliCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zstd_CliDecompress(benchmark::State& state) {
  if (!on_path("zstd")) {
    state.SkipWithError("zstd not installed");
    return;
  }
  std::string level = "-" + std::to_string(vorn_storage::compress::zstd_compression_level());
  // Prepares the packed file outside the timed loop. The library may call this function several
  // times while it settles the iteration count, so -f is needed to replace the file from an
  // earlier call.
  if (!run_tool({"zstd", level, "-q", "-f", "--single-thread", data().corpus_file.string(), "-o",
                 data().corpus_zst.string()})) {
    state.SkipWithError("zstd failed");
    return;
  }
  for (auto _ : state) {
    if (!run_tool({"zstd", "-d", "-q", "-c", data().corpus_zst.string()})) {
      state.SkipWithError("zstd failed");
      return;
    }
  }
  // Uses the unpacked size, as BM_Zstd_DecompressFragments does, so the rates are in the same
  // terms.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpusBytes));
}
BENCHMARK(BM_Zstd_CliDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
