// One brellix exchange, from the process start to the key on its standard
// output: against the application's real listener (peer checks over the
// process table, the broker's key table) and against the tests' scripted
// listener that answers at once, in the same run.
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/keychain/memory.h"
#include "src/core/auth/brellix_listener.h"
#include "tests/fakes/scripted_unix_listener.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#ifdef QUORREL_BRELLIX_PATH

namespace {

namespace fs = std::filesystem;
namespace listener = app_lib::core::auth::brellix_listener;
using namespace std::chrono_literals;

// Base64 with the URL alphabet and no padding. Bits gather at the low end of v and leave six at a
// time. "Hi" is 01001000 01101001: 18 gives S, 6 gives G, and the last four bits, 1001, are filled
// up with two zeros to 36, which gives k, so the result is "SGk".
std::string b64url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // High bits that fall off the top of v have already been written; at most 12 bits are pending
    // at any time.
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += tbl[(v >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += tbl[(v << (6 - bits)) & 63];
  return out;
}

// Times the whole child process, start and exit included, so both benchmarks carry the same
// process cost and differ only in the listener that answers.
void run_exchanges(benchmark::State& state, const std::string& socket) {
  for (auto _ : state) {
    auto r = test_support::run_process({QUORREL_BRELLIX_PATH, socket}, {.timeout = 20s});
    // An exit code of 0 with nothing printed also counts as a failure, because the key is expected
    // on standard output.
    if (r.exit_code != 0 || r.out.empty()) {
      state.SkipWithError(("brellix failed: " + r.err).c_str());
      return;
    }
  }
}

// The bench process is the supervised agent: brellix is its direct child.
void BM_BrellixExchangeRealListener(benchmark::State& state) {
  // Declared first and so destroyed last: the store, the agent folder and the socket folder all
  // live in it.
  test_support::TempDir dir;
  auto store =
      *app_lib::secret_store::SecretStore::open(dir.path(), std::make_shared<platform::keychain::MemoryBackend>());
  // Three parts joined by dots, as in a signed token, with a placeholder as the signature.
  const std::string jwt = b64url("{\"alg\":\"none\"}") + "." + b64url(R"({"sub":"bench","session_id":"s1"})") + ".x";
  if (!store->set_session_many({{"session_token", app_lib::secret_store::to_bytes(jwt)}})) {
    state.SkipWithError("no session");
    return;
  }
  auto launch = store->relay_auth()->begin_identified_launch();
  fs::create_directories(dir / "agent");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // listener is built. Its port, 4242, is the one passed to the listener below.
  std::ofstream(dir / "agent" / "config.toml")
      << "model_provider = \"q\"\nchatgpt_base_url = \"http://127.0.0.1:4242/chatgpt-unsupported\"\n"
         "[model_providers.q]\nbase_url = \"http://127.0.0.1:4242/v1\"\n";
  fs::create_directories(dir / "rt");
  // Replaces the mode rather than adding to it, so group and others have no access to the socket's
  // folder.
  fs::permissions(dir / "rt", fs::perms::owner_all, fs::perm_options::replace);
  auto socket = listener::prepare_endpoint_in({{"os_temp", (dir / "rt").string()}});
  if (!launch || !socket) {
    state.SkipWithError("no launch or endpoint");
    return;
  }
  // Names the same program and single socket argument that run_exchanges starts, along with this
  // process's id and the ticket of the launch begun above.
  listener::BrellixListenerStartRequest request{
      listener::ScopedTokenCommandIpc{QUORREL_BRELLIX_PATH, {*socket}, std::nullopt, std::nullopt},
      (dir / "agent").string(), static_cast<std::uint32_t>(::getpid()), launch->ticket.encode()};
  auto runtime = listener::build_unix_brellix_listener_runtime(
      request, app_lib::secret_store::SecretStoreState::ready(store), 4242);
  if (!runtime) {
    state.SkipWithError(std::string(runtime.error().safe_code()).c_str());
    return;
  }
  // start() uses up the runtime, which is moved from here. The handle stays in scope until the
  // exchanges are done.
  auto handle = std::move(*runtime).start(request);
  if (!handle) {
    state.SkipWithError(std::string(handle.error().safe_code()).c_str());
    return;
  }
  run_exchanges(state, *socket);
}
BENCHMARK(BM_BrellixExchangeRealListener)->Unit(benchmark::kMillisecond);

void BM_BrellixExchangeScriptedListener(benchmark::State& state) {
  test_support::TempDir dir;
  const fs::path socket = dir / "brellix.sock";
  // Sends a fixed line without any checks, so this figure is the cost of the process and the
  // socket alone.
  fakes::ScriptedUnixListener fake(socket, {fakes::Send{"rk-bench\n"}});
  run_exchanges(state, socket.string());
}
BENCHMARK(BM_BrellixExchangeScriptedListener)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
