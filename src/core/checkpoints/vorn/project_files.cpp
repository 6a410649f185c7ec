/*
 * Holds the file work behind a project's checkpoints: where its records lie, how they are parsed
 * and written, and how scratch files are named and cleared away. The engine's methods take a
 * location from paths, read the bytes, and hand them to a parser that returns either a value or
 * the reason it refused. JSON records go out through write_json_atomic and write_atomic, so a
 * reader meets the old file or the new one and not a half-written one. Scratch names carry the
 * process that made them, which lets sweep_tmp_dir tell leftovers from work in progress. A damaged
 * list of pruned checkpoints is worked out again from the store itself in read_obliterated.
 */
#include "src/core/checkpoints/vorn/project_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "platform/facts/process.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/own_files.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornGlobalArgs;

namespace {

// A missing key and a null both read as none and leave ok alone. Another type clears ok, and
// nothing here sets it back to true, so a caller can pass one flag through several calls as long
// as it tests the flag after each one to name the right field.
std::optional<std::string> optional_text(const json& obj, std::string_view key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

ojson ProjectMeta::to_json() const {
  ojson out = ojson::object();
  out["project_id"] = project_id;
  out["blend_path"] = blend_path;
  // An absent value is written as null and not left out; optional_text reads the null back as
  // none, so the round trip keeps it.
  out["blender_version"] = blender_version ? ojson(*blender_version) : ojson(nullptr);
  out["created_at"] = created_at;
  out["retention_keep"] = retention_keep ? ojson(*retention_keep) : ojson(nullptr);
  // Only a file written again carries it, so every other file keeps the
  // layout older versions read.
  if (recovered_at) out["recovered_at"] = *recovered_at;
  return out;
}

std::expected<ProjectMeta, std::string> parse_project_meta(std::string_view text) {
  auto parsed = strict_json::parse(
      text, {"project_id", "blend_path", "blender_version", "created_at", "retention_keep", "recovered_at"});
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("expected struct ProjectMeta"));
  ProjectMeta m;
  // These three have no default: a missing key, a null or any type but text refuses the whole
  // record, while the fields further down may be absent.
  for (std::string_view key : {"project_id", "blend_path", "created_at"}) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  }
  // Indexing a const json with a key it lacks is undefined, so these three lines depend on the
  // loop above having found each key.
  m.project_id = v["project_id"].get<std::string>();
  m.blend_path = v["blend_path"].get<std::string>();
  m.created_at = v["created_at"].get<std::string>();
  bool ok = true;
  m.blender_version = optional_text(v, "blender_version", ok);
  if (!ok) return std::unexpected(std::string("invalid type for `blender_version`, expected a string"));
  m.recovered_at = optional_text(v, "recovered_at", ok);
  if (!ok) return std::unexpected(std::string("invalid type for `recovered_at`, expected a string"));
  if (auto it = v.find("retention_keep"); it != v.end() && !it->is_null()) {
    // The parser stores a whole number without a sign as unsigned, so 20 passes, while -1, 2.5 and
    // "20" are refused instead of being converted.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `retention_keep`"));
    m.retention_keep = it->get<std::uint64_t>();
  }
  return m;
}

ojson Variations::to_json() const {
  ojson out = ojson::object();
  out["checkpoints"] = ojson::object();
  for (const auto& [id, r] : checkpoints) {
    ojson rec = ojson::object();
    rec["setId"] = r.set_id;
    rec["setLabel"] = r.set_label;
    rec["name"] = r.name;
    rec["baseId"] = r.base_id;
    rec["role"] = r.role;
    // The recipe is carried over as text, dumped and parsed again, to become a value of the
    // ordered type this document is built from.
    rec["recipe"] = ojson::parse(r.recipe.dump());
    // Written only when true; parse_variations leaves the field at its default when the key is
    // absent.
    if (r.recipe_truncated) rec["recipeTruncated"] = true;
    out["checkpoints"][id] = std::move(rec);
  }
  out["sets"] = ojson::object();
  for (const auto& [id, s] : sets) {
    ojson st = ojson::object();
    st["resolved"] = s.resolved;
    st["keptId"] = s.kept_id ? ojson(*s.kept_id) : ojson(nullptr);
    out["sets"][id] = std::move(st);
  }
  return out;
}

