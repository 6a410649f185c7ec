// Shared by the .cpp files of the state module only.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/fragment_engine.h"

namespace vorn_revision::state::internal {

inline constexpr std::string_view kLogTarget = "vorn_revision::state";
// A semaphore that was closed, as the step that waited on it.
inline errors::StateErrors closed_semaphore(std::string_view context) {
  return vorn_error_set::ext::forward_error_any<errors::StateErrors>(errors::StateErrors::internal("semaphore closed"),
                                                                     context);
}

// Whether `flags` holds every bit of `mask`.
inline bool all(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }

// The repository's filter; a repository without one filters nothing.
inline const filter::Filter& filter_of(const repository::context::SharedContext& context) {
  static const filter::Filter kNone;
  return context->filter ? *context->filter : kNone;
}

}  // namespace vorn_revision::state::internal
