/*
 * Carries out the setup and the removal for outside apps. CLI apps pass through setup_cli_agent,
 * run_cli_setup, remove_then_add and run_quiet, with a QuietChild owning the process at the
 * bottom; Rarur is handled by editing its config text in memory and writing the file back.
 * Failures come up as values, and the outer functions turn them into setup_error codes that name
 * the app. The registry changes last in both directions, so a step that returns an error does so
 * before the record is touched.
 */
#include "src/core/server/agent_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/facts/child_environment.h"
#include "platform/facts/child_process.h"
#include "src/core/log.h"
#include "src/core/server/comfyui.h"
#include "src/core/server/connections.h"
#include "src/core/server/rarur_config.h"

namespace app_lib::core::server::agent_setup {

namespace fs = std::filesystem;
namespace facts = platform::facts;
namespace pa = platform::async;
using commands::ExternalAgentSetupError;
using commands::setup_error;

namespace {

constexpr std::string_view kTarget = "app_lib::core::server::agent_setup";

// A started child that is killed with its group and reaped when it is
// dropped before it ended: a cancelled wait leaves nothing running.
class QuietChild {
 public:
  explicit QuietChild(facts::StartedChild started) : started_(std::move(started)) {}
  QuietChild(const QuietChild&) = delete;
  QuietChild& operator=(const QuietChild&) = delete;
  ~QuietChild() {
    // Once the child is reaped its pid may belong to another process, so an ended child must not
    // be signalled. The negative pid below addresses the whole process group, which takes in
    // helpers the child started.
    if (ended_ || !started_.pidfd.valid()) return;
    ::kill(-static_cast<pid_t>(started_.pid), SIGKILL);
    (void)facts::wait_child(started_.pidfd.get());
  }

  // Gives the exit once the child ends, or none when it cannot be watched or its status is
  // unknown. A pidfd turns readable when its process ends, so no thread blocks here.
  boost::asio::awaitable<std::optional<facts::ChildExit>> wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    // stream_descriptor closes the descriptor it holds, so it gets a duplicate and the destructor
    // can still use the original pidfd. The 3 keeps the duplicate clear of the standard streams.
    int watched = ::fcntl(started_.pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (watched < 0) co_return std::nullopt;
    boost::asio::posix::stream_descriptor readable(executor, watched);
    for (;;) {
      // Reaping is tried before waiting, so a child that has already ended returns at once, and
      // each wake-up is checked again rather than taken as an exit.
      auto exit = facts::reap_if_ended(started_.pidfd.get());
      if (exit) {
        // Set before the status is looked at: even an exit with neither code nor signal was
        // reaped, and the destructor must leave it alone.
        ended_ = true;
        if (!exit->code && !exit->signal) co_return std::nullopt;
        co_return exit;
      }
      co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    }
  }

