// Bucket files of the immutable store's index, as found on disk after another
// process, a crash or a damaged disk. The first input byte chooses between the
// raw bytes as a file and a valid file built from the input and then damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"

namespace {

namespace store = vorn_storage::local::immutable_store;

const std::filesystem::path kPath = "index/03/index_00";

std::vector<std::uint8_t> build_immutable_bucket(quorrel_fuzz::Input& in,
                                                 std::vector<store::ImmutableStoreEntry>& entries) {
  const std::uint32_t version = (in.byte() & 1) ? 5 : 4;
  const std::size_t count = in.byte() % 40;
  const std::size_t record_count = in.byte() % (store::MAX_RECORDED_SIZES + 1);
  store::ImmutableStoreBucket bucket;
  for (std::size_t i = 0; i < count; ++i) {
    store::ImmutableStoreEntry e{};
    // A few input bytes vary each key; the rest of the entry is fixed so
    // that small inputs still make distinct, plausible entries.
    e.address.hash.bytes[0] = 3;
    e.address.hash.bytes[1] = in.byte();
    e.address.hash.bytes[2] = static_cast<std::uint8_t>(i);
    e.address.context.bytes[3] = in.byte();
    e.partition.bytes[0] = 1;
    e.data.flags = in.byte();
    e.data.size_payload = in.byte();
    e.data.size_content = e.data.size_payload * 2ull;
    e.data.pack_offset = in.u16();
    e.data.pack_file = in.byte() % 16;
    e.data.last_access = 1700000000 + i;
    if (bucket.find(e.address, e.partition).second) continue;
    bucket.insert(e);
    entries.push_back(e);
  }
  std::vector<vorn_storage::packstore::PackfileSize> records;
  for (std::size_t i = 0; i < record_count; ++i) {
    records.push_back({static_cast<std::uint32_t>(i + 1), in.u16()});
  }
  auto image = store::ImmutableBucketWrite::copy(bucket);
  store::ImmutableBucketWrite::finish(
      image, store::ImmutableStoreHeader{version, 0, static_cast<std::uint32_t>(entries.size()), 0}, records,
      records.size());
  return {image.bytes().begin(), image.bytes().end()};
}

void parse_immutable_bucket(std::span<const std::uint8_t> file, std::uint64_t length) {
  auto head = file.first(std::min<std::size_t>(file.size(), store::BUCKET_HEAD_READ));
  auto parsed = store::parse_bucket_head(head, length, kPath);
  if (parsed.kind == store::ParsedBucket::Kind::Loaded) {
    // Every index element must name an entry, or a lookup reads outside them.
    for (std::uint32_t i : parsed.index.to_vec()) {
      if (i >= parsed.entries.size()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  if ((in.byte() & 1) == 0) {
    auto rest = in.rest();
    parse_immutable_bucket(rest, rest.size());
    // The same bytes as the head of a longer file.
    parse_immutable_bucket(rest, rest.size() + 100);
    return 0;
  }
  std::vector<store::ImmutableStoreEntry> entries;
  auto file = build_immutable_bucket(in, entries);
  const bool damaged = quorrel_fuzz::damage(in, file);
  auto parsed = store::parse_bucket_head(file, file.size(), kPath);
  if (!damaged) {
    // What the writer made reads back as written.
    if (parsed.kind != store::ParsedBucket::Kind::Loaded || parsed.entries.to_vec() != entries) std::abort();
  }
  parse_immutable_bucket(file, file.size());
  return 0;
}
