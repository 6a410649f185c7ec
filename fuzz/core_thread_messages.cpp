// A thread's "messages.jsonl" as found on disk: written by an earlier run, cut
// short by a crash or edited by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/scratch_file.h"
#include "src/core/threads/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace helpers = app_lib::core::threads::helpers;
  const auto file = quorrel_fuzz::scratch_file("messages.jsonl", data, size);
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
