#pragma once
// The SHA-256 of a scene as the store holds it: of an open file, of a file
// on the blocking pool while other store work goes on, of a file followed
// while the store writes it; and a file held open so that replacing it does
// not free its blocks inside the call that replaces it. Callers include
// engine.h, which includes this.
//
//   BackgroundHash hashing(copy);
//   auto hash = hashing.get();
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "platform/async/runtime.h"

namespace app_lib::core::checkpoints::vorn::engine {

// The SHA-256 of an open file from its first byte to its end, as 64
// lower-case hex digits, with the bytes it covers. Positional reads: the
// descriptor's offset stays where it was. From the second block on, where
// the process may use more than one processor, a helper on the blocking pool
// reads ahead of the digest, so a file in the page cache is hashed at the
// digest's own speed. `stop` ends it at its next block with
// operation_canceled.
//
// With `Chain::kept` the digest also keeps its own state at each
// mebibyte: `has_sha256_of` can then take a file's SHA-256 again on several
// processors at once, where the digest itself takes one processor through
// the whole file.
struct DigestChain;
enum class Chain { none, kept };
struct FileDigest {
  std::string hex;
  std::uint64_t bytes = 0;
  std::shared_ptr<const DigestChain> chain;  // none unless kept
};
[[nodiscard]] std::expected<FileDigest, std::error_code> sha256_open_file(int fd, std::stop_token stop = {},
                                                                          Chain chain = Chain::none);

// Whether the open file's SHA-256 is `digest`'s (one taken with its chain
// kept): each mebibyte is hashed from the digest's state before it and
// must reach the state the digest had after it, and nothing may follow
// the last. The blocks are read with positional reads by the caller and by
// helpers on the blocking pool, one per further processor the process may
// use (at most 7); a helper that starts late finds nothing left, and none
// outlives the call. A digest without its chain, or a read error, fails.
[[nodiscard]] std::expected<bool, std::error_code> has_sha256_of(int fd, const FileDigest& digest);

// 64 lower-case hex digits of the file's SHA-256 (sha256_open_file).
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// sha256_file on the blocking pool. SHA-256 of a large scene takes seconds on
// a processor without SHA instructions, so it runs beside the store work that
// does not touch the file instead of after it. The file is opened at once:
// the hash is of the file the path names now, even when it is renamed or
// replaced while the hash goes. A hash never taken is stopped at its next
// read and waited for, so no read outlives its owner.
//
//   BackgroundHash hashing(copy);
//   ...sync the working copy back...
//   auto hash = hashing.get();
class BackgroundHash {
 public:
  explicit BackgroundHash(std::filesystem::path path, Chain chain = Chain::none);
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // Blocks until the hash is done; once only (either of the two).
  [[nodiscard]] std::expected<std::string, std::error_code> get();
  [[nodiscard]] std::expected<FileDigest, std::error_code> get_digest();
  // The file hashed; -1 when the open failed.
  int fd() const { return fd_ ? *fd_ : -1; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const int> fd_;  // none when the open failed
  Chain chain_;
  std::stop_source stop_;
  platform::async::JoinHandle<std::expected<FileDigest, std::error_code>> job_;
  bool taken_ = false;
};

// The SHA-256 of the file the store writes whole at `path`, taken while the
// store writes it: each mebibyte is read back and hashed as soon as it and
// every byte before it are in, so the hash ends about when the write does,
// where a hash of the written file would only start then. Only a file the store
// starts writing while this watches is followed; a file written again from
// nothing is hashed again from its first byte.
//
//   HashAsWritten as_written(scene);
//   ...sync the working copy to the target...
//   as_written.stop_watching();
//   bool ok = as_written.left_at(scene);
//   ...link `copy` to the scene...
//   if (ok && as_written.covers(copy)) hash = as_written.get();
class HashAsWritten {
 public:
  explicit HashAsWritten(const std::filesystem::path& path, Chain chain = Chain::none);
  ~HashAsWritten();
  HashAsWritten(const HashAsWritten&) = delete;
  HashAsWritten& operator=(const HashAsWritten&) = delete;

  void stop_watching();
  // Whether the store wrote the file at `path` whole and left it there, and
  // nothing changed it since: it shows every time and the size the store
  // left it with.
  [[nodiscard]] bool left_at(const std::filesystem::path& path);
  // After `left_at` said yes: whether `copy` names that very file. The
  // caller hashes `copy` itself when not.
  [[nodiscard]] bool covers(const std::filesystem::path& copy);
  // Blocks until the hash is done; once only, after `covers` said yes. A
  // file whose size or modification time changed since fails with
  // `errc::resource_unavailable_try_again`, as a hash of the file would.
  // Where the write could not be followed to its end (a read back failed,
  // a runtime shutting down dropped the job) the file is hashed whole here.
  [[nodiscard]] std::expected<std::string, std::error_code> get();
  // get, with the chain kept when it was asked for.
  [[nodiscard]] std::expected<FileDigest, std::error_code> get_digest();
  // The device and inode of the file followed, once `covers` said yes.
  [[nodiscard]] std::optional<std::pair<dev_t, ino_t>> file() const;

  struct Follow;

 private:
  std::filesystem::path path_;
  Chain chain_;
  std::shared_ptr<Follow> follow_;
  std::shared_ptr<void> watch_;
  platform::async::JoinHandle<std::optional<FileDigest>> job_;
};

// Holds a file open so that a rename over its name, or its removal, does not
// free its blocks: ext4 frees a replaced or removed file that nothing holds
// inside that call, which for a large scene takes most of a second. Dropping
// it closes the file on the blocking pool, where the freeing then happens. A
// file that cannot be opened is simply not held.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // -1 when the file could not be opened (`error` says why).
  int fd() const;
  std::error_code error() const { return error_; }

  // Whether the held file is (still) the one at `path`.
  bool is_at(const std::filesystem::path& path) const;
  // Hands the file's cached pages back on the blocking pool, while its blocks
  // stay held.
  void drop_cached_pages() const;

 private:
  struct Fd;
  std::shared_ptr<Fd> fd_;
  std::error_code error_;
};

}  // namespace app_lib::core::checkpoints::vorn::engine
