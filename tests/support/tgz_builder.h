/*
 * Entry calls only queue what they are given and return the builder, so they chain; libarchive
 * comes in when bytes() replays the queue, in call order, into a new archive whose output append()
 * gathers in a string. The queue is left as it was, so bytes() can be called again, also after
 * adding more entries.
 */
#pragma once
// Gzip-compressed tar archives built in memory for tests, entry by entry:
//
//   test_support::TgzBuilder b;
//   b.dir("package/").file("package/package.json", R"({"name":"x"})").symlink("package/l", "/etc");
//   std::string bytes = b.bytes();
//
// Needs libarchive at link time (the test target's own dependency).
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TgzBuilder {
 public:
  TgzBuilder& dir(std::string path) { return add({std::move(path), AE_IFDIR, {}, {}, {}}); }
  TgzBuilder& file(std::string path, std::string content, int mode = 0644) {
    Entry e{std::move(path), AE_IFREG, std::move(content), {}, {}};
    e.mode = mode;
    return add(std::move(e));
  }
  TgzBuilder& symlink(std::string path, std::string target) {
    return add({std::move(path), AE_IFLNK, {}, std::move(target), {}});
  }
  // Typed as a regular file: the non-empty target alone makes bytes() write a link, so an empty
  // one gives an empty file.
  TgzBuilder& hardlink(std::string path, std::string target) {
    return add({std::move(path), AE_IFREG, {}, {}, std::move(target)});
  }

  std::string bytes() const {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // `out` reaches append() as the client data pointer, so it must outlive the close below.
    archive_write_open(a, &out, nullptr, &TgzBuilder::append, nullptr);
    for (const auto& e : entries_) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : e.mode);
      // A fixed time keeps the clock out of the entry headers.
      archive_entry_set_mtime(entry, 1'700'000'000, 0);
      if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
      if (!e.hard.empty()) {
        archive_entry_set_hardlink(entry, e.hard.c_str());
        archive_entry_set_size(entry, 0);
      } else {
        // Set before the header is written, as tar stores the size ahead of the data:
        // `{"name":"x"}` gives 12.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      }
      archive_write_header(a, entry);
      if (!e.content.empty() && e.hard.empty()) archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(entry);
    }
    // Closing pushes the last buffered output through append(), so `out` is complete only after
    // it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

 private:
  struct Entry {
    std::string path;
    unsigned type;
    std::string content;
    std::string link;
    std::string hard;
    int mode = 0644;
  };
  TgzBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  static la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    // Returning `n` tells libarchive the whole block was taken.
    return static_cast<la_ssize_t>(n);
  }
  std::vector<Entry> entries_;
};

}  // namespace test_support
