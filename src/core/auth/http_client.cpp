#include "src/core/auth/http_client.h"

#include <chrono>

#include "platform/facts/facts.h"
#include "src/lib/runtime.h"

namespace app_lib::core::auth {

std::string resolved_api_base_url() { return platform::facts::env_or("QUORREL_API_BASE_URL", "https://api.quorrel.app"); }

std::string supabase_url() { return platform::facts::env_or("QUORREL_SUPABASE_URL", "https://quorrel.supabase.co"); }

// The deployment's key is supplied at build or run time; none is compiled in.
std::string supabase_anon_key() { return platform::facts::env_or("QUORREL_SUPABASE_ANON_KEY", ""); }

http::ClientOptions auth_client_builder() {
  http::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(15);
  return options;
}

std::shared_ptr<http::Client> http_client() {
  static const std::shared_ptr<http::Client> client = http::Client::create(async_runtime().executor(), auth_client_builder());
  return client;
}

}  // namespace app_lib::core::auth
