// An in-process revision server behind the connection seam, over in-memory
// stores. Tests script the environment answer (a CompressionMode value), the
// user name, failures of the next calls and the broken mark, and read how
// many connects were made. Its storage sessions serve fragments (get, query
// status bytes, get_metadata, put, copy, verify with heal), its key/value
// service serves records, and its administration service obliterates;
// fragments can be held corrupt until a healing verify, and session calls
// can be scripted to fail. Its revision service answers branch queries
// from the branches it is given, and revision lists from the pages and
// histories it is given.
//
//   auto remote = std::make_shared<FakeRevisionRemote>();
//   remote->fail_next_connects(ProtocolFailure::SlowDown, 1);
//   auto conn = co_await remote->connect(request);
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-revision/src/protocol.h"

namespace quorrel_fakes {

namespace vp = vorn_revision::protocol;

// The failures a test can script. They are kept as plain enum values so they can sit in queues and
// maps, and protocol_failure turns one into a real protocol error at the moment a call fails.
enum class ProtocolFailure { SlowDown, NotAuthorized, NotAuthenticated, Maintenance, Disconnected, NotFound };

inline vp::ProtocolError protocol_failure(ProtocolFailure failure) {
  namespace leaf = vorn_base::error;
  // There is no default case, so a compiler with switch warnings on can point out a newly added
  // enumerator. Disconnected breaks out to the final return, which also gives the function a
  // result on the path after the switch.
  switch (failure) {
    case ProtocolFailure::SlowDown: return vp::ProtocolError(leaf::SlowDown{});
    case ProtocolFailure::NotAuthorized: return vp::ProtocolError(leaf::NotAuthorized{});
    case ProtocolFailure::NotAuthenticated: return vp::ProtocolError(leaf::NotAuthenticated{});
    case ProtocolFailure::Maintenance: return vp::ProtocolError(leaf::Maintenance{});
    case ProtocolFailure::NotFound: return vp::ProtocolError(leaf::NotFound{});
    case ProtocolFailure::Disconnected: break;
  }
  return vp::ProtocolError(leaf::Disconnected{});
}

// All server state lives in this one object, and the connections, pools, sessions and services it
// hands out hold a shared_ptr back to it. A fragment put through one connection is therefore
// visible through another, and the state outlives whichever handle is dropped first. Instances
// must be owned by a shared_ptr, because connect and connector call shared_from_this, which throws
// std::bad_weak_ptr otherwise.
class FakeRevisionRemote : public std::enable_shared_from_this<FakeRevisionRemote> {
 public:
  // The address its connections give for their remote.
  static constexpr std::string_view kRemoteText = "https://revisions.fake.invalid";

  // --- script ---
  void set_compression_mode(std::optional<uint32_t> mode) {
    std::lock_guard lock(mu_);
    compression_mode_ = mode;
  }
  // The authentication endpoint the connection advertises; empty: none.
  void set_auth_url(std::string url) {
    std::lock_guard lock(mu_);
    auth_url_ = std::move(url);
  }
  void set_user_name(std::string name) {
    std::lock_guard lock(mu_);
    user_name_ = std::move(name);
  }
  // The next `count` calls of any kind (connects, repository queries) fail so.
  void fail_next(ProtocolFailure failure, int count = 1) {
    std::lock_guard lock(mu_);
    // Failures queue behind those already scripted. After fail_next(SlowDown, 2) and
    // fail_next(Maintenance), the next two calls that draw from this queue fail with SlowDown, the
    // third with Maintenance, and the fourth goes through. A count of zero adds nothing.
    for (int i = 0; i < count; ++i) failures_.push_back(failure);
  }
  // The mark belongs to the server, so connections handed out earlier report it too. It changes
  // what is_broken answers and nothing else: calls on a connection marked broken are still served.
  void set_broken(bool broken) { broken_.store(broken); }
  bool broken() const { return broken_.load(); }
  // The repository record the server answers for `id`.
  void hold_repository(vorn_base::types::Partition id, std::string name, vorn_base::types::Hash metadata) {
    std::lock_guard lock(mu_);
    // A second record for the same id replaces the first. Repo::create also goes through here, so
    // creating an id that is already held overwrites its name and metadata instead of failing.
    repositories_[id] = vp::RepositoryData{id, std::move(name), metadata};
  }

  // The repository record the server holds for `id`, if any.
  std::optional<vp::RepositoryData> held_repository(vorn_base::types::Partition id) const {
    std::lock_guard lock(mu_);
    auto it = repositories_.find(id);
    if (it == repositories_.end()) return std::nullopt;
    return it->second;
  }

