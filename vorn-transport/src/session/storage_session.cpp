/*
 * Starts one storage session per storage client for a partition and session name, spreads the
 * storage calls over them in turn, and can put that work off until the first call. The connector
 * starts the sessions and shares them as a pool; a pool's front picks a member, which adds its
 * session id and passes the call to its storage client. Callers own the pool, while the connector
 * refers to it weakly and the members refer weakly to the connector, so the sessions stop when the
 * last holder lets go. Invalidation runs the other way: from a session up to the connector, which
 * forgets its pools so that the next request starts new sessions.
 */
#include "vorn-transport/src/session/storage_session.h"

#include <utility>

#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/internal.h"

namespace vorn_transport::session {

namespace {

namespace leaf = vorn_base::error;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Partition;
using vorn_storage::store_access::StorageSession;

// The calls of a pool's session: each takes the next member.
class PooledSession final : public StorageSession {
 public:
  explicit PooledSession(std::shared_ptr<SessionPool> pool) : pool_(std::move(pool)) {}

  // Nothing to open: the connector builds a pool only after each member's session has started.
  ProtocolResult<void> ensure() override { co_return std::expected<void, ProtocolError>(); }
  // Marks its own pool first, so the pool stops serving new requests even when the connector is
  // already gone and the members' calls do nothing. Otherwise the first member's call makes the
  // connector forget its pools for other partitions too.
  void invalidate() override {
    pool_->mark_invalidated();
    for (const auto& member : pool_->members()) member->invalidate();
  }
  ProtocolResult<FragmentWithPayload> get(Address address, bool priority) override {
    auto op = pool_->member(true)->get(address, priority);
    co_return co_await std::move(op);
  }
  ProtocolResult<bool> verify(Address address, bool heal) override {
    auto op = pool_->member(true)->verify(address, heal);
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<bool> can_copy_from(Partition source_partition) override {
    // Takes no turn in the rotation: the connector gives all members the same weak reference to
    // itself, so the first one's answer stands for the others.
    auto op = pool_->member(false)->can_copy_from(source_partition);
    co_return co_await std::move(op);
  }
  ProtocolResult<void> copy(Partition source_partition, Address source_address, Context target_context) override {
    auto op = pool_->member(true)->copy(source_partition, source_address, target_context);
    co_return co_await std::move(op);
  }
  ProtocolResult<void> put(std::optional<Bytes> payload, Address address, Fragment header) override {
    auto op = pool_->member(true)->put(std::move(payload), address, header);
    co_return co_await std::move(op);
  }
  ProtocolResult<Fragment> get_metadata(Address address) override {
    auto op = pool_->member(true)->get_metadata(address);
    co_return co_await std::move(op);
  }
  ProtocolResult<std::vector<uint8_t>> query(std::vector<Address> addresses) override {
    auto op = pool_->member(true)->query(std::move(addresses));
    co_return co_await std::move(op);
  }

 private:
  const std::shared_ptr<SessionPool> pool_;
};

// Takes its arguments by value because it runs as a separate task, which may outlive the caller's
// loop and even the caller. From the moment the DirectSession exists, its destructor is what stops
// the session; a failed start has no id and leaves nothing to stop.
boost::asio::awaitable<std::expected<std::shared_ptr<DirectSession>, ProtocolError>> start_one(
    std::shared_ptr<SessionStorage> storage, std::weak_ptr<StorageConnector> connector,
    std::shared_ptr<const std::string> name, Partition partition) {
  auto op = storage->start_session(partition, *name);
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return std::make_shared<DirectSession>(std::move(storage), std::move(connector), std::move(name), partition,
                                            *started);
}

}  // namespace

// --- DirectSession ---------------------------------------------------------------

DirectSession::DirectSession(std::shared_ptr<SessionStorage> storage, std::weak_ptr<StorageConnector> connector,
                             std::shared_ptr<const std::string> name, Partition partition, uint32_t session_id)
    : storage_(std::move(storage)),
      connector_(std::move(connector)),
      name_(std::move(name)),
      partition_(partition),
      session_id_(session_id) {}

// Stopping only forgets the session and half-closes its streams; nothing waits.
DirectSession::~DirectSession() { storage_->stop_session(session_id_); }

ProtocolResult<void> DirectSession::ensure() { co_return std::expected<void, ProtocolError>(); }

// Reaches past this session: the connector drops its pools for every partition. This session is
// not stopped by it and keeps its id until it is destroyed. Does nothing once the connector is
// gone.
void DirectSession::invalidate() {
  if (auto connector = connector_.lock()) connector->invalidate_all();
}

ProtocolResult<FragmentWithPayload> DirectSession::get(Address address, bool priority) {
  auto op = storage_->session_get(session_id_, address, priority);
  co_return co_await std::move(op);
}

ProtocolResult<bool> DirectSession::verify(Address address, bool heal) {
  auto op = storage_->session_verify(session_id_, address, heal);
  auto verified = co_await std::move(op);
  if (!verified) co_return std::unexpected(std::move(verified).error());
  // The bool tells whether something was healed, not whether the call worked: a successful verify
  // with healed 0 gives false, and a failure comes back as the error above.
  co_return verified->healed == 1;
}

// A server-side copy needs the source partition open on the same connection.
boost::asio::awaitable<bool> DirectSession::can_copy_from(Partition source_partition) {
  // With the connector gone there is no record of authorized partitions, so the answer is false.
  auto connector = connector_.lock();
  co_return connector && connector->authorized(source_partition);
}

ProtocolResult<void> DirectSession::copy(Partition source_partition, Address source_address, Context target_context) {
  auto op = storage_->session_copy(session_id_, source_partition, source_address, target_context);
  co_return co_await std::move(op);
}

ProtocolResult<void> DirectSession::put(std::optional<Bytes> payload, Address address, Fragment header) {
  auto op = storage_->session_put(session_id_, address, header, std::move(payload));
  co_return co_await std::move(op);
}

ProtocolResult<Fragment> DirectSession::get_metadata(Address address) {
  auto op = storage_->session_get_metadata(session_id_, address);
  co_return co_await std::move(op);
}

ProtocolResult<std::vector<uint8_t>> DirectSession::query(std::vector<Address> addresses) {
  auto op = storage_->session_query(session_id_, std::move(addresses));
  co_return co_await std::move(op);
}

// --- SessionPool -----------------------------------------------------------------

SessionPool::SessionPool(std::shared_ptr<const std::string> name, std::vector<std::shared_ptr<DirectSession>> members)
    : name_(std::move(name)), members_(std::move(members)) {}

// Round robin over the members: with three of them, a counter at 4 gives index 1 and moves on to
// 5. The pool must have at least one member, since the size is the divisor.
uint64_t SessionPool::next_index() { return next_.fetch_add(1) % members_.size(); }

// Both conditions matter to the connector: a live pool started under another name is passed over,
// as is an invalidated one.
bool SessionPool::serves(std::string_view session_name) const { return *name_ == session_name && !invalidated_.load(); }

// The reference points into the pool's own vector, so it is good only while the pool is alive.
const std::shared_ptr<DirectSession>& SessionPool::member(bool rotate) {
  return rotate ? members_[next_index()] : members_.front();
}

// Each call makes a new front, but the fronts share one pool and so one rotation. The pool must
// already be owned by a shared_ptr for shared_from_this to work.
std::shared_ptr<StorageSession> SessionPool::session() { return std::make_shared<PooledSession>(shared_from_this()); }

vorn_revision::protocol::ProtocolResult<std::pair<std::shared_ptr<vorn_revision::protocol::Storage>, uint64_t>>
SessionPool::ensure_storage() {
  // Takes a turn like a storage call. The id belongs to this member's storage, so the two must be
  // used as a pair. The pair does not hold the member itself: whoever uses the id must keep the
  // pool alive, or the member's destructor stops the session.
  const auto& chosen = member(true);
  co_return std::pair(std::static_pointer_cast<vorn_revision::protocol::Storage>(chosen->storage()),
                      static_cast<uint64_t>(chosen->session_id()));
}

// --- StorageConnector --------------------------------------------------------------

StorageConnector::StorageConnector(std::vector<std::shared_ptr<SessionStorage>> storages)
    : storages_(std::move(storages)) {}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::SessionPool>>
StorageConnector::session_pool(Partition partition, std::string session_name) {
  auto op = pool(partition, std::move(session_name));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return std::static_pointer_cast<vorn_revision::protocol::SessionPool>(std::move(*made));
}

// Reuses the partition's pool if it still serves this name, otherwise starts a new set of
// sessions. The map has one entry per partition, so asking for name "a", then "b", then "a" again
// starts three sets; pools that were replaced go on working for those who hold them.
ProtocolResult<std::shared_ptr<SessionPool>> StorageConnector::pool(Partition partition, std::string session_name) {
  {
    // The lock is released before the first co_await, so the starts below never run under it. That
    // is why the map has to be checked again at the end.
    std::lock_guard lock(mu_);
    if (auto found = pools_.find(partition); found != pools_.end()) {
      auto held = found->second.lock();
      if (held && held->serves(session_name)) co_return held;
    }
  }
  auto name = std::make_shared<const std::string>(std::move(session_name));
  // One start per storage client, all at once. The members come in the
  // order the starts finish, and the first failure is told as soon as it
  // comes: the starts still running then go on to their end, and a session
  // one of them opens is stopped when its result goes.
  using Started = std::expected<std::shared_ptr<DirectSession>, ProtocolError>;
  vorn_base::runtime::DetachingJoinSet<Started> tasks;
  for (const auto& storage : storages_) {
    // weak_from_this gives the members their way back for invalidate and can_copy_from without
    // keeping the connector alive. It is empty unless a shared_ptr owns the connector.
    auto task = vorn_base::runtime::spawned_task(start_one(storage, weak_from_this(), name, partition));
    tasks.spawn(vorn_base::runtime::net_runtime(), std::move(task).into_awaitable());
  }
  std::vector<std::shared_ptr<DirectSession>> members;
  members.reserve(storages_.size());
  for (;;) {
    // The result has three layers, each checked before the next is opened: no task left, the task
    // itself failing or being cancelled, and the session start failing. Only then does the triple
    // dereference below reach the session.
    auto joined = co_await tasks.join_next();
    if (!joined) break;
    if (!*joined) {
      co_return std::unexpected(ProtocolError::internal_with_context(
          vorn_error_set::internal::StringError{joined->error().is_cancelled() ? std::string("task was cancelled")
                                                                               : joined->error().message},
          "session_start task join"));
    }
    if (!**joined) co_return std::unexpected(std::move(**joined).error());
    members.push_back(std::move(***joined));
  }
  // Reached only when all starts succeeded; one failure leaves the partition unmarked. It comes
  // before the pool is published, so a caller who gets the new pool can already copy from this
  // partition. It locks mu_ itself and so must stay outside the block below.
  mark_partition_authorized(partition);
  // The name is copied, not moved, because the check under the lock still reads it.
  auto made = std::make_shared<SessionPool>(name, std::move(members));
  std::shared_ptr<SessionPool> chosen;
  {
    std::lock_guard lock(mu_);
    // Creates an empty entry for a partition seen for the first time; its lock() gives null and
    // the new pool is stored.
    auto& entry = pools_[partition];
    if (auto held = entry.lock(); held && held->serves(*name)) {
      // Another caller won the race: its pool serves; this one's sessions
      // stop when `made` goes.
      chosen = std::move(held);
    } else {
      entry = made;
      chosen = made;
    }
  }
  co_return chosen;
}

// A successful start also clears an earlier refusal, so a partition refused once is not held back
// after it has opened.
void StorageConnector::mark_partition_authorized(Partition partition) {
  std::lock_guard lock(mu_);
  authorized_.insert(partition);
  refused_.erase(partition);
}

void StorageConnector::mark_partition_refused(Partition partition) {
  std::lock_guard lock(mu_);
  refused_.insert(partition);
}

bool StorageConnector::authorized(Partition partition) const {
  std::lock_guard lock(mu_);
  return authorized_.contains(partition);
}

bool StorageConnector::refused(Partition partition) const {
  std::lock_guard lock(mu_);
  return refused_.contains(partition);
}

void StorageConnector::invalidate_all() {
  // Declared outside the lock on purpose: if one of these references turns out to be the last, the
  // pool and its sessions are destroyed after mu_ is released.
  std::vector<std::shared_ptr<SessionPool>> pools;
  {
    std::lock_guard lock(mu_);
    for (auto& [partition, weak] : pools_) {
      if (auto held = weak.lock()) pools.push_back(std::move(held));
    }
    pools_.clear();
  }
  // Marks the pools directly rather than through a session's invalidate, which would lead back
  // into this method. Current holders can still finish their calls.
  for (const auto& pool : pools) pool->mark_invalidated();
}

// --- PendingSession ------------------------------------------------------------------

PendingSession::PendingSession(Resolver resolver) : resolver_(std::move(resolver)) {}

// Returns the session, running the resolver at most once at a time. The first check is the quick
// path and takes neither the latch nor the mutex. Callers who arrive during a resolve wait at the
// latch, then find the session or the kept failure; after a SlowDown they find neither, and the
// next one runs the resolver again.
ProtocolResult<std::shared_ptr<StorageSession>> PendingSession::resolve() {
  if (auto held = slot_.load()) co_return held;
  auto guard = co_await latch_.lock();
  // Another caller may have filled the slot while this one waited for the latch.
  if (auto held = slot_.load()) co_return held;
  uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    // Handed out as a clone, since the kept failure must stay for later callers.
    if (failure_) co_return std::unexpected(vorn_storage::store_access::clone(*failure_));
    // Snapshot to tell whether invalidate ran during the resolve: seen at 2 and a count of 3
    // afterwards means the result is outdated.
    seen = invalidations_;
  }
  // Runs under the latch but not under mu_, so invalidate can get through while the resolver is
  // still working.
  auto op = resolver_();
  auto resolved = co_await std::move(op);
  bool outdated = false;
  {
    // The comparison and the store share one lock with invalidate's increment and exchange.
    // Without it, an invalidate could fall between them and leave an outdated session in the slot.
    std::lock_guard lock(mu_);
    outdated = invalidations_ != seen;
    if (!outdated && resolved) slot_.store(*resolved);
    // SlowDown asks for a later try; any other failure stays until invalidate.
    if (!outdated && !resolved && !resolved.error().is<leaf::SlowDown>())
      failure_ = vorn_storage::store_access::clone(resolved.error());
  }
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // Invalidated while it resolved: its caller still gets it, but it is
  // invalidated as one found in the slot would have been, and not kept.
  if (outdated) (*resolved)->invalidate();
  co_return std::move(*resolved);
}

// Does not wait for the latch. The count goes up even when the slot is empty, which is how a
// resolve in progress learns that its result is outdated. Clearing the failure lets the next call
// try the resolver again.
void PendingSession::invalidate() {
  std::shared_ptr<StorageSession> held;
  {
    std::lock_guard lock(mu_);
    ++invalidations_;
    held = slot_.exchange(nullptr);
    failure_.reset();
  }
  // Called after mu_ is released, so the session's own invalidate, which may take other locks,
  // never runs under it.
  if (held) held->invalidate();
}

// Resolves ahead of the first real call and reports its error; a session that was not outdated
// stays in the slot for later calls.
ProtocolResult<void> PendingSession::ensure() {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return std::expected<void, ProtocolError>();
}

ProtocolResult<FragmentWithPayload> PendingSession::get(Address address, bool priority) {
  auto op = resolve();
  // The local shared_ptr keeps the session alive until the call ends, even if invalidate empties
  // the slot meanwhile. The other forwarding methods rely on the same thing.
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto call = (*session)->get(address, priority);
  co_return co_await std::move(call);
}

ProtocolResult<bool> PendingSession::verify(Address address, bool heal) {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto call = (*session)->verify(address, heal);
  co_return co_await std::move(call);
}

boost::asio::awaitable<bool> PendingSession::can_copy_from(Partition source_partition) {
  auto op = resolve();
  auto session = co_await std::move(op);
  // A bool has no room for the error, so a failed resolve reads as "cannot copy". Unless it was a
  // SlowDown or was outdated by an invalidate, the failure is kept and the next call returns it.
  if (!session) co_return false;
  auto call = (*session)->can_copy_from(source_partition);
  co_return co_await std::move(call);
}

ProtocolResult<void> PendingSession::copy(Partition source_partition, Address source_address, Context target_context) {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto call = (*session)->copy(source_partition, source_address, target_context);
  co_return co_await std::move(call);
}

ProtocolResult<void> PendingSession::put(std::optional<Bytes> payload, Address address, Fragment header) {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  // The payload waits in this coroutine's frame during the resolve and is given away only once
  // there is a session to take it.
  auto call = (*session)->put(std::move(payload), address, header);
  co_return co_await std::move(call);
}

ProtocolResult<Fragment> PendingSession::get_metadata(Address address) {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto call = (*session)->get_metadata(address);
  co_return co_await std::move(call);
}

ProtocolResult<std::vector<uint8_t>> PendingSession::query(std::vector<Address> addresses) {
  auto op = resolve();
  auto session = co_await std::move(op);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto call = (*session)->query(std::move(addresses));
  co_return co_await std::move(call);
}

}  // namespace vorn_transport::session
