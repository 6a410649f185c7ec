#include "src/core/checkpoints/vorn/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/facts/facts.h"
#include "platform/json/json_reader.h"
#include "src/core/checkpoints/vorn/dependents.h"
#include "src/core/checkpoints/vorn/listing_floor.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/types.h"
#include "vorn-io/src/psync.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace event = vorn_revision::event;

namespace {

constexpr std::string_view kArea = "checkpoints";
// The library's result code for a commit refused because the branch head is
// not the working copy's current revision.
constexpr std::int32_t kBranchAdvancedCode = 41;

std::mutex g_origins_mu;
std::map<std::string, std::string, std::less<>> g_origins;  // guarded by g_origins_mu
std::mutex g_repo_op_mu;
test_hooks::PruneStepHook g_prune_step_hook;           // set by tests before any prune
test_hooks::StoreStepHook g_store_step_hook;           // set by tests before any snapshot
test_hooks::QuarantineRenameHook g_quarantine_rename;  // set by tests before any quarantine
test_hooks::QuarantineWaitHook g_quarantine_wait;

void prune_step(std::string_view step) {
  if (g_prune_step_hook) g_prune_step_hook(step);
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The whole file, or the read error (ENOENT included).
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A side file: missing reads as nullopt, other read failures are Io.
std::expected<std::optional<std::string>, VornError> read_side_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(VornError::io_error(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// A map from id to text: an object of strings; a repeated id keeps the last.
std::expected<std::map<std::string, std::string>, VornError> read_string_map(const fs::path& path) {
  auto bytes = read_side_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::map<std::string, std::string> out;
  if (!*bytes) return out;
  auto parsed = platform::json::parse(**bytes);
  if (!parsed) return std::unexpected(VornError::json_error(parsed.error().message));
  json value = std::move(*parsed);
  if (!value.is_object()) return std::unexpected(VornError::json_error("expected a map of texts"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(VornError::json_error("expected a text value for " + it.key()));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

ojson map_json(const std::map<std::string, std::string>& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

std::optional<std::string> optional_text(const json& obj, std::string_view key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

void breadcrumb(std::string text) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = "checkpoints";
  crumb.level = logging::sentry::Level::Info;
  crumb.message = std::move(text);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

void capture_project_error(const VornEngine& engine, std::string_view id, std::string_view code,
                           std::string_view detail) {
  auto tags = engine.project_tags(id);
  logging::sentry_init::capture_handled_error_with_context(kArea, code, detail, &tags, nullptr);
}

void capture_flush_failure(const VornEngine& engine, std::string_view id, const VornError& e, std::string_view code) {
  auto tags = engine.project_tags(id);
  if (e.kind == VornError::Kind::op) tags["vorn-code"] = e.code;
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kArea, code, std::nullopt, &tags, nullptr);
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

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::error_code remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

}  // namespace

void test_hooks::set_prune_step_hook(test_hooks::PruneStepHook hook) { g_prune_step_hook = std::move(hook); }
void test_hooks::set_store_step_hook(test_hooks::StoreStepHook hook) { g_store_step_hook = std::move(hook); }
void test_hooks::set_quarantine_hooks(test_hooks::QuarantineRenameHook rename, test_hooks::QuarantineWaitHook wait) {
  g_quarantine_rename = std::move(rename);
  g_quarantine_wait = std::move(wait);
}
void test_hooks::store_step(std::string_view step) {
  if (g_store_step_hook) g_store_step_hook(step);
}

// --- ids, errors, records ---------------------------------------------------------

std::string project_id(std::string_view blend_path_text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(blend_path_text.data()), blend_path_text.size(), digest.data());
  return to_hex(digest.data(), 16);
}

std::string EngineError::text() const {
  switch (kind) {
    case Kind::io: return "io error: " + detail;
    case Kind::serialization: return "serialization error: " + detail;
    case Kind::project_not_found: return "project not found: " + detail;
    case Kind::checkpoint_not_found: return "checkpoint not found: " + detail;
    case Kind::source_blend_missing: return "source .blend does not exist: " + detail;
  }
  return detail;
}

EngineError engine_error(const VornError& e) {
  if (e.kind == VornError::Kind::json) return {EngineError::Kind::serialization, e.text()};
  return {EngineError::Kind::io, e.text()};
}

ojson ProjectMeta::to_json() const {
  ojson out = ojson::object();
  out["project_id"] = project_id;
  out["blend_path"] = blend_path;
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
  for (std::string_view key : {"project_id", "blend_path", "created_at"}) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  }
  m.project_id = v["project_id"].get<std::string>();
  m.blend_path = v["blend_path"].get<std::string>();
  m.created_at = v["created_at"].get<std::string>();
  bool ok = true;
  m.blender_version = optional_text(v, "blender_version", ok);
  if (!ok) return std::unexpected(std::string("invalid type for `blender_version`, expected a string"));
  m.recovered_at = optional_text(v, "recovered_at", ok);
  if (!ok) return std::unexpected(std::string("invalid type for `recovered_at`, expected a string"));
  if (auto it = v.find("retention_keep"); it != v.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `retention_keep`"));
    m.retention_keep = it->get<std::uint64_t>();
  }
  return m;
}

ojson Checkpoint::to_json() const {
  ojson out = ojson::object();
  out["id"] = id;
  out["seq"] = seq;
  out["timestamp"] = timestamp;
  out["prompt"] = prompt;
  out["turn_id"] = turn_id ? ojson(*turn_id) : ojson(nullptr);
  out["chat_id"] = chat_id ? ojson(*chat_id) : ojson(nullptr);
  out["kind"] = kind == CheckpointKind::pre_restore ? "pre_restore" : "turn";
  if (restored_target) out["restored_target"] = *restored_target;
  return out;
}

std::optional<ParsedCommitTrailer> parse_trailer(std::string_view json_text) {
  auto parsed = strict_json::parse(
      json_text, {"kind", "turn_id", "chat_id", "prompt", "ts", "variation_set", "variation_label", "variation_base"});
  if (!parsed) return std::nullopt;
  const json& v = *parsed;
  ParsedCommitTrailer t;
  auto text_of = [](const json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  };
  auto optional_of = [](const json& j, std::optional<std::string>& out) {
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    if (!text_of(v[0], t.kind) || !optional_of(v[1], t.turn_id) || !optional_of(v[2], t.chat_id) ||
        !text_of(v[3], t.prompt) || !text_of(v[4], t.ts))
      return std::nullopt;
    return t;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::string_view key : {"kind", "prompt", "ts"}) {
    if (!v.contains(key)) return std::nullopt;
  }
  if (!text_of(v["kind"], t.kind) || !text_of(v["prompt"], t.prompt) || !text_of(v["ts"], t.ts)) return std::nullopt;
  if (auto it = v.find("turn_id"); it != v.end() && !optional_of(*it, t.turn_id)) return std::nullopt;
  if (auto it = v.find("chat_id"); it != v.end() && !optional_of(*it, t.chat_id)) return std::nullopt;
  // A try's own record of its set; one that does not read leaves the
  // checkpoint as the turn an older program took it for.
  if (auto it = v.find("variation_set"); it != v.end() && it->is_string() && !it->get<std::string>().empty()) {
    VariationTag tag;
    tag.set_id = it->get<std::string>();
    if (auto l = v.find("variation_label"); l != v.end() && l->is_string()) tag.set_label = l->get<std::string>();
    if (auto b = v.find("variation_base"); b != v.end() && b->is_string() && !b->get<std::string>().empty())
      tag.base_id = b->get<std::string>();
    t.variation = std::move(tag);
  }
  return t;
}

Checkpoint checkpoint_from_message(const CommittedRevision& revision, std::string_view message) {
  Checkpoint c;
  c.id = revision.id;
  c.seq = revision.number;
  const auto lines = split_lines(message);
  std::optional<ParsedCommitTrailer> trailer;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(kTrailerPrefix)) {
      trailer = parse_trailer(std::string_view(*it).substr(kTrailerPrefix.size()));
      break;
    }
  }
  if (!trailer) {
    c.prompt = lines.empty() ? std::string() : lines.front();
    return c;
  }
  c.timestamp = trailer->ts;
  c.prompt = trailer->prompt;
  c.turn_id = trailer->turn_id;
  c.chat_id = trailer->chat_id;
  c.variation = trailer->variation;
  if (trailer->kind == "pre_restore") {
    c.kind = CheckpointKind::pre_restore;
    if (c.prompt.starts_with(kRestorePromptPrefix) && c.prompt.size() > kRestorePromptPrefix.size())
      c.restored_target = c.prompt.substr(kRestorePromptPrefix.size());
  }
  return c;
}

std::expected<std::string, VornError> commit_message(CheckpointKind kind, std::string_view prompt,
                                                     const std::optional<std::string>& turn_id,
                                                     const std::optional<std::string>& chat_id, std::uint64_t n,
                                                     std::string_view ts,
                                                     const std::optional<VariationTag>& variation) {
  try {
    const std::string literal = json(std::string(prompt)).dump(-1, ' ', false, json::error_handler_t::strict);
    ojson trailer = ojson::object();
    trailer["kind"] = kind == CheckpointKind::pre_restore ? "pre_restore" : "turn";
    if (turn_id) trailer["turn_id"] = *turn_id;
    if (chat_id) trailer["chat_id"] = *chat_id;
    trailer["prompt"] = std::string(prompt);
    trailer["ts"] = std::string(ts);
    if (variation) {
      trailer["variation_set"] = variation->set_id;
      trailer["variation_label"] = variation->set_label;
      if (variation->base_id) trailer["variation_base"] = *variation->base_id;
    }
    return fmt::format("{} {}: {}\n\n{}{}", kind == CheckpointKind::pre_restore ? "pre-restore" : "turn", n, literal,
                       kTrailerPrefix, trailer.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception& e) {
    return std::unexpected(VornError::json_error(e.what()));
  }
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
    rec["recipe"] = ojson::parse(r.recipe.dump());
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
  if (auto it = v.find("checkpoints"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(std::string("invalid type for `checkpoints`"));
    for (auto r = it->begin(); r != it->end(); ++r) {
      const json& o = r.value();
      if (!o.is_object()) return std::unexpected(std::string("expected struct VariationRecord"));
      VariationRecord rec;
      for (auto [key, field] :
           {std::pair{"setId", &rec.set_id}, std::pair{"setLabel", &rec.set_label}, std::pair{"name", &rec.name},
            std::pair{"baseId", &rec.base_id}, std::pair{"role", &rec.role}}) {
        auto f = o.find(key);
        if (f == o.end() || !f->is_string()) return std::unexpected(fmt::format("missing or invalid `{}`", key));
        *field = f->get<std::string>();
      }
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
fs::path thumb_path(const fs::path& root, std::string_view id, std::string_view cid) {
  return project_dir(root, id) / "thumbs" / (std::string(cid) + ".png");
}
fs::path atomic_temp_path(const fs::path& target) { return append_suffix(target, ".tmp"); }
fs::path append_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}
fs::path scratch_beside(const fs::path& path, std::string_view suffix) {
  // NAME_MAX of every file system the program writes scenes on.
  constexpr std::size_t kMaxNameBytes = 255;
  constexpr std::size_t kHashDigits = 16;
  const std::string name = path.filename().string();
  if (name.size() + suffix.size() <= kMaxNameBytes) return append_suffix(path, suffix);
  std::size_t keep = kMaxNameBytes - suffix.size() - kHashDigits - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  const std::string short_name =
      name.substr(0, keep) + "~" + project_id(name).substr(0, kHashDigits) + std::string(suffix);
  return path.parent_path() / short_name;
}
std::string nonce_text(unsigned __int128 nonce) {
  if (nonce == 0) return "0";
  std::string digits;
  while (nonce != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(nonce % 10)));
    nonce /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}
fs::path thumbnail_temp_path(const fs::path& root, std::string_view id, unsigned __int128 nonce) {
  return tmp_dir(root) / fmt::format("checkpoint_shot_{}_{}.png", id, nonce_text(nonce));
}
TempFileGuard::~TempFileGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}
}  // namespace paths

std::expected<void, VornError> write_atomic(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(VornError::io_error(ec));
  }
  const fs::path temp = paths::atomic_temp_path(target);
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    return std::unexpected(VornError::io_error(std::error_code(e, std::generic_category())));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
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
    if (ec) return std::unexpected(VornError::io_error(ec));
  }
  paths::TempFileGuard temp(paths::atomic_temp_path(target));
  fs::copy_file(source, temp.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(VornError::io_error(ec));
  fs::rename(temp.path(), target, ec);
  if (ec) return std::unexpected(VornError::io_error(ec));
  return {};
}

namespace {

constexpr std::size_t kHashBlock = 1 << 20;
constexpr std::size_t kHashSlots = 4;

// The block at `at`: all of it, or what the file holds up to its end; -1
// with errno on a read error.
ssize_t read_hash_block(int fd, unsigned char* into, off_t at) {
  std::size_t got = 0;
  while (got < kHashBlock) {
    const ssize_t n = ::pread(fd, into + got, kHashBlock - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The blocks of one file being hashed, shared with a helper on the blocking
// pool that reads ahead of the digest: the digest alone keeps a core busy,
// and copying a large file out of the page cache costs a fifth as much again,
// so the two run side by side. A block is read by whichever side claims it
// first, so the hash never waits for a helper that has not started (a busy
// pool, a runtime shutting down); a helper that starts after the hash is done
// leaves at once, and the hash waits for a running one to leave, so no read
// outlives the caller's descriptor.
struct HashBlocks {
  enum class State { empty, reading, ready };
  struct Slot {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kHashBlock]};
    std::uint64_t block = 0;
    State state = State::empty;
    ssize_t got = 0;
    int error = 0;
  };

  explicit HashBlocks(int file) : fd(file) {}

  // Reads a block claimed under the lock into its slot and marks it ready.
  void fill(std::unique_lock<std::mutex>& lock, std::uint64_t block) {
    Slot& slot = slots[block % kHashSlots];
    slot.block = block;
    slot.state = State::reading;
    lock.unlock();
    const ssize_t got = read_hash_block(fd, slot.bytes.get(), static_cast<off_t>(block * kHashBlock));
    const int error = got < 0 ? errno : 0;
    lock.lock();
    slot.got = got;
    slot.error = error;
    slot.state = State::ready;
    // Nothing past a short read or an error is worth claiming.
    if (got < static_cast<ssize_t>(kHashBlock)) end = std::min(end, block + 1);
    changed.notify_all();
  }

  // The block, read here when nobody claimed it yet, else once the helper
  // has: the slot is the caller's until `release`.
  Slot& take(std::uint64_t block) {
    Slot& slot = slots[block % kHashSlots];
    std::unique_lock lock(m);
    if (next == block) {
      ++next;
      fill(lock, block);
    } else {
      changed.wait(lock, [&] { return slot.state == State::ready && slot.block == block; });
    }
    return slot;
  }

  void release(std::uint64_t block) {
    std::lock_guard lock(m);
    slots[block % kHashSlots].state = State::empty;
    consumed = block + 1;
    changed.notify_all();
  }

  void help() {
    std::unique_lock lock(m);
    if (done) return;
    helping = true;
    for (;;) {
      changed.wait(lock, [&] { return done || (next < end && next < limit && next < consumed + kHashSlots); });
      if (done) break;
      fill(lock, next++);
    }
    helping = false;
    changed.notify_all();
  }

  const int fd;
  std::mutex m;
  std::condition_variable changed;
  std::array<Slot, kHashSlots> slots;
  std::uint64_t next = 0;      // the first block nobody has claimed
  std::uint64_t consumed = 0;  // blocks the digest is done with, whose slots are free again
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  // The blocks that may be read yet: a file still being written is read
  // only where it is written.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool done = false;
  bool helping = false;
};

}  // namespace

std::expected<FileDigest, std::error_code> sha256_open_file(int fd, std::stop_token stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto blocks = std::make_shared<HashBlocks>(fd);
  std::uint64_t hashed = 0;
  std::optional<std::error_code> failed;
  for (std::uint64_t block = 0;; ++block) {
    if (stop.stop_requested()) {
      failed = std::make_error_code(std::errc::operation_canceled);
      break;
    }
    HashBlocks::Slot& slot = blocks->take(block);
    const ssize_t got = slot.got;
    if (got < 0) {
      failed = std::error_code(slot.error, std::generic_category());
      break;
    }
    EVP_DigestUpdate(ctx.get(), slot.bytes.get(), static_cast<std::size_t>(got));
    hashed += static_cast<std::uint64_t>(got);
    blocks->release(block);
    if (got < static_cast<ssize_t>(kHashBlock)) break;
    // A file of one block is hashed before a helper could start, and on one
    // processor a helper only takes turns with the digest.
    if (block == 0 && platform::facts::available_processors().value_or(1) > 1)
      (void)async_runtime().spawn_blocking([blocks] { blocks->help(); });
  }
  {
    std::unique_lock lock(blocks->m);
    blocks->done = true;
    blocks->changed.notify_all();
    blocks->changed.wait(lock, [&] { return !blocks->helping; });
  }
  if (failed) return std::unexpected(*failed);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return FileDigest{to_hex(digest.data(), digest.size()), hashed};
}

namespace {

// An open file, or why it could not be opened.
std::shared_ptr<const int> open_for_hash(const fs::path& path, std::error_code& ec) {
  // Without waiting on a FIFO or a device put at the name: only a plain file is hashed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  if (struct stat st{}; vorn_io::psync::sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    ec = std::make_error_code(std::errc::not_supported);
    return nullptr;
  }
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

std::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  std::error_code ec;
  auto fd = open_for_hash(path, ec);
  if (!fd) return std::unexpected(ec);
  auto digest = sha256_open_file(*fd);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

// The file is opened here rather than in the job, so the hash reads the bytes
// the path named when the hash was asked for even when the file is renamed
// or replaced before the job starts.
BackgroundHash::BackgroundHash(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  auto fd = open_for_hash(path_, ec);
  job_ = async_runtime().spawn_blocking(
      [fd, ec, stop = stop_.get_token()]() -> std::expected<std::string, std::error_code> {
        if (!fd) return std::unexpected(ec);
        auto digest = sha256_open_file(*fd, stop);
        if (!digest) return std::unexpected(digest.error());
        return std::move(digest->hex);
      });
  fd_ = std::move(fd);
}

BackgroundHash::~BackgroundHash() {
  if (taken_) return;
  stop_.request_stop();
  job_.state()->wait_blocking();
}

std::expected<std::string, std::error_code> BackgroundHash::get() {
  taken_ = true;
  job_.state()->wait_blocking();
  auto done = job_.state()->take();
  // A runtime that is shutting down drops queued jobs: the hash is then taken here.
  if (!done) {
    if (!fd_) return sha256_file(path_);
    auto digest = sha256_open_file(*fd_);
    if (!digest) return std::unexpected(digest.error());
    return std::move(digest->hex);
  }
  return std::move(*done);
}

struct HashAsWritten::Follow final : vorn_storage::write_watch::Watcher {
  void started(int store_fd, std::uint64_t size) noexcept override {
    // The store writes through a descriptor opened for writing only: the
    // file is opened again, for reading, through the process's own link to
    // it, which reaches the file whatever its name.
    int own = ::open(fmt::format("/proc/self/fd/{}", store_fd).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat theirs {
    }, ours{};
    if (own >= 0 &&
        (vorn_io::psync::sys().fstat(store_fd, &theirs) != 0 || vorn_io::psync::sys().fstat(own, &ours) != 0 ||
         theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)) {
      ::close(own);
      own = -1;
    }
    std::shared_ptr<const int> opened;
    if (own >= 0)
      opened = std::shared_ptr<const int>(new int(own), [](const int* p) {
        ::close(*p);
        delete p;
      });
    std::lock_guard held(m);
    fd = std::move(opened);
    total = size;
    prefix = 0;
    ++pass;
    done = whole = false;
    at_end.reset();
    at_end_shows_changes = false;
    changed.notify_all();
  }
  void written(std::uint64_t reach) noexcept override {
    std::lock_guard held(m);
    prefix = reach;
    changed.notify_all();
  }
  void ended(bool complete) noexcept override {
    std::lock_guard held(m);
    struct stat st {};
    const timespec clock = vorn_storage::file_witness::file_clock();
    if (fd && vorn_io::psync::sys().fstat(*fd, &st) == 0) {
      at_end = st;
      at_end_shows_changes = vorn_io::psync::shows_later_changes(st, clock);
    }
    done = true;
    whole = complete && fd && at_end && prefix == total;
    changed.notify_all();
  }

  std::mutex m;
  std::condition_variable changed;
  std::shared_ptr<const int> fd;  // the store's file, opened for reading; none when that failed
  std::uint64_t total = 0;
  std::uint64_t prefix = 0;
  std::uint64_t pass = 0;  // grows each time the file is written from nothing
  bool done = false;
  bool whole = false;
  bool stopped = false;
  std::optional<struct stat> at_end;
  // Whether a later change of the file must move the stamp `at_end` holds:
  // not where the inode keeps whole seconds and the write ended within the
  // second.
  bool at_end_shows_changes = false;
};

namespace {

bool same_file_and_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The blocks of the followed file's current pass that are written whole
// (all of them, the last one short, once the write ended whole).
std::uint64_t written_blocks(const HashAsWritten::Follow& f) {
  if (f.done && f.whole) return (f.total + kHashBlock - 1) / kHashBlock;
  return f.prefix / kHashBlock;
}

// The helper of one pass leaves before its file may be closed.
void end_pass(HashBlocks& blocks) {
  std::unique_lock lock(blocks.m);
  blocks.done = true;
  blocks.changed.notify_all();
  blocks.changed.wait(lock, [&] { return !blocks.helping; });
}

// The digest of the followed file's last pass, none when it did not end
// whole (or could not be read) or the follow was stopped. Each pass is read
// block by block as its blocks are written, by the digest and by a helper
// that reads ahead of it, as sha256_open_file reads a file.
std::optional<std::string> hash_as_written(HashAsWritten::Follow& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::nullopt;
  std::uint64_t pass = 0;
  for (;;) {
    std::shared_ptr<const int> fd;
    {
      std::unique_lock lock(f.m);
      f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
      if (f.stopped) return std::nullopt;
      if (f.pass == pass) return std::nullopt;  // ended with no pass begun
      pass = f.pass;
      fd = f.fd;
    }
    if (!fd || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      // Unreadable: only a pass begun after this one can still be hashed.
      std::unique_lock lock(f.m);
      f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
      if (f.stopped || f.pass == pass) return std::nullopt;
      continue;
    }
    auto blocks = std::make_shared<HashBlocks>(*fd);
    std::uint64_t hashed = 0;
    bool again = false;  // a new pass began
    for (std::uint64_t block = 0;; ++block) {
      std::uint64_t ready = 0;
      {
        std::unique_lock lock(f.m);
        f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done || written_blocks(f) > block; });
        if (f.stopped || (f.pass == pass && f.done && !f.whole)) {
          lock.unlock();
          end_pass(*blocks);
          return std::nullopt;
        }
        again = f.pass != pass;
        ready = again ? 0 : written_blocks(f);
      }
      if (again || block >= ready) break;  // a new pass, or the write ended
      {
        std::lock_guard lock(blocks->m);
        blocks->limit = ready;
        blocks->changed.notify_all();
      }
      HashBlocks::Slot& slot = blocks->take(block);
      const ssize_t got = slot.got;
      const bool whole_block = got == static_cast<ssize_t>(kHashBlock);
      if (got > 0) EVP_DigestUpdate(ctx.get(), slot.bytes.get(), static_cast<std::size_t>(got));
      if (got > 0) hashed += static_cast<std::uint64_t>(got);
      blocks->release(block);
      // A short block is the file's last, or the file is not as written:
      // the hash is then left to the caller.
      if (!whole_block) break;
      if (block == 0 && platform::facts::available_processors().value_or(1) > 1)
        (void)async_runtime().spawn_blocking([blocks] { blocks->help(); });
    }
    end_pass(*blocks);
    if (again) continue;
    std::unique_lock lock(f.m);
    // Ended: nothing more is written, and every byte that was is hashed. A
    // short read before the end leaves the rest to the caller.
    f.changed.wait(lock, [&] { return f.stopped || f.pass != pass || f.done; });
    if (f.stopped) return std::nullopt;
    if (f.pass != pass) continue;
    if (!f.whole || hashed != f.total) return std::nullopt;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
    return to_hex(digest.data(), digest.size());
  }
}

}  // namespace

HashAsWritten::HashAsWritten(const fs::path& path) : path_(path), follow_(std::make_shared<Follow>()) {
  job_ = async_runtime().spawn_blocking([follow = follow_] { return hash_as_written(*follow); });
  watch_ = std::make_shared<vorn_storage::write_watch::Watch>(path, follow_);
}

HashAsWritten::~HashAsWritten() {
  watch_.reset();
  {
    std::lock_guard held(follow_->m);
    follow_->stopped = true;
    follow_->changed.notify_all();
  }
  job_.state()->wait_blocking();
}

void HashAsWritten::stop_watching() { watch_.reset(); }

bool HashAsWritten::left_at(const fs::path& path) {
  std::lock_guard held(follow_->m);
  struct stat there {};
  if (!follow_->done || !follow_->whole || vorn_io::psync::sys().stat(path.c_str(), &there) != 0) return false;
  const struct stat& left = *follow_->at_end;
  // The change time too: a write moves it even where the other times are put back.
  return follow_->at_end_shows_changes && same_file_and_content_stamp(left, there) &&
         left.st_ctim.tv_sec == there.st_ctim.tv_sec && left.st_ctim.tv_nsec == there.st_ctim.tv_nsec;
}

bool HashAsWritten::covers(const fs::path& copy) {
  std::lock_guard held(follow_->m);
  struct stat there {};
  return follow_->done && follow_->whole && vorn_io::psync::sys().lstat(copy.c_str(), &there) == 0 &&
         same_file_and_content_stamp(*follow_->at_end, there);
}

std::optional<std::pair<dev_t, ino_t>> HashAsWritten::file() const {
  std::lock_guard held(follow_->m);
  if (!follow_->at_end) return std::nullopt;
  return std::pair{follow_->at_end->st_dev, follow_->at_end->st_ino};
}

std::expected<std::string, std::error_code> HashAsWritten::get() {
  job_.state()->wait_blocking();
  auto done = job_.state()->take();
  std::optional<std::string> hex = done ? std::move(*done) : std::nullopt;
  std::shared_ptr<const int> fd;
  std::optional<struct stat> at_end;
  {
    std::lock_guard held(follow_->m);
    fd = follow_->fd;
    at_end = follow_->at_end;
  }
  if (!fd || !at_end) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  // A job dropped by a runtime that is shutting down, or a read back that
  // failed, leaves the file to be hashed here.
  if (!hex) {
    log::debug(kEngineLogTarget, "[checkpoints] {} was not followed as it was written; hashing it whole",
               path_.string());
    auto digest = sha256_open_file(*fd);
    if (!digest) return std::unexpected(digest.error());
    hex = std::move(digest->hex);
  }
  // Only renames are expected around the file; bytes written into it since
  // the store's write ended would make the hash describe no version of it.
  struct stat now {};
  if (vorn_io::psync::sys().fstat(*fd, &now) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!same_file_and_content_stamp(*at_end, now))
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::move(*hex);
}

struct HeldFile::Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

HeldFile::HeldFile(const fs::path& path) {
  // The user's scene is a name another program can give a FIFO or a device:
  // opened without waiting, and held only when it is a plain file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return;
  }
  if (struct stat st{}; vorn_io::psync::sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error_ = std::make_error_code(std::errc::not_supported);
    return;
  }
  fd_ = std::make_shared<Fd>();
  fd_->fd = fd;
}

HeldFile::~HeldFile() {
  if (fd_) (void)async_runtime().spawn_blocking([held = std::move(fd_)] {});
}

int HeldFile::fd() const { return fd_ ? fd_->fd : -1; }

bool HeldFile::is_at(const fs::path& path) const {
  struct stat held {
  }, there{};
  return fd_ && vorn_io::psync::sys().fstat(fd_->fd, &held) == 0 &&
         vorn_io::psync::sys().stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

void HeldFile::drop_cached_pages() const {
  if (fd_)
    (void)async_runtime().spawn_blocking([held = fd_] { (void)::posix_fadvise(held->fd, 0, 0, POSIX_FADV_DONTNEED); });
}

std::expected<void, VornError> write_json_atomic(const fs::path& target, const ojson& value) {
  std::string text;
  try {
    text = value.dump(2, ' ', false, ojson::error_handler_t::strict);
  } catch (const ojson::exception& e) {
    return std::unexpected(VornError::json_error(e.what()));
  }
  return write_atomic(target, text);
}

std::optional<std::chrono::system_clock::time_point> statx_birth_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

void sweep_tmp_dir(const fs::path& root, std::chrono::system_clock::time_point now, const BirthTime& birth_time) {
  const auto cutoff = now - std::chrono::hours(24);
  std::error_code ec;
  fs::directory_iterator it(paths::tmp_dir(root), ec);
  if (ec) return;
  std::vector<fs::path> old;
  for (const auto& entry : it) {
    const auto born = birth_time(entry.path());
    if (born && *born < cutoff) old.push_back(entry.path());
  }
  // Captures still running are younger than a day and stay.
  for (const auto& p : old) (void)remove_all_quiet(p);
}

void mark_capture_as_new(const fs::path& capture) {
  if (::utimensat(AT_FDCWD, capture.c_str(), nullptr, 0) == 0) return;
  const std::error_code ec(errno, std::system_category());
  log::warn(kEngineLogTarget, "[checkpoints] could not set the time of the capture {}: {}", capture.string(),
            ec.message());
}

void prepare_tmp_dir(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(paths::tmp_dir(root), ec);
  static std::once_flag swept;
  std::call_once(swept, [&] { sweep_tmp_dir(root, std::chrono::system_clock::now(), statx_birth_time); });
}

bool is_enabled(const fs::path& root) {
  auto bytes = read_file(paths::settings_path(root));
  if (!bytes) return true;
  auto parsed = strict_json::parse(*bytes, {"enabled"});
  if (!parsed || !parsed->is_object()) return true;
  auto it = parsed->find("enabled");
  if (it == parsed->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

std::uint64_t dir_size(const fs::path& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code e;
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

// --- the engine ---------------------------------------------------------------------

std::unique_lock<std::mutex> repo_op_lock() { return lock(g_repo_op_mu); }

VornEngine::VornEngine(fs::path root) {
  if (root.is_absolute()) {
    root_ = std::move(root);
    return;
  }
  std::error_code ec;
  auto here = fs::current_path(ec);
  root_ = ec ? std::move(root) : here / root;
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

VornGlobalArgs VornEngine::globals(std::string_view id) const {
  {
    auto held = lock(g_origins_mu);
    if (g_origins.find(id) == g_origins.end()) {
      std::string origin;
      if (auto text = read_file(paths::store_created_by_path(root_, id))) origin = std::string(utf8::trim(*text));
      if (origin.empty()) origin = kPreV013Origin;
      g_origins.emplace(std::string(id), std::move(origin));
    }
  }
  VornGlobalArgs g;
  g.repository_path = VornString::from_bytes(paths::repo_dir(root_, id).string());
  g.offline = true;
  g.local_only = true;
  return g;
}

std::map<std::string, json> VornEngine::project_tags(std::string_view id) const {
  std::map<std::string, json> tags{{"project-hash", std::string(id)}, {"vorn-version", std::string(kVornVersion)}};
  auto held = lock(g_origins_mu);
  if (auto it = g_origins.find(id); it != g_origins.end()) tags["store-created-by"] = it->second;
  return tags;
}

void VornEngine::forget_origin(std::string_view id) {
  auto held = lock(g_origins_mu);
  if (auto it = g_origins.find(id); it != g_origins.end()) g_origins.erase(it);
}

std::expected<void, VornError> VornEngine::flush_vorn_runtime() {
  VornGlobalArgs g;
  g.offline = true;
  g.local_only = true;
  auto shared = std::make_shared<VornGlobalArgs>(std::move(g));
  auto done =
      run_op<bool>("repository::flush",
                   [shared](EventCallback cb) -> exec::Command {
                     return [shared, cb]() mutable { return ::vorn::repository::flush_blocking(*shared, {}, cb); };
                   },
                   {});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The library writes each command's store changes back in the background
// once the command has returned, content first, then the records that name
// it. A writing command that runs while an earlier command's write-back is
// still under way can have its new records written back by that earlier
// write-back before its own content; a kill then leaves the records naming
// content that is gone. So a writing command first waits for the write-back
// of the ones before it.
void wait_for_write_back() {
  if (auto flushed = VornEngine::flush_vorn_runtime(); !flushed)
    log::warn(kEngineLogTarget, "[checkpoints] an earlier store write-back failed: {}", flushed.error().text());
}

namespace {

constexpr std::int32_t kInvalidArgumentsCode = 3;

using Cause = vorn_revision::event::VornErrorCause;

// The first entry at or below `path` (links not followed) that this process
// cannot read, or a folder it cannot search: what a permission slip in the
// store hit, so that the error can name it.
std::optional<fs::path> first_unreadable(const fs::path& path, int depth = 0) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return path;
  const bool folder = fs::is_directory(status);
  if (::faccessat(AT_FDCWD, path.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) != 0) return path;
  if (!folder || depth > 8) return std::nullopt;
  fs::directory_iterator it(path, ec);
  if (ec) return path;
  for (const auto& entry : it) {
    if (auto found = first_unreadable(entry.path(), depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

bool names_no_stored_revision(const VornError& e) {
  namespace leaf = vorn_base::error;
  if (e.kind != VornError::Kind::op) return false;
  if (e.cause == Cause::PermissionDenied || e.cause == Cause::Io || e.cause == Cause::NoSpace) return false;
  return e.code == leaf::kResultCode<leaf::NotFound> || e.code == leaf::kResultCode<leaf::AddressNotFound> ||
         e.code == leaf::kResultCode<leaf::PayloadNotFound>;
}

namespace {

VornError with_text(VornError e, std::string text) {
  VornError out = VornError::io_text(std::move(text));
  out.io = e.io;
  out.cause = e.cause;
  return out;
}

}  // namespace

std::expected<void, VornError> VornEngine::ensure_repo(std::string_view id, std::string_view blend_path,
                                                       const std::optional<std::string>& blender_version) {
  // Evidence that the store's own files are damaged: only this moves the
  // project aside. A permission slip, a failing disk, a full disk or a rule
  // file that is refused says nothing about the store, and moving a project
  // for one of those would hide every checkpoint it holds.
  std::optional<std::string> damage;
  const fs::path meta = paths::project_meta_path(root_, id);
  std::optional<std::string> meta_damage;
  if (auto text = read_file(meta); !text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(VornError::io_error(
          text.error(), fmt::format("Failed to read {}: {}", meta.string(), text.error().message())));
  } else if (!utf8::valid(*text)) {
    meta_damage = fmt::format("{} is not valid UTF-8", meta.string());
  } else if (auto parsed = parse_project_meta(*text); !parsed) {
    meta_damage = fmt::format("{} is not valid: {}", meta.string(), parsed.error());
  }
  bool store_read = false;
  {
    const fs::path dot = vorn_dir(id);
    std::error_code ec;
    const auto status = fs::symlink_status(dot, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(
          VornError::io_error(ec, fmt::format("Failed to look at {}: {}", dot.string(), ec.message())));
    if (fs::exists(status) && !fs::is_directory(status)) {
      damage = fmt::format("{} is not a folder", dot.string());
    } else if (fs::is_directory(status)) {
      auto latest = latest_revision(id);
      // A small record of the store that its own other records can rebuild
      // is written again rather than the whole history set aside.
      if (!latest) {
        if (auto rewritten = rewrite_store_record(id, latest.error())) {
          log::warn(kEngineLogTarget, "[checkpoints] {} of {}; the history stays in place", *rewritten, id);
          latest = latest_revision(id);
        }
      }
      if (!latest) {
        if (auto found = damage_shown_by(id, latest.error())) {
          damage = std::move(*found);
        } else {
          return std::unexpected(open_error(id, std::move(latest).error()));
        }
      } else {
        store_read = true;
      }
    }
  }
  if (meta_damage && !damage) {
    // The record holds what this request gives (the scene's path, whose
    // hash is the project id) and a creation time: written again, it
    // keeps the history in view. The retention the user may have chosen is
    // lost with it, so pruning waits until one is set again.
    if (!store_read || project_id(blend_path) != id) {
      damage = std::move(meta_damage);
    } else {
      std::error_code ec;
      const fs::path kept = paths::append_suffix(meta, ".damaged");
      fs::rename(meta, kept, ec);
      if (ec)
        return std::unexpected(VornError::io_error(
            ec, fmt::format("{}; it could not be moved to {}: {}", *meta_damage, kept.string(), ec.message())));
      const std::string now = utc_time::rfc3339(std::chrono::system_clock::now());
      ProjectMeta m{.project_id = std::string(id),
                    .blend_path = utf8::lossy(blend_path),
                    .blender_version = blender_version,
                    .created_at = now,
                    .retention_keep = std::nullopt,
                    .recovered_at = now};
      if (auto written = write_json_atomic(meta, m.to_json()); !written)
        return std::unexpected(with_text(
            written.error(), fmt::format("{}; writing it again failed: {}", *meta_damage, written.error().text())));
      log::warn(kEngineLogTarget,
                "[checkpoints] {}; written again from the scene path and the store (the damaged file is kept as {}), "
                "without a retention: no checkpoint of {} is pruned until one is set",
                *meta_damage, kept.string(), id);
    }
  }
  if (damage) {
    // Counted before the move: the recreated project names none.
    const std::size_t named = named_checkpoints(id).value_or(std::set<std::string>{}).size();
    if (auto moved = quarantine(id); !moved) return moved;
    if (auto made = init_repo_and_meta(id, blend_path, blender_version); !made) return made;
    if (named > 0)
      return std::unexpected(VornError::io_text(
          fmt::format("The checkpoint store of this scene was damaged ({}) and was moved aside into {} with its {} "
                      "checkpoint{}; a new store was started, so nothing was saved over the lost history",
                      *damage, paths::quarantine_dir(root_).string(), named, named == 1 ? "" : "s")));
    return {};
  }
  return init_repo_and_meta(id, blend_path, blender_version);
}

std::optional<std::string> VornEngine::damage_shown_by(std::string_view id, const VornError& e) const {
  if (e.kind != VornError::Kind::op) return std::nullopt;
  if (e.cause == Cause::InvalidContent)
    return fmt::format("its records fail their checks: {}", details_text(e.details));
  // The identity file names a repository that the store does not hold.
  if (e.cause == Cause::None && e.code == vorn_base::error::kResultCode<vorn_base::error::RepositoryNotFound>) {
    std::error_code ec;
    if (fs::is_regular_file(vorn_dir(id) / "id", ec))
      return fmt::format("{} names no repository in the store", (vorn_dir(id) / "id").string());
  }
  return std::nullopt;
}

void VornEngine::tell_lost_records(std::string_view id, VornError& failed) const {
  if (failed.kind != VornError::Kind::op ||
      failed.code != vorn_base::error::kResultCode<vorn_base::error::AddressNotFound>)
    return;
  // The library's text for the kind: "Address not found: " then the
  // address, 64 hex digits of the hash, "-" and 32 of the context.
  constexpr std::string_view kLead = "Address not found: ";
  constexpr std::size_t kAddressSize = 64 + 1 + 32;
  std::vector<std::string> found;
  for (const std::string& detail : failed.details) {
    const auto at = detail.find(kLead);
    if (at == std::string::npos) continue;
    auto address = vorn_base::types::Address::parse(std::string_view(detail).substr(at + kLead.size(), kAddressSize));
    // A zero hash is no stored fragment: its index file would be a guess.
    if (!address || address->hash.is_zero()) continue;
    if (auto problem = verify_fragment_once(id, address->to_string(), /*heal=*/false); problem && *problem)
      found.push_back("stored content damaged: " + **problem);
  }
  failed.details.insert(failed.details.end(), found.begin(), found.end());
}

VornError VornEngine::open_error(std::string_view id, VornError e) const {
  const fs::path repo = paths::repo_dir(root_, id);
  if (e.kind == VornError::Kind::op && e.code == vorn_base::error::kResultCode<vorn_base::error::AddressNotFound>) {
    const std::size_t before = e.details.size();
    tell_lost_records(id, e);
    if (e.details.size() > before) return e;
  }
  // The id file is read before any record: one that lost bytes is the
  // damage, whatever the library made of what is left.
  if (auto size = short_id_file(vorn_dir(id)); size && e.kind == VornError::Kind::op)
    return with_text(e, fmt::format("The checkpoint store is damaged: its repository id file {} is {} bytes where an "
                                    "id is {} (nothing was moved; the next checkpoint writes it again from the "
                                    "store's records): {}",
                                    (vorn_dir(id) / "id").string(), *size, kRepositoryIdSize, e.text()));
  if (auto lost = unreadable_revision_record(id, e)) return with_text(e, *lost + " (nothing was moved): " + e.text());
  // The record of the branch the working copy follows is read before the
  // branch's head: without it no listing or commit knows where to start.
  if (e.kind == VornError::Kind::op && std::any_of(e.details.begin(), e.details.end(), [](const std::string& d) {
        return d.find("anchor branch is missing") != std::string::npos;
      }))
    return with_text(e, fmt::format("The checkpoint store's {} is missing or damaged, so the branch that holds the "
                                    "checkpoints is not known (nothing was moved): {}",
                                    record_shown(id, StoreRecord::current_branch), e.text()));
  // A listing starts at the branch head's record and the working copy's
  // information at the current-revision record: a revision that is not in
  // the store is what a damaged record names.
  if (names_no_stored_revision(e) && (e.op == "revision::history" || e.op == "revision::info"))
    return with_text(e, fmt::format("The checkpoint store's {} names a revision that is not in the store, so the "
                                    "record is damaged (nothing was moved): {}",
                                    record_shown(id, e.op == "revision::history" ? StoreRecord::branch_head
                                                                                 : StoreRecord::current_revision),
                                    e.text()));
  // Only a snapshot sets a damaged store aside; every other command tells
  // the damage with its file and leaves the history where it is.
  if (e.kind == VornError::Kind::op && e.code == vorn_base::error::kResultCode<vorn_base::error::RepositoryNotFound>) {
    if (auto damage = damage_shown_by(id, e))
      return with_text(e, fmt::format("The checkpoint store is damaged: {} (nothing was moved; the next checkpoint "
                                      "writes it again from the store's records, or sets the store aside with its "
                                      "history when they do not give it): {}",
                                      *damage, e.text()));
  }
  // The immutable store's info record is read first of its files.
  if (e.kind == VornError::Kind::op && std::any_of(e.details.begin(), e.details.end(), [](const std::string& d) {
        return d.find("Info file ") != std::string::npos;
      }))
    return with_text(e, fmt::format("The checkpoint store's info record {} is damaged (nothing was moved; the next "
                                    "checkpoint writes it again): {}",
                                    (vorn_dir(id) / "immutable" / "info").string(), e.text()));
  if (e.kind == VornError::Kind::op && e.code == kInvalidArgumentsCode) {
    for (const char* name : {".vornignore", ".wyvignore"}) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(repo / name, ec))) continue;
      return with_text(e, fmt::format("The rule file {} exists but cannot be used, so it is refused rather than "
                                      "ignored (nothing was moved): {}",
                                      (repo / name).string(), e.text()));
    }
  }
  if (e.cause == Cause::PermissionDenied) {
    if (auto file = first_unreadable(repo))
      return with_text(e,
                       fmt::format("Permission denied reading {} (nothing was moved): {}", file->string(), e.text()));
  }
  if (e.cause == Cause::NoSpace || e.cause == Cause::Io || e.cause == Cause::PermissionDenied ||
      e.cause == Cause::NotFound)
    return with_text(e, fmt::format("Failed to open the checkpoint store {} (nothing was moved): {}",
                                    vorn_dir(id).string(), e.text()));
  return e;
}

std::expected<void, VornError> VornEngine::init_repo_and_meta(std::string_view id, std::string_view blend_path,
                                                              const std::optional<std::string>& blender_version) {
  std::error_code ec;
  const auto created_folder = [&](const fs::path& folder) -> std::expected<void, VornError> {
    fs::create_directories(folder, ec);
    if (ec)
      return std::unexpected(
          VornError::io_error(ec, fmt::format("Failed to create {}: {}", folder.string(), ec.message())));
    return {};
  };
  if (auto made = created_folder(paths::repo_dir(root_, id)); !made) return made;
  if (!fs::is_directory(vorn_dir(id), ec)) {
    if (auto marker = write_atomic(paths::store_created_by_path(root_, id), kVornVersion); !marker)
      log::warn(kEngineLogTarget, "[checkpoints] vorn-created-by marker write failed: {}", marker.error().text());
    auto g = std::make_shared<VornGlobalArgs>(globals(id));
    auto url = std::make_shared<std::string>(id);
    auto created = run_op<bool>("repository::create",
                                [g, url](EventCallback cb) -> exec::Command {
                                  return [g, url, cb]() mutable {
                                    ::vorn::repository::VornRepositoryCreateArgs args;
                                    args.repository_url = VornString::from_bytes(*url);
                                    // A checkpoint project is a private local store: a user's own
                                    // global choice of a shared store does not apply to it.
                                    args.use_shared_store = ::vorn::repository::VornSharedStoreMode::Disabled;
                                    return ::vorn::repository::create_blocking(*g, std::move(args), cb);
                                  };
                                },
                                {});
    if (!created)
      return std::unexpected(
          with_text(created.error(), fmt::format("Failed to create the repository in {}: {}",
                                                 paths::repo_dir(root_, id).string(), created.error().text())));
  }
  if (auto made = created_folder(paths::turns_dir(root_, id)); !made) return made;
  const fs::path meta = paths::project_meta_path(root_, id);
  if (!fs::exists(meta, ec)) {
    ProjectMeta m{.project_id = std::string(id),
                  .blend_path = utf8::lossy(blend_path),
                  .blender_version = blender_version,
                  .created_at = utc_time::rfc3339(std::chrono::system_clock::now()),
                  .retention_keep = std::nullopt,
                  .recovered_at = std::nullopt};
    if (auto written = write_json_atomic(meta, m.to_json()); !written)
      return std::unexpected(
          with_text(written.error(), fmt::format("Failed to write {}: {}", meta.string(), written.error().text())));
  }
  return {};
}

std::expected<void, VornError> VornEngine::quarantine(std::string_view id) {
  const fs::path folder = paths::project_dir(root_, id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  if (auto flushed = flush_vorn_runtime(); !flushed) {
    capture_flush_failure(*this, id, flushed.error(), "quarantine_flush_failed");
    return flushed;
  }
  fs::create_directories(paths::quarantine_dir(root_), ec);
  if (ec) return std::unexpected(VornError::io_error(ec));
  const fs::path destination = paths::quarantine_dir(root_) /
                               fmt::format("{}-{}", id, utc_time::compact_stamp(std::chrono::system_clock::now()));
  log::warn(kEngineLogTarget, "[checkpoints] quarantining corrupt Vorn project {} -> {}", id, destination.string());
  constexpr int kWaitsMs[] = {50, 100, 150, 200, 250, 300};
  std::error_code last;
  for (int attempt = 0; attempt < 7; ++attempt) {
    if (attempt > 0) {
      const std::chrono::milliseconds wait(kWaitsMs[attempt - 1]);
      if (g_quarantine_wait)
        g_quarantine_wait(wait);
      else
        std::this_thread::sleep_for(wait);
    }
    if (g_quarantine_rename)
      last = g_quarantine_rename(folder, destination);
    else
      fs::rename(folder, destination, last);
    if (!last) break;
  }
  if (last) {
    log::warn(kEngineLogTarget, "[checkpoints] quarantine of {} failed after 6 retries: {}", id, last.message());
    capture_project_error(*this, id, "project_quarantine_failed", last.message());
    return std::unexpected(VornError::io_error(last));
  }
  capture_project_error(*this, id, "project_quarantined", "quarantined corrupt Vorn project (auto-healed)");
  forget_origin(id);
  return {};
}

std::expected<std::optional<CommittedRevision>, VornError> VornEngine::latest_revision(std::string_view id) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  return run_op<std::optional<CommittedRevision>>(
      "revision::history",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          ::vorn::revision::VornRevisionHistoryArgs args;
          args.length = 1;
          return ::vorn::revision::history_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, std::optional<CommittedRevision>& slot) {
        if (auto p = e.get_if<167>()) slot = CommittedRevision{p->f0.to_string(), p->f1};
      });
}

std::expected<std::uint64_t, VornError> VornEngine::next_revision_number(std::string_view id) const {
  auto latest = latest_revision(id);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return 1;
  if ((*latest)->number == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(VornError::io_text("Vorn revision number overflow"));
  return (*latest)->number + 1;
}

std::expected<void, VornError> VornEngine::write_scene_at(std::string_view id, std::string_view cid,
                                                          const fs::path& out) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto path = std::make_shared<std::string>(repo_scene_path(id).string());
  auto target = std::make_shared<std::string>(out.string());
  auto rev = std::make_shared<std::string>(cid);
  auto done = run_op<bool>("file::write",
                           [=](EventCallback cb) -> exec::Command {
                             return [=]() mutable {
                               ::vorn::file::VornFileWriteArgs args;
                               args.path = vstr(*path);
                               args.revision = vstr(*rev);
                               args.output = vstr(*target);
                               return ::vorn::file::write_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  if (!done) {
    // The library names only the hash it could not find; a check of the
    // checkpoint's content names the file that lost or damaged it.
    VornError failed = done.error();
    if (failed.kind == VornError::Kind::op) {
      const std::size_t before = failed.details.size();
      tell_lost_records(id, failed);
      if (failed.details.size() == before) {
        if (auto address = checkpoint_content_address(id, cid)) {
          if (auto problem = verify_fragment_once(id, *address, /*heal=*/false); problem && *problem)
            failed.details.push_back("stored content damaged: " + **problem);
        }
      }
    }
    return std::unexpected(std::move(failed));
  }
  return {};
}

void capture_content_hash_warning(const VornEngine& engine, std::string_view id, std::string_view code,
                                  std::string_view detail) {
  auto tags = engine.project_tags(id);
  logging::sentry_init::capture_handled_warning_with_context(kArea, code, detail, &tags, nullptr);
}

void VornEngine::record_content_hash(std::string_view id, std::string_view cid,
                                     const std::optional<std::string>& hash) const {
  if (!hash) return;
  auto hashes = read_content_hashes(id);
  std::expected<void, VornError> written;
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

std::optional<std::string> VornEngine::hash_repo_scene(std::string_view id) const {
  auto hash = sha256_file(repo_scene_path(id));
  if (hash) return *hash;
  capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return std::nullopt;
}

void VornEngine::store_thumb(std::string_view id, std::string_view cid, const fs::path& source) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) return;
  auto copied = copy_atomic(source, paths::thumb_path(root_, id, cid));
  if (copied) return;
  log::warn(kEngineLogTarget, "[checkpoints] screenshot copy failed (non-fatal): {}", copied.error().text());
  capture_project_error(*this, id, "thumbnail_copy_failed", copied.error().text());
}

std::expected<std::optional<std::string>, VornError> VornEngine::current_revision(std::string_view id) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  return run_op<std::optional<std::string>>(
      "revision::info",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          return ::vorn::revision::info_blocking(*g, ::vorn::revision::VornRevisionInfoArgs{}, cb);
        };
      },
      [](const Event& e, std::optional<std::string>& slot) {
        if (auto p = e.get_if<162>()) slot = p->f1.to_string();
      });
}

std::optional<VornEngine::LinkedScene> VornEngine::link_scene(std::string_view id, const fs::path& scene,
                                                              std::string_view cid) const {
  std::error_code ec;
  // The same files place_scene would move, for the same reason.
  if (fs::symlink_status(scene, ec).type() != fs::file_type::regular || fs::hard_link_count(scene, ec) != 1 || ec)
    return std::nullopt;
  const std::uint64_t size = fs::file_size(scene, ec);
  if (ec) return std::nullopt;
  // The second name is made in the store's scratch folder first, which tells
  // whether a link is possible before the working scene is touched, and which
  // a process killed before the rename below leaves to the start-up sweep
  // rather than to the repository's next stage.
  prepare_tmp_dir(root_);
  const fs::path link = paths::tmp_dir(root_) / fmt::format("scene_link_{}.blend", id);
  fs::remove(link, ec);
  fs::create_hard_link(scene, link, ec);
  if (ec) {
    fs::remove(link, ec);
    return std::nullopt;
  }
  const fs::path target = repo_scene_path(id);
  LinkedScene out{false, std::make_unique<HeldFile>(target)};
  // The stored size is read with no working scene in place: the library then
  // has nothing local to hash, which for a scene of another size would be
  // read whole for nothing. A kill before the rename leaves no working
  // scene, which the next commit puts back as it places its own.
  fs::remove(target, ec);
  auto stored = stored_scene_size(id, cid);
  fs::rename(link, target, ec);
  if (ec) {
    out.holds = std::unexpected(VornError::io_error(ec));
    fs::remove(link, ec);
    return out;
  }
  test_hooks::store_step("copy");
  if (!stored)
    out.holds = std::unexpected(std::move(stored).error());
  else if (*stored != size)
    out.holds = false;
  else
    out.holds = working_scene_holds(id, cid);
  return out;
}

std::expected<std::uint64_t, VornError> VornEngine::stored_scene_size(std::string_view id, std::string_view cid) const {
  auto size = run_op<std::optional<std::uint64_t>>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid),
                                                   [](const Event& e, std::optional<std::uint64_t>& slot) {
                                                     if (auto p = e.get_if<80>(); p && p->f3 == 1 && p->f7 == 0)
                                                       slot = p->f10;
                                                   });
  if (!size) return std::unexpected(size.error());
  if (!*size) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "file::info";
    return std::unexpected(e);
  }
  return **size;
}

std::expected<bool, VornError> VornEngine::working_scene_holds(std::string_view id, std::string_view cid) const {
  auto held =
      run_op<bool>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid), [](const Event& e, bool& slot) {
        // The library's answer for a stored file and a local one of its size
        // that it found to hold the stored content: the local hash is the
        // stored one and not marked as differing.
        if (auto p = e.get_if<80>())
          slot = p->f3 == 1 && p->f6 == 0 && p->f7 == 0 && p->f5 == 0 && !p->f2.is_zero() && p->f12 == p->f2 &&
                 p->f10 == p->f11;
      });
  if (!held) return std::unexpected(held.error());
  return *held;
}

std::optional<std::string> VornEngine::content_hash_of(std::string_view id, BackgroundHash& hashing) const {
  auto hash = hashing.get();
  if (hash) return std::move(*hash);
  capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return std::nullopt;
}

// Moves `from` to `to`, replacing the file there at once. The two are
// swapped and the replaced file removed under the moved file's old name,
// rather than `from` renamed over it: ext4 writes a file renamed over
// another out to the disk before the rename returns (auto_da_alloc), which
// for a just-written scene is a second spent on bytes the store keeps
// anyway, and those writes then hold up every flush after it. `to` shows
// one whole file throughout, the old one or the new. False, with `from` in
// place, when neither works (another file system, above all).
bool move_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Only a file is swapped out: anything else at `to` meets the plain rename and its refusal.
  const bool swappable = fs::symlink_status(to, ec).type() == fs::file_type::regular;
  if (swappable && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove(from, ignored);
    return true;
  }
  // No file at `to` to swap with, or a file system that cannot swap.
  if (swappable && errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  fs::rename(from, to, ec);
  return !ec;
}

std::expected<void, VornError> VornEngine::place_scene(std::string_view id, const fs::path& scene, SceneHandoff handoff,
                                                       const std::optional<fs::path>& also_named) const {
  std::error_code ec;
  const fs::path target = repo_scene_path(id);
  const auto name_it = [&] {
    if (!also_named) return;
    fs::remove(*also_named, ec);
    fs::create_hard_link(target, *also_named, ec);
    if (ec) fs::remove(*also_named, ec);
  };
  // Linked in already (link_scene) and not replaced since: a move only drops
  // the scene's own name.
  if (fs::equivalent(scene, target, ec)) {
    if (handoff == SceneHandoff::move) fs::remove(scene, ec);
    name_it();
    return {};
  }
  bool placed = false;
  // Only a plain file with no other name is moved: a link would make the
  // working copy share its bytes with a file outside the store. A failed
  // rename (another file system, above all) leaves the scene where it was,
  // so the copy below still has it.
  if (handoff == SceneHandoff::move && fs::symlink_status(scene, ec).type() == fs::file_type::regular &&
      fs::hard_link_count(scene, ec) == 1) {
    placed = move_over(scene, target);
  }
  if (!placed) {
    const fs::path temp = paths::atomic_temp_path(target);
    // The failure is kept apart from the clean-up's, which would otherwise
    // overwrite it with its own success.
    std::error_code failed;
    std::string step;
    fs::copy_file(scene, temp, fs::copy_options::overwrite_existing, failed);
    if (failed) {
      step = fmt::format("Failed to copy the scene to {}", temp.string());
    } else if (fs::rename(temp, target, failed); failed) {
      step = fmt::format("Failed to move the scene to {}", target.string());
    }
    if (failed) {
      fs::remove(temp, ec);
      return std::unexpected(VornError::io_error(failed, fmt::format("{}: {}", step, failed.message())));
    }
  }
  name_it();
  test_hooks::store_step("copy");
  return {};
}

std::expected<CommittedRevision, VornError> VornEngine::stage_and_commit(std::string_view id,
                                                                         const std::string& message,
                                                                         bool after_restore) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  g->force = after_restore;
  auto repo = std::make_shared<std::string>(paths::repo_dir(root_, id).string());
  wait_for_write_back();
  auto staged = run_op<bool>("file::stage",
                             [g, repo](EventCallback cb) -> exec::Command {
                               return [g, repo, cb]() mutable {
                                 ::vorn::file::VornFileStageArgs args;
                                 args.paths = one_path(*repo);
                                 args.scan = 1;
                                 return ::vorn::file::stage_blocking(*g, std::move(args), cb);
                               };
                             },
                             {});
  if (!staged) {
    // The stage reads the records of the checkpoint the scene stands on.
    VornError failed = staged.error();
    tell_lost_records(id, failed);
    return std::unexpected(std::move(failed));
  }
  test_hooks::store_step("stage");
  auto text = std::make_shared<std::string>(message);
  const auto commit = [&] {
    return run_op<std::optional<CommittedRevision>>(
        "revision::commit",
        [g, text](EventCallback cb) -> exec::Command {
          return [g, text, cb]() mutable {
            ::vorn::revision::VornRevisionCommitArgs args;
            args.message = VornString::from_bytes(*text);
            return ::vorn::revision::commit_blocking(*g, std::move(args), cb);
          };
        },
        [](const Event& e, std::optional<CommittedRevision>& slot) {
          if (auto p = e.get_if<161>()) slot = CommittedRevision{p->f2.to_string(), p->f3};
        });
  };
  wait_for_write_back();
  test_hooks::store_step("stage landed");
  auto committed = commit();
  // The library writes a commit's branch head and the working copy's current
  // revision back after the command, as separate records: a process killed
  // in between leaves them apart, and every later commit would be refused as
  // if another writer had moved the branch. Only this store's own snapshots
  // and restores write here, so the revision the working copy (and so the
  // history) stands on is the one to go on from.
  if (!committed && !g->force && committed.error().kind == VornError::Kind::op &&
      committed.error().code == kBranchAdvancedCode) {
    log::warn(kEngineLogTarget,
              "[checkpoints] branch head and working copy of {} had come apart; committing on "
              "the working copy's revision",
              id);
    g->force = true;
    committed = commit();
  }
  if (!committed) {
    // The commit reads the records of the revision it goes on from as well.
    VornError failed = committed.error();
    tell_lost_records(id, failed);
    return std::unexpected(std::move(failed));
  }
  if (!*committed) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "revision::commit";
    return std::unexpected(e);
  }
  // The commit is only in memory until the library's write-back of it has
  // landed: a failed write-back leaves a history on disk (this process reads
  // the same, as the stores go with the write-back) that may not list it.
  if (auto landed = flush_vorn_runtime(); !landed)
    return settle_failed_write_back(id, **committed, std::move(landed).error());
  test_hooks::store_step("commit");
  return **committed;
}

std::expected<CommittedRevision, VornError> VornEngine::settle_failed_write_back(std::string_view id,
                                                                                 const CommittedRevision& committed,
                                                                                 VornError failure) const {
  const auto failed = [&] {
    return std::unexpected(with_text(failure, fmt::format("Failed to write checkpoint {} to the store in {}: {}",
                                                          committed.id, vorn_dir(id).string(), failure.text())));
  };
  auto head = latest_revision(id);
  if (!head) return failed();
  // The library writes a head only after the content it names, so a head
  // on the new checkpoint makes it reachable: what failed is a record beside
  // it.
  if (*head && (*head)->id == committed.id) {
    log::warn(kEngineLogTarget, "[checkpoints] checkpoint {} of {} is committed, but part of its write-back failed: {}",
              committed.id, id, failure.text());
    return committed;
  }
  // The head stayed. A working copy left on the new checkpoint would make it
  // the parent of the next one, and so bring it back into the history.
  auto current = current_revision(id);
  if (*head && current && *current && **current == committed.id) {
    auto back = sync_revision(*this, id, (*head)->id);
    if (back) back = flush_vorn_runtime();
    if (!back)
      log::warn(kEngineLogTarget, "[checkpoints] the working copy of {} stays on the unwritten checkpoint {}: {}", id,
                committed.id, back.error().text());
  }
  return failed();
}

std::expected<CommittedRevision, VornError> VornEngine::commit_scene(std::string_view id, const fs::path& scene,
                                                                     const std::string& message, bool after_restore,
                                                                     SceneHandoff handoff,
                                                                     const std::optional<fs::path>& also_named) {
  if (auto checked = check_head_records(id); !checked) return std::unexpected(std::move(checked).error());
  if (auto placed = place_scene(id, scene, handoff, also_named); !placed) return std::unexpected(placed.error());
  return stage_and_commit(id, message, after_restore);
}

std::expected<VornEngine::HashedCommit, VornError> VornEngine::commit_scene_hashed(
    std::string_view id, const fs::path& scene, const std::string& message, bool after_restore, SceneHandoff handoff,
    const std::optional<fs::path>& also_named) {
  if (auto checked = check_head_records(id); !checked) return std::unexpected(std::move(checked).error());
  if (auto placed = place_scene(id, scene, handoff, also_named); !placed) return std::unexpected(placed.error());
  // Staging and committing only read the working scene.
  BackgroundHash hashing(repo_scene_path(id));
  auto committed = stage_and_commit(id, message, after_restore);
  if (!committed) return std::unexpected(committed.error());
  HashedCommit out{std::move(*committed), std::nullopt};
  auto hash = hashing.get();
  if (hash)
    out.content_hash = std::move(*hash);
  else
    capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return out;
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
  if (!*bytes) return Variations{};
  auto parsed = parse_variations(**bytes);
  if (!parsed) return std::unexpected(VornError::json_error(parsed.error()));
  return std::move(*parsed);
}

namespace {

std::expected<std::set<std::string>, std::string> parse_id_set(std::string_view bytes) {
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

}  // namespace

std::expected<std::set<std::string>, VornError> VornEngine::read_obliterated(
    std::string_view id, std::optional<std::string>* rebuilt) const {
  const fs::path path = obliterated_path(id);
  auto bytes = read_side_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::set<std::string>{};
  auto parsed = parse_id_set(**bytes);
  if (parsed) return std::move(*parsed);
  const std::string why = parsed.error();
  const auto refused = [&](std::string what) {
    return std::unexpected(VornError::json_error(
        fmt::format("{} is damaged ({}) and could not be written again from the store ({}), so none of the "
                    "checkpoints is listed or pruned until it is repaired",
                    path.string(), why, what)));
  };
  // What a prune hid is what the store no longer holds whole, never a guess
  // from the retention, which may have been lower when they were pruned.
  using Ids = std::vector<std::string>;
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto revisions = run_op<Ids>(
      "revision::history",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          ::vorn::revision::VornRevisionHistoryArgs args;
          args.length = std::numeric_limits<std::uint32_t>::max();
          return ::vorn::revision::history_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, Ids& slot) {
        if (auto p = e.get_if<167>()) slot.push_back(p->f0.to_string());
      });
  if (!revisions) return refused(revisions.error().text());
  auto head = latest_revision(id);
  if (!head) return refused(head.error().text());
  std::set<std::string> gone;
  for (const auto& cid : *revisions) {
    if (*head && (*head)->id == cid) continue;
    auto address = checkpoint_content_address(id, cid);
    if (!address) {
      gone.insert(cid);
      continue;
    }
    auto problem = verify_fragment_once(id, *address, /*heal=*/false);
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

std::expected<std::set<std::string>, VornError> VornEngine::named_checkpoints(std::string_view id) const {
  std::set<std::string> out;
  for (const fs::path& file : {paths::content_hashes_path(root_, id), labels_path(id)}) {
    auto map = read_string_map(file);
    if (!map) return std::unexpected(map.error());
    for (const auto& entry : *map) out.insert(entry.first);
  }
  std::error_code ec;
  fs::directory_iterator graphs(paths::project_dir(root_, id) / "graphs", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(VornError::io_error(ec));
  for (; !ec && graphs != fs::directory_iterator(); graphs.increment(ec)) {
    const fs::path& p = graphs->path();
    if (p.extension() == ".json") out.insert(p.stem().string());
  }
  auto obliterated = read_obliterated(id);
  if (!obliterated) return std::unexpected(obliterated.error());
  for (const auto& cid : *obliterated) out.erase(cid);
  return out;
}

namespace {

// The refusal over a head record that is gone: what is missing, what still
// names checkpoints, and where the records are kept.
VornError lost_head_record(const VornEngine& engine, std::string_view id, VornEngine::StoreRecord record,
                           std::size_t named) {
  const bool head = record == VornEngine::StoreRecord::branch_head;
  // The head record is found by the branch the working copy's record names:
  // a branch the store never held is that record's damage, not the head's.
  if (head && vorn_revision::store::record_files::current_branch_known(engine.vorn_dir(id)) == false)
    return VornError::io_text(fmt::format(
        "The checkpoint store's {} names a branch the store does not hold, so the record is damaged and the newest "
        "checkpoint is not known, while {} checkpoint{} {} recorded in {}; nothing was written, so that no checkpoint "
        "is hidden or cut off from the history",
        engine.record_shown(id, VornEngine::StoreRecord::current_branch), named, named == 1 ? "" : "s",
        named == 1 ? "is" : "are", paths::project_dir(engine.root(), id).string()));
  return VornError::io_text(fmt::format(
      "The checkpoint store of this scene lost its {} record, which holds {} (the {} is missing or damaged), while {} "
      "checkpoint{} {} recorded in {}; nothing was written, so that no checkpoint is hidden or cut off from the "
      "history",
      head ? "head" : "current-revision", head ? "the newest checkpoint id" : "the checkpoint the scene is on",
      engine.record_shown(id, record), named, named == 1 ? "" : "s", named == 1 ? "is" : "are",
      paths::project_dir(engine.root(), id).string()));
}

}  // namespace

std::expected<void, VornError> VornEngine::check_head_records(std::string_view id) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return {};
  auto latest = latest_revision(id);
  if (!latest) return std::unexpected(open_error(id, std::move(latest).error()));
  auto current = current_revision(id);
  if (!current && !(*latest && names_no_stored_revision(current.error())))
    return std::unexpected(open_error(id, std::move(current).error()));
  const bool current_named = current && *current && **current != std::string(64, '0');
  if (*latest && current_named) return {};
  if (*latest)
    return rebuild_current_record(id, **latest, current ? std::nullopt : std::optional<VornError>(current.error()));
  auto named = named_checkpoints(id);
  if (!named) return std::unexpected(std::move(named).error());
  if (named->empty()) return {};
  return std::unexpected(
      lost_head_record(*this, id, *latest ? StoreRecord::current_revision : StoreRecord::branch_head, named->size()));
}

std::expected<ProjectMeta, EngineError> VornEngine::load_project_meta(std::string_view id) const {
  const fs::path path = paths::project_meta_path(root_, id);
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(EngineError{EngineError::Kind::project_not_found, std::string(id)});
    return std::unexpected(
        EngineError{EngineError::Kind::io, fmt::format("{} is unreadable: {}", path.string(), text.error().message())});
  }
  if (!utf8::valid(*text))
    return std::unexpected(EngineError{
        EngineError::Kind::io, fmt::format("{} is damaged: stream did not contain valid UTF-8", path.string())});
  auto meta = parse_project_meta(*text);
  if (!meta)
    return std::unexpected(
        EngineError{EngineError::Kind::serialization, fmt::format("{} is damaged: {}", path.string(), meta.error())});
  return std::move(*meta);
}

std::expected<std::vector<Checkpoint>, VornError> VornEngine::history_checkpoints(std::string_view id) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return std::vector<Checkpoint>{};
  auto labels = read_checkpoint_labels(id);
  if (!labels) return std::unexpected(labels.error());
  using Entries = std::vector<std::pair<CommittedRevision, std::optional<std::string>>>;
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  const auto walk = [&](std::uint32_t length) {
    return run_op<Entries>(
        "revision::history",
        [g, length](EventCallback cb) -> exec::Command {
          return [g, length, cb]() mutable {
            ::vorn::revision::VornRevisionHistoryArgs args;
            args.length = length;
            return ::vorn::revision::history_blocking(*g, std::move(args), cb);
          };
        },
        [](const Event& e, Entries& slot) {
          if (auto p = e.get_if<167>()) {
            slot.emplace_back(CommittedRevision{p->f0.to_string(), p->f1}, std::nullopt);
          } else if (auto m = e.get_if<event::VornEventIndex::Metadata>()) {
            if (slot.empty() || m->key.to_string() != "message") return;
            if (const auto* text = m->value.as_string()) slot.back().second = text->to_string();
          }
        });
  };
  // Every revision down to the oldest that was not pruned: a retention may
  // keep more checkpoints than any fixed length would show, and a store used
  // for long holds far more pruned revisions than kept ones.
  const auto floor = read_listing_floor(root_, id);
  auto entries = walk(floor ? listing_length(*floor) : kWholeHistory);
  if (entries && floor && !listing_reaches(*entries, *floor)) entries = walk(kWholeHistory);
  // The listing is the first read of the store for most commands: a slip
  // there is told with the file it hit, as the snapshot tells it.
  if (!entries) return std::unexpected(open_error(id, std::move(entries).error()));
  std::vector<Checkpoint> out;
  out.reserve(entries->size());
  for (const auto& [revision, message] : *entries) {
    Checkpoint c = checkpoint_from_message(revision, message.value_or(""));
    if (auto it = labels->find(c.id); it != labels->end()) c.prompt = it->second;
    out.push_back(std::move(c));
  }
  auto obliterated = read_obliterated(id);
  if (!obliterated) return std::unexpected(obliterated.error());
  std::erase_if(out, [&](const Checkpoint& c) { return obliterated->contains(c.id); });
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  // No head, while the project's records name checkpoints: the listing would
  // say the scene has none.
  if (entries->empty()) {
    auto named = named_checkpoints(id);
    if (!named) return std::unexpected(std::move(named).error());
    if (!named->empty()) return std::unexpected(lost_head_record(*this, id, StoreRecord::branch_head, named->size()));
  }
  return out;
}

std::expected<std::vector<Checkpoint>, EngineError> VornEngine::history(std::string_view id) const {
  auto held = repo_op_lock();
  if (auto mended = mend_interrupted_sync(*this, id); !mended) return std::unexpected(engine_error(mended.error()));
  auto list = history_checkpoints(id);
  if (!list) return std::unexpected(engine_error(list.error()));
  return std::move(*list);
}

std::expected<std::string, VornError> VornEngine::checkpoint_content_address(std::string_view id,
                                                                             std::string_view cid) const {
  auto found = run_op<std::optional<std::string>>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid),
                                                  [](const Event& e, std::optional<std::string>& slot) {
                                                    if (auto p = e.get_if<80>())
                                                      slot = p->f2.to_string() + "-" +
                                                             vorn_base::types::Context{p->f1.bytes}.to_string();
                                                  });
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "file::info";
    return std::unexpected(e);
  }
  return **found;
}

