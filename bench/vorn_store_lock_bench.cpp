// The local store lock and level files: joining a tenure the process holds
// (the path every store operation takes), a whole tenure with its "lock"
// file against a bare open/flock/close of the same file, and a level marker
// round trip against a bare write, rename and read of 16 bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/store_lock.h"

namespace {

namespace fs = std::filesystem;
using vorn_storage::local::store_lock::StoreGuard;
using vorn_storage::local::store_lock::StoreLock;
namespace fan_out = vorn_storage::local::fan_out;

using bench_support::run_on_core;
using bench_support::ScratchDir;

// Blocks until the lock answers and turns a failure into an exception, so the callers need no
// error path. The guard is moved out to the caller, which then owns it.
StoreGuard acquire(const std::shared_ptr<StoreLock>& lock, bool claim) {
  auto guard = run_on_core(lock->acquire(claim));
  if (!guard) throw std::runtime_error(guard.error().to_string());
  guard->note_refreshed();
  return std::move(*guard);
}

void BM_StoreLockJoin(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  auto lock = StoreLock::create(scratch.path(), true).value();
  // Kept until the function ends, so each try_join in the loop meets a tenure that is already
  // held. The joined guard is dropped within the iteration, so its release is timed as well.
  StoreGuard held = acquire(lock, true);
  for (auto _ : state) {
    auto joined = lock->try_join(true);
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_StoreLockJoin);

void BM_StoreLockCovers(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  auto lock = StoreLock::create(scratch.path(), true).value();
  // The span has to live through the loop: covers is asked while the lock is held, not after a
  // release.
  StoreGuard span = acquire(lock, true).into_span();
  for (auto _ : state) benchmark::DoNotOptimize(lock->covers(true));
}
BENCHMARK(BM_StoreLockCovers);

void BM_StoreLockTenure(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  auto lock = StoreLock::create(scratch.path(), true).value();
  for (auto _ : state) {
    // No other guard is alive, so each iteration takes a new tenure instead of joining one. The
    // guard dies at the end of the body, which puts the release into the measured time.
    StoreGuard guard = acquire(lock, false);
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_StoreLockTenure);

void BM_RawFlockTenure(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  const fs::path file = scratch.path() / "lock";
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // LOCK_NB makes a held lock fail at once instead of waiting. Closing the descriptor at the end
    // of each iteration drops the lock, so the next one finds it free.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) state.SkipWithError("flock");
    std::array<char, 16> epoch{};
    // A missing "epoch" file is no error: the failed open is still timed and only the read is
    // skipped.
    int efd = ::open((scratch.path() / "epoch").c_str(), O_RDONLY | O_CLOEXEC);
    if (efd >= 0) {
      benchmark::DoNotOptimize(::pread(efd, epoch.data(), epoch.size(), 0));
      ::close(efd);
    }
    ::close(fd);
  }
}
BENCHMARK(BM_RawFlockTenure);

void BM_LevelMarkerRoundTrip(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  for (auto _ : state) {
    // Write and read each go through run_on_core, so two hand-overs to the runtime are part of the
    // round trip.
    auto written = run_on_core(fan_out::write_level_marker(scratch.path(), 32, nullptr, false));
    auto read = run_on_core(fan_out::read_level_header_file(scratch.path() / "level"));
    // The order matters: the value is dereferenced only once both calls have succeeded.
    if (!written || !read || *read != 32u) state.SkipWithError("level file");
  }
}
BENCHMARK(BM_LevelMarkerRoundTrip);

void BM_RawLevelFileRoundTrip(benchmark::State& state) {
  ScratchDir scratch("vorn-lock-bench");
  const fs::path final_path = scratch.path() / "level";
  const fs::path temp = scratch.path() / "level.tmp";
  // Encoded once outside the loop, so only the file calls are timed.
  const fan_out::LevelHeaderSegment header(32);
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Any count other than 16 is a failure, a short write included.
    if (fd < 0 || ::pwrite(fd, header.bytes.data(), header.bytes.size(), 0) != 16) state.SkipWithError("write");
    ::close(fd);
    // The rename puts the complete file in place in one step. From the second iteration on it
    // replaces the file left by the one before.
    if (std::rename(temp.c_str(), final_path.c_str()) != 0) state.SkipWithError("rename");
    std::array<uint8_t, 16> back{};
    int rfd = ::open(final_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0 || ::pread(rfd, back.data(), back.size(), 0) != 16) state.SkipWithError("read");
    ::close(rfd);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RawLevelFileRoundTrip);

}  // namespace
