/*
 * Turns a document into plain text and serves that as the deferred command "parse_document". The
 * command checks its arguments, starts a detached thread, waits there for one of two parse slots,
 * asks the admit callback for the file, and logs before parsing. Dispatch goes by an extension or
 * MIME string; a type it does not know is guessed from the file's first bytes and dispatched again
 * under the guessed name. Size caps are checked before content is loaded, and the CSV and PDF
 * readers also poll a deadline. Failures travel as RagError values and become JSON only when the
 * command answers.
 */
#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "platform/facts/small_file.h"
#include "platform/text/web_encoding.h"

namespace plugins::rag {

namespace detail {

namespace fs = std::filesystem;

// For ENOENT on Linux this typically gives "No such file or directory (os error 2)".
std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// An open descriptor is preferred to the path, so the size describes the file that will be read
// even if the name has since been pointed elsewhere. Any negative descriptor means the path is
// used.
std::expected<std::uintmax_t, RagError> stat_size(const Document& doc) {
  struct stat st {};
  const int rc = doc.fd() >= 0 ? ::fstat(doc.fd(), &st) : ::stat(doc.path().c_str(), &st);
  if (rc != 0) return std::unexpected(RagError{RagErrorKind::IoError, io_text(errno)});
  return static_cast<std::uintmax_t>(st.st_size);
}

// Returns up to limit bytes from the start of the file; a shorter file gives a shorter string and
// an empty file an empty one, neither being an error. A descriptor from the document is borrowed,
// while one opened here belongs to the local owner and lasts until return.
std::expected<std::string, RagError> read_prefix(const Document& doc, std::size_t limit) {
  platform::facts::UniqueFd own;
  int fd = doc.fd();
  if (fd < 0) {
    // Never waiting on a FIFO at the name, nor reading a device.
    auto opened = platform::facts::open_regular_file(doc.path());
    if (!opened) return std::unexpected(RagError{RagErrorKind::IoError, io_text(opened.error().value())});
    own = std::move(opened->fd);
    fd = own.get();
  }
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    // pread takes an explicit offset and leaves the descriptor's position alone, so sniffing the
    // head and then reading the whole file through the same descriptor both start at byte 0. It
    // may return fewer bytes than asked, hence the loop.
    const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RagError{RagErrorKind::IoError, io_text(errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero padding that was never overwritten when the file ended before limit.
  bytes.resize(got);
  return bytes;
}

// The cap is inclusive: a file of exactly cap bytes passes. Exceeding it is a ParseError carrying
// the caller's text, whereas a failing stat or read stays an IoError.
std::expected<std::string, RagError> read_capped(const Document& doc, std::uintmax_t cap, std::string_view too_large) {
  auto size = stat_size(doc);
  if (!size) return std::unexpected(size.error());
  if (*size > cap) return std::unexpected(RagError{RagErrorKind::ParseError, std::string(too_large)});
  // A file that grew since the size check is still bounded by the cap.
  return read_prefix(doc, static_cast<std::size_t>(*size));
}

// Runs ICU's conversion with no output buffer, purely to have the input checked. Such a call
// normally ends in a buffer overflow status, so a general failure test would reject good text; the
// two codes for malformed input are compared instead. The length is narrowed to int32_t, which the
// readers' size caps keep within range.
bool valid_utf8(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

// Round-trips through UTF-16, where ICU puts U+FFFD in place of malformed sequences, so the result
// is valid UTF-8 whatever the input.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace detail

namespace {

using namespace detail;

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using nlohmann::json;

// Signatures sit at the start of a file, but the stream and archive part names that tell Office
// formats apart are found only if they fall within this many bytes.
constexpr std::size_t kSniffBytes = 8192;

// Two parses at most: each holds a whole document (up to 50 MiB) in memory.
std::counting_semaphore<2> g_parse_slots{2};

// True for an empty string as well, which is how a PDF without any extracted text is recognised.
// moveIndex32 steps by code point, so a surrogate pair is never examined as two halves.
bool only_space(const std::string& utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    if (!is_unicode_space(static_cast<char32_t>(u.char32At(i)))) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Entries must be lower case, because the type is lower-cased before the search. This table is
// consulted before the CSV, Office and HTML branches, so adding "csv" here would bypass parse_csv.
// Keep the array size equal to the number of entries: too large a size leaves empty views at the
// end, and those would match an empty type.
constexpr std::array<std::string_view, 119> kTextTypes = {
    "txt",   "text/plain", "md",      "text/markdown", "js",         "mjs",      "cjs",   "ts",
    "mts",   "cts",        "jsx",     "tsx",           "py",         "pyw",      "pyi",   "c",
    "h",     "cpp",        "cc",      "cxx",           "hpp",        "hh",       "hxx",   "rs",
    "go",    "swift",      "zig",     "java",          "kt",         "kts",      "scala", "groovy",
    "clj",   "cljs",       "hs",      "lhs",           "ml",         "mli",      "f",     "f77",
    "f90",   "f95",        "f03",     "f08",           "rb",         "php",      "lua",   "pl",
    "pm",    "r",          "jl",      "vbs",           "asm",        "s",        "m",     "mm",
    "pas",   "pp",         "erl",     "hrl",           "ex",         "exs",      "cs",    "fs",
    "vb",    "xaml",       "csproj",  "sln",           "cu",         "cuh",      "hlsl",  "glsl",
    "cg",    "shader",     "sh",      "bash",          "zsh",        "fish",     "ps1",   "psm1",
    "bat",   "cmd",        "css",     "scss",          "sass",       "less",     "vue",   "svelte",
    "astro", "asp",        "aspx",    "jsp",           "json",       "jsonc",    "yaml",  "yml",
    "toml",  "xml",        "ini",     "cfg",           "conf",       "config",   "env",   "properties",
    "lock",  "sql",        "graphql", "gql",           "tex",        "rst",      "adoc",  "textile",
    "log",   "diff",       "patch",   "gitignore",     "dockerfile", "makefile", "cmake"};

bool in(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

// Both messages begin with "Document parsing failed unexpectedly", and the command handler
// compares that prefix to decide whether to log an error. Change the wording in both places or
// that log line disappears.
std::expected<std::string, RagError> guarded_parse(const Document& doc, std::string_view type) {
  try {
    return parse_document(doc, type);
  } catch (const std::exception& e) {
    // A reader's library failing unexpectedly must not take the process down.
    return std::unexpected(
        RagError{RagErrorKind::ParseError, fmt::format("Document parsing failed unexpectedly: {}", e.what())});
  } catch (...) {
    return std::unexpected(RagError{RagErrorKind::ParseError, "Document parsing failed unexpectedly: unknown panic"});
  }
}

}  // namespace

// Produces an object with a single key naming the kind, such as {"IoError": "..."}. The return
// after the switch covers a value outside the enumerators.
json to_json(const RagError& error) {
  switch (error.kind) {
    case RagErrorKind::ParseError: return json{{"ParseError", error.message}};
    case RagErrorKind::UnsupportedFileType: return json{{"UnsupportedFileType", error.message}};
    case RagErrorKind::IoError: return json{{"IoError", error.message}};
  }
  return json{{"ParseError", error.message}};
}

// Tries the cheapest certain answers first: escape sequences in pure 7-bit data, then strict UTF-8
// validity, and the statistical detector last. The result is a label that decode_text_auto can
// look up again.
std::string guess_encoding(std::string_view bytes) {
  bool ascii = true, escapes = false;
  for (std::size_t i = 0; i < bytes.size() && ascii; ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) ascii = false;
    if (bytes[i] != '\x1B') continue;
    // An escape as the last byte is fine: substr at the end of the view gives an empty sequence,
    // which matches none of the four and ends the scan.
    std::string_view seq = bytes.substr(i + 1, 2);
    if (seq == "(B" || seq == "(J" || seq == "$@" || seq == "$B") {
      escapes = true;
    } else {
      // An escape that is not one of the Japanese mail encoding's own.
      escapes = false;
      break;
    }
  }
  // Has to come before the UTF-8 test, since 7-bit bytes are always valid UTF-8 and ISO-2022-JP
  // text would otherwise be returned with its raw escapes. Plain ASCII without escapes falls
  // through and is reported as UTF-8.
  if (ascii && escapes) return "ISO-2022-JP";
  if (valid_utf8(bytes)) return "UTF-8";
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                          &uchardet_delete);
  std::string name;
  if (detector && uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) == 0) {
    // Signals the end of input so the detector settles on a result; the charset must be asked for
    // after this. If detection fails, name stays empty and the first table entry turns it into
    // windows-1252.
    uchardet_data_end(detector.get());
    name = lower(uchardet_get_charset(detector.get()));
  }
  // The detector's names are read as web labels ("iso-8859-1" is
  // windows-1252, "euc-kr" its Windows superset); its few names of its own
  // are mapped first. A name no web decoder has, and the encodings that
  // decode to nothing but a replacement character, read as windows-1252.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDetectorNames = {{
      {"", "windows-1252"},
      {"uhc", "euc-kr"},
      {"mac-cyrillic", "x-mac-cyrillic"},
  }};
  // The loop carries on after a replacement, so a label must not equal the detected name of a
  // later entry, or it would be mapped twice.
  for (const auto& [detected, label] : kDetectorNames) {
    if (name == detected) name = label;
  }
  auto encoding = platform::text::encoding_for_label(name);
  if (!encoding || encoding->name == "replacement") return "windows-1252";
  return std::string(encoding->name);
}

// The mark's bytes are removed before decoding. For example, FF FE 41 00 becomes the two bytes 41
// 00, read as UTF-16LE, which is "A".
std::string decode_text_auto(std::string_view bytes) {
  // A byte-order mark outweighs any guess and is not part of the text.
  std::string_view label;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    label = "UTF-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    label = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    label = "UTF-16BE";
  }
  const std::string guessed = label.empty() ? guess_encoding(bytes) : std::string(label);
  // Valid UTF-8 is returned unchanged. Malformed bytes behind a UTF-8 mark do not qualify and go
  // on to the decoder.
  if (guessed == "UTF-8" && valid_utf8(bytes)) return std::string(bytes);
  return platform::text::decode(bytes, *platform::text::encoding_for_label(guessed));
}

// Maps leading bytes to a MIME type; an empty result means nothing was recognised, which
// parse_document takes as plain text. Some results, such as "image/png", have no reader and exist
// so that the file is refused by name instead of being decoded as text.
std::string sniff_mime(std::string_view h) {
  auto starts = [&](std::string_view sig) { return h.starts_with(sig); };
  // The literal is split because E is a hexadecimal digit and would otherwise be absorbed into the
  // \x7F escape.
  if (starts("\x7F"
             "ELF"))
    return "application/x-executable";
  if (starts("%PDF")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a general container, with its form type at bytes 8 to 11. The length test must come
  // first, as substr(8, 4) throws on a view shorter than 8 bytes.
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("{\\rtf")) return "application/rtf";
  if (starts("SQLite format 3")) return "application/vnd.sqlite3";
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    // A compound file: a workbook names its stream "Workbook" (or "Book")
    // in the directory, in UTF-16.
    constexpr std::string_view kWorkbook("W\0o\0r\0k\0b\0o\0o\0k\0\0\0", 18);
    // Explicit lengths keep the embedded zero bytes: "Book" takes 4 × 2 bytes plus a 2-byte
    // terminator, 10 in all. The terminator makes the name end there, and the capital B keeps this
    // pattern from matching inside "Workbook".
    constexpr std::string_view kBook("B\0o\0o\0k\0\0\0", 10);
    if (h.find(kWorkbook) != std::string_view::npos || h.find(kBook) != std::string_view::npos)
      return "application/vnd.ms-excel";
    // Any other compound file is reported as a Word document, which parse_document answers with
    // the legacy format error.
    return "application/msword";
  }
  if (starts("PK\x03\x04")) {
    // Office documents name their main part early in the archive.
    if (h.find("word/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (h.find("xl/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (h.find("ppt/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    if (h.find("application/vnd.oasis.opendocument.spreadsheet") != std::string_view::npos)
      return "application/vnd.oasis.opendocument.spreadsheet";
    return "application/zip";
  }
  // Markup may follow leading blanks, so these tests use the trimmed view, while the shell script
  // test below still needs "#!" at byte 0. Sixteen bytes are enough for the longest prefix,
  // "<!doctype html", which has 14.
  std::string_view t = h;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  std::string head = lower(t.substr(0, 16));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  if (head.starts_with("<?xml")) return "text/xml";
  if (starts("#!/bin/sh") || starts("#!/bin/bash") || starts("#!/usr/bin/env")) return "text/x-shellscript";
  return {};
}

std::expected<std::string, RagError> read_text_auto(const Document& doc) {
  auto bytes = read_capped(doc, kFiftyMiB, "File too large (max 50MB)");
  if (!bytes) return std::unexpected(bytes.error());
  return decode_text_auto(*bytes);
}

// A single pass over the bytes with a small state machine, writing fields joined by ", " and one
// line per record. The input a,"b ""x""",c comes out as a, b "x", c because a doubled quote inside
// a quoted field stands for one quote. Records may differ in their number of fields, and the first
// one is treated like the rest.
std::expected<std::string, RagError> parse_csv(const Document& doc, const Deadline& deadline) {
  // The size is the file's metadata, an I/O error as in every reader; a read
  // that fails after it is the CSV reader's own error.
  auto size = stat_size(doc);
  if (!size) return std::unexpected(size.error());
  if (*size > kTwentyMiB) return std::unexpected(RagError{RagErrorKind::ParseError, "File too large (max 20MB)"});
  auto bytes = read_prefix(doc, static_cast<std::size_t>(*size));
  if (!bytes) return std::unexpected(RagError{RagErrorKind::ParseError, bytes.error().message});
  const std::string& s = *bytes;
  std::string out;
  std::vector<std::string> fields;
  std::string field;
  // in_record separates a blank line, which is skipped, from a record whose only field is empty: a
  // line holding just "" sets it and so produces an empty output line.
  bool quoted = false, in_record = false;
  // A quote opens a quoted field only as the field's first character;
  // anywhere else it is part of the text.
  bool field_start = true;
  std::size_t record = 1;
  auto end_record = [&]() -> std::expected<void, RagError> {
    // The last field has no comma after it, so it is added here; "a," therefore yields two fields,
    // the second empty. A moved-from string has unspecified contents, so it is cleared before
    // reuse.
    fields.push_back(std::move(field));
    field.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Validated per field, after splitting. That works on raw bytes because the separators and
      // quotes are ASCII and never occur inside a multi-byte UTF-8 sequence.
      if (!valid_utf8(fields[i])) {
        return std::unexpected(RagError{
            RagErrorKind::ParseError,
            fmt::format("CSV parse error: record {} (line {}, field: {}): invalid utf-8", record - 1, record, i)});
      }
      if (i) out += ", ";
      out += fields[i];
    }
    out += '\n';
    fields.clear();
    ++record;
    in_record = false;
    return {};
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          // field_start stays false after the closing quote, so text following it is appended to
          // the same field: "a"b gives ab, and a further quote would be kept literally.
          quoted = false;
        }
      } else {
        // Commas and line breaks inside quotes land here as ordinary text, so a quoted field may
        // span several lines and its breaks reach the output.
        field += c;
      }
      continue;
    }
    if (c == '"' && field_start) {
      quoted = true;
      in_record = true;
      field_start = false;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      in_record = true;
      field_start = true;
    } else if (c == '\r' || c == '\n') {
      // CRLF counts as one line end, and a lone CR or LF also ends a record.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      field_start = true;
      // Empty lines hold no record.
      if (!in_record && field.empty()) continue;
      if (deadline.passed()) return std::unexpected(deadline.error());
      auto ended = end_record();
      if (!ended) return std::unexpected(ended.error());
    } else {
      field += c;
      in_record = true;
      field_start = false;
    }
  }
  // Closes a final record that has no line end after it, including one whose quoted field was
  // never closed.
  if (in_record || !field.empty()) {
    auto ended = end_record();
    if (!ended) return std::unexpected(ended.error());
  }
  return out;
}

