// The forms of the coroutine rule in docs/architecture.md ("Coroutines and
// GCC 12"), run with a probe that counts its constructions and destructions.
// GCC 12 destroys an aggregate temporary of a full-expression that contains
// `co_await` twice; the house forms keep such temporaries out of those
// expressions. Should a compiler ever miscompile the house forms too, the
// balance below goes negative and this test fails.
#include <expected>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;

struct Counts {
  int made = 0;
  int destroyed = 0;
};
Counts g_counts;

class Probe {
 public:
  Probe() { ++g_counts.made; }
  Probe(const Probe&) { ++g_counts.made; }
  Probe(Probe&&) noexcept { ++g_counts.made; }
  ~Probe() { ++g_counts.destroyed; }
  int value() const { return 1; }
};

// An aggregate, like a job's argument struct or a designated-initialiser options struct.
struct Job {
  Probe probe;
  int weight = 0;
};

asio::awaitable<int> take_job(Job job) { co_return job.weight + job.probe.value(); }

template <class F>
asio::awaitable<int> take_callable(F f) {
  co_return f();
}

asio::awaitable<int> take_probe(Probe probe) { co_return probe.value(); }

asio::awaitable<int> take_text(std::string text) { co_return static_cast<int>(text.size()); }

asio::awaitable<std::expected<Job, std::string>> make_job(int weight) {
  if (weight < 0) co_return std::unexpected(std::string("negative weight, long enough to leave the small buffer"));
  Job job;
  job.weight = weight;
  co_return job;
}

// Runs `body` to its end and answers its value with the probe's balance.
struct Outcome {
  int value = 0;
  int made = 0;
  int destroyed = 0;
};
template <class Body>
Outcome run(Body body) {
  g_counts = {};
  asio::io_context ctx;
  int value = -1;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e, int v) {
    if (!e) value = v;
  });
  ctx.run();
  return {value, g_counts.made, g_counts.destroyed};
}

TEST(CoroutineRule, HouseFormsDestroyEveryTemporaryOnce) {
  struct Case {
    const char* name;
    Outcome (*run)();
    int want;
  };
  const Case cases[] = {
      {"aggregate argument: operation made first, then awaited",
       [] {
         return run([]() -> asio::awaitable<int> {
           auto op = take_job(Job{.probe = Probe(), .weight = 2});
           co_return co_await std::move(op);
         });
       },
       3},
      {"capturing lambda: named, then the operation made, then awaited",
       [] {
         return run([]() -> asio::awaitable<int> {
           auto job = [probe = Probe()] { return probe.value() + 4; };
           auto op = take_callable(std::move(job));
           co_return co_await std::move(op);
         });
       },
       5},
      {"class with a constructor as a temporary inside co_await",
       [] { return run([]() -> asio::awaitable<int> { co_return co_await take_probe(Probe()); }); }, 1},
      {"std::string temporary inside co_await",
       [] { return run([]() -> asio::awaitable<int> { co_return co_await take_text(std::string(40, 'x')); }); }, 40},
      {"result awaited into a named variable, then unpacked",
       [] {
         return run([]() -> asio::awaitable<int> {
           auto made = co_await make_job(6);
           if (!made) co_return -2;
           co_return made->weight;
         });
       },
       6},
      {"failed result awaited into a named variable",
       [] {
         return run([]() -> asio::awaitable<int> {
           auto made = co_await make_job(-1);
           co_return made ? -2 : static_cast<int>(made.error().size());
         });
       },
       54},
      {"awaiting in a loop body, testing the named result",
       [] {
         return run([]() -> asio::awaitable<int> {
           int total = 0;
           for (int weight = 3; weight >= -1; --weight) {
             auto made = co_await make_job(weight);
             if (!made) break;
             total += made->weight;
           }
           co_return total;
         });
       },
       6},
  };
  for (const auto& c : cases) {
    const Outcome got = c.run();
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.made, got.destroyed) << c.name << ": made " << got.made << ", destroyed " << got.destroyed;
  }
}

}  // namespace
