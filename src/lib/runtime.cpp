#include "src/lib/runtime.h"

#include <cstdio>
#include <cstdlib>

namespace app_lib {

platform::async::Handle async_runtime() {
  // Never destroyed: tasks may still be running when the process ends, and
  // the process ends without tearing them down.
  static platform::async::Runtime* runtime = [] {
    auto created = platform::async::Runtime::create(platform::async::RuntimeOptions{.name = "quorrel-rt"});
    if (!created) {
      std::fprintf(stderr, "unable to start the async runtime: %s\n", created.error().message().c_str());
      std::_Exit(101);
    }
    return new platform::async::Runtime(std::move(*created));
  }();
  return runtime->handle();
}

}  // namespace app_lib
