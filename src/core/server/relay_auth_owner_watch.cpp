// The owner watch of relay keys: a key dies with the process it was handed
// to. Lookups that answer nothing never revoke by themselves.
#include <thread>

#include "platform/facts/process.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::server::relay_auth {

namespace pa = platform::async;
namespace facts = platform::facts;

namespace {

constexpr int kBindProbes = 3;
constexpr Duration kBindProbeGap = std::chrono::milliseconds(25);

Instant now_of(const std::shared_ptr<RelayAuth>& auth) { return auth ? auth->now().instant : pa::now(); }

}  // namespace

ProcessProbe os_process_probe() {
  static auto& probe = *platform::lifetime::keep_until_exit<const ProcessProbe>(
      std::make_shared<const std::function<ProbeAnswer(std::uint32_t)>>([](std::uint32_t pid) -> ProbeAnswer {
        facts::ProcessLookup found = facts::process_lookup(pid);
        if (auto* f = std::get_if<facts::ProcessFound>(&found)) return ProbeFound{f->start_time, f->resident_bytes};
        if (std::holds_alternative<facts::ProcessNotFound>(found)) return ProbeNotFound{};
        return ProbeNoAnswer{};
      }));
  return probe;
}

std::expected<OwnerProcess, RevokeReason> OwnerProcess::bindable(std::uint32_t pid, const ProcessProbe& probe,
                                                                 std::string_view phase,
                                                                 const std::function<void(Duration)>& pause) {
  std::uint32_t unanswered = 0;
  for (;;) {
    ProbeAnswer answer = (*probe)(pid);
    if (std::holds_alternative<ProbeNoAnswer>(answer)) {
      ++unanswered;
      if (unanswered == kBindProbes) {
        report_owner_probe(phase, "unknown", 0, unanswered, pa::now());
        return std::unexpected(RevokeReason::owner_unknown);
      }
      if (pause) {
        pause(kBindProbeGap);
      } else {
        std::this_thread::sleep_for(kBindProbeGap);
      }
      continue;
    }
    if (unanswered > 0) report_owner_probe(phase, "recovered", 0, unanswered, pa::now());
    if (auto* found = std::get_if<ProbeFound>(&answer)) return OwnerProcess{pid, found->start};
    return std::unexpected(RevokeReason::owner_not_found);
  }
}

boost::asio::awaitable<ProbeAnswer> OwnerProcess::current(ProcessProbe probe, std::uint32_t pid) {
  auto rt = pa::Handle::try_current();
  if (!rt) co_return ProbeNoAnswer{};
  auto job = rt->spawn_blocking([probe, pid] { return (*probe)(pid); });
  auto joined = co_await job.join();
  if (!joined) co_return ProbeNoAnswer{};
  co_return std::move(*joined);
}

boost::asio::awaitable<void> revoke_on_owner_exit(Duration interval, std::shared_ptr<RelayKeyLease> lease,
                                                  ProcessProbe probe, OwnerProcess owner) {
  const pa::CancellationToken token = lease->token();
  std::uint32_t misses = 0;
  std::uint32_t unknown = 0;
  for (;;) {
    auto tick = pa::race(token.cancelled(), pa::sleep(interval));
    co_await std::move(tick);
    // A revocation wins over the interval and over the lookup's answer.
    if (token.is_cancelled()) co_return;
    auto lookup = OwnerProcess::current(probe, owner.pid);
    ProbeAnswer answer = co_await std::move(lookup);
    if (token.is_cancelled()) co_return;
    auto auth = lease->auth();

    if (std::holds_alternative<ProbeNoAnswer>(answer)) {
      ++unknown;
      log::debug(kLogTarget, "[relay-auth] owner lookup got no answer pid={} unknown={}", owner.pid, unknown);
      if (unknown == 3) report_owner_probe("watch", "unknown", misses, 3, now_of(auth));
      continue;
    }
    if (std::holds_alternative<ProbeNotFound>(answer)) {
      if (misses >= 2) {
        lease->revoke_because(RevokeReason::owner_not_found);
        lease->note_owner(owner.start, owner.pid, /*alive=*/false, 0);
        co_return;
      }
      ++misses;
      log::debug(kLogTarget, "[relay-auth] owner lookup found no process pid={} misses={}", owner.pid, misses);
      continue;
    }
    const auto& found = std::get<ProbeFound>(answer);
    if (found.start != owner.start) {
      lease->revoke_because(RevokeReason::owner_pid_reused);
      lease->note_owner(owner.start, owner.pid, /*alive=*/false, 0);
      co_return;
    }
    if (misses + unknown > 0) {
      report_owner_probe("watch", "recovered", misses, unknown, now_of(auth));
      misses = 0;
      unknown = 0;
    }
    if (found.memory != 0) lease->note_owner(owner.start, owner.pid, /*alive=*/true, found.memory);
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<RelayKeyLease>, IssueRefusal>> RelayAuth::issue_for_process(
    std::optional<std::string> ticket, std::uint32_t pid, ProcessProbe probe) {
  auto self = shared_from_this();
  auto rt = self->runtime();
  if (!rt) co_return std::unexpected(IssueRefusal::no_process);
  auto check = rt->spawn_blocking([pid, probe] { return OwnerProcess::bindable(pid, probe, "issue"); });
  auto bindable = co_await check.join();
  if (!bindable || !*bindable) co_return std::unexpected(IssueRefusal::no_process);
  const OwnerProcess owner = **bindable;
  std::optional<std::string_view> ticket_text;
  if (ticket) ticket_text = *ticket;
  auto issued = self->issue_for_launch_token(ticket_text);
  if (!issued) co_return std::unexpected(issued.error());
  issued->bind_to(pid);
  auto lease = std::make_shared<RelayKeyLease>(std::move(*issued));
  rt->spawn(revoke_on_owner_exit(kOwnerWatchInterval, lease, std::move(probe), owner));
  co_return lease;
}

}  // namespace app_lib::core::server::relay_auth
