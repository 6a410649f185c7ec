// The store's own small records, found damaged: which file holds each, what
// a snapshot or restore may write again from what the store still holds,
// and when pruning waits because a record lost the user's choice.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/store_opening.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/utc_time.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-revision/src/util/config.h"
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

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  auto read = platform::facts::read_small_file(path, limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The level a group's marker reads as; none when it is missing or does not
// read.
std::optional<std::uint64_t> marker_level(const fs::path& marker) {
  auto bytes = read_small(marker, 4096);
  if (!bytes) return std::nullopt;
  auto level = vorn_storage::local::fan_out::parse_level_header(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!level) return std::nullopt;
  return *level;
}

// Whether a group of the store's index is between two levels: a commit
// writes its pending marker before it renames the group's new bucket files
// into place and removes it after the marker, so while it is there the
// bucket files are partly of either level. The store finishes such a
// commit itself (one that stopped, on its next opening), and this process's
// own write-back may be in the middle of one as the files are looked at.
bool level_in_transition(const fs::path& group_dir) { return marker_level(group_dir / "level.pending").has_value(); }

bool mentions(const VornError& e, std::string_view text) {
  for (const auto& d : e.details)
    if (d.find(text) != std::string::npos) return true;
  return e.message.find(text) != std::string::npos;
}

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

// The newest copy of `file` that the store set aside for not reading as
// records ("<file>.corrupt", then ".corrupt.1", ...); none when there is none.
std::optional<fs::path> newest_set_aside(const fs::path& file) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (unsigned n = 0;; ++n) {
    fs::path aside = paths::append_suffix(file, n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n));
    if (!fs::exists(fs::symlink_status(aside, ec))) return found;
    found = std::move(aside);
  }
}

// How a record whose file is missing came to be missing, for the answers:
// a file that did not read as records is set aside rather than lost.
std::string missing_how(const std::optional<fs::path>& file) {
  if (!file) return "missing";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*file, ec))) return "missing";
  if (auto aside = newest_set_aside(*file))
    return fmt::format("missing (its file did not read as records and was set aside as {})", aside->string());
  return "missing";
}

// A level marker of one of the store's index groups that does not read,
// and the level the group's bucket files show: the count of bucket files,
// when it is a level the store writes.
struct DamagedMarker {
  fs::path file;
  std::string why;
  std::optional<std::uint32_t> level;
};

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

// Whether a group of either store's index lacks its level marker: a look at
// each group's folder, cheap enough for every open, where
// damaged_level_markers reads every marker.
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

// The mutable store's version file, when it does not hold one of the
// versions its bucket files are written in (2 and 3), though the store has
// bucket files; with the version every bucket header records, when they
// agree on one.
struct DamagedVersion {
  fs::path file;
  std::string why;
  std::optional<std::uint32_t> agreed;
};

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

// The working copy's instance file names the records the working copy
// stands on. This program's stores hold one working copy each, and the
// store finds it by its path when the file is missing; one of another size,
// or naming no instance the store registered under the repository's own id,
// lost bytes. What is wrong with it; none when it reads.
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

struct DamagedRecordFile {
  fs::path file;
  RecordLayoutDamage damage;
};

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

