// The fake revision server's repository, revision and lock services over its
// in-memory model (FakeServiceModel): what a real server would keep in its
// database, reduced to what the clients read back; and the administration
// service's obliterate over the storage's fragments.
#include <blake3.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "vorn-proto/gen/vorn/repository/v1/repository.pb.h"
#include "vorn-proto/gen/vorn/revision/v1/revision.pb.h"
#include "vorn-proto/gen/wyv/lock/lock.pb.h"
#include "vorn-proto/gen/wyv/model/model.pb.h"

namespace quorrel_fakes {

namespace {

namespace repo = vorn::repository::v1;
namespace rev = vorn::revision::v1;
namespace model = vorn::model::v1;
namespace lk = wyv::lock;

// These prefixes end in a slash, so cutting one off a call path leaves the bare method name that
// the answer functions compare.
constexpr std::string_view kRepositoryService = "/vorn.repository.v1.RepositoryService/";
constexpr std::string_view kRevisionService = "/vorn.revision.v1.RevisionService/";
constexpr std::string_view kLockService = "/wyv.lock.LockService/";
constexpr std::string_view kAdminObliterate = "/wyv.rpc.AdminService/Obliterate";

ScriptedGrpcAnswer one(const google::protobuf::MessageLite& message) {
  return {.messages = {message.SerializeAsString()}};
}
ScriptedGrpcAnswer failure(grpc::StatusCode code, std::string text) {
  return {.status = grpc::Status(code, std::move(text))};
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// The stored hash, 32 zero bytes while none is.
std::string held_hash(const std::string& value) { return value.empty() ? zeros(32) : value; }

// Reads only the first request message, as these methods take one each. A call recorded without a
// request yields a default message, so the handlers go on with empty ids and names and not with an
// error.
template <class M>
M parse(const RecordedGrpcCall& call) {
  M message;
  if (!call.requests.empty()) message.ParseFromString(call.requests.front());
  return message;
}

// Branches, history and locks are keyed by this value, and the repository id takes the same place
// in note_mutable_value. Calls without the header share one partition of 16 zero bytes.
std::string partition_of(const RecordedGrpcCall& call) {
  auto found = call.metadata.find("vorn-partition-bin");
  return found == call.metadata.end() ? zeros(16) : found->second;
}

// Records are held as serialized bytes, so each method parses the record, changes the copy and
// must serialize it back into the map for the change to last. Repository calls go by the id in the
// request and do not look at the partition header.
ScriptedGrpcAnswer repository_answer(FakeServiceModel& m, std::string_view method, const RecordedGrpcCall& call) {
  if (method == "RepositoryCreate") {
    auto request = parse<repo::RepositoryCreateRequest>(call);
    if (m.repositories.contains(request.id())) return failure(grpc::StatusCode::ALREADY_EXISTS, "repository exists");
    model::Repository record;
    record.set_id(request.id());
    record.set_name(request.name());
    record.set_description(request.description());
    record.set_default_branch_id(request.default_branch_id());
    record.set_default_branch_name(request.default_branch_name());
    record.set_creator(request.creator());
    m.repositories[request.id()] = record.SerializeAsString();
    repo::RepositoryCreateResponse answer;
    *answer.mutable_repository() = record;
    return one(answer);
  }
  if (method == "RepositoryGet") {
    auto request = parse<repo::RepositoryGetRequest>(call);
    // A request with an id is matched by id alone, otherwise by name. Names are not checked for
    // duplicates on creation, so with two of the same name the first in map order is returned.
    for (const auto& [id, bytes] : m.repositories) {
      model::Repository record;
      record.ParseFromString(bytes);
      const bool match = request.has_id() ? id == request.id() : record.name() == request.name();
      if (!match) continue;
      repo::RepositoryGetResponse answer;
      *answer.mutable_repository() = record;
      return one(answer);
    }
    return failure(grpc::StatusCode::NOT_FOUND, "no such repository");
  }
  if (method == "RepositoryDelete") {
    auto request = parse<repo::RepositoryDeleteRequest>(call);
    auto found = m.repositories.find(request.id());
    if (found == m.repositories.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such repository");
    repo::RepositoryDeleteResponse answer;
    // The answer carries the deleted record, so it has to be parsed before the erase invalidates
    // the iterator. Only the repository record goes: branches, history and locks under the same id
    // stay in the model.
    answer.mutable_repository()->ParseFromString(found->second);
    m.repositories.erase(found);
    return one(answer);
  }
  if (method == "RepositoryList") {
    ScriptedGrpcAnswer answer;
    for (const auto& [id, bytes] : m.repositories) {
      repo::RepositoryListResponse item;
      item.mutable_repository()->ParseFromString(bytes);
      answer.messages.push_back(item.SerializeAsString());
    }
    return answer;
  }
  const bool set = method == "RepositoryMetadataSet";
  if (set || method == "RepositoryMetadataGet") {
    auto request = parse<repo::RepositoryMetadataSetRequest>(call);  // the get's field 1 reads the same
    auto found = m.repositories.find(request.id());
    if (found == m.repositories.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such repository");
    model::Repository record;
    record.ParseFromString(found->second);
    // Compare and swap: the new hash is stored only if the caller's previous hash is the one held.
    // Both sides go through held_hash, so an empty field and 32 zero bytes both mean "none yet". A
    // mismatch is no error: the answer then carries the hash still held, and the caller learns
    // from it that its write did not take.
    if (set && held_hash(record.metadata()) == held_hash(request.previous_metadata())) {
      record.set_metadata(request.metadata());
      found->second = record.SerializeAsString();
    }
    repo::RepositoryMetadataSetResponse answer;  // the get's answer has the same field
    answer.set_metadata(held_hash(record.metadata()));
    return one(answer);
  }
  return failure(grpc::StatusCode::UNIMPLEMENTED, "no such repository method");
}

// The parts are hashed as one run of bytes with nothing between them, so {"ab", "c"} gives the
// same 32 bytes as {"abc"}.
std::string blake3_of(std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (auto part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
  std::string out(32, '\0');
  blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// Two lowercase digits per byte, high half first: byte 0x1f becomes "1f". The unsigned loop
// variable keeps bytes from 0x80 up from turning into negative indexes.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The key/value key under which a client keeps a branch's head: the
// revision service reports what that record holds.
std::string branch_head_key(const std::string& partition, const std::string& branch) {
  // The hashed text is "wyv", "branch-head" and the two ids in hex, run together. Text, order or
  // letter case must match what the client hashes, or its head writes are no longer recognised and
  // the model's branches stop moving.
  return blake3_of({"wyv", "branch-head", hex(partition) + hex(branch)});
}

model::Branch branch_of(const std::string& bytes) {
  model::Branch branch;
  branch.ParseFromString(bytes);
  return branch;
}

// Branches are keyed by partition and branch id, and history uses the same keys. A branch record
// holds its latest signature, while history holds the line of signatures that gives revisions
// their numbers. BranchPush and note_mutable_value both extend that line, and RevisionList reads
// it.
ScriptedGrpcAnswer revision_answer(FakeServiceModel& m, std::string_view method, const RecordedGrpcCall& call) {
  const std::string partition = partition_of(call);
  if (method == "BranchCreate") {
    auto request = parse<rev::BranchCreateRequest>(call);
    const auto key = std::pair(partition, request.id());
    // A deleted branch keeps its entry, so its id cannot be created again.
    if (m.branches.contains(key)) return failure(grpc::StatusCode::ALREADY_EXISTS, "branch exists");
    model::Branch branch;
    branch.set_id(request.id());
    branch.set_name(request.name());
    branch.set_creator(request.creator());
    branch.set_category(request.category());
    *branch.mutable_stack() = request.stack();
    // A branch starts where the last point of its stack stands.
    if (request.stack_size() > 0) branch.set_latest(request.stack(request.stack_size() - 1).revision_signature());
    m.branches[key] = branch.SerializeAsString();
    rev::BranchCreateResponse answer;
    *answer.mutable_branch() = branch;
    return one(answer);
  }
  if (method == "BranchGet") {
    auto request = parse<rev::BranchGetRequest>(call);
    for (const auto& [key, bytes] : m.branches) {
      if (key.first != partition) continue;
      auto branch = branch_of(bytes);
      const bool match = request.has_id() ? key.second == request.id() : branch.name() == request.name();
      // A deleted branch is passed over and the search goes on, so a live branch that took over
      // its name is still found.
      if (!match || branch.deleted()) continue;
      rev::BranchGetResponse answer;
      *answer.mutable_branch() = branch;
      return one(answer);
    }
    return failure(grpc::StatusCode::NOT_FOUND, "no such branch");
  }
  if (method == "BranchDelete") {
    auto request = parse<rev::BranchDeleteRequest>(call);
    auto found = m.branches.find(std::pair(partition, request.id()));
    if (found == m.branches.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such branch");
    auto branch = branch_of(found->second);
    // Deletion only marks the record. BranchGet then hides the branch, but BranchList still
    // returns it with its flag, and pushes and metadata calls still reach it.
    branch.set_deleted(true);
    found->second = branch.SerializeAsString();
    rev::BranchDeleteResponse answer;
    *answer.mutable_branch() = branch;
    return one(answer);
  }
  if (method == "BranchPush") {
    auto request = parse<rev::BranchPushRequest>(call);
    const auto key = std::pair(partition, request.id());
    auto found = m.branches.find(key);
    if (found == m.branches.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such branch");
    auto branch = branch_of(found->second);
    branch.set_latest(request.revision_signature());
    found->second = branch.SerializeAsString();
    // The first push creates the line. The signature is appended without a look at the previous
    // head, and its number is its 1-based place in the line: the third entry is revision 3.
    auto& pushed = m.history[key];
    pushed.push_back(request.revision_signature());
    rev::BranchPushResponse answer;
    answer.set_revision_signature(request.revision_signature());
    answer.set_revision_number(static_cast<int64_t>(pushed.size()));
    return one(answer);
  }
  if (method == "BranchList") {
    ScriptedGrpcAnswer answer;
    for (const auto& [key, bytes] : m.branches) {
      if (key.first != partition) continue;
      rev::BranchListResponse item;
      item.mutable_branch()->ParseFromString(bytes);
      answer.messages.push_back(item.SerializeAsString());
    }
    return answer;
  }
  // A page is asked for either by branch and number or by signature alone. A branch that was
  // created but has had no revision yet has no history entry and is answered with NOT_FOUND.
  if (method == "RevisionList") {
    auto request = parse<rev::RevisionListRequest>(call);
    // The page runs backwards from the revision asked for (number 0: the latest).
    const std::vector<std::string>* line = nullptr;
    size_t from = 0;  // a number, 1-based
    if (request.has_identifier()) {
      auto found = m.history.find(std::pair(partition, request.identifier().branch_id()));
      if (found == m.history.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such branch history");
      line = &found->second;
      from = request.identifier().number() == 0 ? line->size() : size_t(request.identifier().number());
    } else {
      // Without a branch, every line in the partition is searched. A signature that stands in
      // several branches is taken from the first line that holds it, since once line is set the
      // inner loop no longer runs.
      for (const auto& [key, signatures] : m.history) {
        if (key.first != partition) continue;
        for (size_t i = 0; i < signatures.size() && !line; ++i) {
          if (signatures[i] == request.signature()) {
            line = &signatures;
            from = i + 1;
          }
        }
      }
      if (!line) return failure(grpc::StatusCode::NOT_FOUND, "no such revision");
    }
    // This bound also catches negative numbers, which became huge values in the cast to size_t.
    // From here on, from is at most the line's size, so number - 1 is a valid index while number
    // is at least 1.
    if (from > line->size()) return failure(grpc::StatusCode::NOT_FOUND, "no such revision number");
    rev::RevisionListResponse answer;
    size_t number = from;
    // With five revisions, a page size of 2 and from = 4, the page holds 4 and 3 and number stops
    // at 2. The backward signature is then revision 2, the first one not sent, and the forward
    // signature is revision 5, the one after the start. Testing number >= 1 first ends the loop at
    // 0, before the unsigned counter could wrap.
    for (; number >= 1 && size_t(answer.items_size()) < m.page_size; --number) {
      auto* item = answer.add_items();
      item->set_number(static_cast<int64_t>(number));
      item->set_signature((*line)[number - 1]);
      // The state is filled in only when note_mutable_value, or a test through change_model, has
      // put one in the model.
      if (auto state = m.states.find((*line)[number - 1]); state != m.states.end()) item->set_state(state->second);
    }
    if (number >= 1) answer.set_signature_backward((*line)[number - 1]);
    if (from < line->size()) answer.set_signature_forward((*line)[from]);
    ScriptedGrpcAnswer out = one(answer);
    // The strategy is only reported to the client; it does not change how the page above is built.
    out.trailers.emplace("x-vorn-revision-list-strategy", m.strategy);
    return out;
  }
  const bool set = method == "BranchMetadataSet";
  if (set || method == "BranchMetadataGet") {
    auto request = parse<rev::BranchMetadataSetRequest>(call);  // the get's field 1 reads the same
    auto found = m.branches.find(std::pair(partition, request.id()));
    if (found == m.branches.end()) return failure(grpc::StatusCode::NOT_FOUND, "no such branch");
    auto branch = branch_of(found->second);
    // The same compare and swap as for repository metadata: on a mismatch nothing is stored and
    // the answer shows the hash still held.
    if (set && held_hash(branch.metadata()) == held_hash(request.previous_metadata())) {
      branch.set_metadata(request.metadata());
      found->second = branch.SerializeAsString();
    }
    rev::BranchMetadataSetResponse answer;  // the get's answer has the same field
    answer.set_metadata(held_hash(branch.metadata()));
    return one(answer);
  }
  return failure(grpc::StatusCode::UNIMPLEMENTED, "no such revision method");
}

using LockKey = std::tuple<std::string, std::string, std::string, std::string>;
// All four parts must agree for two requests to mean the same lock, so the same path hash on
// another branch or in another partition is locked separately.
LockKey lock_key(const std::string& partition, const lk::Resource& r) {
  return LockKey(partition, r.branch(), r.hash(), r.description());
}

ScriptedGrpcAnswer lock_answer(FakeServiceModel& m, std::string_view method, const RecordedGrpcCall& call) {
  const std::string partition = partition_of(call);
  if (method == "Lock" || method == "AdminLock") {
    auto request = parse<lk::AdminLockRequest>(call);  // a plain lock reads the same, without field 2
    const std::string owner = method == "Lock" ? std::string("fake-user") : request.admin_text();
    // All resources are checked before the first is stored, so a request locks everything or
    // nothing. The owner is not compared: locking again what one already holds fails too.
    for (const auto& r : request.resources())
      if (m.locks.contains(lock_key(partition, r))) return failure(grpc::StatusCode::FAILED_PRECONDITION, "locked");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    lk::LockResponse answer;  // the admin answer has the same field
    for (const auto& r : request.resources()) {
      lk::Lock held;
      *held.mutable_resource() = r;
      held.set_owner(owner);
      held.mutable_locked_at()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
      m.locks[lock_key(partition, r)] = held.SerializeAsString();
      *answer.add_locks() = held;
    }
    return one(answer);
  }
  if (method == "Status") {
    auto request = parse<lk::StatusRequest>(call);
    lk::StatusResponse answer;
    // Resources that are not locked are left out of the answer, so it can be shorter than the
    // request, and the client has to match locks by their resource and not by position.
    for (const auto& r : request.resources()) {
      auto found = m.locks.find(lock_key(partition, r));
      if (found != m.locks.end()) answer.add_locks()->ParseFromString(found->second);
    }
    return one(answer);
  }
  if (method == "Query") {
    auto request = parse<lk::QueryRequest>(call);
    lk::QueryResponse answer;
    // Without a branch in the request, the locks of all branches in the partition are returned.
    for (const auto& [key, bytes] : m.locks) {
      if (std::get<0>(key) != partition || (request.has_branch() && std::get<1>(key) != request.branch())) continue;
      answer.add_result()->ParseFromString(bytes);
    }
    return one(answer);
  }
  if (method == "Unlock") {
    auto request = parse<lk::UnlockRequest>(call);
    lk::UnlockResponse answer;
    // Only locks that were really removed are reported, so a resource that was not locked, or is
    // named a second time in the request, adds nothing. The owner plays no part here.
    for (const auto& r : request.resources())
      if (m.locks.erase(lock_key(partition, r)) > 0) *answer.add_resources() = r;
    return one(answer);
  }
  return failure(grpc::StatusCode::UNIMPLEMENTED, "no such lock method");
}

}  // namespace

// Holds mu_ for the whole call, so a handler sees and changes the model as one step against
// storage writes and test access. Paths that belong to none of these services give nullopt, which
// leaves the answer to the caller; an unknown method within a known service is answered as
// UNIMPLEMENTED instead.
std::optional<ScriptedGrpcAnswer> FakeRevisionGrpc::service_answer(const RecordedGrpcCall& call) {
  const std::string_view path = call.path;
  std::lock_guard lock(mu_);
  if (path.starts_with(kRepositoryService))
    return repository_answer(model_, path.substr(kRepositoryService.size()), call);
  if (path.starts_with(kRevisionService)) return revision_answer(model_, path.substr(kRevisionService.size()), call);
  if (path.starts_with(kLockService)) return lock_answer(model_, path.substr(kLockService.size()), call);
  if (path == kAdminObliterate) {
    // The object is gone from the storage for good; an address it never held is no failure.
    auto request = parse<wyv::model::ObliterateRequest>(call);
    // Fragments are keyed by the hash followed directly by the context, the same form
    // note_mutable_value uses for its lookup.
    fragments_.erase(request.address().hash() + request.address().context());
    return one(wyv::model::ObliterateResponse());
  }
  return std::nullopt;
}

// Takes the lock that note_mutable_value relies on but does not take itself.
void FakeRevisionGrpc::storage_value_written(const std::string& key, const std::string& value,
                                             const std::optional<std::string>& payload) {
  std::lock_guard lock(mu_);
  mutable_values_[key] = value;
  note_mutable_value(key, value, payload);
}

// Keeps the model in step with clients that move a branch by writing its head record to the
// key/value store without calling BranchPush. The caller must hold mu_.
void FakeRevisionGrpc::note_mutable_value(const std::string& key, const std::string& value,
                                          std::optional<std::string> payload) {
  // Every branch the model knows, and every repository's default branch.
  std::vector<std::pair<std::string, std::string>> candidates;
  // The key is a hash and cannot be turned back into ids, so each known branch's key is computed
  // and compared. The ids are copied out first because the loop below may insert into
  // model_.branches. A default branch can be listed twice, which does no harm as the first match
  // returns.
  for (const auto& [branch_key, bytes] : model_.branches) candidates.push_back(branch_key);
  for (const auto& [id, bytes] : model_.repositories) {
    model::Repository record;
    record.ParseFromString(bytes);
    candidates.emplace_back(id, record.default_branch_id());
  }
  for (const auto& candidate : candidates) {
    if (branch_head_key(candidate.first, candidate.second) != key) continue;
    // For a default branch that was never created through BranchCreate, this inserts an empty
    // entry. That can only come from the repository loop above, so its repository record exists
    // and supplies the name.
    auto& stored = model_.branches[candidate];
    model::Branch branch;
    if (stored.empty()) {
      model::Repository record;
      record.ParseFromString(model_.repositories[candidate.first]);
      branch.set_id(candidate.second);
      branch.set_name(record.default_branch_name());
    } else {
      branch = branch_of(stored);
    }
    branch.set_latest(value);
    stored = branch.SerializeAsString();
    auto& line = model_.history[candidate];
    // A head of 32 zero bytes sets latest but is no revision, so it gets no number. A value equal
    // to the last entry is not added again, so a head written after a push of the same revision
    // does not count it twice.
    if (value != zeros(32) && (line.empty() || line.back() != value)) line.push_back(value);
    // The state record the client published with the revision, when the
    // fake holds it as plain bytes.
    if (!payload)
      if (auto found = fragments_.find(value + zeros(16)); found != fragments_.end()) payload = found->second.second;
    // The bytes are taken as the state only if their own hash is the revision signature. Anything
    // else is dropped without an error, and RevisionList then sends that revision without a state.
    if (payload && blake3_of({*payload}) == value) model_.states[value] = *payload;
    return;
  }
}

// Returns a copy, so a test can examine it without the lock while calls keep changing the
// original.
FakeServiceModel FakeRevisionGrpc::model() const {
  std::lock_guard lock(mu_);
  return model_;
}

// The change runs with mu_ held, so it should work on the reference it gets and not call back into
// methods here that take the lock.
void FakeRevisionGrpc::change_model(const std::function<void(FakeServiceModel&)>& change) {
  std::lock_guard lock(mu_);
  change(model_);
}

}  // namespace quorrel_fakes
