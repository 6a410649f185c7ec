/*
 * Translates the shared model messages to and from the core values and supplies the byte helpers
 * that the lock and revision conversions build on. Going out, fixed-size arrays are copied whole
 * into protobuf strings. Coming in, a string is viewed without a copy and sized by the core types,
 * or here in the case of partitions. The record readers are put together from these pieces, and
 * two functions turn item outcomes into gRPC statuses. There is no shared state.
 */
#include "vorn-proto/src/model.h"

#include <span>

namespace vorn_proto::model {

namespace {

namespace core = vorn_base::types;

// A borrowed view, valid only while the string lives unchanged; the callers here use it up within
// one expression.
std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The length is passed explicitly, so a zero byte does not end the string: a 16-byte array of
// zeros gives a string of size 16, not an empty one.
template <size_t N>
std::string raw(const std::array<uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

vorn::model::v1::Address to_wire(const core::Address& address) {
  vorn::model::v1::Address out;
  out.set_hash(raw(address.hash.bytes));
  out.set_context(raw(address.context.bytes));
  return out;
}

core::Address from_wire(const vorn::model::v1::Address& address) {
  // The two parts are judged separately: a 31-byte hash reads as zero without affecting a full
  // 16-byte context next to it.
  return core::Address::from_parts(span_of(address.hash()), span_of(address.context()));
}

std::optional<core::Address> from_wire(const vorn::model::v1::Address* address) {
  if (address == nullptr) return std::nullopt;
  // The dereference selects the reference overload, so this does not call itself. A present
  // message with both fields empty still gives an address, not nullopt.
  return from_wire(*address);
}

core::Hash hash_from(const std::string& bytes) { return core::Hash::from_bytes(span_of(bytes)); }
core::Context context_from(const std::string& bytes) { return core::Context::from_bytes(span_of(bytes)); }
core::Partition partition_from(const std::string& bytes) {
  core::Partition out;
  // The size test must come first, because copy_n reads SIZE elements whatever the string holds.
  // Short input is not copied in part: `out` keeps its initial value.
  if (bytes.size() >= core::Partition::SIZE) std::copy_n(bytes.begin(), core::Partition::SIZE, out.bytes.begin());
  return out;
}
std::string bytes_of(const core::Hash& hash) { return raw(hash.bytes); }
std::string bytes_of(const core::Context& context) { return raw(context.bytes); }
std::string bytes_of(const core::Partition& partition) { return raw(partition.bytes); }

vorn::model::v1::Fragment to_wire(const core::Fragment& fragment) {
  vorn::model::v1::Fragment out;
  out.set_flags(fragment.flags);
  out.set_size_payload(fragment.size_payload);
  out.set_size_content(fragment.size_content);
  return out;
}

core::Fragment from_wire(const vorn::model::v1::Fragment& fragment) {
  return core::Fragment{
      .flags = fragment.flags(), .size_payload = fragment.size_payload(), .size_content = fragment.size_content()};
}

grpc::StatusCode status_code(int32_t code) {
  // Tested before the cast, since the enum has no named value for a number such as 17. 16,
  // UNAUTHENTICATED, is the highest code let through.
  if (code < 0 || code > 16) return grpc::StatusCode::UNKNOWN;
  return static_cast<grpc::StatusCode>(code);
}

grpc::Status item_status(const vorn::model::v1::ItemStatus* status) {
  // The null test comes first because the code is read through the pointer. A code out of range is
  // still a failure: 17 passes this line and becomes UNKNOWN with its message kept.
  if (status == nullptr || status->code() == 0) return grpc::Status::OK;
  return grpc::Status(status_code(status->code()), status->message());
}

vorn::model::v1::BranchPoint to_wire(const core::BranchPoint& point) {
  vorn::model::v1::BranchPoint out;
  out.set_branch_id(bytes_of(point.branch));
  out.set_revision_signature(bytes_of(point.revision));
  return out;
}

core::BranchPoint from_wire(const vorn::model::v1::BranchPoint& point) {
  return core::BranchPoint{.branch = context_from(point.branch_id()),
                           .revision = hash_from(point.revision_signature())};
}

BranchRecord from_wire(const vorn::model::v1::Branch& branch) {
  BranchRecord out{.id = context_from(branch.id()),
                   .name = branch.name(),
                   .creator = branch.creator(),
                   .category = branch.category(),
                   .created = branch.created(),
                   .latest = hash_from(branch.latest()),
                   .deleted = branch.deleted(),
                   .metadata = hash_from(branch.metadata())};
  out.stack.reserve(size_t(branch.stack_size()));
  // Keeps the order of the message; the argument type picks the BranchPoint overload of from_wire.
  for (const auto& point : branch.stack()) out.stack.push_back(from_wire(point));
  return out;
}

RepositoryRecord from_wire(const vorn::model::v1::Repository& repository) {
  return RepositoryRecord{.id = partition_from(repository.id()),
                          .name = repository.name(),
                          .description = repository.description(),
                          .default_branch_id = context_from(repository.default_branch_id()),
                          .default_branch_name = repository.default_branch_name(),
                          .creator = repository.creator(),
                          .created = repository.created(),
                          .metadata = hash_from(repository.metadata())};
}

// Only the signature becomes a hash. `metadata` stays a string here, unlike the field of the same
// name in the branch and repository records.
RevisionItemRecord from_wire(const vorn::model::v1::RevisionItem& item) {
  return RevisionItemRecord{.number = item.number(),
                            .signature = hash_from(item.signature()),
                            .metadata = item.metadata(),
                            .state = item.state()};
}

}  // namespace vorn_proto::model
