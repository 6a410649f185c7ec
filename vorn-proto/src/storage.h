// The storage service's messages as the storage client fills and reads them:
// requests built from core values, the copy routing rule, and the plain
// reads of the unary answers. The request streams and the answer pumps of
// the streamed verbs live with the storage client.
//
//   auto request = vorn_proto::storage::copy_request(source_partition, source, std::nullopt);
//   auto route = vorn_proto::storage::copy_route(request);  // target = source hash in the source's context
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"

namespace vorn_proto::storage {

// --- Requests ----------------------------------------------------------------

// The fragment header is always written, as an empty field when all its values are 0;
// the payload exactly when one is given, also an empty one.
vorn::storage::v1::PutRequest put_request(const vorn_base::types::Address& address,
                                          const vorn_base::types::Fragment& fragment,
                                          const std::optional<vorn_base::types::Bytes>& payload);
// No target context copies into the source's own context.
vorn::storage::v1::CopyRequest copy_request(const vorn_base::types::Partition& source_repository,
                                            const vorn_base::types::Address& source,
                                            std::optional<vorn_base::types::Context> target_context);
vorn::storage::v1::QueryRequest query_request(const std::vector<vorn_base::types::Address>& addresses);
vorn::storage::v1::VerifyRequest verify_request(const vorn_base::types::Address& address, bool heal);
vorn::storage::v1::GetResolvedRequest get_resolved_request(uint64_t request_id, const vorn_base::types::Address& key,
                                                           uint32_t resolve_param);
// `payload` absent: the field stays empty.
vorn::storage::v1::PutResolvedRequest put_resolved_request(uint64_t request_id, const vorn_base::types::Hash& key,
                                                           const vorn_base::types::Address& address,
                                                           const vorn_base::types::Fragment& fragment,
                                                           const std::optional<vorn_base::types::Bytes>& payload);
vorn::storage::v1::MutableLoadRequest mutable_load_request(const vorn_base::types::Hash& key, uint32_t key_type);
vorn::storage::v1::MutableStoreRequest mutable_store_request(const vorn_base::types::Hash& key,
                                                             const vorn_base::types::Hash& value, uint32_t key_type);
// `expected` goes in field 2, `value` in field 3.
vorn::storage::v1::MutableCompareAndSwapRequest mutable_compare_and_swap_request(const vorn_base::types::Hash& key,
                                                                                 const vorn_base::types::Hash& expected,
                                                                                 const vorn_base::types::Hash& value,
                                                                                 uint32_t key_type);

// --- Copy routing ------------------------------------------------------------

struct CopyRoute {
  vorn_base::types::Address source;
  vorn_base::types::Address target;  // the source hash in the target context
  bool operator==(const CopyRoute&) const = default;
};

// nullopt for an invalid request: `source_address` absent, or a
// `target_context` neither empty nor 16 bytes long.
std::optional<CopyRoute> copy_route(const vorn::storage::v1::CopyRequest& request);

// --- Answers -----------------------------------------------------------------

// Each value cut to its low byte, in order.
std::vector<uint8_t> query_results(const vorn::storage::v1::QueryResponse& response);

struct VerifyResult {
  bool corrupted = false;
  uint8_t healed = 0;  // of the low byte sent: 0, 1, or 2 for every other value
  bool operator==(const VerifyResult&) const = default;
};
VerifyResult verify_result(const vorn::storage::v1::VerifyResponse& response);

// The first 32 bytes, the all-zero hash (no value) when fewer arrived.
vorn_base::types::Hash mutable_value(const vorn::storage::v1::MutableLoadResponse& response);
vorn_base::types::Hash mutable_value(const vorn::storage::v1::MutableCompareAndSwapResponse& response);

}  // namespace vorn_proto::storage
