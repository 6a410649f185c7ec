/*
 * Reads, writes, caches and publishes content-addressed fragments for a repository, mostly by
 * turning its settings into options and handing the work to vorn_storage. Calls that may need the
 * remote go through one lazily connected session kept in the context's session slots, so that
 * purely local work need not open a connection. Caching and publishing both walk fragment trees
 * level by level: a list fragment's payload names its children, which form the next level. Caching
 * fetches what is missing here, publishing uploads what is held only here, deepest level first.
 * Storage and protocol errors leave as ImmutableError with a short context text.
 */
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/immutable_publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-error-set/src/location.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::immutable {

namespace {

namespace pa = platform::async;

// The fixed chunk every blob of a State is cut into.
constexpr uint64_t kStateChunkSize = 262144;
using protocol::ProtocolError;
using vorn_base::log::Level;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::error::StorageError;
using vorn_storage::store_access::StorageSession;
using vorn_storage::store_types::StoreMatchResult;

constexpr std::string_view kTarget = "vorn_revision::immutable";
// Addresses per query task. A level of 250 is split from its end into tasks of 100, 100 and 50.
constexpr size_t kQueryChunk = 100;
// Applied separately to the running fetches and the running stores of a cache round. Both can hold
// whole payloads in memory, so without the bound a wide level would pile them up.
constexpr size_t kOutstandingBound = 1000;
// Levels that cache() and publish() will walk. The emptiness test comes before the test of this
// limit, so a tree of exactly 20 levels passes: rounds 0 to 19 handle it and round 20 finds
// nothing left. A 21st level is an error.
constexpr int kMaxRounds = 20;
// Content read into a working-tree file lands in "<name>.<ext>.~vorntemp" first.
constexpr std::string_view kTemporarySuffix = ".~vorntemp";

// The source location is a default argument so that it is evaluated where this helper is called.
// Taken inside the body, it would name this helper for every error.
template <class E>
ImmutableError into_immutable(E&& error, std::string_view context,
                              std::source_location at = std::source_location::current()) {
  return forward_error_any<ImmutableError>(std::forward<E>(error), context, at);
}

// Work outside a command has no execution context and gets an empty name, so on one context it
// shares a single session slot entry.
std::string session_name() {
  auto command = runtime::try_execution_context();
  return command ? command->session_name() : std::string();
}

// A session that finds its live session on first use, through the context
// it was made for, and keeps it for every later call.
class ResolvingSession final : public StorageSession {
 public:
  // The session is itself kept in the context's slots, so the pointer back is weak; a strong one
  // could keep context and session alive through each other. The constructor connects nothing.
  ResolvingSession(std::weak_ptr<const RepositoryContext> context, std::string name)
      : context_(std::move(context)), name_(std::move(name)) {}

  // Like most calls below, this resolves the live session first and returns a failure to resolve
  // as its own error. The resolved pointer is held in a local for the whole call, so an
  // invalidate() in the meantime cannot destroy the session under it.
  vorn_storage::store_access::ProtocolResult<void> ensure() override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->ensure();
    co_return co_await std::move(call);
  }
  // Passes the invalidation on and then forgets the live session, so the next call goes through
  // live() again. The pool in the context's slots is left in place and is used again if it still
  // serves this name. Before first use there is nothing to invalidate.
  void invalidate() override {
    std::lock_guard lock(mu_);
    if (live_) live_->invalidate();
    live_.reset();
  }
  vorn_storage::store_access::ProtocolResult<FragmentWithPayload> get(Address address, bool priority) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->get(address, priority);
    co_return co_await std::move(call);
  }
  vorn_storage::store_access::ProtocolResult<bool> verify(Address address, bool heal) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->verify(address, heal);
    co_return co_await std::move(call);
  }
  // The plain bool result has no room for an error, so a session that cannot be resolved answers
  // false, the same as a source that cannot be copied from.
  boost::asio::awaitable<bool> can_copy_from(Partition source) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return false;
    auto call = (*s)->can_copy_from(source);
    co_return co_await std::move(call);
  }
  vorn_storage::store_access::ProtocolResult<void> copy(Partition source, Address address, Context target) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->copy(source, address, target);
    co_return co_await std::move(call);
  }
  vorn_storage::store_access::ProtocolResult<void> put(std::optional<Bytes> payload, Address address,
                                                       Fragment header) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->put(std::move(payload), address, header);
    co_return co_await std::move(call);
  }
  vorn_storage::store_access::ProtocolResult<Fragment> get_metadata(Address address) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->get_metadata(address);
    co_return co_await std::move(call);
  }
  vorn_storage::store_access::ProtocolResult<std::vector<uint8_t>> query(std::vector<Address> addresses) override {
    auto op = live();
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(std::move(s).error());
    auto call = (*s)->query(std::move(addresses));
    co_return co_await std::move(call);
  }

 private:
  // Gives the live session, making it on first use: the kept one, else one from the context's
  // pool, else one from a pool built over a new or existing connection. No lock is held across a
  // co_await here; each is confined to a short block, as a suspended coroutine may resume on
  // another thread and would block others meanwhile.
  vorn_storage::store_access::ProtocolResult<std::shared_ptr<StorageSession>> live() {
    {
      std::lock_guard lock(mu_);
      if (live_) co_return live_;
    }
    // A context that is already gone is reported as having no remote, because nothing is left to
    // connect through.
    auto context = context_.lock();
    if (!context) co_return std::unexpected(ProtocolError(leaf::NoRemote{}));
    std::shared_ptr<protocol::SessionPool> pool;
    {
      // The pool slot is shared by the sessions of this context, so it is read under its own lock
      // and not under mu_. A pool made for another session name does not serve this one and is
      // passed over.
      std::shared_lock lock(context->sessions->pool_mu);
      if (context->sessions->pool && context->sessions->pool->serves(name_)) pool = context->sessions->pool;
    }
    if (!pool) {
      auto connecting = context->remote();
      auto connection = co_await std::move(connecting);
      if (!connection) co_return std::unexpected(std::move(connection).error());
      // A context that asks for a dedicated session gets a pool of its own; the others take the
      // one the connection hands out for this name and repository.
      auto pooling = context->dedicated_session ? own_pool(*connection, context->repository_id, name_)
                                                : (*connection)->session_pool(name_, context->repository_id);
      auto made = co_await std::move(pooling);
      if (!made) co_return std::unexpected(std::move(made).error());
      pool = std::move(*made);
      // Kept for later sessions of this name. It replaces whatever the slot held, including a pool
      // that serves a different name.
      std::unique_lock lock(context->sessions->pool_mu);
      context->sessions->pool = pool;
    }
    auto session = pool->session();
    std::lock_guard lock(mu_);
    // Another caller may have finished resolving while this one was waiting on the connection. The
    // first session stored wins and both callers return it, so one ResolvingSession does not
    // spread its calls over two live sessions.
    if (!live_) live_ = std::move(session);
    co_return live_;
  }

  // A pool of the context's own, made by the connection's storage connector
  // rather than taken from the pools the connection keeps per repository.
  static protocol::ProtocolResult<std::shared_ptr<protocol::SessionPool>> own_pool(
      std::shared_ptr<protocol::Connection> connection, Partition repository_id, std::string name) {
    // Storage is connected before the connector is asked for. A connection that has no connector
    // even then yields NotSupported, not a fallback to the shared pools.
    auto ensuring = connection->ensure_storage_connected();
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return std::unexpected(std::move(ensured).error());
    auto connector = connection->storage_connector();
    if (!connector) {
      co_return std::unexpected(ProtocolError(leaf::NotSupported{"session pools of a context's own"}));
    }
    auto pooling = connector->session_pool(repository_id, std::move(name));
    co_return co_await std::move(pooling);
  }

  std::weak_ptr<const RepositoryContext> context_;
  const std::string name_;
  std::mutex mu_;
  // Null before first use and after invalidate().
  std::shared_ptr<StorageSession> live_;  // guarded by mu_
};

