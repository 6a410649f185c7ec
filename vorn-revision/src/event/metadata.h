// Reports the entries of a serialized metadata blob to the caller, one
// metadata event per entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn-revision/src/event.h"

namespace vorn_revision::event::metadata {

// The entries of the blob (from byte 8: u32 key length, u32 value length, u32
// type, little-endian, then key and value) that read as their type, in blob
// order. An entry cut short ends the reading; an unknown type, a key that is
// not UTF-8 or a value that does not read as its type skips the entry.
std::vector<VornMetadataEventData> entries(std::span<const uint8_t> blob);

// Sends `entries` of the blob as metadata events of the running command.
void send(std::span<const uint8_t> blob);

}  // namespace vorn_revision::event::metadata
