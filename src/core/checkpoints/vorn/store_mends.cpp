// What a snapshot or restore writes again of the store's own small records
// from what the store still holds (a level marker from its group's bucket
// files, a record from the working copy's or the branch's records), each
// damaged copy kept beside, and never a record written from a guess.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/own_files.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace record_files = vorn_revision::store::record_files;

// The immutable store's info record: the magic "IS_I", layout 0 and a word
// the store always writes as all ones, little-endian. Nothing else is in it.
constexpr std::array<char, 12> kStoreInfo = {'I', 'S', '_', 'I', 0, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'};

// Replaces `file` with `bytes`, keeping what was there beside it.
// An earlier damaged copy (one set aside before the store wrote the file
// anew) stays as "<name>.damaged"; this one goes beside it as ".damaged.<n>".
std::expected<void, VornError> replace_keeping(const fs::path& file, std::string_view bytes) {
  fs::path aside = paths::append_suffix(file, ".damaged");
  std::error_code ec;
  for (unsigned n = 1; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n)
    aside = paths::append_suffix(file, fmt::format(".damaged.{}", n));
  if (auto kept = platform::facts::copy_regular_file(file, aside); !kept) {
    return std::unexpected(VornError::io_error(kept.error()));
  }
  return write_atomic(file, bytes);
}

// A damaged instance file set aside as "instance.damaged": the store then
// finds the working copy's registration by its path and writes the file
// again. The text of what was done; none when nothing was.
std::optional<std::string> instance_set_aside(const fs::path& dot) {
  auto damage = damaged_instance(dot);
  if (!damage) return std::nullopt;
  const fs::path file = dot / "instance";
  const fs::path kept = paths::append_suffix(file, ".damaged");
  std::error_code ec;
  fs::rename(file, kept, ec);
  if (ec) return std::nullopt;
  return fmt::format(
      "In the checkpoint store, {}: it was set aside as {}, and the store writes it again from its registration of "
      "this working copy",
      *damage, kept.string());
}

// The configuration this program's stores are made with: the library's
// default store section, buffered writes, no virtual file system.
std::string store_config_text() {
  namespace config = vorn_revision::repository::config;
  config::RepositoryConfig made;
  made.store = config::StoreConfig::default_section();
  made.file = config::FileConfig{.direct_write = false, .flush_write = false};
  made.vfs = config::VfsConfig{.vfs_type = config::VfsType::None};
  return made.to_toml().value_or(std::string());
}

// Each level marker of the store's index groups that does not read, written
// again from the bucket files of its group where they show a level the store
// writes, under the lock of its store; what was written, one text each.
std::vector<std::string> level_markers_written_again(const fs::path& dot) {
  std::vector<std::string> rewritten;
  for (const auto& marker : damaged_level_markers(dot)) {
    if (!marker.level) continue;
    const vorn_storage::local::fan_out::LevelHeaderSegment header(*marker.level);
    const std::string_view bytes(reinterpret_cast<const char*>(header.bytes.data()), header.bytes.size());
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(marker.file, ec));
    // <store>/index/<gg>/level
    const fs::path store = marker.file.parent_path().parent_path().parent_path();
    bool written = false;
    const auto write = [&] {
      written = bool(present ? replace_keeping(marker.file, bytes) : write_atomic(marker.file, bytes));
    };
    if (!changed_under_store_lock(store, write) || !written) continue;
    rewritten.push_back(fmt::format(
        "the level marker {} was damaged ({}) and was written again from the {} "
        "bucket file{} of its group{}",
        marker.file.string(), marker.why, *marker.level, *marker.level == 1 ? "" : "s",
        present
            ? fmt::format(" (the damaged copy is kept as {})", paths::append_suffix(marker.file, ".damaged").string())
            : std::string()));
  }
  return rewritten;
}

}  // namespace

std::optional<std::string> mend_lost_level_markers(const VornEngine& engine, std::string_view id) {
  const fs::path dot = engine.vorn_dir(id);
  std::error_code ec;
  if (!fs::is_directory(dot, ec) || !level_marker_missing(dot)) return std::nullopt;
  const auto markers = level_markers_written_again(dot);
  if (markers.empty()) return std::nullopt;
  const std::string told = fmt::format("In the checkpoint store, {}", fmt::join(markers, "; "));
  log::warn(kEngineLogTarget, "[checkpoints] {} of {}; the history stays in place", told, id);
  keep_told(paths::project_dir(engine.root(), id), told);
  return told;
}

