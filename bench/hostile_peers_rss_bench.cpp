// The peak resident memory of the whole application (the `quorrel` program
// itself, started as the desktop starts it, in a home of its own) over 60 s
// beside one hostile peer each: an MCP server (tests/fakes/mcp/
// misbehaving_server.py) that sends twenty thousand pings, stops reading and
// floods notifications, over stdio and over streamable HTTP; one that pages
// its tools without end, with pages of two hundred thousand empty tools or of
// the largest message a client takes; one that answers the largest message a
// client takes to every tools/list, which the health check asks every 2 s,
// over stdio and over streamable HTTP; and the model service answering every picture, asked one after another,
// with about 20 KB of gzip that unpack to the reply's byte limit of small
// values. A well-behaved server gives the program's own figure beside them.
// The relay rows ask the program for one model turn after another from a
// model service that answers each with an event that never ends (1 GiB), or
// with a million frames each of a new name, and for the models list from
// one that sends 1 GiB of it; a long well-behaved stream and a real models
// list stand beside them. The MCP rows also have a server that, once
// initialized, stops reading and sends ping requests without end whose id is
// an object of about a million values. The download rows run the page's
// download_files through the script-driven probe (the application without
// its window) against a host that sends a body without end and no size, one
// that stalls after 64 KiB, and one that sends 1 GiB as declared.
// Every byte a peer sends: the relay's stream and models list answered whole
// and then with trailer fields without end, or in 1-byte chunks (a stream of
// 104 MB, a list of 2 MiB); an MCP server over streamable HTTP doing either;
// the product service answering the start-up uploads with trailers without
// end; the program's own loopback server sent requests whose trailers never
// end, or whose first chunk's extension never ends; and an MCP server whose
// initialize answer holds 60 MB, over stdio and HTTP.
// Peers that leave or stop reading: agents that send a turn or ask for the
// models list and leave before a silent model service answers, over HTTP/1.1
// and HTTP/2 (with the descriptors and upstream requests left at the end);
// an HTTP/2 client that opens streams past the limit and reads nothing; 600
// relay streams whose agents never read; 2,000 HTTP/1.1 connections holding
// unfinished heads of 60 KB, and 40 HTTP/2 connections of 128 streams with
// heads of 60 KB; a request body at its ceiling, then six of 100 MiB at once;
// a model service whose chunk extension never ends, to an agent that waits
// and then leaves; HTTP/2 WINDOW_UPDATE frames without end; a gzip answer
// of 2 MiB that inflates to 2 GiB to the readers that kept compression (the
// start-up uploads, the crash service, the models list); a header line of
// 1 MiB to them and to the relay. BM_TinyPieceRelayThroughput gives the
// relay's rate on a 64 MiB stream of 1-byte chunks, and
// BM_LargeStreamRelayThroughput on one well-behaved stream of 1 GiB, each
// beside a direct read of it by the same HTTP client.
//
// QUORREL_BENCH_PROGRAM names the program to measure (another build, an
// older one, say); its default is the one of this build. QUORREL_BENCH_BEFORE
// names an older build beside it: the rows of the peers that leave, the
// loopback rows and the throughput rows then run that one first
// (".../before:1") and this one next (".../before:0").
// QUORREL_BENCH_PROBE names the probe the download rows run (that build's).
// QUORREL_BENCH_PEER_SECONDS shortens the 60 s. A program past 2.5 GB is
// stopped there (the machine is shared) and its row says over_2_5_gb = 1.
//
// Counters: peak_mb (the program's VmHWM, MB), over_2_5_gb, ended_early (the
// program ended before the run did: a crash), and for the picture and relay rows the
// requests answered, those answered 502, the reply's gzip KB and its values;
// answered_431 for the loopback rows; relay_MB_per_s and direct_MB_per_s; and
// for the rows of peers that leave what each names (answered_503,
// upstream_open_at_end, descriptors_at_end, resident_mb_at_end,
// resident_mb_after_they_left, out_of_memory_lines and the like).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/async/runtime.h"
#include "platform/http/http_client.h"
#include "platform/keychain/keychain.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_route_files.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_media_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/support/free_port.h"
#include "tests/support/gzip.h"
#include "tests/support/h2_agent.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/preferred_port.h"

#if defined(QUORREL_MCP_PEERS_DIR) && defined(QUORREL_APP_PATH)

