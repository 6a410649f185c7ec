// The token store's map file: replacing it whole (0600 temporary sibling,
// fsync, rename, folder sync) beside the in-place rewrite (truncate and write)
// of the same bytes that it replaced, for a map of 100 identities.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vorn-credential/src/token_store.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vorn_credential::token_store;

std::vector<ts::RemoteIdentity> hundred_identities() {
  std::vector<ts::RemoteIdentity> remotes;
  for (int r = 0; r < 10; ++r) {
    ts::RemoteIdentity remote{.remote = "https://auth" + std::to_string(r) + ".example.org/" + std::string(32, 'a'),
                              .token = {}};
    for (int u = 0; u < 10; ++u) {
      remote.token.push_back(ts::IdentityToken{.user_id = "user-" + std::to_string(u),
                                               .token = std::string(900, 'T'),
                                               .acceptable_root_domains = {"example.org", "auth.example.org"},
                                               .refresh_token = std::string(200, 'R'),
                                               .refresh_expires = 1'700'000'000'000,
                                               .scope = "openid offline_access"});
    }
    remotes.push_back(std::move(remote));
  }
  return remotes;
}

fs::path scratch() { return bench_support::fresh_dir("vorn-token-store"); }

void BM_TokenMapAtomicReplace(benchmark::State& state) {
  fs::path dir = scratch();
  ::setenv("VORN_AUTH_PATH", dir.c_str(), 1);
  auto remotes = hundred_identities();
  for (auto _ : state) {
    auto stored = ts::store_token_map(remotes);
    if (!stored) state.SkipWithError(stored.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ts::write_token_map(remotes)->size()));
}
BENCHMARK(BM_TokenMapAtomicReplace)->Unit(benchmark::kMicrosecond);

void BM_TokenMapInPlace(benchmark::State& state) {
  fs::path dir = scratch();
  std::string text = *ts::write_token_map(hundred_identities());
  fs::path file = dir / "tokenstore.toml";
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      state.SkipWithError("in-place write failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenMapInPlace)->Unit(benchmark::kMicrosecond);

}  // namespace
