#pragma once
// The connection registry: per outside agent app, when it was configured, when
// it last reached `/mcp`, under which client name, its tasks today and the
// folder of files installed for it. One shared object, built at start-up and
// written through to "external-agent-connections.json" on every change.
//
//   auto registry = ConnectionRegistry::load(file, connections::local_date(std::chrono::system_clock::now()));
//   registry->mark_configured("cursor");
//   for (const auto& c : registry->snapshot()) page_row(connections::to_json(c));
//
// One mutex guards the whole state, the file write included, so the file
// always holds a whole state. Callers that change the state under `lock()`
// persist the changed copy first and put it in place only once it is
// written, so the page is never shown a state the file does not hold.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::server::connections {

inline constexpr std::string_view kFileName = "external-agent-connections.json";

// In the order of `snapshot`.
inline constexpr std::array<std::string_view, 7> kKnownApps = {"claudeCode", "claudeDesktop", "cursor", "rarur",
                                                               "comfyui",    "grok",          "other"};
bool is_known_app(std::string_view app);

struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  auto operator<=>(const LocalDate&) const = default;
  std::string text() const;  // "YYYY-MM-DD"
  static std::optional<LocalDate> parse(std::string_view text);
};

// Whole milliseconds since the Unix epoch; 0 before it, saturating above.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();
// The calendar date in the system's local time zone.
LocalDate local_date(std::chrono::system_clock::time_point t);

struct AppConnection {
  std::string app;
  std::optional<std::string> client_name;
  std::optional<std::string> install_path;
  std::optional<std::uint64_t> configured_at_ms;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::optional<std::uint64_t> last_task_at_ms;
  std::uint32_t tasks_today = 0;

  static AppConnection make(std::string app) { return AppConnection{.app = std::move(app)}; }
};

// The form the web interface sees (command results and the event payload).
// Members in the order the page reads them.
nlohmann::ordered_json to_json(const AppConnection& connection);

struct RegistryState {
  std::map<std::string, AppConnection> apps;
  // The day each app's `tasks_today` belongs to; kept through days without tasks.
  std::map<std::string, LocalDate> task_days;
};

// The file's compact text.
std::string persisted_text(const RegistryState& state);
// The state a file's text describes on `today`; none when it cannot be parsed.
std::optional<RegistryState> parse_persisted(std::string_view text, LocalDate today);

enum class MarkError { unknown_app, write_failed };

class ConnectionRegistry {
 public:
  // Reads the file: missing or unreadable gives an empty registry; a file that
  // cannot be parsed is moved aside (".corrupt.<seconds>") first, because it
  // may hold install paths that removal still needs. Nothing is written back.
  static std::shared_ptr<ConnectionRegistry> load(std::filesystem::path file, LocalDate today);
  ConnectionRegistry(std::filesystem::path file, RegistryState initial)
      : file_(std::move(file)), state_(std::move(initial)) {}

  struct Locked {
    std::unique_lock<std::mutex> guard;
    RegistryState& state;
  };
  Locked lock();
  // Writes the whole state (the caller holds the lock) through a temporary
  // file, so a failed write leaves the previous file whole.
  [[nodiscard]] std::expected<void, std::error_code> persist(const RegistryState& state) const;

  // Sets configured_at_ms to now, and the folder of files installed for the
  // app when one is given; nothing changes when writing fails.
  [[nodiscard]] std::expected<void, MarkError> mark_configured(std::string_view app,
                                                               std::optional<std::string> install_path = std::nullopt);
  // An `/mcp` request named its client: the record (created when missing)
  // with the name and last-seen time, as written (a failed write is ignored).
  AppConnection record_seen(std::string_view app, std::string_view client_name,
                            std::chrono::system_clock::time_point now);
  // A task succeeded: the day's count rolls over on a new local day, then the
  // record (when there is one) counts the task. None without a record.
  std::optional<AppConnection> record_task(std::string_view app, std::chrono::system_clock::time_point now);
  // Empties the registry once the empty file is written.
  [[nodiscard]] std::expected<void, std::error_code> forget_all();
  // Copies of the records present, in the known-app order.
  std::vector<AppConnection> snapshot();

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;  // constant after construction
  std::mutex mu_;
  RegistryState state_;  // protected by mu_
};

}  // namespace app_lib::core::server::connections
