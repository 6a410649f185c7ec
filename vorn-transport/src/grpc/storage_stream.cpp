/*
 * Multiplexes storage requests over long-lived bidirectional gRPC calls, one cached stream per
 * session id and verb. A public method hands its request and a one-shot reply to submit, which
 * finds or opens the stream and queues the pair; a feed coroutine registers the reply in a waiter
 * table and writes the request, while a second task reads responses and answers the matching
 * waiters. A waiter has to be registered before its request is written, or a fast answer would
 * find nobody. Streams that end after being accepted are replaced and the request is sent again,
 * up to a fixed number of attempts.
 */
#include "vorn-transport/src/grpc/storage_stream.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-proto/src/model.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-proto/src/storage.h"
#include "vorn-transport/src/grpc/bidi_call.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/status.h"

namespace vorn_transport::grpc {

namespace {

namespace leaf = vorn_base::error;
namespace v1 = vorn::storage::v1;
namespace model = vorn_proto::model;
namespace rpc = vorn_proto::rpc;
using namespace std::chrono_literals;
using vorn_base::log::Level;
using vorn_base::types::Address;
using Done = std::monostate;  // the result of a put or a copy

// Done stands in for void as R so that templates such as copy_of and answer_all can dereference
// and copy a successful outcome without a special case.
template <class R>
using Outcome = std::expected<R, ProtocolError>;
// Dropping a Reply unsent is also a signal: the receiving side in submit then gets no value and
// treats the stream as closed. Code that turns a request away because its stream is over relies on
// this and just lets the item go out of scope.
template <class R>
using Reply = platform::async::OneshotSender<Outcome<R>>;

// submit reacts to this error by consulting the stream's flags: on an ended stream it leads to a
// new attempt, on a live one it counts as the failure of a single item.
ProtocolError disconnected() { return ProtocolError(leaf::Disconnected{}); }

template <class R>
Outcome<R> copy_of(const Outcome<R>& outcome) {
  if (outcome) return *outcome;
  return std::unexpected(vorn_storage::store_access::clone(outcome.error()));
}

// Every waiter but the last gets a copy; payloads are shared, not copied.
template <class R>
void answer_all(std::vector<Reply<R>>& replies, Outcome<R> outcome) {
  // The bound is i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap on an
  // empty vector. With three replies, 0 and 1 get copies and reply 2 takes the original.
  for (size_t i = 0; i + 1 < replies.size(); ++i) (void)replies[i].send(copy_of(outcome));
  if (!replies.empty()) (void)replies.back().send(std::move(outcome));
}

// The callers waiting on one stream, by the address their answer will name.
template <class R>
class Waiters {
 public:
  // First means the caller must put a request on the wire. Joined means one for the same address
  // is already registered, and its answer will serve this reply too.
  enum class Added { First, Joined, Ended };

  // Ended: the stream is over; the reply is left with the caller, who
  // drops it and so sees the stream closed.
  Added add(const Address& key, Reply<R>& reply) {
    std::lock_guard lock(mu_);
    if (ended_) return Added::Ended;
    // The lookup creates an empty list for a new address, so a size of 1 after the push marks the
    // first waiter. take erases the whole entry, so lists in the table are not empty, and a
    // request arriving after the answer is First again and goes out anew.
    auto& list = table_[key];
    list.push_back(std::move(reply));
    return list.size() == 1 ? Added::First : Added::Joined;
  }

  // Hands over all callers of one address at once and removes the entry under the same lock. A
  // reply added just before the take shares this answer; one added just after starts a new
  // request. The result is empty when nobody waits for the address.
  std::vector<Reply<R>> take(const Address& key) {
    std::lock_guard lock(mu_);
    auto found = table_.find(key);
    if (found == table_.end()) return {};
    auto replies = std::move(found->second);
    table_.erase(found);
    return replies;
  }

  // Counts callers, not requests on the wire: three gets of one address give 3 although a single
  // message was sent.
  size_t count() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, replies] : table_) n += replies.size();
    return n;
  }

  // Ends the table and hands out every waiter still in it.
  std::vector<Reply<R>> end() {
    // Setting ended_ and emptying the table under one lock leaves no gap in which add could store
    // a reply that nobody would answer.
    std::lock_guard lock(mu_);
    ended_ = true;
    std::vector<Reply<R>> replies;
    for (auto& [key, list] : table_) {
      for (auto& reply : list) replies.push_back(std::move(reply));
    }
    table_.clear();
    return replies;
  }

  // The replies are moved out first, so they are sent without holding the lock.
  void fail_all(const ProtocolError& error) {
    auto replies = end();
    for (auto& reply : replies) (void)reply.send(std::unexpected(vorn_storage::store_access::clone(error)));
  }

 private:
  std::mutex mu_;
  bool ended_ = false;                                        // guarded by mu_
  std::unordered_map<Address, std::vector<Reply<R>>> table_;  // guarded by mu_
};

// Shared by a stream's coroutines and the callers in submit. After a failure, established decides
// between replacing the stream and giving up, while ended tells a dead stream from one failed
// item. For that to work, ended has to be stored before the waiters are sent their errors.
struct Flags {
  std::atomic<bool> established{false};  // the server accepted the call; never set back
  std::atomic<bool> ended{false};        // the call is over and its waiters answered
};

