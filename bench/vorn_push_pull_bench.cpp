// Push and pull of a whole repository over loopback against git in the same
// run, on the 100,000-file mixed tree of the commit benchmark (10,000
// directories, files of 1 to 20 KiB, about 1 GiB), its bytes drawn from a
// generator so that neither side gets it for free from compression.
//
// Ours, each command a vorn_probe child against the fake revision server in
// this process, over grpc://127.0.0.1 (services and storage over gRPC) and
// vorn://127.0.0.1 (storage over QUIC):
//   push: the commit of the staged tree (staging is not timed) into a fresh
//         repository on the server, ending when the server holds every
//         fragment and the branch head;
//   pull: the sync of a second working copy, its stores empty, to that
//         revision, realizing the whole tree.
// Git's: `git push` of the committed tree into a fresh bare repository over
// file:// and into one served by `git daemon --enable=receive-pack` on
// 127.0.0.1, and `git clone` from each.
// Each row gives the wall time, MB/s of the tree's bytes and the command's
// own peak resident set ("peak_rss_mib", the child and its helpers, not the
// server). VORN_PUSH_BENCH_FILES picks another file count (a multiple of 10).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "tests/fakes/quic/fake_revision_quic.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"

#ifdef QUORREL_VORN_PROBE_PATH
namespace {

namespace stdfs = std::filesystem;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::FakeRevisionQuic;

constexpr int kFilesPerDir = 10;
constexpr const char* kRepositoryId = "7e57be9c7e57be9c7e57be9c7e57be9c";
constexpr const char* kEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";

int file_count() {
  const char* text = std::getenv("VORN_PUSH_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kFilesPerDir ? n : 100000;
}

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line of `out` that starts with `prefix`, without it.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  return found;
}

uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The fake revision server: its gRPC front, and for vorn:// its QUIC front
// named as the storage, both writing into one model.
struct Server {
  std::unique_ptr<FakeRevisionQuic> quic;
  FakeRevisionGrpc grpc;

  explicit Server(bool over_quic) {
    vorn::environment::v1::EnvironmentGetResponse answer;
    auto* environment = answer.mutable_environment();
    if (over_quic) {
      quic = std::make_unique<FakeRevisionQuic>();
      environment->mutable_endpoint()->set_storage_url(quic->url("vorn"));
      quic->on_value_written(
          [this](const std::string& key, const std::string& value, const std::optional<std::string>& payload) {
            grpc.storage_value_written(key.substr(0, 32), value, payload);
          });
    }
    grpc.answer(kEnvironmentPath, {.messages = {answer.SerializeAsString()}});
  }
  std::string remote() const { return std::string(quic ? "vorn://" : "grpc://") + grpc.address() + "/bench"; }
  size_t fragments() const { return quic ? quic->fragment_count() : grpc.fragment_count(); }
  // The revisions the server's one branch holds.
  size_t pushed() const {
    auto model = grpc.model();
    return model.history.size() == 1 ? model.history.begin()->second.size() : 0;
  }
};

struct Fixture {
  bench_support::ScratchDir scratch{"vorn-push-pull-bench"};
  stdfs::path source = scratch.path() / "source";
  stdfs::path git_dir = scratch.path() / "source.git";
  int files = file_count();
  uint64_t bytes = 0;
  bool git_ready = false;
  pid_t daemon = -1;
  uint16_t daemon_port = 0;
  std::string error;

  // One transport's server and the revision pushed to it, kept for the pull.
  struct Pushed {
    std::unique_ptr<Server> server;
    std::string revision;
    std::string remote_line;  // the pushing copy's configuration line naming the server
  };
  std::optional<Pushed> grpc_pushed;
  std::optional<Pushed> quic_pushed;

  static void fill(std::string& bytes, uint64_t seed) {
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(bytes.data() + i, &state, std::min<size_t>(8, bytes.size() - i));
    }
  }

