/*
 * Runs JSON-RPC over a Transport by pairing each outgoing request with a one-shot channel kept in
 * Core::pending under its id. The reader task takes messages off the transport, completes the
 * matching channel, and queues answers to the server's own requests for a second task to write.
 * Both tasks share the transport and Core with the session but do not hold the session itself.
 * However the connection ends, fail_all() marks Core as ended and fails what is still pending, and
 * end_text() supplies the reason. Core's mutex is released before transport calls and before
 * channels are completed.
 */
#include "platform/mcp/client.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"

namespace platform::mcp {

using nlohmann::json;

namespace {

// Without an id the message is a notification. Null params leave the member out, while an empty
// object is still sent as {}.
json message_of(std::optional<std::int64_t> id, std::string_view method, const json& params) {
  json m = {{"jsonrpc", "2.0"}};
  if (id) m["id"] = *id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return m;
}

// The id of a response we sent a request with: only integers are ours.
std::optional<std::int64_t> our_id(const json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned() && id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.get<std::uint64_t>());
  return std::nullopt;
}

std::string ended_text(std::string_view why) { return fmt::format("{}: {}", kTransportClosed, why); }

}  // namespace

// Code 0 marks a failure on our side of the connection, so its message stands alone. A server
// error of -32602 with "bad version" reads "Mcp error: -32602: bad version".
std::string CallError::text() const {
  if (code == 0) return message;
  return fmt::format("Mcp error: {}: {}", code, message);
}

// Walks the tree with its own stack instead of recursion, so deep nesting costs heap and not call
// stack. A container counts as one value besides its children, and object keys are not counted:
// {"a":[1,2]} is 4, for the object, the array and two numbers.
std::size_t count_values(const json& message) {
  std::size_t n = 0;
  std::vector<const json*> open{&message};
  while (!open.empty()) {
    const json* v = open.back();
    open.pop_back();
    ++n;
    if (v->is_structured()) {
      for (const auto& child : *v) open.push_back(&child);
    }
  }
  return n;
}

// Accepts a single message or a batch: an array is split into its elements, anything else becomes
// a vector of one, and an empty array gives an empty vector. The value bound applies to the whole
// text before the split, so the enclosing array uses up one value. Elements are not checked here
// for being objects; read_loop skips those that are not.
std::expected<std::vector<json>, platform::json::ReadError> parse_messages(std::string_view text) {
  auto read = platform::json::parse(text, {.max_values = kMaxMessageValues});
  if (!read) return std::unexpected(std::move(read.error()));
  json parsed = std::move(*read);
  std::vector<json> out;
  if (parsed.is_array()) {
    for (auto& m : parsed) out.push_back(std::move(m));
  } else {
    out.push_back(std::move(parsed));
  }
  return out;
}

// The reason is stored before the abort, because the abort can wake the reader and failing
// senders, which then ask for that reason. The lock is dropped first so that the transport does
// not run under it.
void ClientSession::Core::break_off(Transport& transport, std::string why) {
  {
    std::lock_guard lock(mu);
    if (!broken) broken = std::move(why);
  }
  transport.abort();
}

// Picks the most specific reason: the one we broke off for, then the transport's own failure, then
// a general text. It takes mu itself, so a caller must not hold it.
std::string ClientSession::Core::end_text(const Transport& transport) {
  std::optional<std::string> why;
  {
    std::lock_guard lock(mu);
    why = broken;
  }
  if (!why) why = transport.failure();
  return ended_text(why.value_or("the connection to the MCP server ended"));
}

boost::asio::awaitable<std::expected<void, std::string>> ClientSession::send_within(
    std::shared_ptr<Transport> transport, std::shared_ptr<Core> core, json message, std::chrono::milliseconds limit) {
  // Read before the message is moved away. An answer to the server has no method, hence the
  // substitute wording.
  const std::string what = message.contains("method") ? message["method"].get<std::string>() : "an answer";
  auto sending = transport->send(std::move(message));
  auto sent = co_await async::with_timeout(limit, std::move(sending));
  // Two layers: the outer one is empty when the limit passed, the inner one is the transport's own
  // verdict on the send.
  if (sent && *sent) co_return std::move(*sent);
  if (sent) {
    // The transport fails once we broke the connection off; the bound the
    // server broke is the reason, not the transport's closed text.
    bool broke_off = false;
    {
      std::lock_guard lock(core->mu);
      broke_off = core->broken.has_value();
    }
    if (broke_off) co_return std::unexpected(core->end_text(*transport));
    co_return std::move(*sent);
  }
  // The limit passed, so the whole connection ends and not just this message. The caller gets this
  // reason even if break_off() had already stored an earlier one.
  auto why = fmt::format("the MCP server did not take {} within {} ms", what, limit.count());
  core->break_off(*transport, why);
  co_return std::unexpected(ended_text(why));
}

