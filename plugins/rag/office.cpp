// The word-processing (docx) and presentation (pptx) readers: a zip package
// read in memory with libzip, its XML parts streamed through expat.
#include <expat.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

namespace plugins::rag {

namespace detail {

RagError parse_error(std::string text) { return RagError{RagErrorKind::ParseError, std::move(text)}; }

// The string libzip returns belongs to the error, so this copies it; callers must build the text
// before zip_error_fini.
std::string zip_text(zip_error_t* error) { return fmt::format("Zip error: {}", zip_error_strerror(error)); }

struct FileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// With 0 as the third argument libzip neither copies nor frees `bytes`, so the caller must keep
// them alive as long as the returned Zip.
std::expected<Zip, RagError> open_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    auto text = zip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(parse_error(std::move(text)));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(source);
    auto text = zip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(parse_error(std::move(text)));
  }
  zip_error_fini(&error);
  return Zip(archive);
}

// One part, unpacked whole. The cap holds on the bytes actually produced, not
// only on the sizes the archive declares.
std::expected<std::string, PartError> read_part(zip_t* archive, zip_uint64_t index, const Deadline& deadline) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0)
    return std::unexpected(PartError{PartFault::unreadable, zip_text(zip_get_error(archive))});
  std::uint64_t cap = kPartMaxBytes;
  // The packed size lowers the cap: were the ratio 100, a part packed into 3,000 bytes could give
  // at most 300,000. Comparing with the quotient first keeps the product from overflowing; larger
  // parts just keep kPartMaxBytes.
  if ((st.valid & ZIP_STAT_COMP_SIZE) != 0 && st.comp_size <= kPartMaxBytes / kPartMaxRatio)
    cap = std::min(cap, st.comp_size * kPartMaxRatio);
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > cap) return std::unexpected(PartError{PartFault::too_large, {}});
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(PartError{PartFault::unreadable, zip_text(zip_get_error(archive))});
  std::string out;
  std::vector<char> buffer(kChunk);
  for (;;) {
    if (deadline.passed()) return std::unexpected(PartError{PartFault::timed_out, {}});
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(PartError{PartFault::unreadable, zip_text(zip_file_get_error(file.get()))});
    if (n == 0) break;
    // Tested before the append, so `out` never holds more than `cap` bytes; exactly `cap` is still
    // accepted.
    if (out.size() + static_cast<std::uint64_t>(n) > cap) return std::unexpected(PartError{PartFault::too_large, {}});
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

RagError part_rag_error(const PartError& e, const Deadline& deadline) {
  switch (e.fault) {
    case PartFault::too_large: return parse_error(std::string(kPartTooLarge));
    case PartFault::timed_out: return deadline.error();
    case PartFault::unreadable: break;
  }
  return parse_error(e.text);
}

// ZIP_FL_ENC_RAW compares the name's bytes as stored in the archive, without character set
// conversion. The -1 for a missing name becomes nullopt.
std::optional<zip_int64_t> locate(zip_t* archive, const std::string& name) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return index;
}

}  // namespace detail