std::expected<std::uint64_t, EngineError> VornEngine::get_retention(std::string_view id) const {
  auto meta = load_project_meta(id);
  if (!meta) return std::unexpected(meta.error());
  if (!meta->retention_keep) return kDefaultRetention;
  return std::max<std::uint64_t>(*meta->retention_keep, 1);
}

namespace {

// Victims recorded as hidden whose content a prune has still to remove.
fs::path pruning_path(const VornEngine& engine, std::string_view id) {
  return paths::project_dir(engine.root(), id) / "pruning.json";
}

std::expected<std::set<std::string>, VornError> read_id_set(const fs::path& path) {
  auto bytes = read_side_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::set<std::string> out;
  if (!*bytes) return out;
  auto parsed = platform::json::parse(**bytes);
  if (!parsed) return std::unexpected(VornError::json_error(parsed.error().message));
  json value = std::move(*parsed);
  if (!value.is_array()) return std::unexpected(VornError::json_error("expected a sequence of checkpoint ids"));
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(VornError::json_error("expected a checkpoint id text"));
    out.insert(item.get<std::string>());
  }
  return out;
}

std::expected<void, VornError> write_id_set(const fs::path& path, const std::set<std::string>& ids) {
  ojson list = ojson::array();
  for (const auto& cid : ids) list.push_back(cid);
  return write_json_atomic(path, list);
}

