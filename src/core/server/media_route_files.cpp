/*
 * Keeps file access of the media routes inside one output folder below the workspaces root. A
 * folder is validated once into its paths plus the device and inode of root and folder; recheck
 * then repeats the path checks and the no-follow walk, and hands out a descriptor only while those
 * identities still match. Saving creates a temporary file through such a descriptor and renames it
 * after another recheck. Loading opens, reads under a limit, checks the content and encodes to
 * base64, with a recheck before the open and another before the encoding.
 */
#include "src/core/server/media_route_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "src/core/logging/sentry.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::media_route {

namespace fs = std::filesystem;

namespace {

// Serves both as the cap on the first reservation and as the size of one read.
constexpr std::size_t kReadBufferStart = 65'536;

// lstat looks at the last component itself, so a symlink to a directory answers false.
bool is_directory_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of `path` after `prefix` when it starts with it, component by
// component; trailing empty components (a final "/") are dropped.
std::optional<std::vector<std::string>> components_after(const fs::path& path, const fs::path& prefix) {
  // For prefix "/srv/ws", "/srv/ws/a/b/" gives {"a", "b"}, "/srv/ws" gives an empty list and
  // "/srv/ws2" gives nullopt, since whole components are compared. Callers must tell the empty
  // list (the same path) from nullopt (outside).
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return std::nullopt;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(p->string());
  }
  return rest;
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto rest = components_after(inner, outer);
  return rest && !rest->empty();
}

