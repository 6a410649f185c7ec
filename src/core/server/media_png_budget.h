#pragma once
// libpng under a memory budget, reading from bytes in memory: what the image
// route's normalisation and the source-picture shrinking share.
//
//   PngBudget budget{limit};
//   PngSource source{bytes};
//   png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &budget,
//                                  budget_malloc, budget_free);
//   png_set_read_fn(png, &source, png_read_from);
#include <png.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace app_lib::core::server::media_image_route::png_budget {

// Every block libpng asks for is counted; past the budget the allocation
// fails, which libpng turns into an error.
struct PngBudget {
  std::size_t limit;
  std::size_t used = 0;
};

inline constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

inline png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
  if (size > budget->limit - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  return block + kBlockHeader;
}

inline void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  budget->used -= size;
  std::free(block);
}

[[noreturn]] inline void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_quiet(png_structp, png_const_charp) {}

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

inline void png_read_from(png_structp png, png_bytep out, png_size_t n) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > source->bytes.size() - source->at) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
}

}  // namespace app_lib::core::server::media_image_route::png_budget
