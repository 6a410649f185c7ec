/*
 * Carries out the page's commands for chat images, workspace media and the native dialogs. A
 * command reads its arguments first and rejects the call on the first bad one. Saving, copying and
 * the dialogs then pack what they need into a job that owns its data, and
 * answer_from_blocking_pool settles the resolver with its JSON value or error text. Deleting is
 * awaited in a coroutine on the async runtime, and resolving answers directly. A workspace copy is
 * written to a temporary file beside the destination and gets its final name only when complete,
 * so a failed copy shows nothing there.
 */
#include "src/core/filesystem/media_commands.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/facts/small_file.h"
#include "src/core/app/commands.h"
#include "src/core/filesystem/image_attachments.h"
#include "src/core/filesystem/models.h"
#include "src/core/filesystem/workspace_key.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/threads/commands.h"
#include "src/core/utf8.h"

namespace app_lib::core::filesystem::media_commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace attachments = image_attachments;
namespace dialogs = platform::desktop::plugins;
using nlohmann::json;

namespace {

constexpr std::string_view kSavePrefix = "save_image_attachment error: ";
constexpr std::string_view kResolvePrefix = "resolve_image_attachment error: ";
constexpr std::string_view kDeletePrefix = "delete_image_attachment error: ";
constexpr std::string_view kCopyPrefix = "copy_workspace_media error: ";

std::string with_prefix(std::string_view prefix, std::string_view code) { return fmt::format("{}{}", prefix, code); }

// Accepts 0x21 to 0x7e, so spaces, control characters and bytes from 0x80 up fail, whether char is
// signed or not. An empty text passes; for the image extension the store then refuses it.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Runs `job` on the blocking pool and answers the page with its value, or the
// failure text; a job that did not complete answers `task_failed`.
template <class F>
void answer_from_blocking_pool(desktop::Resolver resolver, F job, std::string task_failed) {
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its own frame. Captures would live in `body`, which is gone once this function
  // returns while the coroutine still runs.
  auto body = [](desktop::Resolver resolver, F job, std::string task_failed) -> boost::asio::awaitable<void> {
    auto handle = async_runtime().spawn_blocking(std::move(job));
    auto joined = co_await handle.join();
    // Two layers of failure: the outer one means the job never finished, the inner one is the
    // error the job itself returned.
    if (!joined) {
      resolver.reject(std::move(task_failed));
    } else if (!*joined) {
      resolver.reject(std::move(joined->error()));
    } else {
      resolver.resolve(std::move(**joined));
    }
  };
  async_runtime().spawn(body(std::move(resolver), std::move(job), std::move(task_failed)));
}

// --- Copy ------------------------------------------------------------------------------

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Compares whole components, not characters: "/data/ws2/a.png" does not start with "/data/ws",
  // although the text does. The four-iterator form also copes with a path shorter than the prefix.
  auto [p, q] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  return p == prefix.end();
}

// Owns one descriptor and closes it at the end of the scope; -1 means none. It cannot be copied,
// since two owners would close the same number twice, the second time perhaps hitting a file
// opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership, so the destructor no longer closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Clone where the volume shares blocks, else an in-kernel copy, else plain reads and writes.
bool copy_bytes(int from, int to, off_t size) {
  // A clone covers the whole file in one step, so nothing is left to copy.
  if (::ioctl(to, FICLONE, from) == 0) return true;
  // Both ways of copying move the descriptors' own offsets. If the kernel copy stops being
  // possible after 1 MiB, the plain reads therefore carry on from there without a seek.
  off_t done = 0;
  bool kernel_copy = true;
  while (done < size) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) break;  // the source shrank meanwhile
      if (errno == EINTR) continue;
      // These codes say that the kernel cannot copy between these two files, for instance across
      // file systems, so plain reads may still work. Others, such as a full disk, end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      kernel_copy = false;
    }
    char buffer[64 * 1024];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // A write may accept fewer bytes than offered. With 65536 read and 40000 taken, the next round
    // offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
    done += n;
  }
  return true;
}

