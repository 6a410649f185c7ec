/*
 * Runs storage commands over one shared QUIC connection and keeps sessions usable when that
 * connection is replaced. Callers hold a local session key; the session table maps it to a
 * binding, the server's id for the session plus the connection generation that id was issued on.
 * Content commands pass a parts builder to `send_with_reconnect`, which looks up the binding,
 * sends, and on failure reconnects, re-issues the session or gives up. Session start and re-issue
 * send their Authorize command through the same loop, so permits and locks must not be held in a
 * way that makes the loop wait for itself.
 */
#include "vorn-transport/src/quic/storage_client.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/util.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-error-set/src/location.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/user_agent.h"

namespace vorn_transport::quic {

namespace {

namespace asio = boost::asio;
namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using Kind = QuicClientError::Kind;
using vorn_error_set::internal::StringError;
using vorn_error_set::location::Location;

template <class T>
using Result = std::expected<T, ProtocolError>;

// Copies the data, so the result may outlive the local record or array it was made from. The
// helpers below rely on this, as do the parts built from a local byte.
Bytes bytes_of(std::span<const uint8_t> data) { return Bytes::copy_from(data); }
Bytes address_bytes(const Address& a) {
  auto record = a.to_record();
  return bytes_of(record);
}
Bytes fragment_bytes(const Fragment& f) {
  auto raw = f.to_raw();
  return bytes_of(raw);
}

ProtocolError disconnected() { return ProtocolError(leaf::Disconnected{}); }

// A re-issue's outcome, shared by every command that found the session stale.
struct SharedOutcome {
  // Guards `value` only. `set` releases it before notifying, so a woken waiter can take it at once
  // in `peek`.
  std::mutex mu;
  std::optional<Result<void>> value;  // guarded by mu
  platform::async::Notify done;

  void set(Result<void> outcome) {
    {
      std::lock_guard lock(mu);
      value = std::move(outcome);
    }
    done.notify_waiters();
  }
  // Hands out a copy and leaves the stored outcome in place, because several commands may read it.
  // An error is cloned for each reader; nullopt means the re-issue is still running.
  std::optional<Result<void>> peek() {
    std::lock_guard lock(mu);
    if (!value) return std::nullopt;
    if (*value) return Result<void>{};
    return Result<void>(std::unexpected(vorn_storage::store_access::clone(value->error())));
  }
  asio::awaitable<Result<void>> wait() {
    for (;;) {
      // The notification is taken before the value is checked. In the opposite order, an outcome
      // set between the check and the wait could go unnoticed and leave the command waiting for
      // good.
      auto registered = done.notified();
      auto ready = peek();
      if (ready) co_return std::move(*ready);
      co_await registered.wait();
    }
  }
};

// Used both for a key that was never in the table and for one whose session has been stopped
// since.
ProtocolError not_open(uint32_t key) { return ProtocolError::internal(fmt::format("session {} is not open", key)); }

std::string partition_hex(const Partition& partition) { return partition.to_string(); }

}  // namespace

// One table entry. `key` is fixed once the session is inserted, since the table is sorted by it;
// the binding changes each time the session is issued. Entries are shared, so a command that has
// found one can go on using it after it leaves the table.
struct StorageClient::Session {
  std::string correlation_id;
  Partition partition;
  uint32_t key = 0;
  // High 32 bits: connection generation; low 32 bits: server id. Generation 3 with id 7 is
  // 0x0000000300000007. Both sit in one atomic so that a reader cannot combine a new id with an
  // old generation. The starting value has id 0 and the kNeverIssued generation.
  std::atomic<uint64_t> binding{uint64_t{kNeverIssued} << 32};
  // The generation used by the latest Authorize attempt. `send_with_reconnect` writes it before
  // sending and `send_issue` reads it after the reply, so an Authorize that was retried is bound
  // to the generation of the attempt that succeeded.
  std::atomic<uint32_t> authorizing_generation{kNeverIssued};
  // Held by `reissue` for its whole run and by `session_stop` while it removes the entry, so a
  // stop and a re-issue of the same session do not overlap.
  platform::async::Semaphore reissue_permit{1};
  std::mutex rebind_mu;
  // The latest re-issue with the generation it was started for. Commands that find the session
  // stale on that generation join it while it has no outcome yet.
  std::optional<std::pair<uint32_t, std::shared_ptr<SharedOutcome>>> rebind_slot;  // guarded by rebind_mu
};

// Builds the body that opens a session: action byte 0, the partition, a one-byte length and the
// correlation id, then a two-byte little-endian length and the token. An empty token is valid and
// gives length 0.
std::expected<Bytes, ProtocolError> issue_payload(const Partition& partition, std::string_view correlation_id,
                                                  std::string_view token) {
  // The length travels in one byte; 256 would be written as 0 and the server would read the id's
  // bytes as the token length.
  if (correlation_id.size() > 255)
    return std::unexpected(ProtocolError::internal(
        fmt::format("session_start: correlation id of {} bytes exceeds 255", correlation_id.size())));
  if (token.size() > 65'535)
    return std::unexpected(
        ProtocolError::internal(fmt::format("session_start: token of {} bytes exceeds 65535", token.size())));
  // Of the 20 extra bytes, one is the action, one the id length and two the token length, which
  // leaves 16 for the partition.
  BytesMut out = BytesMut::with_capacity(correlation_id.size() + token.size() + 20);
  uint8_t action = 0;
  out.extend(std::span(&action, 1));
  out.extend(partition.bytes);
  uint8_t l = static_cast<uint8_t>(correlation_id.size());
  out.extend(std::span(&l, 1));
  out.extend(std::span(reinterpret_cast<const uint8_t*>(correlation_id.data()), correlation_id.size()));
  // Low byte first: a token of 300 bytes gives 44, 1, as 1 * 256 + 44 = 300.
  std::array<uint8_t, 2> t{static_cast<uint8_t>(token.size()), static_cast<uint8_t>(token.size() >> 8)};
  out.extend(t);
  out.extend(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  return std::move(out).freeze();
}

// Sends the user agent as a ClientIdentify command directly on the given connection. It must not
// go through `send_with_reconnect`: reconnecting is itself one of the moments at which this runs.
// No session is involved, hence id 0 and kAnyGeneration.
asio::awaitable<std::expected<void, QuicClientError>> StorageClientAuth::announce(
    std::shared_ptr<QuicConnection> connection) {
  std::vector<Bytes> parts;
  parts.emplace_back();
  parts.push_back(
      Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(user_agent_.data()), user_agent_.size())));
  auto op = connection->send_command(false, CommandCode::ClientIdentify, std::move(parts), true, 0, kAnyGeneration);
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, QuicClientError>{};
}

// Identification for a first connection. The transport error becomes an Internal one here, since
// `create` reports protocol errors to its caller.
asio::awaitable<std::expected<void, ProtocolError>> StorageClientAuth::initial_authorize(
    std::shared_ptr<QuicConnection> connection) {
  auto op = announce(std::move(connection));
  auto announced = co_await std::move(op);
  if (!announced)
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("sending ClientIdentify: {}", announced.error().message())));
  co_return std::expected<void, ProtocolError>{};
}

