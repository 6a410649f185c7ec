/*
 * Stores images under random UUID names in one attachments folder, finds references to them in
 * JSON messages, and lists or deletes the stored files. Storing and resolving both check where a
 * path really lands by comparing canonical parents, and links in place of the folder itself are
 * refused. The name test is shared by resolving, collecting and the stale listing, so the names
 * that write_image_attachment produces have to keep passing it. remove_resolved and
 * stale_image_attachments take a root, for which attachments_root gives the canonical form. The
 * only shared state is the atomic test hook.
 */
#include "src/core/filesystem/image_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "src/core/filesystem/image_attachments_test_hooks.h"
#include "src/core/utf8.h"

namespace app_lib::core::filesystem::image_attachments {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view s) {
  // The length check comes first so that the fixed hyphen positions below cover the entire text.
  // Digits of either case pass, and the version and variant digits are not examined.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "PNG" passes through the lowercasing, while "jpeg" does not, as only the three-letter spelling
// is listed.
bool is_image_extension(std::string_view ext) {
  std::string lower = ascii_lower(ext);
  return lower == "png" || lower == "jpg" || lower == "gif" || lower == "webp";
}

// Null means no hook. It is atomic so that setting it and reading it during a write on another
// thread do not race.
std::atomic<testing::AfterCreateHook> after_create_hook{nullptr};

std::string new_uuid_v4() {
  // sodium_init may be called repeatedly and returns 1 when already initialised, so only a
  // negative result counts as failure.
  if (::sodium_init() < 0) std::abort();  // no usable random source at all
  std::array<unsigned char, 16> b{};
  ::randombytes_buf(b.data(), b.size());
  // Sets the version digit to 4 and keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the standard variant, so this byte prints as 8, 9, a or b
  // followed by a random digit: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// These names end up in the error codes handed to callers, so renaming one changes visible output.
// Errors without an entry share the default.
std::string_view category_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINVAL: return "InvalidInput";
    case ENFILE:
    case EMFILE: return "TooManyOpenFiles";
    case EMLINK: return "TooManyLinks";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case ESTALE: return "StaleNetworkFileHandle";
    case ESPIPE: return "NotSeekable";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case ENOSYS: return "Unsupported";
    case EAGAIN: return "WouldBlock";
    case EINPROGRESS: return "InProgress";
    case E2BIG: return "ArgumentListTooLong";
    case EDEADLK: return "Deadlock";
    case EPIPE: return "BrokenPipe";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    default: return "Uncategorized";
  }
}

// Returns the unexpected wrapper instead of a string, so a function with any std::expected success
// type can return it directly.
std::unexpected<std::string> store_error(std::string_view code) {
  return std::unexpected(fmt::format("save_image_attachment error: {}", code));
}

// 0 when every byte was written, else errno; -1 for a write that took nothing.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered. If 4 of 10 are taken, the next call starts at
    // offset 4 with 6 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this exit a write that keeps taking nothing would loop forever. The value -1 cannot
    // be confused with an errno, as those are positive.
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a directory yields false, as does a
  // missing path.
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

bool is_regular_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

