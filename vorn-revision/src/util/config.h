// The library's TOML configuration files: a repository's "config.toml", the
// per-user global configuration, a shared store's "shared_store.toml", the
// shared-store registry and a working tree's "layer.toml" all load, lock and
// save through this module.
//
//   auto record = co_await load<LayerConfig>(dot_dir / "layer.toml");  // missing file: defaults
//   auto locked = co_await load_with_lock<SharedStoreRegistry>(path);   // held until dropped
//   auto saved = co_await save(record, path);
//
// A save writes "<file>.tmp" beside the file, syncs its data, renames it
// over the file and syncs the directory, so readers see the old file or the
// new one, never a mixture. A load that fails says how to recover when an
// interrupted save left that temporary file behind. Files that several
// processes change are changed between `load_with_lock` and `save`, under
// the advisory lock "<file>.lock".
//
// A record type T is default-constructible (its defaults: what a missing
// file reads as) and provides
//   static std::expected<T, std::string> from_toml(const toml::table&);
//   std::expected<std::string, std::string> to_toml() const;
#pragma once

#include <toml++/toml.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/fs/lock.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types/bytes.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-error-set/src/set.h"

namespace vorn_revision::util::config {

using vorn_base::fs::lock::FSLock;

VORN_ERROR_SET(LoadError);
VORN_ERROR_SET(SaveError);

template <class T>
concept ConfigRecord = std::default_initializable<T> && std::movable<T> &&
    requires(const T& record, const toml::table& document) {
  { T::from_toml(document) } -> std::same_as<std::expected<T, std::string>>;
  { record.to_toml() } -> std::same_as<std::expected<std::string, std::string>>;
};

// The path with ".tmp" appended to its last component.
std::filesystem::path temp_path(const std::filesystem::path& path);
// ", an interrupted save left <temp> which may hold a recoverable copy" when
// the temporary file is a regular file; else empty.
std::string recovery_hint(const std::filesystem::path& path);
// "failed to read config <path>: <error><hint>"
LoadError read_error(const std::filesystem::path& path, const vorn_base::io_error::IoError& error);

namespace detail {

enum class DecodeStep { Utf8, Parse };
struct DecodeFailure {
  DecodeStep step;
  std::string reason;
};
// UTF-8 check and TOML document.
std::expected<toml::table, DecodeFailure> decode(std::span<const uint8_t> bytes, const std::filesystem::path& path);
LoadError decode_error(const std::filesystem::path& path, const DecodeFailure& failure, std::string_view hint);
// The recovery hint, its status read through the I/O driver.
boost::asio::awaitable<std::string> recovery_hint_async(std::filesystem::path path);
// The file's bytes; none when it does not exist.
boost::asio::awaitable<std::expected<std::optional<vorn_base::types::bytes::Bytes>, LoadError>> read_bytes(
    std::filesystem::path path);
boost::asio::awaitable<std::expected<FSLock, LoadError>> lock(std::filesystem::path path);
SaveError format_error(const std::filesystem::path& path, std::string_view reason);
boost::asio::awaitable<std::expected<void, SaveError>> write_text(std::string text, std::filesystem::path path);

template <ConfigRecord T>
std::expected<T, DecodeFailure> decode_record(std::span<const uint8_t> bytes, const std::filesystem::path& path) {
  auto document = decode(bytes, path);
  if (!document) return std::unexpected(std::move(document.error()));
  auto record = T::from_toml(*document);
  if (!record) return std::unexpected(DecodeFailure{DecodeStep::Parse, std::move(record.error())});
  return std::move(*record);
}

}  // namespace detail

// The bytes as a record; `path` names the file in messages.
template <ConfigRecord T>
std::expected<T, LoadError> parse(std::span<const uint8_t> bytes, const std::filesystem::path& path) {
  auto record = detail::decode_record<T>(bytes, path);
  if (!record) return std::unexpected(detail::decode_error(path, record.error(), recovery_hint(path)));
  return std::move(*record);
}

// The file as a record; a file that does not exist reads as T's defaults.
template <ConfigRecord T>
boost::asio::awaitable<std::expected<T, LoadError>> load(std::filesystem::path path) {
  auto read = detail::read_bytes(path);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) co_return T{};
  auto record = detail::decode_record<T>((*bytes)->span(), path);
  if (record) co_return std::move(*record);
  auto hinting = detail::recovery_hint_async(path);
  std::string hint = co_await std::move(hinting);
  co_return std::unexpected(detail::decode_error(path, record.error(), hint));
}

