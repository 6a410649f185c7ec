// File-system helpers of the stores: existence tests, recursive removal that
// repairs a missing write permission, and retries of transient I/O failures.
// Every file call goes through the I/O driver.
#pragma once

#include <expected>
#include <filesystem>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-base/src/retry.h"

namespace vorn_storage::fs_util {

using vorn_base::io_error::IoError;
using vorn_base::retry::Retry;

// Whether the path's status can be taken (following links): false for a
// path (or a link's target) that does not exist, the error otherwise.
boost::asio::awaitable<std::expected<bool, IoError>> exists(std::filesystem::path path);

// Removes a file, a link or a whole directory tree; a missing path is
// success. Links are removed, never followed. When the first removal fails,
// the path is made writable for its owner and the removal repeated once; if
// that fails too, the old permission bits are put back and the second error
// returned.
boost::asio::awaitable<std::expected<void, IoError>> unlink_recursive(std::filesystem::path path);

// Would block, timed out or interrupted: worth another try.
bool is_transient(const IoError& error) noexcept;

// Runs `op` (a callable returning an awaitable result with an IoError) until
// it succeeds or fails for good: transient failures wait the schedule's next
// interval and try again; once the schedule is used up the last error is
// returned.
template <class Op>
requires std::is_invocable_v<Op&> std::invoke_result_t<Op&> retry_transient(Retry retry, Op op) {
  for (;;) {
    auto attempt = op();
    auto result = co_await std::move(attempt);
    if (result || !is_transient(result.error())) co_return result;
    auto wait = retry.wait();
    if (!co_await std::move(wait)) co_return result;
  }
}

}  // namespace vorn_storage::fs_util
