// The managed-operation channel to the Blender extension: one whole managed
// exchange (connect, health frame, status frame) and one same-user peer check
// of a connected socket, each beside a bare loopback connect to the same
// stand-in extension.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/blender/managed_transport.h"
#include "src/core/blender/peer_check.h"
#include "tests/fakes/fake_blender_extension.h"

namespace {

namespace asio = boost::asio;
namespace mt = app_lib::core::blender::managed_transport;

fakes::FakeBlenderExtension& extension() {
  // Created on first use and never deleted, so every benchmark in this group talks to the same
  // extension and no destructor runs at exit.
  static auto* fake = new fakes::FakeBlenderExtension(fakes::FakeBlenderExtension::Options{.managed = true});
  return *fake;
}

// Takes the port in host byte order. The caller owns the returned descriptor and must close it; -1
// means that no connection was made.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <class T>
T run(asio::awaitable<T> aw) {
  // A new context for each call. run() returns once the coroutine has finished, so get() does not
  // wait; it only hands over the value or throws the coroutine's exception again. Setting up the
  // context is part of each timed exchange.
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

void BM_BareLoopbackConnect(benchmark::State& state) {
  const auto port = extension().port();
  for (auto _ : state) {
    int fd = connect_loopback(port);
    if (fd < 0) state.SkipWithError("connect failed");
    ::close(fd);
  }
}
BENCHMARK(BM_BareLoopbackConnect)->Unit(benchmark::kMicrosecond);

void BM_ManagedStatusExchange(benchmark::State& state) {
  mt::ManagedTransport t;
  t.config.port = extension().port();
  // Done once, outside the timing: the reservation yields the ticket that each status request asks
  // about.
  auto reserved = run(mt::request(t, mt::Reserve{"bench", "get_scene_info", std::string(64, 'a')}));
  if (!reserved) {
    state.SkipWithError("reserve failed");
    return;
  }
  auto ticket = *mt::ManagedTicket::parse(reserved->reply["result"]["ticket"].get<std::string>());
  for (auto _ : state) {
    // Works on a copy, so that every exchange keeps the configured port but starts with a progress
    // object of its own.
    mt::ManagedTransport each = t;
    each.progress = app_lib::core::blender::connection::new_progress();
    auto r = run(mt::request(each, mt::Status{ticket}));
    if (!r) state.SkipWithError("status failed");
  }
}
BENCHMARK(BM_ManagedStatusExchange)->Unit(benchmark::kMicrosecond);

void BM_SameUserPeerCheck(benchmark::State& state) {
  // One connection serves all iterations, so connecting is left out of the figure and only the
  // check is timed.
  int fd = connect_loopback(extension().port());
  for (auto _ : state) {
    if (!app_lib::core::blender::peer_check::same_user_peer(fd)) state.SkipWithError("peer refused");
  }
  ::close(fd);
}
BENCHMARK(BM_SameUserPeerCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
