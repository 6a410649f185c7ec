// The store's own small records found damaged: which file holds each record
// the project stands on, what is wrong with it, and the text that tells it.
// What a snapshot or restore writes again is store_mends.cpp's; what the
// history and the commits read past, read_past.cpp's.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/log.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-revision/src/util/config.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
namespace record_files = vorn_revision::store::record_files;

// The layout of one record file on disk (record_layout_damage); none when it
// reads as the store writes it or cannot be read as a file at all, which
// unusable_store_files tells.
std::optional<RecordLayoutDamage> record_file_damage(const fs::path& file, std::uint32_t group, std::uint32_t bucket,
                                                     std::uint64_t level) {
  auto opened = platform::facts::open_regular_file(file, platform::facts::LastLink::refuse);
  if (!opened) return std::nullopt;
  constexpr std::size_t kMostRead = 64 << 20;
  if (opened->size > kMostRead) return RecordLayoutDamage{fmt::format("it is {} bytes", opened->size), false};
  auto read = platform::facts::read_opened_file(*opened, kMostRead);
  if (!read) return std::nullopt;
  return record_layout_damage(*read, group, bucket, level);
}

std::optional<std::string> unusable_why(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  // The store writes no links: one here (to nothing, or to a file of
  // another store) is set aside like a folder, and read past as missing.
  if (fs::is_symlink(status)) return "it is a symbolic link, not a file of the store's";
  if (fs::is_directory(status)) return "it is a folder, not a file";
  if (!fs::is_regular_file(status)) return "it is not a regular file";
  auto opened = platform::facts::open_regular_file(file, platform::facts::LastLink::refuse);
  if (!opened) return opened.error().message();
  return std::nullopt;
}

// The store's registration of the working copy, lost with its record file
// (deleted, set aside, or with the record's key or partition changed) while
// the instance file and the working copy's records read: the store goes on
// from the instance file and registers the working copy again when it next
// opens it for a change. What is lost; none when it reads, or when the id or
// instance file is the damage, which is told as such.
std::optional<std::string> lost_registration(const fs::path& dot_dir) {
  if (misnamed_id(dot_dir) || short_id_file(dot_dir)) return std::nullopt;
  if (record_files::instance_registered(dot_dir) != false || !record_files::current_revision(dot_dir))
    return std::nullopt;
  const auto file = record_files::instance_record_file(dot_dir);
  return fmt::format(
      "its registration of this working copy{} is {}; the store goes on from the working copy's instance file, and "
      "the next checkpoint registers it again",
      file ? " in " + file->string() : std::string(), missing_how(file));
}

// The content index file, cut short or missing, of the group a record's
// metadata fragment is kept in: the record that names it is whole then, and
// the loss is that file's.
std::optional<std::string> index_file_that_lost(const fs::path& dot, const std::string& fragment) {
  const fs::path folder = dot / "immutable" / "index" / fragment.substr(0, 2);
  const std::string group = folder.string() + "/";
  for (const auto& short_file : short_index_files(dot))
    if (short_file.starts_with(group)) return short_file;
  // A group whose fragments all sat in its index file, with no pack beside
  // it, has nothing left once that file is gone.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / "index_00", ec)))
    return fmt::format("{} (missing)", (folder / "index_00").string());
  return std::nullopt;
}

// Whether the store holds the records of the branch `branch` (its metadata
// record).
bool branch_held(const fs::path& dot, const WorkingCopyIds& ids, const vorn_base::types::Context& branch) {
  namespace keys = vorn_revision::store::keys;
  const auto key = keys::branch_key("branch-metadata", ids.repository, branch);
  auto value = record_files::read_record(dot, vorn_base::types::context_of(ids.repository), key.hash, key.key_type);
  return value && *value && !(*value)->is_zero();
}

}  // namespace

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  auto read = platform::facts::read_small_file(path, limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::uint64_t> marker_level(const fs::path& marker) {
  auto bytes = read_small(marker, 4096);
  if (!bytes) return std::nullopt;
  auto level = vorn_storage::local::fan_out::parse_level_header(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!level) return std::nullopt;
  return *level;
}

bool level_in_transition(const fs::path& group_dir) { return marker_level(group_dir / "level.pending").has_value(); }

bool mentions(const VornError& e, std::string_view text) {
  for (const auto& d : e.details)
    if (d.find(text) != std::string::npos) return true;
  return e.message.find(text) != std::string::npos;
}

std::optional<fs::path> newest_set_aside(const fs::path& file) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (unsigned n = 0;; ++n) {
    fs::path aside = paths::append_suffix(file, n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n));
    if (!fs::exists(fs::symlink_status(aside, ec))) return found;
    found = std::move(aside);
  }
}