namespace {

// Each file of the store's layout that cannot be read as a file set aside
// as "<name>.damaged"; with `index_entries_only`, only an entry of one of
// the two stores' indexes that is no file at all (a link, a folder, a
// FIFO), which holds nothing the store wrote. What was done, one text each.
std::vector<std::string> unusable_set_aside(const fs::path& dot, bool index_entries_only) {
  std::vector<std::string> done;
  std::error_code ec;
  for (const auto& unusable : unusable_store_files(dot)) {
    // <store>/index/<gg>/<name>
    const fs::path relative = unusable.file.lexically_relative(dot);
    const bool in_index =
        std::distance(relative.begin(), relative.end()) == 4 && std::next(relative.begin())->string() == "index";
    if (index_entries_only && (!in_index || fs::is_regular_file(fs::symlink_status(unusable.file, ec)))) continue;
    const fs::path kept = paths::append_suffix(unusable.file, ".damaged");
    if (fs::exists(fs::symlink_status(kept, ec))) (void)remove_all_quiet(kept);
    // A file of an index goes under its store's lock, the store's epoch
    // advanced, so that no store object of this process (one a reading that
    // failed over it just now opened) goes on with what it read of the file,
    // or writes it back.
    bool moved = false;
    const auto move = [&] {
      std::error_code renamed;
      fs::rename(unusable.file, kept, renamed);
      moved = !renamed;
    };
    if (in_index) {
      if (!changed_under_store_lock(dot / *relative.begin(), move)) continue;
    } else {
      move();
    }
    if (!moved) continue;
    done.push_back(fmt::format(
        "the store file {} could not be read ({}) and was set aside as {}; what the store's other records give back "
        "is written again, and what only it held is told as lost",
        unusable.file.string(), unusable.why, kept.string()));
  }
  return done;
}

void tell_store_mends(const fs::path& dot, const std::vector<std::string>& done) {
  for (const auto& told : done) {
    log::warn(kEngineLogTarget, "[checkpoints] In the checkpoint store, {}", told);
    keep_told(dot.parent_path().parent_path(), "In the checkpoint store, " + told);
  }
}

}  // namespace

std::vector<std::string> set_aside_store_entries(const fs::path& dot) {
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return {};
  auto done = unusable_set_aside(dot, /*index_entries_only=*/true);
  tell_store_mends(dot, done);
  return done;
}

std::vector<std::string> mend_store_files(const fs::path& dot) {
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return {};
  std::vector<std::string> done = unusable_set_aside(dot, /*index_entries_only=*/false);
  // A record file the store's reader refuses refuses every command; set
  // aside, its records read as lost, and what the store gives back of them
  // is written again. One the reader takes is only told.
  for (const auto& damaged : damaged_record_files(dot)) {
    if (!damaged.damage.refused) continue;
    const fs::path kept = paths::append_suffix(damaged.file, ".damaged");
    if (fs::exists(fs::symlink_status(kept, ec))) (void)remove_all_quiet(kept);
    bool moved = false;
    const auto move = [&] {
      std::error_code renamed;
      fs::rename(damaged.file, kept, renamed);
      moved = !renamed;
    };
    if (!changed_under_store_lock(dot / "mutable", move) || !moved) continue;
    done.push_back(
        fmt::format("the record file {} was damaged ({}) and was set aside as {}; what the store's other "
                    "records give back is written again, and what only it held is told as lost",
                    damaged.file.string(), damaged.damage.why, kept.string()));
  }
  if (auto instance = damaged_instance(dot); instance && instance->find("only zeroes") != std::string::npos) {
    if (auto aside = instance_set_aside(dot)) done.push_back(*aside);
  }
  if (auto why = damaged_config(dot)) {
    const fs::path file = dot / "config.toml";
    const bool present = fs::exists(fs::symlink_status(file, ec));
    const std::string text = store_config_text();
    if (!text.empty() && (present ? replace_keeping(file, text) : write_atomic(file, text)))
      done.push_back(fmt::format(
          "the store's configuration {} was damaged ({}) and was written again as the store is made{}", file.string(),
          *why,
          present ? fmt::format(" (the damaged copy is kept as {})", paths::append_suffix(file, ".damaged").string())
                  : std::string()));
  }
  if (auto wanted = misnamed_id(dot); wanted && replace_keeping(dot / "id", *wanted))
    done.push_back(fmt::format(
        "the repository id file {} named no repository of the store; it was written again with the id the store "
        "records for this project (the damaged copy is kept as {})",
        (dot / "id").string(), paths::append_suffix(dot / "id", ".damaged").string()));
  tell_store_mends(dot, done);
  return done;
}

