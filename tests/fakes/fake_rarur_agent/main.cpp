// A stand-in for the shipped coding agent, for the runtime's tests. It runs
// as "--version" (prints "rarur 0.0.0-fake" and exits 0) or as
// "app-server --listen stdio://" (else it exits 64), prints one JSON
// line describing itself (pid, process group, open descriptors, environment),
// runs the JSON commands of FAKE_RARUR_SCRIPT (a JSON array), then obeys one
// JSON command per line on standard input and exits on end of input.
//
// Commands (one key each):
//   {"echo": "text"}            "text\n" on standard output
//   {"burst": N}                N bytes of 'x' on standard output, written at once
//   {"burst_lines": N}          N bytes in lines of 128 (127 'x' and a line feed), written at once
//   {"bytes": [n, ...]}         these bytes on standard output, as they are
//   {"stderr": "text"}          "text\n" on standard error
//   {"exit": code}              exits with the code
//   {"ignore_term": true}       ignores SIGTERM from now on
//   {"ignore_eof": true}        keeps running after end of input
//   {"grandchild": "group"}     starts a child that waits forever in our group,
//   {"grandchild": "session"}   or in a new session; prints {"grandchild": pid}
//   {"hold_stdout": true}       a grandchild in a new session keeps our stdout open
//   {"alloc_mib": N}            allocates and touches N MiB
//   {"sleep_ms": N}             sleeps
//   {"close_stdin": true}       closes standard input (and keeps running)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

bool g_ignore_eof = false;
std::vector<char*> g_memory;

void write_out(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Returns once the grandchild is settled (in its new session when asked), so
// that what the agent prints next is true of it.
pid_t start_grandchild(bool new_session, bool keep_stdout) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (new_session) ::setsid();
    char c = 1;
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (!keep_stdout) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::close(0);
    wait_forever();
  }
  ::close(ready[1]);
  char c = 0;
  [[maybe_unused]] auto n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

void run(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return;
  if (auto it = cmd.find("echo"); it != cmd.end()) write_out(1, it->get<std::string>() + "\n");
  if (auto it = cmd.find("bytes"); it != cmd.end() && it->is_array()) {
    std::string bytes;
    for (const auto& b : *it) bytes.push_back(static_cast<char>(b.get<int>()));
    write_out(1, bytes);
  }
  if (auto it = cmd.find("burst"); it != cmd.end()) write_out(1, std::string(it->get<std::size_t>(), 'x'));
  if (auto it = cmd.find("burst_lines"); it != cmd.end()) {
    std::string lines(it->get<std::size_t>(), 'x');
    for (std::size_t i = 127; i < lines.size(); i += 128) lines[i] = '\n';
    write_out(1, lines);
  }
  if (auto it = cmd.find("stderr"); it != cmd.end()) write_out(2, it->get<std::string>() + "\n");
  if (auto it = cmd.find("exit"); it != cmd.end()) std::_Exit(it->get<int>());
  if (cmd.contains("ignore_term")) ::signal(SIGTERM, SIG_IGN);
  if (cmd.contains("ignore_eof")) g_ignore_eof = true;
  if (auto it = cmd.find("grandchild"); it != cmd.end()) {
    pid_t pid = start_grandchild(*it == "session", false);
    write_out(1, nlohmann::json{{"grandchild", pid}}.dump() + "\n");
  }
  if (cmd.contains("hold_stdout")) {
    pid_t pid = start_grandchild(true, true);
    write_out(1, nlohmann::json{{"holder", pid}}.dump() + "\n");
  }
  if (auto it = cmd.find("alloc_mib"); it != cmd.end()) {
    std::size_t bytes = it->get<std::size_t>() << 20;
    char* p = static_cast<char*>(std::malloc(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
    g_memory.push_back(p);
    write_out(1, "{\"allocated\":true}\n");
  }
  if (auto it = cmd.find("sleep_ms"); it != cmd.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int>()));
  }
  if (cmd.contains("close_stdin")) ::close(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    write_out(1, "rarur 0.0.0-fake\n");
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "app-server") != 0 || std::strcmp(argv[2], "--listen") != 0 ||
      std::strcmp(argv[3], "stdio://") != 0) {
    return 64;
  }
  nlohmann::json hello;
  hello["pid"] = ::getpid();
  hello["pgid"] = ::getpgid(0);
  hello["fds"] = nlohmann::json::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) hello["fds"].push_back(fd);
    }
    ::closedir(d);
  }
  hello["env"] = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) hello["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  write_out(1, hello.dump() + "\n");

  if (const char* script = std::getenv("FAKE_RARUR_SCRIPT")) {
    auto steps = nlohmann::json::parse(script, nullptr, false);
    if (steps.is_array()) {
      for (const auto& s : steps) run(s);
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    run(cmd);
  }
  if (g_ignore_eof) wait_forever();
  return 0;
}