// The sending half of a stream, owned by the cache and by the submissions using it. The stream's
// coroutines must not hold it: when the last owner lets go, the sender is destroyed, the queue
// ends and the feed half-closes the call. The waiting callback hides which kind of waiter table
// the stream uses.
template <class Req, class R>
struct Stream {
  using Item = std::pair<std::shared_ptr<const Req>, Reply<R>>;
  platform::async::Sender<Item> requests;
  std::shared_ptr<Flags> flags;
  std::function<size_t()> waiting;
};

// The receiving half of the queue, held through a shared pointer because two coroutines need it:
// the feed receives from it, and the task reading the answers closes it when the call ends.
template <class Req, class R>
struct Feed {
  explicit Feed(platform::async::Receiver<typename Stream<Req, R>::Item> rx) : rx(std::move(rx)) {}
  platform::async::Receiver<typename Stream<Req, R>::Item> rx;
};

// Which copy of each source is on the wire, and the copies of that source
// waiting their turn.
struct CopyRouting {
  std::mutex mu;
  // A source has an entry from just before its copy is written until that copy is answered. A
  // source in queued therefore also has an entry here, and the deques in queued are not left
  // empty. Both maps change under one lock hold to keep this true.
  std::unordered_map<Address, Address> targets;                                            // guarded by mu
  std::unordered_map<Address, std::deque<std::shared_ptr<const v1::CopyRequest>>> queued;  // guarded by mu
};

// Get and GetMetadata share the types of GetVerb and differ on the wire only in the path chosen
// here.
std::string_view path_of(Verb verb) {
  switch (verb) {
    case Verb::Get: return rpc::storage::Get::path;
    case Verb::GetMetadata: return rpc::storage::GetMetadata::path;
    case Verb::Put: return rpc::storage::Put::path;
    case Verb::Copy: return rpc::storage::Copy::path;
    case Verb::GetResolved: return rpc::storage::GetResolved::path;
    case Verb::PutResolved: return rpc::storage::PutResolved::path;
  }
  return {};
}

// --- How each verb reads its requests and answers ----------------------------

struct GetVerb {
  using Request = Address;
  using Result = GetAnswer;
  // An Address is its own key, so this cannot fail. The optional is there to match PutVerb, whose
  // address field may be absent, so that address_feed can treat both alike.
  static std::optional<Address> key(const Address& address) { return address; }
  static ::grpc::ByteBuffer encode(const Address& address) { return rpc::to_buffer(model::to_wire(address)); }
  // None when the answer names no address.
  static std::optional<std::pair<Address, Outcome<GetAnswer>>> answer(v1::GetResponse response) {
    auto address = model::from_wire(response.has_address() ? &response.address() : nullptr);
    if (!address) return std::nullopt;
    // This status belongs to one item, not to the call. A failure is still paired with its address
    // so that just the callers of that address get the error while the stream carries on.
    auto item = model::item_status(response.has_status() ? &response.status() : nullptr);
    if (!item.ok()) return std::pair(*address, Outcome<GetAnswer>(std::unexpected(status::protocol_error(item))));
    // An OK status without a fragment is turned into an error, so a successful GetAnswer made here
    // has a fragment. This holds for GetMetadata as well, which is read by the same function.
    if (!response.has_fragment()) {
      return std::pair(
          *address,
          Outcome<GetAnswer>(std::unexpected(ProtocolError::internal("get: successful response has no fragment"))));
    }
    // The response is moved into one shared immutable object, which the callers who joined on this
    // address then share. The address was extracted beforehand because the response is given up
    // here.
    return std::pair(*address, Outcome<GetAnswer>(std::make_shared<const v1::GetResponse>(std::move(response))));
  }
  using Response = v1::GetResponse;
};

struct PutVerb {
  using Request = v1::PutRequest;
  using Result = Done;
  static std::optional<Address> key(const v1::PutRequest& request) {
    return model::from_wire(request.has_address() ? &request.address() : nullptr);
  }
  static ::grpc::ByteBuffer encode(const v1::PutRequest& request) { return rpc::to_buffer(request); }
  // An empty result means the answer cannot be routed to anyone, and address_answers logs and
  // skips it. A failed put is different: it has an address, and its waiters receive the error.
  static std::optional<std::pair<Address, Outcome<Done>>> answer(v1::PutResponse response) {
    auto address = model::from_wire(response.has_address() ? &response.address() : nullptr);
    if (!address) return std::nullopt;
    auto item = model::item_status(response.has_status() ? &response.status() : nullptr);
    if (!item.ok()) return std::pair(*address, Outcome<Done>(std::unexpected(status::protocol_error(item))));
    return std::pair(*address, Outcome<Done>(Done{}));
  }
  using Response = v1::PutResponse;
};

template <class R>
void log_end(Verb verb, size_t outstanding, const ProtocolError& error) {
  // A stream that ends with nobody waiting is not worth a log line.
  if (outstanding == 0) return;
  VORN_LOG(Level::Detail, kStorageTarget, "{} stream ended with {} request(s) outstanding: {}", label(verb),
           outstanding, error.to_string());
}

// --- Request feeds -------------------------------------------------------------

