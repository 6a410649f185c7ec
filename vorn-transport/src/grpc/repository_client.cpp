/*
 * Creates, removes, finds and lists repositories and reads or replaces their metadata hash. Calls
 * take one of two paths. Creating, finding and listing use the shared identity options and
 * `with_reconnect`; calls on one known repository go through `for_repository`, which asks for
 * partition options and falls back to the shared ones when the authentication endpoint gives none.
 * Both paths share the connection and the channel slot `client_`, so a channel replaced by
 * `for_repository` is also the one that later shared calls find there.
 */
#include "vorn-transport/src/grpc/repository_client.h"

#include "vorn-base/src/error.h"
#include "vorn-proto/src/model.h"
#include "vorn-proto/src/revision.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::grpc {

namespace {

namespace rpc = vorn_proto::rpc;
namespace wire = vorn_proto::revision;
namespace model = vorn_proto::model;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
template <class T>
using CallResult = boost::asio::awaitable<std::expected<T, ProtocolError>>;

RepositoryData from_record(const vorn::model::v1::Repository& repository) {
  auto record = model::from_wire(repository);
  return RepositoryData{.id = record.id, .name = std::move(record.name), .metadata = record.metadata};
}

// The hash that was asked for goes in beside the answer, since the wire helper works out both the
// outcome and the hash now held from the two together.
MetadataSetResult from_set(const std::string& answered, const Hash& asked) {
  auto set = wire::metadata_set(answered, asked);
  return MetadataSetResult{.updated = set.done, .metadata = set.held};
}

}  // namespace

// The connection must not be null. The slot starts with the channel the connection has now, read
// through the member because the parameter is already moved from.
GRPCRepository::GRPCRepository(auth::AuthEndpoint auth, std::string identity,
                               std::shared_ptr<GRPCConnection> connection,
                               std::shared_ptr<connection::SuppliedCredentials> credentials,
                               std::shared_ptr<GRPCAuth> authn)
    : auth_(std::move(auth)),
      identity_(std::move(identity)),
      connection_(std::move(connection)),
      credentials_(std::move(credentials)),
      authn_(std::move(authn)),
      client_(std::make_shared<ClientSlot>(connection_->channel())) {}