// Same identification as on the first connection, but the transport error is returned unchanged.
// The object is handed to the connection's `reconnect`, which takes it along with the epoch of the
// failed send.
asio::awaitable<std::expected<void, QuicClientError>> StorageClientAuth::reconnect_authorize(
    std::shared_ptr<QuicConnection> connection) {
  auto op = announce(std::move(connection));
  auto announced = co_await std::move(op);
  co_return announced;
}

// Connects, opens the first stream and identifies the client before a StorageClient exists, so a
// caller never receives a client whose identification failed. No session is opened here.
asio::awaitable<std::expected<std::shared_ptr<StorageClient>, ProtocolError>> StorageClient::create(
    StorageClientOptions options) {
  // Checked before any network work; this failure already names the remote and therefore skips
  // `connecting_to`.
  if (auto domain = vorn_credential::util::domain_from_url_str_or_url(options.url); !domain) {
    co_return std::unexpected(ProtocolError::internal_with_context(StringError{std::move(domain).error()},
                                                                   fmt::format("remote {} is invalid", options.url)));
  }
  // A failure past the URL check names the remote as its newest context, so
  // an Internal one reads "connecting to <remote>: …".
  auto connecting_to = [&options](ProtocolError error) {
    error.push_trace(Location::with_context(fmt::format("connecting to {}", options.url)));
    return error;
  };
  const auto started = platform::async::now();
  EndpointConfig endpoint;
  endpoint.url = options.url;
  LinkClock clock;
  auto op = connect(options.settings, CertificateSettings{}, endpoint, std::string(kStorageAlpn), clock);
  auto link = co_await std::move(op);
  if (!link) co_return std::unexpected(connecting_to(std::move(link).error()));
  auto connection =
      std::make_shared<QuicConnection>(std::move(*link), clock, endpoint, options.settings, kStorageMaxPayload);
  auto first = co_await connection->create_initial_stream();
  if (!first) {
    co_return std::unexpected(connecting_to(ProtocolError::internal_with_context(
        StringError{first.error().message()}, fmt::format("creating initial QUIC stream to {} for partition {}",
                                                          options.url, options.partition.to_string()))));
  }
  auto auth = std::make_shared<StorageClientAuth>(std::string(user_agent()));
  auto identify = auth->initial_authorize(connection);
  auto identified = co_await std::move(identify);
  if (!identified) co_return std::unexpected(connecting_to(std::move(identified).error()));
  // Comes after identification, so the stream count is set only on a connection that has announced
  // itself.
  connection->set_stream_count(1);
  VORN_LOG(Level::Detail, kStorageClientTarget, "QUIC connection {} to {} for partition {} complete in {}ms",
           fmt::ptr(connection.get()), options.url, options.partition.to_string(),
           std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - started).count());
  co_return std::make_shared<StorageClient>(std::move(options), std::move(connection), std::move(auth));
}

StorageClient::StorageClient(StorageClientOptions options, std::shared_ptr<QuicConnection> connection,
                             std::shared_ptr<StorageClientAuth> auth)
    : options_(std::move(options)),
      domain_([&] {
        auto parsed = vorn_credential::util::whatwg_url(options_.url);
        return parsed ? parsed->host : std::string();
      }()),
      connection_(std::move(connection)),
      auth_(std::move(auth)) {}

// --- session table -------------------------------------------------------------------------------

