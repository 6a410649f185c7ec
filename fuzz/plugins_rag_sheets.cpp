// Legacy (xls) and binary (xlsb) workbooks the page hands the document
// plugin. The first byte picks the form: the rest as a whole file; as the
// records of a legacy workbook stream, put into a compound file here so that
// mutations reach the record count and freexl past the container; or as the
// records of a binary sheet part, packed with a fixed workbook into a stored
// zip.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/stored_zip.h"
#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

namespace {

// One sheet "S" (relationship rId1), its part xl/worksheets/sheet1.bin.
constexpr std::string_view kBook("\x9C\x01\x1A\0\0\0\0\x01\0\0\0\x04\0\0\0r\0I\0d\0\x31\0\x01\0\0\0S\0", 29);
constexpr std::string_view kBinaryWorkbookRels =
    R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>)";
constexpr std::string_view kBinarySharedStrings("\x13\x07\0\x01\0\0\0x\0", 9);

void check_sheet_text(const std::expected<std::string, plugins::rag::RagError>& r) {
  // Whatever the bytes, a text answer is valid UTF-8 (the wire form is JSON).
  if (r) (void)nlohmann::json(*r).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A workbook inside the readers' limits may still take seconds under the
  // sanitizers; a one-second deadline ends it the way a slow one ends for the
  // user, and a reader that never checks its deadline still shows as a hang.
  const plugins::rag::Deadline ample{std::chrono::steady_clock::now() + std::chrono::seconds(1), 1};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      for (const char* ext : {"xls", "xlsb", ""}) check_sheet_text(plugins::rag::spreadsheet_text(rest, ext, ample));
      break;
    case 1:
      check_sheet_text(plugins::rag::spreadsheet_text(plugins::rag::detail::compound_file(rest), "xls", ample));
      break;
    default:
      check_sheet_text(
          plugins::rag::spreadsheet_text(fuzz_support::stored_zip({{"xl/workbook.bin", kBook},
                                                                   {"xl/_rels/workbook.bin.rels", kBinaryWorkbookRels},
                                                                   {"xl/sharedStrings.bin", kBinarySharedStrings},
                                                                   {"xl/worksheets/sheet1.bin", rest}}),
                                         "xlsb", ample));
      break;
  }
  return 0;
}