// Half-closes the call once no caller can send on the stream any more (its
// queue ended); a call the server keeps open after that is cancelled after 30 s.
boost::asio::awaitable<void> close_request_side(std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags) {
  // Ends just the sending direction, so answers to requests already written can still arrive.
  call->writes_done();
  // When the feed stopped because the call itself ended, ended is already set and there is nothing
  // to wait for. Otherwise the flag is checked again after the sleep, so a call that finished in
  // the meantime is not cancelled.
  if (flags->ended.load()) co_return;
  co_await platform::async::sleep(30s);
  if (!flags->ended.load()) call->cancel();
}

// Writes one request per address in flight. With two puts of the same address, the second is not
// written if the first is still unanswered; it takes the first one's result. Both coroutines of a
// stream share the table, which is how the answer side finds the replies stored here.
template <class V>
boost::asio::awaitable<void> address_feed(Verb verb, std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags,
                                          std::shared_ptr<Feed<typename V::Request, typename V::Result>> feed,
                                          std::shared_ptr<Waiters<typename V::Result>> waiters) {
  for (;;) {
    auto item = co_await feed->rx.recv();
    if (!item) break;
    auto key = V::key(*item->first);
    if (!key) {
      VORN_LOG(Level::Detail, kStorageTarget, "Missing address in {} request", label(verb));
      (void)item->second.send(
          std::unexpected(ProtocolError::internal(fmt::format("{}: missing address", label(verb)))));
      // A bad request fails its own caller only; the stream stays open for the others.
      continue;
    }
    // The reply is registered before the write so that the answer cannot overtake it. For Joined
    // nothing needs sending. For Ended the reply is still in item and is dropped with it, which
    // makes submit see a closed stream.
    if (waiters->add(*key, item->second) == Waiters<typename V::Result>::Added::First) {
      (void)call->write(V::encode(*item->first));
    }
  }
  auto op = close_request_side(std::move(call), std::move(flags));
  co_await std::move(op);
}

// Copy answers are matched by source address, so two copies of one source on the wire at once
// could not be told apart. This feed therefore lets one copy per source out and queues the rest.
// Given A to X and then A to Y, it writes the first, records A as routed to X and queues the
// second until copy_answers sees A's answer.
boost::asio::awaitable<void> copy_feed(std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags,
                                       std::shared_ptr<Feed<v1::CopyRequest, Done>> feed,
                                       std::shared_ptr<Waiters<Done>> waiters, std::shared_ptr<CopyRouting> routing) {
  for (;;) {
    auto item = co_await feed->rx.recv();
    if (!item) break;
    auto route = vorn_proto::storage::copy_route(*item->first);
    if (!route) {
      VORN_LOG(Level::Detail, kStorageTarget, "Missing source_address or invalid target_context in copy request");
      (void)item->second.send(std::unexpected(ProtocolError::internal("copy: invalid request")));
      continue;
    }
    // Waiters are kept by target, unlike the routing, which goes by source. A repeated copy to a
    // target still in progress joins it and is neither written nor queued.
    if (waiters->add(route->target, item->second) != Waiters<Done>::Added::First) continue;
    bool send_now = false;
    {
      // Checking for a copy in flight and recording the new one must be a single step against
      // copy_answers, which frees or reassigns the source under the same lock. The write waits
      // until the lock is released.
      std::lock_guard lock(routing->mu);
      if (!routing->targets.contains(route->source)) {
        routing->targets.emplace(route->source, route->target);
        send_now = true;
      } else {
        routing->queued[route->source].push_back(item->first);
      }
    }
    if (send_now) (void)call->write(rpc::to_buffer(*item->first));
  }
  auto op = close_request_side(std::move(call), std::move(flags));
  co_await std::move(op);
}

// --- Response sides ------------------------------------------------------------

template <class V>
boost::asio::awaitable<void> address_answers(Verb verb, std::shared_ptr<BidiCall> call,
                                             std::shared_ptr<Waiters<typename V::Result>> waiters) {
  // Runs until read yields no message, which marks the end of the call. A message that cannot be
  // decoded or routed is logged and skipped, so it does not cost the other callers their stream.
  for (;;) {
    auto message = co_await call->read();
    if (!message) co_return;
    auto decoded = rpc::from_buffer<typename V::Response>(*message);
    if (!decoded) {
      VORN_LOG(Level::Error, kStorageTarget, "{} response did not decode: {}", label(verb),
               vorn_proto::rpc::to_string(rpc::CallError(std::move(decoded).error())));
      continue;
    }
    auto routed = V::answer(std::move(*decoded));
    if (!routed) {
      VORN_LOG(Level::Error, kStorageTarget, "{} response missing address", label(verb));
      continue;
    }
    // Taking the waiters removes the address from the table, so a second answer for it finds none
    // and is logged as unexpected.
    auto replies = waiters->take(routed->first);
    if (replies.empty()) {
      VORN_LOG(Level::Error, kStorageTarget, "{} received unexpected result for address {}", label(verb),
               routed->first.to_string());
      continue;
    }
    answer_all(replies, std::move(routed->second));
  }
}

