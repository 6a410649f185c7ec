#include "src/core/auth/http_client.h"

#include <chrono>
#include <mutex>

#include "platform/async/channel.h"
#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/runtime.h"

namespace app_lib::core::auth {

std::string resolved_api_base_url() {
  return platform::facts::env_or("QUORREL_API_BASE_URL", "https://api.quorrel.app");
}

std::string supabase_url() { return platform::facts::env_or("QUORREL_SUPABASE_URL", "https://quorrel.supabase.co"); }

// The deployment's key is supplied at build or run time; none is compiled in.
std::string supabase_anon_key() { return platform::facts::env_or("QUORREL_SUPABASE_ANON_KEY", ""); }

std::string supabase_host_suffix() { return platform::facts::env_or("QUORREL_SUPABASE_HOST_SUFFIX", ".supabase.co"); }

std::string password_reset_redirect_url() {
  return platform::facts::env_or("QUORREL_PASSWORD_RESET_REDIRECT_URL", "https://quorrel.app/auth/reset-password");
}

namespace {
std::mutex& budgets_mu() {
  static std::mutex mu;
  return mu;
}
AuthBudgets& budgets_slot() {
  static auto& b = *platform::lifetime::keep_until_exit<AuthBudgets>();
  return b;
}
}  // namespace

AuthBudgets auth_budgets() {
  std::lock_guard lock(budgets_mu());
  return budgets_slot();
}

void set_auth_budgets(const AuthBudgets& budgets) {
  std::lock_guard lock(budgets_mu());
  budgets_slot() = budgets;
}

http::ClientOptions auth_client_builder() {
  http::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(15);
  // The backend and the service are sent only the headers each request names:
  // no client name (curl sends no User-Agent for an empty one).
  options.user_agent.clear();
  // libcurl keeps its built-in bundle path and ignores OpenSSL's variable:
  // a trust store named the standard way replaces it here too (verification
  // stays on, against that store).
  if (std::string file = platform::facts::env_or("SSL_CERT_FILE", ""); !file.empty()) options.ca_file = std::move(file);
  return options;
}

std::shared_ptr<http::Client> http_client() {
  // Never destroyed, like the runtime its transfers run on: a task still
  // running while the process ends may start one after static destruction.
  static const std::shared_ptr<http::Client>* client =
      platform::lifetime::keep_until_exit<std::shared_ptr<http::Client>>(
          http::Client::create(async_runtime().executor(), auth_client_builder()));
  return *client;
}

http::ClientOptions supabase_client_options() {
  http::ClientOptions options = auth_client_builder();
  options.timeouts.connect = auth_budgets().connect_limit;
  return options;
}

std::shared_ptr<http::Client> supabase_auth_client() {
  static const std::shared_ptr<http::Client>* client =
      platform::lifetime::keep_until_exit<std::shared_ptr<http::Client>>(
          http::Client::create(async_runtime().executor(), supabase_client_options()));
  return *client;
}

boost::asio::awaitable<http::Result> send_abandonable(std::shared_ptr<http::Client> client, http::Request request,
                                                      http::BodyReader body) {
  auto [tx, rx] = platform::async::oneshot<http::Result>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  client->start(std::move(request), std::move(body), [sender](http::Result r) { (void)sender->send(std::move(r)); });
  auto op = rx.recv();
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(http::Failure{http::HttpError::Internal, "the request ended without a result"});
  co_return std::move(*got);
}

}  // namespace app_lib::core::auth
