/*
 * Answers from a compile-time macro whether this is a development build.
 */
#include "src/lib/context.h"

namespace app_lib::context {

bool development_build() {
#ifdef QUORREL_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace app_lib::context