  Fixture() {
    for (int d = 0; d < files / kFilesPerDir; ++d) stdfs::create_directories(source / ("d" + std::to_string(d)));
    std::string content;
    for (int i = 0; i < files; ++i) {
      content.resize(1024 * (1 + (i * 7) % 20));
      fill(content, static_cast<uint64_t>(i));
      std::ofstream(
          source / ("d" + std::to_string(i / kFilesPerDir)) / ("f" + std::to_string(i % kFilesPerDir) + ".bin"),
          std::ios::binary)
          << content;
      bytes += content.size();
    }
    if (!bench_tools::on_path("git")) return;
    git_ready = bench_tools::run_measured({"git", "--git-dir=" + git_dir.string(), "init", "-q"}).ok;
    std::ofstream(git_dir / "info" / "exclude") << ".vorn/\n";
    git_ready = git_ready && git({"add", "-A"}).ok && git({"commit", "-q", "-m", "bench"}).ok;
    // The daemon serves the repositories under its base folder, pushes included.
    const stdfs::path served = scratch.path() / "served";
    stdfs::create_directories(served);
    daemon_port = free_tcp_port();
    std::vector<std::string> args{"git",
                                  "daemon",
                                  "--reuseaddr",
                                  "--export-all",
                                  "--enable=receive-pack",
                                  "--listen=127.0.0.1",
                                  "--port=" + std::to_string(daemon_port),
                                  "--base-path=" + served.string(),
                                  served.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&daemon, argv[0], &actions, nullptr, argv.data(), environ) != 0) daemon = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Start-up is waited for here, outside every measurement.
    for (int tries = 0; daemon > 0 && tries < 200 && !accepts(daemon_port); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Fixture() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  }

  bench_tools::ToolRun git(std::vector<std::string> args) const {
    std::vector<std::string> all{
        "git", "--git-dir=" + git_dir.string(),   "--work-tree=" + source.string(), "-c", "user.name=bench",
        "-c",  "user.email=bench@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    return bench_tools::run_measured(std::move(all), {.cwd = source});
  }

  // One vorn_probe command; its standard output, and the run.
  std::pair<bench_tools::ToolRun, std::string> vorn(const stdfs::path& home, std::vector<std::string> args) const {
    args.insert(args.begin(), {QUORREL_VORN_PROBE_PATH, "cmd"});
    const stdfs::path out = home / "probe.out";
    bench_tools::MeasuredOptions options{
        .cwd = home,
        .env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(), "VORN_GLOBAL_PATH=" + (home / "global").string()},
        .out = out.string(),
        .err = (home / "probe.err").string()};
    auto run = bench_tools::run_measured(std::move(args), options);
    std::string printed = read(out);
    if (lines_starting(printed, "code ") != std::vector<std::string>{"0"}) run.ok = false;
    if (!run.ok) {
      // What the failing command said, for whoever reads the run.
      const std::string said = printed + read(home / "probe.err");
      std::fprintf(stderr, "%s\n", said.substr(said.size() > 4000 ? said.size() - 4000 : 0).c_str());
    }
    return {run, printed};
  }

  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

void report(benchmark::State& state, const bench_tools::ToolRun& run, uint64_t bytes) {
  state.SetIterationTime(run.ms / 1000.0);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / (run.ms / 1000.0);
  state.counters["peak_rss_mib"] = run.peak_rss_mib;
}

// Stages the source tree into a fresh repository on a fresh server and
// commits it, the commit measured; nothing when a step fails.
std::optional<Fixture::Pushed> push(Fixture& f, bool over_quic, benchmark::State* state) {
  Fixture::Pushed pushed{.server = std::make_unique<Server>(over_quic), .revision = {}, .remote_line = {}};
  std::error_code ignored;
  stdfs::remove_all(f.source / ".vorn", ignored);
  const stdfs::path home = bench_support::fresh_dir(over_quic ? "push-home-quic" : "push-home-grpc");
  const std::string tree = f.source.string();
  if (!f.vorn(home, {"repository::create", tree, "url=" + pushed.server->remote(), std::string("id=") + kRepositoryId})
           .first.ok ||
      !f.vorn(home, {"file::stage", tree, "scan", tree}).first.ok)
    return std::nullopt;
  auto [run, out] = f.vorn(home, {"revision::commit", tree, "message=bench"});
  const auto committed = lines_starting(out, "committed ");
  if (!run.ok || committed.size() != 1 || pushed.server->pushed() != 1 || pushed.server->fragments() == 0)
    return std::nullopt;
  pushed.revision = committed[0].substr(0, committed[0].find(' '));
  std::istringstream config(read(f.source / ".vorn" / "config.toml"));
  for (std::string line; std::getline(config, line);)
    if (line.starts_with("remote_url")) pushed.remote_line = line;
  if (state) report(*state, run, f.bytes);
  stdfs::remove_all(home, ignored);
  return pushed;
}

void BM_VornPush(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const bool over_quic = state.range(0) != 0;
  for (auto _ : state) {
    auto pushed = push(f, over_quic, &state);
    if (!pushed) return state.SkipWithError("the push failed");
    (over_quic ? f.quic_pushed : f.grpc_pushed) = std::move(pushed);
  }
}

void BM_VornPull(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const bool over_quic = state.range(0) != 0;
  auto& pushed = over_quic ? f.quic_pushed : f.grpc_pushed;
  if (!pushed) pushed = push(f, over_quic, nullptr);
  if (!pushed) return state.SkipWithError("the push before the pull failed");
  for (auto _ : state) {
    const stdfs::path home = bench_support::fresh_dir(over_quic ? "pull-home-quic" : "pull-home-grpc");
    const stdfs::path copy = home / "copy";
    stdfs::create_directories(copy);
    // A working copy of the pushed repository with stores of its own,
    // created offline and then pointed at the server.
    if (!f.vorn(home,
                {"repository::create", copy.string(), "--offline", "url=bench", std::string("id=") + kRepositoryId})
             .first.ok)
      return state.SkipWithError("the second working copy cannot be created");
    std::string config;
    std::istringstream lines(read(copy / ".vorn" / "config.toml"));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("remote_url")) config += line + "\n";
    std::ofstream(copy / ".vorn" / "config.toml", std::ios::trunc) << pushed->remote_line << "\n" << config;
    auto [run, out] = f.vorn(home, {"revision::sync", copy.string()});
    if (!run.ok || lines_starting(out, "synced " + pushed->revision).size() != 1)
      return state.SkipWithError("the pull failed");
    const std::string last = "d" + std::to_string((f.files - 1) / kFilesPerDir) + "/f" +
                             std::to_string((f.files - 1) % kFilesPerDir) + ".bin";
    if (read(copy / last) != read(f.source / last)) return state.SkipWithError("the pulled tree differs");
    report(state, run, f.bytes);
    std::error_code ignored;
    stdfs::remove_all(home, ignored);
  }
  pushed.reset();  // the server's copy of the tree is no longer needed
}

