// The update download: a 500 MiB archive from the loopback release storage
// fake, fetched, size-checked and signature-verified by the updater, beside
// curl -o fetching the same file and minisign -Vm verifying it.
// QUORREL_UPDATE_BENCH_MB sets another size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sodium.h>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/runtime.h"
#include "src/core/updater/resumable_download.h"
#include "tests/fakes/fake_release_storage.h"

namespace {

namespace fs = std::filesystem;
namespace rd = app_lib::core::updater::resumable_download;

// Unset, non-numeric, zero or negative values fall back to 500. The number is widened before the
// shift, so 4096 becomes 4 GiB instead of overflowing an int. "100" gives 104,857,600 bytes.
std::size_t archive_bytes() {
  const char* mb = std::getenv("QUORREL_UPDATE_BENCH_MB");
  return (mb && std::atoi(mb) > 0 ? static_cast<std::size_t>(std::atoi(mb)) : 500u) << 20;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length macro counts the closing NUL, which the last resize drops: "abc" needs 5 characters
// and comes back as the 4 of "YWJj".
std::string base64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One archive, its minisign key pair and signature, served by one fake.
struct DownloadSetup {
  // Declared first and so destroyed last, after the fake storage.
  bench_support::ScratchDir scratch{"quorrel-update-bench"};
  fakes::FakeReleaseStorage storage;
  std::string archive;
  std::string pubkey_b64, signature_b64;
  // Stays false when minisign is missing or one of its two runs fails; the benchmarks check it
  // before they use anything else here.
  bool ready = false;

  DownloadSetup() {
    if (!bench_tools::on_path("minisign")) return;
    archive.resize(archive_bytes());
    // The fixed seed gives the same archive for the same size on every run.
    std::mt19937_64 rng(5);
    // Fills eight bytes at a time. The size is a whole number of MiB, so no tail is left over.
    for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(archive.data() + i, &v, 8);
    }
    const fs::path dir = scratch.path();
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // minisign signs it.
    std::ofstream(dir / "archive", std::ios::binary) << archive;
    // -W makes a key without a password, so no prompt blocks the run. Signing starts only if key
    // generation succeeded, and it writes archive.minisig beside the archive.
    ready =
        bench_tools::run_tool(
            {"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string(), "-f"}) &&
        bench_tools::run_tool({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "archive").string()});
    pubkey_b64 = base64(read_file(dir / "key.pub"));
    signature_b64 = base64(read_file(dir / "archive.minisig"));
    storage.set_archive(archive, "\"bench\"");
  }
};

// Built on the first call and shared by the three benchmarks. Each calls it before its loop, so
// generating and signing the archive is not timed.
DownloadSetup& download_setup() {
  static DownloadSetup s;
  return s;
}

void BM_UpdateDownloadVerified(benchmark::State& state) {
  auto& s = download_setup();
  if (!s.ready) return state.SkipWithError("minisign not installed");
  auto policy = rd::default_policy();
  // Raises the limit to 1 TiB so that a large QUORREL_UPDATE_BENCH_MB does not run into the
  // default policy.
  policy.max_bytes = std::uint64_t{1} << 40;
  for (auto _ : state) {
    rd::UpdateRequest req{
        .headers = {}, .version = "9.9.9", .url = s.storage.archive_url(), .signature = s.signature_b64};
    auto r = app_lib::async_runtime().block_on(
        rd::download_verified_update(req, s.pubkey_b64, s.scratch.path() / "updater-downloads", policy, nullptr));
    // Checks two layers, the outcome of block_on and then that of the download inside it, before
    // comparing the length.
    if (!r || !*r || (*r)->size() != s.archive.size()) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive.size()));
}
BENCHMARK(BM_UpdateDownloadVerified)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
  auto& s = download_setup();
  if (!s.ready || !bench_tools::on_path("curl")) return state.SkipWithError("curl or minisign not installed");
  const std::string out = (s.scratch.path() / "curl.out").string();
  for (auto _ : state) {
    // -f turns an HTTP error status into a failing exit code, so an error page is not timed as a
    // download. Each iteration overwrites the same output file.
    if (!bench_tools::run_tool({"curl", "-sf", "-o", out, s.storage.archive_url()})) {
      return state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive.size()));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Verification alone, from the file on disk. The updater's run does both jobs, so its time
// compares with this one and BM_CurlDownload added together.
void BM_MinisignVerify(benchmark::State& state) {
  auto& s = download_setup();
  if (!s.ready) return state.SkipWithError("minisign not installed");
  const fs::path dir = s.scratch.path();
  for (auto _ : state) {
    // No signature path is given, so minisign takes archive.minisig next to the archive.
    if (!bench_tools::run_tool(
            {"minisign", "-V", "-p", (dir / "key.pub").string(), "-m", (dir / "archive").string()})) {
      return state.SkipWithError("minisign failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive.size()));
}
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
