#pragma once
// What every merge step shares: another module's error carried on as a
// MergeError under the step's context text, and a State loaded under one.
#include <source_location>
#include <string_view>
#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch/merge/merge.h"

namespace vorn_revision::branch::merge::support {

template <class E>
MergeError to_merge_error(E&& error, std::string_view context,
                          std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_any<MergeError>(std::forward<E>(error), context, at);
}

MergeResult<SharedState> load_state(const SharedContext& context, const Hash& revision, std::string_view failure);

}  // namespace vorn_revision::branch::merge::support
