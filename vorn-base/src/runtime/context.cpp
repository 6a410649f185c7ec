/*
 * Defines the context base's destructor and the read of the current context.
 */
#include "vorn-base/src/runtime/context.h"

namespace vorn_base::runtime {

ContextValue::~ContextValue() = default;

SharedContext try_vorn_context() noexcept { return VORN_CONTEXT.get(); }

}  // namespace vorn_base::runtime
