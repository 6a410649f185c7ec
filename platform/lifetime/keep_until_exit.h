#pragma once
// keep_until_exit<T>(args...) makes an object that is never destroyed, for
// process-wide state that other threads, exit handlers or the destructors of
// statics may still reach while the process ends.
//
// Every such object is made here and nowhere else, so that the leak checker of
// the sanitizer build is told about all of them by one line of
// sanitizers/lsan.supp, which names this function, while a leak anywhere else
// in our code is still reported.
#include <utility>

namespace platform::lifetime {

template <class T, class... Args>
[[gnu::noinline]] T* keep_until_exit(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

}  // namespace platform::lifetime