// Answers true only when it is certain that there is no remote: the context has no slot at all, or
// the slot's state says so. It never waits for the slot's lock, so resolve_session() can call it
// without suspending.
bool known_without_remote(const RepositoryContext& context) {
  if (!context.remote_slot) return true;
  auto guard = context.remote_slot->lock.try_read();
  // Being written right now: a remote may well exist.
  if (!guard) return false;
  return context.remote_slot->state.is_no_remote();
}

vorn_storage::store_access::SharedStore store_of(const RepositoryContext& context) {
  return vorn_storage::store_access::store_access(context.immutable_store);
}

}  // namespace

// Gives null when the context is known to have no remote, and otherwise the one session kept for
// the current session name. A non-null result does not prove that a remote can be reached, since
// connecting is left to the first call on the session.
SharedSession resolve_session(const SharedContext& context) {
  if (known_without_remote(*context)) return nullptr;
  auto name = std::make_shared<const std::string>(session_name());
  auto& slots = *context->sessions;
  {
    std::shared_lock lock(slots.session_mu);
    // The usual case, under the shared lock so that concurrent readers do not queue behind each
    // other.
    if (slots.session && *slots.session->first == *name) return slots.session->second;
  }
  std::unique_lock lock(slots.session_mu);
  // Checked again under the exclusive lock, because another thread may have filled the slot
  // between the two locks. Without it each of them would make a session and the earlier one would
  // be replaced at once.
  if (slots.session && *slots.session->first == *name) return slots.session->second;
  auto session = std::make_shared<ResolvingSession>(context, *name);
  // There is a single slot, so a new name displaces the session of the previous name. Holders of
  // the old pointer can go on using it.
  slots.session = std::pair{name, std::static_pointer_cast<StorageSession>(session)};
  return session;
}

// Options for an ordinary read: the local store and the remote are both allowed, and lists are
// expanded. Outside a command, trust_remote and sync_file fall back to false.
ReadOptions read_options_from_repository(const RepositoryContext& context) {
  ReadOptions options;
  options.expand = true;
  auto command = runtime::try_execution_context();
  options.trust_remote = command ? command->global_args.trust_remote : false;
  options.use_local_store = true;
  options.use_remote = true;
  // The context's direct-filesystem flag (set on every opened repository)
  // keeps fetched payloads out of the local store.
  options.store_fetched = !context.direct_filesystem;
  options.write_in_place = context.direct_write;
  options.sync_file = command ? command->global_args.sync_files : false;
  options.local_only = false;
  return options;
}

