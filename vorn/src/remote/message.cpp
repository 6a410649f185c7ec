/*
 * Turns the service's requests and replies into column bytes and back. A request is the global
 * arguments, the command and the environment, joined in that order with nothing between them.
 * decode_request therefore reads them from one shared Input, each part starting where the previous
 * one stopped. A reply starts with a variant column that tells whether an event or a result code
 * follows. Decoding failures of either message come back as the same "decoding message" error, and
 * bytes left over count as a failure.
 */
#include "vorn/src/remote/message.h"

#include <cstdlib>

#include "vorn-base/src/text.h"

namespace vorn::remote::message {

namespace {

namespace enc = vorn_revision::interface::encoding;
namespace columns = vorn_base::columns;

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !vorn_base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

MessageError decoding_failed() { return MessageError::internal("decoding message"); }

template <class T>
std::expected<T, MessageError> decode_one(columns::Input& in) {
  enc::Decoder<T> decoder;
  auto got = decoder.populate(in, 1);
  if (!got) return std::unexpected(decoding_failed());
  return decoder.next();
}

// Walks the alternatives of Command at compile time until one has the index read from the wire.
// Flush, index 71, is passed over at I = 0 to 4 and matches at I = 5. An index that matches none
// ends in the first branch and is refused before any argument is read.
template <size_t I = 0>
std::expected<Command, MessageError> decode_command(uint8_t index, columns::Input& in) {
  if constexpr (I == std::variant_size_v<Command>) {
    return std::unexpected(decoding_failed());
  } else {
    using Args = std::variant_alternative_t<I, Command>;
    if (index != Args::kServiceVariant) return decode_command<I + 1>(index, in);
    auto args = decode_one<Args>(in);
    if (!args) return std::unexpected(std::move(args).error());
    return Command(std::in_place_index<I>, std::move(*args));
  }
}

}  // namespace

CallEnvironment read_call_environment() { return {utf8_env("VORN_GLOBAL_PATH"), utf8_env("VORN_AUTH_PATH")}; }

Out encode_request(const VornGlobalArgs& global, std::span<const uint8_t> command, const CallEnvironment& environment) {
  Out out;
  enc::Encoder<VornGlobalArgs> globals;
  globals.push(global);
  globals.collect_into(out);
  out.insert(out.end(), command.begin(), command.end());
  enc::Encoder<CallEnvironment> env;
  env.push(environment);
  env.collect_into(out);
  return out;
}

std::expected<Request, MessageError> decode_request(std::span<const uint8_t> payload) {
  columns::Input in{payload};
  auto global = decode_one<VornGlobalArgs>(in);
  if (!global) return std::unexpected(std::move(global).error());
  auto index = columns::read_variants(in, 1, command::kCommandVariants);
  if (!index) return std::unexpected(decoding_failed());
  // The command has no length of its own, so its arguments must be decoded to find where the
  // environment begins.
  auto command = decode_command((*index)[0], in);
  if (!command) return std::unexpected(std::move(command).error());
  auto environment = decode_one<CallEnvironment>(in);
  if (!environment) return std::unexpected(std::move(environment).error());
  if (!in.rest.empty()) return std::unexpected(decoding_failed());
  return Request{std::move(*global), std::move(*command), std::move(*environment)};
}

Out encode_event_reply(const VornEvent& event) {
  Out out;
  const uint8_t variant = 0;
  columns::write_variants(std::span<const uint8_t>(&variant, 1), 2, out);
  enc::Encoder<VornEvent> events;
  events.push(event);
  events.collect_into(out);
  return out;
}

Out encode_result_reply(int32_t code) {
  Out out;
  const uint8_t variant = 1;
  columns::write_variants(std::span<const uint8_t>(&variant, 1), 2, out);
  enc::Encoder<int32_t> result;
  result.push(code);
  result.collect_into(out);
  return out;
}

std::expected<Reply, MessageError> decode_reply(std::span<const uint8_t> payload) {
  columns::Input in{payload};
  // With two variants, bit 0 of the byte decides: 0x03 reads as variant 1, a result.
  auto variant = columns::read_variants(in, 1, 2);
  if (!variant) return std::unexpected(decoding_failed());
  const bool is_result = (*variant)[0] == 1;
  enc::Decoder<VornEvent> events;
  // Both columns are populated, in this order, but just one of them has a row. The bytes 01 04 59
  // give no events and one result, 89.
  auto got = events.populate(in, is_result ? 0 : 1);
  if (!got) return std::unexpected(decoding_failed());
  enc::Decoder<int32_t> result;
  got = result.populate(in, is_result ? 1 : 0);
  if (!got) return std::unexpected(decoding_failed());
  if (!in.rest.empty()) return std::unexpected(decoding_failed());
  if (is_result) return Reply(std::in_place_index<1>, result.next());
  return Reply(std::in_place_index<0>, events.next());
}

}  // namespace vorn::remote::message
