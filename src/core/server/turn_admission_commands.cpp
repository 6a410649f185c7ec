#include "src/core/server/turn_admission_commands.h"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/desktop/invoke.h"
#include "platform/json/json_text.h"

namespace app_lib::core::server::turn_admission_commands {

namespace desktop = platform::desktop;
namespace pa = platform::async;
using nlohmann::json;
using nlohmann::ordered_json;
using turn_admission::RegistryEntry;
using turn_admission::TurnAdmissionRegistry;

namespace {

std::unexpected<json> failure(std::string_view code) { return std::unexpected(json{{"code", code}}); }

// Runs a command that may fail: the failure is reported once the lock is released.
Answer reported(std::string_view stage, const std::function<Answer()>& body) {
  Answer answer = body();
  if (!answer) turn_admission::report_protocol_failure(stage, "ipc");
  return answer;
}

RegistryEntry* find_touched(TurnAdmissionRegistry::Map& m, std::string_view turn_id) {
  auto it = m.find(std::string(turn_id));
  if (it == m.end()) return nullptr;
  it->second.touched_at = pa::now();
  return &it->second;
}

// Makes room in a full registry: the least recently touched entry that has
// been idle long enough; false when none has.
bool evict_idle(TurnAdmissionRegistry::Map& m, pa::TimePoint now) {
  auto oldest = m.end();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (now - it->second.touched_at < turn_admission::kIdleEviction) continue;
    if (oldest == m.end() || it->second.touched_at < oldest->second.touched_at) oldest = it;
  }
  if (oldest == m.end()) return false;
  m.erase(oldest);
  return true;
}

Answer with_turn_id(desktop::Invoke& inv, Answer (*body)(std::string_view)) {
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return std::unexpected(json(turn_id.error()));
  return body(*turn_id);
}

}  // namespace