std::shared_ptr<StorageClient::Session> StorageClient::find(uint32_t key) const {
  std::shared_ptr<const std::vector<std::shared_ptr<Session>>> table;
  {
    std::lock_guard lock(sessions_mu_);
    table = sessions_;
  }
  // An empty table is stored as null, see `remove`.
  if (!table) return nullptr;
  auto it = std::lower_bound(table->begin(), table->end(), key,
                             [](const std::shared_ptr<Session>& s, uint32_t k) { return s->key < k; });
  if (it == table->end() || (*it)->key != key) return nullptr;
  return *it;
}

bool StorageClient::has_session(uint32_t key) const { return find(key) != nullptr; }

// Copies the table, adds the session and publishes the copy. Keys are drawn before this lock is
// taken, so 5 may arrive ahead of 4; the search for the position keeps the order that `find`
// depends on, where appending would not.
void StorageClient::insert(std::shared_ptr<Session> session) {
  std::lock_guard lock(sessions_mu_);
  auto next = sessions_ ? std::make_shared<std::vector<std::shared_ptr<Session>>>(*sessions_)
                        : std::make_shared<std::vector<std::shared_ptr<Session>>>();
  auto it = std::lower_bound(next->begin(), next->end(), session->key,
                             [](const std::shared_ptr<Session>& s, uint32_t k) { return s->key < k; });
  next->insert(it, std::move(session));
  sessions_ = std::move(next);
}

// Takes the session out and returns it, or null if the key is absent. When two callers remove the
// same key, one gets the session and the other null, which tells `session_stop` whether the server
// still has to be told.
std::shared_ptr<StorageClient::Session> StorageClient::remove(uint32_t key) {
  std::lock_guard lock(sessions_mu_);
  if (!sessions_) return nullptr;
  auto next = std::make_shared<std::vector<std::shared_ptr<Session>>>(*sessions_);
  auto it = std::lower_bound(next->begin(), next->end(), key,
                             [](const std::shared_ptr<Session>& s, uint32_t k) { return s->key < k; });
  if (it == next->end() || (*it)->key != key) return nullptr;
  // Copied before the erase, which invalidates what `it` refers to.
  auto removed = *it;
  next->erase(it);
  if (next->empty()) {
    sessions_.reset();
  } else {
    sessions_ = std::move(next);
  }
  return removed;
}

// --- sessions ------------------------------------------------------------------------------------

asio::awaitable<StorageClient::Authorization> StorageClient::authorization(Partition partition) {
  auto [identity_token, access_token] =
      options_.credentials ? options_.credentials->tokens() : std::pair<std::string, std::string>();
  Authorization out;
  // A server without authentication gets only an unsigned token naming the
  // identity: a token the caller supplied, or one stored for another server,
  // is never handed to it.
  if (options_.auth.url.empty()) {
    auto unsigned_tokens =
        auth::exchange::unsigned_identity_tokens(options_.auth, options_.identity, identity_token, access_token);
    if (unsigned_tokens) out.token = std::move(unsigned_tokens->authorization);
    co_return out;
  }
  auto op =
      auth::exchange::auth_exchange(options_.auth, domain_, options_.identity, identity_token, access_token, partition);
  auto tokens = co_await std::move(op);
  out.token = std::move(tokens.authorization);
  // Marks a token obtained without an identity token; `issue` exchanges again only when this is
  // set. What counts there is that it is set, so an empty access token marks it too. The unsigned
  // path above leaves it unset.
  if (identity_token.empty()) out.exchanged_from = access_token;
  co_return out;
}

// Drops a refused token from the in-memory cache and, if no identity token is in use, from the
// token store, so that the next `authorization` does not get the same one back.
asio::awaitable<void> StorageClient::forget_refused_authorization(Partition partition, std::string refused) {
  auto [identity_token, access_token] =
      options_.credentials ? options_.credentials->tokens() : std::pair<std::string, std::string>();
  const std::string partition_text = partition_hex(partition);
  auto key = auth::exchange::authorization_cache_key(options_.auth.url, options_.identity, partition_text, domain_,
                                                     identity_token);
  {
    auto& cache = auth::exchange::cache();
    auto guard = co_await cache.lock();
    auto held = cache.get(key);
    // Another task may have cached a newer token since the refusal, so the entry goes only if it
    // is still the refused one.
    if (held && *held == refused) cache.remove(key);
  }
  // The cache lock is released by now, so other sessions can reach the cache while the store is
  // being updated.
  if (identity_token.empty()) {
    auto op = vorn_credential::token_store::remove_user_token_if(
        auth::exchange::authorization_store_key(options_.auth, partition_text), options_.identity, refused);
    auto removed = co_await std::move(op);
    // Not fatal: if the old token comes back, `issue` notices that it equals the refused one and
    // stops.
    if (!removed)
      VORN_LOG(Level::Warn, auth::exchange::kTarget, "Failed to remove a refused authorization: {}",
               removed.error().to_string());
  }
}

