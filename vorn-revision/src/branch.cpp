/*
 * Keeps the records of a branch in the repository's mutable store and answers questions about it,
 * with the remote as a second source for many of them. A mutable record is one hash under a key
 * built from record name, repository and branch id; larger data such as metadata and history
 * entries sits in the immutable store, and the record names its hash. A zero hash reads as absent
 * throughout. Creation validates first, then writes metadata, name mapping and head in that order.
 * Head moves go through a compare-and-swap, on the remote before the local copy. The functions
 * keep no state of their own between calls.
 */
#include "vorn-revision/src/branch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/async/runtime.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch/publish.h"
#include "vorn-revision/src/branch/remote_head.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::branch {

namespace {

namespace pa = platform::async;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_error_set::ext::forward_any;
using vorn_error_set::ext::forward_error_any;

// Counted in bytes, not characters: 1000 bytes pass and 1001 are refused, so a name in multi-byte
// UTF-8 reaches the limit with fewer characters.
constexpr size_t kMaxNameBytes = 1000;
// A 32-byte revision hash followed by a 16-byte branch id. Stacks are stored as a plain run of
// these, with no count or version in front, so another size or order would misread every stack
// already written.
constexpr size_t kBranchPointBytes = 48;

std::string hex_id(const Context& id) { return id.to_string(); }

// A missing key becomes BranchNotFound naming `missing`; any other store
// failure keeps its kind under `context_text`.
template <class T>
std::expected<T, BranchError> from_store(std::expected<T, vorn_storage::immutable_store::StoreError>&& result,
                                         const std::string& missing, std::string_view context_text) {
  // Each caller's value is moved out here, so the result passed in must not be used again
  // afterwards. The callers that care about a stored zero test for it before calling, because a
  // zero hash is an ordinary value at this point.
  if (result.has_value()) return std::move(*result);
  const auto& error = result.error();
  if (error.template is<leaf::AddressNotFound>() || error.template is<leaf::PayloadNotFound>())
    return std::unexpected(BranchError(leaf::BranchNotFound{missing}));
  return std::unexpected(forward_error_any<BranchError>(std::move(result).error(), context_text));
}

// Tests only that a token is present. Functions that write check this before touching a store, so
// a read-only copy gets WriteRequired and not a failure from deeper down.
bool has_write_access(const SharedContext& repository) { return repository->write_token.has_value(); }

std::expected<void, BranchError> with_text(std::expected<void, metadata::MetadataError>&& result,
                                           std::string_view context_text) {
  return forward_any<BranchError>(std::move(result), context_text);
}

// The repository's default branch, as its repository-metadata record names it.
boost::asio::awaitable<std::expected<Context, BranchError>> default_branch(SharedContext repository) {
  // Two steps: the mutable record gives the hash of the metadata blob, and the blob's
  // "default-branch" field gives the id. A missing record is reported as BranchNotFound carrying
  // the repository id, since no branch id is known yet.
  auto key = store::keys::repository_key("repository-metadata", repository->repository_id);
  auto loaded = co_await store::handles::ReadHandle(repository->mutable_store)
                    .load(repository->repository_id, key.hash, key.key_type);
  auto hash =
      from_store(std::move(loaded), repository->repository_id.to_string(), "Failed to load repository metadata");
  if (!hash) co_return std::unexpected(std::move(hash).error());
  auto blob = co_await Metadata::deserialize(*hash, repository);
  if (!blob)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(blob).error(), "Failed to load repository metadata"));
  auto id = blob->get_context("default-branch");
  if (!id)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(id).error(), "Failed to load repository metadata"));
  co_return *id;
}

// The revision service of the connection's own partition.
BranchResult<std::shared_ptr<protocol::Revision>> revision_service(protocol::SharedConnection connection) {
  auto getting = connection->revision();
  auto service = co_await std::move(getting);
  if (!service)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(service).error(), "Failed to connect to remote revision service"));
  co_return std::move(*service);
}

// The repository's remote connection; none when it has none or the
// connection cannot be made.
boost::asio::awaitable<std::optional<protocol::SharedConnection>> remote_or_none(SharedContext repository) {
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::nullopt;
  co_return std::move(*connection);
}

}  // namespace

// --- keys and names ---

store::keys::KeyRecord mutable_key(std::string_view record, const vorn_base::types::Partition& repository_id,
                                   const Context& branch_id) {
  return store::keys::branch_key(record, repository_id, branch_id);
}

uint32_t mutable_key_type(std::string_view record) noexcept { return store::keys::branch_key_type(record); }

store::keys::KeyRecord mutable_name_key(std::string_view name) { return store::keys::branch_name_key(name); }

// The first 16 bytes of the name's 32-byte hash. The same name yields the same id on every
// machine, which lets load_name_to_id find a branch that has no name mapping, provided its id was
// derived this way.
Context fallback_id(std::string_view name) {
  auto digest = vorn_storage::hash::hash_slice(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  Context id;
  std::copy_n(digest.bytes.begin(), Context::SIZE, id.bytes.begin());
  return id;
}

// Recognises text that is itself a branch id: 32 characters that parse as a non-zero id. Text of
// 31 or 33 characters is left to be a name, and so are 32 zeros.
std::optional<Context> id_in_name(std::string_view name) noexcept {
  if (name.size() != 2 * Context::SIZE) return std::nullopt;
  auto parsed = Context::parse(name);
  if (!parsed || parsed->is_zero()) return std::nullopt;
  return *parsed;
}

// A name that reads as an id is refused because load_name_to_id takes such text as the id without
// looking up any mapping, so a branch named that way could never be found by its name.
bool is_valid_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return !id_in_name(name).has_value();
}

// --- typed records ---

BranchResult<Hash> mutable_load(SharedContext repository, std::string record, Context branch_id) {
  // The arguments are taken by value because an asio awaitable does not start until it is awaited.
  // Callers here often keep the awaitable in a local first, and a reference or view to a temporary
  // would be dangling by the time the body runs.
  auto key = mutable_key(record, repository->repository_id, branch_id);
  auto loaded = co_await store::handles::ReadHandle(repository->mutable_store)
                    .load(repository->repository_id, key.hash, key.key_type);
  // A stored zero reads as absent.
  if (loaded && loaded->is_zero()) co_return std::unexpected(BranchError(leaf::BranchNotFound{hex_id(branch_id)}));
  auto value = from_store(std::move(loaded), hex_id(branch_id), "Failed to load data from mutable store");
  if (value)
    VORN_LOG(Level::Detail, kLogTarget, "Load {} for branch {} repository {}: {}", record, hex_id(branch_id),
             repository->repository_id.to_string(), value->to_string());
  co_return value;
}

