/*
 * Remembers which agent apps are configured, when each was last seen and how many tasks it ran
 * today, in memory and in a JSON file. load builds the registry from persisted text, and each
 * change then runs under one lock that also covers the file write, so saves cannot overtake each
 * other. Explicit user changes (configure, forget) write first and alter memory after success;
 * sightings and tasks alter memory first and ignore a failed write. persisted_text and
 * parse_persisted must agree on member names, which differ from those to_json gives the page.
 */
#include "src/core/server/connections.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/fs_atomic.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"

namespace app_lib::core::server::connections {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::core::server::connections";
// A registry holds seven apps; anything this large is not one of ours.
constexpr std::size_t kMaxFileBytes = 4u << 20;

ordered_json optional_number_ordered(const std::optional<std::uint64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A member of a persisted app: absent and null both read as none; any other
// type than the one expected makes the file unreadable.
template <class T>
std::optional<std::optional<T>> member(const json& object, std::string_view key) {
  // Two levels: the outer optional tells whether the member is acceptable, the inner whether it
  // has a value. Null gives a filled outer with an empty inner; a string where a number belongs
  // gives an empty outer.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
    return std::optional<T>(it->get<std::string>());
  } else {
    // A non-negative value held as a signed integer is accepted as well; -1 and 1.0 are not.
    if (!it->is_number_unsigned()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    }
    auto v = it->get<std::uint64_t>();
    // For a 32-bit member, 4294967296 is refused here; the cast below would turn it into 0.
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return std::optional<T>(static_cast<T>(v));
  }
}

}  // namespace

bool is_known_app(std::string_view app) { return std::ranges::find(kKnownApps, app) != kKnownApps.end(); }

// The zero padding is needed for reading back: parse insists on ten characters, as in
// "2025-03-07".
std::string LocalDate::text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

std::optional<LocalDate> LocalDate::parse(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  LocalDate d;
  // Succeeds if all n characters were digits of the number: "1x" stops at the x, so the end
  // pointer falls short and the date is refused.
  auto num = [&](std::size_t at, std::size_t n, auto& out) {
    auto r = std::from_chars(text.data() + at, text.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == text.data() + at + n;
  };
  if (!num(0, 4, d.year) || !num(5, 2, d.month) || !num(8, 2, d.day)) return std::nullopt;
  // A day the calendar does not have (February 30th) is no date either.
  const std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                                        std::chrono::day(d.day)};
  if (!ymd.ok()) return std::nullopt;
  return d;
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives 0, where the unsigned cast would give a huge number.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return epoch_millis(std::chrono::system_clock::now()); }

LocalDate local_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // When the time cannot be converted, the result is a default date, not an error.
  if (::localtime_r(&secs, &tm) == nullptr) return LocalDate{};
  // tm counts years from 1900 and months from 0: 125 and 2 become 2025 and 3.
  return LocalDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

// The form sent out, not the one on disk: the day of the count is left out. A missing install path
// drops its member, while other missing values appear as null.
ordered_json to_json(const AppConnection& c) {
  ordered_json j = ordered_json::object();
  j["app"] = c.app;
  j["clientName"] = c.client_name ? ordered_json(*c.client_name) : ordered_json(nullptr);
  if (c.install_path) j["installPath"] = *c.install_path;
  j["configuredAtMs"] = optional_number_ordered(c.configured_at_ms);
  j["lastSeenAtMs"] = optional_number_ordered(c.last_seen_at_ms);
  j["lastTaskAtMs"] = optional_number_ordered(c.last_task_at_ms);
  j["tasksToday"] = c.tasks_today;
  return j;
}

