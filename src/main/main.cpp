// quorrel: the application's process entry.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fmt/format.h>

int main() {
  fmt::print("[quorrel] event=start version={}\n", QUORREL_VERSION);
  std::fflush(stdout);
  boost::asio::io_context loop(1);
  boost::asio::signal_set stop(loop, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  return 0;
}