// Runs `change` of the files of one of the project's stores (its folder
// `store`: ".vorn/immutable" or ".vorn/mutable") as the store's own writers
// do, under the store's lock and with its epoch advanced: no store object
// of this process or another then goes on with what it read before, such as
// the one a command opened over the damage just now, which a flush or a
// kept store may still hold. The process's earlier commands are waited for
// first, as their flushes go on holding the store. False, with nothing
// changed, when the store cannot be locked.
bool changed_under_store_lock(const fs::path& store, std::function<void()> change) {
  wait_for_write_back();
  std::string failure;
  auto ran = exec::block_on([&]() -> std::int32_t {
    auto changed = vorn_base::runtime::core_runtime().block_on(
        vorn_storage::local::store_lock::change_outside_stores(store, std::move(change)));
    if (!changed)
      failure = changed.error().message;
    else if (!*changed)
      failure = changed->error().to_string();
    return changed && *changed ? 0 : 1;
  });
  if (!ran) failure = ran.error().text;
  if (ran && *ran == 0) return true;
  log::warn(kEngineLogTarget, "[checkpoints] the store {} could not be locked to write its records again: {}",
            store.string(), failure);
  return false;
}

bool record_written_into(const fs::path& dot, const fs::path& file,
                         const vorn_storage::local::mutable_store::MutableStoreEntry& entry) {
  namespace ms = vorn_storage::local::mutable_store;
  std::error_code ec;
  const fs::path group = file.parent_path();
  const auto level = marker_level(group / "level");
  auto version_bytes = read_small(dot / "mutable" / "version", 4096);
  if (!level || level_in_transition(group) || !version_bytes || version_bytes->size() != 4) return false;
  std::uint32_t version = le32(*version_bytes);
  if (version != 2 && version != 3) return false;
  std::vector<ms::MutableStoreEntry> entries;
  const bool present = fs::exists(fs::symlink_status(file, ec));
  // What was there is kept beside when it goes: a record of another value,
  // or a file cut short of its first whole record.
  bool keep = false;
  if (present) {
    auto opened = platform::facts::open_regular_file(file, platform::facts::LastLink::refuse);
    if (!opened) return false;
    auto bytes = platform::facts::read_opened_file(*opened, 64 << 20);
    if (!bytes) return false;
    const auto name = file.filename().string();
    const auto group_byte = static_cast<std::uint32_t>(std::stoul(group.filename().string(), nullptr, 16));
    const auto bucket = static_cast<std::uint32_t>(std::stoul(name.substr(6), nullptr, 16));
    if (record_layout_damage(*bytes, group_byte, bucket, *level)) {
      // Such a file holds nothing the store reads; any other damaged one
      // holds records only its repair gives back.
      if (bytes->size() >= ms::BUCKET_HEADER_SIZE + ms::BUCKET_RECORD_SIZE) return false;
      keep = true;
    } else {
      // The file keeps the layout its header names.
      version = le32(bytes->substr(0, 4));
      const std::uint64_t count = le32(bytes->substr(8, 4));
      entries.resize(static_cast<std::size_t>(count));
      if (count > 0)
        std::memcpy(entries.data(), bytes->data() + ms::BUCKET_HEADER_SIZE + count * 4,
                    entries.size() * sizeof(ms::MutableStoreEntry));
    }
  }
  if (std::erase_if(entries, [&](const auto& e) { return e.key == entry.key && e.context == entry.context; }) > 0)
    keep = true;
  entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return std::tie(a.key, a.context) < std::tie(b.key, b.context); });
  std::string out(ms::BUCKET_HEADER_SIZE + entries.size() * ms::BUCKET_RECORD_SIZE, '\0');
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(0, version);
  put(8, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) put(ms::BUCKET_HEADER_SIZE + i * 4, static_cast<std::uint32_t>(i));
  std::memcpy(out.data() + ms::BUCKET_HEADER_SIZE + entries.size() * 4, entries.data(),
              entries.size() * sizeof(ms::MutableStoreEntry));
  bool written = false;
  const auto write = [&] { written = bool(keep ? replace_keeping(file, out) : write_atomic(file, out)); };
  return changed_under_store_lock(dot / "mutable", write) && written;
}