// Publishing needs both conditions: a dry run turns it off, and so does a context that skips
// remote writes. With publish false, the write functions below pass no session on, so they do not
// touch the session slots either.
WriteOptions write_options_from_repository(const RepositoryContext& context) {
  WriteOptions options;
  auto command = runtime::try_execution_context();
  const bool dry_run = command ? command->global_args.dry_run : false;
  options.publish = !dry_run && !context.skip_remote_write;
  return options;
}

// Ordinary write options with the chunk size fixed and the local copy kept. Whether the write
// publishes still follows the dry-run and skip rules, and header_bit_17 is set just as the caller
// asks through record.
WriteOptions state_write_options(const RepositoryContext& context, bool record) {
  WriteOptions options = write_options_from_repository(context);
  options.fixed_chunk_size = kStateChunkSize;
  options.keep_local = true;
  options.header_bit_17 = record;
  return options;
}

// Differs from an ordinary read only in asking for the local copy to be verified.
ReadOptions state_read_options(const RepositoryContext& context) {
  ReadOptions options = read_options_from_repository(context);
  options.verify_local = true;
  return options;
}

// The context is taken by value, as in the other coroutines here, so it stays alive in the
// coroutine frame while the read is suspended.
ImmutableResult<Bytes> read(SharedContext context, Address address, ReadOptions options) {
  auto session = resolve_session(context);
  auto op = vorn_storage::read::read(options, std::nullopt, store_of(*context), context->repository_id, address,
                                     std::move(session));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(into_immutable(std::move(got).error(), "reading immutable data"));
  co_return std::move(*got);
}

// The destination is only a view. The caller must keep the buffer alive and leave it alone until
// the awaited call completes, and on an error must not rely on what it contains.
ImmutableResult<void> read_into(SharedContext context, Address address, std::span<uint8_t> destination,
                                ReadOptions options) {
  auto session = resolve_session(context);
  auto op = vorn_storage::read::read_into(options, std::nullopt, store_of(*context), destination, address,
                                          context->repository_id, std::move(session));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(into_immutable(std::move(got).error(), "reading immutable data"));
  co_return std::expected<void, ImmutableError>{};
}

// The session is resolved only when the options publish, so a local write works the same with or
// without a remote. The write context is built before the first suspension, while the calling
// command is still the current one. A null tracker is accepted; write() passes one.
ImmutableResult<Address> write_with_tracker(SharedContext context, Context content_context, Bytes bytes,
                                            WriteOptions options, std::shared_ptr<WriteTracker> tracker) {
  SharedSession session = options.publish ? resolve_session(context) : nullptr;
  WriteContext write = write_context(std::move(tracker));
  auto op = vorn_storage::write::write_content(options, std::move(bytes), store_of(*context), context->repository_id,
                                               content_context, std::move(session), std::move(write), std::nullopt);
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(into_immutable(std::move(written).error(), "writing immutable content"));
  co_return *written;
}

ImmutableResult<Address> write(SharedContext context, Context content_context, Bytes bytes, WriteOptions options) {
  auto op = write_with_tracker(std::move(context), content_context, std::move(bytes), options, nullptr);
  co_return co_await std::move(op);
}

// Writes without taking ownership of the bytes, so the span must stay valid until the awaited call
// completes. No tracker can be given here; the fragment statistics still apply.
ImmutableResult<Address> write_borrowed(SharedContext context, Context content_context, std::span<const uint8_t> bytes,
                                        WriteOptions options) {
  SharedSession session = options.publish ? resolve_session(context) : nullptr;
  auto op = vorn_storage::write::write_content_borrowed(options, bytes, store_of(*context), context->repository_id,
                                                        content_context, std::move(session), write_context(nullptr),
                                                        std::nullopt);
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(into_immutable(std::move(written).error(), "writing immutable content"));
  co_return *written;
}

// Hands over the suffix of the temporary file together with the destination, as the content is to
// land under that name before it becomes the file.
ImmutableResult<FileRead> read_into_file(SharedContext context, Address address, std::filesystem::path destination,
                                         ReadOptions options) {
  auto session = resolve_session(context);
  auto op = vorn_storage::read::read_into_file(options, std::nullopt, store_of(*context), std::move(destination),
                                               std::string(kTemporarySuffix), context->repository_id, address,
                                               std::move(session));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(into_immutable(std::move(got).error(), "reading immutable data"));
  co_return std::move(*got);
}

// Loads the one fragment at this address, header and payload, so a list comes back as its
// references and not as the content they add up to. is_stored_whole() relies on this to find the
// children.
ImmutableResult<FragmentWithPayload> load_raw(SharedContext context, Address address, ReadOptions options) {
  auto session = resolve_session(context);
  auto op = vorn_storage::read::load_fragment(options, store_of(*context), address, context->repository_id,
                                              std::move(session));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(into_immutable(std::move(got).error(), "reading immutable data"));
  co_return std::move(*got);
}

// The file counterpart of write_with_tracker(), with the same rule for the session. It returns the
// description of the written content, where the byte version returns just the address.
ImmutableResult<WrittenContent> write_from_file_with_tracker(SharedContext context, std::filesystem::path path,
                                                             Context content_context, WriteOptions options,
                                                             std::shared_ptr<WriteTracker> tracker) {
  SharedSession session = options.publish ? resolve_session(context) : nullptr;
  auto op = vorn_storage::write::write_from_file(options, vorn_storage::content::ContentSource::file(std::move(path)),
                                                 store_of(*context), content_context, context->repository_id,
                                                 std::move(session), write_context(std::move(tracker)));
  auto written = co_await std::move(op);
  if (!written) {
    co_return std::unexpected(into_immutable(std::move(written).error(), "writing immutable content from file"));
  }
  co_return *written;
}

