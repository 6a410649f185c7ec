#pragma once
// Starting and supervising coding-agent processes. `spawn_retained` is the
// spawn sequence behind the web interface's spawn command: retention gate,
// epoch, the single spawn slot, launch ticket, a fresh process key, the
// child's environment, the start, the optional token listener and the
// registration. `OsProcess` is the registry's handle on a started child: its
// standard output and error go chunk by chunk to a StdioSink, its exit is
// published on a watch and reported with the kill reason, and a kill signals
// its whole process group (SIGTERM, then SIGKILL two seconds later while any
// member lives).
//
//   auto process = spawn_os_process(std::move(started), sink, runtime);
//   process->note_kill_reason("client_kill");
//   process->kill();   // blocking; run it on the blocking pool
//
// The backend interface is the sequence's only way to the operating system,
// the relay broker and the listener, so tests drive the sequence with fakes.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "platform/facts/child_process.h"
#include "src/core/rarur_process/registry.h"

namespace app_lib::core::rarur_process::spawn {

inline constexpr std::string_view kLogTarget = "app_lib::core::rarur_process::spawn";
inline constexpr std::size_t kChunkBytes = 65'536;
inline constexpr std::chrono::seconds kDrainWindow{2};
inline constexpr std::chrono::seconds kGroupKillDelay{2};

using registry::ExitInfo;
using registry::ProcessControl;

class StdioSink {
 public:
  virtual ~StdioSink() = default;
  virtual void stdout_chunk(std::vector<std::uint8_t> bytes) = 0;
  virtual void stderr_chunk(std::vector<std::uint8_t> bytes) = 0;
  virtual void terminated(const ExitInfo& exit, const std::optional<std::string>& kill_reason) = 0;
};

// (pid, resident bytes) of every descendant, and the process's own resident bytes.
struct ProcessTree {
  struct Member {
    std::uint32_t pid = 0;
    std::uint32_t group = 0;
    std::uint64_t resident_bytes = 0;
  };
  std::vector<Member> descendants;
  std::uint64_t own_resident_bytes = 0;
};
std::optional<ProcessTree> process_tree(std::uint32_t pid);

// Takes the child's pipes and starts the pumps and the waiter on `runtime`.
std::shared_ptr<ProcessControl> spawn_os_process(platform::facts::StartedChild child, std::shared_ptr<StdioSink> sink,
                                                 platform::async::Handle runtime);

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct ListenerStartRequest {
  nlohmann::json command;
  std::string rarur_home;
  std::string launch;
  std::uint32_t pid = 0;
};

struct LaunchAuthorisation {
  registry::CommittedSession session;
  std::string ticket;
};

class SpawnBackend {
 public:
  virtual ~SpawnBackend() = default;
  virtual std::optional<std::filesystem::path> program() = 0;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<ProcessControl>, std::string>> spawn(SpawnSpec spec) = 0;
  virtual std::expected<std::unique_ptr<registry::ListenerHandle>, std::string> start_listener(
      ListenerStartRequest request) = 0;
  virtual boost::asio::awaitable<std::optional<registry::PidfileEntry>> identity(std::uint32_t pid) = 0;
  virtual std::expected<LaunchAuthorisation, std::string> begin_launch() = 0;
};

struct SpawnSuccess {
  std::string process_key;
  std::uint32_t pid = 0;
  std::string launch;
};

// "~rp." and a version 4 UUID as 32 lower-case hex digits.
std::string new_process_key();
// The validated, sorted environment, or "invalid_env"; a key equal to
// QUORREL_RARUR_TURN_ID in any case is checked and then dropped.
std::expected<std::map<std::string, std::string>, std::string> validate_env(
    const std::map<std::string, std::string>& env);

boost::asio::awaitable<std::expected<SpawnSuccess, std::string>> spawn_retained(
    std::shared_ptr<registry::RarurProcessRegistry> registry, std::shared_ptr<SpawnBackend> backend,
    std::map<std::string, std::string> env, std::optional<nlohmann::json> scoped_token_command,
    std::optional<std::string> epoch);

// The child's environment: the allow-listed names from `own`, then `env` over them.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env,
                                           const std::map<std::string, std::string>& own);

}  // namespace app_lib::core::rarur_process::spawn