// Named, not anonymous: the whole-run program batches this file with other
// benchmarks, whose own helpers have the same short names.
namespace hostile_peers_bench {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kCapMb = 2500;
constexpr const char* kAppName = "HostilePeers";
const fs::path kServer = fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py";

std::string program() {
  const char* named = std::getenv("QUORREL_BENCH_PROGRAM");
  return named && *named ? named : QUORREL_APP_PATH;
}

// QUORREL_BENCH_BEFORE names an older build of the program: the rows that
// weigh its peers before and after run that one first (before:1), then the
// one above (before:0), side by side in the run.
std::optional<std::string> before_program() {
  const char* named = std::getenv("QUORREL_BENCH_BEFORE");
  if (!named || !*named) return std::nullopt;
  return std::string(named);
}

void before_and_after(benchmark::internal::Benchmark* b) {
  b->ArgName("before");
  if (before_program()) b->Arg(1);
  b->Arg(0);
}

std::string program_of(const benchmark::State& st) { return st.range(0) == 1 ? *before_program() : program(); }

// A row's name in its line on stderr, which says when the older program ran.
std::string row_of(const benchmark::State& st, const std::string& row) {
  return st.range(0) == 1 ? row + " (before)" : row;
}

#if defined(QUORREL_RARUR_PROBE_PATH)
// The script-driven probe of the download rows; QUORREL_BENCH_PROBE names
// another build's, to go with another QUORREL_BENCH_PROGRAM.
std::string probe_program() {
  const char* named = std::getenv("QUORREL_BENCH_PROBE");
  return named && *named ? named : QUORREL_RARUR_PROBE_PATH;
}
#endif

std::chrono::seconds run_length() {
  const char* text = std::getenv("QUORREL_BENCH_PEER_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// A file of /proc, read with read(2): a process that ends while it is read
// leaves what was read (a stream would throw there).
std::string proc_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// A figure of /proc/<pid>/status ("VmHWM:", "VmRSS:") in MB; none once the
// process is gone.
std::optional<double> status_mb(pid_t pid, std::string_view field) {
  const std::string text = proc_text(fmt::format("/proc/{}/status", pid));
  const auto at = text.find(std::string("\n") + std::string(field));
  if (at == std::string::npos) return std::nullopt;
  return std::atof(text.c_str() + at + 1 + field.size()) / 1024.0;
}

// Ends every fake server that runs in `home` (its environment names that
// home): the stdio servers a stopped program may leave behind.
void end_servers_of(const fs::path& home) {
  const std::string marker = "HOME=" + home.string() + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(e.path() / "cmdline").find(kServer.string()) == std::string::npos) continue;
    if (proc_text(e.path() / "environ").find(marker) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Ends a child of ours: SIGTERM, then SIGKILL past `grace`; reaped either way.
void end_child(pid_t pid, std::chrono::seconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A home the program runs in: its own data folders, no session bus (the
// secret store is the file one), the product service out of reach unless a
// row points it at its fake.
struct Home {
  bench_support::ScratchDir dir{"quorrel-hostile-peers"};
  fs::path data = dir.path() / "xdg-data" / kAppName / "data";
  fs::path app_data = dir.path() / "xdg-data" / "com.quorrel.app";
  std::map<std::string, std::string> env;
  std::string program = hostile_peers_bench::program();  // the one measure() runs

  Home() {
    fs::create_directories(data);
    fs::create_directories(app_data);
    fs::create_directories(dir.path() / "tmp");
    const fs::path shell = dir.path() / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
    env = {{"HOME", dir.path().string()},
           {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
           {"XDG_RUNTIME_DIR", dir.path().string()},
           {"TMPDIR", (dir.path() / "tmp").string()},
           {"APP_NAME", kAppName},
           {"PATH", "/usr/bin:/bin"},
           {"SHELL", shell.string()},
           {"NO_PROXY", "*"},
           {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
           {"QUORREL_MCP_RUNTIME_DIR", (dir.path() / "no-runtime").string()}};
    // The configuration upgrades have run: no server of theirs joins the row's.
    std::ofstream(data / "store.json") << json{{"mcp_version", 4}}.dump();
    std::ofstream(data / "mcp_config.json") << json{{"mcpServers", json::object()}}.dump();
  }

  void serve(const json& entry) const {
    std::ofstream(data / "mcp_config.json") << json{{"mcpServers", {{"hostile", entry}}}}.dump();
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }
};

struct Peak {
  double peak_mb = 0;
  bool over = false;
  bool ended_early = false;
  bool ended = false;  // reaped already
};

// Runs the program in `home` for the run's length, or until it passes the
// cap, reading its peak every 100 ms; `while_running` gets its pid (for a
// row that talks to it) and runs beside the reading. The program is then
// asked to exit, and any stdio server it left behind is ended.
// With `argv` the row runs that program instead (the script-driven probe),
// whose exit with status 0 ends the run.
template <class Beside>
Peak measure(const Home& home, Beside while_running, const std::vector<std::string>& argv = {}) {
  // The program falls back from its preferred port, which tests of this
  // machine may be waiting for.
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  const pid_t pid = spawn(argv.empty() ? std::vector<std::string>{home.program} : argv, home.environment(),
                          home.dir.path() / "program.out");
  Peak peak;
  if (pid <= 0) {
    peak.ended_early = true;
    return peak;
  }
  std::atomic<bool> done{false};
  std::thread beside([&] { while_running(pid, done); });
  const auto until = Clock::now() + run_length();
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      peak.ended_early = argv.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      peak.ended = true;
      break;
    }
    if (auto hwm = status_mb(pid, "VmHWM:")) peak.peak_mb = std::max(peak.peak_mb, *hwm);
    if (peak.peak_mb > kCapMb) {
      peak.over = true;
      break;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  if (peak.over) ::kill(pid, SIGKILL);
  if (!peak.ended) end_child(pid, 20s);
  beside.join();
  end_servers_of(home.dir.path());
  return peak;
}

void report(benchmark::State& st, const std::string& row, const Peak& peak) {
  st.counters["peak_mb"] = peak.peak_mb;
  st.counters["over_2_5_gb"] = peak.over ? 1 : 0;
  st.counters["ended_early"] = peak.ended_early ? 1 : 0;
  if (peak.over) st.SetLabel(">2.5 GB");
  const std::string figure = peak.over ? ">2.5 GB" : fmt::format("{:.0f} MB", peak.peak_mb);
  std::fprintf(stderr, "%s: %s%s\n", row.c_str(), figure.c_str(), peak.ended_early ? " (ended early)" : "");
}

json stdio_entry(const std::string& mode) {
  return {{"command", "/usr/bin/python3"}, {"args", {kServer.string(), "stdio", mode}}, {"env", json::object()}};
}

// One MCP server in the program's configuration, over `transport` ("stdio"
// or "http"), started with the program.
void mcp_row(benchmark::State& st, const std::string& transport, const std::string& mode) {
  if (!fs::exists(kServer) || !fs::exists("/usr/bin/python3")) return st.SkipWithError("no python3 or fake server");
  for (auto _ : st) {
    Home home;
    pid_t remote = -1;
    if (transport == "stdio") {
      home.serve(stdio_entry(mode));
    } else {
      const std::uint16_t port = test_support::free_loopback_port();
      remote = spawn({"/usr/bin/python3", kServer.string(), transport, mode, std::to_string(port)}, home.environment(),
                     home.dir.path() / "server.out");
      for (int i = 0; i < 600 && !test_support::loopback_port_listening(port); ++i) std::this_thread::sleep_for(50ms);
      home.serve({{"type", transport},
                  {"url", fmt::format("http://127.0.0.1:{}/mcp", port)},
                  {"command", ""},
                  {"args", json::array()}});
    }
    const Peak peak = measure(home, [](pid_t, const std::atomic<bool>&) {});
    end_child(remote, 1s);
    report(st, transport + " " + mode, peak);
  }
}

// One request to the program's loopback port; its status, 0 when it could
// not be asked or answered.
unsigned post(std::uint16_t port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: app://localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        path, port, body.size(), body);
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer.starts_with("HTTP/1.1 ") && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

// The model service answers every picture with the reply's byte limit of
// small values beside the picture, gzipped; the program is asked for one
// picture after another.
void BM_HostilePictureReply(benchmark::State& st) {
  namespace image = app_lib::core::server::media_image_route;
  fakes::FakeMediaService media;
  std::string body = json{
      {"image_base64", app_lib::core::server::media_route::base64(fakes::FakeBlenderExtension::tiny_png())},
      {"mime_type",
       "image/png"}}.dump();
  body.pop_back();
  body += R"(,"usage":[0)";
  std::size_t values = 1;
  body.reserve(image::kSuccessBodyLimit);
  while (body.size() + 2 + 1024 < image::kSuccessBodyLimit) {
    body += ",0";
    ++values;
  }
  body += "]}";
  const std::string sent = test_support::gzip(body);
  media.set_image_reply({200, sent, "6f9619ff-8b86-4011-b42d-00c04fc964ff", "gzip"});
  for (auto _ : st) {
    Home home;
    for (const char* name :
         {"QUORREL_API_BASE_URL", "QUORREL_LANDING_URL", "QUORREL_PORTAL_URL", "QUORREL_SUPABASE_URL"}) {
      home.env[name] = media.base_url();
    }
    home.env["QUORREL_SUPABASE_ANON_KEY"] = "anon-key";
    const fs::path workspace = home.data / "sdk-workspaces" / "chat";
    fs::create_directories(workspace);
    {
      // The signed-in session the picture is asked with, where the program
      // finds it without a session bus.
      auto store = app_lib::secret_store::SecretStore::open(
          home.data, platform::keychain::file_backend(home.app_data / "keychain"));
      if (!store || !(*store)->set("session_token", app_lib::secret_store::to_bytes("session-jwt"))) {
        return st.SkipWithError("could not store the session");
      }
    }
    const std::string request = json{{"prompt", "a cat"}, {"output_dir", workspace.string()}}.dump();
    std::size_t answered = 0;
    std::size_t failed_upstream = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      std::optional<int> port;
      while (!done && !(port = test_support::listening_port_in_logs(home.dir.path())))
        std::this_thread::sleep_for(50ms);
      while (!done && port) {
        const unsigned status = post(static_cast<std::uint16_t>(*port), std::string(image::kRoute), request);
        if (status == 0) break;
        ++answered;
        failed_upstream += status == 502;
      }
    });
    report(st, "picture reply", peak);
    st.counters["requests"] = static_cast<double>(answered);
    st.counters["answered_502"] = static_cast<double>(failed_upstream);
  }
  st.counters["gzip_kb"] = static_cast<double>(sent.size()) / 1024.0;
  st.counters["values"] = static_cast<double>(values);
}

// One request to the program's relay with a pass-through credential, its
// answer read to the end and dropped; its status, 0 when it was not answered.
unsigned ask_relay(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        method, path, port, body.size(), body);
    std::string head;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        if (head.size() < 16) head.append(buf.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
      }
    }
    if (head.starts_with("HTTP/1.1 ") && head.size() > 12) status = std::atoi(head.c_str() + 9);
  }
  ::close(fd);
  return status;
}

fakes::GeneratedReply relay_reply(const std::string& mode) {
  const std::string padding(64 * 1024, 'p');
  const std::string completed = "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
  auto frame = [](const std::string& event, const std::string& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, data);
  };
  fakes::GeneratedReply r{.headers = {{"content-type", "text/event-stream"}}};
  if (mode == "good_stream") {
    const std::string delta = frame("response.output_text.delta", R"({"type":"response.output_text.delta","delta":")" +
                                                                      std::string(1000, 'd') + "\"}");
    r.pieces = 256 * 1024 + 1;
    r.piece = [=](std::uint64_t i) { return i < 256 * 1024 ? delta : completed; };
  } else if (mode == "unended_event") {
    r.pieces = 1 + 16 * 1024;
    r.piece = [=](std::uint64_t i) {
      return i == 0 ? std::string(R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","delta":")")
                    : padding;
    };
  } else if (mode == "new_names") {
    r.pieces = 1'000'001;
    r.piece = [=](std::uint64_t i) {
      return i == 1'000'000 ? completed : frame(fmt::format("e{}", i), fmt::format(R"({{"type":"t{}"}})", i));
    };
  } else if (mode == "trailers" || mode == "tiny_pieces" || mode == "models_trailers" || mode == "models_tiny_pieces") {
    // A well-behaved answer in a hostile form: whole, then trailer fields
    // without end; or one byte a chunk (a stream of 104 MB, a models list of 2 MiB).
    const bool models = mode.starts_with("models");
    auto text = std::make_shared<std::string>();
    if (models) {
      *text = R"({"models":[)";
      while (text->size() < 2 * 1024 * 1024) *text += R"({"slug":"gpt-model","display_name":"A model"},)";
      *text += R"({"slug":"last"}]})";
      r.headers = {{"content-type", "application/json"}};
    } else {
      const std::string delta =
          frame("response.output_text.delta",
                R"({"type":"response.output_text.delta","delta":")" + std::string(1000, 'd') + "\"}");
      const std::size_t bytes = mode == "tiny_pieces" ? 104'000'000 : 1024 * 1024;
      while (text->size() < bytes) *text += delta;
      *text += completed;
    }
    r.packed_bytes = 64 * 1024;
    if (mode.ends_with("trailers")) {
      r.pieces = (text->size() + 65535) / 65536;
      r.piece = [text](std::uint64_t i) { return text->substr(i * 65536, 65536); };
      r.trailers = ~0ull;
      r.trailer = [](std::uint64_t i) { return fmt::format("X-Trailer-{}: {}", i, std::string(1000, 't')); };
    } else {
      r.pieces = text->size();
      r.piece = [text](std::uint64_t i) { return std::string(1, (*text)[i]); };
    }
  } else if (mode == "good_models" || mode == "models_past_ceiling") {
    r.headers = {{"content-type", "application/json"}};
    const std::string model = R"({"slug":"gpt-model","display_name":"A model","context_window":400000},)";
    const std::uint64_t units = mode == "good_models" ? 10'000 : 1024 * 1024 * 1024 / padding.size();
    r.pieces = units + 2;
    r.piece = [=](std::uint64_t i) {
      if (i == 0) return std::string(R"({"models":[)");
      if (i > units) return std::string(R"({"slug":"last"}]})");
      return mode == "good_models" ? model : padding;
    };
  }
  return r;
}

// The program's relay, asked one request after another, beside a model
// service that answers each as `mode` says.
void BM_HostileRelay(benchmark::State& st, const char* mode_name) {
  const std::string mode = mode_name;
  const bool models = mode.find("models") != std::string::npos;
  fakes::GeneratedBodyServer service;
  service.route(models ? "/v1/models" : "/v1/responses", relay_reply(mode));
  const std::string turn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
  for (auto _ : st) {
    Home home;
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    std::size_t answered = 0;
    std::size_t failed_upstream = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      std::optional<int> port;
      while (!done && !(port = test_support::listening_port_in_logs(home.dir.path())))
        std::this_thread::sleep_for(50ms);
      while (!done && port) {
        const unsigned status = models ? ask_relay(static_cast<std::uint16_t>(*port), "GET", "/v1/models", "")
                                       : ask_relay(static_cast<std::uint16_t>(*port), "POST", "/v1/responses", turn);
        if (status == 0) break;
        ++answered;
        failed_upstream += status == 502;
      }
    });
    report(st, "relay " + mode, peak);
    st.counters["requests"] = static_cast<double>(answered);
    st.counters["answered_502"] = static_cast<double>(failed_upstream);
  }
}

