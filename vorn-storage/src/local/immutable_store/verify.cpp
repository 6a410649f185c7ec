// Verification of the local immutable store: payloads are read back and
// compared with their addresses, for the whole store or one fragment; with
// healing, the entries whose payload is bad are dropped from the index (the
// bytes stay in the pack files until compaction), so their owners store the
// content again.
#include "vorn-storage/src/local/immutable_store.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/evict_internal.h"

namespace vorn_storage::local::immutable_store {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;

namespace {

// Payloads are checked by hashing their content again and comparing the digest with the hash in
// the entry's address. verify loads all buckets, goes through the groups one by one and collects a
// group's failures with payload_checks_out before it changes that group's index. verify_fragment
// claims the store and passes one address to verify_fragment_held, which describes its findings in
// a result. Healing has one shape in both: rebuild_bucket drops entries under the bucket's write
// guard, the dirty flag marks the bucket, and flush runs once the bucket guards are gone.
constexpr std::string_view kVerifyLogTarget = "vorn_storage::local::immutable_store";

// The first 64 bytes as "[1, 2, 3]".
std::string first_bytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  // An empty payload gives "[]". The byte is promoted to int by std::to_string, so 0xFF is printed
  // as 255 and not as a character.
  const size_t n = std::min<size_t>(64, bytes.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

bool compressed(const ImmutableData& d) { return (d.flags & Fragment::COMPRESSION_MASK) != 0; }

// Decompression is driven by the flags and sizes of the index entry, so a wrong value there can
// fail a payload whose bytes are intact.
Fragment stored_header(const ImmutableData& d) {
  return Fragment{.flags = d.flags, .size_payload = d.size_payload, .size_content = d.size_content};
}

// Hash and data are copies, because the bucket guard under which the entry was read is released
// before the failures are worked through.
struct Failure {
  uint32_t bucket = 0;
  vorn_base::types::Hash hash;
  ImmutableData data;
  // The payload was not read at all: its pack file is no file the store can
  // read. That says nothing of the entry (put right, the file serves the
  // payload again), so healing keeps it.
  bool unread = false;
};

// Both invalid and unread count as failures; they differ in healing, which drops the entry for the
// first and keeps it for the second.
enum class Check { valid, invalid, unread };

// Partition and context are not compared, so entries of several partitions that share one stored
// payload count as the same payload.
bool same_payload(const ImmutableStoreEntry& e, const Failure& f) {
  return e.address.hash == f.hash && e.data.pack_file == f.data.pack_file && e.data.pack_offset == f.data.pack_offset;
}

// Checks one payload of group g bucket b; anything but valid after logging why.
boost::asio::awaitable<Check> payload_checks_out(ImmutableStoreGroup& group, uint32_t g, uint32_t b,
                                                 const ImmutableStoreEntry& e) {
  // The entry is a reference into the caller's bucket and is used again after suspensions, so the
  // caller has to hold its bucket guard until this check has finished.
  const ImmutableData& d = e.data;
  auto loading = group.packstore.load(d.pack_file, d.pack_offset, d.size_payload);
  auto bytes = co_await std::move(loading);
  if (!bytes) {
    VORN_LOG(Level::Error, kVerifyLogTarget,
             "Failed to load data for verification: packfile {} offset {} payload size {}", d.pack_file, d.pack_offset,
             d.size_payload);
    // A failed load alone does not tell a bad entry from a bad file, so the pack store is asked
    // for a reason. Only a stated reason gives unread; if the question itself fails, or there is
    // no reason, the payload is invalid and healing may drop its entry.
    auto asking = group.packstore.refusal(d.pack_file);
    if (auto refused = co_await std::move(asking); refused && *refused) {
      VORN_LOG(Level::Warn, kVerifyLogTarget, "Payload of group {} bucket {} kept unread: {}", g, b, **refused);
      co_return Check::unread;
    }
    co_return Check::invalid;
  }
  if (compressed(d)) {
    auto expanded = compress::decompress(stored_header(d), bytes->span());
    if (!expanded) {
      VORN_LOG(Level::Error, kVerifyLogTarget,
               "Failed decompress payload data: group {} bucket {} payload size {} content size {} packfile {} offset "
               "{} size {}: {}",
               g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload,
               expanded.error().to_string());
      // These are the stored bytes, still compressed, as there is no expanded content to show.
      VORN_LOG(Level::Error, kVerifyLogTarget, "First 64 bytes {}", first_bytes(bytes->span()));
      co_return Check::invalid;
    }
    const auto& content = expanded->second;
    // Comparing the length before the hash lets the log tell a wrong size apart from wrong content
    // of the right size.
    if (content.size() != d.size_content) {
      VORN_LOG(Level::Error, kVerifyLogTarget,
               "Decompressed data failed data size validation: group {} bucket {} payload size {} content size {} "
               "packfile {} offset {} size {} decompressed size {}",
               g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload, content.size());
      co_return Check::invalid;
    }
    // The address is the hash of the uncompressed content. Hashing the stored bytes of a
    // compressed payload would reject good data.
    if (hash::hash_slice(content.span()) != e.address.hash) {
      VORN_LOG(Level::Error, kVerifyLogTarget,
               "Decompressed data failed hash validation: group {} bucket {} payload size {} content size {} packfile "
               "{} offset {} size {}",
               g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
      co_return Check::invalid;
    }
    co_return Check::valid;
  }
  if (hash::hash_slice(bytes->span()) != e.address.hash) {
    VORN_LOG(
        Level::Error, kVerifyLogTarget,
        "Raw data failed hash validation: group {} bucket {} payload size {} content size {} packfile {} offset {} "
        "size {}",
        g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
    VORN_LOG(Level::Error, kVerifyLogTarget, "First 64 bytes {}", first_bytes(bytes->span()));
    co_return Check::invalid;
  }
  co_return Check::valid;
}

}  // namespace

// Success means that the pass ran to its end, not that the store is intact: bad payloads show up
// in the log alone. An error comes back when the claim is refused, the buckets cannot be loaded or
// the healed index cannot be flushed.
StoreResult<void> LocalImmutableStore::verify(Handle, bool heal) {
  using Result = std::expected<void, StoreError>;
  auto holding = hold(heal);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Declared outside the blocks that acquire them, the permits last through the whole pass and can
  // still be given up early, before the flush. Eviction is taken before compaction; code that
  // needs both should keep that order, or two tasks could wait for each other.
  std::optional<platform::async::Permit> eviction;
  std::optional<platform::async::Permit> compaction;
  {
    auto acquiring = eviction_permit_.acquire();
    auto got = co_await std::move(acquiring);
    if (got) eviction.emplace(std::move(*got));
  }
  {
    auto acquiring = compaction_permit_.acquire();
    auto got = co_await std::move(acquiring);
    if (got) compaction.emplace(std::move(*got));
  }
  // The loops below read bucket entries without looking at the loaded flag, so entries that are
  // still on disk have to be brought in first.
  auto loading = deserialize_all_buckets();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(
        forward_error<StoreError>(std::move(loaded.error()), "Failed to load the store to verify"));
  }

  uint32_t total = 0;
  uint32_t valid = 0;
  uint64_t invalid = 0;
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
    // The guard lives for one turn of the loop, so the group's flush lock is held from collecting
    // its failures to dropping them and is free again before the flush at the end.
    auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(locking);
    // The level is the group's bucket count here. It is read once, and the failures keep bucket
    // numbers that belong to this value.
    const uint64_t level = group->level.load();
    std::vector<Failure> failures;
    for (uint32_t b = 0; b < level; ++b) {
      auto reading = read_bucket(group->bucket(b));
      auto bucket = co_await std::move(reading);
      for (const ImmutableStoreEntry& e : bucket->entries) {
        ++total;
        // Tombstones and entries stored without a payload have pack file 0. They stay in the
        // total, which is why it can exceed valid and invalid together.
        if (e.data.pack_file == 0) continue;
        auto checking = payload_checks_out(*group, g, b, e);
        const Check check = co_await std::move(checking);
        if (check == Check::valid) {
          ++valid;
        } else {
          failures.push_back(Failure{b, e.address.hash, e.data, check == Check::unread});
        }
      }
    }
    for (const Failure& f : failures) {
      for (uint32_t b = 0; b < level; ++b) {
        auto reading = read_bucket(group->bucket(b));
        auto bucket = co_await std::move(reading);
        uint32_t i = 0;
        for (const ImmutableStoreEntry& e : bucket->entries) {
          // Counted before the skips below, so the logged number is the entry's place in the
          // bucket and not its place among the compared ones.
          const uint32_t number = i++;
          // This passes over the failing entry and also its sharers in the same bucket, which
          // would otherwise be reported as overlapping themselves.
          if (b == f.bucket && same_payload(e, f)) continue;
          if (e.data.pack_file != f.data.pack_file) continue;
          // The offset is widened before the size is added, so the end cannot wrap in 32 bits.
          const uint64_t e_end = uint64_t{e.data.pack_offset} + e.data.size_payload;
          const uint64_t f_end = uint64_t{f.data.pack_offset} + f.data.size_payload;
          // Ranges are half open: [0, 1000) and [500, 1500) overlap, while [0, 1000) and [1000,
          // 2000) only touch, as 1000 < 1000 is false.
          if (e.data.pack_offset < f_end && f.data.pack_offset < e_end) {
            VORN_LOG(Level::Error, kVerifyLogTarget,
                     "Data overlap, failing data {} overlaps with data {} in group {} bucket {} entry {}",
                     f.data.debug_string(), e.data.debug_string(), g, b, number);
          }
        }
      }
      // If three partitions share a bad payload there are three failures; the first rebuild drops
      // all three entries and the other two find nothing left to drop. The overlap search has to
      // come first, while the entries are still there to be named.
      if (heal && !f.unread) {
        auto writing = write_bucket(group->bucket(f.bucket));
        auto bucket = co_await std::move(writing);
        rebuild_bucket(*bucket, [&](const ImmutableStoreEntry& e) { return same_payload(e, f); });
        group->dirty[f.bucket].store(true);
      }
    }
    invalid += failures.size();
  }

  VORN_LOG(Level::Info, kVerifyLogTarget, "Verified {} fragments with payloads of {} total fragments", valid, total);
  if (invalid > 0) {
    VORN_LOG(Level::Info, kVerifyLogTarget, "{} invalid fragments", invalid);
    if (heal) {
      // The permits are returned before the flush is awaited, so the flush does not run while its
      // own caller holds them.
      eviction.reset();
      compaction.reset();
      auto flushing = flush(shared_from_this(), false);
      auto flushed = co_await std::move(flushing);
      if (!flushed) {
        // The dropped entries are not on disk yet: saying the store is healed would be false.
        VORN_LOG(Level::Warn, kVerifyLogTarget, "Store healing could not be written: {}", flushed.error().to_string());
        co_return std::unexpected(
            forward_error<StoreError>(std::move(flushed.error()), "Failed to write the healed store"));
      }
      VORN_LOG(Level::Info, kVerifyLogTarget, "Store healing complete");
    }
  }
  VORN_LOG(Level::Info, kVerifyLogTarget, "Store verification complete");
  co_return Result();
}

// The first hash byte selects the group and the level selects the bucket, so the path holds for
// the level read here and can differ once the level changes. A store in memory has no such file
// and gives nullopt.
std::optional<std::filesystem::path> LocalImmutableStore::index_file_of(const vorn_base::types::Hash& hash) const {
  if (!root_) return std::nullopt;
  const uint32_t g = hash.bytes[0];
  return format_bucket_path(*root_, g, bucket_number(groups_[g]->level.load(), hash));
}

StoreResult<ImmutableStoreVerifyResult> LocalImmutableStore::verify_fragment(Address address, Partition partition,
                                                                             StoreMatch wanted, bool heal) {
  if (!root_) {
    VORN_LOG(Level::Error, kVerifyLogTarget, "Cannot verify fragment, no path to store");
    co_return std::unexpected(StoreError::internal("Cannot verify fragment: no path to store"));
  }
  // The claim stays in this frame while verify_fragment_held runs, which relies on it and takes
  // none itself.
  auto holding = hold(heal);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto verifying = verify_fragment_held(*root_, address, partition, wanted, heal);
  auto verified = co_await std::move(verifying);
  co_return verified;
}

// Once the address is found, payload trouble is reported in the result and not as an error. With
// several bad locations, result.error describes the last one visited.
StoreResult<ImmutableStoreVerifyResult> LocalImmutableStore::verify_fragment_held(std::filesystem::path root,
                                                                                  Address address, Partition partition,
                                                                                  StoreMatch wanted, bool heal) {
  const uint32_t g = address.hash.bytes[0];
  std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
  auto gate = gates_[g]->hold();
  ImmutableStoreVerifyResult result;
  std::vector<ImmutableData> locations;
  uint32_t b = 0;
  for (;;) {
    // Waiting for the bucket can suspend, and the level may change meanwhile, which can move the
    // hash to another bucket. The level is therefore compared again under the guard, and a
    // difference starts the search over.
    const uint64_t level = group->level.load();
    b = bucket_number(level, address.hash);
    SharedBucket cell = group->bucket(b);
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    if (group->level.load() != level) continue;
    if (!bucket->loaded) {
      // The read guard has to go before the write guard is requested, or this task would wait for
      // itself. Another task may load the bucket in that gap, so level and loaded are tested again
      // before loading, and the loop then starts afresh with a read guard.
      bucket.unlock();
      auto writing = write_bucket(cell);
      auto held = co_await std::move(writing);
      if (group->level.load() == level && !held->loaded) {
        auto load = load_bucket(g, b, cell);
        auto loaded = co_await std::move(load);
        if (!loaded)
          co_return std::unexpected(
              forward_error<StoreError>(std::move(loaded.error()), "Failed to deserialize store data."));
      }
      continue;
    }
    result.bucket_path = format_bucket_path(root, g, b);
    result.group = g;
    result.bucket = b;
    result.bucket_entries = bucket->entries.size();
    // Parts of the key that the wanted match does not cover are reset, so the caller's partition
    // or context cannot steer a wider search.
    Partition key_partition = wanted == StoreMatch::MatchHash ? Partition{} : partition;
    Address key_address = address;
    if (wanted != StoreMatch::MatchFull) key_address.context = Context{};
    const LookupResult r = lookup(bucket->entries, bucket->index, key_partition, key_address, wanted);
    // Match kinds are ordered by strength. If MatchFull is wanted and just the hash agrees, the
    // answer is AddressNotFound and not the weaker match.
    if (r.matched == StoreMatch::MatchNone || r.matched < wanted)
      co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
    auto answers = [&](const ImmutableStoreEntry& e) {
      if (e.address.hash != address.hash) return false;
      if (wanted >= StoreMatch::MatchPartition && e.partition != partition) return false;
      if (wanted == StoreMatch::MatchFull && e.address.context != address.context) return false;
      return true;
    };
    // Each match is recorded, but a location goes in once, so a shared payload is read a single
    // time. Three live entries on one payload plus a tombstone give four matches and two
    // locations.
    auto take = [&](uint64_t position) {
      const ImmutableStoreEntry& e = entry_at(bucket->entries, bucket->index, position);
      result.matches.push_back(
          ImmutableStoreVerifyMatch{position, bucket->index.get_unchecked(position), e.address, e.partition, e.data});
      if (std::find(locations.begin(), locations.end(), e.data) == locations.end()) locations.push_back(e.data);
    };
    take(r.best);
    // The walk goes outward from the best match and stops on each side at the first entry that
    // does not answer, which relies on the index keeping answering entries next to each other.
    // With six positions, answers at 2 to 4 and the best at 3, it takes 3, 2, 4 and stops at 1 and
    // 5.
    if (wanted != StoreMatch::MatchFull) {
      const uint64_t n = bucket->index.size();
      uint64_t down = r.best;
      uint64_t up = r.best + 1;
      bool more_down = down > 0;
      bool more_up = up < n;
      while (more_down || more_up) {
        if (more_down) {
          // more_down is true only while down is above 0, so the unsigned position cannot wrap.
          --down;
          if (answers(entry_at(bucket->entries, bucket->index, down))) {
            take(down);
            more_down = down > 0;
          } else {
            more_down = false;
          }
        }
        if (more_up) {
          if (answers(entry_at(bucket->entries, bucket->index, up))) {
            take(up);
            ++up;
            more_up = up < n;
          } else {
            more_up = false;
          }
        }
      }
    }
    // Leaving the loop releases the bucket, so the payloads are read without its guard, from
    // copied locations.
    break;
  }
  result.payload_locations = locations.size();

  // These two decide whether healing runs: unserviceable for a location without payload, bad for
  // payloads that were read but proved wrong. A failed load sets neither.
  bool unserviceable = false;
  std::vector<std::pair<uint32_t, uint32_t>> bad;
  for (const ImmutableData& d : locations) {
    if (d.pack_file == 0) {
      result.error.emplace(LocalImmutableStoreError::internal("no payload stored"));
      unserviceable = true;
      continue;
    }
    const std::filesystem::path pack_path =
        group->packstore.root().value_or(std::filesystem::path()) / std::to_string(d.pack_file);
    auto loading = group->packstore.load(d.pack_file, d.pack_offset, d.size_payload);
    auto bytes = co_await std::move(loading);
    if (!bytes) {
      // A pack file that is gone, cut short or unreadable leaves this payload
      // unserviceable, but it is no evidence that the entry is wrong: the
      // file may come back from a backup, so healing keeps the entry.
      VORN_LOG(Level::Warn, kVerifyLogTarget, "Failed to load payload for data {}: {}", d.debug_string(),
               bytes.error().to_string());
      result.error.emplace(LocalImmutableStoreError::internal(fmt::format(
          "payload could not be read from pack file {}: {}", pack_path.string(), bytes.error().to_string())));
      result.damaged_file = pack_path;
      continue;
    }
    Bytes content = std::move(*bytes);
    // Taken before decompression replaces the content, so the log below reports the bytes that
    // came from the pack file.
    const size_t read = content.size();
    if (compressed(d)) {
      auto expanded = compress::decompress(stored_header(d), content.span());
      if (!expanded) {
        VORN_LOG(Level::Error, kVerifyLogTarget, "Failed to decompress payload for data {}: {}", d.debug_string(),
                 expanded.error().debug_string());
        result.error.emplace(LocalImmutableStoreError::internal(
            fmt::format("payload decompression failed (pack file {})", pack_path.string())));
        result.damaged_file = pack_path;
        bad.emplace_back(d.pack_file, d.pack_offset);
        fragment_engine::distrust_stored(address.hash);
        continue;
      }
      content = std::move(expanded->second);
    }
    const auto digest = hash::hash_slice(content.span());
    if (digest != address.hash) {
      VORN_LOG(Level::Error, kVerifyLogTarget,
               "Loaded {} bytes from packstore from packfile {} at offset {} with length {}, but the actual hash ({}) "
               "did not match the expected value",
               read, d.pack_file, d.pack_offset, d.size_payload, digest.to_string());
      result.error.emplace(LocalImmutableStoreError::internal(
          fmt::format("hash mismatch: expected {}, got {} (pack file {})", address.hash.to_string(), digest.to_string(),
                      pack_path.string())));
      result.damaged_file = pack_path;
      bad.emplace_back(d.pack_file, d.pack_offset);
      fragment_engine::distrust_stored(address.hash);
      continue;
    }
    // Reached only after the hash agreed, so the list content handed out is verified; the first
    // such payload is kept.
    if ((d.flags & Fragment::FLAG_LIST) != 0 && !result.list_content) result.list_content = std::move(content);
  }
  // The gate covers the lookup and the payload reads, and is given back before healing asks for
  // the write guard and flushes.
  gate.release();

  if (heal && (unserviceable || !bad.empty())) {
    uint64_t dropped = 0;
    for (;;) {
      const uint64_t level = group->level.load();
      const uint32_t at = bucket_number(level, address.hash);
      SharedBucket cell = group->bucket(at);
      auto writing = write_bucket(cell);
      auto bucket = co_await std::move(writing);
      // The bucket was unguarded since the lookup, so its number is worked out again and checked
      // under the write guard.
      if (group->level.load() != level) continue;
      const uint64_t before = bucket->entries.size();
      // The hash alone selects candidates, whatever partition or match was asked for, because
      // sharers of a bad payload are just as broken. With bad holding (1, 0), an entry of the hash
      // at (1, 0) goes, one at (2, 0) stays, and so does a tombstone, although its pack file is 0
      // as well.
      const uint64_t after = rebuild_bucket(*bucket, [&](const ImmutableStoreEntry& e) {
        if (e.address.hash != address.hash || e.data.is_obliterated()) return false;
        if (e.data.pack_file == 0) return true;
        return std::find(bad.begin(), bad.end(), std::pair(e.data.pack_file, e.data.pack_offset)) != bad.end();
      });
      dropped = before - after;
      group->dirty[at].store(true);
      break;
    }
    VORN_LOG(Level::Error, kVerifyLogTarget,
             "Verify dropped {} unserviceable association(s) for {}, across every partition that held one. The payload "
             "has to be stored again",
             dropped, address.to_string());
    auto flushing = flush(shared_from_this(), false);
    (void)co_await std::move(flushing);
    result.healed = true;
  }
  co_return result;
}

}  // namespace vorn_storage::local::immutable_store
