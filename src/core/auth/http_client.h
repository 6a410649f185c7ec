// The account module's shared HTTP client and the addresses of the account
// backend and the product service. Every caller that talks to either goes
// through these, so a test points them at its fakes from the environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/http/http_client.h"

namespace app_lib::core::auth {

// The product service's base address ("QUORREL_API_BASE_URL"), as configured;
// callers trim trailing "/" before appending a path.
std::string resolved_api_base_url();

// The account backend's base address ("QUORREL_SUPABASE_URL") and its public
// key ("QUORREL_SUPABASE_ANON_KEY").
std::string supabase_url();
std::string supabase_anon_key();

// The hosting-domain suffix under which the backend serves its projects
// ("QUORREL_SUPABASE_HOST_SUFFIX"); only the configuration check uses it.
std::string supabase_host_suffix();
// Where the password-reset mail sends the user ("QUORREL_PASSWORD_RESET_REDIRECT_URL").
std::string password_reset_redirect_url();

// Every time limit of the sign-in code in one record, so tests can shrink
// them; waits and elapsed time use the toolkit's clock.
struct AuthBudgets {
  std::chrono::milliseconds retry_delays[2]{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
  std::chrono::milliseconds jitter_max{200};
  std::chrono::milliseconds refresh_budget{13'000};
  std::chrono::milliseconds other_budget{45'000};
  std::chrono::milliseconds attempt_limit{14'000};
  std::chrono::milliseconds retry_reserve{8'000};  // a retry starts only with this much budget left
  std::chrono::milliseconds connect_limit{8'000};
  std::chrono::milliseconds oauth_wait{300'000};
  std::chrono::milliseconds sign_out_limit{15'000};
  std::chrono::milliseconds revoke_limit{3'000};
};
// The budgets in force (a copy); set_auth_budgets replaces them (tests).
AuthBudgets auth_budgets();
void set_auth_budgets(const AuthBudgets& budgets);

// Options of the shared client: the system trust store and a 15-second limit
// on the whole request.
http::ClientOptions auth_client_builder();

// Built once on first use on the application's runtime; safe for concurrent use.
std::shared_ptr<http::Client> http_client();
// The client of the account backend's posts with retries: the shared
// client's options (so its trust store too) plus the connect limit of the
// budgets, in an instance of its own.
http::ClientOptions supabase_client_options();
std::shared_ptr<http::Client> supabase_auth_client();

// Sends through `client` and waits in a way that a cancelled caller (a race
// lost to a cancel or a time limit) stops waiting at once; the request itself
// is then abandoned and ends on its own limits. `body` reads the answer's.
boost::asio::awaitable<http::Result> send_abandonable(std::shared_ptr<http::Client> client, http::Request request,
                                                      http::BodyReader body);

}  // namespace app_lib::core::auth