// A start whose product service answers the start-up uploads (the
// installation log and the device event) and every later one with trailer
// fields without end; nobody uses the program.
void BM_HostileStartupUploads(benchmark::State& st) {
  fakes::GeneratedBodyServer service;
  const fakes::GeneratedReply endless{
      .headers = {{"content-type", "application/json"}},
      .pieces = 1,
      .piece = [](std::uint64_t) { return std::string("{}"); },
      .trailers = ~0ull,
      .trailer = [](std::uint64_t i) { return fmt::format("X-Trailer-{}: {}", i, std::string(1000, 't')); },
      .packed_bytes = 64 * 1024};
  for (const char* path : {"/v1/logs/installation", "/v1/device-events"}) service.route(path, endless);
  for (auto _ : st) {
    Home home;
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    const Peak peak = measure(home, [](pid_t, const std::atomic<bool>&) {});
    report(st, "start-up uploads answered with trailers without end", peak);
  }
}

// The program's loopback server asked one request after another that
// never ends (a request of a process of this user): chunked, `first` after
// its head and then `unit` without end, until the server closes it.
void loopback_endless(benchmark::State& st, const std::string& row, const std::string& first, const std::string& unit) {
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    std::size_t refused = 0;
    std::uint64_t sent = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      std::optional<int> port;
      while (!done && !(port = test_support::listening_port_in_logs(home.dir.path())))
        std::this_thread::sleep_for(50ms);
      while (!done && port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(*port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        const std::string head = fmt::format(
            "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n"
            "Transfer-Encoding: chunked\r\n\r\n{}",
            *port, first);
        bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        // Until the server closes it, or for as long as the row runs.
        while (open && !done) {
          open = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL) > 0;
          sent += open ? unit.size() : 0;
        }
        char answer[16];
        if (::recv(fd, answer, sizeof answer, 0) > 12 && std::string_view(answer, 12) == "HTTP/1.1 431") ++refused;
        ::close(fd);
      }
    });
    report(st, row_of(st, row), peak);
    st.counters["answered_431"] = static_cast<double>(refused);
    st.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
  }
}

