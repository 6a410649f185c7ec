/*
 * Turns findings about route destinations, rejected route invariants and extension integrity into
 * crash-report messages, each at most once per process for a given key. Every capture function
 * first offers its key to a process-wide set, then sends a bare message if reporting is inactive,
 * or otherwise fills a scope with tags, level and fingerprint before capturing. The tags use fixed
 * words that the before-send step checks again, so the vocabularies on both sides have to agree.
 * The route invariant can also arrive as JSON through a desktop command, which validates it
 * strictly before capture. Small helpers for building tag and extra maps and for bucketing numbers
 * are here too.
 */
#include "src/core/logging/sentry_init_reports.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/strict_json.h"

namespace app_lib::core::logging::sentry_init {
namespace {

using sentry::Level;

// Grows only; nothing is forgotten within a run (only between the cases of
// a test program).
template <typename Key>
struct OnceSet {
  // Captures may come from several threads, so every access to the set takes this lock.
  std::mutex mu;
  std::set<Key> seen;  // guarded by mu

  void forget() {
    std::lock_guard lock(mu);
    seen.clear();
  }

  // True the first time the key is offered, while the set holds fewer than
  // `limit` keys.
  bool first(Key key, std::size_t limit = SIZE_MAX) {
    std::lock_guard lock(mu);
    // The test and the insertion happen under one lock, so two threads offering the same key
    // cannot both get true. With a limit of 64, the 64th distinct key is still accepted because
    // the set holds 63 at that moment, and the 65th is refused.
    if (seen.contains(key) || seen.size() >= limit) return false;
    return seen.insert(std::move(key)).second;
  }
};

// The id must be 0 or 1, as the index is not checked. Each route destination family has its own
// set, so the same class can be reported once by each of them.
OnceSet<std::string>& destination_set(int id) {
  static auto* sets =
      platform::lifetime::keep_until_exit<std::array<OnceSet<std::string>, 2>>();  // never destroyed: captures may run
                                                                                   // during exit
  static const bool forgettable = report_memory::on_forget([] {
    for (auto& set : *sets) set.forget();
  });
  (void)forgettable;
  return (*sets)[static_cast<std::size_t>(id)];
}

OnceSet<std::pair<std::string, std::string>>& invariant_set() {
  static auto* set = platform::lifetime::keep_until_exit<OnceSet<std::pair<std::string, std::string>>>();
  static const bool forgettable = report_memory::on_forget([] { set->forget(); });
  (void)forgettable;
  return *set;
}

// The key is failure, reason and repair outcome, in that order.
OnceSet<std::tuple<std::string, std::string, std::string>>& integrity_set() {
  static auto* set = platform::lifetime::keep_until_exit<OnceSet<std::tuple<std::string, std::string, std::string>>>();
  static const bool forgettable = report_memory::on_forget([] { set->forget(); });
  (void)forgettable;
  return *set;
}

// One member of the signal and its accepted words. Both fields are views, so they must point at
// storage that lives as long as the table, as the constants below do.
struct Member {
  std::string_view key;
  std::span<const std::string_view> values;
};

// Keep these four lists equal to the ones the before-send step uses for the tags method_class,
// model_class, provider_class and request_kind.
constexpr std::array<std::string_view, 2> kSignalMethodClass = {"thread_start", "turn_start"};
constexpr std::array<std::string_view, 5> kSignalModelClass = {"active", "legacy_trusted", "legacy_untrusted",
                                                               "missing", "unsupported"};
constexpr std::array<std::string_view, 4> kSignalProviderClass = {"blank", "expected", "missing", "unexpected"};
constexpr std::array<std::string_view, 2> kSignalRequestKind = {"fresh", "trusted_legacy_resume_fallback"};
// The order matters twice: it is the element order of the array form of a signal, and
// parse_route_invariant_signal assigns its results by these positions.
const std::array<Member, 4> kSignalMembers = {
    Member{"methodClass", kSignalMethodClass}, Member{"modelClass", kSignalModelClass},
    Member{"providerClass", kSignalProviderClass}, Member{"requestKind", kSignalRequestKind}};

// Names a JSON value for an error message. The number 7 becomes "integer `7`" and true becomes
// "boolean `true`", while arrays and objects are named without their content.
std::string json_kind_text(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", j.get<std::string>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Returns a copy of the text when it is one of the member's words, otherwise an error message that
// lists what was expected.
std::expected<std::string, std::string> member_text(const nlohmann::json& v, const Member& m) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json_kind_text(v)));
  const auto& s = v.get_ref<const std::string&>();
  for (std::string_view allowed : m.values) {
    if (s == allowed) return s;
  }
  std::string expected;
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    // Joins the words with commas and puts "or" before the last. Four words read "one of `blank`,
    // `expected`, `missing` or `unexpected`", while two read "`thread_start` or `turn_start`"
    // without "one of".
    expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == m.values.size() ? " or " : ", "), m.values[i]);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}{}", s, m.values.size() > 2 ? "one of " : "", expected));
}

