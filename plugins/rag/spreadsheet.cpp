// The workbook readers: Office Open XML (xlsx, xlsm, xlam) and OpenDocument
// (ods) spreadsheets, a zip package in memory with its XML parts streamed
// through expat. Each sheet becomes a "# Sheet: " header and its used range,
// one row a line, cells separated by tabs.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

namespace plugins::rag {

namespace detail {

// The whole text has to parse as one number or it comes back unchanged: "1.50" gives "1.5" and
// "1E3" gives "1000", while "12abc", an empty text and a value beyond a double's range are
// returned as they are.
std::string number_text(std::string_view v) {
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size()) return std::string(v);
  return number_text(d);
}

// to_chars without a precision picks the shortest digits that round-trip, and the fixed format
// rules out exponents, so 3.0 gives "3". The buffer has room for the 309 digits of the largest
// double and for the long run of zeros in the smallest ones. Infinities and NaN go through fmt
// instead.
std::string number_text(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  char buf[400];
  auto [out, oc] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (oc != std::errc()) return fmt::format("{}", d);
  return std::string(buf, out);
}

// Only the rectangle between the outermost filled cells is written, so leading empty rows and
// columns disappear. Cells (1,1)="a" and (2,3)="b" give r0=1, r1=2, c0=1, c1=3 and the lines "a",
// tab, tab and tab, tab, "b". On an error `out` keeps what was already appended, so the caller
// must discard it.
std::expected<void, RagError> append_sheet(std::string& out, const Sheet& sheet, const Deadline& deadline) {
  out += "# Sheet: ";
  out += sheet.name;
  out += '\n';
  if (!sheet.cells.empty()) {
    std::uint32_t r0 = sheet.cells.begin()->first.first, r1 = sheet.cells.rbegin()->first.first;
    std::uint32_t c0 = UINT32_MAX, c1 = 0;
    // The map sorts by row first, so its two ends give the row range, but the column range needs a
    // pass over every cell.
    for (const auto& [at, _] : sheet.cells) {
      c0 = std::min(c0, at.second);
      c1 = std::max(c1, at.second);
    }
    // Each side is checked before the product: 2^32 rows by 2^32 columns is
    // 2^64, which wraps to a span of none in 64 bits.
    const std::uint64_t rows = std::uint64_t{r1} - r0 + 1, cols = std::uint64_t{c1} - c0 + 1;
    // The span counts, not the number of filled cells: two cells 1,048,576 rows and 17 columns
    // apart at the corners make 17,825,792 positions and are refused, although only two hold text.
    if (rows > kMaxSheetCells || cols > kMaxSheetCells || rows * cols > kMaxSheetCells)
      return std::unexpected(parse_error(std::string(kPartTooLarge)));
    auto it = sheet.cells.begin();
    // Both loops test for their last index at the bottom. With r1 or c1 at UINT32_MAX, a condition
    // such as r <= r1 would hold forever because the counter wraps to 0.
    for (std::uint32_t r = r0;; ++r) {
      if (deadline.passed()) return std::unexpected(deadline.error());
      for (std::uint32_t c = c0;; ++c) {
        if (c != c0) out += '\t';
        // The map's order is the order in which the loops visit positions, and every cell lies
        // inside the range, so one iterator moving forward meets each cell without a lookup.
        if (it != sheet.cells.end() && it->first == std::pair{r, c}) {
          out += it->second;
          ++it;
        }
        if (c == c1) break;
      }
      out += '\n';
      if (r == r1) break;
    }
  }
  // A blank line closes every sheet; an empty sheet is its header and this line.
  out += '\n';
  return {};
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// expat passes attributes as alternating names and values ended by a null, hence the step of two.
// The prefix is ignored, so "id" finds "r:id", and the first match wins. The returned view points
// into expat's memory and holds only during the start handler, so anything kept longer must be
// copied.
std::optional<std::string_view> attr(const XML_Char** attrs, std::string_view local) {
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (local_name(attrs[i]) == local) return std::string_view(attrs[i + 1]);
  }
  return std::nullopt;
}

// The callbacks run inside XML_Parse, so whatever they capture needs to live only as long as this
// call. expat may deliver one run of text in several pieces, which is why text handlers append
// instead of assigning. Events sent before an error are not taken back: after xml_error the caller
// decides whether to keep what it gathered.
XmlEnd stream(std::string_view xml, Events& events, const Deadline& deadline) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return XmlEnd::xml_error;
  XML_SetUserData(parser.get(), &events);
  // expat takes plain function pointers, so these lambdas capture nothing and reach the Events
  // object through the user data pointer.
  XML_SetElementHandler(
      parser.get(),
      [](void* d, const XML_Char* name, const XML_Char** attrs) { static_cast<Events*>(d)->start(name, attrs); },
      [](void* d, const XML_Char* name) { static_cast<Events*>(d)->end(name); });
  XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char* s, int len) {
    static_cast<Events*>(d)->text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  std::size_t at = 0;
  // The body runs at least once, so an empty document still gets a final XML_Parse call and is
  // reported as an error instead of as done. The deadline is checked before each chunk of at most
  // 64 KiB, which also keeps the length within an int.
  do {
    if (deadline.passed()) return XmlEnd::timed_out;
    const std::size_t n = std::min(kChunk, xml.size() - at);
    const bool last = at + n == xml.size();
    if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      return XmlEnd::xml_error;
    }
    at += n;
  } while (at < xml.size());
  return XmlEnd::done;
}

