// Error sets: one per module, each a closed list of shared leaf kinds plus
// `Internal`. A set value is one owning pointer, so std::expected<T, Set> stays
// small and its success path never touches the error machinery.
//
// Declaring a set is one line:
//
//   VORN_ERROR_SET(StoreError, AddressNotFound, PayloadNotFound, NotFound);
//   VORN_ERROR_SET_OF(CommitError, vorn_base::error::RevisionKinds);
//
// and raising, converting and matching go through the members below and the
// helpers of "vorn-error-set/src/ext.h".
#pragma once

#include <cassert>
#include <cstddef>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-error-set/src/internal.h"
#include "vorn-error-set/src/traced.h"

namespace vorn_error_set::set {

using location::Location;
using traced::ErrorObject;
using traced::Trace;
using traced::Traced;
using traced::TracedObject;
using traced::TracedObjectOf;
using traced::type_id;
using traced::TypeId;

template <class... Ts>
struct TypeList {};

namespace detail {
template <class A, class B>
struct ConcatImpl;
template <class... As, class... Bs>
struct ConcatImpl<TypeList<As...>, TypeList<Bs...>> {
  using type = TypeList<As..., Bs...>;
};

template <class... Ts>
struct AllDistinct : std::true_type {};
template <class T, class... Rest>
struct AllDistinct<T, Rest...> : std::bool_constant<!(std::is_same_v<T, Rest> || ...) && AllDistinct<Rest...>::value> {
};

struct AdoptTag {
  explicit AdoptTag() = default;
};
}  // namespace detail

template <class A, class B>
using Concat = typename detail::ConcatImpl<A, B>::type;
template <class A, class... Ts>
using Append = Concat<A, TypeList<Ts...>>;

template <class T, class... Ts>
inline constexpr bool one_of = (std::is_same_v<T, Ts> || ...);

// A traced error whose value is type-erased: what sets exchange when an error
// crosses from one set into another. Moved, never copied.
class TracedBox {
 public:
  explicit TracedBox(std::unique_ptr<TracedObject> object) noexcept : object_(std::move(object)) {}
  TracedBox(TracedBox&&) noexcept = default;
  TracedBox& operator=(TracedBox&&) noexcept = default;
  TracedBox(const TracedBox&) = delete;
  TracedBox& operator=(const TracedBox&) = delete;

  template <class E>
  static TracedBox from_traced(Traced<E>&& traced) {
    return TracedBox(std::make_unique<TracedObjectOf<E>>(std::move(traced.inner), std::move(traced.trace)));
  }

  const Trace& trace() const noexcept { return object_->trace; }
  Trace& trace() noexcept { return object_->trace; }
  const ErrorObject& error() const noexcept { return *object_; }

  template <class E>
  bool holds() const noexcept {
    return object_->type() == type_id<E>();
  }
  template <class E>
  const E* get_if() const noexcept {
    return holds<E>() ? &static_cast<const TracedObjectOf<E>*>(object_.get())->value : nullptr;
  }

  std::unique_ptr<TracedObject> release() && noexcept { return std::move(object_); }

 private:
  std::unique_ptr<TracedObject> object_;
};

template <class Self, class... Leaves>
class ErrorSet {
  using InternalValue = ::vorn_error_set::internal::Internal;
  static_assert(!one_of<InternalValue, Leaves...>, "Internal is every set's own variant, not a leaf");
  static_assert(detail::AllDistinct<Leaves...>::value, "a set holds each leaf kind once");

 public:
  using is_error_set = void;
  using Kinds = TypeList<Leaves...>;
  static constexpr size_t kind_count = sizeof...(Leaves);
  static constexpr size_t internal_index = sizeof...(Leaves);

  template <class L>
  static constexpr bool holds_kind = one_of<L, Leaves...>;

  // Variant index: leaves in declaration order, then `Internal`.
  template <class L>
  requires(holds_kind<L> || std::is_same_v<L, InternalValue>) static constexpr size_t index_of = [] {
    constexpr bool same[] = {std::is_same_v<L, Leaves>..., false};
    for (size_t i = 0; i < sizeof...(Leaves); ++i)
      if (same[i]) return i;
    return internal_index;
  }();