// Sends one session start and records the resulting binding. The binding changes only after a
// well-formed reply, so a failed attempt leaves the previous one as it was.
asio::awaitable<Result<void>> StorageClient::send_issue(std::shared_ptr<Session> session, Authorization authorization) {
  auto payload = issue_payload(session->partition, session->correlation_id, authorization.token);
  if (!payload) co_return std::unexpected(std::move(payload).error());
  Bytes shared = std::move(*payload);
  // Called once per attempt, so it must give the same parts each time; it copies the payload
  // handle and does not move it out.
  PartsBuilder build = [shared] { return std::vector<Bytes>{Bytes(), shared}; };
  auto op = send_with_reconnect(CommandCode::Authorize, session->key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->size() != 4)
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("session_start: expected 4-byte response, got {} bytes", reply->size())));
  // Little-endian: the reply bytes 7, 1, 0, 0 give 7 + 1 * 256 = 263.
  uint32_t server_id =
      uint32_t{(*reply)[0]} | uint32_t{(*reply)[1]} << 8 | uint32_t{(*reply)[2]} << 16 | uint32_t{(*reply)[3]} << 24;
  // Publishes id and generation in a single store. The generation is the one recorded for the
  // successful attempt; asking the connection now could return a newer one, on which this id was
  // not issued.
  session->binding.store(uint64_t{session->authorizing_generation.load()} << 32 | server_id);
  co_return Result<void>{};
}

// Issues the session, with at most one second try. The second try needs a NotAuthorized refusal of
// a non-empty token that was exchanged without an identity token; other failures go back to the
// caller at once.
asio::awaitable<Result<void>> StorageClient::issue(std::shared_ptr<Session> session) {
  auto op = authorization(session->partition);
  Authorization first = co_await std::move(op);
  // Copied now because `first` is moved into the send below.
  std::string refused = first.token;
  std::optional<std::string> exchanged_from = first.exchanged_from;
  auto sending = send_issue(session, std::move(first));
  auto sent = co_await std::move(sending);
  if (sent || !sent.error().is<leaf::NotAuthorized>() || !exchanged_from || refused.empty()) co_return sent;
  VORN_LOG(Level::Detail, kStorageClientTarget, "Session start for {} refused its authorization; exchanging another",
           partition_hex(session->partition));
  auto forgetting = forget_refused_authorization(session->partition, refused);
  co_await std::move(forgetting);
  auto again = authorization(session->partition);
  Authorization second = co_await std::move(again);
  // Without a different token another attempt would be refused as well, so the caller gets the
  // first refusal.
  if (second.token.empty() || second.token == refused) co_return sent;
  auto resend = send_issue(session, std::move(second));
  auto resent = co_await std::move(resend);
  co_return resent;
}

// Opens a session and returns its local key. The key stays the same for the session's whole life,
// while the server id behind it changes with each re-issue.
asio::awaitable<Result<uint32_t>> StorageClient::session_start(Partition partition, std::string correlation_id) {
  uint32_t key = next_session_key_.fetch_add(1) + 1;
  auto session = std::make_shared<Session>();
  session->correlation_id = std::move(correlation_id);
  session->partition = partition;
  session->key = key;
  // Has to come before `issue`: the Authorize send finds the session by key to record its
  // generation. Were it missing from the table, the binding would keep kNeverIssued even after a
  // good reply.
  insert(session);
  // Removes the session unless it was issued, also when this call is abandoned.
  struct Opening {
    StorageClient* client;
    uint32_t key;
    bool completed = false;
    ~Opening() {
      if (!completed) client->remove(key);
    }
  };
  Opening opening{this, key};
  auto op = issue(session);
  auto issued = co_await std::move(op);
  if (!issued) co_return std::unexpected(std::move(issued).error());
  // Set only after success, so both the error return above and a destroyed coroutine frame take
  // the entry out again.
  opening.completed = true;
  co_return key;
}

// Removes the session locally, then tells the server. An unknown or already stopped key is a
// no-op, and the caller learns nothing of a failed send.
asio::awaitable<void> StorageClient::session_stop(uint32_t key) {
  auto session = find(key);
  if (!session) co_return;
  std::shared_ptr<Session> removed;
  {
    // Waits for a running re-issue to finish, so the binding read below is the final one. A
    // re-issue queued behind this permit finds the entry gone and ends with "not open".
    auto permit = co_await session->reissue_permit.acquire();
    removed = remove(key);
  }
  if (!removed) co_return;
  // With no open stream the notice is skipped; stopping a session is no reason to connect again.
  if (connection_->open_streams() == 0) co_return;
  uint64_t binding = removed->binding.load();
  std::vector<Bytes> parts;
  parts.emplace_back();
  // Action byte 1 stops a session; `issue_payload` writes 0 to start one.
  uint8_t stop = 1;
  parts.push_back(Bytes::copy_from(std::span(&stop, 1)));
  // Sent directly and not through `send_with_reconnect`, so a failure neither reconnects nor
  // re-issues a session that is being given up. The binding is split into its low half, the id,
  // and its high half, the generation.
  auto op = connection_->send_command(false, CommandCode::Authorize, std::move(parts), true,
                                      static_cast<uint32_t>(binding), static_cast<uint32_t>(binding >> 32));
  auto ignored = co_await std::move(op);
  (void)ignored;
}

// Closes the connection only; the session table stays as it is and no stop is sent for its
// entries.
asio::awaitable<void> StorageClient::close() {
  auto op = connection_->close();
  co_await std::move(op);
}

