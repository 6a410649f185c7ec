// The preferred port holder of tests/support/preferred_port.h: tests that need
// the application's port taken hold it together, and the application's own
// bind (address reuse, no port sharing) still finds it taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/preferred_port.h"

namespace {

// A bind the way the application's listener makes it.
int bind_as_the_application() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1337);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int error = bound == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(PreferredPortHolder, TwoHoldersShareThePortAndTheApplicationFindsItTaken) {
  test_support::PreferredPortHolder first;
  ASSERT_TRUE(first.held());
  // No wait at all: a second holder that had to wait for the first would
  // fail here instead of after the usual two minutes.
  test_support::PreferredPortHolder second(std::chrono::milliseconds(0));
  EXPECT_TRUE(second.held());
  EXPECT_EQ(bind_as_the_application(), EADDRINUSE);
}

TEST(PreferredPortHolder, AHolderAloneKeepsTheSharedOnesOut) {
  test_support::PreferredPortHolder alone(std::chrono::seconds(120), test_support::PortHold::alone);
  ASSERT_TRUE(alone.held());
  test_support::PreferredPortHolder shared(std::chrono::milliseconds(0));
  EXPECT_FALSE(shared.held());
  EXPECT_EQ(bind_as_the_application(), EADDRINUSE);
}

}  // namespace
