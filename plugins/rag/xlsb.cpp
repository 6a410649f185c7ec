// Binary workbooks (xlsb): a zip package like xlsx whose workbook, sheet and
// shared-string parts are sequences of binary records instead of XML. Only the
// records that carry sheet names, cells and strings are read; every other
// record is passed over by its length.
#include <zip.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

namespace plugins::rag {

namespace detail {

namespace {

// Record types read here.
enum : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichString = 62,
  kSheetEntry = 156,
};

// One record: its type and body.
struct Record {
  std::uint32_t type = 0;
  std::string_view body;
};

// Reads records one after another; a truncated or malformed header ends the part.
class Records {
 public:
  explicit Records(std::string_view bytes) : bytes_(bytes) {}

  std::optional<Record> next() {
    std::uint32_t type = 0, size = 0;
    // The type takes one or two bytes, the size one to four, seven bits each.
    if (!varint(type, 2) || !varint(size, 4)) return std::nullopt;
    if (size > bytes_.size() - at_) return std::nullopt;
    Record r{type, bytes_.substr(at_, size)};
    at_ += size;
    return r;
  }

 private:
  bool varint(std::uint32_t& value, int max_bytes) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::uint32_t record_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

double f64(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return std::bit_cast<double>(v);
}

// A length-prefixed UTF-16LE string at `at`, advanced past it; none when it
// runs past the record. A length of 0xFFFFFFFF is the empty (null) string.
std::optional<std::string> wide_string(std::string_view b, std::size_t& at) {
  if (b.size() < at + 4) return std::nullopt;
  const std::uint32_t chars = record_u32(b, at);
  at += 4;
  if (chars == 0xFFFFFFFF) return std::string();
  if ((b.size() - at) / 2 < chars) return std::nullopt;
  std::u16string units(chars, u'\0');
  for (std::uint32_t i = 0; i < chars; ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(b[at + 2 * i]) |
                                     (static_cast<unsigned char>(b[at + 2 * i + 1]) << 8));
  }
  at += std::size_t{chars} * 2;
  std::string out;
  // Unpaired surrogates become U+FFFD.
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
  return out;
}

// The 30-bit compressed number of a cell: an integer or the high bits of a
// double, optionally divided by 100.
double rk_value(std::uint32_t rk) {
  double v = 0;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
  }
  return (rk & 1) ? v / 100 : v;
}

// How often the deadline is looked at while records are read.
constexpr std::uint32_t kRecordsPerCheck = 4096;

struct SheetLimit {
  RagError error;
};

// A sheet part's cells; a damaged record leaves the sheet out (none).
std::expected<std::optional<Cells>, SheetLimit> sheet_cells(std::string_view bytes,
                                                            const std::vector<std::string>& shared,
                                                            const Deadline& deadline) {
  Cells cells;
  Records records(bytes);
  std::optional<std::uint32_t> row;
  std::uint64_t count = 0;
  std::uint32_t since_check = 0;
  while (auto r = records.next()) {
    if (++since_check == kRecordsPerCheck || r->type == kRowHeader) {
      since_check = 0;
      if (deadline.passed()) return std::unexpected(SheetLimit{deadline.error()});
    }
    const std::string_view b = r->body;
    if (r->type == kRowHeader) {
      if (b.size() < 4) return std::nullopt;
      row = record_u32(b, 0);
      continue;
    }
    if (r->type > kFormulaError && r->type != kCellRichString) continue;
    if (r->type == kCellBlank) continue;
    // Every cell record starts with its column and style (eight bytes).
    if (b.size() < 8 || !row) return std::nullopt;
    const std::uint32_t col = record_u32(b, 0);
    std::size_t at = 8;
    std::string text;
    switch (r->type) {
      case kCellRk:
        if (b.size() < 12) return std::nullopt;
        text = number_text(rk_value(record_u32(b, 8)));
        break;
      case kCellReal:
      case kFormulaNumber:
        if (b.size() < 16) return std::nullopt;
        text = number_text(f64(b, 8));
        break;
      case kCellBool:
      case kFormulaBool:
        if (b.size() < 9) return std::nullopt;
        text = b[8] ? "true" : "false";
        break;
      case kCellError:
      case kFormulaError:
        if (b.size() < 9) return std::nullopt;
        text = cell_error_text(static_cast<unsigned char>(b[8]));
        break;
      case kCellSharedString: {
        if (b.size() < 12) return std::nullopt;
        const std::uint32_t index = record_u32(b, 8);
        if (index < shared.size()) text = shared[index];
        break;
      }
      case kCellRichString:
        ++at;  // formatting flags before the string
        [[fallthrough]];
      case kCellString:
      case kFormulaString: {
        auto s = wide_string(b, at);
        if (!s) return std::nullopt;
        text = std::move(*s);
        break;
      }
      default: continue;
    }
    if (++count > kMaxSheetCells) return std::unexpected(SheetLimit{parse_error(std::string(kPartTooLarge))});
    cells[{*row, col}] = std::move(text);
  }
  return cells;
}

}  // namespace