// Issues an existing session again for the current connection. The permit lasts until this
// coroutine ends, so it covers the whole `issue` call.
asio::awaitable<Result<void>> StorageClient::reissue(std::shared_ptr<Session> session) {
  auto permit = co_await session->reissue_permit.acquire();
  // Looked up again because the session may have been stopped while this waited for the permit.
  if (!find(session->key)) co_return std::unexpected(not_open(session->key));
  // An earlier holder of the permit may already have bound the session to this generation; a
  // second issue would only replace a good id.
  if (static_cast<uint32_t>(session->binding.load() >> 32) == connection_->generation()) co_return Result<void>{};
  auto op = issue(session);
  auto issued = co_await std::move(op);
  co_return issued;
}

// Makes sure the session is bound to the current generation before a stale command is sent again.
// Commands that go stale together share one re-issue: with generation 4 current, the first starts
// it and the others wait for the same outcome.
asio::awaitable<Result<void>> StorageClient::rebind_session(CommandCode code, uint32_t key) {
  // Authorize is the command that re-issues. If it waited here, it would wait for an outcome that
  // only its own completion can produce.
  if (code == CommandCode::Authorize) co_return Result<void>{};
  auto session = find(key);
  if (!session) co_return std::unexpected(not_open(key));
  uint32_t generation = connection_->generation();
  // Someone else has finished the work; the caller's next round reads the new binding.
  if (static_cast<uint32_t>(session->binding.load() >> 32) == generation) co_return Result<void>{};
  std::shared_ptr<SharedOutcome> outcome;
  {
    std::lock_guard lock(session->rebind_mu);
    // A finished outcome is not joined even for the same generation, so an earlier failure does
    // not stick: a command arriving later starts a new attempt.
    if (session->rebind_slot && session->rebind_slot->first == generation && !session->rebind_slot->second->peek()) {
      outcome = session->rebind_slot->second;
    } else {
      // The spawned task needs a strong reference of its own, as it may outlive the command that
      // started it. If the client is already being destroyed there is none to take, and the
      // session counts as not open.
      auto self = weak_from_this().lock();
      if (!self) co_return std::unexpected(not_open(key));
      outcome = std::make_shared<SharedOutcome>();
      // Replaces the previous entry. Commands still waiting on the older outcome hold their own
      // reference to it.
      session->rebind_slot.emplace(generation, outcome);
      // Takes everything as parameters and captures nothing: parameters are kept in the coroutine
      // frame, whereas captures would live in the lambda object, which is gone once this block
      // ends.
      auto run = [](std::shared_ptr<StorageClient> client, std::shared_ptr<Session> s,
                    std::shared_ptr<SharedOutcome> out) -> asio::awaitable<void> {
        auto op = client->reissue(std::move(s));
        auto result = co_await std::move(op);
        out->set(std::move(result));
      };
      // Abandoning the command that started it must not stop the re-issue
      // others wait for; a task that ends without an outcome still answers.
      struct Answer {
        std::shared_ptr<SharedOutcome> out;
        ~Answer() {
          if (!out->peek()) out->set(std::unexpected(ProtocolError::internal("session issue ended without outcome")));
        }
      };
      auto guarded = [](asio::awaitable<void> body, std::shared_ptr<SharedOutcome> out) -> asio::awaitable<void> {
        // Lives in the wrapper's frame, so it is destroyed on normal return, on an exception and
        // when the task is dropped. Its check of the outcome keeps it from overwriting a real
        // result.
        Answer answer{std::move(out)};
        co_await std::move(body);
      };
      auto task = vorn_base::runtime::spawned_task(guarded(run(self, session, outcome), outcome));
      vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
    }
  }
  // Awaited after `rebind_mu` is released, so that other commands can join in the meantime.
  auto waited = co_await outcome->wait();
  co_return waited;
}

// --- the command loop ----------------------------------------------------------------------------

ProtocolError StorageClient::map_send_error(QuicClientError error, CommandCode code) {
  switch (error.kind()) {
    case Kind::SlowDown: return ProtocolError(leaf::SlowDown{});
    case Kind::NotAuthorized: return ProtocolError(leaf::NotAuthorized{});
    case Kind::NotFound: return ProtocolError(leaf::NotFound{});
    case Kind::Oversized:
      return ProtocolError(leaf::Oversized{fmt::format("{}: server rejected oversized fragment", command_name(code))});
    default: break;
  }
  return ProtocolError::internal(fmt::format("{}: Failed sending command: {}", command_name(code), error.message()));
}

// Marks the owner as failed, if it still exists, and returns the error for the waiting command.
// Reached only when a reconnect itself fails, not when the recovery rounds run out.
ProtocolError StorageClient::reconnect_failed() {
  if (auto owner = options_.owner.lock()) owner->mark_failed();
  return disconnected();
}

