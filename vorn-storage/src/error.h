// The storage library's own error set: the failures of the content pipelines
// and content sources. Every kind of a store failure (`StoreError`) is a kind
// here too, so a store failure forwards into it without becoming `Internal`;
// on top it has the connection and argument kinds.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "platform/async/errors.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_storage::error {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(StorageError, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::NotConnected, leaf::Disconnected,
               leaf::SlowDown, leaf::Oversized, leaf::InvalidArguments, leaf::Maintenance, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotFound, leaf::NotSupported);

// A second value of the same kind and trace, for results handed to several
// waiting callers at once. A leaf is copied; an `Internal` shares its held error.
StorageError clone(const StorageError& error);

namespace detail {
StorageError protocol_disconnected(std::source_location at);
StorageError protocol_slow_down(std::source_location at);
StorageError protocol_address_not_found(const vorn_base::types::Address& address, std::source_location at);
StorageError protocol_not_connected(std::string reason, std::source_location at);
}  // namespace detail

// What a failed remote fetch or write means to the content pipelines: content
// the remote does not hold, or asked for with no remote configured, is the
// address the caller asked for; throttling and disconnection keep their kinds;
// any other transport failure is "not connected" with the transport's text.
// The transport's trace is not kept: the new one starts at the caller.
//
// Takes the transport's error set by value; any set with the transport's kinds.
template <class Protocol>
requires vorn_error_set::set::ErrorSetType<Protocol> &&
    Protocol::template holds_kind<leaf::Disconnected>&& Protocol::template holds_kind<leaf::SlowDown>&&
        Protocol::template holds_kind<leaf::NotFound>&& Protocol::template holds_kind<leaf::NoRemote>
            StorageError protocol_error_to_storage(Protocol error, const vorn_base::types::Address& address,
                                                   std::source_location at = std::source_location::current()) {
  if (error.template is<leaf::Disconnected>()) return detail::protocol_disconnected(at);
  if (error.template is<leaf::SlowDown>()) return detail::protocol_slow_down(at);
  if (error.template is<leaf::NotFound>() || error.template is<leaf::NoRemote>())
    return detail::protocol_address_not_found(address, at);
  return detail::protocol_not_connected(error.to_string(), at);
}

}  // namespace vorn_storage::error

// Task-join and semaphore failures enter `StorageError` through
// `internal_with_context`, so they need display and debug texts.
namespace vorn_error_set::traced {

template <>
struct ErrorTraits<platform::async::JoinError> {
  // "task was cancelled", "task failed: <message>"
  static void display(const platform::async::JoinError& e, std::string& out);
  static void debug(const platform::async::JoinError& e, std::string& out);
  static const ErrorObject* source(const platform::async::JoinError&) noexcept { return nullptr; }
};

template <>
struct ErrorTraits<platform::async::AcquireError> {
  // "semaphore closed"
  static void display(platform::async::AcquireError e, std::string& out);
  static void debug(platform::async::AcquireError e, std::string& out);
  static const ErrorObject* source(platform::async::AcquireError) noexcept { return nullptr; }
};

}  // namespace vorn_error_set::traced
