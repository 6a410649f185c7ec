/*
 * Stores a registration in two steps, a metadata blob in the immutable store and then its hash in
 * the mutable store, while anchors are hash values under keys of their own. Nothing is deleted
 * from the mutable store here: removal overwrites a key with the zero hash, and loads and listings
 * treat zero as absent. Each write to the mutable store first checks for the context's write
 * token. Anchor loads ask the store and then the legacy files, and the migration at the end copies
 * those files in through the same store functions, flushing before it removes them.
 */
#include "vorn-revision/src/instance.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-revision/src/util/uuid.h"

namespace vorn_revision::instance {

namespace {

using metadata::Metadata;
using repository::error::RepositoryError;
using store::handles::ReadHandle;
using store::handles::WriteHandle;
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::immutable_store::StoreError;

// Log target of the open path's migration; the instance and anchor functions log under kLogTarget.
constexpr std::string_view kRepositoryTarget = "vorn_revision::repository";

// Owns the id bytes while the driver writes them. byte_segments returns a view into this very
// object, so the spans must be taken after its last move and dropped before it dies.
struct IdSegment {
  std::array<uint8_t, 16> bytes;
  std::vector<std::span<const uint8_t>> byte_segments() const { return {std::span<const uint8_t>(bytes)}; }
};

// Only tests that the context carries a token; nothing is acquired here.
bool has_write_token(const SharedContext& context) { return context->write_token.has_value(); }

InstanceId context_instance(const SharedContext& context) { return InstanceId{context->instance_id}; }

// A missing key and a stored zero both mean "absent".
bool is_absent_key(const StoreError& error) { return error.is<leaf::AddressNotFound>() || error.is<leaf::NotFound>(); }

// The value of an anchor key: none when absent or zero; other failures are
// errors, so a store that cannot answer never makes a working copy look
// unanchored.
boost::asio::awaitable<std::expected<std::optional<Hash>, AnchorError>> load_anchor_value(const SharedContext& context,
                                                                                          std::string_view name,
                                                                                          std::string_view failure) {
  // The key combines the anchor's name with the context's instance id, so two working copies on
  // one store read separate entries.
  auto key = anchor_key(name, context_instance(context));
  auto op = ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type);
  auto loaded = co_await std::move(op);
  if (!loaded) {
    if (is_absent_key(loaded.error())) co_return std::optional<Hash>();
    co_return std::unexpected(forward_error_any<AnchorError>(std::move(loaded).error(), failure));
  }
  // Zero is what delete_staged_anchor and remove_instance_keys leave behind.
  if (loaded->is_zero()) co_return std::optional<Hash>();
  co_return std::optional<Hash>(*loaded);
}

// Takes the context by value because the callers move theirs in, so this frame must own it across
// the await; load_anchor_value only borrows it from callers that stay suspended meanwhile. The
// name and failure text are views and must outlive the await, which the constants and literals
// passed here do. A zero value is stored like any other and then reads as absent.
AnchorResult<void> store_anchor_value(SharedContext context, std::string_view name, Hash value,
                                      std::string_view failure) {
  if (!has_write_token(context)) co_return std::unexpected(AnchorError(leaf::WriteRequired{}));
  auto key = anchor_key(name, context_instance(context));
  auto op = WriteHandle(context->mutable_store).store(context->repository_id, key.hash, value, key.key_type);
  auto stored = co_await std::move(op);
  if (!stored) co_return std::unexpected(forward_error_any<AnchorError>(std::move(stored).error(), failure));
  co_return std::expected<void, AnchorError>{};
}

// Turns the context's path error into InvalidArguments, so the anchor loads can return it as their
// own error type.
std::expected<std::filesystem::path, AnchorError> anchor_dot_dir(const SharedContext& context) {
  auto dot = context->dot_dir_path();
  if (!dot) return std::unexpected(AnchorError(leaf::InvalidArguments{dot.error()}));
  return *dot;
}

// Asks only whether the metadata call succeeds. It does not look at the kind of file, and a status
// that cannot be read counts as no file.
boost::asio::awaitable<bool> file_exists(std::filesystem::path path) {
  auto op = vorn_io::driver::IoDriver::global().metadata(std::move(path));
  auto status = co_await std::move(op);
  co_return status.has_value();
}

// True only when every listing of the repository's partition answered and
// none held an entry: a created repository always has its metadata, name and
// branch records, so an id with none names no repository of this store (its
// bytes changed, or it came from elsewhere). A listing that fails proves
// nothing and answers false.
boost::asio::awaitable<bool> holds_no_record(const SharedContext& context) {
  for (uint32_t type = 1; type < vorn_base::types::KEY_TYPE_COUNT; ++type) {
    auto op = ReadHandle(context->mutable_store).list(context->repository_id, type);
    auto stream = co_await std::move(op);
    if (!stream) co_return false;
    auto next = stream->recv();
    // The first entry settles the answer and ends the search. Its value is not looked at, so a key
    // that holds zero still counts as a record.
    if (auto item = co_await std::move(next)) co_return false;
  }
  co_return true;
}

}  // namespace