// The file's lock ("<file>.lock", its folder created when missing), then the
// file; the lock stays held with the record until dropped or saved.
template <ConfigRecord T>
boost::asio::awaitable<std::expected<std::pair<T, FSLock>, LoadError>> load_with_lock(std::filesystem::path path) {
  auto locking = detail::lock(path);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto loading = load<T>(path);
  auto record = co_await std::move(loading);
  if (!record) co_return std::unexpected(std::move(record.error()));  // the lock goes with `held`
  co_return std::pair<T, FSLock>(std::move(*record), std::move(*held));
}

// Writes the record over the file (see the header's note).
template <ConfigRecord T>
boost::asio::awaitable<std::expected<void, SaveError>> save(T record, std::filesystem::path path) {
  auto text = record.to_toml();
  if (!text) co_return std::unexpected(detail::format_error(path, text.error()));
  auto writing = detail::write_text(std::move(*text), std::move(path));
  co_return co_await std::move(writing);
}

// The records whose place the library knows and which several processes
// change: a change is `load_locked`, the change, `save(lock)`. Self provides
//   static std::expected<std::filesystem::path, Error> file_location();
//   static Self modify_on_load(Self record);
//   static constexpr std::string_view kLoadContext, kSaveContext;
template <class Self, class Error>
class SaveableConfig {
 public:
  static boost::asio::awaitable<std::expected<Self, Error>> load() {
    auto location = Self::file_location();
    if (!location) co_return std::unexpected(std::move(location.error()));
    auto loading = load_from_path(std::move(*location));
    co_return co_await std::move(loading);
  }

  static boost::asio::awaitable<std::expected<Self, Error>> load_from_path(std::filesystem::path path) {
    auto loading = config::load<Self>(std::move(path));
    auto record = co_await std::move(loading);
    if (!record) {
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<Error>(std::move(record.error()), Self::kLoadContext));
    }
    co_return Self::modify_on_load(std::move(*record));
  }

  static boost::asio::awaitable<std::expected<std::pair<Self, FSLock>, Error>> load_locked() {
    auto location = Self::file_location();
    if (!location) co_return std::unexpected(std::move(location.error()));
    auto loading = load_locked_from_path(std::move(*location));
    co_return co_await std::move(loading);
  }

  static boost::asio::awaitable<std::expected<std::pair<Self, FSLock>, Error>> load_locked_from_path(
      std::filesystem::path path) {
    auto loading = config::load_with_lock<Self>(std::move(path));
    auto locked = co_await std::move(loading);
    if (!locked) {
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<Error>(std::move(locked.error()), Self::kLoadContext));
    }
    locked->first = Self::modify_on_load(std::move(locked->first));
    co_return std::move(*locked);
  }

  // The lock is released once the write has finished, whatever its outcome.
  boost::asio::awaitable<std::expected<void, Error>> save(FSLock lock) const {
    [[maybe_unused]] FSLock held = std::move(lock);
    auto location = Self::file_location();
    if (!location) co_return std::unexpected(std::move(location.error()));
    auto saving = save_at_path(std::move(*location));
    co_return co_await std::move(saving);
  }

  boost::asio::awaitable<std::expected<void, Error>> save_at_path(std::filesystem::path path) const {
    auto saving = config::save<Self>(static_cast<const Self&>(*this), std::move(path));
    auto saved = co_await std::move(saving);
    if (!saved) {
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<Error>(std::move(saved.error()), Self::kSaveContext));
    }
    co_return std::expected<void, Error>();
  }
};

}  // namespace vorn_revision::util::config
