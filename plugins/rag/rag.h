#pragma once
// The document plugin ("rag"): "parse_document" turns a local document into
// plain text for retrieval, or answers why it cannot, as {"<Variant>": text}.
//
//   auto plugin = rag::make_rag_plugin({.admit = admit_fn, .log = log_fn});
//   auto text = rag::parse_document("/data/notes.md", "md");   // blocking
//
// The command reads only files the application admits (the data folder, or a
// file this process's dialog returned); the admission is the caller's, so the
// plugin does not depend on the application's folder rules. Work runs on the
// async runtime's blocking pool; at most two parses run at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/plugin.h"
#include "platform/facts/child_process.h"

namespace plugins::rag {

enum class RagErrorKind { ParseError, UnsupportedFileType, IoError };

struct RagError {
  RagErrorKind kind;
  std::string message;
};

// {"ParseError": "..."} and the like.
nlohmann::json to_json(const RagError& error);

inline constexpr std::uintmax_t kTwentyMiB = 20'971'520;
inline constexpr std::uintmax_t kFiftyMiB = 52'428'800;
inline constexpr std::string_view kLegacyDoc =
    "Legacy .doc files are not supported. Save the file as .docx or .md and try again.";
inline constexpr std::string_view kLogTarget = "rag_plugin::commands";

// A zip part may expand to at most 128 MiB and at most 100 times its packed
// size: a small document must not unpack into gigabytes.
inline constexpr std::uint64_t kPartMaxBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kPartMaxRatio = 100;
inline constexpr std::string_view kPartTooLarge = "Document part too large";
inline constexpr const char* kParseTimeoutEnv = "QUORREL_RAG_PARSE_TIMEOUT_S";

// How long one parse may run; the readers look between pages, entries, rows
// and XML chunks, so a hostile document cannot hold a parse slot for ever.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  long long seconds = 60;  // named in the timeout message

  // From QUORREL_RAG_PARSE_TIMEOUT_S (whole seconds, default 60), from now.
  static Deadline from_env();
  bool passed() const { return std::chrono::steady_clock::now() >= at; }
  RagError error() const;  // "Document parsing timed out after <n>s"
};

// The file a reader reads: a path the reader opens itself, or a descriptor
// the caller already opened (the path then only names the file: a workbook's
// format follows its extension). Reading a descriptor starts at its first
// byte whatever its offset, so one descriptor serves several readers.
class Document {
 public:
  Document(std::filesystem::path path) : path_(std::move(path)) {}  // NOLINT: a path reads as a document
  Document(const std::string& path) : path_(path) {}                // NOLINT
  Document(const char* path) : path_(path) {}                       // NOLINT
  Document(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }  // -1: the path is opened

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

std::expected<std::string, RagError> parse_document(const Document& doc, std::string_view file_type);
std::expected<std::string, RagError> parse_document(const Document& doc, std::string_view file_type,
                                                    const Deadline& deadline);

// The readers.
std::expected<std::string, RagError> read_text_auto(const Document& doc);
std::expected<std::string, RagError> parse_csv(const Document& doc, const Deadline& deadline = Deadline::from_env());
std::expected<std::string, RagError> parse_pdf(const Document& doc, const Deadline& deadline = Deadline::from_env());
std::expected<std::string, RagError> parse_docx(const Document& doc, const Deadline& deadline = Deadline::from_env());
std::expected<std::string, RagError> parse_pptx(const Document& doc, const Deadline& deadline = Deadline::from_env());
// The workbook's format follows the path's extension (case-sensitive); any
// other extension tries each format in turn.
std::expected<std::string, RagError> parse_spreadsheet(const Document& doc,
                                                       const Deadline& deadline = Deadline::from_env());

// HTML rendered as plain text in lines of at most kHtmlColumns columns.
inline constexpr std::size_t kHtmlColumns = 80;
std::expected<std::string, RagError> parse_html(const Document& doc, const Deadline& deadline = Deadline::from_env());
std::expected<std::string, RagError> html_text(std::string_view html, const Deadline& deadline);

// The word-processing and presentation readers on a package already in memory.
std::expected<std::string, RagError> docx_text(std::string_view package, const Deadline& deadline);
std::expected<std::string, RagError> pptx_text(std::string_view package, const Deadline& deadline);
std::expected<std::string, RagError> spreadsheet_text(std::string_view package, std::string_view extension,
                                                      const Deadline& deadline);
// The slide number of a presentation part's name, or none when it names no slide.
std::optional<std::uint32_t> slide_number(std::string_view entry_name);

// Text of bytes: a byte-order mark decides, else the guess of
// guess_encoding; malformed sequences read as U+FFFD.
std::string decode_text_auto(std::string_view bytes);
// ISO-2022-JP for ASCII holding its escapes, UTF-8 when valid, else the
// charset detector's legacy guess, as the web encoding's name.
std::string guess_encoding(std::string_view bytes);
// The MIME type the leading bytes show, or empty when none.
std::string sniff_mime(std::string_view head);

// A file the command may read, opened by the admission check itself: the
// readers read that descriptor, never the path again, so a file put in the
// path's place after the check is not what is read.
struct AdmittedFile {
  std::filesystem::path path;
  platform::facts::UniqueFd fd;
};
// The admitted file, or why not (the refusal, or the open's system error).
using Admit = std::function<std::expected<AdmittedFile, std::string>(std::string_view path_text)>;
enum class LogLevel { error, info };
using Log = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

struct RagOptions {
  Admit admit;  // required
  Log log;      // null: nothing logged
};

std::shared_ptr<platform::desktop::Plugin> make_rag_plugin(RagOptions options);

}  // namespace plugins::rag