// Hands answers over one at a time, in the order they were queued. It ends when read_loop drops
// its sender or when a send fails.
boost::asio::awaitable<void> ClientSession::write_answers(std::shared_ptr<Transport> transport,
                                                          std::shared_ptr<Core> core, async::Receiver<json> answers) {
  for (;;) {
    auto answer = co_await answers.recv();
    if (!answer) co_return;
    // Measured before the move and with the same dump() that read_loop used, so the amount given
    // back equals the amount reserved.
    const std::size_t weight = answer->dump().size();
    auto sending = send_within(transport, core, std::move(*answer), kSendLimit);
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
    std::lock_guard lock(core->mu);
    // The count is unsigned; the min keeps it from wrapping below zero.
    core->unsent_bytes -= std::min(core->unsent_bytes, weight);
  }
}

// Setting ended and emptying pending under one lock leaves no gap: a request either registered
// earlier and is failed here, or sees ended and is turned away. The channels are completed after
// the lock is released. A second call finds the map empty and changes nothing for calls that
// already failed.
void ClientSession::Core::fail_all(const std::string& why) {
  std::map<std::int64_t, async::OneshotSender<Reply>> waiting;
  {
    std::lock_guard lock(mu);
    ended = true;
    waiting.swap(pending);
  }
  for (auto& [id, tx] : waiting) (void)tx.send(std::unexpected(CallError{.code = 0, .message = why, .data = {}}));
}

boost::asio::awaitable<void> ClientSession::read_loop(std::shared_ptr<Transport> transport,
                                                      std::shared_ptr<Core> core) {
  // Answers go out on a task of their own, so that a server which stops
  // reading them cannot stop this loop from draining what it sends.
  std::optional<async::Sender<json>> answers;
  if (auto runtime = async::Handle::try_current()) {
    auto [tx, rx] = async::channel<json>(kMaxUnsentAnswers);
    answers.emplace(std::move(tx));
    runtime->spawn(write_answers(transport, core, std::move(rx)));
  }
  for (;;) {
    auto next = co_await transport->receive();
    if (!next) break;
    {
      // Once we ended the connection, what the server sent before is not read.
      std::lock_guard lock(core->mu);
      if (core->broken) break;
    }
    json message = std::move(*next);
    // Anything that is not an object, such as a bare number in a batch, is skipped without ending
    // the connection.
    if (!message.is_object()) continue;
    auto method = message.find("method");
    auto id = message.find("id");
    // A method tells the server's requests and notifications from its responses. A null id is
    // treated like a missing one, so such a message gets no answer.
    if (method != message.end()) {
      // A notification from the server (progress, logging, list changes):
      // nothing here needs it.
      if (id == message.end() || id->is_null()) continue;
      json reply = {{"jsonrpc", "2.0"}};
      if (!is_request_id(*id)) {
        reply["id"] = nullptr;
        reply["error"] = {{"code", kInvalidRequest}, {"message", "Invalid Request"}};
      } else if (method->is_string() && *method == "ping") {
        reply["id"] = *id;
        reply["result"] = json::object();
      } else {
        reply["id"] = *id;
        reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
      }
      const std::size_t weight = reply.dump().size();
      bool heavy = false;
      {
        std::lock_guard lock(core->mu);
        // Test and reservation share one lock, since write_answers() lowers the same count from
        // its own task. The weight stays reserved until the answer is handed over, so the one
        // being sent counts as well as those queued.
        heavy = core->unsent_bytes + weight > kMaxUnsentAnswerBytes;
        if (!heavy) core->unsent_bytes += weight;
      }
      if (heavy) {
        core->break_off(*transport,
                        fmt::format("the MCP server sent more than {} bytes of requests without reading the answers",
                                    kMaxUnsentAnswerBytes));
      } else if (!answers || !answers->try_send(std::move(reply))) {
        core->break_off(*transport, fmt::format("the MCP server sent more than {} requests without reading the answers",
                                                kMaxUnsentAnswers));
      }
      // After a break-off this returns to receive(), and the loop then ends either there or at the
      // check of broken.
      continue;
    }
    if (id == message.end()) continue;
    auto key = our_id(*id);
    if (!key) continue;
    // The channel leaves the map under the lock and is completed outside it. Whoever removes it
    // first, this loop, Abandon or fail_all(), decides the call's outcome.
    std::optional<async::OneshotSender<Reply>> waiter;
    {
      std::lock_guard lock(core->mu);
      auto it = core->pending.find(*key);
      // Nobody waits for this id, as when the call was abandoned before its answer arrived; the
      // answer is dropped.
      if (it == core->pending.end()) continue;
      waiter.emplace(std::move(it->second));
      core->pending.erase(it);
    }
    // A result wins if the server sent both members. A result of null still counts as an answer.
    if (auto result = message.find("result"); result != message.end()) {
      (void)waiter->send(Reply(std::move(*result)));
    } else if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      CallError e;
      if (auto c = error->find("code"); c != error->end() && c->is_number_integer()) e.code = c->get<int>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) e.message = m->get<std::string>();
      if (auto d = error->find("data"); d != error->end()) e.data = *d;
      // Code 0 is kept for connection failures, so a server error without a usable code gets a
      // nonzero one and text() still shows it as the server's.
      if (e.code == 0) e.code = -32603;
      (void)waiter->send(std::unexpected(std::move(e)));
    } else {
      (void)waiter->send(std::unexpected(
          CallError{.code = 0, .message = "the server sent a response without result or error", .data = {}}));
    }
  }
  // Dropping the sender lets write_answers() see the end of its channel and finish.
  answers.reset();
  core->fail_all(core->end_text(*transport));
}