 private:
  facts::StartedChild started_;
  bool ended_ = false;
};

// Both runs sit in one coroutine so that a single timeout can span them. True needs an add run
// that exited with 0; a failed start and a non-zero status both give false.
boost::asio::awaitable<bool> remove_then_add(fs::path program, CliLines lines) {
  auto removing = run_quiet(program, lines.remove);
  auto removed = co_await std::move(removing);
  if (!removed) co_return false;  // could not start or wait: the status alone is ignored
  auto adding = run_quiet(program, lines.add);
  auto added = co_await std::move(adding);
  co_return added&&* added == 0;
}

// Every name but "grok" selects the Claude binary, so callers must have settled on one of the two
// CLI apps first.
std::optional<fs::path> find_cli(std::string_view app) {
  return app == "grok" ? commands::find_grok_binary() : commands::find_claude_binary();
}

}  // namespace

std::string mcp_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

// Both lines name the same entry and the same user scope, so the remove run targets what an
// earlier add run wrote. The header is one argument, spaces included, since no shell splits it.
CliLines claude_code_lines(std::uint16_t port, std::string_view token) {
  return CliLines{
      .app = "claudeCode",
      .remove = {"mcp", "remove", "quorrel", "--scope", "user"},
      .add = {"mcp", "add", "--scope", "user", "--transport", "http", "quorrel", mcp_url(port), "--header",
              "Authorization: Bearer " + std::string(token)},
      .timeout_code = "claude_setup_timeout",
      .failed_code = "claude_setup_failed",
  };
}

CliLines grok_lines(std::uint16_t port, std::string_view token) {
  return CliLines{
      .app = "grok",
      .remove = {"mcp", "remove", "quorrel", "-s", "user"},
      .add = {"mcp", "add", "quorrel", mcp_url(port), "-t", "http", "-H", "Authorization: Bearer " + std::string(token),
              "-s", "user"},
      .timeout_code = "grok_setup_timeout",
      .failed_code = "grok_setup_failed",
  };
}

// The arguments are taken by value because the coroutine frame must own them across suspension. A
// child ended by a signal reports 128 plus its number, so signal 9 gives 137 and cannot be
// mistaken for success.
boost::asio::awaitable<std::optional<int>> run_quiet(fs::path program, std::vector<std::string> args) {
  facts::ChildSpec spec{.program = std::move(program), .args = std::move(args), .env = facts::inherited_environment()};
  spec.null_streams = true;
  auto started = facts::start_child(spec);
  if (!started) co_return std::nullopt;
  QuietChild child(std::move(*started));
  auto waiting = child.wait();
  auto exit = co_await std::move(waiting);
  if (!exit) co_return std::nullopt;
  co_return exit->code ? *exit->code : 128 + exit->signal.value_or(0);
}

boost::asio::awaitable<std::expected<void, ExternalAgentSetupError>> run_cli_setup(fs::path program, CliLines lines,
                                                                                   pa::Duration limit) {
  // Copied out before `lines` is moved away below; the error paths still need these strings
  // afterwards.
  const std::string app = lines.app;
  const std::string timeout_code = lines.timeout_code;
  const std::string failed_code = lines.failed_code;
  auto both = pa::with_timeout(limit, remove_then_add(std::move(program), std::move(lines)));
  auto ran = co_await std::move(both);
  // The two layers differ: an empty outer result means the limit ran out, while an inner false
  // means a run failed within it.
  if (!ran) co_return std::unexpected(setup_error(app, timeout_code));
  if (!*ran) co_return std::unexpected(setup_error(app, failed_code));
  co_return std::expected<void, ExternalAgentSetupError>{};
}

boost::asio::awaitable<std::expected<void, ExternalAgentSetupError>> setup_cli_agent(
    commands::SetupContext context, std::string app, std::shared_ptr<connections::ConnectionRegistry> registry,
    pa::Duration limit) {
  const bool grok = app == "grok";
  auto program = find_cli(app);
  if (!program) co_return std::unexpected(setup_error(app, grok ? "grok_not_found" : "claude_not_found"));
  CliLines lines = grok ? grok_lines(context.port, context.token) : claude_code_lines(context.port, context.token);
  auto running = run_cli_setup(*program, std::move(lines), limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  // Reached only after the add run succeeded. A registry that cannot record this reports the same
  // code as a failed CLI run.
  if (!registry->mark_configured(app)) {
    co_return std::unexpected(setup_error(app, grok ? "grok_setup_failed" : "claude_setup_failed"));
  }
  co_return std::expected<void, ExternalAgentSetupError>{};
}

std::expected<void, ExternalAgentSetupError> setup_rarur(const commands::SetupContext& context,
                                                         const std::optional<fs::path>& home,
                                                         connections::ConnectionRegistry& registry) {
  if (!home) return std::unexpected(setup_error("rarur", "rarur_home_unavailable"));
  auto failed = [] { return std::unexpected(setup_error("rarur", "rarur_config_write_failed")); };
  std::error_code ec;
  // Creates missing parents too, so the first setup works before Rarur has a home folder.
  fs::create_directories(*home, ec);
  if (ec) return failed();
  const fs::path file = *home / "config.toml";
  auto text = commands::read_rarur_config(file);
  if (!text) return failed();
  // The edit happens on the text in memory, so when the existing file cannot take the entry, the
  // function returns with that file untouched.
  auto edited = rarur_config::with_entry(*text, mcp_url(context.port), "Bearer " + context.token);
  if (!edited) return failed();
  if (!commands::write_atomic(file, *edited)) return failed();
  if (!registry.mark_configured("rarur")) return std::unexpected(setup_error("rarur", "connection_state_unavailable"));
  return {};
}

bool remove_rarur_config_entry(const fs::path& home) {
  const fs::path file = home / "config.toml";
  auto text = commands::read_rarur_config(file);
  if (!text) return false;
  auto edited = rarur_config::without_entry(*text);
  if (!edited) return false;
  // Unchanged text means there was no entry; returning here keeps write_atomic from replacing the
  // file for nothing.
  if (*edited == *text) return true;
  return commands::write_atomic(file, *edited);
}

std::expected<void, ExternalAgentSetupError> remove_installed_files(connections::ConnectionRegistry& registry,
                                                                    std::string_view app) {
  std::optional<std::string> install_path;
  {
    // The path is copied out within this scope so the registry lock is released before the slow
    // work on disk.
    auto locked = registry.lock();
    auto it = locked.state.apps.find(std::string(app));
    if (it != locked.state.apps.end()) install_path = it->second.install_path;
  }
  // An app without a record or without an install path has nothing on disk to remove, which counts
  // as success.
  if (!install_path) return {};
  auto failed = [&] { return std::unexpected(setup_error(app, "comfyui_remove_failed")); };
  const fs::path folder(*install_path);
  // A hand-edited registry file must not make us delete an arbitrary folder.
  if (folder.filename() != comfyui::kPackageFolder) {
    log::warn(kTarget, "refusing to remove a folder not named ComfyUI-Quorrel");
    return failed();
  }
  // Leftovers go first: if that fails, the package folder is still in place and the caller keeps
  // the record for another try.
  if (folder.has_parent_path()) {
    if (!comfyui::remove_stale_transaction_directories(folder.parent_path())) return failed();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failed();
  return {};
}

boost::asio::awaitable<std::expected<void, ExternalAgentSetupError>> forget(
    std::string app, ForgetPlace place, std::shared_ptr<connections::ConnectionRegistry> registry) {
  if (auto valid = commands::validate_configurable_app(app); !valid) co_return std::unexpected(valid.error());
  if (auto removed = remove_installed_files(*registry, app); !removed) co_return std::unexpected(removed.error());

  if (app == "claudeCode" || app == "grok") {
    // Best effort: a missing, failing or hanging CLI leaves its entry behind.
    if (auto program = find_cli(app)) {
      // Port 0 and the empty token are placeholders; only `remove` is used, and it contains
      // neither.
      CliLines lines = app == "grok" ? grok_lines(0, "") : claude_code_lines(0, "");
      auto removing = pa::with_timeout(place.cli_limit, run_quiet(*program, lines.remove));
      auto ran = co_await std::move(removing);
      // Three outcomes count as incomplete: the limit ran out, the program gave no exit, or it
      // exited non-zero. None of them stops the forgetting.
      if (!ran || !*ran || **ran != 0) log::info(kTarget, "The {} entry removal did not complete", app);
    }
  } else if (app == "claudeDesktop") {
    if (!place.data_folder) co_return std::unexpected(setup_error(app, "app_data_unavailable"));
    std::error_code ec;
    fs::remove(*place.data_folder / "claude-desktop" / "quorrel.mcpb", ec);
    // An extension file that is already gone is as good as removed, so repeating a forget does not
    // fail here.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      co_return std::unexpected(setup_error(app, "extension_write_failed"));
    }
  } else if (app == "rarur") {
    if (!place.rarur_home) co_return std::unexpected(setup_error(app, "rarur_home_unavailable"));
    if (!remove_rarur_config_entry(*place.rarur_home)) {
      co_return std::unexpected(setup_error(app, "rarur_config_write_failed"));
    }
  }

  // The lock is held from the copy to the assignment, so no other holder's change can be lost in
  // between. Persisting the copy first keeps memory and file in step: on failure `locked.state`
  // still has the app. Erasing an absent key does nothing, so an unrecorded app passes too.
  auto locked = registry->lock();
  connections::RegistryState next = locked.state;
  next.apps.erase(app);
  next.task_days.erase(app);
  if (!registry->persist(next)) co_return std::unexpected(setup_error(app, "connection_state_unavailable"));
  locked.state = std::move(next);
  co_return std::expected<void, ExternalAgentSetupError>{};
}

}  // namespace app_lib::core::server::agent_setup