  // --- construction; each records the caller's location -------------------

  template <class L>
  requires holds_kind<L>
  explicit ErrorSet(L leaf, std::source_location at = std::source_location::current())
      : object_(make<L>(std::move(leaf), first_trace(at))) {}

  explicit ErrorSet(InternalValue value, std::source_location at = std::source_location::current())
      : object_(make<InternalValue>(std::move(value), first_trace(at))) {}

  // A traced leaf or traced `Internal` enters with its trace unchanged.
  template <class L>
  requires(holds_kind<L> || std::is_same_v<L, InternalValue>)
      ErrorSet(Traced<L>&& traced)  // NOLINT(google-explicit-constructor): lets `return fail(X{})` convert
      : object_(make<L>(std::move(traced.inner), std::move(traced.trace))) {}

  ErrorSet(detail::AdoptTag, std::unique_ptr<TracedObject> object) noexcept : object_(std::move(object)) {}

  ErrorSet(ErrorSet&&) noexcept = default;
  ErrorSet& operator=(ErrorSet&&) noexcept = default;
  ErrorSet(const ErrorSet&) = delete;
  ErrorSet& operator=(const ErrorSet&) = delete;

  // --- SupportsInternalError -----------------------------------------------

  static Self internal(std::string_view message, std::source_location at = std::source_location::current()) {
    return adopt(make<InternalValue>(InternalValue::msg(message), first_trace(at)));
  }
  static Self internal(std::string&& message, std::source_location at = std::source_location::current()) {
    return adopt(make<InternalValue>(InternalValue::msg(std::move(message)), first_trace(at)));
  }
  static Self internal(const char* message, std::source_location at = std::source_location::current()) {
    return internal(std::string_view(message), at);
  }

  // Holds `error` whole (a set value keeps its own trace inside itself); the
  // new trace starts at the caller with the context text.
  template <traced::ErrorValue G>
  static Self internal_with_context(G&& error, std::string_view context,
                                    std::source_location at = std::source_location::current()) {
    Trace trace = Trace::make();
    trace.push(Location::with_context(context, at));
    return adopt(make<InternalValue>(InternalValue::from(std::forward<G>(error)), std::move(trace)));
  }

  // --- ErrorSet --------------------------------------------------------------

  TracedBox extract_inner() && noexcept { return TracedBox(std::move(object_)); }

  // The set value for the box's leaf kind, or the box back untouched. A box
  // holding an `Internal` always comes back.
  [[nodiscard]] static std::expected<Self, TracedBox> try_from_inner(TracedBox&& box) noexcept {
    if (holds_type(box.error().type())) return adopt(std::move(box).release());
    return std::unexpected(std::move(box));
  }

  void push_trace(Location loc) { object_->trace.push(std::move(loc)); }

  // The `Internal` variant with the box's trace. An `Internal` in the box is
  // taken over as is; any other error becomes the held object of a new one,
  // keeping its display and debug texts.
  static Self wrap_internal(TracedBox&& box) {
    if (box.holds<InternalValue>()) return adopt(std::move(box).release());
    std::unique_ptr<TracedObject> object = std::move(box).release();
    Trace trace = std::move(object->trace);
    std::shared_ptr<const ErrorObject> held(std::move(object));
    return adopt(make<InternalValue>(InternalValue(std::move(held)), std::move(trace)));
  }

  // The value ready for matching (see `map_matched_err`), `loc` pushed onto its trace.
  Self into_matched(Location loc) && {
    push_trace(std::move(loc));
    return adopt(std::move(object_));
  }

  // --- inspection ------------------------------------------------------------

  const Trace& trace() const noexcept { return object_->trace; }
  Trace& trace() noexcept { return object_->trace; }

  size_t index() const noexcept {
    static constexpr TypeId ids[] = {type_id<Leaves>()..., type_id<InternalValue>()};
    TypeId t = object_->type();
    for (size_t i = 0; i < internal_index; ++i)
      if (ids[i] == t) return i;
    return internal_index;
  }
  bool is_internal() const noexcept { return object_->type() == type_id<InternalValue>(); }

