#include "src/core/blender/export_telemetry.h"

#include <atomic>
#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/runtime.h"

namespace app_lib::core::blender::export_telemetry {

namespace async = platform::async;
using boost::asio::awaitable;

namespace {

// Export steps may still read the hooks while the process ends.
std::mutex& g_hooks_mu = *platform::lifetime::keep_until_exit<std::mutex>();
std::function<WallTime()>& g_wall_clock =
    *platform::lifetime::keep_until_exit<std::function<WallTime()>>();  // guarded by g_hooks_mu
std::function<void()>& g_step_hook =
    *platform::lifetime::keep_until_exit<std::function<void()>>();  // guarded by g_hooks_mu

WallTime wall_now() {
  std::function<WallTime()> clock;
  {
    std::lock_guard lock(g_hooks_mu);
    clock = g_wall_clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void run_step_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hooks_mu);
    hook = g_step_hook;
  }
  if (hook) hook();
}

Times times_now() { return Times{.wall = wall_now(), .mono = async::now()}; }

// Moves the whole state into a blocking step and back. A failed step leaves a
// fresh state (so the next batch is a baseline) and its events are lost.
template <typename F>
awaitable<std::vector<Event>> blocking_step(Exports& state, F f) {
  auto job = async_runtime().spawn_blocking([s = std::move(state), f = std::move(f)]() mutable {
    run_step_hook();
    std::vector<Event> events = f(s);
    return std::pair<Exports, std::vector<Event>>(std::move(s), std::move(events));
  });
  state = Exports{};
  auto done = co_await job.join();
  if (!done) {
    game_engines::report_once("export_watch_panicked");
    co_return std::vector<Event>{};
  }
  state = std::move(done->first);
  co_return std::move(done->second);
}

void emit_all(const platform::desktop::AppHandle& app, const std::vector<Event>& events) {
  for (const auto& e : events) {
    log::info(kLogTarget, "[blender_export] {} ({} facts)", e.name, e.properties.size());
    telemetry_buffer::emit(app, telemetry_buffer::Channel::game_telemetry, e);
  }
}

awaitable<void> handle_batch(const platform::desktop::AppHandle& app, Exports& state, ExportBatch batch) {
  if (!state.tails.empty()) {
    const WallTime now = wall_now();
    auto mark = blocking_step(state, [now](Exports& s) {
      s.mark_tails(now);
      return std::vector<Event>{};
    });
    auto marked = co_await std::move(mark);
    (void)marked;
  }
  auto records = state.fresh(batch);
  if (records.empty()) co_return;
  auto engines = co_await game_engines::running();
  auto ingest = blocking_step(state, [records = std::move(records), engines = std::move(engines)](Exports& s) {
    std::vector<Event> out;
    for (const auto& [seq, record] : records) s.ingest(seq, record, engines, times_now(), out);
    return out;
  });
  auto events = co_await std::move(ingest);
  emit_all(app, events);
}

std::atomic<int> g_running_tasks{0};

struct RunningTask {
  RunningTask() { g_running_tasks.fetch_add(1); }
  ~RunningTask() { g_running_tasks.fetch_sub(1); }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
};

awaitable<void> run(platform::desktop::AppHandle app, async::Receiver<ExportBatch> batches) {
  const RunningTask counted;
  Exports state;
  async::TimePoint next_tick = async::now();
  while (true) {
    const async::TimePoint now = async::now();
    if (now >= next_tick) {
      // A late tick pushes the next one a full period on: no burst after a long step.
      next_tick = std::max(now, next_tick) + kInterval;
      if (state.watches.empty()) continue;
      const bool with_budget = state.ticks % 4 == 0;
      ++state.ticks;
      auto check = blocking_step(state, [with_budget](Exports& s) { return s.check(with_budget, times_now()); });
      auto events = co_await std::move(check);
      emit_all(app, events);
      continue;
    }
    std::optional<ExportBatch> batch;
    auto ready = batches.try_recv();
    if (ready) {
      batch = std::move(*ready);
    } else if (ready.error() == async::TryRecvError::Closed) {
      co_return;
    } else {
      auto wait = async::race(batches.recv(), async::sleep_until(next_tick));
      auto first = co_await std::move(wait);
      if (first.index() == 1) continue;
      batch = std::move(std::get<0>(first));
      if (!batch) co_return;  // every sender is gone
    }
    co_await handle_batch(app, state, std::move(*batch));
  }
}

}  // namespace

void spawn(platform::desktop::AppHandle app, async::Receiver<ExportBatch> batches) {
  // It ends when the watch's sender is gone.
  spawn_for_process(run(std::move(app), std::move(batches)));
}

namespace testing {
void set_wall_clock(std::function<WallTime()> clock) {
  std::lock_guard lock(g_hooks_mu);
  g_wall_clock = std::move(clock);
}
void set_step_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_step_hook = std::move(hook);
}
int running_tasks() { return g_running_tasks.load(); }
}  // namespace testing

}  // namespace app_lib::core::blender::export_telemetry
