// The revision library's file driver against the plain system calls it wraps,
// the syscall pool's job round trip, and atomic writes of small files.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/bench_support.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vorn_io::buffer::Bytes;
using vorn_io::driver::IoDriver;
using vorn_io::file::IoFile;
using vorn_io::file::OpenOptions;

// Must stay a multiple of every chunk size the benchmarks use (4 KiB and 1 MiB). The offsets wrap
// at this value, so a chunk that did not divide it would run past the end of the file.
constexpr size_t kFileBytes = 16 << 20;

// A scratch folder with one 16 MiB file, made once per run.
const fs::path& scratch() {
  // Initialised before dir, whose lambda reads its path. Both are function-local statics, so the
  // folder and file are made on the first call and later calls only return the path.
  static const bench_support::ScratchDir scratch_dir("vorn-io-bench");
  static const fs::path dir = [] {
    const fs::path& d = scratch_dir.path();
    std::vector<char> block(1 << 20, 'v');
    int fd = ::open((d / "data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 16 MiB / 1 MiB gives 16 writes of the same block.
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) (void)!::write(fd, block.data(), block.size());
    ::close(fd);
    return d;
  }();
  return dir;
}

// Runs the benchmark loop inside a coroutine on this thread.
template <class Body>
void run_loop(Body body) {
  // The coroutine runs on the calling thread, and run() returns only once it has finished. That is
  // why callers may hand it references to their own locals, such as state or an optional to fill.
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(body), asio::detached);
  ctx.run();
}

// The file leaves through a reference because run_loop starts the coroutine detached and so drops
// any return value.
asio::awaitable<void> open_into(std::optional<IoFile>& out, OpenOptions options) {
  auto f = co_await IoDriver::global().open(scratch() / "data", options);
  out.emplace(std::move(*f));
}

// Opening uses an io_context of its own, which is gone when this returns; the measured loop then
// runs on a second one. This keeps the open out of the timing.
IoFile open_file(OpenOptions options) {
  std::optional<IoFile> file;
  run_loop(open_into(file, options));
  return std::move(*file);
}

void BM_PlainPread(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  int fd = ::open((scratch() / "data").c_str(), O_RDONLY);
  std::vector<uint8_t> buf(chunk);
  size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, buf.data(), chunk, static_cast<off_t>(offset)));
    // With 1 MiB chunks the offset goes 0, 1 MiB, up to 15 MiB and back to 0 after 16 reads; with
    // 4 KiB chunks a pass takes 4096 reads.
    offset = (offset + chunk) % kFileBytes;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_PlainPread)->Arg(4 << 10)->Arg(1 << 20);

// The state loop sits inside the coroutine, so starting the io_context is not timed per iteration,
// just the awaited read. The next read starts after the previous one completes.
asio::awaitable<void> driver_reads(benchmark::State& state, IoFile file, size_t chunk) {
  size_t offset = 0;
  for (auto _ : state) {
    auto bytes = co_await file.read_exact_at(offset, chunk);
    benchmark::DoNotOptimize(bytes);
    offset = (offset + chunk) % kFileBytes;
  }
}

void BM_DriverReadExactAt(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  IoFile file = open_file(OpenOptions::reading());
  run_loop(driver_reads(state, file, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_DriverReadExactAt)->Arg(4 << 10)->Arg(1 << 20);

void BM_PlainPwrite(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  // Opened without O_TRUNC, so the shared file is overwritten in place and keeps its 16 MiB for
  // the other benchmarks.
  int fd = ::open((scratch() / "data").c_str(), O_WRONLY);
  std::vector<uint8_t> buf(chunk, 'w');
  size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pwrite(fd, buf.data(), chunk, static_cast<off_t>(offset)));
    offset = (offset + chunk) % kFileBytes;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_PlainPwrite)->Arg(4 << 10)->Arg(1 << 20);

asio::awaitable<void> driver_writes(benchmark::State& state, IoFile file, size_t chunk) {
  // One buffer serves the whole loop: each write takes it by move, leaving buf without it until
  // the result is assigned back.
  Bytes buf = Bytes::copy_from(std::vector<uint8_t>(chunk, 'w'));
  size_t offset = 0;
  for (auto _ : state) {
    auto back = co_await file.write_all_at(offset, std::move(buf));
    buf = std::move(*back);  // the buffer comes back for the next write
    offset = (offset + chunk) % kFileBytes;
  }
}

void BM_DriverWriteAllAt(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  // Neither create nor truncate is requested, since the file from scratch() is reused at its full
  // length.
  IoFile file = open_file(OpenOptions{.write = true});
  run_loop(driver_writes(state, file, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_DriverWriteAllAt)->Arg(4 << 10)->Arg(1 << 20);

asio::awaitable<void> pool_round_trips(benchmark::State& state) {
  auto& pool = vorn_io::pool::SyscallPool::global();
  int n = 0;
  for (auto _ : state) {
    // The capture copies n and increments it on this thread when the lambda is built, so the job
    // never touches n. One job is in flight at a time, which makes this a latency figure rather
    // than pool throughput.
    auto task = pool.submit([v = n++] { return v; });
    benchmark::DoNotOptimize(co_await std::move(task).wait());
  }
}

void BM_PoolJobRoundTrip(benchmark::State& state) {
  run_loop(pool_round_trips(state));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PoolJobRoundTrip);

asio::awaitable<void> small_atomic_writes(benchmark::State& state, bool sync) {
  const fs::path temp = scratch() / "small.tmp";
  const fs::path target = scratch() / "small";
  const OpenOptions options{.write = true, .create = true, .truncate = true};
  Bytes content = Bytes::copy_from(std::vector<uint8_t>(64, 's'));
  for (auto _ : state) {
    // The list is moved into the call, so each iteration builds a new one, while content is kept
    // for the next round. Every iteration uses the same temp and target names.
    vorn_io::buffer::BufferList list;
    list.buffers.push_back(content);
    auto r = co_await IoDriver::global().write_file_segments_atomic(std::move(list), vorn_io::buffer::NoHolder{}, temp,
                                                                    target, options, sync);
    benchmark::DoNotOptimize(r);
  }
}

// Small files per second, without and with the durable flush.
void BM_AtomicWriteSmallFile(benchmark::State& state) {
  run_loop(small_atomic_writes(state, state.range(0) != 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Argument 0 runs with sync false, 1 with sync true.
BENCHMARK(BM_AtomicWriteSmallFile)->Arg(0)->Arg(1);

}  // namespace
