#include <gtest/gtest.h>

#include "tests/support/operator_new_checks.h"

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizer builds keep the sanitizer's own operators.
TEST(BrellixOperatorNewDeathTest, EndsTheProcessWhenNoHandlerIsSet) { test_support::check_operator_new_contract(); }
#endif

}  // namespace