// Publishes the finished temporary file under `name` unless something is there
// already; renameat2 where the file system has it, else a hard link, which
// also never replaces.
int publish_no_replace(int dir, const std::string& temp, const std::string& name) {
  // Answers 0 or an errno value. The check for an existing name and the rename are one atomic
  // step, so a file appearing at the last moment gives EEXIST and is not overwritten.
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here; any other error is the
  // real outcome.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

std::expected<void, std::string> copy_into_new_file(const fs::path& source, const fs::path& destination) {
  auto failed = [] { return std::unexpected(std::string("copy_failed")); };
  // A regular file only, and never waited on: the user's file may be a FIFO.
  auto opened = platform::facts::open_regular_file(source);
  if (!opened) return failed();
  // Takes the descriptor over from `opened`, leaving one owner to close it.
  Fd in(opened->fd.release());
  struct stat st {};
  // Asked of the open descriptor, not the path, so size, mode and times belong to the file
  // actually being read even if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) return failed();
  // The temporary file, its publishing and its removal all go through this descriptor, so they
  // stay in the same folder even if it is renamed during the copy.
  Fd dir(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return failed();
  const std::string name = destination.filename().string();
  // Only the first 64 bytes of the name are used, so that a long name plus the UUID still fits the
  // 255 bytes common Linux file systems allow. The leading dot hides the file from ordinary
  // listings.
  const std::string temp = fmt::format(".{}.{}.tmp", name.substr(0, 64), logging::sentry::uuid_v4());
  // O_EXCL insists on a new file, and mode 0600 keeps the content private to the owner until the
  // source's mode is applied.
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return failed();
  bool ok = copy_bytes(in.get(), out.get(), st.st_size);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0;
  // Has to follow the copying, because each write would set the modification time anew.
  ok = ok && ::futimens(out.get(), times) == 0;
  // Flushed before publishing, so that the final name does not appear for content that has yet to
  // reach the disk.
  ok = ok && ::fsync(out.get()) == 0;
  // The close comes first in the expression so that it also runs after an earlier failure. Its own
  // error counts too, as some file systems report a failed write only here.
  ok = ::close(out.release()) == 0 && ok;
  // EIO covers any earlier failed step; below, only EEXIST is told apart, and the rest become
  // "copy_failed".
  int published = ok ? publish_no_replace(dir.get(), temp, name) : EIO;
  if (published != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(std::string(published == EEXIST ? "destination_exists" : "copy_failed"));
  }
  ::fsync(dir.get());
  return {};
}

// --- Dialogs ---------------------------------------------------------------------------

std::expected<std::optional<models::DialogOpenOptions>, std::string> dialog_options(const desktop::Invoke& inv) {
  auto raw = desktop::arg<std::optional<json>>(inv, "options");
  if (!raw) return std::unexpected(raw.error());
  // Leaving the options out is allowed and differs from a bad value: the dialog then opens with
  // its defaults.
  if (!*raw) return std::optional<models::DialogOpenOptions>();
  // The parsed arguments kept only the last of a repeated member; the page's
  // own text tells whether one was given twice.
  if (inv.message_text) {
    // Run only for its error; the values themselves are taken from `raw` below. Without the
    // message text this check is skipped.
    auto written =
        strict_json::parse(*inv.message_text, {"payload.options.multiple", "payload.options.directory",
                                               "payload.options.defaultPath", "payload.options.filters",
                                               "payload.options.filters.*.name", "payload.options.filters.*.extensions",
                                               "payload.options.*.*.name", "payload.options.*.*.extensions"});
    if (!written) return std::unexpected(desktop::detail::invalid_args(inv, "options", written.error()));
  }
  auto options = models::dialog_open_options_from_json(**raw);
  if (!options) return std::unexpected(desktop::detail::invalid_args(inv, "options", options.error()));
  return std::move(*options);
}

dialogs::DialogOptions native_options(const std::optional<models::DialogOpenOptions>& given, bool open) {
  dialogs::DialogOptions out;
  if (!given) return out;
  // An empty default path counts as none given.
  if (given->default_path && !given->default_path->empty()) out.default_path = fs::path(*given->default_path);
  if (given->filters) {
    for (const auto& f : *given->filters) out.filters.push_back(dialogs::FileFilter{f.name, f.extensions});
  }
  if (open) {
    out.directory = given->directory.value_or(false);
    // A folder choice wins over a multiple one: with both set to true, one folder is asked for.
    // For a save dialog neither flag is read.
    out.multiple = !out.directory && given->multiple.value_or(false);
  }
  return out;
}

void show_dialog(desktop::Invoke& inv, bool open) {
  auto given = dialog_options(inv);
  if (!given) return inv.resolver.reject(given.error());
  auto plugin = inv.app().plugin_as<dialogs::DialogPlugin>("dialog");
  if (!plugin) return inv.resolver.reject(std::string("the dialog plugin is not registered"));
  dialogs::DialogOptions options = native_options(*given, open);
  // The dialog waits for the person: a blocking-pool thread, never a worker.
  auto job = [plugin, options, open]() -> std::expected<json, std::string> {
    if (!open) {
      auto chosen = plugin->blocking_save_file(options);
      return chosen ? json(utf8::path_text(*chosen)) : json(nullptr);
    }
    auto chosen = plugin->blocking_pick_files(options);
    // Closing the dialog without a choice is not an error; the page gets null.
    if (!chosen || chosen->empty()) return json(nullptr);
    // The shape of the answer follows the request, not the number of files: with `multiple` set,
    // one chosen file still comes back as an array of one.
    if (!options.multiple) return json(utf8::path_text(chosen->front()));
    json out = json::array();
    for (const auto& p : *chosen) out.push_back(utf8::path_text(p));
    return out;
  };
  answer_from_blocking_pool(inv.resolver, std::move(job), std::string("the dialog did not complete"));
}

}  // namespace

std::expected<void, std::string> copy_workspace_media(const fs::path& data_folder, std::string_view workspace_key,
                                                      std::string_view file_name, std::string_view destination) {
  auto fail = [](std::string_view code) { return std::unexpected(std::string(code)); };
  auto dir = workspace_key::workspace_dir(data_folder, workspace_key);
  // Both names are checked before they become part of a path, so the file name cannot bring
  // separators of its own.
  if (!dir || !workspace_key::is_bare_name(file_name)) return fail("invalid_name");
  std::error_code ec;
  const fs::path folder = fs::canonical(*dir, ec);
  if (ec) return fail("source_missing");
  const fs::path source = fs::canonical(folder / fs::path(file_name), ec);
  if (ec) return fail("source_missing");
  // Both sides are canonical, so links are already followed. A link in the workspace that leads to
  // a file elsewhere is caught here, though its name is a bare one.
  if (!starts_with_components(source, folder)) return fail("outside_workspace");
  if (!fs::is_regular_file(source, ec)) return fail("source_missing");

  const fs::path target(destination);
  // A NUL would cut the path the system sees short of the one checked here.
  if (destination.empty() || !destination.starts_with('/') || destination.find('\0') != std::string_view::npos ||
      fs::is_directory(target, ec)) {
    return fail("invalid_destination");
  }
  // Refuses "/", whose parent is itself, and a path ending in a slash, which has no file name. The
  // parent folder must already exist; it is not created.
  if (!target.has_parent_path() || target.parent_path() == target || !target.has_filename() ||
      !fs::is_directory(target.parent_path(), ec)) {
    return fail("invalid_destination");
  }
  // Usually fails, because the target should not exist yet. When it succeeds, the source itself is
  // reported as "same_file" before the general "destination_exists" below, also when reached
  // through a link.
  const fs::path existing = fs::canonical(target, ec);
  if (!ec && existing == source) return fail("same_file");
  // A file, or a link (even a dangling one), already there is the user's: kept whole.
  if (fs::exists(fs::symlink_status(target, ec))) return fail("destination_exists");
  // Something may still appear at the target after the checks above; publish_no_replace has the
  // last word on that.
  return copy_into_new_file(source, target);
}

void save_image_attachment_command(desktop::Invoke inv) {
  const desktop::Bytes* body = desktop::raw_body(inv);
  if (body == nullptr) return inv.resolver.reject(with_prefix(kSavePrefix, "expected a raw body"));
  auto extension = inv.headers.get("x-image-extension");
  // A header that is absent and one with unprintable characters or spaces get the same answer.
  if (!extension || !visible_ascii(*extension)) {
    return inv.resolver.reject(with_prefix(kSavePrefix, "missing x-image-extension"));
  }
  // Body and header belong to `inv`, which ends with this call, so the job keeps copies. It is
  // mutable so that the bytes can be moved on to the store without another copy.
  auto job = [data_folder = app::commands::get_vesk_data_folder_path(), extension = std::string(*extension),
              bytes = *body]() mutable -> std::expected<json, std::string> {
    auto written = attachments::write_image_attachment(data_folder, extension, std::move(bytes));
    // The store's error text already starts with the command prefix, so none is added here.
    if (!written) return std::unexpected(written.error());
    return json(utf8::path_text(*written));
  };
  answer_from_blocking_pool(inv.resolver, std::move(job), with_prefix(kSavePrefix, "write_task_failed"));
}

void resolve_image_attachment_command(desktop::Invoke inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return inv.resolver.reject(path.error());
  auto resolved = attachments::resolve_image_attachment(app::commands::get_vesk_data_folder_path(), *path);
  // The resolver function returns a bare code, so the page reads, for example,
  // "resolve_image_attachment error: unavailable".
  if (!resolved) return inv.resolver.reject(with_prefix(kResolvePrefix, resolved.error()));
  inv.resolver.resolve(json(utf8::path_text(*resolved)));
}

void delete_image_attachment_command(desktop::Invoke inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return inv.resolver.reject(path.error());
  // Resolver, folder and path are parameters, not captures, for the same reason as in
  // answer_from_blocking_pool: the coroutine outlives this lambda.
  auto body = [](desktop::Resolver resolver, fs::path data_folder, std::string path) -> boost::asio::awaitable<void> {
    auto deleting = threads::commands::delete_unreferenced_image_attachment(std::move(data_folder), std::move(path));
    auto removed = co_await std::move(deleting);
    if (removed) {
      resolver.resolve(json(*removed));
    } else {
      resolver.reject(with_prefix(kDeletePrefix, removed.error()));
    }
  };
  async_runtime().spawn(body(inv.resolver, app::commands::get_vesk_data_folder_path(), std::move(*path)));
}

void copy_workspace_media_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "workspaceKey");
  if (!key) return inv.resolver.reject(key.error());
  auto name = desktop::arg<std::string>(inv, "fileName");
  if (!name) return inv.resolver.reject(name.error());
  auto destination = desktop::arg<std::string>(inv, "destination");
  if (!destination) return inv.resolver.reject(destination.error());
  // copy_workspace_media takes views, so the job owns the strings they point into for as long as
  // it runs.
  auto job = [data_folder = app::commands::get_vesk_data_folder_path(), key = std::move(*key), name = std::move(*name),
              destination = std::move(*destination)]() -> std::expected<json, std::string> {
    auto copied = copy_workspace_media(data_folder, key, name, destination);
    if (!copied) return std::unexpected(with_prefix(kCopyPrefix, copied.error()));
    // A finished copy has no value to report; null tells the page that it succeeded.
    return json(nullptr);
  };
  answer_from_blocking_pool(inv.resolver, std::move(job), with_prefix(kCopyPrefix, "copy_task_failed"));
}

void open_dialog_command(desktop::Invoke inv) { show_dialog(inv, /*open=*/true); }

// With `open` false the job asks for a single save path, and `directory` or `multiple` given by
// the page has no effect.
void save_dialog_command(desktop::Invoke inv) { show_dialog(inv, /*open=*/false); }

}  // namespace app_lib::core::filesystem::media_commands
