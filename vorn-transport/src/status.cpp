#include "vorn-transport/src/status.h"

#include <span>

#include <fmt/format.h>

#include "vorn-base/src/error.h"

namespace vorn_transport::status {

namespace leaf = vorn_base::error;
using vorn_storage::store_access::ProtocolError;

ProtocolError protocol_error(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::UNAVAILABLE: return ProtocolError(leaf::Disconnected{});
    case grpc::StatusCode::NOT_FOUND: return ProtocolError(leaf::NotFound{});
    case grpc::StatusCode::PERMISSION_DENIED: return ProtocolError(leaf::NotAuthorized{});
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return ProtocolError(leaf::SlowDown{});
    case grpc::StatusCode::FAILED_PRECONDITION: {
      const std::string& details = status.error_details();
      if (details.size() != vorn_base::types::Address::SIZE)
        return ProtocolError::internal("remote rejected the request");
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(details.data()), details.size());
      return ProtocolError(leaf::AddressNotFound{vorn_base::types::Address::from_parts(
          bytes.first(vorn_base::types::Hash::SIZE), bytes.subspan(vorn_base::types::Hash::SIZE))});
    }
    case grpc::StatusCode::OUT_OF_RANGE: return ProtocolError(leaf::Oversized{status.error_message()});
    case grpc::StatusCode::UNIMPLEMENTED: return ProtocolError(leaf::NotSupported{status.error_message()});
    default: break;
  }
  return ProtocolError::internal(
      fmt::format("status: {}, message: \"{}\"", static_cast<int>(status.error_code()), status.error_message()));
}

}  // namespace vorn_transport::status
