#pragma once
// Assertions on results (`std::expected` and anything else with has_value()
// and error()) that print the error when the result holds one:
//
//   auto r = store.load(key);
//   ASSERT_OK(r) << "loading " << key;   // "r failed: NotFound: no such key ..."
//   EXPECT_OK(rt.block_on(task()));
#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace test_support {

// The error as a person reads it: its own text when it has one (to_string(),
// message(), a to_string found beside it, or <<), else how GoogleTest prints it.
template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires {
                  { e.to_string() } -> std::convertible_to<std::string_view>;
                }) {
    return std::string(e.to_string());
  } else if constexpr (requires {
                         { e.message() } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(e.message());
  } else if constexpr (requires {
                         { to_string(e) } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(to_string(e));
  } else if constexpr (requires {
                         { e.message } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(e.message);
  } else if constexpr (requires { std::declval<std::ostream&>() << e; }) {
    std::ostringstream out;
    out << e;
    return out.str();
  } else {
    return ::testing::PrintToString(e);
  }
}

// A value or an error: std::expected, and types shaped like it.
template <class R>
concept ResultLike = requires(const R& r) {
  { r.has_value() } -> std::convertible_to<bool>;
  r.error();
};

template <ResultLike R>
::testing::AssertionResult IsOk(const char* expression, const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << describe_error(result.error());
}

}  // namespace test_support

// Variadic so that a result type with a comma (`std::expected<T, E>()`) needs no parentheses.
#define ASSERT_OK(...) GTEST_ASSERT_(::test_support::IsOk(#__VA_ARGS__, __VA_ARGS__), GTEST_FATAL_FAILURE_)
#define EXPECT_OK(...) GTEST_ASSERT_(::test_support::IsOk(#__VA_ARGS__, __VA_ARGS__), GTEST_NONFATAL_FAILURE_)