boost::asio::awaitable<void> copy_answers(std::shared_ptr<BidiCall> call, std::shared_ptr<Waiters<Done>> waiters,
                                          std::shared_ptr<CopyRouting> routing) {
  for (;;) {
    auto message = co_await call->read();
    if (!message) co_return;
    auto decoded = rpc::from_buffer<v1::CopyResponse>(*message);
    if (!decoded) {
      VORN_LOG(Level::Error, kStorageTarget, "copy response did not decode: {}",
               vorn_proto::rpc::to_string(rpc::CallError(std::move(decoded).error())));
      continue;
    }
    auto source = model::from_wire(decoded->has_source_address() ? &decoded->source_address() : nullptr);
    if (!source) {
      VORN_LOG(Level::Error, kStorageTarget, "copy response missing address");
      continue;
    }
    // Both are filled under the lock and used after it: target is whose callers this answer
    // belongs to, next is the following copy of the same source, if one is queued.
    std::optional<Address> target;
    std::shared_ptr<const v1::CopyRequest> next;
    {
      std::lock_guard lock(routing->mu);
      if (auto found = routing->targets.find(*source); found != routing->targets.end()) {
        target = found->second;
        routing->targets.erase(found);
      }
      // The next copy takes over the source in the same lock hold that released it. Were the lock
      // dropped in between, copy_feed could find the source free and send another copy beside it.
      // With A to Y queued behind A to X, the answer for A yields target X, leaves A routed to Y
      // and removes the emptied queue.
      if (auto waiting = routing->queued.find(*source); waiting != routing->queued.end()) {
        next = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty()) routing->queued.erase(waiting);
        if (auto route = vorn_proto::storage::copy_route(*next)) routing->targets[route->source] = route->target;
      }
    }
    // The next copy of this source was registered and routed when it came
    // in; it goes out now that the previous one is answered.
    if (next) (void)call->write(rpc::to_buffer(*next));
    // The previous target's waiters are taken after the routing lock is released; the routing lock
    // and the table's own lock are not held together here or in copy_feed.
    std::vector<Reply<Done>> replies;
    if (target) replies = waiters->take(*target);
    if (replies.empty()) {
      VORN_LOG(Level::Error, kStorageTarget, "copy received unexpected result for address {}", source->to_string());
      continue;
    }
    auto item = model::item_status(decoded->has_status() ? &decoded->status() : nullptr);
    if (item.ok()) {
      answer_all(replies, Outcome<Done>(Done{}));
    } else {
      answer_all(replies, Outcome<Done>(std::unexpected(status::protocol_error(item))));
    }
  }
}

// One stream's task: the call's start, its answers, and its end.
template <class R, class Req, class Answers>
boost::asio::awaitable<void> stream_task(Verb verb, std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags,
                                         std::shared_ptr<Feed<Req, R>> feed, std::shared_ptr<Waiters<R>> waiters,
                                         Answers answers) {
  auto accepted = co_await call->accepted();
  if (!accepted) {
    // Reads on until the call has no more messages before asking for its status. The messages of a
    // refused call are discarded.
    for (;;) {
      auto message = co_await call->read();
      if (!message) break;
    }
    const auto status = call->status();
    VORN_LOG(Level::Detail, kStorageTarget, "{} request failed: {}", label(verb), status::status_text(status));
    flags->ended.store(true);
    (void)waiters->fail_all(status::protocol_error(status));
    feed->rx.close();
    co_return;
  }
  // From here on, callers who find the stream closed replace it and retry rather than give up.
  flags->established.store(true);
  // The answers coroutine was created by the caller but, being lazy, has not run until this await,
  // so no response is handled before the call is accepted.
  co_await std::move(answers);
  const auto status = call->status();
  if (!status.ok()) {
    VORN_LOG(Level::Detail, kStorageTarget, "{} stream terminated: {}", label(verb), status::status_text(status));
  }
  // An accepted stream ends with Disconnected for its waiters whatever the call's status, since
  // that error is what makes submit retry. A refused call above passes on its real status instead.
  const ProtocolError end = disconnected();
  // Stored before any waiter is answered, because submit reads it as soon as Disconnected arrives;
  // set later, a lost stream could pass for a failed item. It also precedes closing the queue, so
  // the feed that stops on the close skips its 30 s wait.
  flags->ended.store(true);
  // Logged before the waiters hear of it, so the line is there when they do.
  auto replies = waiters->end();
  log_end<R>(verb, replies.size(), end);
  for (auto& reply : replies) (void)reply.send(std::unexpected(vorn_storage::store_access::clone(end)));
  feed->rx.close();
}

// Nobody awaits the started coroutine, so it must own what it uses. That is why the coroutines
// passed here take their shared pointers by value.
template <class T>
void spawn_on_net(boost::asio::awaitable<T> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
}

// A stream's call starts only once its channel is ready. One that never
// gets there ends like a call the server refused: its waiters learn the
// status and, never established, the stream leaves the cache through the
// first caller that finds it closed.
boost::asio::awaitable<std::optional<::grpc::Status>> unready_status(const std::shared_ptr<::grpc::Channel>& channel) {
  // The channel comes in by reference, so the caller has to keep it alive across the await, as the
  // run functions do with their own parameter.
  auto waiting = grpc_call::wait_ready(channel, std::nullopt);
  auto ready = co_await std::move(waiting);
  if (ready) co_return std::nullopt;
  co_return grpc_call::not_ready(ready.error());
}

