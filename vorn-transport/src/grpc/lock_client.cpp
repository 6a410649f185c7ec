/*
 * Turns lock operations into unary calls and their wire answers back into the protocol's own
 * types. Taking, searching and reporting locks share `call_for_locks`, which varies by message
 * type and by a reader that picks the answer's repeated field; releasing builds its own attempt
 * because it returns resources, not locks. Attempts run through `with_reconnect` with the
 * connection and the object's channel slot, and carry an interceptor bound to one authorization
 * and one partition. The `lock` factory has to connect first, since the authorization comes from
 * the connection.
 */
#include "vorn-transport/src/grpc/lock_client.h"

#include <variant>

#include "vorn-base/src/log.h"
#include "vorn-proto/src/lock.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::grpc {

namespace {

namespace rpc = vorn_proto::rpc;
namespace lock_wire = vorn_proto::lock;
using vorn_base::log::Level;
using vorn_revision::protocol::LockData;
using vorn_revision::protocol::LockResource;

// Designated initializers must follow each struct's declaration order: the wire struct has the
// description first, the protocol struct has it last. Naming the fields keeps the three texts from
// being swapped between the two.
std::vector<lock_wire::LockResource> to_proto(const std::vector<LockResource>& resources) {
  std::vector<lock_wire::LockResource> out;
  out.reserve(resources.size());
  for (const auto& r : resources) out.push_back({.description = r.description, .branch = r.branch, .hash = r.hash});
  return out;
}

LockResource from_proto(const lock_wire::LockResource& r) {
  return LockResource{.branch = r.branch, .hash = r.hash, .description = r.description};
}

std::vector<LockData> from_proto(const std::vector<lock_wire::LockData>& locks) {
  std::vector<LockData> out;
  out.reserve(locks.size());
  for (const auto& l : locks) {
    out.push_back(LockData{.resource = {.branch = l.branch, .hash = l.hash, .description = l.description},
                           .owner = l.owner,
                           .locked_at_ms = l.locked_at_ms});
  }
  return out;
}

// Checks the level first, so that no string is built when detail logging is off.
void log_line(std::string_view line) {
  if (vorn_base::log::enabled(Level::Detail))
    vorn_base::log::dispatch_log(Level::Detail, kLockTarget, std::string(line));
}

// One call of M whose answer's repeated locks become the result.
template <class M, class Read>
boost::asio::awaitable<std::expected<std::vector<LockData>, ProtocolError>> call_for_locks(
    std::shared_ptr<GRPCConnection> connection, std::shared_ptr<ClientSlot> slot, typename M::Request request,
    UnaryOptions options, std::string_view line, Read read) {
  // Request and options are captured by copy and passed on without being moved, so the same
  // attempt can be sent again after a reconnect. `line` is only a view: callers pass string
  // literals, and a temporary string would be gone before the awaitable first runs.
  auto make_call = [request, options, line, read](std::shared_ptr<::grpc::Channel> channel)
      -> boost::asio::awaitable<std::expected<std::vector<LockData>, ProtocolError>> {
    // Logged inside the attempt, so a call that is repeated after a reconnect logs its line again.
    log_line(line);
    auto calling = unary_call<M>(std::move(channel), request, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return from_proto(lock_wire::locks(read(*answer)));
  };
  auto op = with_reconnect<std::vector<LockData>>(std::move(connection), std::move(slot), std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace

// The connection must not be null, as its channel is read here. `client_` uses the member and not
// the moved-from parameter, which relies on `connection_` being declared before `client_`.
GRPCLock::GRPCLock(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
                   vorn_base::types::Partition partition)
    : connection_(std::move(connection)),
      authz_(std::move(authz)),
      partition_(partition),
      client_(std::make_shared<ClientSlot>(connection_->channel())) {}

// The interceptor holds its own share of the authorization and a copy of the partition, not
// `this`, so the options stay valid wherever a call keeps them.
UnaryOptions GRPCLock::options() const {
  UnaryOptions options;
  options.interceptor = [interceptor = AuthzInterceptor{authz_, partition_}](Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  return options;
}

vorn_revision::protocol::ProtocolResult<std::vector<LockData>> GRPCLock::lock(std::vector<LockResource> resources,
                                                                              std::optional<std::string> owner) {
  auto request = lock_wire::lock_request(to_proto(resources), owner);
  // The request builder chooses the message: an administrative request goes to a different method
  // with a different answer type, so each branch needs its own reader. The `std::get` further down
  // relies on this branch having returned, because it throws if the variant holds another
  // alternative.
  if (auto* admin = std::get_if<wyv::lock::AdminLockRequest>(&request)) {
    auto read = [](const wyv::lock::AdminLockResponse& answer) { return answer.locks(); };
    auto op = call_for_locks<rpc::lock::AdminLock>(connection_, client_, std::move(*admin), options(),
                                                   "Locking resources", read);
    auto result = co_await std::move(op);
    co_return result;
  }
  auto read = [](const wyv::lock::LockResponse& answer) { return answer.locks(); };
  auto op = call_for_locks<rpc::lock::Lock>(connection_, client_, std::get<wyv::lock::LockRequest>(std::move(request)),
                                            options(), "Locking resources", read);
  auto result = co_await std::move(op);
  co_return result;
}

vorn_revision::protocol::ProtocolResult<std::vector<LockData>> GRPCLock::query(
    std::optional<vorn_base::types::Context> branch, std::optional<std::string> filter_a,
    std::optional<std::string> filter_b) {
  auto request = lock_wire::query_request(branch, filter_a, filter_b);
  // This answer keeps its locks in a field called `result`, where the other answers use `locks`;
  // the reader passed in hides that difference from `call_for_locks`.
  auto read = [](const wyv::lock::QueryResponse& answer) { return answer.result(); };
  auto op =
      call_for_locks<rpc::lock::Query>(connection_, client_, std::move(request), options(), "Querying resources", read);
  auto result = co_await std::move(op);
  co_return result;
}

vorn_revision::protocol::ProtocolResult<std::vector<LockData>> GRPCLock::status(std::vector<LockResource> resources) {
  auto request = lock_wire::status_request(to_proto(resources));
  auto read = [](const wyv::lock::StatusResponse& answer) { return answer.locks(); };
  auto op = call_for_locks<rpc::lock::Status>(connection_, client_, std::move(request), options(),
                                              "Fetching resource lock status", read);
  auto result = co_await std::move(op);
  co_return result;
}

vorn_revision::protocol::ProtocolResult<std::vector<LockResource>> GRPCLock::unlock(
    std::vector<LockResource> resources) {
  auto request = lock_wire::unlock_request(to_proto(resources));
  // `options()` is evaluated once, outside the attempt, and each attempt then sends a copy.
  auto make_call = [request, options = options()](std::shared_ptr<::grpc::Channel> channel)
      -> boost::asio::awaitable<std::expected<std::vector<LockResource>, ProtocolError>> {
    log_line("Releasing resources");
    auto calling = unary_call<rpc::lock::Unlock>(std::move(channel), request, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    std::vector<LockResource> out;
    // The returned list is built from the server's answer and not from the request, so compare it
    // with what was asked before assuming that a given resource was released.
    for (const auto& r : lock_wire::resources(*answer)) out.push_back(from_proto(r));
    co_return out;
  };
  auto op = with_reconnect<std::vector<LockResource>>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials) {
  auto connecting = connect(std::move(remote), std::move(connection), /*shared=*/true);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  // The partition given here must be the one given to the constructor below, because the
  // interceptor pairs this authorization with that partition. The result needs no error check: a
  // failed exchange yields empty tokens, not an error.
  auto authorizing = (*connected)->repository_authz(partition, std::move(identity), std::move(auth), credentials);
  auto authz = co_await std::move(authorizing);
  // The connection is moved out only now, after the authorization call that runs on it has
  // finished.
  co_return std::make_shared<GRPCLock>(std::move(*connected), std::move(authz), partition);
}

}  // namespace vorn_transport::grpc
