#pragma once
// Where the chat threads live: "<data folder>/threads/<thread id>/" with
// "thread.json" (the thread's metadata) and "messages.jsonl" (its messages).
// A thread id becomes one folder name, so only an id that is a single plain
// path component is ever joined to a path; the operations taking an id fail
// for any other.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::core::threads::utils {

inline constexpr std::string_view kThreadsDirName = "threads";
inline constexpr std::string_view kThreadMetadataFile = "thread.json";
inline constexpr std::string_view kMessagesFile = "messages.jsonl";
inline constexpr std::string_view kInvalidThreadId = "Invalid thread id";

// Not empty, not "." or "..", and holding neither "/" nor NUL.
bool is_plain_component(std::string_view id);

std::filesystem::path get_data_dir(const std::filesystem::path& data_folder);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_thread_dir(const std::filesystem::path& data_folder,
                                                                               std::string_view thread_id);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_thread_metadata_path(
    const std::filesystem::path& data_folder, std::string_view thread_id);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_messages_path(
    const std::filesystem::path& data_folder, std::string_view thread_id);

// Creates the threads folder (and missing parents) when it does not exist.
[[nodiscard]] std::expected<void, std::string> ensure_data_dirs(const std::filesystem::path& data_folder);
// ensure_data_dirs, then the thread's folder; writes no file.
[[nodiscard]] std::expected<void, std::string> ensure_thread_dir_exists(const std::filesystem::path& data_folder,
                                                                        std::string_view thread_id);

}  // namespace app_lib::core::threads::utils
