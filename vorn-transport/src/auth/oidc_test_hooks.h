// Test seams of the OpenID Connect client: shorter limits than the fixed 5 s
// connect and 10 s request, and a fresh shared client and discovery cache.
#pragma once

#include <chrono>

namespace vorn_transport::auth::oidc::test_hooks {

// Rebuilds the shared client with these limits on its next use.
void set_http_limits(std::chrono::milliseconds connect, std::chrono::milliseconds request);
// Back to 5 s and 10 s, and a fresh client.
void reset_http_client();
// Forgets every cached discovery document.
void reset_discovery_cache();

}  // namespace vorn_transport::auth::oidc::test_hooks