std::expected<Variations, std::string> parse_variations(std::string_view text) {
  auto parsed = strict_json::parse(
      text, {"checkpoints", "sets", "checkpoints.*.setId", "checkpoints.*.setLabel", "checkpoints.*.name",
             "checkpoints.*.baseId", "checkpoints.*.role", "checkpoints.*.recipe", "checkpoints.*.recipeTruncated",
             "sets.*.resolved", "sets.*.keptId"});
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("expected struct Variations"));
  Variations out;
  // A missing section leaves its map empty and is no error, but a section of the wrong type
  // refuses the whole file. The same holds for sets below.
  if (auto it = v.find("checkpoints"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(std::string("invalid type for `checkpoints`"));
    for (auto r = it->begin(); r != it->end(); ++r) {
      const json& o = r.value();
      if (!o.is_object()) return std::unexpected(std::string("expected struct VariationRecord"));
      VariationRecord rec;
      // Pairs each key with the address of the member it fills, so the five required texts share
      // one check. The pointers aim into rec, so rec must stay in place until the loop is done; it
      // is moved into the map only afterwards.
      for (auto [key, field] :
           {std::pair{"setId", &rec.set_id}, std::pair{"setLabel", &rec.set_label}, std::pair{"name", &rec.name},
            std::pair{"baseId", &rec.base_id}, std::pair{"role", &rec.role}}) {
        auto f = o.find(key);
        if (f == o.end() || !f->is_string()) return std::unexpected(fmt::format("missing or invalid `{}`", key));
        *field = f->get<std::string>();
      }
      // A role outside these two refuses the file here, so code that receives a parsed record need
      // not handle a third one.
      if (rec.role != "variation" && rec.role != "internal")
        return std::unexpected(fmt::format("unknown variant `{}`", rec.role));
      if (auto f = o.find("recipe"); f != o.end()) {
        if (!f->is_array()) return std::unexpected(std::string("invalid type for `recipe`"));
        rec.recipe = *f;
      }
      if (auto f = o.find("recipeTruncated"); f != o.end()) {
        if (!f->is_boolean()) return std::unexpected(std::string("invalid type for `recipeTruncated`"));
        rec.recipe_truncated = f->get<bool>();
      }
      out.checkpoints[r.key()] = std::move(rec);
    }
  }
  if (auto it = v.find("sets"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(std::string("invalid type for `sets`"));
    for (auto s = it->begin(); s != it->end(); ++s) {
      const json& o = s.value();
      if (!o.is_object()) return std::unexpected(std::string("expected struct VariationSetState"));
      VariationSetState st;
      if (auto f = o.find("resolved"); f != o.end()) {
        if (!f->is_boolean()) return std::unexpected(std::string("invalid type for `resolved`"));
        st.resolved = f->get<bool>();
      }
      // The flag is fresh for each set, as optional_text can only clear it. A null or absent
      // keptId is valid and means none.
      bool ok = true;
      st.kept_id = optional_text(o, "keptId", ok);
      if (!ok) return std::unexpected(std::string("invalid type for `keptId`"));
      out.sets[s.key()] = std::move(st);
    }
  }
  return out;
}

// --- files ----------------------------------------------------------------------

namespace paths {
// The per-project locations below are built on this one. The id has to be a relative name, because
// joining an absolute path with / drops the root.
fs::path project_dir(const fs::path& root, std::string_view id) { return root / std::string(id); }
fs::path repo_dir(const fs::path& root, std::string_view id) { return project_dir(root, id) / "repo"; }
fs::path settings_path(const fs::path& root) { return root / "settings.json"; }
fs::path tmp_dir(const fs::path& root) { return root / ".tmp"; }
fs::path quarantine_dir(const fs::path& root) { return root / ".quarantine"; }
fs::path project_meta_path(const fs::path& root, std::string_view id) { return project_dir(root, id) / "project.json"; }
fs::path content_hashes_path(const fs::path& root, std::string_view id) {
  return project_dir(root, id) / "content-hashes.json";
}
fs::path turns_dir(const fs::path& root, std::string_view id) { return repo_dir(root, id) / "turns"; }
fs::path store_created_by_path(const fs::path& root, std::string_view id) {
  return project_dir(root, id) / "vorn-created-by";
}
// The extension is joined to the id as text and not through replace_extension, which would cut an
// id at its last dot.
fs::path thumb_path(const fs::path& root, std::string_view id, std::string_view cid) {
  return project_dir(root, id) / "thumbs" / (std::string(cid) + ".png");
}
// The temporary file lies in the target's own folder, because a rename replaces the target in one
// step only within a single file system.
fs::path atomic_temp_path(const fs::path& target) { return append_suffix(target, ".tmp"); }
// Appends to the last name without adding a separator or replacing an extension: scene.blend with
// .tmp becomes scene.blend.tmp in the same folder.
fs::path append_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}
// Gives the plain name with its suffix when that fits, and otherwise a shortened one in the same
// folder. The shortened name carries 16 characters taken from project_id of the full name, so two
// long names that share their beginning still get different scratch files.
fs::path scratch_beside(const fs::path& path, std::string_view suffix) {
  // NAME_MAX of every file system the program writes scenes on.
  constexpr std::size_t kMaxNameBytes = 255;
  constexpr std::size_t kHashDigits = 16;
  const std::string name = path.filename().string();
  if (name.size() + suffix.size() <= kMaxNameBytes) return append_suffix(path, suffix);
  // Leaves room for the suffix, the 16 characters and the tilde. With .tmp that is 255 - 4 - 16 -
  // 1 = 234 bytes of the name, and 234 + 1 + 16 + 4 comes back to 255. The loop below then steps
  // back over UTF-8 continuation bytes, so the cut does not fall inside a character.
  std::size_t keep = kMaxNameBytes - suffix.size() - kHashDigits - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  const std::string short_name =
      name.substr(0, keep) + "~" + project_id(name).substr(0, kHashDigits) + std::string(suffix);
  return path.parent_path() / short_name;
}
std::string nonce_text(unsigned __int128 nonce) {
  // The loop below produces no digit for zero, so without this line the text would be empty.
  if (nonce == 0) return "0";
  std::string digits;
  while (nonce != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(nonce % 10)));
    nonce /= 10;
  }
  // Digits were collected from the lowest up, so they are read backwards: 407 is gathered as 7, 0,
  // 4 and returned as 407.
  return {digits.rbegin(), digits.rend()};
}
// Goes through scratch_path, so a screenshot left behind by a process that ended can be swept
// without waiting for it to age.
fs::path thumbnail_temp_path(const fs::path& root, std::string_view id, unsigned __int128 nonce) {
  return scratch_path(root, fmt::format("checkpoint_shot_{}_{}", id, nonce_text(nonce)), ".png");
}
namespace {
// This process as scratch names carry it; its start is read once.
const ScratchMaker& this_process() {
  static const ScratchMaker maker = [] {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto found = platform::facts::process_lookup(pid);
    const auto* self = std::get_if<platform::facts::ProcessFound>(&found);
    // A start of 0 stands for a failed lookup. scratch_maker refuses 0, so files named that way
    // are judged by age alone and not by a process that could not be identified.
    return ScratchMaker{pid, self ? self->start_ticks : 0};
  }();
  return maker;
}
constexpr std::string_view kMakerMark = ".by-";
// The decimal digits at the front of `text`, none when there are none or too many.
std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    // Stops at a twentieth digit. Nineteen digits reach at most 9999999999999999999, which fits in
    // 64 bits, so the multiplication above the next digit cannot overflow.
    if (n == 19) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  // The view moves forward only on success, so the caller goes on right behind the digits, and a
  // refused text is left as it was.
  text.remove_prefix(n);
  return value;
}
}  // namespace
fs::path scratch_path(const fs::path& root, std::string_view stem, std::string_view extension) {
  const ScratchMaker& maker = this_process();
  return tmp_dir(root) / fmt::format("{}{}{}-{}{}", stem, kMakerMark, maker.pid, maker.start_ticks, extension);
}
std::optional<ScratchMaker> scratch_maker(std::string_view name) {
  // The last mark: a stem may hold the text, the program's own parts never do.
  const auto at = name.rfind(kMakerMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + kMakerMark.size());
  const auto pid = leading_number(rest);
  // The number is parsed as 64 bits, so it is held to the 32-bit range before the cast below could
  // cut it down to some other process's id.
  if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max() || !rest.starts_with('-'))
    return std::nullopt;
  rest.remove_prefix(1);
  const auto ticks = leading_number(rest);
  // After the ticks only the end of the name or a dot may follow: 9000.png is accepted and 9000x
  // is not. A name that merely resembles the pattern then has no maker and falls under the age
  // rule.
  if (!ticks || *ticks == 0 || !(rest.empty() || rest.starts_with('.'))) return std::nullopt;
  return ScratchMaker{static_cast<std::uint32_t>(*pid), *ticks};
}
// A process id can be used again, so a running process counts as the maker only if its start also
// matches. A lookup that ends in neither found nor not found returns false, which keeps the file.
bool maker_is_gone(const ScratchMaker& maker) {
  const auto found = platform::facts::process_lookup(maker.pid);
  if (std::holds_alternative<platform::facts::ProcessNotFound>(found)) return true;
  const auto* alive = std::get_if<platform::facts::ProcessFound>(&found);
  return alive && alive->start_ticks != maker.start_ticks;
}
// Uses the overload that reports through ec, since a destructor must not throw. After a successful
// rename the path no longer exists and the removal does nothing.
TempFileGuard::~TempFileGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}
}  // namespace paths

