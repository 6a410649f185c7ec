// Conversions of results between error sets, wrapping of foreign errors and
// mapping of matched errors. Every helper records its caller's location; a
// success passes through as a plain move and nothing else runs.
#pragma once

#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-error-set/src/internal.h"
#include "vorn-error-set/src/set.h"
#include "vorn-error-set/src/traced.h"

namespace vorn_error_set::ext {

using internal::Internal;
using location::Location;
using set::ErrorSetType;
using set::TracedBox;
using traced::Trace;
using traced::Traced;

// True when F has a variant for every leaf kind of E, so a strict forward can
// never turn a leaf into `Internal`.
template <class E, class F>
inline constexpr bool holds_all_kinds_v = [] {
  return []<class... Ls>(set::TypeList<Ls...>) { return (F::template holds_kind<Ls> && ...); }(typename E::Kinds{});
}();

namespace detail {

template <class T, class F, class E>
[[nodiscard]] std::expected<T, F> pass_value(std::expected<T, E>&& r) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::expected<T, F>(std::in_place, std::move(*r));
  }
}

}  // namespace detail

// --- forwarding of a single error value --------------------------------------

// E into F: a leaf F holds stays that leaf, anything else becomes F's `Internal`;
// `loc` (the caller, with its context) is pushed onto the trace either way.
template <ErrorSetType F, ErrorSetType E>
[[gnu::cold]] F forward_error_at(E&& error, Location loc) {
  TracedBox box = std::move(error).extract_inner();
  auto converted = F::try_from_inner(std::move(box));
  if (converted) {
    converted->push_trace(std::move(loc));
    return std::move(*converted);
  }
  TracedBox back = std::move(converted.error());
  back.trace().push(std::move(loc));
  return F::wrap_internal(std::move(back));
}

template <ErrorSetType F, ErrorSetType E>
requires(!std::is_lvalue_reference_v<E> && holds_all_kinds_v<E, F>) F
    forward_error(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_at<F>(std::move(error), Location::with_context(context, at));
}

template <ErrorSetType F, ErrorSetType E>
requires(!std::is_lvalue_reference_v<E>) F
    forward_error_any(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_at<F>(std::move(error), Location::with_context(context, at));
}

// --- ForwardStrict / ForwardAny on results -------------------------------------

// Strict: offered only when F holds every leaf kind of E (else use forward_any).
template <ErrorSetType F, class T, ErrorSetType E>
requires holds_all_kinds_v<E, F>
[[nodiscard]] std::expected<T, F> forward(std::expected<T, E>&& result, std::string_view context,
                                          std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, F>(std::move(result));
  return std::unexpected(forward_error_at<F>(std::move(result).error(), Location::with_context(context, at)));
}

// As `forward`; `make_context` (returning std::string) runs only on error.
template <ErrorSetType F, class T, ErrorSetType E, class MakeContext>
requires holds_all_kinds_v<E, F> && std::convertible_to<std::invoke_result_t<MakeContext>, std::string>
[[nodiscard]] std::expected<T, F> forward_with(std::expected<T, E>&& result, MakeContext&& make_context,
                                               std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, F>(std::move(result));
  std::string context = std::forward<MakeContext>(make_context)();
  return std::unexpected(
      forward_error_at<F>(std::move(result).error(), Location::with_context(std::move(context), at)));
}

template <ErrorSetType F, class T, ErrorSetType E>
[[nodiscard]] std::expected<T, F> forward_any(std::expected<T, E>&& result, std::string_view context,
                                              std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, F>(std::move(result));
  return std::unexpected(forward_error_at<F>(std::move(result).error(), Location::with_context(context, at)));
}

// --- WrapInternal: results whose error is of foreign origin --------------------

// A traced `Internal` holding `error`, its trace starting at the caller with the
// context text. It enters any set by conversion.
template <traced::ErrorValue G>
[[gnu::cold]] Traced<Internal> internal_error(G&& error, std::string_view context,
                                              std::source_location at = std::source_location::current()) {
  Trace trace = Trace::make();
  trace.push(Location::with_context(context, at));
  return Traced<Internal>(Internal::from(std::forward<G>(error)), std::move(trace));
}

template <class T, traced::ErrorValue G>
[[nodiscard]] std::expected<T, Traced<Internal>> internal(std::expected<T, G>&& result, std::string_view context,
                                                          std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, Traced<Internal>>(std::move(result));
  return std::unexpected(internal_error(std::move(result).error(), context, at));
}

template <class T, traced::ErrorValue G, class MakeContext>
requires std::convertible_to<std::invoke_result_t<MakeContext>, std::string>
[[nodiscard]] std::expected<T, Traced<Internal>> internal_with(
    std::expected<T, G>&& result, MakeContext&& make_context,
    std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, Traced<Internal>>(std::move(result));
  std::string context = std::forward<MakeContext>(make_context)();
  return std::unexpected(internal_error(std::move(result).error(), context, at));
}

// --- ResultExt -------------------------------------------------------------------

// On error: the caller's location with the context goes onto the trace; an
// `Internal` goes straight into F's `Internal` without calling `map`; any leaf
// is handed to `map` (E&& -> F), which builds F's value for the kinds it cares
// about and forwards the rest.
template <ErrorSetType F, class T, ErrorSetType E, class Map>
requires std::convertible_to<std::invoke_result_t<Map, E&&>, F>
[[nodiscard]] std::expected<T, F> map_matched_err(std::expected<T, E>&& result, std::string_view context, Map&& map,
                                                  std::source_location at = std::source_location::current()) {
  if (result.has_value()) [[likely]]
    return detail::pass_value<T, F>(std::move(result));
  E matched = std::move(result).error().into_matched(Location::with_context(context, at));
  if (matched.is_internal()) return std::unexpected(F::wrap_internal(std::move(matched).extract_inner()));
  return std::unexpected(F(std::forward<Map>(map)(std::move(matched))));
}

}  // namespace vorn_error_set::ext