std::expected<PartText, RagError> part(zip_t* archive, const std::string& name, const Deadline& deadline) {
  auto index = locate(archive, name);
  if (!index) return PartText{Load::missing, {}};
  auto bytes = read_part(archive, static_cast<zip_uint64_t>(*index), deadline);
  if (!bytes) {
    // Exceeding a cap or the deadline ends the whole parse, whereas an unreadable part is only
    // reported as failed, leaving the caller to skip it or give up.
    if (bytes.error().fault != PartFault::unreadable) return std::unexpected(part_rag_error(bytes.error(), deadline));
    return PartText{Load::failed, bytes.error().text};
  }
  if (!valid_utf8(*bytes)) return PartText{Load::failed, "stream did not contain valid UTF-8"};
  return PartText{Load::ok, std::move(*bytes)};
}

// `base` must be empty or end in a slash. With base "xl/", "worksheets/sheet1.xml" becomes
// "xl/worksheets/sheet1.xml", and "/xl/a.xml" becomes "xl/a.xml", since a leading slash means the
// package root and base is then ignored.
std::string join_path(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string out(base);
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    // Dropping the trailing slash first lets rfind find the one before the last folder:
    // "xl/worksheets/" is cut to "xl/", and "xl/" to nothing. Further "../" steps stay at the
    // root.
    if (!out.empty()) out.pop_back();
    out.erase(out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1);
  }
  return out + std::string(target);
}

std::expected<Targets, RagError> relationship_targets(zip_t* archive, const std::string& rels_part,
                                                      std::string_view base, const Deadline& deadline) {
  Targets targets;
  auto rels = part(archive, rels_part, deadline);
  if (!rels) return std::unexpected(rels.error());
  if (rels->load != Load::ok) return targets;
  Events ev;
  ev.start = [&](std::string_view name, const XML_Char** attrs) {
    if (local_name(name) != "Relationship") return;
    auto id = attr(attrs, "Id"), target = attr(attrs, "Target");
    // emplace keeps the first target when an id occurs twice.
    if (id && target) targets.emplace(std::string(*id), join_path(base, *target));
  };
  // Malformed XML is not an error here: the targets read before the fault are returned.
  if (stream(rels->text, ev, deadline) == XmlEnd::timed_out) return std::unexpected(deadline.error());
  return targets;
}

}  // namespace detail

