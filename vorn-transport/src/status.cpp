/*
 * Translates gRPC statuses into the protocol's typed errors and into readable text.
 * `protocol_error` chooses by status code, and for two codes also looks at the message or the
 * binary details. What has no typed counterpart becomes an internal error that carries either the
 * `status_text` form or the status itself wrapped in a `StatusError`. Both that text and
 * `StatusError::display` draw their wording from `code_description`. The functions share no state.
 */
#include "vorn-transport/src/status.h"

#include <span>

#include <fmt/format.h>

#include "vorn-base/src/error.h"

namespace vorn_transport::status {

namespace leaf = vorn_base::error;
using vorn_storage::store_access::ProtocolError;

void StatusError::display(std::string& out) const { out += status_text(status); }

// Prints the code as a number and the message quoted and escaped: NOT_FOUND with message x gives
// `Status { code: 5, message: "x" }`. The doubled braces in the format stand for single ones.
void StatusError::debug(std::string& out) const {
  out += fmt::format("Status {{ code: {}, message: {:?} }}", static_cast<int>(status.error_code()),
                     status.error_message());
}

// Returns views of string literals, so the result stays valid without an owner. A number outside
// the known codes reads the same as UNKNOWN.
std::string_view code_description(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "The operation completed successfully";
    case ::grpc::StatusCode::CANCELLED: return "The operation was cancelled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown error";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "Client specified an invalid argument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "Deadline expired before operation could complete";
    case ::grpc::StatusCode::NOT_FOUND: return "Some requested entity was not found";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "Some entity that we attempted to create already exists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "Some resource has been exhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case ::grpc::StatusCode::ABORTED: return "The operation was aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "Operation was attempted past the valid range";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Operation is not implemented or not supported";
    case ::grpc::StatusCode::INTERNAL: return "Internal error";
    case ::grpc::StatusCode::UNAVAILABLE: return "The service is currently unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "Unrecoverable data loss or corruption";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "The request does not have valid authentication credentials";
    default: break;
  }
  return "Unknown error";
}

// Leaves the message part out when it is empty. INTERNAL with message boom gives `code: 'Internal
// error', message: "boom"`.
std::string status_text(const ::grpc::Status& status) {
  std::string out = fmt::format("code: '{}'", code_description(status.error_code()));
  if (!status.error_message().empty()) out += fmt::format(", message: \"{}\"", status.error_message());
  return out;
}

// RESOURCE_EXHAUSTED is also what the gRPC library itself reports when a message exceeds the
// receive limit, and only the text tells the two apart. Just the beginning is compared because the
// sizes follow it.
bool is_local_oversize(const ::grpc::Status& status) {
  return status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().starts_with("Received message larger than max");
}

// Meant for failed statuses: OK has no case of its own and would come out as an internal error.
ProtocolError protocol_error(const ::grpc::Status& status) {
  switch (status.error_code()) {
    case ::grpc::StatusCode::UNKNOWN:
    case ::grpc::StatusCode::UNAVAILABLE: return ProtocolError(leaf::Disconnected{});
    case ::grpc::StatusCode::NOT_FOUND: return ProtocolError(leaf::NotFound{});
    case ::grpc::StatusCode::PERMISSION_DENIED: return ProtocolError(leaf::NotAuthorized{});
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      // Has to be asked before SlowDown is returned, which invites another try, and a message over
      // the limit would be over it again.
      if (is_local_oversize(status)) return ProtocolError(leaf::Oversized{status.error_message()});
      return ProtocolError(leaf::SlowDown{});
    case ::grpc::StatusCode::FAILED_PRECONDITION: {
      const std::string& details = status.error_details();
      // Only details of exactly one address in length are read as the missing address. The check
      // also guarantees that both slices below stay in bounds: the first `Hash::SIZE` bytes, then
      // the rest.
      if (details.size() != vorn_base::types::Address::SIZE)
        return ProtocolError::internal_with_context(StatusError{status}, "remote rejected the request");
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(details.data()), details.size());
      return ProtocolError(leaf::AddressNotFound{vorn_base::types::Address::from_parts(
          bytes.first(vorn_base::types::Hash::SIZE), bytes.subspan(vorn_base::types::Hash::SIZE))});
    }
    case ::grpc::StatusCode::OUT_OF_RANGE: return ProtocolError(leaf::Oversized{status.error_message()});
    case ::grpc::StatusCode::UNIMPLEMENTED: return ProtocolError(leaf::NotSupported{status.error_message()});
    default: break;
  }
  // Reached by codes such as CANCELLED, DEADLINE_EXCEEDED and INTERNAL; the code survives only as
  // words in the text.
  return ProtocolError::internal(status_text(status));
}

}  // namespace vorn_transport::status
