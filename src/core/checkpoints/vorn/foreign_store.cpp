// A project folder that holds another project's store or record (folders
// swapped, copied or linked): refused, naming both, before anything reads
// or writes it as this project's.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <bit>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
namespace record_files = vorn_revision::store::record_files;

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

}  // namespace

std::optional<std::string> VornEngine::foreign_store(std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return std::nullopt;
  // The project record is read for the scene's path by every restore: one
  // of another project's (the files swapped or copied) would restore this
  // project's checkpoints over that scene. One whose scene is this project's
  // is this project's record, whatever its id says: that id alone damaged
  // is told by the verify.
  if (auto meta = load_project_meta(id); meta && meta->project_id != id && !names_own_scene(*meta, id))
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

}  // namespace app_lib::core::checkpoints::vorn::engine
