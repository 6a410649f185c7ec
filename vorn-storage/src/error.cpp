/*
 * Builds the storage library's errors out of line: it copies an error for several waiters, makes
 * the four errors that `protocol_error_to_storage` chooses between, and gives join and semaphore
 * failures their texts. The location passed in as `at` becomes the start of the new error's trace,
 * so a caller must hand on its own.
 */
#include "vorn-storage/src/error.h"

#include <utility>

#include "vorn-error-set/src/location.h"

namespace vorn_storage::error {

using vorn_error_set::internal::Internal;
using vorn_error_set::traced::Traced;

// The visitor meets leaves and the internal holder alike. `V` drops const and reference, so one
// body copies either, and the trace is cloned next to the value.
StorageError clone(const StorageError& error) {
  return error.visit([&](const auto& value) -> StorageError {
    using V = std::remove_cvref_t<decltype(value)>;
    // Internal copies share the held error object.
    return StorageError(Traced<V>(V(value), error.trace().clone()));
  });
}

namespace detail {

StorageError protocol_disconnected(std::source_location at) { return StorageError(leaf::Disconnected{}, at); }

StorageError protocol_slow_down(std::source_location at) { return StorageError(leaf::SlowDown{}, at); }

StorageError protocol_address_not_found(const vorn_base::types::Address& address, std::source_location at) {
  return StorageError(leaf::AddressNotFound{address}, at);
}

StorageError protocol_not_connected(std::string reason, std::source_location at) {
  return StorageError(leaf::NotConnected{std::move(reason)}, at);
}

}  // namespace detail

}  // namespace vorn_storage::error

namespace vorn_error_set::traced {

using platform::async::AcquireError;
using platform::async::JoinError;

void ErrorTraits<JoinError>::display(const JoinError& e, std::string& out) {
  if (e.is_cancelled()) {
    out += "task was cancelled";
    return;
  }
  out += "task failed";
  if (!e.message.empty()) {
    out += ": ";
    out += e.message;
  }
}

void ErrorTraits<JoinError>::debug(const JoinError& e, std::string& out) {
  // The parenthesis opened here for a failure is closed below, after its message.
  out += e.is_cancelled() ? "JoinError::Cancelled" : "JoinError::Failed(";
  if (!e.is_cancelled()) {
    location::append_debug_str(out, e.message);
    out += ')';
  }
}

void ErrorTraits<AcquireError>::display(AcquireError, std::string& out) { out += "semaphore closed"; }

void ErrorTraits<AcquireError>::debug(AcquireError, std::string& out) { out += "AcquireError::Closed"; }

}  // namespace vorn_error_set::traced
