// The revision layer's union error set and the conversions every module of the
// layer shares. `StateErrors` holds each of the 44 shared leaf kinds plus
// `Internal`; the module sets of the layer (stage, commit, sync, merge, ...)
// hold the same kinds, so forwarding between them changes only the trace.
//
//   std::expected<Node, StateErrors> r = lookup(...);
//   return forward<StageError>(std::move(r), "looking up the staged node");
//
// A kind the target set lacks becomes the target's `Internal`, showing the
// newest context text, ": ", and the original text.
#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/errors.h"
#include "vorn-base/src/error.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-error-set/src/set.h"
#include "vorn-storage/src/error.h"  // the texts of a failed task join (JoinError)

namespace vorn_revision::errors {

namespace leaf = vorn_base::error;
using vorn_error_set::location::Location;
using vorn_error_set::set::ErrorSetType;
using vorn_error_set::set::TracedBox;

struct [[nodiscard]] StateErrors : vorn_error_set::set::ErrorSetOf<StateErrors, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
  bool is_slow_down() const noexcept { return is<leaf::SlowDown>(); }
};

// For code that can only report bad arguments or an internal failure.
VORN_ERROR_SET(UnhandledError, leaf::InvalidArguments);

static_assert(StateErrors::kind_count == 44);

template <class E>
concept HasOverloadTest = ErrorSetType<E> && requires(const E& e) {
  { e.is_slow_down() } -> std::convertible_to<bool>;
};

// A failed lookup counts as absent unless the server asked us to slow down:
// that error is forwarded into F (with the context and the caller's location);
// every other error is dropped and the result holds no value.
template <ErrorSetType F, class V, HasOverloadTest E>
[[nodiscard]] std::expected<std::optional<V>, F> absent_unless(
    std::expected<V, E>&& result, std::string_view context, std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return std::optional<V>(std::move(*result));
  if (result.error().is_slow_down())
    return std::unexpected(
        vorn_error_set::ext::forward_error_at<F>(std::move(result).error(), Location::with_context(context, at)));
  return std::optional<V>();
}

// The result of joining a task whose own result is a StateErrors result: a
// joined task's result passes unchanged (no trace entry); a task that failed
// or was cancelled becomes `Internal` with the join failure as its source.
template <class T>
[[nodiscard]] std::expected<T, StateErrors> internal(
    std::expected<std::expected<T, StateErrors>, platform::async::JoinError>&& joined, std::string_view context,
    std::source_location at = std::source_location::current()) {
  if (joined.has_value()) [[likely]]
    return std::move(*joined);
  return std::unexpected(StateErrors::internal_with_context(std::move(joined).error(), context, at));
}

}  // namespace vorn_revision::errors