// --- ids ---------------------------------------------------------------------------

InstanceId InstanceId::new_v7() { return InstanceId{util::uuid::new_v7()}; }

// Zero doubles as "no id": a registration whose id text cannot be parsed loads as zero, and
// register_instance and recover_instance_id pass over it.
bool InstanceId::is_zero() const noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Formats through Context, which holds the same 16 bytes, so that parse, which also goes through
// Context, can read the text back.
std::string InstanceId::to_string() const { return Context{bytes}.to_string(); }

std::optional<InstanceId> InstanceId::parse(std::string_view text) {
  // Other lengths, such as 31 or 33 characters, are refused before Context::parse sees them;
  // judging the digits is left to it.
  if (text.size() != 32) return std::nullopt;
  auto parsed = Context::parse(text);
  if (!parsed) return std::nullopt;
  return InstanceId{parsed->bytes};
}

// Synchronous, unlike the writer. Failures of the platform calls are rebuilt as IoError from their
// OS error numbers.
std::expected<InstanceId, IoError> InstanceId::read_from_file(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO at the name would hold every open of the
  // repository until some writer came.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) return std::unexpected(IoError::from_raw_os_error(opened.error().value()));
  InstanceId id;
  auto head = platform::facts::read_opened_head(*opened, id.bytes.size());
  if (!head) return std::unexpected(IoError::from_raw_os_error(head.error().value()));
  // Must precede the copy: a 10-byte file gives a 10-byte head, and copying 16 bytes from it would
  // run past its end.
  if (head->size() < id.bytes.size())
    return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  std::copy_n(head->begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

boost::asio::awaitable<std::expected<void, IoError>> write_identifier_file(std::filesystem::path path,
                                                                           std::array<uint8_t, 16> bytes) {
  std::filesystem::path temp = path;
  // Appended to the whole name, so "instance" becomes "instance.tmp" in the same directory, where
  // a rename stays within one file system. The name is fixed, so two simultaneous writers of one
  // path would share the temporary file.
  temp += ".tmp";
  // Create and truncate together let a temporary file left by an interrupted write be reused
  // without its old contents showing through.
  vorn_io::file::OpenOptions options{.write = true, .create = true, .truncate = true};
  IdSegment segment{bytes};
  auto op = vorn_io::driver::IoDriver::global().write_file_segments_atomic(
      std::move(segment), vorn_io::buffer::NoHolder{}, temp, path, options, /*sync=*/true);
  auto written = co_await std::move(op);
  co_return written;
}

boost::asio::awaitable<std::expected<void, IoError>> InstanceId::write_to_file(std::filesystem::path path,
                                                                               InstanceId id) {
  auto op = write_identifier_file(std::move(path), id.bytes);
  auto written = co_await std::move(op);
  co_return written;
}

store::keys::KeyRecord instance_key(const InstanceId& id) { return store::keys::instance_key(id.bytes); }

store::keys::KeyRecord anchor_key(std::string_view name, const InstanceId& id) {
  return store::keys::anchor_key(name, id.bytes);
}

// Cleans only the registered side, so callers clean their own path once before looping over
// registrations. If they pass an uncleaned path, equal directories may compare as different.
bool names_same_path(std::string_view registered, std::string_view cleaned) {
  return util::path::clean(std::string(registered)) == cleaned;
}

// --- registrations ------------------------------------------------------------------

InstanceResult<void> register_instance(SharedContext context, std::string path, InstanceId id) {
  // The same cleaned text is stored and compared below, so two spellings that clean alike count as
  // one working tree.
  const std::string cleaned = util::path::clean(std::move(path));
  // The names and value types set here must agree with what load_instance_metadata asks for; a
  // field under another name or type would read back as its default.
  Metadata blob;
  auto set_id = blob.set_string("instance-id", id.to_string());
  if (!set_id)
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(set_id).error(), "failed to set instance ID in metadata"));
  auto set_path = blob.set_string("path", cleaned);
  if (!set_path)
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(set_path).error(), "failed to set path in metadata"));
  // recover_instance_id uses this time to choose between several registrations of one path.
  auto set_created = blob.set_u64("created", static_cast<uint64_t>(util::time::timestamp()));
  if (!set_created)
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(set_created).error(), "failed to set created in metadata"));

  const auto bytes = blob.bytes();
  // A blob of exactly the limit passes. The check comes before the write, so an oversized blob
  // never reaches the store; the path is the one value here with no fixed length.
  if (bytes.size() > metadata::METADATA_MAX_SIZE) {
    InstanceError oversized(leaf::Oversized{
        "metadata size " + std::to_string(bytes.size()) + " exceeds " + std::to_string(metadata::METADATA_MAX_SIZE) +
        " byte limit; store large values as separate blobs and reference them via hash"});
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(oversized), "failed to serialize instance metadata"));
  }
  // The registration describes this machine's working copy: it stays local.
  vorn_storage::fragment_engine::WriteOptions options;
  options.fixed_chunk_size = 0;
  options.keep_local = true;
  options.publish = false;
  auto write = immutable::write(context, Context::zero(), vorn_base::types::Bytes::copy_from(bytes), options);
  auto written = co_await std::move(write);
  if (!written) {
    auto local = forward_error_any<InstanceError>(std::move(written).error(), "writing metadata (local)");
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(local), "failed to serialize instance metadata"));
  }
  const Hash hash = written->hash;

  // The key is stored only after the blob is written. A stop in between leaves a blob nobody
  // refers to, not a registration that points at nothing.
  if (!has_write_token(context)) co_return std::unexpected(InstanceError(leaf::WriteRequired{}));
  auto key = instance_key(id);
  auto store_op = WriteHandle(context->mutable_store).store(context->repository_id, key.hash, hash, key.key_type);
  auto stored = co_await std::move(store_op);
  if (!stored)
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(stored).error(), "failed to store instance registration"));
  VORN_LOG(Level::Detail, kLogTarget, "Registered instance {} with metadata hash {}", id.to_string(), hash.to_string());

  // The registration already stands from here on, so a failed listing is logged and the call still
  // succeeds. Retiring comes last so that an older instance keeps its keys until its successor is
  // stored. Because list_instances stops at the first unreadable registration, one such entry
  // means nothing is retired this time.
  auto listing = list_instances(context);
  auto listed = co_await std::move(listing);
  if (!listed) {
    VORN_LOG(Level::Warn, kLogTarget, "Failed to list instances while registering {}: {}", id.to_string(),
             listed.error().to_string());
    co_return std::expected<void, InstanceError>{};
  }
  for (const InstanceMetadata& other : *listed) {
    // Skipping the new id matters, since it is in the listing too and would otherwise be wiped.
    // With A and B at /w and C at /x, registering B retires A and leaves C alone. An entry with a
    // zero id is passed over because its key cannot be derived.
    if (other.instance_id.is_zero() || other.instance_id == id || !names_same_path(other.path, cleaned)) continue;
    VORN_LOG(Level::Detail, kLogTarget, "Retiring instance {} registered at {}, superseded by {}",
             other.instance_id.to_string(), other.path, id.to_string());
    // Clears the old instance's anchors as well. They are not carried over to the new id, so the
    // new instance has only the anchors stored under its own keys.
    auto removing = remove_instance_keys(context, other.instance_id);
    (void)co_await std::move(removing);
  }
  co_return std::expected<void, InstanceError>{};
}

