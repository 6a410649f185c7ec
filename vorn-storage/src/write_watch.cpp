#include "vorn-storage/src/write_watch.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace vorn_storage::write_watch {

namespace fs = std::filesystem;

namespace {

struct Named {
  std::uint64_t id = 0;
  fs::path path;
  std::shared_ptr<Watcher> watcher;
};

struct Watches {
  std::mutex lock;
  std::vector<Named> named;
  std::uint64_t next = 0;
  // Read without the lock: a store that nobody watches pays nothing per file.
  std::atomic<std::size_t> count{0};
};

Watches& watches() {
  static Watches* all = new Watches();  // never destroyed: I/O threads may ask at exit
  return *all;
}

// One spelling of a path however it was reached (relative, through links).
fs::path spelled(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : out;
}

}  // namespace

Watch::Watch(const fs::path& path, std::shared_ptr<Watcher> watcher) {
  Watches& all = watches();
  fs::path name = spelled(path);
  std::lock_guard held(all.lock);
  id_ = ++all.next;
  all.named.push_back(Named{id_, std::move(name), std::move(watcher)});
  all.count.store(all.named.size(), std::memory_order_release);
}

Watch::~Watch() {
  Watches& all = watches();
  std::shared_ptr<Watcher> dropped;  // let go outside the lock
  std::lock_guard held(all.lock);
  auto it = std::find_if(all.named.begin(), all.named.end(), [this](const Named& n) { return n.id == id_; });
  if (it != all.named.end()) {
    dropped = std::move(it->watcher);
    all.named.erase(it);
  }
  all.count.store(all.named.size(), std::memory_order_release);
}

std::shared_ptr<Watcher> watcher_of(const fs::path& path) {
  Watches& all = watches();
  if (all.count.load(std::memory_order_acquire) == 0) return nullptr;
  const fs::path name = spelled(path);
  std::lock_guard held(all.lock);
  for (const Named& n : all.named)
    if (n.path == name) return n.watcher;
  return nullptr;
}

void Prefix::add(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return;
  std::lock_guard held(lock_);
  const std::uint64_t before = prefix_;
  if (start <= prefix_) {
    prefix_ = std::max(prefix_, end);
  } else {
    auto& reach = ahead_[start];
    reach = std::max(reach, end);
  }
  while (!ahead_.empty() && ahead_.begin()->first <= prefix_) {
    prefix_ = std::max(prefix_, ahead_.begin()->second);
    ahead_.erase(ahead_.begin());
  }
  // Told under the lock, so that the watcher never hears a prefix shrink.
  if (prefix_ != before) watcher_->written(prefix_);
}

}  // namespace vorn_storage::write_watch