namespace {

using namespace detail;
namespace fs = std::filesystem;

// "B12" → (11, 1).
std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_ref(std::string_view ref) {
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    // Letters are base-26 digits running from 1 to 26, not from 0: "AA" is 1 * 26 + 1 = 27, which
    // becomes column 26 once counted from 0.
    col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    // This bound and the one on the row stop the sums long before they could overflow, and make
    // the narrowing to 32 bits at the end lossless.
    if (col > 1'000'000) return std::nullopt;
  }
  // Letters and digits must both be present, so "B", "12" and an empty reference are refused;
  // lower-case letters are refused too.
  if (i == 0 || i == ref.size()) return std::nullopt;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (row > 100'000'000) return std::nullopt;
  }
  // Rows are numbered from 1 in a reference; "A0" would wrap around in the subtraction below.
  if (row == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::expected<std::string, OpenFailure> xlsx_text(std::string_view package, const Deadline& deadline) {
  // `fail` means the package is not readable as this format, and `limit` means a cap or the
  // deadline was hit. spreadsheet_text goes on to another reader after the first but stops at the
  // second.
  auto fail = [](std::string text) { return std::unexpected(OpenFailure{parse_error("Xlsx error: " + text)}); };
  auto limit = [](RagError e) { return std::unexpected(OpenFailure{std::move(e), true}); };
  auto archive = open_zip(package);
  if (!archive) return fail(archive.error().message);
  auto workbook = part(archive->get(), "xl/workbook.xml", deadline);
  if (!workbook) return limit(workbook.error());
  if (workbook->load != Load::ok) return fail("workbook part xl/workbook.xml not readable");

  struct Entry {
    std::string name, rel;
  };
  std::vector<Entry> sheets;
  Events wb;
  wb.start = [&](std::string_view name, const XML_Char** attrs) {
    if (local_name(name) != "sheet") return;
    sheets.push_back({std::string(attr(attrs, "name").value_or("")), std::string(attr(attrs, "id").value_or(""))});
  };
  if (auto end = stream(workbook->text, wb, deadline); end != XmlEnd::done) {
    if (end == XmlEnd::timed_out) return limit(deadline.error());
    return fail("workbook part xl/workbook.xml is not well-formed XML");
  }

  auto targets = relationship_targets(archive->get(), "xl/_rels/workbook.xml.rels", "xl/", deadline);
  if (!targets) return limit(targets.error());

  // Cells refer to these strings by position, so the list has to be complete before any sheet is
  // read.
  std::vector<std::string> shared;
  auto strings = part(archive->get(), "xl/sharedStrings.xml", deadline);
  if (!strings) return limit(strings.error());
  if (strings->load == Load::ok) {
    bool in_t = false;
    // Counts open phonetic guides (rPh). Their "t" elements spell out the pronunciation of the
    // string and would otherwise be added to it.
    int phonetic = 0;
    Events ev;
    ev.start = [&](std::string_view name, const XML_Char**) {
      auto n = local_name(name);
      // Each item gets its entry even if it holds no text; leaving one out would shift the index
      // of all strings after it.
      if (n == "si") shared.emplace_back();
      if (n == "rPh") ++phonetic;
      if (n == "t" && phonetic == 0) in_t = true;
    };
    ev.end = [&](std::string_view name) {
      auto n = local_name(name);
      if (n == "rPh") --phonetic;
      if (n == "t") in_t = false;
    };
    ev.text = [&](std::string_view s) {
      // A rich-text string is split over several "t" elements, which are joined here: "Hel" and
      // "lo" become "Hello".
      if (in_t && !shared.empty()) shared.back() += s;
    };
    if (stream(strings->text, ev, deadline) == XmlEnd::timed_out) return limit(deadline.error());
  }

  std::string out;
  for (const Entry& entry : sheets) {
    auto target = targets->find(entry.rel);
    if (target == targets->end()) continue;
    auto xml = part(archive->get(), target->second, deadline);
    if (!xml) return limit(xml.error());
    if (xml->load != Load::ok) continue;  // a sheet that cannot be loaded is left out

    Sheet sheet{entry.name, {}};
    // Both are the position last used, with -1 for none yet. 64 bits hold that marker next to the
    // full 32-bit range.
    std::int64_t row = -1, col = -1;
    std::string type, value;
    bool in_cell = false, has_value = false, in_v = false, in_is_t = false;
    std::uint64_t cells = 0;
    bool too_many = false;
    Events ev;
    ev.start = [&](std::string_view name, const XML_Char** attrs) {
      auto n = local_name(name);
      if (n == "row") {
        auto r = attr(attrs, "r");
        std::uint32_t v = 0;
        // A row without a usable number follows the one before it; r="5" sets row 4.
        if (r && std::from_chars(r->data(), r->data() + r->size(), v).ec == std::errc() && v > 0)
          row = static_cast<std::int64_t>(v) - 1;
        else
          ++row;
        col = -1;
      } else if (n == "c") {
        in_cell = true;
        has_value = false;
        value.clear();
        type = std::string(attr(attrs, "t").value_or("n"));
        auto ref = attr(attrs, "r");
        // A valid reference overrides the counted position, and later cells without one count on
        // from it: after "C3" the next such cell is D3.
        auto at = ref ? cell_ref(*ref) : std::nullopt;
        if (at) {
          row = at->first;
          col = at->second;
        } else {
          ++col;
          if (row < 0) row = 0;
        }
      } else if (in_cell && n == "v") {
        in_v = true;
        // Only "v" and "t" switch text collection on, so a formula's own text is not mixed into
        // its result.
        has_value = true;
      } else if (in_cell && n == "t") {
        in_is_t = true;
        has_value = true;
      }
    };
    ev.end = [&](std::string_view name) {
      auto n = local_name(name);
      if (n == "v") in_v = false;
      if (n == "t") in_is_t = false;
      if (n != "c" || !in_cell) return;
      in_cell = false;
      // A cell without a value, such as one that is only formatted, leaves no entry and so does
      // not widen the used range.
      if (!has_value || row < 0 || col < 0 || row > UINT32_MAX || col > UINT32_MAX) return;
      std::string text;
      if (type == "s") {
        // An index that does not parse or lies past the list leaves the text empty, but the cell
        // is still stored.
        std::size_t i = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), i).ec == std::errc() && i < shared.size())
          text = shared[i];
      } else if (type == "b") {
        text = value == "1" || value == "true" ? "true" : "false";
      } else if (type == "n") {
        text = number_text(value);
      } else {
        text = value;  // str, inlineStr, e (the error code), d (ISO text)
      }
      // Past the cap nothing more is stored; the parser runs on to the end of the part and the
      // sheet is refused afterwards.
      if (++cells > kMaxSheetCells) too_many = true;
      if (!too_many) sheet.cells[{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)}] = std::move(text);
    };
    ev.text = [&](std::string_view s) {
      if (in_v || in_is_t) value += s;
    };
    auto end = stream(xml->text, ev, deadline);
    if (end == XmlEnd::timed_out) return limit(deadline.error());
    // Checked before the XML error, so that an oversized sheet ends the parse even if it is also
    // malformed. A sheet that is only malformed is dropped whole, including the cells already
    // read, because its text is appended last.
    if (too_many) return limit(parse_error(std::string(kPartTooLarge)));
    if (end == XmlEnd::xml_error) continue;
    if (auto added = append_sheet(out, sheet, deadline); !added) return limit(added.error());
  }
  return out;
}

