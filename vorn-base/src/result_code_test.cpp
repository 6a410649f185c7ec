#include "vorn-base/src/result_code.h"

#include <gtest/gtest.h>

namespace vorn_base::error {
namespace {

// Two sets holding the same kinds in different orders answer the same codes.
VORN_ERROR_SET(Forward, BranchNotFound, WriteRequired, InvalidAddress, ServiceUnavailable);
VORN_ERROR_SET(Backward, ServiceUnavailable, InvalidAddress, WriteRequired, BranchNotFound);

TEST(ResultCode, ByKindNotByPosition) {
  EXPECT_EQ(result_code(Forward(BranchNotFound{"x"})), 87);
  EXPECT_EQ(result_code(Backward(BranchNotFound{"x"})), 87);
  EXPECT_EQ(result_code(Forward(WriteRequired{})), 19);
  EXPECT_EQ(result_code(Backward(WriteRequired{})), 19);
  EXPECT_EQ(result_code(Forward(InvalidAddress{"a"})), 5);
  EXPECT_EQ(result_code(Backward(ServiceUnavailable{"down"})), 32);
  EXPECT_EQ(result_code(Forward::internal("broken")), -1);
}

}  // namespace
}  // namespace vorn_base::error