namespace {

// A write's error names the file it was for.
VornError write_error(const fs::path& target, std::error_code ec) {
  return VornError::io_error(ec, fmt::format("Failed to write {}: {}", target.string(), ec.message()));
}

}  // namespace

// Writes everything to a temporary file beside the target, syncs it, and only then renames it over
// the target. On any failure before the rename takes effect the old target stays as it was, the
// temporary file is unlinked, and the error names the target and not the temporary file.
std::expected<void, VornError> write_atomic(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(write_error(target, ec));
  }
  const fs::path temp = paths::atomic_temp_path(target);
  // The error number is taken by value, so the unlink inside cannot change what is reported.
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(target, std::error_code(e, std::generic_category())));
  };
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting for one.
  // O_TRUNC drops what an interrupted write may have left under this name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  // One write may take only part of the bytes, so the loop goes on from where it stopped, and a
  // signal that interrupts it is no failure.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename must not publish a file whose bytes a crash could still lose.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // rename may happen.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Syncing the folder makes the rename itself last through a crash. Its result is ignored,
  // because the target already has its new content by then.
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, VornError> copy_atomic(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(write_error(target, ec));
  }
  // The guard clears away a partial copy on each early return below.
  paths::TempFileGuard temp(paths::atomic_temp_path(target));
  if (auto copied = platform::facts::copy_regular_file(source, temp.path()); !copied) {
    return std::unexpected(write_error(target, copied.error()));
  }
  fs::rename(temp.path(), target, ec);
  if (ec) return std::unexpected(write_error(target, ec));
  return {};
}