// The before-send step derives the level from the class by the same rule, so a change belongs in
// both places.
Level destination_level(RarurRouteDestinationClass c) {
  return c == RarurRouteDestinationClass::LoopbackExpected ? Level::Info : Level::Error;
}

}  // namespace

// --- Report facts -------------------------------------------------------------------
ReportFacts& ReportFacts::tag(std::string key, std::string text) {
  tags[std::move(key)] = std::move(text);
  return *this;
}

ReportFacts& ReportFacts::extra(std::string key, std::uint64_t number) {
  extras[std::move(key)] = number;
  return *this;
}

ReportFacts& ReportFacts::extra(std::string key, bool flag) {
  extras[std::move(key)] = flag;
  return *this;
}

// On a shared key the value from the other set of facts wins.
ReportFacts& ReportFacts::extend(const ReportFacts& other) {
  for (const auto& [k, v] : other.tags) tags[k] = v;
  for (const auto& [k, v] : other.extras) extras[k] = v;
  return *this;
}

// Limits are exclusive and the first match wins, so the table must be in ascending order. With
// limits 10 and 100, the value 9 gets the first label, 10 gets the second and 100 gets the
// default. An empty table always gives the default.
std::string bucket(std::uint64_t value, const BucketTable& table, std::string_view default_label) {
  for (const auto& [limit, label] : table) {
    if (value < limit) return std::string(label);
  }
  return std::string(default_label);
}

// --- Route destination ----------------------------------------------------------------
std::string_view as_str(RarurRouteDestinationClass c) {
  switch (c) {
    case RarurRouteDestinationClass::LoopbackExpected: return "loopback_expected";
    case RarurRouteDestinationClass::LoopbackWrongPort: return "loopback_wrong_port";
    case RarurRouteDestinationClass::NonLoopback: return "non_loopback";
    case RarurRouteDestinationClass::Unparseable: return "unparseable";
    case RarurRouteDestinationClass::MissingConfig: return "missing_config";
    case RarurRouteDestinationClass::MultipleProviders: return "multiple_providers";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "unparseable";
}

std::string_view debug_name(RarurRouteDestinationClass c) {
  switch (c) {
    case RarurRouteDestinationClass::LoopbackExpected: return "LoopbackExpected";
    case RarurRouteDestinationClass::LoopbackWrongPort: return "LoopbackWrongPort";
    case RarurRouteDestinationClass::NonLoopback: return "NonLoopback";
    case RarurRouteDestinationClass::Unparseable: return "Unparseable";
    case RarurRouteDestinationClass::MissingConfig: return "MissingConfig";
    case RarurRouteDestinationClass::MultipleProviders: return "MultipleProviders";
  }
  return "Unparseable";
}

// The family supplies the schema, area and message as well as the set that remembers what was
// reported.
void capture_rarur_route_destination_family(RarurRouteDestinationClass destination,
                                            const RouteDestinationFamily& family) {
  const std::string text(as_str(destination));
  // The key is used up before the activity check, so a class counts as reported for the rest of
  // the run whether or not reporting is active.
  if (!destination_set(family.set_id).first(text)) return;
  const Level level = destination_level(destination);
  // With reporting inactive no scope is built, and only the text and level are passed on.
  if (!sentry_active()) {
    sentry::capture_message(family.message, level);
    return;
  }
  // The guard is created before the scope is edited and lives until after the capture, so these
  // three steps must stay together in this order.
  sentry::ScopeGuard guard;
  sentry::configure_scope([&](sentry::Scope& s) {
    // Clears first so that the report carries only what is set below; clearing later would wipe
    // the new tags too.
    s.clear();
    s.set_tag("diagnostic_schema", std::string(family.schema));
    s.set_tag("area", std::string(family.area));
    s.set_tag("destination_class", text);
    s.set_tag("handled", "true");
    s.set_level(level);
    // The before-send step builds the same three parts from the tags, so grouping does not change
    // on the way out.
    s.set_fingerprint({std::string(family.schema), std::string(family.area), text});
  });
  sentry::capture_message(family.message, level);
}

// --- Route invariant --------------------------------------------------------------------
std::expected<RarurRouteInvariantSignal, std::string> parse_route_invariant_signal(const nlohmann::json& value) {
  std::array<std::string, 4> texts;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kSignalMembers.size(); ++i) {
      auto it = value.find(std::string(kSignalMembers[i].key));
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kSignalMembers[i].key));
      auto t = member_text(*it, kSignalMembers[i]);
      if (!t) return std::unexpected(t.error());
      texts[i] = std::move(*t);
    }
  } else if (value.is_array()) {
    // The length has to match exactly, because an array element is identified only by its
    // position. A valid array is ["turn_start", "active", "expected", "fresh"].
    if (value.size() != kSignalMembers.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct RarurRouteInvariantSignal with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < kSignalMembers.size(); ++i) {
      auto t = member_text(value[i], kSignalMembers[i]);
      if (!t) return std::unexpected(t.error());
      texts[i] = std::move(*t);
    }
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct RarurRouteInvariantSignal", json_kind_text(value)));
  }
  // The indexes follow kSignalMembers: method, model, provider, request.
  return RarurRouteInvariantSignal{.method_class = std::move(texts[0]),
                                   .model_class = std::move(texts[1]),
                                   .provider_class = std::move(texts[2]),
                                   .request_kind = std::move(texts[3])};
}

