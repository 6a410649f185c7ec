// A download set of 1 GiB (eight files of 128 MiB) from the loopback fake,
// fetched and verified against its SHA-256 digests by the download commands,
// beside `curl -o` of the same files followed by `sha256sum -c`.
// QUORREL_DOWNLOAD_BENCH_MB sets another total size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "platform/async/runtime.h"
#include "src/core/downloads/commands.h"
#include "src/core/downloads/helpers.h"
#include "src/core/downloads/models.h"
#include "src/core/state.h"
#include "tests/fakes/fake_crash_service.h"

namespace {

namespace fs = std::filesystem;
namespace downloads = app_lib::core::downloads;
namespace state = app_lib::core::state;

constexpr std::size_t kDownloadFiles = 8;

std::size_t total_bytes() {
  const char* mb = std::getenv("QUORREL_DOWNLOAD_BENCH_MB");
  return (mb && std::atoi(mb) > 0 ? static_cast<std::size_t>(std::atoi(mb)) : 1024u) << 20;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

struct Setup {
  bench_support::ScratchDir scratch{"quorrel-downloads-bench"};
  fakes::FakeCrashService server;
  std::map<std::string, std::shared_ptr<const std::string>> files;  // by target
  std::map<std::string, std::string> digests;                       // by target
  std::size_t bytes = 0;

  Setup() {
    const std::size_t each = total_bytes() / kDownloadFiles;
    std::mt19937_64 rng(17);
    std::string sums;
    for (std::size_t i = 0; i < kDownloadFiles; ++i) {
      auto body = std::make_shared<std::string>(each, '\0');
      for (std::size_t k = 0; k + 8 <= body->size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(body->data() + k, &v, 8);
      }
      const std::string target = fmt::format("/models/part{}.bin", i);
      digests[target] = sha256_hex(*body);
      sums += fmt::format("{}  part{}.bin\n", digests[target], i);
      files[target] = std::move(body);
      bytes += each;
    }
    std::ofstream(scratch.path() / "SHA256SUMS") << sums;
    server.set_responder([this](const fakes::ReceivedRequest& r) {
      auto found = files.find(r.target);
      if (found == files.end()) return fakes::Reply{404, {}, "no such model"};
      fakes::Reply reply{200, {}, ""};
      if (r.method == "HEAD") {
        reply.announced_length = found->second->size();
      } else {
        reply.body = *found->second;
      }
      return reply;
    });
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DownloadSetVerified(benchmark::State& st) {
  auto& s = setup();
  auto runtime = platform::async::Runtime::create({.name = "downloads-bench", .worker_threads = 2});
  if (!runtime) return st.SkipWithError("no runtime");
  auto manager = state::make_shared_locked<state::DownloadManagerState>();
  for (auto _ : st) {
    const fs::path data = bench_support::fresh_dir("downloads-ours");
    std::vector<downloads::models::DownloadItem> items;
    for (const auto& [target, digest] : s.digests) {
      items.push_back({.url = s.server.base_url() + target,
                       .save_path = "models" + target.substr(target.rfind('/')),
                       .sha256 = digest});
    }
    downloads::helpers::SetEnv env{.emit = [](std::string_view, const platform::desktop::JsonText&) {},
                                   .data_folder = data,
                                   .runtime = runtime->handle()};
    auto r = runtime->block_on(downloads::commands::download_files(manager, env, std::move(items), {}, "bench"));
    if (!r || !*r) return st.SkipWithError("download set failed");
  }
  runtime->shutdown();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.bytes));
}
BENCHMARK(BM_DownloadSetVerified)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CurlThenSha256sum(benchmark::State& st) {
  auto& s = setup();
  if (!bench_tools::on_path("curl") || !bench_tools::on_path("sha256sum")) {
    return st.SkipWithError("curl or sha256sum not installed");
  }
  for (auto _ : st) {
    const fs::path dir = bench_support::fresh_dir("downloads-curl");
    fs::copy_file(s.scratch.path() / "SHA256SUMS", dir / "SHA256SUMS");
    std::vector<std::string> curl = {"curl", "-sf"};
    for (const auto& [target, digest] : s.digests) {
      curl.push_back("-o");
      curl.push_back((dir / target.substr(target.rfind('/') + 1)).string());
      curl.push_back(s.server.base_url() + target);
    }
    if (!bench_tools::run_tool(curl)) return st.SkipWithError("curl failed");
    if (!bench_tools::run_tool({"sh", "-c", fmt::format("cd '{}' && sha256sum -c --quiet SHA256SUMS", dir.string())})) {
      return st.SkipWithError("sha256sum failed");
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.bytes));
}
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