// Sends one command until it succeeds, meets a final error or uses up its recovery rounds. Each
// round reads the epoch and binding afresh and rebuilds the parts, so a retry picks up the new
// connection and server id. A command may thus be sent more than once.
asio::awaitable<Result<Bytes>> StorageClient::send_with_reconnect(CommandCode code, uint32_t key, PartsBuilder build,
                                                                  bool priority) {
  // Shared by all kinds of recovery. With a limit of 2, one reconnect and one re-issue are
  // allowed, and a third recoverable failure returns Disconnected.
  int recovered = 0;
  for (;;) {
    auto permit = co_await command_permits_.acquire();
    if (!permit) co_return std::unexpected(ProtocolError::internal("permit acquire"));
    // Read before sending, so that after a failure it can be told whether the connection was
    // replaced during this attempt.
    const uint32_t epoch = connection_->reconnect_epoch();
    uint32_t server_id = 0;
    uint32_t generation = kNeverIssued;
    auto session = find(key);
    // An Authorize has no server id yet, so it goes out with id 0 on the current generation, which
    // is noted in the session for `send_issue`. Other commands use the stored binding, or id 0 and
    // kNeverIssued if the key is unknown.
    if (code == CommandCode::Authorize) {
      generation = connection_->generation();
      if (session) session->authorizing_generation.store(generation);
    } else if (session) {
      // Loaded once, so the id and generation come from the same issue; two loads could straddle a
      // re-issue.
      uint64_t binding = session->binding.load();
      server_id = static_cast<uint32_t>(binding);
      generation = static_cast<uint32_t>(binding >> 32);
    }
    auto op = connection_->send_command(priority, code, build(), true, server_id, generation);
    auto sent = co_await std::move(op);
    // Released before any recovery. A re-issue needs a permit for its own Authorize; if the
    // commands waiting for it kept theirs, they could use up all permits and block it forever.
    permit->release();
    if (sent) co_return std::move(*sent);
    QuicClientError error = sent.error();
    switch (error.kind()) {
      case Kind::StreamOpen:
      case Kind::Terminated: {
        if (++recovered > kMaxRecoveredRounds) co_return std::unexpected(disconnected());
        // Passes the epoch seen before the send, which identifies the connection that failed even
        // if another command has reconnected since.
        auto reconnecting = connection_->reconnect(auth_, epoch);
        auto reconnected = co_await std::move(reconnecting);
        if (!reconnected) co_return std::unexpected(reconnect_failed());
        continue;
      }
      case Kind::StaleSession: {
        if (++recovered > kMaxRecoveredRounds) co_return std::unexpected(disconnected());
        // The session's binding no longer fits the connection; a failed re-issue ends this command
        // with the re-issue's error.
        auto rebinding = rebind_session(code, key);
        auto rebound = co_await std::move(rebinding);
        if (!rebound) co_return std::unexpected(std::move(rebound).error());
        continue;
      }
      // Answers about the command itself; sending it again on another connection would not change
      // them.
      case Kind::ClientMessageTooBig:
      case Kind::SlowDown:
      case Kind::NotAuthorized:
      case Kind::NotFound: co_return std::unexpected(map_send_error(error, code));
      case Kind::CrytpoError: co_return std::unexpected(disconnected());
      default: break;
    }
    // Reached by the remaining error kinds. They are retried only if the connection was replaced
    // during the send: epoch 2 before and 3 now means another round, while 3 and 3 returns the
    // mapped error.
    uint32_t now_epoch = connection_->reconnect_epoch();
    if (now_epoch == 0) co_return std::unexpected(disconnected());
    if (epoch < now_epoch) {
      if (++recovered > kMaxRecoveredRounds) co_return std::unexpected(disconnected());
      continue;
    }
    co_return std::unexpected(map_send_error(error, code));
  }
}

// --- content commands ----------------------------------------------------------------------------

traits::ProtocolResult<FragmentWithPayload> StorageClient::get(uint32_t key, Address address, bool priority) {
  Bytes addr = address_bytes(address);
  PartsBuilder build = [addr] { return std::vector<Bytes>{Bytes(), addr}; };
  auto op = send_with_reconnect(CommandCode::Get, key, std::move(build), priority);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // Must precede the fixed-size span below, which would otherwise reach past the end of a short
  // reply.
  if (reply->size() < Fragment::RAW_SIZE)
    co_return std::unexpected(ProtocolError::internal("get: Invalid server response"));
  Fragment header = Fragment::from_raw(std::span<const uint8_t, Fragment::RAW_SIZE>(reply->data(), Fragment::RAW_SIZE));
  auto valid = vorn_base::types::validate_fragment_response(header);
  if (!valid)
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("get: invalid fragment {}: {}", header.debug_string(), valid.error())));
  Bytes payload = reply->slice(Fragment::RAW_SIZE, reply->size());
  // The header states the payload size; a truncated reply or one with extra bytes is refused here.
  if (payload.size() != header.size_payload)
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "get: Invalid server payload for fragment {}, got {} bytes", header.debug_string(), payload.size())));
  co_return FragmentWithPayload{header, std::move(payload)};
}

traits::ProtocolResult<Fragment> StorageClient::get_metadata(uint32_t key, Address address) {
  Bytes addr = address_bytes(address);
  PartsBuilder build = [addr] { return std::vector<Bytes>{Bytes(), addr}; };
  auto op = send_with_reconnect(CommandCode::GetMetadata, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // Exact, unlike in `get`: a metadata reply carries no payload, so extra bytes are an error too.
  if (reply->size() != Fragment::RAW_SIZE)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("get_metadata: expected {} bytes for Fragment, got {}", Fragment::RAW_SIZE, reply->size())));
  co_return Fragment::from_raw(std::span<const uint8_t, Fragment::RAW_SIZE>(reply->data(), Fragment::RAW_SIZE));
}

