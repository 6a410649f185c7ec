// The QUIC client's failures, `QuicClientError`: one kind each, with a
// header for the two kinds a reply reader ends with, and a code for a server
// status that has no kind of its own. `status_error` turns a reply's status
// into its failure; `message` is the display text the storage client quotes.
//
//   QuicClientError e = status_error(100);   // SlowDown
//   e.message();                              // "Slow down"
#pragma once

#include <cstdint>
#include <string>

#include "vorn-transport/src/quic/command_header.h"

namespace vorn_transport::quic {

class QuicClientError {
 public:
  // The kinds keep their wire-facing spelling, CrytpoError included.
  enum class Kind : uint8_t {
    StreamOpen,
    ClientMessageTooBig,
    WriteChunks,
    ReadChunks,
    ServerError,
    Write,
    Read,
    CrytpoError,
    InvalidResponse,
    UnexpectedCommand,
    Terminated,
    Permit,
    SlowDown,
    NotAuthorized,
    NotFound,
    Oversized,
    StaleSession,
  };

  QuicClientError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static QuicClientError server_error(uint32_t code) { return QuicClientError(Kind::ServerError, {}, code); }
  static QuicClientError invalid_response(CommandHeader header) {
    return QuicClientError(Kind::InvalidResponse, header, 0);
  }
  static QuicClientError unexpected_command(CommandHeader header) {
    return QuicClientError(Kind::UnexpectedCommand, header, 0);
  }

  Kind kind() const { return kind_; }
  const CommandHeader& header() const { return header_; }
  uint32_t code() const { return code_; }
  std::string message() const;

  friend bool operator==(const QuicClientError&, const QuicClientError&) = default;

 private:
  QuicClientError(Kind kind, CommandHeader header, uint32_t code) : kind_(kind), header_(header), code_(code) {}

  Kind kind_;
  CommandHeader header_{};
  uint32_t code_ = 0;
};

// The failure a reply with the error flag and this status gives its command.
QuicClientError status_error(uint32_t status);

}  // namespace vorn_transport::quic