// Overwrites without looking at the old value, so it suits records where the last writer may win.
// Storing a zero hash amounts to clearing the record, because mutable_load reports zero as
// BranchNotFound. Success does not prove that something was written: with suppress_branch_store
// set, the call succeeds and the store stays as it was.
BranchResult<void> mutable_store(SharedContext repository, std::string record, Context branch_id, Hash value) {
  auto key = mutable_key(record, repository->repository_id, branch_id);
  VORN_LOG(Level::Detail, kLogTarget, "Store {} = {} for branch {} repository {}", record, value.to_string(),
           hex_id(branch_id), repository->repository_id.to_string());
  if (!has_write_access(repository)) co_return std::unexpected(BranchError(leaf::WriteRequired{}));
  // A command that asked for branch records to stay untouched gets its
  // other work done without this write.
  if (auto command = runtime::try_execution_context(); command && command->suppress_branch_store.load())
    co_return std::expected<void, BranchError>{};
  auto stored = co_await store::handles::WriteHandle(repository->mutable_store)
                    .store(repository->repository_id, key.hash, value, key.key_type);
  co_return forward_any<BranchError>(std::move(stored), "Failed to store data in mutable store");
}

// A returned hash is the value the record held before the call, not a sign that the swap took
// place. The caller must compare it with what it expected: if it expected A and gets A, the record
// now holds the new value; if it gets B, nothing changed. This path does not consult
// suppress_branch_store.
BranchResult<Hash> mutable_try_store(SharedContext repository, std::string record, Context branch_id, Hash expected,
                                     Hash value) {
  auto key = mutable_key(record, repository->repository_id, branch_id);
  if (!has_write_access(repository)) co_return std::unexpected(BranchError(leaf::WriteRequired{}));
  auto swapped = co_await store::handles::WriteHandle(repository->mutable_store)
                     .compare_and_swap(repository->repository_id, key.hash, expected, value, key.key_type);
  co_return forward_any<BranchError>(std::move(swapped), "Failed to compare-and-swap mutable store");
}

// --- metadata ---

BranchResult<Hash> metadata_hash(SharedContext repository, Context branch_id) {
  // The local record wins whenever it exists, even if the remote holds a newer one. Every kind of
  // local failure leads to the remote, and if that brings no usable hash either, the caller gets
  // the original local error.
  auto local = co_await mutable_load(repository, "branch-metadata", branch_id);
  if (local) co_return local;
  auto connection = co_await remote_or_none(repository);
  if (!connection) co_return local;
  auto loading = load_remote(*connection, repository->repository_id, branch_id);
  auto remote = co_await std::move(loading);
  // The remote cannot help: the local error says more.
  if (!remote || remote->metadata.is_zero()) co_return local;
  co_return remote->metadata;
}

BranchResult<Metadata> load_metadata(SharedContext repository, Hash hash) {
  auto blob = co_await Metadata::deserialize(hash, repository);
  co_return forward_any<BranchError>(std::move(blob), "Failed to deserialize branch metadata");
}

// The hash may still come from the remote, through metadata_hash, when the local record is
// missing. Callers that must stay with local records use mutable_load on "branch-metadata".
BranchResult<Metadata> metadata_local(SharedContext repository, Context branch_id) {
  auto hash = co_await metadata_hash(repository, branch_id);
  if (!hash) co_return std::unexpected(std::move(hash).error());
  co_return co_await load_metadata(repository, *hash);
}

BranchResult<Metadata> metadata(SharedContext repository, Context branch_id) {
  // metadata_hash has already tried the remote when the local record was missing. The second query
  // below therefore matters most when a local hash exists but its blob cannot be read: the remote
  // may name a different blob, which then replaces the local record.
  auto local = co_await metadata_local(repository, branch_id);
  if (local) co_return local;
  auto connection = co_await remote_or_none(repository);
  if (!connection) co_return local;
  auto loading = load_remote(*connection, repository->repository_id, branch_id);
  auto remote = co_await std::move(loading);
  if (!remote) co_return local;
  // Caching the remote's record is best effort: a read-only command still
  // gets the metadata.
  auto cached = co_await mutable_store(repository, "branch-metadata", branch_id, remote->metadata);
  if (!cached)
    VORN_LOG(Level::Detail, kLogTarget, "Not caching metadata of branch {}: {}", hex_id(branch_id),
             cached.error().to_string());
  co_return co_await load_metadata(repository, remote->metadata);
}

// Goes straight to the remote and leaves the local record alone, so the caller sees the remote's
// view even when the local copy has its own metadata for the branch.
BranchResult<Metadata> metadata_remote(SharedContext repository, protocol::SharedConnection connection,
                                       Context branch_id) {
  auto loading = load_remote(std::move(connection), repository->repository_id, branch_id);
  auto remote = co_await std::move(loading);
  if (!remote) co_return std::unexpected(std::move(remote).error());
  co_return co_await load_metadata(repository, remote->metadata);
}

BranchResult<Hash> metadata_store(SharedContext repository, Context branch_id, Metadata value) {
  // The blob is written before the record that points to it. In the other order, a failure in
  // between would leave the branch naming metadata that does not exist. The hash is returned even
  // when mutable_store was told to skip the record.
  auto written = co_await Metadata::serialize(value, repository);
  if (!written)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(written).error(), "Failed to serialize branch metadata"));
  auto stored = co_await mutable_store(repository, "branch-metadata", branch_id, *written);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return *written;
}

// Stops at the first field that fails, so the metadata may be partly filled on error and should
// then be dropped. An empty stack writes no stack fields at all, which stack() reads back as
// empty.
std::expected<void, BranchError> metadata_populate(Metadata& value, const Context& id, std::string_view name,
                                                   std::string_view category, std::string_view creator,
                                                   uint64_t created, const std::vector<BranchPoint>& stack) {
  if (auto r = with_text(value.set_binary("id", id.bytes), "Failed to populate branch ID metadata"); !r) return r;
  if (auto r = with_text(value.set_string("name", name), "Failed to populate branch name metadata"); !r) return r;
  if (auto r = with_text(value.set_string("category", category), "Failed to populate branch category metadata"); !r)
    return r;
  if (auto r = with_text(value.set_string("creator", creator), "Failed to populate branch creator metadata"); !r)
    return r;
  if (auto r = with_text(value.set_u64("created", created), "Failed to populate branch created metadata"); !r) return r;
  if (auto r = with_text(value.set_bool("protect", false), "Failed to populate branch protect metadata"); !r) return r;
  if (stack.empty()) return {};
  // The whole stack goes under "stack", and its first entry is repeated under "parent" and
  // "branch-point". stack() falls back to that pair when the full list is absent, so the two forms
  // must describe the same parent.
  auto bytes = stack_to_bytes(stack);
  if (auto r = with_text(value.set_binary("stack", bytes), "Failed to populate branch stack metadata"); !r) return r;
  (void)value.set_context("parent", stack.front().branch);
  (void)value.set_hash("branch-point", stack.front().revision);
  return {};
}