// Only a blob that cannot be deserialized is an error. Each field is taken on its own, so a bad
// one does not spoil the others, and callers must check for a zero id themselves.
InstanceResult<InstanceMetadata> load_instance_metadata(SharedContext context, Hash hash) {
  auto op = Metadata::deserialize(hash, context);
  auto blob = co_await std::move(op);
  if (!blob)
    co_return std::unexpected(
        forward_error_any<InstanceError>(std::move(blob).error(), "failed to deserialize instance metadata"));
  InstanceMetadata out;
  auto id = blob->get_typed("instance-id");
  // The stored type is checked before decoding. An id text such as "abc" decodes as a string but
  // fails to parse, which leaves the id zero.
  if (id && id->second == interface::VornMetadataType::String) {
    auto text = Metadata::to_string(id->first);
    if (text) {
      auto parsed = InstanceId::parse(*text);
      if (parsed) out.instance_id = *parsed;
    }
  }
  auto path = blob->get_typed("path");
  if (path && path->second == interface::VornMetadataType::String) {
    auto text = Metadata::to_string(path->first);
    if (text) out.path = std::move(*text);
  }
  auto created = blob->get_typed("created");
  if (created && created->second == interface::VornMetadataType::U64) {
    auto value = Metadata::to_u64(created->first);
    if (value) out.created = *value;
  }
  co_return out;
}

