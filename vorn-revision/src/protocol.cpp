/*
 * Turns a request for a partition's connection into at most one running connect attempt and
 * remembers the outcome. RemoteConnections looks up the partition's entry and, when it has to
 * connect, hands its connector's operation to shared_connect; settle runs that on the network
 * runtime and wakes the waiters, and the first of them to return records the result. The standard
 * connector goes through connect, which calls the transport in the process-wide slot and adopts
 * the server's compression mode. Services that a connection or pool does not override answer
 * NotSupported.
 */
#include "vorn-revision/src/protocol.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <utility>

#include "platform/async/sync.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-storage/src/fragment_engine.h"

namespace vorn_revision::protocol {

namespace {

namespace leaf = vorn_base::error;
namespace pa = platform::async;
using vorn_base::types::Partition;
using vorn_storage::compress::CompressionMode;

constexpr const char* kTarget = "vorn_revision::protocol";

// Call with connector_mutex() held, since the reference gives direct access to the shared slot.
std::shared_ptr<const Connector>& connector_slot() {
  static auto& slot = *platform::lifetime::keep_until_exit<std::shared_ptr<const Connector>>();
  return slot;
}
std::mutex& connector_mutex() {
  static std::mutex mu;
  return mu;
}

std::string_view mode_name(uint32_t mode) {
  switch (static_cast<CompressionMode>(mode)) {
    case CompressionMode::NoCompression: return "NoCompression";
    case CompressionMode::Lz4: return "Lz4";
    case CompressionMode::Zstd: return "Zstd";
    default: return "NotSpecified";
  }
}

}  // namespace

SessionPool::~SessionPool() = default;

ProtocolResult<std::pair<std::shared_ptr<Storage>, uint64_t>> SessionPool::ensure_storage() {
  co_return std::unexpected(ProtocolError(vorn_base::error::NotSupported{"key/value storage"}));
}
Storage::~Storage() = default;
StorageConnector::~StorageConnector() = default;
Repository::~Repository() = default;
Admin::~Admin() = default;
Revision::~Revision() = default;
Lock::~Lock() = default;

// The span points into `items`, so it is valid only while this response lives and its items stay
// unchanged. With signatures A, B, C, asking for B gives B and C.
std::span<const RevisionItem> RevisionListResponse::items_from(const vorn_base::types::Hash& hash) const {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].signature == hash) return std::span<const RevisionItem>(items).subspan(i);
  return {};
}

std::string Connection::remote_text() const { return {}; }
ProtocolResult<std::shared_ptr<Revision>> Connection::revision() {
  co_return std::unexpected(ProtocolError(vorn_base::error::NotSupported{"the revision service"}));
}
ProtocolResult<std::shared_ptr<Lock>> Connection::lock() {
  co_return std::unexpected(ProtocolError(vorn_base::error::NotSupported{"the lock service"}));
}
Connection::~Connection() = default;

void set_connector(std::shared_ptr<const Connector> connector) {
  std::lock_guard lock(connector_mutex());
  connector_slot() = std::move(connector);
}

std::shared_ptr<const Connector> connector() {
  std::lock_guard lock(connector_mutex());
  return connector_slot();
}

ProtocolResult<SharedConnection> connect(std::string remote_url, std::string identity, Partition partition) {
  // The body starts when the awaitable is awaited, so the context is that of the task running it
  // and not of the one that merely called connect.
  auto context = runtime::execution_context();
  // This copy keeps the transport's function alive across the wait below, even if set_connector
  // replaces it meanwhile.
  auto transport = connector();
  if (!transport)
    co_return std::unexpected(ProtocolError(leaf::NotSupported{"no revision-server transport in this build"}));
  ConnectRequest request{
      .remote_url = std::move(remote_url),
      .identity = std::move(identity),
      .access_token = context->global_args.access_token.to_string(),
      .identity_token = context->global_args.identity_token.to_string(),
      .connection_setting = context->global_args.connection_setting,
      .connection_kind = static_cast<uint32_t>(context->global_args.connection_kind),
      .partition = partition,
  };
  auto op = (*transport)(std::move(request));
  ConnectResult connected = co_await std::move(op);
  if (connected) take_server_compression_mode(**connected);
  co_return connected;
}

