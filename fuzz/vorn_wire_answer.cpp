// The strict decoder of the revision server's answers: the first byte picks
// one answer message of the 36 methods, the rest is decoded as that message.
// What the walk lets through must parse and re-encode to bytes that the walk
// lets through again; an environment answer is also read into the
// transport's record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vorn-proto/src/rpc.h"
#include "vorn-proto/src/strict.h"
#include "vorn-transport/src/types.h"

namespace {

template <class M>
void decode_as(std::span<const std::uint8_t> bytes) {
  auto decoded = vorn_proto::strict::decode<M>(bytes);
  if (!decoded) {
    // The walk passed but protobuf refused: the walk missed a fault.
    if (!decoded.error().frames.empty() && decoded.error().frames.back().field == "(message)") __builtin_trap();
    return;
  }
  const std::string again = decoded->SerializeAsString();
  auto second = vorn_proto::strict::decode<M>({reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
  if (!second || second->SerializeAsString() != again) __builtin_trap();
  if constexpr (std::is_same_v<M, vorn::environment::v1::EnvironmentGetResponse>) {
    (void)vorn_transport::types::environment_config(*decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int pick = data[0] % 36;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  int index = 0;
  vorn_proto::rpc::for_each_method([&](auto method) {
    if (index++ == pick) decode_as<typename decltype(method)::Response>(bytes);
  });
  return 0;
}