std::string missing_how(const std::optional<fs::path>& file) {
  if (!file) return "missing";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*file, ec))) return "missing";
  if (auto aside = newest_set_aside(*file))
    return fmt::format("missing (its file did not read as records and was set aside as {})", aside->string());
  return "missing";
}

std::vector<DamagedMarker> damaged_level_markers(const fs::path& dot) {
  namespace fan_out = vorn_storage::local::fan_out;
  std::vector<DamagedMarker> out;
  for (const char* store : {"immutable", "mutable"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dot / store / "index", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path marker = it->path() / "level";
      // Every group this program's stores write has its marker from its
      // first bucket file on: one without it reads its records from the
      // wrong bucket files.
      std::string why;
      bool missing = false;
      std::error_code looked;
      if (!fs::exists(fs::symlink_status(marker, looked))) {
        if (looked && looked != std::errc::no_such_file_or_directory) continue;
        why = "it is missing";
        missing = true;
      } else {
        auto bytes = read_small(marker, 4096);
        if (!bytes) continue;
        auto level =
            fan_out::parse_level_header(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        if (level) continue;
        why = level.error().to_string();
      }
      std::uint32_t buckets = 0;
      std::error_code listed;
      for (fs::directory_iterator f(it->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
        const std::string name = f->path().filename().string();
        if (name.size() != 8 || !fan_out::is_bucket_file_name(name)) continue;
        buckets =
            std::max<std::uint32_t>(buckets, static_cast<std::uint32_t>(std::stoul(name.substr(6), nullptr, 16)) + 1);
      }
      if (buckets == 0) continue;
      // A commit renames a new group's bucket files into place between its
      // pending marker and its marker: looked at in that order, a marker
      // still missing after no pending marker was seen is no commit's.
      if (level_in_transition(it->path()) || (missing && fs::exists(fs::symlink_status(marker, looked)))) continue;
      DamagedMarker found{marker, std::move(why), std::nullopt};
      if (std::find(fan_out::kAllowedLevels.begin(), fan_out::kAllowedLevels.end(), buckets) !=
          fan_out::kAllowedLevels.end())
        found.level = buckets;
      out.push_back(std::move(found));
    }
  }
  return out;
}

bool level_marker_missing(const fs::path& dot) {
  for (const char* store : {"immutable", "mutable"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dot / store / "index", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code looked;
      if (!it->is_directory(looked)) continue;
      if (fs::symlink_status(it->path() / "level", looked).type() == fs::file_type::not_found) return true;
    }
  }
  return false;
}

std::uint32_t le32(const std::string& bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

std::optional<DamagedVersion> damaged_version(const fs::path& dot) {
  namespace fan_out = vorn_storage::local::fan_out;
  const fs::path index = dot / "mutable" / "index";
  std::error_code ec;
  if (!fs::is_directory(index, ec)) return std::nullopt;
  const fs::path file = dot / "mutable" / "version";
  std::string why;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    why = "it is missing";
  } else {
    auto bytes = read_small(file, 4096);
    if (!bytes) return std::nullopt;  // unreadable: the store's own error names it
    if (bytes->size() == 4 && (le32(*bytes) == 2 || le32(*bytes) == 3)) return std::nullopt;
    why = bytes->size() != 4 ? fmt::format("it is {} bytes where a version is 4", bytes->size())
                             : fmt::format("it holds {}, not a version the store's files are written in", le32(*bytes));
  }
  std::set<std::uint32_t> seen;
  bool unread = false;
  for (fs::directory_iterator g(index, ec), end; !ec && g != end; g.increment(ec)) {
    std::error_code listed;
    for (fs::directory_iterator f(g->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
      const std::string name = f->path().filename().string();
      if (name.size() != 8 || !fan_out::is_bucket_file_name(name)) continue;
      // The header's first word is the version its records are written in.
      auto opened = platform::facts::open_regular_file(f->path());
      auto head =
          opened ? platform::facts::read_opened_head(*opened, 4) : std::expected<std::string, std::error_code>();
      if (!opened || !head || head->size() != 4) {
        unread = true;
        continue;
      }
      seen.insert(le32(*head));
    }
  }
  DamagedVersion out{file, std::move(why), std::nullopt};
  if (!ec && !unread && seen.size() == 1 && (*seen.begin() == 2 || *seen.begin() == 3)) out.agreed = *seen.begin();
  return out;
}

std::optional<std::string> damaged_instance(const fs::path& dot_dir) {
  const fs::path instance = dot_dir / "instance";
  std::error_code ec;
  const auto size = fs::file_size(instance, ec);
  if (ec) return std::nullopt;
  if (size != kRepositoryIdSize)
    return fmt::format("its working copy's instance file {} is {} bytes where an instance id is {}", instance.string(),
                       size, kRepositoryIdSize);
  // No instance id the store makes is all zeroes.
  if (auto bytes = read_small(instance, 4096); bytes && bytes->find_first_not_of('\0') == std::string::npos)
    return fmt::format("its working copy's instance file {} holds only zeroes", instance.string());
  // Only under the id the store records for the project: a damaged id file
  // is the damage then.
  const std::string project = dot_dir.parent_path().parent_path().filename().string();
  auto named = record_files::repository_id_named(dot_dir, project);
  auto id = read_small(dot_dir / "id", 4096);
  if (!named || !id || id->size() != named->bytes.size() ||
      std::memcmp(id->data(), named->bytes.data(), id->size()) != 0)
    return std::nullopt;
  if (record_files::instance_registered(dot_dir) != false) return std::nullopt;
  // A registration lost with its record file, while the working copy's
  // records are there under the instance the file names, is no damage of
  // the file: only an instance under which nothing is recorded is.
  if (record_files::current_revision(dot_dir) || record_files::current_branch_known(dot_dir).has_value())
    return std::nullopt;
  return fmt::format("its working copy's instance file {} names no instance the store registered", instance.string());
}

std::vector<DamagedRecordFile> damaged_record_files(const fs::path& dot) {
  namespace fan_out = vorn_storage::local::fan_out;
  std::vector<DamagedRecordFile> out;
  std::error_code ec;
  for (fs::directory_iterator g(dot / "mutable" / "index", ec), end; !ec && g != end; g.increment(ec)) {
    const std::string group_name = g->path().filename().string();
    if (group_name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(group_name[0])) ||
        !std::isxdigit(static_cast<unsigned char>(group_name[1])))
      continue;
    auto marker = read_small(g->path() / "level", 4096);
    if (!marker) continue;  // a lost marker is told as such
    auto level =
        fan_out::parse_level_header(std::span(reinterpret_cast<const std::uint8_t*>(marker->data()), marker->size()));
    if (!level) continue;
    const auto group = static_cast<std::uint32_t>(std::stoul(group_name, nullptr, 16));
    std::vector<DamagedRecordFile> found;
    std::error_code listed;
    for (fs::directory_iterator f(g->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
      const std::string name = f->path().filename().string();
      if (name.size() != 8 || !fan_out::is_bucket_file_name(name)) continue;
      const auto bucket = static_cast<std::uint32_t>(std::stoul(name.substr(6), nullptr, 16));
      if (auto damage = record_file_damage(f->path(), group, bucket, *level))
        found.push_back({f->path(), std::move(*damage)});
    }
    // Files read while a commit moved the group to another level hold keys
    // of that level, which the store reads by the level the commit ends on.
    if (level_in_transition(g->path()) || marker_level(g->path() / "level") != *level) continue;
    std::move(found.begin(), found.end(), std::back_inserter(out));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  return out;
}

std::vector<UnusableFile> unusable_store_files(const fs::path& dot) {
  std::vector<UnusableFile> out;
  const auto look = [&](const fs::path& file) {
    if (auto why = unusable_why(file)) out.push_back({file, std::move(*why)});
  };
  for (const char* name : {"id", "instance", "config.toml"}) look(dot / name);
  for (const char* store : {"immutable", "mutable"}) {
    for (const char* name : {"epoch", "version", "info"}) look(dot / store / name);
    std::error_code ec;
    for (fs::directory_iterator g(dot / store / "index", ec), end; !ec && g != end; g.increment(ec)) {
      std::error_code listed;
      for (fs::directory_iterator f(g->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
        const std::string name = f->path().filename().string();
        if (name == "level" || (name.size() == 8 && vorn_storage::local::fan_out::is_bucket_file_name(name)))
          look(f->path());
      }
    }
  }
  return out;
}

std::optional<std::string> damaged_config(const fs::path& dot) {
  namespace config = vorn_revision::repository::config;
  const fs::path file = dot / "config.toml";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    if (!fs::is_directory(dot / "mutable", ec)) return std::nullopt;
    return "it is missing";
  }
  auto bytes = read_small(file, 1 << 20);
  if (!bytes) return std::nullopt;
  auto table = vorn_revision::util::config::detail::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), file);
  if (!table) return fmt::format("it does not read as TOML: {}", table.error().reason);
  auto read = config::RepositoryConfig::from_toml(*table);
  if (!read) return fmt::format("it does not read as a store configuration: {}", read.error());
  if (!read->store || !read->file || !read->vfs) return "it lost the sections the store is made with";
  return std::nullopt;
}

std::optional<std::string> misnamed_id(const fs::path& dot) {
  const std::string project = dot.parent_path().parent_path().filename().string();
  auto named = record_files::repository_id_named(dot, project);
  auto bytes = read_small(dot / "id", 4096);
  if (!named || !bytes) return std::nullopt;
  const std::string wanted(reinterpret_cast<const char*>(named->bytes.data()), named->bytes.size());
  if (*bytes == wanted) return std::nullopt;
  return wanted;
}

std::optional<RecordLayoutDamage> record_layout_damage(std::string_view bytes, std::uint32_t group,
                                                       std::uint32_t bucket, std::uint64_t level) {
  namespace ms = vorn_storage::local::mutable_store;
  // An empty file too: the store's reader wants a header before any record.
  if (bytes.size() < ms::BUCKET_HEADER_SIZE)
    return RecordLayoutDamage{fmt::format("it is {} bytes, shorter than its header", bytes.size()), true};
  const auto word = [&](std::size_t at) { return le32(std::string(bytes.substr(at, 4))); };
  // What the store's reader refuses is what it refuses: a layout past its
  // own among those never written (4 to 65,534) and a count its whole
  // records do not hold; the rest it reads, and is only told.
  const std::uint64_t whole = (bytes.size() - ms::BUCKET_HEADER_SIZE) / ms::BUCKET_RECORD_SIZE;
  const std::uint32_t version = word(0);
  const std::uint64_t count = word(8);
  if (whole > 0 && version > 3 && version < 65535)
    return RecordLayoutDamage{fmt::format("its header names layout {}, which the store does not read", version), true};
  if (count != whole)
    return RecordLayoutDamage{fmt::format("its header counts {} records, and it holds {} whole ones", count, whole),
                              whole > 0};
  if (version != 2 && version != 3)
    return RecordLayoutDamage{fmt::format("its header names layout {}, which the store does not write", version),
                              false};
  if (word(4) != 0 || word(12) != 0) return RecordLayoutDamage{"a reserved word of its header is not zero", false};
  if (bytes.size() != ms::BUCKET_HEADER_SIZE + count * ms::BUCKET_RECORD_SIZE)
    return RecordLayoutDamage{fmt::format("it holds {} bytes past its last record",
                                          bytes.size() - ms::BUCKET_HEADER_SIZE - count * ms::BUCKET_RECORD_SIZE),
                              false};
  const char* entries = bytes.data() + ms::BUCKET_HEADER_SIZE + count * 4;
  std::vector<ms::MutableStoreEntry> records(static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(records.data(), entries, records.size() * sizeof(ms::MutableStoreEntry));
  std::vector<bool> seen(records.size(), false);
  const ms::MutableStoreEntry* previous = nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t slot = word(ms::BUCKET_HEADER_SIZE + i * 4);
    if (slot >= count || seen[slot])
      return RecordLayoutDamage{fmt::format("its index slot {} names record {} of {}", i, slot, count), slot >= count};
    seen[slot] = true;
    const auto& record = records[slot];
    if (record.key.bytes[0] != group || vorn_storage::local::fan_out::bucket_of_hash(level, record.key) != bucket)
      return RecordLayoutDamage{fmt::format("its record {} has a key that belongs in another file", slot), false};
    if (previous && std::tie(previous->key, previous->context) >= std::tie(record.key, record.context))
      return RecordLayoutDamage{fmt::format("its index slot {} is out of key order", i), false};
    previous = &record;
  }
  return std::nullopt;
}

bool unusable_store_file_found(const fs::path& dot_dir) { return !unusable_store_files(dot_dir).empty(); }

std::optional<std::string> small_record_damage(const fs::path& dot_dir) {
  std::vector<std::string> told;
  for (const auto& marker : damaged_level_markers(dot_dir))
    told.push_back(fmt::format("the level marker {} of its index is damaged ({}); {}", marker.file.string(), marker.why,
                               marker.level ? fmt::format("the next checkpoint writes it again from the {} bucket "
                                                          "file{} of its group",
                                                          *marker.level, *marker.level == 1 ? "" : "s")
                                            : std::string("its group's bucket files show no level to write again")));
  if (auto version = damaged_version(dot_dir))
    told.push_back(fmt::format("its record version file {} is damaged ({}); {}", version->file.string(), version->why,
                               version->agreed ? fmt::format("the next checkpoint writes it again with version {}, "
                                                             "which every bucket file of the store records",
                                                             *version->agreed)
                                               : std::string("the store's bucket files do not agree on a version, so "
                                                             "nothing is written")));
  if (auto instance = damaged_instance(dot_dir))
    told.push_back(std::move(*instance));
  else if (auto registration = lost_registration(dot_dir))
    told.push_back(std::move(*registration));
  for (const auto& unusable : unusable_store_files(dot_dir))
    told.push_back(fmt::format("its file {} cannot be read ({}); the next checkpoint sets it aside",
                               unusable.file.string(), unusable.why));
  for (const auto& damaged : damaged_record_files(dot_dir))
    told.push_back(fmt::format(
        "its record file {} is damaged ({}); {}", damaged.file.string(), damaged.damage.why,
        damaged.damage.refused ? "the next checkpoint sets it aside" : "the store still reads its records"));
  if (auto why = damaged_config(dot_dir))
    told.push_back(fmt::format("its configuration {} is damaged ({}); the next checkpoint writes it again",
                               (dot_dir / "config.toml").string(), *why));
  if (!short_id_file(dot_dir) && misnamed_id(dot_dir))
    told.push_back(
        fmt::format("its repository id file {} names no repository in the store; the next checkpoint "
                    "writes it again with the id the store records for this project",
                    (dot_dir / "id").string()));
  {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dot_dir / "id", ec)) && fs::is_directory(dot_dir / "mutable", ec))
      told.push_back(fmt::format("its repository id file {} is missing", (dot_dir / "id").string()));
    const fs::path info = dot_dir / "immutable" / "info";
    if (!fs::exists(fs::symlink_status(info, ec)) && fs::is_directory(dot_dir / "immutable" / "index", ec))
      told.push_back(fmt::format("its info record {} is missing", info.string()));
  }
  if (told.empty()) return std::nullopt;
  return fmt::format("The checkpoint store is damaged: {} (nothing was moved)", fmt::join(told, "; "));
}

