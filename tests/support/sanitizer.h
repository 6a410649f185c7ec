#pragma once
// Whether this is a sanitizer build (make test-asan, make test-tsan). Those
// builds keep the sanitizer's own malloc and operator new, so tests of our
// allocator switch adapt or skip on it, saying why.
namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace test_support