namespace {

using namespace detail;
namespace fs = std::filesystem;

// The parser is created without namespace handling, so names arrive as written, prefix included.
// For the local name t, `w:t`, `a:t` and `t` match, while `w:rt` does not, as the character before
// its last t is no colon.
bool ends_with_tag(std::string_view name, std::string_view local) {
  // ":t" suffixes, and the bare local name.
  return name == local ||
         (name.size() > local.size() && name.ends_with(local) && name[name.size() - local.size() - 1] == ':');
}

// State shared by the expat handlers during one stream_xml call, which sets `xml` and `parser`.
// `xml` is a view, so the part's text must outlive the parse. `on` is a flag and not a depth: the
// end of a t element clears it.
struct Gather {
  std::string text;
  bool on = false;
  bool paragraphs = false;  // word documents end a paragraph with a blank line
  std::string_view xml;
  XML_Parser parser = nullptr;
  bool skip_end = false;
  bool in_cdata = false;  // a CDATA section's text is not gathered
};

// A self-closing tag (<w:t/>, <w:p/>) holds nothing and marks nothing; expat
// reports it as a start and an end, so the tag's own bytes tell it apart.
bool self_closing(const Gather& g) {
  const XML_Index at = XML_GetCurrentByteIndex(g.parser);
  const int count = XML_GetCurrentByteCount(g.parser);
  if (at < 0 || count < 2) return false;
  // The byte index counts from the start of the input, which is also the start of `xml`. For
  // `<w:t/>` at index 10 the count is 6 and `last` is 16, so the slash is looked for at 14.
  const auto last = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
  return last <= g.xml.size() && g.xml[last - 2] == '/';
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* g = static_cast<Gather*>(data);
  if (self_closing(*g)) {
    g->skip_end = true;
    return;
  }
  if (ends_with_tag(name, "t")) g->on = true;
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* g = static_cast<Gather*>(data);
  if (g->skip_end) {
    g->skip_end = false;
    return;
  }
  if (ends_with_tag(name, "t")) {
    // Each run ends with a space, so a word split over two runs reads as `Hel lo`. For docx,
    // paragraph_lines trims the last space of a line; for pptx it stays.
    g->text += ' ';
    g->on = false;
  }
  if (g->paragraphs && ends_with_tag(name, "p")) g->text += "\n\n";
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* g = static_cast<Gather*>(data);
  // Expat may deliver one text in several pieces, so it is appended and not assigned.
  if (g->on && !g->in_cdata) g->text.append(s, static_cast<std::size_t>(len));
}

// Expat hands a CDATA section's text to the character handler; only
// character data outside such sections counts as a run's text.
void XMLCALL on_cdata_start(void* data) { static_cast<Gather*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<Gather*>(data)->in_cdata = false; }

struct XmlResult {
  XmlEnd end;
  std::string error;  // the XML reader's description
};

// Streams `xml` in chunks into `g`; what was gathered before an error stays.
XmlResult stream_xml(std::string_view xml, Gather& g, const Deadline& deadline) {
  // The bytes were checked as UTF-8; a declared encoding must not reinterpret them.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return {XmlEnd::xml_error, "XML error: out of memory"};
  g.xml = xml;
  g.parser = parser.get();
  XML_SetUserData(parser.get(), &g);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
  std::size_t at = 0;
  // The loop runs at least once, so an empty part still reaches expat as final input and gives an
  // error instead of passing as an empty document.
  do {
    if (deadline.passed()) return {XmlEnd::timed_out, {}};
    const std::size_t n = std::min(kChunk, xml.size() - at);
    const bool last = at + n == xml.size();
    if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      return {XmlEnd::xml_error,
              fmt::format("XML error: {} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                          XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get()))};
    }
    at += n;
  } while (at < xml.size());
  return {XmlEnd::done, {}};
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Each line trimmed of Unicode white space; empty lines dropped.
std::string paragraph_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto len = static_cast<int32_t>(line.size());
    int32_t b = 0;
    while (b < len) {
      int32_t next = b;
      UChar32 c;
      U8_NEXT(s, next, len, c);
      if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
      b = next;
    }
    int32_t e = len;
    while (e > b) {
      int32_t prev = e;
      UChar32 c;
      // The lower bound is `b`, so the walk back stops where the leading trim ended. Two blanks,
      // `two` and U+3000 make 8 bytes: b is 2 and e goes from 8 to 5.
      U8_PREV(s, b, prev, c);
      if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
      e = prev;
    }
    // The newline goes before each further line, so none is left at the end. A line of white space
    // alone has b equal to e and is skipped.
    if (e > b) {
      if (!out.empty()) out += '\n';
      out.append(line.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
    }
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Takes whole seconds from 0 to 31,536,000 (365 days) and falls back to 60 for anything else:
// `12s` stops at the s, `-3` is out of range. With 0 the deadline has passed as soon as it is
// checked.
Deadline Deadline::from_env() {
  long long seconds = 60;
  const std::string text = platform::facts::env_or(kParseTimeoutEnv, "");
  if (!text.empty()) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old value would make a good
    // number look bad.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && v >= 0 && v <= 86'400 * 365) seconds = v;
  }
  return Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(seconds), seconds};
}

RagError Deadline::error() const { return parse_error(fmt::format("Document parsing timed out after {}s", seconds)); }

// Reads what stands between prefix and suffix: `slide+7.xml` and `slide007.xml` both give 7,
// `slide.xml` and `slide1a.xml` nothing. Different names can thus share a number, which matters
// for the sort in pptx_text.
std::optional<std::uint32_t> slide_number(std::string_view name) {
  constexpr std::string_view prefix = "ppt/slides/slide", suffix = ".xml";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested at every digit, so the next step cannot overflow 64 bits, however long the name is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<std::string, RagError> docx_text(std::string_view package, const Deadline& deadline) {
  auto archive = open_zip(package);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t index = zip_name_locate(archive->get(), "word/document.xml", 0);
  if (index < 0) return std::unexpected(parse_error("document.xml not found"));
  auto xml = read_part(archive->get(), static_cast<zip_uint64_t>(index), deadline);
  if (!xml) {
    // An unreadable part gets the same message as a missing one; the size and time limits keep
    // their own.
    if (xml.error().fault == PartFault::unreadable) return std::unexpected(parse_error("document.xml not found"));
    return std::unexpected(part_rag_error(xml.error(), deadline));
  }
  // Checked before parsing, so bad bytes give this message and not one from expat.
  if (!valid_utf8(*xml)) return std::unexpected(parse_error(std::string(kNotUtf8)));
  Gather g{.paragraphs = true};
  auto r = stream_xml(*xml, g, deadline);
  if (r.end == XmlEnd::timed_out) return std::unexpected(deadline.error());
  if (r.end == XmlEnd::xml_error) return std::unexpected(parse_error(std::move(r.error)));
  return paragraph_lines(g.text);
}

// Collects the slide names, sorts them by number and then reads them, as the archive's order need
// not be the order of slides. A part that cannot be unpacked or is not UTF-8 fails the whole
// presentation; no slides at all give an empty string.
std::expected<std::string, RagError> pptx_text(std::string_view package, const Deadline& deadline) {
  auto archive = open_zip(package);
  if (!archive) return std::unexpected(archive.error());
  struct Slide {
    std::uint32_t number;
    std::string name;
  };
  std::vector<Slide> slides;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    if (auto n = slide_number(name)) slides.push_back({*n, name});
  }
  // Stable, so names with equal numbers keep their archive order: slide01 stored before slide+1
  // stays first.
  std::stable_sort(slides.begin(), slides.end(), [](const Slide& a, const Slide& b) { return a.number < b.number; });
  std::string out;
  for (const Slide& slide : slides) {
    if (deadline.passed()) return std::unexpected(deadline.error());
    const zip_int64_t index = zip_name_locate(archive->get(), slide.name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::unexpected(parse_error(zip_text(zip_get_error(archive->get()))));
    auto xml = read_part(archive->get(), static_cast<zip_uint64_t>(index), deadline);
    if (!xml) return std::unexpected(part_rag_error(xml.error(), deadline));
    if (!valid_utf8(*xml)) return std::unexpected(parse_error(std::string(kNotUtf8)));
    Gather g;
    // A damaged slide keeps the text read before the damage.
    if (stream_xml(*xml, g, deadline).end == XmlEnd::timed_out) return std::unexpected(deadline.error());
    // The runs' own spaces stay: `Hello` and `World` add `Hello World ` and then the blank line.
    out += g.text;
    out += "\n\n";
  }
  return out;
}

std::expected<std::string, RagError> parse_docx(const Document& doc, const Deadline& deadline) {
  // The size limit applies before anything is unpacked, and `bytes` stays alive until docx_text
  // returns, as open_zip needs.
  auto bytes = read_capped(doc, kTwentyMiB, "File too large (max 20MB)");
  if (!bytes) return std::unexpected(bytes.error());
  return docx_text(*bytes, deadline);
}

std::expected<std::string, RagError> parse_pptx(const Document& doc, const Deadline& deadline) {
  auto bytes = read_capped(doc, kTwentyMiB, "File too large (max 20MB)");
  if (!bytes) return std::unexpected(bytes.error());
  return pptx_text(*bytes, deadline);
}

}  // namespace plugins::rag
