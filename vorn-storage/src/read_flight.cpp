/*
 * Keeps a process-wide sharded map of running fetches, in which the first reader to insert a key
 * leads and later ones follow. Joining and closing both take the shard's lock, so a key has at
 * most one leader at a time. Closing erases the entry before anything is published, so a reader
 * arriving after that starts a new flight, while followers already hold their receiving ends.
 */
#include "vorn-storage/src/read_flight.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-storage/src/concurrency.h"

namespace vorn_storage::read_flight {

namespace {

struct ReadFlightEntry {
  Partition partition;
  Address address;
  std::optional<platform::async::WatchSender<FlightValue>> sender;
};

using FlightMap = concurrency::ShardedMap<ReadFlightKey, ReadFlightEntry, PassThroughHasher>;

// Null until the first join builds the map, so close() can return early without creating it. The
// release store pairs with the acquire load there.
std::atomic<FlightMap*> READ_IN_FLIGHT{nullptr};

FlightMap& flight_map() {
  static FlightMap* map = [] {
    auto* made = platform::lifetime::keep_until_exit<FlightMap>();  // lives until the process ends
    READ_IN_FLIGHT.store(made, std::memory_order_release);
    return made;
  }();
  return *map;
}

uint64_t first_word(const uint8_t* bytes) noexcept {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

// XOR alone suffices for spreading: words 0x10 (hash) and 0x03 (partition) with trust byte 1 give
// 0x10 ^ 0x03 ^ 1 = 0x12. Equal hashes are still told apart by the key's full comparison.
size_t PassThroughHasher::operator()(const ReadFlightKey& key) const noexcept {
  uint64_t h = first_word(key.hash.bytes.data());
  if (key.partition) h ^= first_word(key.partition->bytes.data());
  h ^= key.trust_remote;
  return static_cast<size_t>(h);
}

std::optional<platform::async::WatchSender<FlightValue>> close(const ReadFlightKey& key) {
  FlightMap* map = READ_IN_FLIGHT.load(std::memory_order_acquire);
  if (map == nullptr) return std::nullopt;
  std::optional<platform::async::WatchSender<FlightValue>> sender;
  {
    auto& shard = map->shard_of(key);
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    sender = std::move(it->second.sender);
    shard.map.erase(it);
  }
  // With no receiver left there is nobody to publish to, so the caller gets nothing to send on.
  if (sender && sender->receiver_count() == 0) sender.reset();
  return sender;
}

ReadFlightGuard::~ReadFlightGuard() {
  if (taken_) return;
  taken_ = true;
  // Dropping the sending end unpublished tells followers to join again.
  close(key_);
}

void ReadFlightGuard::complete(FlightValue result) {
  if (taken_) return;
  // Set before closing: once the key is erased another reader may lead a new flight under it, and
  // a second close from the destructor would remove that one.
  taken_ = true;
  auto sender = close(key_);
  if (sender) sender->send(std::move(result));
}

boost::asio::awaitable<FlightValue> ReadFlightFollower::wait() {
  for (;;) {
    // Marks the current value as seen, so changed() waits for a later one; the initial null means
    // nothing is published yet.
    FlightValue value = receiver_.borrow_and_update();
    if (value) co_return value;
    auto changed = receiver_.changed();
    auto got = co_await std::move(changed);
    if (!got) co_return nullptr;
  }
}

Joined join_read_flight(const Partition& partition, const Address& address, bool isolates_partitions,
                        uint8_t trust_remote) {
  // Without partition isolation the key leaves the partition out, so readers from different
  // partitions share one fetch. The entry keeps the leader's own partition and address for
  // led_by().
  ReadFlightKey key{isolates_partitions ? std::optional<Partition>(partition) : std::nullopt, trust_remote,
                    address.hash};
  auto& shard = flight_map().shard_of(key);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) {
    shard.map.emplace(key, ReadFlightEntry{partition, address, std::nullopt});
    return Joined(std::in_place_index<0>, std::move(key));
  }
  ReadFlightEntry& entry = it->second;
  // The first follower attaches the channel; a leader alone never makes one.
  if (!entry.sender) {
    auto [sender, receiver] = platform::async::watch<FlightValue>(nullptr);
    entry.sender.emplace(std::move(sender));
    return Joined(std::in_place_index<1>, std::move(receiver), entry.partition, entry.address);
  }
  return Joined(std::in_place_index<1>, entry.sender->subscribe(), entry.partition, entry.address);
}

}  // namespace vorn_storage::read_flight
