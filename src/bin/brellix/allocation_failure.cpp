// brellix's global operator new and delete. As in the application, a failed
// allocation without a new_handler ends the process with its size on
// standard error ("memory allocation of <n> bytes failed") instead of
// throwing std::bad_alloc; an installed handler still gets its turns, and the
// nothrow forms answer null. Blocks come from malloc, or posix_memalign for
// over-aligned types. Sanitizer builds keep the sanitizer's own operators.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

// Formatted on the stack: the heap just failed.
[[noreturn]] void allocation_failed(std::size_t size) noexcept {
  char line[80];
  const int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  std::abort();
}

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;  // every new gives a distinct block
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* throwing_allocate(std::size_t size, std::size_t align) {
  for (;;) {
    if (void* p = allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) allocation_failed(size);
    handler();
  }
}

void* nothrow_allocate(std::size_t size, std::size_t align) noexcept {
  for (;;) {
    if (void* p = allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

constexpr std::size_t kNewAlign = 1;

}  // namespace

void* operator new(std::size_t size) { return throwing_allocate(size, kNewAlign); }
void* operator new[](std::size_t size) { return throwing_allocate(size, kNewAlign); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return nothrow_allocate(size, kNewAlign); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return nothrow_allocate(size, kNewAlign); }
void* operator new(std::size_t size, std::align_val_t al) {
  return throwing_allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return throwing_allocate(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return nothrow_allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return nothrow_allocate(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
