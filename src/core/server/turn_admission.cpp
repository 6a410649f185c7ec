/*
 * Parses the receipts that admit or deny a turn, as they arrive in HTTP headers, HTTP error bodies
 * and WebSocket messages, and records their result per turn in one process-wide registry. Text
 * first passes a JSON reader that refuses repeated members, then field readers that return either
 * a value or a message. The first receipt recorded for a turn fixes its period; a later one with
 * another period poisons the entry, and a poisoned turn accepts no further admission. Recording
 * goes through a turn context that looks its entry up again on each call, so an unregistered turn
 * yields an outcome and not a crash. The proof is handled apart from the registry, as fixed-length
 * text that can be compared or searched for in a payload.
 */
#include "src/core/server/turn_admission.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/http_types.h"
#include "src/core/strict_json.h"

namespace app_lib::core::server::turn_admission {

namespace pa = platform::async;
using nlohmann::json;

namespace {

template <typename T>
using Read = std::expected<T, std::string>;

constexpr std::string_view kInvalidPeriod = "invalid turn admission period";
constexpr std::string_view kUnsupportedVersion = "unsupported turn admission version";
constexpr std::size_t kProofLength = 64;

// --- JSON with every repeated member refused -------------------------------------------------

// The member names from the top value down to the repeated one ("*" for array elements).
struct Duplicate {
  std::vector<std::string> path;
};

// The value is set only when the whole text parsed. Otherwise error holds the message, and
// duplicate is filled as well when a repeated member was the cause.
struct Parsed {
  std::optional<json> value;
  std::optional<Duplicate> duplicate;
  std::string error;
};

// Which repeats refuse the document: a reader that ignores a member never
// looks inside it, so a repeat there must not hide a later one that counts.
using RepeatCounts = bool (*)(const std::vector<std::string>& path);

bool every_repeat(const std::vector<std::string>&) { return true; }

// Follows the parser's events with a stack of the open objects and arrays. This is needed because
// nlohmann by itself accepts a repeated member silently and keeps one of the values. The first
// repeat that counts ends the parse.
Parsed parse_refusing_duplicates(std::string_view text, RepeatCounts counts = every_repeat) {
  // One open object or array. The key is the member being read at that level, and the names seen
  // belong to this object alone, so the same name in a sibling or nested object is no repeat.
  struct Frame {
    bool object = false;
    std::string key;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    using E = json::parse_event_t;
    switch (ev) {
      case E::object_start:
      // An array gets no key events, so its "*" stays in place for all of its elements.
      case E::array_start: stack.push_back(Frame{ev == E::object_start, ev == E::object_start ? "" : "*", {}}); break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        // A key event comes only inside an open object, so the stack has a top here.
        Frame& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.seen.insert(top.key).second) {
          Duplicate d;
          // The keys from the bottom of the stack up spell the path. For {"a":[{"b":1,"b":2}]} the
          // frames hold "a", "*" and "b", and that is the path reported.
          for (const auto& f : stack) d.path.push_back(f.key);
          // Throwing is how the callback stops the parser at once; its return value could only
          // drop a value and let the parse go on. The handler below turns the exception into a
          // result.
          if (counts(d.path)) throw d;
        }
        break;
      }
      case E::value: break;
    }
    // True keeps the value in the document; false would discard it.
    return true;
  };
  Parsed out;
  try {
    auto parsed = platform::json::parse(text, cb);
    if (parsed) {
      out.value = std::move(*parsed);
    } else {
      out.error = std::move(parsed.error().message);
    }
  } catch (const Duplicate& d) {
    out.duplicate = d;
    out.error = fmt::format("duplicate field `{}`", d.path.back());
  }
  return out;
}

// --- Field readers -------------------------------------------------------------------------

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", strict_json::describe(v), expected);
}

// Matches the text against the as_str word of each listed value, so the array passed in decides
// what is accepted, not the enum itself. The comparison is exact, including case.
template <typename E, std::size_t N>
Read<E> read_enum(const json& v, const std::array<E, N>& values) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  for (E e : values) {
    if (as_str(e) == text) return e;
  }
  return std::unexpected(fmt::format("unknown variant `{}`", text));
}

