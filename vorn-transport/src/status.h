// A non-OK gRPC status as the transport's one error set, and the status's
// own text form ("code: 'Some requested entity was not found', message: \"x\"").
//
//   if (!status.ok()) return std::unexpected(vorn_transport::status::protocol_error(status));
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "vorn-storage/src/store_access.h"

namespace vorn_transport::status {

// A status held as an error value (the source of an `Internal`).
struct StatusError {
  ::grpc::Status status;
  void display(std::string& out) const;
  void debug(std::string& out) const;
};

// The standard description of a status code ("Unknown error", ...).
std::string_view code_description(::grpc::StatusCode code);

// "code: '<description>'", then ", message: \"<message>\"" when there is one.
std::string status_text(const ::grpc::Status& status);

// grpc++ refuses an answer over the receive limit itself, with
// RESOURCE_EXHAUSTED "Received message larger than max (...)". That is not
// the server asking us to slow down, so it must not be retried.
bool is_local_oversize(const ::grpc::Status& status);

// 2 and 14 Disconnected; 5 NotFound; 7 NotAuthorized; 8 SlowDown (Oversized
// for the local receive-limit refusal); 9 AddressNotFound when the details
// are exactly a 48-byte address, else Internal "remote rejected the request:
// <status text>"; 11 Oversized and 12 NotSupported with the message; every
// other code Internal with the status text.
vorn_storage::store_access::ProtocolError protocol_error(const ::grpc::Status& status);

}  // namespace vorn_transport::status
