#pragma once
// What the link services share: another module's error carried on as a
// LinkError under the step's context text.
#include <source_location>
#include <string_view>
#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/link/link.h"

namespace vorn_revision::link::support {

template <class E>
LinkError to_link_error(E&& error, std::string_view context,
                        std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_any<LinkError>(std::forward<E>(error), context, at);
}

}  // namespace vorn_revision::link::support