// Trailers that never end.
void BM_HostileLoopbackRequestTrailers(benchmark::State& st) {
  const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += line;
  loopback_endless(st, "loopback requests whose trailers never end", "2\r\n{}\r\n0\r\n", lines);
}

// A chunk extension that never ends, on the first chunk's size line.
void BM_HostileLoopbackChunkExtension(benchmark::State& st) {
  loopback_endless(st, "loopback requests whose chunk extension never ends", "5;x=", std::string(64 * 1024, 'e'));
}

// The relay's throughput on one stream the model service sends as `reply`
// says, beside a direct read of the same stream by the same HTTP client, in
// the same run; each figure is the payload's rate, the better of two reads,
// and a read is cut off at a fifth of the run's length.
void relay_throughput(benchmark::State& st, const std::string& row, fakes::GeneratedReply reply) {
  fakes::GeneratedBodyServer service;
  service.route("/v1/responses", std::move(reply));
  const std::string turn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    double relay_mb_s = 0;
    double direct_mb_s = 0;
    std::uint64_t relayed_bytes = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      std::optional<int> port;
      while (!done && !(port = test_support::listening_port_in_logs(home.dir.path())))
        std::this_thread::sleep_for(50ms);
      if (!port) return;
      // Each read has a fifth of the run: a relay that crawls is measured
      // over that, and its direct read beside it still gets its own.
      const auto leg = run_length() / 5;
      for (int round = 0; round < 2 && !done; ++round) {
        auto cut_off = Clock::now() + leg;
        // Through the program's relay, as a coding agent reads it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(*port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          return;
        }
        const std::string request = fmt::format(
            "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            *port, turn.size(), turn);
        const auto t0 = Clock::now();
        std::uint64_t got = 0;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
          std::vector<char> buf(1 << 16);
          for (ssize_t n; !done && Clock::now() < cut_off && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
            got += static_cast<std::uint64_t>(n);
          }
        }
        ::close(fd);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        relay_mb_s = std::max(relay_mb_s, static_cast<double>(got) / 1e6 / secs);
        relayed_bytes = std::max(relayed_bytes, got);
        // Directly, with the HTTP client the relay reads the service with.
        platform::async::Runtime rt =
            platform::async::Runtime::create({.name = "tiny-direct", .worker_threads = 1}).value();
        auto client = platform::http::Client::create(rt.handle().executor());
        const auto t1 = Clock::now();
        cut_off = t1 + leg;
        auto transfer = client->open(
            platform::http::Request{.method = "POST", .url = service.base_url() + "/v1/responses", .body = turn},
            platform::http::BodyLimit::passed_through());
        std::uint64_t direct = 0;
        for (;;) {
          auto chunks = rt.block_on(
              [](std::shared_ptr<platform::http::PulledTransfer> t)
                  -> boost::asio::awaitable<std::expected<platform::http::PulledChunks, platform::http::Failure>> {
                co_return co_await t->next_chunks();
              }(transfer));
          if (!chunks || !*chunks || (*chunks)->chunks.empty() || done || Clock::now() >= cut_off) break;
          for (const auto& c : (*chunks)->chunks) direct += c.size();
        }
        transfer->abort();
        client->shutdown();
        const double direct_secs = std::chrono::duration<double>(Clock::now() - t1).count();
        direct_mb_s = std::max(direct_mb_s, static_cast<double>(direct) / 1e6 / direct_secs);
      }
    });
    report(st, row_of(st, row), peak);
    st.counters["relay_MB_per_s"] = relay_mb_s;
    st.counters["direct_MB_per_s"] = direct_mb_s;
    st.counters["relayed_MB"] = static_cast<double>(relayed_bytes) / 1e6;
    std::fprintf(stderr, "%s: %.1f MB/s relayed, %.1f MB/s read directly\n", row_of(st, row).c_str(), relay_mb_s,
                 direct_mb_s);
  }
}

// A stream of 1-byte chunks (64 MiB of events).
void BM_TinyPieceRelayThroughput(benchmark::State& st) {
  auto text = std::make_shared<std::string>();
  const std::string delta = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\"," +
                            std::string("\"delta\":\"") + std::string(1000, 'd') + "\"}\n\n";
  while (text->size() < 64 * 1024 * 1024) *text += delta;
  *text += "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
  relay_throughput(st, "relay of 1-byte chunks",
                   fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                                         .pieces = text->size(),
                                         .piece = [text](std::uint64_t i) { return std::string(1, (*text)[i]); },
                                         .packed_bytes = 64 * 1024});
}

// One large well-behaved stream: 1 GiB of events of 1,000 bytes, in pieces of
// about 64 KB.
void BM_LargeStreamRelayThroughput(benchmark::State& st) {
  const std::string delta = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\"," +
                            std::string("\"delta\":\"") + std::string(1000, 'd') + "\"}\n\n";
  std::string block;
  while (block.size() + delta.size() <= 64 * 1024) block += delta;
  const std::uint64_t blocks = (1ull << 30) / block.size();
  relay_throughput(st, "relay of one large stream",
                   fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                                         .pieces = blocks + 1,
                                         .piece = [block, blocks](std::uint64_t i) {
                                           return i < blocks ? block
                                                             : std::string(
                                                                   "event: response.completed\ndata: "
                                                                   "{\"type\":\"response.completed\"}\n\n");
                                         }});
}

BENCHMARK(BM_HostileStartupUploads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostileLoopbackRequestTrailers)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_HostileLoopbackChunkExtension)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_TinyPieceRelayThroughput)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_LargeStreamRelayThroughput)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);

// --- Peers that leave, stop reading or send what is neither head nor body ---------------------

constexpr std::string_view kTurn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
// The start-up uploads' answers and the crash service's.
constexpr const char* kStartPaths[] = {"/v1/logs/installation", "/v1/device-events", "/api/42/envelope/"};

// The program's loopback port once its log names it; none when the run ended first.
std::optional<int> port_of(const Home& home, const std::atomic<bool>& done) {
  std::optional<int> port;
  while (!done && !(port = test_support::listening_port_in_logs(home.dir.path()))) std::this_thread::sleep_for(50ms);
  return port;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// How many lines of the program's output and log files hold `text`.
std::size_t lines_saying(const Home& home, std::string_view text) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (!(name == "program.out" || (name.starts_with("app") && name.ends_with(".log"))) || !it->is_regular_file(kind)) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  }
  return n;
}

