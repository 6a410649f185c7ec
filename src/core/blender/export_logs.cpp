// Engine import logs, read incrementally: offsets, resets and complete lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/export_telemetry.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::export_telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHead = 64;
constexpr std::size_t kMarks = 12;
constexpr std::size_t kProjectLogEntries = 256;
constexpr std::size_t kProjectLogsKept = 17;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Meta {
  FileId identity;
  std::optional<WallTime> created;
  std::uint64_t size = 0;
};

WallTime to_wall(const struct statx_timestamp& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<Meta> meta_of(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  Meta m;
  m.identity = FileId{.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor), .inode = sx.stx_ino};
  if (sx.stx_mask & STATX_BTIME) m.created = to_wall(sx.stx_btime);
  m.size = sx.stx_size;
  return m;
}

struct Opened {
  enum Kind { opened, absent, unreadable } kind = unreadable;
  Meta meta;
  std::string head;
  int fd = -1;
};

Opened open_log(const fs::path& path) {
  Opened o;
  // The engine's log, never waited on: a FIFO or device at its name is unreadable.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) {
    o.kind = opened.error() == std::errc::no_such_file_or_directory ? Opened::absent : Opened::unreadable;
    return o;
  }
  const int fd = opened->fd.release();
  o.fd = fd;
  auto meta = meta_of(fd, "", AT_EMPTY_PATH);
  if (!meta) return o;
  o.meta = *meta;
  char buf[kHead];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return o;
  o.head.assign(buf, static_cast<std::size_t>(n));
  o.kind = Opened::opened;
  return o;
}

// The UTF-8 character that starts at `at`; an ill-formed sequence is neither.
bool letter_or_digit_at(std::string_view text, std::size_t at) {
  UChar32 c = 0;
  std::int32_t i = static_cast<std::int32_t>(at);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && utf8::is_letter_or_digit(static_cast<char32_t>(c));
}

}  // namespace

std::string_view source_text(LogSource source) {
  return source == LogSource::unity_editor_log ? "unity_editor_log" : "unreal_project_log";
}

std::string_view category_name(Category category) {
  static constexpr std::string_view kNames[kCategories] = {
      "vertex_limit", "scale_units", "materials",           "textures",      "uvs",  "normals_tangents", "rig_bones",
      "animation",    "blendshapes", "inconsistent_import", "import_failed", "other"};
  return kNames[static_cast<std::size_t>(category)];
}

Category classify(std::string_view line) {
  struct Row {
    Category category;
    std::vector<std::string_view> patterns;
  };
  static const auto& kRows = *platform::lifetime::keep_until_exit<const std::vector<Row>>(std::vector<Row>{
      {Category::inconsistent_import, {"generated inconsistent result", "inconsistent result for asset"}},
      {Category::import_failed,
       {"couldn't import file", "unsupported wedge mapping", "failed to import", "import failed", "could not import",
        "unable to import", "there was no data to import", "nothing to import from the provided source",
        "can't detect import type", "loginterchangeengine: error:"}},
      {Category::blendshapes, {"blendshape", "blend shape", "morph target", "morphtarget", "shape key"}},
      {Category::vertex_limit,
       {"may not have more than 65535", "65535 vertices", "will be split into", "too many vertices"}},
      {Category::scale_units,
       {"scale compensation", "invalid scale channelvalues", "imported mesh is very small", "units used when exporting",
        "negative scale", "non-uniform scale", "file units", "unit scale", "scale factor"}},
      {Category::uvs,
       {"uv unwrap failed", "uvset", "light map uv", "lightmap uv", "uv overlap", "overlapping uv", "uv channel",
        "no uvs"}},
      {Category::normals_tangents,
       {"can't import normals", "can't import tangents", "recalculating normals", "smoothing group",
        "degenerate tangent", "zero bi-normals", "zero tangents", "tangent", "normals"}},
      {Category::animation,
       {"retargeting quality", "animation that will be discarded", "animation import warnings", "time range (",
        "animation skeleton", "incompatible with skeleton", "not found in skeleton", "animation", "clip '", "take '"}},
      {Category::rig_bones,
       {"no weight and bone assigned", "avatar creation failed", "human bone", "bind pose", "import transform error",
        "bone transform", "bone", "skeleton", "avatar", "humanoid", "skin weight"}},
      {Category::textures,
       {"could not create asset from", "file could not be read", "failed to decode", "contains no miplevels", "texture",
        "image"}},
      {Category::materials,
       {"materiallocation.external is obsolete", "max_mesh_material_index", "needed to have new flag set", "material",
        "shader"}},
  });
  for (const auto& row : kRows) {
    for (auto p : row.patterns) {
      if (line.find(p) != std::string_view::npos) return row.category;
    }
  }
  return Category::other;
}

std::string normalized(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c == '\\' ? '/' : platform::text::ascii_lower(c);
  return out;
}

