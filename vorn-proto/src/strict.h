// The strict decoder every received message of the revision server's
// services passes. protobuf's own parser takes a known field that arrives
// with a foreign wire type as an unknown one and, on any failure, names
// nothing; so the bytes are first walked against the message's descriptor
// and a fault is reported with the message and field where it sits,
// innermost first ("Address.hash, GetResponse.address").
//
//   auto answer = vorn_proto::strict::decode<vorn::storage::v1::GetResponse>(bytes);
//   if (!answer) log(answer.error().to_string());
//
// What the walk refuses: a truncated or over-long varint, a length past the
// end, a known field with a wire type other than its own (a repeated scalar
// may come packed or unpacked), field number 0, wire types 6 and 7, an end
// group without its start, invalid UTF-8 in a string field, and nesting
// deeper than 100 levels (the message itself is level 1; unknown groups
// count). Unknown fields are skipped by their wire type.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vorn_proto::strict {

inline constexpr int kMaxNesting = 100;

// One step of the path to a fault: the message's name and the field's name,
// or "(field N)" for a field the message does not know, "(key)" when the key
// itself is broken.
struct DecodeFrame {
  std::string message;
  std::string field;
  bool operator==(const DecodeFrame&) const = default;
};

struct DecodeError {
  std::vector<DecodeFrame> frames;  // innermost first
  std::string reason;

  // "decoding Address.hash in GetResponse.address: wire type 0 where 2 belongs"
  std::string to_string() const;
};

// Checks `bytes` as an encoded `type`.
std::expected<void, DecodeError> check(const google::protobuf::Descriptor& type, std::span<const uint8_t> bytes);

// Checks, then parses into `out` (cleared first).
std::expected<void, DecodeError> decode_into(google::protobuf::Message& out, std::span<const uint8_t> bytes);

template <class M>
std::expected<M, DecodeError> decode(std::span<const uint8_t> bytes) {
  M out;
  auto done = decode_into(out, bytes);
  if (!done) return std::unexpected(std::move(done).error());
  return out;
}

}  // namespace vorn_proto::strict
