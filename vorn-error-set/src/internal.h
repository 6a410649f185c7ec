// The catch-all error value of every error set, and the message-only error.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "vorn-error-set/src/traced.h"

namespace vorn_error_set::internal {

using traced::ErrorObject;

// An error that is only a message.
struct StringError {
  static constexpr std::string_view name = "StringError";
  std::string text;

  void display(std::string& out) const { out += text; }
  // StringError("…")
  void debug(std::string& out) const;
};

// A shared, immutable error object of any kind. Copies share the object; the
// context text that came with it lives on the trace, not here.
class Internal {
 public:
  static constexpr std::string_view name = "Internal";

  explicit Internal(std::shared_ptr<const ErrorObject> held) noexcept : held_(std::move(held)) {}

  static Internal msg(std::string_view message);
  static Internal msg(std::string&& message);
  static Internal msg(const char* message) { return msg(std::string_view(message)); }

  // Wraps any error value (a foreign error, or a value of another error set).
  template <traced::ErrorValue E>
  static Internal from(E&& error) {
    using V = std::remove_cvref_t<E>;
    return Internal(std::make_shared<const traced::TracedObjectOf<V>>(std::forward<E>(error), traced::Trace{}));
  }

  const ErrorObject& held() const noexcept { return *held_; }
  const std::shared_ptr<const ErrorObject>& shared() const noexcept { return held_; }

  // The held object's display, unchanged.
  void display(std::string& out) const { held_->display(out); }
  std::string to_string() const { return held_->to_string(); }
  // Internal { source: … }
  void debug(std::string& out) const;
  // Always present: the held object.
  const ErrorObject* source() const noexcept { return held_.get(); }
  const ErrorObject* cause() const noexcept { return held_.get(); }

 private:
  std::shared_ptr<const ErrorObject> held_;
};

// Every error set offers these two ways into its `Internal` variant.
template <class S>
concept SupportsInternalError = requires(std::string_view message, std::error_code foreign) {
  { S::internal(message) } -> std::same_as<S>;
  { S::internal_with_context(foreign, message) } -> std::same_as<S>;
};

}  // namespace vorn_error_set::internal

namespace vorn_error_set::traced {

// Operating-system errors: "<message> (os error <code>)".
template <>
struct ErrorTraits<std::error_code> {
  static void display(const std::error_code& e, std::string& out);
  static void debug(const std::error_code& e, std::string& out);
  static const ErrorObject* source(const std::error_code&) noexcept { return nullptr; }
};

template <>
struct ErrorTraits<std::errc> {
  static void display(std::errc e, std::string& out);
  static void debug(std::errc e, std::string& out);
  static const ErrorObject* source(std::errc) noexcept { return nullptr; }
};

}  // namespace vorn_error_set::traced
