// The in-memory side of the mutable store's operations on one group: find a
// key's bucket (again, whenever a fan-out moved it meanwhile), read its file
// on first use, and read, set or swap the entry under the bucket's lock.
// Claims and delayed flushes are the store's part.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "vorn-storage/src/local/mutable_store/group.h"
#include "vorn-storage/src/store_types.h"

namespace vorn_storage::local::mutable_store {

// Where a group's buckets come from.
struct GroupRef {
  SharedGroup group;
  uint32_t number = 0;
  std::shared_ptr<const std::filesystem::path> root;  // none: in memory only, nothing is read
  bool refuse_corrupt_buckets = false;
};

template <class T>
using TableResult = boost::asio::awaitable<std::expected<T, LocalMutableStoreError>>;

// The value of (typed key, context); the zero hash when there is none.
TableResult<Hash> load_value(GroupRef at, Context context, Hash typed_key);

// Sets the value (the zero hash included, which keeps the entry); an absent
// entry is not made for the zero hash. True when something changed, and the
// bucket is then marked dirty.
TableResult<bool> store_value(GroupRef at, Context context, Hash typed_key, Hash value);

struct Swapped {
  Hash previous;  // the value before the call; zero when absent
  bool changed = false;
};
// Sets `new_value` only when the current value (zero when absent) equals
// `expected`, atomically against every other change of the entry.
TableResult<Swapped> swap_value(GroupRef at, Context context, Hash typed_key, Hash expected, Hash new_value);

// Reads every bucket of the group below its level that is not loaded yet;
// stops early, successfully, once nobody receives from `sender` any more.
TableResult<void> load_group_buckets(GroupRef at, store_types::KeyValueSender sender);

// Sends every (key, value) of the group whose key byte 2 equals the low
// byte of `item_type` and whose context is `context` (any context when it is
// zero). Holds the table lock shared so the group cannot fan out meanwhile.
boost::asio::awaitable<void> send_group(SharedGroup group, uint32_t item_type, Context context,
                                        store_types::KeyValueSender sender);

}  // namespace vorn_storage::local::mutable_store
