#pragma once
// Installing the user's Claude Code CLI from the vendor's installer script.
// The script is code from the network run as the user, so it is only run
// when it came over verified HTTPS from the configured host (a redirect to
// another host is refused), is at most 1 MiB, starts with "#!" and, when
// digests are pinned, matches one of them. It is kept 0600 in a private 0700
// folder and run as `/bin/bash <file>`; the folder is removed after every run.
//
//   auto settings = install::InstallSettings::from_env();
//   auto detection = co_await install::byo_claude_install(data, settings, progress);
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/facts/child_process.h"
#include "src/core/byo_claude/engine.h"

namespace app_lib::core::byo_claude::install {

inline constexpr std::string_view kDefaultInstallerUrl = "https://claude.ai/install.sh";
inline constexpr std::size_t kMaxScriptBytes = 1024 * 1024;
inline constexpr int kMaxRedirects = 5;

struct InstallSettings {
  std::string installer_url{kDefaultInstallerUrl};  // QUORREL_CLAUDE_INSTALLER_URL
  // QUORREL_CLAUDE_INSTALLER_SHA256: lower-case hex digests; empty: no pin.
  std::vector<std::string> sha256_pins;
  std::chrono::seconds deadline{900};  // shared by both steps
  // The downloader; empty: /usr/bin/curl if present, else "curl" from the child's PATH.
  std::filesystem::path downloader;

  static InstallSettings from_env();
};

struct InstallStep {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvList extra_env;
};

struct StepResult {
  platform::facts::ChildExit status;
  std::string captured;  // standard output, when asked for (at most 4 KiB)
};

// Runs one tracked step until it ends or the deadline passes (timeout: its
// group is killed). Output is read and dropped unless `capture`.
boost::asio::awaitable<Outcome<StepResult>> run_install_step(InstallStep step, platform::async::TimePoint deadline,
                                                             bool capture = false);

// Why a downloaded script is refused; none when it may run.
std::optional<std::string> script_refusal(std::string_view bytes, const std::vector<std::string>& pins);

// The whole install: the Detection object after it, or an error code.
boost::asio::awaitable<Outcome<nlohmann::json>> byo_claude_install(std::filesystem::path data_folder,
                                                                   InstallSettings settings,
                                                                   std::function<void(std::string_view)> progress);

}  // namespace app_lib::core::byo_claude::install
