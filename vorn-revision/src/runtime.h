// The execution context of one running command: its global arguments, its
// event dispatcher and its lazily created statistics. The command layer builds
// one per call and runs the command with it set in the task-local
// VORN_CONTEXT of the library's runtime; every task the command spawns
// carries it, so any module finds its command through `execution_context`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/runtime/context.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/relay.h"

namespace vorn_revision::runtime {

// A shared value made on first use, exactly once; concurrent first users wait
// for the one that makes it.
class LazyShared {
 public:
  template <class T>
  std::shared_ptr<T> get() const {
    std::call_once(once_, [this] { value_ = std::make_shared<T>(); });
    return std::static_pointer_cast<T>(value_);
  }

 private:
  mutable std::once_flag once_;
  mutable std::shared_ptr<void> value_;
};

class ExecutionContext final : public vorn_base::runtime::ContextValue {
 public:
  static constexpr uint32_t kClientContext = 2;
  static constexpr uint32_t kDefaultContext = 5;

  // A client command's context: runs the process initializer, fills in a
  // fresh UUID when `command_id` is empty and gives the id to the dispatcher.
  static std::shared_ptr<ExecutionContext> new_client(interface::VornGlobalArgs args,
                                                      relay::EventDispatcher dispatcher);
  // Default arguments and a dispatcher that releases every event unseen.
  static std::shared_ptr<ExecutionContext> make_default();

  relay::EventDispatcher dispatcher;
  // Per-call values of VORN_GLOBAL_PATH and VORN_AUTH_PATH; the command layer fills it.
  std::optional<vorn_base::env::CallEnvironment> call_environment;
  interface::VornGlobalArgs global_args;
  std::shared_ptr<void> attached_callback;
  uint32_t context_kind = kDefaultContext;
  // While set, the branch-record store skips its write.
  mutable std::atomic<bool> suppress_branch_store{false};
  // A dry run whose repository contexts keep their key/value writes.
  bool keeps_dry_run_writes = false;

  boost::asio::awaitable<std::string> user_id() const;
  boost::asio::awaitable<void> set_user_id(std::string id) const;
  // The name the command's remote storage sessions carry: its command id.
  std::string session_name() const { return global_args.command_id.to_string(); }

  // The command's fragment-write counters (FragmentWriteStats of the storage
  // pipelines) and push counters (PushStats of the branch layer), each
  // created on first use and the same instance afterwards. Callers name the
  // statistics type; each slot is only ever used with its one type.
  template <class FragmentWriteStats>
  std::shared_ptr<FragmentWriteStats> fragment_stats() const {
    return fragment_stats_.get<FragmentWriteStats>();
  }
  template <class PushStats>
  std::shared_ptr<PushStats> push_stats() const {
    return push_stats_.get<PushStats>();
  }

  ExecutionContext(interface::VornGlobalArgs args, relay::EventDispatcher dispatcher, uint32_t kind);

 private:
  mutable platform::async::Mutex user_id_lock_;
  mutable std::string user_id_;
  LazyShared fragment_stats_;
  LazyShared push_stats_;
};

// Runs once per process: raises the open-file limit, initialises the TLS
// library, and lets environment lookups inside a command see the command's
// call environment first.
void execution_initialize();

// The open-file limit step: the soft limit raised to 131,072, or to the hard
// limit when that is lower; a soft limit at or above 131,072 stays.
uint64_t raised_open_file_limit(uint64_t soft, uint64_t hard) noexcept;

// The running command's context. Outside a command this is a fatal
// programming error, as is a task-local value of another type.
std::shared_ptr<const ExecutionContext> execution_context();
// The same, or none.
std::shared_ptr<const ExecutionContext> try_execution_context();

}  // namespace vorn_revision::runtime