// A missing, zero or unparsable count means once, so callers can rely on at least 1.
std::uint64_t repeat_of(const XML_Char** attrs, std::string_view local) {
  auto v = attr(attrs, local);
  std::uint64_t n = 0;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() || n == 0) return 1;
  return n;
}

std::expected<std::string, OpenFailure> ods_text(std::string_view package, const Deadline& deadline) {
  auto fail = [](std::string text) { return std::unexpected(OpenFailure{parse_error("Ods error: " + text)}); };
  auto limit = [](RagError e) { return std::unexpected(OpenFailure{std::move(e), true}); };
  auto archive = open_zip(package);
  if (!archive) return fail(archive.error().message);
  auto content = part(archive->get(), "content.xml", deadline);
  if (!content) return limit(content.error());
  if (content->load != Load::ok) return fail("content part content.xml not readable");

  std::vector<Sheet> sheets;
  // `cells` is not reset when a new table starts, so the cap covers all sheets of the workbook
  // together.
  std::uint64_t row = 0, col = 0, cells = 0, row_repeat = 1, col_repeat = 1;
  bool in_table = false, in_cell = false, has_value = false, in_p = false, too_many = false;
  // `paragraphs` is the number seen in the current cell, or -1 when its text came from an
  // attribute and its paragraphs are to be skipped. `annotation` is above 0 inside a cell's
  // comment, whose paragraphs are not cell text.
  int paragraphs = 0, annotation = 0;
  std::string text;
  // The current row's filled cells wait here until the row ends, when they are copied once for
  // each repetition of the row.
  std::vector<std::pair<std::uint64_t, std::string>> row_cells;
  Events ev;
  ev.start = [&](std::string_view name, const XML_Char** attrs) {
    auto n = local_name(name);
    if (n == "table") {
      sheets.push_back({std::string(attr(attrs, "name").value_or("")), {}});
      in_table = true;
      row = 0;
    } else if (!in_table) {
      return;
    } else if (n == "table-row") {
      row_repeat = repeat_of(attrs, "number-rows-repeated");
      col = 0;
      row_cells.clear();
    } else if (n == "table-cell" || n == "covered-table-cell") {
      in_cell = true;
      col_repeat = repeat_of(attrs, "number-columns-repeated");
      paragraphs = 0;
      text.clear();
      has_value = false;
      auto type = attr(attrs, "value-type");
      // A cell without a type is blank: any paragraph text is dropped at its end, but the cell
      // still moves the column on.
      if (!type) return;
      has_value = true;
      paragraphs = -1;  // typed values live in attributes; the paragraphs only show them
      if (*type == "float" || *type == "percentage" || *type == "currency") {
        text = number_text(attr(attrs, "value").value_or(""));
      } else if (*type == "boolean") {
        text = std::string(attr(attrs, "boolean-value").value_or("false"));
      } else if (*type == "date") {
        text = std::string(attr(attrs, "date-value").value_or(""));
      } else if (*type == "time") {
        text = std::string(attr(attrs, "time-value").value_or(""));
      } else if (auto s = attr(attrs, "string-value")) {
        text = std::string(*s);
      } else {
        paragraphs = 0;  // a string cell's text is its paragraphs
      }
    } else if (in_cell && n == "annotation") {
      ++annotation;
    } else if (in_cell && annotation == 0 && n == "p") {
      // The break goes between paragraphs, not after them: "a" and "b" give "a", newline, "b".
      if (paragraphs > 0) text += '\n';
      if (paragraphs >= 0) {
        ++paragraphs;
        in_p = true;
      }
    } else if (in_p && annotation == 0 && n == "s") {
      // OpenDocument writes runs of spaces as an element with a count, so c="3" adds three. The
      // ceiling of 1024 keeps a huge count from filling memory.
      text.append(std::min<std::uint64_t>(repeat_of(attrs, "c"), 1024), ' ');
    } else if (in_p && annotation == 0 && n == "tab") {
      text += '\t';
    } else if (in_p && annotation == 0 && n == "line-break") {
      text += '\n';
    }
  };
  ev.end = [&](std::string_view name) {
    auto n = local_name(name);
    if (n == "table") {
      in_table = false;
    } else if (!in_table) {
      return;
    } else if (n == "annotation") {
      --annotation;
    } else if (n == "p") {
      in_p = false;
    } else if (n == "table-cell" || n == "covered-table-cell") {
      in_cell = false;
      if (has_value) {
        // With col at 2 and a repeat of 3, the value goes to columns 2, 3 and 4 and the next cell
        // starts at 5. Blank cells skip the loop, so a long blank filler costs only the addition.
        for (std::uint64_t k = 0; k < col_repeat && !too_many; ++k) {
          if (++cells > kMaxSheetCells) too_many = true;
          row_cells.emplace_back(col + k, text);
        }
      }
      col += col_repeat;
    } else if (n == "table-row") {
      // Counted before any is stored: a repeat must not fill memory first.
      if (!row_cells.empty() && row_repeat > (kMaxSheetCells - std::min(cells, kMaxSheetCells)) / row_cells.size())
        too_many = true;
      if (!row_cells.empty() && !too_many) {
        // With row at 4 and a repeat of 3, the cells are stored in rows 4, 5 and 6 and the next
        // row is 7. A row without values only moves the position.
        for (std::uint64_t k = 0; k < row_repeat && !too_many; ++k) {
          for (const auto& [c, t] : row_cells) {
            // The positions are 64-bit because repeats can push them far out; they are checked
            // here before being narrowed to the map's 32-bit keys.
            if (++cells > kMaxSheetCells || row + k > UINT32_MAX || c > UINT32_MAX) {
              too_many = true;
              break;
            }
            sheets.back().cells[{static_cast<std::uint32_t>(row + k), static_cast<std::uint32_t>(c)}] = t;
          }
        }
      }
      row += row_repeat;
    }
  };
  ev.text = [&](std::string_view s) {
    if (in_p && annotation == 0) text += s;
  };
  auto end = stream(content->text, ev, deadline);
  // The deadline and the cap are tested before well-formedness, so either is reported as a limit.
  // Malformed XML fails the whole workbook, as one part holds all its sheets.
  if (end == XmlEnd::timed_out) return limit(deadline.error());
  if (too_many) return limit(parse_error(std::string(kPartTooLarge)));
  if (end == XmlEnd::xml_error) return fail("content part content.xml is not well-formed XML");
  std::string out;
  for (const Sheet& sheet : sheets) {
    if (auto added = append_sheet(out, sheet, deadline); !added) return limit(added.error());
  }
  return out;
}

}  // namespace

