#include "src/core/checkpoints/vorn/temp_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/leftover_files.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "vorn-base/src/result_code.h"
#include "vorn-io/src/psync.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

namespace {

// The whole of `from` into `to`, a file made here, private (0600) from its
// first byte to its installation, which gives it the scene's mode: a name already taken, by a link or by anyone's file,
// is never opened. The library's copy reports the system's own error: a full disk is "No space left on device", where
// the standard library's copy reports every short copy as an I/O error.
std::error_code copy_whole_file(const fs::path& from, const fs::path& to) {
  const auto code_of = [](const vorn_base::io_error::IoError& e) {
    return std::error_code(e.raw_os_error().value_or(EIO), std::generic_category());
  };
  auto in = vorn_io::psync::open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!in) return code_of(in.error());
  struct stat st {};
  if (vorn_io::psync::sys().fstat(*in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : ENOTSUP;
    ::close(*in);
    return std::error_code(e, std::generic_category());
  }
  auto out = vorn_io::psync::open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!out) {
    ::close(*in);
    return code_of(out.error());
  }
  std::error_code ec;
  if (auto copied = vorn_io::psync::copy_range(*in, 0, *out, 0, static_cast<std::uint64_t>(st.st_size)); !copied)
    ec = code_of(copied.error());
  ::close(*in);
  if (::close(*out) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) ::unlink(to.c_str());
  return ec;
}

constexpr std::string_view kSyncArea = "checkpoints";

void sync_breadcrumb(std::string text) { logging::sentry::add_info_breadcrumb("checkpoints", std::move(text)); }

