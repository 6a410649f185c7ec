#pragma once
// One step of Blender's extension command line, run as a short-lived Blender
// child: the exact argument lists, the time limit (or what is left of a
// recovery budget) on the toolkit's clock, and the collected output.
//
//   auto run = co_await installer::run_blender_cli(exe, step.args(archive), "install", 60s);
//   if (!run) fail(run.error());   // "Extension install timed out after 60s", "Failed to spawn Blender: ..."
//   auto text = installer::combined_output(*run);
//
// The child gets the application's environment and working folder unchanged,
// standard input at end of file, its own process group; a step that times out
// or whose caller is cancelled kills that group, so a hung Blender never
// outlives its step.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "platform/facts/child_process.h"

namespace app_lib::core::blender::installer {

inline constexpr std::chrono::seconds kStepLimit{60};

struct CliStep {
  enum class Kind { repo_list, repo_add, install_file };
  // Not an aggregate: steps are built inside awaited calls (docs/architecture.md, GCC 12).
  CliStep() = default;
  CliStep(Kind k, std::string r, std::optional<std::filesystem::path> a)
      : kind(k), repo(std::move(r)), archive(std::move(a)) {}

  Kind kind = Kind::repo_list;
  std::string repo;                              // install_file only
  std::optional<std::filesystem::path> archive;  // install_file only; none: the default archive

  static CliStep repo_list() { return {Kind::repo_list, {}, std::nullopt}; }
  static CliStep repo_add() { return {Kind::repo_add, {}, std::nullopt}; }
  static CliStep install_file(std::string repo, std::optional<std::filesystem::path> archive = std::nullopt) {
    return {Kind::install_file, std::move(repo), std::move(archive)};
  }
  // Without the executable.
  std::vector<std::string> args(const std::filesystem::path& default_archive) const;
  std::string_view label() const;
};

// A finished run, whatever its exit status.
// Of each of a step's two streams the first 4 MiB are kept: Blender's own
// lines are a few kilobytes, and a step that prints without end is drained.
inline constexpr std::size_t kCliOutputBytes = 4u << 20;

struct CliOutput {
  platform::facts::ChildExit exit;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

bool succeeded(const platform::facts::ChildExit& exit);
// "exit status: 1", "signal: 9".
std::string exit_status_text(const platform::facts::ChildExit& exit);

boost::asio::awaitable<std::expected<CliOutput, std::string>> run_blender_cli(std::filesystem::path executable,
                                                                              std::vector<std::string> args,
                                                                              std::string label,
                                                                              platform::async::Duration limit);

struct BudgetExhausted {};
using BudgetedRun = std::variant<CliOutput, std::string, BudgetExhausted>;
// The step within what is left until `deadline` (at most 60 s).
boost::asio::awaitable<BudgetedRun> run_budgeted(CliStep step, platform::async::TimePoint deadline,
                                                 std::filesystem::path executable,
                                                 std::filesystem::path default_archive);

// Standard output, "\n", standard error; invalid UTF-8 replaced.
std::string combined_output(const CliOutput& output);

}  // namespace app_lib::core::blender::installer