std::vector<std::string> VornEngine::head_records_mended(std::string_view id) const {
  namespace keys = vorn_revision::store::keys;
  namespace ms = vorn_storage::local::mutable_store;
  const fs::path dot = vorn_dir(id);
  std::vector<std::string> done;
  std::error_code ec;
  if (!fs::is_directory(dot / "mutable", ec) || records_hidden(dot)) return done;
  auto ids = working_copy_ids(dot);
  if (!ids) return done;
  const auto told = [&](std::string text) {
    log::warn(kEngineLogTarget, "[checkpoints] {} of {}", text, id);
    keep_told(paths::project_dir(root_, id), text);
    done.push_back(std::move(text));
  };
  if (auto branch = current_branch_record(dot, *ids); branch && !branch->why.empty()) {
    const auto file = record_files::current_branch_record_file(dot);
    // A record the store still reads keeps its own branch.
    const auto held = branch->branch ? branch->branch : checkpoints_branch(dot, *ids);
    if (held && file) {
      const auto key = keys::anchor_key(vorn_revision::instance::kAnchorCurrentBranch, ids->instance);
      ms::MutableStoreEntry entry{};
      std::memcpy(entry.context.bytes.data(), ids->repository.bytes.data(), entry.context.bytes.size());
      entry.key = ms::typed_key(key.hash, key.key_type);
      std::copy(held->bytes.begin(), held->bytes.end(), entry.value.bytes.begin());
      if (record_written_into(dot, *file, entry))
        told(
            fmt::format("In the checkpoint store, the {} was {}; it was written again with the branch {} the store "
                        "records for its checkpoints",
                        record_shown(id, StoreRecord::current_branch), branch->why, held->to_string()));
    }
  }
  // A value the store never held as a revision is the record's damage: the
  // next commit writes the record on what it commits, from nothing.
  if (head_record_damaged(id)) {
    auto branch = current_branch_record(dot, *ids);
    const auto file = record_file(id, StoreRecord::branch_head);
    const auto named = record_files::head_revision(dot);
    if (branch && branch->branch && file && named) {
      const auto key = keys::branch_key("branch-head", ids->repository, *branch->branch);
      ms::MutableStoreEntry entry{};
      std::memcpy(entry.context.bytes.data(), ids->repository.bytes.data(), entry.context.bytes.size());
      entry.key = ms::typed_key(key.hash, key.key_type);
      if (record_written_into(dot, *file, entry))
        told(
            fmt::format("In the checkpoint store, the {} was damaged: it named {}, which the store does not hold; "
                        "it was cleared (the damaged copy is kept as {}), and the next checkpoint writes it again on "
                        "the checkpoint it stands on",
                        record_shown(id, StoreRecord::branch_head), named->to_string(),
                        paths::append_suffix(*file, ".damaged").string()));
    }
  }
  return done;
}