// Whether the store registers the repository its id file names under a
// name other than `project` (a record of the repository-name kind, in the
// repository's own partition, whose key is not that name's): a store made
// for another project, wherever that project is. A key a few bits away
// from the project's own is that record damaged, not another name.
bool registered_under_another_name(const fs::path& dot, std::string_view project) {
  namespace keys = vorn_revision::store::keys;
  namespace ms = vorn_storage::local::mutable_store;
  auto id = read_small(dot / "id", 4096);
  if (!id || id->size() != kRepositoryIdSize) return false;
  const auto own = keys::repository_name_key(project);
  const auto typed = ms::typed_key(own.hash, own.key_type);
  constexpr int kDamagedBits = 16;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dot / "mutable" / "index", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 8 || !vorn_storage::local::fan_out::is_bucket_file_name(name)) continue;
    auto opened = platform::facts::open_regular_file(it->path(), platform::facts::LastLink::refuse);
    if (!opened) continue;
    auto bytes = platform::facts::read_opened_file(*opened, 64 << 20);
    if (!bytes || bytes->size() < ms::BUCKET_HEADER_SIZE) continue;
    const std::uint64_t count = le32(bytes->substr(8, 4));
    if (bytes->size() < ms::BUCKET_HEADER_SIZE + count * ms::BUCKET_RECORD_SIZE) continue;
    const char* first = bytes->data() + ms::BUCKET_HEADER_SIZE + count * 4;
    for (std::uint64_t i = 0; i < count; ++i) {
      ms::MutableStoreEntry entry;
      std::memcpy(&entry, first + i * sizeof entry, sizeof entry);
      if (entry.key.bytes[2] != static_cast<std::uint8_t>(own.key_type) || entry.key == typed) continue;
      if (std::memcmp(entry.context.bytes.data(), id->data(), id->size()) != 0 ||
          std::memcmp(entry.value.bytes.data(), id->data(), id->size()) != 0)
        continue;
      int differ = 0;
      for (std::size_t b = 0; b < typed.bytes.size(); ++b)
        differ += std::popcount(static_cast<unsigned>(entry.key.bytes[b] ^ typed.bytes[b]));
      if (differ > kDamagedBits) return true;
    }
  }
  return false;
}

// A file of the store's own layout that is there but cannot be read as a
// file (a folder at its name, a mode that shuts this account out, a FIFO):
// the store cannot open over it, and nothing it held can be read.
struct UnusableFile {
  fs::path file;
  std::string why;
};