std::expected<void, VornError> write_json_atomic(const fs::path& target, const ojson& value) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8. That happens before write_atomic
    // is called, so a value that cannot be written leaves the existing file untouched.
    text = value.dump(2, ' ', false, ojson::error_handler_t::strict);
  } catch (const ojson::exception& e) {
    return std::unexpected(VornError::json_error(e.what()));
  }
  return write_atomic(target, text);
}

std::optional<std::chrono::system_clock::time_point> statx_birth_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
  // The call can succeed on a file system that keeps no birth time. Without the mask check the
  // zeroed field would read as 1970, and sweep_tmp_dir would take a new file for an old one.
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

// Removes scratch files by two rules: the process in the name is gone, or the entry was born more
// than 24 hours before now. Time and birth lookup are passed in, so both rules can be run with
// chosen values.
void sweep_tmp_dir(const fs::path& root, std::chrono::system_clock::time_point now, const BirthTime& birth_time) {
  const auto cutoff = now - std::chrono::hours(24);
  std::error_code ec;
  fs::directory_iterator it(paths::tmp_dir(root), ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, as changing a folder during iteration
  // leaves it unspecified which entries are still seen.
  std::vector<fs::path> old;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Scenes put here by keep_scene_aside are skipped before either rule is applied, so they
    // outlast both the day and the process that made them.
    if (name.starts_with(kKeptScenePrefix)) continue;
    // A scratch file of a process that is gone belongs to no capture or
    // copy still running, whatever its age.
    if (const auto maker = paths::scratch_maker(name); maker && paths::maker_is_gone(*maker)) {
      old.push_back(entry.path());
      continue;
    }
    const auto born = birth_time(entry.path());
    // An entry whose birth time is unknown is kept; only a time that could be read and lies before
    // the cutoff counts as old.
    if (born && *born < cutoff) old.push_back(entry.path());
  }
  // Captures still running are younger than a day and stay.
  for (const auto& p : old) (void)remove_all_quiet(p);
}

