/*
 * Sends a partition's branch and history operations to the revision service and turns the answers
 * into protocol values. A call builds its wire request once and copies it into a closure that
 * takes a channel. with_reconnect runs that closure with the connection and the client slot, and
 * may run it again on another channel, so the closure keeps nothing from an earlier try.
 * Authorization travels in the options as an interceptor, captured along with the message. The
 * factory at the end has to connect and then obtain the partition's authorization before it can
 * build a client.
 */
#include "vorn-transport/src/grpc/revision_client.h"

#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-proto/src/model.h"
#include "vorn-proto/src/revision.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::grpc {

namespace {

namespace rpc = vorn_proto::rpc;
namespace wire = vorn_proto::revision;
namespace model = vorn_proto::model;
namespace vp = vorn_revision::protocol;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;
// Names the same type as ProtocolResult in the class declaration, so the definitions below still
// match their overrides.
template <class T>
using Result = boost::asio::awaitable<std::expected<T, ProtocolError>>;

// Joins the points with ", " inside brackets; an empty stack gives "[]". The text goes into a log
// line and not onto the wire.
std::string debug_stack(const std::vector<vorn_base::types::BranchPoint>& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += ", ";
    stack[i].debug(out);
  }
  return out + "]";
}

std::string debug_id(const std::optional<Context>& id) {
  return id ? fmt::format("Some({})", id->to_string()) : std::string("None");
}
// The {:?} format quotes and escapes the name, so a line break or a quote in it can't split or
// blur the log line.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({:?})", *name) : std::string("None");
}

// Goes through the model's own record, so the decoding of ids, hashes and the stack stays in one
// place. The record is local, which lets its strings and its stack be moved out.
vp::RemoteBranch from_branch(const vorn::model::v1::Branch& branch) {
  auto record = model::from_wire(branch);
  return vp::RemoteBranch{.id = record.id,
                          .name = std::move(record.name),
                          .category = std::move(record.category),
                          .creator = std::move(record.creator),
                          .created = record.created,
                          .latest = record.latest,
                          .stack = std::move(record.stack)};
}

// Visible ASCII, else "unknown".
std::string strategy_text(const std::string& value) {
  // A space (0x20) passes, while a tab (0x09) or a UTF-8 lead byte such as 0xC3 turns the whole
  // text into "unknown". Empty text comes back empty.
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return "unknown";
  return value;
}

}  // namespace

// client_ is built from the member connection_, since the parameter has been moved from by then.
// This relies on connection_ being declared before client_ in the class and on the connection not
// being null.
GRPCRevision::GRPCRevision(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
                           vorn_base::types::Partition partition)
    : connection_(std::move(connection)),
      authz_(std::move(authz)),
      partition_(partition),
      client_(std::make_shared<ClientSlot>(connection_->channel())) {}