InstanceResult<std::vector<InstanceMetadata>> list_instances(SharedContext context) {
  // The listing goes by key type alone, so the zero id serves as well as any other here.
  auto key_type = store::keys::instance_key(InstanceId{}.bytes).key_type;
  auto op = ReadHandle(context->mutable_store).list(context->repository_id, key_type);
  auto stream = co_await std::move(op);
  if (!stream)
    co_return std::unexpected(forward_error_any<InstanceError>(std::move(stream).error(), "failed to list instances"));
  std::vector<InstanceMetadata> out;
  for (;;) {
    auto next = stream->recv();
    auto item = co_await std::move(next);
    if (!item) break;
    // A zero hash marks a retired registration, which has no blob to load; trying to load it could
    // fail the whole listing.
    if (item->second.is_zero()) continue;
    auto load = load_instance_metadata(context, item->second);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    out.push_back(std::move(*loaded));
  }
  co_return out;
}

// Takes the bare stores because a context already carries an instance id, the very thing sought
// here. Unlike list_instances it steps over a registration it cannot read and goes on with the
// rest, so one bad entry does not hide a good match.
boost::asio::awaitable<std::optional<InstanceId>> recover_instance_id(
    Partition repository_id, std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable_store, std::string path) {
  const std::string cleaned = util::path::clean(std::move(path));
  auto key_type = store::keys::instance_key(InstanceId{}.bytes).key_type;
  auto op = ReadHandle(mutable_store).list(repository_id, key_type);
  auto stream = co_await std::move(op);
  if (!stream) co_return std::nullopt;
  using repository::context::RepositoryContext;
  // load_instance_metadata reads through a context, so one without a remote is built around the
  // two stores. This has to follow the listing call above, because it moves mutable_store away.
  auto reader = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      std::nullopt, std::move(immutable_store), std::move(mutable_store), repository_id, {},
      repository::context::RemoteState::no_remote(), std::make_shared<const filter::Filter>(), nullptr));
  std::optional<InstanceMetadata> best;
  for (;;) {
    auto next = stream->recv();
    auto item = co_await std::move(next);
    if (!item) break;
    if (item->second.is_zero()) continue;
    auto load = load_instance_metadata(reader, item->second);
    auto loaded = co_await std::move(load);
    if (!loaded || loaded->instance_id.is_zero() || !names_same_path(loaded->path, cleaned)) continue;
    // With created times 5, 9 and 9, both nines beat the five and the greater id bytes decide
    // between them. The result therefore does not depend on the order in which the store lists the
    // entries.
    if (!best || loaded->created > best->created ||
        (loaded->created == best->created && loaded->instance_id.bytes > best->instance_id.bytes))
      best = std::move(*loaded);
  }
  if (!best) co_return std::nullopt;
  VORN_LOG(Level::Detail, kLogTarget, "Recovered instance ID {} from path match", best->instance_id.to_string());
  co_return best->instance_id;
}

