#pragma once
// The web interface's commands on its shipped extensions:
//
//   {"get_active_extensions", CommandKind::sync, &extensions::commands::get_active_extensions_command},
//   {"install_extensions", CommandKind::async, nullptr, &extensions::commands::install_extensions_command},
//
// The active list is the one the last successful install run published. The
// coding-agent entry is handed out only after its folder was proven against
// the shipped archive once more; once such a check fails, the entry stays out
// until the next run succeeds.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/extensions/integrity.h"

namespace app_lib::core::extensions::commands {

// The answer of `get_active_extensions` for these folders.
nlohmann::json active_extensions_answer(const std::optional<std::filesystem::path>& resource_dir,
                                        const std::filesystem::path& extensions,
                                        const integrity::TrustAnchor& anchor = {});

platform::desktop::CommandResult get_active_extensions_command(platform::desktop::Invoke& inv);
// Answers null, or the failed run's text (withheld or not installed).
void install_extensions_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::extensions::commands
