/*
 * Reads a failure report sent by the page into a HandledInput and sends it on as a warning or an
 * error, adding locally gathered facts only to errors whose area is "prompt". The command entry
 * parses first and rejects bad input at once; valid input goes to a spawned coroutine that looks
 * up the relay, runs the capture as a blocking job, waits for it and then answers null. Memory and
 * proxy facts come through FactSources, where an unset function or an empty result becomes an
 * "unknown" tag instead of a failure. The relay's records are read through its with_state, and the
 * figures are copied out before use.
 */
#include "src/core/logging/handled_capture.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/core/blender/resource_snapshot.h"
#include "src/core/blender/sentry_facts.h"
#include "src/core/log.h"
#include "src/core/logging/prompt_facts.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/sentry_init_reports.h"
#include "src/core/logging/system_proxy.h"
#include "src/core/runtime.h"
#include "src/core/server/relay_auth.h"
#include "src/secret_store.h"

namespace app_lib::core::logging::handled_capture {

namespace {

namespace desktop = platform::desktop;
namespace relay_auth = server::relay_auth;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kStruct = "struct HandledSentryInput";

std::string invalid(const json& value, std::string_view expected) {
  return desktop::detail::invalid_type(value, expected);
}

// Null is not treated as missing here, unlike in optional_member: the key is found, the value is
// no string, and the caller gets the type error. Only an absent key gives "missing field `area`".
std::expected<std::string, std::string> required_text(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(invalid(*it, "a string"));
  return it->get<std::string>();
}

// Absent and null are both "not given".
const json* optional_member(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into object, so the result is valid only while the caller's JSON value lives and stays
  // unchanged.
  return &*it;
}

// Absent and null both give an empty map, so callers need no case of their own for them; a present
// value of another type is an error. Values stay raw JSON, so a tag may hold a number as well as a
// string.
std::expected<JsonMap, std::string> map_member(const json& object, std::string_view key) {
  JsonMap out;
  const json* value = optional_member(object, key);
  if (value == nullptr) return out;
  if (!value->is_object()) return std::unexpected(invalid(*value, "a map"));
  for (auto it = value->begin(); it != value->end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// Figures copied out of the relay's memory record, so that they can be used once with_state has
// returned. Megabytes are bytes >> 20, rounded down.
struct AgentSample {
  std::uint64_t last_mb = 0;
  std::uint64_t peak_mb = 0;
  std::uint64_t sampled_ago_s = 0;
  bool exited = false;
};

// Empty when the relay gives no record for this pid at this time. The instant comes from the
// relay's own clock, so it can be compared with the times in its records.
std::optional<AgentSample> agent_sample(relay_auth::RelayAuth& relay, std::uint32_t pid) {
  const auto now = relay.now().instant;
  return relay.with_state([&](relay_auth::State& state) -> std::optional<AgentSample> {
    auto found = state.owner_memories.get(pid, now);
    if (!found) return std::nullopt;
    // The cast drops fractions, so a sample 59.9 s old is reported as 59. The max below keeps a
    // negative age from turning into a huge unsigned number.
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - found->noted_at);
    return AgentSample{found->last_memory >> 20, found->peak_memory >> 20,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, ago.count())), found->gone_at.has_value()};
  });
}

bool recent_upstream_401(relay_auth::RelayAuth& relay, std::uint32_t pid) {
  const auto now = relay.now().instant;
  return relay.with_state([&](relay_auth::State& state) { return state.refusals.recent(pid, now); });
}

std::string optional_number(std::optional<std::uint64_t> value) { return prompt_facts::number_text(value); }

// Steps 3 to 9 of the prompt-error facts.
void gather_facts(const HandledInput& input, const std::shared_ptr<relay_auth::RelayAuth>& relay,
                  const FactSources& sources, sentry_init::ReportFacts& facts) {
  // An unset function and an empty result are handled alike, here and for the application's
  // memory.
  const std::optional<MachineRam> ram = sources.machine_ram ? sources.machine_ram() : std::nullopt;
  if (ram) {
    facts.tag("system_memory_free", prompt_facts::memory_bucket(ram->free_mb))
        .extra("system_memory_free_mb", ram->free_mb)
        .extra("system_memory_total_mb", ram->total_mb);
  } else {
    facts.tag("system_memory_free", "unknown");
  }

  // Declared outside the block because the combined memory figure and the log line further down
  // need it too.
  std::optional<AgentSample> sample;
  // Without a pid the agent tags are left out entirely; with a pid but no relay or no record they
  // are present as "unknown".
  if (input.rarur_pid) {
    if (relay) sample = agent_sample(*relay, *input.rarur_pid);
    if (sample) {
      facts.tag("rarur_memory_last", prompt_facts::memory_bucket(sample->last_mb))
          .tag("rarur_memory_peak", prompt_facts::memory_bucket(sample->peak_mb))
          .extra("rarur_memory_last_mb", sample->last_mb)
          .extra("rarur_memory_peak_mb", sample->peak_mb)
          .extra("rarur_memory_sampled_ago_s", sample->sampled_ago_s)
          .extra("rarur_memory_process_exited", sample->exited);
    } else {
      facts.tag("rarur_memory_last", "unknown").tag("rarur_memory_peak", "unknown");
    }
  }

  const std::optional<std::uint64_t> app_bytes = sources.app_memory_bytes ? sources.app_memory_bytes() : std::nullopt;
  if (app_bytes) {
    const std::uint64_t app_mb = *app_bytes >> 20;
    // A missing agent sample counts as zero, so our_memory is then the application's share alone.
    // With 700 MB for the application and a last sample of 1500 MB the sum is 2200 MB.
    const std::uint64_t ours = app_mb + (sample ? sample->last_mb : 0);
    facts.tag("app_memory", prompt_facts::memory_bucket(app_mb))
        .extra("app_memory_mb", app_mb)
        .tag("our_memory", prompt_facts::memory_bucket(ours))
        .extra("our_memory_mb", ours);
  } else {
    // The sum is unknown as well, even with an agent sample at hand, because the agent's share
    // alone would pass for a total that is too low.
    facts.tag("app_memory", "unknown").tag("our_memory", "unknown");
  }

  // A missing tag, or one that is no string, reads as "none", so the line below is written only
  // when the page names an actual exit.
  const std::string rarur_exit = prompt_facts::tag_text(input.tags, "rarur_exit");
  if (rarur_exit != "none" && rarur_exit != "not_exited") {
    // The webview and commit figures are fixed text, since nothing in FactSources supplies them.
    log::info(kTarget,
              "[rarur-process] event=turn_exit_memory pid={} prompt_failure={} rarur_exit={} oom={} app_mb={} "
              "webview_mb=unknown rarur_last_mb={} rarur_peak_mb={} ram_free_mb={} ram_total_mb={} "
              "commit_free_mb=unknown commit_total_mb=unknown",
              input.rarur_pid ? std::to_string(*input.rarur_pid) : std::string("unknown"),
              prompt_facts::tag_text(input.tags, "prompt_failure"), rarur_exit,
              prompt_facts::tag_text(input.tags, "rarur_oom_evidence"), prompt_facts::megabyte_text(app_bytes),
              optional_number(sample ? std::optional(sample->last_mb) : std::nullopt),
              optional_number(sample ? std::optional(sample->peak_mb) : std::nullopt),
              optional_number(ram ? std::optional(ram->free_mb) : std::nullopt),
              optional_number(ram ? std::optional(ram->total_mb) : std::nullopt));
  }

  // Compared as a JSON string, so a number such as 401 under this key does not match.
  if (auto it = input.tags.find("upstream_class"); it != input.tags.end() && it->second == json("http_401")) {
    // "unknown" remains only when there is no pid to look up. A pid without a relay gives
    // "not_desktop_relay", the same as a pid without a recent refusal.
    std::string_view hop = "unknown";
    if (input.rarur_pid) {
      hop = relay && recent_upstream_401(*relay, *input.rarur_pid) ? "desktop_relay" : "not_desktop_relay";
    }
    facts.tag("http_401_hop", std::string(hop));
  }

  if (input.tags.contains("blender_command") && sources.blender_facts) sources.blender_facts(facts.tags, facts.extras);

  facts.tag("system_proxy", sources.system_proxy ? sources.system_proxy() : std::string("unknown"));
}

// Null if the secret store state or the store itself is absent. gather_facts accepts a null relay
// and then reports the agent's memory as unknown.
std::shared_ptr<relay_auth::RelayAuth> relay_of(const desktop::AppHandle& app) {
  auto state = app.try_state<secret_store::SecretStoreState>();
  if (!state) return nullptr;
  auto store = state->store();
  if (!store) return nullptr;
  return store->relay_auth();
}

// Owns the invoke and the input, because the command that spawns it does not wait for it.
boost::asio::awaitable<void> answer_after_capture(desktop::Invoke inv, HandledInput input) {
  auto body = capture_handled_off_main_thread(relay_of(inv.app()), std::move(input));
  co_await std::move(body);
  // Also reached after a failed job: the awaited coroutine turns a join error into a log warning,
  // so the page cannot tell the two apart.
  inv.resolver.resolve(nullptr);
}

}  // namespace

