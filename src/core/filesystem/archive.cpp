/*
 * Unpacks zip and gzip-compressed tar archives with libarchive, in a loop that reads a header,
 * counts it in a Budget and then writes the entry's data block by block. The zip path creates
 * files itself, through descriptors opened one component at a time below the root. The tar path
 * rewrites entry names to lie under the folder and hands them to libarchive's disk writer. The
 * Budget is asked before a data block is written, so the block that exceeds a limit does not reach
 * the disk. Failures come back as text.
 */
#include "src/core/filesystem/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/filesystem/helpers.h"

namespace app_lib::core::filesystem::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

struct ReadDeleter {
  void operator()(struct ::archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct ::archive, ReadDeleter>;
using WriteArchive = std::unique_ptr<struct ::archive, WriteDeleter>;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and keep -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno, so it must run before another call can change it. In a return statement the text is
// built before the local Fd objects close.
std::string os_error() { return helpers::os_error_text(errno); }

std::string library_error(struct ::archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The whole text must be a decimal number that fits 64 bits: "500" gives 500, while "", "-1", "5k"
// and an overflowing value give the fallback. "0" counts as a number and is used as the limit.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  std::string text = platform::facts::env_or(name, "");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Counts what one archive writes against the limits.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  std::expected<void, std::string> entry() {
    // Counts first, then compares: with a limit of 2 the third entry makes 3 and is refused before
    // its data is read.
    if (++entries_ > limits_.max_entries) {
      return std::unexpected(fmt::format("Archive has more than {} entries, the limit set by {}", limits_.max_entries,
                                         kMaxEntriesSetting));
    }
    return {};
  }
  // `written` bytes more; `output` and `input` are the current output and
  // compressed input that the ratio compares.
  std::expected<void, std::string> wrote(std::uint64_t written, std::uint64_t output, std::uint64_t input) {
    // The total runs over the whole archive, while the caller chooses the span of `output` and
    // `input`: one entry for zip, the stream so far for tar.
    total_ += written;
    if (total_ > limits_.max_total_bytes) {
      return std::unexpected(fmt::format("Archive expands to more than {} bytes, the limit set by {}",
                                         limits_.max_total_bytes, kMaxBytesSetting));
    }
    // The division drops the remainder, so with a limit of 10 an expansion of 10.9 still passes
    // and 11 does not. Taking at least 1 as input avoids dividing by zero when no compressed bytes
    // are counted yet.
    if (output > limits_.ratio_floor_bytes && output / std::max<std::uint64_t>(input, 1) > limits_.max_ratio) {
      return std::unexpected(fmt::format("Archive expands more than {} times its compressed size, the limit set by {}",
                                         limits_.max_ratio, kMaxRatioSetting));
    }
    return {};
  }

 private:
  Limits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
};

// A write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
// a signal is repeated. Empty input writes nothing and succeeds.
std::expected<void, std::string> write_all(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Places the bytes at the block's own offset, so a gap between blocks stays a hole that reads as
// zeros. If 4 of 10 bytes for offset 100 are taken, the next call writes 6 at 104.
std::expected<void, std::string> write_all_at(int fd, std::span<const char> bytes, la_int64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The name's components with "." dropped and ".." applied; nothing when the
// name is absolute or a ".." climbs above its start.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // "a/../b.txt" pushes a, pops it and leaves b.txt; "a/../../evil.txt" meets the second ".." with
  // an empty list and is refused. A name such as "." gives an empty list, which stands for the
  // root and is not a refusal.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Opens (creating as needed) the folders below `root`, never following a link.
std::expected<Fd, std::string> open_dirs(int root, std::span<const std::string> components) {
  // Works on a duplicate, because `current` is closed at each step down and the caller still needs
  // `root` for later entries.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(os_error());
  for (const auto& c : components) {
    // EEXIST does not tell a folder from a file or a link; the open below does, since it accepts a
    // real folder only.
    if (::mkdirat(current.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error());
    Fd next(::openat(current.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(os_error());
    current = std::move(next);
  }
  return current;
}

std::expected<void, std::string> extract_zip_entry(struct ::archive* a, struct ::archive_entry* entry, int root,
                                                   Budget& budget) {
  const char* raw_name = archive_entry_pathname_utf8(entry);
  // The UTF-8 form can be missing when the name does not convert; the name as stored is used then.
  if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
  if (raw_name == nullptr) return std::unexpected(std::string(kInvalidZipEntryPath));
  const std::string_view name(raw_name);
  auto parts = enclosed_components(name);
  if (!parts) return std::unexpected(std::string(kInvalidZipEntryPath));

  // A folder entry creates its path and ends here, without applying the entry's permissions. For
  // "./" the list is empty and the root itself is opened.
  if (name.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
    auto dir = open_dirs(root, *parts);
    if (!dir) return std::unexpected(dir.error());
    return {};
  }
  // A file entry named "a/.." reduces to the root folder, which cannot be a file.
  if (parts->empty()) return std::unexpected(std::string(kInvalidZipEntryPath));
  const std::string leaf = parts->back();
  parts->pop_back();
  auto dir = open_dirs(root, *parts);
  if (!dir) return std::unexpected(dir.error());
  // Without waiting, and a regular file only: another program's FIFO at the
  // name would hold the open until a reader came, or take the entry's bytes.
  Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  // A FIFO without a reader fails the non-blocking open with ENXIO. It is given the error of the
  // regular-file check below, so the answer is the same with or without a reader.
  if (!out && errno == ENXIO) errno = ENOTSUP;
  if (!out) return std::unexpected(os_error());
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) return std::unexpected(os_error());
  // A FIFO that has a reader opens without error, so the type is checked before a byte is written.
  if (!S_ISREG(made.st_mode)) {
    errno = ENOTSUP;
    return std::unexpected(os_error());
  }

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link entry is written as a plain file holding its target: the
    // extraction never makes links.
    const char* target = archive_entry_symlink(entry);
    std::string_view text = target != nullptr ? target : "";
    if (auto w = write_all(out.get(), text); !w) return w;
  } else {
    // Blocks come straight from the reader's buffers, without a copy.
    const std::uint64_t input_start = static_cast<std::uint64_t>(archive_filter_bytes(a, -1));
    std::uint64_t output = 0;
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r == ARCHIVE_RETRY) continue;
      // A warning here is a failed CRC check: the entry's bytes are damaged.
      if (r != ARCHIVE_OK) return std::unexpected(library_error(a));
      output += size;
      const std::uint64_t input = static_cast<std::uint64_t>(archive_filter_bytes(a, -1)) - input_start;
      if (auto ok = budget.wrote(size, output, input); !ok) return ok;
      if (auto w = write_all_at(out.get(), std::span<const char>(static_cast<const char*>(block), size), offset); !w) {
        return w;
      }
    }
  }
  // Permission bits only: set-id and sticky bits of an archive are not ours to grant.
  (void)::fchmod(out.get(), archive_entry_perm(entry) & 0777);
  return {};
}

// The entry's name below the output folder, or nothing when it climbs out.
std::optional<std::string> tar_target(const fs::path& out_dir, const char* name) {
  if (name == nullptr) return std::nullopt;
  std::string_view n(name);
  while (n.starts_with('/')) n.remove_prefix(1);
  std::size_t pos = 0;
  // Refuses a ".." component even where the path would stay inside: "a/../b.txt" is unpacked from
  // a zip but skipped in a tar. Whole components are compared, so "a..b" passes.
  while (pos <= n.size()) {
    std::size_t end = n.find('/', pos);
    if (end == std::string_view::npos) end = n.size();
    if (n.substr(pos, end - pos) == "..") return std::nullopt;
    pos = end + 1;
  }
  if (n.empty()) return std::nullopt;
  // Joining a path with an absolute name would discard out_dir, so the leading slashes have to be
  // gone by now.
  return (out_dir / std::string(n)).native();
}

}  // namespace

// The ratio floor has no setting and keeps its default.
Limits limits_from_settings() {
  Limits limits;
  limits.max_entries = setting(kMaxEntriesSetting, limits.max_entries);
  limits.max_total_bytes = setting(kMaxBytesSetting, limits.max_total_bytes);
  limits.max_ratio = setting(kMaxRatioSetting, limits.max_ratio);
  return limits;
}

std::expected<void, std::string> extract_zip(int archive_fd, const fs::path& out_dir, const Limits& limits) {
  Fd root(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(os_error());
  ReadArchive a(archive_read_new());
  if (!a) return std::unexpected(std::string("Failed to allocate the zip reader"));
  // This reader works from the central directory at the end of the file, so the descriptor must be
  // seekable.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, kReadBlock) != ARCHIVE_OK)
    return std::unexpected(library_error(a.get()));

  Budget budget(limits);
  while (true) {
    struct ::archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The library's codes get lower as they get worse, so a header with a mere warning is still
    // extracted.
    if (r < ARCHIVE_WARN) return std::unexpected(library_error(a.get()));
    if (auto ok = budget.entry(); !ok) return ok;
    if (auto ok = extract_zip_entry(a.get(), entry, root.get(), budget); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> extract_tar_gz(int archive_fd, const fs::path& out_dir, const Limits& limits) {
  ReadArchive a(archive_read_new());
  WriteArchive disk(archive_write_disk_new());
  if (!a || !disk) return std::unexpected(std::string("Failed to allocate the tar reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Times are asked for but permissions are not, so the umask applies and set-id bits are not
  // restored. The two secure options make the writer refuse paths through a symbolic link or with
  // "..".
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(a.get(), archive_fd, kReadBlock) != ARCHIVE_OK)
    return std::unexpected(library_error(a.get()));

  Budget budget(limits);
  // Kept across entries because gzip compresses the tar as one stream, with no compressed size per
  // entry.
  std::uint64_t output = 0;
  while (true) {
    struct ::archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(library_error(a.get()));
    // Counted before the skip below, so skipped entries use up the limit too.
    if (auto ok = budget.entry(); !ok) return ok;

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const bool plain = type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK || hardlink != nullptr;
    auto target = tar_target(out_dir, archive_entry_pathname(entry));
    // Devices, pipes and sockets are not files a user unpacks; entries that
    // would land outside the folder are not written.
    if (!plain || !target) continue;
    std::optional<std::string> link_target;
    if (hardlink != nullptr) {
      // A hard link names another entry of the archive, so it gets the same rewriting; left alone
      // it would be looked up from the process's current folder. A symbolic link's target is kept
      // as stored.
      link_target = tar_target(out_dir, hardlink);
      if (!link_target) continue;
    }
    archive_entry_set_pathname(entry, target->c_str());
    if (link_target) archive_entry_set_hardlink(entry, link_target->c_str());

    r = archive_write_header(disk.get(), entry);
    if (r < ARCHIVE_WARN) return std::unexpected(library_error(disk.get()));
    // An unset size says nothing about the data, so such an entry is read as well, up to its end.
    if (archive_entry_size(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
      while (true) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(a.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(library_error(a.get()));
        output += size;
        const auto input = static_cast<std::uint64_t>(archive_filter_bytes(a.get(), -1));
        if (auto ok = budget.wrote(size, output, input); !ok) return ok;
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(library_error(disk.get()));
        }
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) return std::unexpected(library_error(disk.get()));
  }
  // Closed here and not just by the deleter, which drops the result. The writer also restores
  // folder times at this point, after the files that would change them are written.
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) return std::unexpected(library_error(disk.get()));
  return {};
}

}  // namespace app_lib::core::filesystem::archive