// W is either kind of waiter table, as only fail_all is needed. The steps keep the order used at
// the end of a running stream: flag, waiters, queue.
template <class W, class Req, class R>
void end_unready(Verb verb, const ::grpc::Status& status, Flags& flags, Feed<Req, R>& feed, W& waiters) {
  VORN_LOG(Level::Detail, kStorageTarget, "{} request failed: {}", label(verb), status::status_text(status));
  flags.ended.store(true);
  waiters.fail_all(status::protocol_error(status));
  feed.rx.close();
}

template <class V>
boost::asio::awaitable<void> run_address_stream(Verb verb, std::shared_ptr<::grpc::Channel> channel, Metadata metadata,
                                                std::shared_ptr<Flags> flags,
                                                std::shared_ptr<Feed<typename V::Request, typename V::Result>> feed,
                                                std::shared_ptr<Waiters<typename V::Result>> waiters) {
  auto checking = unready_status(channel);
  if (auto unready = co_await std::move(checking)) {
    end_unready(verb, *unready, *flags, *feed, *waiters);
    co_return;
  }
  // The feed runs as a coroutine of its own because it spends its time waiting for callers, and
  // answers must be read meanwhile. Starting it only after the call exists leaves requests made
  // earlier sitting in the queue.
  auto call = BidiCall::start(std::move(channel), std::string(path_of(verb)), std::move(metadata));
  spawn_on_net(address_feed<V>(verb, call, flags, feed, waiters));
  auto running = stream_task(verb, call, flags, feed, waiters, address_answers<V>(verb, call, waiters));
  co_await std::move(running);
}

// Differs from the address streams in the CopyRouting shared by the feed and the answer side,
// which must be the same object for both.
boost::asio::awaitable<void> run_copy_stream(std::shared_ptr<::grpc::Channel> channel, Metadata metadata,
                                             std::shared_ptr<Flags> flags,
                                             std::shared_ptr<Feed<v1::CopyRequest, Done>> feed,
                                             std::shared_ptr<Waiters<Done>> waiters,
                                             std::shared_ptr<CopyRouting> routing) {
  auto checking = unready_status(channel);
  if (auto unready = co_await std::move(checking)) {
    end_unready(Verb::Copy, *unready, *flags, *feed, *waiters);
    co_return;
  }
  auto call = BidiCall::start(std::move(channel), std::string(path_of(Verb::Copy)), std::move(metadata));
  spawn_on_net(copy_feed(call, flags, feed, waiters, routing));
  auto running = stream_task(Verb::Copy, call, flags, feed, waiters, copy_answers(call, waiters, routing));
  co_await std::move(running);
}

// Returns at once, before the channel is ready or the call started; callers can queue requests
// right away. Caches::stream calls this with its mutex held, so it must neither wait for the
// network nor call back into the caches.
template <class V>
std::shared_ptr<Stream<typename V::Request, typename V::Result>> open_address_stream(
    Verb verb, std::shared_ptr<::grpc::Channel> channel, Metadata metadata) {
  using S = Stream<typename V::Request, typename V::Result>;
  auto [tx, rx] = platform::async::channel<typename S::Item>(kStreamQueueCapacity);
  auto flags = std::make_shared<Flags>();
  auto feed = std::make_shared<Feed<typename V::Request, typename V::Result>>(std::move(rx));
  auto waiters = std::make_shared<Waiters<typename V::Result>>();
  spawn_on_net(run_address_stream<V>(verb, std::move(channel), std::move(metadata), flags, feed, waiters));
  return std::make_shared<S>(
      S{.requests = std::move(tx), .flags = std::move(flags), .waiting = [waiters] { return waiters->count(); }});
}

// The routing state is not part of the returned stream; only the two coroutines keep it alive, and
// a replacement stream starts with none.
std::shared_ptr<Stream<v1::CopyRequest, Done>> open_copy_stream(std::shared_ptr<::grpc::Channel> channel,
                                                                Metadata metadata) {
  using S = Stream<v1::CopyRequest, Done>;
  auto [tx, rx] = platform::async::channel<S::Item>(kStreamQueueCapacity);
  auto flags = std::make_shared<Flags>();
  auto feed = std::make_shared<Feed<v1::CopyRequest, Done>>(std::move(rx));
  auto waiters = std::make_shared<Waiters<Done>>();
  auto routing = std::make_shared<CopyRouting>();
  spawn_on_net(run_copy_stream(std::move(channel), std::move(metadata), flags, feed, waiters, std::move(routing)));
  return std::make_shared<S>(
      S{.requests = std::move(tx), .flags = std::move(flags), .waiting = [waiters] { return waiters->count(); }});
}

// --- Resolved-key streams: answers by request id ---------------------------------

template <class R>
class RequestWaiters {
 public:
  // False once the stream is over: the reply stays with the caller.
  bool add(uint64_t request_id, Reply<R>& reply) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    // Request ids must be unique among the requests waiting on a stream, since an equal id would
    // take over the earlier entry.
    table_.insert_or_assign(request_id, std::move(reply));
    return true;
  }
  std::optional<Reply<R>> take(uint64_t request_id) {
    std::lock_guard lock(mu_);
    auto found = table_.find(request_id);
    if (found == table_.end()) return std::nullopt;
    auto reply = std::move(found->second);
    table_.erase(found);
    return reply;
  }
  // Marks the end and answers in one lock hold, so a concurrent add either gets its reply failed
  // here or is refused.
  void fail_all(const ProtocolError& error) {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (auto& [id, reply] : table_) (void)reply.send(std::unexpected(vorn_storage::store_access::clone(error)));
    table_.clear();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return table_.size();
  }

 private:
  std::mutex mu_;
  bool ended_ = false;                            // guarded by mu_
  std::unordered_map<uint64_t, Reply<R>> table_;  // guarded by mu_
};