// The first bad member ends the parse, so input with two faults reports only the one checked
// earlier. Unknown members are ignored, and the level's spelling is not checked here: capture
// decides what it means.
std::expected<HandledInput, std::string> parse_input(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid(value, kStruct));
  HandledInput input;
  auto area = required_text(value, "area");
  if (!area) return std::unexpected(area.error());
  input.area = std::move(*area);
  auto failure = required_text(value, "failure");
  if (!failure) return std::unexpected(failure.error());
  input.failure = std::move(*failure);
  if (const json* detail = optional_member(value, "detail")) {
    if (!detail->is_string()) return std::unexpected(invalid(*detail, "a string"));
    input.detail = detail->get<std::string>();
  }
  auto extras = map_member(value, "extras");
  if (!extras) return std::unexpected(extras.error());
  input.extras = std::move(*extras);
  if (const json* level = optional_member(value, "level")) {
    if (!level->is_string()) return std::unexpected(invalid(*level, "a string"));
    input.level = level->get<std::string>();
  }
  auto tags = map_member(value, "tags");
  if (!tags) return std::unexpected(tags.error());
  input.tags = std::move(*tags);
  if (const json* pid = optional_member(value, "rarurPid")) {
    // Converted as an unsigned 32-bit number, so -1 is rejected instead of wrapping round to some
    // other process id.
    auto converted = desktop::detail::convert<std::uint32_t>(*pid);
    if (!converted) return std::unexpected(converted.error());
    input.rarur_pid = *converted;
  }
  return input;
}

