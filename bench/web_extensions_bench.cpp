// One clean install run of the shipped web extensions with a 64 MiB
// coding-agent archive (authentication, manifest, unpack into staging,
// verification before and after promotion), beside `tar -xzf` of the same
// archive plus `sha256sum -c` of its files. The archive holds 8 MiB files of
// random bytes, as compressed bundles do; its compressed size stays under
// the 64 MiB limit.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/setup/web_extensions.h"
#include "tests/support/tgz_builder.h"

namespace {

namespace fs = std::filesystem;
namespace web_extensions = app_lib::core::setup::web_extensions;

constexpr std::size_t kFileBytes = 8u << 20;
constexpr std::size_t kFiles = 7;  // 56 MiB of content: the archive stays within 64 MiB

struct Setup {
  bench_support::ScratchDir scratch{"quorrel-extensions-bench"};
  std::string digest;
  std::size_t content = 0;

  Setup() {
    test_support::TgzBuilder b;
    b.dir("package/").file("package/package.json", R"({"name":"@quorrel/rarur-agent","main":"lib/part0"})");
    std::mt19937_64 rng(11);
    std::string sums;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string bytes(kFileBytes, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      sums += fmt::format("{}  package/lib/part{}\n", hex(bytes), i);
      b.file("package/lib/part" + std::to_string(i), std::move(bytes));
      content += kFileBytes;
    }
    const std::string archive = b.bytes();
    digest = hex(archive);
    fs::create_directories(pre());
    std::ofstream(pre() / "quorrel-rarur-agent-0.0.1.tgz", std::ios::binary) << archive;
    std::ofstream(scratch.path() / "SHA256SUMS") << sums;
  }
  static std::string hex(std::string_view bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
  }
  fs::path pre() const { return scratch.path() / "res" / "resources" / "pre-install"; }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_InstallRunWith64MiBAgent(benchmark::State& state) {
  auto& s = setup();
  std::size_t run = 0;
  for (auto _ : state) {
    const fs::path extensions = s.scratch.path() / fmt::format("ext{}", run++);
    auto r = web_extensions::install_extensions(web_extensions::RunOptions{.extensions = extensions,
                                                                           .resource_dir = s.scratch.path() / "res",
                                                                           .clean = true,
                                                                           .anchor = {.digest = s.digest}});
    if (!r) return state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    fs::remove_all(extensions);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.content));
}
BENCHMARK(BM_InstallRunWith64MiBAgent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TarExtractAndSha256sumCheck(benchmark::State& state) {
  auto& s = setup();
  if (!bench_tools::on_path("tar") || !bench_tools::on_path("sha256sum")) return state.SkipWithError("no tar");
  std::size_t run = 0;
  for (auto _ : state) {
    const fs::path out = s.scratch.path() / fmt::format("tar{}", run++);
    fs::create_directories(out);
    if (!bench_tools::run_tool(
            {"tar", "-xzf", (s.pre() / "quorrel-rarur-agent-0.0.1.tgz").string(), "-C", out.string()})) {
      return state.SkipWithError("tar failed");
    }
    if (!bench_tools::run_tool({"sh", "-c",
                                "cd '" + out.string() + "' && sha256sum --quiet -c '" +
                                    (s.scratch.path() / "SHA256SUMS").string() + "'"})) {
      return state.SkipWithError("sha256sum failed");
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.content));
}
BENCHMARK(BM_TarExtractAndSha256sumCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
