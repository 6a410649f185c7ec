// The before-send step: diagnostic reports with a closed vocabulary are rebuilt
// from allow-listed values only; every other event is sent whole with home
// paths, e-mail addresses and credentials removed from its texts.
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <array>

#include "src/core/logging/redact.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::logging::sentry_init {
namespace {

using sentry::Event;
using sentry::Level;
using sv = std::string_view;

// These lists are the closed vocabulary of the rebuilt reports. A tag value passes only when it
// equals one of the listed words exactly, and any other value is dropped without a trace. A
// reporter that starts to send a new word therefore needs that word added here as well.
constexpr std::array<sv, 2> kAllocator = {"system", "rpmalloc"};
constexpr std::array<sv, 3> kAllocatorSource = {"default", "env", "not_applied"};
// These four lists repeat the words that parse_route_invariant_signal accepts. A word added there
// but not here would be captured and then lose its tag before sending.
constexpr std::array<sv, 2> kMethodClass = {"thread_start", "turn_start"};
constexpr std::array<sv, 2> kRequestKind = {"fresh", "trusted_legacy_resume_fallback"};
constexpr std::array<sv, 4> kProviderClass = {"blank", "expected", "missing", "unexpected"};
constexpr std::array<sv, 5> kModelClass = {"active", "legacy_trusted", "legacy_untrusted", "missing", "unsupported"};
// Must hold every word that as_str returns for a RarurRouteDestinationClass, because a class
// missing here would be reported as "unparseable".
constexpr std::array<sv, 6> kDestinationClass = {"loopback_expected", "loopback_wrong_port", "non_loopback",
                                                 "unparseable",       "missing_config",      "multiple_providers"};
constexpr std::array<sv, 10> kIntegrityFailure = {
    "verify_trust_root",  "verify_installed", "verify_before_return",    "marker_publication",  "quarantine", "unpack",
    "staging_validation", "promote",          "post_publish_validation", "registry_publication"};
constexpr std::array<sv, 15> kReason = {
    "missing_bundle", "bundle_digest_mismatch",   "archive_read",         "unsafe_entry", "duplicate_path",
    "case_collision", "invalid_package_manifest", "wrong_package",        "missing_file", "missing_directory",
    "modified_file",  "unexpected_file",          "unexpected_directory", "type_changed", "io"};
constexpr std::array<sv, 3> kAction = {"withhold", "quarantine_and_repair", "continue_verified"};
constexpr std::array<sv, 2> kProof = {"none", "exact_manifest"};
// The same words as as_str returns for ExtensionIntegrityMarkerState.
constexpr std::array<sv, 4> kMarkerState = {"current", "valid_but_previous", "missing_or_invalid", "not_checked"};
constexpr std::array<sv, 5> kRepairOutcome = {"pending", "failed", "degraded", "succeeded", "not_attempted"};
constexpr std::array<sv, 9> kTrustRootStage = {"resource_dir",           "compiled_anchor",        "archive_root",
                                               "archive_file",           "archive_authentication", "archive_contents",
                                               "bundled_extension_scan", "not_applicable",         "unknown"};
constexpr std::array<sv, 7> kExeKind = {"program_files", "applications", "local_appdata", "user_profile",
                                        "temp",          "other",        "unknown"};
constexpr std::array<sv, 3> kExeNameClass = {"canonical", "noncanonical", "unknown"};
constexpr std::array<sv, 4> kInstallRegistration = {"present", "none", "not_applicable", "unknown"};
constexpr std::array<sv, 7> kPromotionErrorKind = {"access_denied",  "sharing_violation", "lock_violation", "not_found",
                                                   "already_exists", "invalid_input",     "other"};

// An absent tag gives nullopt, which differs from a tag that is present but empty. Callers compare
// the result directly with a literal, and nullopt equals no literal.
std::optional<std::string> tag_of(const Event& e, sv key) {
  auto it = e.tags.find(std::string(key));
  if (it == e.tags.end()) return std::nullopt;
  return it->second;
}

// A new event that keeps only the incoming event's identity.
Event rebuilt_from(const Event& in) {
  // Tags, extras, breadcrumbs and contexts are not copied, so callers must add back each one they
  // want. Any field added to this function goes out unchecked in all the rebuilt reports.
  Event out;
  out.event_id = in.event_id;
  out.timestamp = in.timestamp;
  out.platform = in.platform;
  out.release = in.release;
  out.environment = in.environment;
  out.sdk = in.sdk;
  return out;
}

// Fixed tags are written as constants, not copied from the event. The remaining ones pass
// insert_closed_tag or insert_bounded_count. Message, level and fingerprint are then worked out
// again from the accepted values, so free text in the incoming event cannot reach the report.
Event integrity_report(const Event& in) {
  Event out = rebuilt_from(in);
  TagMap& t = out.tags;
  t["diagnostic_schema"] = "desktop_extension_integrity_v1";
  t["area"] = "desktop_extension_integrity";
  t["package"] = "rarur_agent";
  t["handled"] = "true";
  insert_allocator_tags(t, in.tags);
  // The results of failure, reason and repair_outcome are kept because the message and the
  // fingerprint below depend on them. For the other tags it is enough that they are inserted or
  // dropped.
  auto failure = insert_closed_tag(t, in.tags, "failure", kIntegrityFailure);
  auto reason = insert_closed_tag(t, in.tags, "reason", kReason);
  insert_closed_tag(t, in.tags, "action", kAction);
  insert_closed_tag(t, in.tags, "proof", kProof);
  insert_closed_tag(t, in.tags, "marker_state", kMarkerState);
  auto outcome = insert_closed_tag(t, in.tags, "repair_outcome", kRepairOutcome);
  insert_closed_tag(t, in.tags, "trust_root_stage", kTrustRootStage);
  insert_closed_tag(t, in.tags, "exe_kind", kExeKind);
  insert_closed_tag(t, in.tags, "exe_name_class", kExeNameClass);
  insert_closed_tag(t, in.tags, "install_registration", kInstallRegistration);
  insert_closed_tag(t, in.tags, "promotion_error_kind", kPromotionErrorKind);
  // These are read from the extras, not the tags, and each is dropped on its own when it is absent
  // or out of range.
  for (sv key : {sv("expected_entry_count"), sv("observed_entry_count"), sv("promotion_attempt_count"),
                 sv("promotion_os_error_code")}) {
    insert_bounded_count(out.extra, in.extra, key);
  }
  // The incoming level stands only when no accepted outcome was found, since each of the five
  // words in kRepairOutcome has a branch below that sets it again. In that case no message is set
  // either.
  out.level = in.level;
  // The texts and levels repeat those chosen in capture_extension_integrity_event. Change both
  // places together, because the ones set here are what is sent for a rebuilt report.
  if (outcome == "pending") {
    out.message = "desktop extension integrity anomaly detected";
    out.level = Level::Warning;
  } else if (outcome == "failed") {
    out.message = "desktop extension integrity failure";
    out.level = Level::Error;
  } else if (outcome == "not_attempted") {
    out.message = "desktop extension integrity failure without repair attempt";
    out.level = Level::Error;
  } else if (outcome == "degraded") {
    out.message = "desktop extension integrity metadata publication degraded";
    out.level = Level::Warning;
  } else if (outcome == "succeeded") {
    out.message = "desktop extension integrity repair succeeded";
    out.level = Level::Warning;
  }
  // All three parts are needed. Failure "unpack", reason "io" and outcome "failed" give a
  // five-part fingerprint ending in those words. If one of them was rejected, no fingerprint is
  // set here.
  if (failure && reason && outcome) {
    out.fingerprint = {"desktop_extension_integrity_v1", "desktop_extension_integrity", *failure, *reason, *outcome};
  }
  return out;
}

// Only the two allocator tags and the four class tags come from the incoming event, each after its
// vocabulary check. Failure, stage, level, message and fingerprint are constants, so these reports
// all share one fingerprint whatever their classes are.
Event route_invariant_report(const Event& in) {
  Event out = rebuilt_from(in);
  TagMap& t = out.tags;
  t["diagnostic_schema"] = "rarur_route_invariant_v1";
  t["area"] = "rarur_route_invariant";
  t["failure"] = "rejected";
  t["failure_stage"] = "pre_transport";
  t["transport_write"] = "false";
  t["handled"] = "true";
  insert_allocator_tags(t, in.tags);
  insert_closed_tag(t, in.tags, "method_class", kMethodClass);
  insert_closed_tag(t, in.tags, "request_kind", kRequestKind);
  insert_closed_tag(t, in.tags, "provider_class", kProviderClass);
  insert_closed_tag(t, in.tags, "model_class", kModelClass);
  out.level = Level::Error;
  out.message = "rarur route invariant rejected";
  out.fingerprint = {"rarur_route_invariant_v1", "rarur_route_invariant", "rejected"};
  return out;
}

// The type is the context's key unless the value carries a string member "type", which takes
// precedence. A context stored under "gpu0" with type "gpu" counts as typed, while one stored
// under "device" with type "custom" does not. The contains test must come first, because indexing
// a const object by a missing key is not allowed.
bool is_typed_context(const std::string& key, const nlohmann::json& value) {
  static constexpr std::array<sv, 7> typed = {"device", "os", "runtime", "app", "browser", "trace", "gpu"};
  std::string type = key;
  if (value.is_object() && value.contains("type") && value["type"].is_string()) type = value["type"].get<std::string>();
  return std::find(typed.begin(), typed.end(), sv(type)) != typed.end();
}

// The scrubbed URL as the URL parser normalises it, or nothing when it no longer parses.
std::optional<std::string> reparse_url(const std::string& text) {
  // With no flags set, libcurl refuses text that has no scheme, and the function then returns
  // nothing. The handle is released on every path.
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    // libcurl allocates this string. It is copied into the result before curl_free releases it,
    // and curl_free accepts null when the read failed.
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

// Edits the images in place. A missing or oddly shaped image list is left as it is, and entries
// that are not objects are skipped.
void scrub_debug_meta(nlohmann::json& meta, HomeScrub& scrub) {
  if (!meta.is_object() || !meta.contains("images") || !meta["images"].is_array()) return;
  for (auto& image : meta["images"]) {
    if (!image.is_object()) continue;
    // An image without a type yields an empty string here and is scrubbed like the others. Only
    // "proguard" images are left alone.
    std::string type = image.value("type", "");
    if (type == "proguard") continue;
    for (const char* member : {"name", "code_file", "debug_file"}) {
      if (image.contains(member) && image[member].is_string()) scrub.string(image[member].get_ref<std::string&>());
    }
  }
}

// Works on its own copy and returns it. One HomeScrub serves the whole event, so a single replaced
// path anywhere is enough to mark the event at the end. Fields passed to redacted() get
// redact::redact and then the home-path step, while string(), text(), option() and json() do the
// home-path step only.
Event general_scrub(Event e) {
  HomeScrub scrub;
  if (e.message) scrub.redacted(*e.message);
  if (e.logentry) {
    scrub.string(e.logentry->message);
    for (auto& p : e.logentry->params) scrub.json(p);
  }
  scrub.option(e.culprit);
  scrub.option(e.transaction);
  // text() returns a new string rather than editing in place, so the result has to be assigned
  // back.
  for (auto& f : e.fingerprint) f = scrub.text(f);
  // Exceptions and threads are raw JSON, so every member is checked for presence and type before
  // it is touched. Indexing a missing key on a mutable object would insert a null member.
  for (auto& exc : e.exceptions) {
    if (!exc.is_object()) continue;
    if (exc.contains("value") && exc["value"].is_string()) scrub.redacted(exc["value"].get_ref<std::string&>());
    if (exc.contains("stacktrace")) scrub.stacktrace(&exc["stacktrace"]);
    if (exc.contains("raw_stacktrace")) scrub.stacktrace(&exc["raw_stacktrace"]);
  }
  for (auto& th : e.threads) {
    if (!th.is_object()) continue;
    if (th.contains("stacktrace")) scrub.stacktrace(&th["stacktrace"]);
    if (th.contains("raw_stacktrace")) scrub.stacktrace(&th["raw_stacktrace"]);
  }
  if (e.stacktrace) scrub.stacktrace(&*e.stacktrace);
  for (auto& [key, value] : e.extra) {
    // Raw payloads get redact::redact but not the home-path step, and so they do not affect the
    // home_scrubbed mark. This test comes first, so a payload stored as a plain string follows
    // this branch too.
    if (is_raw_payload_extra(key)) {
      redact::edit_json_strings(value, [](std::string_view s) { return redact::redact(s); });
    } else if (value.is_string()) {
      scrub.redacted(value.get_ref<std::string&>());
    } else {
      // Strings nested inside arrays or objects get the home-path step only, unlike an extra that
      // is itself a string.
      scrub.json(value);
    }
  }
  for (auto& [key, value] : e.tags) scrub.redacted(value);
  for (auto& b : e.breadcrumbs) {
    if (b.message) scrub.redacted(*b.message);
    if (b.data.is_object()) {
      for (auto& [k, v] : b.data.items()) scrub.json(v);
    }
  }
  for (auto& [key, value] : e.contexts) {
    // Typed contexts are sent as they are, and a context that is not an object is skipped.
    if (is_typed_context(key, value) || !value.is_object()) continue;
    for (auto& [k, v] : value.items()) scrub.json(v);
  }
  if (e.request && e.request->is_object() && e.request->contains("url") && (*e.request)["url"].is_string()) {
    std::string url = (*e.request)["url"].get<std::string>();
    std::string scrubbed = scrub.text(url);
    // Only a URL that the scrub altered goes through the parser, so an untouched one keeps its
    // exact spelling. If the altered text no longer parses, the member is removed rather than sent
    // malformed.
    if (scrubbed != url) {
      if (auto parsed = reparse_url(scrubbed)) {
        (*e.request)["url"] = *parsed;
      } else {
        e.request->erase("url");
      }
    }
  }
  if (e.debug_meta) scrub_debug_meta(*e.debug_meta, scrub);
  // Has to come after every scrubbing step, because changed() is complete only then.
  if (scrub.changed()) e.tags["home_scrubbed"] = "true";
  return e;
}

}  // namespace

// Looks for the token in the result instead of comparing it with the input, so text that already
// contained the token also sets the mark. Once set, the mark stays for the life of the object.
std::string HomeScrub::text(std::string_view s) {
  std::string out = redact::scrub_home_paths(s);
  if (out.find(redact::kHomeToken) != std::string::npos) changed_ = true;
  return out;
}

void HomeScrub::string(std::string& s) { s = text(s); }
void HomeScrub::redacted(std::string& s) { s = text(redact::redact(s)); }
void HomeScrub::option(std::optional<std::string>& s) {
  if (s) string(*s);
}

// Walks arrays and objects to any depth. Member names, numbers, booleans and nulls are left
// unchanged.
void HomeScrub::json(nlohmann::json& v) {
  if (v.is_string()) {
    string(v.get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& element : v) json(element);
  }
}

// Accepts null and any other JSON shape by doing nothing. Within a frame only the three path
// members and the values of local variables are edited; the rest of the frame stays as it was.
void HomeScrub::stacktrace(nlohmann::json* st) {
  if (!st || !st->is_object() || !st->contains("frames") || !(*st)["frames"].is_array()) return;
  for (auto& frame : (*st)["frames"]) {
    if (!frame.is_object()) continue;
    for (const char* member : {"abs_path", "filename", "package"}) {
      if (frame.contains(member) && frame[member].is_string()) string(frame[member].get_ref<std::string&>());
    }
    if (frame.contains("vars") && frame["vars"].is_object()) {
      for (auto& [k, v] : frame["vars"].items()) json(v);
    }
  }
}

// Returns the accepted value so that callers can build messages and fingerprints from it. Nullopt
// covers both an absent tag and one outside the list. The comparison is case-sensitive, so "IO"
// does not pass for "io".
std::optional<std::string> insert_closed_tag(TagMap& rebuilt, const TagMap& incoming, std::string_view key,
                                             std::span<const std::string_view> allowed) {
  auto it = incoming.find(std::string(key));
  if (it == incoming.end()) return std::nullopt;
  if (std::find(allowed.begin(), allowed.end(), std::string_view(it->second)) == allowed.end()) return std::nullopt;
  rebuilt[std::string(key)] = it->second;
  return it->second;
}

void insert_allocator_tags(TagMap& rebuilt, const TagMap& incoming) {
  insert_closed_tag(rebuilt, incoming, "allocator", kAllocator);
  insert_closed_tag(rebuilt, incoming, "allocator_source", kAllocatorSource);
}

// Accepts whole numbers from 0 to 65535 and drops everything else instead of clamping it. 65535 is
// kept, while 65536, -1, 12.0 and "12" are left out. The unsigned test comes first because the
// JSON library reports unsigned numbers as integers too.
void insert_bounded_count(JsonMap& rebuilt, const JsonMap& incoming, std::string_view key) {
  auto it = incoming.find(std::string(key));
  if (it == incoming.end()) return;
  const nlohmann::json& v = it->second;
  bool ok = false;
  if (v.is_number_unsigned()) {
    ok = v.get<std::uint64_t>() < 65536;
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    ok = n >= 0 && n < 65536;
  }
  if (ok) rebuilt[std::string(key)] = v;
}

// Shared by the two route destination schemas, which differ only in schema, area and message.
Event sanitize_rarur_route_destination_family(const Event& incoming, std::string_view schema, std::string_view area,
                                              std::string_view message) {
  Event out = rebuilt_from(incoming);
  out.tags["diagnostic_schema"] = std::string(schema);
  out.tags["area"] = std::string(area);
  out.tags["handled"] = "true";
  insert_allocator_tags(out.tags, incoming.tags);
  auto cls = insert_closed_tag(out.tags, incoming.tags, "destination_class", kDestinationClass);
  // A missing or unknown class is treated as "unparseable" for level and fingerprint, though no
  // destination_class tag is written. Such an event goes out as an error, and only
  // "loopback_expected" is informational.
  std::string c = cls.value_or("unparseable");
  out.level = c == "loopback_expected" ? Level::Info : Level::Error;
  out.message = std::string(message);
  out.fingerprint = {std::string(schema), std::string(area), c};
  return out;
}

// The diagnostic_schema tag alone picks the path. An absent or unknown schema falls through to
// general_scrub, which keeps the whole event, so a new closed schema needs its own branch here.
// The event is moved only in that last branch; the others just read it.
Event prepare_event_for_send(Event event) {
  auto schema = tag_of(event, "diagnostic_schema");
  Event out;
  // A failed promotion is left to general_scrub, because capture_extension_integrity_event keeps
  // the user, breadcrumbs and log on it and a rebuild would drop them. An event with no failure
  // tag compares unequal to "promote" and is rebuilt.
  if (schema == "desktop_extension_integrity_v1" && tag_of(event, "failure") != "promote") {
    out = integrity_report(event);
  } else if (schema == "rarur_route_invariant_v1") {
    out = route_invariant_report(event);
  } else if (schema == "rarur_route_destination_v1") {
    out = sanitize_rarur_route_destination_family(event, "rarur_route_destination_v1", "rarur_route_destination",
                                                  "rarur route destination classified");
  } else if (schema == "rarur_mint_route_destination_v1") {
    out =
        sanitize_rarur_route_destination_family(event, "rarur_mint_route_destination_v1",
                                                "rarur_mint_route_destination", "rarur mint route destination refused");
  } else {
    out = general_scrub(std::move(event));
  }
  // Done after the branches so that it holds for rebuilt and scrubbed events alike.
  out.server_name.reset();
  return out;
}

}  // namespace app_lib::core::logging::sentry_init
