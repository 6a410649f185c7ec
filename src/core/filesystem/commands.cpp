/*
 * Carries out the file commands that the page calls. A command unpacks its arguments from the
 * call, resolves the path (several through a helper that refuses anything outside the data
 * folder), works through POSIX or std::filesystem calls and answers JSON or, through fail(), an
 * error text. Single files are written through replace_file(), except that
 * write_workspace_media_command creates new files under names not yet taken. Nothing is remembered
 * between calls. Path checks come before a command's own first change to the disk, so a refused
 * path is not written to.
 */
#include "src/core/filesystem/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/desktop/assets.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "src/core/app/commands.h"
#include "src/core/filesystem/archive.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/filesystem/workspace_key.h"
#include "src/core/filesystem/yaml_json.h"
#include "src/core/fs_atomic.h"
#include "src/core/utf8.h"

namespace app_lib::core::filesystem::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using helpers::os_error_text;
using nlohmann::json;

namespace {

// Counts the plain name as the first try, so the last one carries "-1000". It bounds how long one
// call can probe a folder full of files with the same name.
constexpr std::size_t kMaxWorkspaceCandidates = 1000;

// The error is a JSON string, which fits both CommandResult and the TextResult of
// file_stat_command.
std::unexpected<json> fail(std::string text) { return std::unexpected(json(std::move(text))); }

// Call this directly after the failing system call; another library call in between may overwrite
// errno.
std::string errno_text() { return os_error_text(errno); }

// The "args" array; a missing or mistyped key answers the framework's text.
std::expected<std::vector<std::string>, json> args_of(const Invoke& inv) {
  auto args = desktop::arg<std::vector<std::string>>(inv, "args");
  if (!args) return std::unexpected(json(args.error()));
  return std::move(*args);
}

// At least `count` elements, the first `required` of them non-empty.
bool has_args(const std::vector<std::string>& args, std::size_t count, std::size_t required) {
  // The size test has to come first, because the loop indexes without a bound of its own; callers
  // keep `required` no larger than `count`. With (2, 1) the list {"x", ""} passes and {"", "x"}
  // does not; with (2, 2) both are refused.
  if (args.size() < count) return false;
  for (std::size_t i = 0; i < required; ++i) {
    if (args[i].empty()) return false;
  }
  return true;
}

// A file the page asks for: a regular file only, never waited on (a FIFO or
// device is an error), and at most kReadFileLimit bytes of it.
constexpr std::size_t kReadFileLimit = 64 << 20;
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kReadFileLimit);
  if (text) return std::move(*text);
  // Only this error gets its own text: the cap belongs to this function and not to the system, and
  // the number tells the user what would fit.
  if (text.error() == std::errc::file_too_large) {
    return std::unexpected(fmt::format("File too large: the limit is {} bytes", kReadFileLimit));
  }
  return std::unexpected(os_error_text(text.error().value()));
}

// A view without a copy, so it must not outlive the string behind it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Callers hand over finished bytes: Base64 is decoded and YAML is produced before this call, so a
// failure there never reaches the target file.
std::expected<void, std::string> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto written = fs_atomic::replace_file_contents(path, bytes);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

// Standard alphabet with "+" and "/", canonical "=" padding, no white space.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls do no harm.
  if (::sodium_init() < 0) return std::unexpected(std::string("Base64 decoder unavailable"));
  // Three bytes for four characters, plus three to spare: "aGVsbG8=" has 8 characters, reserves 9
  // bytes and uses 5. Empty text still gets a real buffer, which the resize below cuts to nothing.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  // Given an `end` pointer, libsodium can report success after stopping at a character it does not
  // know, so the text counts as decoded only if `end` reached its last byte. The null ignore list
  // means that no character is skipped, line breaks included.
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("Invalid Base64 input"));
  }
  out.resize(len);
  return out;
}

std::string media_error(std::string_view why) { return fmt::format("write_workspace_media error: {}", why); }

