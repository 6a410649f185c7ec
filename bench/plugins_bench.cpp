// Plugins: installing a signed 20 MB plugin from a folder (copy without links,
// SHA-256 of every file, Ed25519 check, staged swap) beside `cp -r` of the same
// folder; and one fetch of a signed 4 MiB catalog from the release storage
// fake over TLS (two downloads, signature, parse); and a registry install of
// the largest bundle the limits allow from the same fake, beside `curl -o` and
// `bsdtar -xf` of that bundle.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "src/core/plugins/installer.h"
#include "src/core/plugins/registry.h"
#include "src/core/plugins/registry_install.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
namespace installer = app_lib::core::plugins::installer;
namespace registry = app_lib::core::plugins::registry;
using boost::asio::awaitable;

// Prepares signed plugin content, then times the installer and the registry client against
// command-line tools doing the plain copying, downloading and unpacking. The folder benchmarks
// build a new signed folder per run, while the registry ones share a single TLS storage fake and
// put their own catalog into it before the loop. Each fixture's constructor sets the publisher key
// variable, so the one built last decides which signatures are accepted. The folder benchmarks are
// registered first, which leaves the release fake's key in place for the registry ones. Fixed
// seeds make the content the same on every run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Holds a plugin folder whose sidecar is signed by its own signer, and publishes that signer's
// public key through the environment. It must therefore exist before the install that verifies the
// folder.
struct SignedFolder {
  bench_support::ScratchDir scratch{"quorrel-plugins-bench"};
  test_support::PluginSigner signer;
  fs::path source;

  SignedFolder() {
    source = scratch.path() / "source";
    fs::create_directories(source);
    // A plugin holds only its manifest and its handler: the 20 MB are the handler.
    std::string handler = "def run(args):\n    return args\n";
    const std::string noise = random_bytes(20u << 20, 1);
    // Each 64 bytes of noise become one 64-byte line: "# ", 61 letters and a newline. The 20 MiB
    // give 327,680 such lines, so the handler keeps that size and is still valid Python, being
    // comments after the first function.
    for (std::size_t i = 0; i < noise.size(); i += 64) {
      handler += "# ";
      for (std::size_t j = i; j < std::min(noise.size(), i + 61); ++j)
        handler += static_cast<char>('a' + (noise[j] & 15));
      handler += '\n';
    }
    // The same strings are written to disk and signed, so the sidecar matches the files byte for
    // byte. The sidecar is not in the map, as it cannot cover itself.
    std::map<std::string, std::string> files{
        {"plugin.json", R"({"id":"bench","name":"Bench","version":"1","tools":[]})"}, {"handler.py", handler}};
    for (const auto& [name, bytes] : files) test_support::PluginSigner::write(source / name, bytes);
    test_support::PluginSigner::write(source / "plugin.sig.json", signer.sidecar(files));
    ::setenv("QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex().c_str(), 1);
  }
};

// Stands in for the installer's Blender step and succeeds at once, so the figures hold no Blender
// work. The lambda captures nothing and ignores its reference parameters, so the coroutine has
// nothing that could dangle.
installer::BlenderStep no_blender() {
  return [](const installer::BlenderExtension&, const std::string&) -> awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
}

void BM_PluginInstallFromPath20MB(benchmark::State& state) {
  SignedFolder folder;
  const fs::path root = folder.scratch.path() / "plugins";
  fs::create_directories(root);
  // The root is not emptied between iterations: the first installs into an empty folder, later
  // ones find the plugin already there.
  for (auto _ : state) {
    auto r =
        app_lib::async_runtime().block_on(installer::install_plugin_from_source(root, folder.source, no_blender()));
    // The outer result comes from block_on, the inner one from the installer. The error text is
    // read only when the outer one holds a value and the inner one has failed.
    if (!r || !*r) {
      state.SkipWithError(r && !*r ? ("install failed: " + r->error()).c_str() : "install failed");
      break;
    }
  }
}
BENCHMARK(BM_PluginInstallFromPath20MB)->Unit(benchmark::kMillisecond);

void BM_PluginCopyCpR20MB(benchmark::State& state) {
  SignedFolder folder;
  const fs::path target = folder.scratch.path() / "copy";
  const std::string command = "cp -r '" + folder.source.string() + "' '" + target.string() + "'";
  for (auto _ : state) {
    std::error_code ec;
    // If the target existed, cp -r would copy into it as copy/source instead of creating it. The
    // removal is inside the timed loop, so from the second iteration it is part of the figure.
    fs::remove_all(target, ec);
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp -r failed");
  }
}
BENCHMARK(BM_PluginCopyCpR20MB)->Unit(benchmark::kMillisecond);

// The registry client is built once per process, so every registry bench
// talks to this one release storage fake and trusts its CA.
struct ReleaseFake {
  bench_support::ScratchDir scratch{"quorrel-release-bench"};
  test_support::PluginSigner signer;
  // Declared before storage, whose TLS identity is issued from this CA; members are built in
  // declaration order.
  fakes::TestCa ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Bench CA"}});
  fakes::FakeReleaseStorage storage{"k", fakes::issue_identity(ca)};