std::optional<std::uintmax_t> short_id_file(const fs::path& dot_dir) {
  std::error_code ec;
  const auto size = fs::file_size(dot_dir / "id", ec);
  if (ec || size == kRepositoryIdSize) return std::nullopt;
  return size;
}

std::optional<fs::path> VornEngine::record_file(std::string_view id, StoreRecord record) const {
  switch (record) {
    case StoreRecord::current_revision: return record_files::current_record_file(vorn_dir(id));
    case StoreRecord::current_branch: return record_files::current_branch_record_file(vorn_dir(id));
    case StoreRecord::branch_head: return record_files::head_record_file(vorn_dir(id));
  }
  return std::nullopt;
}

std::string VornEngine::record_shown(std::string_view id, StoreRecord record) const {
  const std::string_view name = record == StoreRecord::current_revision ? "current-revision record"
                                : record == StoreRecord::current_branch ? "current-branch record"
                                                                        : "branch head record";
  if (auto file = record_file(id, record)) return fmt::format("{} in {}", name, file->string());
  return fmt::format("{} in {}", name, (vorn_dir(id) / "mutable").string());
}

std::optional<std::string> VornEngine::registration_damage(std::string_view id) const {
  const auto registration = record_files::instance_registration(vorn_dir(id));
  if (!registration) return std::nullopt;
  // Instance metadata is stored as a revision is, under the zero context.
  auto problem = verify_fragment_once(id, registration->to_string() + "-" + std::string(32, '0'), /*heal=*/false);
  if (!problem || !*problem) return std::nullopt;
  if (auto lost_with = index_file_that_lost(vorn_dir(id), registration->to_string()))
    return fmt::format(
        "The instance metadata the checkpoint store's registration of this working copy names was lost with the "
        "store's index file {} ({}); the store goes on from the working copy's instance file",
        *lost_with, **problem);
  const auto file = record_files::instance_record_file(vorn_dir(id));
  return fmt::format(
      "The checkpoint store's registration of this working copy{} names instance metadata the store does not hold "
      "({}); the store goes on from the working copy's instance file",
      file ? " in " + file->string() : std::string(), **problem);
}