  // A fragment the server holds.
  void hold_fragment(vorn_base::types::Address address, vorn_base::types::Fragment header,
                     vorn_base::types::Bytes payload) {
    std::lock_guard lock(mu_);
    // The address is taken as given and the payload is not hashed, so a test may pair any bytes
    // with any hash. Holding the same address again replaces both header and payload.
    fragments_[address] = {header, std::move(payload)};
  }
  // Served with a flipped first byte until a verify with heal repairs it.
  void corrupt_until_healed(vorn_base::types::Address address) {
    std::lock_guard lock(mu_);
    // The mark is kept apart from the stored bytes, which stay intact. It applies to this exact
    // address: the same hash under another context is served unchanged, and a mark on an address
    // that holds no fragment has no effect on get, which answers NotFound first.
    corrupt_.insert(address);
  }
  bool holds_fragment(vorn_base::types::Address address) const {
    std::lock_guard lock(mu_);
    return fragments_.count(address) != 0;
  }
  // The next `count` storage-session and key/value calls fail so.
  void fail_next_session_calls(ProtocolFailure failure, int count = 1) {
    // This queue is separate from the one fail_next fills. Besides session and key/value calls, a
    // pool's ensure_storage and the administration service's obliterate also draw from it, so they
    // use up scripted failures as well.
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) session_failures_.push_back(failure);
  }
  // Queries answer one status byte fewer than asked for.
  void answer_short_queries(bool shorter) { short_queries_.store(shorter); }
  std::optional<vorn_base::types::Hash> value(vorn_base::types::Hash key, uint32_t key_type) const {
    std::lock_guard lock(mu_);
    auto it = values_.find({key, key_type});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // A branch the revision service answers queries for, by id or by name.
  void hold_branch(std::string name, vp::BranchQueryResponse branch) {
    std::lock_guard lock(mu_);
    // The map is keyed by branch id, so holding the same id again renames or moves that branch.
    // Two ids may share a name; a query by name then answers the one whose id sorts first.
    branches_[branch.id] = {std::move(name), branch};
  }
  // The next `count` branch queries fail so.
  void fail_next_branch_queries(ProtocolFailure failure, int count = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) query_failures_.push_back(failure);
  }
  // While set, asking the connection for its revision service fails so.
  void refuse_revision_service(std::optional<ProtocolFailure> failure) {
    std::lock_guard lock(mu_);
    // The setting stays until it is cleared with nullopt, unlike the counted failure queues. It is
    // read when a connection is asked for the service, so a service handed out earlier keeps
    // answering.
    revision_refusal_ = failure;
  }
  int branch_queries() const { return branch_queries_.load(); }

  // The page a revision list from `start` is answered with, before any history.
  void hold_revision_page(vorn_base::types::Hash start, vp::RevisionListResponse page) {
    std::lock_guard lock(mu_);
    // Pages are looked up by exact start revision, so a scripted page covers that one start. A
    // continuation it names needs its own page, or a place in the history, to be answered.
    pages_[start] = std::move(page);
  }
  // A first-parent history, newest first, served in pages of at most
  // `page_size` items: a list from one of its revisions holds that one and
  // those below it, and continues at the next (zero after the oldest).
  void hold_history(std::vector<vp::RevisionItem> newest_first, size_t page_size) {
    std::lock_guard lock(mu_);
    history_ = std::move(newest_first);
    // The size is raised to at least one. With a size of zero a page would hold no items and name
    // its own start as the continuation, so a caller following the pages would never advance.
    page_size_ = std::max<size_t>(page_size, 1);
  }
  // The revisions that lists were asked from, in order.
  std::vector<vorn_base::types::Hash> revision_list_starts() const {
    std::lock_guard lock(mu_);
    return list_starts_;
  }