// Stem and extension (with its dot) split at the last dot that is not the first character.
std::pair<std::string, std::string> split_name(const std::string& name) {
  // "a.b.png" gives "a.b" and ".png". "noext" and ".env" stay whole with an empty extension, so a
  // number would go at their very end.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// write() may accept fewer bytes than it was offered, so the loop goes on from `done` until
// nothing is left. An empty span makes no call at all.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // The signal came before any byte was taken, so `done` is still right and the same call can
      // be repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// A value with an unacceptable byte gets the same answer as an absent header, so a name outside
// ASCII has to arrive percent-encoded. An empty value passes.
std::expected<std::string, std::string> required_header(const desktop::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  auto missing = [&] { return std::unexpected(media_error(fmt::format("missing {}", name))); };
  if (!value) return missing();
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return missing();
  }
  return std::string(*value);
}

CommandResult join_path_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (args->empty()) return fail("join_path error: Invalid argument");
  // Only the first element goes through resolve_path; the others are appended as they stand. An
  // absolute one replaces everything before it: "/a", "b", "/c" gives "/c". Empty elements are
  // allowed, unlike in the other commands.
  fs::path joined = helpers::resolve_path((*args)[0]);
  for (std::size_t i = 1; i < args->size(); ++i) joined /= (*args)[i];
  return utf8::path_text(joined);
}

CommandResult mkdir_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 1, 1)) return fail("mkdir error: Invalid argument");
  std::error_code ec;
  // A folder that already exists is not an error, so the call can be repeated.
  fs::create_directories(helpers::resolve_path((*args)[0]), ec);
  if (ec) return fail(os_error_text(ec.value()));
  return nullptr;
}

CommandResult exists_sync_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 1, 1)) return fail("exist_sync error: Invalid argument");
  struct stat st {};
  // stat() follows links, so the answer is about the target: a link to nothing is false.
  return ::stat(helpers::resolve_path((*args)[0]).c_str(), &st) == 0;
}

CommandResult readdir_sync_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 1, 1)) return fail("read_dir_sync error: Invalid argument");
  std::error_code ec;
  // The entries come back as full paths that begin with the resolved folder, in the order the file
  // system yields them; the iterator leaves out "." and "..".
  fs::directory_iterator it(helpers::resolve_path((*args)[0]), ec);
  if (ec) return fail(os_error_text(ec.value()));
  json out = json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(utf8::path_text(it->path()));
  }
  return out;
}

CommandResult read_file_sync_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 1, 1)) return fail("read_file_sync error: Invalid argument");
  auto text = read_whole_file(helpers::resolve_path((*args)[0]));
  if (!text) return fail(text.error());
  // nlohmann::json throws when it has to serialize a string that is not UTF-8, so binary content
  // is turned into an error text here.
  if (!utf8::valid(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

CommandResult rm_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 1, 1)) return fail("rm error: Invalid argument");
  // What gets removed is the resolved path, not the text the page sent. For a link whose target
  // lies in the data folder, the target goes and the link stays.
  auto scoped = helpers::resolve_app_path_within_vesk_data_folder((*args)[0]);
  if (!scoped) return fail(fmt::format("rm error: path {} is not under vesk data folder", (*args)[0]));
  std::error_code ec;
  // `ec` needs no test here: a failed status() reports the type as none or not_found, and both end
  // in the last branch.
  fs::file_status st = fs::status(scoped->path, ec);
  if (st.type() == fs::file_type::regular) {
    if (::unlink(scoped->path.c_str()) != 0) return fail(errno_text());
  } else if (st.type() == fs::file_type::directory) {
    fs::remove_all(scoped->path, ec);
    if (ec) return fail(os_error_text(ec.value()));
  } else {
    return fail("rm error: Path does not exist");
  }
  return nullptr;
}

CommandResult mv_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 2, 2)) return fail("mv error: Invalid argument - source and destination required");
  const fs::path source = helpers::resolve_path((*args)[0]);
  const fs::path destination = helpers::resolve_path((*args)[1]);
  struct stat st {};
  // Tested first so that a missing source gets its own text. The test follows links, so a dangling
  // link counts as missing too.
  if (::stat(source.c_str(), &st) != 0) return fail("mv error: Source path does not exist");
  if (auto moved = fs_atomic::atomic_replace(source, destination); !moved)
    return fail(os_error_text(moved.error().value()));
  return nullptr;
}

