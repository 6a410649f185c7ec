// The storage layer's read API: one fragment by its address
// (`load_fragment`: local store first, else one shared remote fetch that is
// verified, healed and kept locally), and whole contents or ranges of them
// into a new buffer (`read`), the caller's memory (`read_into`) or a file
// (`read_into_file`). Also the payload checks every reader of a stored
// fragment applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_storage::read {

using error::StorageError;
using store_access::SharedSession;
using store_access::SharedStore;
using store_access::StoreClaim;
using vorn_base::io_error::IoError;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

struct ReadOptions {
  std::optional<uint64_t> max_content_size;
  bool expand = true;           // content form (decompressed); false: as stored
  bool trust_remote = false;    // remote payloads get size checks only
  bool use_local_store = true;  // look in the local store first
  bool use_remote = true;       // a given session may be used
  bool store_fetched = true;    // keep fetched fragments in the local store
  bool write_in_place = false;  // read_into_file: no temporary sibling
  bool sync_file = false;       // read_into_file: flush before returning
  bool create_parent_dirs = false;
  bool priority = false;      // the session's priority get
  bool local_only = false;    // never use the session
  bool verify_local = false;  // a local payload is hashed against its address
};

// What every load of one content read needs.
struct ReadArgs {
  SharedStore store;
  Partition partition;
  ReadOptions options;
  SharedSession session;
  StoreClaim claim;  // kept by loads running in the background
};

using Range = std::pair<uint64_t, uint64_t>;
// [min(start, size), max(min(end, size), start')), or the whole content.
Range effective_range(std::optional<Range> range, uint64_t size) noexcept;

// --- payload checks and views ---------------------------------------------------------

[[nodiscard]] std::expected<void, StorageError> check_payload_sizes(const Fragment& header, size_t payload_len);
[[nodiscard]] std::expected<void, StorageError> check_max_content_size(const Fragment& header,
                                                                       std::optional<uint64_t> max);
[[nodiscard]] std::expected<Bytes, StorageError> cut_content(const Bytes& payload, uint64_t start, uint64_t end);
// None when the content is empty; the first n bytes of the slice otherwise.
[[nodiscard]] std::expected<std::optional<std::span<uint8_t>>, StorageError> fills_slice(std::span<uint8_t> slice,
                                                                                         uint64_t n);
[[nodiscard]] std::expected<std::span<uint8_t>, StorageError> destination(std::span<uint8_t> slice, uint64_t n);
[[nodiscard]] std::expected<size_t, StorageError> copy_into_buffer(std::span<const uint8_t> bytes,
                                                                   std::span<uint8_t> slice);

// --- fragment loading ---------------------------------------------------------------------

// One fetch, shared by every reader of its flight: the payload as received,
// and the content form when the fetch already expanded it.
struct Loaded {
  FragmentWithPayload raw;
  std::optional<FragmentWithPayload> expanded;

  [[nodiscard]] std::expected<FragmentWithPayload, StorageError> take(bool expand) const;
};

// Why a local probe gave nothing.
struct LocalFailure {
  enum class Kind { Corrupt, Undecodable, Missing, Unsupported };
  Kind kind = Kind::Missing;
  // Undecodable and Unsupported: the NotSupported failure. Missing: a store
  // failure other than "not held", kept to be reported when no fetch follows.
  std::shared_ptr<StorageError> error;
};

[[nodiscard]] std::expected<FragmentWithPayload, StorageError> expand_payload(const Fragment& header,
                                                                              const Bytes& payload);
[[nodiscard]] std::expected<FragmentWithPayload, StorageError> verify_receipt(const Fragment& header,
                                                                              const Bytes& payload,
                                                                              const Hash& expected);
// Absent when the caller keeps the raw form.
[[nodiscard]] std::expected<std::optional<FragmentWithPayload>, StorageError> check_receipt(
    const Fragment& header, const Bytes& payload, const Hash& expected, bool expand, bool trust_remote);

std::optional<uint64_t> landed_before_probe(const Address& address, const ReadOptions& options) noexcept;
boost::asio::awaitable<bool> stored_since(std::optional<uint64_t> snapshot, Partition partition, Address address);
boost::asio::awaitable<std::expected<FragmentWithPayload, LocalFailure>> probe_local(SharedStore store,
                                                                                     Partition partition,
                                                                                     Address address, bool expand,
                                                                                     bool enabled, bool verify = false);
boost::asio::awaitable<bool> heal_on_receipt(Address address, StorageError error, SharedSession session,
                                             bool healed_before);
boost::asio::awaitable<std::expected<Loaded, StorageError>> fetch_remote(ReadOptions options, SharedSession session,
                                                                         Address address);
