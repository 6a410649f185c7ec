// Blender's extension command-line output, classified into the failure
// signature that decides the installer's recovery path. The first line of the
// input is the archive path, the rest the output.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "src/core/blender/installer_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace installer = app_lib::core::blender::installer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::filesystem::path archive(std::string(text.substr(0, nl)));
  std::string_view output = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)installer::classify_cli_signature(output, "user_default", archive);
  (void)installer::classify_cli_signature(output, "user_default", std::nullopt);
  (void)installer::child_status_from_output(output);
  auto detail = installer::install_output_detail(output, output);
  (void)installer::user_facing_install_detail(detail);
  (void)installer::cli_telemetry_lines(output, std::string_view("user_default"));
  return 0;
}