std::string persisted_text(const RegistryState& state) {
  ordered_json apps = ordered_json::object();
  for (const auto& [id, c] : state.apps) {  // std::map: byte order of the ids
    ordered_json a = ordered_json::object();
    a["configured_at_ms"] = optional_number_ordered(c.configured_at_ms);
    a["last_seen_at_ms"] = optional_number_ordered(c.last_seen_at_ms);
    a["last_task_at_ms"] = optional_number_ordered(c.last_task_at_ms);
    a["tasks_today"] = c.tasks_today;
    // task_days may hold a day for an app without a record, since record_task notes the day first.
    // Such days are not written, because the loop follows the records.
    auto day = state.task_days.find(id);
    a["tasks_day"] = day == state.task_days.end() ? ordered_json(nullptr) : ordered_json(day->second.text());
    a["client_name"] = c.client_name ? ordered_json(*c.client_name) : ordered_json(nullptr);
    if (c.install_path) a["installPath"] = *c.install_path;
    apps[id] = std::move(a);
  }
  ordered_json top = ordered_json::object();
  top["apps"] = std::move(apps);
  return top.dump();
}

// All or nothing: one member of the wrong type rejects the whole text, so the caller can keep the
// file aside and not load half of it. `today` decides whether the stored counts still apply.
std::optional<RegistryState> parse_persisted(std::string_view text, LocalDate today) {
  auto parsed = strict_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RegistryState state;
  auto apps = parsed->find("apps");
  // An object without "apps", or with null there, is a valid empty registry.
  if (apps == parsed->end() || apps->is_null()) return state;
  if (!apps->is_object()) return std::nullopt;
  for (auto it = apps->begin(); it != apps->end(); ++it) {
    const json& a = it.value();
    if (!a.is_object()) return std::nullopt;
    auto configured = member<std::uint64_t>(a, "configured_at_ms");
    auto seen = member<std::uint64_t>(a, "last_seen_at_ms");
    auto task = member<std::uint64_t>(a, "last_task_at_ms");
    auto count = member<std::uint32_t>(a, "tasks_today");
    auto day_text = member<std::string>(a, "tasks_day");
    auto client = member<std::string>(a, "client_name");
    auto install = member<std::string>(a, "installPath");
    if (!configured || !seen || !task || !count || !day_text || !client || !install) return std::nullopt;
    std::optional<LocalDate> day;
    if (*day_text) {
      day = LocalDate::parse(**day_text);
      if (!day) return std::nullopt;
    }
    // Skipped after the type checks, so a malformed record rejects the file even under an unknown
    // id. A well-formed unknown one is dropped, and the next save leaves it out.
    if (!is_known_app(it.key())) continue;
    AppConnection c = AppConnection::make(it.key());
    c.configured_at_ms = *configured;
    c.last_seen_at_ms = *seen;
    c.last_task_at_ms = *task;
    c.client_name = *client;
    c.install_path = *install;
    // A count holds for its own day: 5 tasks stored with yesterday's date load as 0, and so does a
    // count without a date.
    c.tasks_today = day && *day == today ? count->value_or(0) : 0;
    if (day) state.task_days[it.key()] = *day;
    state.apps[it.key()] = std::move(c);
  }
  return state;
}

// Yields a usable registry in every case handled here; problems with the file are logged, not
// returned.
std::shared_ptr<ConnectionRegistry> ConnectionRegistry::load(fs::path file, LocalDate today) {
  // What stands at the name and cannot be used is kept aside: the first save would write over it.
  auto start_empty = [&] {
    // Must come before the return below, which moves `file` away; for the same reason this lambda
    // can run just once.
    auto aside = platform::facts::set_aside_corrupt(file);
    if (!aside) {
      log::warn(kTarget, "[external-agents] unreadable connection registry could not be set aside: {}",
                aside.error().message());
    } else {
      log::warn(kTarget, "[external-agents] unreadable connection registry set aside as {}",
                aside->filename().string());
    }
    return std::make_shared<ConnectionRegistry>(std::move(file), RegistryState{});
  };
  auto text = platform::facts::read_small_file(file, kMaxFileBytes);
  if (!text) {
    // No file is the normal first start, so nothing is set aside and no warning is logged.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::make_shared<ConnectionRegistry>(std::move(file), RegistryState{});
    }
    return start_empty();
  }
  auto state = parse_persisted(*text, today);
  if (!state) return start_empty();
  return std::make_shared<ConnectionRegistry>(std::move(file), std::move(*state));
}

// Hands out the state together with the held lock. Callers keep the result in a local, so the
// mutex stays locked until they return, file write included.
ConnectionRegistry::Locked ConnectionRegistry::lock() { return Locked{std::unique_lock(mu_), state_}; }

