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
// end; and an MCP server whose initialize answer holds 60 MB, over stdio and
// HTTP. BM_TinyPieceRelayThroughput gives the relay's rate on a 64 MiB stream
// of 1-byte chunks beside a direct read of it by the same HTTP client.
//
// QUORREL_BENCH_PROGRAM names the program to measure (another build, an
// older one, say); its default is the one of this build.
// QUORREL_BENCH_PROBE names the probe the download rows run (that build's).
// QUORREL_BENCH_PEER_SECONDS shortens the 60 s. A program past 2.5 GB is
// stopped there (the machine is shared) and its row says over_2_5_gb = 1.
//
// Counters: peak_mb (the program's VmHWM, MB), over_2_5_gb, ended_early (the
// program ended before the run did: a crash), and for the picture and relay rows the
// requests answered, those answered 502, the reply's gzip KB and its values;
// answered_431 for the loopback rows; relay_MB_per_s and direct_MB_per_s.
#include <fcntl.h>
#include <netinet/in.h>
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
  const pid_t pid = spawn(argv.empty() ? std::vector<std::string>{program()} : argv, home.environment(),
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

// The program's loopback server asked one request after another whose
// trailers never end (a request of a process of this user).
void BM_HostileLoopbackRequestTrailers(benchmark::State& st) {
  for (auto _ : st) {
    Home home;
    std::size_t refused = 0;
    const Peak peak = measure(home, [&](pid_t, const std::atomic<bool>& done) {
      std::optional<int> port;
      while (!done && !(port = test_support::listening_port_in_logs(home.dir.path())))
        std::this_thread::sleep_for(50ms);
      const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
      std::string lines;
      for (int i = 0; i < 64; ++i) lines += line;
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
            "Transfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n",
            *port);
        bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        // Until the server closes it, or for as long as the row runs.
        while (open && !done) open = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) > 0;
        char answer[16];
        if (::recv(fd, answer, sizeof answer, 0) > 12 && std::string_view(answer, 12) == "HTTP/1.1 431") ++refused;
        ::close(fd);
      }
    });
    report(st, "loopback requests whose trailers never end", peak);
    st.counters["answered_431"] = static_cast<double>(refused);
  }
}

// The relay's throughput on a stream of 1-byte chunks (64 MiB of events)
// beside a direct read of the same stream by the same HTTP client, in the
// same run; each figure is the payload's rate, the better of two reads, and
// a read is cut off at a fifth of the run's length.
void BM_TinyPieceRelayThroughput(benchmark::State& st) {
  fakes::GeneratedBodyServer service;
  auto text = std::make_shared<std::string>();
  const std::string delta = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\"," +
                            std::string("\"delta\":\"") + std::string(1000, 'd') + "\"}\n\n";
  while (text->size() < 64 * 1024 * 1024) *text += delta;
  *text += "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
  service.route("/v1/responses",
                fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                                      .pieces = text->size(),
                                      .piece = [text](std::uint64_t i) { return std::string(1, (*text)[i]); },
                                      .packed_bytes = 64 * 1024});
  const std::string turn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
  for (auto _ : st) {
    Home home;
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
    report(st, "relay of 1-byte chunks", peak);
    st.counters["relay_MB_per_s"] = relay_mb_s;
    st.counters["direct_MB_per_s"] = direct_mb_s;
    st.counters["relayed_MB"] = static_cast<double>(relayed_bytes) / 1e6;
    std::fprintf(stderr, "relay of 1-byte chunks: %.1f MB/s relayed, %.1f MB/s read directly\n", relay_mb_s,
                 direct_mb_s);
  }
}

BENCHMARK(BM_HostileStartupUploads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostileLoopbackRequestTrailers)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TinyPieceRelayThroughput)->Iterations(1)->Unit(benchmark::kSecond);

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
