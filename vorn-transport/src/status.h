// A non-OK gRPC status as the transport's one error set.
//
//   if (!status.ok()) return std::unexpected(vorn_transport::status::protocol_error(status));
#pragma once

#include <grpcpp/support/status.h>

#include "vorn-storage/src/store_access.h"

namespace vorn_transport::status {

// 2 and 14 Disconnected; 5 NotFound; 7 NotAuthorized; 8 SlowDown; 9
// AddressNotFound when the details are exactly a 48-byte address, else
// Internal "remote rejected the request"; 11 Oversized and 12 NotSupported
// with the message; every other code Internal with the status text.
vorn_storage::store_access::ProtocolError protocol_error(const grpc::Status& status);

}  // namespace vorn_transport::status
