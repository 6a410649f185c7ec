// Bucket files of the mutable mutable_store. The first input byte chooses between the
// raw bytes as a file and a valid file built from the input and then damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace {

namespace mutable_store = vorn_storage::local::mutable_store;

std::vector<std::uint8_t> build_mutable_bucket(quorrel_fuzz::Input& in,
                                               std::vector<mutable_store::MutableStoreEntry>& entries) {
  const std::size_t count = in.byte() % 40;
  auto cell = std::make_shared<mutable_store::BucketCell>();
  for (std::size_t i = 0; i < count; ++i) {
    mutable_store::MutableStoreEntry e{};
    e.context.bytes[0] = in.byte();
    e.key.bytes[1] = in.byte();
    e.key.bytes[2] = static_cast<std::uint8_t>(i);
    e.value.bytes[0] = in.byte();
    auto found = cell->bucket.lookup(e.context, e.key);
    if (found.found) continue;
    cell->bucket.insert_at(found.position, e);
    entries.push_back(e);
  }
  auto segments =
      mutable_store::bucket_segments(cell, static_cast<std::uint32_t>(mutable_store::MutableStoreVersion::LazyFanOut));
  if (!segments) std::abort();
  std::vector<std::uint8_t> file;
  for (auto part : segments->byte_segments()) file.insert(file.end(), part.begin(), part.end());
  return file;
}

// As the loader does: a parsed index that names an entry past the entry
// count is a corrupt file; a bucket that passes serves lookups of its keys.
void parse_mutable_bucket(std::span<const std::uint8_t> file, std::uint64_t length) {
  auto head = file.first(std::min<std::size_t>(file.size(), mutable_store::BUCKET_HEAD_READ));
  auto parsed = mutable_store::parse_bucket_head(head, length);
  if (parsed.kind != mutable_store::ParsedBucket::Kind::Content ||
      !mutable_store::index_in_range(parsed.entries, parsed.index))
    return;
  mutable_store::MutableStoreBucket bucket;
  bucket.entries = std::move(parsed.entries);
  bucket.index = std::move(parsed.index);
  for (std::size_t i = 0; i < bucket.index.size(); ++i) {
    const auto& e = bucket.at_position(i);
    (void)bucket.lookup(e.context, e.key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  if ((in.byte() & 1) == 0) {
    auto rest = in.rest();
    parse_mutable_bucket(rest, rest.size());
    parse_mutable_bucket(rest, rest.size() + 100);
    return 0;
  }
  std::vector<mutable_store::MutableStoreEntry> entries;
  auto file = build_mutable_bucket(in, entries);
  const bool damaged = quorrel_fuzz::damage(in, file);
  auto parsed = mutable_store::parse_bucket_head(file, file.size());
  if (!damaged &&
      (parsed.kind != mutable_store::ParsedBucket::Kind::Content || parsed.entries.size() != entries.size())) {
    std::abort();
  }
  parse_mutable_bucket(file, file.size());
  return 0;
}
