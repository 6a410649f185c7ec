#pragma once
// Shared by the .cpp files of webp_transport: the guarded-table helper, the
// hashing and base64 helpers, and the test seams that reset process state.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/core/server/webp_transport.h"

namespace app_lib::core::server::webp_transport::internal {

// A table behind its own mutex. A failure inside `with` leaves the table
// unusable for the rest of the process, as a poisoned lock would.
template <class T>
class Guarded {
 public:
  // `f(T&)`'s result, or none when the table is (or just became) unusable.
  template <class F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F&, T&>;
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<R>) {
      if (unusable_) return false;
      try {
        f(value_);
        return true;
      } catch (...) {
        unusable_ = true;
        return false;
      }
    } else {
      if (unusable_) return std::optional<R>();
      try {
        return std::optional<R>(f(value_));
      } catch (...) {
        unusable_ = true;
        return std::optional<R>();
      }
    }
  }
  // Test seams.
  void reset() {
    std::lock_guard lock(mu_);
    value_ = T{};
    unusable_ = false;
  }
  void make_unusable() {
    std::lock_guard lock(mu_);
    unusable_ = true;
  }

 private:
  std::mutex mu_;
  T value_{};              // guarded by mu_
  bool unusable_ = false;  // guarded by mu_
};

Digest sha256(std::string_view bytes);
std::string hex(const std::uint8_t* data, std::size_t size);
// Standard alphabet, padding required and canonical, no trailing bits.
std::optional<std::string> base64_decode(std::string_view text);
// prefix + padded standard base64 of bytes, written once at its final size.
std::string data_url(std::string_view prefix, std::string_view bytes);

// Test seams: empty the process tables and make them usable again, or mark
// one unusable the way a failure under its lock would.
void reset_cache_for_tests();
void reset_decision_for_tests();
void make_cache_unusable_for_tests();
void make_rejections_unusable_for_tests();
void make_pins_unusable_for_tests();
void make_capabilities_unusable_for_tests();
void make_skip_log_unusable_for_tests();
void make_budget_unusable_for_tests(bool unusable);

}  // namespace app_lib::core::server::webp_transport::internal
