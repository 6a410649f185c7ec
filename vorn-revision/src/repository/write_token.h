// The write token: writing commands of one process take turns on one
// repository. A command holds it from before the open until it ends; copies
// share one guard, and the repository's mutex is free again once the last
// copy is gone.
//
//   auto token = co_await RepositoryWriteToken::acquire(working_tree);
//   auto context = std::move(opened).with_write_token(token);
//
// Waiters are served first come, first served, without a time limit; a
// waiter that is dropped leaves nothing locked. Between processes the
// repository and store locks apply instead.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"

namespace vorn_revision::repository::write_token {

class RepositoryWriteToken {
 public:
  // Waits for the repository's write mutex. Paths are compared by their
  // components: repeated separators, "." components and a trailing separator
  // name the same repository; links are not resolved.
  static boost::asio::awaitable<RepositoryWriteToken> acquire(std::filesystem::path path);
  // A token that holds no mutex: the form a server context carries.
  static RepositoryWriteToken without_guard() { return RepositoryWriteToken(nullptr); }

  bool holds_guard() const noexcept { return guard_ != nullptr; }
  // Copies alive, this one included; 0 for a token without a guard.
  long use_count() const noexcept { return guard_.use_count(); }

 private:
  explicit RepositoryWriteToken(std::shared_ptr<platform::async::MutexGuard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<platform::async::MutexGuard> guard_;
};

// The form under which a path's mutex is kept.
std::filesystem::path write_mutex_key(const std::filesystem::path& path);

}  // namespace vorn_revision::repository::write_token