  // The variables have to be set before the first registry call, because the client is built once.
  // The connect-to entry sends localhost:443 to the fake's actual port, so the URLs in the
  // catalogs need no port number.
  ReleaseFake() {
    // The temporary stream closes at the end of the statement, so the certificate is complete on
    // disk before a client can load it.
    std::ofstream(scratch.path() / "ca.pem") << ca.cert_pem;
    ::setenv("QUORREL_RELEASE_STORAGE_URL", "https://localhost", 1);
    ::setenv("QUORREL_HTTP_CA_FILE", (scratch.path() / "ca.pem").c_str(), 1);
    ::setenv("QUORREL_HTTP_CONNECT_TO", ("localhost:443:127.0.0.1:" + std::to_string(storage.port())).c_str(), 1);
    ::setenv("QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex().c_str(), 1);
  }
};
ReleaseFake& release_fake() {
  static ReleaseFake fake;
  return fake;
}

void BM_PluginCatalogFetch4MiB(benchmark::State& state) {
  auto& fake = release_fake();
  auto& storage = fake.storage;
  auto& signer = fake.signer;

  nlohmann::json plugins = nlohmann::json::array();
  std::string catalog;
  // Has no end condition: it leaves through the break once one more entry would pass the limit.
  // The whole document is serialised every round, which is slow but gives the exact size, and it
  // all happens before timing starts.
  for (int i = 0;; ++i) {
    plugins.push_back({{"id", "p" + std::to_string(i)},
                       {"name", "Plugin"},
                       {"version", "1.0.0"},
                       {"description", std::string(200, 'd')},
                       {"publisher", "Quorrel"},
                       {"official", true},
                       {"sizeBytes", 1000},
                       {"bundleUrl", "https://localhost/b/p" + std::to_string(i) + ".zip"},
                       {"bundleSha256", std::string(64, 'a')},
                       {"requirements", nlohmann::json::array({"Blender 4.2+"})}});
    std::string next = nlohmann::json{{"schemaVersion", 1}, {"plugins", plugins}}.dump();
    // The oversized text is dropped, so catalog keeps the last version that still fitted; a size
    // equal to the limit is accepted.
    if (next.size() > registry::kCatalogLimit) break;
    catalog = std::move(next);
  }
  storage.set_file("/version/plugins/catalog.json", {.body = catalog});
  // Signs the very string that is served, because a signature covers bytes: the same JSON written
  // out differently would not match.
  storage.set_file("/version/plugins/catalog.json.sig", {.body = signer.sign_hex(catalog)});
  for (auto _ : state) {
    auto r = app_lib::async_runtime().block_on(registry::fetch_catalog());
    if (!r || !*r) state.SkipWithError("fetch failed");
  }
  // Counts the catalog alone; the signature download is in the time but not in the byte rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(catalog.size()) * state.iterations());
}
BENCHMARK(BM_PluginCatalogFetch4MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The largest plugin the bundle limits let through: a handler just under
// 32 MiB of incompressible bytes beside its manifest and signature.
struct BigBundle {
  std::string bytes;
  // Publishes the bundle and a catalog naming it at the shared fake, replacing the catalog any
  // earlier benchmark put there. It must run before the install looks the plugin up.
  BigBundle() {
    auto& fake = release_fake();
    const std::string manifest = R"({"id":"bigone","name":"Big","version":"1","tools":[]})";
    // 32 MiB less 4,096 bytes is 33,550,336 bytes. Random bytes hardly compress, so the zip stays
    // about as large as the handler.
    const std::string handler = random_bytes((32u << 20) - 4096, 7);
    bytes = test_support::make_zip(
        {{"plugin.json", manifest},
         {"handler.py", handler},
         {"plugin.sig.json", fake.signer.sidecar({{"plugin.json", manifest}, {"handler.py", handler}})}});
    // The path matches bundleUrl in the catalog below, and the size and SHA-256 there are computed
    // from these same bytes.
    fake.storage.set_file("/b/bigone.zip", {.body = bytes});
    const std::string catalog =
        nlohmann::json{
            {"schemaVersion", 1},
            {"plugins", nlohmann::json::array({{{"id", "bigone"},
                                                {"name", "Big"},
                                                {"version", "1"},
                                                {"description", "d"},
                                                {"publisher", "P"},
                                                {"official", false},
                                                {"sizeBytes", bytes.size()},
                                                {"bundleUrl", "https://localhost/b/bigone.zip"},
                                                {"bundleSha256", test_support::PluginSigner::sha256_hex(bytes)},
                                                {"requirements", nlohmann::json::array()}}})}}
            .dump();
    fake.storage.set_file("/version/plugins/catalog.json", {.body = catalog});
    fake.storage.set_file("/version/plugins/catalog.json.sig", {.body = fake.signer.sign_hex(catalog)});
  }
};

void BM_PluginRegistryInstallBigBundle(benchmark::State& state) {
  // Built ahead of the loop, so generating, zipping and signing are not timed.
  BigBundle bundle;
  const fs::path root = release_fake().scratch.path() / "plugins";
  fs::create_directories(root);
  for (auto _ : state) {
    auto r = app_lib::async_runtime().block_on(registry::install_from_registry(root, "bigone", no_blender()));
    if (!r || !*r) state.SkipWithError(r && !*r ? ("install failed: " + r->error()).c_str() : "install failed");
  }
  // The rate is based on the zip's size, as in the curl benchmark, so the two can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(bundle.bytes.size()) * state.iterations());
}
BENCHMARK(BM_PluginRegistryInstallBigBundle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PluginBundleCurlAndBsdtar(benchmark::State& state) {
  BigBundle bundle;
  auto& fake = release_fake();
  const fs::path dir = fake.scratch.path() / "unpacked";
  const fs::path file = fake.scratch.path() / "bigone.zip";
  // Uses the same CA file and port mapping as the registry client. The && chain stops at the first
  // failing step and passes its status on, so one test after std::system covers all three. No
  // signature or hash is checked here.
  const std::string command = "curl -sf --cacert '" + (fake.scratch.path() / "ca.pem").string() +
                              "' --connect-to localhost:443:127.0.0.1:" + std::to_string(fake.storage.port()) +
                              " -o '" + file.string() + "' https://localhost/b/bigone.zip && mkdir -p '" +
                              dir.string() + "' && bsdtar -xf '" + file.string() + "' -C '" + dir.string() + "'";
  for (auto _ : state) {
    std::error_code ec;
    // Clears the unpacked files so that bsdtar writes into a new folder; the command's mkdir -p
    // creates it again.
    fs::remove_all(dir, ec);
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or bsdtar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bundle.bytes.size()) * state.iterations());
}
BENCHMARK(BM_PluginBundleCurlAndBsdtar)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
