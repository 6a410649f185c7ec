// Test helper: runs a body as a library command (with its execution context
// and the dry-run switch as asked), or outside any command.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/context.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/relay.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::testing {

// The same with every global argument given; the dispatcher is drained
// (the command completed) before the result is handed back.
template <class T>
T run_command_with(interface::VornGlobalArgs args, boost::asio::awaitable<T> body,
                   relay::EventDispatcher dispatcher = relay::EventDispatcher::make(std::nullopt)) {
  auto context = runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
  auto finishing = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
    T result = co_await std::move(inner);
    co_await runtime::execution_context()->dispatcher.complete(event::VornErrorDetail::success());
    co_return result;
  };
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       finishing(std::move(body)));
  auto result = vorn_base::runtime::core_runtime().block_on(std::move(scoped));
  return std::move(*result);
}

template <class T>
T run_command(boost::asio::awaitable<T> body, bool dry_run = false,
              relay::EventDispatcher dispatcher = relay::EventDispatcher::inert()) {
  interface::VornGlobalArgs args;
  args.dry_run = dry_run;
  auto context = runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       std::move(body));
  auto result = vorn_base::runtime::core_runtime().block_on(std::move(scoped));
  return std::move(*result);
}

}  // namespace vorn_revision::testing