// Resolved verbs need no address: the response's request id does the routing, so result only turns
// the item status and payload into an outcome.
struct GetResolvedVerb {
  using Request = v1::GetResolvedRequest;
  using Response = v1::GetResolvedResponse;
  using Result = GetResolvedAnswer;
  static Outcome<Result> result(Response response) {
    auto item = model::item_status(response.has_status() ? &response.status() : nullptr);
    if (!item.ok()) return std::unexpected(status::protocol_error(item));
    return std::make_shared<const Response>(std::move(response));
  }
};

struct PutResolvedVerb {
  using Request = v1::PutResolvedRequest;
  using Response = v1::PutResolvedResponse;
  using Result = Done;
  static Outcome<Result> result(const Response& response) {
    auto item = model::item_status(response.has_status() ? &response.status() : nullptr);
    if (!item.ok()) return std::unexpected(status::protocol_error(item));
    return Done{};
  }
};

// Unlike the address feeds, nothing is merged: each accepted request is written, even if two name
// the same data, because each carries its own id. A request refused by add is dropped with its
// reply.
template <class V>
boost::asio::awaitable<void> resolved_feed(std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags,
                                           std::shared_ptr<Feed<typename V::Request, typename V::Result>> feed,
                                           std::shared_ptr<RequestWaiters<typename V::Result>> waiters) {
  for (;;) {
    auto item = co_await feed->rx.recv();
    if (!item) break;
    if (waiters->add(item->first->request_id(), item->second)) (void)call->write(rpc::to_buffer(*item->first));
  }
  auto op = close_request_side(std::move(call), std::move(flags));
  co_await std::move(op);
}

template <class V>
boost::asio::awaitable<void> resolved_task(Verb verb, std::shared_ptr<BidiCall> call, std::shared_ptr<Flags> flags,
                                           std::shared_ptr<Feed<typename V::Request, typename V::Result>> feed,
                                           std::shared_ptr<RequestWaiters<typename V::Result>> waiters) {
  // One loop serves accepted and refused calls alike. A refused call simply runs on to its end and
  // is reported below, and because established stays false, submit will not retry on it.
  auto accepted = co_await call->accepted();
  if (accepted) flags->established.store(true);
  for (;;) {
    auto message = co_await call->read();
    if (!message) break;
    auto decoded = rpc::from_buffer<typename V::Response>(*message);
    if (!decoded) {
      VORN_LOG(Level::Error, kStorageTarget, "{} response did not decode: {}", label(verb),
               vorn_proto::rpc::to_string(rpc::CallError(std::move(decoded).error())));
      continue;
    }
    // The id is read before the response is moved into result below. A second answer with the same
    // id finds no entry and is only logged.
    auto reply = waiters->take(decoded->request_id());
    if (!reply) {
      VORN_LOG(Level::Error, kStorageTarget, "{} unexpected result for request_id {}", label(verb),
               decoded->request_id());
      continue;
    }
    (void)reply->send(V::result(std::move(*decoded)));
  }
  const auto status = call->status();
  if (!accepted)
    VORN_LOG(Level::Detail, kStorageTarget, "{} request failed: {}", label(verb), status::status_text(status));
  flags->ended.store(true);
  // Waiters here get the call's own error, not a blanket Disconnected, so submit returns it to
  // them unless the status itself maps to Disconnected. If the server closes with OK while two
  // requests are open, both receive the internal error.
  if (!status.ok()) {
    waiters->fail_all(status::protocol_error(status));
  } else {
    waiters->fail_all(ProtocolError::internal(fmt::format("{}: stream closed before responding", label(verb))));
  }
  feed->rx.close();
}

template <class V>
boost::asio::awaitable<void> run_resolved_stream(Verb verb, std::shared_ptr<::grpc::Channel> channel, Metadata metadata,
                                                 std::shared_ptr<Flags> flags,
                                                 std::shared_ptr<Feed<typename V::Request, typename V::Result>> feed,
                                                 std::shared_ptr<RequestWaiters<typename V::Result>> waiters) {
  auto checking = unready_status(channel);
  if (auto unready = co_await std::move(checking)) {
    end_unready(verb, *unready, *flags, *feed, *waiters);
    co_return;
  }
  auto call = BidiCall::start(std::move(channel), std::string(path_of(verb)), std::move(metadata));
  spawn_on_net(resolved_feed<V>(call, flags, feed, waiters));
  auto running = resolved_task<V>(verb, call, flags, feed, waiters);
  co_await std::move(running);
}

