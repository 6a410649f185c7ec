// MCP lock files are read at every start from a folder other programs can
// write: any text gives a record or none, and a record written back reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/mcp/lockfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lockfile = app_lib::core::mcp::lockfile;
  auto lock = lockfile::parse_lock(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lock) return 0;
  auto again = lockfile::parse_lock(lockfile::lock_text(*lock));
  if (!again || again->pid != lock->pid || again->port != lock->port || again->server_name != lock->server_name ||
      again->owner_token != lock->owner_token || again->owner_start_time != lock->owner_start_time) {
    std::abort();
  }
  return 0;
}
