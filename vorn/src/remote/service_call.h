// One library command run by the out-of-process Vorn service: one request
// frame out, then event frames relayed to the callback in their order, then
// the service's result code. Any failure on the road reaches the callback as
// a log event and a completion event; the code is 32 when no service could
// be reached or was refused, else -1.
//
//   int32_t code = co_await service_call(std::move(global), command::encode_command(args), callback);
//
// A frame is a version byte 1, the payload length (u32 little-endian), the
// serialization byte 0, then the payload. An incoming payload above 256 MiB
// is refused before anything is allocated for it. There is no idle limit: a
// long command may be silent; dropping the call closes the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types/bytes.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/relay.h"
#include "vorn/src/remote/service_process.h"

namespace vorn::remote::service_call {

VORN_ERROR_SET(ServiceCallError, vorn_base::error::ServiceUnavailable);

inline constexpr uint8_t kFrameVersion = 1;
inline constexpr uint8_t kSerialization = 0;
inline constexpr size_t kHeaderSize = 6;
inline constexpr uint32_t kPayloadLimit = 256u << 20;

using Callback = std::optional<vorn_revision::relay::EventDispatcher::Callback>;

// Sets an empty `working_directory` to the process's current directory.
void fill_working_directory(vorn_revision::interface::VornGlobalArgs& global);

std::vector<uint8_t> frame(std::span<const uint8_t> payload);

// One frame's payload, or none when the stream ended before a frame began.
// `limit` bounds the announced length.
std::expected<std::optional<vorn_base::types::bytes::Bytes>, ServiceCallError> read_frame(
    const service_process::UdsStream& stream, uint32_t limit = kPayloadLimit);

boost::asio::awaitable<int32_t> service_call(vorn_revision::interface::VornGlobalArgs global,
                                             std::vector<uint8_t> command, Callback callback);

}  // namespace vorn::remote::service_call