std::optional<std::string> unusable_why(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return std::nullopt;
  if (fs::is_directory(status)) return "it is a folder, not a file";
  if (!fs::is_regular_file(status)) return "it is not a regular file";
  auto opened = platform::facts::open_regular_file(file, platform::facts::LastLink::refuse);
  if (!opened) return opened.error().message();
  return std::nullopt;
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

// What is wrong with the store's config.toml: missing, not TOML, not a
// configuration, or without the sections every store of this program is
// made with; none when it reads (or cannot be read as a file at all, which
// unusable_store_files tells).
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

// A `.vorn/id` that holds another id than the one the store registers under
// this project's id (zeroes, changed bytes): the registration's id; none
// when they agree or either cannot be read.
std::optional<std::string> misnamed_id(const fs::path& dot) {
  const std::string project = dot.parent_path().parent_path().filename().string();
  auto named = record_files::repository_id_named(dot, project);
  auto bytes = read_small(dot / "id", 4096);
  if (!named || !bytes) return std::nullopt;
  const std::string wanted(reinterpret_cast<const char*>(named->bytes.data()), named->bytes.size());
  if (*bytes == wanted) return std::nullopt;
  return wanted;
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

}  // namespace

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

std::vector<std::string> mend_store_files(const fs::path& dot) {
  std::vector<std::string> done;
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return done;
  for (const auto& unusable : unusable_store_files(dot)) {
    const fs::path kept = paths::append_suffix(unusable.file, ".damaged");
    if (fs::exists(fs::symlink_status(kept, ec))) (void)remove_all_quiet(kept);
    fs::rename(unusable.file, kept, ec);
    if (ec) continue;
    done.push_back(fmt::format(
        "the store file {} could not be read ({}) and was set aside as {}; what the store's other records give back "
        "is written again, and what only it held is told as lost",
        unusable.file.string(), unusable.why, kept.string()));
  }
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
  for (const auto& told : done) {
    log::warn(kEngineLogTarget, "[checkpoints] In the checkpoint store, {}", told);
    keep_told(dot.parent_path().parent_path(), "In the checkpoint store, " + told);
  }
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

namespace {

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

}  // namespace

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

namespace {

// How a record that is not in its file came to be lost: with its file, which
// this program or the store set aside for not reading as records, or from a
// file that is there.
std::string lost_from(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) return "missing from it";
  const fs::path kept = paths::append_suffix(file, ".damaged");
  if (fs::exists(fs::symlink_status(kept, ec)))
    return fmt::format("missing (its file did not read as records and was set aside as {})", kept.string());
  return missing_how(file);
}

// The bucket file `file` of the mutable store below `dot` with `entry` in
// it: added, or in place of the entry of its key and context. Only over a
// file that reads as the store writes it, or none, in a group whose level
// marker is there, in the layout the store's version file names. False,
// with nothing written, otherwise.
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

}  // namespace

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
  for (const auto& [which, name] : kRecords) {
    if (which == Which::branch_name && !on_default) continue;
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

std::optional<std::string> VornEngine::unreadable_older_revisions(std::string_view id,
                                                                  const std::set<std::string>* listed) const {
  const auto head = record_files::head_revision(vorn_dir(id));
  auto named = named_checkpoints(id);
  if (!named) return std::nullopt;
  // A pruned checkpoint's revision stays in the chain the history walks,
  // though its scene is gone.
  if (auto pruned = read_obliterated(id)) named->insert(pruned->begin(), pruned->end());
  // The project's own records name every checkpoint it kept, so a record of
  // one that the store cannot find was lost, not never written.
  std::vector<std::string> lost;
  std::string first;
  for (const auto& cid : *named) {
    if ((head && cid == head->to_string()) || (listed && listed->contains(cid))) continue;
    auto problem = verify_fragment_once(id, cid + "-" + std::string(32, '0'), /*heal=*/false);
    if (!problem || !*problem) continue;
    if (lost.empty()) first = **problem;
    lost.push_back(cid);
  }
  if (lost.empty()) return std::nullopt;
  return fmt::format(
      "The checkpoint{} {} {} damaged: {} own record cannot be read ({}); {} not listed and cannot be restored, "
      "while every other checkpoint whose record reads is listed and restores",
      lost.size() == 1 ? "" : "s", fmt::join(lost, ", "), lost.size() == 1 ? "is" : "are",
      lost.size() == 1 ? "its" : "their", first, lost.size() == 1 ? "it is" : "they are");
}

std::optional<std::string> VornEngine::unreadable_revision_record(std::string_view id, const VornError& e) const {
  if (auto problem = newest_record_loss(id, e))
    return fmt::format(
        "The newest checkpoint {} is damaged: its own record cannot be read ({}); every restore and every new "
        "checkpoint stands on it and is refused until it is repaired",
        record_files::head_revision(vorn_dir(id))->to_string(), *problem);
  if (!names_no_stored_revision(e) || e.op != "revision::history") return std::nullopt;
  const auto head = record_files::head_revision(vorn_dir(id));
  if (!head) return std::nullopt;
  auto problem = verify_fragment_once(id, head->to_string() + "-" + std::string(32, '0'), /*heal=*/false);
  // The head reads: the listing stopped at an older checkpoint.
  if (problem && !*problem) return unreadable_older_revisions(id);
  return std::nullopt;
}

std::optional<std::string> VornEngine::newest_record_loss(std::string_view id, const VornError& e) const {
  if (!names_no_stored_revision(e) || e.op != "revision::history") return std::nullopt;
  // The head record is read from its file, as the library cannot read the
  // revision it names; the revision's own record is a fragment of the store
  // like any other, and the store's check of it names the pack or index
  // file that lost it.
  const auto head = record_files::head_revision(vorn_dir(id));
  if (!head) return std::nullopt;
  const std::string revision = head->to_string();
  auto problem = verify_fragment_once(id, revision + "-" + std::string(32, '0'), /*heal=*/false);
  // A check that fails on a file of the store's index names the damage.
  if (!problem && problem.error().text().find((vorn_dir(id) / "immutable" / "index").string()) != std::string::npos)
    problem = std::optional<std::string>(problem.error().text());
  if (!problem || !*problem) return std::nullopt;
  // A revision the store's index never held is what a damaged head record
  // names, which the caller tells as such; unless the current-revision
  // record, written apart from it, names the same revision, or the project's
  // own records name it as one of its checkpoints: records kept apart do not
  // change alike, so the index lost it. After a restore the working copy
  // stands on another checkpoint than the head, and only the project's
  // records still vouch for the head.
  if ((*problem)->find(" is not in the store index") != std::string::npos &&
      record_files::current_revision(vorn_dir(id)) != head) {
    auto named = named_checkpoints(id);
    if (!named || !named->contains(revision)) return std::nullopt;
  }
  return **problem;
}

std::expected<void, VornError> VornEngine::stand_on(std::string_view id, const CommittedRevision& revision) const {
  if (auto current = current_revision(id); current && *current && **current == revision.id) return {};
  // Nothing of the working tree is known as the lost revision's: its files
  // stay as local changes, so that the move writes no scene the store may
  // have lost with that revision's record; a working tree the move cannot
  // keep is written over with the revision's.
  const auto sync_onto = [&](bool keep_changes) {
    auto g = std::make_shared<VornGlobalArgs>(globals(id));
    g->force = !keep_changes;
    auto target = std::make_shared<std::string>(revision.id);
    wait_for_write_back();
    return run_op<bool>("revision::sync",
                        [g, target, keep_changes](EventCallback cb) -> exec::Command {
                          return [g, target, keep_changes, cb]() mutable {
                            ::vorn::revision::VornRevisionSyncArgs args;
                            args.revision = VornString::from_bytes(*target);
                            args.forward_changes = keep_changes ? 1 : 0;
                            return ::vorn::revision::sync_blocking(*g, std::move(args), cb);
                          };
                        },
                        {});
  };
  auto synced = sync_onto(/*keep_changes=*/true);
  if (!synced) {
    log::warn(kEngineLogTarget, "[checkpoints] the working copy of {} could not keep its files moving onto {}: {}", id,
              revision.id, synced.error().text());
    synced = sync_onto(/*keep_changes=*/false);
  }
  if (!synced) return std::unexpected(open_error(id, std::move(synced).error()));
  if (auto landed = flush_vorn_runtime(); !landed) return std::unexpected(std::move(landed).error());
  log::warn(kEngineLogTarget,
            "[checkpoints] the newest checkpoint of {} lost its own record; the working copy now stands on {}, the "
            "newest whose record reads",
            id, revision.id);
  return {};
}

std::expected<std::optional<std::string>, VornError> VornEngine::head_record_damage(std::string_view id) const {
  // A current-revision record naming the newest checkpoint, whose own record
  // the store lost, is whole: that loss is told by the listing's check.
  if (auto stored = stored_head_revision(id); !stored && newest_record_loss(id, stored.error())) return std::nullopt;
  auto latest = latest_revision(id);
  if (!latest) return std::unexpected(open_error(id, std::move(latest).error()));
  // Without a head the listing itself tells what is lost.
  if (!*latest) return std::nullopt;
  auto current = current_revision(id);
  if (!current && !names_no_stored_revision(current.error()))
    return std::unexpected(open_error(id, std::move(current).error()));
  if (current && *current && **current != std::string(64, '0')) return std::nullopt;
  if (current)
    return fmt::format(
        "The checkpoint store's {} is {}, while the branch head is checkpoint {}: the next checkpoint or restore "
        "writes it again on that checkpoint when it reads whole",
        record_shown(id, StoreRecord::current_revision), missing_how(record_file(id, StoreRecord::current_revision)),
        (*latest)->id);
  if (record_files::current_record_alone(vorn_dir(id)))
    return fmt::format(
        "The checkpoint store's {} is damaged ({}), while the branch head is checkpoint {}: the next checkpoint or "
        "restore sets it aside and writes it again on that checkpoint when it reads whole",
        record_shown(id, StoreRecord::current_revision), current.error().text(), (*latest)->id);
  return fmt::format(
      "The checkpoint store's {} is damaged ({}), while the branch head is checkpoint {}: every checkpoint and "
      "restore is refused until the record is repaired",
      record_shown(id, StoreRecord::current_revision), current.error().text(), (*latest)->id);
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
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto target = std::make_shared<std::string>(head.id);
  wait_for_write_back();
  auto synced = run_op<bool>("revision::sync",
                             [g, target](EventCallback cb) -> exec::Command {
                               return [g, target, cb]() mutable {
                                 ::vorn::revision::VornRevisionSyncArgs args;
                                 args.revision = VornString::from_bytes(*target);
                                 // Over a working copy the store has no record of: nothing in it is kept.
                                 args.reset = 1;
                                 return ::vorn::revision::sync_blocking(*g, std::move(args), cb);
                               };
                             },
                             {});
  if (!synced) return undo(synced.error().text());
  if (auto landed = flush_vorn_runtime(); !landed) return undo(landed.error().text());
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

namespace {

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

std::expected<std::optional<CommittedRevision>, VornError> VornEngine::latest_revision_mended(
    std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  (void)mend_store_files(dot);
  (void)repository_record_damage(id, /*mend=*/true);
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
    latest = latest_revision(id);
  }
  return latest;
}

namespace {

// Whether the working scene holds the newest checkpoint's scene: by the hash
// recorded for it when there is one, else by the store's own check.
bool working_scene_is_head(const VornEngine& eng, std::string_view id, const std::string& head) {
  if (auto hashes = eng.read_content_hashes(id); hashes) {
    if (auto it = hashes->find(head); it != hashes->end()) {
      auto hash = sha256_file(eng.repo_scene_path(id));
      return hash && *hash == it->second;
    }
  }
  auto holds = eng.working_scene_holds(id, head);
  return holds && *holds;
}

}  // namespace

std::expected<std::optional<std::string>, VornError> VornEngine::settle_stopped_commit(std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return std::nullopt;
  const auto staged = record_files::staged_revision(dot);
  if (!staged || record_files::current_revision(dot) == staged) return std::nullopt;
  // A store that cannot name its newest checkpoint is told by the
  // operation's own reading, which names the damaged record.
  auto head = latest_revision(id);
  if (!head) return std::nullopt;
  const auto sync_onto = [&](const std::string& revision, bool force, bool dry_run) {
    auto g = std::make_shared<VornGlobalArgs>(globals(id));
    g->force = force;
    g->dry_run = dry_run;
    auto target = std::make_shared<std::string>(revision);
    wait_for_write_back();
    return run_op<bool>("revision::sync",
                        [g, target](EventCallback cb) -> exec::Command {
                          return [g, target, cb]() mutable {
                            ::vorn::revision::VornRevisionSyncArgs args;
                            args.revision = VornString::from_bytes(*target);
                            return ::vorn::revision::sync_blocking(*g, std::move(args), cb);
                          };
                        },
                        {});
  };
  // Only a staged state the store refuses to sync over needs settling: a
  // record that marks the scene for its file time alone does not.
  if (*head) {
    auto tried = sync_onto((*head)->id, /*force=*/false, /*dry_run=*/true);
    const bool refused =
        !tried && std::any_of(tried.error().details.begin(), tried.error().details.end(), [](const std::string& d) {
          return d.find("there is a staged state") != std::string::npos;
        });
    if (!refused) return std::nullopt;
  }
  const fs::path scene = repo_scene_path(id);
  const bool has_scene = fs::is_regular_file(scene, ec);
  std::optional<std::string> kept_aside;
  // A working copy in a temporary sync stands on an older checkpoint, and
  // its scene is that checkpoint's: nothing there is the stopped commit's.
  const bool in_sync = fs::exists(fs::symlink_status(sync_anchor_path(root_, id), ec));
  if (has_scene && !in_sync && (!*head || !working_scene_is_head(*this, id, (*head)->id))) {
    auto seq = next_revision_number(id);
    if (!seq) return std::unexpected(seq.error());
    const std::string stamp =
        utc_time::rfc3339(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    auto message = commit_message(CheckpointKind::turn, kRecoveredPrompt, std::nullopt, std::nullopt, *seq, stamp);
    if (!message) return std::unexpected(message.error());
    auto committed = stage_and_commit(id, *message, /*after_restore=*/false);
    if (committed) {
      record_content_hash(id, committed->id, hash_repo_scene(id));
      const std::string done = fmt::format(
          "A checkpoint stopped by an interruption had left its scene staged in {}; the scene was kept as "
          "checkpoint {} (\"{}\")",
          dot.string(), committed->id, kRecoveredPrompt);
      log::warn(kEngineLogTarget, "[checkpoints] {} of {}", done, id);
      return done;
    }
    const bool nothing =
        std::any_of(committed.error().details.begin(), committed.error().details.end(),
                    [](const std::string& d) { return d.find("Nothing staged") != std::string::npos; });
    if (!*head) return std::unexpected(committed.error());
    if (!nothing) {
      // A staged state left in place refuses every later sync: the scene is
      // kept aside as a file instead, and the staged state cleared.
      auto kept = keep_scene_aside(root_, id, scene);
      if (!kept) {
        VornError failed = committed.error();
        failed.details.push_back(fmt::format("the scene could not be kept aside either: {}", kept.error()));
        return std::unexpected(failed);
      }
      kept_aside = fmt::format(
          "A checkpoint stopped by an interruption had left its scene staged in {}, and it could not be kept as a "
          "checkpoint ({}); the scene was kept as {} and the staged state cleared onto the newest checkpoint {}",
          dot.string(), committed.error().text(), kept->string(), (*head)->id);
    }
  }
  if (!*head) return std::nullopt;
  const std::string cleared =
      kept_aside ? *kept_aside
                 : fmt::format(
                       "A checkpoint stopped by an interruption had left a staged state in {} that holds nothing the "
                       "newest checkpoint {} does not; it was cleared",
                       dot.string(), (*head)->id);
  // Forced, the sync leaves nothing staged; the working scene it puts back
  // is the newest checkpoint's, which it already held or which was kept aside.
  test_hooks::store_step("clear staged");
  if (auto synced = sync_onto((*head)->id, /*force=*/true, /*dry_run=*/false); !synced)
    return std::unexpected(synced.error());
  if (auto landed = flush_vorn_runtime(); !landed) return std::unexpected(landed.error());
  log::warn(kEngineLogTarget, "[checkpoints] {} of {}", cleared, id);
  return cleared;
}

std::optional<std::string> VornEngine::foreign_store(std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return std::nullopt;
  // The project record is read for the scene's path by every restore: one
  // of another project's (the files swapped or copied) would restore this
  // project's checkpoints over that scene.
  if (auto meta = load_project_meta(id); meta && meta->project_id != id)
    return fmt::format(
        "The project record {} of project {} is the record of project {} (scene {}): the project is refused and "
        "nothing is written",
        paths::project_meta_path(root_, id).string(), id, meta->project_id, meta->blend_path);
  if (record_files::repository_id_named(dot, id)) return std::nullopt;
  auto named = read_small(dot / "id", 4096);
  if (!named || named->size() != kRepositoryIdSize) return std::nullopt;
  // The owner is the project under whose id the store registers the
  // repository its id file names.
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other == id || other.starts_with('.')) continue;
    auto theirs = record_files::repository_id_named(dot, other);
    if (!theirs || theirs->bytes.size() != named->size() ||
        std::memcmp(theirs->bytes.data(), named->data(), named->size()) != 0)
      continue;
    return fmt::format(
        "The checkpoint store {} of project {} is the store of project {} (it registers its repository under that "
        "project's id): it is refused and nothing is written",
        dot.string(), id, other);
  }
  // Copied or linked in from outside this root: the owner is not here.
  if (registered_under_another_name(dot, id))
    return fmt::format(
        "The checkpoint store {} of project {} is the store of another project (it registers its repository {} under "
        "another project's id, and no project of {} is that one): it is refused and nothing is written",
        dot.string(), id, to_hex(reinterpret_cast<const unsigned char*>(named->data()), named->size()), root_.string());
  return std::nullopt;
}

std::optional<std::string> VornEngine::retention_lost_at(std::string_view id) const {
  auto meta = load_project_meta(id);
  if (!meta || !meta->recovered_at || meta->retention_keep) return std::nullopt;
  return *meta->recovered_at;
}

std::optional<std::string> VornEngine::prune_held_back(std::string_view id) const {
  auto since = retention_lost_at(id);
  if (!since) return std::nullopt;
  return fmt::format(
      "{} was written again on {} after it was found damaged, and the retention chosen for it was lost with it: no "
      "checkpoint is pruned until a retention is set or no more than {} turns are kept",
      paths::project_meta_path(root_, id).string(), *since, kDefaultRetention);
}

void VornEngine::end_prune_hold(std::string_view id, std::size_t turns) const {
  auto meta = load_project_meta(id);
  if (!meta || !meta->recovered_at) return;
  const std::string since = *meta->recovered_at;
  meta->recovered_at.reset();
  const fs::path path = paths::project_meta_path(root_, id);
  if (auto written = write_json_atomic(path, meta->to_json()); !written) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be written to end its prune hold: {}", path.string(),
              written.error().text());
    return;
  }
  log::warn(kEngineLogTarget,
            "[checkpoints] {} was written again on {} without the retention chosen for it; {} keeps {} turn "
            "checkpoint{}, no more than the default retention of {}, which now applies: set a retention to keep more",
            path.string(), since, id, turns, turns == 1 ? "" : "s", kDefaultRetention);
}