// Extracts text page by page, with the deadline checked between pages; a page already being
// extracted is not interrupted.
std::expected<std::string, RagError> parse_pdf(const Document& file, const Deadline& deadline) {
  auto bytes = read_capped(file, kTwentyMiB, "File too large (max 20MB)");
  if (!bytes) return std::unexpected(bytes.error());
  // poppler wants a mutable std::vector<char> and, when loading succeeds, swaps its contents into
  // the document, so the bytes are copied out of the string first.
  std::vector<char> data(bytes->begin(), bytes->end());
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
  if (!doc)
    return std::unexpected(RagError{RagErrorKind::ParseError, "PDF parse error: the document could not be loaded"});
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    if (deadline.passed()) return std::unexpected(deadline.error());
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is left out together with its separator, and the remaining
    // pages are still read.
    if (!page) continue;
    auto utf8 = page->text().to_utf8();
    text.append(utf8.begin(), utf8.end());
    if (i + 1 < doc->pages()) text += '\n';
  }
  // Page separators count as whitespace, so a document of three blank pages, whose text is "\n\n",
  // is reported here instead of succeeding with nothing useful. A document with no pages ends up
  // here too.
  if (only_space(text)) {
    return std::unexpected(
        RagError{RagErrorKind::ParseError,
                 "PDF appears to be image-based or scanned. OCR is not supported yet. Please use a text-based PDF."});
  }
  return text;
}