// Same construction as the address streams, but with a table keyed by request id.
template <class V>
std::shared_ptr<Stream<typename V::Request, typename V::Result>> open_resolved_stream(
    Verb verb, std::shared_ptr<::grpc::Channel> channel, Metadata metadata) {
  using S = Stream<typename V::Request, typename V::Result>;
  auto [tx, rx] = platform::async::channel<typename S::Item>(kStreamQueueCapacity);
  auto flags = std::make_shared<Flags>();
  auto feed = std::make_shared<Feed<typename V::Request, typename V::Result>>(std::move(rx));
  auto waiters = std::make_shared<RequestWaiters<typename V::Result>>();
  spawn_on_net(run_resolved_stream<V>(verb, std::move(channel), std::move(metadata), flags, feed, waiters));
  return std::make_shared<S>(
      S{.requests = std::move(tx), .flags = std::move(flags), .waiting = [waiters] { return waiters->count(); }});
}
}  // namespace

// These names go into log lines and into error messages that callers receive, such as "put:
// missing address".
std::string_view label(Verb verb) {
  switch (verb) {
    case Verb::Get: return "get";
    case Verb::GetMetadata: return "get_metadata";
    case Verb::Put: return "put";
    case Verb::Copy: return "copy";
    case Verb::GetResolved: return "get_resolved";
    case Verb::PutResolved: return "put_resolved";
  }
  return "unknown";
}

struct StorageStreams::Caches {
  using Key = std::pair<uint32_t, Verb>;

  std::shared_ptr<GRPCConnection> connection;
  std::mutex mu;
  // The entries are type-erased because each verb has its own Stream type. The verb in the key is
  // what makes the casts back valid, so a stream must be stored under a verb that matches its
  // types.
  std::map<Key, std::shared_ptr<void>> streams;  // guarded by mu; each a Stream of its verb's types

  // The entry's stream, or a new one (also in place of `stale`).
  template <class S, class Open>
  std::shared_ptr<S> stream(Key key, const std::shared_ptr<S>& stale, Open& open) {
    // Declared before the lock so that it is destroyed after the unlock. Dropping the last owner
    // of a stream runs its destructor, which should not happen with the mutex held.
    std::shared_ptr<void> replaced;
    std::lock_guard lock(mu);
    auto found = streams.find(key);
    if (found == streams.end()) {
      // Opening under the lock keeps two callers from opening two streams for one key.
      auto made = open();
      streams.emplace(key, made);
      return made;
    }
    auto held = std::static_pointer_cast<S>(found->second);
    // An entry is replaced only if it is the very stream the caller saw fail. If two callers fail
    // on S1, the first puts S2 in its place; the second still names S1, finds S2 and uses it.
    if (!stale || held != stale) return held;
    auto made = open();
    replaced = std::exchange(found->second, made);
    return made;
  }

  void discard(Key key, const std::shared_ptr<void>& stream) {
    std::shared_ptr<void> removed;
    std::lock_guard lock(mu);
    auto found = streams.find(key);
    // The comparison protects a newer stream that another caller may have stored under this key in
    // the meantime.
    if (found != streams.end() && found->second == stream) {
      removed = std::move(found->second);
      streams.erase(found);
    }
  }
};

namespace {

// The attempt loop: a closed stream that had been established is replaced
// and the request sent again; one never established is discarded.
template <class Req, class R, class Open>
boost::asio::awaitable<Outcome<R>> submit(std::shared_ptr<StorageStreams::Caches> caches, uint32_t session_id,
                                          Verb verb, std::shared_ptr<const Req> request, Open open) {
  using S = Stream<Req, R>;
  const auto key = std::pair(session_id, verb);
  std::shared_ptr<S> stale;
  // The request is held by shared pointer so that each attempt can send the same object, with a
  // fresh one-shot reply. A request whose answer was lost with its stream can thus reach the
  // server more than once. After the last attempt the caller gets Disconnected.
  for (size_t attempt = 0; attempt < kStreamAttempts; ++attempt) {
    auto stream = caches->template stream<S>(key, stale, open);
    auto [tx, rx] = platform::async::oneshot<Outcome<R>>();
    auto sent = co_await stream->requests.send(typename S::Item(request, std::move(tx)));
    bool closed = !sent.has_value();
    if (!closed) {
      // No value means the reply was dropped unsent, for instance because the feed took the
      // request after the stream had ended.
      auto reply = co_await rx.recv();
      if (!reply) {
        closed = true;
      } else if (*reply || !reply->error().template is<leaf::Disconnected>()) {
        co_return std::move(*reply);
      } else if (!stream->flags->ended.load()) {
        // An item status that failed this submission only: same stream again.
        stale = nullptr;
        continue;
      } else {
        closed = true;
      }
    }
    // A call that was never accepted is not retried within this submission. Removing the stream
    // lets the next submission open a new one.
    if (!stream->flags->established.load()) {
      caches->discard(key, stream);
      co_return std::unexpected(disconnected());
    }
    // Names the failed stream, so the next round replaces it or picks up the replacement another
    // caller has already made.
    stale = stream;
  }
  co_return std::unexpected(disconnected());
}

}  // namespace

// submit receives its own pointer to the caches, so a submission under way keeps them alive even
// if this object is destroyed.
StorageStreams::StorageStreams(std::shared_ptr<GRPCConnection> connection) : caches_(std::make_shared<Caches>()) {
  caches_->connection = std::move(connection);
}

StorageStreams::~StorageStreams() = default;

