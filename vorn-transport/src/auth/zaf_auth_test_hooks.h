// Test seam of the gRPC auth provider: shorter limits than 5 s to connect and
// 10 s per call.
#pragma once

#include <chrono>

namespace vorn_transport::auth::zaf_auth::test_hooks {

// Reset with the defaults (5 s, 10 s).
void set_limits(std::chrono::milliseconds connect, std::chrono::milliseconds call);

}  // namespace vorn_transport::auth::zaf_auth::test_hooks
