/*
 * Decides whether a process may get a relay key and, if so, asks the broker for one. The command
 * reads its state and arguments, builds a GateInputs and spawns a coroutine. That coroutine checks
 * the store first, then the configuration tree, then the pid, and contacts the broker last, so an
 * earlier refusal hides the later ones. The tree walk stops at its first refusal, while acceptance
 * is known only once the whole tree has been read. Refusals by the gate or the broker travel as
 * ordinary answers with ok set to false, not as rejected calls.
 */
#include "src/core/auth/brellix_mint_gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "src/core/app/commands.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/server/http_server.h"
#include "src/core/server/relay_auth.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_mint_gate {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace relay_auth = server::relay_auth;
using nlohmann::json;
using Class = RarurRouteDestinationClass;
using Reason = RarurMintGateRefusalReason;

namespace {

// Sent for every gate refusal whatever its class and reason; those details go to the log and the
// report instead.
constexpr std::string_view kNotConnected = "Rarur is not connected to this Quorrel process.";
constexpr std::string_view kNoProcess = "No Rarur process to issue a relay key for.";
// Stands for every broker refusal except no_session; the error code sent beside it keeps the cases
// apart.
constexpr std::string_view kCouldNotStart = "Rarur could not start. Send the prompt again.";

// Whole components of `inner` start with those of `root`.
bool inside(const fs::path& inner, const fs::path& root) {
  // Comparing components rather than characters keeps /data/rootx from passing as a child of
  // /data/root. Both paths must be canonical already, because links and dots are not resolved
  // here. The root itself counts as inside.
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// The creation (birth) time; the modification time where the file system keeps none.
std::optional<struct timespec> creation_time(const fs::path& file) {
  // Follows links, so a linked file gives the time of its target. The kernel reports in stx_mask
  // which fields it filled, and the birth time may be used only when its bit is set.
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
}

}  // namespace

std::string_view name(Reason reason) {
  switch (reason) {
    case Reason::Destination: return "Destination";
    case Reason::EnumerationLimit: return "EnumerationLimit";
    case Reason::MissingBoundPort: return "MissingBoundPort";
    case Reason::MissingConfig: return "MissingConfig";
    case Reason::RootEscape: return "RootEscape";
    case Reason::UnreadableConfig: return "UnreadableConfig";
  }
  // Reached only by a value outside the enumeration, since the switch names each enumerator.
  return "MissingConfig";
}

// Fails as a whole rather than returning a partial list: a folder that can't be opened, or an
// entry whose status can't be read, yields MissingConfig. Plain files are skipped and do not count
// towards the limit.
std::expected<std::vector<fs::path>, GateRefusal> child_directories(const fs::path& folder) {
  const GateRefusal missing{Class::MissingConfig, Reason::MissingConfig};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(missing);
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(missing);
    auto status = fs::status(it->path(), ec);
    if (ec) return std::unexpected(missing);
    if (!fs::is_directory(status)) continue;
    // Tested before the push, so 64 folders are returned and the 65th refuses.
    if (out.size() >= kMaxChildFolders)
      return std::unexpected(GateRefusal{Class::Unparseable, Reason::EnumerationLimit});
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and ends the loop, so without this
  // test a list cut short would pass for a complete one.
  if (ec) return std::unexpected(missing);
  // Directory order is unspecified; sorting makes the refusal that is met first the same on each
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks for config.toml exactly two folders below the root. One file on the expected port is
// enough to pass, provided that no other file refuses.
std::optional<GateRefusal> check_mint_gate(const GateInputs& in) {
  if (!in.port) return GateRefusal{Class::LoopbackWrongPort, Reason::MissingBoundPort};
  std::error_code ec;
  const fs::path root = fs::canonical(in.root, ec);
  if (ec) return GateRefusal{Class::MissingConfig, Reason::MissingConfig};
  auto first = child_directories(root);
  if (!first) return first.error();
  // With a clock that reads earlier than the binding, ages can't be trusted, so every file is then
  // treated as current.
  const bool clock_behind = in.now < in.bound_at;
  const auto bound = in.bound_at.time_since_epoch();
  bool classified = false;
  bool accepted = false;
  for (const auto& level1 : *first) {
    auto second = child_directories(level1);
    if (!second) return second.error();
    for (const auto& level2 : *second) {
      // Resolves links before the containment test; a link inside the tree that leads elsewhere
      // would otherwise look like a child of the root.
      const fs::path folder = fs::canonical(level2, ec);
      if (ec) return GateRefusal{Class::MissingConfig, Reason::UnreadableConfig};
      if (!inside(folder, root)) return GateRefusal{Class::Unparseable, Reason::RootEscape};
      const fs::path file = folder / "config.toml";
      struct stat st {};
      // lstat looks at the entry itself, so only a truly absent file is skipped. A dangling link
      // counts as present and refuses below, when its times can't be read.
      if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return GateRefusal{Class::MissingConfig, Reason::UnreadableConfig};
      }
      auto created = creation_time(file);
      auto text = platform::facts::read_small_file(file, brellix_listener::kMaxConfigBytes);
      if (!created || !text || !utf8::valid(*text)) return GateRefusal{Class::MissingConfig, Reason::UnreadableConfig};
      const auto born = std::chrono::seconds(created->tv_sec) + std::chrono::nanoseconds(created->tv_nsec);
      // Two seconds of slack absorb coarse or slightly early file times. With the binding at 100.0
      // s, a file born at 98.5 s is current (100.5 >= 100.0) and one born at 97.9 s is stale (99.9
      // < 100.0).
      const bool current = clock_behind || born + std::chrono::seconds(2) >= bound;
      const Class cls = brellix_listener::classify_config_destination(*text, *in.port);
      classified = true;
      // A right destination is accepted at any age, and the walk goes on because a later file may
      // still refuse.
      if (cls == Class::LoopbackExpected) {
        accepted = true;
        continue;
      }
      if (current) return GateRefusal{cls, Reason::Destination};
      // Leftovers from before the binding may name an old port or no destination without blocking
      // the rest. Other classes refuse even when stale.
      if (cls == Class::LoopbackWrongPort || cls == Class::MissingConfig) continue;  // stale
      return GateRefusal{cls, Reason::Destination};
    }
  }
  if (classified && accepted) return std::nullopt;
  // Files were read but all of them were skipped as stale, for example a single old file on port
  // 4000 while the server listens on 4242.
  if (classified) return GateRefusal{Class::LoopbackWrongPort, Reason::Destination};
  return GateRefusal{Class::MissingConfig, Reason::MissingConfig};
}

// The reason reaches only the debug log; the report carries the class and the route family.
void report_gate_refusal(const GateRefusal& refusal) {
  log::debug(kLogTarget, "Rarur mint destination refused: class={}, reason={}",
             logging::sentry_init::debug_name(refusal.first), name(refusal.second));
  logging::sentry_init::capture_rarur_route_destination_family(refusal.first,
                                                               logging::sentry_init::kMintRouteDestinationFamily);
}

RelayKeyIpcResult RelayKeyIpcResult::refused(std::string message, std::optional<std::string> code) {
  return RelayKeyIpcResult{false, std::nullopt, std::move(message), std::move(code)};
}

// key and error are present even when null, whereas error_code is left out when unset, so a reader
// must test for that member.
nlohmann::ordered_json RelayKeyIpcResult::to_json() const {
  using nlohmann::ordered_json;
  ordered_json out{{"ok", ok},
                   {"key", key ? ordered_json(*key) : ordered_json(nullptr)},
                   {"error", error ? ordered_json(*error) : ordered_json(nullptr)}};
  if (error_code) out["error_code"] = *error_code;
  return out;
}

// Takes its arguments by value so that they live in the coroutine frame across the suspension.
boost::asio::awaitable<RelayKeyIpcResult> issue_relay_key(std::shared_ptr<secret_store::SecretStoreState> store_state,
                                                          GateInputs gate, std::optional<std::string> launch,
                                                          std::optional<std::uint32_t> pid) {
  auto store = store_state ? store_state->store() : nullptr;
  if (!store || !store->relay_auth()) {
    co_return RelayKeyIpcResult::refused(store_state
                                             ? store_state->unavailable_error()
                                             : std::string("Secure storage failed to initialize. Restart Quorrel."),
                                         std::nullopt);
  }
  // Comes before the pid test, so a misrouted configuration is answered as such even when no pid
  // was given.
  if (auto refusal = check_mint_gate(gate)) {
    report_gate_refusal(*refusal);
    co_return RelayKeyIpcResult::refused(std::string(kNotConnected), "invalid_provider_destination");
  }
  if (!pid) co_return RelayKeyIpcResult::refused(std::string(kNoProcess), "no_process");
  auto issuing = store->relay_auth()->issue_for_process(std::move(launch), *pid, relay_auth::os_process_probe());
  auto lease = co_await std::move(issuing);
  // The precise refusal goes out as the code; the message is only chosen between two texts.
  if (!lease) {
    const auto code = relay_auth::as_str(lease.error());
    log::warn("app_lib", "[relay-auth] no relay key for the IPC: {}", code);
    std::string message =
        lease.error() == relay_auth::IssueRefusal::no_session
            ? agent_token::AgentTokenError{agent_token::AgentTokenError::Kind::NoSession, {}}.to_string()
            : std::string(kCouldNotStart);
    co_return RelayKeyIpcResult::refused(std::move(message), std::string(code));
  }
  RelayKeyIpcResult ok;
  ok.ok = true;
  // Copied into a string of its own, so the answer does not depend on the lease, which is a local
  // of this coroutine.
  ok.key = std::string((*lease)->key());
  co_return ok;
}

void issue_relay_key_command(desktop::Invoke inv) {
  auto port = desktop::state<server::http_server::LocalServerPort>(inv, "port");
  if (!port) return inv.resolver.reject(port.error());
  auto state = desktop::state<secret_store::SecretStoreState>(inv, "state");
  if (!state) return inv.resolver.reject(state.error());
  // Two layers: the outer one fails when the argument can't be read, the inner one is empty when
  // the caller gave none. The same holds for pid.
  auto launch = desktop::arg<std::optional<std::string>>(inv, "launch");
  if (!launch) return inv.resolver.reject(launch.error());
  auto pid = desktop::arg<std::optional<std::uint32_t>>(inv, "pid");
  if (!pid) return inv.resolver.reject(pid.error());
  GateInputs gate;
  gate.port = (*port)->port;
  // Without this state bound_at stays at the clock's epoch, which makes any file dated since then
  // current, the stricter reading.
  if (auto at = inv.app().try_state<server::http_server::LocalServerBoundAt>()) gate.bound_at = at->at;
  gate.root = app::commands::get_vesk_data_folder_path() / "rarur-app-server";
  auto store = std::move(*state);
  // The lambda captures nothing and gets everything as parameters. The coroutine outlives this
  // function, so captures would be gone when it resumes, while parameters are kept in its frame.
  auto body = [](desktop::Resolver resolver, std::shared_ptr<secret_store::SecretStoreState> store, GateInputs gate,
                 std::optional<std::string> launch, std::optional<std::uint32_t> pid) -> boost::asio::awaitable<void> {
    auto answer = co_await issue_relay_key(std::move(store), std::move(gate), std::move(launch), pid);
    // As text: a JSON value would reach the page with its members sorted.
    resolver.resolve_text(desktop::JsonText{platform::json::text(answer.to_json())});
  };
  async_runtime().spawn(body(inv.resolver, std::move(store), std::move(gate), std::move(*launch), *pid));
}

}  // namespace app_lib::core::auth::brellix_mint_gate
