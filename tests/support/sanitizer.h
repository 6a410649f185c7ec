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

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif

// How many times longer the time limit of a long child (one that makes a
// thousand checkpoints) is in a sanitizer build, where every step runs
// several times slower; the limit only ends a hang.
inline constexpr int kSanitizerSlowdown = kSanitizerBuild ? 4 : 1;

}  // namespace test_support
