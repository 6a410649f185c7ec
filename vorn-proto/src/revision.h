// The revision and repository services' messages as their clients fill and
// read them: one builder per client operation, and the reads of the
// answers that carry more than a record.
//
//   auto request = vorn_proto::revision::branch_get_request(vorn_proto::revision::ByName{""});  // field 2, empty
//   auto listing = vorn_proto::revision::revision_listing(response);  // keeps whether signatures were sent
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/vorn/repository/v1/repository.pb.h"
#include "vorn-proto/gen/vorn/revision/v1/revision.pb.h"
#include "vorn-proto/src/model.h"

namespace vorn_proto::revision {

struct ById {
  vorn_base::types::Context id;
};
struct ByName {
  std::string name;  // sent also when empty
};

// --- Revision service --------------------------------------------------------

// `creator` is always sent, also when empty.
vorn::revision::v1::BranchCreateRequest branch_create_request(const vorn_base::types::Context& id,
                                                              const std::string& name, const std::string& category,
                                                              const std::string& creator,
                                                              const std::vector<vorn_base::types::BranchPoint>& stack);
vorn::revision::v1::BranchGetRequest branch_get_request(const std::variant<ById, ByName>& query);
vorn::revision::v1::BranchDeleteRequest branch_delete_request(const vorn_base::types::Context& id);
vorn::revision::v1::BranchMetadataGetRequest branch_metadata_get_request(const vorn_base::types::Context& id);
vorn::revision::v1::BranchPushRequest branch_push_request(const vorn_base::types::Context& id,
                                                          const vorn_base::types::Hash& revision, bool flag_a,
                                                          bool flag_b);
// Empty: neither `list_option` nor `list_flag`.
vorn::revision::v1::BranchListRequest branch_list_request();
vorn::revision::v1::BranchMetadataSetRequest branch_metadata_set_request(const vorn_base::types::Context& id,
                                                                         const vorn_base::types::Hash& previous,
                                                                         const vorn_base::types::Hash& metadata);

// Where a listing starts: a revision number of a branch, or a revision signature.
struct RevisionAt {
  vorn_base::types::Context branch;
  uint64_t number = 0;
};
vorn::revision::v1::RevisionListRequest revision_list_request(
    const std::variant<RevisionAt, vorn_base::types::Hash>& start);

struct RevisionListing {
  std::vector<model::RevisionItemRecord> items;
  // Present exactly when the server sent the field; a present empty field is the all-zero hash.
  std::optional<vorn_base::types::Hash> signature_forward;
  std::optional<vorn_base::types::Hash> signature_backward;
  bool operator==(const RevisionListing&) const = default;
};
RevisionListing revision_listing(const vorn::revision::v1::RevisionListResponse& response);

struct PushResult {
  vorn_base::types::Hash revision;
  int64_t number = 0;
  bool fast_forward_merged = false;
  std::string message;
  bool operator==(const PushResult&) const = default;
};
PushResult push_result(const vorn::revision::v1::BranchPushResponse& response);

// A metadata compare-and-set is done exactly when the server now holds the
// hash asked for; otherwise it holds the hash answered.
struct MetadataSet {
  bool done = false;
  vorn_base::types::Hash held;
  bool operator==(const MetadataSet&) const = default;
};
MetadataSet metadata_set(const std::string& answered, const vorn_base::types::Hash& asked);

// --- Repository service ------------------------------------------------------

struct ByRepositoryId {
  vorn_base::types::Partition id;
};

// All six fields; `creator` is always sent, also when empty.
vorn::repository::v1::RepositoryCreateRequest repository_create_request(
    const vorn_base::types::Partition& id, const std::string& name, const std::string& description,
    const vorn_base::types::Context& default_branch_id, const std::string& default_branch_name,
    const std::string& creator);
vorn::repository::v1::RepositoryGetRequest repository_get_request(const std::variant<ByRepositoryId, ByName>& query);
vorn::repository::v1::RepositoryDeleteRequest repository_delete_request(const vorn_base::types::Partition& id);
vorn::repository::v1::RepositoryMetadataGetRequest repository_metadata_get_request(
    const vorn_base::types::Partition& id);
// Empty: `list_option` unset.
vorn::repository::v1::RepositoryListRequest repository_list_request();
vorn::repository::v1::RepositoryMetadataSetRequest repository_metadata_set_request(
    const vorn_base::types::Partition& id, const vorn_base::types::Hash& previous,
    const vorn_base::types::Hash& metadata);

}  // namespace vorn_proto::revision
