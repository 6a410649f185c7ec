#include "vorn-transport/src/quic/client_error.h"

#include <fmt/format.h>

namespace vorn_transport::quic {

std::string QuicClientError::message() const {
  switch (kind_) {
    case Kind::StreamOpen: return "Failed to open bidirectional stream";
    case Kind::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk size";
    case Kind::WriteChunks: return "Failed to write chunks to stream";
    case Kind::ReadChunks: return "Failed to read chunks from stream";
    case Kind::ServerError: return fmt::format("Server returned error code {}", code_);
    case Kind::Write: return "Failed writing command to stream";
    case Kind::Read: return "Failed reading response from stream";
    case Kind::CrytpoError: return "A cryptography error has occurred that cannot be retried";
    case Kind::InvalidResponse: return fmt::format("Server sent an invalid response: {}", header_.debug());
    case Kind::UnexpectedCommand:
      return fmt::format("Server sent an unexpected response, command not pending: {}", header_.debug());
    case Kind::Terminated: return "Connection terminated";
    case Kind::Permit: return "Failed to acquire command permit";
    case Kind::SlowDown: return "Slow down";
    case Kind::NotAuthorized: return "Not authorized";
    case Kind::NotFound: return "Not found";
    case Kind::Oversized: return "Oversized fragment rejected by server";
    case Kind::StaleSession: return "Session not issued on this connection";
  }
  return "unknown QUIC client error";
}

QuicClientError status_error(uint32_t status) {
  switch (status) {
    case 2: return QuicClientError::Kind::NotAuthorized;
    case 4: return QuicClientError::Kind::NotFound;
    case 5: return QuicClientError::Kind::Oversized;
    case 100: return QuicClientError::Kind::SlowDown;
    default: return QuicClientError::server_error(status);
  }
}

}  // namespace vorn_transport::quic
