#pragma once
// Zip archives for tests, written by libarchive with whatever names, types
// and declared sizes a test needs (the hostile ones included).
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::optional<std::int64_t> declared;  // a size other than the content's
};

// A zip written by libarchive, entries in order, whatever their names.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  struct ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](struct ::archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct ::archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, "/etc/passwd");
    archive_entry_set_size(entry,
                           e.type == AE_IFREG ? e.declared.value_or(static_cast<std::int64_t>(e.content.size())) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace test_support