// Options that name no repository: the interceptor is given the authentication alone, where
// `partition_options` also binds a partition. It shares ownership of `authn_`, so it does not
// depend on this object's lifetime.
UnaryOptions GRPCRepository::shared_options() const {
  UnaryOptions options;
  options.interceptor = [interceptor = AuthnInterceptor{authn_}](Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  return options;
}

// Gives options for one repository, or nullopt when the shared ones are to be used. The choice
// rests on the endpoint's text: one starting with "oidc+" gets a partition authorization, while
// one starting with "https" gets nullopt. Nullopt is therefore a normal answer and not a failure.
boost::asio::awaitable<std::optional<UnaryOptions>> GRPCRepository::partition_options(Partition id) {
  if (!auth_.to_string().starts_with("oidc+")) co_return std::nullopt;
  auto authorizing = connection_->repository_authz(id, identity_, auth_, credentials_);
  auto authz = co_await std::move(authorizing);
  UnaryOptions options;
  options.interceptor = [interceptor = AuthzInterceptor{std::move(authz), id}](Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  co_return options;
}

// The reconnect loop of the calls that name one repository: a partition
// client's attempt takes no lock on the shared client, so a reconnect neither
// waits for it nor holds it back.
template <class T, class MakeCall>
boost::asio::awaitable<std::expected<T, ProtocolError>> GRPCRepository::for_repository(Partition id,
                                                                                       MakeCall make_call) {
  for (size_t attempt = 0;; ++attempt) {
    // Attempts 0, 1 and 2 each make a call. If all three end Disconnected, the third is still
    // followed by a reconnect, and then attempt 3 returns Disconnected without calling.
    if (attempt == 3) co_return std::unexpected(ProtocolError(vorn_base::error::Disconnected{}));
    // Must be read before the channel is chosen. If another task reconnects while this call is
    // running, `reconnect` sees that this number is out of date and hands over the current
    // channel; a number read after the failure would replace a working channel.
    const uint32_t generation = connection_->generation();
    // Asked anew on each attempt, which is why the options can be moved into the call below. The
    // connection keeps the authorization for the same key, so repeating this finds the shared one.
    auto choosing = partition_options(id);
    auto partition = co_await std::move(choosing);
    std::optional<std::expected<T, ProtocolError>> outcome;
    if (partition) {
      // Uses the connection's current channel and not the slot's, since the slot may not be read
      // without its lock.
      auto op = make_call(connection_->channel(), std::move(*partition));
      outcome.emplace(co_await std::move(op));
    } else {
      // The read lock is held for the whole call and released at the end of this block. It must
      // not reach the write lock below, where this coroutine would wait for itself.
      auto read = co_await client_->lock.read();
      auto op = make_call(client_->channel, shared_options());
      outcome.emplace(co_await std::move(op));
    }
    // Success and every error but Disconnected end the loop here, so a refusal by the server is
    // not repeated.
    if (*outcome || !outcome->error().template is<vorn_base::error::Disconnected>()) co_return std::move(*outcome);
    auto channel = co_await connection_->reconnect(generation);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    // The slot is updated even when the failed attempt used partition options, so shared calls get
    // the new channel too. The lock ends with this pass of the loop, before the next attempt may
    // ask to read.
    auto write = co_await client_->lock.write();
    client_->channel = std::move(*channel);
  }
}

// Returns the record as the server stored it, which `create` discards. The message is built once
// and copied into the attempt, so a repeat sends the same id and name.
CallResult<RepositoryData> GRPCRepository::create_repository(vorn_revision::protocol::RepositoryCreate request) {
  auto message = wire::repository_create_request(request.id, request.name, request.description, request.default_branch,
                                                 request.default_branch_name, request.creator);
  auto make_call =
      [message, options = shared_options()](std::shared_ptr<::grpc::Channel> channel) -> CallResult<RepositoryData> {
    auto calling = unary_call<rpc::repository::RepositoryCreate>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // An answer without the repository is an internal error here, because a successful creation
    // has to describe what it made. In `query_by` the same gap means NotFound.
    if (!answer->has_repository())
      co_return std::unexpected(ProtocolError::internal("RepositoryCreate response missing repository"));
    co_return from_record(answer->repository());
  };
  auto op = with_reconnect<RepositoryData>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

CallResult<void> GRPCRepository::create(vorn_revision::protocol::RepositoryCreate request) {
  auto op = create_repository(std::move(request));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return std::expected<void, ProtocolError>{};
}

CallResult<void> GRPCRepository::remove(Partition id) {
  auto message = wire::repository_delete_request(id);
  // The `true` is a placeholder: `remove` drops it and passes on only success or the error.
  auto make_call = [message](std::shared_ptr<::grpc::Channel> channel, UnaryOptions options) -> CallResult<bool> {
    auto calling = unary_call<rpc::repository::RepositoryDelete>(std::move(channel), message, std::move(options));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return true;
  };
  auto op = for_repository<bool>(id, std::move(make_call));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::expected<void, ProtocolError>{};
}

CallResult<RepositoryData> GRPCRepository::query(Partition repository_id) {
  auto op = query_by(repository_id, std::nullopt);
  auto found = co_await std::move(op);
  co_return found;
}

CallResult<RepositoryData> GRPCRepository::query_by(std::optional<Partition> id, std::optional<std::string> name) {
  // Refused before anything is sent, as a request must select by id or by name.
  if (!id && !name) co_return std::unexpected(ProtocolError::internal("query: No query parameters specified"));
  std::variant<wire::ByRepositoryId, wire::ByName> by;
  // The id wins when both are given: with an id and the name "demo", the request carries the id
  // and the name is ignored.
  if (id) {
    by = wire::ByRepositoryId{*id};
  } else {
    by = wire::ByName{*name};
  }
  auto message = wire::repository_get_request(by);
  auto make_call =
      [message, options = shared_options()](std::shared_ptr<::grpc::Channel> channel) -> CallResult<RepositoryData> {
    auto calling = unary_call<rpc::repository::RepositoryGet>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // A successful status with no repository in the answer is reported as NotFound, so callers
    // need not tell an empty answer from a missing repository.
    if (!answer->has_repository()) co_return std::unexpected(ProtocolError(vorn_base::error::NotFound{}));
    co_return from_record(answer->repository());
  };
  auto op = with_reconnect<RepositoryData>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

CallResult<std::vector<RepositoryData>> GRPCRepository::list() {
  auto message = wire::repository_list_request();
  auto make_call = [message, options = shared_options()](
                       std::shared_ptr<::grpc::Channel> channel) -> CallResult<std::vector<RepositoryData>> {
    // Created inside the attempt, so a reconnect starts with an empty list. It is shared because
    // both callbacks and this coroutine work on the same vector.
    auto collected = std::make_shared<std::vector<RepositoryData>>();
    auto take = [collected](vorn::repository::v1::RepositoryListResponse answer) {
      // An answer that carries no repository is skipped and adds no empty record.
      if (answer.has_repository()) collected->push_back(from_record(answer.repository()));
      return true;
    };
    // Drops what an earlier pass of the stream delivered; without this, repositories received
    // before a restart would appear twice.
    auto restart = [collected] { collected->clear(); };
    auto calling = stream_call<rpc::repository::RepositoryList>(std::move(channel), message, options, std::move(take),
                                                                std::move(restart));
    auto ended = co_await std::move(calling);
    if (!ended) co_return std::unexpected(std::move(ended).error());
    // The list is handed over only once the stream has ended well. An error above discards the
    // part already collected, so callers never get a partial list.
    co_return std::move(*collected);
  };
  auto op = with_reconnect<std::vector<RepositoryData>>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

CallResult<Hash> GRPCRepository::metadata_get(Partition id) {
  auto message = wire::repository_metadata_get_request(id);
  auto make_call = [message](std::shared_ptr<::grpc::Channel> channel, UnaryOptions options) -> CallResult<Hash> {
    auto calling = unary_call<rpc::repository::RepositoryMetadataGet>(std::move(channel), message, std::move(options));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return model::hash_from(answer->metadata());
  };
  auto op = for_repository<Hash>(id, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// Sends the hash the caller believes is current together with the new one. A call that succeeds
// can still report that nothing changed, so check `updated` as well as the error; `metadata` then
// tells which hash is held.
CallResult<MetadataSetResult> GRPCRepository::metadata_set(Partition id, Hash previous, Hash metadata) {
  auto message = wire::repository_metadata_set_request(id, previous, metadata);
  auto make_call = [message, metadata](std::shared_ptr<::grpc::Channel> channel,
                                       UnaryOptions options) -> CallResult<MetadataSetResult> {
    auto calling = unary_call<rpc::repository::RepositoryMetadataSet>(std::move(channel), message, std::move(options));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return from_set(answer->metadata(), metadata);
  };
  auto op = for_repository<MetadataSetResult>(id, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    std::shared_ptr<connection::SuppliedCredentials> credentials) {
  auto connecting = connect(std::move(remote), std::move(connection), /*shared=*/true);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  // This authorization belongs to no single repository, so it is asked for with a default
  // partition; `partition_options` later asks again with a real id. Identity, endpoint and
  // credentials are passed as copies because the constructor call below still needs them.
  auto authorizing = (*connected)->repository_authz(Partition{}, identity, auth, credentials);
  auto authn = co_await std::move(authorizing);
  co_return std::make_shared<GRPCRepository>(std::move(auth), std::move(identity), std::move(*connected),
                                             std::move(credentials), std::move(authn));
}

}  // namespace vorn_transport::grpc