// Copies the scene into the scratch folder under the prefix that the sweep passes over. The time
// in milliseconds keeps copies of one project made at different moments apart. The scene itself
// stays where it is, and on failure the error names the intended copy.
std::expected<fs::path, std::string> keep_scene_aside(const fs::path& root, std::string_view id,
                                                      const fs::path& scene) {
  prepare_tmp_dir(root);
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const fs::path kept =
      paths::tmp_dir(root) / fmt::format("{}{}-{}.blend", kKeptScenePrefix, id, now.time_since_epoch().count());
  // From one descriptor of the scene, opened without waiting on whatever
  // another program may have put at its name.
  if (auto copied = platform::facts::copy_regular_file(scene, kept); !copied)
    return std::unexpected(fmt::format("{}: {}", kept.string(), copied.error().message()));
  return kept;
}

void mark_capture_as_new(const fs::path& capture) {
  // A null time pointer sets both the access and the modification time to the present. Failure is
  // only logged, and the capture is still used.
  if (::utimensat(AT_FDCWD, capture.c_str(), nullptr, 0) == 0) return;
  const std::error_code ec(errno, std::system_category());
  log::warn(kEngineLogTarget, "[checkpoints] could not set the time of the capture {}: {}", capture.string(),
            ec.message());
}

void prepare_tmp_dir(const fs::path& root) {
  // What a capture or a copy then meets there is told with the file.
  if (auto made = made_scratch_dir(paths::tmp_dir(root)); !made)
    log::warn(kEngineLogTarget, "[checkpoints] {}", made.error());
  static std::once_flag swept;
  // The sweep runs once per process, for the root of the first call, and after the folder has been
  // made, while the check of the folder itself is repeated on each call.
  std::call_once(swept, [&] { sweep_tmp_dir(root, std::chrono::system_clock::now(), statx_birth_time); });
}

