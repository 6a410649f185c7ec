#include "src/core/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/core/server_runtime.h"

namespace app_lib {

namespace {

// Never destroyed: tasks may still be running when the process ends, and
// the process ends without tearing them down.
platform::async::Runtime* start_or_exit(platform::async::RuntimeOptions options) {
  auto created = platform::async::Runtime::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "unable to start the async runtime: %s\n", created.error().message().c_str());
    std::_Exit(101);
  }
  return new platform::async::Runtime(std::move(*created));
}

}  // namespace

platform::async::Handle async_runtime() {
  static platform::async::Runtime* runtime = start_or_exit(platform::async::RuntimeOptions{.name = "quorrel-rt"});
  return runtime->handle();
}

platform::async::Handle server_runtime() {
  static platform::async::Runtime* runtime = [] {
    platform::async::RuntimeOptions options;
    options.name = "quorrel-srv";
    options.worker_threads = kServerWorkerThreads;
    return start_or_exit(std::move(options));
  }();
  return runtime->handle();
}

}  // namespace app_lib
