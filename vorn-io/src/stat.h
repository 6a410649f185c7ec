// The driver's compact file status.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace vorn_io::stat {

enum class FileKind : uint8_t { File = 0, Directory = 1, Other = 2 };

struct FileTime {
  int64_t seconds = 0;       // since the Unix epoch
  uint32_t nanoseconds = 0;  // below 1,000,000,000
  bool operator==(const FileTime&) const = default;
};

struct Stat {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  std::optional<FileTime> modified;  // absent when the platform's value is no valid time
  std::optional<uint32_t> mode;      // type and permission bits

  // From the platform's full status record.
  static Stat from(const struct ::stat& st) noexcept;
  bool operator==(const Stat&) const = default;
};

}  // namespace vorn_io::stat