// Unlike its neighbours, this command takes "args" as one string and not as an array.
desktop::TextResult file_stat_command(Invoke& inv) {
  auto arg = desktop::arg<std::string>(inv, "args");
  if (!arg) return fail(arg.error());
  if (arg->empty()) return fail("file_stat error: Invalid argument");
  struct stat st {};
  if (::stat(helpers::resolve_path(*arg).c_str(), &st) != 0) return fail(errno_text());
  const bool dir = S_ISDIR(st.st_mode);
  nlohmann::ordered_json out = {{"isDirectory", dir},
                                {"size", dir ? std::uint64_t{0} : static_cast<std::uint64_t>(st.st_size)}};
  const auto secs = st.st_mtim.tv_sec;
  // The bound leaves room for the milliseconds: up to it, seconds times 1000 plus 999 still fits
  // in 64 bits. Past it, or before 1970, the member is left out.
  constexpr auto kMaxSeconds = std::numeric_limits<std::uint64_t>::max() / 1000 - 1;
  if (secs >= 0 && static_cast<std::uint64_t>(secs) <= kMaxSeconds) {
    // 1'700'000'000 s and 123'456'789 ns give 1700000000123; the division drops what is below a
    // millisecond.
    out["modifiedMs"] =
        static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  // As text: a JSON value would reach the page with its members sorted.
  return desktop::JsonText{platform::json::text(out)};
}

CommandResult write_file_sync_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  // The content must be non-empty as well; write_blob_command is the one that can write an empty
  // file.
  if (!has_args(*args, 2, 2)) return fail("write_file_sync error: Invalid argument");
  auto written = replace_file(helpers::resolve_path((*args)[0]), bytes_of((*args)[1]));
  if (!written) return fail(written.error());
  return nullptr;
}

CommandResult write_blob_command(Invoke& inv) {
  auto args = args_of(inv);
  if (!args) return std::unexpected(args.error());
  if (!has_args(*args, 2, 1)) return fail("write_blob error: Invalid argument");
  // Fetched once, so that the target and the drop folder are measured against the same root.
  const fs::path data_folder = app::commands::get_vesk_data_folder_path();
  auto target = helpers::resolve_path_within_vesk_data_folder(data_folder, (*args)[0]);
  if (!target) return fail("write_blob error: " + target.error());

  // The drop folder itself must be a real folder: a link there would carry
  // every drop to wherever it points, inside the data folder or not.
  const fs::path drop_folder = target->root / "dropped";
  std::error_code ec;
  // symlink_status() looks at the entry itself, where status() would follow the link and hide it.
  // A missing folder may set `ec` too, and the test below lets that case through.
  fs::file_status st = fs::symlink_status(drop_folder, ec);
  if (ec && st.type() != fs::file_type::not_found) {
    return fail(fmt::format("write_blob error: failed to inspect dropped folder {}: {}", utf8::path_text(drop_folder),
                            os_error_text(ec.value())));
  }
  if (st.type() == fs::file_type::symlink) {
    return fail(fmt::format("write_blob error: dropped folder {} must not be a symlink", utf8::path_text(drop_folder)));
  }
  auto drop = helpers::resolve_path_within_vesk_data_folder(data_folder, "dropped");
  if (!drop) return fail("write_blob error: " + drop.error());
  // Being in the data folder is not enough: "other.bin" resolves inside it and is still refused
  // here.
  if (!helpers::path_starts_with(target->path, drop->path)) {
    return fail(fmt::format("write_blob error: path {} is not under dropped folder {}", utf8::path_text(target->path),
                            utf8::path_text(drop->path)));
  }

  // Decoded before the file is touched, so a bad payload leaves earlier content as it was.
  auto bytes = decode_base64((*args)[1]);
  if (!bytes) return fail(bytes.error());
  auto written = replace_file(target->path, *bytes);
  if (!written) return fail(written.error());
  return nullptr;
}

