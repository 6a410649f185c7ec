// The lock and admin services' messages as their clients fill and read them,
// and the library's own lock records they convert to.
//
//   auto request = vorn_proto::lock::lock_request(resources, std::optional<std::string>(""));  // AdminLock, no field 2
//   std::vector<LockData> held = vorn_proto::lock::locks(response.locks());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/wyv/lock/lock.pb.h"
#include "vorn-proto/gen/wyv/model/model.pb.h"

namespace vorn_proto::lock {

// A lockable resource: what names it, the branch it belongs to, its hash.
struct LockResource {
  std::string description;
  vorn_base::types::Context branch;
  vorn_base::types::Hash hash;
  bool operator==(const LockResource&) const = default;
};

// A lock as the library keeps it.
struct LockData {
  std::string description;
  vorn_base::types::Context branch;
  vorn_base::types::Hash hash;
  std::string owner;
  uint64_t locked_at_ms = 0;  // since the Unix epoch; 0 when the server gave no time
  bool operator==(const LockData&) const = default;
};

wyv::lock::Resource to_wire(const LockResource& resource);
LockResource from_wire(const wyv::lock::Resource& resource);
// Missing or short fields give the empty or all-zero values; never fails.
LockData from_wire(const wyv::lock::Lock& lock);
std::vector<LockData> locks(const google::protobuf::RepeatedPtrField<wyv::lock::Lock>& locks);
std::vector<LockResource> resources(const wyv::lock::UnlockResponse& response);

// Lock without an admin text; AdminLock with one, also an empty one (then
// field 2 is left out).
std::variant<wyv::lock::LockRequest, wyv::lock::AdminLockRequest> lock_request(
    const std::vector<LockResource>& resources, const std::optional<std::string>& admin_text);
wyv::lock::StatusRequest status_request(const std::vector<LockResource>& resources);
wyv::lock::UnlockRequest unlock_request(const std::vector<LockResource>& resources);
// Each field set exactly when its argument is given, also when a text is empty.
wyv::lock::QueryRequest query_request(const std::optional<vorn_base::types::Context>& branch,
                                      const std::optional<std::string>& filter_a,
                                      const std::optional<std::string>& filter_b);

// Both fields always sent.
wyv::model::ObliterateRequest obliterate_request(const vorn_base::types::Address& address);

}  // namespace vorn_proto::lock
