// The loopback server beside nginx in one run: `/health` with the same body
// and headers from both, loaded by wrk (HTTP/1.1, 64 connections and one, and
// 64 with a connection per request) and h2load (h2c with prior knowledge, 64
// connections and one). BM_PeerOwnerLookup times the same-user check that
// every accepted connection pays. Prints each
// figure and the ratio ours / nginx. nginx runs one worker from a config
// written to a temporary folder.
//
//   quorrel_bench --benchmark_filter=LoopbackServerVsNginx
//   LOOPBACK_BENCH_SECONDS=3         shorter runs (default 10)
//   LOOPBACK_BENCH_SERVER_CPUS=0-3   pins both servers (taskset list)
//   LOOPBACK_BENCH_WORKERS=1         our server on a runtime of its own with this many
//                                    workers (default: the application's server runtime)
//   LOOPBACK_BENCH_CLIENT_CPUS=4-7   pins wrk and h2load (set both or neither:
//                                    the clients otherwise inherit the servers' set)
//   LOOPBACK_BENCH_ROUNDS=5          each row alternates ours and nginx this many
//                                    times (default 1) and prints the medians: on a
//                                    machine shared with other work, load that comes
//                                    and goes then falls on both sides alike
//
// Beside the client's figures, each row gives the server's own CPU time per
// request (user and system, all its threads): the cost of a request, which the
// client's figures show only once the server's cores are full.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench/external_tools.h"
#include "platform/async/runtime.h"
#include "platform/facts/socket_owner.h"
#include "src/core/server/http_server.h"
#include "src/core/server_runtime.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace server = app_lib::core::server;
using boost::asio::ip::tcp;

// What the server's own `/health` answers, so nginx sends the same bytes.
constexpr std::string_view kHealthBody = R"({"status":"ok","service":"quorrel-local"})";

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::uint16_t free_nginx_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

std::string pinned(const std::string& cpus, const std::string& command) {
  return cpus.empty() ? command : fmt::format("taskset -c {} {}", cpus, command);
}

// nginx in the foreground with one worker: one plain port and one h2c port
// (this nginx cannot speak both on one port).
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::string& cpus)
      : h1_port_(free_nginx_port()), h2_port_(free_nginx_port()) {
    const std::string location = fmt::format(
        "    location = /health {{\n"
        "      default_type application/json;\n"
        "      add_header access-control-allow-origin \"*\";\n"
        "      add_header access-control-allow-methods GET;\n"
        "      return 200 '{}';\n"
        "    }}\n",
        kHealthBody);
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "worker_processes 1;\n"
        "daemon off;\n"
        "pid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  server_tokens off;\n"
        "  keepalive_requests 100000000;\n"
        "  client_body_temp_path {0}/body;\n"
        "  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n"
        "  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n{3}  }}\n"
        "  server {{\n    listen 127.0.0.1:{2} http2;\n{3}  }}\n"
        "}}\n",
        dir.string(), h1_port_, h2_port_, location);
    std::string conf = (dir / "nginx.conf").string();
    std::string prefix = dir.string();
    std::vector<std::string> args;
    if (!cpus.empty()) args = {"taskset", "-c", cpus};
    const char* binary = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    for (std::string a : {binary, "-p", prefix.c_str(), "-c", conf.c_str()}) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 200 && pid_ != 0 && !(accepts(h1_port_) && accepts(h2_port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  pid_t pid() const { return pid_; }
  ~Nginx() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return pid_ != 0 && accepts(h1_port_) && accepts(h2_port_); }
  std::uint16_t h1_port() const { return h1_port_; }
  std::uint16_t h2_port() const { return h2_port_; }

 private:
  std::uint16_t h1_port_;
  std::uint16_t h2_port_;
  pid_t pid_ = 0;
};

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;  // h2load: the mean (it reports no percentiles)
  double cpu_us_per_request = 0;
  bool ok = false;
};

// User and system CPU seconds of one process, all its threads (/proc/<pid>/stat).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: state is the 3rd field.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string item; fields >> item;) f.push_back(item);
  if (f.size() < 13) return 0;
  // utime and stime are fields 14 and 15, the 12th and 13th after the name.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of a process and of its children (nginx's worker).
double tree_cpu_seconds(pid_t root) {
  double total = process_cpu_seconds(root);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == root) total += process_cpu_seconds(static_cast<pid_t>(std::stol(name)));
  }
  return total;
}

