// Web pages and unlabelled text the page hands the document plugin. The first
// byte picks the reader: even renders the rest as HTML, odd decodes the rest
// through the charset guess. Either answer must be valid UTF-8 (the wire form
// is JSON, whose dump throws on anything else).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/rag/rag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  using plugins::rag::Deadline;
  if (data[0] % 2 == 0) {
    // The renderer works on decoded text, as the reader hands it over.
    const std::string page = plugins::rag::decode_text_auto(rest);
    auto text =
        plugins::rag::html_text(page, Deadline{std::chrono::steady_clock::now() + std::chrono::minutes(5), 300});
    if (text) (void)nlohmann::json(*text).dump();
  } else {
    (void)nlohmann::json(plugins::rag::decode_text_auto(rest)).dump();
  }
  return 0;
}
