/*
 * Keeps one mutex per repository path and wraps its lock in a token. acquire reduces the path to a
 * key, finds or creates the mutex for it, waits for the lock and moves the guard into a shared
 * pointer for the token's copies.
 */
#include "vorn-revision/src/repository/write_token.h"

#include <map>
#include <shared_mutex>
#include <utility>

#include "platform/lifetime/keep_until_exit.h"

namespace vorn_revision::repository::write_token {

namespace {

namespace fs = std::filesystem;

// Entries are never removed; one mutex per repository for the process's life.
struct WriteMutexes {
  std::shared_mutex mu;
  std::map<fs::path, std::shared_ptr<platform::async::Mutex>> by_path;  // guarded by mu
};

WriteMutexes& write_mutexes() {
  static WriteMutexes* mutexes = platform::lifetime::keep_until_exit<WriteMutexes>();
  return *mutexes;
}

std::shared_ptr<platform::async::Mutex> mutex_for(const fs::path& key) {
  auto& all = write_mutexes();
  {
    std::shared_lock lock(all.mu);
    auto it = all.by_path.find(key);
    if (it != all.by_path.end()) return it->second;
  }
  // The shared lock is gone by now, so another thread may have added the key; operator[] then
  // finds that mutex, and only an empty slot is filled.
  std::unique_lock lock(all.mu);
  auto& slot = all.by_path[key];
  if (!slot) slot = std::make_shared<platform::async::Mutex>();
  return slot;
}

}  // namespace

fs::path write_mutex_key(const fs::path& path) {
  fs::path key;
  for (const auto& part : path) {
    // ".." components stay, so a/../b and b get different mutexes.
    if (part == "." || part.empty()) continue;
    key /= part;
  }
  return key;
}

boost::asio::awaitable<RepositoryWriteToken> RepositoryWriteToken::acquire(fs::path path) {
  auto mutex = mutex_for(write_mutex_key(path));
  auto lock = mutex->lock();
  platform::async::MutexGuard guard = co_await std::move(lock);
  co_return RepositoryWriteToken(std::make_shared<platform::async::MutexGuard>(std::move(guard)));
}

}  // namespace vorn_revision::repository::write_token
