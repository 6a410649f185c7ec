// Documents the page hands the document plugin: any bytes, read under the
// declared types a reader exists for and under sniffing (empty type).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "plugins/rag/rag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/quorrel_fuzz_rag_" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (const char* type : {"csv", "txt", "pdf", "docx", "pptx", "html", "xls", ""}) {
    auto r = plugins::rag::parse_document(path, type);
    // Whatever the bytes, a text answer is valid UTF-8 (the wire form is JSON).
    if (r) (void)nlohmann::json(*r).dump();
  }
  std::remove(path.c_str());
  return 0;
}