struct Unreached {
  std::uint64_t freed = 0;
  // Victims whose content could not all be read: it stays, and so does
  // their place in pruning.json.
  std::set<std::string> kept;
};

// The victims' content that no staying revision reaches, removed in one
// library call, which then compacts what that freed. Each removed fragment
// and the compaction are prune steps.
std::expected<Unreached, VornError> remove_unreached(VornGlobalArgs globals, std::vector<std::string> victims,
                                                     std::vector<std::string> staying) {
  auto g = std::make_shared<VornGlobalArgs>(std::move(globals));
  auto gone = std::make_shared<std::vector<std::string>>(std::move(victims));
  auto kept = std::make_shared<std::vector<std::string>>(std::move(staying));
  return run_op<Unreached>(
      "file::obliterate_unreached",
      [g, gone, kept](EventCallback cb) -> exec::Command {
        return [g, gone, kept, cb]() mutable {
          auto texts = [](const std::vector<std::string>& ids) {
            std::vector<VornString> out;
            for (const auto& cid : ids) out.push_back(VornString::from_bytes(cid));
            return ::vorn_revision::interface::VornArray<VornString>::from_vec(std::move(out));
          };
          ::vorn::file::VornFileObliterateUnreachedArgs args;
          args.victims = texts(*gone);
          args.staying = texts(*kept);
          return ::vorn::file::obliterate_unreached_blocking(*g, std::move(args), cb);
        };
      },
      [gone](const Event& e, Unreached& slot) {
        if (auto p = e.get_if<85>()) {
          prune_step("obliterate " + p->f0.to_string());
        } else if (auto c = e.get_if<228>()) {
          slot.freed = c->f0;
          prune_step("compact");
        } else if (auto k = e.get_if<201>(); k && k->f0 < gone->size()) {
          const std::string& cid = (*gone)[static_cast<std::size_t>(k->f0)];
          slot.kept.insert(cid);
          log::warn(kEngineLogTarget,
                    "[checkpoints] the content of pruned checkpoint {} could not all be read and stays until a "
                    "later prune: {}",
                    cid, k->f6.message.to_string());
        }
      });
}

