/*
 * Loads each input whole and passes it to the harness inside this process, so a crash there ends
 * the run at that input, and the exit status tells only whether files could be read.
 */
#include "fuzz/replay.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace quorrel_fuzz {

namespace {

bool replay_file(const std::filesystem::path& file, TestOneInput test_one) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot open %s\n", file.c_str());
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reading past its end is caught by
  // the address sanitizer in a fuzz build.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  test_one(exact.data(), exact.size());
  return true;
}

}  // namespace

int replay(int argc, char** argv, TestOneInput test_one) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    // With the error code, a missing path is simply not a folder; it goes to replay_file, which
    // reports it.
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      // Directory iteration has no specified order; sorting makes runs repeatable.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        // The call stands left of && so later files still run after one fails to open.
        ok = replay_file(f, test_one) && ok;
        ++count;
      }
    } else {
      ok = replay_file(arg, test_one) && ok;
      ++count;
    }
  }
  // Unreadable files count too: one missing file gives 1, not 2.
  if (count == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::fprintf(stderr, "replay: %zu inputs\n", count);
  return ok ? 0 : 1;
}

}  // namespace quorrel_fuzz