std::expected<std::string, RagError> spreadsheet_text(std::string_view package, std::string_view extension,
                                                      const Deadline& deadline) {
  using Reader = std::expected<std::string, OpenFailure> (*)(std::string_view, const Deadline&);
  const Reader xls = xls_text;
  const Reader xlsb = xlsb_text;
  std::vector<Reader> readers;
  // The comparison is exact and expects no dot: "xlsx" picks its reader directly, while "XLSX" or
  // an empty extension falls through to trying the formats in turn.
  if (extension == "xls" || extension == "xla") {
    readers = {xls};
  } else if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") {
    readers = {xlsx_text};
  } else if (extension == "xlsb") {
    readers = {xlsb};
  } else if (extension == "ods") {
    readers = {ods_text};
  } else {
    // The first reader that succeeds wins. An ordinary failure moves on to the next format and its
    // message is dropped; a limit is returned at once, since the same deadline applies to every
    // attempt.
    for (Reader r : {xls, xlsx_text, xlsb, ods_text}) {
      auto text = r(package, deadline);
      if (text) return std::move(*text);
      if (text.error().limit) return std::unexpected(text.error().error);
    }
    return std::unexpected(parse_error("Cannot detect file format"));
  }
  // With a known extension, only its own reader runs and that reader's error is what the caller
  // sees.
  auto text = readers.front()(package, deadline);
  if (!text) return std::unexpected(text.error().error);
  return std::move(*text);
}

// `bytes` stays alive until the reader returns, which the zip readers depend on because their
// archive reads straight from it.
std::expected<std::string, RagError> parse_spreadsheet(const Document& doc, const Deadline& deadline) {
  auto bytes = read_capped(doc, kTwentyMiB, "File too large (max 20MB)");
  if (!bytes) return std::unexpected(bytes.error());
  std::string extension = doc.path().extension().string();
  // extension() includes the dot, so ".ods" becomes "ods"; a file name without one leaves the text
  // empty and the format is detected.
  if (!extension.empty()) extension.erase(0, 1);
  return spreadsheet_text(*bytes, extension, deadline);
}

}  // namespace plugins::rag
