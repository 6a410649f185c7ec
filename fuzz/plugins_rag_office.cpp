// Word-processing and presentation packages the page hands the document
// plugin. The first byte picks the form: the rest as a whole package, or the
// rest as the XML of a document part or a slide, packed here into a stored zip
// so that mutations of the XML reach the XML reader past the zip's checksums.
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/rag/rag.h"

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip holding one stored entry.
std::string stored_zip(std::string_view name, std::string_view bytes) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  const auto size = static_cast<std::uint32_t>(bytes.size());
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);  // stored
  put32(out, 0);  // time, date
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  out += name;
  out += bytes;
  const auto central = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014b50);
  put16(out, 20);
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);  // local header offset
  out += name;
  const auto central_size = static_cast<std::uint32_t>(out.size()) - central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, central_size);
  put32(out, central);
  put16(out, 0);
  return out;
}

void check(const std::expected<std::string, plugins::rag::RagError>& r) {
  // Whatever the bytes, a text answer is valid UTF-8 (the wire form is JSON).
  if (r) (void)nlohmann::json(*r).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const plugins::rag::Deadline ample{std::chrono::steady_clock::now() + std::chrono::minutes(10), 600};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(plugins::rag::docx_text(rest, ample));
      check(plugins::rag::pptx_text(rest, ample));
      break;
    case 1: {
      auto text = plugins::rag::docx_text(stored_zip("word/document.xml", rest), ample);
      check(text);
      // Paragraphs come one per line: no empty line, no line feed at the end.
      if (text && (text->find("\n\n") != std::string::npos || text->ends_with('\n'))) std::abort();
      break;
    }
    default: check(plugins::rag::pptx_text(stored_zip("ppt/slides/slide1.xml", rest), ample)); break;
  }
  return 0;
}
