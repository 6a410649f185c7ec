#include "src/core/checkpoints/vorn/temp_sync.h"

#include <fstream>

#include <fmt/format.h>

#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

namespace {

constexpr std::string_view kArea = "checkpoints";

void breadcrumb(std::string text) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = "checkpoints";
  crumb.level = logging::sentry::Level::Info;
  crumb.message = std::move(text);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

// The recorded anchor, none without a record; an unreadable record fails.
std::expected<std::optional<std::string>, VornError> read_anchor(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(VornError::io_text("cannot open " + file.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("anchorId") || !parsed["anchorId"].is_string())
    return std::unexpected(VornError::json_error("unreadable sync anchor record " + file.string()));
  return parsed["anchorId"].get<std::string>();
}

std::expected<void, VornError> drop_anchor(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(VornError::io_error(ec));
  return {};
}

}  // namespace

fs::path sync_anchor_path(const fs::path& root, std::string_view id) {
  return paths::project_dir(root, id) / "sync-anchor.json";
}

std::expected<void, VornError> sync_revision(const VornEngine& eng, std::string_view id, std::string_view revision) {
  auto g = std::make_shared<VornGlobalArgs>(eng.globals(id));
  auto rev = std::make_shared<std::string>(revision);
  auto done = run_op<bool>("revision::sync",
                           [g, rev](EventCallback cb) -> exec::Command {
                             return [g, rev, cb]() mutable {
                               ::vorn::revision::VornRevisionSyncArgs args;
                               args.revision = VornString::from_bytes(*rev);
                               return ::vorn::revision::sync_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, VornError> mend_interrupted_sync(const VornEngine& eng, std::string_view id) {
  const fs::path file = sync_anchor_path(eng.root(), id);
  auto anchor = read_anchor(file);
  if (!anchor) return std::unexpected(anchor.error());
  if (!*anchor) return {};
  breadcrumb("vorn: interrupted temporary sync found; restoring the anchor");
  if (auto back = sync_revision(eng, id, **anchor); !back) return std::unexpected(back.error());
  return drop_anchor(file);
}

namespace {

// The copy's hash, when asked for, is taken while the working copy goes back
// to the anchor: the two touch different files. The restore that asks for it
// flushes the copy next, so its write-out starts with the hash.
std::expected<void, TemporarySyncError> sync_copy_and_back(const VornEngine& eng, std::string_view id,
                                                           std::string_view target, std::string_view anchor,
                                                           const fs::path& out, CopyHash* copy_hash) {
  const fs::path file = sync_anchor_path(eng.root(), id);
  ojson record = ojson::object();
  record["anchorId"] = std::string(anchor);
  record["targetId"] = std::string(target);
  if (auto written = write_json_atomic(file, record); !written)
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::target_sync, written.error(), std::nullopt});
  if (auto there = sync_revision(eng, id, target); !there) {
    // The working copy may be anywhere now; the record stays so the next
    // locked operation puts it back on the anchor.
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::target_sync, there.error(), std::nullopt});
  }
  std::error_code ec;
  fs::copy_file(eng.repo_scene_path(id), out, fs::copy_options::overwrite_existing, ec);
  std::optional<VornError> copy_error;
  if (ec) copy_error = VornError::io_error(ec);
  std::optional<BackgroundHash> hashing;
  if (!copy_error && copy_hash) hashing.emplace(out, true);
  auto back = sync_revision(eng, id, anchor);
  if (back) {
    if (auto dropped = drop_anchor(file); !dropped && !copy_error) copy_error = dropped.error();
  }
  if (!copy_error && back) {
    if (hashing) *copy_hash = hashing->get();
    return {};
  }
  if (copy_error && back)
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::operation, *copy_error, std::nullopt});
  if (!copy_error)
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::anchor_sync, back.error(), std::nullopt});
  return std::unexpected(
      TemporarySyncError{TemporarySyncError::Kind::operation_and_anchor_sync, *copy_error, back.error()});
}

}  // namespace