  template <class L>
  requires(holds_kind<L> || std::is_same_v<L, InternalValue>) bool is() const noexcept {
    return object_->type() == type_id<L>();
  }
  template <class L>
  requires(holds_kind<L> || std::is_same_v<L, InternalValue>) const L* get_if() const noexcept {
    return is<L>() ? &value<L>() : nullptr;
  }
  template <class L>
  requires(holds_kind<L> || std::is_same_v<L, InternalValue>) L* get_if() noexcept {
    return is<L>() ? &static_cast<TracedObjectOf<L>*>(object_.get())->value : nullptr;
  }

  // Calls `f` with the held leaf (const L&) or the `Internal`.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if constexpr (sizeof...(Leaves) == 0) {
      return f(value<InternalValue>());
    } else {
      return visit_from<F, Leaves...>(f, object_->type());
    }
  }

  // The leaf's text; for `Internal`, the newest context text on the trace, ": ",
  // and the held error's text.
  void display(std::string& out) const {
    if (is_internal()) {
      const auto& locs = object_->trace.locations;
      for (auto it = locs.rbegin(); it != locs.rend(); ++it) {
        if (it->context) {
          out += *it->context;
          out += ": ";
          break;
        }
      }
    }
    object_->display(out);
  }
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }

  // Variant(Traced { inner: …, trace: … })
  void debug(std::string& out) const {
    static constexpr std::string_view names[] = {Leaves::name..., InternalValue::name};
    out += names[index()];
    out += "(Traced { inner: ";
    object_->debug(out);
    out += ", trace: ";
    object_->trace.debug(out);
    out += " })";
  }
  std::string debug_string() const {
    std::string out;
    debug(out);
    return out;
  }

  const ErrorObject* source() const noexcept { return is_internal() ? value<InternalValue>().source() : nullptr; }

 private:
  template <class L>
  static std::unique_ptr<TracedObject> make(L value, Trace trace) {
    return std::make_unique<TracedObjectOf<L>>(std::move(value), std::move(trace));
  }
  static Trace first_trace(std::source_location at) {
    Trace trace = Trace::make();
    trace.push(Location(at));
    return trace;
  }
  static Self adopt(std::unique_ptr<TracedObject> object) noexcept {
    return Self(detail::AdoptTag{}, std::move(object));
  }
  static bool holds_type([[maybe_unused]] TypeId t) noexcept { return ((t == type_id<Leaves>()) || ...); }

  template <class L>
  const L& value() const noexcept {
    return static_cast<const TracedObjectOf<L>*>(object_.get())->value;
  }

  template <class F, class L, class... Rest>
  decltype(auto) visit_from(F& f, TypeId t) const {
    if (t == type_id<L>()) return f(value<L>());
    if constexpr (sizeof...(Rest) > 0) {
      return visit_from<F, Rest...>(f, t);
    } else {
      return f(value<InternalValue>());
    }
  }

  std::unique_ptr<TracedObject> object_;
};

namespace detail {
template <class Self, class List>
struct ErrorSetOfImpl;
template <class Self, class... Leaves>
struct ErrorSetOfImpl<Self, TypeList<Leaves...>> {
  using type = ErrorSet<Self, Leaves...>;
};
}  // namespace detail

// The set base for a leaf list given as a TypeList.
template <class Self, class List>
using ErrorSetOf = typename detail::ErrorSetOfImpl<Self, List>::type;

template <class S>
concept ErrorSetType = requires {
  typename S::is_error_set;
  typename S::Kinds;
};

}  // namespace vorn_error_set::set

// One declaration per module set: the name, then its leaf kinds in variant order.
#define VORN_ERROR_SET(Name, ...)                                                                \
  struct [[nodiscard]] Name : ::vorn_error_set::set::ErrorSet<Name __VA_OPT__(, ) __VA_ARGS__> { \
    using ErrorSet::ErrorSet;                                                                    \
  }

// The same with the leaf kinds given as a vorn_error_set::set::TypeList.
#define VORN_ERROR_SET_OF(Name, ...)                                                 \
  struct [[nodiscard]] Name : ::vorn_error_set::set::ErrorSetOf<Name, __VA_ARGS__> { \
    using ErrorSet::ErrorSet;                                                        \
  }