// Stores a fragment; the parts go out as address, header, body. A missing payload is sent as an
// empty body. Any successful reply counts as stored, and its bytes are not looked at.
traits::ProtocolResult<void> StorageClient::put(uint32_t key, Address address, Fragment fragment,
                                                std::optional<Bytes> payload) {
  Bytes addr = address_bytes(address);
  Bytes header = fragment_bytes(fragment);
  Bytes body = payload.value_or(Bytes());
  PartsBuilder build = [addr, header, body] { return std::vector<Bytes>{Bytes(), addr, header, body}; };
  auto op = send_with_reconnect(CommandCode::Put, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::expected<void, ProtocolError>{};
}

// Sends only source partition, address and context, in this order; no payload passes through the
// client.
traits::ProtocolResult<void> StorageClient::copy(uint32_t key, Partition source, Address address, Context context) {
  Bytes src = bytes_of(source.bytes);
  Bytes addr = address_bytes(address);
  Bytes ctx = bytes_of(context.bytes);
  PartsBuilder build = [src, addr, ctx] { return std::vector<Bytes>{Bytes(), src, addr, ctx}; };
  auto op = send_with_reconnect(CommandCode::Copy, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::expected<void, ProtocolError>{};
}

// Looks up a key hash and returns the resolved hash, its fragment and payload in one round trip.
// The reply holds the hash in bytes 0 to 31, the fragment header from 32 and the payload from 48.
traits::ProtocolResult<StorageClient::Resolved> StorageClient::get_resolved(uint32_t key, Hash key_hash,
                                                                            Context context, uint32_t value) {
  Bytes hash = bytes_of(key_hash.bytes);
  Bytes ctx = bytes_of(context.bytes);
  // Little-endian whatever the host's byte order: 258 becomes 2, 1, 0, 0.
  std::array<uint8_t, 4> v{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  Bytes val = bytes_of(v);
  PartsBuilder build = [hash, ctx, val] { return std::vector<Bytes>{Bytes(), hash, ctx, val}; };
  auto op = send_with_reconnect(CommandCode::GetResolved, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // Guards the fixed offsets below. A reply of exactly 48 bytes is accepted, with an empty
  // payload, if the header gives size 0.
  if (reply->size() < 48)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("get_resolved: Invalid server response, expected at least {} bytes got {}", 48, reply->size())));
  Resolved out;
  std::copy(reply->begin(), reply->begin() + 32, out.resolved.bytes.begin());
  out.fragment =
      Fragment::from_raw(std::span<const uint8_t, Fragment::RAW_SIZE>(reply->data() + 32, Fragment::RAW_SIZE));
  auto valid = vorn_base::types::validate_fragment_response(out.fragment);
  if (!valid)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("get_resolved: invalid fragment {}: {}", out.fragment.debug_string(), valid.error())));
  out.payload = reply->slice(48, reply->size());
  if (out.payload.size() != out.fragment.size_payload)
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("get_resolved: Invalid server payload for fragment {}, got {} bytes",
                                            out.fragment.debug_string(), out.payload.size())));
  co_return out;
}

// Like `put`, with the key hash placed ahead of the address.
traits::ProtocolResult<void> StorageClient::put_resolved(uint32_t key, Hash key_hash, Address address,
                                                         Fragment fragment, std::optional<Bytes> payload) {
  Bytes hash = bytes_of(key_hash.bytes);
  Bytes addr = address_bytes(address);
  Bytes header = fragment_bytes(fragment);
  Bytes body = payload.value_or(Bytes());
  PartsBuilder build = [hash, addr, header, body] { return std::vector<Bytes>{Bytes(), hash, addr, header, body}; };
  auto op = send_with_reconnect(CommandCode::PutResolved, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::expected<void, ProtocolError>{};
}

// --- query, verify and the mutable store ---------------------------------------------------------

traits::ProtocolResult<std::vector<uint8_t>> StorageClient::query(uint32_t key, std::vector<Address> addresses) {
  if (addresses.size() > kQueryBatchLimit)
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("query: Invalid address batch count: {}", addresses.size())));
  BytesMut joined = BytesMut::with_capacity(addresses.size() * Address::SIZE);
  for (const auto& a : addresses) {
    auto record = a.to_record();
    joined.extend(record);
  }
  Bytes all = std::move(joined).freeze();
  PartsBuilder build = [all] { return std::vector<Bytes>{Bytes(), all}; };
  auto op = send_with_reconnect(CommandCode::Query, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->size() != addresses.size())
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "query: Server returned query payload of wrong size, expected {} got {}", addresses.size(), reply->size())));
  co_return std::vector<uint8_t>(reply->begin(), reply->end());
}

// Asks the server to check a fragment and, with `heal`, sets the flag byte that follows the
// address. The reply is two bytes: a corrupted flag, then the heal state.
traits::ProtocolResult<vorn_proto::storage::VerifyResult> StorageClient::verify(uint32_t key, Address address,
                                                                                bool heal) {
  BytesMut payload = BytesMut::with_capacity(49);
  auto record = address.to_record();
  payload.extend(record);
  uint8_t h = heal ? 1 : 0;
  payload.extend(std::span(&h, 1));
  Bytes body = std::move(payload).freeze();
  PartsBuilder build = [body] { return std::vector<Bytes>{Bytes(), body}; };
  auto op = send_with_reconnect(CommandCode::Verify, key, std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->size() != 2)
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "verify: Invalid server payload for address {}, got {} bytes", address.to_string(), reply->size())));
  vorn_proto::storage::VerifyResult result;
  result.corrupted = (*reply)[0] != 0;
  uint8_t state = (*reply)[1];
  // States 0 and 1 pass through and everything higher becomes 2, so a reply of 7 yields 2 and
  // callers see no other values.
  result.healed = state <= 1 ? state : 2;
  co_return result;
}

