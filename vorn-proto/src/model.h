// The shared model messages of the revision server's services and their
// conversions to and from the library's core values: addresses, fragment
// headers, item outcomes, and the branch, branch point, repository and
// revision records.
//
//   vorn::model::v1::Address wire = vorn_proto::model::to_wire(address);
//   vorn_base::types::Address back = vorn_proto::model::from_wire(wire);
//   grpc::Status status = vorn_proto::model::item_status(response.has_status() ? &response.status() : nullptr);
//
// Reading never fails: an id or hash field shorter than its size reads as
// the all-zero value, bytes beyond it are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/vorn/model/v1/model.pb.h"

namespace vorn_proto::model {

// --- Address ---------------------------------------------------------------

// Both fields are always written: the all-zero context travels as 16 zero bytes.
vorn::model::v1::Address to_wire(const vorn_base::types::Address& address);
vorn_base::types::Address from_wire(const vorn::model::v1::Address& address);
// An absent message field stays absent.
std::optional<vorn_base::types::Address> from_wire(const vorn::model::v1::Address* address);

vorn_base::types::Hash hash_from(const std::string& bytes);
vorn_base::types::Context context_from(const std::string& bytes);
vorn_base::types::Partition partition_from(const std::string& bytes);
std::string bytes_of(const vorn_base::types::Hash& hash);
std::string bytes_of(const vorn_base::types::Context& context);
std::string bytes_of(const vorn_base::types::Partition& partition);

// --- Fragment --------------------------------------------------------------

// Field by field; whether a received header is acceptable is the caller's check.
vorn::model::v1::Fragment to_wire(const vorn_base::types::Fragment& fragment);
vorn_base::types::Fragment from_wire(const vorn::model::v1::Fragment& fragment);

// --- ItemStatus ------------------------------------------------------------

// A code from 0 to 16 is taken as it is; any other, negative ones included, is 2 (Unknown).
grpc::StatusCode status_code(int32_t code);
// Absent or code 0: OK (whatever the message). Otherwise the code as above
// with the message copied.
grpc::Status item_status(const vorn::model::v1::ItemStatus* status);

// --- Records ---------------------------------------------------------------

struct BranchRecord {
  vorn_base::types::Context id;
  std::string name;
  std::string creator;
  std::string category;
  int64_t created = 0;
  vorn_base::types::Hash latest;
  bool deleted = false;
  vorn_base::types::Hash metadata;
  std::vector<vorn_base::types::BranchPoint> stack;
  bool operator==(const BranchRecord&) const = default;
};

struct RepositoryRecord {
  vorn_base::types::Partition id;
  std::string name;
  std::string description;
  vorn_base::types::Context default_branch_id;
  std::string default_branch_name;
  std::string creator;
  int64_t created = 0;
  vorn_base::types::Hash metadata;
  bool operator==(const RepositoryRecord&) const = default;
};

struct RevisionItemRecord {
  int64_t number = 0;
  vorn_base::types::Hash signature;
  std::string metadata;  // passed on unread
  std::string state;     // passed on unread
  bool operator==(const RevisionItemRecord&) const = default;
};

vorn::model::v1::BranchPoint to_wire(const vorn_base::types::BranchPoint& point);
vorn_base::types::BranchPoint from_wire(const vorn::model::v1::BranchPoint& point);
BranchRecord from_wire(const vorn::model::v1::Branch& branch);
RepositoryRecord from_wire(const vorn::model::v1::Repository& repository);
RevisionItemRecord from_wire(const vorn::model::v1::RevisionItem& item);

}  // namespace vorn_proto::model