std::string lost_from(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) return "missing from it";
  const fs::path kept = paths::append_suffix(file, ".damaged");
  if (fs::exists(fs::symlink_status(kept, ec)))
    return fmt::format("missing (its file did not read as records and was set aside as {})", kept.string());
  return missing_how(file);
}

std::optional<WorkingCopyIds> working_copy_ids(const fs::path& dot) {
  auto repository = read_small(dot / "id", 4096);
  auto instance = read_small(dot / vorn_revision::instance::kInstanceFile, 4096);
  if (!repository || !instance || repository->size() != kRepositoryIdSize || instance->size() != kRepositoryIdSize)
    return std::nullopt;
  WorkingCopyIds out;
  std::memcpy(out.repository.bytes.data(), repository->data(), kRepositoryIdSize);
  std::memcpy(out.instance.data(), instance->data(), kRepositoryIdSize);
  return out;
}

std::optional<BranchRecord> current_branch_record(const fs::path& dot, const WorkingCopyIds& ids) {
  namespace keys = vorn_revision::store::keys;
  namespace ms = vorn_storage::local::mutable_store;
  const auto key = keys::anchor_key(vorn_revision::instance::kAnchorCurrentBranch, ids.instance);
  const auto file = record_files::current_branch_record_file(dot);
  auto value = record_files::read_record(dot, vorn_base::types::context_of(ids.repository), key.hash, key.key_type);
  if (!value) {
    // A file cut short of its first whole record holds none the store reads.
    std::error_code ec;
    if (!file || fs::file_size(*file, ec) >= ms::BUCKET_HEADER_SIZE + ms::BUCKET_RECORD_SIZE || ec) return std::nullopt;
    return BranchRecord{std::nullopt, fmt::format("lost with its file, which holds no whole record")};
  }
  if (!*value || (*value)->is_zero())
    return BranchRecord{std::nullopt, file ? lost_from(*file) : std::string("missing")};
  vorn_base::types::Context branch;
  std::copy_n((*value)->bytes.begin(), vorn_base::types::Context::SIZE, branch.bytes.begin());
  // The branch this program's stores are made with, whose own records may
  // be what is lost, which is told as such.
  const std::string_view name = vorn_revision::repository::create::kDefaultBranchName;
  const auto named = record_files::repository_record(dot, record_files::RepositoryRecord::branch_name, name);
  const bool ours = branch == vorn_revision::branch::fallback_id(name) ||
                    (named && named->value && *named->value &&
                     std::equal(branch.bytes.begin(), branch.bytes.end(), (*named->value)->bytes.begin()));
  if (!ours && !branch_held(dot, ids, branch))
    return BranchRecord{std::nullopt, fmt::format("damaged: it names the branch {}, of which the store holds no record",
                                                  branch.to_string())};
  // The id, then zeroes: what follows the id the store does not read, and
  // any other byte there is damage all the same.
  if (std::any_of((*value)->bytes.begin() + vorn_base::types::Context::SIZE, (*value)->bytes.end(),
                  [](std::uint8_t b) { return b != 0; }))
    return BranchRecord{branch, fmt::format("damaged: it holds {}, where the branch {} is followed by zeroes",
                                            (*value)->to_string(), branch.to_string())};
  return BranchRecord{branch, {}};
}

