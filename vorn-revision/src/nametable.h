// The deprecated external name table of one tree: the names that blocks of
// the oldest node-block layout keep outside their records. Only read, to
// convert such blocks. Stored as a 104-byte root record naming an entry
// buffer (an open-addressing table of {u64 key, u64 offset}, key 0 empty)
// and a data buffer (u32 length + UTF-8 bytes per name).
//
//   auto slot = std::make_shared<NameTableSlot>(tree_name_table_hash);
//   auto table = co_await slot->get(context);          // loaded at most once
//   std::string name = (*table)->load(key);            // empty when absent
//
// A loaded table never changes and is shared read-only. NameTableSlot
// serialises loads with its mutex; a failed load publishes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::nametable {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(NameTableError, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::Disconnected, leaf::InvalidArguments,
               leaf::Maintenance, leaf::NoRemote, leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotConnected,
               leaf::NotFound, leaf::NotSupported, leaf::Oversized, leaf::SlowDown);

inline constexpr size_t NAME_TABLE_STATE_SIZE = 104;
inline constexpr uint64_t NAME_TABLE_ENTRY_LIMIT = 419144368;
inline constexpr uint64_t NAME_TABLE_DATA_LIMIT = 268435456;
// The table sizes, in entries, a stored table has.
inline constexpr uint64_t NAME_TABLE_CAPACITIES[] = {3943, 33211, 210127, 548579, 1378673, 3222269, 8181421, 26196523};

class NameTable {
 public:
  // 3,943 empty entries and no names.
  static NameTable empty();
  // Entry count brought up to the next capacity of the list (none above the largest).
  static NameTable from_buffers(std::vector<uint8_t> entries, std::vector<uint8_t> data);
  static boost::asio::awaitable<std::expected<NameTable, NameTableError>> deserialize(
      vorn_base::types::Hash root, repository::context::SharedContext context);

  // The name stored under `key`; empty when absent, out of range or not UTF-8.
  std::string load(uint64_t key) const;
  size_t entry_count() const noexcept { return entries_.size() / 16; }

 private:
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> data_;
};

// The name table of one tree, loaded on first use and then shared.
class NameTableSlot {
 public:
  explicit NameTableSlot(vorn_base::types::Hash root) : root_(root) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<const NameTable>, errors::StateErrors>> get(
      repository::context::SharedContext context);

 private:
  const vorn_base::types::Hash root_;
  platform::async::Mutex load_mu_;          // one load at a time
  std::shared_ptr<const NameTable> table_;  // set once, under load_mu_
};

}  // namespace vorn_revision::nametable