// Fetches the deadline once. The overload below hands the same one on when it calls itself, so
// guessing the type does not buy extra time.
std::expected<std::string, RagError> parse_document(const Document& doc, std::string_view file_type) {
  return parse_document(doc, file_type, Deadline::from_env());
}

// The type matches regardless of case and may be an extension without its dot or a MIME type;
// ".pdf" matches no branch and is settled by content. A known type is trusted over what the file
// holds: sniffing is reached only when none of the branches apply.
std::expected<std::string, RagError> parse_document(const Document& doc, std::string_view file_type,
                                                    const Deadline& deadline) {
  const std::string t = lower(file_type);
  if (in(t, {"pdf", "application/pdf"})) return parse_pdf(doc, deadline);
  if (std::find(kTextTypes.begin(), kTextTypes.end(), t) != kTextTypes.end()) return read_text_auto(doc);
  if (in(t, {"csv", "text/csv"})) return parse_csv(doc, deadline);
  if (in(t, {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xls",
             "application/vnd.ms-excel", "ods", "application/vnd.oasis.opendocument.spreadsheet"})) {
    return parse_spreadsheet(doc, deadline);
  }
  if (in(t, {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}))
    return parse_pptx(doc, deadline);
  if (in(t, {"html", "htm", "text/html"})) return parse_html(doc, deadline);
  if (in(t, {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}))
    return parse_docx(doc, deadline);
  if (in(t, {"doc", "application/msword"}))
    return std::unexpected(RagError{RagErrorKind::ParseError, std::string(kLegacyDoc)});

  auto head = read_prefix(doc, kSniffBytes);
  // A failed read is not reported here; read_text_auto tries the file again and returns its own
  // error.
  if (!head) return read_text_auto(doc);
  const std::string mime = sniff_mime(*head);
  if (mime.empty()) return read_text_auto(doc);
  // Stops the recursion. With type "foo" and PNG content, the first pass sniffs "image/png" and
  // calls again with it; no branch takes that, the second sniff gives the same name, and the error
  // carries "image/png".
  if (mime == t) return std::unexpected(RagError{RagErrorKind::UnsupportedFileType, t});
  return parse_document(doc, mime, deadline);
}

