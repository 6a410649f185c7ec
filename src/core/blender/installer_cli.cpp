#include "src/core/blender/installer_cli.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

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

// What the blocking side saw: Blender's output record, why it did not start,
// or that the limit (or the awaiting side's stop) came first.
struct BlockingRun {
  std::optional<CliOutput> output;
  std::string spawn_error;
  bool timed_out = false;
};

BlockingRun run_blocking(const fs::path& executable, const std::vector<std::string>& args,
                         std::chrono::steady_clock::time_point deadline, const platform::facts::StopSignal& stop) {
  BlockingRun run;
  // Taken up too late by a busy pool, or abandoned before it began: no Blender is started.
  if (stop.raised() || std::chrono::steady_clock::now() >= deadline) {
    run.timed_out = true;
    return run;
  }
  platform::facts::ChildSpec spec;
  spec.program = executable;
  spec.args = args;
  spec.env = platform::facts::inherited_environment();
  spec.parent_death_signal = SIGKILL;
  auto child = platform::facts::start_child(spec);
  if (!child) {
    run.spawn_error = "Failed to spawn Blender: " + child.error();
    return run;
  }
  // End of file at once: Blender never waits for input here.
  child->stdin_fd.reset();
  // At the deadline or the stop Blender's group is killed, and a process it
  // started outside the group that still holds the pipes keeps nothing waiting.
  auto finished = platform::facts::finish_child(
      *child, {.stdout_bytes = kCliOutputBytes, .stderr_bytes = kCliOutputBytes, .deadline = deadline, .stop = &stop});
  if (!finished.exit) {
    run.timed_out = true;
    return run;
  }
  run.output = CliOutput{.exit = *finished.exit,
                         .stdout_bytes = std::move(finished.output.out),
                         .stderr_bytes = std::move(finished.output.err)};
  return run;
}

// Ends the blocking side when the awaiting task leaves for any reason: an
// answer (it has ended then), the outer bound or a cancellation.
struct StopOnLeave {
  std::shared_ptr<platform::facts::StopSignal> stop;
  ~StopOnLeave() { stop->raise(); }
};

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
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::string timed_out = fmt::format("Extension {} timed out after {}s", label, secs);
  auto stop = std::make_shared<platform::facts::StopSignal>();
  StopOnLeave leave{stop};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  auto job = handle.spawn_blocking(
      [executable, args, deadline, stop] { return run_blocking(executable, args, deadline, *stop); });
  // The blocking side keeps the limit itself; this bound holds the answer to
  // it whatever that side is still waiting on, and it is not waited for: once
  // stopped it kills Blender's group, or never starts Blender, and returns.
  auto raced = co_await pa::race(job.join(), pa::sleep(limit));
  if (raced.index() == 1) {
    job.abort();
    stop->raise();
    co_return std::unexpected(timed_out);
  }
  auto& joined = std::get<0>(raced);
  if (!joined) co_return std::unexpected(std::string("Failed to spawn Blender: the runner task ended early"));
  if (joined->timed_out) co_return std::unexpected(timed_out);
  if (!joined->output) co_return std::unexpected(std::move(joined->spawn_error));
  co_return std::move(*joined->output);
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