// True means the writes were attempted, not that they succeeded: a failed store does not stop the
// keys after it. Repeating the call is harmless, as it writes the same zeros again.
boost::asio::awaitable<bool> remove_instance_keys(SharedContext context, InstanceId id) {
  if (!has_write_token(context)) co_return false;
  WriteHandle handle(context->mutable_store);
  // Any further key kept per instance has to be added to this list, or it would outlive the
  // instance.
  std::vector<store::keys::KeyRecord> keys{instance_key(id), anchor_key(kAnchorCurrent, id),
                                           anchor_key(kAnchorCurrentBranch, id), anchor_key(kAnchorStaged, id)};
  for (const auto& key : keys) {
    auto op = handle.store(context->repository_id, key.hash, Hash::zero(), key.key_type);
    (void)co_await std::move(op);
  }
  co_return true;
}

// --- anchors -------------------------------------------------------------------------

AnchorResult<anchor::LegacyAnchor> load_current_anchor(SharedContext context) {
  // The revision is loaded first, but the branch key decides which source is used. A missing
  // revision is therefore no error at this point, while a store failure on either key ends the
  // load.
  auto revision_op = load_anchor_value(context, kAnchorCurrent, "failed to load current anchor");
  auto revision = co_await std::move(revision_op);
  if (!revision) co_return std::unexpected(std::move(revision).error());
  auto branch_op = load_anchor_value(context, kAnchorCurrentBranch, "failed to load current anchor branch");
  auto branch = co_await std::move(branch_op);
  if (!branch) co_return std::unexpected(std::move(branch).error());
  // With a branch key, an absent revision becomes the zero hash. Without one, a revision found in
  // the store is ignored and the legacy file supplies both values, so the pair never mixes the two
  // sources.
  if (*branch) {
    Context id;
    // The branch id lies in the leading Context::SIZE bytes of the hash, where
    // store_current_anchor_branch puts it.
    std::copy_n((*branch)->bytes.begin(), Context::SIZE, id.bytes.begin());
    co_return anchor::LegacyAnchor{revision->value_or(Hash::zero()), id};
  }
  auto dot = anchor_dot_dir(context);
  if (!dot) co_return std::unexpected(std::move(dot).error());
  const auto file = *dot / anchor::kLegacyCurrentFile;
  auto exists_op = file_exists(file);
  const bool exists = co_await std::move(exists_op);
  if (!exists) {
    // May take a listing for every key type, so it runs only once both the key and the file have
    // turned out missing, to choose the more telling error.
    auto looking = holds_no_record(context);
    if (co_await std::move(looking))
      co_return std::unexpected(AnchorError(leaf::RepositoryNotFound{
          fmt::format("{} (the store holds no record of it)", context->repository_id.to_string())}));
    co_return std::unexpected(AnchorError::internal("anchor branch is missing"));
  }
  auto read = anchor::deserialize_migrate_old(file);
  auto legacy = co_await std::move(read);
  if (!legacy) co_return std::unexpected(AnchorError::internal("anchor branch is missing"));
  VORN_LOG(Level::Detail, kLogTarget, "Loaded current anchor from legacy file (mutable store keys absent)");
  co_return *legacy;
}

