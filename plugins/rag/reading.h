#pragma once
// Helpers the document readers share; not part of the plugin's interface.
#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/rag/rag.h"

namespace plugins::rag::detail {

std::string io_text(int err);
std::expected<std::uintmax_t, RagError> stat_size(const Document& doc);
// At most `limit` bytes from the file's start.
std::expected<std::string, RagError> read_prefix(const Document& doc, std::size_t limit);
// The whole file, refused with `too_large` (a ParseError) when over `cap` bytes.
std::expected<std::string, RagError> read_capped(const Document& doc, std::uintmax_t cap, std::string_view too_large);
bool valid_utf8(std::string_view s);
// Bytes read as UTF-8, each invalid sequence one U+FFFD.
std::string lossy_utf8(std::string_view s);
bool is_unicode_space(char32_t c);
RagError parse_error(std::string text);

inline constexpr std::size_t kChunk = 64 * 1024;

// Zip packages read in memory; the bytes must outlive the archive.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;
std::string zip_text(zip_error_t* error);
std::expected<Zip, RagError> open_zip(std::string_view bytes);
std::optional<zip_int64_t> locate(zip_t* archive, const std::string& name);

enum class PartFault { unreadable, too_large, timed_out };
struct PartError {
  PartFault fault;
  std::string text;  // the zip reader's description when unreadable
};
// One part unpacked whole, within the part caps and the deadline.
std::expected<std::string, PartError> read_part(zip_t* archive, zip_uint64_t index, const Deadline& deadline);
RagError part_rag_error(const PartError& e, const Deadline& deadline);

// The workbook readers' shared shape.

// A sheet may span at most this many cells, empty ones included: a few bytes
// can name a cell far from A1 or repeat one across a million rows.
inline constexpr std::uint64_t kMaxSheetCells = 16'777'216;

// Plain decimal, the fewest digits that read back the same, no ".0".
std::string number_text(std::string_view v);
std::string number_text(double d);

// An error cell's code as the sheet shows it ("#DIV/0!"), from its BIFF value.
std::string cell_error_text(unsigned char code);

// Cells by (row, column), both from 0.
using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

struct Sheet {
  std::string name;
  Cells cells;
};

// "# Sheet: <name>", then the used range one row a line, cells tab-separated.
std::expected<void, RagError> append_sheet(std::string& out, const Sheet& sheet, const Deadline& deadline);

// Why a workbook did not open: its format's description, or a limit.
struct OpenFailure {
  RagError error;
  bool limit = false;  // a cap or the deadline: no other format is tried
};

// XML parts streamed as events; names with their prefix.
std::string_view local_name(std::string_view name);
std::optional<std::string_view> attr(const XML_Char** attrs, std::string_view local);
struct Events {
  std::function<void(std::string_view name, const XML_Char** attrs)> start = [](auto, auto) {};
  std::function<void(std::string_view name)> end = [](auto) {};
  std::function<void(std::string_view text)> text = [](auto) {};
};
struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
enum class XmlEnd { done, xml_error, timed_out };
XmlEnd stream(std::string_view xml, Events& events, const Deadline& deadline);

// A part of the package as UTF-8 text, or why it could not be read; the caps
// and the deadline end the whole parse (the error).
enum class Load { ok, missing, failed };
struct PartText {
  Load load;
  std::string text;
};
std::expected<PartText, RagError> part(zip_t* archive, const std::string& name, const Deadline& deadline);
// A relationship target resolved against the folder of the part that names it.
std::string join_path(std::string_view base, std::string_view target);
// The relationship part's targets by id; none when the part is missing.
using Targets = std::map<std::string, std::string, std::less<>>;
std::expected<Targets, RagError> relationship_targets(zip_t* archive, const std::string& rels_part,
                                                      std::string_view base, const Deadline& deadline);

// The legacy (BIFF) and binary (xlsb) workbook readers.
std::expected<std::string, OpenFailure> xls_text(std::string_view bytes, const Deadline& deadline);
std::expected<std::string, OpenFailure> xlsb_text(std::string_view package, const Deadline& deadline);

// How many cells freexl would allocate for a legacy workbook stream, at least.
std::uint64_t declared_cells(std::string_view stream);
// A compound file holding `stream` as its "Workbook" stream.
std::string compound_file(std::string_view stream);

}  // namespace plugins::rag::detail