Read<std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

// nlohmann stores a non-negative integer as unsigned, so 5 passes while -1 and 5.0 are type
// errors.
Read<std::uint64_t> read_u64(const json& v) {
  if (!v.is_number_unsigned()) return std::unexpected(type_error(v, "u64"));
  return v.get<std::uint64_t>();
}

// The range is checked on the 64-bit value before narrowing: 65535 passes, and 65536 is refused
// where a bare cast would turn it into 0.
Read<std::uint16_t> read_u16(const json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffff) return std::unexpected(type_error(v, "u16"));
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

// Tells two failures apart: 256 or "1" is a type error because it is no u8, while 2 is a
// well-formed version that is not supported.
Read<void> read_version(const json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xff) return std::unexpected(type_error(v, "u8"));
  if (v.get<std::uint64_t>() != 1) return std::unexpected(std::string(kUnsupportedVersion));
  return {};
}

Read<Period> read_period(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return parse_period(v.get_ref<const std::string&>());
}

Read<void> read_kind(const json& v, std::string_view expected) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  if (v.get_ref<const std::string&>() != expected) {
    return std::unexpected(fmt::format("unknown variant `{}`", v.get_ref<const std::string&>()));
  }
  return {};
}

// An object with exactly these members.
Read<void> exact_members(const json& v, std::initializer_list<std::string_view> names, std::string_view what) {
  if (!v.is_object()) return std::unexpected(type_error(v, what));
  // Unknown names are looked for before missing ones, so an object with both faults is reported
  // for the unknown field.
  for (const auto& [key, _] : v.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      return std::unexpected(fmt::format("unknown field `{}`", key));
    }
  }
  // The receipt readers index the const object right after this check, and nlohmann leaves that
  // undefined for an absent key, so a name they read must also be in the list.
  for (auto name : names) {
    if (!v.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
  }
  return {};
}

// A member that must be present, read with `read`.
template <typename F>
auto member(const json& v, std::string_view name, F read) -> decltype(read(v)) {
  // Unlike exact_members, this says nothing about other members, so a reader built on it tolerates
  // extra ones.
  auto it = v.find(name);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  return read(*it);
}

constexpr std::array kAdmissionProfiles{AdmissionProfile::legacy, AdmissionProfile::orvex_high_v1,
                                        AdmissionProfile::orvex62_high_v1};
// Has one entry more than the admission list: a denial may name the profile "unknown", while an
// admission receipt that does so is refused as an unknown variant.
constexpr std::array kDenialProfiles{DenialProfile::legacy, DenialProfile::orvex_high_v1,
                                     DenialProfile::orvex62_high_v1, DenialProfile::unknown};
constexpr std::array kDecisions{AdmissionDecision::reserved, AdmissionDecision::continued};
constexpr std::array kReasons{DenialReason::profile_request_required, DenialReason::profile_request_mismatch,
                              DenialReason::protected_model_without_profile, DenialReason::unknown_profile};
constexpr std::array kSites{AdmissionSite::fresh, AdmissionSite::released, AdmissionSite::frozen,
                            AdmissionSite::unbound};
constexpr std::array kRollbacks{AdmissionRollback::fresh_row_only, AdmissionRollback::none};

// A parsed document, or the reader's message; a repeated member anywhere refuses it.
Read<json> parse_strict(std::string_view text) {
  Parsed p = parse_refusing_duplicates(text);
  if (!p.value) return std::unexpected(p.error);
  return std::move(*p.value);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Returns -1 for a character that is no hex digit. Upper case counts here because JSON escapes may
// use it, although the proof text itself is lower case only.
int hex_any(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool same_name(std::string_view a, std::string_view b) { return server::http::iequals(a, b); }

// Finds the turn and marks it touched; null when it is not registered.
RegistryEntry* touch(TurnAdmissionRegistry::Map& m, const std::string& turn_id) {
  // The pointer leads into the map, so it is for use within the registry callback that supplied
  // the map and must not be kept beyond it.
  auto it = m.find(turn_id);
  if (it == m.end()) return nullptr;
  // Any successful lookup refreshes the time, including one whose recording then ends in a
  // conflict.
  it->second.touched_at = pa::now();
  return &it->second;
}

}  // namespace

// --- Words and dates --------------------------------------------------------------------------

bool is_valid_turn_id(std::string_view text) {
  // Accepts 1 to 128 characters, the first of them an ASCII letter or digit: "a/b:1" passes, while
  // "-a" and "a b" do not. The explicit ranges keep the answer independent of the locale.
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; });
}