  // Branches of one partition (a linked repository's), answered before the
  // ones `hold_branch` gives every partition.
  void hold_branch_in(vorn_base::types::Partition partition, std::string name, vp::BranchQueryResponse branch) {
    std::lock_guard lock(mu_);
    partition_branches_[{partition, branch.id}] = {std::move(name), branch};
  }
  // A branch the revision service created, as it was asked.
  struct CreatedBranch {
    vorn_base::types::Partition partition;
    vorn_base::types::Context id;
    std::string name;
    std::string category;
    std::string creator;
    std::vector<vorn_base::types::BranchPoint> stack;
  };
  // Branch creation in `partition` fails so until the script is cleared.
  void fail_branch_creates_in(vorn_base::types::Partition partition, std::optional<ProtocolFailure> failure) {
    std::lock_guard lock(mu_);
    // The failure is tied to a partition and lasts, so creates in other partitions go on working.
    // A refused create leaves no trace in created_branches.
    if (failure) {
      create_failures_[partition] = *failure;
    } else {
      create_failures_.erase(partition);
    }
  }
  // The next `count` branch deletions fail so.
  void fail_next_branch_deletes(ProtocolFailure failure, int count = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) delete_failures_.push_back(failure);
  }
  std::vector<CreatedBranch> created_branches() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  // (partition, branch) of every deletion the service carried out.
  std::vector<std::pair<vorn_base::types::Partition, vorn_base::types::Context>> deleted_branches() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }

  // Counts the calls that pass through take_session_failure, including those that then fail. A
  // retry after a scripted failure therefore shows up as a second call.
  int session_calls() const { return session_calls_.load(); }
  int gets() const { return gets_.load(); }
  int heals() const { return heals_.load(); }
  // Failed attempts are included, since the count moves before the scripted failure is drawn.
  // Connections made by connect_module are not.
  int connects() const { return connects_.load(); }
  int session_pool_calls() const { return session_pool_calls_.load(); }
  // Pools made by a connection's storage connector, and the storage
  // connections made sure of before.
  int connector_pool_calls() const { return connector_pool_calls_.load(); }
  int storage_connects() const { return storage_connects_.load(); }
  int invalidations() const { return invalidations_.load(); }
  // The session names pools and sessions were asked for, in call order.
  std::vector<std::string> session_names() const {
    std::lock_guard lock(mu_);
    return session_names_;
  }
  // Connection::session, Connection::session_pool and the storage connector's session_pool record
  // here. It takes mu_ itself, so it must not be called with mu_ held.
  void note_session_name(std::string name) {
    std::lock_guard lock(mu_);
    session_names_.push_back(std::move(name));
  }

  // The connector the transport slot or a RemoteConnections table is given.
  boost::asio::awaitable<vp::ConnectResult> connect(vp::ConnectRequest request) {
    // The body of an asio awaitable runs when it is awaited, so the count moves and a failure is
    // consumed at that point, not when connect is called.
    connects_.fetch_add(1);
    auto failure = take_failure();
    if (failure) co_return std::unexpected(protocol_failure(*failure));
    // Each successful connect makes a fresh connection bound to the requested partition, with its
    // own pool and permits but the shared server state. Conn is defined further down, which works
    // because member function bodies are compiled as if the class were complete.
    co_return std::make_shared<Conn>(shared_from_this(), request.partition);
  }
  vp::Connector connector() {
    // The closure holds a strong reference, so whoever keeps the connector also keeps the server
    // and its scripted state alive.
    auto self = shared_from_this();
    return [self](vp::ConnectRequest request) { return self->connect(std::move(request)); };
  }

  // The gate that session, key/value and obliterate calls pass first: it counts the call and then
  // pops at most one scripted failure. It locks mu_, which is not recursive, so callers run it
  // before taking the lock themselves; calling it under the lock would deadlock.
  std::optional<ProtocolFailure> take_session_failure() {
    session_calls_.fetch_add(1);
    std::lock_guard lock(mu_);
    if (session_failures_.empty()) return std::nullopt;
    auto f = session_failures_.front();
    session_failures_.pop_front();
    return f;
  }

  // The same pattern for connects and repository queries, but without a count. Because both draw
  // from one queue, a test that scripts a failure for a query must connect first, or the connect
  // will use it up.
  std::optional<ProtocolFailure> take_failure() {
    std::lock_guard lock(mu_);
    if (failures_.empty()) return std::nullopt;
    auto f = failures_.front();
    failures_.pop_front();
    return f;
  }

 private:
  // Like the other nested classes, it may reach the private members of FakeRevisionRemote, since a
  // nested class has a member's access. That is why the methods here lock remote_->mu_ directly.
  class Repo final : public vp::Repository {
   public:
    explicit Repo(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    vp::ProtocolResult<vp::RepositoryData> query(vorn_base::types::Partition id) override {
      auto failure = remote_->take_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      auto it = remote_->repositories_.find(id);
      if (it == remote_->repositories_.end())
        co_return std::unexpected(vp::ProtocolError(vorn_base::error::NotFound{}));
      co_return it->second;
    }
    vp::ProtocolResult<void> create(vp::RepositoryCreate request) override {
      // The metadata starts as the zero hash. hold_repository does its own locking, so none is
      // taken here, and no scripted failure is drawn: a creation succeeds even while failures are
      // queued.
      remote_->hold_repository(request.id, request.name, vorn_base::types::Hash::zero());
      co_return std::expected<void, vp::ProtocolError>{};
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

  using Address = vorn_base::types::Address;
  using Bytes = vorn_base::types::Bytes;
  using Fragment = vorn_base::types::Fragment;
  using Hash = vorn_base::types::Hash;
  template <class T>
  using PR = vp::ProtocolResult<T>;
  static vp::ProtocolError not_found() { return vp::ProtocolError(vorn_base::error::NotFound{}); }

  // Sessions keep no state of their own, so it makes no difference which one a call arrives
  // through. The failing calls share a pattern: draw a scripted failure, then lock, then work on
  // the server's maps until the coroutine returns. There is no co_await while the lock is held, so
  // the mutex is not kept across a suspension.
  class Session final : public vorn_storage::store_access::StorageSession {
   public:
    explicit Session(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    PR<void> ensure() override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      co_return std::expected<void, vp::ProtocolError>{};
    }
    void invalidate() override {}
    PR<vorn_base::types::FragmentWithPayload> get(Address address, bool) override {
      // Counted ahead of the failure check, so gets() includes attempts that fail or find nothing.
      remote_->gets_.fetch_add(1);
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      auto it = remote_->fragments_.find(address);
      if (it == remote_->fragments_.end()) co_return std::unexpected(not_found());
      if (remote_->corrupt_.count(address) == 0) co_return it->second;
      // The flip is made on a copy, so the stored payload stays good and a heal has nothing to
      // rewrite. A first byte of 0x41 is served as 0xbe, while the header goes out unchanged. An
      // empty payload has no byte to flip and is served as it is.
      std::vector<uint8_t> bad(it->second.second.span().begin(), it->second.second.span().end());
      if (!bad.empty()) bad[0] ^= 0xff;
      co_return vorn_base::types::FragmentWithPayload{it->second.first, Bytes::copy_from(bad)};
    }
    PR<bool> verify(Address address, bool heal) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      // True means that this very call removed a corrupt mark. The short circuit matters: without
      // heal, erase is not reached and the mark stays. A second healing verify of the same address
      // answers false and leaves heals() where it was.
      if (!heal || remote_->corrupt_.erase(address) == 0) co_return false;
      remote_->heals_.fetch_add(1);
      co_return true;
    }
    boost::asio::awaitable<bool> can_copy_from(vorn_base::types::Partition) override { co_return true; }
    PR<void> copy(vorn_base::types::Partition, Address source, vorn_base::types::Context target) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      auto it = remote_->fragments_.find(source);
      if (it == remote_->fragments_.end()) co_return std::unexpected(not_found());
      // The header and true bytes are duplicated under the same hash with the new context, and the
      // source stays in place. A corrupt mark on the source does not travel with the copy, because
      // marks are per address.
      auto copied = it->second;
      remote_->fragments_[Address{source.hash, target}] = std::move(copied);
      co_return std::expected<void, vp::ProtocolError>{};
    }
    PR<void> put(std::optional<Bytes> payload, Address address, Fragment header) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      // Checked before anything is recorded, so a refused put appears neither in puts() nor in
      // last_put_header().
      if (remote_->put_refusal_) co_return std::unexpected(protocol_failure(*remote_->put_refusal_));
      // Recorded before the payload is resolved, so a put that then ends in NotFound for lack of
      // bytes is still counted and its header is still remembered.
      ++remote_->puts_[address];
      remote_->last_put_header_ = header;
      // A put without bytes reuses content the server already holds under the same hash, in
      // whatever context. For example, with hash H held in context 1, a put of H for context 2
      // without a payload stores the caller's header with context 1's bytes. If no address has
      // that hash, the answer is NotFound and nothing is stored.
      if (!payload) {
        for (const auto& [held, fragment] : remote_->fragments_) {
          if (held.hash == address.hash) payload = fragment.second;
        }
        if (!payload) co_return std::unexpected(not_found());
      }
      remote_->fragments_[address] = {header, std::move(*payload)};
      co_return std::expected<void, vp::ProtocolError>{};
    }
    PR<Fragment> get_metadata(Address address) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      auto it = remote_->fragments_.find(address);
      if (it == remote_->fragments_.end()) co_return std::unexpected(not_found());
      co_return it->second.first;
    }
    PR<std::vector<uint8_t>> query(std::vector<Address> addresses) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      std::vector<uint8_t> statuses;
      for (const auto& address : addresses) {
        // The status is 2 when no held address has the hash, 1 when the hash is held under another
        // context, and 0 when the exact address is held. With H held in context 1, asking for H in
        // context 1, H in context 2 and an unheld hash gives 0, 1, 2. Statuses follow the order of
        // the request, and repeated addresses get one byte each.
        uint8_t status = 2;
        for (const auto& [held, fragment] : remote_->fragments_) {
          if (held == address) {
            status = 0;
            break;
          }
          // The scan goes on after a hash match, because the exact address may come later in the
          // map and has to win over status 1.
          if (held.hash == address.hash) status = 1;
        }
        statuses.push_back(status);
      }
      // The last byte is the one dropped, so the remaining ones still line up with their
      // addresses. For three addresses the answer holds the first two statuses.
      if (remote_->short_queries_.load() && !statuses.empty()) statuses.pop_back();
      co_return statuses;
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

  // Records are keyed by hash and key type together, so the same hash under two types names two
  // records. The leading integer of each call is ignored, which makes the records common to all
  // pools and connections.
  class KeyValue final : public vp::Storage {
   public:
    explicit KeyValue(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    PR<Hash> mutable_load(uint64_t, Hash key, uint32_t key_type) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      // value() takes mu_ itself, so this method does not lock; adding a lock guard around the
      // call would deadlock.
      auto held = remote_->value(key, key_type);
      if (!held) co_return std::unexpected(not_found());
      co_return *held;
    }
    PR<void> mutable_store(uint64_t, Hash key, Hash value, uint32_t key_type) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      remote_->values_[{key, key_type}] = value;
      co_return std::expected<void, vp::ProtocolError>{};
    }
    PR<Hash> mutable_compare_and_swap(uint64_t, Hash key, Hash expected, Hash new_value, uint32_t key_type) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      Hash& slot = remote_->values_[{key, key_type}];
      // The old value is copied out because slot is a reference that the next line may overwrite.
      // The caller learns the outcome by comparing the answer with what it expected: with A held,
      // swapping A for B answers A and stores B, while expecting C answers A and leaves it. The
      // lock covers both the read and the write, so two swaps cannot both win from the same old
      // value.
      const Hash before = slot;
      if (before == expected) slot = new_value;
      co_return before;
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

  // A pool holds just its index counter; the sessions and key/value services it makes are new
  // objects over the same server. session() neither records a name nor draws a failure, so a
  // scripted one surfaces at the first call on the session.
  class Pool final : public vp::SessionPool {
   public:
    explicit Pool(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    // Indexes start at 0 and grow by one within a pool; a new pool starts again at 0. The atomic
    // gives concurrent callers distinct values.
    uint64_t next_index() override { return next_++; }
    bool serves(std::string_view) const override { return true; }
    std::shared_ptr<vorn_storage::store_access::StorageSession> session() override {
      return std::make_shared<Session>(remote_);
    }
    PR<std::pair<std::shared_ptr<vp::Storage>, uint64_t>> ensure_storage() override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      co_return std::pair{std::static_pointer_cast<vp::Storage>(std::make_shared<KeyValue>(remote_)), uint64_t{1}};
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
    std::atomic<uint64_t> next_{0};
  };

  // Every call makes a new pool.
  class Connector final : public vp::StorageConnector {
   public:
    explicit Connector(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    vp::ProtocolResult<std::shared_ptr<vp::SessionPool>> session_pool(vorn_base::types::Partition,
                                                                      std::string name) override {
      remote_->connector_pool_calls_.fetch_add(1);
      remote_->note_session_name(std::move(name));
      co_return std::make_shared<Pool>(remote_);
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

  // Branch queries, creation and deletion; the rest of the service is not
  // modelled here. A created branch's head is its first branch point's revision.
  class RevisionService final : public vp::Revision {
   public:
    RevisionService(std::shared_ptr<FakeRevisionRemote> remote, vorn_base::types::Partition partition)
        : remote_(std::move(remote)), partition_(partition) {}
    PR<Hash> branch_create(vorn_base::types::Context id, std::string name, std::string category, std::string creator,
                           std::vector<vorn_base::types::BranchPoint> stack) override {
      std::lock_guard lock(remote_->mu_);
      // Looked up under the service's own partition and left in the map, so repeated attempts keep
      // failing until the test clears the entry.
      auto failing = remote_->create_failures_.find(partition_);
      if (failing != remote_->create_failures_.end()) co_return std::unexpected(protocol_failure(failing->second));
      vp::BranchQueryResponse branch;
      branch.id = id;
      // Takes the first entry of the stack, so a stack of points at revisions R5 and R2 gives a
      // branch whose latest is R5. An empty stack gives the zero hash.
      branch.latest = stack.empty() ? Hash::zero() : stack.front().revision;
      // The name is copied here and moved only in the next statement; swapping the two would store
      // an empty or unspecified name for queries. Creating an id that already exists in the
      // partition replaces the earlier branch, while created_ keeps both requests.
      remote_->partition_branches_[{partition_, id}] = {name, branch};
      remote_->created_.push_back(
          CreatedBranch{partition_, id, std::move(name), std::move(category), std::move(creator), std::move(stack)});
      co_return branch.latest;
    }
    PR<void> branch_delete(vorn_base::types::Context id) override {
      std::lock_guard lock(remote_->mu_);
      // A scripted failure is used up before the branch is looked up, so the branch survives it,
      // and deleting an unknown id consumes one too. The queue is shared by all partitions.
      if (!remote_->delete_failures_.empty()) {
        auto failure = remote_->delete_failures_.front();
        remote_->delete_failures_.pop_front();
        co_return std::unexpected(protocol_failure(failure));
      }
      // Just this partition's own branches can be deleted. One given through hold_branch answers
      // NotFound here and stays visible to queries, and deleted_ records the deletions that
      // removed something.
      if (remote_->partition_branches_.erase({partition_, id}) == 0) co_return std::unexpected(not_found());
      remote_->deleted_.emplace_back(partition_, id);
      co_return std::expected<void, vp::ProtocolError>{};
    }
    PR<vp::BranchQueryResponse> branch_query(std::optional<vorn_base::types::Context> id,
                                             std::optional<std::string> name) override {
      remote_->branch_queries_.fetch_add(1);
      std::lock_guard lock(remote_->mu_);
      if (!remote_->query_failures_.empty()) {
        auto failure = remote_->query_failures_.front();
        remote_->query_failures_.pop_front();
        co_return std::unexpected(protocol_failure(failure));
      }
      // A partition's own branches are searched first, so they shadow a common branch with the
      // same id or name; once such a branch is deleted, the common one answers again.
      for (const auto& [key, held] : remote_->partition_branches_) {
        if (key.first != partition_) continue;
        // An id takes precedence: when both are given the name is ignored, and a query with
        // neither matches nothing and ends in NotFound.
        if ((id && *id == key.second) || (!id && name && *name == held.first)) co_return held.second;
      }
      for (const auto& [held_id, held] : remote_->branches_) {
        if ((id && *id == held_id) || (!id && name && *name == held.first)) co_return held.second;
      }
      co_return std::unexpected(not_found());
    }
    PR<vp::BranchPushResponse> branch_push(vorn_base::types::Context, Hash, bool, bool) override {
      co_return std::unexpected(unsupported());
    }
    PR<std::vector<vp::RemoteBranch>> branch_list() override { co_return std::unexpected(unsupported()); }
    PR<std::optional<std::vector<vp::RemoteBranch>>> branch_list_bounded(size_t) override {
      co_return std::unexpected(unsupported());
    }
    PR<vp::RevisionListResponse> revision_list(vp::RevisionListStart start) override {
      const Hash* from = std::get_if<Hash>(&start);
      // A start that is not a revision hash is turned away before it is recorded, so it does not
      // appear in revision_list_starts(). A start that is later not found does.
      if (from == nullptr) co_return std::unexpected(unsupported());
      std::lock_guard lock(remote_->mu_);
      remote_->list_starts_.push_back(*from);
      // Scripted pages win over the history, which lets a test replace one page in the middle of
      // an otherwise regular walk.
      auto scripted = remote_->pages_.find(*from);
      if (scripted != remote_->pages_.end()) co_return scripted->second;
      const auto& history = remote_->history_;
      for (size_t at = 0; at < history.size(); ++at) {
        if (history[at].signature != *from) continue;
        // With five revisions r0 to r4 and a page size of 2, a list from r2 covers positions 2 and
        // 3 and continues at r4. The list from r4 has its end cut to 5, holds r4 alone and
        // continues at zero, which tells the caller to stop.
        const size_t end = std::min(history.size(), at + remote_->page_size_);
        vp::RevisionListResponse page;
        page.items.assign(history.begin() + static_cast<std::ptrdiff_t>(at),
                          history.begin() + static_cast<std::ptrdiff_t>(end));
        page.signature_backward = end < history.size() ? history[end].signature : Hash::zero();
        co_return page;
      }
      co_return std::unexpected(not_found());
    }
    PR<Hash> branch_metadata_get(vorn_base::types::Context) override { co_return std::unexpected(unsupported()); }
    PR<vp::MetadataSetResult> branch_metadata_set(vorn_base::types::Context, Hash, Hash) override {
      co_return std::unexpected(unsupported());
    }

   private:
    // Distinct from NotFound, so a test that strays into an operation the fake does not model can
    // tell that apart from a missing branch or revision.
    static vp::ProtocolError unsupported() { return vp::ProtocolError(vorn_base::error::NotSupported{}); }
    std::shared_ptr<FakeRevisionRemote> remote_;
    vorn_base::types::Partition partition_;
  };

  class AdminService final : public vp::Admin {
   public:
    explicit AdminService(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    PR<void> obliterate(Address address) override {
      auto failure = remote_->take_session_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      // Removes the one exact address. The same hash under other contexts stays, so a later status
      // query for the removed address can answer 1 rather than 2. Obliterating an address that is
      // not held is NotFound.
      if (remote_->fragments_.erase(address) == 0) co_return std::unexpected(not_found());
      co_return std::expected<void, vp::ProtocolError>{};
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

 public:
  // This public block comes after the private aliases because its return types use Fragment and
  // Address, which must be declared before they appear in a member's signature.
  std::optional<Fragment> last_put_header() const {
    std::lock_guard lock(mu_);
    return last_put_header_;
  }
  // How many fragment puts reached the server, per address.
  std::map<Address, int> puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // While set, fragment puts fail so (nothing else does).
  void refuse_puts(std::optional<ProtocolFailure> failure) {
    std::lock_guard lock(mu_);
    put_refusal_ = failure;
  }

 private:
  // Holds its partition, a lazily made pool and a lazily made semaphore; its other answers come
  // from the shared server. Changes to the script therefore reach connections that are already
  // open.
  class Conn final : public vp::Connection {
   public:
    Conn(std::shared_ptr<FakeRevisionRemote> remote, vorn_base::types::Partition partition)
        : remote_(std::move(remote)), partition_(partition) {}
    bool is_broken() const override { return remote_->broken(); }
    std::optional<vp::EnvironmentAnswer> environment() const override {
      std::lock_guard lock(remote_->mu_);
      // An answer is given even when nothing was scripted; the mode is then absent and the
      // endpoint text empty. Both are read under one lock, but set_compression_mode and
      // set_auth_url each lock separately, so a reader may see one change before the other.
      return vp::EnvironmentAnswer{remote_->compression_mode_, remote_->auth_url_};
    }
    std::string user_name() const override {
      std::lock_guard lock(remote_->mu_);
      return remote_->user_name_;
    }
    std::string remote_text() const override { return std::string(kRemoteText); }
    bool storage_refused() const override { return false; }
    void invalidate_all_sessions() override { remote_->invalidations_.fetch_add(1); }
    vp::ProtocolResult<void> ensure_storage_connected() override {
      remote_->storage_connects_.fetch_add(1);
      co_return std::expected<void, vp::ProtocolError>{};
    }
    std::shared_ptr<vp::StorageConnector> storage_connector() override { return std::make_shared<Connector>(remote_); }
    vp::ProtocolResult<std::shared_ptr<vp::SessionPool>> session_pool(std::string name,
                                                                      vorn_base::types::Partition) override {
      remote_->session_pool_calls_.fetch_add(1);
      remote_->note_session_name(std::move(name));
      std::lock_guard lock(pool_mu_);
      // The pool is made on the first request and shared by later ones on this connection,
      // whatever name or partition they give. The name is still recorded each time, so a test can
      // see requests that got the cached pool. This differs from storage_connector(), whose
      // session_pool makes a new pool per call.
      if (!pool_) pool_ = std::make_shared<Pool>(remote_);
      co_return pool_;
    }
    std::shared_ptr<platform::async::Semaphore> cache_get_permits(size_t permits) override {
      std::lock_guard lock(pool_mu_);
      // Zero permits gives no semaphore and leaves the cached one alone. Otherwise the first count
      // fixes the size: asking for 4 and later for 8 returns the same semaphore made with 4.
      if (permits == 0) return nullptr;
      if (!permits_) permits_ = std::make_shared<platform::async::Semaphore>(permits);
      return permits_;
    }
    vp::ProtocolResult<std::shared_ptr<vp::Connection>> connect_module(vorn_base::types::Partition id) override {
      // The new connection shares the server but not this one's pool or permits. It bypasses the
      // outer connect, so it neither raises connects() nor draws a scripted failure.
      co_return std::make_shared<Conn>(remote_, id);
    }
    vp::ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>> session(vorn_base::types::Partition,
                                                                                            std::string name) override {
      remote_->note_session_name(std::move(name));
      co_return std::static_pointer_cast<vorn_storage::store_access::StorageSession>(
          std::make_shared<Session>(remote_));
    }
    vp::ProtocolResult<std::shared_ptr<vp::Repository>> repository() override {
      co_return std::static_pointer_cast<vp::Repository>(std::make_shared<Repo>(remote_));
    }
    vp::ProtocolResult<std::shared_ptr<vp::Admin>> admin() override {
      co_return std::static_pointer_cast<vp::Admin>(std::make_shared<AdminService>(remote_));
    }
    vp::ProtocolResult<std::shared_ptr<vp::Revision>> revision() override {
      std::optional<ProtocolFailure> refusal;
      {
        std::lock_guard lock(remote_->mu_);
        // The refusal is copied out under the lock and acted on after it is released, so the error
        // or the service is built without holding mu_.
        refusal = remote_->revision_refusal_;
      }
      if (refusal) co_return std::unexpected(protocol_failure(*refusal));
      co_return std::static_pointer_cast<vp::Revision>(std::make_shared<RevisionService>(remote_, partition_));
    }
    vorn_base::types::Partition partition() const { return partition_; }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
    vorn_base::types::Partition partition_;
    std::mutex pool_mu_;
    // pool_mu_ is per connection and separate from mu_. session_pool records the name, which locks
    // mu_, before taking pool_mu_, so the two are not held together and no lock order between them
    // is needed.
    std::shared_ptr<vp::SessionPool> pool_;                // guarded by pool_mu_
    std::shared_ptr<platform::async::Semaphore> permits_;  // guarded by pool_mu_
  };

  // Mutable so that const readers can lock it. Accessors return copies of the guarded containers,
  // so a test can inspect them while other threads go on changing the server.
  mutable std::mutex mu_;
  std::optional<uint32_t> compression_mode_;                                                       // guarded by mu_
  std::string auth_url_;                                                                           // guarded by mu_
  std::string user_name_ = "fake-user";                                                            // guarded by mu_
  std::deque<ProtocolFailure> failures_;                                                           // guarded by mu_
  std::map<vorn_base::types::Partition, vp::RepositoryData> repositories_;                         // guarded by mu_
  std::map<Address, vorn_base::types::FragmentWithPayload> fragments_;                             // guarded by mu_
  std::set<Address> corrupt_;                                                                      // guarded by mu_
  std::map<std::pair<Hash, uint32_t>, Hash> values_;                                               // guarded by mu_
  std::deque<ProtocolFailure> session_failures_;                                                   // guarded by mu_
  std::optional<Fragment> last_put_header_;                                                        // guarded by mu_
  std::map<Address, int> puts_;                                                                    // guarded by mu_
  std::optional<ProtocolFailure> put_refusal_;                                                     // guarded by mu_
  std::map<vorn_base::types::Context, std::pair<std::string, vp::BranchQueryResponse>> branches_;  // guarded by mu_
  std::deque<ProtocolFailure> query_failures_;                                                     // guarded by mu_
  std::optional<ProtocolFailure> revision_refusal_;                                                // guarded by mu_
  std::map<std::pair<vorn_base::types::Partition, vorn_base::types::Context>,
           std::pair<std::string, vp::BranchQueryResponse>>
      partition_branches_;                                                                  // guarded by mu_
  std::map<vorn_base::types::Partition, ProtocolFailure> create_failures_;                  // guarded by mu_
  std::deque<ProtocolFailure> delete_failures_;                                             // guarded by mu_
  std::vector<CreatedBranch> created_;                                                      // guarded by mu_
  std::vector<std::pair<vorn_base::types::Partition, vorn_base::types::Context>> deleted_;  // guarded by mu_
  std::map<vorn_base::types::Hash, vp::RevisionListResponse> pages_;                        // guarded by mu_
  std::vector<vp::RevisionItem> history_;                                                   // guarded by mu_
  size_t page_size_ = 1;                                                                    // guarded by mu_
  std::vector<vorn_base::types::Hash> list_starts_;                                         // guarded by mu_
  std::vector<std::string> session_names_;                                                  // guarded by mu_
  // The counters and flags from here on are atomics, so they can be read or bumped without mu_.
  // Each is consistent by itself; reading two of them gives no joint snapshot while calls are
  // still running.
  std::atomic<int> branch_queries_{0};
  std::atomic<bool> short_queries_{false};
  std::atomic<int> session_calls_{0};
  std::atomic<int> gets_{0};
  std::atomic<int> heals_{0};
  std::atomic<bool> broken_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> session_pool_calls_{0};
  std::atomic<int> connector_pool_calls_{0};
  std::atomic<int> storage_connects_{0};
  std::atomic<int> invalidations_{0};
};

}  // namespace quorrel_fakes
