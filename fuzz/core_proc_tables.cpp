// The kernel's tables that the port clean-up reads about other processes:
// socket tables, a process's status, stat line and environment. The name in a
// stat line and the environment are whatever that process chose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "src/vesk_utils/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pt = vesk_utils::network::proc_text;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::set<std::string> inodes;
  pt::listening_inodes(bytes, 1337, inodes);
  // Only a listener's non-zero inode is ever taken.
  if (inodes.contains("0")) std::abort();
  (void)pt::uids(bytes);
  (void)pt::start_time(bytes);
  // An empty token never matches, whatever the block holds.
  if (pt::environment_carries(bytes, "")) std::abort();
  (void)pt::environment_carries(bytes, "owner-token");
  return 0;
}