std::expected<Period, std::string> parse_period(std::string_view t) {
  auto invalid = [] { return std::unexpected(std::string(kInvalidPeriod)); };
  // The length check comes first so that the fixed positions read here and below exist.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return invalid();
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return invalid();
  }
  // Reads n digits starting at a position; the loop above has already made sure they are digits.
  // For "2024-02-29" the three calls give 2024, 2 and 29.
  auto num = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
    return v;
  };
  unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
  // The month must be known to lie in 1 to 12 before it indexes the table below; month 0 would
  // wrap around to a huge index.
  if (year == 0 || month < 1 || month > 12 || day < 1) return invalid();
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only February depends on the year: 2000-02-29 passes because 2000 divides by 400, while for
  // 1900 the last day stays 28 and the same date is refused.
  unsigned last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > last) return invalid();
  return Period{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

// These words are also what read_enum compares with, so changing one changes which receipts are
// accepted. The return after the switch is reached just by a value outside the enumerators.
std::string_view as_str(AdmissionProfile v) {
  switch (v) {
    case AdmissionProfile::legacy: return "legacy";
    case AdmissionProfile::orvex_high_v1: return "orvex_high_v1";
    case AdmissionProfile::orvex62_high_v1: return "orvex62_high_v1";
  }
  return "legacy";
}

std::string_view as_str(DenialProfile v) {
  switch (v) {
    case DenialProfile::legacy: return "legacy";
    case DenialProfile::orvex_high_v1: return "orvex_high_v1";
    case DenialProfile::orvex62_high_v1: return "orvex62_high_v1";
    case DenialProfile::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view as_str(AdmissionDecision v) { return v == AdmissionDecision::reserved ? "reserved" : "continued"; }

std::string_view as_str(DenialReason v) {
  switch (v) {
    case DenialReason::profile_request_required: return "profile_request_required";
    case DenialReason::profile_request_mismatch: return "profile_request_mismatch";
    case DenialReason::protected_model_without_profile: return "protected_model_without_profile";
    case DenialReason::unknown_profile: return "unknown_profile";
  }
  return "unknown_profile";
}

std::string_view as_str(AdmissionSite v) {
  switch (v) {
    case AdmissionSite::fresh: return "fresh";
    case AdmissionSite::released: return "released";
    case AdmissionSite::frozen: return "frozen";
    case AdmissionSite::unbound: return "unbound";
  }
  return "unbound";
}

std::string_view as_str(AdmissionRollback v) {
  return v == AdmissionRollback::fresh_row_only ? "fresh_row_only" : "none";
}

// --- Receipts ----------------------------------------------------------------------------------

std::expected<AdmissionReceipt, std::string> AdmissionReceipt::from_json(const json& v) {
  // The shape is checked before the version. A receipt with another version and the same members
  // is refused for its version, but one that also brings a new member is refused as having an
  // unknown field.
  auto shape = exact_members(
      v, {"version", "kind", "period_start", "profile", "decision", "model_call_index", "reservation_generation"},
      "struct AdmissionReceipt");
  if (!shape) return std::unexpected(shape.error());
  if (auto ok = read_version(v["version"]); !ok) return std::unexpected(ok.error());
  if (auto ok = read_kind(v["kind"], "admitted"); !ok) return std::unexpected(ok.error());
  auto period = read_period(v["period_start"]);
  if (!period) return std::unexpected(period.error());
  auto profile = read_enum(v["profile"], kAdmissionProfiles);
  if (!profile) return std::unexpected(profile.error());
  auto decision = read_enum(v["decision"], kDecisions);
  if (!decision) return std::unexpected(decision.error());
  // Zero is accepted at this point; the HTTP header check further down is what refuses a call
  // index of 0.
  auto index = read_u64(v["model_call_index"]);
  if (!index) return std::unexpected(index.error());
  auto generation = read_u64(v["reservation_generation"]);
  if (!generation) return std::unexpected(generation.error());
  return AdmissionReceipt{*period, *profile, *decision, *index, *generation};
}

std::expected<AdmissionReceipt, std::string> AdmissionReceipt::parse(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc);
}

std::expected<TreatmentDenialReceipt, std::string> TreatmentDenialReceipt::from_json(const json& v) {
  // Checks each member on its own. Whether profile, reason, site and rollback fit together, and
  // fit the response that carried them, is decided by valid_for.
  auto shape = exact_members(v, {"version", "kind", "period_start", "profile", "reason", "site", "rollback"},
                             "struct TreatmentDenialReceipt");
  if (!shape) return std::unexpected(shape.error());
  if (auto ok = read_version(v["version"]); !ok) return std::unexpected(ok.error());
  if (auto ok = read_kind(v["kind"], "denied"); !ok) return std::unexpected(ok.error());
  auto period = read_period(v["period_start"]);
  if (!period) return std::unexpected(period.error());
  auto profile = read_enum(v["profile"], kDenialProfiles);
  if (!profile) return std::unexpected(profile.error());
  auto reason = read_enum(v["reason"], kReasons);
  if (!reason) return std::unexpected(reason.error());
  auto site = read_enum(v["site"], kSites);
  if (!site) return std::unexpected(site.error());
  auto rollback = read_enum(v["rollback"], kRollbacks);
  if (!rollback) return std::unexpected(rollback.error());
  return TreatmentDenialReceipt{*period, *profile, *reason, *site, *rollback};
}

std::expected<TreatmentDenialReceipt, std::string> TreatmentDenialReceipt::parse(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc);
}

// Ties the receipt to the status and error code it came with. The 503 case allows a single
// combination of members, the 409 case a small set, and any other status or code makes the receipt
// invalid.
bool TreatmentDenialReceipt::valid_for(std::uint16_t status, std::string_view error_code) const {
  if (status == 503 && error_code == "turn_treatment_unavailable") {
    return profile == DenialProfile::unknown && reason == DenialReason::unknown_profile &&
           site == AdmissionSite::unbound && rollback == AdmissionRollback::none;
  }
  if (status == 409 && error_code == "turn_treatment_mismatch") {
    // The rollback must follow from the site: a fresh site requires fresh_row_only, the other
    // sites none. So a 409 with orvex_high_v1, profile_request_mismatch and a frozen site is valid
    // with none and invalid with fresh_row_only.
    AdmissionRollback needed =
        site == AdmissionSite::fresh ? AdmissionRollback::fresh_row_only : AdmissionRollback::none;
    return is_recovery_mismatch_pair(profile, reason) && rollback == needed;
  }
  return false;
}

// The two orvex profiles go with a missing or mismatched profile request, and legacy goes only
// with a protected model. The unknown profile and the unknown_profile reason have no valid pair
// here, as they belong to the 503 case.
bool is_recovery_mismatch_pair(DenialProfile profile, DenialReason reason) {
  switch (profile) {
    case DenialProfile::orvex_high_v1:
    case DenialProfile::orvex62_high_v1:
      return reason == DenialReason::profile_request_required || reason == DenialReason::profile_request_mismatch;
    case DenialProfile::legacy: return reason == DenialReason::protected_model_without_profile;
    case DenialProfile::unknown: return false;
  }
  return false;
}

// --- Registry ----------------------------------------------------------------------------------

bool RegistryEntry::pristine() const {
  // The touch time is left out on purpose of the test: looking an entry up does not make it count
  // as used.
  return !denial && !period && !fresh_period && !admitted && !poisoned && !denial_taken && !recovery_attempted;
}

// Clears the flag before throwing, so one request causes one failure. It takes no lock itself,
// while the flag is set and reset under mu_, so it belongs in a section that already holds mu_.
void TurnAdmissionRegistry::fail_if_asked() {
  if (std::exchange(fail_next_, false)) throw std::runtime_error("injected registry failure");
}

void TurnAdmissionRegistry::fail_next_operation() {
  std::lock_guard lock(mu_);
  fail_next_ = true;
}

// Also makes a registry marked unusable work again. A turn context that outlives the reset finds
// no entry, and its recordings then return not_recorded.
void TurnAdmissionRegistry::reset() {
  std::lock_guard lock(mu_);
  unusable_ = false;
  fail_next_ = false;
  entries_.clear();
}

TurnAdmissionRegistry& registry() {
  // Lives as long as the process.
  static TurnAdmissionRegistry* r = platform::lifetime::keep_until_exit<TurnAdmissionRegistry>();
  return *r;
}

std::expected<std::optional<Period>, SnapshotError> RegisteredTurnContext::transport_snapshot() const {
  // Two failures are kept apart: the inner error means the turn has no entry, and a failure of the
  // outer call means the registry could not be used. An empty period is a success, meaning that no
  // fresh period is pending.
  auto r = registry().with([&](TurnAdmissionRegistry::Map& m) -> std::expected<std::optional<Period>, SnapshotError> {
    RegistryEntry* e = touch(m, turn_id_);
    if (e == nullptr) return std::unexpected(SnapshotError::turn_not_registered);
    return e->fresh_period;
  });
  if (!r) return std::unexpected(SnapshotError::registry_unavailable);
  return *r;
}

// The first admission fixes the turn's period and later ones must repeat it. With 2024-05-01
// recorded, a receipt for 2024-05-02 returns conflict and poisons the entry, after which even one
// for 2024-05-01 returns not_recorded.
RecordOutcome RegisteredTurnContext::record_admitted(const Period& period) const {
  auto r = registry().with([&](TurnAdmissionRegistry::Map& m) {
    RegistryEntry* e = touch(m, turn_id_);
    if (e == nullptr || e->poisoned) return RecordOutcome::not_recorded;
    if (!e->period) {
      e->period = period;
    } else if (*e->period != period) {
      e->poisoned = true;
      return RecordOutcome::conflict;
    }
    // The fresh period is a second, separate constraint: an admission that is the first to set the
    // period can still conflict with it.
    if (e->fresh_period && *e->fresh_period != period) {
      e->poisoned = true;
      return RecordOutcome::conflict;
    }
    e->admitted = true;
    // The fresh period is used up by the admission, so later snapshots return an empty one.
    e->fresh_period.reset();
    return RecordOutcome::recorded;
  });
  // A registry that could not run the callback is reported like an unregistered turn; callers need
  // to tell only recorded from the rest.
  return r.value_or(RecordOutcome::not_recorded);
}

RecordOutcome RegisteredTurnContext::record_denied(const TreatmentDenialReceipt& denial) const {
  auto r = registry().with([&](TurnAdmissionRegistry::Map& m) {
    RegistryEntry* e = touch(m, turn_id_);
    if (e == nullptr) return RecordOutcome::not_recorded;
    if (!e->period) {
      e->period = denial.period_start;
    } else if (*e->period != denial.period_start) {
      e->poisoned = true;
      return RecordOutcome::conflict;
    }
    // The first denial is kept. A second one for the same period still returns recorded but does
    // not replace it.
    if (!e->denial) e->denial = denial;
    return RecordOutcome::recorded;
  });
  return r.value_or(RecordOutcome::not_recorded);
}

// Does nothing for a turn without an entry. The flag is set and not cleared by the recording
// methods, so repeating the call changes nothing.
void RegisteredTurnContext::poison() const {
  registry().with([&](TurnAdmissionRegistry::Map& m) {
    if (RegistryEntry* e = touch(m, turn_id_)) e->poisoned = true;
    return true;
  });
}

// Goes to the log and to Sentry. The detail is built from the stage and transport names alone, so
// callers should pass fixed labels and no receipt or proof text.
void report_protocol_failure(std::string_view stage, std::string_view transport) {
  std::string detail = fmt::format("stage={} transport={}", stage, transport);
  log::warn(kLogTarget, "[agent-messages] turn admission protocol failure: {}", detail);
  logging::sentry_init::capture_handled_warning("agent_proxy", "turn_admission_protocol_failure", detail);
}

// Treats not_recorded and conflict alike. After a conflict the entry is already poisoned, and for
// an unregistered turn the poisoning has no effect, but the failure is reported in both cases.
void report_record_outcome(const RegisteredTurnContext& context, RecordOutcome outcome, std::string_view stage) {
  if (outcome == RecordOutcome::recorded) return;
  context.poison();
  report_protocol_failure(stage, "http");
}

void inspect_final_http_admission_header(const RegisteredTurnContext* context, long status,
                                         std::span<const ::app_lib::core::http::Header> headers) {
  if (context == nullptr) return;
  // All matching values are gathered, not just the first, so that a repeated header can be
  // noticed. The views point into the caller's headers and are used only during this call.
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (same_name(h.name, kAdmissionHeader)) values.push_back(h.value);
  }
  // A response without the header is normal and leaves the turn as it was; the failures below
  // concern a header that is present but unusable.
  if (values.empty()) return;
  // Poisoning the turn makes record_admitted refuse it from then on, so a header that cannot be
  // relied on is not followed by a later admission.
  auto fail = [&](std::string_view stage) {
    context->poison();
    report_protocol_failure(stage, "http");
  };
  // Two headers fail even when their values are identical.
  if (values.size() > 1) return fail("http_admission_header_multiple");
  if (status != 200 && status != 400) return fail("http_admission_header_wrong_status");
  // The size is checked before parsing, which bounds the work an oversized header can cause.
  if (values[0].size() > kMaxReceiptBytes) return fail("http_admission_header_invalid");
  auto receipt = AdmissionReceipt::parse(values[0]);
  if (!receipt || receipt->model_call_index == 0) return fail("http_admission_header_invalid");
  report_record_outcome(*context, context->record_admitted(receipt->period_start), "http_admission_record");
}