// The interceptor is built into the closure by value and the closure doesn't capture this, so the
// options can be copied into each call's closure and run from there.
UnaryOptions GRPCRevision::options() const {
  UnaryOptions options;
  options.interceptor = [interceptor = AuthzInterceptor{authz_, partition_}](Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  return options;
}

// Returns the latest hash of the branch the server answers with. A branch made from a stack starts
// at its branch point, so this can be a hash the caller passed in.
Result<Hash> GRPCRevision::branch_create(Context id, std::string name, std::string category, std::string creator,
                                         std::vector<vorn_base::types::BranchPoint> stack) {
  auto message = wire::branch_create_request(id, name, category, creator, stack);
  auto line = fmt::format("Creating remote branch {} ({}) with stack {}", name, id.to_string(), debug_stack(stack));
  // The message and the log line are copied in and passed on by copy, because a second try after a
  // reconnect needs them unchanged. Each try logs its line anew.
  auto make_call = [message, line, options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<Hash> {
    VORN_LOG(Level::Detail, kRevisionTarget, "{}", line);
    auto calling = unary_call<rpc::revision::BranchCreate>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // An OK status doesn't prove that the branch field is set. Without this check the generated
    // accessor would hand back an empty default branch, and its hash would pass for a real answer.
    if (!answer->has_branch())
      co_return std::unexpected(ProtocolError::internal("BranchCreate response missing branch"));
    co_return model::hash_from(answer->branch().latest());
  };
  auto op = with_reconnect<Hash>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// The answer holds nothing the caller needs, so the loop runs with bool as its value type. The
// true is dropped at the end and just an error is passed on.
Result<void> GRPCRevision::branch_delete(Context branch) {
  auto message = wire::branch_delete_request(branch);
  auto make_call = [message, branch, options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<bool> {
    VORN_LOG(Level::Detail, kRevisionTarget, "Deleting remote branch {}", branch.to_string());
    auto calling = unary_call<rpc::revision::BranchDelete>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return true;
  };
  auto op = with_reconnect<bool>(connection_, client_, std::move(make_call));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::expected<void, ProtocolError>{};
}

Result<vp::BranchQueryResponse> GRPCRevision::branch_query(std::optional<Context> id, std::optional<std::string> name) {
  std::variant<wire::ById, wire::ByName> by;
  // The request names the branch in one way: by id if there is one, even when a name is given too,
  // else by name. With neither, an empty name is sent and the server decides.
  if (id) {
    by = wire::ById{*id};
  } else {
    by = wire::ByName{name.value_or(std::string())};
  }
  auto message = wire::branch_get_request(by);
  // Shows both arguments as they came in, though the request carries one of them. The same text
  // opens the completion line below, so the two can be matched in a log.
  auto line = fmt::format("Query branch: id[{}] / name[{}] in repository {}", debug_id(id), debug_name(name),
                          partition_.to_string());
  auto make_call = [message, line, id,
                    options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<vp::BranchQueryResponse> {
    VORN_LOG(Level::Detail, kRevisionTarget, "{}", line);
    auto calling = unary_call<rpc::revision::BranchGet>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (!answer->has_branch()) co_return std::unexpected(ProtocolError::internal("BranchGet response missing branch"));
    const auto& branch = answer->branch();
    vp::BranchQueryResponse out;
    // An id left out of the answer reads as the zero id, which the next step tests for. After a
    // lookup by name there is no id to put in its place and it stays zero.
    out.id = model::context_from(branch.id());
    // A server that leaves the id out still answered for the id asked about.
    if (out.id.is_zero() && id) out.id = *id;
    out.latest = model::hash_from(branch.latest());
    out.metadata = model::hash_from(branch.metadata());
    out.deleted = branch.deleted();
    VORN_LOG(Level::Detail, kRevisionTarget, "{} complete: ID {} latest {} metadata {}", line, out.id.to_string(),
             out.latest.to_string(), out.metadata.to_string());
    co_return out;
  };
  auto op = with_reconnect<vp::BranchQueryResponse>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// Both flags go to the request builder as they are. The answer is unpacked by push_result, and its
// message, signature, number and merge flag are carried over unchanged.
Result<vp::BranchPushResponse> GRPCRevision::branch_push(Context branch, Hash revision, bool flag_a, bool flag_b) {
  auto message = wire::branch_push_request(branch, revision, flag_a, flag_b);
  auto make_call = [message, branch, revision,
                    options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<vp::BranchPushResponse> {
    VORN_LOG(Level::Detail, kRevisionTarget, "Pushing branch: {} at {}", branch.to_string(), revision.to_string());
    auto calling = unary_call<rpc::revision::BranchPush>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto pushed = wire::push_result(*answer);
    vp::BranchPushResponse out;
    out.message = std::move(pushed.message);
    out.revision_signature = pushed.revision;
    out.revision_number = pushed.number;
    out.fast_forward_merged = pushed.fast_forward_merged;
    co_return out;
  };
  auto op = with_reconnect<vp::BranchPushResponse>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// Has three outcomes: an error if the call failed, an empty optional if there are more branches
// than the limit, else the list. An empty list is thus distinct from "too many". Without a limit
// the second outcome can't occur.
Result<std::optional<std::vector<vp::RemoteBranch>>> GRPCRevision::branch_list_with_limit(std::optional<size_t> limit) {
  auto message = wire::branch_list_request();
  auto make_call =
      [message, limit, options = options()](
          std::shared_ptr<::grpc::Channel> channel) -> Result<std::optional<std::vector<vp::RemoteBranch>>> {
    VORN_LOG(Level::Detail, kRevisionTarget, "List branches");
    struct Listing {
      std::vector<vp::RemoteBranch> branches;
      bool over = false;
    };
    // Shared by both callbacks and this coroutine, since the callbacks are moved into the stream
    // call. It is made inside the closure, so a try after a reconnect begins with an empty
    // listing.
    auto listing = std::make_shared<Listing>();
    auto take = [listing, limit](vorn::revision::v1::BranchListResponse answer) {
      // An answer without a branch is skipped and doesn't count towards the limit; returning true
      // keeps the stream going.
      if (!answer.has_branch()) return true;
      // Tested before the push, so the list can't outgrow the limit. With a limit of 2 the third
      // branch sets over, while exactly two branches are a complete list. Returning false ends the
      // stream early.
      if (limit && listing->branches.size() >= *limit) {
        listing->over = true;
        return false;
      }
      listing->branches.push_back(from_branch(answer.branch()));
      return true;
    };
    // Drops what was read so far when the stream starts over; otherwise branches sent again would
    // be listed twice.
    auto restart = [listing] { listing->branches.clear(); };
    auto calling = stream_call<rpc::revision::BranchList>(std::move(channel), message, options, std::move(take),
                                                          std::move(restart));
    auto ended = co_await std::move(calling);
    if (!ended) co_return std::unexpected(std::move(ended).error());
    if (listing->over) co_return std::optional<std::vector<vp::RemoteBranch>>();
    co_return std::optional<std::vector<vp::RemoteBranch>>(std::move(listing->branches));
  };
  auto op = with_reconnect<std::optional<std::vector<vp::RemoteBranch>>>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

Result<std::vector<vp::RemoteBranch>> GRPCRevision::branch_list() {
  auto op = branch_list_with_limit(std::nullopt);
  auto listed = co_await std::move(op);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  // The double dereference relies on the call above passing no limit: over is then never set, so
  // the inner optional holds a list.
  co_return std::move(**listed);
}

Result<std::optional<std::vector<vp::RemoteBranch>>> GRPCRevision::branch_list_bounded(size_t limit) {
  auto op = branch_list_with_limit(limit);
  auto listed = co_await std::move(op);
  co_return listed;
}

// Reads one page of history, starting either from a number on a branch or from a signature, such
// as one an earlier page gave. Following signature_backward from page to page walks the history
// towards its beginning.
Result<vp::RevisionListResponse> GRPCRevision::revision_list(vp::RevisionListStart start) {
  std::variant<wire::RevisionAt, Hash> at;
  if (const auto* number = std::get_if<vp::RevisionNumberStart>(&start)) {
    at = wire::RevisionAt{number->branch, number->number};
  } else {
    at = std::get<Hash>(start);
  }
  auto message = wire::revision_list_request(at);
  auto make_call = [message,
                    options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<vp::RevisionListResponse> {
    // The captured options are const here, so a copy takes the place for the answer headers. A new
    // Metadata for each try keeps headers of a failed one from being read as this answer's.
    UnaryOptions with_headers = options;
    with_headers.received = std::make_shared<Metadata>();
    auto calling = unary_call<rpc::revision::RevisionList>(std::move(channel), message, with_headers);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // Stops at the first matching header, so an answer yields at most one strategy line, and none
    // if the server didn't send the header.
    for (const auto& [key, value] : *with_headers.received) {
      if (key != kRevisionListStrategy) continue;
      VORN_LOG(Level::Detail, kRevisionTarget, "Revision list strategy: {}", strategy_text(value));
      break;
    }
    vp::RevisionListResponse page;
    page.items.reserve(size_t(answer->items_size()));
    for (const auto& item : answer->items()) {
      page.items.push_back(vp::RevisionItem{.state = item.state(),
                                            .number = item.number(),
                                            .signature = model::hash_from(item.signature()),
                                            .metadata = model::hash_from(item.metadata())});
    }
    // An absent signature reads as the zero hash, which tells the caller that the page names no
    // neighbour on that side.
    page.signature_backward = model::hash_from(answer->signature_backward());
    page.signature_forward = model::hash_from(answer->signature_forward());
    co_return page;
  };
  auto op = with_reconnect<vp::RevisionListResponse>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

Result<Hash> GRPCRevision::branch_metadata_get(Context branch) {
  auto message = wire::branch_metadata_get_request(branch);
  auto make_call = [message, branch, options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<Hash> {
    VORN_LOG(Level::Detail, kRevisionTarget, "Getting branch metadata for {}", branch.to_string());
    auto calling = unary_call<rpc::revision::BranchMetadataGet>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // Unlike the branch lookups this has no presence check: metadata the server leaves empty is
    // returned as the zero hash, not as an error.
    co_return model::hash_from(answer->metadata());
  };
  auto op = with_reconnect<Hash>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// A compare-and-set: previous is the hash the caller believes the branch holds, and the server
// makes the change only if it agrees.
Result<vp::MetadataSetResult> GRPCRevision::branch_metadata_set(Context branch, Hash previous, Hash metadata) {
  auto message = wire::branch_metadata_set_request(branch, previous, metadata);
  auto make_call = [message, branch, metadata,
                    options = options()](std::shared_ptr<::grpc::Channel> channel) -> Result<vp::MetadataSetResult> {
    VORN_LOG(Level::Detail, kRevisionTarget, "Setting branch metadata for {}", branch.to_string());
    auto calling = unary_call<rpc::revision::BranchMetadataSet>(std::move(channel), message, options);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // Needs the wanted hash as well as the answer, which is why metadata is captured. The result
    // says whether the change was made and which hash is held, so a lost race is a value to look
    // at and not an error.
    auto set = wire::metadata_set(answer->metadata(), metadata);
    vp::MetadataSetResult out;
    out.updated = set.done;
    out.metadata = set.held;
    co_return out;
  };
  auto op = with_reconnect<vp::MetadataSetResult>(connection_, client_, std::move(make_call));
  auto result = co_await std::move(op);
  co_return result;
}

// Makes the client in two awaited steps, the connection first, because the authorization is
// obtained through it. An error from connecting ends the attempt before authorization begins.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials) {
  auto connecting = connect(std::move(remote), std::move(connection), /*shared=*/true);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  auto authorizing = (*connected)->repository_authz(partition, std::move(identity), std::move(auth), credentials);
  auto authz = co_await std::move(authorizing);
  // The connection is moved out only here, after the authorization step has finished using it.
  co_return std::make_shared<GRPCRevision>(std::move(*connected), std::move(authz), partition);
}

}  // namespace vorn_transport::grpc
