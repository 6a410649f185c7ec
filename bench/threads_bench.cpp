// Chat thread persistence: 10,000 messages appended to one thread and then
// listed, through the message commands (each creation also checks the thread
// for its id) and through the store alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/async/runtime.h"
#include "src/core/threads/commands.h"
#include "src/core/threads/helpers.h"
#include "src/core/threads/utils.h"

namespace {

namespace fs = std::filesystem;
namespace threads = app_lib::core::threads;
using nlohmann::json;

// Used both as the loop count and as the length each listing must have.
constexpr int kMessages = 10'000;

// Builds a message that depends only on i: 3 gives the id "m3", the role "assistant" and the time
// 1760000003. Ids are distinct and times rise by one. The thread id must match the "bench" that
// both benchmarks read back.
json message(int i) {
  return json{{"id", "m" + std::to_string(i)},
              {"thread_id", "bench"},
              {"role", i % 2 ? "assistant" : "user"},
              {"content", json::array({json{{"type", "text"}, {"text", std::string(160, 'w')}}})},
              {"created_at", 1'760'000'000 + i}};
}

fs::path fresh_folder() { return bench_support::fresh_dir("threads"); }

// Takes the folder by value, so the coroutine frame owns it across every suspension. Creations are
// awaited one after another, never overlapping, and the first failure is thrown and ends the run.
boost::asio::awaitable<std::size_t> append_and_list(fs::path data_folder) {
  for (int i = 0; i < kMessages; ++i) {
    json next = message(i);
    auto made = co_await threads::commands::create_message(data_folder, std::move(next));
    if (!made) throw std::runtime_error(made.error());
  }
  std::string thread_id = "bench";
  auto listed = co_await threads::commands::list_messages(data_folder, std::move(thread_id));
  if (!listed) throw std::runtime_error(listed.error());
  co_return listed->size();
}

void BM_CreateAndListMessages(benchmark::State& state) {
  // Created once outside the loop, so starting its threads is not measured.
  auto rt = platform::async::Runtime::create({.name = "bench", .worker_threads = 2}).value();
  for (auto _ : state) {
    // Each iteration starts with an empty folder; making and removing it stays outside the timing.
    state.PauseTiming();
    fs::path data = fresh_folder();
    state.ResumeTiming();
    auto listed = rt.block_on(append_and_list(data));
    if (!listed || *listed != static_cast<std::size_t>(kMessages)) state.SkipWithError("listing lost messages");
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  // Counts appended messages only, although the time also includes the single listing.
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_CreateAndListMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Does the same appends and one read by direct calls, without coroutines or a runtime, so the
// difference from BM_CreateAndListMessages is what the commands add.
void BM_StoreAppendAndRead(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path data = fresh_folder();
    (void)threads::utils::ensure_thread_dir_exists(data, "bench");
    // The thread's folder is created first, because the appends below go to a file inside it.
    fs::path file = *threads::utils::get_messages_path(data, "bench");
    state.ResumeTiming();
    for (int i = 0; i < kMessages; ++i) {
      if (!threads::helpers::append_message_line(file, "bench", message(i))) state.SkipWithError("append failed");
    }
    auto read = threads::helpers::read_messages_at_path(file, "bench");
    if (!read || read->size() != static_cast<std::size_t>(kMessages)) state.SkipWithError("read lost messages");
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreAppendAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