// Builds the functions only; each figure is measured when its function is called.
FactSources FactSources::system() {
  FactSources sources;
  sources.machine_ram = []() -> std::optional<MachineRam> {
    auto ram = blender::resource_snapshot::ram_and_commit_mb();
    if (!ram) return std::nullopt;
    return MachineRam{ram->available_mb, ram->total_mb};
  };
  sources.app_memory_bytes = [] {
    return blender::resource_snapshot::process_memory_bytes(static_cast<std::uint32_t>(::getpid()));
  };
  sources.system_proxy = [] { return std::string(system_proxy::as_str(system_proxy::system_proxy())); };
  sources.blender_facts = [](JsonMap& tags, JsonMap& extras) {
    auto facts = blender::sentry_facts::facts();
    // Assigned by key, so a Blender fact replaces an entry that is already in the map, in the tags
    // as in the extras below.
    for (auto& [key, text] : facts.tags) tags[key] = std::move(text);
    for (auto& [key, value] : facts.extras) extras[key] = std::move(value);
  };
  return sources;
}

void capture(const HandledInput& input, const std::shared_ptr<relay_auth::RelayAuth>& relay,
             const FactSources& sources) {
  const std::optional<std::string_view> detail =
      input.detail ? std::optional<std::string_view>(*input.detail) : std::nullopt;
  // Only these two lower-case spellings make a warning; "WARN" or an unknown level goes on as an
  // error. The return comes before any fact is gathered, so warnings cost no measuring.
  if (input.level && (*input.level == "warning" || *input.level == "warn")) {
    sentry_init::capture_handled_warning_with_context(input.area, input.failure, detail, &input.tags, &input.extras);
    return;
  }
  // Starts from the page's own maps, so the merge below leaves input as it came.
  sentry_init::ReportFacts report{input.tags, input.extras};
  // Without a current client the facts are skipped, and with them the exit memory log line, but
  // the capture call at the end is still made.
  if (input.area == "prompt" && sentry::current_client()) {
    sentry_init::ReportFacts facts;
    gather_facts(input, relay, sources, facts);
    // Facts win over what the page sent under the same key.
    report.extend(facts);
  }
  sentry_init::capture_handled_error_with_context(input.area, input.failure, detail, &report.tags, &report.extras);
}

boost::asio::awaitable<void> capture_handled_off_main_thread(std::shared_ptr<relay_auth::RelayAuth> relay,
                                                             HandledInput input) {
  auto job = [relay = std::move(relay), input = std::move(input)] {
    // A scope of its own on this thread: what the capture adds stays with it.
    sentry::ScopeGuard isolated;
    // The system sources are read inside the job, so slow measurements hold up a pool thread and
    // not the coroutine's executor.
    capture(input, relay, FactSources::system());
  };
  auto handle = async_runtime().spawn_blocking(std::move(job));
  auto op = handle.join();
  auto joined = co_await std::move(op);
  if (!joined) log::warn(kTarget, "[sentry] handled capture task failed: {}", joined.error().message);
}

// Both rejections happen before anything is spawned, so malformed input never reaches the capture.
void capture_handled_sentry_error_deferred(desktop::Invoke inv) {
  auto raw = desktop::arg<json>(inv, "input");
  if (!raw) return inv.resolver.reject(raw.error());
  auto input = parse_input(*raw);
  if (!input) return inv.resolver.reject(desktop::detail::invalid_args(inv, "input", input.error()));
  async_runtime().spawn(answer_after_capture(std::move(inv), std::move(*input)));
}

}  // namespace app_lib::core::logging::handled_capture