// Expects the signal to hold accepted words, as parse_route_invariant_signal ensures. The
// before-send step drops the tag of any other word.
void capture_rarur_route_invariant_rejection(const RarurRouteInvariantSignal& signal) {
  constexpr std::string_view kMessage = "rarur route invariant rejected";
  // The key is constant, so a process reports one rejection in total. Later signals are ignored
  // even when their classes differ.
  if (!invariant_set().first({"rarur_route_invariant", "rejected"})) return;
  if (!sentry_active()) {
    sentry::capture_message(kMessage, Level::Error);
    return;
  }
  sentry::ScopeGuard guard;
  sentry::configure_scope([&](sentry::Scope& s) {
    s.clear();
    s.set_tag("diagnostic_schema", "rarur_route_invariant_v1");
    s.set_tag("area", "rarur_route_invariant");
    s.set_tag("failure", "rejected");
    s.set_tag("failure_stage", "pre_transport");
    s.set_tag("method_class", signal.method_class);
    s.set_tag("request_kind", signal.request_kind);
    s.set_tag("provider_class", signal.provider_class);
    s.set_tag("model_class", signal.model_class);
    s.set_tag("transport_write", "false");
    s.set_tag("handled", "true");
    s.set_level(Level::Error);
    s.set_fingerprint({"rarur_route_invariant_v1", "rarur_route_invariant", "rejected"});
  });
  sentry::capture_message(kMessage, Level::Error);
}

// Each stage returns early with an error for the page, so nothing is captured unless the whole
// input is valid.
platform::desktop::CommandResult capture_rarur_route_invariant_rejection_command(platform::desktop::Invoke& inv) {
  auto input = platform::desktop::arg<nlohmann::json>(inv, "input");
  if (!input) return std::unexpected(input.error());
  // The parsed arguments kept only the last of a repeated member; the page's
  // own text tells whether one was given twice.
  if (inv.message_text) {
    // The paths start at "payload.input" because this is the text of the whole message, not just
    // the argument. Only the error of this parse is used; the values come from the input read
    // above. Without message text the check is skipped.
    auto written = strict_json::parse(*inv.message_text, {"payload.input.methodClass", "payload.input.modelClass",
                                                          "payload.input.providerClass", "payload.input.requestKind"});
    if (!written) return std::unexpected(platform::desktop::detail::invalid_args(inv, "input", written.error()));
  }
  auto signal = parse_route_invariant_signal(*input);
  if (!signal) return std::unexpected(platform::desktop::detail::invalid_args(inv, "input", signal.error()));
  capture_rarur_route_invariant_rejection(*signal);
  // Null is the success result, and it is also returned when the rejection had already been
  // reported and nothing new was captured.
  return nullptr;
}

// --- Extension integrity ------------------------------------------------------------------
std::string_view as_str(ExtensionIntegrityMarkerState s) {
  switch (s) {
    case ExtensionIntegrityMarkerState::current: return "current";
    case ExtensionIntegrityMarkerState::valid_but_previous: return "valid_but_previous";
    case ExtensionIntegrityMarkerState::missing_or_invalid: return "missing_or_invalid";
    case ExtensionIntegrityMarkerState::not_checked: return "not_checked";
  }
  return "not_checked";
}

