/*
 * Runs and cancels download sets for the page. Each command handler reads its arguments, rejects
 * at the first bad one, and otherwise spawns a coroutine that resolves or rejects the invoke once
 * the work ends. Sets and cancels meet in one map from task id to cancellation token, kept in the
 * manager behind an async lock. A set enters its token before the transfer starts and takes it out
 * afterwards; a cancel removes the token and fires it, and the set then deletes what it had placed
 * before it answers.
 */
#include "src/core/downloads/commands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/runtime.h"

namespace app_lib::core::downloads::commands {

namespace {

namespace desktop = platform::desktop;
namespace pa = platform::async;
using json = nlohmann::json;

template <class T>
using Task = boost::asio::awaitable<T>;

// Takes everything by value: the handler that spawned it has returned by the time the download
// ends, so the arguments must live in the coroutine's own frame.
Task<void> answer_download(desktop::Invoke inv, Manager manager, helpers::SetEnv env,
                           std::vector<models::DownloadItem> items, std::map<std::string, std::string> headers,
                           std::string task_id) {
  auto run =
      download_files(std::move(manager), std::move(env), std::move(items), std::move(headers), std::move(task_id));
  auto done = co_await std::move(run);
  if (done) {
    inv.resolver.resolve(nullptr);
  } else {
    inv.resolver.reject(done.error());
  }
}

Task<void> answer_cancel(desktop::Invoke inv, Manager manager, std::string task_id) {
  auto run = cancel_download_task(std::move(manager), std::move(task_id));
  auto done = co_await std::move(run);
  if (done) {
    inv.resolver.resolve(nullptr);
  } else {
    inv.resolver.reject(done.error());
  }
}

}  // namespace

Task<std::expected<void, std::string>> download_files(Manager manager, helpers::SetEnv env,
                                                      std::vector<models::DownloadItem> items,
                                                      std::map<std::string, std::string> headers, std::string task_id) {
  // The map gets a copy of this token, and the code relies on copies sharing one state: a cancel
  // through the map's copy is what is_cancelled() reports below.
  pa::CancellationToken token;
  {
    auto tasks = co_await manager->lock();
    if (auto running = tasks->tasks.find(task_id); running != tasks->tasks.end()) {
      // Copied out before the erase, which invalidates the iterator. Dropping the old entry and
      // entering the new token happen under one lock, so no cancel can find the id missing in
      // between.
      pa::CancellationToken earlier = running->second;
      tasks->tasks.erase(running);
      log::info(kLogTarget, "Cancelling existing download task: {}", task_id);
      earlier.cancel();
    }
    tasks->tasks.insert_or_assign(task_id, token);
  }
  // Shared by the transfer, which fills it, and the blocking job below, which reads it after the
  // transfer has ended.
  auto placed = std::make_shared<helpers::PlacedFiles>();
  // Copied out first because env is moved into the transfer, while the clean-up still needs a
  // runtime to run on.
  const pa::Handle runtime = env.runtime;
  auto run =
      helpers::download_files_internal(std::move(env), std::move(items), std::move(headers), task_id, token, placed);
  auto result = co_await std::move(run);
  {
    // A newer set under the same id keeps its entry.
    auto tasks = co_await manager->lock();
    if (auto mine = tasks->tasks.find(task_id); mine != tasks->tasks.end() && mine->second == token)
      tasks->tasks.erase(mine);
  }
  if (token.is_cancelled()) {
    // Only what this call moved into place: the same save paths may already
    // hold a newer set's files or files the user kept.
    auto remove = runtime.spawn_blocking([placed] {
      for (const auto& path : placed->list()) ::unlink(path.c_str());
    });
    // Waiting here means the placed files have been dealt with before the page gets its answer.
    auto removed = co_await remove.join();
    (void)removed;  // deletion errors are of no interest here
  }
  if (!result) co_return std::unexpected(helpers::err_to_string(result.error()));
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> cancel_download_task(Manager manager, std::string task_id) {
  // The token leaves the locked block as a copy, so it is fired with the lock released. Since the
  // entry is erased at once, a second cancel of the same id answers "No download task".
  std::optional<pa::CancellationToken> token;
  {
    auto tasks = co_await manager->lock();
    if (auto running = tasks->tasks.find(task_id); running != tasks->tasks.end()) {
      token = running->second;
      tasks->tasks.erase(running);
    }
  }
  if (!token) co_return std::unexpected(fmt::format("No download task: {}", task_id));
  token->cancel();
  log::info(kLogTarget, "Cancelled download task: {}", task_id);
  co_return std::expected<void, std::string>{};
}

void download_files_command(desktop::Invoke inv) {
  auto app_state = desktop::state<state::AppState>(inv);
  if (!app_state) return inv.resolver.reject(app_state.error());
  auto raw_items = desktop::detail::payload_value(inv, "items");
  if (!raw_items) return inv.resolver.reject(raw_items.error());
  // The first star unwraps the expected, the second follows what it holds to the JSON value.
  auto items = models::parse_download_items(**raw_items);
  if (!items) return inv.resolver.reject(desktop::detail::invalid_args(inv, "items", items.error()));
  auto task_id = desktop::arg<std::string>(inv, "taskId");
  if (!task_id) return inv.resolver.reject(task_id.error());
  auto headers = desktop::arg<std::map<std::string, std::string>>(inv, "headers");
  if (!headers) return inv.resolver.reject(headers.error());
  helpers::SetEnv env{.emit =
                          [app = inv.app()](std::string_view name, const desktop::JsonText& payload) {
                            // An event nobody receives is no reason to stop a download.
                            (void)app.emit(name, payload);
                          },
                      .data_folder = app::commands::get_vesk_data_folder_path(),
                      .runtime = async_runtime()};
  // Taken before inv is moved into the coroutine, as is the app handle that the emit callback
  // captures by value.
  auto manager = (*app_state)->download_manager;
  async_runtime().spawn(answer_download(std::move(inv), std::move(manager), std::move(env), std::move(*items),
                                        std::move(*headers), std::move(*task_id)));
}

void cancel_download_task_command(desktop::Invoke inv) {
  auto app_state = desktop::state<state::AppState>(inv);
  if (!app_state) return inv.resolver.reject(app_state.error());
  auto task_id = desktop::arg<std::string>(inv, "taskId");
  if (!task_id) return inv.resolver.reject(task_id.error());
  auto manager = (*app_state)->download_manager;
  async_runtime().spawn(answer_cancel(std::move(inv), std::move(manager), std::move(*task_id)));
}

}  // namespace app_lib::core::downloads::commands