boost::asio::awaitable<std::expected<Loaded, StorageError>> fetch_and_store(ReadOptions options, SharedSession session,
                                                                            SharedStore store, Partition partition,
                                                                            Address address, bool replace_local);

// The fragment in the form the options ask for.
boost::asio::awaitable<std::expected<FragmentWithPayload, StorageError>> load_fragment(
    ReadOptions options, SharedStore store, Address address, Partition partition, SharedSession session);

// Puts a fragment fetched from the remote into the local store; `force`
// (`replace_local`) replaces a local copy that could not be read. A payload
// taken on trust is verified first, and one that fails is not stored (no
// failure: the read that fetched it answers on the same trust).
boost::asio::awaitable<std::expected<void, StorageError>> store_fetched_fragment(SharedStore store, Partition partition,
                                                                                 Address address,
                                                                                 FragmentWithPayload fragment,
                                                                                 bool trust_remote, bool replace_local);

// A fragment fetched for a caller that puts it into the local store itself
// (with `store_fetched_fragment`), as the revision layer's prefetch does.
struct CacheFetch {
  FragmentWithPayload fragment;  // as stored: the remote's form, or the local copy when `held`
  bool held = false;             // the local store held it, or it landed there meanwhile
  bool replace_local = false;    // the local copy could not be read: the put must replace it
};
// `load_fragment` in the stored form that keeps nothing it fetches (save a
// fragment marked keep-local); the remote get is the one single-flight fetch
// every reader of the address shares.
boost::asio::awaitable<std::expected<CacheFetch, StorageError>> fetch_for_cache(ReadOptions options, SharedStore store,
                                                                                Address address, Partition partition,
                                                                                SharedSession session);

// Whether the store holds `address` as one fragment rather than a list of
// them, from the header alone; a failed query, or none held, counts as no.
boost::asio::awaitable<bool> stored_as_one_fragment(SharedStore store, Partition partition, Address address);

// --- content reads -------------------------------------------------------------------------

boost::asio::awaitable<std::expected<FragmentWithPayload, StorageError>> load_root(ReadOptions options,
                                                                                   SharedStore store, Address address,
                                                                                   Partition partition,
                                                                                   SharedSession session);
// The stored header and payload exactly as the local store holds them.
boost::asio::awaitable<std::expected<FragmentWithPayload, StorageError>> read_raw(SharedStore store,
                                                                                  Partition partition, Address address);
boost::asio::awaitable<std::expected<Bytes, StorageError>> read_root_content(FragmentWithPayload root,
                                                                             std::optional<Range> range, ReadArgs args,
                                                                             Address address);

boost::asio::awaitable<std::expected<Bytes, StorageError>> read(ReadOptions options, std::optional<Range> range,
                                                                SharedStore store, Partition partition, Address address,
                                                                SharedSession session);
// `destination` must be exactly as long as the effective range and stay
// valid until the call completes.
boost::asio::awaitable<std::expected<void, StorageError>> read_into(ReadOptions options, std::optional<Range> range,
                                                                    SharedStore store, std::span<uint8_t> destination,
                                                                    Address address, Partition partition,
                                                                    SharedSession session);

struct FileRead {
  Fragment header;
  std::optional<struct ::stat> metadata;  // the written file's status (single fragments only)
};
// What the caller knows the file at the path holds: the stored content at
// `address`, for as long as the file keeps this size and modification time
// (milliseconds since the Unix epoch).
struct KnownContent {
  Address address;
  uint64_t size = 0;
  uint64_t modified_ms = 0;
};
// Every file is written under a temporary sibling and renamed into place
// (unless `write_in_place`), so a failed read leaves the old file as it was.
// With `known`, the leaves of a whole fragmented content that the old file
// holds are read from it rather than loaded and expanded, when the file
// shows the known size and time; each counts only when it hashes to its
// address, and is loaded from the store when it does not.
boost::asio::awaitable<std::expected<FileRead, StorageError>> read_into_file(
    ReadOptions options, std::optional<Range> range, SharedStore store, std::filesystem::path path,
    std::string temp_suffix, Partition partition, Address address, SharedSession session,
    std::optional<KnownContent> known = std::nullopt);

// "scene.blend" + ".~vorntemp" → "scene.blend.~vorntemp"; "README" → "README..~vorntemp".
std::filesystem::path temporary_name(const std::filesystem::path& path, std::string_view suffix);
boost::asio::awaitable<std::expected<void, StorageError>> create_parent_directory(std::filesystem::path path);
bool names_a_missing_directory(const IoError& error) noexcept;

// Deletes its file when destroyed, unless renamed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  void renamed() noexcept { path_.reset(); }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace vorn_storage::read