// --- Proof -----------------------------------------------------------------------------------

std::optional<AdmissionProof> AdmissionProof::parse(std::string_view value) {
  // A proof object made here holds exactly 64 lower-case hex digits. The methods below rely on
  // that: equals indexes the text without checking its length, and the payload search counts on it
  // containing no backslash.
  if (value.size() != kProofLength || !std::all_of(value.begin(), value.end(), is_hex_lower)) return std::nullopt;
  return AdmissionProof(std::string(value));
}

std::optional<AdmissionProof> AdmissionProof::from_headers(std::span<const ::app_lib::core::http::Header> headers) {
  std::optional<std::string_view> only;
  for (const auto& h : headers) {
    if (!same_name(h.name, kProofHeader)) continue;
    // A second proof header yields no proof, even if it repeats the first. The caller cannot tell
    // this from an absent or malformed header, as each gives nullopt.
    if (only) return std::nullopt;
    only = h.value;
  }
  if (!only) return std::nullopt;
  return parse(*only);
}

bool AdmissionProof::equals(std::string_view candidate) const {
  if (candidate.size() != kProofLength) return false;
  // Differences are collected over all 64 characters instead of stopping at the first, so the time
  // taken does not show how much of a candidate matched. One differing bit anywhere leaves diff
  // non-zero.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kProofLength; ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ text_[i]);
  }
  return diff == 0;
}

