// Test seam of the service road: forgetting the process-wide decision, so
// that one test process can take it again.
#pragma once

namespace vorn::remote::service_process::testing {

void reset_service_decision();

}  // namespace vorn::remote::service_process::testing