void take_server_compression_mode(const Connection& connection) {
  auto answer = connection.environment();
  if (!answer || !answer->compression_mode) return;
  const uint32_t mode = *answer->compression_mode;
  const bool accepted = mode == static_cast<uint32_t>(CompressionMode::NoCompression) ||
                        mode == static_cast<uint32_t>(CompressionMode::Lz4) ||
                        mode == static_cast<uint32_t>(CompressionMode::Zstd);
  // Checked before the one-time setter, so that an unknown value does not use up the single chance
  // to set the mode.
  if (!accepted) return;
  if (vorn_storage::fragment_engine::set_compression_mode_once(mode))
    VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Compressing payloads as the server states it prefers: {}",
             mode_name(mode));
}

// Copies of a success share one Connection, so invalidating its sessions affects every holder; an
// error is duplicated.
ConnectResult clone_result(const ConnectResult& result) {
  if (result) return *result;
  return std::unexpected(vorn_storage::store_access::clone(result.error()));
}

// ---------------------------------------------------------------------------
// SharedConnect

struct SharedConnect::State {
  std::mutex mu;
  std::optional<ConnectResult> result;  // set once, under mu
  pa::Notify done;
};

ProtocolResult<SharedConnection> SharedConnect::wait() const {
  // The coroutine holds the state itself, so once it has started it no longer needs the
  // SharedConnect it was called on.
  auto state = state_;
  for (;;) {
    // Taken before the result is checked. In the other order, settle could store the result and
    // notify between the check and the wait, and this waiter would sleep on.
    auto notified = state->done.notified();
    {
      std::lock_guard lock(state->mu);
      if (state->result) co_return clone_result(*state->result);
    }
    co_await notified.wait();
  }
}

std::optional<ConnectResult> SharedConnect::peek() const {
  std::lock_guard lock(state_->mu);
  if (!state_->result) return std::nullopt;
  return clone_result(*state_->result);
}

namespace {

// Runs the operation as a task of its own and joins it, so that a task that ends without a value
// still gives the waiters a result. The result is stored before the notification because a woken
// waiter looks for it at once.
boost::asio::awaitable<void> settle(std::shared_ptr<SharedConnect::State> state,
                                    vorn_base::runtime::ContextTask<ConnectResult> task) {
  auto net = vorn_base::runtime::net_runtime();
  auto handle = net.spawn(std::move(task).into_awaitable());
  auto joined = co_await handle.join();
  ConnectResult result =
      joined ? std::move(*joined) : ConnectResult(std::unexpected(ProtocolError::internal("connect task failed")));
  {
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(result));
  }
  state->done.notify_waiters();
}

}  // namespace

SharedConnect shared_connect(boost::asio::awaitable<ConnectResult> operation) {
  auto state = std::make_shared<SharedConnect::State>();
  auto net = vorn_base::runtime::net_runtime();
  // The context is taken here, on the caller's task: settle itself runs
  // outside any command.
  net.spawn(settle(state, vorn_base::runtime::spawned_task(std::move(operation))));
  return SharedConnect(std::move(state));
}

// ---------------------------------------------------------------------------
// RemoteConnections

vorn_base::retry::Retry RemoteConnections::backoff() {
  return vorn_base::retry::Retry::make(1'000, 30'000, std::numeric_limits<uint64_t>::max(), 0.5f);
}

// The lambda calls connect anew for each attempt, so a transport installed after construction is
// still picked up.
RemoteConnections::RemoteConnections(std::string remote_url, std::optional<std::string> identity)
    : RemoteConnections(std::move(remote_url), std::move(identity),
                        [](std::string url, std::string id, Partition partition) {
                          return connect(std::move(url), std::move(id), partition);
                        }) {}