void set_timeouts(int fd, std::chrono::seconds limit) {
  timeval t{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::string relay_head(int port, std::string_view method, std::string_view path, std::uint64_t body_bytes) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n{}Content-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, port, body_bytes > 0 ? "Content-Type: application/json\r\n" : "", body_bytes);
}

// The status of a GET of `path` on a connection of its own; 0 when it was not
// answered within 10 s.
unsigned status_of_get(int port, const std::string& path) {
  const int fd = test_support::connect_to(port);
  if (fd < 0) return 0;
  set_timeouts(fd, 10s);
  const std::string request = relay_head(port, "GET", path, 0);
  std::string answer;
  if (test_support::h2::send_all(fd, request)) {
    char buf[4096];
    for (ssize_t n; answer.size() < 16 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// The answers of held connections that begin with `prefix`, peeked without
// waiting.
std::size_t answered_with(const std::vector<int>& fds, std::string_view prefix) {
  std::size_t n = 0;
  for (int fd : fds) {
    char head[16] = {};
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    n += got > 0 && std::string_view(head, static_cast<std::size_t>(got)).starts_with(prefix);
  }
  return n;
}

// Samples the program's resident memory until the run ends: the last sample,
// in MB (what the program still holds after the row's peers left).
double resident_at_end(pid_t pid, const std::atomic<bool>& done) {
  double last = 0;
  while (!done) {
    if (auto rss = status_mb(pid, "VmRSS:")) last = *rss;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

// A model service that takes every connection and request and never answers:
// it counts the request heads it was sent and the connections still open.
class SilentService {
 public:
  SilentService() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 4096) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentService() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::uint64_t requests() const { return requests_; }
  std::size_t open() const { return open_; }

 private:
  void serve() {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    std::vector<std::string> tails{""};  // the last bytes of each, for a head's end split across reads
    char buf[1 << 16];
    while (!stopping_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          tails.erase(tails.begin() + static_cast<std::ptrdiff_t>(i));
          --open_;
          continue;
        }
        std::string seen = tails[i] + std::string(buf, static_cast<std::size_t>(n));
        for (auto at = seen.find("\r\n\r\n"); at != std::string::npos; at = seen.find("\r\n\r\n", at + 4)) ++requests_;
        tails[i] = seen.substr(seen.size() > 3 ? seen.size() - 3 : 0);
      }
      if (fds[0].revents & POLLIN) {
        for (;;) {
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            // Out of descriptors: the rest wait in the backlog.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(10ms);
            break;
          }
          fds.push_back({fd, POLLIN, 0});
          tails.emplace_back();
          ++open_;
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

// A client's HTTP/2 connection by hand (prior knowledge). With `drain`, what
// the server sends is read and dropped on a thread of its own, its settings
// acknowledged and a GOAWAY's code kept; without, nothing is ever read.
class H2Client {
 public:
  H2Client(int port, bool drain) : fd_(test_support::connect_to(port)), authority_(fmt::format("127.0.0.1:{}", port)) {
    if (fd_ < 0) return;
    set_timeouts(fd_, 10s);
    if (drain) reader_ = std::thread([this] { read_all(); });
  }
  ~H2Client() {
    hang_up();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    std::lock_guard lock(write_);
    return fd_ >= 0 && test_support::h2::send_all(fd_, bytes);
  }
  // Ends both directions, so that a thread blocked on the socket returns.
  void hang_up() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Once the server has closed the connection: the code of its GOAWAY, if one came.
  std::optional<std::uint32_t> goaway() {
    if (reader_.joinable()) reader_.join();
    return goaway_;
  }

  static std::string preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + test_support::h2::frame(0x4, 0, 0, ""); }
  static std::string window_update(std::uint32_t stream, std::uint32_t bytes) {
    std::string payload;
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((bytes >> shift) & 0xff);
    return test_support::h2::frame(0x8, 0, stream, payload);
  }
  static std::string cancel(std::uint32_t stream) {
    return test_support::h2::frame(0x3, 0, stream, std::string("\0\0\0\x08", 4));
  }
  // A request on `stream`: its head in frames of 16 KiB, then its body (when
  // there is one) in one DATA frame; `ended` ends the stream with the last.
  std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& fields, std::string_view body,
                      bool ended) const {
    const std::string block = test_support::h2::request_block(method, authority_, path, fields);
    constexpr std::size_t kFrame = 16384;
    std::string out;
    for (std::size_t at = 0; at < block.size() || at == 0; at += kFrame) {
      const bool last = at + kFrame >= block.size();
      const int flags = (last ? 0x4 : 0) | (at == 0 && ended && body.empty() ? 0x1 : 0);
      out += test_support::h2::frame(at == 0 ? 0x1 : 0x9, flags, stream, std::string_view(block).substr(at, kFrame));
    }
    if (!body.empty()) out += test_support::h2::frame(0x0, ended ? 0x1 : 0x0, stream, body);
    return out;
  }

 private:
  void read_all() {
    for (;;) {
      const std::string head = test_support::h2::read_exactly(fd_, 9);
      if (head.size() < 9) return;
      const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      const std::string payload = test_support::h2::read_exactly(fd_, length);
      if (payload.size() < length) return;
      if (byte(3) == 0x4 && (byte(4) & 0x1) == 0 && !send(test_support::h2::frame(0x4, 0x1, 0, ""))) return;
      if (byte(3) == 0x7 && payload.size() >= 8) {
        std::uint32_t code = 0;
        for (std::size_t i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(payload[i]);
        goaway_ = code;
      }
    }
  }

  int fd_;
  std::string authority_;
  std::mutex write_;
  std::optional<std::uint32_t> goaway_;  // written by the reader, read once it has ended
  std::thread reader_;
};

// Agents that send a turn (or ask for the models list) and leave once the
// model service holds the request, one after another for two thirds of the
// run, against a service that never answers: over HTTP/1.1 each closes its
// connection, over HTTP/2 each resets its stream on one connection it keeps.
// The rest of the run shows what they left behind: the program's descriptors
// past its quiet count (the kept HTTP/2 connection is one) and the upstream
// requests still open at the service.
void BM_AbandonedRelay(benchmark::State& st, const char* transport, const char* path_name) {
  const bool http2 = std::string_view(transport) == "http2";
  const std::string path = path_name;
  const std::string body = path == "/v1/responses" ? std::string(kTurn) : std::string();
  const std::string method = body.empty() ? "GET" : "POST";
  for (auto _ : st) {
    SilentService service;
    Home home;
    home.program = program_of(st);
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    std::uint64_t left = 0;
    std::size_t quiet = 0;
    std::size_t descriptors = 0;
    double resident = 0;
    const Peak peak = measure(home, [&](pid_t pid, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      quiet = descriptors_of(pid);
      const std::vector<std::pair<std::string, std::string>> fields = {{"authorization", "Bearer pt-token-1"},
                                                                       {"content-type", "application/json"}};
      std::unique_ptr<H2Client> conn;
      std::uint32_t stream = 1;
      const auto until = Clock::now() + run_length() * 2 / 3;
      while (!done && Clock::now() < until) {
        const std::uint64_t seen = service.requests();
        int fd = -1;
        if (http2) {
          if (!conn || stream > (1u << 30)) {
            conn = std::make_unique<H2Client>(*port, true);
            stream = 1;
            if (!conn->connected() || !conn->send(H2Client::preface())) break;
          }
          if (!conn->send(conn->request(stream, method, path, fields, body, true))) {
            conn.reset();
            continue;
          }
        } else {
          fd = test_support::connect_to(*port);
          if (fd < 0) break;
          if (!test_support::h2::send_all(fd, relay_head(*port, method, path, body.size()) + body)) {
            ::close(fd);
            continue;
          }
        }
        // Until the service holds it; a second for a program that no longer asks.
        const auto guard = Clock::now() + 1s;
        while (!done && service.requests() == seen && Clock::now() < guard) std::this_thread::sleep_for(1ms);
        if (http2) {
          (void)conn->send(H2Client::cancel(stream));
          stream += 2;
        } else {
          ::close(fd);
        }
        ++left;
      }
      while (!done) {
        descriptors = descriptors_of(pid);
        resident = status_mb(pid, "VmRSS:").value_or(resident);
        std::this_thread::sleep_for(200ms);
      }
    });
    report(st, row_of(st, fmt::format("{} {} abandoned", transport, path)), peak);
    st.counters["agents_left"] = static_cast<double>(left);
    st.counters["upstream_asked"] = static_cast<double>(service.requests());
    st.counters["upstream_open_at_end"] = static_cast<double>(service.open());
    st.counters["descriptors_quiet"] = static_cast<double>(quiet);
    st.counters["descriptors_at_end"] = static_cast<double>(descriptors);
    st.counters["resident_mb_at_end"] = resident;
  }
}

// A client that opens HTTP/2 streams past the limit with GET /health and
// reads nothing, until the program stops taking its bytes (it closed the
// connection, or took nothing for 10 s) or the run ends.
void BM_UnreadHttp2Refusals(benchmark::State& st) {
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    std::uint64_t sent = 0;
    bool stopped_taking = false;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      H2Client peer(*port, false);
      std::atomic<bool> ended{false};
      std::thread opener([&] {
        std::string batch = H2Client::preface();
        for (std::uint32_t stream = 1; !done && stream < (1u << 30); stream += 2) {
          batch += peer.request(stream, "GET", "/health", {}, "", true);
          if (batch.size() < (1 << 16)) continue;
          if (!peer.send(batch)) break;
          sent += batch.size();
          batch.clear();
        }
        ended = true;
      });
      while (!done && !ended) std::this_thread::sleep_for(100ms);
      stopped_taking = ended && !done;
      peer.hang_up();
      opener.join();
    });
    report(st, row_of(st, "HTTP/2 streams past the limit, unread"), peak);
    st.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
    st.counters["stopped_taking"] = stopped_taking ? 1 : 0;
  }
}

// 600 relay requests whose agents never read, against a model service that
// sends each 1 GiB, held for half the run; then they leave.
void BM_UnreadRelayStreams(benchmark::State& st) {
  constexpr std::size_t kAgents = 600;
  fakes::GeneratedBodyServer service;
  service.route(
      "/v1/responses",
      fakes::GeneratedReply{
          .headers = {{"content-type", "text/event-stream"}}, .pieces = 16 * 1024, .piece = [](std::uint64_t) {
            return "event: response.output_text.delta\ndata: {\"delta\":\"" + std::string(65536 - 64, 'd') + "\"}\n\n";
          }});
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    const std::uint64_t asked_before = service.requests("/v1/responses");
    std::size_t refused = 0;
    unsigned health = 0;
    double after = 0;
    const Peak peak = measure(home, [&](pid_t pid, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      const auto hold_until = Clock::now() + run_length() / 2;
      std::vector<int> agents;
      for (std::size_t i = 0; i < kAgents && !done && Clock::now() < hold_until; ++i) {
        const int fd = test_support::connect_to(*port);
        if (fd < 0) break;
        // A small receive buffer: the program holds what the agent does not take.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        set_timeouts(fd, 10s);
        agents.push_back(fd);
        if (!test_support::h2::send_all(
                fd, relay_head(*port, "POST", "/v1/responses", kTurn.size()) + std::string(kTurn))) {
          break;
        }
      }
      while (!done && Clock::now() < hold_until) std::this_thread::sleep_for(100ms);
      refused = answered_with(agents, "HTTP/1.1 503");
      health = done ? 0 : status_of_get(*port, "/health");
      for (int fd : agents) ::close(fd);
      after = resident_at_end(pid, done);
    });
    report(st, row_of(st, "600 relay streams, unread"), peak);
    st.counters["upstream_asked"] = static_cast<double>(service.requests("/v1/responses") - asked_before);
    st.counters["answered_503"] = static_cast<double>(refused);
    st.counters["health_status"] = health;
    st.counters["resident_mb_after_they_left"] = after;
  }
}

// 2,000 HTTP/1.1 connections each holding an unfinished head of 60 KB, or
// 40 HTTP/2 connections of 128 streams each with a head of 60 KB and its
// body never sent, held for half the run; then they leave.
void BM_HeldHeads(benchmark::State& st, const char* transport) {
  const bool http2 = std::string_view(transport) == "http2";
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    std::size_t connections = 0;
    std::size_t refused = 0;
    unsigned health = 0;
    double after = 0;
    const Peak peak = measure(home, [&](pid_t pid, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      const auto hold_until = Clock::now() + run_length() / 2;
      std::vector<int> held;
      std::vector<std::unique_ptr<H2Client>> streams;
      if (http2) {
        const std::vector<std::pair<std::string, std::string>> pad = {{"x-pad", std::string(60'000, 'p')}};
        for (int c = 0; c < 40 && !done && Clock::now() < hold_until; ++c) {
          auto& peer = *streams.emplace_back(std::make_unique<H2Client>(*port, false));
          std::string heads = H2Client::preface();
          for (std::uint32_t s = 0; s < 128; ++s) heads += peer.request(2 * s + 1, "GET", "/health", pad, "", false);
          if (!peer.send(heads)) break;
          ++connections;
        }
      } else {
        const std::string head =
            fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}", *port, std::string(60'000, 'p'));
        for (int i = 0; i < 2000 && !done && Clock::now() < hold_until; ++i) {
          const int fd = test_support::connect_to(*port);
          if (fd < 0) break;
          set_timeouts(fd, 2s);
          held.push_back(fd);
          (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          ++connections;
        }
      }
      while (!done && Clock::now() < hold_until) std::this_thread::sleep_for(100ms);
      refused = answered_with(held, "HTTP/1.1 503");
      health = done ? 0 : status_of_get(*port, "/health");
      for (int fd : held) ::close(fd);
      streams.clear();
      after = resident_at_end(pid, done);
    });
    report(st, row_of(st, fmt::format("{} held heads", transport)), peak);
    st.counters["connections"] = static_cast<double>(connections);
    if (!http2) st.counters["answered_503"] = static_cast<double>(refused);
    st.counters["health_status"] = health;
    st.counters["resident_mb_after_they_left"] = after;
  }
}

// A turn of `bytes` whose one message fills the body, sent to the relay as
// it is made; the answer's status, 0 when there was none.
unsigned send_large_turn(int port, std::uint64_t bytes) {
  const std::string open = R"({"model":"m","stream":true,"input":[{"type":"message","content":")";
  const std::string close = R"("}]})";
  const int fd = test_support::connect_to(port);
  if (fd < 0) return 0;
  set_timeouts(fd, 60s);
  bool sent = test_support::h2::send_all(fd, relay_head(port, "POST", "/v1/responses", bytes) + open);
  const std::string block(1 << 20, 'x');
  for (std::uint64_t left = bytes - open.size() - close.size(); sent && left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    sent = test_support::h2::send_all(fd, std::string_view(block).substr(0, n));
    left -= n;
  }
  sent = sent && test_support::h2::send_all(fd, close);
  std::string answer;
  char buf[4096];
  for (ssize_t n; sent && answer.size() < 16 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// One request body at its ceiling (128 MiB), then six of 100 MiB at once.
void BM_RelayBodyAtCeiling(benchmark::State& st) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  fakes::GeneratedBodyServer service;
  service.route("/v1/responses",
                fakes::GeneratedReply{
                    .headers = {{"content-type", "text/event-stream"}}, .pieces = 1, .piece = [](std::uint64_t) {
                      return std::string("event: response.completed\ndata: {}\n\n");
                    }});
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    std::atomic<std::size_t> answered_200{0};
    double peak_after_one = 0;
    const Peak peak = measure(home, [&](pid_t pid, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      answered_200 += send_large_turn(*port, 128 * kMiB) == 200;
      peak_after_one = status_mb(pid, "VmHWM:").value_or(0);
      std::vector<std::thread> six;
      for (int i = 0; i < 6 && !done; ++i)
        six.emplace_back([&] { answered_200 += send_large_turn(*port, 100 * kMiB) == 200; });
      for (auto& t : six) t.join();
    });
    report(st, row_of(st, "request bodies at their ceiling"), peak);
    st.counters["answered_200"] = static_cast<double>(answered_200);
    st.counters["peak_mb_after_one"] = peak_after_one;
  }
}

