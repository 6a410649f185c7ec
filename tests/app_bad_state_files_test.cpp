// The application started as a process over damaged state files: each file it
// keeps, replaced in turn by a folder, random bytes, an empty file, a link
// loop, an unreadable file, cut-off JSON, a file of 1 GiB or a FIFO. The
// program never dies by a signal, hangs or grows past a start-up's memory: it
// either keeps running with its loopback server answering "/health", or stops
// with status 101 and its start-up message. The damaged original is never
// lost: it stays where it was or is set aside beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace bad_state_files {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relative to the test's home: the data folder the default settings name, and
// the framework's application-data folder.
constexpr std::string_view kData = "data/Vesk/data/";
constexpr std::string_view kAppData = "data/com.quorrel.app/";

struct StateFile {
  const char* name;
  std::string path;
  // Start-up stops with status 101 and this text; else the program keeps running.
  const char* stop_message = nullptr;
  // The log names the file (settings: every failure is logged with its path).
  bool log_names_file = false;
};

std::vector<StateFile> state_files() {
  const std::string d(kData), a(kAppData);
  return {
      {"settings", "data/Vesk/settings.json", nullptr, true},
      {"store", d + "store.json", "Store not initialized"},
      {"mcp config", d + "mcp_config.json"},
      {"extensions", d + "extensions/extensions.json"},
      {"connection registry", a + "external-agent-connections.json"},
      {"connection token", a + "external-agent-token"},
      {"vault", d + "secrets.vault"},
      {"vault key fallback", a + "keychain/quorrel.vault-master-key.secret"},
      {"agent process records", a + "rarur-retained-processes.json"},
      {"agent keep-alive", a + "rarur-keep-alive.json"},
      {"byo process record", d + "byo-engines/processes.json"},
      {"updater diagnostics", d + "updater-diagnostics.json"},
      {"blender extension targets", d + "blender-extension-targets.json"},
      {"thread", d + "threads/4b1f2c3e-0000-4000-8000-000000000001/thread.json"},
  };
}

// past_bound: a 1 GiB file (sparse, so it costs no disk), far past every
// state file's read limit; fifo: a FIFO nobody writes, which a plain read
// would wait on for good.
enum class Damage { folder, random_bytes, empty, link_loop, unreadable, truncated_json, past_bound, fifo };

constexpr std::uintmax_t kPastBoundBytes = std::uintmax_t{1} << 30;
// The program's peak beside a file past its bound: a start-up's own memory
// and a margin, far under the file. A sanitizer build's start-up holds its
// allocator's shadow and quarantine besides, still far under the file.
constexpr long kPeakCeilingKb = (test_support::kSanitizerBuild ? 512 : 200) * 1024;

const char* damage_name(Damage d) {
  switch (d) {
    case Damage::folder: return "folder";
    case Damage::random_bytes: return "random bytes";
    case Damage::empty: return "empty";
    case Damage::link_loop: return "link loop";
    case Damage::unreadable: return "unreadable";
    case Damage::truncated_json: return "truncated JSON";
    case Damage::past_bound: return "past its bound";
    case Damage::fifo: return "FIFO";
  }
  return "?";
}