CommandResult write_workspace_media_command(Invoke& inv) {
  const desktop::Bytes* body = desktop::raw_body(inv);
  if (body == nullptr) return fail(media_error("expected a raw body"));
  auto key = required_header(inv.headers, "x-workspace-key");
  if (!key) return fail(key.error());
  auto encoded_name = required_header(inv.headers, "x-file-name");
  if (!encoded_name) return fail(encoded_name.error());

  // Only the file name is decoded. "photo%20one.png" is stored as "photo one.png", while the key
  // "my%20key" names its folder just as it stands.
  const std::string name = desktop::percent_decode(*encoded_name);
  // Decoding can produce any byte: "%FF" becomes one that no UTF-8 text contains, and the name has
  // to go back to the page as JSON.
  if (!utf8::valid(name)) return fail(media_error("invalid utf-8 sequence in the decoded file name"));

  auto dir = workspace_key::workspace_dir(app::commands::get_vesk_data_folder_path(), *key);
  // The name is judged after decoding, because "a%2Fb.png" shows its slash only then.
  if (!dir || !workspace_key::is_bare_name(name)) return fail(media_error("invalid workspace key or file name"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(media_error(os_error_text(ec.value())));

  const auto [stem, extension] = split_name(name);
  for (std::size_t n = 1; n <= kMaxWorkspaceCandidates; ++n) {
    std::string candidate = n == 1 ? name : fmt::format("{}-{}{}", stem, n, extension);
    const fs::path file = *dir / candidate;
    // O_EXCL makes finding a free name and taking it one step, so two uploads cannot get the same
    // file and an existing one is never opened. A link under that name counts as taken.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(media_error(errno_text()));
    }
    auto written = write_all(fd, *body);
    // close() can be the first to report a failed write, so its result counts; an earlier error is
    // kept in preference to it.
    if (::close(fd) != 0 && written) written = std::unexpected(errno_text());
    if (!written) {
      // A half-written file would hold the name with broken content.
      ::unlink(file.c_str());
      return fail(media_error(written.error()));
    }
    // The page needs the name actually used, which may carry a number it did not send.
    return candidate;
  }
  return fail(media_error("no free file name"));
}

CommandResult write_yaml_command(Invoke& inv) {
  auto data = desktop::arg<json>(inv, "data");
  if (!data) return fail(data.error());
  auto save_path = desktop::arg<std::string>(inv, "savePath");
  if (!save_path) return fail(save_path.error());
  auto scoped = helpers::resolve_app_path_within_vesk_data_folder(*save_path);
  if (!scoped) return fail(scoped.error());
  // The whole value is converted before the file is replaced, so one that cannot be written as
  // YAML leaves the old file alone.
  auto text = yaml_json::to_yaml(*data);
  if (!text) return fail(text.error());
  auto written = replace_file(scoped->path, bytes_of(*text));
  if (!written) return fail(written.error());
  return nullptr;
}

CommandResult read_yaml_command(Invoke& inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return fail(path.error());
  auto scoped = helpers::resolve_app_path_within_vesk_data_folder(*path);
  if (!scoped) return fail(scoped.error());
  auto text = read_whole_file(scoped->path);
  if (!text) return fail(text.error());
  auto value = yaml_json::parse_document(*text);
  if (!value) return fail(value.error());
  return std::move(*value);
}

CommandResult decompress_command(Invoke& inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return fail(path.error());
  auto output_dir = desktop::arg<std::string>(inv, "outputDir");
  if (!output_dir) return fail(output_dir.error());
  auto archive_path = helpers::resolve_app_path_within_vesk_data_folder(*path);
  if (!archive_path) return fail(archive_path.error());
  auto out = helpers::resolve_app_path_within_vesk_data_folder(*output_dir);
  if (!out) return fail(out.error());

  // The folder is made before the archive is opened, so it remains even when the archive turns out
  // to be missing or of another format.
  std::error_code ec;
  fs::create_directories(out->path, ec);
  if (ec) {
    return fail(
        fmt::format("Failed to create output directory {}: {}", utf8::path_text(out->path), os_error_text(ec.value())));
  }
  auto opened = platform::facts::open_regular_file(archive_path->path);
  if (!opened) return fail(os_error_text(opened.error().value()));
  // release() takes the descriptor away from its owner, so each path from here must reach the
  // close() below; do not return in between.
  int fd = opened->fd.release();
  const archive::Limits limits = archive::limits_from_settings();
  std::expected<void, std::string> extracted;
  // The ending is read from the page's text, not from the resolved path, and case matters:
  // "x.TAR.GZ" is unsupported.
  if (path->ends_with(".tar.gz")) {
    extracted = archive::extract_tar_gz(fd, out->path, limits);
  } else if (path->ends_with(".zip")) {
    extracted = archive::extract_zip(fd, out->path, limits);
  } else {
    extracted = std::unexpected(std::string("Unsupported file format. Only .tar.gz and .zip are supported."));
  }
  ::close(fd);
  if (!extracted) return fail(extracted.error());
  return nullptr;
}

}  // namespace app_lib::core::filesystem::commands
