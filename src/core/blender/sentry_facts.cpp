/*
 * Keeps one process-wide record of what is known about the user's Blender and turns it into a
 * report's tags and extras. Code reaches the record through a FactsGuard, which holds the mutex
 * for as long as it lives, so a note and a read cannot interleave. `facts` reads under that same
 * lock, replaces aged facts with "unknown" or "none", and adds the process count once the lock is
 * gone.
 */
#include "src/core/blender/sentry_facts.h"

#include "src/core/blender/process.h"

namespace app_lib::core::blender::sentry_facts {

namespace {

// Never destroyed: runtime threads can still note a fact while the process
// runs its exit handlers.
std::mutex& facts_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

BlenderFacts& facts_record() {
  static auto* facts = new BlenderFacts;
  return *facts;
}

// The limit is inclusive: a fact exactly 600 s old still counts.
bool fresh(Clock::time_point at, Clock::time_point now) {
  // An instant in the future counts as age zero.
  return at >= now || now - at <= kFreshFor;
}

bool looks_like_version(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (s[0] < '0' || s[0] > '9') return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

// Truncates, so 59.9 s gives 59. A negative span becomes 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// The mutex is not recursive, so a thread must drop its guard before it takes another.
FactsGuard::FactsGuard() : lock_(facts_mutex()), facts_(&facts_record()) {}

FactsGuard shared() { return FactsGuard(); }

void note_addon_version(const nlohmann::json* value, std::string_view key, Clock::time_point now) {
  if (value == nullptr || !value->is_object()) return;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return;
  const auto& text = it->get_ref<const std::string&>();
  FactsGuard g;
  g->addon_version = looks_like_version(text) ? text : std::string("unrecognized");
  // Stamped for "unrecognized" too, so an odd text replaces an older good version.
  g->addon_version_at = now;
}

std::string_view stall_bucket(std::uint64_t s) {
  if (s < 30) return "under_30s";
  if (s < 60) return "30s_1m";
  if (s < 180) return "1m_3m";
  if (s < 600) return "3m_10m";
  return "10m_plus";
}

FactSet facts(Clock::time_point now) {
  FactSet out;
  {
    FactsGuard g;
    const BlenderFacts& f = *g;
    out.tags["blender_addon_version"] =
        f.addon_version && fresh(f.addon_version_at, now) ? *f.addon_version : std::string("unknown");
    // An open stall wins over a closed one and has no age limit: one begun 700 s ago reports 700
    // and "10m_plus".
    if (f.stall_started_at) {
      std::uint64_t secs = *f.stall_started_at >= now ? 0 : whole_seconds(now - *f.stall_started_at);
      out.tags["blender_stall_s"] = std::string(stall_bucket(secs));
      out.extras["blender_stall_secs"] = secs;
      out.extras["blender_stall_open"] = true;
    } else if (f.last_stall && fresh(f.last_stall->closed_at, now)) {
      // Freshness ran from the moment of closing, so a 45 s stall that closed five minutes ago
      // still reports "30s_1m".
      std::uint64_t secs = whole_seconds(f.last_stall->duration);
      out.tags["blender_stall_s"] = std::string(stall_bucket(secs));
      out.extras["blender_stall_secs"] = secs;
      out.extras["blender_stall_open"] = false;
    } else {
      out.tags["blender_stall_s"] = "none";
    }
    if (f.reply && fresh(f.reply->at, now)) {
      out.tags["blender_headless"] = f.reply->headless == Headless::no    ? "no"
                                     : f.reply->headless == Headless::yes ? "yes"
                                                                          : "unknown";
      out.extras["blender_reply_pid"] = f.reply->pid;
    } else {
      out.tags["blender_headless"] = "unknown";
    }
  }
  out.tags["blender_processes"] = process::blender_processes_tag(now);
  return out;
}

}  // namespace app_lib::core::blender::sentry_facts
