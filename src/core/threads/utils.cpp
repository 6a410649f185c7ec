/*
 * Builds the paths of a chat thread's folder and files and creates the folders. No state is kept
 * between calls. get_thread_dir is the gate: the functions that turn an id into a path or folder
 * call it first and pass its error on, so a refused id never reaches the file system.
 */
#include "src/core/threads/utils.h"

namespace app_lib::core::threads::utils {

namespace fs = std::filesystem;

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // A slash would add path levels, and a NUL would end the name early once it is passed to the
  // system as a C string.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

fs::path get_data_dir(const fs::path& data_folder) { return data_folder / kThreadsDirName; }

std::expected<fs::path, std::string> get_thread_dir(const fs::path& data_folder, std::string_view thread_id) {
  if (!is_plain_component(thread_id)) return std::unexpected(std::string(kInvalidThreadId));
  return get_data_dir(data_folder) / thread_id;
}

std::expected<fs::path, std::string> get_thread_metadata_path(const fs::path& data_folder, std::string_view thread_id) {
  auto dir = get_thread_dir(data_folder, thread_id);
  if (!dir) return dir;
  return *dir / kThreadMetadataFile;
}

std::expected<fs::path, std::string> get_messages_path(const fs::path& data_folder, std::string_view thread_id) {
  auto dir = get_thread_dir(data_folder, thread_id);
  if (!dir) return dir;
  return *dir / kMessagesFile;
}

std::expected<void, std::string> ensure_data_dirs(const fs::path& data_folder) {
  std::error_code ec;
  fs::create_directories(get_data_dir(data_folder), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> ensure_thread_dir_exists(const fs::path& data_folder, std::string_view thread_id) {
  auto dir = get_thread_dir(data_folder, thread_id);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = ensure_data_dirs(data_folder); !made) return made;
  std::error_code ec;
  // Makes one level only, so the threads folder has to exist by now; a folder that is already
  // there is not an error.
  fs::create_directory(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace app_lib::core::threads::utils