bool records_hidden(const fs::path& dot) {
  return misnamed_id(dot) || short_id_file(dot) || damaged_instance(dot) || !damaged_level_markers(dot).empty() ||
         damaged_version(dot).has_value();
}

std::optional<vorn_base::types::Context> checkpoints_branch(const fs::path& dot, const WorkingCopyIds& ids) {
  const std::string_view name = vorn_revision::repository::create::kDefaultBranchName;
  std::optional<vorn_base::types::Context> found;
  const auto take = [&](const vorn_base::types::Context& branch) {
    if (!branch_held(dot, ids, branch)) return true;
    if (found && *found != branch) return false;
    found = branch;
    return true;
  };
  std::optional<vorn_base::types::Context> named;
  if (auto place = record_files::repository_record(dot, record_files::RepositoryRecord::branch_name, name);
      place && place->value && *place->value) {
    named.emplace();
    std::copy_n((*place->value)->bytes.begin(), vorn_base::types::Context::SIZE, named->bytes.begin());
    if (!take(*named)) return std::nullopt;
  }
  if (!take(vorn_revision::branch::fallback_id(name))) return std::nullopt;
  if (found) return found;
  // The branch's metadata record lost as well (one record file can hold it
  // beside the others): the branch is the one its name record names, else
  // the one every store is made with, whose metadata is then written again.
  return named ? named : vorn_revision::branch::fallback_id(name);
}

