/*
 * Converts command headers to and from their wire bytes and maps command codes to names. Both wire
 * forms share one path: the 12-byte functions call the 8-byte ones and then handle the session id
 * at offset 8. Parsing leaves cmd as a raw byte, so a caller that needs a known command passes it
 * through command_code() first.
 */
#include "vorn-transport/src/quic/command_header.h"

#include <fmt/format.h>

namespace vorn_transport::quic {

// The check has to come before the cast, since static_cast would turn 4 or 200 into a CommandCode
// that has no enumerator.
std::optional<CommandCode> command_code(uint8_t value) {
  if (value == 4 || value == 5 || value > 14) return std::nullopt;
  return static_cast<CommandCode>(value);
}

std::string_view command_name(CommandCode code) {
  switch (code) {
    case CommandCode::Authorize: return "authorize";
    case CommandCode::Get: return "get";
    case CommandCode::Put: return "put";
    case CommandCode::Query: return "query";
    case CommandCode::Verify: return "verify";
    case CommandCode::Copy: return "copy";
    case CommandCode::MutableLoad: return "mutable_load";
    case CommandCode::MutableStore: return "mutable_store";
    case CommandCode::MutableCas: return "mutable_cas";
    case CommandCode::GetMetadata: return "get_metadata";
    case CommandCode::GetResolved: return "get_resolved";
    case CommandCode::PutResolved: return "put_resolved";
    case CommandCode::ClientIdentify: return "client_identify";
  }
  // Reached for a CommandCode cast from a number without an enumerator, such as 5.
  return "unknown";
}

namespace {
void put_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
}  // namespace

std::array<uint8_t, kShortHeaderLen> CommandHeader::to_bytes() const noexcept {
  std::array<uint8_t, kShortHeaderLen> out{};
  // Masking first keeps bit 23 of an oversized value from landing on the error flag: 0x01800001
  // goes out as size 1 with the flag clear.
  uint32_t size = size_or_status & kSizeMask;
  out[0] = cmd;
  out[1] = static_cast<uint8_t>(size);
  out[2] = static_cast<uint8_t>(size >> 8);
  out[3] = static_cast<uint8_t>((size >> 16) | (error ? 0x80 : 0));
  put_u32(out.data() + 4, command_id);
  return out;
}

std::array<uint8_t, kSessionHeaderLen> CommandHeader::to_bytes_v4() const noexcept {
  std::array<uint8_t, kSessionHeaderLen> out{};
  auto shortform = to_bytes();
  std::copy(shortform.begin(), shortform.end(), out.begin());
  put_u32(out.data() + 8, session_id);
  return out;
}

CommandHeader CommandHeader::from_bytes(std::span<const uint8_t, kShortHeaderLen> bytes) noexcept {
  CommandHeader h;
  h.cmd = bytes[0];
  // The top bit of byte 3 is the error flag, so it is stripped here and read separately below.
  h.size_or_status = uint32_t{bytes[1]} | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3] & 0x7Fu} << 16;
  h.error = (bytes[3] & 0x80) != 0;
  h.command_id = get_u32(bytes.data() + 4);
  return h;
}

CommandHeader CommandHeader::from_bytes_v4(std::span<const uint8_t, kSessionHeaderLen> bytes) noexcept {
  CommandHeader h = from_bytes(bytes.first<kShortHeaderLen>());
  h.session_id = get_u32(bytes.data() + 8);
  // Set after the short parse, which leaves session_id 0 and v4 false.
  h.v4 = true;
  return h;
}

std::string CommandHeader::debug() const {
  // Doubled braces print as single ones, and fmt prints the uint8_t cmd as a number.
  return fmt::format(
      "CommandHeader {{ cmd: {}, error: {}, size_or_status: {}, command_id: {}, session_id: {}, v4: {} }}", cmd, error,
      size_or_status, command_id, session_id, v4);
}

}  // namespace vorn_transport::quic
