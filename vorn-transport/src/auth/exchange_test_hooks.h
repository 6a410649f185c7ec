// Test seams of the token exchange: the wall clock and the selection records.
#pragma once

#include <cstdint>
#include <functional>

namespace vorn_transport::auth::exchange::test_hooks {

// Replaces the wall clock (ms since the epoch); null restores it.
void set_wall_clock(std::function<uint64_t()> clock);
// Forgets the authorization cache and the last logged selections.
void reset();

}  // namespace vorn_transport::auth::exchange::test_hooks