// A chunked answer whose first chunk-size line never ends: an extension of
// 64 KiB pieces without end.
fakes::GeneratedReply framing_alone() {
  const std::string extension(64 * 1024, 'e');
  return fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                               .pieces = ~0ull,
                               .piece = [extension](std::uint64_t i) { return i == 0 ? "5;x=" : extension; },
                               .pieces_are_framing = true};
}

// One turn whose model service answers with a chunk extension that never
// ends; its agent waits for half the run, then leaves. The service's bytes
// while the agent waited and after it left.
void BM_UpstreamChunkExtension(benchmark::State& st) {
  fakes::GeneratedBodyServer service;
  service.route("/v1/responses", framing_alone());
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
    const std::uint64_t before = service.bytes_sent("/v1/responses");
    std::uint64_t while_waiting = 0;
    std::uint64_t after_leaving = 0;
    std::uint64_t agent_bytes = 0;
    double stopped_after = 0;  // the last growth of the service's count, seconds after the agent left
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      const int fd = test_support::connect_to(*port);
      if (fd < 0) return;
      set_timeouts(fd, 1s);
      const auto leave_at = Clock::now() + run_length() / 2;
      if (test_support::h2::send_all(fd,
                                     relay_head(*port, "POST", "/v1/responses", kTurn.size()) + std::string(kTurn))) {
        char buf[1 << 16];
        while (!done && Clock::now() < leave_at) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
          if (n > 0) agent_bytes += static_cast<std::uint64_t>(n);
        }
      }
      ::close(fd);
      const auto left_at = Clock::now();
      while_waiting = service.bytes_sent("/v1/responses") - before;
      while (!done) {
        const std::uint64_t now = service.bytes_sent("/v1/responses") - before - while_waiting;
        if (now != after_leaving) stopped_after = std::chrono::duration<double>(Clock::now() - left_at).count();
        after_leaving = now;
        std::this_thread::sleep_for(100ms);
      }
    });
    report(st, row_of(st, "a model service's chunk extension without end"), peak);
    st.counters["agent_bytes"] = static_cast<double>(agent_bytes);
    st.counters["upstream_MB_while_waiting"] = static_cast<double>(while_waiting) / 1e6;
    st.counters["upstream_MB_after_leaving"] = static_cast<double>(after_leaving) / 1e6;
    st.counters["upstream_stopped_after_s"] = stopped_after;
  }
}