// The artefacts and side-file entries of one removed checkpoint; failures are
// logged and skipped.
void clean_up_victim(const VornEngine& engine, std::string_view id, const std::string& cid) {
  const fs::path project = paths::project_dir(engine.root(), id);
  for (const fs::path& p : {project / cid, project / "checkpoints" / cid, paths::thumb_path(engine.root(), id, cid),
                            engine.graph_path(id, cid)}) {
    if (auto ec = remove_all_quiet(p); ec && ec != std::errc::no_such_file_or_directory)
      log::warn(kEngineLogTarget, "[checkpoints] checkpoint artifact cleanup failed for {}: {}", p.string(),
                ec.message());
  }
  auto drop_entry = [&](const fs::path& file, std::string_view what) {
    auto map = read_string_map(file);
    if (!map) {
      log::warn(kEngineLogTarget, "[checkpoints] {} cleanup failed (non-fatal): {}", what, map.error().text());
      return;
    }
    if (map->erase(cid) == 0) return;
    if (auto written = write_json_atomic(file, map_json(*map)); !written)
      log::warn(kEngineLogTarget, "[checkpoints] {} cleanup failed (non-fatal): {}", what, written.error().text());
  };
  drop_entry(engine.labels_path(id), "label");
  drop_entry(paths::content_hashes_path(engine.root(), id), "content hash");
  auto variations = engine.read_variations(id);
  if (!variations) {
    log::warn(kEngineLogTarget, "[checkpoints] variation cleanup failed (non-fatal): {}", variations.error().text());
    return;
  }
  if (variations->checkpoints.erase(cid) == 0) return;
  for (auto& [set_id, state] : variations->sets) {
    if (state.kept_id == cid) {
      state.kept_id.reset();
      state.resolved = false;
    }
  }
  std::erase_if(variations->sets, [&](const auto& entry) {
    return std::none_of(variations->checkpoints.begin(), variations->checkpoints.end(),
                        [&](const auto& rec) { return rec.second.set_id == entry.first; });
  });
  if (auto written = write_json_atomic(engine.variations_path(id), variations->to_json()); !written)
    log::warn(kEngineLogTarget, "[checkpoints] variation cleanup failed (non-fatal): {}", written.error().text());
}

}  // namespace