// Fills gaps only: a field whose getter succeeds keeps its stored value, and the arguments serve
// as defaults. The result says whether anything was set, so that create can skip writing a new
// blob for unchanged metadata. On error, earlier fields may already have been patched in the value
// passed in.
std::expected<bool, BranchError> patch_missing_metadata_fields(Metadata& value, std::string_view category,
                                                               std::string_view creator, uint64_t created) {
  bool patched = false;
  if (!value.get_string("category")) {
    if (auto r = with_text(value.set_string("category", category), "Failed to patch CATEGORY metadata"); !r)
      return std::unexpected(std::move(r).error());
    patched = true;
  }
  if (!value.get_string("creator")) {
    if (auto r = with_text(value.set_string("creator", creator), "Failed to patch CREATOR metadata"); !r)
      return std::unexpected(std::move(r).error());
    patched = true;
  }
  if (!value.get_u64("created")) {
    if (auto r = with_text(value.set_u64("created", created), "Failed to patch CREATED metadata"); !r)
      return std::unexpected(std::move(r).error());
    patched = true;
  }
  return patched;
}

std::expected<std::string, BranchError> name(const Metadata& value) {
  return forward_any<BranchError>(value.get_string("name"), "reading branch name from metadata");
}

std::expected<std::string, BranchError> category(const Metadata& value) {
  return forward_any<BranchError>(value.get_string("category"), "reading branch category from metadata");
}

// Reads whole 48-byte entries and ignores a shorter tail. With 100 bytes, entries are read at 0
// and 48; the next would end at 144, past the end, so the result has two points and the last 4
// bytes are dropped.
std::vector<BranchPoint> stack_from_bytes(std::span<const uint8_t> bytes) {
  std::vector<BranchPoint> out;
  out.reserve(bytes.size() / kBranchPointBytes);
  for (size_t at = 0; at + kBranchPointBytes <= bytes.size(); at += kBranchPointBytes) {
    BranchPoint point;
    std::memcpy(point.revision.bytes.data(), bytes.data() + at, Hash::SIZE);
    std::memcpy(point.branch.bytes.data(), bytes.data() + at + Hash::SIZE, Context::SIZE);
    out.push_back(point);
  }
  return out;
}

// The inverse of stack_from_bytes: revision first, then branch, with no separators. Two points
// give 96 bytes. An entry's position carries meaning, since the rest of this code takes the front
// entry as the direct parent.
std::vector<uint8_t> stack_to_bytes(const std::vector<BranchPoint>& stack) {
  std::vector<uint8_t> out;
  out.reserve(stack.size() * kBranchPointBytes);
  for (const auto& point : stack) {
    out.insert(out.end(), point.revision.bytes.begin(), point.revision.bytes.end());
    out.insert(out.end(), point.branch.bytes.begin(), point.branch.bytes.end());
  }
  return out;
}

std::string stack_debug(const std::vector<BranchPoint>& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) out += ", ";
    stack[i].debug(out);
  }
  out += "]";
  return out;
}

// Prefers the full list. Without one, the single parent fields give a stack of one entry, and a
// missing branch point becomes a zero revision. No parent, or a zero one, means the branch stands
// on nothing and the stack is empty.
std::vector<BranchPoint> stack(const Metadata& value) {
  if (auto raw = value.get("stack")) return stack_from_bytes(*raw);
  auto parent = value.get_context("parent");
  if (!parent || parent->is_zero()) return {};
  auto revision = value.get_hash("branch-point");
  return {BranchPoint{*parent, revision ? *revision : Hash::zero()}};
}

// --- names ---

BranchResult<void> store_name_to_id(SharedContext repository, std::string name, Context id) {
  auto key = mutable_name_key(name);
  if (!has_write_access(repository)) co_return std::unexpected(BranchError(leaf::WriteRequired{}));
  Hash value;
  // The record holds a 32-byte hash but an id has 16 bytes, so the id fills the front half.
  // load_name_to_id_local takes back just those 16 bytes, and the two must agree on this layout.
  std::copy(id.bytes.begin(), id.bytes.end(), value.bytes.begin());
  auto stored = co_await store::handles::WriteHandle(repository->mutable_store)
                    .store(repository->repository_id, key.hash, value, key.key_type);
  co_return forward_any<BranchError>(std::move(stored), "Failed to store name-to-id mapping");
}

BranchResult<Context> load_name_to_id_local(SharedContext repository, std::string name) {
  auto key = mutable_name_key(name);
  auto loaded = co_await store::handles::ReadHandle(repository->mutable_store)
                    .load(repository->repository_id, key.hash, key.key_type);
  // A zero value is a mapping that was cleared, and it gets the same answer as a name never
  // stored. The error carries the name and not an id, as that is all the caller supplied.
  if (loaded && loaded->is_zero()) co_return std::unexpected(BranchError(leaf::BranchNotFound{name}));
  auto value = from_store(std::move(loaded), name, "Failed to resolve branch name");
  if (!value) co_return std::unexpected(std::move(value).error());
  Context id;
  std::copy_n(value->bytes.begin(), Context::SIZE, id.bytes.begin());
  co_return id;
}

