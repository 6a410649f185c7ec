/*
 * Keeps the user's chosen Blender path in the secret store and starts Blender on macOS.
 * open_blender resolves an install and passes its path through launch_blender_detached to
 * launch_blender_with_file, which goes through the system's `open` for an app bundle and otherwise
 * runs the executable directly. Both routes use spawn_quiet, wait for the child so that it is
 * reaped, and then update the process module. Failures come back as text in std::expected.
 */
#include "src/core/blender/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"
#include "platform/text/ascii.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/process.h"
#include "src/core/log.h"
#include "src/core/utf8.h"
#include "src/secret_store.h"

namespace app_lib::core::blender::launcher {

namespace fs = std::filesystem;

namespace {

// Where the executable lies inside an app bundle; set_blender_path appends it when the user picks
// the bundle itself.
constexpr std::string_view kBundleInner = "Contents/MacOS/Blender";

std::string failed(std::string_view why) { return fmt::format("Failed to launch Blender: {}", why); }

// Standard input, output and error lead to /dev/null; with `own_session` the
// child starts a session of its own, so it outlives our process group.
std::expected<pid_t, int> spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                                      bool search_path, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const platform::facts::SpawnSignals attr(own_session ? POSIX_SPAWN_SETSID : 0);
  // The pointers borrow from `program` and `args`, which outlive the call. The first entry is the
  // program name, and the closing null pointer is how posix_spawn finds the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const platform::facts::EnvBlock env(platform::facts::inherited_environment());
  pid_t pid = 0;
  // posix_spawnp looks a bare name such as "open" up in PATH; posix_spawn takes the path as given.
  // Both return the error number instead of setting errno, so callers give the returned value to
  // strerror.
  int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), env.envp())
                       : posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Expects the raw status from waitpid, which packs an exit code or a signal number and has to be
// taken apart with these macros.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

// A missing store, a read error, an empty value and invalid UTF-8 all come back as "no override";
// get_blender_path reads the same key but reports the errors.
std::optional<std::string> get_blender_override_from_state(const secret_store::SecretStoreState* state) {
  if (state == nullptr) return std::nullopt;
  auto store = state->store();
  if (!store) return std::nullopt;
  auto value = store->get(kOverrideKey);
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  std::string text((*value)->begin(), (*value)->end());
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::expected<nlohmann::json, std::string> get_blender_path(const secret_store::SecretStoreState* state) {
  if (state == nullptr) return std::unexpected(std::string("secret store is not available"));
  auto store = state->store();
  if (!store) return std::unexpected(state->unavailable_error());
  auto value = store->get(kOverrideKey);
  if (!value) return std::unexpected(value.error().to_string());
  // An unset or empty override is a normal answer, given as JSON null and not as an error.
  if (!*value || (*value)->empty()) return nlohmann::json(nullptr);
  std::string text((*value)->begin(), (*value)->end());
  // Checked before the JSON value is built, because nlohmann::json throws by default when it
  // serialises invalid UTF-8.
  if (!utf8::valid(text)) return std::unexpected(std::string("invalid utf-8 sequence"));
  return nlohmann::json(std::move(text));
}

std::expected<void, std::string> set_blender_path(const secret_store::SecretStoreState* state,
                                                  const std::string& path) {
  if (state == nullptr) return std::unexpected(std::string("secret store is not available"));
  auto store = state->store();
  if (!store) return std::unexpected(state->unavailable_error());
  // An empty path is the request to remove the override, so it is handled before any check on the
  // file system.
  if (path.empty()) {
    auto cleared = store->clear(kOverrideKey);
    if (!cleared) return std::unexpected(cleared.error().to_string());
    log::info(kLogTarget, "[blender-path] override cleared");
    return {};
  }
  std::error_code ec;
  fs::path candidate = path;
  const fs::path given = path;
  // /Applications/Blender.app becomes /Applications/Blender.app/Contents/MacOS/Blender; the
  // extension is compared without regard to ASCII case.
  if (fs::is_directory(given, ec) && platform::text::to_ascii_lower(given.extension().string()) == ".app") {
    candidate = given / kBundleInner;
  }
  // With the error_code overload a file system error is treated like a missing file instead of
  // throwing. Nothing has been stored yet, so a rejected path leaves the previous override in
  // place.
  if (!fs::is_regular_file(candidate, ec)) {
    return std::unexpected(fmt::format("Path does not resolve to a Blender executable: {}", path));
  }
  // Stores the resolved executable, not the bundle the user may have picked.
  auto stored = store->set(kOverrideKey, secret_store::to_bytes(utf8::path_text(candidate)));
  if (!stored) return std::unexpected(stored.error().to_string());
  log::info(kLogTarget, "[blender-path] override stored: {}", candidate.string());
  return {};
}

// The override is taken by value, so it lives in the coroutine's frame and does not depend on the
// caller's string.
boost::asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> override_path) {
  auto install = co_await locator::resolve_blender_install(std::move(override_path));
  if (!install) co_return std::unexpected(std::string(kNotFoundText));
  co_return launch_blender_detached(install->path);
}

// Walks up from the executable, so the innermost bundle wins:
// /Applications/Blender.app/Contents/MacOS/Blender gives /Applications/Blender.app.
std::optional<fs::path> enclosing_bundle(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    // The parent of the root is the root itself, so without this check the walk would not end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::expected<void, std::string> launch_blender_with_file(const fs::path& executable,
                                                          const std::optional<fs::path>& file) {
  if (auto bundle = enclosing_bundle(executable)) {
    std::vector<std::string> args;
    if (file)
      args = {"-a", bundle->string(), file->string()};
    else
      args = {bundle->string()};
    auto pid = spawn_quiet("open", args, /*search_path=*/true, /*own_session=*/false);
    if (!pid) return std::unexpected(failed(std::strerror(pid.error())));
    int status = 0;
    // Blocks until `open` has exited, because its exit status tells whether the launch worked. A
    // wait interrupted by a signal is repeated.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(failed(fmt::format("open exited with {}", exit_status_text(status))));
    }
    // The pid belonged to `open`, not to Blender, so there is none to note here.
    process::invalidate_process_scan();
    return {};
  }
  std::vector<std::string> args;
  if (file) args.push_back(file->string());
  // Success here means only that the process was started; how it ends later is not reported to the
  // caller.
  auto pid = spawn_quiet(executable.string(), args, /*search_path=*/false, /*own_session=*/true);
  if (!pid) return std::unexpected(failed(std::strerror(pid.error())));
  // Reaped in the background: an unreaped child would stay a zombie that
  // still answers signal 0, and a restart would wait for it forever.
  std::thread([child = *pid] {
    // The thread outlives this call, so it holds its own copy of the pid; the status is collected
    // only to reap the child.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  process::note_user_launched_blender(static_cast<std::uint32_t>(*pid), executable.string());
  return {};
}

std::expected<void, std::string> launch_blender_detached(const fs::path& executable) {
  return launch_blender_with_file(executable, std::nullopt);
}

}  // namespace app_lib::core::blender::launcher
