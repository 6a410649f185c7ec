/*
 * Maps each runtime event to the name it is reported under and to its severity. Both functions are
 * plain lookups without state.
 */
#include "src/core/rarur_process/telemetry.h"

namespace app_lib::core::rarur_process::telemetry {

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name.
std::string_view name(RetainedProcessEvent event) {
  switch (event) {
    case RetainedProcessEvent::sub_mismatch: return "retained_process_sub_mismatch";
    case RetainedProcessEvent::orphan_swept: return "retained_process_orphan_swept";
    case RetainedProcessEvent::kill_unconfirmed: return "retained_process_kill_unconfirmed";
    case RetainedProcessEvent::auto_disabled: return "retained_process_auto_disabled";
    case RetainedProcessEvent::idle_unsolicited: return "retained_process_idle_unsolicited";
    case RetainedProcessEvent::rss_cap: return "retained_process_rss_cap";
    case RetainedProcessEvent::crashed_idle: return "retained_process_crashed_idle";
    case RetainedProcessEvent::unknown_key: return "retained_process_unknown_key";
    case RetainedProcessEvent::spawn_failed: return "retained_process_spawn_failed";
    case RetainedProcessEvent::remembered_flag_failed: return "retained_process_remembered_flag_failed";
  }
  // Reached only by a value outside the enumeration, such as a cast from 10.
  return "retained_process_unknown_key";
}

// Events not listed here, for example `rss_cap` or `spawn_failed`, are warnings, and so is a new
// event until it is added to the list.
bool is_error_level(RetainedProcessEvent event) {
  switch (event) {
    case RetainedProcessEvent::sub_mismatch:
    case RetainedProcessEvent::orphan_swept:
    case RetainedProcessEvent::kill_unconfirmed:
    case RetainedProcessEvent::auto_disabled:
    case RetainedProcessEvent::unknown_key: return true;
    default: return false;
  }
}

}  // namespace app_lib::core::rarur_process::telemetry