AnchorResult<std::optional<Hash>> load_staged_revision(SharedContext context) {
  auto staged_op = load_anchor_value(context, kAnchorStaged, "failed to load staged anchor");
  auto staged = co_await std::move(staged_op);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  // A non-zero key wins outright, and the legacy file is then not even looked for.
  if (*staged) co_return *staged;
  auto dot = anchor_dot_dir(context);
  if (!dot) co_return std::unexpected(std::move(dot).error());
  const auto file = *dot / anchor::kLegacyStagedFile;
  auto exists_op = file_exists(file);
  const bool exists = co_await std::move(exists_op);
  if (!exists) co_return std::optional<Hash>();
  auto read = anchor::deserialize_migrate_old(file);
  auto legacy = co_await std::move(read);
  // An unreadable file or a zero revision means nothing is staged, whereas load_current_anchor
  // makes an unreadable file an error. Only the revision is used; the branch in the file is
  // ignored.
  if (!legacy || legacy->first.is_zero()) co_return std::optional<Hash>();
  VORN_LOG(Level::Detail, kLogTarget, "Loaded staged anchor from legacy file (mutable store key absent)");
  co_return std::optional<Hash>(legacy->first);
}

// Stores the revision alone. The branch must be stored too, because load_current_anchor disregards
// a revision that has no branch key beside it.
AnchorResult<void> store_current_anchor(SharedContext context, Hash revision) {
  auto op = store_anchor_value(std::move(context), kAnchorCurrent, revision, "failed to store current anchor");
  co_return co_await std::move(op);
}

// The mutable store holds hashes, so the branch id travels in the front of one. The byte count
// must stay the same as in load_current_anchor, which copies it back out.
AnchorResult<void> store_current_anchor_branch(SharedContext context, Context branch) {
  Hash value;
  std::copy_n(branch.bytes.begin(), Context::SIZE, value.bytes.begin());
  auto op =
      store_anchor_value(std::move(context), kAnchorCurrentBranch, value, "failed to store current anchor branch");
  co_return co_await std::move(op);
}

AnchorResult<void> store_staged_anchor(SharedContext context, Hash staged) {
  auto op = store_anchor_value(std::move(context), kAnchorStaged, staged, "failed to store staged anchor");
  co_return co_await std::move(op);
}

// Deleting is storing zero, so it needs the write token like any other store, and it succeeds just
// the same when nothing was staged.
AnchorResult<void> delete_staged_anchor(SharedContext context) {
  auto op = store_staged_anchor(std::move(context), Hash::zero());
  co_return co_await std::move(op);
}

// --- the open path's migration ----------------------------------------------------------

