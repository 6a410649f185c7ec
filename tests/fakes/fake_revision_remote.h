// An in-process revision server behind the connection seam, over in-memory
// stores. Tests script the environment answer (a CompressionMode value), the
// user name, failures of the next calls and the broken mark, and read how
// many connects were made.
//
//   auto remote = std::make_shared<FakeRevisionRemote>();
//   remote->fail_next_connects(ProtocolFailure::SlowDown, 1);
//   auto conn = co_await remote->connect(request);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-revision/src/protocol.h"

namespace quorrel_fakes {

namespace vp = vorn_revision::protocol;

enum class ProtocolFailure { SlowDown, NotAuthorized, NotAuthenticated, Maintenance, Disconnected };

inline vp::ProtocolError protocol_failure(ProtocolFailure failure) {
  namespace leaf = vorn_base::error;
  switch (failure) {
    case ProtocolFailure::SlowDown:
      return vp::ProtocolError(leaf::SlowDown{});
    case ProtocolFailure::NotAuthorized:
      return vp::ProtocolError(leaf::NotAuthorized{});
    case ProtocolFailure::NotAuthenticated:
      return vp::ProtocolError(leaf::NotAuthenticated{});
    case ProtocolFailure::Maintenance:
      return vp::ProtocolError(leaf::Maintenance{});
    case ProtocolFailure::Disconnected:
      break;
  }
  return vp::ProtocolError(leaf::Disconnected{});
}

class FakeRevisionRemote : public std::enable_shared_from_this<FakeRevisionRemote> {
 public:
  // --- script ---
  void set_compression_mode(std::optional<uint32_t> mode) {
    std::lock_guard lock(mu_);
    compression_mode_ = mode;
  }
  void set_user_name(std::string name) {
    std::lock_guard lock(mu_);
    user_name_ = std::move(name);
  }
  // The next `count` calls of any kind (connects, repository queries) fail so.
  void fail_next(ProtocolFailure failure, int count = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) failures_.push_back(failure);
  }
  void set_broken(bool broken) { broken_.store(broken); }
  bool broken() const { return broken_.load(); }
  // The repository record the server answers for `id`.
  void hold_repository(vorn_base::types::Partition id, std::string name, vorn_base::types::Hash metadata) {
    std::lock_guard lock(mu_);
    repositories_[id] = vp::RepositoryData{id, std::move(name), metadata};
  }

  int connects() const { return connects_.load(); }
  int session_pool_calls() const { return session_pool_calls_.load(); }
  int invalidations() const { return invalidations_.load(); }

  // The connector the transport slot or a RemoteConnections table is given.
  boost::asio::awaitable<vp::ConnectResult> connect(vp::ConnectRequest request) {
    connects_.fetch_add(1);
    auto failure = take_failure();
    if (failure) co_return std::unexpected(protocol_failure(*failure));
    co_return std::make_shared<Conn>(shared_from_this(), request.partition);
  }
  vp::Connector connector() {
    auto self = shared_from_this();
    return [self](vp::ConnectRequest request) { return self->connect(std::move(request)); };
  }

  std::optional<ProtocolFailure> take_failure() {
    std::lock_guard lock(mu_);
    if (failures_.empty()) return std::nullopt;
    auto f = failures_.front();
    failures_.pop_front();
    return f;
  }

 private:
  class Repo final : public vp::Repository {
   public:
    explicit Repo(std::shared_ptr<FakeRevisionRemote> remote) : remote_(std::move(remote)) {}
    vp::ProtocolResult<vp::RepositoryData> query(vorn_base::types::Partition id) override {
      auto failure = remote_->take_failure();
      if (failure) co_return std::unexpected(protocol_failure(*failure));
      std::lock_guard lock(remote_->mu_);
      auto it = remote_->repositories_.find(id);
      if (it == remote_->repositories_.end()) co_return std::unexpected(vp::ProtocolError(vorn_base::error::NotFound{}));
      co_return it->second;
    }
    vp::ProtocolResult<void> create(vp::RepositoryCreate request) override {
      remote_->hold_repository(request.id, request.name, vorn_base::types::Hash::zero());
      co_return std::expected<void, vp::ProtocolError>{};
    }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
  };

  class Conn final : public vp::Connection {
   public:
    Conn(std::shared_ptr<FakeRevisionRemote> remote, vorn_base::types::Partition partition)
        : remote_(std::move(remote)), partition_(partition) {}
    bool is_broken() const override { return remote_->broken(); }
    std::optional<vp::EnvironmentAnswer> environment() const override {
      std::lock_guard lock(remote_->mu_);
      return vp::EnvironmentAnswer{remote_->compression_mode_};
    }
    std::string user_name() const override {
      std::lock_guard lock(remote_->mu_);
      return remote_->user_name_;
    }
    bool storage_refused() const override { return false; }
    void invalidate_all_sessions() override { remote_->invalidations_.fetch_add(1); }
    vp::ProtocolResult<void> ensure_storage_connected() override { co_return std::expected<void, vp::ProtocolError>{}; }
    std::shared_ptr<vp::StorageConnector> storage_connector() override { return nullptr; }
    vp::ProtocolResult<std::shared_ptr<vp::SessionPool>> session_pool(std::string,
                                                                      vorn_base::types::Partition) override {
      remote_->session_pool_calls_.fetch_add(1);
      co_return std::unexpected(vp::ProtocolError(vorn_base::error::NotSupported{"storage sessions"}));
    }
    std::shared_ptr<platform::async::Semaphore> cache_get_permits(size_t) override { return nullptr; }
    vp::ProtocolResult<std::shared_ptr<vp::Connection>> connect_module(vorn_base::types::Partition id) override {
      co_return std::make_shared<Conn>(remote_, id);
    }
    vp::ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>> session(
        vorn_base::types::Partition, std::string) override {
      co_return std::unexpected(vp::ProtocolError(vorn_base::error::NotSupported{"storage sessions"}));
    }
    std::expected<std::shared_ptr<vp::Repository>, vp::ProtocolError> repository() override {
      return std::make_shared<Repo>(remote_);
    }
    vp::ProtocolResult<std::shared_ptr<vp::Admin>> admin() override {
      co_return std::unexpected(vp::ProtocolError(vorn_base::error::NotSupported{"admin"}));
    }
    vorn_base::types::Partition partition() const { return partition_; }

   private:
    std::shared_ptr<FakeRevisionRemote> remote_;
    vorn_base::types::Partition partition_;
  };

  mutable std::mutex mu_;
  std::optional<uint32_t> compression_mode_;          // guarded by mu_
  std::string user_name_ = "fake-user";               // guarded by mu_
  std::deque<ProtocolFailure> failures_;              // guarded by mu_
  std::map<vorn_base::types::Partition, vp::RepositoryData> repositories_;  // guarded by mu_
  std::atomic<bool> broken_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> session_pool_calls_{0};
  std::atomic<int> invalidations_{0};
};

}  // namespace quorrel_fakes