std::expected<void, TemporarySyncError> temporary_sync_copy(const VornEngine& eng, std::string_view id,
                                                            std::string_view target, std::string_view anchor,
                                                            const fs::path& out) {
  return sync_copy_and_back(eng, id, target, anchor, out, nullptr);
}

std::expected<CopyHash, TemporarySyncError> temporary_sync_copy_hashed(const VornEngine& eng, std::string_view id,
                                                                       std::string_view target, std::string_view anchor,
                                                                       const fs::path& out) {
  CopyHash hash = std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (auto copied = sync_copy_and_back(eng, id, target, anchor, out, &hash); !copied)
    return std::unexpected(std::move(copied).error());
  return hash;
}

void capture_anchor_restore_failure_privacy_minimal(const VornEngine& eng, std::string_view id,
                                                    TemporarySyncNames names, std::string_view target,
                                                    std::string_view anchor) {
  auto tags = eng.project_tags(id);
  tags["operation"] = std::string(names.operation);
  tags["target-id"] = std::string(target);
  tags["anchor-id"] = std::string(anchor);
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kArea, names.capture_code, std::nullopt,
                                                                           &tags, nullptr);
}

VornError map_temporary_sync_error(const VornEngine& eng, std::string_view id, TemporarySyncNames names,
                                   std::string_view target, std::string_view anchor, const TemporarySyncError& error) {
  switch (error.kind) {
    case TemporarySyncError::Kind::target_sync: return error.first;
    case TemporarySyncError::Kind::operation:
      breadcrumb(fmt::format("vorn {}: operation failed; original anchor restored", names.operation));
      return error.first;
    case TemporarySyncError::Kind::anchor_sync:
      capture_anchor_restore_failure_privacy_minimal(eng, id, names, target, anchor);
      return error.first;
    case TemporarySyncError::Kind::operation_and_anchor_sync: break;
  }
  capture_anchor_restore_failure_privacy_minimal(eng, id, names, target, anchor);
  VornError both;
  both.kind = VornError::Kind::rollback_failed;
  both.operation = std::make_shared<VornError>(error.first);
  both.rollback = std::make_shared<VornError>(error.second.value_or(VornError{}));
  return both;
}

namespace {

template <typename HashOfCopy>
std::expected<void, VornError> verify_content(const VornEngine& eng, std::string_view id, std::string_view cid,
                                              HashOfCopy&& hash_of_copy) {
  auto hashes = eng.read_content_hashes(id);
  if (!hashes) {
    auto tags = eng.project_tags(id);
    logging::sentry_init::capture_handled_warning_with_context(kArea, "content_hashes_unreadable",
                                                               hashes.error().text(), &tags, nullptr);
  }
  const auto found = hashes ? hashes->find(std::string(cid)) : decltype(hashes->end()){};
  if (!hashes || found == hashes->end()) {
    breadcrumb("vorn restore: no recorded content hash, unchecked");
    return {};
  }
  const CopyHash actual = hash_of_copy();
  if (!actual) return std::unexpected(VornError::io_error(actual.error()));
  if (*actual == found->second) return {};
  auto tags = eng.project_tags(id);
  logging::sentry_init::capture_handled_error_with_context(kArea, "restore_content_mismatch", std::nullopt, &tags,
                                                           nullptr);
  return std::unexpected(
      VornError::io_error(std::make_error_code(std::errc::invalid_argument), std::string(kContentMismatch)));
}

}  // namespace

std::expected<void, VornError> verify_restored_content(const VornEngine& eng, std::string_view id, std::string_view cid,
                                                       const fs::path& copy) {
  return verify_content(eng, id, cid, [&copy] { return sha256_file(copy); });
}

std::expected<void, VornError> verify_restored_hash(const VornEngine& eng, std::string_view id, std::string_view cid,
                                                    const CopyHash& copy_hash) {
  return verify_content(eng, id, cid, [&copy_hash] { return copy_hash; });
}

}  // namespace app_lib::core::checkpoints::vorn::engine
