/*
 * Fills the request messages of the revision and repository services and reads the answers that
 * need more than a single record conversion. A builder copies its arguments into a fresh message,
 * with ids and hashes written at full width by model::bytes_of; where a target can be named in two
 * ways, a variant argument decides which field is filled. The readers return plain structs and
 * take hashes through model::hash_from, so a short hash becomes zero instead of an error. Nothing
 * here sends a message or keeps state between calls.
 */
#include "vorn-proto/src/revision.h"

namespace vorn_proto::revision {

namespace {
namespace core = vorn_base::types;
namespace rev = vorn::revision::v1;
namespace repo = vorn::repository::v1;
using model::bytes_of;
}  // namespace

// `category` comes before `creator`, and both are strings like `name`, so swapped arguments
// compile without complaint.
rev::BranchCreateRequest branch_create_request(const core::Context& id, const std::string& name,
                                               const std::string& category, const std::string& creator,
                                               const std::vector<core::BranchPoint>& stack) {
  rev::BranchCreateRequest out;
  out.set_id(bytes_of(id));
  out.set_name(name);
  out.set_creator(creator);
  out.set_category(category);
  // The stack is sent in the order given, with duplicates kept; an empty one adds no entries.
  for (const auto& point : stack) *out.add_stack() = model::to_wire(point);
  return out;
}

rev::BranchGetRequest branch_get_request(const std::variant<ById, ByName>& query) {
  rev::BranchGetRequest out;
  // get_if gives null unless the variant holds ById. With two alternatives the else branch can
  // only mean ByName, which is why std::get is used there without a test; a third alternative
  // would need its own branch.
  if (const auto* by_id = std::get_if<ById>(&query)) {
    out.set_id(bytes_of(by_id->id));
  } else {
    out.set_name(std::get<ByName>(query).name);
  }
  return out;
}

rev::BranchDeleteRequest branch_delete_request(const core::Context& id) {
  rev::BranchDeleteRequest out;
  out.set_id(bytes_of(id));
  return out;
}

rev::BranchMetadataGetRequest branch_metadata_get_request(const core::Context& id) {
  rev::BranchMetadataGetRequest out;
  out.set_id(bytes_of(id));
  return out;
}

// The two flags are neighbouring bools, so their order at the call matters and the compiler cannot
// check it.
rev::BranchPushRequest branch_push_request(const core::Context& id, const core::Hash& revision, bool flag_a,
                                           bool flag_b) {
  rev::BranchPushRequest out;
  out.set_id(bytes_of(id));
  out.set_revision_signature(bytes_of(revision));
  out.set_flag_a(flag_a);
  out.set_flag_b(flag_b);
  return out;
}

rev::BranchListRequest branch_list_request() { return {}; }

// `previous` is the hash expected to be stored and `metadata` the one to put in its place; they
// share a type, so mind the order. The hash that comes back is judged by metadata_set, with this
// `metadata` as its `asked`.
rev::BranchMetadataSetRequest branch_metadata_set_request(const core::Context& id, const core::Hash& previous,
                                                          const core::Hash& metadata) {
  rev::BranchMetadataSetRequest out;
  out.set_id(bytes_of(id));
  out.set_previous_metadata(bytes_of(previous));
  out.set_metadata(bytes_of(metadata));
  return out;
}

rev::RevisionListRequest revision_list_request(const std::variant<RevisionAt, core::Hash>& start) {
  rev::RevisionListRequest out;
  if (const auto* at = std::get_if<RevisionAt>(&start)) {
    // Taking the pointer already marks the identifier as present, so a start at number 0 is still
    // sent as an identifier. Only one of identifier and signature is ever filled.
    auto* identifier = out.mutable_identifier();
    identifier->set_branch_id(bytes_of(at->branch));
    identifier->set_number(at->number);
  } else {
    out.set_signature(bytes_of(std::get<core::Hash>(start)));
  }
  return out;
}

RevisionListing revision_listing(const rev::RevisionListResponse& response) {
  RevisionListing out;
  out.items.reserve(size_t(response.items_size()));
  for (const auto& item : response.items()) out.items.push_back(model::from_wire(item));
  // The presence test cannot be left to hash_from: an absent field reads as an empty string, which
  // would come out as the zero hash and look like a field that was sent empty.
  if (response.has_signature_forward()) out.signature_forward = model::hash_from(response.signature_forward());
  if (response.has_signature_backward()) out.signature_backward = model::hash_from(response.signature_backward());
  return out;
}

// Copies the answer without judging it; the caller decides what a merge or a message means.
PushResult push_result(const rev::BranchPushResponse& response) {
  return PushResult{.revision = model::hash_from(response.revision_signature()),
                    .number = response.revision_number(),
                    .fast_forward_merged = response.fast_forward_merged(),
                    .message = response.message()};
}

// Takes the bytes and not a response message, so it can serve branch and repository answers alike.
MetadataSet metadata_set(const std::string& answered, const core::Hash& asked) {
  const core::Hash held = model::hash_from(answered);
  // The comparison is on hashes, not raw strings: a 40-byte answer whose first 32 bytes equal
  // `asked` counts as done, while a 31-byte one reads as zero and does not match a nonzero
  // `asked`. `held` is filled in both outcomes, so a caller that lost the race has the current
  // hash for its next `previous`.
  return MetadataSet{.done = held == asked, .held = held};
}

// Four of the arguments are strings, so only their order tells name, description, default branch
// name and creator apart. The two ids have different types and cannot be swapped.
repo::RepositoryCreateRequest repository_create_request(const core::Partition& id, const std::string& name,
                                                        const std::string& description,
                                                        const core::Context& default_branch_id,
                                                        const std::string& default_branch_name,
                                                        const std::string& creator) {
  repo::RepositoryCreateRequest out;
  out.set_id(bytes_of(id));
  out.set_name(name);
  out.set_description(description);
  out.set_default_branch_id(bytes_of(default_branch_id));
  out.set_default_branch_name(default_branch_name);
  out.set_creator(creator);
  return out;
}

repo::RepositoryGetRequest repository_get_request(const std::variant<ByRepositoryId, ByName>& query) {
  repo::RepositoryGetRequest out;
  // Same choice as in branch_get_request, with ByName shared between them. The id alternative has
  // its own type because a repository is identified by a Partition and a branch by a Context.
  if (const auto* by_id = std::get_if<ByRepositoryId>(&query)) {
    out.set_id(bytes_of(by_id->id));
  } else {
    out.set_name(std::get<ByName>(query).name);
  }
  return out;
}

repo::RepositoryDeleteRequest repository_delete_request(const core::Partition& id) {
  repo::RepositoryDeleteRequest out;
  out.set_id(bytes_of(id));
  return out;
}

repo::RepositoryMetadataGetRequest repository_metadata_get_request(const core::Partition& id) {
  repo::RepositoryMetadataGetRequest out;
  out.set_id(bytes_of(id));
  return out;
}

repo::RepositoryListRequest repository_list_request() { return {}; }

// The repository counterpart of branch_metadata_set_request, with the same order of `previous`
// before `metadata`.
repo::RepositoryMetadataSetRequest repository_metadata_set_request(const core::Partition& id,
                                                                   const core::Hash& previous,
                                                                   const core::Hash& metadata) {
  repo::RepositoryMetadataSetRequest out;
  out.set_id(bytes_of(id));
  out.set_previous_metadata(bytes_of(previous));
  out.set_metadata(bytes_of(metadata));
  return out;
}

}  // namespace vorn_proto::revision