// Searches twice: first for the proof as plain text, then for a spelling in which some or all
// characters are written as JSON escapes. The payload does not need to be valid JSON for either
// pass.
bool AdmissionProof::occurs_in_payload(std::string_view payload) const {
  if (payload.size() < kProofLength) return false;
  for (std::size_t at = 0; at + kProofLength <= payload.size(); ++at) {
    if (equals(payload.substr(at, kProofLength))) return true;
  }
  // Escaped pass: JSON "\uXXXX" escapes below 128 stand for their character.
  std::array<std::size_t, kProofLength> fail{};
  // Builds the Knuth-Morris-Pratt table: fail[i] is the length of the longest proper prefix of the
  // proof that also ends at position i. For a proof starting "abab" the first four entries are 0,
  // 0, 1 and 2.
  for (std::size_t i = 1, k = 0; i < kProofLength; ++i) {
    while (k > 0 && text_[i] != text_[k]) k = fail[k - 1];
    if (text_[i] == text_[k]) ++k;
    fail[i] = k;
  }
  std::size_t matched = 0;
  // Takes one character per round, either a raw byte or a decoded escape, so both kinds can mix
  // within one match. Because their widths differ, a mismatch falls back through the table instead
  // of stepping back in the payload.
  for (std::size_t at = 0; at < payload.size();) {
    char unit = payload[at];
    std::size_t step = 1;
    if (payload.size() - at >= 6 && payload[at] == '\\' && payload[at + 1] == 'u') {
      int value = 0;
      bool hex4 = true;
      for (std::size_t i = at + 2; i < at + 6; ++i) {
        int h = hex_any(payload[i]);
        if (h < 0) {
          hex4 = false;
          break;
        }
        value = value * 16 + h;
      }
      // A broken escape or one of 128 and above cannot stand for a hex digit of the proof. Its
      // backslash is then taken as a raw byte, which ends any match under way.
      if (hex4 && value < 128) {
        unit = static_cast<char>(value);
        step = 6;
      }
    }
    at += step;
    while (matched > 0 && unit != text_[matched]) matched = fail[matched - 1];
    if (unit == text_[matched]) ++matched;
    // Returning at once keeps matched below the proof length, so the index into the proof stays in
    // range on the next round.
    if (matched == kProofLength) return true;
  }
  return false;
}

