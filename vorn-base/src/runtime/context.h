// The execution context of the library command being executed. The revision
// layer keeps its context value in the task-local slot `VORN_CONTEXT`; every
// task spawned through the wrappers of "vorn-base/src/runtime.h" carries it
// on, so code deep inside a command can ask which command it serves.
#pragma once

#include <memory>

#include "platform/async/task_local.h"

namespace vorn_base::runtime {

// Base of every value kept in VORN_CONTEXT; readers find their own type with
// dynamic_cast. Nothing in this layer looks inside.
class ContextValue {
 public:
  virtual ~ContextValue();
};

using SharedContext = std::shared_ptr<const ContextValue>;

inline const platform::async::TaskLocal<const ContextValue> VORN_CONTEXT;

// A new reference to the value of the enclosing scope; null outside any.
SharedContext try_vorn_context() noexcept;

}  // namespace vorn_base::runtime