enum class GitRemote { File, Daemon };

std::string git_url(const Fixture& f, GitRemote remote) {
  if (remote == GitRemote::File) return "file://" + (f.scratch.path() / "bare.git").string();
  return "git://127.0.0.1:" + std::to_string(f.daemon_port) + "/daemon.git";
}

stdfs::path git_bare_path(const Fixture& f, GitRemote remote) {
  return remote == GitRemote::File ? f.scratch.path() / "bare.git" : f.scratch.path() / "served" / "daemon.git";
}

void BM_GitPush(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const auto remote = static_cast<GitRemote>(state.range(0));
  if (!f.git_ready || (remote == GitRemote::Daemon && !accepts(f.daemon_port)))
    return state.SkipWithError("git or its daemon is not available");
  for (auto _ : state) {
    const stdfs::path bare = git_bare_path(f, remote);
    std::error_code ignored;
    stdfs::remove_all(bare, ignored);
    if (!bench_tools::run_measured({"git", "init", "-q", "--bare", bare.string()}).ok)
      return state.SkipWithError("the bare repository cannot be made");
    auto run = f.git({"push", "-q", git_url(f, remote), "HEAD:refs/heads/main"});
    if (!run.ok) return state.SkipWithError("git push failed");
    report(state, run, f.bytes);
  }
}

void BM_GitClone(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const auto remote = static_cast<GitRemote>(state.range(0));
  if (!f.git_ready || (remote == GitRemote::Daemon && !accepts(f.daemon_port)))
    return state.SkipWithError("git or its daemon is not available");
  if (!stdfs::exists(git_bare_path(f, remote) / "refs" / "heads" / "main"))
    return state.SkipWithError("nothing was pushed to clone");
  for (auto _ : state) {
    const stdfs::path clone = bench_support::fresh_dir("git-clone");
    auto run = bench_tools::run_measured({"git", "clone", "-q", "-b", "main", git_url(f, remote), clone.string()});
    if (!run.ok) return state.SkipWithError("git clone failed");
    report(state, run, f.bytes);
    std::error_code ignored;
    stdfs::remove_all(clone, ignored);
  }
}

// In this order: each pull reads what its push left; the servers' copies
// are let go after their pulls.
BENCHMARK(BM_VornPush)->Arg(0)->Arg(1)->ArgName("quic")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VornPull)->Arg(0)->Arg(1)->ArgName("quic")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GitPush)->Arg(0)->Arg(1)->ArgName("daemon")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GitClone)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("daemon")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
#endif  // QUORREL_VORN_PROBE_PATH