std::string random_bytes() {
  std::mt19937 gen(122);
  std::string out(4096, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string read_all(const fs::path& p) { return test_support::file_text(p); }

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What was put in place, to find it again afterwards.
struct Planted {
  fs::path path;
  Damage damage;
  std::string bytes;   // a file's content
  fs::path link_peer;  // the loop's other link
};

Planted plant(const fs::path& path, Damage damage) {
  Planted p{path, damage, {}, {}};
  fs::create_directories(path.parent_path());
  switch (damage) {
    case Damage::folder:
      fs::create_directories(path);
      write(path / "keep", "kept");
      break;
    case Damage::random_bytes: p.bytes = random_bytes(); break;
    case Damage::empty: p.bytes = ""; break;
    case Damage::unreadable: p.bytes = "{\"unreadable\": true}"; break;
    case Damage::truncated_json: p.bytes = "{\"data_folder\": \"/nowhere\", \"apps\": {\"cursor\": [1, 2"; break;
    case Damage::past_bound: {
      p.bytes = "{\"data_folder\": \"";
      write(path, p.bytes);
      fs::resize_file(path, kPastBoundBytes);
      break;
    }
    case Damage::fifo: ::mkfifo(path.c_str(), 0600); break;
    case Damage::link_loop:
      p.link_peer = path;
      p.link_peer += ".loop";
      fs::create_symlink(p.link_peer.filename(), path);
      fs::create_symlink(path.filename(), p.link_peer);
      break;
  }
  if (damage != Damage::folder && damage != Damage::link_loop && damage != Damage::past_bound &&
      damage != Damage::fifo) {
    write(path, p.bytes);
  }
  if (damage == Damage::unreadable) ::chmod(path.c_str(), 0);
  return p;
}

// The original at its place or set aside as "<name>.corrupt.<seconds>".
bool still_there(const fs::path& at, const Planted& p) {
  std::error_code ec;
  auto st = fs::symlink_status(at, ec);
  switch (p.damage) {
    case Damage::folder: return st.type() == fs::file_type::directory && read_all(at / "keep") == "kept";
    case Damage::link_loop:
      return st.type() == fs::file_type::symlink && fs::read_symlink(at, ec) == p.link_peer.filename();
    case Damage::fifo: return st.type() == fs::file_type::fifo;
    case Damage::past_bound: {
      if (st.type() != fs::file_type::regular || fs::file_size(at, ec) != kPastBoundBytes) return false;
      std::ifstream in(at, std::ios::binary);
      std::string head(p.bytes.size(), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      return head == p.bytes;
    }
    default: return st.type() == fs::file_type::regular && read_all(at) == p.bytes;
  }
}

bool kept(const Planted& p) {
  if (still_there(p.path, p)) return true;
  const std::string aside = p.path.filename().string() + ".corrupt.";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.path.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(aside) && still_there(e.path(), p)) return true;
  }
  return false;
}

std::string health_request(int port) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// One GET of the loopback server's "/health"; true on status 200. The server
// answers only its own user, so a program running as nobody is asked by a
// child that is nobody too.
bool health_answers(int port, bool as_nobody) {
  if (as_nobody) {
    auto seen = test_support::exchange_as_other_user(static_cast<std::uint16_t>(port), health_request(port));
    return seen.answer.starts_with("HTTP/1.1 200");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = health_request(port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[64] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

std::string logs_under(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("app") && name.ends_with(".log")) all += read_all(it->path());
  }
  return all;
}

struct Outcome {
  std::string label;
  bool crashed = false;
  bool hung = false;
  std::vector<std::string> failures;
};

using test_support::kNobody;  // the unreadable files' owner and the program's user

Outcome run_case(const StateFile& file, Damage damage) {
  Outcome out;
  out.label = std::string(file.name) + " / " + damage_name(damage);
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  write(shell, "#!/bin/sh\necho /usr/bin:/bin\n");
  ::chmod(shell.c_str(), 0755);
  const Planted planted = plant(home / file.path, damage);

  std::vector<std::string> argv{QUORREL_APP_PATH};
  if (damage == Damage::unreadable) {
    // Root reads every file; the program runs as another user for this one.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(home.path().c_str(), kNobody, kNobody);
    argv = {"/usr/bin/setpriv",
            "--reuid=" + std::to_string(kNobody),
            "--regid=" + std::to_string(kNobody),
            "--clear-groups",
            "--",
            QUORREL_APP_PATH};
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    std::optional<int> port;
    test_support::eventually(
        [&] {
          if (!watching) return true;
          if (!port) port = test_support::listening_port_in_logs(home.path());
          if (port && health_answers(*port, damage == Damage::unreadable)) answered = true;
          return answered.load();
        },
        150s);
    stop = true;
  });
  auto result = test_support::run_process(
      argv, {.timeout = 240s,
             .env = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                       {"XDG_DATA_HOME", (home / "data").string()},
                                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                                       {"XDG_STATE_HOME", (home / "state").string()},
                                                       {"XDG_CACHE_HOME", (home / "cache").string()},
                                                       {"XDG_RUNTIME_DIR", home.path().string()},
                                                       {"PATH", "/usr/bin:/bin"},
                                                       {"NO_PROXY", "localhost,127.0.0.1"},
                                                       {"SHELL", shell.string()}},
             .stop = &stop,
             // Each case's end (stopped once it answered, or exit 101 with
             // its stop message) is checked below, in the case's words.
             .expect = test_support::ChildEnd::checked_by_caller()});

  watching = false;
  watcher.join();

  out.crashed = result.term_signal != 0 && !result.stopped && !result.timed_out;
  out.hung = result.timed_out || (result.stopped && !answered);
  if (out.crashed) out.failures.push_back("died by signal " + std::to_string(result.term_signal));
  if (out.hung) out.failures.push_back("neither answered /health nor ended");
  if (file.stop_message != nullptr && !result.stopped) {
    if (result.exit_code != 101) out.failures.push_back("ended with " + std::to_string(result.exit_code));
    if (result.err.find(file.stop_message) == std::string::npos) out.failures.push_back("no stop message");
  } else if (!result.stopped && !out.crashed && !out.hung) {
    out.failures.push_back("ended with " + std::to_string(result.exit_code) + ": " + result.err);
  }
  if (file.stop_message != nullptr && result.stopped) out.failures.push_back("kept running instead of stopping");
  if (file.log_names_file && result.stopped) {
    const std::string logs = logs_under(home.path()) + result.out;
    if (logs.find(planted.path.filename().string()) == std::string::npos) out.failures.push_back("no log line");
  }
  if (!kept(planted)) out.failures.push_back("the original is gone");
  if (damage == Damage::past_bound && result.peak_rss_kb > kPeakCeilingKb) {
    out.failures.push_back("peak memory " + std::to_string(result.peak_rss_kb / 1024) + " MB");
  }
  if (!out.failures.empty()) out.failures.push_back("stderr: " + result.err.substr(0, 2000));
  return out;
}