// Checkpoints are on unless the settings hold a boolean false. A missing or unreadable file, text
// that does not parse, or a value such as "false" in quotes leaves them on, so damaged settings do
// not silently stop checkpoints.
bool is_enabled(const fs::path& root) {
  auto bytes = read_file(paths::settings_path(root));
  if (!bytes) return true;
  auto parsed = strict_json::parse(*bytes, {"enabled"});
  if (!parsed || !parsed->is_object()) return true;
  auto it = parsed->find("enabled");
  if (it == parsed->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

// Adds up the regular files below a folder and leaves out whatever cannot be read, so the result
// can be lower than the real size. A missing folder gives 0.
std::uint64_t dir_size(const fs::path& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code e;
    // The entry's own status is used and not its target's, so links are neither counted nor
    // entered, and a link to a parent folder cannot make the recursion endless.
    const auto status = entry.symlink_status(e);
    if (e) continue;
    if (fs::is_directory(status)) {
      total += dir_size(entry.path());
    } else if (fs::is_regular_file(status)) {
      const auto size = entry.file_size(e);
      if (!e) total += size;
    }
  }
  return total;
}

fs::path VornEngine::vorn_dir(std::string_view id) const { return paths::repo_dir(root_, id) / ".vorn"; }
fs::path VornEngine::repo_scene_path(std::string_view id) const { return paths::repo_dir(root_, id) / "scene.blend"; }
fs::path VornEngine::labels_path(std::string_view id) const { return paths::project_dir(root_, id) / "labels.json"; }
fs::path VornEngine::variations_path(std::string_view id) const {
  return paths::project_dir(root_, id) / "variations.json";
}
fs::path VornEngine::obliterated_path(std::string_view id) const {
  return paths::project_dir(root_, id) / "obliterated.json";
}
fs::path VornEngine::graph_path(std::string_view id, std::string_view cid) const {
  return paths::project_dir(root_, id) / "graphs" / (std::string(cid) + ".json");
}

// Reads the whole map, sets one entry and writes everything back. Failures end in a warning and
// are not returned, so a checkpoint does not fail over its hash.
void VornEngine::record_content_hash(std::string_view id, std::string_view cid,
                                     const std::optional<std::string>& hash) const {
  if (!hash) return;
  auto hashes = read_content_hashes(id);
  std::expected<void, VornError> written;
  // When the map could not be read nothing is written; otherwise a file with this single entry
  // would replace all the earlier hashes.
  if (hashes) {
    (*hashes)[std::string(cid)] = *hash;
    ojson doc = ojson::object();
    for (const auto& [k, v] : *hashes) doc[k] = v;
    written = write_json_atomic(paths::content_hashes_path(root_, id), doc);
  }
  if (!hashes)
    capture_content_hash_warning(*this, id, "content_hash_record_failed", hashes.error().text());
  else if (!written)
    capture_content_hash_warning(*this, id, "content_hash_record_failed", written.error().text());
}

// Returns none after a warning when the scene cannot be hashed. record_content_hash accepts that
// none and does nothing, so the two can be chained without a check between them.
std::optional<std::string> VornEngine::hash_repo_scene(std::string_view id) const {
  auto hash = sha256_file(repo_scene_path(id));
  if (hash) return *hash;
  capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return std::nullopt;
}

void VornEngine::store_thumb(std::string_view id, std::string_view cid, const fs::path& source) const {
  std::error_code ec;
  // Having no screenshot is an ordinary case and passes without a log line. The link itself is
  // looked at, so a link with a missing target still goes on to the copy, where a failure is
  // reported.
  if (!fs::exists(fs::symlink_status(source, ec))) return;
  auto copied = copy_atomic(source, paths::thumb_path(root_, id, cid));
  if (copied) return;
  log::warn(kEngineLogTarget, "[checkpoints] screenshot copy failed (non-fatal): {}", copied.error().text());
  capture_project_error(*this, id, "thumbnail_copy_failed", copied.error().text());
}

std::expected<std::map<std::string, std::string>, VornError> VornEngine::read_checkpoint_labels(
    std::string_view id) const {
  return read_string_map(labels_path(id));
}

std::expected<std::map<std::string, std::string>, VornError> VornEngine::read_content_hashes(
    std::string_view id) const {
  return read_string_map(paths::content_hashes_path(root_, id));
}

std::expected<Variations, VornError> VornEngine::read_variations(std::string_view id) const {
  auto bytes = read_side_file(variations_path(id));
  if (!bytes) return std::unexpected(bytes.error());
  // No file means that no variations were recorded, which differs from a failed read, returned
  // above as an error. Text that does not parse goes to rebuild_variations together with the
  // parser's reason.
  if (!*bytes) return Variations{};
  auto parsed = parse_variations(**bytes);
  if (!parsed) return rebuild_variations(*this, id, parsed.error());
  return std::move(*parsed);
}

namespace {

// The array of plain ids the program writes, read without building a JSON
// tree: the record of a store pruned for a month holds thousands, and every
// listing reads it. Anything else (an escape, a byte past ASCII, any other
// shape) is none, and the JSON parser reads it with its own verdict.
std::optional<std::set<std::string>> plain_id_array(std::string_view bytes) {
  std::size_t at = 0;
  const auto space = [&] {
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == '\t')) ++at;
  };
  space();
  if (at >= bytes.size() || bytes[at] != '[') return std::nullopt;
  ++at;
  std::set<std::string> out;
  space();
  // An empty array is a valid answer, an empty set, and must not be confused with none, which
  // sends the bytes to the full parser.
  if (at < bytes.size() && bytes[at] == ']') {
    ++at;
  } else {
    for (;;) {
      space();
      if (at >= bytes.size() || bytes[at] != '"') return std::nullopt;
      const std::size_t from = ++at;
      while (at < bytes.size() && bytes[at] != '"') {
        const auto c = static_cast<unsigned char>(bytes[at]);
        // Escapes, control characters and bytes from 0x7f up are left to the JSON parser, so an id
        // accepted here is exactly the text between its quotes.
        if (c == '\\' || c < 0x20 || c >= 0x7f) return std::nullopt;
        ++at;
      }
      if (at >= bytes.size()) return std::nullopt;
      out.emplace(bytes.substr(from, at - from));
      ++at;
      space();
      if (at >= bytes.size()) return std::nullopt;
      if (bytes[at] == ']') {
        ++at;
        break;
      }
      if (bytes[at] != ',') return std::nullopt;
      // After a comma the loop demands another quote, so ["a",] ends in none here and is left to
      // the JSON parser to judge.
      ++at;
    }
  }
  space();
  // Anything but white space after the closing bracket means that the text is more than one array.
  if (at != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace

// Tries the quick reader first and falls back to the full parser, whose message is the one a
// caller sees for damaged bytes. Repeated ids fall together in the set on either way.
std::expected<std::set<std::string>, std::string> parse_id_set(std::string_view bytes) {
  if (auto plain = plain_id_array(bytes)) return std::move(*plain);
  auto parsed = platform::json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  json value = std::move(*parsed);
  if (!value.is_array()) return std::unexpected(std::string("expected a sequence of checkpoint ids"));
  std::set<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(std::string("expected a checkpoint id text"));
    out.insert(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::string>, VornError> every_revision_id(const VornEngine& engine, std::string_view id) {
  using Ids = std::vector<std::string>;
  // The arguments are shared, so the command built below keeps them alive by itself for as long as
  // it runs.
  auto g = std::make_shared<VornGlobalArgs>(engine.globals(id));
  return run_op<Ids>(
      "revision::history",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          ::vorn::revision::VornRevisionHistoryArgs args;
          // The largest value asks for the full history, without the floor that shortens an
          // ordinary listing; rebuilding the pruned list has to look at pruned revisions too.
          args.length = std::numeric_limits<std::uint32_t>::max();
          return ::vorn::revision::history_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, Ids& slot) {
        if (auto p = e.get_if<167>()) slot.push_back(p->f0.to_string());
      });
}

// Gives the ids that pruning has hidden. No file means none were. A damaged file is rebuilt by
// testing which revisions the store still holds whole. If a step of that fails, an error is
// returned and not an empty set, since an empty set would bring every pruned checkpoint back into
// the listing.
std::expected<std::set<std::string>, VornError> VornEngine::read_obliterated(
    std::string_view id, std::optional<std::string>* rebuilt) const {
  const fs::path path = obliterated_path(id);
  auto bytes = read_side_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::set<std::string>{};
  auto parsed = parse_id_set(**bytes);
  if (parsed) return std::move(*parsed);
  // A parser's text may quote the damaged bytes.
  const std::string why = utf8::lossy(parsed.error());
  const auto refused = [&](std::string what) {
    return std::unexpected(VornError::json_error(
        fmt::format("{} is damaged ({}) and could not be written again from the store ({}), so none of the "
                    "checkpoints is listed or pruned until it is repaired",
                    path.string(), why, what)));
  };
  // What a prune hid is what the store no longer holds whole, never a guess
  // from the retention, which may have been lower when they were pruned.
  auto revisions = every_revision_id(*this, id);
  if (!revisions) return refused(revisions.error().text());
  auto head = stored_head_revision(id);
  if (!head) return refused(head.error().text());
  std::set<std::string> gone;
  for (const auto& cid : *revisions) {
    // The head is never hidden, so it is passed over without a test. With revisions c, b and a,
    // head c, b whole and a without a content address, only a ends up in the set.
    if (*head && (*head)->id == cid) continue;
    auto address = checkpoint_content_address(id, cid);
    if (!address) {
      gone.insert(cid);
      continue;
    }
    auto problem = verify_fragment_once(id, *address, /*heal=*/false);
    // A check that could not be carried out says nothing about the checkpoint, so the rebuild
    // stops here. Only a check that ran and found a problem hides the id.
    if (!problem) return refused(problem.error().text());
    if (*problem) gone.insert(cid);
  }
  const fs::path kept = paths::append_suffix(path, ".damaged");
  std::error_code ec;
  fs::rename(path, kept, ec);
  if (ec) return refused(fmt::format("it could not be moved to {}: {}", kept.string(), ec.message()));
  ojson list = ojson::array();
  for (const auto& cid : gone) list.push_back(cid);
  if (auto written = write_json_atomic(path, list); !written) {
    std::error_code back;
    // Puts the damaged file back when the new one could not be written. Left missing, the next
    // call would read it as nothing pruned.
    fs::rename(kept, path, back);
    return refused(written.error().text());
  }
  const std::string told = fmt::format(
      "{} was damaged ({}); it was written again from the store, hiding the {} checkpoint{} whose scene the store "
      "no longer holds whole (the damaged copy is kept as {})",
      path.string(), why, gone.size(), gone.size() == 1 ? "" : "s", kept.string());
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  if (rebuilt) *rebuilt = told;
  return gone;
}

// Takes the ids that any record mentions and drops the pruned ones. If the pruned list cannot be
// read the whole call fails, so pruned ids are not handed out as live ones.
std::expected<std::set<std::string>, VornError> VornEngine::named_checkpoints(std::string_view id) const {
  auto out = recorded_checkpoints(*this, id);
  if (!out) return out;
  auto obliterated = read_obliterated(id);
  if (!obliterated) return std::unexpected(obliterated.error());
  for (const auto& cid : *obliterated) out->erase(cid);
  return out;
}

// Unites the ids found in the content hashes, the labels and the names of the graph files, because
// a checkpoint may appear in only some of them. Pruned ids are still included; named_checkpoints
// takes them out.
std::expected<std::set<std::string>, VornError> recorded_checkpoints(const VornEngine& engine, std::string_view id) {
  std::set<std::string> out;
  for (const fs::path& file : {paths::content_hashes_path(engine.root(), id), engine.labels_path(id)}) {
    auto map = read_string_map(file);
    if (!map) return std::unexpected(map.error());
    for (const auto& entry : *map) out.insert(entry.first);
  }
  std::error_code ec;
  fs::directory_iterator graphs(paths::project_dir(engine.root(), id) / "graphs", ec);
  // A project without a graphs folder simply adds no ids, while any other failure to open it is
  // returned, so that an incomplete set is not taken for the full one.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(VornError::io_error(
        ec, fmt::format("Failed to read {}: {}", (paths::project_dir(engine.root(), id) / "graphs").string(),
                        ec.message())));
  for (; !ec && graphs != fs::directory_iterator(); graphs.increment(ec)) {
    const fs::path& p = graphs->path();
    // The extension test also passes over temporary files of an atomic write: for x.json.tmp the
    // extension is .tmp.
    if (p.extension() == ".json") out.insert(p.stem().string());
  }
  return out;
}

// Sorts failures by kind so that callers can tell them apart: a missing record is
// project_not_found, bytes that cannot be read or are not UTF-8 are io, and text that does not
// parse as a record is serialization.
std::expected<ProjectMeta, EngineError> VornEngine::load_project_meta(std::string_view id) const {
  const fs::path path = paths::project_meta_path(root_, id);
  // A link at the record's name is no record the program wrote: followed,
  // one to another project's record would refuse this project as that one
  // for good. Set aside, the record reads as missing, and the next
  // checkpoint writes it again from the scene's path.
  std::error_code looked;
  if (fs::is_symlink(fs::symlink_status(path, looked)))
    (void)set_aside_side_file(path, "it is a symbolic link, not a file of the program's",
                              "it reads as missing, and the next checkpoint writes it again from the scene's path");
  // Refusing a link at the last name still matters after the step above, whose result is ignored:
  // the link may not have been moved, or a new one may have appeared since.
  auto text = platform::facts::read_small_file(path, 256 << 20, platform::facts::LastLink::refuse);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(EngineError{EngineError::Kind::project_not_found, std::string(id)});
    return std::unexpected(
        EngineError{EngineError::Kind::io, fmt::format("{} is unreadable: {}", path.string(), text.error().message())});
  }
  // Checked before parsing, so damaged bytes are reported as such and do not find their way into a
  // parser's message.
  if (!utf8::valid(*text))
    return std::unexpected(EngineError{
        EngineError::Kind::io, fmt::format("{} is damaged: stream did not contain valid UTF-8", path.string())});
  auto meta = parse_project_meta(*text);
  if (!meta)
    return std::unexpected(
        EngineError{EngineError::Kind::serialization, fmt::format("{} is damaged: {}", path.string(), meta.error())});
  return std::move(*meta);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