// Tries the cheapest source first: the text as an id, the local mapping, the remote by name, and
// last the id derived from the name's hash. Failures along the way only lead to the next source,
// so the caller gets BranchNotFound whatever went wrong. An id given as text is returned without
// checking that such a branch exists.
BranchResult<Context> load_name_to_id(SharedContext repository, std::string name) {
  if (auto id = id_in_name(name)) co_return *id;
  if (auto local = co_await load_name_to_id_local(repository, name)) co_return *local;
  auto connection = co_await remote_or_none(repository);
  if (connection) {
    auto getting = revision_service(*connection);
    auto service = co_await std::move(getting);
    if (service) {
      auto querying = (*service)->branch_query(std::nullopt, name);
      auto answer = co_await std::move(querying);
      if (answer && !answer->id.is_zero()) {
        // Remembered locally so the next lookup needs no remote; a
        // read-only command gets the id all the same.
        (void)co_await store_name_to_id(repository, name, answer->id);
        (void)co_await mutable_store(repository, "branch-metadata", answer->id, answer->metadata);
        co_return answer->id;
      }
    }
  }
  // Hashing yields an id for any name, so the id alone proves nothing. A non-zero head is what
  // shows that a branch really lives under it; a branch without a revision is not found this way.
  // Once accepted, the mapping is stored so that later lookups stop at the local step.
  auto fallback = fallback_id(name);
  if (!fallback.is_zero()) {
    auto head = co_await load_latest(repository, fallback);
    if (head && !head->is_zero()) {
      (void)co_await store_name_to_id(repository, name, fallback);
      co_return fallback;
    }
  }
  co_return std::unexpected(BranchError(leaf::BranchNotFound{std::move(name)}));
}

// A branch counts as deleted when the name in its metadata no longer leads back to its id. If
// branch A is named "work" and "work" now maps to B, or to nothing, A is deleted. Metadata or a
// name that cannot be read is no evidence, and the answer is then false.
boost::asio::awaitable<bool> check_local_deleted(SharedContext repository, Hash metadata_hash,
                                                 std::optional<std::string> known_name, Context known_id,
                                                 Context branch_id) {
  auto blob = co_await load_metadata(repository, metadata_hash);
  if (!blob) co_return false;
  auto stored = name(*blob);
  if (!stored) co_return false;
  // The caller has just resolved this very name to known_id, so a second lookup of the mapping is
  // spared and comparing the ids is enough.
  if (known_name && *known_name == *stored) co_return known_id != branch_id;
  auto mapped = co_await load_name_to_id_local(repository, *stored);
  // Any failure to resolve the name, not only a missing mapping, counts as deleted here.
  if (!mapped) co_return true;
  co_return *mapped != branch_id;
}

// --- other ---

boost::asio::awaitable<bool> exist_local(SharedContext repository, Context branch_id) {
  // Looks for the metadata record alone. A deleted branch whose metadata is still stored therefore
  // exists by this test; check_local_deleted is what tells the two apart. A store failure also
  // reads as false.
  auto loaded = co_await mutable_load(repository, "branch-metadata", branch_id);
  co_return loaded.has_value();
}

// Best effort: the result is dropped, so a read-only copy or a failing store leaves the previous
// sync record in place and the caller is not told.
boost::asio::awaitable<void> store_last_sync(SharedContext repository, Context branch_id, Hash revision) {
  (void)co_await mutable_store(repository, "branch-last-sync", branch_id, revision);
}

BranchResult<BranchStatus> load_remote(protocol::SharedConnection connection, vorn_base::types::Partition repository_id,
                                       Context branch_id) {
  // The connection serves the repository's own partition.
  (void)repository_id;
  auto getting = revision_service(connection);
  auto service = co_await std::move(getting);
  if (!service) co_return std::unexpected(std::move(service).error());
  auto querying = (*service)->branch_query(branch_id, std::nullopt);
  auto answer = co_await std::move(querying);
  if (!answer) {
    // The remote's generic NotFound becomes BranchNotFound with the id, so callers can test one
    // kind of error for a missing branch wherever the answer came from. Other failures keep their
    // own kind.
    if (answer.error().is<leaf::NotFound>())
      co_return std::unexpected(BranchError(leaf::BranchNotFound{hex_id(branch_id)}));
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(answer).error(), "Failed to get information from remote"));
  }
  BranchStatus status;
  status.is_local = false;
  status.deleted = answer->deleted;
  status.id = branch_id;
  status.latest = answer->latest;
  status.metadata = answer->metadata;
  co_return status;
}

// --- resolution ---

namespace {

// Exactly 32 hex digits; unlike a name, the zero id counts too.
std::optional<Context> id_text(std::string_view text) noexcept {
  if (text.size() != 2 * Context::SIZE) return std::nullopt;
  auto parsed = Context::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The branch as the remote answers it, by id or else by the text as a name.
BranchResult<BranchStatus> resolve_remote(SharedContext repository, std::string text, std::optional<Context> id) {
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection)
    co_return std::unexpected(BranchError(vorn_error_set::traced::chain_err_from(
        leaf::BranchNotFound{text}, connection.error(), "remote unavailable for branch lookup")));
  auto getting = revision_service(*connection);
  auto service = co_await std::move(getting);
  if (!service) co_return std::unexpected(std::move(service).error());
  // The query carries either an id or a name and leaves the other empty, so text that parsed as an
  // id is not looked up as a name as well. The status below takes its id from the answer, because
  // a lookup by name does not know it beforehand.
  std::optional<std::string> by_name;
  if (!id) by_name = text;
  auto querying = (*service)->branch_query(id, std::move(by_name));
  auto answer = co_await std::move(querying);
  if (!answer) {
    if (answer.error().is<leaf::NotFound>()) co_return std::unexpected(BranchError(leaf::BranchNotFound{text}));
    // Unlike `load_remote`, a transport failure is not passed on as its own
    // kind: the caller sees that the lookup itself broke.
    co_return std::unexpected(
        BranchError::internal_with_context(std::move(answer).error(), "Failed to get information from remote"));
  }
  BranchStatus status;
  status.is_local = false;
  status.deleted = answer->deleted;
  status.id = answer->id;
  status.latest = answer->latest;
  status.metadata = answer->metadata;
  co_return status;
}

// Stays with the local records: it uses mutable_load and load_name_to_id_local where
// resolve_default uses helpers that may ask the remote. Missing metadata fails the lookup, while a
// missing or unreadable head only leaves the latest revision zero.
BranchResult<BranchStatus> resolve_local(SharedContext repository, std::string text) {
  std::optional<std::string> known_name;
  Context id;
  if (auto given = id_text(text)) {
    id = *given;
  } else {
    auto mapped = co_await load_name_to_id_local(repository, text);
    if (!mapped) co_return std::unexpected(std::move(mapped).error());
    id = *mapped;
    // Kept only when the user gave a name. check_local_deleted can then skip its own lookup if the
    // metadata carries the same name; for an id it has to resolve the stored name itself.
    known_name = std::move(text);
  }
  auto meta = co_await mutable_load(repository, "branch-metadata", id);
  if (!meta)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(meta).error(), "loading branch metadata locally"));
  auto head = co_await mutable_load(repository, "branch-head", id);
  BranchStatus status;
  status.is_local = true;
  status.deleted = co_await check_local_deleted(repository, *meta, std::move(known_name), id, id);
  status.id = id;
  status.latest = head ? *head : Hash::zero();
  status.metadata = *meta;
  co_return status;
}