// Takes no lock and writes the state it is given, not state_, so a caller holding the lock can
// save a candidate before adopting it.
std::expected<void, std::error_code> ConnectionRegistry::persist(const RegistryState& state) const {
  const std::string text = persisted_text(state);
  std::error_code ec;
  if (file_.has_parent_path()) {
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto written = fs_atomic::replace_file_contents(
      file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected(std::error_code(written.error(), std::generic_category()));
  return {};
}

std::expected<void, MarkError> ConnectionRegistry::mark_configured(std::string_view app,
                                                                   std::optional<std::string> install_path) {
  if (!is_known_app(app)) return std::unexpected(MarkError::unknown_app);
  auto locked = lock();
  // Changes go to a copy. If the write fails, the copy is dropped and memory still matches what
  // was there before the call.
  RegistryState next = locked.state;
  // An existing record is kept with its client name, times and count; just the configured time,
  // and the path if one is given, are replaced.
  auto [it, fresh] = next.apps.try_emplace(std::string(app), AppConnection::make(std::string(app)));
  it->second.configured_at_ms = now_ms();
  if (install_path) it->second.install_path = std::move(*install_path);
  if (!persist(next)) return std::unexpected(MarkError::write_failed);
  locked.state = std::move(next);
  return {};
}

AppConnection ConnectionRegistry::record_seen(std::string_view app, std::string_view client_name,
                                              std::chrono::system_clock::time_point now) {
  auto locked = lock();
  // An app that connects without having been configured here gets a record too, with no configured
  // time. The id is not checked, so callers pass a known one; snapshot skips others.
  auto [it, fresh] = locked.state.apps.try_emplace(std::string(app), AppConnection::make(std::string(app)));
  it->second.client_name = std::string(client_name);
  it->second.last_seen_at_ms = epoch_millis(now);
  // Copied while the lock is held, so the caller gets a stable value. The write after it is best
  // effort: a failure leaves the sighting in memory, and the next successful save includes it.
  AppConnection copy = it->second;
  (void)persist(locked.state);
  return copy;
}

std::optional<AppConnection> ConnectionRegistry::record_task(std::string_view app,
                                                             std::chrono::system_clock::time_point now) {
  auto locked = lock();
  const std::string id(app);
  const LocalDate today = local_date(now);
  auto record = locked.state.apps.find(id);
  auto day = locked.state.task_days.find(id);
  // The first task of a new day restarts the count: 7 from yesterday becomes 0 here and 1 below. A
  // missing day is treated the same way.
  if (day == locked.state.task_days.end() || day->second != today) {
    locked.state.task_days[id] = today;
    if (record != locked.state.apps.end()) record->second.tasks_today = 0;
  }
  // Tasks do not create records; an app that was forgotten or not yet seen gets none back, and
  // nothing is written.
  if (record == locked.state.apps.end()) return std::nullopt;
  AppConnection& c = record->second;
  // Stops at the largest 32-bit value, since one more would wrap to 0.
  if (c.tasks_today < std::numeric_limits<std::uint32_t>::max()) ++c.tasks_today;
  c.last_task_at_ms = epoch_millis(now);
  // Running a task also counts as being seen, at the same instant.
  c.last_seen_at_ms = c.last_task_at_ms;
  AppConnection copy = c;
  (void)persist(locked.state);
  return copy;
}

std::expected<void, std::error_code> ConnectionRegistry::forget_all() {
  auto locked = lock();
  // The empty registry is written before memory is cleared, so on failure the apps stay listed and
  // the call can be repeated.
  if (auto written = persist(RegistryState{}); !written) return written;
  locked.state = RegistryState{};
  return {};
}

std::vector<AppConnection> ConnectionRegistry::snapshot() {
  auto locked = lock();
  std::vector<AppConnection> out;
  // The order is that of kKnownApps, not the map's byte order, and apps without a record are left
  // out.
  for (std::string_view id : kKnownApps) {
    auto it = locked.state.apps.find(std::string(id));
    if (it != locked.state.apps.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace app_lib::core::server::connections
