// Reading a small file whole, and setting a damaged one aside, without
// exceptions: the one way every state file of the program is read.
//
//   auto text = platform::facts::read_small_file(path, kMaxSettingsBytes);
//   if (!text && text.error() == std::errc::no_such_file_or_directory) …  // first start
//   if (auto aside = platform::facts::set_aside_corrupt(path)) …          // "<name>.corrupt.<seconds>"
//
// The writers that pair with it are replace_private_file (private_file.h) and
// the application's fs_atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/facts/child_process.h"

namespace platform::facts {

// A file opened for reading without waiting on it, and its size then.
struct OpenedRegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Whether a symbolic link as the name's last part is followed or refused
// (too_many_symbolic_link_levels), for a folder another account may own.
enum class LastLink { follow, refuse };

// Opens a file that another program may have replaced: a FIFO, socket or
// device at the name is refused (not_supported) without waiting for a writer,
// a folder is is_a_directory; other failures are the system's code. Links are
// followed unless `links` refuses them. For the readers of files of any size;
// read_small_file is built on it.
[[nodiscard]] std::expected<OpenedRegularFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                                                  LastLink links = LastLink::follow);

// The bytes of a file open_regular_file opened, read from where it stands, at
// most `max_bytes` of them; the errors are read_small_file's.
[[nodiscard]] std::expected<std::string, std::error_code> read_opened_file(const OpenedRegularFile& file,
                                                                           std::size_t max_bytes);

// The first `max_bytes` bytes of a file open_regular_file opened, read from
// where it stands; a longer file is no error, its rest is not read.
[[nodiscard]] std::expected<std::string, std::error_code> read_opened_head(const OpenedRegularFile& file,
                                                                           std::size_t max_bytes);

// The file's bytes, at most `max_bytes` of them. Every failure is a value:
// missing (no_such_file_or_directory), a folder (is_a_directory), a symbolic
// link loop (too_many_symbolic_link_levels), no permission, a FIFO, socket or
// device (not_supported: reading one could wait forever), a file larger than
// the cap (file_too_large) and a failed read (the system's code). Links are
// followed; files whose size the system reports as 0 (/proc) are read to
// their end, within the cap.
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes,
                                                                          LastLink links = LastLink::follow);

// Copies a file another program may have replaced, from the one descriptor
// open_regular_file opened (its errors are the open's), to `target`, created
// or truncated, with the source's permission bits; a link at `target` is
// refused. For the std::filesystem::copy_file that would open a name it
// checked first, and wait on a FIFO put there in between.
[[nodiscard]] std::expected<void, std::error_code> copy_regular_file(const std::filesystem::path& source,
                                                                     const std::filesystem::path& target);

// Renames a file the program cannot use to "<name>.corrupt.<unix seconds>"
// beside it (".<n>" appended when that name is taken), so that writing the
// defaults in its place loses nothing. Returns the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> set_aside_corrupt(
    const std::filesystem::path& path);

}  // namespace platform::facts