bool continues(std::string_view rest) {
  if (rest.empty()) return false;
  std::size_t at = 0;
  if (rest[0] == '.') {
    if (rest.size() < 2) return false;
    at = 1;
  }
  return rest[at] == '-' || rest[at] == '_' || letter_or_digit_at(rest, at);
}

bool letter_or_digit_before(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return false;
  UChar32 c = 0;
  std::int32_t i = static_cast<std::int32_t>(at);
  // Steps back over continuation bytes to the character's lead byte.
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
  return c >= 0 && utf8::is_letter_or_digit(static_cast<char32_t>(c));
}

std::uint64_t LogTail::length_at(WallTime t) const {
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if (it->first <= t) return it->second;
  }
  return 0;
}

void LogTail::mark(WallTime now, std::uint64_t length) {
  if (marks.size() >= kMarks) marks.pop_front();
  marks.emplace_back(now, length);
}

std::optional<NewLines> read_tail(LogTail& tail) {
  NewLines out;
  if (auto quick = meta_of(AT_FDCWD, tail.path.c_str(), 0);
      quick && quick->size == tail.offset && quick->created == tail.created) {
    return out;
  }
  Opened o = open_log(tail.path);
  Fd owned(o.fd);
  if (o.kind == Opened::absent) return out;
  if (o.kind == Opened::unreadable) {
    game_engines::report_once("engine_log_unreadable");
    return std::nullopt;
  }
  const std::size_t common = std::min(tail.head.size(), o.head.size());
  const bool reset = o.meta.size < tail.offset || (tail.identity && *tail.identity != o.meta.identity) ||
                     (tail.created && tail.created != o.meta.created) ||
                     tail.head.compare(0, common, o.head, 0, common) != 0;
  if (reset) {
    tail.offset = 0;
    tail.pending.clear();
  }
  out.reset = reset;
  tail.identity = o.meta.identity;
  tail.created = o.meta.created;
  tail.head = o.head;

  const std::uint64_t base = tail.offset - tail.pending.size();
  if (o.meta.size > tail.offset) {
    const std::uint64_t want = std::min<std::uint64_t>(o.meta.size - tail.offset, kReadPerPass);
    std::string bytes(want, '\0');
    std::uint64_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(owned.get(), bytes.data() + got, want - got, static_cast<off_t>(tail.offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        game_engines::report_once("engine_log_unreadable");
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    bytes.resize(got);
    tail.offset += got;
    tail.pending += bytes;
  }
  const auto last_newline = tail.pending.rfind('\n');
  if (last_newline == std::string::npos) {
    // An endless line is dropped; whatever of it follows comes back as a line of its own.
    if (tail.pending.size() > kPendingLimit) tail.pending.clear();
    return out;
  }
  std::size_t pos = 0;
  while (pos <= last_newline) {
    const std::size_t nl = tail.pending.find('\n', pos);
    std::string_view raw = std::string_view(tail.pending).substr(pos, nl - pos);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    out.lines.emplace_back(base + pos, normalized(utf8::lossy(raw)));
    pos = nl + 1;
  }
  tail.pending.erase(0, last_newline + 1);
  return out;
}

LogTail new_tail(const fs::path& path, WallTime now) {
  LogTail tail;
  tail.path = path;
  Opened o = open_log(path);
  Fd owned(o.fd);
  if (o.kind == Opened::opened) {
    tail.identity = o.meta.identity;
    tail.created = o.meta.created;
    tail.head = o.head;
    tail.offset = o.meta.size;
  }
  tail.mark(now, tail.offset);
  return tail;
}

TailLines read_tails(std::vector<LogTail>& tails) {
  TailLines out;
  for (auto& tail : tails) {
    if (auto lines = read_tail(tail)) out.emplace_back(tail.path, std::move(*lines));
  }
  return out;
}

std::vector<fs::path> unity_project_logs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (std::size_t looked = 0; it != fs::directory_iterator() && looked < kProjectLogEntries; ++looked) {
    const std::string name = platform::text::to_ascii_lower(it->path().filename().string());
    if (name == "editor.log" || (name.starts_with("assetimportworker") && name.ends_with(".log"))) {
      if (out.size() < kProjectLogsKept) out.push_back(it->path());
    }
    it.increment(ec);
    if (ec) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

FileNames FileNames::of(const fs::path& path, const std::optional<fs::path>& project_root) {
  FileNames n;
  n.file_name = platform::text::to_ascii_lower(utf8::path_text(path.filename()));
  n.stem = platform::text::to_ascii_lower(utf8::path_text(path.stem()));
  n.paths.push_back(normalized(utf8::path_text(path)));
  if (project_root) {
    // Outside the project the relative form climbs out ("../x"); a name of
    // its own that starts with ".." ("..hero.fbx") is still inside.
    auto rel = path.lexically_relative(*project_root);
    const bool inside = !rel.empty() && *rel.begin() != "." && *rel.begin() != "..";
    if (inside) n.paths.push_back(normalized(utf8::path_text(rel)));
  }
  return n;
}

}  // namespace app_lib::core::blender::export_telemetry
