#include "tests/support/subprocess.h"
#include "tests/support/file_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {

namespace {
namespace fs = std::filesystem;

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string test_name(const testing::TestInfo& test) {
  std::string name = std::string(test.test_suite_name()) + "." + test.name();
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// Appends `option` to the sanitizer variable `name` in `env` (KEY=VALUE texts),
// after the options the caller gave it.
void add_sanitizer_option(std::vector<std::string>& env, std::string_view name, const std::string& option) {
  const std::string prefix = std::string(name) + "=";
  for (std::string& e : env) {
    if (!e.starts_with(prefix)) continue;
    if (e.size() > prefix.size()) e += ":";
    e += option;
    return;
  }
  env.push_back(prefix + option);
}

std::string tail_of(const std::string& text) {
  constexpr size_t kShown = 4096;
  return text.size() <= kShown ? text : "…" + text.substr(text.size() - kShown);
}

// Whether every line of `report` (after the line naming its file) holds
// `text`; never, for an empty text.
bool only_lines_with(const std::string& report, const std::string& text) {
  if (text.empty()) return false;
  std::istringstream lines(report.substr(report.find('\n') + 1));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find(text) == std::string::npos) return false;
  return true;
}

void check_end(const std::string& program, const ProcessResult& r, const ChildEnd& expected,
               const std::string& expected_report) {
  if (!ended_as(r, expected)) {
    ADD_FAILURE() << "child " << program << " " << describe_end(r) << "; its standard error ends:\n" << tail_of(r.err);
  }
  for (const std::string& report : take_sanitizer_reports())
    if (!only_lines_with(report, expected_report))
      ADD_FAILURE() << "a child of this test left a sanitizer report (" << program << " " << describe_end(r) << "):\n"
                    << report;
}

// Fails a test at its end when its children left reports that no child's own
// check took: one written by a grandchild after the child ended, or by a
// background program the test stopped. The test is still the current one
// here, so the failure is its own.
class ReportCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo&) override {
    for (const std::string& report : take_sanitizer_reports())
      ADD_FAILURE() << "a child of this test left a sanitizer report:\n" << report;
  }
};

// Every program that can start a child through these helpers links this file,
// so the check is installed wherever a report folder can be handed out.
[[maybe_unused]] const bool kReportCheckInstalled = [] {
  if (kSanitizerBuild) testing::UnitTest::GetInstance()->listeners().Append(new ReportCheck());
  return true;
}();

