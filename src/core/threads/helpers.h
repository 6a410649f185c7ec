#pragma once
// The files of a thread and the per-thread locks.
//
// "thread.json" is one pretty-printed JSON value; "messages.jsonl" holds one
// compact JSON value per line, each ended by a line feed. Objects are written
// with their members in byte order of their names at every depth. Both files
// are replaced through a temporary sibling and a rename, so a reader never sees
// half a file; only the append of a new message writes in place, and the next
// append repairs a last line that a crash cut short.
//
// Whoever changes a thread's files holds the thread's lock from
// get_lock_for_thread for the whole read-change-write.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/sync.h"

namespace app_lib::core::threads::helpers {

inline constexpr std::string_view kLogTarget = "app_lib::core::threads::helpers";

using Messages = std::vector<nlohmann::json>;

// Writes "thread.json" pretty-printed through "thread.json.tmp" and a rename.
// The thread's folder must exist; the caller holds the thread's lock.
[[nodiscard]] std::expected<void, std::string> update_thread_metadata(const std::filesystem::path& data_folder,
                                                                      std::string_view thread_id,
                                                                      const nlohmann::json& value);

// The lines of a messages file up to the first that is not one JSON value
// (not UTF-8, not exactly one JSON value, or empty), in file order, and that
// line's number (from 1) and whether any bytes follow it. A missing file is
// empty; an open or read error is the error.
struct MessageLines {
  Messages messages;
  std::optional<std::size_t> corrupt_line;
  bool lines_after_corrupt = false;
};
[[nodiscard]] std::expected<MessageLines, std::string> read_message_lines(const std::filesystem::path& path);

// The messages of the file before its first corrupt line, with a warning
// naming that line.
[[nodiscard]] std::expected<Messages, std::string> read_messages_at_path(const std::filesystem::path& path,
                                                                         std::string_view thread_id);

// Replaces the file with the messages, one compact line each, through a
// temporary sibling "<path>.tmp-<pid>-<nanoseconds>" that is flushed to disk
// and renamed over it. On failure the file keeps its previous content. A file
// with lines after a corrupt line is first kept whole, linked as
// "<path>.corrupt-<pid>-<nanoseconds>", as the rewrite will not hold them.
[[nodiscard]] std::expected<void, std::string> write_messages_to_file(const std::filesystem::path& path,
                                                                      const Messages& messages);

// Appends one compact line, first repairing a last line that is not one JSON
// value (dropping it) and ending an unterminated last line.
[[nodiscard]] std::expected<void, std::string> append_message_line(const std::filesystem::path& path,
                                                                   std::string_view thread_id,
                                                                   const nlohmann::json& message);

// The one lock of a thread id, made on first request and kept for the life of
// the process (also after the thread is deleted). Tasks await it; a blocking
// thread takes it with the runtime's block_on.
using ThreadLock = std::shared_ptr<platform::async::Mutex>;
ThreadLock get_lock_for_thread(std::string_view thread_id);

// One JSON value (white space around it allowed); the error is the parser's text.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// The whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Compact and pretty forms of the two files; the error is the serialiser's.
[[nodiscard]] std::expected<std::string, std::string> compact_json(const nlohmann::json& value);
[[nodiscard]] std::expected<std::string, std::string> pretty_json(const nlohmann::json& value);

}  // namespace app_lib::core::threads::helpers
