// The start-up upgrades rewrite mcp_config.json, a file the user edits by
// hand: any text is left as it was or becomes JSON again, and a second run
// over what the first wrote changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/scratch_file.h"
#include "src/core/setup/mcp_migrations.h"
#include "src/core/strict_json.h"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace migrations = app_lib::core::setup::mcp_migrations;
  namespace strict_json = app_lib::core::strict_json;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto file = quorrel_fuzz::scratch_file("mcp_config.json", data, size);
  (void)migrations::run_from(1, file.parent_path());
  const std::string once = read_all(file);
  if (!strict_json::parse(input)) {
    if (once != input) std::abort();
    return 0;
  }
  if (!strict_json::parse(once)) std::abort();
  (void)migrations::run_from(1, file.parent_path());
  if (read_all(file) != once) std::abort();
  return 0;
}