// The recorded anchor, none without a record; an unreadable record fails.
std::expected<std::optional<std::string>, VornError> read_anchor(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  // One identifier; anything this large is not a record of ours.
  auto text = platform::facts::read_small_file(file, 64u << 10);
  if (!text) return std::unexpected(VornError::io_text("cannot open " + file.string() + ": " + text.error().message()));
  auto parsed = platform::json::parse_or_discarded(*text);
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

namespace {

bool same_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// `opened` is the file's stamp when it was opened: bytes written into it
// since then fail the hash as bytes written during it do.
CopyHash hash_held_file(const HeldFile& file, const std::optional<struct stat>& opened, std::stop_token stop) {
  const int fd = file.fd();
  if (fd < 0) return std::unexpected(file.error());
  struct stat before {};
  if (vorn_io::psync::sys().fstat(fd, &before) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (opened && !same_content_stamp(*opened, before))
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  auto digest = sha256_open_file(fd, stop);
  if (!digest) return std::unexpected(digest.error());
  struct stat after {};
  if (vorn_io::psync::sys().fstat(fd, &after) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // Only renames are expected around the file; bytes written into it while
  // it was read would make the hash describe no version of it.
  if (!same_content_stamp(before, after) || digest->bytes != static_cast<std::uint64_t>(before.st_size))
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::move(digest->hex);
}

}  // namespace

struct OpenedFileHash::Opened {
  explicit Opened(const fs::path& path) : file(path) {
    if (struct stat st{}; file.fd() >= 0 && vorn_io::psync::sys().fstat(file.fd(), &st) == 0) stamp = st;
  }
  HeldFile file;
  std::optional<struct stat> stamp;
};

OpenedFileHash::OpenedFileHash(const fs::path& path, Begin begin) : file_(std::make_shared<Opened>(path)) {
  if (begin == Begin::now) start();
}

void OpenedFileHash::start() {
  if (job_) return;
  job_.emplace(async_runtime().spawn_blocking(
      [file = file_, stop = stop_.get_token()] { return hash_held_file(file->file, file->stamp, stop); }));
}

OpenedFileHash::~OpenedFileHash() {
  if (!taken_) stop_.request_stop();
}

CopyHash OpenedFileHash::get() {
  taken_ = true;
  start();
  job_->state()->wait_blocking();
  auto done = job_->state()->take();
  // A runtime that is shutting down drops queued jobs: the hash is then taken here.
  if (!done) return hash_held_file(file_->file, file_->stamp, {});
  return std::move(*done);
}

namespace {

fs::path unique_scratch_name(const fs::path& beside, std::string_view suffix) {
  struct stat st {};
  static std::atomic<std::uint64_t> made{0};
  fs::path unique;
  // A name found taken again and again is still never opened: the copy's
  // exclusive creation then fails.
  for (int tries = 0; tries < 16; ++tries) {
    std::uint64_t salt = made.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) == 1) std::memcpy(&salt, random, sizeof salt);
    unique = paths::scratch_beside(beside, fmt::format("{}-{:016x}", suffix, salt));
    if (vorn_io::psync::sys().lstat(unique.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  return unique;
}

}  // namespace

fs::path own_scratch_name(const fs::path& beside, std::string_view suffix) {
  const fs::path usual = paths::scratch_beside(beside, suffix);
  struct stat st {};
  if (vorn_io::psync::sys().lstat(usual.c_str(), &st) != 0) return usual;
  (void)leftover_files::remove_own_regular_file(usual);
  if (vorn_io::psync::sys().lstat(usual.c_str(), &st) != 0) return usual;
  // Taken by a link, a folder or another account's file: left as it is.
  return unique_scratch_name(beside, suffix);
}

ScratchCopy::ScratchCopy(const fs::path& scene, std::string_view suffix)
    : scene_(scene), suffix_(suffix), path_(own_scratch_name(scene, suffix)) {
  const fs::path parent = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  folder_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ScratchCopy::~ScratchCopy() {
  if (folder_ < 0) return;
  (void)leftover_files::remove_own_file_at(folder_, path_.filename().string(), made_);
  ::close(folder_);
}

fs::path ScratchCopy::unique_path() const { return unique_scratch_name(scene_, suffix_); }

fs::path sync_anchor_path(const fs::path& root, std::string_view id) {
  return paths::project_dir(root, id) / "sync-anchor.json";
}

// In the store's scratch folder: beside the repository on one file system,
// and outside the working tree the library scans.
fs::path kept_anchor_path(const VornEngine& eng, std::string_view id) {
  return paths::scratch_path(eng.root(), fmt::format("sync_anchor_scene_{}", id), ".blend");
}

std::expected<void, VornError> sync_working_copy(const VornEngine& eng, std::string_view id, std::string_view revision,
                                                 SyncFlags flags) {
  auto g = std::make_shared<VornGlobalArgs>(eng.globals(id));
  g->force = flags.force;
  g->dry_run = flags.dry_run;
  auto rev = std::make_shared<std::string>(revision);
  const bool reset = flags.scan == SyncScan::working_tree;
  const bool keep = flags.keep_changes;
  wait_for_write_back();
  auto done = run_op<bool>("revision::sync",
                           [g, rev, reset, keep](EventCallback cb) -> exec::Command {
                             return [g, rev, reset, keep, cb]() mutable {
                               ::vorn::revision::VornRevisionSyncArgs args;
                               args.revision = VornString::from_bytes(*rev);
                               args.reset = reset ? 1 : 0;
                               args.forward_changes = keep ? 1 : 0;
                               return ::vorn::revision::sync_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  if (!done) return std::unexpected(done.error());
  // Returned, the sync has moved the working files; the record of where the
  // working copy stands is still to be written. A kill before it lands
  // leaves that record on the revision before the move.
  if (flags.landed && !flags.dry_run) {
    if (auto landed = VornEngine::flush_vorn_runtime(); !landed) return std::unexpected(landed.error());
  }
  return {};
}

std::expected<void, VornError> sync_revision(const VornEngine& eng, std::string_view id, std::string_view revision,
                                             SyncScan scan) {
  return sync_working_copy(eng, id, revision, {.scan = scan});
}

namespace {

// Whether the working scene holds the scene stored at `revision`, by the
// library's content check; false when it cannot tell.
bool working_copy_holds(const VornEngine& eng, std::string_view id, std::string_view revision) {
  auto holds = eng.working_scene_holds(id, revision);
  return holds && *holds;
}

}  // namespace

std::expected<bool, VornError> put_back_on(const VornEngine& eng, std::string_view id, std::string_view revision) {
  if (auto back = sync_revision(eng, id, revision); !back) {
    // A sync onto a checkpoint whose stored bytes read wrong writes them as
    // they read, and the library's record, once it lands, says the working
    // copy is on that checkpoint: its file then holds what no revision
    // holds, which a sync from the record refuses as local changes. Nothing
    // in the store's working copy is the user's own work: the scan of the
    // working tree below writes over it.
    if (back.error().kind != VornError::Kind::op ||
        back.error().code != vorn_base::error::kResultCode<vorn_base::error::LocalModifications>)
      return std::unexpected(back.error());
    log::warn(kEngineLogTarget,
              "[checkpoints] the working copy of {} holds what the store's record of it does not name ({}); it is "
              "synced onto {} from what the working tree holds",
              std::string(id), back.error().text(), std::string(revision));
  } else if (working_copy_holds(eng, id, revision)) {
    return true;
  } else {
    // The library writes its record of the revision the working copy stands
    // on back apart from the working files: a sync stopped by a kill can
    // leave that record on `revision` over another revision's scene, and a
    // sync onto the revision it names moves nothing. One that scans the
    // working tree against the revision writes what differs.
    log::warn(kEngineLogTarget,
              "[checkpoints] the working copy of {} did not hold the scene of {} after the sync back; it is synced "
              "again from what the working tree holds",
              std::string(id), std::string(revision));
  }
  if (auto again = sync_revision(eng, id, revision, SyncScan::working_tree); !again)
    return std::unexpected(again.error());
  if (working_copy_holds(eng, id, revision)) return true;
  // Written out of the store itself, which checks what it reads against the
  // content's hashes.
  const fs::path scratch = paths::scratch_path(eng.root(), fmt::format("put_back_scene_{}", id), ".blend");
  std::error_code ec;
  fs::create_directories(scratch.parent_path(), ec);
  const paths::TempFileGuard out(scratch);
  if (auto written = eng.write_scene_at(id, revision, out.path()); !written) return std::unexpected(written.error());
  fs::rename(out.path(), eng.repo_scene_path(id), ec);
  if (ec) return std::unexpected(VornError::io_error(ec));
  // Written past the library, the file is recorded by one more scan, so
  // that the library's record of the working copy agrees with what it holds.
  if (auto recorded = sync_revision(eng, id, revision, SyncScan::working_tree); !recorded)
    return std::unexpected(recorded.error());
  if (working_copy_holds(eng, id, revision)) return true;
  log::warn(kEngineLogTarget, "[checkpoints] the working copy of {} still does not show the scene of {}",
            std::string(id), std::string(revision));
  return false;
}

std::expected<std::optional<std::string>, VornError> mend_interrupted_sync(const VornEngine& eng, std::string_view id) {
  // Another project's store is neither settled nor synced.
  if (auto foreign = eng.foreign_store(id)) return std::unexpected(VornError::io_text(*foreign));
  // A stopped commit's staged state refuses every sync, the one back to a
  // recorded anchor too: it is settled first.
  auto settled = eng.settle_stopped_commit(id);
  if (!settled) return std::unexpected(settled.error());
  const fs::path file = sync_anchor_path(eng.root(), id);
  auto anchor = read_anchor(file);
  if (!anchor) {
    // A record that does not read names no anchor to go back to; kept, it
    // would refuse every later operation. The anchor is always the newest
    // checkpoint, which the working copy goes back to instead.
    const fs::path kept = paths::append_suffix(file, ".damaged");
    std::error_code ec;
    fs::rename(file, kept, ec);
    if (ec) return std::unexpected(anchor.error());
    auto head = eng.latest_revision(id);
    if (head && *head) {
      if (auto back = put_back_on(eng, id, (*head)->id); !back) return std::unexpected(back.error());
    }
    const std::string told =
        fmt::format("{}; the working copy was put back on the newest checkpoint (the damaged record is kept as {})",
                    anchor.error().text(), kept.string());
    log::warn(kEngineLogTarget, "[checkpoints] {} of {}", told, std::string(id));
    fs::remove(kept_anchor_path(eng, id), ec);
    return *settled ? **settled + ". " + told : told;
  }
  if (!*anchor) return settled;
  sync_breadcrumb("vorn: interrupted temporary sync found; restoring the anchor");
  auto back = put_back_on(eng, id, **anchor);
  if (!back) return std::unexpected(back.error());
  // A restore records its pre-restore checkpoint's hash only after the sync
  // back, so one killed in between left that checkpoint unchecked. The hash
  // is taken of the working scene only once the store's check found it to
  // hold that checkpoint's scene; otherwise the checkpoint stays unchecked.
  if (auto hashes = eng.read_content_hashes(id); *back && hashes && !hashes->contains(**anchor))
    eng.record_content_hash(id, **anchor, eng.hash_repo_scene(id));
  // The killed sync may have left the anchor's scene kept under its second name.
  std::error_code ignored;
  fs::remove(kept_anchor_path(eng, id), ignored);
  if (auto dropped = drop_anchor(file); !dropped) return std::unexpected(dropped.error());
  return settled;
}

namespace {

// The copy as the program made it, opened at once without following a
// link: the early flush is of this file, whatever another program puts at
// the name while it waits for a thread.
std::shared_ptr<const int> open_copy(const fs::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return nullptr;
  }
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

std::expected<void, std::error_code> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

using Flush = platform::async::JoinHandle<std::expected<void, std::error_code>>;

Flush start_flush(const fs::path& path) {
  std::error_code ec;
  auto fd = open_copy(path, ec);
  return async_runtime().spawn_blocking([fd, ec]() -> std::expected<void, std::error_code> {
    if (!fd) return std::unexpected(ec);
    return fsync_fd(*fd);
  });
}

// `to` as a second name of `from` (kept when it already is one, as a plain
// file, not through a link); false when the name cannot be made, the caller
// then copies. Only a stale copy of the user's own is removed first, and the
// link itself never opens or follows what is at `to`.
bool link_over(const fs::path& from, const fs::path& to) {
  struct stat there {
  }, named{};
  if (vorn_io::psync::sys().lstat(to.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      vorn_io::psync::sys().stat(from.c_str(), &there) == 0 && there.st_dev == named.st_dev &&
      there.st_ino == named.st_ino)
    return true;
  (void)leftover_files::remove_own_regular_file(to);
  return ::link(from.c_str(), to.c_str()) == 0;
}

// The copy out as a file of its own. It was made as a second name of the
// working scene at the target, which the sync back normally replaces; when
// the sync back left that file in place (the anchor holds the same scene)
// the two names still share one file, and the copy must not be the
// repository's working scene, so it is copied apart. The hash and flush
// taken of the shared file are then taken again of the new one.
std::expected<bool, std::error_code> separate_copy(const fs::path& out) {
  struct stat st {};
  if (vorn_io::psync::sys().lstat(out.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
  const fs::path apart = own_scratch_name(out, paths::kApartSuffix);
  std::error_code ec = copy_whole_file(out, apart);
  if (!ec) fs::rename(apart, out, ec);
  if (ec) {
    (void)leftover_files::remove_own_regular_file(apart);
    return std::unexpected(ec);
  }
  return true;
}

// The copy out is a second name of the working scene at the target rather
// than a second write of it, and the anchor's working scene is kept under a
// second name while the working copy is at the target and put back before
// the sync back, so that the library finds the anchor's scene on disk (by
// its content check) instead of writing it again. Either falls back to the
// plain copy and the library's write when the file system refuses a link.
// The copy's hash and flush, when asked for, run while the working copy goes
// back to the anchor: they touch different files.
std::expected<void, TemporarySyncError> sync_copy_and_back(const VornEngine& eng, std::string_view id,
                                                           std::string_view target, std::string_view anchor,
                                                           const fs::path& out, CopyChecks* checks, Chain chain) {
  const fs::path file = sync_anchor_path(eng.root(), id);
  ojson record = ojson::object();
  record["anchorId"] = std::string(anchor);
  record["targetId"] = std::string(target);
  if (auto written = write_json_atomic(file, record); !written)
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::target_sync, written.error(), std::nullopt});
  const fs::path scene = eng.repo_scene_path(id);
  // Both syncs rename over the working scene; the files they replace are
  // held so that freeing them is left to the blocking pool.
  const HeldFile anchor_scene(scene);
  const fs::path kept = kept_anchor_path(eng, id);
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  const bool keeping = anchor_scene.fd() >= 0 && link_over(scene, kept);
  const auto drop_kept = [&kept] {
    std::error_code ignored;
    fs::remove(kept, ignored);
  };
  // The copy out is the file the target sync writes there: hashed as it is
  // written, the copy's hash does not wait for the whole scene first.
  std::optional<HashAsWritten> as_written;
  if (checks) as_written.emplace(scene, chain);
  std::optional<struct stat> before;
  if (struct stat st{}; anchor_scene.fd() >= 0 && vorn_io::psync::sys().fstat(anchor_scene.fd(), &st) == 0) before = st;
  // The target sync's records are written back before the sync back moves
  // on (its first wait), and the anchor's record stays until then.
  auto there = sync_working_copy(eng, id, target, {.landed = false});
  if (as_written) as_written->stop_watching();
  if (!there) {
    if (keeping) drop_kept();
    // A sync that stopped before it wrote (the target's content does not
    // read) leaves the anchor's very file in place, its bytes untouched:
    // the working copy never left the anchor, and a record kept for the way
    // back would make every later operation try a sync that fails the same.
    struct stat now {};
    if (before && anchor_scene.is_at(scene) && vorn_io::psync::sys().fstat(anchor_scene.fd(), &now) == 0 &&
        same_content_stamp(*before, now)) {
      if (auto dropped = drop_anchor(file); !dropped)
        log::warn(kEngineLogTarget, "[checkpoints] the sync record of {} could not be removed: {}", std::string(id),
                  dropped.error().text());
    }
    // Otherwise the working copy may be anywhere now; the record stays so
    // the next locked operation puts it back on the anchor.
    return std::unexpected(TemporarySyncError{TemporarySyncError::Kind::target_sync, there.error(), std::nullopt});
  }
  test_hooks::store_step("target sync");
  const bool left_as_written = as_written && as_written->left_at(scene);
  const HeldFile target_scene(scene);
  std::optional<VornError> copy_error;
  // The copy is a second name of this file beside the user's scene, which
  // may be private: the file is the owner's alone before it gets that name.
  // The library keeps no bits of a working file's mode but the owner's
  // execute bit.
  if (struct stat st{};
      target_scene.fd() >= 0 && vorn_io::psync::sys().fstat(target_scene.fd(), &st) == 0 && (st.st_mode & 077) != 0)
    (void)::fchmod(target_scene.fd(), (st.st_mode & 0700) | 0600);
  if (!link_over(scene, out)) {
    ec = copy_whole_file(scene, out);
    if (ec) copy_error = VornError::io_error(ec);
  }
  std::optional<BackgroundHash> hashing;
  std::optional<Flush> flushing;
  bool hashed_as_written = false;
  if (!copy_error && checks) {
    checks->watch.record(out);
    flushing.emplace(start_flush(out));
    hashed_as_written = left_as_written && as_written->covers(out);
    if (!hashed_as_written) {
      log::debug(kEngineLogTarget, "[checkpoints] the copy of {} was not hashed as it was written; hashing it again",
                 std::string(id));
      hashing.emplace(out, chain);
    }
  }
  test_hooks::store_step("scene copy");
  if (checks && !copy_error) checks->watch.check(out);
  if (keeping) {
    // Put back by a swap: renamed over the target's file, the anchor's
    // scene (often a capture still only in memory) would be written out
    // before the rename returns, and the copy's flush would wait for it.
    // When the target sync left the anchor's file in place both names are
    // one file and the move does nothing, so the kept name is removed after
    // it either way. A failed move leaves the write to the library.
    (void)move_over(kept, scene);
    drop_kept();
  }
  // Landed: the anchor's record below is dropped only once the library's
  // own record names the anchor again on disk.
  auto back = sync_revision(eng, id, anchor);
  // The sync back renamed the working scene off the copy (or left it there).
  if (checks && !copy_error) checks->watch.record(out);
  test_hooks::store_step("anchor sync");
  if (checks && !copy_error) checks->watch.check(out);
  // What another program put at the name is never copied apart: the final
  // check refuses it.
  if (back && !copy_error && !(checks && checks->watch.moved())) {
    auto apart = separate_copy(out);
    if (!apart) {
      copy_error = VornError::io_error(apart.error());
    } else if (*apart && checks) {
      checks->watch.record(out);
      hashed_as_written = false;
      hashing.reset();
      if (flushing) flushing->state()->wait_blocking();
      flushing.emplace(start_flush(out));
      hashing.emplace(out, chain);
    }
  }
  if (back) {
    if (auto dropped = drop_anchor(file); !dropped && !copy_error) copy_error = dropped.error();
  }
  if (!copy_error && back) {
    const auto take = [&](std::expected<FileDigest, std::error_code> digest) {
      if (!digest) {
        checks->hash = std::unexpected(digest.error());
        return;
      }
      checks->hash = digest->hex;
      if (digest->chain) checks->digest = std::move(*digest);
    };
    if (hashed_as_written) {
      take(as_written->get_digest());
      checks->hashed = as_written->file();
    } else if (hashing) {
      take(hashing->get_digest());
      if (struct stat st{}; hashing->fd() >= 0 && vorn_io::psync::sys().fstat(hashing->fd(), &st) == 0)
        checks->hashed = std::pair{st.st_dev, st.st_ino};
    }
    if (flushing) {
      flushing->state()->wait_blocking();
      auto flushed = flushing->state()->take();
      // A runtime that is shutting down drops queued jobs: the flush is then made here.
      if (flushed) {
        checks->flushed = std::move(*flushed);
      } else {
        std::error_code ec;
        auto fd = open_copy(out, ec);
        checks->flushed = fd ? fsync_fd(*fd) : std::unexpected(ec);
      }
    }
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
  return sync_copy_and_back(eng, id, target, anchor, out, nullptr, Chain::none);
}

std::expected<CopyChecks, TemporarySyncError> temporary_sync_copy_hashed(const VornEngine& eng, std::string_view id,
                                                                         std::string_view target,
                                                                         std::string_view anchor, const fs::path& out,
                                                                         Chain chain) {
  CopyChecks checks{std::unexpected(std::make_error_code(std::errc::operation_canceled)), {}};
  if (auto copied = sync_copy_and_back(eng, id, target, anchor, out, &checks, chain); !copied)
    return std::unexpected(std::move(copied).error());
  return checks;
}

void capture_anchor_restore_failure_privacy_minimal(const VornEngine& eng, std::string_view id,
                                                    TemporarySyncNames names, std::string_view target,
                                                    std::string_view anchor) {
  auto tags = eng.project_tags(id);
  tags["operation"] = std::string(names.operation);
  tags["target-id"] = std::string(target);
  tags["anchor-id"] = std::string(anchor);
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kSyncArea, names.capture_code, std::nullopt,
                                                                           &tags, nullptr);
}

VornError map_temporary_sync_error(const VornEngine& eng, std::string_view id, TemporarySyncNames names,
                                   std::string_view target, std::string_view anchor, const TemporarySyncError& error) {
  switch (error.kind) {
    case TemporarySyncError::Kind::target_sync: {
      // The library names only the hash it could not find or check; a check
      // of the target's content names the file that lost or damaged it.
      VornError failed = error.first;
      if (failed.kind == VornError::Kind::op) {
        // An address the library gives is checked first: it may be a record
        // the target's content is found by, not the content itself.
        const std::size_t before = failed.details.size();
        eng.tell_lost_records(id, failed);
        if (failed.details.size() == before) {
          if (auto address = eng.checkpoint_content_address(id, target)) {
            if (auto problem = eng.verify_fragment_once(id, *address, /*heal=*/false); problem && *problem)
              failed.details.push_back("stored content damaged: " + **problem);
          }
        }
      }
      return failed;
    }
    case TemporarySyncError::Kind::operation:
      sync_breadcrumb(fmt::format("vorn {}: operation failed; original anchor restored", names.operation));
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
    logging::sentry_init::capture_handled_warning_with_context(kSyncArea, "content_hashes_unreadable",
                                                               hashes.error().text(), &tags, nullptr);
  }
  const auto found = hashes ? hashes->find(std::string(cid)) : decltype(hashes->end()){};
  if (!hashes || found == hashes->end()) {
    sync_breadcrumb("vorn restore: no recorded content hash, unchecked");
    return {};
  }
  const CopyHash actual = hash_of_copy();
  if (!actual) return std::unexpected(VornError::io_error(actual.error()));
  if (*actual == found->second) return {};
  auto tags = eng.project_tags(id);
  logging::sentry_init::capture_handled_error_with_context(kSyncArea, "restore_content_mismatch", std::nullopt, &tags,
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

namespace {

bool same_stamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void CopyWatch::record(const fs::path& copy) {
  struct stat st {};
  if (vorn_io::psync::sys().lstat(copy.c_str(), &st) != 0) {
    last_.reset();
    moved_ = true;
    return;
  }
  last_ = st;
}

void CopyWatch::check(const fs::path& copy) {
  struct stat st {};
  if (vorn_io::psync::sys().lstat(copy.c_str(), &st) != 0) {
    moved_ = true;
    return;
  }
  check(st);
}

void CopyWatch::check(const struct stat& now) {
  if (!last_ || !same_stamp(*last_, now)) moved_ = true;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
