// Documents the page hands the document plugin: any bytes, read under one of
// the declared types a reader exists for or under sniffing (empty type).
//
// Input: byte 0 picks the declared type (modulo the list below), the rest is
// the document. One reader per input: running every reader on every input
// paid the PDF reader's start-up eight times over for bytes most readers
// refuse at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <poppler-document.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_file.h"
#include "plugins/rag/rag.h"

namespace {

// Selector byte 0 is "csv", 1 "txt", ..., 7 sniffing.
constexpr const char* kRagDocumentTypes[] = {"csv", "txt", "pdf", "docx", "pptx", "html", "xls", ""};
constexpr std::size_t kRagDocumentTypeCount = sizeof kRagDocumentTypes / sizeof kRagDocumentTypes[0];

// The smallest document poppler opens.
constexpr char kRagBlankPdf[] =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

}  // namespace

// Poppler builds its global tables (encodings, character maps, font lists)
// when its first document opens and frees them when its last one closes, so
// each PDF read paid for them again. One document held for the whole process
// keeps them. Poppler starts no thread for this, so the fork server may come
// after it; the tables do not change with the documents read later.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::unique_ptr<poppler::document> kept(
      poppler::document::load_from_raw_data(kRagBlankPdf, static_cast<int>(sizeof kRagBlankPdf - 1)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  const char* type = kRagDocumentTypes[in.byte() % kRagDocumentTypeCount];
  const auto rest = in.rest();
  // No extension: the workbook reader then tries each of its formats.
  const auto path = quorrel_fuzz::scratch_file("document", rest.data(), rest.size());
  // A document inside the readers' limits may still take seconds under the
  // sanitizers; a one-second deadline ends it the way a slow one ends for the
  // user, and a reader that never checks its deadline still shows as a hang.
  const plugins::rag::Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(1), 1};
  auto r = plugins::rag::parse_document(path, type, deadline);
  // Whatever the bytes, a text answer is valid UTF-8 (the wire form is JSON).
  if (r) (void)nlohmann::json(*r).dump();
  return 0;
}