std::string cell_error_text(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return fmt::format("#ERR{}", code);
  }
}

std::expected<std::string, OpenFailure> xlsb_text(std::string_view package, const Deadline& deadline) {
  auto fail = [](std::string text) { return std::unexpected(OpenFailure{parse_error("Xlsb error: " + text)}); };
  auto limit = [](RagError e) { return std::unexpected(OpenFailure{std::move(e), true}); };
  auto archive = open_zip(package);
  if (!archive) return fail(archive.error().message);
  // A binary part need not be UTF-8: read it again as bytes.
  auto bytes_of = [&](const std::string& name) -> std::expected<std::optional<std::string>, RagError> {
    auto index = locate(archive->get(), name);
    if (!index) return std::nullopt;
    auto bytes = read_part(archive->get(), static_cast<zip_uint64_t>(*index), deadline);
    if (!bytes) {
      if (bytes.error().fault != PartFault::unreadable) return std::unexpected(part_rag_error(bytes.error(), deadline));
      return std::nullopt;
    }
    return std::move(*bytes);
  };
  auto book = bytes_of("xl/workbook.bin");
  if (!book) return limit(book.error());
  if (!*book) return fail("workbook part xl/workbook.bin not readable");

  struct Entry {
    std::string name, rel;
  };
  std::vector<Entry> sheets;
  Records book_records(**book);
  while (auto r = book_records.next()) {
    if (r->type != kSheetEntry) continue;
    std::size_t at = 8;  // visibility and sheet id
    auto rel = wide_string(r->body, at);
    auto name = rel ? wide_string(r->body, at) : std::nullopt;
    if (!name) return fail("workbook part xl/workbook.bin holds a damaged sheet entry");
    sheets.push_back({std::move(*name), std::move(*rel)});
  }

  auto targets = relationship_targets(archive->get(), "xl/_rels/workbook.bin.rels", "xl/", deadline);
  if (!targets) return limit(targets.error());

  std::vector<std::string> shared;
  auto strings = bytes_of("xl/sharedStrings.bin");
  if (!strings) return limit(strings.error());
  if (*strings) {
    Records records(**strings);
    std::uint32_t since_check = 0;
    while (auto r = records.next()) {
      if (++since_check == kRecordsPerCheck) {
        since_check = 0;
        if (deadline.passed()) return limit(deadline.error());
      }
      if (r->type != kSharedStringItem) continue;
      std::size_t at = 1;  // formatting flags
      auto s = wide_string(r->body, at);
      shared.push_back(s ? std::move(*s) : std::string());
    }
  }

  std::string out;
  for (const Entry& entry : sheets) {
    auto target = targets->find(entry.rel);
    if (target == targets->end()) continue;
    auto bytes = bytes_of(target->second);
    if (!bytes) return limit(bytes.error());
    if (!*bytes) continue;  // a sheet that cannot be loaded is left out
    auto cells = sheet_cells(**bytes, shared, deadline);
    if (!cells) return limit(cells.error().error);
    if (!*cells) continue;
    const Sheet sheet{entry.name, std::move(**cells)};
    if (auto added = append_sheet(out, sheet, deadline); !added) return limit(added.error());
  }
  return out;
}

}  // namespace detail

}  // namespace plugins::rag