// Chooses message and level from the repair outcome, then fills the scope unless reporting is
// inactive.
void capture_extension_integrity_event(const ExtensionIntegrityEvent& e) {
  // A process reports at most 64 distinct findings; a damaged install must
  // not turn into a stream of events.
  constexpr std::size_t kMaxIntegrityTriples = 64;
  // The same failure and reason with outcome "failed" and later "succeeded" count as two findings,
  // while a repeat that differs only in its entry counts is dropped. The parts are copied into
  // strings so that the set owns its keys.
  if (!integrity_set().first({std::string(e.failure), std::string(e.reason), std::string(e.repair_outcome)},
                             kMaxIntegrityTriples)) {
    return;
  }
  // The default covers "pending" and any outcome not named below. "degraded" and "succeeded"
  // change only the text and stay warnings.
  std::string_view message = "desktop extension integrity anomaly detected";
  Level level = Level::Warning;
  if (e.repair_outcome == "failed") {
    message = "desktop extension integrity failure";
    level = Level::Error;
  } else if (e.repair_outcome == "degraded") {
    message = "desktop extension integrity metadata publication degraded";
  } else if (e.repair_outcome == "succeeded") {
    message = "desktop extension integrity repair succeeded";
  } else if (e.repair_outcome == "not_attempted") {
    message = "desktop extension integrity failure without repair attempt";
    level = Level::Error;
  }
  if (!sentry_active()) {
    sentry::capture_message(message, level);
    return;
  }
  // Must match the exception for "promote" in prepare_event_for_send. If only one side changed,
  // the kept context would be stripped before sending, or other findings would skip the rebuild.
  const bool promote = e.failure == "promote";
  sentry::ScopeGuard guard;
  sentry::configure_scope([&](sentry::Scope& s) {
    // A failed promotion keeps the user, breadcrumbs and log so that the
    // failing file operation can be followed; every other finding goes out bare.
    if (promote) {
      // The scope is not cleared on this path, so what it already holds stays and the logs are
      // added to it.
      attach_diagnostic_logs_to_scope(s);
    } else {
      s.clear();
    }
    s.set_tag("diagnostic_schema", "desktop_extension_integrity_v1");
    s.set_tag("area", "desktop_extension_integrity");
    s.set_tag("package", "rarur_agent");
    s.set_tag("failure", std::string(e.failure));
    s.set_tag("reason", std::string(e.reason));
    s.set_tag("action", std::string(e.action));
    // The flag is sent as a word because the before-send step checks the proof tag against "none"
    // and "exact_manifest".
    s.set_tag("proof", e.exact_manifest_proof ? "exact_manifest" : "none");
    s.set_tag("marker_state", std::string(as_str(e.marker_state)));
    s.set_tag("repair_outcome", std::string(e.repair_outcome));
    s.set_tag("trust_root_stage", std::string(e.trust_root_stage));
    s.set_tag("exe_kind", std::string(e.exe_kind));
    s.set_tag("exe_name_class", std::string(e.exe_name_class));
    s.set_tag("install_registration", std::string(e.install_registration));
    s.set_tag("handled", "true");
    // In a rebuilt report a count of 65536 or more is dropped, so the extra may be absent from
    // what arrives.
    s.set_extra("expected_entry_count", e.expected_entry_count);
    s.set_extra("observed_entry_count", e.observed_entry_count);
    // Promotion details are optional, and so is the system error code within them. When they are
    // absent, the tag and extras are left out rather than sent as zero.
    if (e.promotion) {
      s.set_tag("promotion_error_kind", std::string(e.promotion->error_kind));
      s.set_extra("promotion_attempt_count", e.promotion->attempt_count);
      if (e.promotion->os_error_code) s.set_extra("promotion_os_error_code", *e.promotion->os_error_code);
    }
    s.set_level(level);
    // The same five parts in the same order as integrity_report builds, so rebuilt and promotion
    // reports are grouped by one scheme.
    s.set_fingerprint({"desktop_extension_integrity_v1", "desktop_extension_integrity", std::string(e.failure),
                       std::string(e.reason), std::string(e.repair_outcome)});
  });
  sentry::capture_message(message, level);
}

}  // namespace app_lib::core::logging::sentry_init