// Takes no session and no write options, so nothing here gives it a way to the remote.
ImmutableResult<vorn_base::types::Hash> hash_file(SharedContext context, vorn_storage::content::ContentSource source,
                                                  Context content_context) {
  auto op =
      vorn_storage::write::hash_file(std::move(source), store_of(*context), content_context, context->repository_id);
  auto hashed = co_await std::move(op);
  if (!hashed) co_return std::unexpected(into_immutable(std::move(hashed).error(), "hashing file"));
  co_return *hashed;
}

// Joins the caller's tracker, which may be null, with the statistics of the current command. It
// has to be called on the command's own task, because the statistics are looked up through the
// ambient execution context.
WriteContext write_context(std::shared_ptr<WriteTracker> tracker) {
  return WriteContext{std::move(tracker), ambient_fragment_stats()};
}

std::shared_ptr<FragmentWriteStats> ambient_fragment_stats() {
  auto command = runtime::try_execution_context();
  // Progress level 0 turns the statistics off together with progress.
  if (!command || command->global_args.progress_level == 0) return nullptr;
  return command->fragment_stats<FragmentWriteStats>();
}

// Makes the tracker for a commit. With report set and a command running, each observed fragment is
// sent to the command's dispatcher as an event holding its header and 1 if it existed before, 0 if
// not. Otherwise the tracker has no observer and stays silent.
std::shared_ptr<WriteTracker> commit_write_tracker(bool report) {
  auto tracker = WriteTracker::make();
  // Stores finish on whatever task ran them, so the command is taken now.
  auto command = report ? runtime::try_execution_context() : nullptr;
  if (command) {
    tracker->set_observer(std::make_shared<const WriteTracker::Observer>(
        [command = std::move(command)](const Fragment& header, bool existed) {
          command->dispatcher.send(
              event::VornEvent::make<113>(event::VornFragmentWriteEventData{header, static_cast<uint8_t>(existed)}));
        }));
  }
  return tracker;
}

// An outcome has two layers: the outer one tells whether the task finished, the inner one whether
// the store succeeded. Success in both leaves first as it was. A failure is recorded only if none
// was recorded before, so the caller reports the earliest one it saw and later ones are dropped.
void keep_store_failure(std::optional<ImmutableError>& first, StoreTaskOutcome outcome) {
  if (outcome && *outcome) return;
  if (first) return;
  if (!outcome) {
    auto error = ImmutableError::internal("store task did not finish: " + outcome.error().message);
    error.push_trace(vorn_error_set::location::Location::with_context("storing cached fragment"));
    first.emplace(std::move(error));
    return;
  }
  first.emplace(into_immutable(std::move(*outcome).error(), "storing cached fragment"));
}

// A failed query counts as not stored. Callers that must tell an error from an absence need held()
// or a query of their own.
boost::asio::awaitable<bool> is_stored_local(SharedContext context, Address address) {
  auto op = vorn_storage::immutable_store::query_one(context->immutable_store, context->repository_id, address);
  auto answer = co_await std::move(op);
  co_return answer.has_value() && answer->is_stored_locally();
}

// Walks the tree under the address with a stack and answers false at the first fragment that is
// not accounted for; a failed query or read counts as such. A fragment not stored locally still
// passes when its entry matches and carries the remote's mark, and its children are then not
// looked at. True therefore means held here or marked as held by the remote.
boost::asio::awaitable<bool> is_stored_whole(SharedContext context, Address address) {
  std::vector<Address> pending{address};
  while (!pending.empty()) {
    const Address next = pending.back();
    pending.pop_back();
    // A zero hash names no content, so there is nothing to look up and it cannot make the answer
    // false.
    if (next.hash.is_zero()) continue;
    // Bytes a read found wrong are not held, though their entry says so.
    if (vorn_storage::fragment_engine::stored_distrusted(next.hash)) co_return false;
    auto querying = vorn_storage::immutable_store::query_one(context->immutable_store, context->repository_id, next);
    auto found = co_await std::move(querying);
    if (!found) co_return false;
    if (!found->is_stored_locally()) {
      if (found->matched == vorn_storage::store_types::StoreMatch::MatchNone || !found->remote_held) co_return false;
      continue;
    }
    // Only a list's payload is read: a leaf's header says it is one.
    auto asking = store_of(*context)->get_metadata(context->repository_id, next);
    auto asked = co_await std::move(asking);
    if (!asked || asked->matched == vorn_storage::store_types::StoreMatch::MatchNone) co_return false;
    if ((asked->fragment.flags & Fragment::FLAG_LIST) == 0) continue;
    auto loading = load_raw(context, next, read_options_from_repository(*context));
    auto list = co_await std::move(loading);
    if (!list) co_return false;
    push_subfragments(list->second.span(), next.context, pending);
  }
  co_return true;
}

// Reads a list payload as an array of fixed-size references and appends one address for each,
// leaving what is already in out. The hash is the first 32 bytes of a reference, and the context
// is the parent's. The division rounds down, so a payload of three references and five stray bytes
// gives three addresses and an empty one gives none.
void push_subfragments(std::span<const uint8_t> payload, Context parent_context, std::vector<Address>& out) {
  const size_t count = payload.size() / FragmentReference::SIZE;
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    Address child;
    std::memcpy(child.hash.bytes.data(), payload.data() + i * FragmentReference::SIZE, 32);
    child.context = parent_context;
    out.push_back(child);
  }
}