std::shared_ptr<desktop::Plugin> make_rag_plugin(RagOptions options) {
  // Without a logger a function that does nothing is used, so the handler can call log
  // unconditionally. admit gets no such default, yet it is called for every type but the legacy
  // Word ones, so the options must supply it.
  auto log = options.log ? options.log : Log([](LogLevel, std::string_view, std::string_view) {});
  auto admit = options.admit;
  desktop::CommandTable table;
  // Bad arguments are rejected at once, before a thread is started. The callbacks, resolver and
  // strings are captured by value because the detached thread can outlive this call.
  table.deferred("parse_document", [admit, log](desktop::Invoke inv) {
    auto path = desktop::arg<std::string>(inv, "filePath");
    if (!path) return inv.resolver.reject(path.error());
    auto type = desktop::arg<std::string>(inv, "fileType");
    if (!type) return inv.resolver.reject(type.error());
    // Parsing blocks for as long as the document takes: a thread of its own,
    // never a worker of the async runtime.
    std::thread([admit, log, resolver = inv.resolver, path = *path, type = *type] {
      // A third request waits here in its own thread until a slot is released. The slot covers
      // admission as well as parsing.
      g_parse_slots.acquire();
      // A placeholder, as the type needs some initial state; both branches below overwrite it.
      std::expected<std::string, RagError> result = std::unexpected(RagError{RagErrorKind::ParseError, ""});
      // The legacy-format answer needs no file.
      const bool legacy = in(lower(type), {"doc", "application/msword"});
      auto admitted = legacy ? std::expected<AdmittedFile, std::string>(AdmittedFile{fs::path(path), {}}) : admit(path);
      if (!admitted) {
        // As for a file whose size cannot be read: the line without a size, then the error.
        log(LogLevel::info, kLogTarget, fmt::format("Parsing document (type: {})", type));
        result = std::unexpected(RagError{RagErrorKind::IoError, admitted.error()});
      } else {
        // The document is given the bare descriptor while admitted keeps holding it, so admitted
        // has to stay alive until parsing is over.
        const Document doc(admitted->path, admitted->fd.get());
        auto size = stat_size(doc);
        log(LogLevel::info, kLogTarget,
            size ? fmt::format("Parsing document (type: {}, bytes: {})", type, *size)
                 : fmt::format("Parsing document (type: {})", type));
        // A size that could not be read only shortens the log line. Parsing still goes ahead, and
        // the reader reports its own error.
        result = guarded_parse(doc, type);
        if (!result && result.error().message.starts_with("Document parsing failed unexpectedly")) {
          log(LogLevel::error, kLogTarget, fmt::format("Document parsing panicked (type: {})", type));
        }
      }
      // Released before the answer is delivered, so converting and sending a large result does not
      // hold up the next document.
      g_parse_slots.release();
      if (result) return resolver.resolve(json(*result));
      resolver.reject(to_json(result.error()));
    }).detach();
  });
  return desktop::PluginBuilder("rag").commands(std::move(table)).build();
}

}  // namespace plugins::rag
