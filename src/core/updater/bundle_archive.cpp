/*
 * Unpacks a gzip-compressed tar held in memory into a folder through libarchive, one entry at a
 * time. unpack pairs a reader over the bytes with a writer to disk; it maps each entry's path with
 * inner_path, checks links, rewrites the paths to lie under the destination, then copies header
 * and data. An entry's checks run before its own writes and look at what earlier entries left on
 * disk, so their order matters. The first failure ends the loop as an UnpackError.
 */
#include "src/core/updater/bundle_archive.h"

#include <sys/stat.h>
#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace app_lib::core::updater::bundle_archive {

namespace {

namespace fs = std::filesystem;

// These deleters free both handles on each early return of unpack.
struct ReadDeleter {
  void operator()(struct ::archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};

UnpackError invalid(std::string text) { return {std::make_error_code(std::errc::invalid_argument), std::move(text)}; }

// Some libarchive errors carry no system code and report a number that is not positive; those get
// the fallback. The text is copied because it belongs to the handle, which unpack frees as it
// returns.
UnpackError library_error(struct ::archive* a, std::errc fallback) {
  const char* text = archive_error_string(a);
  const int err = archive_errno(a);
  std::error_code code = err > 0 ? std::error_code(err, std::generic_category()) : std::make_error_code(fallback);
  return {code, text != nullptr ? std::string(text) : code.message()};
}

// A link may point anywhere inside the destination, never out of it.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty()) return false;
  const fs::path t(target);
  if (t.has_root_path()) return false;
  // The target is read relative to the link's own folder. For a link "Contents/A/b", "../../x"
  // becomes "x" and passes, while "../../../x" becomes "../x" and is refused.
  const fs::path resolved = (link.parent_path() / t).lexically_normal();
  if (resolved.empty()) return false;
  const auto first = resolved.begin();
  return first == resolved.end() || *first != "..";
}

// An earlier entry may have put a link where this entry's folders go; writing
// through it would land outside the destination.
std::expected<void, UnpackError> no_link_on_the_way(const fs::path& destination, const fs::path& inner) {
  fs::path walked = destination;
  // Only the folders above the entry are walked, and lstat looks at a link itself instead of what
  // it points to. The entry's last component is left to the unlink option set in unpack.
  const fs::path parent = inner.parent_path();
  for (const auto& part : parent) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) return {};  // not there yet: created fresh below
    if (S_ISLNK(st.st_mode)) return std::unexpected(invalid(std::string(kEscapesText) + inner.generic_string()));
  }
  return {};
}

}  // namespace

std::expected<fs::path, UnpackError> inner_path(std::string_view entry_path) {
  const fs::path full(entry_path);
  fs::path rest;
  bool first = true;
  std::string remaining;
  // Everything after the first separator, spelled as the archive spells it.
  if (auto slash = entry_path.find('/'); slash != std::string_view::npos) remaining = entry_path.substr(slash + 1);
  for (const auto& part : full) {
    if (first) {
      first = false;
      continue;
    }
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == ".." || name == "/")
      return std::unexpected(invalid(std::string(kEscapesText) + remaining));
    rest /= part;
  }
  // For "/App/x" the component dropped above is the root, so "App/x" passes the loop and is
  // refused here. A bare "/" leaves rest empty and counts as the top folder.
  if (full.has_root_directory() && !rest.empty())
    return std::unexpected(invalid(std::string(kEscapesText) + remaining));
  return rest;
}

std::expected<void, UnpackError> unpack(std::span<const std::uint8_t> archive, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(UnpackError{ec, ec.message()});

  std::unique_ptr<struct ::archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct ::archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out)
    return std::unexpected(UnpackError{std::make_error_code(std::errc::not_enough_memory), "out of memory"});
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // With UNLINK, something already at an entry's own path is removed before the new file is made,
  // so a repeated entry replaces an earlier link instead of writing through it.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return std::unexpected(library_error(in.get(), std::errc::invalid_argument));
  }

  for (;;) {
    struct ::archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Statuses are negative and worsen downwards: a warning is tolerated, anything below it ends
    // the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(library_error(in.get(), std::errc::invalid_argument));

    const char* raw = archive_entry_pathname(entry);
    auto inner = inner_path(raw != nullptr ? raw : "");
    if (!inner) return std::unexpected(inner.error());
    if (inner->empty()) continue;
    if (auto clear = no_link_on_the_way(destination, *inner); !clear) return std::unexpected(clear.error());

    if (const char* target = archive_entry_symlink(entry); target != nullptr) {
      if (!link_stays_inside(*inner, target)) {
        return std::unexpected(invalid(std::string(kEscapesText) + inner->generic_string() + " -> " + target));
      }
    }
    if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
      // A hard link names its target by archive path, so the target loses its top folder like any
      // entry: "App/a" becomes "a" under the destination. A symlink's target is stored as written.
      auto linked = inner_path(target);
      if (!linked) return std::unexpected(linked.error());
      if (linked->empty()) return std::unexpected(invalid(std::string(kEscapesText) + inner->generic_string()));
      if (auto clear = no_link_on_the_way(destination, *linked); !clear) return std::unexpected(clear.error());
      archive_entry_set_hardlink(entry, (destination / *linked).c_str());
    }

    // The archive may list a file without its folders. This runs after the link check, since
    // creating folders would follow a link.
    fs::create_directories((destination / *inner).parent_path(), ec);
    if (ec) return std::unexpected(UnpackError{ec, ec.message()});
    archive_entry_set_pathname(entry, (destination / *inner).c_str());
    // Drops the set-user-id, set-group-id and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(library_error(out.get(), std::errc::io_error));
    }
    if (archive_entry_size(entry) > 0 && archive_entry_hardlink(entry) == nullptr) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN) return std::unexpected(library_error(in.get(), std::errc::invalid_argument));
        // Passing the offset on keeps each block in place when a sparse file has gaps between
        // blocks.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(library_error(out.get(), std::errc::io_error));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(library_error(out.get(), std::errc::io_error));
    }
  }
  // Closing applies folder times and permissions that libarchive holds back until the contents are
  // written, so its failure counts too.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return std::unexpected(library_error(out.get(), std::errc::io_error));
  return {};
}

}  // namespace app_lib::core::updater::bundle_archive
