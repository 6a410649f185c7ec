// Establishing a connection on a registry miss: the foreground stage learns
// the server's environment, refuses a transport downgrade, settles the
// identity and registers the connection; the background stage runs the
// repository authorization exchange and connects the storage clients and the
// revision, lock and repository clients, completing one readiness latch per
// module. `install` makes this the registry's establishment and the revision
// layer's transport.
//
//   vorn_transport::connection::install();
//   auto conn = co_await vorn_revision::protocol::connect("grpc://127.0.0.1:41337", "", partition);
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-transport/src/connection/registry.h"

namespace vorn_transport::connection {

boost::asio::awaitable<ConnectResult> connect_impl(Establish request);

// The storage pool size asked for: 0 reads as 1, above 10 as 10.
uint32_t storage_pool_size(uint32_t requested);

// Fills the registry's establishment and the revision layer's connector slot.
void install();
// `install` once per process, unless a connector is already installed.
void install_once();

}  // namespace vorn_transport::connection
