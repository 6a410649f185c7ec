#pragma once
// Storage behind task-local values (see task_local.h for the design).
// A LocalMap is immutable once built and shared by reference count between
// every task, scope and blocking job that carries it; the running code finds
// it through one thread-local pointer that the task executor sets around each
// piece of work it runs.
#include <memory>
#include <vector>

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

namespace platform::async::detail {

struct LocalEntry {
  const void* key;  // the TaskLocal object's address
  std::shared_ptr<void> value;
};

class LocalMap : public boost::intrusive_ref_counter<LocalMap, boost::thread_safe_counter> {
 public:
  std::vector<LocalEntry> entries;

  const std::shared_ptr<void>* find(const void* key) const noexcept {
    for (const auto& e : entries) {
      if (e.key == key) return &e.value;
    }
    return nullptr;
  }
};

using LocalMapPtr = boost::intrusive_ptr<const LocalMap>;

// The map of the code running on this thread; nullptr outside any task or scope.
// A plain pointer, so reading it is safe even while the thread's storage is
// being torn down.
// constinit: no dynamic initialisation, so every access is a plain TLS load
// without an initialisation wrapper.
extern constinit thread_local const LocalMap* tls_locals;

// Installs a map on this thread for the object's lifetime and restores the
// previous one afterwards, also when unwinding.
class LocalsInstall {
 public:
  explicit LocalsInstall(const LocalMap* map) noexcept : saved_(tls_locals) { tls_locals = map; }
  ~LocalsInstall() { tls_locals = saved_; }
  LocalsInstall(const LocalsInstall&) = delete;
  LocalsInstall& operator=(const LocalsInstall&) = delete;

 private:
  const LocalMap* saved_;
};

// A new map: `base` with `key` set to `value` (replaced when present, removed
// when value is null). Returns null for an empty map.
LocalMapPtr with_entry(const LocalMap* base, const void* key, std::shared_ptr<void> value);

}  // namespace platform::async::detail
