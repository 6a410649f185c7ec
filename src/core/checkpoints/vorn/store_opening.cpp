#include "src/core/checkpoints/vorn/store_opening.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"
#include "vorn-base/src/result_code.h"
#include "vorn/src/repository/repository.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace event = vorn_revision::event;

namespace {

// set by tests before any quarantine
test_hooks::QuarantineRenameHook& quarantine_rename_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::QuarantineRenameHook>();
  return value;
}
test_hooks::QuarantineWaitHook& quarantine_wait_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::QuarantineWaitHook>();
  return value;
}

}  // namespace

void capture_flush_failure(const VornEngine& engine, std::string_view id, const VornError& e, std::string_view code) {
  auto tags = engine.project_tags(id);
  if (e.kind == VornError::Kind::op) tags["vorn-code"] = e.code;
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kArea, code, std::nullopt, &tags, nullptr);
}

void test_hooks::set_quarantine_hooks(test_hooks::QuarantineRenameHook rename, test_hooks::QuarantineWaitHook wait) {
  quarantine_rename_slot() = std::move(rename);
  quarantine_wait_slot() = std::move(wait);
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

std::expected<void, VornError> VornEngine::ensure_repo(std::string_view id, std::string_view blend_path,
                                                       const std::optional<std::string>& blender_version) {
  // Evidence that the store's own files are damaged: only this moves the
  // project aside. A permission slip, a failing disk, a full disk or a rule
  // file that is refused says nothing about the store, and moving a project
  // for one of those would hide every checkpoint it holds.
  if (auto foreign = foreign_store(id)) return std::unexpected(VornError::io_text(*foreign));
  std::optional<std::string> damage;
  const fs::path meta = paths::project_meta_path(root_, id);
  std::optional<std::string> meta_damage;
  if (auto text = platform::facts::read_small_file(meta, 256 << 20, platform::facts::LastLink::refuse); !text) {
    // A record there that cannot be read as a file (a folder or a link at
    // its name, a mode that shuts this account out) is damage like any
    // other: it is set aside and written again below.
    if (unusable_file(text.error()))
      meta_damage = fmt::format("{} cannot be read: {}", meta.string(), text.error().message());
    else if (text.error() != std::errc::no_such_file_or_directory)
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
      auto latest = latest_revision_mended(id);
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
  // A small record the store keeps of itself is no evidence that the
  // checkpoints are gone: it is told, and nothing is moved.
  if (small_record_damage(vorn_dir(id))) return std::nullopt;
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
  if (auto told = small_record_damage(vorn_dir(id)); told && e.kind == VornError::Kind::op)
    return with_text(e, *told + ": " + e.text());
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
  const bool store_there = fs::is_directory(vorn_dir(id), ec);
  if (!store_there) {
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
    // The new store's records are written back after the call; project.json
    // names the project only once they are on disk.
    if (created) {
      if (auto landed = flush_vorn_runtime(); !landed) created = std::unexpected(landed.error());
    }
    if (!created)
      return std::unexpected(
          with_text(created.error(), fmt::format("Failed to create the repository in {}: {}",
                                                 paths::repo_dir(root_, id).string(), created.error().text())));
  }
  if (auto made = created_folder(paths::turns_dir(root_, id)); !made) return made;
  const fs::path meta = paths::project_meta_path(root_, id);
  if (!fs::exists(fs::symlink_status(meta, ec))) {
    // A record lost beside a store that holds checkpoints took the
    // retention chosen for them with it, as a damaged one does: pruning
    // waits until one is set.
    const std::string now = utc_time::rfc3339(std::chrono::system_clock::now());
    bool lost = false;
    if (store_there) {
      auto head = latest_revision(id);
      lost = head && *head;
    }
    ProjectMeta m{.project_id = std::string(id),
                  .blend_path = utf8::lossy(blend_path),
                  .blender_version = blender_version,
                  .created_at = now,
                  .retention_keep = std::nullopt,
                  .recovered_at = lost ? std::optional<std::string>(now) : std::nullopt};
    if (auto written = write_json_atomic(meta, m.to_json()); !written)
      return std::unexpected(
          with_text(written.error(), fmt::format("Failed to write {}: {}", meta.string(), written.error().text())));
    if (lost)
      log::warn(kEngineLogTarget,
                "[checkpoints] {} was missing beside the store's checkpoints; written again from the scene path, "
                "without a retention: no checkpoint of {} is pruned until one is set",
                meta.string(), id);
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
      if (quarantine_wait_slot())
        quarantine_wait_slot()(wait);
      else
        std::this_thread::sleep_for(wait);
    }
    if (quarantine_rename_slot())
      last = quarantine_rename_slot()(folder, destination);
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

}  // namespace app_lib::core::checkpoints::vorn::engine