BranchResult<BranchStatus> resolve_default(SharedContext repository, std::string text) {
  Context id;
  if (auto given = id_text(text)) {
    id = *given;
  } else {
    auto mapped = co_await load_name_to_id(repository, text);
    // A name that no source could turn into an id is put to the remote once more, this time for
    // the full status, so the caller receives the remote lookup's own error if that fails too.
    if (!mapped) co_return co_await resolve_remote(repository, std::move(text), std::nullopt);
    id = *mapped;
  }
  auto meta = co_await metadata_hash(repository, id);
  if (meta) {
    // A head that cannot be read is a branch without one yet.
    auto head = co_await load_latest(repository, id);
    BranchStatus status;
    status.is_local = true;
    status.deleted = co_await check_local_deleted(repository, *meta, std::nullopt, id, id);
    status.id = id;
    status.latest = head ? *head : Hash::zero();
    status.metadata = *meta;
    co_return status;
  }
  auto connection = co_await remote_or_none(repository);
  if (connection) {
    auto loading = load_remote(*connection, repository->repository_id, id);
    auto remote = co_await std::move(loading);
    if (remote) co_return std::move(*remote);
  }
  // An id is taken at its word even when nobody can describe it.
  BranchStatus unknown;
  unknown.id = id;
  co_return unknown;
}

}  // namespace

// Remote wins when both flags are set. With neither, local records come first and the remote fills
// the gaps.
ResolveMode resolve_mode(bool remote_only, bool local_only) noexcept {
  if (remote_only) return ResolveMode::Remote;
  if (local_only) return ResolveMode::Local;
  return ResolveMode::Default;
}

BranchResult<BranchStatus> resolve(SharedContext repository, std::string text) {
  // Code running outside any command has no global arguments to read and resolves in the default
  // mode.
  auto mode = ResolveMode::Default;
  if (auto command = runtime::try_execution_context())
    mode = resolve_mode(command->global_args.search_remote, command->global_args.local_only);
  switch (mode) {
    case ResolveMode::Remote: {
      // Parsed into a local before the call because the order in which arguments are evaluated is
      // not fixed: written inline beside std::move(text), the parse could see a string that had
      // already been moved from.
      auto id = id_text(text);
      co_return co_await resolve_remote(std::move(repository), std::move(text), id);
    }
    case ResolveMode::Local: co_return co_await resolve_local(std::move(repository), std::move(text));
    case ResolveMode::Default: break;
  }
  co_return co_await resolve_default(std::move(repository), std::move(text));
}

// --- head ---

std::array<uint8_t, 64> BranchLatestHistory::to_bytes() const {
  // The latest revision fills bytes 0 to 31 and the previous entry's hash bytes 32 to 63.
  // from_bytes expects exactly this layout.
  std::array<uint8_t, 64> out{};
  std::copy(latest.bytes.begin(), latest.bytes.end(), out.begin());
  std::copy(previous.bytes.begin(), previous.bytes.end(), out.begin() + Hash::SIZE);
  return out;
}

BranchLatestHistory BranchLatestHistory::from_bytes(std::span<const uint8_t> bytes) {
  BranchLatestHistory entry;
  // Anything but exactly 64 bytes gives an empty entry and not an error. Readers take a zero
  // latest as the end of the chain, so a malformed record shortens the history and does not fail
  // the caller.
  if (bytes.size() != 64) return entry;
  entry.latest = Hash::from_bytes(bytes.first(Hash::SIZE));
  entry.previous = Hash::from_bytes(bytes.subspan(Hash::SIZE));
  return entry;
}

namespace {

// An unreadable entry counts as empty: a new chain starts from it.
boost::asio::awaitable<BranchLatestHistory> read_history_entry(SharedContext repository, Hash hash) {
  if (hash.is_zero()) co_return BranchLatestHistory{};
  auto read = co_await immutable::read(repository, Address{hash, Context::zero()},
                                       immutable::read_options_from_repository(*repository));
  if (!read) co_return BranchLatestHistory{};
  co_return BranchLatestHistory::from_bytes(read->span());
}

// The remote's head record moved from `expected` to `new_head`: none when
// it moved or the repository publishes nothing to a remote, else the head
// the remote holds. A configured remote that cannot be reached fails the
// move, so the two heads never part because of an outage.
//
// The revisions `new_head` leads to that this copy holds only (committed
// offline or with remote writes off) go to the remote first. A remote head
// found on that line behind `expected` (the remote never saw the offline
// revisions in between) moves from where it stands: nothing it names is
// dropped.
BranchResult<std::optional<Hash>> swap_remote_head(SharedContext repository, Context branch_id, Hash expected,
                                                   Hash new_head) {
  if (repository->skip_remote_write) co_return std::optional<Hash>();
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    if (connection.error().is<leaf::NoRemote>()) co_return std::optional<Hash>();
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(connection).error(), "Failed to compare-and-swap remote branch head"));
  }
  PublishedLine line;
  // Publishing comes before the swap so that the remote's head does not come to name a revision
  // the remote has not received. A zero head names no revision, so there is nothing to send and
  // the line stays empty.
  if (!new_head.is_zero()) {
    auto publishing = publish_line(repository, new_head);
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(std::move(published).error());
    line = std::move(*published);
  }
  auto pooling = (*connection)->session_pool(std::string(), repository->repository_id);
  auto pool = co_await std::move(pooling);
  if (!pool)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(pool).error(), "Failed to compare-and-swap remote branch head"));
  auto ensuring = (*pool)->ensure_storage();
  auto storage = co_await std::move(ensuring);
  if (!storage)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(storage).error(), "Failed to compare-and-swap remote branch head"));
  // Built exactly like the key of the local "branch-head" record, so both sides keep the head of a
  // branch under the same key and type.
  auto key = mutable_key("branch-head", repository->repository_id, branch_id);
  Hash from = expected;
  // Runs at most twice. Say the line is A, B, C, the caller expects B, the new head is C and the
  // remote still stands at A. The first swap returns A, which is on the line, so the second starts
  // from A and succeeds. If someone has moved the remote to D meanwhile, the second swap returns D
  // and D goes back to the caller.
  for (;;) {
    auto swapping = storage->first->mutable_compare_and_swap(storage->second, key.hash, from, new_head, key.key_type);
    auto held = co_await std::move(swapping);
    if (!held)
      co_return std::unexpected(
          forward_error_any<BranchError>(std::move(held).error(), "Failed to compare-and-swap remote branch head"));
    if (*held == from) co_return std::optional<Hash>();
    // The test on from allows this step back only once. After it, from is no longer the expected
    // head, so another mismatch means that someone else is moving the branch and the loop must
    // give up.
    const bool behind_on_line =
        from == expected && std::find(line.reached.begin(), line.reached.end(), *held) != line.reached.end();
    if (!behind_on_line) co_return std::optional<Hash>(*held);
    VORN_LOG(Level::Detail, kLogTarget, "Remote head {} of branch {} is behind {} on its line, moving it from there",
             held->to_string(), hex_id(branch_id), expected.to_string());
    from = *held;
  }
}

}  // namespace