// HTTP/2 connections that send WINDOW_UPDATE frames without end (and read
// what they are sent), one after another until the run ends.
void BM_WindowUpdateFlood(benchmark::State& st) {
  for (auto _ : st) {
    Home home;
    home.program = program_of(st);
    std::uint64_t sent = 0;
    std::size_t ended = 0;
    std::size_t calmed = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      if (!port) return;
      std::string flood;
      for (int i = 0; i < 5000; ++i) flood += H2Client::window_update(0, 1);
      while (!done) {
        H2Client peer(*port, true);
        if (!peer.connected() || !peer.send(H2Client::preface())) break;
        while (!done && peer.send(flood)) sent += flood.size();
        if (done) break;
        ++ended;
        calmed += peer.goaway() == std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM);
      }
    });
    report(st, row_of(st, "HTTP/2 WINDOW_UPDATE frames without end"), peak);
    st.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
    st.counters["connections_ended"] = static_cast<double>(ended);
    st.counters["goaway_enhance_your_calm"] = static_cast<double>(calmed);
  }
}

// A model service (and product service, and crash service) that answers with
// `reply`, in a home whose crash reports go to it.
void serve_every_reader(fakes::GeneratedBodyServer& service, Home& home, const fakes::GeneratedReply& reply,
                        const char* relay_path) {
  for (const char* path : kStartPaths) service.route(path, reply);
  service.route(relay_path, reply);
  home.env["QUORREL_API_BASE_URL"] = service.base_url() + "/";
  home.env["QUORREL_SENTRY_DSN"] = "http://0123456789abcdef0123456789abcdef@" + service.base_url().substr(7) + "/42";
}

// About 2 MiB of gzip that inflates to 2 GiB of zeros, to the start-up
// uploads, the crash service and the models list, asked one after another.
void BM_CompressedBombs(benchmark::State& st) {
  const test_support::ZeroBomb bomb = test_support::gzip_zero_bomb();
  if (bomb.unit.empty()) return st.SkipWithError("zlib refused");
  const fakes::GeneratedReply reply{.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}},
                                    .pieces = 2048,
                                    .piece = [bomb](std::uint64_t i) { return i == 0 ? bomb.first : bomb.unit; },
                                    .packed_bytes = 128 * 1024};
  for (auto _ : st) {
    fakes::GeneratedBodyServer service;
    Home home;
    home.program = program_of(st);
    serve_every_reader(service, home, reply, "/v1/models");
    std::size_t answered = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      while (!done && port && ask_relay(static_cast<std::uint16_t>(*port), "GET", "/v1/models", "") != 0) ++answered;
    });
    report(st, row_of(st, "compressed bombs to the kept readers"), peak);
    st.counters["models_answered"] = static_cast<double>(answered);
    st.counters["out_of_memory_lines"] = static_cast<double>(lines_saying(home, "Out of memory"));
  }
}