// ---------------------------------------------------------------------------
// Prefetch

size_t parse_cache_gets(const char* text) {
  // Reads the cap from text, with 0 meaning no cap. Blanks around it and one leading plus sign are
  // allowed, so " +64 " gives 64. A null text takes the default quietly; an empty text, "-1",
  // "12k" or a number too large for size_t takes it with a warning.
  constexpr size_t kDefault = 512;
  if (text == nullptr) {
    VORN_LOG(Level::Detail, kTarget, "Cache gets are capped at {} per connection", kDefault);
    return kDefault;
  }
  std::string_view v(text);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  bool valid = !v.empty();
  size_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    const size_t digit = static_cast<size_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The next value,
    // value * 10 + digit, fits exactly when value is at most (SIZE_MAX - digit) / 10, rounded
    // down.
    if (value > (SIZE_MAX - digit) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!valid) {
    VORN_LOG(Level::Warn, kTarget, "VORN_CACHE_GETS={} is not a count; cache gets take the default cap of {}", text,
             kDefault);
    value = kDefault;
  }
  if (value == 0) {
    VORN_LOG(Level::Detail, kTarget, "Cache gets are not capped");
  } else {
    VORN_LOG(Level::Detail, kTarget, "Cache gets are capped at {} per connection", value);
  }
  return value;
}

size_t cache_gets() {
  // The environment is read once, on the first call, and the result serves the rest of the
  // process. Initialising a function-local static is thread-safe, and the log line from parsing
  // appears once as well.
  static const size_t cap = parse_cache_gets(std::getenv("VORN_CACHE_GETS"));
  return cap;
}

namespace {

// Decides what cache() does with an address: Held is skipped, Missing is fetched, and Unreadable
// is fetched past the local store so that the new copy replaces the bad one.
enum class LocalCopy : uint8_t { Held = 0, Missing = 1, Unreadable = 2 };

// The entry of copies at an index belongs to the address at the same index. The children come from
// all lists of the chunk that are held here, in one flat vector, and are filled only when
// descending.
struct QueryAnswer {
  std::vector<Address> addresses;
  std::vector<LocalCopy> copies;
  std::vector<Address> children;
};

struct Fetched {
  Address address;
  FragmentWithPayload fragment;
  bool replace_local = false;  // the local copy could not be read
};
// A fetch that turned out to be unnecessary. When descending, its address goes into the next
// level, because its children have not been read yet.
struct HeldAlready {
  Address address;
};
using Fetch = std::variant<Fetched, HeldAlready, std::shared_ptr<ImmutableError>>;

// Tells for each address of the chunk whether it is held here. Without descend, one batch query is
// enough. With descend, the addresses are queried one by one, as the header of each held fragment
// must show whether it is a list. A failed query or header lookup fails the whole chunk, while a
// list that cannot be read is just marked Unreadable.
boost::asio::awaitable<std::expected<QueryAnswer, ImmutableError>> query_chunk(SharedContext context,
                                                                               std::vector<Address> chunk,
                                                                               bool descend) {
  QueryAnswer answer;
  answer.addresses = chunk;
  // Everything starts as Missing, so an address that a later check passes over with continue is
  // fetched.
  answer.copies.assign(chunk.size(), LocalCopy::Missing);
  auto store = context->immutable_store;
  if (!descend) {
    std::vector<StoreMatchResult> results(chunk.size());
    auto op = store->query(store, context->repository_id, std::span<const Address>(chunk),
                           std::span<StoreMatchResult>(results));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(into_immutable(std::move(done).error(), "querying fragments to cache"));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (results[i].is_stored_locally()) answer.copies[i] = LocalCopy::Held;
    }
    co_return answer;
  }
  for (size_t i = 0; i < chunk.size(); ++i) {
    auto querying = vorn_storage::immutable_store::query_one(store, context->repository_id, chunk[i]);
    auto found = co_await std::move(querying);
    if (!found) co_return std::unexpected(into_immutable(std::move(found).error(), "querying fragments to cache"));
    if (!found->is_stored_locally()) continue;
    // Only a list's payload is read, for its children: a leaf held here is
    // taken as held from its header, so a walk never reads the content itself.
    auto asking = store_of(*context)->get_metadata(context->repository_id, chunk[i]);
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(into_immutable(std::move(asked).error(), "querying fragments to cache"));
    if (asked->matched == vorn_storage::store_types::StoreMatch::MatchNone) continue;
    if ((asked->fragment.flags & Fragment::FLAG_LIST) == 0) {
      answer.copies[i] = LocalCopy::Held;
      continue;
    }
    auto reading = vorn_storage::read::read_raw(store_of(*context), context->repository_id, chunk[i]);
    auto raw = co_await std::move(reading);
    if (!raw) {
      answer.copies[i] = LocalCopy::Unreadable;
      continue;
    }
    answer.copies[i] = LocalCopy::Held;
    push_subfragments(raw->second.span(), chunk[i].context, answer.children);
  }
  co_return answer;
}