std::expected<PruneResult, EngineError> VornEngine::prune_to_keep(std::string_view id, std::uint64_t keep,
                                                                  PruneMode mode) {
  auto held = repo_op_lock();
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return PruneResult{};
  const auto held_back = prune_held_back(id);
  if (auto mended = mend_interrupted_sync(*this, id); !mended) return std::unexpected(engine_error(mended.error()));
  auto history = history_checkpoints(id);
  if (!history) return std::unexpected(engine_error(history.error()));
  auto variations = read_variations(id);
  if (!variations) return std::unexpected(engine_error(variations.error()));
  auto head = latest_revision(id);
  if (!head) return std::unexpected(engine_error(head.error()));

  std::vector<std::string> eligible;
  for (const auto& c : *history) {
    // A try is known by its own commit as well as by the variations' record,
    // which its capture writes only after this prune.
    if (c.kind == CheckpointKind::turn && !c.variation && !variations->checkpoints.contains(c.id))
      eligible.push_back(c.id);
  }
  if (held_back) {
    if (eligible.size() > kDefaultRetention) {
      log::info(kEngineLogTarget, "[checkpoints] {}", *held_back);
      return PruneResult{};
    }
    end_prune_hold(id, eligible.size());
    // What now applies is the default retention, which keeps every one of them.
    keep = kDefaultRetention;
  }
  const std::uint64_t k = std::max<std::uint64_t>(keep, 1);
  std::set<std::string> prune;
  if (eligible.size() > k) prune.insert(eligible.begin(), eligible.end() - static_cast<std::ptrdiff_t>(k));
  // Read only when a listed checkpoint is kept for one the history does not list.
  std::optional<std::set<std::string>> hidden;
  const auto pruned_before = [&](const std::string& cid) {
    if (!hidden) hidden = read_obliterated(id).value_or(std::set<std::string>{});
    return hidden->contains(cid);
  };
  std::set<std::string> removal = removal_with_dependents(
      *history, *variations, prune, *head ? std::optional((**head).id) : std::nullopt, pruned_before);
  std::vector<const Checkpoint*> victims;
  for (const auto& c : *history) {
    if (removal.contains(c.id)) victims.push_back(&c);
  }
  // Recorded victims an earlier prune stopped before emptying: their
  // content goes with this prune's.
  auto recorded = read_obliterated(id);
  if (!recorded) return std::unexpected(engine_error(recorded.error()));
  std::error_code listed_ec;
  const bool stopped_before = fs::exists(fs::symlink_status(pruning_path(*this, id), listed_ec));
  auto pending = read_id_set(pruning_path(*this, id));
  if (!pending) return std::unexpected(engine_error(pending.error()));
  std::erase_if(*pending, [&](const std::string& cid) { return !recorded->contains(cid); });
  if (victims.empty()) note_listing_floor(root_, id, *history, removal, *head, /*removed=*/false);
  if (victims.empty() && pending->empty() && !stopped_before && mode != PruneMode::reclaim) return PruneResult{};

  // Everything else stays, with all it reaches: every listed checkpoint that
  // is no victim (kept turns, pre-restore copies, variations, the head). The
  // library adds the instance's current and staged revisions.
  std::vector<std::string> staying;
  for (const auto& c : *history) {
    if (!removal.contains(c.id)) staying.push_back(c.id);
  }
  if (*head && !removal.contains((**head).id) &&
      std::find(staying.begin(), staying.end(), (**head).id) == staying.end())
    staying.push_back((**head).id);
  std::set<std::string> emptied = *pending;
  for (const Checkpoint* victim : victims) emptied.insert(victim->id);

  const std::uint64_t before = dir_size(paths::project_dir(root_, id));
  // Recorded first, pending before hidden: a kill after this point leaves
  // hidden checkpoints whose content the next prune finishes removing, never
  // a listed checkpoint whose content is gone.
  if (!victims.empty()) {
    if (auto written = write_id_set(pruning_path(*this, id), emptied); !written)
      return std::unexpected(engine_error(written.error()));
    for (const Checkpoint* victim : victims) recorded->insert(victim->id);
    if (auto written = write_id_set(obliterated_path(id), *recorded); !written)
      return std::unexpected(engine_error(written.error()));
    for (const Checkpoint* victim : victims) prune_step("record " + victim->id);
    note_listing_floor(root_, id, *history, removal, *head, /*removed=*/true);
  }
  auto removed = remove_unreached(globals(id), {emptied.begin(), emptied.end()}, staying);
  if (!removed) {
    log::warn(kEngineLogTarget, "[checkpoints] prune of {} stopped: {}", id, removed.error().text());
    return std::unexpected(engine_error(removed.error()));
  }
  for (const auto& cid : emptied) {
    clean_up_victim(*this, id, cid);
    prune_step("clean up " + cid);
  }
  if (!removed->kept.empty()) {
    // Tried again by the next prune, which finds them listed.
    if (auto written = write_id_set(pruning_path(*this, id), removed->kept); !written)
      log::warn(kEngineLogTarget, "[checkpoints] {} could not be written: {}", pruning_path(*this, id).string(),
                written.error().text());
  } else if (auto ec = remove_all_quiet(pruning_path(*this, id)); ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kEngineLogTarget, "[checkpoints] checkpoint artifact cleanup failed for {}: {}",
              pruning_path(*this, id).string(), ec.message());
  }
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto collected = run_op<bool>("repository::gc",
                                [g](EventCallback cb) -> exec::Command {
                                  return [g, cb]() mutable { return ::vorn::repository::gc_blocking(*g, {}, cb); };
                                },
                                {});
  if (!collected) return std::unexpected(engine_error(collected.error()));
  prune_step("gc");
  if (auto after_head = latest_revision(id); !after_head) {
    auto tags = project_tags(id);
    if (after_head.error().kind == VornError::Kind::op) tags["vorn-code"] = after_head.error().code;
    logging::sentry_init::capture_handled_error_with_context(kArea, "gc_corrupted_repo", after_head.error().text(),
                                                             &tags, nullptr);
  }
  const std::uint64_t after = dir_size(paths::project_dir(root_, id));
  const std::uint64_t reclaimed = before > after ? before - after : 0;
  breadcrumb(fmt::format("retention gc removed={} reclaimed_mb={} store_mb={}", victims.size(), reclaimed / 1048576,
                         after / 1048576));
  if (reclaimed == 0 && after >= 1073741824ULL) {
    auto tags = project_tags(id);
    tags["removed"] = victims.size();
    tags["store-size-gb"] = after / 1073741824ULL;
    logging::sentry_init::capture_handled_warning_with_context(kArea, "gc_reclaimed_nothing", std::nullopt, &tags,
                                                               nullptr);
  }
  return PruneResult{victims.size(), reclaimed};
}

}  // namespace app_lib::core::checkpoints::vorn::engine

