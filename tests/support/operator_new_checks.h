#pragma once
// The contract of a program's replaced global operator new, checked from a
// test of that program's operators (the application's allocator switch,
// brellix's own): with no new_handler every throwing form ends the process
// with "memory allocation of <n> bytes failed"; an installed handler is called
// first and may throw std::bad_alloc; the nothrow forms answer null.
//
//   TEST(MyOperatorsDeathTest, FollowTheContract) { test_support::check_operator_new_contract(); }
//
// Sanitizer builds keep the sanitizer's own operators: the caller's test runs
// in the plain build only.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <string>

namespace test_support {

inline void check_operator_new_contract() {
  // More than any allocator here can serve, yet a valid request.
  constexpr std::size_t kHuge = std::size_t{1} << 62;
  constexpr auto kAlign = std::align_val_t{64};
  static void* volatile sink = nullptr;  // keeps each call from being folded away
  static int marker = 0;                 // what a call that answers null overwrites
  struct Form {
    const char* name;
    std::function<void()> call;
  };
  const Form throwing[] = {
      {"new", [] { sink = ::operator new(kHuge); }},
      {"new[]", [] { sink = ::operator new[](kHuge); }},
      {"aligned new", [] { sink = ::operator new(kHuge, kAlign); }},
      {"aligned new[]", [] { sink = ::operator new[](kHuge, kAlign); }},
  };
  const Form nothrow[] = {
      {"nothrow new", [] { sink = ::operator new(kHuge, std::nothrow); }},
      {"nothrow new[]", [] { sink = ::operator new[](kHuge, std::nothrow); }},
      {"aligned nothrow new", [] { sink = ::operator new(kHuge, kAlign, std::nothrow); }},
      {"aligned nothrow new[]", [] { sink = ::operator new[](kHuge, kAlign, std::nothrow); }},
  };
  const std::new_handler before = std::set_new_handler(nullptr);
  for (const Form& f : throwing) {
    SCOPED_TRACE(f.name);
    EXPECT_DEATH(f.call(), "memory allocation of " + std::to_string(kHuge) + " bytes failed");
  }
  for (const Form& f : nothrow) {
    SCOPED_TRACE(f.name);
    sink = &marker;
    f.call();
    EXPECT_EQ(sink, nullptr);
  }
  static int handler_calls = 0;
  std::set_new_handler([] {
    ++handler_calls;
    throw std::bad_alloc();
  });
  for (const Form& f : throwing) {
    SCOPED_TRACE(f.name);
    handler_calls = 0;
    EXPECT_THROW(f.call(), std::bad_alloc);
    EXPECT_EQ(handler_calls, 1);
  }
  for (const Form& f : nothrow) {
    SCOPED_TRACE(f.name);
    handler_calls = 0;
    sink = &marker;
    f.call();
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(handler_calls, 1);
  }
  std::set_new_handler(before);
}

}  // namespace test_support
