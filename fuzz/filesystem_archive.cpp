// Zip and gzip-compressed tar archives as the file commands unpack them. The
// first input byte picks the format; the rest is the archive. Whatever the
// archive names (climbing "..", absolute paths, links to outside, links
// followed by later entries), nothing may appear outside the target folder:
// a sibling folder and the scratch folder's own listing must stay as they were.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/scratch_file.h"
#include "src/core/filesystem/archive.h"

namespace {

namespace archive = app_lib::core::filesystem::archive;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path base = quorrel_fuzz::scratch_folder();
  static int runs = 0;
  const fs::path work = base / ("run" + std::to_string(runs++));
  const fs::path out = work / "out";
  const fs::path beside = work / "beside";
  fs::create_directories(out);
  fs::create_directories(beside);
  const auto before = names_in(work);
  const auto file = quorrel_fuzz::scratch_file("archive", data + 1, size - 1);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  archive::Limits limits;
  limits.max_entries = 256;
  limits.max_total_bytes = 4 << 20;
  limits.ratio_floor_bytes = 1 << 16;
  if (data[0] & 1) {
    (void)archive::extract_tar_gz(fd, out, limits);
  } else {
    (void)archive::extract_zip(fd, out, limits);
  }
  ::close(fd);
  if (names_in(work) != before || !fs::is_empty(beside)) std::abort();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