// Fetches one fragment without storing it; cache() starts the store from the result. The permit
// lives in the coroutine frame, so it is given back when the fetch ends, on every return. A null
// semaphore means no cap, and a failed acquire lets the fetch go on without a permit.
boost::asio::awaitable<Fetch> fetch_to_cache(Address address, SharedContext context, SharedSession session,
                                             std::shared_ptr<pa::Semaphore> permits, bool unreadable) {
  std::optional<pa::Permit> permit;
  if (permits) {
    auto acquiring = permits->acquire();
    auto got = co_await std::move(acquiring);
    if (got) permit.emplace(std::move(*got));
  }
  // The wait for a permit can be long, and another task may have stored the fragment since the
  // query, so it is looked up again before going to the remote. An unreadable copy skips this, as
  // its entry would still say that it is held.
  if (!unreadable) {
    auto probing = is_stored_local(context, address);
    const bool held = co_await std::move(probing);
    if (held) co_return Fetch(HeldAlready{address});
  }
  ReadOptions options = read_options_from_repository(*context);
  // Otherwise the read could be answered from the very copy that failed to read.
  options.use_local_store = !unreadable;
  auto op = vorn_storage::read::fetch_for_cache(options, store_of(*context), address, context->repository_id,
                                                std::move(session));
  auto got = co_await std::move(op);
  if (!got) {
    co_return Fetch(
        std::make_shared<ImmutableError>(into_immutable(std::move(got).error(), "fetching fragment to cache")));
  }
  if (got->held) co_return Fetch(HeldAlready{address});
  // The local copy is replaced if the query found it unreadable or if the fetch itself asks for
  // it.
  co_return Fetch(Fetched{address, std::move(got->fragment), unreadable || got->replace_local});
}

// The put of one fetched fragment, run beside the fetches still going.
boost::asio::awaitable<std::expected<void, vorn_storage::error::StorageError>> store_to_cache(SharedContext context,
                                                                                              Fetched fetched,
                                                                                              bool trust_remote) {
  auto op =
      vorn_storage::read::store_fetched_fragment(store_of(*context), context->repository_id, fetched.address,
                                                 std::move(fetched.fragment), trust_remote, fetched.replace_local);
  auto stored = co_await std::move(op);
  co_return std::move(stored);
}

// Sorted by hash then context, duplicates removed, a leading zero hash dropped.
void normalise_level(std::vector<Address>& level) {
  std::sort(level.begin(), level.end());
  level.erase(std::unique(level.begin(), level.end()), level.end());
  if (!level.empty() && level.front().hash.is_zero()) level.erase(level.begin());
}

}  // namespace

