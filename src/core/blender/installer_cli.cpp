#include "src/core/blender/installer_cli.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/facts/child_environment.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
namespace pa = platform::async;
using boost::asio::awaitable;

namespace {

// The running child as both the blocking reader and the awaiting task see it.
struct ChildCell {
  std::mutex mu;
  pid_t group = 0;      // under mu; 0 until started
  bool reaped = false;  // under mu; set before the zombie is reaped, so its group id is never reused under us
  bool killed = false;  // under mu
};

void kill_group(ChildCell& cell) {
  std::lock_guard lock(cell.mu);
  cell.killed = true;
  if (cell.group > 0 && !cell.reaped) ::kill(-cell.group, SIGKILL);
}

// Kills the child's group when the awaiting task leaves early (time-out or cancellation).
struct KillOnLeave {
  std::shared_ptr<ChildCell> cell;
  bool armed = true;
  ~KillOnLeave() {
    if (armed) kill_group(*cell);
  }
};

std::expected<CliOutput, std::string> run_blocking(const fs::path& executable, const std::vector<std::string>& args,
                                                   ChildCell& cell) {
  platform::facts::ChildSpec spec;
  spec.program = executable;
  spec.args = args;
  spec.env = platform::facts::inherited_environment();
  spec.parent_death_signal = SIGKILL;
  auto child = platform::facts::start_child(spec);
  if (!child) return std::unexpected("Failed to spawn Blender: " + child.error());
  {
    std::lock_guard lock(cell.mu);
    cell.group = static_cast<pid_t>(child->pid);
    if (cell.killed) ::kill(-cell.group, SIGKILL);
  }
  // End of file at once: Blender never waits for input here.
  child->stdin_fd.reset();
  auto collected =
      platform::facts::collect_output(*child, {.stdout_bytes = kCliOutputBytes, .stderr_bytes = kCliOutputBytes});
  CliOutput out;
  out.stdout_bytes = std::move(collected.out);
  out.stderr_bytes = std::move(collected.err);
  // Until it is reaped the ended child keeps its group id ours.
  pollfd ended{child->pidfd.get(), POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(cell.mu);
    cell.reaped = true;
  }
  out.exit = platform::facts::wait_child(child->pidfd.get());
  return out;
}

}  // namespace

std::vector<std::string> CliStep::args(const fs::path& default_archive) const {
  std::vector<std::string> a = {"--command", "extension"};
  switch (kind) {
    case Kind::repo_list: a.push_back("repo-list"); break;
    case Kind::repo_add:
      for (const char* s : {"repo-add", "--name", "User Default", "user_default"}) a.emplace_back(s);
      break;
    case Kind::install_file:
      for (const char* s : {"install-file", "-r"}) a.emplace_back(s);
      a.push_back(repo);
      a.emplace_back("--enable");
      a.push_back(archive.value_or(default_archive).string());
      break;
  }
  return a;
}

std::string_view CliStep::label() const {
  switch (kind) {
    case Kind::repo_list: return "repo-list";
    case Kind::repo_add: return "repo-add";
    case Kind::install_file: break;
  }
  return "install";
}

bool succeeded(const platform::facts::ChildExit& exit) { return exit.code && *exit.code == 0; }

std::string exit_status_text(const platform::facts::ChildExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  if (exit.signal) return fmt::format("signal: {}", *exit.signal);
  return "exit status: unknown";
}

awaitable<std::expected<CliOutput, std::string>> run_blender_cli(fs::path executable, std::vector<std::string> args,
                                                                 std::string label, pa::Duration limit) {
  auto cell = std::make_shared<ChildCell>();
  KillOnLeave leave{cell};
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  auto job = handle.spawn_blocking([executable, args, cell] { return run_blocking(executable, args, *cell); });
  auto raced = co_await pa::race(job.join(), pa::sleep(limit));
  if (raced.index() == 1) {
    kill_group(*cell);
    auto ended = co_await job.join();
    (void)ended;
    leave.armed = false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(fmt::format("Extension {} timed out after {}s", label, secs));
  }
  leave.armed = false;
  auto& joined = std::get<0>(raced);
  if (!joined) co_return std::unexpected(std::string("Failed to spawn Blender: the runner task ended early"));
  co_return std::move(*joined);
}

awaitable<BudgetedRun> run_budgeted(CliStep step, pa::TimePoint deadline, fs::path executable,
                                    fs::path default_archive) {
  const auto remaining = std::max(pa::Duration::zero(), deadline - pa::now());
  if (remaining == pa::Duration::zero()) co_return BudgetedRun(BudgetExhausted{});
  const pa::Duration limit = std::min<pa::Duration>(remaining, kStepLimit);
  auto args = step.args(default_archive);
  auto run = co_await run_blender_cli(std::move(executable), std::move(args), std::string(step.label()), limit);
  if (!run) co_return BudgetedRun(std::move(run.error()));
  co_return BudgetedRun(std::move(*run));
}

std::string combined_output(const CliOutput& output) {
  return utf8::lossy(output.stdout_bytes) + "\n" + utf8::lossy(output.stderr_bytes);
}

}  // namespace app_lib::core::blender::installer
