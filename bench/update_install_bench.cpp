// Installing a verified update when the temporary folder (/dev/shm) and the
// bundle (the scratch folder on disk) lie on different volumes: the staging
// install beside the bundle, unpacking straight from memory, beside
// `tar -xzf` into the temporary folder plus `mv` of the result next to the
// bundle (a copy across the volumes). 300 MiB of bundle by default;
// QUORREL_INSTALL_BENCH_MB sets another size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/updater/cross_device_install.h"
#include "tests/fakes/update_archive.h"

namespace {

namespace fs = std::filesystem;
namespace cdi = app_lib::core::updater::cross_device_install;

std::size_t bundle_bytes() {
  const char* mb = std::getenv("QUORREL_INSTALL_BENCH_MB");
  return (mb && std::atoi(mb) > 0 ? static_cast<std::size_t>(std::atoi(mb)) : 300u) << 20;
}

// Files of 8 MiB of random bytes (as compressed program files are) under one top folder.
struct InstallSetup {
  bench_support::ScratchDir disk{"quorrel-install-bench"};
  fs::path shm;
  std::string archive;
  bool ready = false;

  InstallSetup() {
    std::string templ = "/dev/shm/quorrel-install-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return;
    shm = templ;
    std::vector<fakes::ArchiveEntry> entries{{.path = "App/", .kind = fakes::ArchiveEntry::Kind::folder}};
    std::mt19937_64 rng(7);
    const std::size_t file = 8u << 20;
    for (std::size_t done = 0, i = 0; done < bundle_bytes(); done += file, ++i) {
      std::string bytes(file, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      entries.push_back({.path = "App/lib/part" + std::to_string(i), .content = std::move(bytes)});
    }
    archive = fakes::make_update_archive(entries);
    std::ofstream(shm / "update.tar.gz", std::ios::binary) << archive;
    fs::create_directories(disk.path() / "App");
    ready = true;
  }
  ~InstallSetup() {
    std::error_code ec;
    fs::remove_all(shm, ec);
  }
};

InstallSetup& install_setup() {
  static InstallSetup s;
  return s;
}

void BM_StagingInstallBesideBundle(benchmark::State& state) {
  auto& s = install_setup();
  if (!s.ready) return state.SkipWithError("no /dev/shm");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.archive.data()), s.archive.size());
  for (auto _ : state) {
    auto r = cdi::install_beside_bundle(s.disk.path() / "App", bytes, "precheck");
    if (!r) return state.SkipWithError(r.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle_bytes()));
}
BENCHMARK(BM_StagingInstallBesideBundle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_TarXzfThenMvAcrossVolumes(benchmark::State& state) {
  auto& s = install_setup();
  if (!s.ready || !bench_tools::on_path("tar") || !bench_tools::on_path("mv")) {
    return state.SkipWithError("tar, mv or /dev/shm missing");
  }
  const fs::path unpacked = s.shm / "unpacked";
  const fs::path beside = s.disk.path() / "App.new";
  for (auto _ : state) {
    fs::create_directories(unpacked);
    if (!bench_tools::run_tool({"tar", "-xzf", (s.shm / "update.tar.gz").string(), "-C", unpacked.string()}) ||
        !bench_tools::run_tool({"mv", (unpacked / "App").string(), beside.string()})) {
      return state.SkipWithError("tar or mv failed");
    }
    state.PauseTiming();
    fs::remove_all(beside);
    fs::remove_all(unpacked);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle_bytes()));
}
BENCHMARK(BM_TarXzfThenMvAcrossVolumes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