namespace app_lib::core::checkpoints::vorn::engine {

ojson VerifyOutcome::to_json() const {
  ojson out = ojson::object();
  out["ok"] = ok;
  out["healed"] = healed;
  out["unrecoverable"] = unrecoverable;
  out["detail"] = detail ? ojson(*detail) : ojson(nullptr);
  return out;
}

std::expected<std::optional<std::string>, VornError> VornEngine::verify_fragment_once(std::string_view id,
                                                                                      std::string_view address,
                                                                                      bool heal) const {
  struct Seen {
    bool result_seen = false;
    std::optional<std::string> problem;
  };
  const auto dash = address.find('-');
  auto hash = std::make_shared<std::string>(address.substr(0, dash));
  auto context = std::make_shared<std::string>(dash == std::string_view::npos ? "" : address.substr(dash + 1));
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto seen = run_op<Seen>(
      "repository::verify_fragment",
      [g, hash, context, heal](EventCallback cb) -> exec::Command {
        return [g, hash, context, heal, cb]() mutable {
          ::vorn::repository::VornRepositoryVerifyFragmentArgs args;
          args.hash = VornString::from_bytes(*hash);
          args.context = VornString::from_bytes(*context);
          args.heal = heal;
          return ::vorn::repository::verify_fragment_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, Seen& slot) {
        if (auto p = e.get_if<148>()) {
          slot.result_seen = true;
          if (auto text = p->f8.to_string(); !text.empty()) slot.problem = std::move(text);
        }
      });
  if (!seen) return std::unexpected(seen.error());
  if (!seen->result_seen) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "repository::verify_fragment";
    return std::unexpected(e);
  }
  return seen->problem;
}

namespace {

// Index files of the project's immutable store that the library set aside
// as corrupt (".../index/<gg>/index_<bb>.corrupt", ".corrupt.<n>"), sorted.
// Their entries are unavailable until the user repairs the file and puts it
// back, which healing cannot do. A record file of the mutable store set
// aside is a file gone missing: what it held is written again or told lost
// as for a deleted one.
std::vector<std::string> set_aside_bucket_files(const fs::path& dot_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dot_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() < 16 || !name.starts_with("index_") || name.compare(8, 8, ".corrupt") != 0) continue;
    if (p.parent_path().parent_path().filename() != "index" ||
        p.parent_path().parent_path().parent_path().filename() != "immutable")
      continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    out.push_back(p.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<VerifyOutcome, EngineError> VornEngine::verify(std::string_view id, bool deep) const {
  auto held = repo_op_lock();
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec))
    return std::unexpected(EngineError{EngineError::Kind::io, fmt::format("checkpoint project {} not found", id)});
  auto mended = mend_interrupted_sync(*this, id);
  if (!mended) return std::unexpected(engine_error(mended.error()));
  // A stopped commit settled on the way in is one repaired issue, told.
  const std::optional<std::string> settled = std::move(*mended);
  std::optional<std::string> hidden_rebuilt;
  if (auto hidden = read_obliterated(id, &hidden_rebuilt); !hidden)
    return std::unexpected(engine_error(hidden.error()));
  std::uint64_t repaired = settled ? 1 : 0;
  // The checkpoints of each content that cannot be restored, in history
  // order, with what is wrong with it.
  struct Unrestorable {
    std::vector<std::string> checkpoints;
    std::string problem;
    bool record_lost = false;  // the scene's file record itself is gone
  };
  std::vector<Unrestorable> unrestorable;
  // Told besides the content: a damaged current-revision record, and a
  // newest checkpoint whose own content is damaged, on which every commit
  // (and so every restore) stands.
  std::vector<std::string> head_told;
  if (deep) {
    // With the head's own record unreadable nothing can be listed; that is
    // the verdict, not a failure of the check.
    if (auto head = latest_revision(id); !head) {
      if (auto lost = unreadable_revision_record(id, head.error())) {
        VerifyOutcome out;
        out.ok = false;
        out.detail = *lost;
        tell_set_aside_buckets(id, out);
        return out;
      }
    }
    auto record = head_record_damage(id);
    if (!record) return std::unexpected(engine_error(record.error()));
    if (*record) head_told.push_back(std::move(**record));
  }
  if (deep) {
    auto list = history_checkpoints(id);
    if (!list) {
      if (auto lost = unreadable_older_revisions(id)) {
        VerifyOutcome out;
        out.ok = false;
        out.detail = *lost;
        tell_set_aside_buckets(id, out);
        return out;
      }
      return std::unexpected(engine_error(list.error()));
    }
    // Hash first, so the text order is the address order.
    std::map<std::string, std::vector<std::string>> addresses;
    for (const auto& c : *list) {
      auto address = checkpoint_content_address(id, c.id);
      if (!address) {
        // A checkpoint whose file record is gone from the store (its index
        // entry lost or set aside) cannot be restored; the others still can.
        VornError e = address.error();
        // An index entry that points where no payload is: the store names
        // the entry and its index file, and the other checkpoints still
        // restore.
        if (e.kind == VornError::Kind::op && std::any_of(e.details.begin(), e.details.end(), [](const std::string& d) {
              return d.find("(the index entry of ") != std::string::npos;
            })) {
          unrestorable.push_back(
              {{c.id}, fmt::format("its file record cannot be read: {}", fmt::join(e.details, "; ")), true});
          continue;
        }
        if (e.kind != VornError::Kind::op || e.code != vorn_base::error::kResultCode<vorn_base::error::AddressNotFound>)
          return std::unexpected(engine_error(e));
        // The address alone names no file: the check of each address the
        // error gives names the index file that lost it.
        tell_lost_records(id, e);
        unrestorable.push_back(
            {{c.id}, fmt::format("its file record is not in the store: {}", fmt::join(e.details, "; ")), true});
        continue;
      }
      // A zero hash is what the store gives for a file record it lost; the
      // index file of a zero address would be a guess.
      if (address->starts_with(std::string(64, '0'))) {
        unrestorable.push_back(
            {{c.id}, "its file record is not in the store (the store gives no content address for its scene)", true});
        continue;
      }
      addresses[std::move(*address)].push_back(c.id);
    }
    // The versions of one scene share most of their fragments: one run reads
    // each of them once.
    const ::vorn::repository::FragmentCheckRun run;
    for (const auto& [address, checkpoints] : addresses) {
      auto first = verify_fragment_once(id, address, /*heal=*/true);
      if (!first) return std::unexpected(engine_error(first.error()));
      if (!*first) continue;
      auto again = verify_fragment_once(id, address, /*heal=*/false);
      if (again && !*again)
        ++repaired;
      else
        unrestorable.push_back({checkpoints, **first});
    }
    // Damaged content is told, never moved aside: setting the store aside
    // would hide the checkpoints that still restore, and a lost pack file
    // may come back from a backup.
    if (!list->empty()) {
      const std::string& newest =
          std::max_element(list->begin(), list->end(), [](const Checkpoint& a, const Checkpoint& b) {
            return a.seq < b.seq;
          })->id;
      auto head = latest_revision(id);
      const std::string& on = head && *head ? (*head)->id : newest;
      for (const auto& u : unrestorable)
        if (u.record_lost && std::find(u.checkpoints.begin(), u.checkpoints.end(), on) != u.checkpoints.end())
          head_told.push_back(fmt::format(
              "The newest checkpoint {} is damaged ({}); every restore and every new checkpoint stands on it and is "
              "refused until it is repaired",
              on, u.problem));
    }
  }
  struct Seen {
    bool result_seen = false;
    bool repaired = false;
  };
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto state = run_op<Seen>(
      "repository::verify_state",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          ::vorn::repository::VornRepositoryVerifyStateArgs args;
          args.heal = true;
          return ::vorn::repository::verify_state_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, Seen& slot) {
        if (auto p = e.get_if<147>()) {
          slot.result_seen = true;
          slot.repaired = !p->f0.is_zero();
        }
      });
  // With damaged content already told, a state check that fails on the same
  // damage adds nothing the answer does not say.
  if (unrestorable.empty() && head_told.empty()) {
    if (!state) return std::unexpected(engine_error(state.error()));
    if (!state->result_seen) {
      VornError e;
      e.kind = VornError::Kind::no_result;
      e.op = "repository::verify_state";
      return std::unexpected(engine_error(e));
    }
  }
  if (state && state->result_seen && state->repaired) ++repaired;
  VerifyOutcome out;
  out.healed = repaired > 0;
  if (repaired > 0) out.detail = fmt::format("Repaired {} integrity issue{}", repaired, repaired == 1 ? "" : "s");
  if (settled) out.detail = *out.detail + ". " + *settled;
  if (!unrestorable.empty()) {
    out.ok = false;
    std::size_t count = 0;
    std::vector<std::string> parts;
    for (const auto& u : unrestorable) {
      count += u.checkpoints.size();
      parts.push_back(fmt::format("{} ({})", fmt::join(u.checkpoints, ", "), u.problem));
    }
    const std::string said =
        fmt::format("{} checkpoint{} cannot be restored: {}", count, count == 1 ? "" : "s", fmt::join(parts, "; "));
    out.detail = out.detail ? *out.detail + ". " + said : said;
  }
  if (!head_told.empty()) {
    out.ok = false;
    const std::string said = fmt::format("{}", fmt::join(head_told, ". "));
    out.detail = out.detail ? *out.detail + ". " + said : said;
  }
  if (hidden_rebuilt) {
    out.healed = true;
    out.detail = out.detail ? *out.detail + ". " + *hidden_rebuilt : *hidden_rebuilt;
  }
  tell_set_aside_buckets(id, out);
  return out;
}

void VornEngine::tell_set_aside_buckets(std::string_view id, VerifyOutcome& out) const {
  out.set_aside_buckets = set_aside_bucket_files(vorn_dir(id));
  if (out.set_aside_buckets.empty()) return;
  out.ok = false;
  const std::string said =
      fmt::format("{} set aside as corrupt; {} entries are unavailable until {} repaired and put back: {}",
                  out.set_aside_buckets.size() == 1 ? "A store index file is" : "Store index files are",
                  out.set_aside_buckets.size() == 1 ? "its" : "their",
                  out.set_aside_buckets.size() == 1 ? "it is" : "they are", fmt::join(out.set_aside_buckets, ", "));
  out.detail = out.detail ? *out.detail + ". " + said : said;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