// One private folder per test program, removed by the process that made it
// (not by a forked child that exits through the exit handlers).
class ReportRoot {
 public:
  ReportRoot() : path_(make_private_folder()), owner_(::getpid()) {}
  ~ReportRoot() {
    std::error_code ec;
    if (::getpid() == owner_) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static fs::path make_private_folder() {
    std::string tmpl = (fs::temp_directory_path() / "q-reports-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  fs::path path_;
  pid_t owner_;
};

// The running test's report folder; children write `report.<pid>` files there.
fs::path report_folder() {
  static ReportRoot root;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  fs::path folder = root.path() / (test ? test_name(*test) : std::string("outside-a-test"));
  std::error_code ec;
  fs::create_directory(folder, ec);
  return folder;
}

}  // namespace

std::vector<std::string> child_environment(const std::optional<std::map<std::string, std::string>>& env) {
  std::vector<std::string> out;
  if (env) {
    for (const auto& [k, v] : *env) out.push_back(k + "=" + v);
  } else {
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  }
  // A child that was not pointed at a fake of the product service never talks
  // to the real one: loopback port 9 refuses at once.
  constexpr std::string_view kServiceVar = "QUORREL_API_BASE_URL=";
  if (std::none_of(out.begin(), out.end(), [&](const std::string& e) { return e.starts_with(kServiceVar); })) {
    out.push_back(std::string(kServiceVar) + "http://127.0.0.1:9");
  }
  // The revision library sizes its threads to the machine: on one of many
  // cores each program a test starts runs some thirty, beside the programs of
  // the other tests the suite runs at once, and spends much of its time
  // handing work between them. A child runs with the budget of a machine of a
  // few cores instead (a 2-core machine's programs stay within it, so there
  // nothing changes); a test of the sizing itself names the variable.
  constexpr std::string_view kThreadBudgetVar = "VORN_MAX_THREADS=";
  if (std::none_of(out.begin(), out.end(), [&](const std::string& e) { return e.starts_with(kThreadBudgetVar); })) {
    out.push_back(std::string(kThreadBudgetVar) + std::string(kChildThreadBudget));
  }
  if (kSanitizerBuild) {
    const std::string log_path = "log_path=" + (report_folder() / "report").string();
    for (std::string_view name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      add_sanitizer_option(out, name, log_path);
  }
  return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(opts.env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  set_nonblock(in[1]);
  set_nonblock(out[0]);
  set_nonblock(err[0]);

  ProcessResult r;
  size_t written = 0;
  int in_fd = in[1];
  if (opts.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  const auto deadline = start + opts.timeout;
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (opts.stop != nullptr && opts.stop->load()) {
      r.stopped = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (opts.stop != nullptr) ms = std::min(ms, 20);  // looks at the flag between reads
    if (::poll(fds, n, ms) < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) open = false;
        if (got < 0 && errno == EINTR) continue;
        break;
      }
    };
    drain(out_i, out[0], r.out, out_open);
    drain(err_i, err[0], r.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts.stdin_data.size();
      if (written >= opts.stdin_data.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  // The limit and the stop hold until the child has ended: one that closed
  // its output may still hang.
  while (!r.timed_out && !r.stopped) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (opts.stop != nullptr && opts.stop->load()) {
      r.stopped = true;
      ::kill(pid, SIGKILL);
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (opts.stop != nullptr) wait = std::min(wait, std::chrono::milliseconds(20));  // looks at the flag between waits
    if (gone_within(pid, wait)) break;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.peak_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  check_end(argv[0], r, opts.expect, opts.expected_report);
  return r;
}

ChildProgram::ChildProgram(std::vector<std::string> argv, std::vector<std::string> env)
    : argv_(std::move(argv)), env_(std::move(env)) {
  for (std::string& a : argv_) argp_.push_back(a.data());
  for (std::string& e : env_) envp_.push_back(e.data());
  argp_.push_back(nullptr);
  envp_.push_back(nullptr);
}

void ChildProgram::exec() const {
  ::execvpe(argp_[0], argp_.data(), envp_.data());
  ::_exit(127);
}

std::string describe_end(const ProcessResult& r) {
  if (r.timed_out) return "ran past its time limit and was killed";
  if (r.stopped) return "was stopped by the test";
  if (r.term_signal != 0) return "was killed by signal " + std::to_string(r.term_signal);
  return "exited with status " + std::to_string(r.exit_code);
}

bool ended_as(const ProcessResult& r, const ChildEnd& expected) {
  using Kind = ChildEnd::Kind;
  if (expected.kind == Kind::unchecked) return true;
  if (expected.kind == Kind::stopped) return r.stopped;
  if (r.stopped) return false;
  switch (expected.kind) {
    case Kind::time_limit: return r.timed_out;
    case Kind::signal: return !r.timed_out && r.term_signal == expected.value;
    case Kind::nonzero_exit: return !r.timed_out && r.term_signal == 0 && r.exit_code > 0;
    case Kind::exit_status: return !r.timed_out && r.term_signal == 0 && r.exit_code == expected.value;
    case Kind::stopped:
    case Kind::unchecked: break;
  }
  return false;
}

ProcessResult await_child(pid_t pid, const std::string& program, const ChildEnd& expected,
                          std::chrono::milliseconds limit) {
  ProcessResult r;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  if (!gone_within(pid, limit)) {
    r.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.peak_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  check_end(program, r, expected, {});
  return r;
}

std::vector<std::string> take_sanitizer_reports() {
  std::vector<std::string> out;
  if (!kSanitizerBuild) return out;
  std::error_code ec;
  const fs::path folder = report_folder();
  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string text = test_support::file_text(f);
    // A report being written is taken whole by the check at the test's end.
    if (text.empty()) continue;
    out.push_back(f.filename().string() + ":\n" + text);
    fs::remove(f, ec);
  }
  return out;
}

std::vector<pid_t> children_running(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  if (ec) return out;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test_support::file_text(it->path() / "stat");
    // The command name is in parentheses and may hold spaces; the parent pid is
    // the second field after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != ::getpid()) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) == wanted) out.push_back(std::stoi(name));
  }
  return out;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n == 1;
}

}  // namespace test_support