std::vector<std::string> VornEngine::repository_record_damage(std::string_view id, bool mend) const {
  namespace rf = record_files;
  using Which = rf::RepositoryRecord;
  const fs::path dot = vorn_dir(id);
  std::vector<std::string> told;
  std::error_code ec;
  if (!fs::is_directory(dot / "mutable", ec)) return told;
  // Only under the id the store records for the project: a damaged id file
  // is the damage then, and is told as such.
  if (misnamed_id(dot) || short_id_file(dot)) return told;
  // This program's stores keep their checkpoints on the one branch every
  // store is made with, whose id follows from its name.
  const std::string_view branch = vorn_revision::repository::create::kDefaultBranchName;
  const auto current = rf::current_branch_id(dot);
  const bool on_default = current && *current == vorn_revision::branch::fallback_id(branch);
  constexpr std::pair<Which, std::string_view> kRecords[] = {
      {Which::repository_metadata, "repository metadata record"},
      {Which::repository_name, "record of the repository under this project's id"},
      {Which::branch_metadata, "metadata record of the branch its checkpoints are on"},
      {Which::branch_name, "name record of the branch its checkpoints are on"},
  };
  // A record of the branch the working copy follows that names another
  // branch than the checkpoints' is that record's damage, told as such:
  // the records found by it are not looked for.
  const auto ids = working_copy_ids(dot);
  const auto followed = ids ? current_branch_record(dot, *ids) : std::nullopt;
  const bool branch_damaged = followed && !followed->branch;
  for (const auto& [which, name] : kRecords) {
    if (which == Which::branch_name && !on_default) continue;
    if (which == Which::branch_metadata && branch_damaged) continue;
    auto place = rf::repository_record(dot, which, which == Which::repository_name ? id : branch);
    if (!place) continue;
    const fs::path& file = place->file;
    const auto& value = place->value;
    if (which == Which::repository_name) {
      // The repository's id, then zeroes. It is what tells this project's
      // store from another's, so it is never written again from the store
      // it vouches for.
      if (!value) continue;
      auto repository = read_small(dot / "id", 4096);
      if (!repository || repository->size() != kRepositoryIdSize) continue;
      vorn_base::types::Hash wanted{};
      std::memcpy(wanted.bytes.data(), repository->data(), repository->size());
      if (*value && **value == wanted) continue;
      told.push_back(fmt::format(
          "The checkpoint store's {} in {} is {}; the store goes on from its repository id file {}", name,
          file.string(),
          *value ? fmt::format("damaged: it names {} where the id file names {}", (*value)->to_string(),
                               to_hex(reinterpret_cast<const unsigned char*>(repository->data()), repository->size()))
                 : lost_from(file),
          (dot / "id").string()));
      continue;
    }
    if (which == Which::branch_name) {
      // The branch's id, then zeroes: what the working copy's record of its
      // branch gives, and is written again from.
      vorn_base::types::Hash wanted{};
      std::copy(current->bytes.begin(), current->bytes.end(), wanted.bytes.begin());
      if (value && *value && **value == wanted) continue;
      const std::string what =
          !value ? fmt::format("lost with a file that does not read as records ({})", value.error())
          : *value
              ? fmt::format("damaged: it names {} where the branch is {}", (*value)->to_string(), current->to_string())
              : lost_from(file);
      auto repository = read_small(dot / "id", 4096);
      if (mend && repository && repository->size() == kRepositoryIdSize) {
        namespace ms = vorn_storage::local::mutable_store;
        const auto key = vorn_revision::store::keys::branch_name_key(branch);
        ms::MutableStoreEntry entry{};
        std::memcpy(entry.context.bytes.data(), repository->data(), entry.context.bytes.size());
        entry.key = ms::typed_key(key.hash, key.key_type);
        entry.value = wanted;
        if (record_written_into(dot, file, entry)) {
          const std::string done = fmt::format(
              "In the checkpoint store, the {} in {} was {}; it was written again from the working copy's record of "
              "its branch",
              name, file.string(), what);
          log::warn(kEngineLogTarget, "[checkpoints] {}", done);
          keep_told(paths::project_dir(root_, id), done);
          continue;
        }
      }
      // A file that does not read as records is told as such, with its file.
      if (value)
        told.push_back(
            fmt::format("The checkpoint store's {} in {} is {}; the store goes on from the working copy's "
                        "record of its branch, which the next checkpoint writes it again from where its "
                        "file reads",
                        name, file.string(), what));
      continue;
    }
    if (!value) continue;
    if (!*value) {
      told.push_back(fmt::format("The checkpoint store's {} in {} is {}; the store goes on without it", name,
                                 file.string(), lost_from(file)));
      continue;
    }
    // Metadata is stored as a revision is, under the zero context.
    auto problem = verify_fragment_once(id, (*value)->to_string() + "-" + std::string(32, '0'), /*heal=*/false);
    if (!problem || !*problem) continue;
    if (auto lost_with = index_file_that_lost(dot, (*value)->to_string())) {
      told.push_back(fmt::format(
          "The metadata the checkpoint store's {} names was lost with the store's index file {} ({}); the store "
          "goes on without it",
          name, *lost_with, **problem));
      continue;
    }
    told.push_back(fmt::format(
        "The checkpoint store's {} in {} names metadata the store does not hold ({}); the store goes on without it",
        name, file.string(), **problem));
  }
  return told;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