void VornEngine::tell_lost_records(std::string_view id, VornError& failed) const {
  // A file's sync gives its lost address inside its own failure's text, with
  // the code of that failure, not the lost address's.
  if (failed.kind != VornError::Kind::op) return;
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

// The refusal over a head record that is gone: what is missing, what still
// names checkpoints, and where the records are kept.
VornError lost_head_record(const VornEngine& engine, std::string_view id, VornEngine::StoreRecord record,
                           std::size_t named) {
  const bool head = record == VornEngine::StoreRecord::branch_head;
  // The head record is found by the branch the working copy's record names:
  // a branch the store never held is that record's damage, not the head's.
  if (head && vorn_revision::store::record_files::current_branch_known(engine.vorn_dir(id)) == false)
    return VornError::io_text(fmt::format(
        "The checkpoint store's {} names a branch the store does not hold, so that record or the branch's own "
        "records (beside {}) are damaged and the newest checkpoint is not known, while {} checkpoint{} {} recorded in "
        "{}; nothing was written, so that no checkpoint is hidden or cut off from the history",
        engine.record_shown(id, VornEngine::StoreRecord::current_branch),
        engine.record_shown(id, VornEngine::StoreRecord::branch_head), named, named == 1 ? "" : "s",
        named == 1 ? "is" : "are", paths::project_dir(engine.root(), id).string()));
  return VornError::io_text(fmt::format(
      "The checkpoint store of this scene lost its {} record, which holds {} (the {} is missing or damaged), while {} "
      "checkpoint{} {} recorded in {}; nothing was written, so that no checkpoint is hidden or cut off from the "
      "history",
      head ? "head" : "current-revision", head ? "the newest checkpoint id" : "the checkpoint the scene is on",
      engine.record_shown(id, record), named, named == 1 ? "" : "s", named == 1 ? "is" : "are",
      paths::project_dir(engine.root(), id).string()));
}

std::expected<void, VornError> VornEngine::check_head_records(std::string_view id) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return {};
  auto latest = stored_head_revision(id);
  if (!latest) {
    // The newest checkpoint's own record is lost: the next commit stands on
    // the newest one whose record reads.
    if (auto stand_in = latest_revision(id); stand_in && *stand_in) return stand_on(id, **stand_in);
    return std::unexpected(open_error(id, std::move(latest).error()));
  }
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

}  // namespace app_lib::core::checkpoints::vorn::engine
