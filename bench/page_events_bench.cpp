// 100,000 logged requests without a display: each log line is a page event
// of the headless backend that no page takes. The backend's bounded backlog
// beside the unbounded list it kept before (every event appended to a
// vector), in the same run; "rss_growth_mib" is what to compare, with the
// events each one holds at the end. On the development machine: 0.6 MiB
// and 1,000 events held beside 73 MiB and 100,000.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "platform/desktop/app.h"
#include "platform/desktop/executor.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/page_event_backlog.h"

namespace {

namespace desktop = platform::desktop;
using json = nlohmann::json;

constexpr int kLoggedRequests = 100'000;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

json request_line(int i) {
  return json{{"level", 3},
              {"message", "[http] POST /v1/blender 200 in 3 ms (request " + std::to_string(i) +
                              ", origin app://localhost, 184 bytes in, 61 bytes out)"}};
}

// The application's own path: emit to a headless window nobody reads.
void BM_HeadlessBacklog(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::thread_pool pool(2);
    desktop::Builder builder;
    desktop::set_executor(builder, pool.get_executor());
    desktop::Context context;
    context.config.product_name = "Bench";
    context.config.identifier = "com.example.bench";
    context.config.windows = {desktop::WindowConfig{.label = "main"}};
    auto runner = desktop::headless::Runner::start(std::move(builder), std::move(context));
    if (!runner) {
      state.SkipWithError(runner.error().message.c_str());
      return;
    }
    auto app = (*runner)->app();
    const double before = rss_mib();
    for (int i = 0; i < kLoggedRequests; ++i) (void)app.emit("log://log", request_line(i));
    state.counters["rss_growth_mib"] = rss_mib() - before;
    state.counters["events_held"] = static_cast<double>(desktop::headless::page(app, "main")->events().size());
  }
}

// The peer: every event kept, as the backend did before.
void BM_UnboundedList(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<desktop::headless::ReceivedEvent> events;
    const double before = rss_mib();
    for (int i = 0; i < kLoggedRequests; ++i) {
      json payload = request_line(i);
      std::string text = payload.dump();
      events.push_back(desktop::headless::ReceivedEvent{"log://log", std::move(payload), std::move(text)});
    }
    state.counters["rss_growth_mib"] = rss_mib() - before;
    state.counters["events_held"] = static_cast<double>(events.size());
    benchmark::DoNotOptimize(events.data());
  }
}

// The bounded one first: memory the peer frees stays with the process and
// would hide any growth measured after it.
BENCHMARK(BM_HeadlessBacklog)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnboundedList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
