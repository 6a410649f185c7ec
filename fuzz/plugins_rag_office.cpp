// Word-processing, presentation and workbook packages the page hands the
// document plugin. The first byte picks the form: the rest as a whole package,
// or the rest as the XML of a document part, a slide, a worksheet or an
// OpenDocument content part, packed here into a stored zip
// so that mutations of the XML reach the XML reader past the zip's checksums.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/stored_zip.h"
#include "plugins/rag/rag.h"

namespace {

constexpr std::string_view kWorkbook =
    R"(<workbook xmlns:r="urn:r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view kWorkbookRels = R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
                                           R"(</Relationships>)";
constexpr std::string_view kSharedStrings = "<sst><si><t>a</t></si><si><r><t>b</t></r></si></sst>";

void check_office_text(const std::expected<std::string, plugins::rag::RagError>& r) {
  // Whatever the bytes, a text answer is valid UTF-8 (the wire form is JSON).
  if (r) (void)nlohmann::json(*r).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const plugins::rag::Deadline ample{std::chrono::steady_clock::now() + std::chrono::minutes(10), 600};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check_office_text(plugins::rag::docx_text(rest, ample));
      check_office_text(plugins::rag::pptx_text(rest, ample));
      for (const char* ext : {"xlsx", "ods", ""}) check_office_text(plugins::rag::spreadsheet_text(rest, ext, ample));
      break;
    case 1: {
      auto text = plugins::rag::docx_text(fuzz_support::stored_zip({{"word/document.xml", rest}}), ample);
      check_office_text(text);
      // Paragraphs come one per line: no empty line, no line feed at the end.
      if (text && (text->find("\n\n") != std::string::npos || text->ends_with('\n'))) std::abort();
      break;
    }
    case 2:
      check_office_text(plugins::rag::pptx_text(fuzz_support::stored_zip({{"ppt/slides/slide1.xml", rest}}), ample));
      break;
    case 3:
      check_office_text(
          plugins::rag::spreadsheet_text(fuzz_support::stored_zip({{"xl/workbook.xml", kWorkbook},
                                                                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                                                                   {"xl/sharedStrings.xml", kSharedStrings},
                                                                   {"xl/worksheets/sheet1.xml", rest}}),
                                         "xlsx", ample));
      break;
    default:
      check_office_text(
          plugins::rag::spreadsheet_text(fuzz_support::stored_zip({{"content.xml", rest}}), "ods", ample));
      break;
  }
  return 0;
}