// For the usual case where the local copy and the remote are expected to stand at the same
// revision. When they differ, store_latest_over takes the two expectations separately.
BranchResult<void> store_latest(SharedContext repository, Context branch_id, Hash expected, Hash new_head,
                                bool synced) {
  auto storing = store_latest_over(std::move(repository), branch_id, expected, expected, new_head, synced);
  co_return co_await std::move(storing);
}

BranchResult<void> store_latest_over(SharedContext repository, Context branch_id, Hash expected, Hash on_remote,
                                     Hash new_head, bool synced) {
  VORN_LOG(Level::Detail, kLogTarget, "Store {} = {} for branch {}", "branch-head", new_head.to_string(),
           hex_id(branch_id));
  // Checked before the remote is contacted. mutable_try_store makes the same test, but only after
  // the remote head has moved, which would be too late to refuse.
  if (!has_write_access(repository)) co_return std::unexpected(BranchError(leaf::WriteRequired{}));
  auto swapping = swap_remote_head(repository, branch_id, on_remote, new_head);
  auto remote_held = co_await std::move(swapping);
  if (!remote_held) co_return std::unexpected(std::move(remote_held).error());
  // A head returned here means that the remote stood somewhere unexpected and was not moved.
  // Leaving now keeps the local head untouched as well, and BranchAdvanced tells the caller that
  // its starting point is out of date.
  if (*remote_held) {
    VORN_LOG(Level::Detail, kLogTarget, "Branch {} advanced to {} on the remote while storing latest {} (expected {})",
             hex_id(branch_id), (*remote_held)->to_string(), new_head.to_string(), on_remote.to_string());
    co_return std::unexpected(BranchError(leaf::BranchAdvanced{}));
  }
  auto held = co_await mutable_try_store(repository, "branch-head", branch_id, expected, new_head);
  if (!held) co_return std::unexpected(std::move(held).error());
  // The store reports the old value and not success, so a mismatch is how a concurrent local move
  // shows itself. The local head then keeps what the other writer stored.
  if (*held != expected) {
    VORN_LOG(Level::Detail, kLogTarget, "Branch {} advanced to {} while storing latest {} (expected {})",
             hex_id(branch_id), held->to_string(), new_head.to_string(), expected.to_string());
    co_return std::unexpected(BranchError(leaf::BranchAdvanced{}));
  }
  // The sync trusts an absent status less than a wrong one, so say so.
  auto status = co_await mutable_store(repository, "branch-head-status", branch_id, synced ? Hash::zero() : new_head);
  if (!status)
    VORN_LOG(Level::Warn, kLogTarget, "Failed to store head status of branch {}: {}", hex_id(branch_id),
             status.error().to_string());
  // A zero head is a branch without a revision, and it gets no history entry. An entry with a zero
  // latest would also end the walk in load_latest_history and hide everything older.
  if (new_head.is_zero()) co_return std::expected<void, BranchError>{};
  // The head has moved: the revision is the branch's from here on, so a
  // failed history record (a list of former heads, read by nothing that
  // decides what the branch holds) must not report the move as failed.
  auto recording = store_latest_history(repository, branch_id, new_head);
  auto recorded = co_await std::move(recording);
  if (!recorded)
    VORN_LOG(Level::Warn, kLogTarget, "Failed to store head history of branch {}: {}", hex_id(branch_id),
             recorded.error().to_string());
  co_return std::expected<void, BranchError>{};
}

// History is a linked list in the immutable store, and the mutable record names its newest entry.
// Each entry holds a head and the address of the entry before it, not the former head itself.
// After heads A and then B, the record names the entry (B, h1), and h1 is the address of (A,
// zero).
BranchResult<void> store_latest_history(SharedContext repository, Context branch_id, Hash new_head) {
  auto previous_record = co_await mutable_load(repository, "branch-head-history", branch_id);
  // A missing record just means that this is the first entry. Any other failure stops here,
  // because going on with zero would start a new chain and cut off the entries already recorded.
  if (!previous_record && !previous_record.error().is<leaf::BranchNotFound>())
    co_return std::unexpected(std::move(previous_record).error());
  Hash previous = previous_record ? *previous_record : Hash::zero();
  auto newest = co_await read_history_entry(repository, previous);
  // Storing the head that is already newest adds nothing, so repeating the same move leaves a
  // single entry.
  if (newest.latest == new_head) co_return std::expected<void, BranchError>{};
  auto bytes = BranchLatestHistory{new_head, previous}.to_bytes();
  auto written = co_await immutable::write_borrowed(repository, Context::zero(), bytes,
                                                    immutable::write_options_from_repository(*repository));
  if (!written)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(written).error(), "Failed to write branch latest history"));
  co_return co_await mutable_store(repository, "branch-head-history", branch_id, written->hash);
}

// Tells a branch without revisions from one that does not exist. A missing head record with
// metadata present gives a zero hash; with the metadata missing too it gives BranchNotFound. The
// metadata check may ask the remote, so this is not a purely local read. The zero id has a zero
// head by definition.
BranchResult<Hash> load_latest(SharedContext repository, Context branch_id) {
  if (branch_id.is_zero()) co_return Hash::zero();
  auto head = co_await mutable_load(repository, "branch-head", branch_id);
  if (head) co_return *head;
  if (!head.error().is<leaf::BranchNotFound>()) co_return head;
  auto meta = co_await metadata_hash(repository, branch_id);
  if (meta) co_return Hash::zero();
  // A branch record that cannot be read says nothing about whether the
  // branch exists.
  if (!meta.error().is<leaf::BranchNotFound>()) co_return meta;
  co_return head;
}