// Runs one load and adds the server's CPU time per request to its figures.
template <class Cpu, class Load>
Figures measured(Cpu cpu_seconds, int seconds, Load load) {
  const double before = cpu_seconds();
  Figures f = load();
  const double spent = cpu_seconds() - before;
  if (f.ok && f.rps > 0) f.cpu_us_per_request = spent * 1e6 / (f.rps * seconds);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of each figure over the rounds that succeeded; not ok when none did.
Figures median_of(const std::vector<Figures>& rounds) {
  Figures m;
  std::vector<double> rps, p50, p99, cpu;
  for (const auto& f : rounds) {
    if (!f.ok) continue;
    rps.push_back(f.rps);
    p50.push_back(f.p50_ms);
    p99.push_back(f.p99_ms);
    cpu.push_back(f.cpu_us_per_request);
  }
  m.ok = !rps.empty() && rps.size() == rounds.size();
  m.rps = median(rps);
  m.p50_ms = median(p50);
  m.p99_ms = median(p99);
  m.cpu_us_per_request = median(cpu);
  return m;
}

double latency_ms(std::string value) {
  value.erase(0, value.find_first_not_of(" \t"));
  double v = std::stod(value);
  std::string unit = value.substr(value.find_first_not_of("0123456789.") == std::string::npos
                                      ? value.size()
                                      : value.find_first_not_of("0123456789."));
  unit.erase(unit.find_last_not_of(" \t\n") + 1);
  if (unit == "us") return v / 1000.0;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000.0;
  return v;
}

std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line);
  ::pclose(pipe);
  return lines;
}

// wrk's "Requests/sec:" and the 50% and 99% rows of --latency.
// With `close`, every request comes on a connection of its own (the cost of
// accepting, the same-user check included, shows).
Figures run_wrk_load(const std::string& url, int connections, int seconds, const std::string& cpus,
                     bool close = false) {
  int threads = connections > 1 ? 2 : 1;
  auto lines = run_lines(pinned(cpus, fmt::format("wrk -t{} -c{} -d{}s --latency{} {}", threads, connections, seconds,
                                                  close ? " -H 'Connection: close'" : "", url)));
  Figures f;
  bool clean = true;
  for (const auto& text : lines) {
    if (auto at = text.find("Requests/sec:"); at != std::string::npos) {
      f.rps = std::stod(text.substr(at + 13));
      f.ok = true;
    }
    if (auto at = text.find(" 50%"); at != std::string::npos) f.p50_ms = latency_ms(text.substr(at + 4));
    if (auto at = text.find(" 99%"); at != std::string::npos) f.p99_ms = latency_ms(text.substr(at + 4));
    if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) clean = false;
  }
  f.ok = f.ok && clean;
  return f;
}

// h2load's "finished in …, N req/s" and the mean of "time for request".
Figures run_h2load(const std::string& url, int connections, int seconds, const std::string& cpus) {
  int threads = connections > 1 ? 2 : 1;
  auto lines =
      run_lines(pinned(cpus, fmt::format("h2load -t{} -c{} -m1 -D {} {}", threads, connections, seconds, url)));
  Figures f;
  bool clean = false;
  for (const auto& text : lines) {
    if (text.starts_with("finished in")) {
      auto comma = text.find(", ");
      f.rps = std::stod(text.substr(comma + 2));
      f.ok = true;
    }
    if (text.starts_with("requests:")) clean = text.find(" 0 failed") != std::string::npos;
    if (text.starts_with("time for request:")) {
      // min max mean sd +/- sd
      std::vector<std::string> cols;
      std::string rest = text.substr(17);
      std::size_t at = 0;
      while ((at = rest.find_first_not_of(" \t\n", at)) != std::string::npos) {
        std::size_t end = rest.find_first_of(" \t\n", at);
        cols.push_back(rest.substr(at, end - at));
        at = end;
      }
      if (cols.size() >= 3) f.p99_ms = latency_ms(cols[2]);
    }
  }
  f.ok = f.ok && clean;
  return f;
}