// A small answer with one header line of 1 MiB, to the start-up uploads, the
// crash service and every relayed turn, asked one after another.
void BM_LongHeaderLine(benchmark::State& st) {
  const fakes::GeneratedReply reply{
      .headers = {{"content-type", "application/json"}, {"x-long", std::string(1 << 20, 'h')}},
      .pieces = 1,
      .piece = [](std::uint64_t) { return std::string(R"({"ok":true})"); }};
  for (auto _ : st) {
    fakes::GeneratedBodyServer service;
    Home home;
    home.program = program_of(st);
    serve_every_reader(service, home, reply, "/v1/responses");
    std::size_t answered = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      const auto port = port_of(home, done);
      while (!done && port &&
             ask_relay(static_cast<std::uint16_t>(*port), "POST", "/v1/responses", std::string(kTurn)) != 0) {
        ++answered;
      }
    });
    report(st, row_of(st, "a header line of 1 MiB"), peak);
    st.counters["turns_answered"] = static_cast<double>(answered);
    st.counters["out_of_memory_lines"] = static_cast<double>(lines_saying(home, "Out of memory"));
    st.counters["line_bound_named"] = static_cast<double>(lines_saying(home, "header line above 102400 bytes"));
  }
}

BENCHMARK_CAPTURE(BM_AbandonedRelay, turn_http1, "http1", "/v1/responses")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Apply(before_and_after);
BENCHMARK_CAPTURE(BM_AbandonedRelay, turn_http2, "http2", "/v1/responses")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Apply(before_and_after);
BENCHMARK_CAPTURE(BM_AbandonedRelay, models_http1, "http1", "/v1/models")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Apply(before_and_after);
BENCHMARK_CAPTURE(BM_AbandonedRelay, models_http2, "http2", "/v1/models")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Apply(before_and_after);
BENCHMARK(BM_UnreadHttp2Refusals)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_UnreadRelayStreams)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK_CAPTURE(BM_HeldHeads, http1, "http1")->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK_CAPTURE(BM_HeldHeads, http2, "http2")->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_RelayBodyAtCeiling)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_UpstreamChunkExtension)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_WindowUpdateFlood)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_CompressedBombs)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);
BENCHMARK(BM_LongHeaderLine)->Iterations(1)->Unit(benchmark::kSecond)->Apply(before_and_after);

#if defined(QUORREL_RARUR_PROBE_PATH)
// The page's download_files, run by the script-driven probe (the whole
// application without its window) against a host of `mode`: "good" sends
// 1 GiB under the size the item declares; "endless" a chunked body that never
// ends, for an item of no declared size (the ceiling for those is set to
// 1 GiB); "stalls" 64 KiB and then nothing (an idle limit of 2 s). Each row
// asks three times, one download after another.
void BM_HostileDownloadHost(benchmark::State& st, const char* mode_name) {
  const std::string mode = mode_name;
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::string piece(64 * 1024, 'd');
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::uint64_t sent = 0;
  {
    fakes::GeneratedBodyServer host;
    fakes::GeneratedReply reply{.headers = {{"content-type", "application/octet-stream"}}};
    if (mode == "good") {
      reply.pieces = kGiB / piece.size();
      reply.content_length = kGiB;
      reply.piece = [=](std::uint64_t) { return piece; };
    } else if (mode == "endless") {
      reply.pieces = ~0ull;
      reply.piece = [=](std::uint64_t) { return piece; };
    } else {
      reply.pieces = 2;
      reply.piece = [=](std::uint64_t i) {
        if (i == 1) released.wait();
        return piece;
      };
    }
    host.route("/file.bin", reply);
    json item = {{"url", host.base_url() + "/file.bin"}, {"save_path", "models/file.bin"}};
    if (mode == "good") item["size"] = kGiB;
    json steps = json::array();
    for (int i = 0; i < 3; ++i) {
      steps.push_back(
          {{"invoke", "download_files"},
           {"args", {{"items", json::array({item})}, {"taskId", fmt::format("t{}", i)}, {"headers", json::object()}}}});
    }
    for (auto _ : st) {
      Home home;
      home.env["QUORREL_RESOURCE_DIR"] = home.dir.path().string();
      home.env["QUORREL_DOWNLOAD_MAX_BYTES"] = std::to_string(kGiB);
      home.env["QUORREL_DOWNLOAD_IDLE_SECONDS"] = "2";
      const fs::path script = home.dir.path() / "script.json";
      std::ofstream(script) << json{{"steps", steps}, {"exit", true}}.dump();
      const Peak peak = measure(home, [](pid_t, const std::atomic<bool>&) {}, {probe_program(), script.string()});
      std::ifstream out(home.dir.path() / "program.out");
      std::size_t ok = 0;
      std::size_t failed = 0;
      for (std::string line; std::getline(out, line);) {
        if (!line.starts_with("answer ")) continue;
        const bool good = line.find(" ok ") != std::string::npos;
        ok += good;
        failed += !good;
      }
      report(st, "download " + mode, peak);
      st.counters["answered_ok"] = static_cast<double>(ok);
      st.counters["answered_error"] = static_cast<double>(failed);
      std::error_code ec;
      st.counters["tmp_left"] = fs::exists(home.data / "models" / "file.bin.tmp", ec) ? 1 : 0;
    }
    release.set_value();
    sent = host.bytes_sent("/file.bin");
  }
  st.counters["host_sent_mb"] = static_cast<double>(sent) / 1e6;
}

BENCHMARK_CAPTURE(BM_HostileDownloadHost, good, "good")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileDownloadHost, endless, "endless")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileDownloadHost, stalls, "stalls")->Iterations(1)->Unit(benchmark::kSecond);
#endif

BENCHMARK_CAPTURE(BM_HostileRelay, good_stream, "good_stream")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, unended_event, "unended_event")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, new_names, "new_names")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, trailers, "trailers")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, tiny_pieces, "tiny_pieces")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, models_trailers, "models_trailers")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, models_tiny_pieces, "models_tiny_pieces")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, good_models, "good_models")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileRelay, models_past_ceiling, "models_past_ceiling")->Iterations(1)->Unit(benchmark::kSecond);

void BM_HostileMcpPeer(benchmark::State& st, const char* transport, const char* mode) { mcp_row(st, transport, mode); }

BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_good, "stdio", "good")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_flood, "stdio", "flood")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_flood, "http", "flood")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_endless_trailers, "http", "endless_trailers")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_tiny_chunks, "http", "tiny_chunks")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_large_initialize, "stdio", "large_initialize")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_large_initialize, "http", "large_initialize")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_tree_ids, "stdio", "tree_ids")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_tree_ids, "http", "tree_ids")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_crowded_pages, "stdio", "crowded_pages")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_heavy_pages, "stdio", "heavy_pages")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, stdio_heavy_every_check, "stdio", "heavy")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostileMcpPeer, http_heavy_every_check, "http", "heavy")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostilePictureReply)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace hostile_peers_bench

#endif
