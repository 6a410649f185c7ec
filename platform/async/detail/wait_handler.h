#pragma once
// wait_on() for code that completes through a handler instead of a coroutine
// (see Timer): the same WaitNode, so a cancellation and the shutdown of the
// handler's execution context treat it like any other wait.
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/detail/wait.h"

namespace platform::async::detail {

// Offers `op` to `owner`; `handler(ec)` then runs on `ex` once the owner
// grants it, or with operation_aborted once `slot` is emitted. `op_owner`
// keeps `op` alive until the handler has run or been destroyed.
void wait_on(std::shared_ptr<WaitOwner> owner, void* op, std::shared_ptr<void> op_owner,
             const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
             boost::asio::any_completion_handler<void(boost::system::error_code)> handler, int kind = 0);

}  // namespace platform::async::detail