BranchResult<Hash> load_remote_latest(protocol::SharedConnection connection, vorn_base::types::Partition repository_id,
                                      Context branch_id) {
  (void)repository_id;
  auto getting = revision_service(connection);
  auto service = co_await std::move(getting);
  if (!service) co_return std::unexpected(std::move(service).error());
  auto querying = (*service)->branch_query(branch_id, std::nullopt);
  auto answer = co_await std::move(querying);
  // Whatever went wrong, the remote does not name a head for the branch.
  if (!answer) co_return std::unexpected(BranchError(leaf::BranchNotFound{hex_id(branch_id)}));
  co_return answer->latest;
}

// The optional is passed on as the service gave it. An empty optional is a successful answer and
// differs from a list with no branches, so callers must test it before using the list.
BranchResult<std::optional<std::vector<protocol::RemoteBranch>>> list_remote_bounded(
    protocol::SharedConnection connection, size_t limit) {
  auto getting = revision_service(std::move(connection));
  auto service = co_await std::move(getting);
  if (!service) co_return std::unexpected(std::move(service).error());
  auto listing = (*service)->branch_list_bounded(limit);
  auto listed = co_await std::move(listing);
  if (!listed)
    co_return std::unexpected(
        forward_error_any<BranchError>(std::move(listed).error(), "Failed to list branches on remote"));
  co_return std::move(*listed);
}

// Reads the status written by store_latest_over: zero after a synced move, otherwise the new head.
// The zero comes back from mutable_load as BranchNotFound, so that error is the normal answer for
// a branch in step with the remote and means false.
BranchResult<bool> load_latest_divergent(SharedContext repository, Context branch_id) {
  if (branch_id.is_zero()) co_return false;
  auto status = co_await mutable_load(repository, "branch-head-status", branch_id);
  if (status) co_return !status->is_zero();
  if (status.error().is<leaf::BranchNotFound>()) co_return false;
  co_return std::unexpected(std::move(status).error());
}

// Gives former heads newest first and at most limit of them. The walk ends at the first entry that
// is empty or cannot be read, so the list may be shorter than the real history, and no error is
// raised.
boost::asio::awaitable<std::vector<Hash>> load_latest_history(SharedContext repository, Context branch_id,
                                                              size_t limit) {
  std::vector<Hash> out;
  auto record = co_await mutable_load(repository, "branch-head-history", branch_id);
  Hash at = record ? *record : Hash::zero();
  while (!at.is_zero() && out.size() < limit) {
    auto entry = co_await read_history_entry(repository, at);
    if (entry.latest.is_zero()) break;
    out.push_back(entry.latest);
    at = entry.previous;
  }
  co_return out;
}

// --- creation ---

namespace {

// Looks only at the front of the stack, the direct parent. Zero and the branch itself are refused
// before any lookup. A parent whose metadata cannot be loaded is let through with a warning, so
// the rule against personal parents binds only where the category can be read.
BranchResult<void> check_parent(SharedContext repository, Context id, std::vector<BranchPoint> stack) {
  if (stack.empty()) co_return std::expected<void, BranchError>{};
  const auto parent = stack.front().branch;
  if (parent.is_zero()) {
    VORN_LOG(Level::Error, kLogTarget, "Branch cannot have zero parent");
    co_return std::unexpected(BranchError::internal("Invalid parent"));
  }
  if (parent == id) {
    VORN_LOG(Level::Error, kLogTarget, "Branch cannot have itself as parent");
    co_return std::unexpected(BranchError::internal("Invalid parent"));
  }
  auto meta = co_await metadata(repository, parent);
  if (!meta) {
    VORN_LOG(Level::Warn, kLogTarget,
             "Could not get branch metadata to check for branch category, parent does not exist");
    co_return std::expected<void, BranchError>{};
  }
  auto kind = category(*meta);
  if (kind && *kind == "personal") {
    VORN_LOG(Level::Error, kLogTarget, "Branch cannot have a personal branch as parent");
    co_return std::unexpected(BranchError::internal("Invalid parent"));
  }
  co_return std::expected<void, BranchError>{};
}

// To the running command; a branch that starts with no revision, or one
// made outside any command, has nobody to tell.
void report_created(const std::string& name, const Hash& head, bool moved_by_links) {
  if (head.is_zero()) return;
  auto command = runtime::try_execution_context();
  if (!command) return;
  command->dispatcher.send(event::VornEvent::make<kBranchCreateEvent>(
      event::VornBranchCreateEventData{interface::VornString::from_bytes(name), head, uint8_t{moved_by_links}}));
}

// A zero start revision is accepted only on top of the default branch. A zero parent passes here
// too, but check_parent refuses it, and create needs both checks to succeed. A stack with a real
// start revision returns early and spares the metadata load.
BranchResult<void> check_start_revision(SharedContext repository, std::vector<BranchPoint> stack) {
  if (stack.empty() || !stack.front().revision.is_zero()) co_return std::expected<void, BranchError>{};
  auto default_id = co_await default_branch(repository);
  if (!default_id)
    co_return std::unexpected(forward_error_any<BranchError>(
        std::move(default_id).error(), "Failed to load repository metadata for parent validation"));
  const auto parent = stack.front().branch;
  if (parent.is_zero() || parent == *default_id) co_return std::expected<void, BranchError>{};
  VORN_LOG(Level::Error, kLogTarget, "Zero parent revision but parent branch is not default branch");
  co_return std::unexpected(BranchError::internal("Invalid parent"));
}

// Flattens two layers: the outer error says that the task itself did not finish, the inner one is
// the verdict of the check. Only a finished task can report why a parent was refused.
std::expected<void, BranchError> validation_outcome(
    std::expected<std::expected<void, BranchError>, pa::JoinError> joined) {
  if (!joined) return std::unexpected(BranchError::internal("Task failed"));
  return std::move(*joined);
}

}  // namespace