// Compares whole components, so "/ws/a..b" passes and "/ws/../a" does not.
bool has_dot_dot(std::string_view text) {
  const fs::path p(text);
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// One directory entry name and nothing that could be walked as a path; 255 bytes is the usual
// Linux limit for a name.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opens `name` below `dir` so that no step may leave it: the kernel's own
// confinement where it has openat2, else a no-follow open of the one plain
// component the callers allow.
int open_beneath(int dir, std::string_view name, int flags) {
  // The fallback at the end relies on this check: with a single component and O_NOFOLLOW, plain
  // openat has no intermediate step that could lead elsewhere.
  if (!is_plain_component(name)) {
    errno = EINVAL;
    return -1;
  }
  const std::string text(name);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Other errors are real refusals by the kernel and must not reach the weaker open below.
  if (errno != ENOSYS && errno != EPERM) return -1;  // seccomp filters answer EPERM
  return ::openat(dir, text.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

// O_PATH needs no read permission on the file and does not block on a FIFO. Should the fallback
// open yield a descriptor for a symlink itself, S_ISREG turns it down.
bool is_regular_below(int dir, std::string_view name) {
  UniqueFd fd(open_beneath(dir, name, O_PATH));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<DirectoryIdentity> directory_identity(int directory) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) return std::nullopt;
  return DirectoryIdentity{.device = st.st_dev, .inode = st.st_ino};
}

// Returns the root's descriptor first and the target's second. The target may be spelled below the
// root as configured or below its canonical form; the root itself is refused as a target.
std::optional<std::pair<UniqueFd, UniqueFd>> open_directory_nofollow(const fs::path& root,
                                                                     const fs::path& canonical_root,
                                                                     const fs::path& target) {
  fs::path base = root;
  auto relative = components_after(target, root);
  if (!relative) {
    base = canonical_root;
    relative = components_after(target, canonical_root);
  }
  if (!relative || relative->empty()) return std::nullopt;
  fs::path trimmed = base;
  // "/srv/ws/" has an empty filename, so it is cut to "/srv/ws"; the root's own name is needed for
  // the no-follow open below.
  while (!trimmed.empty() && trimmed.filename().empty() && trimmed != trimmed.root_path())
    trimmed = trimmed.parent_path();
  if (!trimmed.has_parent_path() || !trimmed.has_filename()) return std::nullopt;
  // Symlinks above the root are followed here; from the root's own name downwards none is.
  UniqueFd parent(::open(trimmed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::nullopt;
  UniqueFd root_fd(::openat(parent.get(), trimmed.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid()) return std::nullopt;
  // The walk replaces its descriptor at each step, so it starts from a duplicate and leaves
  // root_fd open for the caller. The 3 keeps the duplicate clear of the standard streams.
  UniqueFd current(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!current.valid()) return std::nullopt;
  for (const std::string& component : *relative) {
    if (!is_plain_component(component)) return std::nullopt;
    // Each step opens relative to the directory already held, so renaming or swapping a parent
    // during the walk cannot redirect it. A symlink makes the open fail.
    UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::nullopt;
    current = std::move(next);
  }
  return std::pair(std::move(root_fd), std::move(current));
}

std::optional<ValidatedOutputDir> validate_output_dir(const fs::path& workspaces_root, std::string_view output_dir) {
  if (output_dir.empty() || !output_dir.starts_with('/') || has_dot_dot(output_dir)) return std::nullopt;
  if (output_dir.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_directory_nofollow(workspaces_root)) return std::nullopt;
  std::error_code ec;
  fs::path canonical_root = fs::canonical(workspaces_root, ec);
  if (ec) return std::nullopt;
  const fs::path given(output_dir);
  fs::path canonical_output = fs::canonical(given, ec);
  // The canonical check catches paths that resolve outside the root. The walk after it is
  // stricter: a symlink among the components below the root is refused even when it points back
  // inside.
  if (ec || !strictly_inside(canonical_output, canonical_root)) return std::nullopt;
  auto handles = open_directory_nofollow(workspaces_root, canonical_root, given);
  if (!handles) return std::nullopt;
  // Both descriptors close on return; only the identities are kept, and recheck compares newly
  // opened directories with them.
  auto output_identity = directory_identity(handles->second.get());
  auto root_identity = directory_identity(handles->first.get());
  if (!output_identity || !root_identity) return std::nullopt;
  ValidatedOutputDir out;
  out.canonical_root_ = std::move(canonical_root);
  out.canonical_output_ = std::move(canonical_output);
  out.given_output_ = given;
  out.given_root_ = workspaces_root;
  out.output_identity_ = *output_identity;
  out.root_identity_ = *root_identity;
  return out;
}

// The descriptor returned is the one whose identity was just compared, so callers should work
// through it and not through the path again.
std::optional<UniqueFd> ValidatedOutputDir::recheck() const {
  if (!is_directory_nofollow(given_root_) || !is_directory_nofollow(given_output_)) return std::nullopt;
  std::error_code ec;
  if (fs::canonical(given_root_, ec) != canonical_root_ || ec) return std::nullopt;
  if (fs::canonical(given_output_, ec) != canonical_output_ || ec) return std::nullopt;
  if (!strictly_inside(canonical_output_, canonical_root_)) return std::nullopt;
  auto handles = open_directory_nofollow(given_root_, canonical_root_, given_output_);
  if (!handles) return std::nullopt;
  // Catches a directory replaced by another at the same path, which the path comparisons above
  // cannot see. A failed fstat gives an absent identity, which compares unequal and refuses too.
  if (directory_identity(handles->first.get()) != root_identity_) return std::nullopt;
  if (directory_identity(handles->second.get()) != output_identity_) return std::nullopt;
  return std::move(handles->second);
}

std::optional<std::string> ValidatedOutputDir::saved_path(std::string_view name) const {
  auto dir = recheck();
  if (!dir || !is_regular_below(dir->get(), name)) return std::nullopt;
  // Built on the folder as the caller spelled it, not on its canonical form.
  return utf8::path_text(given_output_ / fs::path(name));
}

std::optional<std::pair<AtomicWorkspaceFile, UniqueFd>> AtomicWorkspaceFile::create(const ValidatedOutputDir& folder,
                                                                                    std::string_view extension) {
  auto dir = folder.recheck();
  if (!dir) return std::nullopt;
  AtomicWorkspaceFile file;
  file.temp_name_ = fmt::format(".generated-{}.tmp", logging::sentry::uuid_v4());
  file.final_name_ = fmt::format("generated-{}.{}", logging::sentry::uuid_v4(), extension);
  // O_EXCL refuses an existing entry instead of reusing it, and the umask narrows 0666.
  UniqueFd out(
      ::openat(dir->get(), file.temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::nullopt;
  // Set only after the file exists, since a valid folder descriptor is what lets the destructor
  // unlink the temporary name.
  file.folder_ = std::move(*dir);
  return std::pair(std::move(file), std::move(out));
}

// Removes an abandoned temporary file through the held descriptor, which still works if the folder
// was renamed meanwhile.
AtomicWorkspaceFile::~AtomicWorkspaceFile() {
  if (!published_ && folder_.valid() && !temp_name_.empty()) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
}

std::optional<std::string> AtomicWorkspaceFile::publish(const ValidatedOutputDir& folder) {
  if (!folder_.valid() || published_) return std::nullopt;
  auto dir = folder.recheck();
  if (!dir) return std::nullopt;
  // The rename makes the finished file appear under its final name in one step. When it fails, the
  // temporary file stays for the destructor to remove.
  if (::renameat(folder_.get(), temp_name_.c_str(), dir->get(), final_name_.c_str()) != 0) return std::nullopt;
  if (!is_regular_below(dir->get(), final_name_)) {
    ::unlinkat(dir->get(), final_name_.c_str(), 0);
    return std::nullopt;
  }
  // Set last, so the earlier failures leave the object unpublished; a second call after success
  // returns nullopt.
  published_ = true;
  return final_name_;
}

std::expected<std::pair<UniqueFd, std::uint64_t>, WorkspaceReadFailure> open_workspace_file(
    const ValidatedOutputDir& folder, std::string_view name, std::uint64_t limit) {
  const auto refused = std::unexpected(WorkspaceReadFailure{});
  if (!is_plain_component(name)) return refused;
  auto dir = folder.recheck();
  if (!dir) return refused;
  const fs::path joined = folder.given_output() / fs::path(name);
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  // Resolving the whole path must end directly in the validated folder.
  if (ec || canonical.parent_path() != folder.canonical_output()) return refused;
  // Non-blocking: a FIFO swapped in after the check above must not hold the open.
  UniqueFd file(open_beneath(dir->get(), name, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return refused;
  // The lstat above described whatever had the name then; this describes the file actually opened,
  // and its size is the one reported.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(WorkspaceReadFailure{.too_large = true});
  return std::pair(std::move(file), size);
}

std::expected<std::string, WorkspaceReadFailure> read_workspace_file(UniqueFd file, std::uint64_t size,
                                                                     std::uint64_t limit) {
  std::string out;
  // The size is only a hint and reserves at most 64 KiB; the loop decides how much is read.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadBufferStart)));
  char buffer[kReadBufferStart];
  // One byte over the limit is enough to notice a file that grew after its size was taken. With a
  // limit of 100,000 the reads may ask for 65,536 and then 34,465 bytes; reaching 100,001 means
  // too large, while exactly 100,000 is accepted.
  const std::uint64_t cap = limit + 1;
  while (out.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.size()));
    ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(WorkspaceReadFailure{});
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return std::unexpected(WorkspaceReadFailure{.too_large = true});
  return out;
}

std::string base64(std::string_view bytes) {
  // The macro counts the terminating NUL: 3 input bytes reserve 5 characters, and the resize below
  // leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<std::string, WorkspaceReadFailure> encode_workspace_file(const ValidatedOutputDir& folder,
                                                                       std::string_view bytes,
                                                                       const ContentCheck& check) {
  if (check && !check(bytes)) return std::unexpected(WorkspaceReadFailure{});
  // The folder is confirmed once more after the read, so content is not passed on if the folder
  // was swapped in between.
  if (!folder.recheck()) return std::unexpected(WorkspaceReadFailure{});
  return base64(bytes);
}

std::expected<std::optional<std::string>, WorkspaceReadFailure> load_optional_workspace_file(
    const ValidatedOutputDir& folder, const std::optional<std::string>& name, std::uint64_t limit,
    const ContentCheck& check) {
  // No name is a success holding an empty optional, distinct from a named file that could not be
  // loaded.
  if (!name) return std::optional<std::string>();
  auto opened = open_workspace_file(folder, *name, limit);
  if (!opened) return std::unexpected(opened.error());
  auto bytes = read_workspace_file(std::move(opened->first), opened->second, limit);
  if (!bytes) return std::unexpected(bytes.error());
  auto encoded = encode_workspace_file(folder, *bytes, check);
  if (!encoded) return std::unexpected(encoded.error());
  return std::optional<std::string>(std::move(*encoded));
}

bool is_png(std::string_view b) { return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }

bool is_workspace_image(std::string_view b) {
  if (is_png(b)) return true;
  // The end marker may stand anywhere after the first three bytes, so trailing data is tolerated.
  if (b.size() >= 64 && b.starts_with("\xFF\xD8\xFF") && b.find("\xFF\xD9", 3) != std::string_view::npos) return true;
  if (b.size() >= 20 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended and spoiling the
    // sum.
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    const std::uint32_t declared = u(4) | (u(5) << 8) | (u(6) << 16) | (u(7) << 24);
    // The little-endian RIFF size excludes the first 8 bytes. In a 100-byte file a declared 92
    // passes and 93 fails as cut short; extra bytes at the end are accepted. The size check above
    // keeps the subtraction from wrapping.
    return declared <= b.size() - 8;
  }
  return false;
}

}  // namespace app_lib::core::server::media_route
