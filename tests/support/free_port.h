#pragma once
#include <cstdint>

namespace test_support {

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_loopback_port();

// Whether something listens on the loopback port, asked by connecting: a
// check that binds the port itself would, for its moment, take it from the
// very program the test waits for.
bool loopback_port_listening(std::uint16_t port);

}  // namespace test_support