std::optional<std::chrono::system_clock::time_point> birth_time(const fs::path& p) {
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  // statx can succeed on a filesystem that records no creation time; the returned mask tells
  // whether the field was filled in.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  // Seconds and nanoseconds are added at full precision, then cut to whatever tick system_clock
  // uses.
  auto since_epoch = std::chrono::seconds(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

void testing::set_after_create_hook(AfterCreateHook hook) { after_create_hook.store(hook); }

// Reads only the numeric value and ignores the category, so the error must carry an errno number.
// ENOENT gives "io_NotFound".
std::string io_code(std::error_code error) { return fmt::format("io_{}", category_name(error.value())); }

std::expected<fs::path, std::string> write_image_attachment(const fs::path& data_folder, std::string_view extension,
                                                            std::vector<std::uint8_t> bytes) {
  // Lowercased before the check and reused for the file name, so "PNG" is stored with the ending
  // ".png".
  const std::string ext = ascii_lower(extension);
  if (!is_image_extension(ext)) return store_error("unsupported_extension");
  if (bytes.empty()) return store_error("empty_image");

  const fs::path folder = data_folder / kAttachmentsDirName;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(folder, ec);
  // Tested before ec, because a missing path may be reported through both the type and the error
  // code. Here it is the normal first-use case, not a failure.
  if (st.type() == fs::file_type::not_found) {
    ec.clear();
    // Also creates data_folder and its parents when they are missing.
    fs::create_directories(folder, ec);
    if (ec) return store_error(io_code(ec));
  } else if (ec) {
    return store_error(io_code(ec));
  } else if (st.type() != fs::file_type::directory) {
    // Reached for a plain file and for a link, even one that points to a directory, since the
    // status above did not follow links.
    return store_error("attachments_not_a_directory");
  }

  // canonical requires an existing path, so this has to come after the folder was created. Only
  // data_folder is resolved; the attachments name is appended literally, which makes expected_root
  // the place a real subfolder must have.
  fs::path canonical_data = fs::canonical(data_folder, ec);
  if (ec) return store_error(io_code(ec));
  const fs::path expected_root = canonical_data / kAttachmentsDirName;

  const fs::path file = folder / (new_uuid_v4() + "." + ext);
  // O_EXCL makes the open fail when the name is taken, links included, so an existing file is
  // never overwritten. The mode is narrowed by the process umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return store_error(io_code(std::error_code(errno, std::generic_category())));
  // Runs while the file exists but is still empty, and before its location is checked, so a test
  // can swap the folder at that point.
  if (auto hook = after_create_hook.load()) hook(file);
  int write_err = write_all(fd, bytes);
  // The descriptor is closed whether or not writing worked. A close error counts as a failed save,
  // but does not replace an earlier write error.
  if (::close(fd) != 0 && write_err == 0) write_err = errno;

  // Taken before any unlink below, as the file must exist to be resolved. On failure landed_in
  // stays empty.
  fs::path canonical_file = fs::canonical(file, ec);
  std::optional<fs::path> landed_in;
  if (!ec) landed_in = canonical_file.parent_path();

  // A write error is reported ahead of a wrong location, and the partial file is unlinked first.
  if (write_err != 0) {
    ::unlink(file.c_str());
    return store_error(write_err < 0 ? std::string(kWriteZeroCode)
                                     : io_code(std::error_code(write_err, std::generic_category())));
  }
  // An empty landed_in compares unequal to any path, so a file that could not be resolved is
  // treated like one that landed elsewhere.
  if (landed_in != expected_root) {
    ::unlink(file.c_str());
    return store_error("attachments_moved");
  }
  // The path is spelled from data_folder as the caller gave it, not in canonical form.
  return file;
}

// Gives nothing when the folder is missing, is a link or cannot be resolved; it never creates the
// folder.
std::optional<fs::path> attachments_root(const fs::path& data_folder) {
  fs::path folder = data_folder / kAttachmentsDirName;
  if (!is_real_dir(folder)) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool is_attachment_name(const fs::path& path) {
  // filename() returns a temporary, so the text is copied here; stem and ext below are views into
  // this copy.
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // Splits at the last dot, so "a.b.png" has the stem "a.b", which the UUID check then rejects.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view stem(name.data(), dot);
  std::string_view ext(name.data() + dot + 1, name.size() - dot - 1);
  if (!utf8::valid(stem) || !utf8::valid(ext)) return false;
  return is_hyphenated_uuid(stem) && is_image_extension(ext);
}

std::expected<fs::path, std::string> resolve_image_attachment(const fs::path& data_folder, std::string_view reference) {
  // The empty check must precede front(). A NUL byte is refused because system calls would stop
  // reading the path there and act on a shorter one.
  if (reference.empty() || reference.front() != '/' || reference.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kNotAnAttachment));
  }
  auto root = attachments_root(data_folder);
  // A missing folder or unresolvable path answers kUnavailable, whereas a path that resolves but
  // does not qualify answers kNotAnAttachment.
  if (!root) return std::unexpected(std::string(kUnavailable));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(reference), ec);
  if (ec) return std::unexpected(std::string(kUnavailable));
  // The tests apply to the resolved target, not to the reference as written. Its parent must equal
  // the root exactly, so files in subfolders do not qualify.
  if (canonical.parent_path() != *root || !is_attachment_name(canonical) || !is_regular_nofollow(canonical)) {
    return std::unexpected(std::string(kNotAnAttachment));
  }
  return canonical;
}

// Walks depth first, recursing once per nesting level. Iterating an object visits its values, so
// keys are not examined.
void collect_image_paths(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Only the last path component is tested here; whether the path lies in the attachments folder
    // is decided by resolve_image_attachment. Repeated strings are added again.
    if (is_attachment_name(fs::path(s))) out.push_back(s);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_image_paths(item, out);
  }
}

std::vector<std::string> referenced_image_attachments(std::span<const nlohmann::json> messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) collect_image_paths(m, out);
  return out;
}

std::set<fs::path> resolved_image_attachments(const fs::path& data_folder, std::span<const std::string> references) {
  std::set<fs::path> out;
  for (const auto& r : references) {
    // References that do not resolve are skipped without a report. Different spellings of one file
    // resolve to the same canonical path and take a single place in the set.
    if (auto p = resolve_image_attachment(data_folder, r)) out.insert(std::move(*p));
  }
  return out;
}

// root must be canonical, as attachments_root returns it, since it is compared with the canonical
// parent. The result is true only when this call deleted the file.
bool remove_resolved(const fs::path& root, const fs::path& path) {
  if (!path.has_parent_path()) return false;
  fs::path parent = path.parent_path();
  if (!is_real_dir(parent)) return false;
  std::error_code ec;
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec || canonical_parent != root) return false;
  // The last component is checked without following it, so a link is left in place even when its
  // target is a regular file.
  if (!is_regular_nofollow(path)) return false;
  return fs::remove(path, ec) && !ec;
}

// With a canonical root the listed paths have the same spelling as those from
// resolved_image_attachments, so the two can be compared directly.
std::vector<fs::path> stale_image_attachments(const fs::path& root, std::chrono::system_clock::time_point now,
                                              std::chrono::system_clock::duration minimum_age,
                                              std::size_t entry_limit) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  std::size_t seen = 0;
  // entry_limit bounds the entries looked at, not the matches: with a limit of 100, a folder whose
  // first 100 entries are unrelated yields nothing. Directory order is unspecified.
  for (; it != fs::directory_iterator() && seen < entry_limit; it.increment(ec)) {
    if (ec) break;
    ++seen;
    std::error_code type_ec;
    // The entry's own type: a link named like an attachment is never a candidate.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    const fs::path& p = it->path();
    if (!is_attachment_name(p)) continue;
    auto born = birth_time(p);
    // Files of unknown age or with a creation time in the future are kept off the list. The bound
    // is inclusive: with a minimum of 60 seconds, an age of 59 is skipped and 60 is listed.
    if (!born || *born > now || now - *born < minimum_age) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace app_lib::core::filesystem::image_attachments