RemoteConnections::RemoteConnections(std::string remote_url, std::optional<std::string> identity,
                                     PartitionConnector connector)
    : remote_url_(std::make_shared<const std::string>(std::move(remote_url))),
      identity_(std::make_shared<const std::string>(identity.value_or(std::string()))),
      connector_(std::move(connector)) {}

// Under `mu_` a caller either gets a remembered result, joins the running attempt or starts one;
// the wait itself happens unlocked. The delay counts from the end of an attempt, also a successful
// one, so a connection that breaks quickly does not cause a tight reconnect loop. For example, one
// that opens at 0 s with a delay of about 1 s and breaks at 0.4 s is served until 1 s; the next
// attempt then continues the same back-off, at about 2 s.
ProtocolResult<SharedConnection> RemoteConnections::connection(Partition partition) {
  std::optional<SharedConnect> operation;
  SharedConnection old_connection;
  {
    std::lock_guard lock(mu_);
    const auto now = pa::now();
    auto it = entries_.find(partition);
    std::optional<vorn_base::retry::Retry> carried;
    if (it != entries_.end()) {
      Entry& entry = it->second;
      switch (entry.kind) {
        case Entry::Kind::Connected: {
          SharedConnection conn = *entry.result.value();
          if (!conn->is_broken()) co_return conn;
          // Broken before its retry time: callers keep getting this connection until then, and as
          // a Settled entry it passes its back-off on. A connection that breaks later, or whose
          // storage was refused, is replaced at once with a fresh back-off.
          if (entry.until > now && !conn->storage_refused()) {
            entry.kind = Entry::Kind::Settled;
            co_return conn;
          }
          old_connection = conn;
          break;
        }
        case Entry::Kind::Connecting: operation = entry.operation; break;
        case Entry::Kind::Settled:
          if (entry.until > now) co_return clone_result(*entry.result);
          // Copied out here because the entry is erased before the new one is built.
          carried = entry.backoff;
          if (*entry.result) old_connection = **entry.result;
          break;
      }
    }
    // The Connecting entry is in the map before the lock is released, so a second caller for this
    // partition joins the attempt instead of starting another.
    if (!operation) {
      if (it != entries_.end()) entries_.erase(it);
      auto connect_op = connector_(*remote_url_, *identity_, partition);
      operation = shared_connect(std::move(connect_op));
      Entry entry;
      entry.kind = Entry::Kind::Connecting;
      entry.operation = operation;
      entry.backoff = carried.value_or(backoff());
      entries_.emplace(partition, std::move(entry));
    }
  }
  // Only the caller that starts the replacement attempt has an old connection here; those that
  // join a running one skip this.
  if (old_connection) old_connection->invalidate_all_sessions();

  auto wait = operation->wait();
  ConnectResult result = co_await std::move(wait);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(partition);
    // All waiters of an attempt come through here, but the first one changes the entry's kind, so
    // the back-off advances once per attempt. Comparing the operation keeps a late waiter from
    // writing its result over a newer attempt.
    if (it != entries_.end() && it->second.kind == Entry::Kind::Connecting && it->second.operation &&
        it->second.operation->same_as(*operation)) {
      Entry& entry = it->second;
      const auto delay = entry.backoff.next_interval().value_or(0);
      const auto until = pa::now() + std::chrono::milliseconds(delay);
      if (result) {
        entry.kind = Entry::Kind::Connected;
        entry.result = clone_result(result);
        entry.until = until;
        entry.operation.reset();
      } else if (result.error().is<leaf::NotAuthorized>() || result.error().is<leaf::NotAuthenticated>()) {
        // A refused login is not remembered: the next call connects again without delay, so
        // changed credentials take effect at once.
        entries_.erase(it);
      } else {
        // Other failures are answered from the entry until the delay has passed, and the next
        // attempt continues this back-off.
        entry.kind = Entry::Kind::Settled;
        entry.result = clone_result(result);
        entry.until = until;
        entry.operation.reset();
      }
    }
  }
  co_return result;
}

}  // namespace vorn_revision::protocol