// A parameter called name would hide the function name(), which the body calls to read the stored
// name. The call can end in three ways: a known id is restored, skip_store stops after validation,
// or a new branch is written in full.
BranchResult<Context> create(SharedContext repository, std::string name_text, Context id,
                             std::vector<BranchPoint> stack, std::string category_text, std::string creator,
                             uint64_t created, bool skip_store, bool with_links) {
  if (!is_valid_name(name_text)) co_return std::unexpected(BranchError::internal("Invalid name"));

  // A name is taken only if its mapping leads to a branch with metadata. A mapping without
  // metadata is a leftover, and creation goes on; store_name_to_id later overwrites it with the
  // new id.
  if (auto existing = co_await load_name_to_id(repository, name_text)) {
    if (co_await metadata_hash(repository, *existing)) {
      VORN_LOG(Level::Detail, kLogTarget, "Branch name {} already exists with ID {}", name_text, hex_id(*existing));
      co_return std::unexpected(BranchError(leaf::BranchAlreadyExists{name_text}));
    }
    VORN_LOG(Level::Detail, kLogTarget, "Stale name mapping for {} -> {}, metadata missing", name_text,
             hex_id(*existing));
  }

  // A known id is restored rather than created a second time.
  if (auto known_hash = co_await metadata_hash(repository, id)) {
    // If the blob named by the record cannot be read, there is nothing to restore, and control
    // falls through to creating the branch afresh under the same id.
    if (auto known = co_await load_metadata(repository, *known_hash)) {
      auto stored_name = name(*known);
      std::string stored = stored_name ? *stored_name : std::string();
      if (stored.empty())
        VORN_LOG(Level::Info, kLogTarget, "Restoring branch with partial metadata as '{}' ({})", name_text, hex_id(id));
      if (stored == name_text) {
        VORN_LOG(Level::Info, kLogTarget, "Restoring deleted branch '{}' ({})", name_text, hex_id(id));
      } else if (!stored.empty()) {
        // The id is known under a different name. If that name still resolves, the branch is in
        // use and the request is refused with the stored name, so the user sees what the id
        // belongs to. If it no longer resolves, the branch counts as deleted and comes back under
        // the new name.
        if (co_await load_name_to_id(repository, stored)) {
          VORN_LOG(Level::Error, kLogTarget, "Branch ID {} already exists under name '{}'", hex_id(id), stored);
          co_return std::unexpected(BranchError(leaf::BranchAlreadyExists{stored}));
        }
        VORN_LOG(Level::Info, kLogTarget, "Restoring deleted branch '{}' as '{}' ({})", stored, name_text, hex_id(id));
      }
      // Also true for partial metadata without a name, since an empty string is never a valid
      // name_text. The missing name is then filled in by the same step that renames.
      bool renamed = stored != name_text;
      if (renamed) {
        auto set = with_text(known->set_string("name", name_text), "Failed to update branch name metadata");
        if (!set) co_return std::unexpected(std::move(set).error());
      }
      auto patched = patch_missing_metadata_fields(*known, category_text, creator, created);
      if (!patched) co_return std::unexpected(std::move(patched).error());
      if (renamed || *patched) {
        auto stored_blob = co_await metadata_store(repository, id, std::move(*known));
        if (!stored_blob) co_return std::unexpected(std::move(stored_blob).error());
      }
      // Deletion is recognised by the mapping that no longer leads here, so writing it is what
      // brings the branch back. It comes after the metadata, so the name never points to a record
      // with the old name. The stack argument, the head and its history play no part in a restore.
      auto mapped = co_await store_name_to_id(repository, name_text, id);
      if (!mapped) co_return std::unexpected(std::move(mapped).error());
      co_return id;
    }
  }

  // The front entry's revision is where the new branch begins; an empty stack begins with no
  // revision at all.
  Hash start = stack.empty() ? Hash::zero() : stack.front().revision;
  // Both checks run at once and are always awaited; the parent's failure is reported first.
  const pa::Handle runtime = vorn_base::runtime::core_runtime();
  // Each task receives its own copies of the repository pointer and the stack, so neither depends
  // on what happens to the variables here while it runs. Locals::current() hands on the locals of
  // the calling task.
  auto checking_parent = runtime.spawn(check_parent(repository, id, stack), pa::Locals::current());
  auto checking_start = runtime.spawn(check_start_revision(repository, stack), pa::Locals::current());
  auto joining_parent = checking_parent.join();
  auto parent_joined = co_await std::move(joining_parent);
  auto joining_start = checking_start.join();
  auto start_joined = co_await std::move(joining_start);
  auto parent_ok = validation_outcome(std::move(parent_joined));
  if (!parent_ok) co_return std::unexpected(std::move(parent_ok).error());
  auto start_ok = validation_outcome(std::move(start_joined));
  if (!start_ok) co_return std::unexpected(std::move(start_ok).error());
  bool moved_by_links = false;
  // Comes after both checks, so an invalid parent is reported even when the branch is not to be
  // stored. The creation event is still sent, with the start revision as given.
  if (skip_store) {
    report_created(name_text, start, moved_by_links);
    co_return id;
  }

  VORN_LOG(Level::Detail, kLogTarget, "Creating branch {} {} with stack {} at signature {}", name_text, hex_id(id),
           stack_debug(stack), start.to_string());
  // Runs before anything is written for the branch itself, because following the links may yield a
  // different start revision, and the head stored below must be the final one. Without a start
  // revision there is nothing for links to follow.
  if (with_links && !start.is_zero()) {
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    // Without a readable working state there are no links to follow.
    if (loaded) {
      auto& [current, staged, current_branch] = *loaded;
      // Staged state takes precedence when there is one, so links that are staged but not yet
      // committed are taken into account.
      std::shared_ptr<state::State> working = staged ? staged : current;
      auto linking = create_linked_branches(repository, working, current_branch, name_text, category_text, id, start);
      auto linked = co_await std::move(linking);
      if (!linked) co_return std::unexpected(std::move(linked).error());
      moved_by_links = *linked != start;
      start = *linked;
    }
    VORN_LOG(Level::Detail, kLogTarget, "Created linked branches, new latest {}", start.to_string());
  }

  Metadata fresh;
  auto populated = metadata_populate(fresh, id, name_text, category_text, creator, created, stack);
  if (!populated) co_return std::unexpected(std::move(populated).error());
  auto blob = co_await metadata_store(repository, id, std::move(fresh));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  auto mapped = co_await store_name_to_id(repository, name_text, id);
  if (!mapped) co_return std::unexpected(std::move(mapped).error());
  // Expecting zero demands that the branch has no head yet; one found locally gives BranchAdvanced
  // instead of being replaced. Passing false for synced records the start as head status, so a
  // branch with a start revision reports as divergent until a synced move clears it, while one
  // without a revision does not.
  auto head = co_await store_latest(repository, id, Hash::zero(), start, false);
  if (!head) co_return std::unexpected(std::move(head).error());
  // Sent only after every required record is stored, so a listener that looks the branch up on
  // this event finds it complete.
  report_created(name_text, start, moved_by_links);
  co_return id;
}

}  // namespace vorn_revision::branch