// Brings the addresses, and with descend the fragments beneath them, into the local store, and
// returns how many were fetched. The connection is made first, so an unreachable remote is an
// error even when everything is held here. A later failure does not stop the walk: the remaining
// fragments are still fetched and stored, and the first error is returned at the end.
ImmutableResult<uint64_t> cache(SharedContext context, std::vector<Address> addresses, bool descend) {
  auto connecting = context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::unexpected(into_immutable(std::move(connection).error(), "connecting to remote for cache"));
  }
  auto session = resolve_session(context);
  if (!session) co_return std::unexpected(ImmutableError(leaf::NoRemote{}));
  const size_t cap = cache_gets();
  std::shared_ptr<pa::Semaphore> permits = cap == 0 ? nullptr : (*connection)->cache_get_permits(cap);
  const bool trust_remote = read_options_from_repository(*context).trust_remote;
  const auto started = std::chrono::steady_clock::now();

  std::optional<ImmutableError> first_error;
  // Keeps the first error only. It is called from this coroutine and not from the spawned tasks,
  // so it needs no lock.
  auto keep = [&first_error](ImmutableError&& error) {
    if (!first_error) first_error.emplace(std::move(error));
  };
  uint64_t examined = 0, fetch_started = 0, fetch_held = 0;
  auto runtime = vorn_base::runtime::core_runtime();
  std::vector<Address> level = std::move(addresses);
  // Each round handles one level and gathers the next. Addresses are not remembered between
  // rounds: one that turns up again is queried again and normally found held. Without descend,
  // next stays empty and the second round ends the loop.
  for (int round = 0;; ++round) {
    normalise_level(level);
    if (level.empty()) break;
    if (round == kMaxRounds) {
      keep(ImmutableError::internal(fmt::format("fragment tree deeper than {} cache rounds reach", kMaxRounds)));
      break;
    }
    examined += level.size();
    std::vector<Address> next;
    pa::JoinSet<std::expected<QueryAnswer, ImmutableError>> queries;
    pa::JoinSet<Fetch> fetches;
    pa::JoinSet<std::expected<void, vorn_storage::error::StorageError>> stores;
    while (!level.empty()) {
      const size_t take = std::min(kQueryChunk, level.size());
      std::vector<Address> chunk(level.end() - static_cast<std::ptrdiff_t>(take), level.end());
      // The chunk is cut from the end, so shrinking the level moves no remaining address.
      level.resize(level.size() - take);
      queries.spawn(runtime, query_chunk(context, std::move(chunk), descend), pa::Locals::current());
    }
    // Takes one finished fetch: a fetched fragment goes to a store task, one already held is
    // counted, and an error is kept. It runs on this coroutine, which is why it may change next
    // and the counters without a lock.
    auto process_fetch = [&](std::expected<Fetch, pa::JoinError>&& joined) {
      if (!joined) {
        keep(ImmutableError::internal("fetching fragment to cache"));
        return;
      }
      if (auto* fetched = std::get_if<Fetched>(&*joined)) {
        // The children must be read before the next statement, which moves the fragment and its
        // payload into the store task. They come from the payload in memory, so the walk does not
        // wait for the store.
        if (descend && (fetched->fragment.first.flags & Fragment::FLAG_LIST) != 0) {
          push_subfragments(fetched->fragment.second.span(), fetched->address.context, next);
        }
        stores.spawn(runtime, store_to_cache(context, std::move(*fetched), trust_remote), pa::Locals::current());
      } else if (auto* held = std::get_if<HeldAlready>(&*joined)) {
        ++fetch_held;
        if (descend) next.push_back(held->address);
      } else {
        keep(std::move(*std::get<std::shared_ptr<ImmutableError>>(*joined)));
      }
    };
    // Query answers are taken as they finish, and fetches start at once for what is not held.
    // Finished fetches are picked up in between, so storing is under way before the last query has
    // answered.
    for (;;) {
      auto joining = queries.join_next();
      auto joined = co_await std::move(joining);
      if (!joined) break;
      if (!*joined) {
        keep(ImmutableError::internal("querying fragments to cache"));
        continue;
      }
      auto answered = std::move(**joined);
      if (!answered) {
        keep(std::move(answered).error());
        continue;
      }
      next.insert(next.end(), answered->children.begin(), answered->children.end());
      for (size_t i = 0; i < answered->addresses.size(); ++i) {
        if (answered->copies[i] == LocalCopy::Held) continue;
        ++fetch_started;
        fetches.spawn(runtime,
                      fetch_to_cache(answered->addresses[i], context, session, permits,
                                     answered->copies[i] == LocalCopy::Unreadable),
                      pa::Locals::current());
        while (auto ready = fetches.try_join_next()) process_fetch(std::move(*ready));
        // Waits only once more than 1000 fetches are outstanding, then until the number is back at
        // 1000. As the loop over the answers is held up here, no more fetches are started
        // meanwhile.
        while (fetches.size() > kOutstandingBound) {
          auto waiting = fetches.join_next();
          auto done = co_await std::move(waiting);
          if (!done) break;
          process_fetch(std::move(*done));
        }
        while (stores.size() > kOutstandingBound) {
          auto storing = stores.join_next();
          auto stored = co_await std::move(storing);
          if (!stored) break;
          keep_store_failure(first_error, std::move(*stored));
        }
      }
    }
    // All fetches have been started by now. They are drained before the stores, because
    // process_fetch() can still add a store for each of them.
    for (;;) {
      auto waiting = fetches.join_next();
      auto done = co_await std::move(waiting);
      if (!done) break;
      process_fetch(std::move(*done));
      while (stores.size() > kOutstandingBound) {
        auto storing = stores.join_next();
        auto stored = co_await std::move(storing);
        if (!stored) break;
        keep_store_failure(first_error, std::move(*stored));
      }
    }
    // All stores of this level finish before the next round, whose queries and local lookups can
    // then find what was just written.
    for (;;) {
      auto storing = stores.join_next();
      auto stored = co_await std::move(storing);
      if (!stored) break;
      keep_store_failure(first_error, std::move(*stored));
    }
    level = std::move(next);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Fetches that ended as already held are taken off: with 5 addresses examined, 2 fetches started
  // and 1 of them found held, the result is 1. A failed fetch is still in the number logged, but
  // the caller then gets the error instead of the count.
  const uint64_t fetched = fetch_started - fetch_held;
  VORN_LOG(Level::Detail, kTarget, "Fetched {} / {} immutable fragments in {:.3f}s", fetched, examined, seconds);
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return fetched;
}

// ---------------------------------------------------------------------------
// Publishing what only this store holds

namespace {

// Uploads that publish() runs at once within a level.
constexpr size_t kPublishInFlight = 16;

// One fragment, read back as stored and written again through the store
// pipeline with the session: the pipeline uploads a fragment it holds
// without the mark, and marks it. A failed upload, which the pipeline
// itself only counts, is a failure here.
boost::asio::awaitable<std::expected<void, ImmutableError>> publish_one(SharedContext context, SharedSession session,
                                                                        Address address) {
  auto reading = vorn_storage::read::read_raw(store_of(*context), context->repository_id, address);
  auto raw = co_await std::move(reading);
  if (!raw) co_return std::unexpected(into_immutable(std::move(raw).error(), "reading a fragment to publish"));
  vorn_storage::fragment_engine::StoreRequest request{vorn_storage::fragment_engine::Payload(std::move(raw->second)),
                                                      address,
                                                      raw->first,
                                                      write_context(nullptr),
                                                      context->repository_id,
                                                      std::nullopt,
                                                      store_of(*context),
                                                      std::move(session),
                                                      /*keep_local=*/true};
  auto storing = vorn_storage::fragment_engine::store_fragment_publishing(std::move(request));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(into_immutable(std::move(stored).error(), "publishing a fragment"));
  // A local store that succeeded is not enough for the caller, who asked for the fragment to be at
  // the remote.
  if (!stored->remote) {
    co_return std::unexpected(
        ImmutableError::internal(fmt::format("The remote did not take fragment {}", address.to_string())));
  }
  co_return std::expected<void, ImmutableError>{};
}

}  // namespace