// Runs the cases a few at a time: each is a whole application start.
void run_table(const std::vector<Damage>& damages) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  std::vector<std::pair<StateFile, Damage>> cases;
  for (const auto& f : state_files()) {
    for (Damage d : damages) cases.emplace_back(f, d);
  }
  constexpr std::size_t kAtOnce = 6;
  std::vector<Outcome> outcomes;
  for (std::size_t at = 0; at < cases.size(); at += kAtOnce) {
    std::vector<std::future<Outcome>> running;
    for (std::size_t i = at; i < std::min(cases.size(), at + kAtOnce); ++i) {
      running.push_back(std::async(std::launch::async, [&c = cases[i]] { return run_case(c.first, c.second); }));
    }
    for (auto& r : running) outcomes.push_back(r.get());
  }
  std::size_t crashes = 0, hangs = 0;
  for (const auto& o : outcomes) {
    crashes += o.crashed;
    hangs += o.hung;
    for (const auto& f : o.failures) ADD_FAILURE() << o.label << ": " << f;
  }
  std::printf("bad state files: %zu cases, %zu crashes, %zu hangs\n", outcomes.size(), crashes, hangs);
}

TEST(AppBadStateFiles, NeitherCrashNorHangNorLoseTheFile) {
  run_table({Damage::folder, Damage::random_bytes, Damage::empty, Damage::link_loop, Damage::truncated_json});
}

// Each state file's reader takes at most its limit and never waits on a FIFO:
// a file of 1 GiB leaves the program's memory where a start-up keeps it.
TEST(AppBadStateFiles, FilesPastTheirBoundAndFifosNeitherHangNorGrowTheProgram) {
  run_table({Damage::past_bound, Damage::fifo});
}

TEST(AppBadStateFiles, UnreadableFilesNeitherCrashNorHang) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file unreadable to the program needs another user id (run as root)";
  run_table({Damage::unreadable});
}

}  // namespace bad_state_files
}  // namespace
