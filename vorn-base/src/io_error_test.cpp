/*
 * Checks that system errors get their kind and text from the errno value, and that custom errors
 * keep the kind and message they were given.
 */
#include "vorn-base/src/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;

TEST(VornIoError, OsAndCustomErrors) {
  IoError os = IoError::from_raw_os_error(ENOENT);
  EXPECT_EQ(os.kind(), ErrorKind::NotFound);
  EXPECT_EQ(os.raw_os_error(), ENOENT);
  EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");

  // Lock contention arrives with this code.
  IoError wb = IoError::from_raw_os_error(EWOULDBLOCK);
  EXPECT_EQ(wb.kind(), ErrorKind::WouldBlock);

  IoError custom = IoError::custom(ErrorKind::UnexpectedEof, "file shrank while reading");
  EXPECT_EQ(custom.kind(), ErrorKind::UnexpectedEof);
  // None rather than 0, so a custom error cannot pass for a system one.
  EXPECT_EQ(custom.raw_os_error(), std::nullopt);
  EXPECT_EQ(custom.to_string(), "file shrank while reading");
  std::string debug;
  custom.debug(debug);
  EXPECT_EQ(debug, "Custom { kind: UnexpectedEof, error: \"file shrank while reading\" }");
}

}  // namespace