void BM_LoopbackServerVsNginx(benchmark::State& state) {
  for (const char* tool : {"wrk", "h2load", "nginx"}) {
    if (!bench_tools::on_path(tool) && ::access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
      state.SkipWithError(fmt::format("{} is not installed (scripts/bootstrap)", tool).c_str());
      return;
    }
  }
  const int seconds = std::stoi(env_or("LOOPBACK_BENCH_SECONDS", "10"));
  const std::string server_cpus = env_or("LOOPBACK_BENCH_SERVER_CPUS", "");
  const std::string client_cpus = env_or("LOOPBACK_BENCH_CLIENT_CPUS", "");
  test_support::TempDir dir;
  Nginx nginx(dir.path(), server_cpus);
  if (!nginx.ready()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  // Our server runs as the application runs it unless told otherwise: on the
  // server runtime. Its threads start here, before the pinning, so that they
  // are pinned with the rest of the process.
  const std::size_t workers = std::stoul(env_or("LOOPBACK_BENCH_WORKERS", "0"));
  std::optional<platform::async::Runtime> own;
  platform::async::Handle runtime = app_lib::server_runtime();
  if (workers != 0) {
    platform::async::RuntimeOptions options;
    options.name = "loopback-bench";
    options.worker_threads = workers;
    own.emplace(platform::async::Runtime::create(options).value());
    runtime = own->handle();
  }
  std::printf("server workers: %zu\n", workers != 0 ? workers : app_lib::kServerWorkerThreads);
  if (!server_cpus.empty()) bench_tools::run_tool({"taskset", "-p", "-a", "-c", server_cpus, std::to_string(getpid())});
  auto bound = server::http_server::bind_addr(runtime.executor(), "127.0.0.1:0");
  auto local = server::http_server::LocalServer::serve(std::move(*bound), server::http_server::minimal_context());
  const std::string ours = fmt::format("http://127.0.0.1:{}/health", local->port());
  const std::string theirs_h1 = fmt::format("http://127.0.0.1:{}/health", nginx.h1_port());
  const std::string theirs_h2 = fmt::format("http://127.0.0.1:{}/health", nginx.h2_port());

  const int rounds = std::max(1, std::stoi(env_or("LOOPBACK_BENCH_ROUNDS", "1")));
  const pid_t self = ::getpid();
  struct Row {
    std::string name;
    Figures ours;
    Figures nginx;
    double ratio = 0;  // median of the rounds' ratios
  };
  auto alternate = [&](std::string name, auto run_ours, auto run_theirs) {
    std::vector<Figures> ours_rounds, theirs_rounds;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
      // Ours: this process only, since the clients run as its children.
      ours_rounds.push_back(measured([&] { return process_cpu_seconds(self); }, seconds, run_ours));
      theirs_rounds.push_back(measured([&] { return tree_cpu_seconds(nginx.pid()); }, seconds, run_theirs));
      if (ours_rounds.back().ok && theirs_rounds.back().ok && theirs_rounds.back().rps > 0) {
        ratios.push_back(ours_rounds.back().rps / theirs_rounds.back().rps);
      }
    }
    return Row{std::move(name), median_of(ours_rounds), median_of(theirs_rounds), median(ratios)};
  };
  for (auto _ : state) {
    std::vector<Row> rows;
    for (int c : {64, 1}) {
      rows.push_back(alternate(
          fmt::format("h1 wrk -c{}", c), [&] { return run_wrk_load(ours, c, seconds, client_cpus); },
          [&] { return run_wrk_load(theirs_h1, c, seconds, client_cpus); }));
    }
    rows.push_back(alternate(
        "h1 wrk -c64 close", [&] { return run_wrk_load(ours, 64, seconds, client_cpus, /*close=*/true); },
        [&] { return run_wrk_load(theirs_h1, 64, seconds, client_cpus, /*close=*/true); }));
    for (int c : {64, 1}) {
      rows.push_back(alternate(
          fmt::format("h2c h2load -c{}", c), [&] { return run_h2load(ours, c, seconds, client_cpus); },
          [&] { return run_h2load(theirs_h2, c, seconds, client_cpus); }));
    }
    if (rounds > 1) std::printf("medians of %d alternating rounds\n", rounds);
    std::printf("%-18s %12s %12s %7s | %9s %9s | %9s %9s %7s | %8s %8s\n", "load", "ours rps", "nginx rps", "ratio",
                "ours p50", "nginx p50", "ours p99", "nginx p99", "p99 x", "ours us", "nginx us");
    for (const auto& r : rows) {
      if (!r.ours.ok || !r.nginx.ok) {
        std::printf("%-18s failed or saw errors (ours ok=%d, nginx ok=%d)\n", r.name.c_str(), r.ours.ok, r.nginx.ok);
        continue;
      }
      // h2load reports no percentiles: its row carries the mean in the p99 columns.
      // The last two columns: server CPU microseconds per request.
      std::printf("%-18s %12.0f %12.0f %7.2f | %9.3f %9.3f | %9.3f %9.3f %7.2f | %8.1f %8.1f%s\n", r.name.c_str(),
                  r.ours.rps, r.nginx.rps, r.ratio, r.ours.p50_ms, r.nginx.p50_ms, r.ours.p99_ms, r.nginx.p99_ms,
                  r.nginx.p99_ms > 0 ? r.ours.p99_ms / r.nginx.p99_ms : 0.0, r.ours.cpu_us_per_request,
                  r.nginx.cpu_us_per_request, r.name.starts_with("h2c") ? " (mean)" : "");
    }
    std::fflush(stdout);
    const Row& main_row = rows.front();
    state.counters["h1_c64_ratio"] = main_row.ratio;
    state.counters["h1_c64_ours_rps"] = main_row.ours.rps;
    state.counters["h1_c64_nginx_rps"] = main_row.nginx.rps;
    state.counters["h1_c64_ours_p99_ms"] = main_row.ours.p99_ms;
    state.counters["h1_c64_nginx_p99_ms"] = main_row.nginx.p99_ms;
  }
  local->shutdown();
}
BENCHMARK(BM_LoopbackServerVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

// The same-user check every accepted connection pays: one socket-diagnostics
// lookup of the peer's owner.
void BM_PeerOwnerLookup(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int accepted = ::accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    auto owner = platform::facts::tcp_peer_owner(accepted);
    if (!owner || *owner != ::geteuid()) {
      state.SkipWithError("the lookup did not find our own client");
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
  for (int fd : {accepted, client, listener}) ::close(fd);
}
BENCHMARK(BM_PeerOwnerLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