std::expected<void, VornError> VornEngine::rebuild_current_record(std::string_view id, const CommittedRevision& head,
                                                                  const std::optional<VornError>& damaged) const {
  const std::string shown = record_shown(id, StoreRecord::current_revision);
  const auto refused = [&](std::string why) {
    return std::unexpected(VornError::io_text(fmt::format(
        "The checkpoint store of this scene lost its {} ({}), and it was not written again on the branch "
        "head's checkpoint {}: {}; nothing was written, so that no checkpoint is hidden or cut off",
        shown, damaged ? "damaged: " + damaged->text() : missing_how(record_file(id, StoreRecord::current_revision)),
        head.id, why)));
  };
  std::error_code ec;
  // The working copy of an interrupted sync stands on another revision than
  // the head; only the sync back knows which.
  if (fs::exists(fs::symlink_status(sync_anchor_path(root_, id), ec)))
    return refused(
        fmt::format("a sync of the working copy was interrupted ({} remains)", sync_anchor_path(root_, id).string()));
  auto address = checkpoint_content_address(id, head.id);
  if (!address) return refused(fmt::format("its scene cannot be read: {}", address.error().text()));
  auto problem = verify_fragment_once(id, *address, /*heal=*/false);
  if (!problem) return refused(fmt::format("its scene cannot be checked: {}", problem.error().text()));
  if (*problem) return refused(fmt::format("its stored scene is damaged: {}", **problem));

  // A record whose bytes changed names a revision that no sync can start
  // from. When its file holds that record alone, the file is set aside, kept
  // beside as the damaged copy, and the record is written again as a lost one
  // is; any other file holds more than the record, and only its repair helps.
  const auto record = record_file(id, StoreRecord::current_revision);
  std::optional<fs::path> kept;
  if (damaged) {
    if (!record || !record_files::current_record_alone(vorn_dir(id)))
      return refused("its file holds other records, and a damaged record is not written over");
    kept = paths::append_suffix(*record, ".damaged");
    if (!changed_under_store_lock(vorn_dir(id) / "mutable", [&] { fs::rename(*record, *kept, ec); }))
      return refused(fmt::format("it could not be set aside as {}: its store could not be locked", kept->string()));
    if (ec) return refused(fmt::format("it could not be set aside as {}: {}", kept->string(), ec.message()));
  }
  // Puts the damaged file back when the record was not written again, so a
  // refusal leaves the store as it found it.
  const auto undo = [&](std::string why) {
    if (kept) {
      std::error_code back;
      if (!changed_under_store_lock(vorn_dir(id) / "mutable", [&] { fs::rename(*kept, *record, back); }))
        why +=
            fmt::format("; the damaged record stays set aside as {} (its store could not be locked)", kept->string());
      else if (back)
        why += fmt::format("; the damaged record stays set aside as {} ({})", kept->string(), back.message());
    }
    return refused(std::move(why));
  };

  // A reset sync onto the head writes the record again; the working scene it
  // puts back is the head's, which the commit that follows replaces.
  // Over a working copy the store has no record of: nothing in it is kept.
  auto synced = sync_working_copy(*this, id, head.id, {.scan = SyncScan::working_tree});
  if (!synced) return undo(synced.error().text());
  auto now = current_revision(id);
  if (!now) return undo(now.error().text());
  if (!*now || **now != head.id) return undo("the store still names no current revision");
  if (kept)
    log::warn(kEngineLogTarget,
              "[checkpoints] the {} of {} was damaged; written again on the branch head's checkpoint {} (the damaged "
              "copy is kept as {})",
              shown, id, head.id, kept->string());
  else if (auto aside = record ? newest_set_aside(*record) : std::nullopt)
    log::warn(kEngineLogTarget,
              "[checkpoints] the {} of {} was lost: its file did not read as records and was set aside as {}; "
              "written again on the branch head's checkpoint {}",
              shown, id, aside->string(), head.id);
  else
    log::warn(kEngineLogTarget, "[checkpoints] the {} of {} was lost; written again on the branch head's checkpoint {}",
              shown, id, head.id);
  return {};
}

