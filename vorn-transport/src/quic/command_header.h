// The frame header of the QUIC storage protocol and its command codes.
// Every command and every reply is a header followed by its payload; the
// header comes in an 8-byte form and a 12-byte form that adds the server's
// session id. Multi-byte fields are little-endian; bytes 1-3 hold the 23-bit
// size (or, in an error reply, the status code) with the error flag on top.
//
//   CommandHeader h{.cmd = 1, .size_or_status = 5, .command_id = 7, .session_id = 9, .v4 = true};
//   auto wire = h.to_bytes_v4();                   // 01 05 00 00 07 00 00 00 09 00 00 00
//   auto back = CommandHeader::from_bytes_v4(wire);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_transport::quic {

enum class CommandCode : uint8_t {
  Authorize = 0,
  Get = 1,
  Put = 2,
  Query = 3,
  Verify = 6,
  Copy = 7,
  MutableLoad = 8,
  MutableStore = 9,
  MutableCas = 10,
  GetMetadata = 11,
  GetResolved = 12,
  PutResolved = 13,
  ClientIdentify = 14,
};

// None for the values no command has (4, 5 and 15 up).
std::optional<CommandCode> command_code(uint8_t value);
// "authorize", "get", … as the error messages name commands.
std::string_view command_name(CommandCode code);

inline constexpr size_t kShortHeaderLen = 8;
inline constexpr size_t kSessionHeaderLen = 12;
inline constexpr uint32_t kSizeMask = 0x7F'FFFF;  // 23 bits
// The largest payload a storage connection carries either way: a put of the
// largest fragment payload (0x40000) with its address and header.
inline constexpr uint32_t kStorageMaxPayload = 0x40050;

struct CommandHeader {
  uint8_t cmd = 0;
  bool error = false;
  uint32_t size_or_status = 0;  // only the low 23 bits go on the wire
  uint32_t command_id = 0;
  uint32_t session_id = 0;
  bool v4 = false;  // the 12-byte form, carrying session_id

  std::array<uint8_t, kShortHeaderLen> to_bytes() const noexcept;
  std::array<uint8_t, kSessionHeaderLen> to_bytes_v4() const noexcept;
  static CommandHeader from_bytes(std::span<const uint8_t, kShortHeaderLen> bytes) noexcept;
  static CommandHeader from_bytes_v4(std::span<const uint8_t, kSessionHeaderLen> bytes) noexcept;

  // "CommandHeader { cmd: 1, error: false, size_or_status: 5, command_id: 7, session_id: 9, v4: true }"
  std::string debug() const;

  // The payload bytes that follow this header: none for an error reply.
  uint32_t payload_len() const noexcept { return error ? 0 : size_or_status; }

  friend bool operator==(const CommandHeader&, const CommandHeader&) = default;
};

}  // namespace vorn_transport::quic
