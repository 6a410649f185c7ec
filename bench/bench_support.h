// What the benchmarks share: a scratch folder removed when the benchmark ends,
// a fresh empty folder per measurement inside one run-wide scratch folder, and
// running a task to its end on the library's core runtime.
//
//   bench_support::ScratchDir scratch("vorn-lock-bench");
//   auto lock = bench_support::run_on_core(open_store(scratch.path()));
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/runtime.h"

namespace bench_support {

// The whole process's processor time (all its threads) and context switches
// so far, which a loaded machine moves far less than the wall clock.
struct ProcessUsage {
  double cpu_ms = 0;
  double switches = 0;
  static ProcessUsage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  }
};

// A new folder under the temp folder, named "<prefix>-XXXXXX"; removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The benchmark run's own scratch folder, removed when the run ends.
inline const std::filesystem::path& run_scratch() {
  static const ScratchDir dir("quorrel-bench");
  return dir.path();
}

// An empty folder "<run scratch>/<name>": whatever an earlier measurement of the
// same name left there is removed first.
inline std::filesystem::path fresh_dir(std::string_view name) {
  std::filesystem::path dir = run_scratch() / std::string(name);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
  return dir;
}

// The task's value. A task that could not be joined ends the benchmark run:
// there is no figure to report.
template <class T>
T run_on_core(boost::asio::awaitable<T> body) {
  auto joined = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!joined) {
    std::fprintf(stderr, "benchmark task failed: %s\n", joined.error().message.c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

}  // namespace bench_support