std::optional<std::string> VornEngine::rewrite_store_record(std::string_view id, const VornError& failure) const {
  if (failure.kind != VornError::Kind::op) return std::nullopt;
  const fs::path dot = vorn_dir(id);
  // The small records the store keeps of its own layout: a level marker is
  // written again from the bucket files of its group, the version file with
  // the version every bucket file records.
  {
    std::vector<std::string> rewritten = level_markers_written_again(dot);
    if (auto version = damaged_version(dot); version && version->agreed) {
      std::string bytes(4, '\0');
      for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(*version->agreed >> (8 * i));
      std::error_code ec;
      const bool present = fs::exists(fs::symlink_status(version->file, ec));
      bool written = false;
      const auto write = [&] {
        written = bool(present ? replace_keeping(version->file, bytes) : write_atomic(version->file, bytes));
      };
      if (changed_under_store_lock(dot / "mutable", write) && written)
        rewritten.push_back(fmt::format(
            "the record version file {} was damaged ({}) and was written again with version {}, which every bucket "
            "file of the store records{}",
            version->file.string(), version->why, *version->agreed,
            present ? fmt::format(" (the damaged copy is kept as {})",
                                  paths::append_suffix(version->file, ".damaged").string())
                    : std::string()));
    }
    if (!rewritten.empty()) return fmt::format("In the checkpoint store, {}", fmt::join(rewritten, "; "));
  }
  // The info record holds only constants: a copy whose magic or layout is
  // off is written again as the store writes it.
  const fs::path info = dot / "immutable" / "info";
  if (mentions(failure, "nfo file")) {
    auto bytes = read_small(info, 4096);
    if (bytes && (bytes->size() < 8 || std::memcmp(bytes->data(), kStoreInfo.data(), 8) != 0)) {
      bool written = false;
      const auto write = [&] {
        written = bool(replace_keeping(info, std::string_view(kStoreInfo.data(), kStoreInfo.size())));
      };
      if (!changed_under_store_lock(dot / "immutable", write) || !written) return std::nullopt;
      return fmt::format(
          "The store's info record {} was damaged and was written again (the damaged copy is kept "
          "as {})",
          info.string(), paths::append_suffix(info, ".damaged").string());
    }
  }
  // An id that names no repository of the store, while the store records
  // this project's repository under its name (the project id): the id file
  // lost bytes, and the record gives them back.
  // An id file of another size than an id has lost bytes, whatever the
  // library made of what is left.
  std::error_code looked;
  const bool id_missing = !fs::exists(fs::symlink_status(dot / "id", looked));
  if (id_missing) {
    auto named = vorn_revision::store::record_files::repository_id_named(dot, id);
    if (!named) return std::nullopt;
    const std::string_view wanted(reinterpret_cast<const char*>(named->bytes.data()), named->bytes.size());
    if (!write_atomic(dot / "id", wanted)) return std::nullopt;
    return fmt::format(
        "The repository id file {} was missing; it was written again with the id the store records for this project",
        (dot / "id").string());
  }
  if (failure.code == vorn_base::error::kResultCode<vorn_base::error::RepositoryNotFound> || short_id_file(dot)) {
    const fs::path id_file = dot / "id";
    auto named = vorn_revision::store::record_files::repository_id_named(dot, id);
    auto bytes = read_small(id_file, 4096);
    if (!named || !bytes) return std::nullopt;
    const std::string_view wanted(reinterpret_cast<const char*>(named->bytes.data()), named->bytes.size());
    if (bytes->size() == wanted.size() && *bytes == wanted) return instance_set_aside(dot);
    if (!replace_keeping(id_file, wanted)) return std::nullopt;
    return fmt::format(
        "The repository id file {} named no repository of the store; it was written again with the id "
        "the store records for this project (the damaged copy is kept as {})",
        id_file.string(), paths::append_suffix(id_file, ".damaged").string());
  }
  return instance_set_aside(dot);
}

void VornEngine::rewrite_damaged_records(std::string_view id) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return;
  (void)latest_revision_mended(id);
}

std::vector<std::string> VornEngine::unreadable_records_rebuilt(std::string_view id, bool refused) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec) || (!refused && latest_revision(id))) return {};
  std::vector<std::string> told;
  (void)latest_revision_mended(id, &told);
  return told;
}

std::expected<std::optional<CommittedRevision>, VornError> VornEngine::latest_revision_mended(
    std::string_view id, std::vector<std::string>* told) const {
  const fs::path dot = vorn_dir(id);
  const auto tell = [&](std::vector<std::string> lines) {
    if (told) told->insert(told->end(), lines.begin(), lines.end());
  };
  tell(mend_store_files(dot));
  tell(head_records_mended(id));
  (void)repository_record_damage(id, /*mend=*/true);
  // Written from the revision the working copy is on, once its records read.
  if (auto written = mend_working_scene(*this, id)) tell({*written});
  auto latest = latest_revision(id);
  // A small record of the store that its own other records can rebuild is
  // written again rather than the whole history set aside. A lost level
  // marker is written again even when the newest checkpoint reads: a group
  // without one is read at the widest level, where a record of the one
  // bucket file every level shares is still found, and the next commit into
  // the group would lay its records out at a level its bucket files do not
  // have. A damaged marker fails the reading itself.
  std::optional<std::string> rewritten;
  if (!latest) {
    rewritten = rewrite_store_record(id, latest.error());
  } else if (level_marker_missing(dot)) {
    if (auto markers = level_markers_written_again(dot); !markers.empty())
      rewritten = fmt::format("In the checkpoint store, {}", fmt::join(markers, "; "));
  }
  if (rewritten) {
    log::warn(kEngineLogTarget, "[checkpoints] {} of {}; the history stays in place", *rewritten, id);
    keep_told(paths::project_dir(root_, id), *rewritten);
    tell({*rewritten});
    latest = latest_revision(id);
  }
  return latest;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
