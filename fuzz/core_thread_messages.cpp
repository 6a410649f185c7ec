// A thread's "messages.jsonl" as found on disk: written by an earlier run, cut
// short by a crash or edited by hand.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/core/threads/helpers.h"

namespace {

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path made(pattern);
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(scratch_folder(), ec); });
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace helpers = app_lib::core::threads::helpers;
  const auto file = scratch_folder() / "messages.jsonl";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto lines = helpers::read_message_lines(file);
  auto messages = helpers::read_messages_at_path(file, "fuzz-thread");
  // Whatever was readable must survive a rewrite and read back the same.
  if (messages) {
    if (!helpers::write_messages_to_file(file, *messages)) std::abort();
    auto again = helpers::read_messages_at_path(file, "fuzz-thread");
    if (!again || *again != *messages) std::abort();
  }
  (void)lines;
  (void)helpers::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
