#pragma once
// What the application does at start-up after its version changed: the repair
// of its desktop integration after an update (register the installed copy with
// the system's application registry, point Dock tiles of the legacy bundle
// identifier at the current one, restart the Dock), and a check that the
// user's chat history survived.
//
//   if (launch_repair::repair_due(previous, running))
//   launch_repair::run_post_update_repair(launch_repair::tools_from_settings()); if (launch_repair::probe_due(previous,
//   running)) launch_repair::probe_chat_history(data_folder, previous, running);
//
// The three system tools are settings (QUORREL_LSREGISTER_PATH,
// QUORREL_DEFAULTS_PATH, QUORREL_KILLALL_PATH). This platform has neither the
// registry nor the Dock, so they are unset by default and the repair then only
// says so in one Info line. Every failure is logged and reported as a handled
// warning (area "desktop_dock_refresh"); none stops start-up. The tools run one
// after the other and are waited for, on the calling thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::setup::launch_repair {

inline constexpr std::string_view kInstalledAppPath = "/Applications/Quorrel.app";
inline constexpr std::string_view kLegacyBundleId = "com.quorrelapp.app";
inline constexpr std::string_view kCurrentBundleId = "com.quorrel.app";
inline constexpr std::string_view kDockDomain = "com.apple.dock";

struct Tools {
  std::optional<std::filesystem::path> lsregister;
  std::optional<std::filesystem::path> defaults;
  std::optional<std::filesystem::path> killall;
};

// The tools named by the settings; an unset or blank setting names none.
Tools tools_from_settings();

// After an update: both versions known and different.
bool repair_due(std::string_view previous, std::string_view running);
// After any change from a known version (the running one may be empty).
bool probe_due(std::string_view previous, std::string_view running);

void run_post_update_repair(const Tools& tools);

// The Dock domain with legacy tiles pointed at the current identifier and the
// recent applications emptied; nothing when there was nothing to change.
struct DockRewrite {
  enum class Outcome { rewritten, unchanged, parse_failed, serialize_failed };
  Outcome outcome = Outcome::unchanged;
  std::string xml;    // rewritten: the domain as an XML property list
  std::string error;  // parse_failed, serialize_failed
};
DockRewrite rewrite_dock_domain(std::string_view exported);

struct HistoryCount {
  std::size_t threads = 0;
  bool threads_dir_exists = false;
};
// Sub-folders of <data folder>/threads that hold a "thread.json".
HistoryCount count_threads(const std::filesystem::path& data_folder);

void probe_chat_history(const std::filesystem::path& data_folder, std::string_view previous, std::string_view running);

}  // namespace app_lib::core::setup::launch_repair