// Sorts an address into one of three: not stored locally is Elsewhere, a full match with the
// remote's mark is Published, and any other local entry is HereOnly. A weaker match is HereOnly
// even when it carries the mark.
ImmutableResult<Held> held(SharedContext context, Address address) {
  auto querying = vorn_storage::immutable_store::query_one(context->immutable_store, context->repository_id, address);
  auto found = co_await std::move(querying);
  if (!found) co_return std::unexpected(into_immutable(std::move(found).error(), "querying fragments to publish"));
  if (!found->is_stored_locally()) co_return Held::Elsewhere;
  // Only an entry of this partition and context with the remote's mark is
  // published for this repository; the store pipeline decides the same way.
  if (found->matched == vorn_storage::store_types::StoreMatch::MatchFull && found->remote_held)
    co_return Held::Published;
  co_return Held::HereOnly;
}

// Works in two passes. The first only looks at the local store and records, level by level, what
// is held here only; the second uploads those levels. Any failure in the first pass returns before
// anything has been uploaded. Children are followed only beneath HereOnly lists, so the tree under
// a fragment that is published or elsewhere is not examined.
ImmutableResult<PublishCounts> publish(SharedContext context, std::vector<Address> addresses) {
  PublishCounts counts;
  const auto started = std::chrono::steady_clock::now();
  // The fragments to upload, by depth below the given addresses.
  std::vector<std::vector<Address>> levels;
  std::vector<Address> seen;
  std::vector<Address> level = std::move(addresses);
  for (int round = 0;; ++round) {
    normalise_level(level);
    std::vector<Address> fresh;
    // Both ranges must be sorted in the same order: level is sorted by normalise_level(), and seen
    // stays sorted because it is only ever merged. With seen {A, C} and level {B, C}, fresh is {B}
    // and seen becomes {A, B, C}. A fragment shared by several lists is thus examined once, at the
    // depth where it first appears.
    std::set_difference(level.begin(), level.end(), seen.begin(), seen.end(), std::back_inserter(fresh));
    if (fresh.empty()) break;
    if (round == kMaxRounds) {
      co_return std::unexpected(
          ImmutableError::internal(fmt::format("fragment tree deeper than {} publishing rounds reach", kMaxRounds)));
    }
    std::vector<Address> merged;
    std::merge(seen.begin(), seen.end(), fresh.begin(), fresh.end(), std::back_inserter(merged));
    seen = std::move(merged);
    std::vector<Address> next;
    std::vector<Address> unpublished;
    for (const Address& address : fresh) {
      ++counts.examined;
      auto asking = held(context, address);
      auto holding = co_await std::move(asking);
      if (!holding) co_return std::unexpected(std::move(holding).error());
      if (*holding != Held::HereOnly) continue;
      auto reading = vorn_storage::read::read_raw(store_of(*context), context->repository_id, address);
      auto raw = co_await std::move(reading);
      if (!raw) co_return std::unexpected(into_immutable(std::move(raw).error(), "reading a fragment to publish"));
      // The payload is used for its children and then let go; publish_one() reads it again. Only
      // addresses are carried into the second pass, however large the content is.
      if ((raw->first.flags & Fragment::FLAG_LIST) != 0) push_subfragments(raw->second.span(), address.context, next);
      unpublished.push_back(address);
    }
    levels.push_back(std::move(unpublished));
    level = std::move(next);
  }

  std::optional<ImmutableError> first_error;
  // May be null. That matters only once a level has something to upload, so publishing content
  // that is already published succeeds without a remote.
  auto session = resolve_session(context);
  // The deepest level goes first, and a level starts only when the one below has finished without
  // an error. A list is therefore uploaded after the children recorded in a deeper level, and a
  // failure leaves the shallower levels unsent.
  for (auto depth = levels.rbegin(); depth != levels.rend() && !first_error; ++depth) {
    if (depth->empty()) continue;
    if (!session) {
      first_error.emplace(ImmutableError(leaf::NoRemote{}));
      break;
    }
    pa::JoinSet<std::expected<void, ImmutableError>> uploads;
    // Counts a successful upload or keeps the first failure. Results that arrive after a failure
    // are ignored, as the counts are not returned in that case.
    auto take = [&](std::expected<std::expected<void, ImmutableError>, pa::JoinError>&& joined) {
      if (first_error) return;
      if (!joined) {
        first_error.emplace(ImmutableError::internal("publishing task did not finish: " + joined.error().message));
      } else if (!*joined) {
        first_error.emplace(std::move(*joined).error());
      } else {
        ++counts.uploaded;
      }
    };
    for (const Address& address : *depth) {
      if (first_error) break;
      uploads.spawn(vorn_base::runtime::core_runtime(), publish_one(context, session, address), pa::Locals::current());
      // Checked after each spawn, so at 16 running uploads it waits for one to finish before the
      // next is started.
      while (uploads.size() >= kPublishInFlight) {
        auto waiting = uploads.join_next();
        auto done = co_await std::move(waiting);
        if (!done) break;
        take(std::move(*done));
      }
    }
    // Also reached after a failure, so uploads already started are waited for and not left running
    // when this function returns.
    for (;;) {
      auto waiting = uploads.join_next();
      auto done = co_await std::move(waiting);
      if (!done) break;
      take(std::move(*done));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  VORN_LOG(Level::Detail, kTarget, "Published {} of {} examined fragments held here only in {:.3f}s", counts.uploaded,
           counts.examined, seconds);
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return counts;
}

}  // namespace vorn_revision::immutable
