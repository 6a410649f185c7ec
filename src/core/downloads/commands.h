#pragma once
// The web interface's download commands: `download_files` runs one download
// set under a task id of the page's choosing, `cancel_download_task` cancels
// the set that runs under an id.
//
//   {"download_files", CommandKind::async, nullptr, &downloads::commands::download_files_command},
//   {"cancel_download_task", CommandKind::async, nullptr, &downloads::commands::cancel_download_task_command},
//
// The task ids live in the application state's download manager, behind its
// async mutex, held only for the map operations. A second set under a running
// id cancels the first; an ended set removes the id only while it still
// names that set's own token, so the newer set stays cancellable.
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/downloads/helpers.h"
#include "src/core/downloads/models.h"
#include "src/core/state.h"

namespace platform::desktop {
struct Invoke;
}

namespace app_lib::core::downloads::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::downloads::commands";

using Manager = state::Shared<state::DownloadManagerState>;

// null-equivalent success, or the text the page receives ("Error: …").
boost::asio::awaitable<std::expected<void, std::string>> download_files(Manager manager, helpers::SetEnv env,
                                                                        std::vector<models::DownloadItem> items,
                                                                        std::map<std::string, std::string> headers,
                                                                        std::string task_id);

// Fails only with "No download task: {}".
boost::asio::awaitable<std::expected<void, std::string>> cancel_download_task(Manager manager, std::string task_id);

void download_files_command(platform::desktop::Invoke inv);
void cancel_download_task_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::downloads::commands
