// Traces and traced errors: every error of the library carries the bounded list
// of code locations it passed on its way up.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-error-set/src/location.h"

namespace vorn_error_set::traced {

using location::Location;

// The most recent locations of an error, oldest first.
struct Trace {
  static constexpr size_t kMaxLocations = 16;
  static constexpr size_t kInitialRoom = 8;

  std::vector<Location> locations;
  bool overflow = false;  // set once an older location was dropped; never reset

  // An empty trace with room for the first few conversions, so they do not reallocate.
  static Trace make() {
    Trace t;
    t.locations.reserve(kInitialRoom);
    return t;
  }

  // Appends `loc`, dropping the oldest location when the trace is full.
  void push(Location loc);

  Trace clone() const { return *this; }

  // One "  at <location>" line per entry, after a truncation line when entries were dropped.
  void display(std::string& out) const;
  std::string to_string() const;
  void debug(std::string& out) const;
};

// ---------------------------------------------------------------------------
// Type-erased error objects

// One distinct address per type: enough to recognise an error kind inside a box.
using TypeId = const void*;
template <class T>
struct TypeTag {
  static constexpr char tag = 0;
};
template <class T>
constexpr TypeId type_id() noexcept {
  return &TypeTag<T>::tag;
}

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual void display(std::string& out) const = 0;
  virtual void debug(std::string& out) const = 0;
  virtual const ErrorObject* source() const noexcept { return nullptr; }
  virtual TypeId type() const noexcept = 0;

  std::string to_string() const;
  std::string debug_string() const;
};

// How a value type acts as an error: by default through its members
// `display(std::string&) const`, `debug(std::string&) const` and optionally
// `source() const`; foreign error types specialise this.
template <class E>
struct ErrorTraits {
  static void display(const E& e, std::string& out) { e.display(out); }
  static void debug(const E& e, std::string& out) { e.debug(out); }
  static const ErrorObject* source(const E& e) noexcept {
    if constexpr (requires {
                    { e.source() } -> std::convertible_to<const ErrorObject*>;
                  }) {
      return e.source();
    } else {
      return nullptr;
    }
  }
};

template <class E>
concept ErrorValue = std::move_constructible<E> && requires(const E& e, std::string& out) {
  ErrorTraits<E>::display(e, out);
  ErrorTraits<E>::debug(e, out);
};

// An erased error value with the trace it carries while it sits in a box or a set.
// Error sets hand these over between each other without reallocating.
class TracedObject : public ErrorObject {
 public:
  Trace trace;

 protected:
  explicit TracedObject(Trace t) noexcept : trace(std::move(t)) {}
};

template <class E>
class TracedObjectOf final : public TracedObject {
 public:
  E value;

  TracedObjectOf(E v, Trace t) : TracedObject(std::move(t)), value(std::move(v)) {}
  void display(std::string& out) const override { ErrorTraits<E>::display(value, out); }
  void debug(std::string& out) const override { ErrorTraits<E>::debug(value, out); }
  const ErrorObject* source() const noexcept override { return ErrorTraits<E>::source(value); }
  TypeId type() const noexcept override { return type_id<E>(); }
};

// ---------------------------------------------------------------------------

// An error value with its trace.
template <class E>
struct Traced {
  E inner;
  Trace trace;

  // A new error: the trace starts with the caller's location.
  explicit Traced(E value, std::source_location at = std::source_location::current())
      : inner(std::move(value)), trace(Trace::make()) {
    trace.push(Location(at));
  }
  Traced(E value, Trace existing) : inner(std::move(value)), trace(std::move(existing)) {}

  // Traced { inner: …, trace: Trace { … } }
  void debug(std::string& out) const {
    out += "Traced { inner: ";
    ErrorTraits<E>::debug(inner, out);
    out += ", trace: ";
    trace.debug(out);
    out += " }";
  }
};

// `return fail(NotFound{});` in a function returning std::expected<T, SomeSet>:
// the trace starts here, not inside the conversion.
template <class E>
std::unexpected<Traced<std::decay_t<E>>> fail(E&& value, std::source_location at = std::source_location::current()) {
  return std::unexpected<Traced<std::decay_t<E>>>(std::in_place, std::forward<E>(value), at);
}

// ChainError: report one traced error as another kind, keeping where the first
// one has been. `chain_err` is for kinds without payload.
template <class Target, class Source>
Traced<Target> chain_err(Traced<Source>&& source, std::string_view context,
                         std::source_location at = std::source_location::current()) {
  Trace trace = std::move(source.trace);
  trace.push(Location::with_context(context, at));
  return Traced<Target>(Target{}, std::move(trace));
}

// The source is any error set (or traced error); its trace is copied.
template <class Target, class Source>
requires requires(const Source& s) {
  { s.trace() } -> std::convertible_to<const Trace&>;
}
Traced<Target> chain_err_from(Target value, Source&& source, std::string_view context,
                              std::source_location at = std::source_location::current()) {
  Trace trace = std::as_const(source).trace().clone();
  trace.push(Location::with_context(context, at));
  return Traced<Target>(std::move(value), std::move(trace));
}

template <class Target, class Inner>
Traced<Target> chain_err_from(Target value, Traced<Inner>&& source, std::string_view context,
                              std::source_location at = std::source_location::current()) {
  Trace trace = std::move(source.trace);
  trace.push(Location::with_context(context, at));
  return Traced<Target>(std::move(value), std::move(trace));
}

}  // namespace vorn_error_set::traced
