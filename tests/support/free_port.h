#pragma once
#include <cstdint>

namespace test_support {

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_loopback_port();

}  // namespace test_support
