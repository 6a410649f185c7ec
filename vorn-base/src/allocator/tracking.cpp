/*
 * Records allocation events with a time and a call stack and writes them to a dump file from a
 * separate thread. The track functions build a Record on the calling thread and push it to one
 * process-wide queue; dump_main takes records off in order and writes them. The first recorded
 * event starts that thread. IN_ALLOCATOR keeps a thread from recording the allocations that
 * recording itself makes.
 */
#include "vorn-base/src/allocator/tracking.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/allocator.h"

namespace vorn_base::allocator::tracking {

thread_local constinit bool IN_ALLOCATOR = false;

namespace {

// Many producers, one consumer (the dump thread). Lives until the process
// ends, so it is never destroyed while a thread still sends.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Record> records;
  std::atomic<bool> listening{true};  // false once the dump file could not be made
};

Queue* queue() noexcept {
  static Queue* q = platform::lifetime::keep_until_exit<Queue>();  // never freed: producers may run until exit
  return q;
}

// The slots start at zero, so a stack shorter than kStackSlots ends in zeros. The first two frames
// the unwinder reports are dropped.
struct Walk {
  std::array<uint64_t, kStackSlots> out{};
  int skip = 2;
  size_t count = 0;
};

_Unwind_Reason_Code walk_frame(_Unwind_Context* ctx, void* arg) {
  Walk& w = *static_cast<Walk*>(arg);
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (w.skip > 0) {
    --w.skip;
    return _URC_NO_REASON;
  }
  if (ip == 0) return _URC_END_OF_STACK;
  w.out[w.count++] = ip;
  return w.count == kStackSlots ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void* dump_main(void*) {
  // Stays set for the life of the thread: if an allocation made here were recorded, it would queue
  // another record for this same thread to write, without end.
  IN_ALLOCATOR = true;
  int fd = ::open(kDumpFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  Queue* q = queue();
  if (fd < 0) {
    // Cleared before the queue is emptied, so later sends turn back without queuing for a reader
    // that is gone.
    q->listening.store(false, std::memory_order_release);
    std::lock_guard lock(q->mu);
    q->records.clear();
    return nullptr;
  }
  for (;;) {
    Record r;
    {
      // The lock covers only taking the record off, so producers do not wait for the write.
      std::unique_lock lock(q->mu);
      q->cv.wait(lock, [&] { return !q->records.empty(); });
      r = q->records.front();
      q->records.pop_front();
    }
    // The slot count goes into the file ahead of the stack; a whole record is 32 + 8 * kStackSlots
    // bytes.
    uint64_t slots = kStackSlots;
    iovec parts[5] = {
        {&r.timestamp, 8}, {&r.address, 8}, {&r.size, 8}, {&slots, 8}, {r.stack.data(), 8 * kStackSlots},
    };
    (void)::writev(fd, parts, 5);  // a failed write loses this record only
  }
}

// Marks this thread as recording for the scope; false when it already was.
class Recording {
 public:
  Recording() noexcept : entered_(!IN_ALLOCATOR) {
    if (entered_) IN_ALLOCATOR = true;
  }
  ~Recording() {
    if (entered_) IN_ALLOCATOR = false;
  }
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

}  // namespace

std::array<uint64_t, kStackSlots> callstack() noexcept {
  Walk w;
  _Unwind_Backtrace(walk_frame, &w);
  return w.out;
}

uint64_t timestamp() noexcept {
  // The first call sets the zero point. The result is in microseconds: 2.5 s later gives 2 *
  // 1'000'000 + 500'000'000 / 1'000 = 2'500'000.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<uint64_t>(secs.count()) * 1'000'000 + static_cast<uint64_t>(nanos.count()) / 1'000;
}

void AllocationDump::send(const Record& record) noexcept {
  Queue* q = queue();
  if (!q->listening.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(q->mu);
    q->records.push_back(record);
  }
  q->cv.notify_one();
}

AllocationDump& allocation_dump() noexcept {
  // The track functions set IN_ALLOCATOR before they call this, so an allocation made during the
  // first call cannot come back in and re-enter the initialisation.
  static AllocationDump* dump = [] {
    spawn_allocation_file_dump();
    return new AllocationDump;
  }();
  return *dump;
}

void spawn_allocation_file_dump() noexcept {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, dump_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to spawn thread");
}

void track_alloc(uint8_t flags, void* ptr, size_t size) noexcept {
  if (!(flags & kTrackingFlag)) return;
  Recording rec;
  if (!rec) return;
  AllocationDump& dump = allocation_dump();
  Record r{timestamp(), reinterpret_cast<uint64_t>(ptr), size, callstack()};
  dump.send(r);
}

void track_dealloc(void* ptr) noexcept {
  Recording rec;
  if (!rec) return;
  AllocationDump& dump = allocation_dump();
  Record r{timestamp(), reinterpret_cast<uint64_t>(ptr), kReleaseSize, callstack()};
  dump.send(r);
}

void track_realloc(uint8_t flags, void* old_ptr, void* new_ptr, size_t new_size) noexcept {
  if (!(flags & kTrackingFlag)) return;
  Recording rec;
  if (!rec) return;
  AllocationDump& dump = allocation_dump();
  // One walk serves both records. The release goes first, so a block resized in place reads as
  // freed and then allocated again at the same address.
  std::array<uint64_t, kStackSlots> stack = callstack();
  dump.send(Record{timestamp(), reinterpret_cast<uint64_t>(old_ptr), kReleaseSize, stack});
  dump.send(Record{timestamp(), reinterpret_cast<uint64_t>(new_ptr), new_size, stack});
}

}  // namespace vorn_base::allocator::tracking
