// The update archive's entries as the installer unpacks them: whatever the
// bytes, nothing may land outside the destination folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "fuzz/scratch_file.h"
#include "src/core/updater/bundle_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path root = quorrel_fuzz::scratch_folder() / "run";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "outside", ec);
  (void)app_lib::core::updater::bundle_archive::unpack(std::span(data, size), root / "new.app");
  // Only the destination may have been created beside the untouched sibling.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const auto name = e.path().filename();
    if (name != "new.app" && name != "outside") std::abort();
  }
  if (!fs::is_empty(root / "outside", ec)) std::abort();
  return 0;
}
