#pragma once
// The closed-vocabulary diagnostic reports of the crash-report module and the
// report facts builder that callers use to collect tags and extras:
//
//   sentry_init::ReportFacts facts;
//   facts.tag("memory_bucket", prompt_facts::memory_bucket(mb)).extra("rss_mb", mb);
//   sentry_init::capture_handled_warning_with_context("rarur", "exit", std::nullopt, &facts.tags, &facts.extras);
//
//   sentry_init::capture_rarur_route_destination_family(RarurRouteDestinationClass::NonLoopback,
//                                                       sentry_init::kRouteDestinationFamily);
//
// Each closed-vocabulary report goes out at most once per process and distinct
// value; the once-only sets are process-wide mutexes around ordered sets, held
// only for the lookup and insert (the capture runs after the lock is released).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/invoke.h"

namespace app_lib::core::logging::sentry_init {

// --- Report facts and buckets ---------------------------------------------------

struct ReportFacts {
  std::map<std::string, nlohmann::json> tags;
  std::map<std::string, nlohmann::json> extras;

  ReportFacts& tag(std::string key, std::string text);
  ReportFacts& extra(std::string key, std::uint64_t number);
  ReportFacts& extra(std::string key, bool flag);
  // The other's entries win on equal keys.
  ReportFacts& extend(const ReportFacts& other);
};

// (upper limit, label) pairs, limits ascending.
using BucketTable = std::vector<std::pair<std::uint64_t, std::string_view>>;
// The label of the first entry whose limit is above the value, else the default.
std::string bucket(std::uint64_t value, const BucketTable& table, std::string_view default_label);

// --- Coding-agent route reports ---------------------------------------------------

enum class RarurRouteDestinationClass : std::uint8_t {
  LoopbackExpected,
  LoopbackWrongPort,
  NonLoopback,
  Unparseable,
  MissingConfig,
  MultipleProviders,
};
std::string_view as_str(RarurRouteDestinationClass c);
// The variant's name ("NonLoopback"), for logs.
std::string_view debug_name(RarurRouteDestinationClass c);

// One report family: its once-only set, schema, area and message.
struct RouteDestinationFamily {
  int set_id;
  std::string_view schema;
  std::string_view area;
  std::string_view message;
};
inline constexpr RouteDestinationFamily kRouteDestinationFamily{
    0, "rarur_route_destination_v1", "rarur_route_destination", "rarur route destination classified"};
inline constexpr RouteDestinationFamily kMintRouteDestinationFamily{
    1, "rarur_mint_route_destination_v1", "rarur_mint_route_destination", "rarur mint route destination refused"};

void capture_rarur_route_destination_family(RarurRouteDestinationClass destination,
                                            const RouteDestinationFamily& family);

// The web interface's report that it rejected a turn's route before sending;
// each member holds its wire text.
struct RarurRouteInvariantSignal {
  std::string method_class;    // "thread_start", "turn_start"
  std::string model_class;     // "active", "legacy_trusted", "legacy_untrusted", "missing", "unsupported"
  std::string provider_class;  // "blank", "expected", "missing", "unexpected"
  std::string request_kind;    // "fresh", "trusted_legacy_resume_fallback"
};
// An object with the four members (others ignored) or an array of the four
// values in member order; the error is the parser's text.
std::expected<RarurRouteInvariantSignal, std::string> parse_route_invariant_signal(const nlohmann::json& value);
// Reports the first rejection of the run; later ones are dropped.
void capture_rarur_route_invariant_rejection(const RarurRouteInvariantSignal& signal);
// Command body: argument "input"; answers null, or the parse error.
platform::desktop::CommandResult capture_rarur_route_invariant_rejection_command(platform::desktop::Invoke& inv);

// --- Extension-integrity report -------------------------------------------------

enum class ExtensionIntegrityMarkerState : std::uint8_t {
  current,
  valid_but_previous,
  missing_or_invalid,
  not_checked
};
std::string_view as_str(ExtensionIntegrityMarkerState s);

struct PromotionDetails {
  std::string_view error_kind;  // "access_denied" ... "other"
  std::uint16_t attempt_count = 0;
  std::optional<std::int32_t> os_error_code;
};

struct ExtensionIntegrityEvent {
  std::string_view failure;  // "verify_trust_root" ... "registry_publication"
  std::string_view reason;   // "missing_bundle" ... "io"
  std::string_view action;   // "withhold", "quarantine_and_repair", "continue_verified"
  bool exact_manifest_proof = false;
  ExtensionIntegrityMarkerState marker_state = ExtensionIntegrityMarkerState::not_checked;
  std::string_view repair_outcome;  // "pending", "failed", "degraded", "succeeded", "not_attempted"
  std::string_view trust_root_stage = "not_applicable";
  std::uint16_t expected_entry_count = 0;  // capped by the caller
  std::uint16_t observed_entry_count = 0;
  std::optional<PromotionDetails> promotion;
  std::string_view exe_kind = "unknown";
  std::string_view exe_name_class = "unknown";
  std::string_view install_registration = "unknown";
};

// Reports once per (failure, reason, repair outcome) and run.
void capture_extension_integrity_event(const ExtensionIntegrityEvent& event);

}  // namespace app_lib::core::logging::sentry_init
