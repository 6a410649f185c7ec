/*
 * Turns a scene path into a project id, prepares the arguments that library calls on a project
 * start from, and maps library errors to the engine's own. The origin cache ties several methods
 * together: globals() fills it, project_tags() only reads it, and forget_origin() empties one
 * entry so that the next globals() reads the file again. The cache is shared by all engines of the
 * process and keyed by id alone, not by root.
 */
#include "src/core/checkpoints/vorn/engine.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/own_files.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/utf8.h"
#include "vorn/src/repository/repository.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

namespace {

std::mutex g_origins_mu;
// guarded by g_origins_mu
std::map<std::string, std::string, std::less<>>& origins() {
  static auto& value = *platform::lifetime::keep_until_exit<std::map<std::string, std::string, std::less<>>>();
  return value;
}
std::mutex g_repo_op_mu;

}  // namespace

// --- ids, errors, records ---------------------------------------------------------

std::string project_id(std::string_view blend_path_text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(blend_path_text.data()), blend_path_text.size(), digest.data());
  return to_hex(digest.data(), 16);
}

// Hashes the recorded path again, so another spelling of the same file, such as "/a/./b.blend" for
// "/a/b.blend", does not match.
bool names_own_scene(const ProjectMeta& meta, std::string_view id) { return project_id(meta.blend_path) == id; }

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

// Only a JSON failure keeps its nature; every other kind becomes io, so the not-found kinds never
// come from here.
EngineError engine_error(const VornError& e) {
  if (e.kind == VornError::Kind::json) return {EngineError::Kind::serialization, e.text()};
  return {EngineError::Kind::io, e.text()};
}

// --- the engine ---------------------------------------------------------------------

std::unique_lock<std::mutex> repo_op_lock() { return lock(g_repo_op_mu); }

VornEngine::VornEngine(fs::path root) {
  if (root.is_absolute()) {
    root_ = std::move(root);
    return;
  }
  // Fixes the root now, so a later change of folder does not move the store: "store" under "/work"
  // becomes "/work/store". If the current folder cannot be read, the root stays relative.
  std::error_code ec;
  auto here = fs::current_path(ec);
  root_ = ec ? std::move(root) : here / root;
}

VornGlobalArgs VornEngine::globals(std::string_view id) const {
  {
    auto held = lock(g_origins_mu);
    if (origins().find(id) == origins().end()) {
      std::string origin;
      if (auto text = read_file(paths::store_created_by_path(root_, id))) origin = std::string(utf8::trim(*text));
      // A missing, unreadable or blank file counts as the older origin, and that answer is cached
      // too.
      if (origin.empty()) origin = kPreV013Origin;
      origins().emplace(std::string(id), std::move(origin));
    }
  }
  note_missing_instance(vorn_dir(id));
  (void)mend_store_lock(vorn_dir(id));
  VornGlobalArgs g;
  g.repository_path = VornString::from_bytes(paths::repo_dir(root_, id).string());
  g.offline = true;
  g.local_only = true;
  return g;
}

std::map<std::string, json> VornEngine::project_tags(std::string_view id) const {
  std::map<std::string, json> tags{{"project-hash", std::string(id)}, {"vorn-version", std::string(kVornVersion)}};
  auto held = lock(g_origins_mu);
  // Without an earlier globals() call for this id, the tag is left out.
  if (auto it = origins().find(id); it != origins().end()) tags["store-created-by"] = it->second;
  return tags;
}

void VornEngine::forget_origin(std::string_view id) {
  auto held = lock(g_origins_mu);
  // Erases by iterator because the lookup by string_view works without building a std::string key.
  if (auto it = origins().find(id); it != origins().end()) origins().erase(it);
}

std::expected<void, VornError> VornEngine::flush_vorn_runtime() {
  VornGlobalArgs g;
  g.offline = true;
  g.local_only = true;
  // The command holds the arguments by shared pointer, so the reference passed to flush_blocking
  // stays valid while the command exists.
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

}  // namespace app_lib::core::checkpoints::vorn::engine