bool byte_slice_contains(std::string_view haystack, std::string_view needle) {
  // For an empty haystack the search would return its end, which reads as not found, so this line
  // is what makes an empty needle count as contained there too.
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// --- WebSocket envelopes -------------------------------------------------------------------------

std::expected<AdmissionControlEnvelope, std::string> AdmissionControlEnvelope::parse(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  // The envelope is as strict as the receipt inside it: an extra member at either level refuses
  // the whole message.
  auto shape = exact_members(*doc, {"type", "turn_admission", "proof"}, "struct AdmissionControlEnvelope");
  if (!shape) return std::unexpected(shape.error());
  auto type = read_string((*doc)["type"]);
  if (!type) return std::unexpected(type.error());
  if (*type != "quorrel.turn_admission") return std::unexpected(fmt::format("unknown variant `{}`", *type));
  auto receipt = AdmissionReceipt::from_json((*doc)["turn_admission"]);
  if (!receipt) return std::unexpected(receipt.error());
  // Accepted as any string; neither its length nor its characters are checked here.
  auto proof = read_string((*doc)["proof"]);
  if (!proof) return std::unexpected(proof.error());
  return AdmissionControlEnvelope{std::move(*type), *receipt, std::move(*proof)};
}

std::expected<WsDenialEnvelope, std::string> WsDenialEnvelope::parse(std::string_view text) {
  // Its own members, the error object's and the receipt's count; repeats deeper
  // in ignored members do not.
  Parsed p = parse_refusing_duplicates(text, [](const std::vector<std::string>& path) {
    // A path of two names lies directly inside a top-level member. A repeat at error.reason
    // counts, while one at error.details.x has three names and is passed over.
    return path.size() == 1 || (path.size() == 2 && (path[0] == "error" || path[0] == "turn_admission"));
  });
  if (p.duplicate) {
    const auto& path = p.duplicate->path;
    // Each level has its own message. A repeat inside the receipt keeps the general one, which
    // names the field.
    if (path.size() == 1) return std::unexpected(std::string("duplicate websocket denial field"));
    if (path[0] == "error") return std::unexpected(std::string("duplicate websocket error field"));
    return std::unexpected(p.error);
  }
  if (!p.value) return std::unexpected(p.error);
  const json& doc = *p.value;
  if (!doc.is_object()) return std::unexpected(type_error(doc, "struct WsDenialEnvelope"));
  WsDenialEnvelope out;
  auto type = member(doc, "type", read_string);
  if (!type) return std::unexpected(type.error());
  out.type = std::move(*type);
  auto status = member(doc, "status", read_u16);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  // Passes back a pointer to avoid copying the object; it stays valid because the parsed document
  // lives until this function returns.
  auto error = member(doc, "error", [](const json& v) -> Read<const json*> { return &v; });
  if (!error) return std::unexpected(error.error());
  if (!(*error)->is_object()) return std::unexpected(type_error(**error, "struct WsErrorFields"));
  // A null error code counts as absent. The profile and reason below are not treated so: null
  // there is a type error.
  if (auto it = (*error)->find("error_code"); it != (*error)->end() && !it->is_null()) {
    auto code = read_string(*it);
    if (!code) return std::unexpected(code.error());
    out.error.error_code = std::move(*code);
  }
  if (auto it = (*error)->find("profile"); it != (*error)->end()) {
    auto profile = read_enum(*it, kDenialProfiles);
    if (!profile) return std::unexpected(profile.error());
    out.error.profile = *profile;
  }
  if (auto it = (*error)->find("reason"); it != (*error)->end()) {
    auto reason = read_enum(*it, kReasons);
    if (!reason) return std::unexpected(reason.error());
    out.error.reason = *reason;
  }
  // Although the envelope ignores members it does not know, the receipt is still read by its exact
  // shape.
  auto receipt = member(doc, "turn_admission", TreatmentDenialReceipt::from_json);
  if (!receipt) return std::unexpected(receipt.error());
  out.turn_admission = *receipt;
  auto proof = member(doc, "proof", read_string);
  if (!proof) return std::unexpected(proof.error());
  out.proof = std::move(*proof);
  return out;
}

// A light look at a message of any kind: both fields may be absent, other members are ignored, and
// repeats count at the top level only. A field that is present must be a string, so null is
// refused.
std::expected<WsTopLevelProbe, std::string> WsTopLevelProbe::parse(std::string_view text) {
  Parsed p = parse_refusing_duplicates(text, [](const std::vector<std::string>& path) { return path.size() == 1; });
  if (p.duplicate) return std::unexpected(std::string("duplicate websocket field"));
  if (!p.value) return std::unexpected(p.error.empty() ? std::string("invalid JSON") : p.error);
  const json& doc = *p.value;
  if (!doc.is_object()) return std::unexpected(type_error(doc, "struct WsTopLevelProbe"));
  WsTopLevelProbe out;
  if (auto it = doc.find("type"); it != doc.end()) {
    auto v = read_string(*it);
    if (!v) return std::unexpected(v.error());
    out.type = std::move(*v);
  }
  if (auto it = doc.find("proof"); it != doc.end()) {
    auto v = read_string(*it);
    if (!v) return std::unexpected(v.error());
    out.proof = std::move(*v);
  }
  return out;
}

std::expected<nlohmann::json, std::string> parse_http_denial_body(std::string_view text) {
  // The body's four fields and the receipt's own count; other members are ignored
  // whole, repeats inside them too.
  Parsed p = parse_refusing_duplicates(text, [](const std::vector<std::string>& path) {
    // Within the receipt a repeat of any name counts, known or not; a repeat directly inside
    // another member does not.
    if (path.size() == 2) return path[0] == "turn_admission";
    if (path.size() != 1) return false;
    const auto& key = path[0];
    return key == "error_code" || key == "profile" || key == "reason" || key == "turn_admission";
  });
  if (p.duplicate) {
    if (p.duplicate->path.size() == 1) return std::unexpected(std::string("duplicate HTTP error field"));
    return std::unexpected(p.error);
  }
  if (!p.value) return std::unexpected(p.error.empty() ? std::string("invalid JSON") : p.error);
  if (!p.value->is_object()) return std::unexpected(type_error(*p.value, "struct HttpDenialEnvelope"));
  // These fields may be missing, but a present one must be a string, so null is refused. Their
  // words are not compared with the known values here, and the receipt is not read.
  for (const char* text_field : {"error_code", "profile", "reason"}) {
    if (auto it = p.value->find(text_field); it != p.value->end() && !it->is_string()) {
      return std::unexpected(type_error(*it, "a string"));
    }
  }
  // The whole document is returned, ignored members included, so the caller still has to read the
  // receipt and check that the fields it needs are there.
  return std::move(*p.value);
}

}  // namespace app_lib::core::server::turn_admission
