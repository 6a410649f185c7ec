/*
 * Converts between the library's lock records and the protobuf messages of the lock and admin
 * calls. Lock, status and unlock requests are filled by one template that passes each resource
 * through to_wire; answers come back through the two from_wire overloads, the lock one building on
 * the resource one. Ids and hashes cross through the byte helpers of the model namespace, so their
 * length handling is decided there. The functions share no state and may be called in any order.
 */
#include "vorn-proto/src/lock.h"

#include "vorn-proto/src/model.h"

namespace vorn_proto::lock {

namespace {
namespace core = vorn_base::types;
using model::bytes_of;

// Works for a message whose repeated field `resources` holds wyv::lock::Resource. Order and
// duplicates are kept, and an empty list leaves the field out altogether.
template <class Request>
Request with_resources(const std::vector<LockResource>& resources) {
  Request out;
  for (const auto& resource : resources) *out.add_resources() = to_wire(resource);
  return out;
}
}  // namespace

wyv::lock::Resource to_wire(const LockResource& resource) {
  wyv::lock::Resource out;
  out.set_branch(bytes_of(resource.branch));
  out.set_hash(bytes_of(resource.hash));
  out.set_description(resource.description);
  return out;
}

// Branch and hash are read apart: a 15-byte branch becomes the zero context while a 40-byte hash
// beside it still keeps its first 32 bytes.
LockResource from_wire(const wyv::lock::Resource& resource) {
  return LockResource{.description = resource.description(),
                      .branch = model::context_from(resource.branch()),
                      .hash = model::hash_from(resource.hash())};
}

LockData from_wire(const wyv::lock::Lock& lock) {
  // An absent resource reads as the empty one (the default instance).
  const LockResource resource = from_wire(lock.resource());
  uint64_t at_ms = 0;
  if (lock.has_locked_at()) {
    // Whole milliseconds, the remainder dropped; done in 128 bits so that no
    // server value wraps.
    const __int128 ms = __int128(lock.locked_at().seconds()) * 1000 + lock.locked_at().nanos() / 1'000'000;
    // Clamped at both ends before narrowing to 64 bits. Seconds -1 with 500'000'000 nanos is -1000
    // + 500 = -500 and is stored as 0, the same value as a lock without a time.
    at_ms = ms < 0 ? 0 : ms > __int128(UINT64_MAX) ? UINT64_MAX : uint64_t(ms);
  }
  return LockData{.description = resource.description,
                  .branch = resource.branch,
                  .hash = resource.hash,
                  .owner = lock.owner(),
                  .locked_at_ms = at_ms};
}

std::vector<LockData> locks(const google::protobuf::RepeatedPtrField<wyv::lock::Lock>& locks) {
  std::vector<LockData> out;
  out.reserve(size_t(locks.size()));
  for (const auto& lock : locks) out.push_back(from_wire(lock));
  return out;
}

std::vector<LockResource> resources(const wyv::lock::UnlockResponse& response) {
  std::vector<LockResource> out;
  out.reserve(size_t(response.resources_size()));
  for (const auto& resource : response.resources()) out.push_back(from_wire(resource));
  return out;
}

std::variant<wyv::lock::LockRequest, wyv::lock::AdminLockRequest> lock_request(
    const std::vector<LockResource>& resources, const std::optional<std::string>& admin_text) {
  if (!admin_text) return with_resources<wyv::lock::LockRequest>(resources);
  auto out = with_resources<wyv::lock::AdminLockRequest>(resources);
  // An empty text adds nothing to the wire, so the message type alone then carries the choice of
  // an admin lock.
  out.set_admin_text(*admin_text);
  return out;
}

wyv::lock::StatusRequest status_request(const std::vector<LockResource>& resources) {
  return with_resources<wyv::lock::StatusRequest>(resources);
}

wyv::lock::UnlockRequest unlock_request(const std::vector<LockResource>& resources) {
  return with_resources<wyv::lock::UnlockRequest>(resources);
}

wyv::lock::QueryRequest query_request(const std::optional<core::Context>& branch,
                                      const std::optional<std::string>& filter_a,
                                      const std::optional<std::string>& filter_b) {
  wyv::lock::QueryRequest out;
  // The guards decide what is sent, not the values: set_filter_a with an empty string still puts
  // the field on the wire, so calling a setter unguarded would turn an ungiven filter into an
  // empty one.
  if (branch) out.set_branch(bytes_of(*branch));
  if (filter_a) out.set_filter_a(*filter_a);
  if (filter_b) out.set_filter_b(*filter_b);
  return out;
}

wyv::model::ObliterateRequest obliterate_request(const core::Address& address) {
  wyv::model::ObliterateRequest out;
  // The first mutable_address call creates the nested message and the second returns the same one,
  // so both setters fill one address.
  out.mutable_address()->set_hash(bytes_of(address.hash));
  out.mutable_address()->set_context(bytes_of(address.context));
  return out;
}

}  // namespace vorn_proto::lock