boost::asio::awaitable<std::expected<void, RepositoryError>> register_instance_and_migrate_anchors(
    SharedContext context) {
  const InstanceId id = context_instance(context);
  auto key = instance_key(id);
  auto load_op = ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type);
  auto registered = co_await std::move(load_op);
  // A zero here is a registration retired by remove_instance_keys. Such a working copy is
  // registered afresh, which in turn retires other instances at its path.
  if (!registered || registered->is_zero()) {
    // A context without paths hands register_instance an empty path.
    std::string path = context->paths ? context->paths->path.string() : std::string();
    auto reg_op = register_instance(context, std::move(path), id);
    auto reg = co_await std::move(reg_op);
    if (!reg) VORN_LOG(Level::Warn, kRepositoryTarget, "Failed to register instance: {}", reg.error().to_string());
  }

  auto dot = context->dot_dir_path();
  if (!dot) co_return std::unexpected(RepositoryError(leaf::InvalidArguments{dot.error()}));
  const auto current_file = *dot / anchor::kLegacyCurrentFile;
  const auto staged_file = *dot / anchor::kLegacyStagedFile;

  // Set only once both values are in the store; the removal below relies on it never to drop a
  // file that was not copied.
  bool current_migrated = false;
  auto current_exists_op = file_exists(current_file);
  const bool current_exists = co_await std::move(current_exists_op);
  if (current_exists) {
    auto read = anchor::deserialize_migrate_old(current_file);
    auto legacy = co_await std::move(read);
    // Returns before anything is written or removed, so the current file stays as it was and the
    // next call meets it again.
    if (!legacy)
      co_return std::unexpected(
          RepositoryError::internal_with_context(std::move(legacy).error(), "Failed to deserialize repository anchor"));
    // One file becomes two keys. If either store fails, the function returns with the file still
    // in place, and the next call copies both values again.
    auto branch_op = store_current_anchor_branch(context, legacy->second);
    auto branch = co_await std::move(branch_op);
    if (!branch)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(branch).error(), "Failed to serialize repository anchor"));
    auto revision_op = store_current_anchor(context, legacy->first);
    auto revision = co_await std::move(revision_op);
    if (!revision)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(revision).error(), "Failed to serialize repository anchor"));
    current_migrated = true;
  }

  bool staged_migrated = false;
  auto staged_exists_op = file_exists(staged_file);
  const bool staged_exists = co_await std::move(staged_exists_op);
  if (staged_exists) {
    auto read = anchor::deserialize_migrate_old(staged_file);
    auto legacy = co_await std::move(read);
    if (!legacy) {
      // Leaves staged_migrated false, so this file is kept while the current anchor's migration
      // carries on.
      VORN_LOG(Level::Warn, kRepositoryTarget, "Failed to read file-based staged anchor for migration: {}",
               legacy.error().to_string());
    } else {
      // A zero revision in the file is stored as it is and then reads as nothing staged.
      auto staged_op = store_staged_anchor(context, legacy->first);
      auto staged = co_await std::move(staged_op);
      if (!staged)
        VORN_LOG(Level::Warn, kRepositoryTarget, "Failed to migrate staged anchor revision: {}",
                 staged.error().to_string());
      else
        staged_migrated = true;
    }
  }

  // Once the legacy files are gone, calls end here without a flush.
  if (!current_migrated && !staged_migrated) co_return std::expected<void, RepositoryError>{};
  // Must come before the removals: until the flush succeeds, the files may be the only lasting
  // copy of the anchors. If it fails, the error is returned and both files remain.
  auto flush_op = context->flush(true);
  auto flushed = co_await std::move(flush_op);
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  auto& io = vorn_io::driver::IoDriver::global();
  if (current_migrated) {
    auto remove_op = io.remove_file(current_file);
    auto removed = co_await std::move(remove_op);
    // Only a warning, because the values are already flushed to the store.
    if (!removed)
      VORN_LOG(Level::Warn, kRepositoryTarget, "Failed to remove old current anchor file: {}",
               removed.error().to_string());
    VORN_LOG(Level::Detail, kRepositoryTarget, "Migrated file-based current anchor to mutable store");
  }
  // Decided apart from the current file: if only the staged file failed to migrate, the current
  // file is removed and the staged one waits for the next call.
  if (staged_migrated) {
    auto remove_op = io.remove_file(staged_file);
    auto removed = co_await std::move(remove_op);
    if (!removed)
      VORN_LOG(Level::Warn, kRepositoryTarget, "Failed to remove old staged anchor file: {}",
               removed.error().to_string());
    VORN_LOG(Level::Detail, kRepositoryTarget, "Migrated file-based staged anchor to mutable store");
  }
  co_return std::expected<void, RepositoryError>{};
}

}  // namespace vorn_revision::instance