std::string format_period_start(const turn_admission::Period& p) {
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

Answer register_agent_turn_admission(std::string_view turn_id) {
  return reported("ipc_registration", [&]() -> Answer {
    if (!turn_admission::is_valid_turn_id(turn_id)) return failure("invalid_turn_id");
    auto r = turn_admission::registry().with([&](TurnAdmissionRegistry::Map& m) -> Answer {
      if (find_touched(m, turn_id) != nullptr) return json{{"status", "already_registered"}};
      pa::TimePoint now = pa::now();
      if (m.size() >= turn_admission::kRegistryCapacity && !evict_idle(m, now)) return failure("capacity_exhausted");
      RegistryEntry entry;
      entry.touched_at = now;
      m.emplace(std::string(turn_id), entry);
      return json{{"status", "registered"}};
    });
    if (!r) return failure("registry_unavailable");
    return std::move(*r);
  });
}

Answer release_pristine_agent_turn_admission(std::string_view turn_id) {
  return reported("ipc_pristine_release", [&]() -> Answer {
    if (!turn_admission::is_valid_turn_id(turn_id)) return failure("invalid_turn_id");
    auto r = turn_admission::registry().with([&](TurnAdmissionRegistry::Map& m) -> Answer {
      auto it = m.find(std::string(turn_id));
      if (it == m.end()) return json{{"status", "released"}};
      if (it->second.pristine()) {
        m.erase(it);
        return json{{"status", "released"}};
      }
      it->second.touched_at = pa::now();
      return json{{"status", "retained"}};
    });
    if (!r) return failure("registry_unavailable");
    return std::move(*r);
  });
}

ordered_json get_agent_turn_admission_status(std::string_view turn_id) {
  const ordered_json unknown{{"status", "unknown"}};
  if (!turn_admission::is_valid_turn_id(turn_id)) return unknown;
  auto r = turn_admission::registry().with([&](TurnAdmissionRegistry::Map& m) -> ordered_json {
    RegistryEntry* e = find_touched(m, turn_id);
    if (e == nullptr) return unknown;
    if (e->poisoned) return ordered_json{{"status", "poisoned"}};
    if (!e->period) return unknown;
    if (e->admitted) return ordered_json{{"status", "admitted"}, {"period_start", format_period_start(*e->period)}};
    if (e->denial) {
      return ordered_json{{"status", "denied"},
                          {"period_start", format_period_start(*e->period)},
                          {"rollback", turn_admission::as_str(e->denial->rollback)}};
    }
    return unknown;
  });
  if (!r) return ordered_json{{"status", "poisoned"}};
  return std::move(*r);
}

ordered_json take_agent_turn_admission_denial(std::string_view turn_id) {
  if (!turn_admission::is_valid_turn_id(turn_id)) return nullptr;
  auto r = turn_admission::registry().with([&](TurnAdmissionRegistry::Map& m) -> ordered_json {
    RegistryEntry* e = find_touched(m, turn_id);
    if (e == nullptr || e->poisoned || e->admitted || e->denial_taken || !e->denial) return nullptr;
    e->denial_taken = true;
    const auto& d = *e->denial;
    return ordered_json{{"period_start", format_period_start(d.period_start)},
                        {"profile", turn_admission::as_str(d.profile)},
                        {"reason", turn_admission::as_str(d.reason)},
                        {"site", turn_admission::as_str(d.site)},
                        {"rollback", turn_admission::as_str(d.rollback)}};
  });
  if (!r) return nullptr;
  return std::move(*r);
}

Answer arm_agent_turn_admission_recovery(std::string_view turn_id) {
  return reported("ipc_recovery_arm", [&]() -> Answer {
    if (!turn_admission::is_valid_turn_id(turn_id)) return failure("invalid_turn_id");
    auto r = turn_admission::registry().with([&](TurnAdmissionRegistry::Map& m) -> Answer {
      RegistryEntry* e = find_touched(m, turn_id);
      if (e == nullptr) return failure("not_registered");
      if (e->recovery_attempted) return failure(e->fresh_period ? "already_armed" : "already_attempted");
      if (e->poisoned) return failure("poisoned");
      if (e->admitted) return failure("already_admitted");
      if (!e->denial) return failure("missing_denial");
      if (!e->denial_taken) return failure("denial_not_taken");
      const auto& d = *e->denial;
      if (!turn_admission::is_recovery_mismatch_pair(d.profile, d.reason) ||
          d.site != turn_admission::AdmissionSite::fresh ||
          d.rollback != turn_admission::AdmissionRollback::fresh_row_only) {
        return failure("ineligible_denial");
      }
      e->fresh_period = d.period_start;
      e->recovery_attempted = true;
      return json{{"period_start", format_period_start(d.period_start)}};
    });
    if (!r) return failure("registry_unavailable");
    return std::move(*r);
  });
}

Answer register_agent_turn_admission_command(desktop::Invoke& inv) {
  return with_turn_id(inv, &register_agent_turn_admission);
}

Answer release_pristine_agent_turn_admission_command(desktop::Invoke& inv) {
  return with_turn_id(inv, &release_pristine_agent_turn_admission);
}

// As text: a JSON value would reach the page with its members sorted.
desktop::TextResult get_agent_turn_admission_status_command(desktop::Invoke& inv) {
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return std::unexpected(json(turn_id.error()));
  return desktop::JsonText{platform::json::text(get_agent_turn_admission_status(*turn_id))};
}

desktop::TextResult take_agent_turn_admission_denial_command(desktop::Invoke& inv) {
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return std::unexpected(json(turn_id.error()));
  return desktop::JsonText{platform::json::text(take_agent_turn_admission_denial(*turn_id))};
}

Answer arm_agent_turn_admission_recovery_command(desktop::Invoke& inv) {
  return with_turn_id(inv, &arm_agent_turn_admission_recovery);
}

}  // namespace app_lib::core::server::turn_admission_commands