boost::asio::awaitable<std::expected<std::shared_ptr<ClientSession>, std::string>> ClientSession::connect(
    std::shared_ptr<Transport> transport, ClientInfo info, std::chrono::milliseconds initialize_limit) {
  auto runtime = async::Handle::try_current();
  if (!runtime) co_return std::unexpected(std::string("not running on an async runtime"));
  auto core = std::make_shared<Core>();
  // The reader has to be running before the first request, or nobody would take the answer to
  // initialize off the transport.
  runtime->spawn(read_loop(transport, core));
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<ClientSession> session(new ClientSession(transport, core));
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", info.name}, {"version", info.version}}}};
  // One deadline covers both steps. With a limit of 5 s and an initialize that took 4.9 s, the
  // notification has about 100 ms left; a spent budget still gives it 1 ms.
  const auto deadline = async::now() + initialize_limit;
  std::string method = "initialize";
  auto initializing = session->request(std::move(method), std::move(params), initialize_limit);
  auto init = co_await std::move(initializing);
  if (!init) {
    co_await transport->close();
    co_return std::unexpected(init.error().text());
  }
  if (!init->is_object()) {
    co_await transport->close();
    co_return std::unexpected(std::string("the initialize result is not an object"));
  }
  // Stored before the session is handed out, which is why initialize_result() can read it without
  // a lock.
  session->initialize_result_ = std::move(*init);
  std::string note = "notifications/initialized";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::now());
  auto notifying = session->notify(std::move(note), json(), std::max(left, std::chrono::milliseconds(1)));
  auto initialized = co_await std::move(notifying);
  if (!initialized) {
    co_await transport->close();
    co_return std::unexpected(initialized.error());
  }
  co_return session;
}

// A destructor cannot await, so it aborts instead of closing. The reader task holds its own
// references to the transport and Core and winds down after the session is gone.
ClientSession::~ClientSession() {
  transport_->abort();
  core_->fail_all(ended_text("the MCP session was released"));
}

// Reports ended, which fail_all() sets. After a break-off it therefore stays true until the reader
// has left its loop.
bool ClientSession::connected() const {
  std::lock_guard lock(core_->mu);
  return !core_->ended;
}

boost::asio::awaitable<void> ClientSession::close() {
  co_await transport_->close();
  // Often the reader gets here first and pending calls carry its reason; this covers whatever is
  // still waiting.
  core_->fail_all(ended_text("the MCP session was closed"));
}

