// The gate probe of connectivity_probe.h: the web interface's request to see,
// from the native side, whether the service answers and through whom.
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/http/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/connectivity_probe.h"
#include "src/core/logging/network_block_forensics.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::connectivity_probe {

namespace {

namespace pa = platform::async;
namespace forensics = network_block_forensics;

// Shared by every trigger: one probe silences all of them for the interval.
DebounceRecord& last_probe_at() {
  static auto& record = *platform::lifetime::keep_until_exit<DebounceRecord>();
  return record;
}

std::string failed_after(pa::TimePoint start, std::string_view chain) {
  return fmt::format("FAILED after {}ms: {}", forensics::elapsed_ms(start), chain);
}

bool plain_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

ProbeAnswer answer_of(std::uint16_t status, std::optional<std::string_view> via) {
  if (via && !plain_visible_ascii(*via)) via.reset();
  return ProbeAnswer{status, forensics::via_is_our_edge(via)};
}

}  // namespace

std::string answer_text(std::uint16_t status, std::uint64_t elapsed_ms) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string code = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") code += " " + std::string(reason);
  return fmt::format("status={} in {}ms", code, elapsed_ms);
}

std::string shorten_trigger(std::string_view trigger) {
  const std::string text = utf8::lossy(trigger);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kTriggerChars && pos < text.size(); ++n) utf8::next(text, pos);
  return text.substr(0, pos);
}

std::string gate_probe_url() {
  std::string base = forensics::default_targets().api_base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + "/health";
}

bool report_due(const ProbeOutcome& builtin_tls, const ProbeOutcome& system_tls) {
  for (const auto* outcome : {&builtin_tls, &system_tls}) {
    if (!outcome->answer) continue;
    if (outcome->answer->status == 401 || outcome->answer->status == 403) return true;
    if (!outcome->answer->through_edge) return true;
  }
  return false;
}

std::string gate_log_line(std::string_view trigger, std::string_view url, const ProbeOutcome& builtin_tls,
                          const ProbeOutcome& system_tls) {
  return fmt::format("gate connectivity probe (trigger={}, url={}): builtin-tls [{}] | system-tls [{}]", trigger, url,
                     builtin_tls.text, system_tls.text);
}

boost::asio::awaitable<ProbeOutcome> probe_builtin_tls(std::string url) {
  const auto start = pa::now();
  auto client = forensics::builtin_tls_client(forensics::RedirectPolicy{.max_redirects = 10}, false);
  if (!client) {
    std::string chain = client.error();
    constexpr std::string_view kLead = "client build failed: ";
    if (chain.starts_with(kLead)) chain.erase(0, kLead.size());
    co_return ProbeOutcome{"client build FAILED: " + chain, std::nullopt};
  }
  client->limit = kGateRequestLimit;
  auto op = client->get(url);
  auto response = co_await std::move(op);
  if (!response) co_return ProbeOutcome{failed_after(start, response.error()), std::nullopt};
  std::optional<std::string_view> via;
  for (const auto& [name, value] : response->headers) {
    if (platform::text::eq_ignore_ascii_case(name, "via")) {
      via = value;
      break;
    }
  }
  co_return ProbeOutcome{answer_text(response->status, forensics::elapsed_ms(start)), answer_of(response->status, via)};
}

boost::asio::awaitable<ProbeOutcome> probe_system_tls(std::string url) {
  const auto start = pa::now();
  http::ClientOptions options;
  options.timeouts.total = kGateRequestLimit;
  options.ca_file = forensics::probe_ca_file();
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  std::shared_ptr<http::Client> client = http::Client::create(handle.executor(), options);
  if (!client) co_return ProbeOutcome{"client build FAILED: builder error", std::nullopt};
  auto head = std::make_shared<std::optional<http::Response>>();
  http::Request request;
  request.url = url;
  request.follow_redirects = true;
  // The head is all the probe needs: stop before the body.
  request.on_head = [head](const http::Response& r) {
    *head = r;
    return false;
  };
  auto op = client->async_send(std::move(request), http::BodyLimit::kept(0), boost::asio::use_awaitable);
  http::Result result = co_await std::move(op);
  client->shutdown();
  const http::Response* answered = result ? &*result : (*head ? &**head : nullptr);
  if (answered == nullptr) {
    co_return ProbeOutcome{
        failed_after(start, error_chain("error sending request for url (" + url + ")", {{result.error().message}})),
        std::nullopt};
  }
  const auto status = static_cast<std::uint16_t>(answered->status);
  co_return ProbeOutcome{answer_text(status, forensics::elapsed_ms(start)), answer_of(status, answered->header("via"))};
}

boost::asio::awaitable<void> log_gate_connectivity_probe(std::string trigger, ReportStarter start_report) {
  if (!debounce(last_probe_at(), pa::now(), kGateInterval)) co_return;
  const std::string shortened = shorten_trigger(trigger);
  const std::string url = gate_probe_url();
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  auto builtin_task = handle.spawn(probe_builtin_tls(url));
  auto system_task = handle.spawn(probe_system_tls(url));
  auto builtin_op = builtin_task.join();
  auto builtin_joined = co_await std::move(builtin_op);
  auto system_op = system_task.join();
  auto system_joined = co_await std::move(system_op);
  ProbeOutcome builtin_tls =
      builtin_joined ? std::move(*builtin_joined) : ProbeOutcome{"FAILED after 0ms: probe task ended", std::nullopt};
  ProbeOutcome system_tls =
      system_joined ? std::move(*system_joined) : ProbeOutcome{"FAILED after 0ms: probe task ended", std::nullopt};
  log::error(kGateLogTarget, "{}", gate_log_line(shortened, url, builtin_tls, system_tls));
  if (!report_due(builtin_tls, system_tls)) co_return;
  if (start_report) {
    start_report("gate_probe");
  } else {
    forensics::spawn_network_block_report("gate_probe");
  }
}

namespace {

boost::asio::awaitable<void> answer_after_probe(platform::desktop::Invoke inv, std::string trigger) {
  auto probe = log_gate_connectivity_probe(std::move(trigger));
  co_await std::move(probe);
  inv.resolver.resolve(nullptr);
}

}  // namespace

void log_gate_connectivity_probe_deferred(platform::desktop::Invoke inv) {
  auto trigger = platform::desktop::arg<std::string>(inv, "trigger");
  if (!trigger) return inv.resolver.reject(trigger.error());
  async_runtime().spawn(answer_after_probe(std::move(inv), std::move(*trigger)));
}

}  // namespace app_lib::core::logging::connectivity_probe

namespace app_lib::core::logging::test_hooks {
void reset_gate_probe() {
  auto& record = connectivity_probe::last_probe_at();
  std::lock_guard lock(record.mu);
  record.at.reset();
}
}  // namespace app_lib::core::logging::test_hooks
