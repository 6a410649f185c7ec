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
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/plugin.h"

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

std::expected<std::string, RagError> parse_document(const std::filesystem::path& path, std::string_view file_type);

// The readers.
std::expected<std::string, RagError> read_text_auto(const std::filesystem::path& path);
std::expected<std::string, RagError> parse_csv(const std::filesystem::path& path);
std::expected<std::string, RagError> parse_pdf(const std::filesystem::path& path);

// Text of bytes: a byte-order mark decides, else valid UTF-8, else the legacy
// Western encoding; malformed sequences read as UTF-8 with U+FFFD.
std::string decode_text_auto(std::string_view bytes);
// The MIME type the leading bytes show, or empty when none.
std::string sniff_mime(std::string_view head);

// The path the command may read, or the refusal's text.
using Admit = std::function<std::expected<std::filesystem::path, std::string>(std::string_view path_text)>;
enum class LogLevel { error, info };
using Log = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

struct RagOptions {
  Admit admit;  // required
  Log log;      // null: nothing logged
};

std::shared_ptr<platform::desktop::Plugin> make_rag_plugin(RagOptions options);

}  // namespace plugins::rag