boost::asio::awaitable<std::expected<json, CallError>> ClientSession::request(
    std::string method, json params, std::optional<std::chrono::milliseconds> limit) {
  auto [tx, rx] = async::oneshot<Reply>();
  std::int64_t id = 0;
  {
    std::unique_lock lock(core_->mu);
    if (core_->ended) {
      // end_text() locks the same mutex, which is not recursive, so it must be released before the
      // call.
      lock.unlock();
      co_return std::unexpected(CallError{.code = 0, .message = core_->end_text(*transport_), .data = {}});
    }
    id = core_->next_id++;
    // Registered before anything is sent, because the answer can arrive before send() has
    // returned. Ids count up from 1 and are not reused within a session.
    core_->pending.emplace(id, std::move(tx));
  }
  // Leaving without an answer (an error, the limit, or this task being
  // cancelled) abandons the call: the server is told so it can stop working.
  struct Abandon {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Core> core;
    std::int64_t id;
    bool answered = false;
    bool sent = false;
    // Runs on each way out of request(), including the destruction of a cancelled coroutine's
    // frame, which no code after a co_await would see.
    ~Abandon() {
      if (answered) return;
      {
        std::lock_guard lock(core->mu);
        core->pending.erase(id);
      }
      transport->abandon(id);
      // A request that was not handed over needs no cancellation notice; forgetting its id is
      // enough.
      if (!sent) return;
      if (auto runtime = async::Handle::try_current()) {
        // The notice needs a task of its own because a destructor cannot await. The lambda
        // captures nothing and takes its data as parameters, which live in the coroutine frame;
        // captures would be gone with the closure when this destructor returns.
        auto quietly = [](std::shared_ptr<Transport> transport, std::shared_ptr<Core> core,
                          json message) -> boost::asio::awaitable<void> {
          auto sending = send_within(std::move(transport), std::move(core), std::move(message), kSendLimit);
          auto sent = co_await std::move(sending);
          (void)sent;
        };
        runtime->spawn(
            quietly(transport, core,
                    message_of(std::nullopt, "notifications/cancelled", {{"requestId", id}, {"reason", "abandoned"}})));
      }
    }
  } abandon{transport_, core_, id};

  // Taken before the send, so the limit covers sending and waiting together: of 50 ms, a send that
  // took 20 leaves 30 for the answer.
  const auto started = async::now();
  auto outgoing = message_of(id, method, params);
  auto sending = send_within(transport_, core_, std::move(outgoing), limit.value_or(kSendLimit));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(CallError{.code = 0, .message = sent.error(), .data = {}});
  abandon.sent = true;
  std::expected<Reply, async::RecvError> got;
  if (limit) {
    const auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(async::now() - started);
    auto waited = co_await async::with_timeout(std::max(left, std::chrono::milliseconds(0)), rx.recv());
    if (!waited) {
      // answered is still false here, so Abandon forgets the id and tells the server.
      co_return std::unexpected(CallError{
          .code = 0, .message = fmt::format("no answer to {} within {} ms", method, limit->count()), .data = {}});
    }
    got = std::move(*waited);
  } else {
    got = co_await rx.recv();
  }
  // Set even if the channel closed without a value: the wait is over, and there is no call left to
  // cancel.
  abandon.answered = true;
  if (!got) co_return std::unexpected(CallError{.code = 0, .message = core_->end_text(*transport_), .data = {}});
  co_return std::move(*got);
}

boost::asio::awaitable<std::expected<void, std::string>> ClientSession::notify(std::string method, json params,
                                                                               std::chrono::milliseconds limit) {
  json message = message_of(std::nullopt, method, params);
  auto sending = send_within(transport_, core_, std::move(message), std::min(limit, kSendLimit));
  auto sent = co_await std::move(sending);
  co_return sent;
}

// Asks for pages until one has no usable nextCursor or repeats a cursor. Any error discards the
// pages already gathered; a partial list is returned as a success only when a cursor repeats.
boost::asio::awaitable<std::expected<std::vector<json>, std::string>> ClientSession::list_all_tools(
    std::optional<std::chrono::milliseconds> limit) {
  std::vector<json> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  std::size_t values = 0;
  const auto started = async::now();
  for (std::size_t pages = 1;; ++pages) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    std::optional<std::chrono::milliseconds> left;
    if (limit) {
      // Each page gets what remains of the overall limit, not a fresh one.
      left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(async::now() - started);
      if (left->count() <= 0)
        co_return std::unexpected(fmt::format("no answer to tools/list within {} ms", limit->count()));
    }
    auto listing = request(std::move(method), std::move(params), left);
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(page.error().text());
    auto list = page->find("tools");
    if (list == page->end() || !list->is_array())
      co_return std::unexpected(std::string("the tools/list result has no tools"));
    // Checked before the page's tools are moved over, so the collected list does not grow past the
    // bound.
    if (tools.size() + list->size() > kMaxTools)
      co_return std::unexpected(fmt::format("the MCP server offers more than {} tools", kMaxTools));
    // Each page is bounded as a message; the listing as a whole holds no more
    // than one such message would, or pages of the largest messages would be
    // kept until the page bound.
    values += count_values(*list);
    if (values > kMaxMessageValues)
      co_return std::unexpected(fmt::format("the MCP server's tools hold more than {} values", kMaxMessageValues));
    for (auto& t : *list) tools.push_back(std::move(t));
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string()) break;
    // A server that hands out a cursor twice would page forever.
    if (!seen.insert(next->get<std::string>()).second) break;
    // Reached only when another page is due: a list that ends on page 100 passes, and a new cursor
    // on page 100 fails.
    if (pages >= kMaxToolPages)
      co_return std::unexpected(fmt::format("the MCP server pages its tools past {} pages", kMaxToolPages));
    cursor = next->get<std::string>();
  }
  co_return tools;
}

// Hands back the result as the server sent it. A result that itself describes a failed tool is not
// turned into a CallError.
boost::asio::awaitable<std::expected<json, CallError>> ClientSession::call_tool(
    std::string name, json arguments, std::optional<std::chrono::milliseconds> limit) {
  json params = {{"name", std::move(name)}};
  // No arguments is a request without the member, not one with null.
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  auto calling = request(std::move(method), std::move(params), limit);
  auto r = co_await std::move(calling);
  co_return r;
}

}  // namespace platform::mcp
