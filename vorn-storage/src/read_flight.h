// One remote fetch per fragment at a time in the process: the first reader
// of a (partition, hash, trust) leads, readers arriving meanwhile follow and
// receive the leader's published result through a watch channel. A leader
// that goes away without publishing lets its followers join again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/async/channel.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/error.h"

namespace vorn_storage::read {
struct Loaded;
}

namespace vorn_storage::read_flight {

using error::StorageError;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// A flight's published result: the fetch, or its failure.
using FlightOutcome = std::variant<std::shared_ptr<const read::Loaded>, std::shared_ptr<const StorageError>>;
// Absent (null) until the leader publishes.
using FlightValue = std::shared_ptr<const FlightOutcome>;

struct ReadFlightKey {
  std::optional<Partition> partition;  // only when the store isolates partitions
  uint8_t trust_remote = 0;
  Hash hash;
  bool operator==(const ReadFlightKey&) const = default;
};

// The content hash is uniform already: its first 8 bytes, mixed with the
// partition's first 8 and the trust byte by XOR only.
struct PassThroughHasher {
  size_t operator()(const ReadFlightKey& key) const noexcept;
};

class ReadFlightGuard {
 public:
  explicit ReadFlightGuard(ReadFlightKey key) : key_(std::move(key)) {}
  ReadFlightGuard(ReadFlightGuard&& other) noexcept : key_(other.key_), taken_(std::exchange(other.taken_, true)) {}
  ReadFlightGuard(const ReadFlightGuard&) = delete;
  ReadFlightGuard& operator=(const ReadFlightGuard&) = delete;
  // Closes the flight without a result: followers join again.
  ~ReadFlightGuard();

  // Ends the flight and hands a copy of the result to every follower.
  void complete(FlightValue result);

 private:
  ReadFlightKey key_;
  bool taken_ = false;
};

class ReadFlightFollower {
 public:
  ReadFlightFollower(platform::async::WatchReceiver<FlightValue> receiver, Partition partition, Address address)
      : receiver_(std::move(receiver)), partition_(partition), address_(address) {}

  bool led_by(const Partition& partition, const Address& address) const noexcept {
    return partition_ == partition && address_ == address;
  }
  // The published result; null when the leader went without one.
  boost::asio::awaitable<FlightValue> wait();

 private:
  platform::async::WatchReceiver<FlightValue> receiver_;
  Partition partition_;
  Address address_;
};

using Joined = std::variant<ReadFlightGuard, ReadFlightFollower>;
Joined join_read_flight(const Partition& partition, const Address& address, bool isolates_partitions,
                        uint8_t trust_remote);

// Removes the flight; its sending end when one with live receivers exists.
std::optional<platform::async::WatchSender<FlightValue>> close(const ReadFlightKey& key);

}  // namespace vorn_storage::read_flight
