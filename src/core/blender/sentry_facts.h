#pragma once
// Facts about the user's Blender that crash and error reports carry: the
// extension version it last reported, whether its main thread is (or recently
// was) stalled, whether it runs without a user interface, and how many Blender
// processes run. Writers note what they learn; `facts` turns the record into
// report tags and extras. Only facts from the last ten minutes are reported.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::core::blender::sentry_facts {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kFreshFor{600};

enum class Headless { no, yes, unknown };

struct LastStall {
  Clock::time_point closed_at;
  Clock::duration duration;
};

struct HealthReply {
  std::uint32_t pid = 0;
  Headless headless = Headless::unknown;
  Clock::time_point at;
};

struct BlenderFacts {
  std::optional<std::string> addon_version;
  Clock::time_point addon_version_at{};
  std::optional<Clock::time_point> stall_started_at;
  std::optional<LastStall> last_stall;
  std::optional<HealthReply> reply;
};

// Exclusive access to the process-wide record.
class FactsGuard {
 public:
  FactsGuard();
  BlenderFacts& operator*() { return *facts_; }
  BlenderFacts* operator->() { return facts_; }

 private:
  std::unique_lock<std::mutex> lock_;
  BlenderFacts* facts_;
};
FactsGuard shared();

// The tags and extras a report gets.
struct FactSet {
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extras;
};

// Stores value[key] when it is text: as it is when it looks like a version
// (1 to 32 bytes of ASCII digits and dots, starting with a digit), else
// "unrecognized". Anything else changes nothing.
void note_addon_version(const nlohmann::json* value, std::string_view key, Clock::time_point now = Clock::now());

// "blender_processes" counts the Blenders of a process scan under a minute
// old (taken after the record's lock is released), else reads "unknown".
FactSet facts(Clock::time_point now = Clock::now());

// Under 30 s "under_30s", under 60 "30s_1m", under 180 "1m_3m", under 600 "3m_10m", else "10m_plus".
std::string_view stall_bucket(std::uint64_t whole_seconds);

}  // namespace app_lib::core::blender::sentry_facts