// The verb must be Get or GetMetadata. Another one would store a stream of GetVerb's types under a
// key that other methods cast to different types.
traits::ProtocolResult<GetAnswer> StorageStreams::get(uint32_t session_id, Metadata metadata, Verb verb,
                                                      Address address) {
  // The opener may run more than once in a submission, so it copies the metadata each time and
  // asks the connection for its channel anew. The metadata takes effect only when a stream is
  // opened; a request sent on a cached stream travels under the metadata of whoever opened it.
  auto open = [connection = caches_->connection, metadata, verb] {
    return open_address_stream<GetVerb>(verb, connection->channel(), metadata);
  };
  auto op =
      submit<Address, GetAnswer>(caches_, session_id, verb, std::make_shared<const Address>(address), std::move(open));
  auto answer = co_await std::move(op);
  co_return answer;
}

traits::ProtocolResult<void> StorageStreams::put(uint32_t session_id, Metadata metadata, v1::PutRequest request) {
  auto open = [connection = caches_->connection, metadata] {
    return open_address_stream<PutVerb>(Verb::Put, connection->channel(), metadata);
  };
  auto op = submit<v1::PutRequest, Done>(caches_, session_id, Verb::Put,
                                         std::make_shared<const v1::PutRequest>(std::move(request)), std::move(open));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, ProtocolError>();
}

// Copies to different targets may run side by side, but those of one source are sent one after
// another, so a copy can wait for earlier ones before it is written.
traits::ProtocolResult<void> StorageStreams::copy(uint32_t session_id, Metadata metadata, v1::CopyRequest request) {
  auto open = [connection = caches_->connection, metadata] {
    return open_copy_stream(connection->channel(), metadata);
  };
  auto op = submit<v1::CopyRequest, Done>(caches_, session_id, Verb::Copy,
                                          std::make_shared<const v1::CopyRequest>(std::move(request)), std::move(open));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, ProtocolError>();
}

// The request id in the request is used as given and identifies the answer, so the caller has to
// choose it.
traits::ProtocolResult<GetResolvedAnswer> StorageStreams::get_resolved(uint32_t session_id, Metadata metadata,
                                                                       v1::GetResolvedRequest request) {
  auto open = [connection = caches_->connection, metadata] {
    return open_resolved_stream<GetResolvedVerb>(Verb::GetResolved, connection->channel(), metadata);
  };
  auto op = submit<v1::GetResolvedRequest, GetResolvedAnswer>(
      caches_, session_id, Verb::GetResolved, std::make_shared<const v1::GetResolvedRequest>(std::move(request)),
      std::move(open));
  auto answer = co_await std::move(op);
  co_return answer;
}

traits::ProtocolResult<void> StorageStreams::put_resolved(uint32_t session_id, Metadata metadata,
                                                          v1::PutResolvedRequest request) {
  auto open = [connection = caches_->connection, metadata] {
    return open_resolved_stream<PutResolvedVerb>(Verb::PutResolved, connection->channel(), metadata);
  };
  auto op = submit<v1::PutResolvedRequest, Done>(caches_, session_id, Verb::PutResolved,
                                                 std::make_shared<const v1::PutResolvedRequest>(std::move(request)),
                                                 std::move(open));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, ProtocolError>();
}

// Requests still in the queue, not yet picked up by the feed, are not included. A session without
// a stream for this verb gives 0.
size_t StorageStreams::waiting(uint32_t session_id, Verb verb) const {
  std::shared_ptr<void> held;
  {
    std::lock_guard lock(caches_->mu);
    auto found = caches_->streams.find(std::pair(session_id, verb));
    if (found == caches_->streams.end()) return 0;
    // Holding the stream allows the mutex to be released before counting, which locks the waiter
    // table, and keeps the stream alive if it is removed from the cache meanwhile.
    held = found->second;
  }
  // The entry is a stream of its verb's types.
  switch (verb) {
    case Verb::Get:
    case Verb::GetMetadata: return std::static_pointer_cast<Stream<Address, GetAnswer>>(held)->waiting();
    case Verb::Put: return std::static_pointer_cast<Stream<v1::PutRequest, Done>>(held)->waiting();
    case Verb::Copy: return std::static_pointer_cast<Stream<v1::CopyRequest, Done>>(held)->waiting();
    case Verb::GetResolved:
      return std::static_pointer_cast<Stream<v1::GetResolvedRequest, GetResolvedAnswer>>(held)->waiting();
    case Verb::PutResolved: return std::static_pointer_cast<Stream<v1::PutResolvedRequest, Done>>(held)->waiting();
  }
  return 0;
}

void StorageStreams::remove_session(uint32_t session_id) {
  // Declared before the lock, so the streams are released after the mutex. Submissions in progress
  // still hold their stream and can receive their answers; once the last of them is done, the
  // queue ends and the call is half-closed.
  std::vector<std::shared_ptr<void>> removed;
  std::lock_guard lock(caches_->mu);
  for (Verb verb : {Verb::Get, Verb::GetMetadata, Verb::Put, Verb::Copy, Verb::GetResolved, Verb::PutResolved}) {
    auto found = caches_->streams.find(std::pair(session_id, verb));
    if (found == caches_->streams.end()) continue;
    removed.push_back(std::move(found->second));
    caches_->streams.erase(found);
  }
}

}  // namespace vorn_transport::grpc
