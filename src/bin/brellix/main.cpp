// brellix: prints a scoped token obtained from the running application.
// Usage: brellix <absolute path of brellix.sock>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/core/auth/brellix_helper_client.h"

namespace client = brellix::brellix_helper_client;

namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must be reported, not kill us silently.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }

  std::optional<client::Result> result;
  boost::asio::co_spawn(
      *runtime,
      [&]() -> boost::asio::awaitable<void> { result = co_await client::run_brellix_helper_client(std::move(args)); },
      boost::asio::detached);
  runtime->run();

  if (!result) {
    result = std::unexpected(client::BrellixHelperClientErrorCode::ReadFailed);
  }
  if (!*result) {
    std::string line = "brellix failed: " + std::string(client::code_name(result->error())) + "\n";
    write_all(STDERR_FILENO, line);
    return 1;
  }
  if (!write_all(STDOUT_FILENO, **result)) {
    std::string line =
        "brellix: writing the reply to standard output failed: " + std::string(std::strerror(errno)) + "\n";
    write_all(STDERR_FILENO, line);
    return 2;
  }
  return 0;
}
