/*
 * Translates between core values and the storage service's protobuf messages, with no I/O and no
 * state. The request builders convert addresses and fragments through the model helpers and write
 * hashes and ids as raw bytes. Going the other way, copy_route interprets a copy request and can
 * reject it, while the answer readers reduce wire integers and byte fields to small plain values
 * without reporting errors.
 */
#include "vorn-proto/src/storage.h"

#include "vorn-proto/src/model.h"

namespace vorn_proto::storage {

namespace {
namespace core = vorn_base::types;
namespace wire = vorn::storage::v1;
using model::bytes_of;
using model::to_wire;

// Protobuf keeps bytes fields in std::string, so the payload is copied here and the message does
// not depend on the caller's buffer.
std::string bytes_text(const core::Bytes& bytes) {
  auto span = bytes.span();
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}
}  // namespace

wire::PutRequest put_request(const core::Address& address, const core::Fragment& fragment,
                             const std::optional<core::Bytes>& payload) {
  wire::PutRequest out;
  *out.mutable_address() = to_wire(address);
  *out.mutable_fragment() = to_wire(fragment);
  if (payload) out.set_payload(bytes_text(*payload));
  return out;
}

wire::CopyRequest copy_request(const core::Partition& source_repository, const core::Address& source,
                               std::optional<core::Context> target_context) {
  wire::CopyRequest out;
  out.set_source_repository_id(bytes_of(source_repository));
  *out.mutable_source_address() = to_wire(source);
  // Left unset, the field reads back as empty, which copy_route takes as the source's own context.
  if (target_context) out.set_target_context(bytes_of(*target_context));
  return out;
}

wire::QueryRequest query_request(const std::vector<core::Address>& addresses) {
  wire::QueryRequest out;
  out.mutable_addresses()->Reserve(int(addresses.size()));
  // Addresses go out in the caller's order with duplicates kept; query_results likewise keeps the
  // order of the answer.
  for (const auto& address : addresses) *out.add_addresses() = to_wire(address);
  return out;
}

wire::VerifyRequest verify_request(const core::Address& address, bool heal) {
  wire::VerifyRequest out;
  *out.mutable_address() = to_wire(address);
  out.set_heal(heal);
  return out;
}

wire::GetResolvedRequest get_resolved_request(uint64_t request_id, const core::Address& key, uint32_t resolve_param) {
  wire::GetResolvedRequest out;
  out.set_request_id(request_id);
  *out.mutable_key() = to_wire(key);
  out.set_resolve_param(resolve_param);
  return out;
}

// The key is a bare hash here, whereas get_resolved_request takes a whole address as its key.
wire::PutResolvedRequest put_resolved_request(uint64_t request_id, const core::Hash& key, const core::Address& address,
                                              const core::Fragment& fragment,
                                              const std::optional<core::Bytes>& payload) {
  wire::PutResolvedRequest out;
  out.set_request_id(request_id);
  out.set_key(bytes_of(key));
  *out.mutable_address() = to_wire(address);
  *out.mutable_fragment() = to_wire(fragment);
  if (payload) out.set_payload(bytes_text(*payload));
  return out;
}

wire::MutableLoadRequest mutable_load_request(const core::Hash& key, uint32_t key_type) {
  wire::MutableLoadRequest out;
  out.set_key(bytes_of(key));
  out.set_key_type(key_type);
  return out;
}

wire::MutableStoreRequest mutable_store_request(const core::Hash& key, const core::Hash& value, uint32_t key_type) {
  wire::MutableStoreRequest out;
  out.set_key(bytes_of(key));
  out.set_value(bytes_of(value));
  out.set_key_type(key_type);
  return out;
}

// All three hashes have the same type, so swapped arguments still compile; the expected value
// comes before the new one.
wire::MutableCompareAndSwapRequest mutable_compare_and_swap_request(const core::Hash& key, const core::Hash& expected,
                                                                    const core::Hash& value, uint32_t key_type) {
  wire::MutableCompareAndSwapRequest out;
  out.set_key(bytes_of(key));
  out.set_expected(bytes_of(expected));
  out.set_value(bytes_of(value));
  out.set_key_type(key_type);
  return out;
}

std::optional<CopyRoute> copy_route(const wire::CopyRequest& request) {
  // Reading an absent submessage yields a default instance rather than an error, so presence has
  // to be tested before the address is used.
  if (!request.has_source_address()) return std::nullopt;
  const auto& context = request.target_context();
  // The length is settled before context_from sees the bytes: 0 keeps the source's context, 16
  // replaces it, and 15 or 17 rejects the request.
  if (!context.empty() && context.size() != core::Context::SIZE) return std::nullopt;
  const core::Address source = model::from_wire(request.source_address());
  // Starting from a copy of the source keeps its hash. Source (H, A) with target context B gives
  // (H, B); without one, target equals source.
  core::Address target = source;
  if (!context.empty()) target.context = model::context_from(context);
  return CopyRoute{.source = source, .target = target};
}

std::vector<uint8_t> query_results(const wire::QueryResponse& response) {
  std::vector<uint8_t> out;
  out.reserve(size_t(response.results_size()));
  // Going through uint32_t makes the mask work on the two's complement bits: 257 becomes 1 and -1
  // becomes 255.
  for (int32_t value : response.results()) out.push_back(uint8_t(uint32_t(value) & 0xff));
  return out;
}

VerifyResult verify_result(const wire::VerifyResponse& response) {
  // Only the low byte counts: 256 is "not healed", -1 (255) is neither state.
  const auto healed = static_cast<uint8_t>(response.healed());
  // Folding the rest into 2 keeps the result within 0 to 2: 257 has low byte 1 and stays 1, while
  // 7 becomes 2.
  return VerifyResult{.corrupted = response.corrupted(), .healed = uint8_t(healed <= 1 ? healed : 2)};
}

core::Hash mutable_value(const wire::MutableLoadResponse& response) { return model::hash_from(response.value()); }
// Returns the hash the server reports as current; whether the swap took place is not part of this
// result.
core::Hash mutable_value(const wire::MutableCompareAndSwapResponse& response) {
  return model::hash_from(response.current_value());
}

}  // namespace vorn_proto::storage