traits::ProtocolResult<Hash> StorageClient::mutable_load(uint64_t key, Hash hash, uint32_t key_type) {
  PartsBuilder build = [hash, key_type] {
    uint8_t kt = static_cast<uint8_t>(key_type);
    // `bytes_of` copies `kt`, which is gone when the builder returns.
    return std::vector<Bytes>{Bytes(), bytes_of(hash.bytes), bytes_of(std::span(&kt, 1))};
  };
  auto op = send_with_reconnect(CommandCode::MutableLoad, static_cast<uint32_t>(key), std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // Exactly one hash; the check also keeps the copy below within `out`.
  if (reply->size() != 32)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("mutable_load: Invalid server response, expected {} bytes got {}", 32, reply->size())));
  Hash out;
  std::copy(reply->begin(), reply->end(), out.bytes.begin());
  co_return out;
}

traits::ProtocolResult<void> StorageClient::mutable_store(uint64_t key, Hash hash, Hash value, uint32_t key_type) {
  PartsBuilder build = [hash, value, key_type] {
    uint8_t kt = static_cast<uint8_t>(key_type);
    return std::vector<Bytes>{Bytes(), bytes_of(hash.bytes), bytes_of(value.bytes), bytes_of(std::span(&kt, 1))};
  };
  auto op = send_with_reconnect(CommandCode::MutableStore, static_cast<uint32_t>(key), std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::expected<void, ProtocolError>{};
}

// Sends key hash, expected value, new value and key type, in that order. The returned hash is the
// server's reply as it stands: it is not compared with `expected` or `new_value` here, so the
// caller has to draw the conclusion.
traits::ProtocolResult<Hash> StorageClient::mutable_compare_and_swap(uint64_t key, Hash hash, Hash expected,
                                                                     Hash new_value, uint32_t key_type) {
  PartsBuilder build = [hash, expected, new_value, key_type] {
    uint8_t kt = static_cast<uint8_t>(key_type);
    return std::vector<Bytes>{Bytes(), bytes_of(hash.bytes), bytes_of(expected.bytes), bytes_of(new_value.bytes),
                              bytes_of(std::span(&kt, 1))};
  };
  auto op = send_with_reconnect(CommandCode::MutableCas, static_cast<uint32_t>(key), std::move(build));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->size() != 32)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("mutable_cas: Invalid server response, expected {} bytes got {}", 32, reply->size())));
  Hash out;
  std::copy(reply->begin(), reply->end(), out.bytes.begin());
  co_return out;
}

// --- the storage sessions' calls -----------------------------------------------------------------

traits::ProtocolResult<uint32_t> StorageClient::start_session(Partition partition, std::string name) {
  auto op = session_start(partition, std::move(name));
  auto started = co_await std::move(op);
  co_return started;
}

// Starts the stop in the background and returns at once, so the key may still be found for a
// moment afterwards. The client must be owned by a shared_ptr, or `shared_from_this` throws; the
// reference it gives keeps the client alive until the task ends.
void StorageClient::stop_session(uint32_t key) {
  auto self = shared_from_this();
  auto stop = [](std::shared_ptr<StorageClient> client, uint32_t k) -> asio::awaitable<void> {
    auto op = client->session_stop(k);
    co_await std::move(op);
  };
  vorn_base::runtime::net_runtime().spawn(stop(std::move(self), key));
}

// The `session_` calls from here on pass their arguments to the command of the same name, so
// retries, checks and errors are decided there.
traits::ProtocolResult<FragmentWithPayload> StorageClient::session_get(uint32_t key, Address address, bool priority) {
  auto op = get(key, address, priority);
  auto got = co_await std::move(op);
  co_return got;
}
traits::ProtocolResult<Fragment> StorageClient::session_get_metadata(uint32_t key, Address address) {
  auto op = get_metadata(key, address);
  auto got = co_await std::move(op);
  co_return got;
}
traits::ProtocolResult<void> StorageClient::session_put(uint32_t key, Address address, Fragment fragment,
                                                        std::optional<Bytes> payload) {
  auto op = put(key, address, fragment, std::move(payload));
  auto done = co_await std::move(op);
  co_return done;
}
traits::ProtocolResult<void> StorageClient::session_copy(uint32_t key, Partition source, Address address,
                                                         Context context) {
  auto op = copy(key, source, address, context);
  auto done = co_await std::move(op);
  co_return done;
}
traits::ProtocolResult<std::vector<uint8_t>> StorageClient::session_query(uint32_t key,
                                                                          std::vector<Address> addresses) {
  auto op = query(key, std::move(addresses));
  auto done = co_await std::move(op);
  co_return done;
}
traits::ProtocolResult<vorn_proto::storage::VerifyResult> StorageClient::session_verify(uint32_t key, Address address,
                                                                                        bool heal) {
  auto op = verify(key, address, heal);
  auto done = co_await std::move(op);
  co_return done;
}

}  // namespace vorn_transport::quic
