// The two messages of the service socket, in the column serialization:
// `MessageToServer` (global arguments, the command as its variant index and
// argument record, the caller's two environment values) and
// `MessageToClient` (an event, or the final result code).
//
//   Out payload = encode_request(global, command::encode_command(args), read_call_environment());
//   auto reply = decode_reply(frame_payload);   // an event, a code, or a MessageError
//
// Each part of a request is one top-level value, so the parts are encoded
// apart and joined. Only the thirteen commands this library sends decode.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/interface/encoding.h"
#include "vorn/src/file/file.h"
#include "vorn/src/remote/command.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace vorn::remote::message {

using Out = std::vector<uint8_t>;
using vorn_revision::event::VornEvent;
using vorn_revision::interface::VornGlobalArgs;

// The internal error "decoding message", located here.
VORN_ERROR_SET(MessageError);

// VORN_GLOBAL_PATH and VORN_AUTH_PATH of the caller; absent when unset or
// not valid UTF-8.
using CallEnvironment = std::array<std::optional<std::string>, 2>;
CallEnvironment read_call_environment();

Out encode_request(const VornGlobalArgs& global, std::span<const uint8_t> command, const CallEnvironment& environment);

// A request as the service reads it; only the thirteen commands this library
// sends decode.
using Command =
    std::variant<vorn::file::VornFileInfoArgs, vorn::file::VornFileStageArgs, vorn::file::VornFileWriteArgs,
                 vorn::file::VornFileObliterateArgs, vorn::repository::VornRepositoryCreateArgs,
                 vorn::repository::VornRepositoryFlushArgs, vorn::repository::VornRepositoryGcArgs,
                 vorn::repository::VornRepositoryVerifyStateArgs, vorn::repository::VornRepositoryVerifyFragmentArgs,
                 vorn::revision::VornRevisionCommitArgs, vorn::revision::VornRevisionInfoArgs,
                 vorn::revision::VornRevisionHistoryArgs, vorn::revision::VornRevisionSyncArgs>;
struct Request {
  VornGlobalArgs global;
  Command command;
  CallEnvironment environment;
};
std::expected<Request, MessageError> decode_request(std::span<const uint8_t> payload);

// --- replies ---------------------------------------------------------------------------

using Reply = std::variant<VornEvent, int32_t>;

Out encode_event_reply(const VornEvent& event);
Out encode_result_reply(int32_t code);
std::expected<Reply, MessageError> decode_reply(std::span<const uint8_t> payload);

}  // namespace vorn::remote::message
