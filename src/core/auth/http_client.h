// The account module's shared HTTP client and the addresses of the account
// backend and the product service. Every caller that talks to either goes
// through these, so a test points them at its fakes from the environment.
#pragma once

#include <memory>
#include <string>

#include "src/core/http/http_client.h"

namespace app_lib::core::auth {

// The product service's base address ("QUORREL_API_BASE_URL"), as configured;
// callers trim trailing "/" before appending a path.
std::string resolved_api_base_url();

// The account backend's base address ("QUORREL_SUPABASE_URL") and its public
// key ("QUORREL_SUPABASE_ANON_KEY").
std::string supabase_url();
std::string supabase_anon_key();

// Options of the shared client: the system trust store and a 15-second limit
// on the whole request.
http::ClientOptions auth_client_builder();

// Built once on first use on the application's runtime; safe for concurrent use.
std::shared_ptr<http::Client> http_client();

}  // namespace app_lib::core::auth
