#include "src/core/checkpoints/vorn/engine_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "vorn-storage/src/packstore.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

// The content store's index files that lost entries outright: a group whose
// packs hold bytes with no bucket file, or a bucket file shorter than its
// header and the entries its header counts (4 bytes of order and at least
// 88 of entry each). A message, a record or a fragment the store cannot
// find was in one of them.
std::vector<std::string> short_index_files(const std::filesystem::path& dot) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator g(dot / "immutable" / "index", ec), end; !ec && g != end; g.increment(ec)) {
    std::uintmax_t packed = 0;
    std::error_code listed;
    for (fs::directory_iterator f(g->path() / "pack", listed), fend; !listed && f != fend; f.increment(listed)) {
      std::error_code sized;
      const auto size = fs::file_size(f->path(), sized);
      if (!sized) packed += size;
    }
    bool bucket = false;
    for (fs::directory_iterator f(g->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
      const std::string name = f->path().filename().string();
      if (name.size() != 8 || !name.starts_with("index_")) continue;
      bucket = true;
      // Opened without waiting: a FIFO at an index file's name reads as no head.
      unsigned char head[16] = {};
      bool whole_head = false;
      if (auto opened = platform::facts::open_regular_file(f->path()); opened) {
        if (auto bytes = platform::facts::read_opened_head(*opened, sizeof head);
            bytes && bytes->size() == sizeof head) {
          std::memcpy(head, bytes->data(), sizeof head);
          whole_head = true;
        }
      }
      std::error_code sized;
      const auto size = fs::file_size(f->path(), sized);
      if (sized) continue;
      const std::uint32_t count = head[8] | head[9] << 8 | head[10] << 16 | static_cast<std::uint32_t>(head[11]) << 24;
      if (!whole_head || size < 16 + static_cast<std::uintmax_t>(count) * (4 + 88))
        out.push_back(fmt::format("{} ({} bytes)", f->path().string(), size));
    }
    if (!bucket && packed > 0) out.push_back(fmt::format("{} (missing)", (g->path() / "index_00").string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> refused_pack_files(const std::filesystem::path& dot) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator g(dot / "immutable" / "index", ec), end; !ec && g != end; g.increment(ec)) {
    std::error_code listed;
    for (fs::directory_iterator f(g->path() / "pack", listed), fend; !listed && f != fend; f.increment(listed)) {
      const std::string name = f->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      // The store's own open, so that what is told is what a load meets.
      if (auto refused = vorn_storage::packstore::pack_file_refusal(f->path())) out.push_back(std::move(*refused));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using json = nlohmann::json;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The whole file, or the read error (ENOENT included). The project's side
// files sit beside the user's scene: a FIFO or device there is an error, and
// a file past kSideFileLimit is file_too_large.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  constexpr std::size_t kSideFileLimit = 256 << 20;
  return platform::facts::read_small_file(path, kSideFileLimit);
}

bool unusable_file(const std::error_code& read_error) {
  return read_error == std::errc::is_a_directory || read_error == std::errc::permission_denied ||
         read_error == std::errc::operation_not_permitted || read_error == std::errc::not_supported ||
         read_error == std::errc::too_many_symbolic_link_levels;
}

std::expected<std::optional<std::string>, VornError> read_side_file(const fs::path& path) {
  constexpr std::size_t kSideFileLimit = 256 << 20;
  // A link at a record's name is no record the program wrote: followed, one
  // to nothing would read as a record never written, and one to another
  // project's file as this project's.
  auto bytes = platform::facts::read_small_file(path, kSideFileLimit, platform::facts::LastLink::refuse);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    std::error_code ec;
    const bool link = fs::is_symlink(fs::symlink_status(path, ec));
    // Left in place it would refuse every command that reads it, for good.
    if ((link || unusable_file(bytes.error())) &&
        set_aside_side_file(path,
                            link ? std::string("it is a symbolic link, not a file of the program's")
                                 : fmt::format("it cannot be read: {}", bytes.error().message()),
                            "it reads as missing, and what the checkpoints record of it is written again"))
      return std::nullopt;
    return std::unexpected(VornError::io_error(
        bytes.error(), fmt::format("Failed to read {}: {}", path.string(), bytes.error().message())));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::optional<std::string>, VornError> read_side_record(
    const fs::path& path, const std::function<std::optional<std::string>(std::string_view)>& refused,
    std::string_view then) {
  auto bytes = read_side_file(path);
  if (!bytes || !*bytes) return bytes;
  auto why = refused(**bytes);
  if (!why) return bytes;
  if (set_aside_side_file(path, *why, then)) return std::nullopt;
  return std::unexpected(VornError::json_error(fmt::format("{} is damaged: {}", path.string(), *why)));
}

namespace {

// Why the bytes are no map from id to text (an object of strings), or none.
std::optional<std::string> no_string_map(std::string_view bytes, std::map<std::string, std::string>* out) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed) return parsed.error().message;
  const json& value = *parsed;
  if (!value.is_object()) return std::string("expected a map of texts");
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return "expected a text value for " + it.key();
    if (out) (*out)[it.key()] = it.value().get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// A map from id to text: an object of strings; a repeated id keeps the last.
// One that does not read as that is set aside, and reads as empty, as a
// missing one does.
std::expected<std::map<std::string, std::string>, VornError> read_string_map(const fs::path& path) {
  auto bytes = read_side_record(
      path, [](std::string_view b) { return no_string_map(b, nullptr); }, "it reads as empty, as when it is missing");
  if (!bytes) return std::unexpected(bytes.error());
  std::map<std::string, std::string> out;
  if (*bytes) (void)no_string_map(**bytes, &out);
  return out;
}

std::expected<std::set<std::string>, VornError> read_pruning_record(const fs::path& path) {
  auto bytes = read_side_record(
      path,
      [](std::string_view b) -> std::optional<std::string> {
        auto ids = parse_id_set(b);
        if (ids) return std::nullopt;
        return ids.error();
      },
      "no prune is taken as stopped part way, and the next prune begins again from the retention");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::set<std::string>{};
  return parse_id_set(**bytes).value_or(std::set<std::string>{});
}

void breadcrumb(std::string text) { logging::sentry::add_info_breadcrumb("checkpoints", std::move(text)); }

void capture_project_error(const VornEngine& engine, std::string_view id, std::string_view code,
                           std::string_view detail) {
  auto tags = engine.project_tags(id);
  logging::sentry_init::capture_handled_error_with_context(kArea, code, detail, &tags, nullptr);
}

VornString vstr(const std::string& s) { return VornString::from_bytes(s); }

VornArray<VornString> one_path(const std::string& s) {
  std::vector<VornString> v;
  v.push_back(vstr(s));
  return VornArray<VornString>::from_vec(std::move(v));
}

// The library's file info of the working scene at a revision, as a command
// for run_op.
std::function<exec::Command(EventCallback)> scene_info_at(VornGlobalArgs globals, const fs::path& scene,
                                                          std::string_view revision) {
  auto g = std::make_shared<VornGlobalArgs>(std::move(globals));
  auto path = std::make_shared<std::string>(scene.string());
  auto rev = std::make_shared<std::string>(revision);
  return [g, path, rev](EventCallback cb) -> exec::Command {
    return [g, path, rev, cb]() mutable {
      ::vorn::file::VornFileInfoArgs args;
      args.paths = one_path(*path);
      args.revision = VornString::from_bytes(*rev);
      return ::vorn::file::info_blocking(*g, std::move(args), cb);
    };
  };
}

std::error_code remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

VornError with_text(VornError e, std::string text) {
  VornError out = VornError::io_text(std::move(text));
  out.io = e.io;
  out.cause = e.cause;
  return out;
}

void capture_content_hash_warning(const VornEngine& engine, std::string_view id, std::string_view code,
                                  std::string_view detail) {
  auto tags = engine.project_tags(id);
  logging::sentry_init::capture_handled_warning_with_context(kArea, code, detail, &tags, nullptr);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
